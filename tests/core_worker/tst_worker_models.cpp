// Real model builds, registration, model details, search and prediction on the real
// velmora-worker: one build per objective over small data of known structure, the refusals at
// start, the model folder's files, the Excel model's formulas, the MLflow file store and the
// worker's refusals of model addresses, tracking stores and changed model files.

#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/xlsx.h"
#include "core/data/worksheet_manager.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QThread>

#include <cmath>

using namespace velmoracore;
using velmoratest::WorkerFixture;

namespace {

void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A small deterministic pseudo-random sequence, so the data has known structure.
struct Lcg {
    quint64 s;
    double next() { s = s * 6364136223846793005ULL + 1442695040888963407ULL; return double(s >> 11) / double(1ULL << 53); }
};

// Classification: the class follows x1 + x2 > 1 (70 % of rows are class "no").
QByteArray churn_csv()
{
    Lcg r{7};
    QByteArray out = "x1,x2,plan,label\n";
    for (int i = 0; i < 240; ++i) {
        const double a = r.next(), b = r.next() * 0.8;
        const char *plan = i % 3 == 0 ? "gold" : "basic";
        out += QByteArray::number(a, 'f', 4) + ',' + QByteArray::number(b, 'f', 4) + ',' + plan + ',' +
               (a + b > 1.05 ? "yes" : "no") + '\n';
    }
    return out;
}

// Regression: y = 3 x1 - 2 x2 + small noise.
QByteArray price_csv()
{
    Lcg r{11};
    QByteArray out = "x1,x2,price\n";
    for (int i = 0; i < 200; ++i) {
        const double a = r.next() * 10, b = r.next() * 5;
        out += QByteArray::number(a, 'f', 4) + ',' + QByteArray::number(b, 'f', 4) + ',' +
               QByteArray::number(3 * a - 2 * b + (r.next() - 0.5) * 0.2, 'f', 4) + '\n';
    }
    return out;
}

// Anomalies: a tight cloud with five far points planted at rows 0..4.
QByteArray sensor_csv()
{
    Lcg r{3};
    QByteArray out = "a,b\n";
    for (int i = 0; i < 5; ++i)
        out += QByteArray::number(40 + i * 7) + ',' + QByteArray::number(-35 - i * 5) + '\n';
    for (int i = 0; i < 195; ++i)
        out += QByteArray::number(r.next(), 'f', 4) + ',' + QByteArray::number(r.next(), 'f', 4) + '\n';
    return out;
}

// Clustering: three well separated groups; row i belongs to group i % 3.
QByteArray groups_csv()
{
    Lcg r{5};
    QByteArray out = "u,v\n";
    const double cx[3] = {0, 20, 0}, cy[3] = {0, 0, 20};
    for (int i = 0; i < 150; ++i) {
        const int g = i % 3;
        out += QByteArray::number(cx[g] + r.next(), 'f', 4) + ',' + QByteArray::number(cy[g] + r.next(), 'f', 4) + '\n';
    }
    return out;
}

// Time series: monthly sales with a strong yearly season over six years.
QByteArray sales_csv()
{
    QByteArray out = "month,sales\n";
    for (int i = 0; i < 72; ++i) {
        const int y = 2018 + i / 12, m = i % 12 + 1;
        const double v = 100 + 2 * i + 40 * std::sin(2 * M_PI * m / 12.0);
        out += QByteArray::number(y) + '-' + (m < 10 ? "0" : "") + QByteArray::number(m) + "-01," +
               QByteArray::number(v, 'f', 2) + '\n';
    }
    return out;
}

QString py_out(const QStringList &args, const QString &dir = {})
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.start(QStringLiteral("/usr/bin/python3"), args);
    p.waitForFinished(velmora_test::wait_ms());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed() + QString::fromUtf8(p.readAllStandardError()).trimmed();
}

} // namespace

class TstWorkerModels : public QObject {
    Q_OBJECT
    WorkerFixture worker;

    // A worker process of its own with the file loaded as its worksheet (on the fixture's
    // worker, or on another one); its id in *worker_id.
    std::shared_ptr<WorksheetManager> load(const QString &file, const QByteArray &csv, WorkerFixture *on = nullptr,
                                           int *worker_id = nullptr)
    {
        WorkerFixture &w = on ? *on : worker;
        write_file(QDir(w.home()).filePath(file), csv);
        auto wsm = std::make_shared<WorksheetManager>(w.node());
        wsm->api_manager = &api_manager_glbl();
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        if (!made.success)
            return nullptr;
        if (worker_id)
            *worker_id = id;
        wsm->webs_client = client;
        LoadWSRequest req;
        req.conn_conf = NodeFileConnConf(file).to_dict();
        req.eng_conf = EngConf().to_dict();
        if (!api_manager_glbl().get_op_result(client, req).success)
            return nullptr;
        return wsm;
    }

    static APIResponsePtr ask(const WorksheetManager &wsm, const APIRequest &req)
    {
        return api_manager_glbl().get_response(wsm.webs_client, req, 600000);
    }

    // A classification of the label by logistic regression, with an Excel model of 20 rows.
    static ModelConfig excel_label_conf(const QString &name)
    {
        ModelConfig conf;
        conf.model_name = name;
        conf.problem_type = QStringLiteral("CLASSIFICATION");
        conf.target = QStringLiteral("label");
        conf.limit_to_models = QStringLiteral("lr");
        conf.build_for_excel = true;
        conf.excel_rows_to_export = 20;
        return conf;
    }

    // Starts a build and follows it to its end; the answers' progress in order.
    static ModelConfig build(const WorksheetManager &wsm, const ModelConfig &conf, QList<double> *progress = nullptr,
                             QString *log = nullptr)
    {
        CreateModelRequest start;
        start.model_config = conf;
        auto first = std::dynamic_pointer_cast<CreateModelResponse>(ask(wsm, start));
        if (!first)
            return {};
        ModelConfig c = first->model_config;
        qint64 at = first->last_reported_log_byte;
        QString all = first->current_log;
        while (c.state != ModelConfig::STATE_COMPLETED && !velmora_test::near_limit()) {
            QThread::msleep(200);
            CreateModelRequest check;
            check.model_config = c;
            check.status_check = true;
            check.last_reported_log_byte = at;
            auto r = std::dynamic_pointer_cast<CreateModelResponse>(ask(wsm, check));
            if (!r)
                return {};
            c = r->model_config;
            all += r->current_log;
            at = r->last_reported_log_byte;
            if (progress)
                *progress << c.percent_complete;
        }
        if (log)
            *log = all;
        return c;
    }

    static QJsonObject conf_file(const ModelConfig &c)
    {
        QFile f(*c.model_dir + QStringLiteral("/model_conf.json"));
        f.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // The worksheet after a prediction step ran on the worker.
    static std::optional<DataFrame> predict(const WorksheetManager &wsm, const StepParams &params)
    {
        RunStepsRequest run;
        run.step_dict_list = steps_to_dict({Step(StepType::NODE_PREDICT, params)});
        const OPResult r = api_manager_glbl().get_op_result(wsm.webs_client, run);
        if (!r.success) {
            qWarning() << r.msg.value_or(QString()) << r.details.value_or(QString());
            return std::nullopt;
        }
        GetDFRequest get;
        return api_manager_glbl().get_df(wsm.webs_client, get).first;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(worker.start(), qPrintable(worker.error())); }

    void refused_at_start_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QVariantMap>("setup");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown algorithm") << "CLASSIFICATION" << "label" << "lr,xgb" << QVariantMap() << "Unknown algorithm xgb";
        QTest::newRow("unknown set-up key") << "CLASSIFICATION" << "label" << "lr" << QVariantMap{{"folds", 3}}
                                            << "Unknown set-up parameter folds";
        QTest::newRow("missing target") << "REGRESSION" << "cost" << "" << QVariantMap() << "The target column cost";
        QTest::newRow("no target") << "CLASSIFICATION" << "" << "" << QVariantMap() << "needs a target";
    }
    void refused_at_start()
    {
        QFETCH(QString, type);
        QFETCH(QString, target);
        QFETCH(QString, limit);
        QFETCH(QVariantMap, setup);
        QFETCH(QString, reason);
        auto wsm = load("churn.csv", churn_csv());
        QVERIFY(wsm);
        CreateModelRequest req;
        req.model_config.model_name = QStringLiteral("refused");
        req.model_config.problem_type = type;
        if (!target.isEmpty())
            req.model_config.target = target;
        if (!limit.isEmpty())
            req.model_config.limit_to_models = limit;
        if (!setup.isEmpty())
            req.model_config.setup_params = setup;
        const APIResponsePtr r = ask(*wsm, req);
        QVERIFY(!r->op_result.success);
        QVERIFY2(r->op_result.msg.value_or(QString()).contains(reason), qPrintable(r->op_result.msg.value_or(QString())));
    }

    // One build per objective, each beating its naive rival or recovering the planted structure.
    void classification_and_its_files()
    {
        auto wsm = load("churn.csv", churn_csv());
        QVERIFY(wsm);
        ModelConfig conf;
        conf.model_name = QStringLiteral("Churn model");
        conf.problem_type = QStringLiteral("CLASSIFICATION");
        conf.target = QStringLiteral("label");
        conf.limit_to_models = QStringLiteral("lr,dt");
        conf.log_experiments = true;
        QList<double> progress;
        QString log;
        const ModelConfig c = build(*wsm, conf, &progress, &log);
        QVERIFY2(!c.errors, qPrintable(c.errors.value_or(QString())));
        QCOMPARE(c.state, ModelConfig::STATE_COMPLETED);
        QVERIFY(c.final_model == QStringLiteral("lr") || c.final_model == QStringLiteral("dt"));
        const QJsonObject file = conf_file(c);
        QVERIFY(c.score && *c.score > file.value("baseline_score").toDouble());
        QVERIFY(c.version_name->startsWith(QDateTime::currentDateTime().toString("yyyy_MM_dd")));
        QVERIFY(c.summary->contains(QStringLiteral("CPU")));
        QCOMPARE(log.count(QStringLiteral("Started building model Churn model")), 1);
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i] >= progress[i - 1]);
        // The folder: pipeline, configuration with the pipeline's checksum, holdout, notebook,
        // the worksheet without data, the log.
        const QString dir = *c.model_dir;
        for (const char *name : {"model.pkl", "model_conf.json", "holdout.csv", "model_notebook.ipynb", "prepare_ws.vmr",
                                 "logs/build.log"})
            QVERIFY2(QFileInfo::exists(dir + '/' + name), name);
        QFile pkl(dir + "/model.pkl");
        QVERIFY(pkl.open(QIODevice::ReadOnly));
        QCOMPARE(file.value("model_file_sha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(pkl.readAll(), QCryptographicHash::Sha256).toHex()));
        const QJsonArray inputs =
            QJsonDocument::fromJson(QJsonDocument::fromJson(c.model_signature_json->toUtf8()).object().value("inputs").toString().toUtf8())
                .array();
        QCOMPARE(inputs.size(), 3);
        QCOMPARE(inputs[0].toObject().value("name").toString(), QStringLiteral("x1"));
        // The notebook's code, run as it stands, prints the build's score.
        const QString code_path = dir + "/nb.py";
        QFile nbf(dir + "/model_notebook.ipynb");
        QVERIFY(nbf.open(QIODevice::ReadOnly));
        QString code;
        for (const QJsonValue &cell : QJsonDocument::fromJson(nbf.readAll()).object().value("cells").toArray())
            for (const QJsonValue &l : cell.toObject().value("source").toArray())
                code += l.toString();
        write_file(code_path, code.toUtf8());
        QCOMPARE(py_out({code_path}, dir).toDouble(), *c.score);
        // The experiment run is in the file store.
        QVERIFY(c.log_exp_id && c.log_exp_full_final_run_id);
        QVERIFY(QFileInfo::exists(worker.home() + "/mlruns/" + *c.log_exp_id + '/' + *c.log_exp_full_final_run_id +
                                  "/artifacts/model/MLmodel"));

        // Predicting at once adds the column, equal to the reloaded pipeline's own answers.
        const auto df = predict(*wsm, {{StepParam::MODEL_CONF_FILE, dir + "/model_conf.json"},
                                       {StepParam::NEW_COLUMN_NAME, "predicted label"},
                                       {StepParam::COLUMN_LIST, QStringList{"x1", "x2", "plan"}},
                                       {StepParam::MODEL_PROBLEM_TYPE, "CLASSIFICATION"}});
        QVERIFY(df);
        const QString mine = py_out({"-c", "import joblib,pandas as pd;m=joblib.load('" + dir + "/model.pkl');"
                                           "d=pd.read_csv('" + worker.home() + "/churn.csv');"
                                           "print(','.join(m.predict(d[['x1','x2','plan']])))"});
        QStringList got;
        for (qint64 i = 0; i < df->num_rows(); ++i)
            got << df->column("predicted label").cell_text(i);
        QCOMPARE(got.join(','), mine);

        // Registration gives a version that models:/<name>/latest finds; the store's files
        // read back with a YAML reader.
        RegisterModelRequest reg;
        reg.model_dir = dir;
        const APIResponsePtr rr = ask(*wsm, reg);
        QVERIFY2(rr->op_result.success, qPrintable(rr->op_result.msg.value_or(QString())));
        GetModelMetaRequest meta;
        meta.model_uri = QStringLiteral("models:/Churn model/latest");
        auto m = std::dynamic_pointer_cast<GetModelMetaResponse>(ask(*wsm, meta));
        QVERIFY(m && m->op_result.success);
        QCOMPARE(ModelConfig::from_json(*m->model_config_json).model_dir, c.model_dir);
        QVERIFY(m->prepare_ws_b64 && !m->prepare_ws_b64->isEmpty());
        const QString yaml = py_out(
            {"-c", "import yaml,sys;r=sys.argv[1]+'/mlruns/models/Churn model/';m=yaml.safe_load(open(r+'meta.yaml'));"
                   "v=yaml.safe_load(open(r+'version-1/meta.yaml'));"
                   "print(m['name'], v['version'], v['status'], v['source']==sys.argv[2], v['run_id']==sys.argv[3])",
             worker.home(), dir, *c.log_exp_full_final_run_id});
        QCOMPARE(yaml, QStringLiteral("Churn model 1 READY True True"));
        meta.model_uri = QStringLiteral("runs:/") + *c.log_exp_full_final_run_id + QStringLiteral("/model");
        m = std::dynamic_pointer_cast<GetModelMetaResponse>(ask(*wsm, meta));
        QVERIFY(m && m->op_result.success);

        // Search: the filter as the worker decodes it.
        for (const auto &[filter, found] : QList<std::pair<QString, int>>{{"", 1}, {"churn", 1}, {"CHURN MO", 1},
                                                                         {" churn", 0}, {"Kündigung", 0}}) {
            SearchModelsRequest s;
            s.filter_string_b64 = filter.isEmpty() ? QString() : QString::fromLatin1(filter.toUtf8().toBase64());
            auto sr = std::dynamic_pointer_cast<SearchModelsResponse>(ask(*wsm, s));
            QVERIFY(sr && sr->op_result.success);
            QCOMPARE(int(sr->model_search_results->results.size()), found);
            if (found)
                QCOMPARE(sr->model_search_results->results[0].latest_v, std::optional<qint64>(1));
        }

        // A changed model file is not loaded.
        QFile::remove(dir + "/model.pkl.bak");
        QVERIFY(QFile::copy(dir + "/model.pkl", dir + "/model.pkl.bak"));
        {
            QFile f(dir + "/model.pkl");
            QVERIFY(f.open(QIODevice::Append));
            f.write("x");
        }
        QVERIFY(!predict(*wsm, {{StepParam::MODEL_CONF_FILE, dir + "/model_conf.json"},
                                {StepParam::NEW_COLUMN_NAME, "again"},
                                {StepParam::COLUMN_LIST, QStringList{"x1", "x2", "plan"}}}));
    }

    // A model folder the worker did not build (uploaded, copied, its configuration forged to
    // match) is never loaded unasked; the user's trust of that very file lets it in.
    void foreign_model_needs_trust()
    {
        auto wsm = load("churn.csv", churn_csv());
        QVERIFY(wsm);
        ModelConfig conf;
        conf.model_name = QStringLiteral("Own model");
        conf.problem_type = QStringLiteral("CLASSIFICATION");
        conf.target = QStringLiteral("label");
        conf.limit_to_models = QStringLiteral("lr");
        const ModelConfig c = build(*wsm, conf);
        QVERIFY2(!c.errors, qPrintable(c.errors.value_or(QString())));
        const QString own = *c.model_dir;
        // The key that marks it is the worker account's, outside home and owner-only.
        const QString key = QDir::homePath() + "/.velmora/worker_keys/model_seal.key";
        QVERIFY(QFileInfo(key).isFile());
        QCOMPARE(QFileInfo(key).size(), 32);
        QCOMPARE(QFile::permissions(key) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(!QFileInfo(key).canonicalFilePath().startsWith(QFileInfo(worker.home()).canonicalFilePath() + '/'));

        const auto sha_of = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly)
                       ? QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex())
                       : QString();
        };
        const auto run_predict = [&](const QString &dir, const QString &trusted) {
            StepParams params{{StepParam::MODEL_CONF_FILE, dir + "/model_conf.json"},
                              {StepParam::NEW_COLUMN_NAME, "p"},
                              {StepParam::COLUMN_LIST, QStringList{"x1", "x2", "plan"}}};
            if (!trusted.isEmpty())
                params.insert(StepParam::MODEL_TRUSTED_SHA256, trusted);
            RunStepsRequest run;
            run.step_dict_list = steps_to_dict({Step(StepType::NODE_PREDICT, params)});
            return api_manager_glbl().get_op_result(wsm->webs_client, run);
        };
        const auto meta_of = [&](const QString &dir) {
            GetModelMetaRequest m;
            m.model_json_path = dir + "/model_conf.json";
            return std::dynamic_pointer_cast<GetModelMetaResponse>(ask(*wsm, m));
        };
        const OPResult mine = run_predict(own, {});
        QVERIFY2(mine.success, qPrintable(mine.msg.value_or(QString())));
        auto m = meta_of(own);
        QVERIFY(m && m->model_built_here == std::optional<bool>(true));

        // A copy whose configuration is forged to match its file (the checksum recomputed, the
        // mark made up), and one whose pickle writes a file when it is loaded.
        const QString marker = worker.home() + "/uploads/ran.txt";
        const auto forge = [&](const QString &dir, const QByteArray &pkl) {
            QDir().mkpath(dir);
            QFile::remove(dir + "/model.pkl");
            QFile::remove(dir + "/model_conf.json");
            if (pkl.isEmpty())
                QVERIFY(QFile::copy(own + "/model.pkl", dir + "/model.pkl"));
            else
                write_file(dir + "/model.pkl", pkl);
            QJsonObject file = conf_file(c);
            file.insert("model_file_sha256", sha_of(dir + "/model.pkl"));
            file.insert("model_file_seal", QString(64, QLatin1Char('a')));
            write_file(dir + "/model_conf.json", QJsonDocument(file).toJson());
        };
        const QString copied = worker.home() + "/uploads/copied", evil = worker.home() + "/uploads/evil";
        forge(copied, {});
        const QString evil_pkl = py_out({"-c", "import pickle,os,sys\nclass E:\n    def __reduce__(self):\n"
                                               "        return (os.system, ('touch " + marker + "',))\n"
                                               "sys.stdout.buffer.write(pickle.dumps(E()).hex().encode())"});
        forge(evil, QByteArray::fromHex(evil_pkl.toLatin1()));

        for (const QString &dir : {copied, evil}) {
            const OPResult r = run_predict(dir, {});
            QVERIFY(!r.success);
            QVERIFY2(r.msg.value_or(QString()).contains("This model was not built on this Cloud Worker: import it first"),
                     qPrintable(r.msg.value_or(QString())));
            m = meta_of(dir);
            QVERIFY(m && m->op_result.success);
            QCOMPARE(m->model_built_here, std::optional<bool>(false));
            QCOMPARE(m->model_file_sha256, std::optional<QString>(sha_of(dir + "/model.pkl")));
        }
        // Trust names one file: the trust of another file does not let this one in.
        QVERIFY(!run_predict(evil, sha_of(copied + "/model.pkl")).success);
        QVERIFY(!QFileInfo::exists(marker));

        // With the user's trust of that file it loads and predicts as the built model does.
        const OPResult trusted = run_predict(copied, sha_of(copied + "/model.pkl"));
        QVERIFY2(trusted.success, qPrintable(trusted.msg.value_or(QString())));
        const auto df = api_manager_glbl().get_df(wsm->webs_client, GetDFRequest()).first;
        QVERIFY(df && df->num_rows() == 240);
        QStringList got;
        for (qint64 i = 0; i < df->num_rows(); ++i)
            got << df->column("p").cell_text(i);
        const QString theirs = py_out({"-c", "import joblib,pandas as pd;m=joblib.load('" + own + "/model.pkl');"
                                             "d=pd.read_csv('" + worker.home() + "/churn.csv');"
                                             "print(','.join(m.predict(d[['x1','x2','plan']])))"});
        QCOMPARE(got.join(','), theirs);
        // The user's yes runs what the file holds (the fixture's pickle is real code).
        run_predict(evil, sha_of(evil + "/model.pkl"));
        QVERIFY(QFileInfo::exists(marker));
        // A worksheet whose step carries that trust holds code: a file of it asks before it runs.
        QVERIFY(Step(StepType::NODE_PREDICT, {{StepParam::MODEL_TRUSTED_SHA256, sha_of(copied + "/model.pkl")}}).carries_code());
        QVERIFY(!Step(StepType::NODE_PREDICT, {{StepParam::MODEL_CONF_FILE, "m.json"}}).carries_code());
    }

    // The model's workbook: the worksheet's first rows with the model's own predictions beside
    // them, and the model's description, its texts as texts; a configuration that is missing,
    // unreadable or not this worker's fails naming it.
    void model_workbook()
    {
        auto wsm = load("churn.csv", churn_csv());
        QVERIFY(wsm);
        ModelConfig conf;
        conf.model_name = QStringLiteral("Workbook model");
        conf.problem_type = QStringLiteral("CLASSIFICATION");
        conf.target = QStringLiteral("label");
        conf.limit_to_models = QStringLiteral("lr");
        const ModelConfig c = build(*wsm, conf);
        QVERIFY2(!c.errors && c.score, qPrintable(c.errors.value_or(QString())));
        const QString conf_path = *c.model_dir + "/model_conf.json";

        ExportToXLModelRequest req;
        req.model_conf_path = conf_path;
        req.xl_file_name = QStringLiteral("model_churn.xlsx");
        req.num_rows = 25;
        auto r = std::dynamic_pointer_cast<ExportToXLModelResponse>(ask(*wsm, req));
        QVERIFY(r);
        QVERIFY2(r->op_result.success, qPrintable(r->op_result.msg.value_or(QString())));
        QVERIFY(r->node_xl_path.startsWith(QFileInfo(worker.home()).canonicalFilePath() + "/"));
        const QString book = py_out(
            {"-c", "import sys,openpyxl;wb=openpyxl.load_workbook(sys.argv[1]);print(wb.sheetnames)\n"
                   "d=list(wb['data'].values);print(list(d[0]));print(len(d)-1)\n"
                   "print(','.join(str(r[-1]) for r in d[1:]))\n"
                   "print('|'.join('%s=%s' % (k, v) for k, v in wb['model'].values))",
             r->node_xl_path});
        const QStringList lines = book.split('\n');
        QCOMPARE(lines.value(0), QStringLiteral("['data', 'model']"));
        QCOMPARE(lines.value(1), QStringLiteral("['x1', 'x2', 'plan', 'label', 'predicted label']"));
        QCOMPARE(lines.value(2), QStringLiteral("25"));
        const QString theirs = py_out({"-c", "import joblib,pandas as pd;m=joblib.load('" + *c.model_dir + "/model.pkl');"
                                             "d=pd.read_csv('" + worker.home() + "/churn.csv').head(25);"
                                             "print(','.join(m.predict(d[['x1','x2','plan']])))"});
        QCOMPARE(lines.value(3), theirs);
        const QString described = lines.value(4);
        for (const QString &part : {QStringLiteral("Model=Workbook model"), QStringLiteral("Kind=Classification"),
                                    QStringLiteral("Algorithm=lr"), QStringLiteral("Target=label"),
                                    QStringLiteral("Features=x1, x2, plan"),
                                    QStringLiteral("Accuracy %=") + QString::number(std::round(*c.score * 10000) / 100),
                                    QStringLiteral("Rows=25")})
            QVERIFY2(described.contains(part), qPrintable(described + " lacks " + part));

        // Texts that openpyxl would take for a formula or an error are written as texts.
        auto texts = load("churn_texts.csv", "x1,x2,plan,label\n0.5,0.5,=1+2,no\n"
                                             "0.9,0.6,\"=HYPERLINK(\"\"http://example.com\"\",\"\"x\"\")\",yes\n"
                                             "0.1,0.2,#DIV/0!,no\n");
        QVERIFY(texts);
        ExportToXLModelRequest texts_req = req;
        texts_req.xl_file_name = QStringLiteral("model_texts.xlsx");
        texts_req.num_rows = 3;
        auto written = std::dynamic_pointer_cast<ExportToXLModelResponse>(ask(*texts, texts_req));
        QVERIFY(written);
        QVERIFY2(written->op_result.success, qPrintable(written->op_result.msg.value_or(QString())));
        QCOMPARE(py_out({"-c", "import sys,openpyxl\n"
                               "ws=openpyxl.load_workbook(sys.argv[1])['data']\n"
                               "print([(c.data_type, c.value) for c in ws['C'][1:]])",
                         written->node_xl_path}),
                 QStringLiteral("[('s', '=1+2'), ('s', '=HYPERLINK(\"http://example.com\",\"x\")'), ('s', '#DIV/0!')]"));

        // Refusals, each naming what it could not use; no workbook is left for them.
        const QString garbled = worker.home() + "/uploads/garbled/model_conf.json";
        write_file(garbled, "{not json");
        const QString foreign = worker.home() + "/uploads/foreign";
        QDir().mkpath(foreign);
        QFile::remove(foreign + "/model.pkl");
        QVERIFY(QFile::copy(*c.model_dir + "/model.pkl", foreign + "/model.pkl"));
        QJsonObject forged = conf_file(c);
        forged.remove("model_file_seal");
        write_file(foreign + "/model_conf.json", QJsonDocument(forged).toJson());
        struct Refusal {
            QString path;
            qint64 rows;
            QString reason;
        };
        for (const Refusal &f : {Refusal{worker.home() + "/models/none/model_conf.json", 5, "/models/none/model_conf.json"},
                                 Refusal{garbled, 5, "garbled/model_conf.json cannot be read"},
                                 Refusal{foreign + "/model_conf.json", 5, "This model was not built on this Cloud Worker"},
                                 Refusal{conf_path, 0, "1 to 1048575 rows"}}) {
            ExportToXLModelRequest bad = req;
            bad.model_conf_path = f.path;
            bad.num_rows = f.rows;
            bad.xl_file_name = QStringLiteral("refused.xlsx");
            const APIResponsePtr answer = ask(*wsm, bad);
            QVERIFY(!answer->op_result.success);
            QVERIFY2(answer->op_result.msg.value_or(QString()).contains(f.reason),
                     qPrintable(answer->op_result.msg.value_or(QString())));
        }
        QVERIFY(!QFileInfo::exists(worker.home() + "/model_workbooks/refused.xlsx"));
    }

    // A home that holds the key's folder (the account's own home) still keeps it out of reach.
    void key_out_of_reach()
    {
        velmoratest::WorkerFixtureOptions opts;
        opts.home = QDir::homePath();
        WorkerFixture wide(opts);
        QVERIFY2(wide.start(), qPrintable(wide.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(wide.node());
        QVERIFY(made.success);
        const QString key = QDir::homePath() + "/.velmora/worker_keys/model_seal.key";
        QVERIFY(QFileInfo::exists(key));
        for (const QString &path : {key, QStringLiteral(".velmora/worker_keys/model_seal.key"),
                                    QStringLiteral(".velmora/worker_keys/../worker_keys/x")}) {
            GetFileChunkRequest get;
            get.node_path = path;
            const APIResponsePtr r = api_manager_glbl().get_response(client, get);
            QVERIFY2(!r->op_result.success, qPrintable(path));
            QVERIFY(r->binary.isEmpty());
        }
        write_file(QDir::homePath() + "/.velmora/reach.txt", "x");
        GetFileChunkRequest other;
        other.node_path = QStringLiteral(".velmora/reach.txt");
        QVERIFY(api_manager_glbl().get_response(client, other)->op_result.success);
    }

    // The Excel model of two classes named like a formula: the actual classes are texts beside
    // the prediction's formulas.
    void excel_model_classes_stay_texts()
    {
        QByteArray csv = churn_csv();
        csv.replace(",yes\n", ",=yes\n").replace(",no\n", ",=no\n");
        auto wsm = load("churn_formula_labels.csv", csv);
        QVERIFY(wsm);
        const ModelConfig c = build(*wsm, excel_label_conf(QStringLiteral("Formula labels")));
        QVERIFY2(!c.errors && c.excel_score, qPrintable(c.errors.value_or(QString())));
        const QString got = py_out({"-c", "import sys,openpyxl\n"
                                          "ws=openpyxl.load_workbook(sys.argv[1])['data']\n"
                                          "rows=list(ws.iter_rows(min_row=2))\n"
                                          "print(sorted({(r[-2].data_type, r[-2].value) for r in rows}), "
                                          "{r[-1].data_type for r in rows}, len(rows))",
                                    *c.model_dir + "/excel_model.xlsx"});
        QCOMPARE(got, QStringLiteral("[('s', '=no'), ('s', '=yes')] {'f'} 20"));
    }

    // Texts holding what XML cannot (control characters, U+FFFE) or what a reader would decode
    // (a literal _x0041_), as a class or a feature's value, are written as the application's
    // own workbooks write them and read back as they were, by our reader too; the Excel
    // model's score says which holdout rows it covers.
    void control_characters_in_the_workbooks()
    {
        QByteArray csv = churn_csv();
        csv.replace(",yes\n", ",ye\x01s\n").replace(",no\n", ",n\xEF\xBF\xBEo_x0041_\n").replace(",gold,", ",go\x1fld,");
        csv.replace(",basic,", ",ba_x0041_sic\xEF\xBF\xBE,");
        auto wsm = load("churn_control.csv", csv);
        QVERIFY(wsm);
        const ModelConfig c = build(*wsm, excel_label_conf(QStringLiteral("Control characters")));
        QVERIFY2(!c.errors && c.excel_score, qPrintable(c.errors.value_or(QString()) + c.excel_errors.value_or(QString())));
        QVERIFY(c.holdout_rows && *c.holdout_rows > 20);
        // The Excel model's formulas hold no values the reader could take: its cells as stored.
        const QString excel = *c.model_dir + "/excel_model.xlsx";
        QCOMPARE(py_out({"-c", "import sys,openpyxl\nwb=openpyxl.load_workbook(sys.argv[1])\n"
                               "rows=list(wb['data'].iter_rows(min_row=2))\n"
                               "print(len(rows), sorted({r[-2].value for r in rows}))\nprint(wb['score']['B2'].value)",
                         excel}),
                 QStringLiteral("20 ['n_xFFFE_o_x005F_x0041_', 'ye_x0001_s']\n"
                                "The score above covers the first 20 of the %1 holdout rows (sheet data, rows 2 to 21); "
                                "the score the build reports covers all %1.")
                     .arg(*c.holdout_rows));
        // Our reader takes the formulas saved without their results as gaps.
        const DataFrame model = read_xlsx(excel, QStringLiteral("data"));
        QCOMPARE(model.columns(), QStringList({"x1", "x2", "actual", "predicted"}));
        QCOMPARE(model.num_rows(), qint64(20));
        QCOMPARE(model.column(QStringLiteral("predicted")).null_count(), qint64(20));
        QSet<QString> classes;
        for (qint64 i = 0; i < 20; ++i)
            classes << model.column(QStringLiteral("actual")).cell_variant(i).toString();
        QCOMPARE(classes, QSet<QString>({QStringLiteral("ye\x01s"), QString::fromUtf8("n\xEF\xBF\xBEo_x0041_")}));

        ExportToXLModelRequest req;
        req.model_conf_path = *c.model_dir + "/model_conf.json";
        req.xl_file_name = QStringLiteral("model_control.xlsx");
        req.num_rows = 6;
        auto r = std::dynamic_pointer_cast<ExportToXLModelResponse>(ask(*wsm, req));
        QVERIFY(r);
        QVERIFY2(r->op_result.success, qPrintable(r->op_result.msg.value_or(QString())));
        const DataFrame book = read_xlsx(r->node_xl_path, QStringLiteral("data"));
        QCOMPARE(book.num_rows(), qint64(6));
        const DataFrame source = read_csv_bytes(csv).head(6);
        for (const QString &col : {QStringLiteral("plan"), QStringLiteral("label")})
            for (qint64 i = 0; i < 6; ++i)
                QCOMPARE(book.column(col).cell_variant(i).toString(), source.column(col).cell_variant(i).toString());
        QCOMPARE(book.column(QStringLiteral("plan")).cell_variant(1).toString(), QString::fromUtf8("ba_x0041_sic\xEF\xBF\xBE"));
        // Stored as the application's own writer stores it.
        const QString own = worker.home() + "/own_control.xlsx";
        write_xlsx(read_csv_bytes("plan\ngo\x1fld\nba_x0041_sic\xEF\xBF\xBE\n"), own);
        const QString stored = "import sys,openpyxl;print(openpyxl.load_workbook(sys.argv[1])['%1']['%2'].value)";
        QCOMPARE(py_out({"-c", stored.arg("data", "C2"), r->node_xl_path}), py_out({"-c", stored.arg("Sheet1", "A2"), own}));
        const QString holds = "import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);"
                              "print(any(b'ba_x005F_x0041_sic_xFFFE_' in z.read(n) for n in z.namelist()))";
        QCOMPARE(py_out({"-c", holds, r->node_xl_path}), QStringLiteral("True"));
        QCOMPARE(py_out({"-c", holds, own}), QStringLiteral("True"));
    }

    void regression_with_excel()
    {
        auto wsm = load("price.csv", price_csv());
        QVERIFY(wsm);
        ModelConfig conf;
        conf.model_name = QStringLiteral("Prices");
        conf.problem_type = QStringLiteral("REGRESSION");
        conf.target = QStringLiteral("price");
        conf.limit_to_models = QStringLiteral("lr,knn");
        conf.build_for_excel = true;
        conf.excel_rows_to_export = 50;
        const ModelConfig c = build(*wsm, conf);
        QVERIFY2(!c.errors, qPrintable(c.errors.value_or(QString())));
        QVERIFY(c.score && *c.score < conf_file(c).value("baseline_score").toDouble());
        QCOMPARE(c.final_model, std::optional<QString>("lr"));
        QVERIFY(c.excel_score);
        // Both scores come from the same holdout rows (a 0.7 training share of 200 rows leaves
        // 60), and the workbook holds the first 50 of them, never training rows.
        // The workbook's formulas, evaluated from their text, give the Excel model's errors on
        // its rows; its coefficients on every holdout row give the build's Excel score.
        const QStringList got = py_out({"-c", R"PY(
import sys, re, openpyxl, pandas as pd
wb = openpyxl.load_workbook(sys.argv[1])
co = {r[0].row: r[1].value for r in wb['coefficients'].iter_rows()}
coef = {r[0].value: r[1].value for r in wb['coefficients'].iter_rows()}
ws = wb['data']
h = pd.read_csv(sys.argv[2])
errs, actual = [], []
for row in ws.iter_rows(min_row=2):
    f = row[-1].value
    vals = {c.column_letter: c.value for c in row}
    expr = re.sub(r"coefficients!\$B\$(\d+)", lambda m: repr(co[int(m.group(1))]), f[1:])
    expr = re.sub(r"([A-Z]+)\d+", lambda m: repr(vals[m.group(1)]), expr)
    errs.append(abs(eval(expr) - row[-2].value))
    actual.append(row[-2].value)
pred = coef['intercept'] + coef['x1'] * h['x1'] + coef['x2'] * h['x2']
print(len(errs), actual == list(h['__target__'].head(len(errs))),
      sum(errs) / len(errs), abs(pred - h['__target__']).head(len(errs)).mean(), abs(pred - h['__target__']).mean())
)PY", *c.model_dir + "/excel_model.xlsx", *c.model_dir + "/holdout.csv"}).split(' ');
        QCOMPARE(got.size(), 5);
        QVERIFY2(std::abs(got[4].toDouble() - *c.excel_score) < 1e-6,
                 qPrintable(QStringLiteral("holdout MAE %1, reported %2").arg(got[4]).arg(*c.excel_score)));
        QCOMPARE(got[1], QStringLiteral("True"));
        QCOMPARE(got[0], QStringLiteral("50"));
        QVERIFY2(std::abs(got[2].toDouble() - got[3].toDouble()) < 1e-6, qPrintable(got.join(' ')));
        QCOMPARE(c.holdout_rows, std::optional<qint64>(60));

        // Predicting on more rows than one slice of the prediction, with the model's inputs
        // named otherwise and placed after another column: each row gets its own answer
        // (about 3 a - 2 b), the other columns are kept and the new one comes last.
        QByteArray big = "id,b,a\n";
        for (int i = 0; i < 70000; ++i)
            big += QByteArray::number(i) + ',' + QByteArray::number(i % 5) + ',' + QByteArray::number((i % 97) / 10.0) + '\n';
        auto other = load("big.csv", big);
        QVERIFY(other);
        const auto df = predict(*other, {{StepParam::MODEL_CONF_FILE, *c.model_dir + "/model_conf.json"},
                                         {StepParam::NEW_COLUMN_NAME, "predicted price"},
                                         {StepParam::COLUMN_LIST, QStringList{"a", "b"}},
                                         {StepParam::MODEL_COLUMN_LIST, QStringList{"x1", "x2"}},
                                         {StepParam::MODEL_PROBLEM_TYPE, "REGRESSION"}});
        QVERIFY(df);
        QCOMPARE(df->columns(), QStringList({"id", "b", "a", "predicted price"}));
        QCOMPARE(df->num_rows(), qint64(70000));
        for (qint64 i : {0, 1, 65535, 65536, 65537, 69999}) {
            const double want = 3 * ((i % 97) / 10.0) - 2 * (i % 5);
            const double have = df->column("predicted price").cell_variant(i).toDouble();
            QVERIFY2(std::abs(have - want) < 0.1, qPrintable(QStringLiteral("row %1: %2, not %3").arg(i).arg(have).arg(want)));
        }
    }

    void anomaly_and_clustering()
    {
        auto wsm = load("sensor.csv", sensor_csv());
        QVERIFY(wsm);
        ModelConfig conf;
        conf.model_name = QStringLiteral("Sensors");
        conf.problem_type = QStringLiteral("ANOMALY");
        conf.limit_to_models = QStringLiteral("iforest");
        const ModelConfig a = build(*wsm, conf);
        QVERIFY2(!a.errors, qPrintable(a.errors.value_or(QString())));
        QVERIFY(!a.score);
        auto df = predict(*wsm, {{StepParam::MODEL_CONF_FILE, *a.model_dir + "/model_conf.json"},
                                 {StepParam::NEW_COLUMN_NAME, "anomaly"},
                                 {StepParam::COLUMN_LIST, QStringList{"a", "b"}},
                                 {StepParam::MODEL_PROBLEM_TYPE, "ANOMALY"}});
        QVERIFY(df);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(df->column("anomaly").cell_text(i), QStringLiteral("1"));

        auto g = load("groups.csv", groups_csv());
        QVERIFY(g);
        ModelConfig k;
        k.model_name = QStringLiteral("Groups");
        k.problem_type = QStringLiteral("CLUSTERING");
        k.num_clusters = 3;
        k.limit_to_models = QStringLiteral("kmeans");
        const ModelConfig kc = build(*g, k);
        QVERIFY2(!kc.errors, qPrintable(kc.errors.value_or(QString())));
        df = predict(*g, {{StepParam::MODEL_CONF_FILE, *kc.model_dir + "/model_conf.json"},
                          {StepParam::NEW_COLUMN_NAME, "segment"},
                          {StepParam::COLUMN_LIST, QStringList{"u", "v"}},
                          {StepParam::MODEL_PROBLEM_TYPE, "CLUSTERING"}});
        QVERIFY(df);
        // Every planted group is one segment, and the three segments differ.
        QMap<QString, QString> seg_of_group;
        for (qint64 i = 0; i < df->num_rows(); ++i) {
            const QString grp = QString::number(i % 3), seg = df->column("segment").cell_text(i);
            QVERIFY(!seg_of_group.contains(grp) || seg_of_group[grp] == seg);
            seg_of_group[grp] = seg;
        }
        QCOMPARE(QSet<QString>(seg_of_group.begin(), seg_of_group.end()).size(), 3);
    }

    void time_series_beats_naive()
    {
        auto wsm = load("sales.csv", sales_csv());
        QVERIFY(wsm);
        ModelConfig conf;
        conf.model_name = QStringLiteral("Sales");
        conf.problem_type = QStringLiteral("TIME_SERIES");
        conf.target = QStringLiteral("sales");
        conf.time_feature = QStringLiteral("month");
        conf.time_frequency = QStringLiteral("M");
        conf.limit_to_models = QStringLiteral("naive,snaive,ets");
        const ModelConfig c = build(*wsm, conf);
        QVERIFY2(!c.errors, qPrintable(c.errors.value_or(QString())));
        QVERIFY(c.score && *c.score < conf_file(c).value("naive_score").toDouble());
        const auto df = predict(*wsm, {{StepParam::MODEL_CONF_FILE, *c.model_dir + "/model_conf.json"},
                                       {StepParam::NEW_COLUMN_NAME, "forecast"},
                                       {StepParam::COLUMN_LIST, QStringList{"month"}},
                                       {StepParam::MODEL_PROBLEM_TYPE, "TIME_SERIES"},
                                       {StepParam::MODEL_FORECAST_HORIZON, 6}});
        QVERIFY(df);
        QCOMPARE(df->num_rows(), 72 + 6);
        QVERIFY(!df->column("forecast").cell_text(75).isEmpty());
    }

    // Model addresses and tracking stores the worker refuses.
    // Freeing a worker process (the kill of its id, as the worksheet's Abort sends it) stops
    // its running build: a build held in its run, which never ends by itself, ends stopped,
    // its log says so and its folder holds no model.
    void kill_stops_a_running_build()
    {
        WorkerFixture held(velmoratest::WorkerFixtureOptions{.extra_args = {"--hold-model-builds", "1"}});
        QVERIFY2(held.start(), qPrintable(held.error()));
        int id = -1;
        auto wsm = load("prices.csv", price_csv(), &held, &id);
        QVERIFY(wsm);
        CreateModelRequest start;
        start.model_config.model_name = QStringLiteral("Stopped");
        start.model_config.problem_type = QStringLiteral("REGRESSION");
        start.model_config.target = QStringLiteral("price");
        start.model_config.limit_to_models = QStringLiteral("lr");
        auto first = std::dynamic_pointer_cast<CreateModelResponse>(ask(*wsm, start));
        QVERIFY(first && first->op_result.success);
        const QString dir = *first->model_config.model_dir;
        CreateModelRequest check;
        check.model_config = first->model_config;
        check.status_check = true;
        // The build's Python run is under way, waiting.
        ModelConfig seen;
        QVERIFY(QTest::qWaitFor([&] {
            auto r = std::dynamic_pointer_cast<CreateModelResponse>(ask(*wsm, check));
            if (r)
                seen = r->model_config;
            return seen.summary.value_or(QString()).contains("Holding the build until it is stopped");
        }, velmora_test::wait_ms()));
        QCOMPARE(seen.state, ModelConfig::STATE_STARTED);

        KillWorkerRequest kill;
        kill.kill_worker_id = id;
        QVERIFY(api_manager_glbl().get_op_result(wsm->webs_client, kill).success);
        auto log_text = [&] {
            QFile f(dir + QStringLiteral("/logs/build.log"));
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        QVERIFY2(QTest::qWaitFor([&] { return log_text().contains("Model build failed: The build was stopped"); }, velmora_test::wait_ms()),
                 qPrintable(log_text()));
        QVERIFY(!QFile::exists(dir + QStringLiteral("/model_conf.json")));
        // The freed process is gone with its builds.
        const APIResponsePtr after = ask(*wsm, check);
        QVERIFY(!after->op_result.success);
        QVERIFY2(after->op_result.msg.value_or(QString()).contains("No worker process"),
                 qPrintable(after->op_result.msg.value_or(QString())));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("tracking");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("json");
        QTest::newRow("path outside home") << "" << "" << "/etc/passwd.json";
        QTest::newRow("climbing out") << "" << "" << "../../x/model_conf.json";
        QTest::newRow("other scheme") << "" << "s3://bucket/model" << "";
        QTest::newRow("server store") << "http://127.0.0.1:5000" << "models:/x/1" << "";
        QTest::newRow("store outside home") << "file:///tmp/mlruns" << "models:/x/1" << "";
        QTest::newRow("no such model") << "" << "models:/nothing/latest" << "";
    }
    void refusals()
    {
        QFETCH(QString, tracking);
        QFETCH(QString, uri);
        QFETCH(QString, json);
        auto wsm = load("churn.csv", churn_csv());
        QVERIFY(wsm);
        GetModelMetaRequest req;
        if (!tracking.isEmpty())
            req.mlflow_tracking_uri = tracking;
        if (!uri.isEmpty())
            req.model_uri = uri;
        if (!json.isEmpty())
            req.model_json_path = json;
        QVERIFY(!ask(*wsm, req)->op_result.success);
    }
};

QTEST_GUILESS_MAIN(TstWorkerModels)
#include "tst_worker_models.moc"
