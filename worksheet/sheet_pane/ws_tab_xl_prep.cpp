// The spreadsheet round trip of a worksheet tab: a sample exported to a workbook for editing,
// the edited workbook or a changes file read back into steps shown in the steps dialog.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/desktop_opener.h"
#include "app/alerts/msg_box.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/file_path_util.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"
#include "worksheet/sheet_pane_jobs/xl_export_thread.h"
#include "worksheet/sheet_pane_jobs/xl_model_thread.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

namespace velmora {

namespace {

// As the busy bar and the status line name it.
const QString XL_EXPORT_NAME = QStringLiteral("Excel Prep export");
const QString XL_IMPORT_NAME = QStringLiteral("Excel Prep import");

} // namespace

// Runs the dialog and acts on the chosen operation. Export and import each start a background task
// and return at once; _xl_export_finished or _xl_import_finished does the rest when the task ends.
void WSTab::on_xl_prep()
{
    if (!_ws_ready_check())
        return;
    if (!fleet_control->verify_wn_is_active())
        return;
    XLPrepDialog dialog(main_frame(), tab_name(), wsm_ptr->ws.df.num_rows(), wsm_ptr->webs_client != nullptr);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // A move to the cloud involves no file, so it returns before the last used folder is updated.
    if (dialog.operation == QLatin1String("move_to_cloud")) {
        start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        return;
    }
    const QString file_name = dialog.file_name;
    using velmoracore::FilePathUtil;
    if (dialog.operation == QLatin1String("export")) {
        // The row count is passed on as typed: toLongLong gives 0 for text that is not a whole
        // number, so an empty field arrives as 0.
        auto *task = new XLExportThread(main_frame(), wsm_ptr, file_name, dialog.sampling_technique,
                                        dialog.ui.numberofRowsLineEdit->text().trimmed().toLongLong(),
                                        QStringLiteral("Excel export completed"),
                                        QStringLiteral("Could not export to Excel"));
        // The tab stops being ready before the task starts, and the completion handler makes it
        // ready again. Any new way out of that handler must come after its set_ready(true), or the
        // tab stays blocked.
        set_ready(false);
        _watch_busy_task(task, XL_EXPORT_NAME);
        thread_manager->start_thread(task, [this](VMRThread *t) { _xl_export_finished(t); });
    } else if (dialog.operation == QLatin1String("import")) {
        // A changes file is read in the task too: a large one, or one on a slow disk, never
        // holds the window.
        const bool changes_file = FilePathUtil::has_extension(file_name, QStringLiteral(".dp"));
        // Both kinds of file go through the same XLImportThread; here the extension only picks the
        // messages. For example, "edits.dp" ends with "Changes file read" and "edits.xlsx" with
        // "Excel Prep completed".
        if (changes_file || FilePathUtil::has_extension(file_name, QStringLiteral(".xlsx"))) {
            auto *task = new XLImportThread(main_frame(), wsm_ptr, file_name,
                                            changes_file ? QStringLiteral("Changes file read") : QStringLiteral("Excel Prep completed"),
                                            changes_file ? QStringLiteral("Could not read the changes file")
                                                         : QStringLiteral("Could not import from Excel"));
            set_ready(false);
            _watch_busy_task(task, XL_IMPORT_NAME);
            thread_manager->start_thread(task, [this](VMRThread *t) { _xl_import_finished(t); });
        } else {
            alerts->error(QStringLiteral("Please choose an Excel workbook (.xlsx) or a changes file (.dp)."),
                          {.user_error = true});
        }
    } else {
        return;
    }
    // Reached as soon as an export or import has been started, without waiting for its outcome,
    // and also after the wrong-extension error. An unknown operation returns above and leaves the
    // folder unchanged.
    runtime_snapshot().last_used_folder = XLModelThread::split_path(file_name).first;
}

void WSTab::_xl_export_finished(VMRThread *xl_export_thread)
{
    set_ready(true);
    // _end_busy_task is an argument here, so it runs before _told_stopped and on every outcome,
    // which closes what _watch_busy_task began. A stopped task gets neither the result notice nor
    // the question below.
    if (_told_stopped(xl_export_thread, XL_EXPORT_NAME, _end_busy_task(xl_export_thread)))
        return;
    notifier().notify_thread_result(xl_export_thread);
    if (!xl_export_thread->success())
        return;
    // The cast is not checked at run time. It holds because on_xl_prep registers this handler for
    // an XLExportThread.
    const QString path = static_cast<XLExportThread *>(xl_export_thread)->export_file_path;
    const QString name = XLModelThread::split_path(path).second;
    const auto answer = alerts->question(QStringLiteral("Export to ") + name +
                                             QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
                                         {.title = QStringLiteral("Export completed"),
                                          .buttons = QMessageBox::Yes | QMessageBox::No,
                                          .default_button = QMessageBox::Yes});
    if (answer == QMessageBox::Yes)
        open_document_or_tell(alerts->parent.data(), path);
}

void WSTab::_xl_import_finished(VMRThread *xl_import_thread)
{
    set_ready(true);
    auto *task = static_cast<XLImportThread *>(xl_import_thread);
    if (_told_stopped(task, XL_IMPORT_NAME, _end_busy_task(task)))
        return;
    // Only a failure goes to the notifier here; after a success the steps go to _handle_dp_file
    // instead.
    if (!task->success()) {
        notifier().notify_thread_result(task);
        return;
    }
    // The steps dialog opens once this completion has returned, and only while the tab is open.
    const QString dp_content = task->dp_content.value_or(QString());
    // Both texts are copied out of the task because the lambda below runs later and must not
    // depend on the task still existing. A missing value becomes an empty string.
    const QString dp_err_warning = task->dp_err_warning.value_or(QString());
    // An empty changes file has nothing to show.
    if (dp_content.isEmpty() && velmoracore::FilePathUtil::has_extension(task->import_file_path, QStringLiteral(".dp")))
        return;
    // A zero delay queues the call for a later turn of the event loop, and Qt drops it if the
    // context object is destroyed first. The DELETED check covers a tab that was closed while that
    // object still lives.
    QTimer::singleShot(0, context(), [this, dp_content, dp_err_warning] {
        if (state() == TabState::DELETED)
            return;
        _handle_dp_file(dp_content, dp_err_warning);
    });
}

} // namespace velmora
