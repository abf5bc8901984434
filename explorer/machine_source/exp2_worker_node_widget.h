#pragma once

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"
#include "core/base/records_fwd.h"
#include "explorer/machine_source/exp2_worker_node_events.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class Ui_MachineSourceForm;
class QComboBox;

namespace velmora {

// The Cloud Worker bar of an explorer page: the connection's icon and description, and a
// combo box of the ready workers plus "Please select", "Start New Worker" and "Reload
// Workers". It knows nothing of regions: its manager feeds it the workers (bind_nodes).
class Exp2WorkerNodeWidget : public QWidget {
    Q_OBJECT
public:
    static inline const QString PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
    static inline const QString LAUNCH_NEW = QStringLiteral("LAUNCH_NEW");
    static inline const QString RELOAD = QStringLiteral("RELOAD");
    // The description keeps room for about this many characters before it is cut.
    static constexpr int DESCRIPTION_MIN_CHARS = 12;
    // The worker list's width, in characters: a usual entry whole, whatever its memory figure.
    static constexpr int WORKER_ENTRY_CHARS = 40;

    explicit Exp2WorkerNodeWidget(QWidget *parent);
    ~Exp2WorkerNodeWidget() override;

    velmoracore::Logger &logger;
    std::unique_ptr<Ui_MachineSourceForm> ui;
    std::optional<QString> _constant_node_uuid;
    std::unique_ptr<MsgBox> alerts;
    std::unique_ptr<Exp2WorkerNodeEvents> events;

    // Rebuilds the entries from the ready workers, keeps the chosen worker (by uuid) or picks
    // a default, then announces worker-changed once.
    void bind_nodes(const QList<velmoracore::CloudNodePtr> &node_list,
                    const std::optional<QString> &extension_name = std::nullopt);
    // Fixes the selector to one worker (the combo box is disabled).
    void set_constant_node(const QString &node_uuid);
    // The worker of the current entry; null for the fixed entries or an empty box.
    velmoracore::CloudNodePtr get_current_node() const;

    void _set_current_node(const QString &node_uuid);

private:
    void _create_event_handlers();
    void _on_selected_cloud_node_changed();
    void _on_cloud_worker_help_button();

    QPointer<QComboBox> m_combo;
};

} // namespace velmora
