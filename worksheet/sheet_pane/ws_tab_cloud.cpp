// Moving a worksheet onto other Cloud Worker settings: the Worker button and its dialog,
// the reload from the worker, and the reconfiguration that opens a replacing tab.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "modeling/modeling_prompts/cloud_worker_config_dialog.h"
#include "worksheet/sheet_pane_jobs/reconfigure_worksheet_thread.h"

#include <QMainWindow>

namespace velmora {

namespace {

const QString UPLOAD_BUSY_LINE = QStringLiteral("Uploading file to Cloud Worker...");

} // namespace

void WSTab::_on_cloud_worker_config_clicked()
{
    CloudWorkerConfigTask task = CloudWorkerConfigTask::DEFAULT;
    if (!node)
        task = _has_loadable_original_conn_conf() ? CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE
                                                  : CloudWorkerConfigTask::UPLOAD_TO_CLOUD;
    start_cloud_worker_config_task(task);
}

void WSTab::start_cloud_worker_config_task(CloudWorkerConfigTask task)
{
    if (!fleet_control->verify_wn_is_active())
        return;
    std::optional<int> worker_id;
    if (wsm_ptr->webs_client)
        worker_id = wsm_ptr->webs_client->worker_id;
    _start_refresh_node_memory_stat_thread();
    const velmoracore::ConnConfPtr original = _original_conn_conf();
    // Copies: the dialog may change them; the OK handler compares them with the worksheet's.
    CloudWorkerConfigDialog dialog(tab_widget, [this](CloudWorkerConfigDialog *d) { _on_cloud_worker_config_ok(d); },
                                   tab_id, original ? original->clone() : nullptr, sampling_settings(), task,
                                   fleet_control->current_node_record(wsm_ptr->node), worker_id);
    cloud_worker_config_prep_prompts = &dialog;
    try {
        if (cloud_worker_config_dialog_runner)
            cloud_worker_config_dialog_runner(dialog);
        else
            dialog.exec();
    } catch (...) {
        cloud_worker_config_prep_prompts = nullptr;
        throw;
    }
    cloud_worker_config_prep_prompts = nullptr;
}

void WSTab::_on_cloud_worker_config_ok(CloudWorkerConfigDialog *dialog)
{
    if (dialog->reload_requested) {
        _on_cloud_reload();
        return;
    }
    const velmoracore::CloudNodePtr selected = dialog->get_selected_node();
    const bool node_changed = (!node && selected) || (node && selected && selected->instance_id != node->instance_id);
    const velmoracore::CloudNodePtr use_node = node_changed ? selected : node;
    const std::optional<velmoracore::SamplingSettings> settings = dialog->get_selected_sampling_settings();
    const bool settings_changed = sampling_settings() != settings;
    const velmoracore::ConnConfPtr original = _original_conn_conf();
    const bool source_changed =
        (original == nullptr) != (dialog->conn_conf == nullptr) ||
        (original && dialog->conn_conf && !(*original == *dialog->conn_conf));
    if (settings_changed || node_changed || source_changed || dialog->replicate_requested)
        _reconfigure_worksheet(use_node, settings, dialog->conn_conf,
                               dialog->task == CloudWorkerConfigTask::UPLOAD_TO_CLOUD, dialog->replicate_requested);
}

void WSTab::_on_cloud_reload()
{
    // A fetch never races a step task on the same worksheet.
    if (!_ws_ready_check() || !wsm_ptr->node)
        return;
    notifier().show_status_bar(RELOAD_BUSY_LINE);
    set_ready(false);
    _start_get_df_thread(false, QStringLiteral("Reloading fresh data from Cloud Worker completed"));
}

void WSTab::_reconfigure_worksheet(const velmoracore::CloudNodePtr &new_node,
                                   const std::optional<velmoracore::SamplingSettings> &new_sampling_settings,
                                   velmoracore::ConnConfPtr new_conn_conf, bool requires_cloud_upload, bool replicate_)
{
    const std::optional<velmoracore::StepList> existing_steps = _get_existing_steps();
    // The new tab replays these steps on its worker as its own: untrusted code goes only when
    // the user says so.
    if (existing_steps && !_confirm_untrusted_steps(*existing_steps))
        return;
    if (!new_conn_conf)
        new_conn_conf = _original_conn_conf();
    // An unchanged worksheet file read again from its source, with its settings and on the
    // worker it names, is what the file holds: the replacement's replay marks nothing.
    const velmoracore::ConnConfPtr original = _original_conn_conf();
    const auto &saved_worker = wsm_ptr->saved_worker;
    _replacement_replays_unchanged_file =
        !replicate_ && !requires_cloud_upload && save_conn_conf && !has_changes() && original && new_conn_conf &&
        *original == *new_conn_conf && new_sampling_settings == sampling_settings() &&
        (!saved_worker || !new_node || new_node->instance_id == saved_worker->instance_id);
    // The default AWS user's keys come from what this run knows or from a task.
    std::weak_ptr<Tab> weak = weak_from_this();
    const auto start = [weak, new_conn_conf, new_sampling_settings, new_node, existing_steps, requires_cloud_upload,
                        replicate_](const velmoracore::CloudConfPtr &cloud_conf) {
        auto self = std::static_pointer_cast<WSTab>(weak.lock());
        if (!self || self->state() == TabState::DELETED)
            return;
        // The credentials live only in the copy handed to the new tab.
        velmoracore::ConnConfPtr conf = new_conn_conf;
        if (cloud_conf && cloud_conf->cloud_auth && conf)
            conf = conf->copy_with_credentials(cloud_conf->cloud_auth->to_dict());
        self->_start_reconfigure_worksheet_thread(conf, new_sampling_settings, new_node, existing_steps,
                                                  requires_cloud_upload, replicate_);
    };
    fleet_control->with_default_cloud_conf(start);
}

void WSTab::_start_reconfigure_worksheet_thread(const velmoracore::ConnConfPtr &new_conn_conf,
                                                const std::optional<velmoracore::SamplingSettings> &new_sampling_settings,
                                                const velmoracore::CloudNodePtr &new_node,
                                                const std::optional<velmoracore::StepList> &existing_steps,
                                                bool requires_cloud_upload, bool replicate_)
{
    if (!new_conn_conf)
        throw velmoracore::ValueError(QStringLiteral("A data source is needed to reconfigure the worksheet"));
    const velmoracore::SamplingSettings settings = new_sampling_settings.value_or(velmoracore::SamplingSettings());
    // Into a copy: neither the worksheet's load step nor the tab's connection changes.
    velmoracore::ConnConfPtr conf = new_conn_conf->clone();
    conf->sampling_method = settings.sampling_technique;
    conf->sample_size_app = settings.sample_size_app;
    conf->sample_size = settings.sample_size_node;
    if (requires_cloud_upload)
        notifier().show_status_bar(UPLOAD_BUSY_LINE);
    auto *task = new ReconfigureWorksheetThread(
        tab_widget, conf, settings, tab_id, tab_name(), requires_cloud_upload, new_node, existing_steps, replicate_,
        QStringLiteral("Completed reconfiguring worker."),
        QStringLiteral("Could not reconfigure worker. Is your Cloud Worker ready? Please consider resetting / "
                       "rebooting if the problem persists."));
    // No command goes into a tab that is about to be replaced; the hold ends when the tab
    // manager reports the replacement's end (whatever it kept) or the task fails.
    if (!replicate_) {
        _reconfigure_pending = true;
        if (!_replace_finished_connected) {
            _replace_finished_connected = true;
            std::weak_ptr<Tab> weak = weak_from_this();
            signals().connect_to_on_replace_sheet_pane_finished(context(), [weak](int current_id, int, bool, bool) {
                auto self = std::static_pointer_cast<WSTab>(weak.lock());
                if (self && current_id == self->tab_id)
                    self->_reconfigure_pending = false;
            });
        }
    }
    thread_manager->start_thread(task, [this](VMRThread *t) {
        _release_task(t);
        _reconfigure_worksheet_thread_finished(t);
    });
}

void WSTab::_reconfigure_worksheet_thread_finished(VMRThread *t)
{
    auto *task = static_cast<ReconfigureWorksheetThread *>(t);
    // A failed task asked for no new tab: this one goes on.
    if (!task->success())
        _reconfigure_pending = false;
    notifier().end_status_bar(UPLOAD_BUSY_LINE);
    notifier().notify_thread_result(task);
    if (task->success() && task->requires_cloud_upload)
        alerts->information(QStringLiteral("Your data is uploaded to the Cloud Worker, and you can use advanced "
                                           "features that require the cloud.\n\nNew file location on Cloud Worker: ") +
                                task->upload_node_file_path.value_or(QString()),
                            {.title = QStringLiteral("Upload completed"),
                             .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
}

} // namespace velmora
