#pragma once

#include "app/common_visuals/vmr_dialog.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QTimer;
class Ui_model_status_dialog;

namespace velmora {

// Follows a running model build: polls the status handler on a timer and shows its summary
// and log; Abort and the notebook button set their flag and accept; Save log writes the log.
class ModelStatusDialog : public VMRDialog {
    Q_OBJECT
public:
    // Called on the UI thread without arguments: (summary, details), either may be empty.
    using StatusHandler = std::function<std::pair<QString, QString>()>;

    // A handler that fails here fails the constructor.
    ModelStatusDialog(QWidget *parent, StatusHandler get_current_model_build_status_handler);
    ~ModelStatusDialog() override;

    void stop_timer();
    // Every way out (Abort, OK, Escape, the opener's reject) stops the polling.
    void done(int r) override;

    std::unique_ptr<Ui_model_status_dialog> ui;
    StatusHandler get_current_model_build_status_handler;
    QString current_summary;
    QString current_details;
    bool saving_logs = false;
    bool abort_requested = false;
    bool open_log_folder_requested = false;
    QTimer *_update_text_edits_timer = nullptr;

    void _on_update_text_edits_timer();
    void _on_tab_holder_changed();
    void _on_abort_button();
    void _on_open_log_folder_button();
    void _on_save_logs_button();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void _refresh();
    // A failing handler is reported once per dialog; later ticks keep polling silently.
    bool m_handler_error_shown = false;
};

} // namespace velmora
