#pragma once

// The common base of the dialogs that define or edit a saved connection. They only collect and
// check input; the opener reads the four answers after acceptance and stores them.

#include "app/common_visuals/vmr_dialog.h"
#include "core/conn/defined_connection.h"

#include <QComboBox>

#include <optional>

namespace velmora {

class CloudAppManager;

class Exp2ConnDialogBase : public VMRDialog {
    Q_OBJECT
public:
    Exp2ConnDialogBase(QWidget *parent, velmoracore::DefinedConnectionPtr conn_to_edit = nullptr,
                       velmoracore::CloudRegionPtr initial_region = nullptr);

    virtual velmoracore::ConnConfPtr get_conn_conf() = 0;
    virtual velmoracore::CloudRegionPtr get_selected_region() = 0;
    virtual QString get_conn_name() = 0;
    virtual std::optional<QString> get_tree_path() = 0;

    // Every region of the Cloud Worker manager, read anew at each call.
    QList<velmoracore::CloudRegionPtr> region_list() const;

    CloudAppManager &fleet_control;
    const velmoracore::DefinedConnectionPtr conn_to_edit;
    const bool edit_mode;
    const velmoracore::CloudRegionPtr initial_region;

    static inline const QString PLEASE_SELECT = QStringLiteral("Please select");
    static inline const QString NO_REGION_TEXT = QStringLiteral("Please select a cloud region");

protected:
    // Empties and refills the cloud region box: "Please select", then one entry per region
    // (data: the region); the first region becomes current. Failures are shown, never passed on.
    void _load_regions(QComboBox *region_combo);
    // Selects the entry whose region has region_to_set's hash key; no match changes nothing.
    static void _select_region(QComboBox *combo, const velmoracore::CloudRegionPtr &region_to_set);
    static velmoracore::CloudRegionPtr _region_at(const QComboBox *combo, int index);
};

} // namespace velmora
