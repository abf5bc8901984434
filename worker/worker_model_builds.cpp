// Real model builds on this Cloud Worker: a first request checks the configuration, creates the
// model folder and starts the build in a background task of the worker; status checks report
// its progress, log and, at its end, scores and the model's files. The build runs on the
// embedded Python (scikit-learn, statsmodels) over the worksheet's data after its steps.

#include "worker/model_builder_py.h"
#include "worker/model_seal.h"
#include "worker/worker_model_job.h"
#include "worker/worker_service.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/core_def_model.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_json.h"
#include "core/data/code/python_runtime.h"
#include "core/data/conn_conf.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThreadPool>

namespace velmora::worker {

using namespace velmoracore;

// Jobs are shared with their background tasks, so a running build outlives this map; setting the
// flag makes the build's stop token answer true, and the destructor does not wait for it to end.
ModelJobs::~ModelJobs()
{
    for (auto &kv : by_name)
        kv.second->stop = true;
}

namespace {

// Used for every refusal of a build request; user_error marks the message as something the user
// can act on.
std::shared_ptr<APIResponse> refused(const QString &msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_error(msg);
    r->op_result.user_error = true;
    return r;
}

// Turns a model name into one folder name. "../My model" becomes ".._My_model" after the
// replacement and "_My_model" once the leading dots go. An empty name, or one made of dots alone,
// gives "model".
QString safe_part(const QString &name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    QString out = name;
    out.replace(unsafe, QStringLiteral("_"));
    // Slashes are already replaced here, so taking off the leading dots is enough to keep "." and
    // ".." from becoming the folder name.
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    return out.isEmpty() ? QStringLiteral("model") : out;
}

// The codes of a model type's algorithm list ("code -description" entries).
QStringList algorithm_codes(const QString &problem_type)
{
    // The type is compared in upper case. An unknown type leaves the pointer null and the result
    // empty, which check_config reads as its sign of an unknown type.
    const QString t = problem_type.toUpper();
    const QStringList *list = t == QLatin1String("CLASSIFICATION") ? &CoreDef::MODEL_CLASSIFICATION_ALGO_LIST
                            : t == QLatin1String("REGRESSION")     ? &CoreDef::MODEL_REGRESSION_ALGO_LIST
                            : t == QLatin1String("ANOMALY")        ? &CoreDef::MODEL_ANOMALY_DETECTION_ALGO_LIST
                            : t == QLatin1String("CLUSTERING")     ? &CoreDef::MODEL_CLUSTERING_ALGO_LIST
                            : t == QLatin1String("TIME_SERIES")    ? &CoreDef::MODEL_TIME_SERIES_ALGO_LIST
                                                                   : nullptr;
    // An entry "abc -Some text" gives "abc"; an entry without " -" is taken whole.
    QStringList out;
    if (list)
        for (const QString &e : *list)
            out << e.section(QStringLiteral(" -"), 0, 0).trimmed();
    return out;
}

// Keys the build reads from the set-up and tuning dictionaries.
const QStringList SETUP_KEYS = {QStringLiteral("fold"), QStringLiteral("train_size"), QStringLiteral("seed"),
                                QStringLiteral("session_id")};
// check_config refuses a key outside these two lists, so a key the Python build starts to read has
// to be added here as well.
const QStringList TUNE_KEYS = {QStringLiteral("n_iter"), QStringLiteral("optimize")};

// Why a build cannot start on these columns; empty when it can.
QString check_config(const ModelConfig &c, const QStringList &columns, QStringList *candidates)
{
    // The type comes first because the list of allowed algorithms depends on it. The first problem
    // found is the answer, and candidates may be half filled by then, so the caller uses it only
    // after an empty answer.
    const QString type = c.problem_type.toUpper();
    const QStringList codes = algorithm_codes(type);
    if (codes.isEmpty())
        return QStringLiteral("Unknown model type %1").arg(c.problem_type);
    // Anomaly and clustering models may go without a target, but a target given for them is still
    // checked against the columns.
    const bool needs_target = type != QLatin1String("ANOMALY") && type != QLatin1String("CLUSTERING");
    const QString target = c.target.value_or(QString());
    if (needs_target && target.isEmpty())
        return QStringLiteral("The model needs a target column");
    if (!target.isEmpty() && !columns.contains(target))
        return QStringLiteral("The target column %1 is not in the data").arg(target);
    // An empty date column gets the same refusal as an unknown one, with an empty name in the
    // message.
    if (type == QLatin1String("TIME_SERIES")) {
        const QString date = c.time_feature.value_or(QString());
        if (date.isEmpty() || !columns.contains(date))
            return QStringLiteral("The date column %1 is not in the data").arg(date);
    }
    if (type == QLatin1String("CLUSTERING") && c.num_clusters && *c.num_clusters < 2)
        return QStringLiteral("The number of clusters must be at least 2");
    // The entries are trimmed, so "age, sex" checks "age" and "sex". An empty setting checks
    // nothing.
    for (const QString &f : c.sensitive_features.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!columns.contains(f.trimmed()))
            return QStringLiteral("The sensitive feature %1 is not in the data").arg(f.trimmed());
    candidates->clear();
    for (const QString &code : c.limit_to_models.value_or(QString()).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!codes.contains(code.trimmed()))
            return QStringLiteral("Unknown algorithm %1 for %2 models").arg(code.trimmed(), type.toLower());
        *candidates << code.trimmed();
    }
    // With no choice by the user, anomaly and clustering builds try a single fixed algorithm,
    // while the other types try their whole list.
    if (candidates->isEmpty()) {
        if (type == QLatin1String("ANOMALY"))
            *candidates = {QStringLiteral("iforest")};
        else if (type == QLatin1String("CLUSTERING"))
            *candidates = {QStringLiteral("kmeans")};
        else
            *candidates = codes;
    }
    // An unknown key is refused and not ignored, so that a misspelt parameter cannot quietly build
    // a model with default settings. Only the names are checked here, not the values.
    for (const QString &k : c.setup_params.value_or(QVariantMap()).keys())
        if (!SETUP_KEYS.contains(k))
            return QStringLiteral("Unknown set-up parameter %1 (known: %2)").arg(k, SETUP_KEYS.join(QStringLiteral(", ")));
    for (const QString &k : c.tune_params.value_or(QVariantMap()).keys())
        if (!TUNE_KEYS.contains(k))
            return QStringLiteral("Unknown tuning parameter %1 (known: %2)").arg(k, TUNE_KEYS.join(QStringLiteral(", ")));
    return {};
}

// A text as a Python string literal (JSON's string form is one).
QString py_str(const QString &text)
{
    // QJsonDocument takes an array or object at its top, not a bare string, so the text is wrapped
    // in an array and the two brackets are cut off again: ["a\"b"] gives "a\"b".
    const QByteArray j = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(j.mid(1, j.size() - 2));
}

void write_text(const QString &path, const QByteArray &bytes)
{
    AtomicFile f(path);
    f.open();
    f.write(bytes);
    f.commit();
}

// Runs on a pool thread after the request was answered, so it owns its arguments. It works on its
// own copy of the configuration and publishes that copy once, at the end; until then status checks
// see the starting configuration plus the progress and log files.
void run_build(std::shared_ptr<ModelJob> job, DataFrame df, QStringList candidates, QString store, bool hold)
{
    ModelConfig c;
    {
        // The lock covers the copy alone: holding it during the build would block each status
        // check until the end.
        QMutexLocker lock(&job->mutex);
        c = job->config;
    }
    QJsonObject conf = api_json::to_jv(c).toObject();
    // These parameters are Python source, one assignment a line, so each text goes through py_str
    // to keep quotes and line breaks inside its literal. The configuration and the candidates are
    // JSON text inside such a literal, to be parsed again in Python. The one arg call fills all
    // six places in a single pass, so a "%2" within a value stays as it is.
    const QString params = QStringLiteral("conf_json = %1\nmodel_dir = %2\nprogress_path = %3\nlog_path = %4\n"
                                          "candidates_json = %5\nxl_path = %6\n")
                               .arg(py_str(QString::fromUtf8(QJsonDocument(conf).toJson(QJsonDocument::Compact))),
                                    py_str(job->model_dir), py_str(job->progress_path), py_str(job->log_path),
                                    py_str(QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(candidates))
                                                                 .toJson(QJsonDocument::Compact))),
                                    py_str(job->model_dir + QLatin1Char('/') + CoreDef::XL_MODEL_FILE_NAME)) +
                         (hold ? QStringLiteral("hold = True\n") : QString());
    CodeRunOptions opt;
    // The token holds the job itself, so the flag it reads stays valid after the worker's map is
    // gone.
    opt.stop_token = [job] { return job->stop.load(); };
    QString error;
    QJsonObject result;
    // Decoding the result and writing the tracking run are inside the try as well: an exception
    // there counts as a failed build, even when the training itself went through.
    try {
        const CodeRunResult r = PythonRuntime::instance().run_df_function(
            QString::fromUtf8(pybuild::SOURCE), df, QStringLiteral("build_model"), params, opt,
            QStringLiteral("<model build>"));
        // The Python function answers with a frame whose column "result" holds one JSON object as
        // text in its first row.
        result = QJsonDocument::fromJson(r.df.column(QStringLiteral("result")).cell_text(0).toUtf8()).object();
        c.score = result.value(QLatin1String("score")).isDouble() ? std::optional(result.value(QLatin1String("score")).toDouble())
                                                                  : std::nullopt;
        if (result.value(QLatin1String("holdout_rows")).isDouble())
            c.holdout_rows = qint64(result.value(QLatin1String("holdout_rows")).toDouble());
        c.final_model = result.value(QLatin1String("final_model")).toString();
        c.model_signature_json = result.value(QLatin1String("model_signature_json")).toString();
        c.features_list = result.value(QLatin1String("features_list")).toVariant().toStringList();
        c.input_columns = result.value(QLatin1String("input_columns")).toVariant().toStringList();
        // A failed Excel export does not fail the build: its message goes to excel_errors and the
        // model is kept.
        const QJsonObject excel = result.value(QLatin1String("excel")).toObject();
        if (excel.contains(QLatin1String("error")))
            c.excel_errors = excel.value(QLatin1String("error")).toString();
        else if (excel.contains(QLatin1String("score")))
            c.excel_score = excel.value(QLatin1String("score")).toDouble();
        // This has to run before the configuration is written below: it fills in the experiment
        // and run ids, and a later registration reads the run id from that file.
        if (c.log_experiments)
            log_experiment_run(store, job->model_dir, &c, result);
        c.state = ModelConfig::STATE_COMPLETED;
    } catch (const CodeError &e) {
        error = e.stopped ? QStringLiteral("The build was stopped") : e.message();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        c.errors = error;
    } else {
        // The configuration beside the model, with the model file's checksum (a model file is
        // loaded only when it still matches), written before any status check can report the
        // build completed.
        QJsonObject file = api_json::to_jv(c).toObject();
        // These values are taken straight from the Python result. Inserting an undefined value
        // removes the key, so one the result lacks is left out of the file.
        for (const char *key : {"model_file_sha256", "importances", "fairness", "baseline_score", "naive_score"})
            file.insert(QLatin1String(key), result.value(QLatin1String(key)));
        // The mark is made over the model file's checksum. Before a prediction the checksum is
        // computed afresh from model.pkl and tested against this mark, so a changed file no longer
        // matches.
        file.insert(QLatin1String("model_file_seal"), model_seal().mark(result.value(QLatin1String("model_file_sha256")).toString()));
        try {
            write_text(job->model_dir + QLatin1Char('/') + CoreDefModel::MODEL_CONF_JSON_FILE_NAME,
                       QJsonDocument(file).toJson(QJsonDocument::Indented));
        } catch (const std::exception &e) {
            c.errors = QStringLiteral("Could not write the model's configuration: ") + QString::fromUtf8(e.what());
        }
    }
    // This call must stay ahead of the lock below: say_last takes the same mutex, which is not
    // recursive, and would wait for itself for ever.
    job->say_last(c.errors ? QStringLiteral("Model build failed: ") + *c.errors : QStringLiteral("Model built on CPU"));
    // The final configuration and done change under one lock, so a status check sees either the
    // running build or the complete result.
    QMutexLocker lock(&job->mutex);
    // A failed build also ends as completed; what tells the two apart is whether errors is set.
    c.state = ModelConfig::STATE_COMPLETED;
    c.percent_complete = 100;
    // The summary is put together anew by each snapshot, so no copy of it is kept in the
    // configuration.
    c.summary.reset();
    job->config = c;
    job->done = true;
}

} // namespace

// The line goes to the summary with " - " after the time and to the log with a space. A negative
// percent leaves the progress as it is.
void ModelJob::say(const QString &line, int percent)
{
    QMutexLocker lock(&mutex);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    extra_summary << stamp + QStringLiteral(" - ") + line;
    extra_log += (stamp + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    if (percent >= 0)
        config.percent_complete = percent;
}

void ModelJob::say_last(const QString &line)
{
    QMutexLocker lock(&mutex);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QByteArray text = (stamp + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    extra_summary << stamp + QStringLiteral(" - ") + line;
    config.percent_complete = 100;
    // The Python run has ended: nothing else writes the file now.
    try {
        // write_text replaces the whole file, so the log so far is read first and written back
        // with the new line at its end.
        QFile in(log_path);
        const QByteArray before = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
        in.close();
        // Once written, the line is not added to extra_log too: snapshot joins the file and
        // extra_log and would show it twice.
        write_text(log_path, before + text);
    } catch (const std::exception &) {
        // The status answers still carry it.
        extra_log += text;
    }
}

QString log_piece(const QByteArray &log, qint64 from, bool ended, qint64 *next)
{
    // The start comes from the client, so a negative one becomes 0 and one past the end gives an
    // empty piece.
    from = std::clamp<qint64>(from, 0, log.size());
    const QByteArrayView rest = QByteArrayView(log).sliced(from);
    // If a running log ends after the first of the two bytes of "é", as in 61 C3, the piece is "a"
    // and next is 1; the following piece starts at C3. Once the build has ended, everything left
    // is sent, whole or not.
    const qint64 to = from + (ended ? rest.size() : velmoracore::TextCut::utf8_whole(rest));
    *next = to;
    return QString::fromUtf8(rest.first(to - from));
}

ModelConfig ModelJob::snapshot(QByteArray *log, bool *ended) const
{
    QMutexLocker lock(&mutex);
    if (ended)
        *ended = done;
    ModelConfig c = config;
    QStringList summary;
    QFile progress(progress_path);
    // Before the Python side has written its first progress, the starting percentage stands.
    if (progress.open(QIODevice::ReadOnly)) {
        const QJsonObject p = QJsonDocument::fromJson(progress.readAll()).object();
        // After the end the file's figure is ignored, so that the 100 set by run_build is not
        // overwritten by an older value.
        if (!done)
            c.percent_complete = p.value(QLatin1String("percent_complete")).toDouble();
        summary = p.value(QLatin1String("summary")).toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    summary = first_summary + summary + extra_summary;
    c.summary = summary.join(QLatin1Char('\n'));
    // The client's byte position counts over these joined parts, not over the file: with 50 bytes
    // in first_log, position 70 is byte 20 of the file.
    QFile lf(log_path);
    *log = first_log + (lf.open(QIODevice::ReadOnly) ? lf.readAll() : QByteArray()) + extra_log;
    return c;
}

std::shared_ptr<APIResponse> WorkerService::model_build_request(Slot &s, const APIRecord &rec)
{
    if (rec.kind() == CreateModelRequest::KIND) {
        const auto &req = static_cast<const CreateModelRequest &>(rec);
        const QString name = req.model_config.model_name;
        if (req.status_check) {
            const auto it = s.model_jobs.by_name.find(name);
            if (it == s.model_jobs.by_name.end())
                return refused(QStringLiteral("No model build named %1 on this Cloud Worker").arg(name));
            QByteArray log;
            bool ended = false;
            const ModelConfig c = it->second->snapshot(&log, &ended);
            auto r = std::make_shared<CreateModelResponse>();
            r->model_config = c;
            // The client sends back the position it got last time, so each check carries only the
            // new part of the log.
            r->current_log = log_piece(log, req.last_reported_log_byte, ended, &r->last_reported_log_byte);
            r->op_result.set_success();
            return r;
        }
        if (name.trimmed().isEmpty())
            return refused(QStringLiteral("The model needs a name"));
        QStringList candidates;
        // check_config works on column names alone, so a Dask worksheet is checked before any of
        // its rows are fetched.
        const QString problem = check_config(req.model_config, s.dask ? s.dask->columns() : s.wsm.ws.df.columns(), &candidates);
        if (!problem.isEmpty())
            return refused(problem);
        // A Dask worksheet's rows are on its cluster: the ones the build trains on come here.
        DataFrame gathered;
        if (s.dask) {
            try {
                gathered = dask_training_rows(s, req.model_config);
            } catch (const VMRError &e) {
                return refused(e.message());
            }
        }
        // The name of a finished build may be used again: the new job then takes its entry, and
        // status checks on that name report the new build.
        if (auto it = s.model_jobs.by_name.find(name); it != s.model_jobs.by_name.end() && !it->second->done)
            return refused(QStringLiteral("The model %1 is still being built").arg(name));
        // The tracking address is resolved before any folder is made, so a bad one is reported now
        // and not after the training.
        const QString store = mlflow_store(req.model_config.log_db_conn_str);

        auto job = std::make_shared<ModelJob>();
        ModelConfig c = req.model_config;
        c.short_model_name = safe_part(name);
        c.version_name = QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd_HH_mm_ss_zzz"));
        job->model_dir = QDir(m_paths.home()).filePath(CoreDefModel::MODELS_DIR + QLatin1Char('/') + *c.short_model_name +
                                                       QLatin1Char('/') + *c.version_name);
        make_folder(job->model_dir);
        c.model_dir = job->model_dir;
        // The request's configuration may still hold the results of an earlier build. run_build
        // starts from this copy, so old scores or errors left in it could be reported as those of
        // the new model.
        c.state = ModelConfig::STATE_STARTED;
        c.percent_complete = 0;
        c.summary.reset();
        c.errors.reset();
        c.excel_errors.reset();
        c.score.reset();
        c.excel_score.reset();
        c.holdout_rows.reset();
        job->progress_path = job->model_dir + QStringLiteral("/progress.json");
        make_folder(job->model_dir + QLatin1Char('/') + CoreDefModel::MODEL_EXPERIMENT_DIR);
        job->log_path = job->model_dir + QLatin1Char('/') + CoreDefModel::MODEL_EXPERIMENT_DIR + QLatin1Char('/') +
                        CoreDefModel::MODEL_LOG_FILE;
        job->config = c;
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        job->first_summary << stamp + QStringLiteral(" - Started building model ") + name;
        job->first_log = (stamp + QStringLiteral(" Started building model ") + name + QLatin1Char('\n')).toUtf8();
        // The data-preparation worksheet without data: its source and steps.
        s.wsm.save_ws(LocalFileConnConf(job->model_dir + QStringLiteral("/prepare_ws") + CoreDef::APP_FILE_TYPE), false);
        s.model_jobs.by_name[name] = job;
        const DataFrame df = s.dask ? gathered : s.wsm.ws.df;
        // Takes one hold from the counter without going below zero. A failed exchange reloads
        // holds and tries again: with a count of 2 and two requests at once, one takes 2 to 1, the
        // other then 1 to 0, and both builds are held. After a success holds keeps the value
        // before the subtraction, so it is still above zero.
        int holds = hold_model_builds.load();
        while (holds > 0 && !hold_model_builds.compare_exchange_weak(holds, holds - 1)) {
        }
        const bool hold = holds > 0;
        QThreadPool::globalInstance()->start(
            [job, df, candidates, store, hold] { run_build(job, df, candidates, store, hold); });
        // The answer already carries the worker's first log line, so the position returned lies
        // just behind it and the next check starts with Python's output.
        auto r = std::make_shared<CreateModelResponse>();
        r->model_config = c;
        r->current_log = QString::fromUtf8(job->first_log);
        r->last_reported_log_byte = job->first_log.size();
        r->op_result.set_success(QStringLiteral("Started building model ") + name);
        return r;
    }
    return model_store_request(s, rec);
}

} // namespace velmora::worker
