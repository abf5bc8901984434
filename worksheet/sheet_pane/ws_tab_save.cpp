// Saving a worksheet tab: save and save as through the save dialog or straight to the known
// location, data export and applying steps to another source, and the hidden auto-save file
// whose existence marks unsaved work. File work runs in tasks; the tab is busy meanwhile.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "core/base/autosave_files.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/file_path_util.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "modeling/modeling_prompts/save_dialog.h"
#include "worksheet/sheet_pane_jobs/export_data_thread.h"
#include "worksheet/sheet_pane_jobs/get_ws_state_thread.h"
#include "worksheet/sheet_pane_jobs/save_ws_thread.h"
#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QUuid>

namespace velmora {

using velmoracore::LocalFileConnConf;
using velmoracore::NodeFileConnConf;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

const QString EXPORT_BUSY_LINE = QStringLiteral("Communicating with the Cloud Worker to export data..");
// As the busy bar and the status line name the tasks.
const QString SAVE_NAME = QStringLiteral("Save");
const QString EXPORT_NAME = QStringLiteral("Export Data");

// One file-name component: separators, ".." and control characters become "_".
QString file_name_component(QString text)
{
    for (QChar &c : text)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    text.replace(QStringLiteral(".."), QStringLiteral("_"));
    return text;
}

} // namespace

// Save and save as.

void WSTab::save(SaveMode::Value save_mode)
{
    if (save_mode == SaveMode::SAVE && save_conn_conf) {
        // Straight to the known location, with the data, and no dialog.
        if (!_ws_ready_check())
            return;
        _save_ws(save_conn_conf, true, false);
        return;
    }
    const velmoracore::Worksheet &ws = wsm_ptr->ws;
    const qint64 df_row_count = ws.df.num_rows();
    const qint64 original_df_row_count = ws.original_df ? ws.original_df->num_rows() : 0;
    SaveDialog dialog(main_frame(), node == nullptr, tab_name(), save_mode,
                      std::max(df_row_count, original_df_row_count), wsm_ptr.get());
    if (dialog.exec() == QDialog::Accepted)
        _on_save_dialog_ok(dialog);
}

void WSTab::_on_save_dialog_ok(SaveDialog &dialog)
{
    const velmoracore::ConnConfPtr output = dialog.output_conn_conf();
    if (!output) {
        notifier().popup_error(QStringLiteral("Please select destination to save"), {.user_error = true});
        return;
    }
    if (!dialog.save_mode) {
        _export_data(output, dialog.input_conn_conf());
        return;
    }
    if (!dynamic_cast<const LocalFileConnConf *>(output.get()) && !dynamic_cast<const NodeFileConnConf *>(output.get()))
        throw velmoracore::NotImplementedError(QStringLiteral("Saving to location : ") +
                                               velmoracore::to_string(output->conn_type) +
                                               QStringLiteral(" is not implemented"));
    // A busy tab saves nothing, so a running task's tab is never marked ready by the save.
    if (!_ws_ready_check())
        return;
    _save_ws(output, dialog.include_data, true);
}

void WSTab::_save_ws(const velmoracore::ConnConfPtr &target, bool include_data, bool rename_tab)
{
    // The auto-save file of the location current until now, which a successful save removes.
    const QString auto_save_path = _get_autosave_path();
    // The user's from now on, before the task renames it into place: no tab's auto-save
    // writes or removes it, even one whose auto-save name it bears.
    if (const auto *local = dynamic_cast<const LocalFileConnConf *>(target.get()))
        velmoracore::claim_user_file(local->file_path);
    auto *task = new SaveWSThread(main_frame(), wsm_ptr, target, include_data);
    set_ready(false);
    _watch_busy_task(task, SAVE_NAME);
    const quint64 auto_saves_at_start = _auto_saves;
    thread_manager->start_thread(task, [this, target, auto_save_path, rename_tab, auto_saves_at_start](VMRThread *t) {
        _save_ws_finished(t, target, auto_save_path, rename_tab, auto_saves_at_start);
    });
}

void WSTab::_save_ws_finished(VMRThread *task, const velmoracore::ConnConfPtr &target, const QString &auto_save_path,
                              bool rename_tab, quint64 auto_saves_at_start)
{
    set_ready(true);
    if (_told_stopped(task, SAVE_NAME, _end_busy_task(task)))
        return;
    notifier().notify_op_result(task->op_result);
    if (!task->success())
        return;
    // The location alone: a later direct save writes every row, whatever this one sampled.
    velmoracore::ConnConfPtr location = target->clone();
    location->sampling_method.clear();
    location->sample_size.reset();
    location->sample_size_app.reset();
    save_conn_conf = location;
    const QString path = velmoracore::file_path_of(target.get()).value_or(QString());
    if (dynamic_cast<const LocalFileConnConf *>(target.get()))
        wsm_ptr->ws.file_path = QFileInfo(path).absoluteFilePath();
    velmoracore::remove_autosave(auto_save_path);
    // What changed while the file was written (a comment) is not in it: still unsaved, marked
    // beside the new location.
    if (_auto_saves != auto_saves_at_start)
        _auto_save_ws();
    _remove_left_autosaves();
    _reset_tab_name_with_edited_info();
    if (!rename_tab)
        return;
    // The tab takes the file's stem; the tab manager makes the name unique.
    const QString new_name = QFileInfo(path).completeBaseName();
    if (!new_name.isEmpty() && new_name != tab_name())
        signals().on_rename_tab(tab_id, new_name);
}

// Data export and applying steps to another source.

void WSTab::_export_data(const velmoracore::ConnConfPtr &output_conn_conf, const velmoracore::ConnConfPtr &input_conn_conf)
{
    if (!ready()) {
        notifier().popup_error(QStringLiteral("Worksheet is still busy with other operations.\n\nPlease wait for the "
                                              "worksheet to be free before exporting data."));
        return;
    }
    std::optional<velmoracore::StepList> step_list;
    QString success_msg;
    QString error_msg;
    std::optional<Step> export_step;
    if (!input_conn_conf) {
        const bool local_file = dynamic_cast<const LocalFileConnConf *>(output_conn_conf.get()) != nullptr;
        success_msg = local_file ? QStringLiteral("Data export completed successfully..\n")
                                 : QStringLiteral("Data export started successfully..\nYou will be notified when the "
                                                  "export is completed.");
        error_msg = QStringLiteral("Error occurred during Data Export");
        export_step = Step(StepType::SAVE, {{StepParam::CONN_CONF, output_conn_conf->to_dict()}});
    } else {
        step_list = wsm_ptr->ws.step_list;
        success_msg = QStringLiteral("Completed applying steps to a new data source and saving the result.");
        error_msg = QStringLiteral("Could not apply steps to a new data source.");
        if (!wsm_ptr->node) {
            alerts->error(QStringLiteral("Please load data using a Cloud Worker to apply steps"));
            return;
        }
        // The worker replays the whole list: untrusted code goes only when the user says so.
        if (!_confirm_untrusted_steps(*step_list)) {
            notifier().show_status_bar(QStringLiteral("The steps were not run: their code is not trusted"));
            return;
        }
    }
    notifier().show_status_bar(EXPORT_BUSY_LINE);
    auto *task = new ExportDataThread(main_frame(), wsm_ptr, output_conn_conf, input_conn_conf, node_eng_conf,
                                      step_list, success_msg, error_msg);
    set_ready(false);
    _watch_busy_task(task, EXPORT_NAME);
    thread_manager->start_thread(task, [this, export_step](VMRThread *t) { _on_export_data_finished(t, export_step); });
}

void WSTab::_on_export_data_finished(VMRThread *task, const std::optional<Step> &export_step)
{
    auto *export_task = static_cast<ExportDataThread *>(task);
    notifier().end_status_bar(EXPORT_BUSY_LINE);
    if (_told_stopped(task, EXPORT_NAME, _end_busy_task(task))) {
        set_ready(true);
        return;
    }
    notifier().notify_thread_result(task, {.force_popup = true});
    // Only a destination that was written becomes the worksheet's export step.
    if (task->success() && export_step)
        wsm_ptr->ws.export_data_step = *export_step;
    if (task->success() && !dynamic_cast<const LocalFileConnConf *>(export_task->output_conn_conf.get())) {
        auto *running = qobject_cast<StepOnNodeThread *>(current_step_node_thread.data());
        const bool prev_req_had_node_only_step = running && running->has_node_only_step;
        auto *state_task = new GetWSStateThread(main_frame(), wsm_ptr, true, prev_req_had_node_only_step, false,
                                                QStringLiteral("Completed exporting data."),
                                                QStringLiteral("Could not get worksheet state from Cloud Worker."));
        set_ready(false);
        thread_manager->start_thread(state_task, [this](VMRThread *t) { _get_ws_state_finished(t); });
        return;
    }
    set_ready(true);
}

// The hidden auto-save file.

QString WSTab::_get_autosave_path() const
{
    if (!wsm_ptr)
        return {};
    const QString &suffix = velmoracore::CoreDef::APP_FILE_TYPE;
    if (const auto *local = dynamic_cast<const LocalFileConnConf *>(save_conn_conf.get())) {
        // Beside the saved file, one per user and tab: ".<stem>.<user>.<tab key>" + suffix, a
        // worksheet file of its own that opens as one (and an auto-save name to the listings).
        const QFileInfo fi(local->file_path);
        QString stem = fi.fileName();
        if (velmoracore::FilePathUtil::has_extension(stem, suffix))
            stem.chop(suffix.size());
        const QString user = file_name_component(core_conf.current_username);
        return fi.dir().filePath(QStringLiteral(".") + stem + QStringLiteral(".") + user + QStringLiteral(".") +
                                 autosave_key + suffix);
    }
    // Never saved, or saved to a Cloud Worker file: the auto-save folder (made by the first
    // write, not by asking), by the worksheet's key and the tab's. The key comes from the file
    // the worksheet was read from, so it names a file there, never a path.
    return QDir(velmoracore::CoreDef::AUTOSAVE_PATH())
        .filePath(file_name_component(wsm_ptr->ws.ws_uuid) + QStringLiteral(".") + autosave_key + suffix);
}

void WSTab::_auto_save_ws()
{
    ++_auto_saves;
    try {
        QString path = _get_autosave_path();
        // The name is the user's file (opened or saved under it) or one this run did not write:
        // the tab's work goes to an auto-save of a new key instead.
        if (!velmoracore::may_write_autosave(path)) {
            logger().warning(QStringLiteral("The auto-save %1 is a file this program did not write as one; "
                                            "the worksheet's auto-save takes another name")
                                 .arg(path));
            velmoracore::forget_autosave(path);
            QString key = velmoracore::new_autosave_key();
            autosave_key = key.isEmpty() ? QUuid::createUuid().toString(QUuid::Id128).left(12) : key;
            path = _get_autosave_path();
            if (!velmoracore::may_write_autosave(path)) {
                logger().error(QStringLiteral("Could not auto save worksheet: %1 is not an auto-save of ours").arg(path));
                return;
            }
        }
        // Steps only, small: written in place, through a temporary and a rename.
        wsm_ptr->save_ws_to_local_path(path, false, true);
        // The rename gives a new file each time, so the attribute is set after every write.
        if (velmoracore::OSHelper::is_windows())
            velmoracore::OSHelper::make_windows_file_hidden(path);
        // As it now stands: a file put in its place later is not ours.
        velmoracore::record_autosave(path);
    } catch (...) {
        logger().error(QStringLiteral("Could not auto save worksheet"), true);
    }
}

void WSTab::_remove_left_autosaves() const
{
    try {
        if (const auto *local = dynamic_cast<const LocalFileConnConf *>(save_conn_conf.get()))
            velmoracore::remove_left_autosaves(local->file_path, file_name_component(core_conf.current_username));
        // Those of never-saved worksheets: once a process.
        static bool swept = false;
        if (!swept) {
            swept = true;
            velmoracore::remove_left_autosaves_in(velmoracore::CoreDef::AUTOSAVE_PATH());
        }
    } catch (...) {
        logger().error(QStringLiteral("Could not remove auto-saves left by an earlier run"), true);
    }
}

bool WSTab::has_changes()
{
    // Only an auto-save of ours marks the work: another file of its name (the user's, a link)
    // says nothing of this tab.
    const QString path = _get_autosave_path();
    if (path.isEmpty() || !velmoracore::autosave_marks_work(path))
        return false;
    return _holds_frame();
}

bool WSTab::_holds_frame() const
{
    return wsm_ptr && wsm_ptr->ws.df.num_cols() > 0;
}

} // namespace velmora
