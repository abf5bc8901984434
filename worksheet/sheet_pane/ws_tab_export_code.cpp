// Code export of a worksheet tab: the code export dialog's answers become one code generation
// request on the worksheet's Cloud Worker, with the dependency flow of the worksheets it joins;
// the generated files then open in the worker's notebook pages.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/prep_prompts/code_export_dialog.h"
#include "worksheet/sheet_pane_jobs/export_code_thread.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QSet>

#include <map>

namespace velmora {

using velmoracore::VMREng;
using velmoracore::WorksheetManager;

namespace {

// Function-local static shared by _register_wsm and _shared_wsm. It holds weak pointers, so being
// listed here does not keep a worksheet alive.
QList<std::weak_ptr<WorksheetManager>> &live_wsms()
{
    static QList<std::weak_ptr<WorksheetManager>> list;
    return list;
}

// One walk of the dependency flow: each worksheet's flow is worked out once.
struct DagWalk {
    // Held by reference, so the caller's list must outlive the walk.
    const QList<WorksheetManager *> &wsm_list;
    velmoracore::Logger &logger;
    std::map<QString, QString> memo;
    // Worksheets whose flow() call is still open, which is how a join back to one of them is
    // recognised.
    QSet<QString> on_path;

    // Builds the text depth first, with upstream worksheets left of " >> ". If A joins B and C,
    // and B joins D, then B gives "D >> B", C gives "C", and A gives "[D >> B, C] >> A". An empty
    // result means the worksheet is not part of the flow.
    QString flow(const QString &ws_uuid, bool parent, int iter_count)
    {
        // iter_count grows by one per join level, so this limits the depth of a chain, not the
        // number of joins. Cycles are already cut by on_path below.
        if (iter_count > 500)
            throw velmoracore::ValueError(QStringLiteral("Infinite loop detected. Did you join worksheets recursively?"));
        WorksheetManager *wsm = nullptr;
        for (WorksheetManager *w : wsm_list)
            if (w && w->ws.ws_uuid == ws_uuid) {
                wsm = w;
                break;
            }
        if (!wsm)
            return {};
        // The worksheet being exported passes with parent true and is kept whatever its flag says.
        // A joined worksheet without export_data_step ends its branch here, so whatever it joins
        // is not visited through it either.
        if (!parent && !wsm->ws.export_data_step)
            return {};
        if (const auto it = memo.find(ws_uuid); it != memo.end())
            return it->second;
        // Must come before the loop, so that a worksheet joining itself is caught as well.
        on_path.insert(ws_uuid);
        QString upstream;
        for (const velmoracore::Step &step : wsm->ws.step_list) {
            if (step.step_type != velmoracore::StepType::JOIN ||
                !step.step_params.contains(velmoracore::StepParam::RIGHT_WS_UUID))
                continue;
            const QString right = step.step_params.value(velmoracore::StepParam::RIGHT_WS_UUID).toString();
            if (on_path.contains(right)) {
                logger.warning(QStringLiteral("Worksheet ") + ws_uuid + QStringLiteral(" joins ") + right +
                               QStringLiteral(", which is already on its dependency path; that join is left out "
                                              "of the flow"));
                continue;
            }
            const QString f = flow(right, false, iter_count + 1);
            if (!f.isEmpty())
                upstream = upstream.isEmpty() ? f : upstream + QStringLiteral(", ") + f;
        }
        // Without this removal, a second branch reaching the same worksheet would take it for a
        // cycle and drop the join. With it, that branch gets the text from memo.
        on_path.remove(ws_uuid);
        // The test covers the whole upstream text, including commas already inside brackets: a
        // single join to B, which itself joins D and E, gives "[[D, E] >> B] >> A".
        if (upstream.contains(QLatin1Char(',')))
            upstream = QLatin1Char('[') + upstream + QLatin1Char(']');
        QString result = upstream.isEmpty() ? ws_uuid : upstream + QStringLiteral(" >> ") + ws_uuid;
        memo[ws_uuid] = result;
        return result;
    }
};

} // namespace

// A worksheet must be registered here before _shared_wsm can find it. Expired entries are dropped
// on each call, which keeps the list from growing with closed worksheets.
void WSTab::_register_wsm(const std::shared_ptr<WorksheetManager> &wsm)
{
    auto &list = live_wsms();
    list.removeIf([](const std::weak_ptr<WorksheetManager> &w) { return w.expired(); });
    list << wsm;
}

// Turns a raw pointer back into shared ownership. The argument is only compared, not dereferenced,
// and a null or unregistered pointer gives null.
std::shared_ptr<WorksheetManager> WSTab::_shared_wsm(WorksheetManager *wsm)
{
    for (const auto &w : live_wsms())
        if (auto p = w.lock(); p && p.get() == wsm)
            return p;
    return nullptr;
}

void WSTab::on_export_code()
{
    if (!_ws_ready_check())
        return;
    if (!fleet_control->verify_wn_is_active())
        return;
    // Used twice, because the node is checked both before and after the dialog.
    const auto offer_upload = [this]() {
        if (ask_for_uploading_file_to_cloud_node())
            start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    };
    if (!node) {
        offer_upload();
        return;
    }
    const VMREng default_engine = node_eng_conf ? node_eng_conf->eng : VMREng::PANDAS;
    CodeExportDialog dialog(main_frame(), wsm_ptr->get_code_friendly_ws_name(), default_engine);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Refers into the dialog, which therefore has to stay in scope until the last widget is read.
    const Ui_ScriptOutputForm &ui_form = dialog.ui;
    const std::pair<QCheckBox *, VMREng> engines[] = {{ui_form.pandasCheckBox, VMREng::PANDAS},
                                                      {ui_form.daskCheckBox, VMREng::DASK},
                                                      {ui_form.rapidsCheckBox, VMREng::RAPIDS},
                                                      {ui_form.rapidsDaskCheckBox, VMREng::RAPIDS_DASK},
                                                      {ui_form.sparkCheckBox, VMREng::SPARK}};
    const std::pair<QCheckBox *, QString> templates[] = {{ui_form.jupyterCheckBox, CodeExportDialog::JUPYTER},
                                                         {ui_form.pythonLibCheckBox, CodeExportDialog::PYTHON_LIB},
                                                         {ui_form.airflowCheckBox, CodeExportDialog::AIRFLOW}};
    QStringList engine_list, template_list;
    for (const auto &[box, eng] : engines)
        if (box->isChecked())
            engine_list << velmoracore::vmr_eng_name(eng);
    for (const auto &[box, name] : templates)
        if (box->isChecked())
            template_list << name;
    if (engine_list.isEmpty() || template_list.isEmpty()) {
        notifier().popup_error(
            QStringLiteral("Please select at least one data platform and one code template to generate code."),
            {.title = QStringLiteral("Error")});
        return;
    }
    // A name made only of asterisks becomes empty here and falls back to the worksheet's own name.
    QString export_name = ui_form.export_name_edit->text().remove(QLatin1Char('*'));
    if (export_name.isEmpty())
        export_name = wsm_ptr->get_code_friendly_ws_name();
    // What the user ticked is what opens after the export; a workflow's library only serves it.
    const QStringList view_templates = template_list;
    // view_templates was copied before this append: with only the workflow box ticked, two
    // templates are requested but view_templates still holds one.
    if (template_list.contains(CodeExportDialog::AIRFLOW) && !template_list.contains(CodeExportDialog::PYTHON_LIB))
        template_list << CodeExportDialog::PYTHON_LIB;
    const bool view_code = ui_form.view_exported_code_check->isChecked();
    const bool save_conn_in_files = ui_form.save_conn_to_file_check->isChecked();
    const bool save_cloud_credentials = ui_form.save_cloud_credentials_check->isChecked();
    // exec() runs its own event loop, so the node may have changed while the dialog was open.
    if (!node) {
        offer_upload();
        return;
    }
    // Starting point for a notebook-only export: this worksheet alone and an empty flow.
    QList<std::shared_ptr<WorksheetManager>> wsm_list{wsm_ptr};
    QString dag_flow;
    if (template_list.contains(CodeExportDialog::PYTHON_LIB) || template_list.contains(CodeExportDialog::AIRFLOW)) {
        const QList<WorksheetManager *> active = runtime_snapshot().get_active_wsm_list();
        // A ValueError from the walk leaves the method at this point, before the task exists and
        // while the tab is still ready.
        const QString with_uuids = _generate_dag_flow(active, wsm_ptr->ws.ws_uuid);
        logger().debug(QStringLiteral("Generated dependency graph with uuids: ") + with_uuids);
        const auto [flow_wsms, final_flow] = _get_final_dag_flow_details(active, with_uuids);
        dag_flow = final_flow;
        logger().debug(QStringLiteral("Final dependency graph: ") + dag_flow);
        // Rebuilt in order of first appearance in the flow, so "[D >> B, C] >> A" gives D, B, C, A
        // and this worksheet comes last.
        wsm_list.clear();
        for (WorksheetManager *w : flow_wsms)
            if (auto shared = _shared_wsm(w))
                wsm_list << shared;
    }
    auto *task = new ExportCodeThread(main_frame(), wsm_list, engine_list, template_list, export_name, dag_flow,
                                      dialog.get_selected_schedule_start_date_ts(),
                                      dialog.get_selected_schedule_interval(), view_code, save_conn_in_files,
                                      save_cloud_credentials, QStringLiteral("Code export completed."),
                                      QStringLiteral("Could not export code."));
    // Set before start_thread, so the running task sees it.
    task->view_templates = view_templates;
    if (export_code_request_seen)
        export_code_request_seen(*task);
    // Paired with set_ready(true) in _on_export_code_finished, as _watch_busy_task is with
    // _end_busy_task. Both come before the start so that the finish handler has something to undo.
    set_ready(false);
    _watch_busy_task(task, QStringLiteral("Code export"));
    thread_manager->start_thread(task, [this](VMRThread *t) { _on_export_code_finished(t); });
}

// The casts to ExportCodeThread rely on on_export_code passing this handler no other kind of task.
void WSTab::_on_export_code_finished(VMRThread *export_code_thread)
{
    set_ready(true);
    // _end_busy_task stands first in the condition because it has to run for every outcome; with
    // the operands swapped it would be skipped whenever the task was not stopped.
    if (_end_busy_task(export_code_thread) && static_cast<ExportCodeThread *>(export_code_thread)->stopped) {
        // The user's own Cancel: what the worker said it stopped, on the status line, no box.
        notifier().show_status_bar(QStringLiteral("Stopped by Cancel: ") +
                                   TextBounds::shown(export_code_thread->op_result.msg.value_or(QString())));
        return;
    }
    if (export_code_thread->success())
        _display_exported_code(export_code_thread);
    notifier().notify_thread_result(export_code_thread, {.force_popup = true});
    // Shown in addition to the result above.
    if (static_cast<ExportCodeThread *>(export_code_thread)->generated_code_on_multiple_nodes)
        alerts->error(QStringLiteral("Some of the generated code are not on the same node.\n\n"
                                     "Please manually copy files to one of the selected Cloud Workers."));
}

void WSTab::_display_exported_code(VMRThread *export_code_thread)
{
    const auto *task = static_cast<ExportCodeThread *>(export_code_thread);
    if (!task->view_exported_code_after_complete)
        return;
    // Each file the user asked to read opens, the last first so the first ends on top; one that
    // shares its folder with other files opens in the full view, which lists them beside it.
    const QStringList &files = task->result_file_list;
    const QStringList &shown = task->view_file_list;
    // qsizetype is signed, so an empty list starts at -1 and the loop body does not run.
    for (qsizetype i = shown.size() - 1; i >= 0; --i) {
        const QString &path = shown[i];
        // The trailing slash is kept so that "/w/lib/" does not match a file in "/w/lib2/". Files
        // in subfolders do match, and the comparison runs over all result files, not just the
        // shown ones.
        const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
        bool alone = true;
        for (const QString &entry : files)
            if (entry != path && entry.startsWith(folder))
                alone = false;
        _on_open_node_file_with_notebook(path, alone);
    }
}

void WSTab::_on_open_node_file_with_notebook(const QString &path, bool use_simple_mode)
{
    const velmoracore::CloudNodePtr worker = wsm_ptr->node;
    if (!worker)
        return;
    // No value means the path cannot be opened in the notebook server; the user then gets a status
    // line and no page is requested.
    const std::optional<QString> suffix = velmoracore::notebook_url_suffix(*worker, path, use_simple_mode);
    if (!suffix) {
        notifier().show_status_bar(velmoracore::NodePaths::NOT_OPENABLE_IN_JUPYTER_MSG);
        return;
    }
    signals().on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), worker, worker->name + QStringLiteral(" notebook"),
                                       *suffix, QStringLiteral("jupyter notebook on ") + worker->name);
}

// Each call starts with an empty memo and path, so later changes to joins or export flags are
// picked up by the next export.
QString WSTab::_generate_dag_flow(const QList<WorksheetManager *> &wsm_list, const QString &ws_uuid, bool parent,
                                  int iter_count) const
{
    DagWalk walk{wsm_list, logger(), {}, {}};
    return walk.flow(ws_uuid, parent, iter_count);
}

// Returns the worksheets named in the flow and the same text with names in place of uuids.
// Separators are copied unchanged, so "[u1, u2] >> u3" might become "[sales, stock] >> orders",
// with three worksheets in that order.
std::pair<QList<WorksheetManager *>, QString>
WSTab::_get_final_dag_flow_details(const QList<WorksheetManager *> &active_wsm_list, const QString &dag_flow_with_uuids)
{
    // The flow is read token by token: identifiers between the brackets, ", " and " >> ".
    QList<WorksheetManager *> result;
    QString out;
    const QString &text = dag_flow_with_uuids;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        if (c == QLatin1Char('[') || c == QLatin1Char(']') || c == QLatin1Char(',') || c == QLatin1Char('>') ||
            c.isSpace()) {
            out += c;
            ++i;
            continue;
        }
        qsizetype j = i;
        // Must stop at the same characters as the test above. The first character is then known to
        // belong to the token, so j moves past i and the outer loop advances.
        while (j < text.size() && text[j] != QLatin1Char('[') && text[j] != QLatin1Char(']') &&
               text[j] != QLatin1Char(',') && text[j] != QLatin1Char('>') && !text[j].isSpace())
            ++j;
        const QString token = text.mid(i, j - i);
        // Stays the uuid when no active worksheet matches.
        QString name = token;
        for (WorksheetManager *w : active_wsm_list) {
            if (!w || w->ws.ws_uuid != token)
                continue;
            if (name == token)
                name = w->get_code_friendly_ws_name();
            // A worksheet joined through two branches appears twice in the text but once in the
            // list.
            if (!result.contains(w))
                result << w;
        }
        out += name;
        i = j;
    }
    return {result, out};
}

} // namespace velmora
