// The worker's MLflow file store and model addresses. MLflow is not packaged for Debian, so the
// worker writes MLflow's own file-store layout under its home (the folder "mlruns"):
//
//   mlruns/<experiment id>/meta.yaml                     artifact_location, experiment_id, lifecycle_stage, name
//   mlruns/<experiment id>/<run id>/meta.yaml            artifact_uri, end_time, experiment_id, lifecycle_stage,
//                                                        run_id, run_name, start_time, status (3: finished), user_id
//   mlruns/<experiment id>/<run id>/params/<key>         the value's text
//   mlruns/<experiment id>/<run id>/metrics/<key>        "<time in ms> <value> <step>"
//   mlruns/<experiment id>/<run id>/tags/<key>           the tag's text
//   mlruns/<experiment id>/<run id>/artifacts/model/     MLmodel (the sklearn flavour, the signature and
//                                                        metadata velmora_model_dir), model.pkl
//   mlruns/models/<name>/meta.yaml                       creation_timestamp, last_updated_timestamp, name
//   mlruns/models/<name>/version-<n>/meta.yaml           creation_timestamp, current_stage, last_updated_timestamp,
//                                                        name, run_id, source (the model folder), status, version
//
// Model addresses are data: "models:/<name>/<version | latest | staging | production>",
// "runs:/<run id>/model", or the path of a model's configuration file, all resolved inside home;
// a model file is loaded only when it carries this worker's mark (model_seal.h) or the user
// let that very file in.

#include "worker/model_builder_py.h"
#include "worker/model_seal.h"
#include "worker/worker_model_job.h"
#include "worker/worker_service.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/core_def_model.h"
#include "core/base/vmr_error.h"
#include "core/data/code/python_runtime.h"
#include "core/data/steps/node_step_runner.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// Makes the parent folders first, so callers can write a nested path such as params/target without
// preparing its folder.
void write_file(const QString &path, const QByteArray &bytes)
{
    make_folder(QFileInfo(path).absolutePath());
    AtomicFile f(path);
    f.open();
    f.write(bytes);
    f.commit();
}

// A file that cannot be opened throws, which ends the request. Callers for which a file is
// optional test that it exists first.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw ValueError(QStringLiteral("Could not read %1: %2").arg(path, f.errorString()));
    return f.readAll();
}

// A YAML scalar MLflow's reader takes back as the same text.
QString yaml_text(const QString &v)
{
    // Backslashes are doubled before the quotes are escaped; the other way round, the backslashes
    // added for the quotes would be doubled too. The text a"b comes out as "a\"b".
    QString out = v;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Keeps the order of the list and writes the values as they are, so a caller passes free text
// through yaml_text first and leaves numbers and fixed words plain.
QString yaml_of(const QList<std::pair<QString, QString>> &entries)
{
    QString out;
    for (const auto &[k, v] : entries)
        out += k + QStringLiteral(": ") + v + QLatin1Char('\n');
    return out;
}

// The value of a top-level "key: value" line, quotes taken off.
QString yaml_value(const QByteArray &text, const QString &key)
{
    // A line must start with the key and its colon: indented entries do not count, and "name" does
    // not match "name_x: 1". The first match wins.
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        if (!line.startsWith(key + QLatin1Char(':')))
            continue;
        // A plain value such as 3 or None comes back trimmed; values in double or single quotes
        // lose them.
        QString v = line.mid(key.size() + 1).trimmed();
        if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"')))
            v = v.mid(1, v.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\"")).replace(QStringLiteral("\\\\"),
                                                                                                     QStringLiteral("\\"));
        else if (v.size() >= 2 && v.startsWith(QLatin1Char('\'')) && v.endsWith(QLatin1Char('\'')))
            v = v.mid(1, v.size() - 2);
        return v;
    }
    // An absent key gives an empty text, which the callers' number conversions turn into 0.
    return {};
}

// The time as decimal text, the form in which the store's meta and metric files hold it.
QString ms_now()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch());
}

// A slash in the name would add a folder level, so "team/churn" is stored under "team_churn"; the
// name as given is kept in the meta.yaml inside.
QString registered_name(const QString &name)
{
    QString out = name;
    out.replace(QLatin1Char('/'), QLatin1Char('_'));
    return out;
}

// Answers a request that cannot be carried out; model_store_request uses it for what the user can
// correct, while unreadable files and bad addresses are thrown as ValueError.
std::shared_ptr<APIResponse> refused(const QString &msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_error(msg);
    r->op_result.user_error = true;
    return r;
}

// Hashes the file as a stream, so a large model is not read into memory at once. The result is
// lower-case hex.
QString sha256_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw ValueError(QStringLiteral("Could not read %1").arg(path));
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

// The text becomes the one element of a JSON array, whose brackets are then cut off; what is left
// serves as a Python string literal in the prediction's parameters.
QString py_str(const QString &text)
{
    const QByteArray j = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(j.mid(1, j.size() - 2));
}

// One registered version as its meta.yaml describes it. A number that is absent or unreadable
// there stays 0.
struct Version {
    int version = 0;
    QString stage, run_id, source;
    qint64 created = 0;
};

// Reads a model's versions in ascending order, and the callers depend on that order: the last
// entry gives the next number, and loops that keep the last match thereby find the newest. A model
// without a folder gives an empty list.
QList<Version> versions_of(const QString &store, const QString &name)
{
    QList<Version> out;
    const QDir dir(store + QStringLiteral("/models/") + registered_name(name));
    for (const QString &sub : dir.entryList({QStringLiteral("version-*")}, QDir::Dirs)) {
        const QByteArray meta = read_file(dir.filePath(sub + QStringLiteral("/meta.yaml")));
        Version v;
        // The number is taken from the file's content; the folder name only serves to find it.
        v.version = yaml_value(meta, QStringLiteral("version")).toInt();
        v.stage = yaml_value(meta, QStringLiteral("current_stage"));
        v.run_id = yaml_value(meta, QStringLiteral("run_id"));
        v.source = yaml_value(meta, QStringLiteral("source"));
        v.created = yaml_value(meta, QStringLiteral("creation_timestamp")).toLongLong();
        out << v;
    }
    // The folder listing is in order of names, where version-10 comes before version-2, so the
    // versions are sorted by number.
    std::sort(out.begin(), out.end(), [](const Version &a, const Version &b) { return a.version < b.version; });
    return out;
}

} // namespace

QString mlflow_store_in(const HomePaths &m_paths, const std::optional<QString> &tracking_uri)
{
    // An address of blanks alone counts as none and leads to the default folder under home.
    const QString uri = tracking_uri.value_or(QString()).trimmed();
    if (uri.isEmpty())
        return QDir(m_paths.home()).filePath(QStringLiteral("mlruns"));
    const QUrl url(uri);
    // A bare path has no scheme and is refused as well: the address has to be written in the file:
    // form.
    if (url.scheme() != QLatin1String("file"))
        throw ValueError(QStringLiteral("This Cloud Worker keeps experiments only in a file store in its home; "
                                        "the tracking address must be empty or a file: address"));
    // The folder named by the address still goes through the home paths, as a file: address can
    // name any place on the machine.
    return m_paths.resolve(url.toLocalFile());
}

QString model_dir_in(const HomePaths &m_paths, const std::optional<QString> &tracking_uri,
                     const std::optional<QString> &model_uri, const std::optional<QString> &model_json_path)
{
    // A configuration file's path takes precedence: when it is given, the model address and the
    // tracking address are not looked at.
    if (model_json_path && !model_json_path->isEmpty()) {
        const QString path = m_paths.resolve(*model_json_path);
        if (!path.endsWith(QLatin1String(".json")))
            throw ValueError(QStringLiteral("A model is named by its .json configuration file"));
        // The model folder is the one the configuration file lies in, so the other model files are
        // looked for beside it.
        return QFileInfo(path).absolutePath();
    }
    const QString uri = model_uri.value_or(QString()).trimmed();
    const QString store = mlflow_store_in(m_paths, tracking_uri);
    QString source;
    if (uri.startsWith(QLatin1String("models:/"))) {
        // Cuts off the 8 characters of "models:/".
        const QString rest = uri.mid(8);
        // The split is at the last slash because a registered name may contain slashes itself:
        // "team/churn/3" gives the name "team/churn" and the version 3. An address without a
        // second part, or with an empty name, is refused.
        const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            throw ValueError(QStringLiteral("A registered model's address is models:/<name>/<version>"));
        const QString name = rest.left(slash), which = rest.mid(slash + 1).toLower();
        const QList<Version> versions = versions_of(store, name);
        const Version *chosen = nullptr;
        // There is no break on purpose of the order: the versions ascend, so the last match is the
        // newest. With 1 in Staging, 2 in None and 3 in Staging, "staging" gives 3, "latest" gives
        // 3 and "2" gives 2.
        for (const Version &v : versions) {
            if (which == QLatin1String("latest") || QString::number(v.version) == which ||
                v.stage.toLower() == which)
                chosen = &v; // the newest of a stage or the latest
        }
        if (!chosen)
            throw ValueError(QStringLiteral("No version %1 of the registered model %2").arg(which, name));
        // The source is the model folder that the registration wrote into the version's meta.yaml.
        source = chosen->source;
    } else if (uri.startsWith(QLatin1String("runs:/"))) {
        // Takes the part after "runs:/" up to the next slash, so "runs:/abc/model" and "runs:/abc"
        // both name the run "abc".
        const QString run = uri.mid(6).section(QLatin1Char('/'), 0, 0);
        // The run id becomes part of a file path below, so an empty one or one with ".." is
        // refused before it is used.
        if (run.isEmpty() || run.contains(QLatin1String("..")))
            throw ValueError(QStringLiteral("A run's address is runs:/<run id>/model"));
        const QDir dir(store);
        // The address does not say which experiment the run belongs to, so the folders of the
        // store are tried in turn until one holds the run.
        for (const QString &exp : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString mlmodel = dir.filePath(exp + QLatin1Char('/') + run + QStringLiteral("/artifacts/model/MLmodel"));
            if (QFileInfo::exists(mlmodel)) {
                // Finds the line log_experiment_run wrote into MLmodel; "velmora_model_dir:" is 18
                // characters long, and what follows is the folder. The address thus leads to the
                // build's own folder, where its configuration lies, not to the copy among the
                // artifacts.
                for (const QString &line : QString::fromUtf8(read_file(mlmodel)).split(QLatin1Char('\n')))
                    if (line.trimmed().startsWith(QLatin1String("velmora_model_dir:")))
                        source = line.trimmed().mid(18).trimmed();
                break;
            }
        }
        if (source.isEmpty())
            throw ValueError(QStringLiteral("No run %1 in the tracking store").arg(run));
    } else {
        throw ValueError(QStringLiteral("Unknown model address %1: use models:/, runs:/ or a model's .json file").arg(uri));
    }
    // The folder was read from a file in the store, so it is resolved against home like a path
    // from the request.
    return m_paths.resolve(source);
}

void log_experiment_run(const QString &store, const QString &model_dir, ModelConfig *c, const QJsonObject &result)
{
    // A build that names no experiment is logged under one with the model's name.
    const QString exp_name = c->log_exp_name && !c->log_exp_name->isEmpty() ? *c->log_exp_name : c->model_name;
    QDir root(store);
    make_folder(store);
    QString exp_id;
    int max_id = 0;
    // Only folders with a number for a name are experiments; this passes over others such as
    // "models". The highest number is kept along the way for a new experiment's id.
    for (const QString &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool num = false;
        const int id = sub.toInt(&num);
        if (!num)
            continue;
        max_id = std::max(max_id, id);
        if (yaml_value(read_file(root.filePath(sub + QStringLiteral("/meta.yaml"))), QStringLiteral("name")) == exp_name)
            exp_id = sub;
    }
    // A new experiment gets the highest id plus one: after 1, 2 and 5 comes 6, and an empty store
    // starts at 1. Gaps are not filled, so a new id lies above each one present.
    if (exp_id.isEmpty()) {
        exp_id = QString::number(max_id + 1);
        write_file(root.filePath(exp_id + QStringLiteral("/meta.yaml")),
                   yaml_of({{QStringLiteral("artifact_location"), yaml_text(QUrl::fromLocalFile(root.filePath(exp_id)).toString())},
                            {QStringLiteral("creation_time"), ms_now()},
                            {QStringLiteral("experiment_id"), yaml_text(exp_id)},
                            {QStringLiteral("last_update_time"), ms_now()},
                            {QStringLiteral("lifecycle_stage"), QStringLiteral("active")},
                            {QStringLiteral("name"), yaml_text(exp_name)}})
                       .toUtf8());
    }
    // Id128 gives 32 hex digits without braces or dashes.
    const QString run_id = QUuid::createUuid().toString(QUuid::Id128);
    const QString run_dir = root.filePath(exp_id + QLatin1Char('/') + run_id);
    // The run is written after the training has ended, with one time for both start and end, so
    // the tracking data does not show how long the build took.
    const QString now = ms_now();
    write_file(run_dir + QStringLiteral("/meta.yaml"),
               yaml_of({{QStringLiteral("artifact_uri"), yaml_text(QUrl::fromLocalFile(run_dir + QStringLiteral("/artifacts")).toString())},
                        {QStringLiteral("end_time"), now},
                        {QStringLiteral("entry_point_name"), yaml_text(QString())},
                        {QStringLiteral("experiment_id"), yaml_text(exp_id)},
                        {QStringLiteral("lifecycle_stage"), QStringLiteral("active")},
                        {QStringLiteral("run_id"), run_id},
                        {QStringLiteral("run_name"), yaml_text(c->model_name)},
                        {QStringLiteral("run_uuid"), run_id},
                        {QStringLiteral("source_name"), yaml_text(QString())},
                        {QStringLiteral("source_type"), QStringLiteral("4")},
                        {QStringLiteral("source_version"), yaml_text(QString())},
                        {QStringLiteral("start_time"), now},
                        {QStringLiteral("status"), QStringLiteral("3")},
                        {QStringLiteral("tags"), QStringLiteral("[]")},
                        {QStringLiteral("user_id"), yaml_text(c->user_name)}})
                   .toUtf8());
    // Each parameter is a file of its own, holding the bare text with no quotes; a value the build
    // did not set gives an empty file.
    write_file(run_dir + QStringLiteral("/params/problem_type"), c->problem_type.toUtf8());
    write_file(run_dir + QStringLiteral("/params/final_model"), c->final_model.value_or(QString()).toUtf8());
    write_file(run_dir + QStringLiteral("/params/target"), c->target.value_or(QString()).toUtf8());
    // Without a score there is no metric file at all, since a 0 would read as a real result.
    // Seventeen digits are enough to read the same double back; a line looks like "1700000000000
    // 0.5 0".
    if (c->score)
        write_file(run_dir + QStringLiteral("/metrics/score"),
                   (now + QLatin1Char(' ') + QString::number(*c->score, 'g', 17) + QStringLiteral(" 0\n")).toUtf8());
    write_file(run_dir + QStringLiteral("/tags/mlflow.runName"), c->model_name.toUtf8());
    write_file(run_dir + QStringLiteral("/tags/velmora.model_dir"), model_dir.toUtf8());
    const QString art = run_dir + QStringLiteral("/artifacts/model");
    // QFile::copy does not create folders, so the artifact folder has to exist before the model is
    // copied into it.
    make_folder(art);
    QFile::copy(model_dir + QStringLiteral("/model.pkl"), art + QStringLiteral("/model.pkl"));
    // The signature is JSON inside JSON: the result holds it as text, and within it "inputs" is a
    // text again, which goes into MLmodel as it is. Without a signature it is empty.
    const QString inputs = QJsonDocument::fromJson(result.value(QLatin1String("model_signature_json")).toString().toUtf8())
                               .object()
                               .value(QLatin1String("inputs"))
                               .toString();
    // In single-quoted YAML a quote is written twice, so a column named it's becomes it''s. The
    // velmora_model_dir line must keep its name and stay on one line, because model_dir_in
    // searches for it to resolve a runs:/ address.
    write_file(art + QStringLiteral("/MLmodel"),
               (QStringLiteral("artifact_path: model\nflavors:\n  python_function:\n    env: conda.yaml\n"
                               "    loader_module: mlflow.sklearn\n    model_path: model.pkl\n    python_version: 3.11\n"
                               "  sklearn:\n    pickled_model: model.pkl\n    serialization_format: cloudpickle\n"
                               "metadata:\n  velmora_model_dir: ") +
                model_dir + QStringLiteral("\nrun_id: ") + run_id + QStringLiteral("\nsignature:\n  inputs: '") +
                QString(inputs).replace(QLatin1Char('\''), QStringLiteral("''")) +
                QStringLiteral("'\n  outputs: null\nutc_time_created: '") +
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QStringLiteral("'\n"))
                   .toUtf8());
    // The ids go back through the caller's configuration, which run_build writes beside the model
    // afterwards.
    c->log_exp_id = exp_id;
    c->log_exp_full_final_run_id = run_id;
}

// Adds this service's home to the free function, which stands apart from the service so that the
// prediction steps can resolve addresses too.
QString WorkerService::mlflow_store(const std::optional<QString> &tracking_uri) const
{
    return mlflow_store_in(m_paths, tracking_uri);
}

// The same for model folders: the rules for addresses are in model_dir_in alone, so requests and
// prediction steps resolve them alike.
QString WorkerService::model_dir_of(const std::optional<QString> &tracking_uri, const std::optional<QString> &model_uri,
                                    const std::optional<QString> &model_json_path) const
{
    return model_dir_in(m_paths, tracking_uri, model_uri, model_json_path);
}

// Receives what model_build_request does not handle itself: registering a model, reading its
// description and searching the store. For another kind of request it returns null.
std::shared_ptr<APIResponse> WorkerService::model_store_request(Slot &s, const APIRecord &rec)
{
    if (rec.kind() == RegisterModelRequest::KIND) {
        const auto &req = static_cast<const RegisterModelRequest &>(rec);
        if (!req.model_dir || req.model_dir->isEmpty())
            return refused(QStringLiteral("The registration names no model folder"));
        const QString dir = m_paths.resolve(*req.model_dir);
        // A folder without a configuration file ends in read_file's error; one whose file is not a
        // JSON object, or has no model name, is refused below.
        const QJsonObject conf =
            QJsonDocument::fromJson(read_file(dir + QLatin1Char('/') + CoreDefModel::MODEL_CONF_JSON_FILE_NAME)).object();
        const QString name = conf.value(QLatin1String("model_name")).toString();
        if (name.isEmpty())
            return refused(QStringLiteral("The model folder holds no model configuration"));
        // The store comes from the model's own configuration, so the registration lands in the
        // store the build was set up with, whatever address other requests use.
        const QString store = mlflow_store(conf.value(QLatin1String("log_db_conn_str")).toString());
        const QString mdir = store + QStringLiteral("/models/") + registered_name(name);
        const QString now = ms_now();
        // Registering a further version must not change when the model was first created, so that
        // time is carried over from the existing meta.yaml.
        QString created = now;
        if (QFileInfo::exists(mdir + QStringLiteral("/meta.yaml")))
            created = yaml_value(read_file(mdir + QStringLiteral("/meta.yaml")), QStringLiteral("creation_timestamp"));
        const QList<Version> versions = versions_of(store, name);
        // The list ascends, so its last entry has the highest number: versions 1 and 3 are
        // followed by 4, and the first one is 1.
        const int next = versions.isEmpty() ? 1 : versions.last().version + 1;
        // A new version starts in the stage "None", so it is found by its number or as "latest",
        // but not as staging or production. Its run id is empty when the build was not logged as
        // an experiment.
        write_file(mdir + QStringLiteral("/version-%1/meta.yaml").arg(next),
                   yaml_of({{QStringLiteral("creation_timestamp"), now},
                            {QStringLiteral("current_stage"), QStringLiteral("None")},
                            {QStringLiteral("description"), yaml_text(QString())},
                            {QStringLiteral("last_updated_timestamp"), now},
                            {QStringLiteral("name"), yaml_text(name)},
                            {QStringLiteral("run_id"), yaml_text(conf.value(QLatin1String("log_exp_full_final_run_id")).toString())},
                            {QStringLiteral("source"), yaml_text(dir)},
                            {QStringLiteral("status"), QStringLiteral("READY")},
                            {QStringLiteral("version"), QString::number(next)}})
                       .toUtf8());
        write_file(mdir + QStringLiteral("/meta.yaml"),
                   yaml_of({{QStringLiteral("creation_timestamp"), created},
                            {QStringLiteral("description"), yaml_text(QString())},
                            {QStringLiteral("last_updated_timestamp"), now},
                            {QStringLiteral("name"), yaml_text(name)}})
                       .toUtf8());
        s.registered_model_dirs << dir;
        auto r = std::make_shared<OPResultResponse>();
        r->op_result.set_success(QStringLiteral("Registered model %1 version %2").arg(name).arg(next));
        return r;
    }
    if (rec.kind() == GetModelMetaRequest::KIND) {
        const auto &req = static_cast<const GetModelMetaRequest &>(rec);
        const QString dir = model_dir_of(req.mlflow_tracking_uri, req.model_uri, req.model_json_path);
        // A configuration file named in the request is the one returned, even under another file
        // name; otherwise the standard name in the model folder is used.
        const QString conf_path = req.model_json_path && !req.model_json_path->isEmpty()
            ? m_paths.resolve(*req.model_json_path)
            : dir + QLatin1Char('/') + CoreDefModel::MODEL_CONF_JSON_FILE_NAME;
        auto r = std::make_shared<GetModelMetaResponse>();
        r->model_config_json = QString::fromUtf8(read_file(conf_path));
        const QString ws = dir + QStringLiteral("/prepare_ws") + CoreDef::APP_FILE_TYPE;
        // The preparation worksheet is optional: without the file the answer simply carries none.
        if (QFileInfo::exists(ws))
            r->prepare_ws_b64 = QString::fromLatin1(read_file(ws).toBase64());
        const QString model_path = dir + QStringLiteral("/model.pkl");
        if (QFileInfo(model_path).isFile()) {
            // The configuration the prediction reads, beside the file.
            const QString beside = dir + QLatin1Char('/') + CoreDefModel::MODEL_CONF_JSON_FILE_NAME;
            // Without that configuration the mark tested below is an empty text.
            const QJsonObject conf =
                QFileInfo(beside).isFile() ? QJsonDocument::fromJson(read_file(beside)).object() : QJsonObject();
            // This is the checksum loadable_model_sha256 compares with the one a step trusts, so a
            // user can let in exactly this file.
            r->model_file_sha256 = sha256_of(model_path);
            r->model_built_here = model_seal().verifies(*r->model_file_sha256, conf.value(QLatin1String("model_file_seal")).toString());
        }
        r->op_result.set_success();
        return r;
    }
    if (rec.kind() == SearchModelsRequest::KIND) {
        const auto &req = static_cast<const SearchModelsRequest &>(rec);
        const QString store = mlflow_store(req.mlflow_tracking_uri);
        // Characters outside the Base64 alphabet are skipped.
        const QString text = QString::fromUtf8(QByteArray::fromBase64(req.filter_string_b64.value_or(QString()).toLatin1()));
        // The update time is kept beside the result only for the sorting below.
        struct Found {
            ModelSearchResult r;
            qint64 updated = 0;
        };
        QList<Found> found;
        const QDir models(store + QStringLiteral("/models"));
        for (const QString &sub : models.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QByteArray meta = read_file(models.filePath(sub + QStringLiteral("/meta.yaml")));
            Found f;
            f.r.model_name = yaml_value(meta, QStringLiteral("name"));
            // An empty search text lets all models through; otherwise it has to occur somewhere in
            // the name, in either case of letters.
            if (!text.isEmpty() && !f.r.model_name.contains(text, Qt::CaseInsensitive))
                continue;
            f.updated = yaml_value(meta, QStringLiteral("last_updated_timestamp")).toLongLong();
            // The versions ascend and each one overwrites the last, so the highest remains. With 1
            // in Production, 2 in Staging and 3 in None, latest is 3, staging 2 and production 1.
            for (const Version &v : versions_of(store, f.r.model_name)) {
                f.r.latest_v = v.version;
                f.r.latest_v_timestamp = v.created;
                if (v.stage.compare(QLatin1String("Staging"), Qt::CaseInsensitive) == 0) {
                    f.r.latest_staging_v = v.version;
                    f.r.latest_staging_timestamp = v.created;
                }
                if (v.stage.compare(QLatin1String("Production"), Qt::CaseInsensitive) == 0) {
                    f.r.latest_prod_v = v.version;
                    f.r.latest_prod_timestamp = v.created;
                }
            }
            found << f;
        }
        // The most recently updated model comes first; models with the same time keep the order of
        // the folder listing.
        std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.updated > b.updated; });
        auto r = std::make_shared<SearchModelsResponse>();
        r->model_search_results = ModelSearchResults{};
        // mid takes a length of -1 as "all the rest", so a negative limit is raised to 0 and gives
        // no results.
        for (const Found &f : found.mid(0, std::max(0, req.max_results)))
            r->model_search_results->results << f.r;
        r->op_result.set_success();
        return r;
    }
    // The null tells the caller that the request was of none of these kinds.
    return nullptr;
}

QString loadable_model_sha256(const QString &model_path, const QJsonObject &conf, const QString &trusted_sha256)
{
    // A pickle runs code: load only a file this worker built and marked, or the very file the
    // user let in.
    const QString actual = sha256_of(model_path);
    // The mark is tested against the checksum just computed, not the one noted in the
    // configuration, so it speaks for the file as it is now.
    if (model_seal().verifies(actual, conf.value(QLatin1String("model_file_seal")).toString()))
        return actual;
    // sha256_of writes lower-case hex, while the step's value may be in upper case. An empty value
    // means the user let no file in.
    if (!trusted_sha256.isEmpty() && trusted_sha256.compare(actual, Qt::CaseInsensitive) == 0)
        return actual;
    throw ValueError(MODEL_NOT_BUILT_HERE);
}

void install_node_step_runner(const HomePaths &paths)
{
    // The runner is kept and called after this function has returned, so it holds its own copy of
    // the home paths.
    set_node_step_runner([hp = paths](const DataFrame &df, const Step &step, const StepContext &ctx) {
        const auto &p = step.step_params;
        // Step parameters that are not set arrive as empty texts, which model_dir_in treats as not
        // given.
        const QString dir = model_dir_in(hp, p.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI).toString(),
                                               p.value(StepParam::NODE_MODEL_MLFLOW_MODEL_URI).toString(),
                                               p.value(StepParam::MODEL_CONF_FILE).toString());
        const QByteArray conf_text = read_file(dir + QLatin1Char('/') + CoreDefModel::MODEL_CONF_JSON_FILE_NAME);
        const QJsonObject conf = QJsonDocument::fromJson(conf_text).object();
        const QString model_path = dir + QStringLiteral("/model.pkl");
        // This has to come before the Python run, as it throws for a file that may not be loaded.
        // The checksum it returns is handed to Python with the path, so that the bytes loaded
        // there can be checked against it.
        const QString model_sha256 =
            loadable_model_sha256(model_path, conf, p.value(StepParam::MODEL_TRUSTED_SHA256).toString());
        auto list_json = [](const QVariant &v) {
            return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(v.toStringList())).toJson(QJsonDocument::Compact));
        };
        QString new_col = p.value(StepParam::NEW_COLUMN_NAME).toString();
        if (new_col.trimmed().isEmpty())
            new_col = QStringLiteral("prediction");
        const bool time_series =
            conf.value(QLatin1String("problem_type")).toString().compare(QLatin1String("TIME_SERIES"), Qt::CaseInsensitive) == 0;
        // The columns come from the step if it names some, else from the features in the model's
        // configuration, else from the whole frame. A time-series model skips both fallbacks, and
        // its list may stay empty.
        QStringList columns = p.value(StepParam::COLUMN_LIST).toStringList();
        if (columns.isEmpty() && !time_series)
            columns = conf.value(QLatin1String("features_list")).toVariant().toStringList();
        if (columns.isEmpty() && !time_series)
            columns = df.columns();
        // As in the build, the parameters are Python assignments; the two lists and the
        // configuration are JSON text inside a string literal.
        const QString params =
            QStringLiteral("model_path = %1\nconf_json = %2\nnew_column_name = %3\ncolumn_list_json = %4\n"
                           "model_column_list_json = %5\nhorizon = %6\nmodel_sha256 = %7\n")
                .arg(py_str(model_path), py_str(QString::fromUtf8(conf_text)), py_str(new_col), py_str(list_json(columns)),
                     py_str(list_json(p.value(StepParam::MODEL_COLUMN_LIST))))
                .arg(p.value(StepParam::MODEL_FORECAST_HORIZON, 0).toInt())
                .arg(py_str(model_sha256));
        CodeRunOptions opt;
        // Stopping the steps thereby also stops a prediction in progress.
        opt.stop_token = ctx.stop_token;
        if (time_series)
            // A forecast adds rows: the whole frame goes and comes back.
            return PythonRuntime::instance()
                .run_df_function(QString::fromUtf8(pybuild::SOURCE), df, QStringLiteral("predict"), params, opt,
                                 QStringLiteral("<model prediction>"))
                .df;
        // Only the model's inputs cross to Python and only the new column comes back: the
        // other columns stay shared with the frame they came from.
        QStringList inputs;
        // A column named twice is selected once and the order stays: a, b, a gives a, b. The list
        // in the parameters keeps its repeats.
        for (const QString &c : columns)
            if (!inputs.contains(c))
                inputs << c;
        const DataFrame predicted = PythonRuntime::instance()
                                        .run_df_function(QString::fromUtf8(pybuild::SOURCE), df.select(inputs),
                                                         QStringLiteral("predict"), params, opt,
                                                         QStringLiteral("<model prediction>"))
                                        .df;
        // The result is the incoming frame with the new column set on it. Nothing but the position
        // ties a prediction to its row, so the Python side has to keep the rows in order.
        DataFrame out = df;
        out.set_column(new_col, predicted.column(new_col));
        return out;
    });
}

} // namespace velmora::worker
