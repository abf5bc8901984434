#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include "app/alerts/desktop_opener.h"
#include "app/alerts/msg_box.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_jobs/node_service_threads.h"
#include "core/base/log_manager.h"
#include "core/os/os_helper.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"

#include <QFileDialog>

namespace velmora {

namespace {

QWidget *dialog_parent(QObject *parent) { return qobject_cast<QWidget *>(parent); }

class RealLogDialog : public CloudAppManager::LogDialogHandle {
public:
    RealLogDialog(QWidget *parent, const QString &log, const QString &title) : dialog(parent, log, title) {}
    bool exec() override { return dialog.exec() != 0; }
    bool save_clicked() const override { return dialog.save_clicked; }
    ActivityLogDialog dialog;
};

CloudAppManager::LogDialogFactory &log_dialog_factory()
{
    static CloudAppManager::LogDialogFactory factory;
    return factory;
}

CloudAppManager::SaveLogFileDialog &save_log_file_dialog()
{
    static CloudAppManager::SaveLogFileDialog dialog;
    return dialog;
}

QStringList run_save_dialog(const QString &name_filter)
{
    if (const auto &d = save_log_file_dialog())
        return d(name_filter);
    // No parent, caption or start folder, and no default suffix: the name stays as typed.
    QFileDialog dialog;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({name_filter});
    dialog.selectNameFilter(name_filter);
    if (!dialog.exec())
        return {};
    return dialog.selectedFiles();
}

// Writes the text UTF-8 encoded in one step: a failed write leaves no half file behind.
bool write_log(const QString &path, const QString &text, QString &error)
{
    try {
        velmoracore::write_file_atomically(path, text.toUtf8());
    } catch (const velmoracore::VMRError &e) {
        error = e.message();
        return false;
    }
    return true;
}

} // namespace

void CloudAppManager::set_log_dialog_factory(LogDialogFactory factory) { log_dialog_factory() = std::move(factory); }

void CloudAppManager::set_save_log_file_dialog(SaveLogFileDialog dialog) { save_log_file_dialog() = std::move(dialog); }

// --- replication

void CloudAppManager::replicate_node(const velmoracore::CloudNodePtr &source_node, const velmoracore::CloudNodePtr &target_node)
{
    const QString busy_line = QStringLiteral("Replicating ...");
    notifier_glbl().show_status_bar(busy_line);
    auto *task = new ReplicateNodeThread(task_owner(), source_node, target_node);
    _start_task(task, [this, busy_line](VMRThread *t) {
        notifier_glbl().end_status_bar(busy_line);
        _on_replicate_node_finished(t);
    });
}

void CloudAppManager::_on_replicate_node_finished(VMRThread *thread)
{
    NotifyArgs args;
    // The introduction leads only a success; a failure is its own message in a popup.
    if (thread->success())
        args.intro_msg = QStringLiteral("Replicating Cloud Worker finished successfully");
    notifier_glbl().notify_thread_result(thread, args);
}

// --- worker log

void CloudAppManager::get_node_logs(const velmoracore::CloudNodePtr &node)
{
    MsgBox alerts(dialog_parent(parent));
    if (loading_node_logs) {
        alerts.information(QStringLiteral("Already loading Cloud Worker logs, please retry again soon."));
        return;
    }
    notifier_glbl().show_status_bar(QStringLiteral("Loading logs of ") + (node ? node->name : QString()));
    auto *task = new NodeLogsThread(task_owner(), node, std::nullopt, QStringLiteral("Could not complete loading Cloud Worker logs"));
    loading_node_logs = true;
    loading_node_logs_task = task->thread_id();
    // The flag falls when the task ends, also when its completion is skipped.
    QObject::connect(task, &QThread::finished, events.get(), [this, id = task->thread_id()] {
        if (loading_node_logs_task == id) {
            loading_node_logs = false;
            loading_node_logs_task = 0;
        }
    });
    try {
        _start_task(task, [this](VMRThread *t) { _on_node_log_finished(t); });
    } catch (...) {
        loading_node_logs = false;
        loading_node_logs_task = 0;
        throw;
    }
}

void CloudAppManager::_on_node_log_finished(VMRThread *thread)
{
    auto *task = static_cast<NodeLogsThread *>(thread);
    loading_node_logs = false;
    loading_node_logs_task = 0;
    notifier_glbl().notify_thread_result(task);
    if (!task->success())
        return;
    const QString log = task->node_logs.value_or(QString());
    QWidget *owner = dialog_parent(parent);
    std::unique_ptr<LogDialogHandle> dialog =
        log_dialog_factory() ? log_dialog_factory()(owner, log, QStringLiteral("Cloud Worker Log"))
                             : std::make_unique<RealLogDialog>(owner, log, QStringLiteral("Cloud Worker Log"));
    if (!dialog->exec() || !dialog->save_clicked())
        return;
    MsgBox alerts(owner);
    for (const QString &path : run_save_dialog(QStringLiteral("Log File (*.log)"))) {
        QString error;
        if (!write_log(path, log, error)) {
            alerts.error(QStringLiteral("Could not save Cloud Worker log to ") + path, {.details = error});
            return;
        }
        // The box tells what is done; then a name that would run when opened (a script) opens
        // its folder instead, and a failure of the desktop's opener (which may come later,
        // from the opener's end) is told in its own box.
        alerts.information(QStringLiteral("Cloud Worker log saved to ") + path);
        open_document_or_tell(owner, path);
    }
}

} // namespace velmora
