/*
 * Keeps a window on a running model build: a timer asks the status handler for a summary and a
 * log, and the text boxes are rewritten only when their text changed. The constructor makes the
 * first request itself and starts the timer last, so a handler that fails at once surfaces to the
 * opener, while later failures are caught in the timer's slot. Two buttons leave their wish in a
 * flag and accept the dialog, and the opener reads the flag afterwards. Polling ends in done() or
 * closeEvent(), whichever comes first.
 */
#include "modeling/modeling_prompts/model_status_dialog.h"

#include "app/alerts/desktop_opener.h"
#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/atomic_file.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/os/os_helper.h"
#include "forms/estimator_progress_form/estimator_progress_form.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QScrollBar>
#include <QTimer>

namespace velmora {

using velmoracore::run_ui_guarded;

ModelStatusDialog::ModelStatusDialog(QWidget *parent, StatusHandler handler)
    : VMRDialog(parent), ui(std::make_unique<Ui_model_status_dialog>())
{
    ui->setupUi(this);
    setWindowIcon(icons().model_icon());
    get_current_model_build_status_handler = std::move(handler);
    current_summary.clear();
    current_details.clear();
    saving_logs = false;
    _refresh(); // a failure here leaves the constructor to the opener

    abort_requested = false;
    connect(ui->abort_button, &QPushButton::clicked, this, [this] { run_ui_guarded([this] { _on_abort_button(); }); });
    open_log_folder_requested = false;
    connect(ui->open_log_folder_button, &QPushButton::clicked, this,
            [this] { run_ui_guarded([this] { _on_open_log_folder_button(); }); });
    connect(ui->save_logs_button, &QPushButton::clicked, this, [this] { run_ui_guarded([this] { _on_save_logs_button(); }); });
    // The buttons start hidden by hand because currentChanged tells only of later tab changes, not
    // of the tab shown first.
    ui->open_log_folder_button->hide();
    ui->save_logs_button->hide();
    change_font_size(ui->summary_text_edit, FontChange{.increment_size = 1});
    connect(ui->tab_holder, &QTabWidget::currentChanged, this, [this] { run_ui_guarded([this] { _on_tab_holder_changed(); }); });

    _update_text_edits_timer = new QTimer(this);
    connect(_update_text_edits_timer, &QTimer::timeout, this, [this] { _on_update_text_edits_timer(); });
    _update_text_edits_timer->start(AppDef::MODEL_DETAILS_DIALOG_REFRESH_INTERVAL_MSEC.load());
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
ModelStatusDialog::~ModelStatusDialog() = default;

// An empty answer means nothing new, so the last text stays: the answers "a", "", "a" write the
// box once. A real change scrolls to the end to follow the log; skipping equal text leaves the
// reader's scroll position alone between changes.
static void show_if_changed(const QString &latest, QString &current, QPlainTextEdit *edit)
{
    if (latest.isEmpty() || latest == current)
        return;
    current = latest;
    edit->setPlainText(latest);
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

void ModelStatusDialog::_refresh()
{
    // If the handler throws, neither box nor its remembered text has been touched, so the next
    // tick compares against what is really on screen.
    const auto [summary, details] = get_current_model_build_status_handler();
    show_if_changed(summary, current_summary, ui->summary_text_edit);
    show_if_changed(details, current_details, ui->details_text_edit);
}

void ModelStatusDialog::_on_update_text_edits_timer()
{
    // An exception must not leave a slot called by Qt's event loop, so everything is caught here,
    // including what is not a std::exception.
    try {
        _refresh();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const QString trace = velmoracore::Err::get_err_traceback(error);
        logger().error(QStringLiteral("Could not read the model build status:\n") + trace);
        if (m_handler_error_shown)
            return;
        m_handler_error_shown = true; // before the box: its event loop lets further ticks run
        const QString what = velmoracore::Err::describe(error);
        MsgBoxErrorArgs args;
        args.details = trace;
        alerts->error(QStringLiteral("Could not read the model build status. ") + what, args);
    }
}

void ModelStatusDialog::_on_tab_holder_changed()
{
    switch (ui->tab_holder->currentIndex()) {
    case 0:
        ui->open_log_folder_button->hide();
        ui->save_logs_button->hide();
        break;
    case 1:
        ui->open_log_folder_button->show();
        ui->save_logs_button->show();
        break;
    default: logger().error(QStringLiteral("Unknown tab id"));
    }
}

void ModelStatusDialog::_on_abort_button()
{
    // Set before accept(), which ends the dialog and hands control back to the opener.
    abort_requested = true;
    accept();
}

void ModelStatusDialog::_on_open_log_folder_button()
{
    open_log_folder_requested = true;
    accept();
}

void ModelStatusDialog::_on_save_logs_button()
{
    saving_logs = true;
    // Clears the flag on each way out: a cancelled file dialog, a failed write or an exception.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{saving_logs};

    AppState &state = runtime_snapshot();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Log File"),
                                                      QDir(state.last_used_folder).filePath(QStringLiteral("model_build.log")),
                                                      QStringLiteral("Log (*.log)"));
    if (path.isEmpty())
        return;
    // Remembered before the write, so the next file dialog starts in this folder even if saving
    // fails.
    state.last_used_folder = QFileInfo(path).absolutePath();
    try {
        // The log's line breaks are already this platform's ("\n").
        velmoracore::AtomicFile file(path);
        file.open();
        // Writes the log as last polled; the handler is not asked again.
        file.write(current_details.toUtf8());
        file.commit();
    } catch (const std::exception &e) {
        // The application's own errors carry a QString message; for others what() is read in the
        // local 8-bit encoding.
        const QString reason = dynamic_cast<const velmoracore::VMRError *>(&e)
                                   ? static_cast<const velmoracore::VMRError &>(e).message()
                                   : QString::fromLocal8Bit(e.what());
        alerts->error(QStringLiteral("Could not save the model build log to %1:\n\n%2").arg(path, reason));
        return;
    }
    // The box tells what is done; a failure of the desktop's opener (which may come later,
    // from the opener's end) is told in its own box.
    alerts->information(QStringLiteral("Model build log saved to : ") + path);
    open_document_or_tell(this, path);
}

void ModelStatusDialog::stop_timer()
{
    if (_update_text_edits_timer)
        _update_text_edits_timer->stop();
}

void ModelStatusDialog::done(int r)
{
    stop_timer();
    VMRDialog::done(r);
}

void ModelStatusDialog::closeEvent(QCloseEvent *event)
{
    // Closing may also pass through done(); stopping a stopped timer does nothing, so the order
    // does not matter.
    stop_timer();
    VMRDialog::closeEvent(event);
}

} // namespace velmora
