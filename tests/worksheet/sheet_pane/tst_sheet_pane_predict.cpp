// The worksheet's prediction steps from the prediction dialog, the forecast chart request, the
// token kept out of every copy, and the ends of a followed model build.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/model_selection_state.h"
#include "app/event_hub/signal_registry.h"
#include "core/base/core_def_model.h"
#include "appdefs/app_def_model.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/tracking_uri.h"
#include "core/data/steps/step_executor.h"
#include "forms/scoring_form/scoring_form.h"
#include "modeling/modeling_prompts/model_status_dialog.h"
#include "modeling/modeling_prompts/predict_dialog.h"
#include "worksheet/sheet_pane_jobs/create_and_check_model_thread.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>

using namespace velmora;
using namespace velmora::test;
using velmoracore::ModelConfig;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// Builds a model signature in which "inputs" is itself JSON text, so the array is serialised once
// on its own and again inside the object. For the one name "units" the result is
// {"inputs":"[{\"name\":\"units\",\"type\":\"double\"}]"}. An empty list gives "inputs" the text
// "[]", which is what the time-series test passes.
QString signature(const QStringList &names)
{
    QJsonArray inputs;
    for (const QString &n : names)
        inputs.append(QJsonObject{{"name", n}, {"type", "double"}});
    return QString::fromUtf8(QJsonDocument(QJsonObject{
        {"inputs", QString::fromUtf8(QJsonDocument(inputs).toJson(QJsonDocument::Compact))}}).toJson(QJsonDocument::Compact));
}

// The smallest model these tests need. The features live in the signature alone, while the fixed
// target "units" is what the expected new column name "predicted units" is made from, so changing
// the target here breaks steps_per_location.
ModelConfig model(const QStringList &features, const QString &problem = QStringLiteral("REGRESSION"),
                  const QString &name = QStringLiteral("Units"))
{
    ModelConfig c;
    c.model_name = name;
    c.target = QStringLiteral("units");
    c.problem_type = problem;
    c.model_signature_json = signature(features);
    return c;
}

// Lists the step's parameter names in the order items() yields them. steps_per_location compares
// this with a QStringList, so an extra, missing or reordered parameter fails the test, not just a
// wrong value.
QStringList keys(const Step &s)
{
    QStringList out;
    for (const auto &kv : s.step_params.items())
        out << velmoracore::step_param_name(kv.first);
    return out;
}

std::shared_ptr<velmoracore::K8sRegion> region()
{
    auto r = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-eu"));
    r->k8s_config.host_url = QStringLiteral("https://console.example.com");
    return r;
}

} // namespace

// One SheetFixture serves the whole class. Qt Test calls init() and cleanup() around each data
// row, so a row starts from fx.fresh() and must not rely on what an earlier row left open.
class TstSheetPanePredict : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // The default data has three rows, with the price of East left empty, and two numeric columns
    // that match the feature names the tests give their models. The result can be null, so callers
    // check it before use.
    std::shared_ptr<WSTab> open(const QByteArray &csv = "region,units,price\nNorth,3,1.5\nSouth,5,2.25\nEast,7,\n")
    {
        auto tab = fx.open_ready(fx.write(QStringLiteral("sales.csv"), csv));
        // A worksheet that never becomes ready is no worksheet to test.
        if (tab && !QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    // A dialog over a worksheet with a worker record (so every location is offered), showing
    // the model at the location.
    static std::unique_ptr<PredictDialog> dialog_at(const QString &location, const ModelConfig &conf, const QStringList &cols,
                                                    const QString &path = {},
                                                    const std::optional<QString> &tracking = std::nullopt)
    {
        // The dialog gets a manager of its own over a test node, separate from the tab's wsm_ptr.
        // The tab under test still has no worker, which mlflow_pages_and_outcome_entry depends on.
        auto wsm = std::make_shared<velmoracore::WorksheetManager>(std::make_shared<velmoracore::LocalTestCloudNode>());
        // The OK callback is empty: the tests do not press OK but hand the dialog straight to the
        // tab's methods, which read its widgets and fields.
        auto d = std::make_unique<PredictDialog>(nullptr, wsm, 1, cols, PredictDialog::OnDialogOk{}, tracking);
        d->ui->model_location_combo->setCurrentText(location);
        d->ui->model_path_line_edit->setText(path);
        // Shown after the location and path are in place. A test that wants other features than
        // the ones shown here sets the combos after dialog_at returns, as feature_name_rule does.
        d->_display_model(conf);
        if (location.startsWith("Model Service")) {
            // A service model is known by its region and metadata instead of a path, so this state
            // is filled in by hand, as if the user had picked the model. The other locations leave
            // it unset.
            d->model_selection_state.emplace(ModelSelectionState::Args{
                .region = region(), .model_meta = velmoracore::ModelMeta{"m1", "units-model", {"team"}}});
            // A recognisable text, so that token_kept_out can search serialised output for it.
            d->model_selection_state->set_token(QStringLiteral("SECRET-TOKEN"));
        }
        return d;
    }

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void steps_per_location_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("address");  // the model address the step carries
        const QStringList service{"PREDICT_API_URL", "PREDICT_API_TOKEN", "COLUMN_LIST", "PREDICT_API_BATCH_SIZE",
                                  "NEW_COLUMN_NAME"};
        // The path is typed with outer spaces, double quotes and inner single quotes. The expected
        // address shows what must be left for MLflow: "models:/sales 'v'/1" in quotes becomes
        // models:/sales v/1, with the space inside the name kept.
        QTest::newRow("mlflow") << "MLflow" << "  \"models:/sales 'v'/1\" " << "NODE_PREDICT"
                                << QStringList{"NODE_MODEL_MLFLOW_TRACKING_URI", "NODE_MODEL_MLFLOW_MODEL_URI",
                                               "NEW_COLUMN_NAME", "COLUMN_LIST", "MODEL_PROBLEM_TYPE"}
                                << "models:/sales v/1";
        // Unlike the MLflow address, a worker file path is expected in the step exactly as typed,
        // including its spaces and quotes.
        QTest::newRow("worker file") << "Cloud Worker" << " \"/w/m/model_conf.json\" " << "NODE_PREDICT"
                                     << QStringList{"MODEL_CONF_FILE", "NEW_COLUMN_NAME", "COLUMN_LIST", "MODEL_PROBLEM_TYPE"}
                                     << " \"/w/m/model_conf.json\" ";
        // The address column is empty because a service step holds its URL and token instead; the
        // address check in the test is skipped for this type.
        QTest::newRow("service") << "Model Service (API)" << "" << "PREDICT_API" << service << "";
    }
    void steps_per_location()
    {
        QFETCH(QString, location);
        QFETCH(QString, path);
        QFETCH(QString, type);
        QFETCH(QStringList, entries);
        QFETCH(QString, address);
        auto tab = open();
        QVERIFY(tab);
        auto d = dialog_at(location, model({"units", "price"}), tab->wsm_ptr->ws.df.columns(), path,
                           QStringLiteral("postgresql://me:pw@db/mlflow"));
        const std::optional<Step> step = tab->_predict_step_from_dialog(*d);
        QVERIFY(step);
        QCOMPARE(velmoracore::step_type_name(step->step_type), type);
        QCOMPARE(keys(*step), entries); // names equal the model's: no MODEL_COLUMN_LIST
        QCOMPARE(step->step_params.value(StepParam::COLUMN_LIST).toStringList(), QStringList({"units", "price"}));
        // The default column name is "predicted " followed by the model's target, here units.
        QCOMPARE(step->step_params.value(StepParam::NEW_COLUMN_NAME).toString(), QStringLiteral("predicted units"));
        // The first expected entry tells which parameter holds the address: MODEL_CONF_FILE for a
        // worker file, otherwise the MLflow model URI.
        if (type == "NODE_PREDICT")
            QCOMPARE(step->step_params.value(entries[0] == "MODEL_CONF_FILE" ? StepParam::MODEL_CONF_FILE
                                                                              : StepParam::NODE_MODEL_MLFLOW_MODEL_URI)
                         .toString(),
                     address);
        // The dialog was given the password pw, yet the step must carry the masked form, since
        // steps are shown and saved.
        if (location == "MLflow")
            QCOMPARE(step->step_params.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI).toString(),
                     QStringLiteral("postgresql://me:****@db/mlflow"));
    }

    // A model the worker says it did not build: the question first; No makes no step, Yes a
    // step that trusts that file only. The worker's own models ask nothing.
    void foreign_model_asks_first_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("foreign");
        QTest::addColumn<int>("answer");
        QTest::newRow("worker file, yes") << "Cloud Worker" << true << int(QMessageBox::Yes);
        QTest::newRow("worker file, no") << "Cloud Worker" << true << int(QMessageBox::No);
        QTest::newRow("mlflow, yes") << "MLflow" << true << int(QMessageBox::Yes);
        // The answer in this row goes unused: Yes is queued, but the test expects that no question
        // comes up to take it.
        QTest::newRow("own model") << "Cloud Worker" << false << int(QMessageBox::Yes);
    }
    void foreign_model_asks_first()
    {
        QFETCH(QString, location);
        QFETCH(bool, foreign);
        QFETCH(int, answer);
        auto tab = open();
        QVERIFY(tab);
        auto d = dialog_at(location, model({"units", "price"}), tab->wsm_ptr->ws.df.columns(),
                           location == "MLflow" ? "models:/units/1" : "/w/m/model_conf.json");
        // Sixty-four characters, the length of a SHA-256 digest written in hex. The value need not
        // match a real file, because the step is built here but not run.
        const QString sha(64, QLatin1Char('b'));
        if (foreign)
            d->foreign_model_sha256 = sha;
        ModalBoxDriver boxes({ModalAction::press(QMessageBox::StandardButton(answer))});
        const std::optional<Step> step = tab->_predict_step_from_dialog(*d);
        // Checked before boxes.last() is read, so a question that did not appear fails here and
        // not on a missing record.
        QCOMPARE(boxes.count(), foreign ? 1 : 0);
        if (foreign) {
            QCOMPARE(boxes.last().text,
                     QStringLiteral("This model file came from outside this Cloud Worker. Loading it runs the code it holds. Load it?"));
            // Pressing Enter without reading must not load foreign code, so No has to be the
            // default button.
            QCOMPARE(boxes.last().default_button, QMessageBox::No);
        }
        if (foreign && answer == QMessageBox::No) {
            QVERIFY(!step);
            return;
        }
        QVERIFY(step);
        // For the worker's own model the parameter is absent, and value() then converts to an
        // empty string, which is what the comparison expects.
        QCOMPARE(step->step_params.value(StepParam::MODEL_TRUSTED_SHA256).toString(), foreign ? sha : QString());
        // carries_code() has to follow the trusted digest: true once the user accepted a foreign
        // file, false for an own model.
        QCOMPARE(step->carries_code(), foreign);
    }

    // The service's rows are compressed above the threshold only.
    void compression_threshold()
    {
        const qint64 limit = velmoracore::CoreDefModel::DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN;
        // Both sides of the boundary are tried: exactly the limit must stay uncompressed, and one
        // row more must ask for lz4. This catches a comparison that is off by one.
        for (qint64 rows : {limit, limit + 1}) {
            QByteArray csv = "units,price\n";
            for (qint64 i = 0; i < rows; ++i)
                csv += QByteArray::number(i) + ",1\n";
            auto tab = open(csv);
            QVERIFY(tab);
            auto d = dialog_at("Model Service (API)", model({"units", "price"}), tab->wsm_ptr->ws.df.columns());
            const auto step = tab->_predict_step_from_dialog(*d);
            QVERIFY(step);
            QCOMPARE(step->step_params.contains(StepParam::COMPRESSION_ALGO), rows > limit);
            if (rows > limit)
                QCOMPARE(step->step_params.value(StepParam::COMPRESSION_ALGO).toString(), QStringLiteral("lz4"));
            // init() and cleanup() run around the whole function, not around a pass of this loop,
            // so the fixture is renewed by hand. The last fresh() is matched by the finish() in
            // cleanup().
            fx.finish();
            fx.fresh();
        }
    }

    // The column "sent" says whether the step must carry MODEL_COLUMN_LIST, the model's own names,
    // next to the chosen worksheet columns.
    void feature_name_rule_data()
    {
        QTest::addColumn<QStringList>("features");
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<bool>("sent");
        // Order does not count as a difference: price, units against units, price adds no list.
        QTest::newRow("same names, other order") << QStringList{"price", "units"} << QStringList{"units", "price"} << false;
        QTest::newRow("one name differs") << QStringList{"units", "cost"} << QStringList{"units", "price"} << true;
        // Choosing units twice leaves price unused, but both chosen names are known to the model,
        // so the rule still counts this as a match.
        QTest::newRow("a repeated name") << QStringList{"units", "price"} << QStringList{"units", "units"} << false;
    }
    void feature_name_rule()
    {
        QFETCH(QStringList, features);
        QFETCH(QStringList, chosen);
        QFETCH(bool, sent);
        auto tab = open();
        QVERIFY(tab);
        auto d = dialog_at("Cloud Worker", model(features), tab->wsm_ptr->ws.df.columns(), "/m.json");
        // Replaces what the dialog preselected, one combo per feature, so a row needs as many
        // chosen names as features.
        for (int i = 0; i < chosen.size(); ++i)
            d->feature_combo_list[i]->setCurrentText(chosen[i]);
        const auto step = tab->_predict_step_from_dialog(*d);
        QVERIFY(step);
        QCOMPARE(step->step_params.contains(StepParam::MODEL_COLUMN_LIST), sent);
        // The list holds the model's names, not the chosen ones: for the row with a differing name
        // it is units, cost, while COLUMN_LIST has the worksheet's side.
        if (sent)
            QCOMPARE(step->step_params.value(StepParam::MODEL_COLUMN_LIST).toStringList(), features);
        // A second list that is empty counts as a match, even when the first one is not.
        QVERIFY(WSTab::_model_column_matches_selected_columns({"a"}, {}));
    }

    // A time-series model: the horizon, the rows read into the application widened by it, and
    // the chart request's title as the registry receives it.
    void time_series_extras_data()
    {
        // An empty title stands for no chart request at all, so the recorded list must then be
        // empty, not hold one blank title.
        QTest::addColumn<QString>("model_name");
        QTest::addColumn<bool>("visualize");
        QTest::addColumn<QString>("title");
        QTest::newRow("name gets Forecast") << "Sales" << true << "Sales Forecast";
        // The word is recognised in lower case too; otherwise the title would become "My forecast
        // Forecast".
        QTest::newRow("forecast kept") << "My forecast" << true << "My forecast";
        QTest::newRow("no name") << "" << true << "sales forecast";
        QTest::newRow("not visualised") << "Sales" << false << "";
    }
    void time_series_extras()
    {
        QFETCH(QString, model_name);
        QFETCH(bool, visualize);
        QFETCH(QString, title);
        // The chart asked for names the forecast column the prediction has not made here: the
        // graph tab's failure box is answered.
        ModalBoxDriver boxes;
        auto tab = open("month,units\n2024-01-01,3\n2024-02-01,4\n2024-03-01,5\n");
        QVERIFY(tab);
        QStringList titles;
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_create_chart_pane(
            &ctx, [&](Tab *, const LayerListPtr &, const QString &t) { titles << t; });
        // A model without a name cannot be shown; the title rule for it is the chart request's own.
        ModelConfig ts = model({}, QStringLiteral("time_series"), model_name.isEmpty() ? QStringLiteral("x") : model_name);
        ts.time_feature = QStringLiteral("month");
        auto d = dialog_at("Cloud Worker", ts, tab->wsm_ptr->ws.df.columns(), "/m.json");
        d->ui->forecast_horizon_spinbox->setValue(4);
        d->ui->visualize_now_check->setChecked(visualize);
        tab->wsm_ptr->sampling_settings = velmoracore::SamplingSettings{};
        // With a sample of 100 rows and a horizon of 4, the size must become 104 when the step is
        // made, so that the forecast rows are not cut off by the sample.
        tab->wsm_ptr->sampling_settings->sample_size_app = 100;
        const auto step = tab->_predict_step_from_dialog(*d);
        QVERIFY(step);
        QCOMPARE(step->step_params.value(StepParam::MODEL_FORECAST_HORIZON).toInt(), 4);
        // The signature has no inputs, so the one column handed to the model is its time feature.
        QCOMPARE(step->step_params.value(StepParam::COLUMN_LIST).toStringList(), QStringList{"month"});
        QCOMPARE(*tab->wsm_ptr->sampling_settings->sample_size_app, 104);
        QCOMPARE(tab->_future_action_list.size(), visualize ? 1 : 0);
        if (model_name.isEmpty()) {
            tab->_future_action_list.clear();
            tab->_visualize_after_predicting(QString(), QStringLiteral("month"), QStringLiteral("units"),
                                             QStringLiteral("units"));
        }
        // The step is built but not run in this test, so the queued chart request is carried out
        // by hand.
        tab->_handle_future_actions();
        QCOMPARE(titles, title.isEmpty() ? QStringList() : QStringList{title});
        // The graph reads its rows in a task: its failure box, if any, comes when that ends.
        QTRY_VERIFY(std::none_of(fx.tm->tab_list.begin(), fx.tm->tab_list.end(), [](const auto &t) {
            return t && t->kind() == TabKind::GRAPH && t->state() == TabState::PROCESSING;
        }));
        QCoreApplication::processEvents();
    }

    // The token stays in memory: the step's dictionary form, a saved worksheet and the log never
    // hold it, and a replay without it fails with the message.
    void token_kept_out()
    {
        auto tab = open();
        QVERIFY(tab);
        auto d = dialog_at("Model Service (API)", model({"units", "price"}), tab->wsm_ptr->ws.df.columns());
        const auto step = tab->_predict_step_from_dialog(*d);
        QVERIFY(step);
        // The live step must hold the token, or the absence checks below would pass without
        // proving anything.
        QCOMPARE(step->step_params.value(StepParam::PREDICT_API_TOKEN).toString(), QStringLiteral("SECRET-TOKEN"));
        const QByteArray json = velmoracore::steps_to_json({*step});
        QVERIFY(!json.contains("SECRET-TOKEN"));
        QVERIFY(!step->get_friendly_name().contains("SECRET"));
        // Reads the step back from its own JSON, as a reopened worksheet would, to show that the
        // token is gone after the round trip and not merely hidden.
        const Step replayed = velmoracore::steps_from_json(json).first();
        QVERIFY(!replayed.step_params.contains(StepParam::PREDICT_API_TOKEN));
        // The run works on a separate DataFrame variable, not on the worksheet's own.
        velmoracore::DataFrame df = tab->wsm_ptr->ws.df;
        const velmoracore::OPResult r = velmoracore::run_step(df, replayed);
        QVERIFY(!r.success);
        QVERIFY2(r.msg.value_or(QString()).contains(
                     "The access token of this model is not available. Please choose the model again in Predict."),
                 qPrintable(r.msg.value_or(QString()) + r.details.value_or(QString())));
        // A saved worksheet holding the step carries no token.
        velmoracore::WorksheetManager copy = *tab->wsm_ptr;
        // Added to a copy of the manager, so the open tab's step list stays as it was.
        copy.ws.step_list << *step;
        const QString saved = fx.dir.filePath("saved.vmr");
        QVERIFY(copy.save_ws_to_local_path(saved).success);
        QFile f(saved);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("SECRET-TOKEN"));
    }

    // Other answers: the MLflow pages instead of a step; a prediction run that fails is logged
    // as an error once it ended.
    void mlflow_pages_and_outcome_entry()
    {
        auto tab = open();
        QVERIFY(tab);
        auto d = dialog_at("Cloud Worker", model({"units", "price"}), tab->wsm_ptr->ws.df.columns(), "/m.json");
        d->open_mlflow_ui = true;
        ModalBoxDriver boxes;
        // With open_mlflow_ui set, the dialog asks for the MLflow pages, so no step comes back.
        // The tab has no worker, so the request ends in a box.
        QVERIFY(!tab->_predict_step_from_dialog(*d));
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("A Cloud Worker is needed for this feature.")));
        d->open_mlflow_ui = false;
        // The run ends later than _on_predict_dialog_ok returns, so the test waits for the log to
        // grow past this count before it reads the last entry.
        const int before = tab->wsm_ptr->ws.activity_log.entries().size();
        tab->_on_predict_dialog_ok(*d);
        QVERIFY(QTest::qWaitFor([&] { return tab->wsm_ptr->ws.activity_log.entries().size() > before; }, velmora_test::wait_ms()));
        QCOMPARE(tab->wsm_ptr->ws.activity_log.entries().last().state, velmoracore::Activity::State::ERROR);
    }

    void mask_table_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("masked");
        // Just the part between the user's colon and the @ is replaced; user, host, port and path
        // stay readable.
        QTest::newRow("password") << "postgresql://me:pw@db:5432/ml" << "postgresql://me:****@db:5432/ml";
        QTest::newRow("no password") << "postgresql://me@db/ml" << "postgresql://me@db/ml";
        QTest::newRow("file store") << "file:///home/u/mlruns" << "file:///home/u/mlruns";
        QTest::newRow("empty") << "" << "";
    }
    void mask_table()
    {
        QFETCH(QString, uri);
        QFETCH(QString, masked);
        QCOMPARE(velmoracore::mask_tracking_uri(uri), masked);
        // Unmasking needs the original: if the text is still its masked form, the user changed
        // nothing and the original comes back, password included. Text that differs, such as
        // "other", is taken as a new address and returned untouched.
        QCOMPARE(velmoracore::unmask_tracking_uri(masked, uri), uri);
        QCOMPARE(velmoracore::unmask_tracking_uri(QStringLiteral("other"), uri), QStringLiteral("other"));
    }

    // Every end of a followed build: tab state, building_model, the bar, the status dialog and
    // the heartbeat.
    void build_ends_data()
    {
        // "ready", "building" and "bar" are the states expected straight after the handler
        // returns, before a follow-up check has had a chance to run.
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("building");
        QTest::addColumn<bool>("bar");
        QTest::newRow("still running") << "running" << false << true << true;
        QTest::newRow("completed") << "completed" << true << false << false;
        // The build counts as completed and without an error, but has no score. It must still
        // release the worksheet.
        QTest::newRow("no result") << "no result" << true << false << false;
        QTest::newRow("failed") << "failed" << true << false << false;
        // This row and the one for the limit differ by a single error: the maximum itself is still
        // followed, one more ends the build.
        QTest::newRow("too many connection errors") << "webs above" << true << false << false;
        QTest::newRow("connection error at the limit") << "webs at" << false << true << true;
        QTest::newRow("worker gone") << "gone" << true << false << false;
    }
    void build_ends()
    {
        QFETCH(QString, end);
        QFETCH(bool, ready);
        QFETCH(bool, building);
        QFETCH(bool, bar);
        // Removes the pause between two checks, so the followed rows reach their end without
        // waiting for the usual interval.
        AppDef::CHECK_IF_MODEL_COMPLETED_SEC = 0;
        auto tab = open();
        QVERIFY(tab);
        // From here to the status dialog, the test puts the tab in the state it has in the middle
        // of a build: a long task begun, not ready, started five seconds ago and with its dialog
        // showing. The handler is then judged by what it undoes.
        tab->_starting_long_running_node_task();
        tab->set_ready(false);
        tab->model_build_start_time = QDateTime::currentDateTime().addSecs(-5);
        auto status = new ModelStatusDialog(fx.win.get(), [] { return std::pair<QString, QString>(); });
        status->show();
        tab->model_build_status_prep_prompts = status;
        ModelConfig c = model({"units"}, QStringLiteral("REGRESSION"));
        // The thread is not started. Its result fields are filled in by hand for the chosen end,
        // and the finished handler is called directly.
        auto *task = new CreateAndCheckModelThread(fx.win.get(), tab->wsm_ptr, c, true);
        task->op_result = velmoracore::OPResult::ok();
        // Running and both connection-error rows leave the build started; the rest, "failed" and
        // "gone" included, say completed and differ in the fields set below.
        task->model_config.state = end == "running" || end.startsWith("webs") ? ModelConfig::STATE_STARTED
                                                                              : ModelConfig::STATE_COMPLETED;
        if (end == "completed")
            task->model_config.score = 0.9;
        if (end == "failed")
            task->op_result = velmoracore::OPResult::fail(QStringLiteral("Could not build model"));
        if (end.startsWith("webs")) {
            task->op_result = velmoracore::OPResult::fail(QStringLiteral("Connection refused"),
                                                          QStringLiteral("WebSocketError: the worker went away"));
            task->subsequent_webs_error_count =
                AppDefModel::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED + (end == "webs above" ? 1 : 0);
        }
        if (end == "gone")
            task->node_is_active = false;
        ModalBoxDriver boxes;
        // Queued for each row, but just the completed one is expected to use it up, which the
        // pending count checks later.
        boxes.push_dialog(DialogAction::reject("velmora::ModelResultDialog"));
        tab->_on_create_and_check_model_thread_finished(task);
        const bool followed = end == "running" || end == "webs at";
        // Waited for in ended rows alone. In a followed row the event loop could run the next
        // check, which has no delay, and change the state before it is compared.
        if (!followed)
            QTest::qWait(100); // the result dialog opens after the handler returned
        QCOMPARE(tab->ready(), ready);
        QCOMPARE(tab->building_model, building);
        QCOMPARE(tab->ui->progress_bar->isVisible(), bar);
        QCOMPARE(status->isVisible(), building);
        // The heartbeat is held off while a build is followed and must be on again after any of
        // the ends.
        QCOMPARE(tab->keep_heart_beat_on, !building);
        if (end == "webs above")
            QCOMPARE(boxes.last().title, QStringLiteral("Connection error"));
        if (end == "running")
            QCOMPARE(tab->ui->progress_bar->value(), 3);
        if (end == "completed")
            QCOMPARE(boxes.pending_dialog_actions(), 0); // the result dialog opened and was answered
        // The next check finds no worker behind this worksheet: that end is reached too.
        if (followed)
            QVERIFY(QTest::qWaitFor([&] { return tab->ready() && !tab->building_model; }, velmora_test::wait_ms()));
        // Deleted last, because the checks above still read the status dialog and the wait lets
        // the follow-up check finish first.
        delete task;
        delete status;
    }
};

// The Q_OBJECT class is defined in a .cpp, so the moc output has to be included after it for the
// test slots to be found and linked.
QTEST_MAIN(TstSheetPanePredict)
#include "tst_sheet_pane_predict.moc"
