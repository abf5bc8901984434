/*
 * Asks Cloud Workers to generate code for a list of worksheets and sums the answers up in one
 * result. The run goes through the worksheets in order and sends one request per engine; each
 * answer adds to the shared file lists, the error text and the success flag. Only after the last
 * worksheet are these turned into op_result, so a failed request does not end the export, while a
 * Cancel or an interruption does. The files meant for reading are collected separately, filtered
 * by template.
 */
#include "worksheet/sheet_pane_jobs/export_code_thread.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/worksheet_manager.h"

#include <pwd.h>
#include <unistd.h>

namespace velmora {

namespace {

// The name belongs to the effective user id; an id without an entry, or with an empty name, gives
// "?". getpwuid returns storage that a later call may overwrite, so the text is copied into a
// QString at once.
QString app_user_name()
{
    const passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name && *pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("?");
}

// Turns a missing node into an error that names the worksheet, so callers can use the reference
// without a test. The reference holds only as long as the worksheet keeps that node.
const velmoracore::CloudNode &node_of(const velmoracore::WorksheetManager &wsm)
{
    if (!wsm.node)
        throw velmoracore::ValueError(QStringLiteral("The worksheet ") + wsm.tab_name() +
                                      QStringLiteral(" is not on a Cloud Worker"));
    return *wsm.node;
}

} // namespace

ExportCodeThread::ExportCodeThread(QObject *parent, QList<std::shared_ptr<velmoracore::WorksheetManager>> wsm_list_,
                                   QStringList engine_list_, QStringList template_list_, QString export_name_,
                                   std::optional<QString> dag_flow_, std::optional<double> schedule_start_date_ts_,
                                   std::optional<QString> schedule_interval_, bool view_exported_code_after_complete_,
                                   bool save_conn_in_files_, bool save_cloud_credentials_,
                                   const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm_list(std::move(wsm_list_)), engine_list(std::move(engine_list_)),
      template_list(std::move(template_list_)), export_name(std::move(export_name_)), dag_flow(std::move(dag_flow_)),
      schedule_start_date_ts(schedule_start_date_ts_), schedule_interval(std::move(schedule_interval_)),
      save_conn_in_files(save_conn_in_files_), save_cloud_credentials(save_cloud_credentials_),
      view_exported_code_after_complete(view_exported_code_after_complete_)
{
}

void ExportCodeThread::_run()
{
    QString first_instance_id;
    for (const auto &wsm : wsm_list) {
        // An interrupted task's completion is dropped, so no result is put together. After a
        // Cancel the completion still runs and needs both stopped and a message, which the next
        // branch sets.
        if (isInterruptionRequested())
            return;
        if (cancel_requested) {
            stopped = true;
            op_result = velmoracore::OPResult::fail(QStringLiteral("The code export was stopped before its next request"),
                                                    std::nullopt, true);
            return;
        }
        try {
            _run_for_wsm(wsm);
        } catch (const velmoracore::RequestStoppedError &e) {
            // What the worker said it stopped is the tab's word; files it made before stay there.
            stopped = true;
            op_result = velmoracore::OPResult::fail(e.message(), std::nullopt, true);
            return;
        }
        // Each worksheet's node is compared with the first one's: the ids a, a, b set the flag at
        // the third worksheet, and nothing clears it afterwards.
        const QString id = node_of(*wsm).instance_id;
        if (first_instance_id.isEmpty())
            first_instance_id = id;
        else if (id != first_instance_id)
            generated_code_on_multiple_nodes = true;
    }
    QStringList unique_files;
    // Several requests may name the same file. The first mention keeps its place in the list, and
    // result_file_list itself keeps the repeats.
    for (const QString &path : result_file_list)
        if (!unique_files.contains(path))
            unique_files << path;
    const QString home = velmoracore::CoreDef::NODE_HOME_PATH();
    QString location;
    for (QString path : unique_files) {
        // An empty home has to be ruled out first, since searching for an empty text matches at 0
        // and would put "~" in front of every path. With the home /home/user, /home/user/out/a.py
        // is shown as ~/out/a.py. The loop variable is a copy, so the lists keep the full paths.
        const qsizetype at = home.isEmpty() ? -1 : path.indexOf(home);
        if (at >= 0)
            path.replace(at, home.size(), QStringLiteral("~"));
        location += path + QLatin1Char('\n');
    }
    // This replaces whatever op_result the last request left, so the order of failures and
    // successes does not matter. One successful request is enough for a success. An empty
    // worksheet or engine list sends nothing and ends as a failure with empty details.
    if (!has_success)
        op_result = velmoracore::OPResult::fail(QStringLiteral("Could not export code."), errors);
    else if (!errors.isEmpty()) {
        op_result = velmoracore::OPResult::ok(
            QStringLiteral("Code location Cloud Worker:\nSome parts of code export failed, please view in logs\n") +
            location + QLatin1Char('\n'));
        op_result.details = errors;
    } else
        op_result = velmoracore::OPResult::ok(QStringLiteral("Code location in Cloud Worker:\n") + location);
}

// Sends one request per engine for this worksheet. A failed answer is added to errors and the next
// engine still gets its turn; a stop leaves through RequestStoppedError, which _run turns into a
// stopped result.
void ExportCodeThread::_run_for_wsm(const std::shared_ptr<velmoracore::WorksheetManager> &wsm)
{
    const QString user = app_user_name();
    std::optional<QVariantMap> export_step, model_step;
    if (wsm->ws.export_data_step)
        export_step = wsm->ws.export_data_step->to_dict();
    if (wsm->ws.build_model_step)
        model_step = wsm->ws.build_model_step->to_dict();
    for (const QString &engine : engine_list) {
        velmoracore::GenerateCodeRequest request;
        request.engine = engine;
        request.template_list = template_list;
        request.worksheet_name = wsm->get_code_friendly_ws_name();
        request.app_user_name = user;
        // The settings come from the last worksheet of the list, whichever worksheet this request
        // is for.
        request.params = _get_instance_settings().value_or(QVariantMap());
        request.export_name = export_name;
        request.export_data_step_dict = export_step;
        request.build_model_step_dict = model_step;
        // Worksheets exported together share the export's folder: without a flow of their own
        // they are named as one, so that each keeps its own files.
        request.dag_flow = dag_flow;
        // A flow of blanks counts as none. For two worksheets with the code names sales and costs,
        // the flow sent is "sales", a newline, "costs" and a newline, the same text for both, and
        // null entries are skipped.
        if (dag_flow.value_or(QString()).trimmed().isEmpty() && wsm_list.size() > 1) {
            QString names;
            for (const auto &w : wsm_list)
                if (w)
                    names += w->get_code_friendly_ws_name() + QLatin1Char('\n');
            request.dag_flow = names;
        }
        request.schedule_start_date_ts = schedule_start_date_ts;
        request.schedule_interval = schedule_interval;
        request.save_conn_in_files = save_conn_in_files;
        request.save_cloud_credentials = save_cloud_credentials;

        // The token goes along with the request, so a Cancel is noticed while the answer is
        // awaited and not just between worksheets.
        const velmoracore::APIResponsePtr resp =
            wsm->api_manager->get_response(wsm->client(), request, std::nullopt, stop_token(*this));
        op_result = resp->op_result;
        if (op_result.success) {
            // A successful answer of another type still counts as a success, only without files.
            const auto *code = dynamic_cast<const velmoracore::GenerateCodeResponse *>(resp.get());
            const QStringList paths = code ? code->generated_file_paths : QStringList();
            result_file_list << paths;
            if (code)
                note_view_files(*code);
            logger().debug(QStringLiteral("Response : ") + paths.join(QStringLiteral(", ")));
            has_success = true;
        } else {
            errors += op_result.msgs.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
    }
}

// Uses the worker's own list of readable files if there is one, and otherwise picks them by file
// name. Files already noted from an earlier answer are not added twice.
void ExportCodeThread::note_view_files(const velmoracore::GenerateCodeResponse &code)
{
    QStringList paths = code.view_file_paths;
    QStringList kinds = code.view_file_templates;
    if (paths.isEmpty()) {
        for (const QString &path : code.generated_file_paths) {
            // Without a slash the index is -1, which makes name the whole path and init plain
            // "__init__.py".
            const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
            const QString name = path.mid(slash + 1);
            const QString init = path.left(slash + 1) + QStringLiteral("__init__.py");
            // The order of the tests matters: "_workflow.py" also ends in ".py", so a workflow
            // inside a package would otherwise be taken for a module. pkg/train.py counts as a
            // module only if pkg/__init__.py is among the generated files too. Other files are
            // skipped in both lists, which keeps path and kind at the same index.
            if (name.endsWith(QLatin1String(".ipynb")))
                kinds << QStringLiteral("JUPYTER");
            else if (name.endsWith(QLatin1String("_workflow.py")))
                kinds << QStringLiteral("AIRFLOW");
            else if (name.endsWith(QLatin1String(".py")) && name != QLatin1String("__init__.py") &&
                     code.generated_file_paths.contains(init))
                kinds << QStringLiteral("PYTHON_LIB");
            else
                continue;
            paths << path;
        }
    }
    // value() gives an empty kind where the worker named fewer templates than paths, so a short
    // list causes no access out of range.
    for (qsizetype i = 0; i < paths.size(); ++i)
        if ((view_templates.isEmpty() || view_templates.contains(kinds.value(i))) && !view_file_list.contains(paths[i]))
            view_file_list << paths[i];
}

std::optional<QVariantMap> ExportCodeThread::_get_instance_settings() const
{
    if (wsm_list.isEmpty() || !wsm_list.last())
        return std::nullopt;
    const velmoracore::CloudNode &node = node_of(*wsm_list.last());
    // The cast also gives null for a node without a region, which then takes the plain branch.
    // Both branches fill the same four keys.
    const auto *region = dynamic_cast<const velmoracore::K8sRegion *>(node.region.get());
    // Outside a Kubernetes region (the local worker, a cloud instance) there is no cluster to
    // name: the worker's version alone.
    if (!region)
        return QVariantMap{{QStringLiteral("node_version"), node.version},
                           {QStringLiteral("host_url"), QString()},
                           {QStringLiteral("email"), QString()},
                           {QStringLiteral("refresh_token"), QString()}};
    // The refresh token goes out only when the user chose to put credentials in the code.
    const velmoracore::K8sConfig account = region->account();
    // Without the user's consent the token's key is still sent, with an empty value.
    return QVariantMap{{QStringLiteral("node_version"), node.version},
                       {QStringLiteral("host_url"), account.host_url},
                       {QStringLiteral("email"), account.email},
                       {QStringLiteral("refresh_token"), save_cloud_credentials ? account.refresh_token() : QString()}};
}

} // namespace velmora
