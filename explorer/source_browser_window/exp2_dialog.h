#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QHBoxLayout>
#include <QSize>

#include <memory>

namespace velmora {

class Exp2Widget;
class Exp2WidgetMgr;

// The whole explorer in a modal dialog, for features that need the user to pick a data
// source, an output place, a path or a model. Run it with exec; after Accepted the choice is
// in explore2_result. The registry is torn down on every ending, so nothing of the explorer
// (subscriptions, page clients) outlives the dialog.
class Exp2Dialog : public VMRDialog {
    Q_OBJECT
public:
    Exp2Dialog(QWidget *parent, Explore2TaskPtr explore2_task);
    ~Exp2Dialog() override;

    const Explore2TaskPtr explore2_task;
    Explore2ResultBasePtr explore2_result;
    Exp2Widget *source_browser_hub = nullptr;
    QHBoxLayout *primary_h_layout = nullptr;
    std::unique_ptr<Exp2WidgetMgr> source_browser_hub_mgr;

    void reject() override;

    // The dialog's size for a main window of main_size (the fallback without a main window).
    static QSize size_for_main_window(const std::optional<QSize> &main_size);
    // The window title of a task's mode; empty for a value outside the five modes.
    static QString title_for_mode(Explore2Mode mode);

    void _on_ok(const Explore2ResultBasePtr &result);

private:
    void _register_events();
    // Tears the registry down once; a failure is logged and the dialog still closes.
    void _delete_registry();
    bool m_registry_deleted = false;
};

// Makes the explorer dialog the picker every feature opens (run_exp2_picker).
void register_exp2_dialog_picker();

} // namespace velmora
