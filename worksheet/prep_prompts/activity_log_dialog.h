#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/history_form/history_form.h"

#include <QString>
#include <QStringList>

namespace velmora {

// A long text (an activity log, a Cloud Worker's log, the application log) in a monospaced
// editor opened at its end, with OK and Save; a line longer than a text box lays out shows its
// start and how much more there is, and Save and a copy take it whole. Save closes the dialog and sets save_clicked;
// the opener writes its own copy of the text. "Live logs" (Windows and macOS, when the opener
// allows it) opens a terminal that follows the application's log file.
class ActivityLogDialog : public VMRDialog {
    Q_OBJECT
public:
    ActivityLogDialog(QWidget *parent, const QString &activity_log,
                      const QString &title = QStringLiteral("Activity Log"), bool live_logs_enabled = false);

    Ui_HistoryForm ui;
    bool save_clicked = false;

    // The program and arguments that follow log_path in a terminal; no shell reads them.
    // Throws a SystemError on a system other than Windows and macOS.
    struct Command {
        QString program;
        QStringList arguments;
    };
    static Command live_logs_command(bool is_windows, bool is_mac, const QString &log_path);
    // ~/.velmora/logs/velmora.log, built from the home folder at each call.
    static QString live_log_path();
    // The terminal program started in place of the command's own; tests set it. Empty: the command's.
    static inline QString live_logs_program;

    void _setup_live_logs(bool live_logs_enabled);

public Q_SLOTS:
    void _on_save();
    void _on_live_logs();
};

} // namespace velmora
