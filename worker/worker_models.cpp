// Model workbooks, code generation and data profiles on this Cloud Worker; model builds and
// registration are worker_model_builds.cpp's.

#include "worker/worker_service.h"
#include "worker/model_builder_py.h"
#include "worker/worker_model_job.h"
#include "core/data/code/python_runtime.h"
#include "worker/worker_profiles.h"
#include "worker/code_generator.h"
#include "core/base/core_def_model.h"
#include "core/data/conn_conf.h"
#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QDateTime>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// Success and failure use the same response type and differ only in op_result, so a caller tells
// them apart by that field and not by the class it gets back.
std::shared_ptr<APIResponse> answer_ok(const QString &msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_success(msg);
    return r;
}

std::shared_ptr<APIResponse> answer_failed(const QString &msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_error(msg);
    return r;
}


// A file or folder name that stays where it is put.
QString safe_name(const QString &name, const QString &fallback)
{
    // Whatever is not a letter, digit, underscore, dot or hyphen becomes an underscore, path
    // separators included, so the result is a single path component. "../report 1.xlsx" turns into
    // ".._report_1.xlsx" here, and the loop below then cuts it to "_report_1.xlsx".
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    QString out = name;
    out.replace(unsafe, QStringLiteral("_"));
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    // A name made only of dots, such as "..", has nothing left after the loop and takes the
    // fallback, as an empty name does.
    return out.isEmpty() ? fallback : out;
}

// The secrets of a worksheet's source, for the credentials file of a code export.
QVariantMap source_secrets(const ConnConfPtr &conf)
{
    // The map stays empty for a connection of another type, and an empty value adds no entry. S3
    // keys without a session token therefore give two entries, not three with a blank one.
    QVariantMap out;
    if (const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conf)) {
        for (const auto &[k, v] : {std::pair{"aws_access_key_id", s3->aws_access_key_id},
                                   std::pair{"aws_secret_access_key", s3->aws_secret_access_key},
                                   std::pair{"aws_session_token", s3->aws_session_token}})
            if (!v.isEmpty())
                out.insert(QLatin1String(k), v);
    } else if (const auto rc = std::dynamic_pointer_cast<RelationalConnConf>(conf)) {
        const QString password = rc->value(QStringLiteral("password")).toString();
        if (!password.isEmpty())
            out.insert(QStringLiteral("password"), password);
    }
    return out;
}

// The model a prediction step applies, when its build's files are here and the worker trusts
// its model file.
ModelFiles model_files_for_code(const HomePaths &paths, const Step &step)
{
    const auto &p = step.step_params;
    const QString conf_file = p.value(StepParam::MODEL_CONF_FILE).toString();
    const QString uri = p.value(StepParam::NODE_MODEL_MLFLOW_MODEL_URI).toString();
    // Used only in the error text: the configuration file when there is one, else the model URI,
    // else a placeholder.
    const QString named = !conf_file.isEmpty() ? conf_file : !uri.isEmpty() ? uri : QStringLiteral("(none named)");
    try {
        ModelFiles out;
        // The tracking URI, model URI and configuration file together decide the folder. Both
        // files are then checked there before either is read, so a missing one is reported by its
        // name.
        out.folder = model_dir_in(paths, p.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI).toString(), uri, conf_file);
        for (const QString &file : {CoreDefModel::MODEL_CONF_JSON_FILE_NAME, QStringLiteral("model.pkl")})
            if (!QFileInfo(QDir(out.folder).filePath(file)).isFile())
                throw ValueError(file + QStringLiteral(" is missing"));
        QFile conf(QDir(out.folder).filePath(CoreDefModel::MODEL_CONF_JSON_FILE_NAME));
        if (!conf.open(QIODevice::ReadOnly))
            throw ValueError(conf.errorString());
        // The parsed configuration and the step's MODEL_TRUSTED_SHA256 go in with the model file.
        // What comes back is stored beside the folder, for the code generator to use.
        out.sha256 = loadable_model_sha256(QDir(out.folder).filePath(QStringLiteral("model.pkl")),
                                           QJsonDocument::fromJson(conf.readAll()).object(),
                                           p.value(StepParam::MODEL_TRUSTED_SHA256).toString());
        return out;
    } catch (const VMRError &e) {
        // The reasons raised in the block above are rethrown with the model's name in front, so
        // the answer to a code request says which model failed as well as why.
        throw ValueError(QStringLiteral("the model ") + named + QStringLiteral(" is not on this Cloud Worker: ") + e.message());
    }
}

// A text as a Python string literal (JSON's string form is one).
QString py_str(const QString &text)
{
    // QJsonDocument is built here from an array, so the text is wrapped in one and the two
    // brackets are cut off again. The text a"b gives the 8 bytes ["a\"b"], and mid(1, 6) leaves
    // "a\"b" with its quotes and escape.
    const QByteArray j = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(j.mid(1, j.size() - 2));
}

// The rows a worksheet of Excel holds below its header.
constexpr qint64 XL_MAX_ROWS = 1048575;

} // namespace

// Checks the request, the configuration and the model file before it takes any rows, since
// sampling a Dask worksheet means work for its session. The workbook itself is written by the
// Python function export_workbook, which gets the rows as a frame and everything else as
// assignments in a parameter text.
std::shared_ptr<APIResponse> WorkerService::model_workbook(Slot &s, const ExportToXLModelRequest &req)
{
    if (req.model_conf_path.isEmpty())
        return answer_failed(QStringLiteral("The workbook request names no model configuration"));
    // Both ends count: 1 and 1048575 pass, 0 and 1048576 are refused. One row of the sheet's
    // 1048576 is kept for the header.
    if (req.num_rows <= 0 || req.num_rows > XL_MAX_ROWS)
        return answer_failed(QStringLiteral("A model workbook holds 1 to %1 rows, not %2").arg(XL_MAX_ROWS).arg(req.num_rows));
    try {
        const QString conf_path = m_paths.resolve(req.model_conf_path);
        QFile f(conf_path);
        if (!f.open(QIODevice::ReadOnly))
            return answer_failed(QStringLiteral("Cannot read the model configuration %1: %2").arg(req.model_conf_path, f.errorString()));
        // The raw text is kept beside the parsed document: the script receives the configuration
        // exactly as the file has it, while the parsed form serves the checks here.
        const QByteArray conf_text = f.readAll();
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(conf_text, &err);
        // Two refusals share this branch. Broken JSON reports the parser's message; a file holding
        // just [] parses without error but is still refused as not an object.
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            return answer_failed(QStringLiteral("The model configuration %1 cannot be read: %2")
                                     .arg(req.model_conf_path,
                                          err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not an object")));
        // The model file is looked for in the folder of the resolved configuration path, under the
        // fixed name model.pkl; the request has no say in it.
        const QString model_path = QFileInfo(conf_path).absolutePath() + QStringLiteral("/model.pkl");
        if (!QFileInfo(model_path).isFile())
            return answer_failed(QStringLiteral("The model configuration %1 has no model file beside it").arg(req.model_conf_path));
        // No digest comes with a workbook request, so the last argument is empty, unlike in
        // model_files_for_code, which passes the step's own. The result is handed to the script as
        // model_sha256.
        const QString sha256 = loadable_model_sha256(model_path, doc.object(), {});
        // With a Dask session the worksheet holds no rows here, so they are asked of the session;
        // otherwise they are the first rows of the frame in memory.
        const DataFrame rows = s.dask ? s.dask->sample(QStringLiteral("TOP"), req.num_rows) : s.wsm.ws.df.head(req.num_rows);

        const QString dir = QDir(m_paths.home()).filePath(QStringLiteral("model_workbooks"));
        make_folder(dir);
        // The same file name gives the same path each time, so a later workbook takes the place of
        // an earlier one with that name.
        const QString path = QDir(dir).filePath(safe_name(req.xl_file_name, QStringLiteral("model.xlsx")));
        AtomicFile out(path);
        out.open();
        // The four values go through one arg call, which fills all the places in a single pass.
        // With chained calls, a "%3" inside the configuration text would itself be taken for a
        // place to fill. py_str quotes each value, so quotes and line breaks in it stay inside the
        // literal.
        const QString params = QStringLiteral("model_path = %1\nconf_json = %2\nxl_path = %3\nmodel_sha256 = %4\n")
                                   .arg(py_str(model_path), py_str(QString::fromUtf8(conf_text)), py_str(out.temp_path()),
                                        py_str(sha256));
        PythonRuntime::instance().run_df_function(QString::fromUtf8(pybuild::SOURCE), rows, QStringLiteral("export_workbook"),
                                                  params, {}, QStringLiteral("<model workbook>"));
        // The script writes to the temporary path, so the workbook gets its final name only here.
        // An exception from the script skips this line and becomes a failed answer below.
        out.commit();
        auto r = std::make_shared<ExportToXLModelResponse>();
        r->node_xl_path = path;
        r->op_result.set_success(QStringLiteral("Model workbook written"));
        return r;
    } catch (const VMRError &e) {
        return answer_failed(e.message());
    }
}

// Picks the handler by the record's kind, which is also what makes each static_cast valid. A null
// answer means the kind is none of the three handled here; a request that was handled but failed
// gets an answer with the error in it.
std::shared_ptr<APIResponse> WorkerService::model_request(Slot &s, const APIRecord &rec)
{
    if (rec.kind() == ExportToXLModelRequest::KIND)
        return model_workbook(s, static_cast<const ExportToXLModelRequest &>(rec));
    if (rec.kind() == GenerateCodeRequest::KIND) {
        const auto &req = static_cast<const GenerateCodeRequest &>(rec);
        if (req.engine.isEmpty())
            return answer_failed(QStringLiteral("The code request names no engine"));
        CodeGenInput in;
        in.engine = req.engine;
        in.template_list = req.template_list;
        in.worksheet_name = req.worksheet_name;
        in.export_name = req.export_name;
        in.steps = s.wsm.ws.step_list;
        // Both steps are optional and stay unset when the request has no dictionary for them. A
        // dictionary that cannot be turned into a step ends the request before anything is
        // written.
        try {
            if (req.export_data_step_dict)
                in.export_step = Step::from_dict(*req.export_data_step_dict);
            if (req.build_model_step_dict)
                in.build_model_step = Step::from_dict(*req.build_model_step_dict);
        } catch (const VMRError &e) {
            return answer_failed(e.message());
        }
        in.dag_flow = req.dag_flow.value_or(QString());
        in.schedule_start_ts = req.schedule_start_date_ts;
        in.schedule_interval = req.schedule_interval.value_or(QString());
        in.save_conn_in_files = req.save_conn_in_files;
        // The credentials travel only when asked for; they go into their own file, never into code.
        if (req.save_cloud_credentials)
            for (const char *k : {"host_url", "email", "refresh_token"})
                in.credentials.insert(QLatin1String(k), req.params.value(QLatin1String(k)).toString());
        // The generator gets path and model lookup as callbacks, so it needs no knowledge of the
        // worker's folders. They capture this and are called while the request is being handled.
        in.resolve_path = [this](const QString &path) { return m_paths.resolve(path); };
        // Without this flag both credentials and source_secrets stay empty.
        if (req.save_cloud_credentials)
            in.source_secrets = source_secrets(s.wsm.conn_conf);
        in.model_folder = [this](const Step &step) { return model_files_for_code(m_paths, step); };
        in.export_folder = QDir(m_paths.home()).filePath(QStringLiteral("code/") + export_folder_name(req.export_name));
        auto r = std::make_shared<GenerateCodeResponse>();
        try {
            // Each file is written whole, but the set is not one unit: if the third write throws,
            // the answer is the error and the first two files stay in the export folder.
            for (const GeneratedFile &f : generate_code(in)) {
                make_folder(QFileInfo(f.path).absolutePath());
                write_file_atomically(f.path, f.bytes, f.owner_only);
                if (f.listed)
                    r->generated_file_paths << f.path;
                // The two view lists run in parallel: entry i of view_file_templates belongs to
                // entry i of view_file_paths. A file can be in the listed paths, in the views, in
                // both or in neither, and is written in each case.
                if (!f.view_of.isEmpty()) {
                    r->view_file_paths << f.path;
                    r->view_file_templates << f.view_of;
                }
            }
        } catch (const VMRError &e) {
            return answer_failed(e.message());
        }
        r->op_result.set_success(QStringLiteral("Code generated"));
        return r;
    }
    if (rec.kind() == CreateProfileRequest::KIND) {
        const auto &req = static_cast<const CreateProfileRequest &>(rec);
        if (req.profile_uuid.isEmpty())
            return answer_failed(QStringLiteral("The profile request carries no id"));
        // The id names the page's file: nothing that could leave the profile folder.
        static const QRegularExpression id_re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"));
        if (!id_re.match(req.profile_uuid).hasMatch())
            return answer_failed(QStringLiteral("The profile id may hold only letters, digits, '-' and '_'"));
        // Recorded before the build starts. A repeated id replaces the earlier request here, and
        // its build writes to the same page file.
        s.profiles[req.profile_uuid] = req;
        if (s.dask) {
            // The cluster's whole frame, profiled there (the worksheet holds no rows here).
            std::shared_ptr<DaskSession> dask = s.dask;
            const bool compare = req.compare_to_original;
            start_profile_build(profile_dir(paths().home()), req, [dask] { return dask->profile(); },
                                [dask, compare] { return compare ? std::optional(dask->profile(true)) : std::nullopt; });
            // Success means only that the build was queued. What goes wrong later shows in the
            // page, not in this answer.
            return answer_ok(QStringLiteral("Started creating profile ") + req.profile_uuid);
        }
        // Stays empty when no comparison was asked for or the worksheet keeps no original frame;
        // the profile is then built from the current data alone.
        std::optional<DataFrame> original;
        if (req.compare_to_original && s.wsm.ws.original_df)
            original = *s.wsm.ws.original_df;
        start_profile_build(profile_dir(paths().home()), req, s.wsm.ws.df, std::move(original));
        return answer_ok(QStringLiteral("Started creating profile ") + req.profile_uuid);
    }
    return nullptr;
}

} // namespace velmora::worker
