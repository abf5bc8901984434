// A model build followed from a worksheet tab on the real local Cloud Worker: progress from 3 %
// rising, the log read once, the notice once, the result dialog after completion; a worker that
// stops answering mid-build is given up after the tolerated connection errors. A model service
// prediction on a worksheet bound to the worker, run there with its token.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "appdefs/app_def_model.h"
#include "core/base/core_def.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "app/event_hub/signal_registry.h"
#include "core/base/core_conf.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "support/scripted_http_server.h"
#include "support/worker_fixture.h"
#include "app/common_visuals/model_selection_state.h"
#include "core/cloud/regions.h"
#include "forms/scoring_form/scoring_form.h"
#include "modeling/modeling_prompts/predict_dialog.h"
#include "support/test_waits.h"

#include <QDir>
#include <QDirIterator>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QProgressBar>
#include <QTimer>

using namespace velmora;
using namespace velmora::test;
using velmoracore::ModelConfig;

// Qt Test runs the private slots in declaration order against one local worker that initTestCase
// starts and cleanupTestCase stops. init and cleanup renew the fixture around each test. The tests
// drive the tab through its internal methods and wait in the running event loop for its state to
// change.
class TstSheetPaneModelWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // Returns null on any failure, because QVERIFY can only return from a void function. Callers
    // therefore check the pointer with QVERIFY before using it.
    std::shared_ptr<WSTab> open_on_worker()
    {
        // The folder has to exist before the file is opened for writing, and mkpath also succeeds
        // when it is already there.
        QDir().mkpath(velmoracore::CoreDef::NODE_HOME_PATH());
        const QString path = QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("prices.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("x1,x2,price\n");
        // Price is exactly 3 * x1 - 2 * x2, so the data has a linear relation without noise. Row i
        // = 20 has x1 = 7 and x2 = 6, giving 21 - 12 = 9. The periods 13 and 7 share no factor, so
        // pairs of x1 and x2 repeat only from row 91 on.
        for (int i = 0; i < 120; ++i)
            f.write(QByteArray::number(i % 13) + ',' + QByteArray::number(i % 7) + ',' +
                    QByteArray::number(3 * (i % 13) - 2 * (i % 7)) + '\n');
        // Closing flushes the buffered rows to disk before the tab loads the file.
        f.close();
        auto node = velmoracore::cloud_manager_glbl().local_node();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("prices"), node));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        // open() returning true does not mean the data is there: loading goes on while the event
        // loop runs, so the helper waits until the tab has stopped loading and is ready.
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    // The target has to be a column of the file that open_on_worker writes.
    static ModelConfig regression(const QString &name)
    {
        ModelConfig c;
        c.model_name = name;
        c.problem_type = QStringLiteral("REGRESSION");
        c.target = QStringLiteral("price");
        c.limit_to_models = QStringLiteral("lr");
        return c;
    }

    // The prediction dialog answered for a model service model of x1 and x2 whose host is
    // at host_url, its token SECRET-TOKEN.
    static std::unique_ptr<PredictDialog> service_dialog(const std::shared_ptr<WSTab> &tab, const QString &host_url)
    {
        // The dialog is never shown or accepted here. It gets an empty OnDialogOk, and the test
        // passes the filled dialog to the tab's own methods instead.
        auto d = std::make_unique<PredictDialog>(nullptr, tab->wsm_ptr, 1, tab->wsm_ptr->ws.df.columns(),
                                                 PredictDialog::OnDialogOk{}, std::nullopt);
        // On a combo box that is not editable, setCurrentText changes nothing when no entry
        // matches, so this text has to equal the entry's exactly.
        d->ui->model_location_combo->setCurrentText(QStringLiteral("Model Service (API)"));
        QJsonArray inputs;
        for (const char *n : {"x1", "x2"})
            inputs.append(QJsonObject{{"name", n}, {"type", "double"}});
        ModelConfig c;
        c.model_name = QStringLiteral("Prices");
        c.target = QStringLiteral("price");
        c.problem_type = QStringLiteral("REGRESSION");
        // The signature is JSON inside JSON: "inputs" holds a string, not an array. That string
        // reads [{"name":"x1","type":"double"},{"name":"x2","type":"double"}], and its quotes are
        // escaped in the outer object.
        c.model_signature_json = QString::fromUtf8(QJsonDocument(QJsonObject{
            {"inputs", QString::fromUtf8(QJsonDocument(inputs).toJson(QJsonDocument::Compact))}}).toJson(QJsonDocument::Compact));
        d->_display_model(c);
        auto region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-eu"));
        region->k8s_config.host_url = host_url;
        // emplace builds a new selection state in place of any earlier one, so the token is set
        // afterwards, on the state that stays.
        d->model_selection_state.emplace(ModelSelectionState::Args{
            .region = region, .model_meta = velmoracore::ModelMeta{"m1", "prices-model", {"team"}}});
        d->model_selection_state->set_token(QStringLiteral("SECRET-TOKEN"));
        return d;
    }

    // Takes the entry count read before an action and returns what was added since. With 5 entries
    // before and 7 now it returns those at index 5 and 6; with nothing added it returns an empty
    // list.
    static QList<velmoracore::Activity> entries_after(const WSTab &tab, qsizetype from)
    {
        return tab.wsm_ptr->ws.activity_log.entries().mid(from);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Both settings are made before the worker and the fixture start, so that they are in
        // place for whatever is constructed from then on.
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        // An empty string means the worker started; otherwise the text becomes the failure
        // message. A failure in initTestCase keeps Qt Test from running the test functions.
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        fx.start();
        // Set to zero so that a test does not sit through a pause between checks; the connection
        // error test alone needs several checks in a row.
        AppDef::CHECK_IF_MODEL_COMPLETED_SEC = 0;
    }
    void cleanupTestCase() { velmoracore::cloud_manager_glbl().stop_local_worker(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void followed_to_the_result_dialog()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        QList<int> progress;
        QTimer poll;
        // Samples the bar every 5 ms while it is visible, so a value left in a hidden bar is not
        // recorded. A value equal to the last one is skipped: samples 3, 3, 20, 20, 55 are stored
        // as 3, 20, 55. A fall would still be recorded and fail the order check below.
        connect(&poll, &QTimer::timeout, &poll, [&] {
            if (tab->ui->progress_bar->isVisible() && (progress.isEmpty() || progress.last() != tab->ui->progress_bar->value()))
                progress << tab->ui->progress_bar->value();
        });
        poll.start(5);
        int notices = 0;
        QObject listening; // ends the connection with the test
        // The status bar outlives this test and the lambda refers to a local counter, so the
        // connection is tied to a local context object. messageChanged also fires with an empty
        // text when a message is cleared, which the prefix test leaves out.
        connect(fx.win->statusbar, &QStatusBar::messageChanged, &listening, [&](const QString &m) {
            notices += m.startsWith(QStringLiteral("Building AI model:")) ? 1 : 0;
        });
        ModalBoxDriver boxes;
        // The answer is queued before the build starts, since the dialog is modal and opens while
        // the test is waiting. Its removal from the queue is also the signal that the result
        // dialog appeared.
        boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::ModelResultDialog")));
        tab->_starting_long_running_node_task();
        // The config has to be set before the next line, which dereferences it.
        tab->active_model_build_task_model_config = regression(QStringLiteral("Prices"));
        tab->_start_create_and_check_model_thread(*tab->active_model_build_task_model_config);
        // Checked before the event loop runs again, so the tab must already be busy when the start
        // call returns.
        QVERIFY(!tab->ready());
        QVERIFY(QTest::qWaitFor([&] { return boxes.pending_dialog_actions() == 0; }, velmora_test::wait_ms()));
        // There is no further wait: the tab has to be ready again, with the bar hidden, by the
        // time the dialog has been answered.
        QVERIFY(tab->ready());
        QVERIFY(!tab->building_model);
        QVERIFY(!tab->ui->progress_bar->isVisible());
        QVERIFY(tab->keep_heart_beat_on);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.first(), 3);
        // Equal neighbours are allowed by the comparison; only a step backwards fails.
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY2(progress[i] >= progress[i - 1], qPrintable(QString::number(progress[i])));
        // Reading the same part of the log twice would append the line again and make the count 2.
        QCOMPARE(tab->active_model_build_task_build_log.count(QStringLiteral("Started building model Prices")), 1);
        QCOMPARE(tab->active_model_build_task_build_log.count(QStringLiteral("Model built on CPU")), 1);
        QCOMPARE(notices, 1);
        QCOMPARE(tab->active_model_build_task_model_config->state, ModelConfig::STATE_COMPLETED);
        QVERIFY(tab->active_model_build_task_model_config->score);
        QCOMPARE(tab->wsm_ptr->ws.activity_log.entries().last().text, QStringLiteral("Completed creating model"));
    }

    // The follow-ups ticked in the result dialog: registration (found by models:/<name>/latest),
    // a prediction at once adding "predicted price", the MLflow run page requested at once.
    void follow_ups_after_the_build()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        struct Page {
            QString service, name, suffix;
            int delay;
        };
        QList<Page> pages;
        // Declared after the list the lambda writes to, so it is destroyed first and the
        // connection ends while the list still exists.
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            &ctx, [&](const QString &svc, const velmoracore::CloudNodePtr &, const QString &name, const QString &suffix,
                      const QString &, int delay) { pages << Page{svc, name, suffix, delay}; });
        ModalBoxDriver boxes;
        // The callback ticks the boxes before the dialog is accepted. A box that is not found is
        // skipped here and shows up later: without predict_now_check, for example, the wait for
        // the "predicted price" column runs out.
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::ModelResultDialog"), [](QDialog *d) {
            for (const char *name : {"mlflow_register_model_check", "predict_now_check", "mlflow_check"})
                if (auto *c = d->findChild<QCheckBox *>(QLatin1String(name)))
                    c->setChecked(true);
        }));
        ModelConfig conf = regression(QStringLiteral("Follow"));
        // The run page and its ids checked below depend on the build being logged as an
        // experiment.
        conf.log_experiments = true;
        tab->_starting_long_running_node_task();
        // Unlike in the first test, the config is passed only to this call; the tab has to store
        // it itself, as the checks below read it back from the tab.
        tab->_start_create_and_check_model_thread(conf);
        QVERIFY(QTest::qWaitFor([&] { return boxes.pending_dialog_actions() == 0; }, velmora_test::wait_ms()));
        // The prediction ran on the worker and its rows came back.
        QVERIFY(QTest::qWaitFor([&] { return tab->wsm_ptr->ws.df.columns().contains(QStringLiteral("predicted price")); },
                                velmora_test::wait_ms()));
        const ModelConfig &built = *tab->active_model_build_task_model_config;
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages[0].service, QStringLiteral("mlflow"));
        // The ids are created during the build, so the expected address is put together from the
        // built config. Ids 4 and ab would give /#/experiments/4/runs/ab.
        QCOMPARE(pages[0].suffix, QStringLiteral("/#/experiments/") + *built.log_exp_id + QStringLiteral("/runs/") +
                                      *built.log_exp_full_final_run_id);
        QCOMPARE(pages[0].delay, 0);
        velmoracore::GetModelMetaRequest meta;
        meta.model_uri = QStringLiteral("models:/Follow/latest");
        // Registration may finish later than the prediction, so the request is repeated until the
        // model is found or the time is up.
        QVERIFY(QTest::qWaitFor([&] {
            return velmoracore::api_manager_glbl().get_response(tab->wsm_ptr->webs_client, meta)->op_result.success;
        }, velmora_test::wait_ms()));
    }

    // A model service prediction on a worksheet bound to the worker runs there: the host gets
    // the token with that run, the worker keeps no copy of it (its step list, its log, its
    // files), the tab keeps it in memory for a replay, and the activity entry follows the
    // worker's outcome: success, then an error for a run the host refuses.
    void predict_api_on_the_worker()
    {
        // Atomic so that the handler may run on another thread than the test that sets it, and
        // declared before the host so that it outlives it.
        std::atomic<bool> refuse{false};
        velmoratest::ScriptedHttpServer host;
        host.set_handler([&refuse](const velmoratest::RecordedRequest &r) -> std::optional<velmoratest::ScriptedResponse> {
            // A missing or wrong token gets the same 401 as a refused run, so a lost token makes
            // the prediction fail instead of passing unnoticed.
            if (refuse || r.header("authorization") != "Bearer SECRET-TOKEN")
                return velmoratest::ScriptedResponse::json(401, QByteArray("{}"));
            QJsonArray p;
            // One value is returned for each row in the request, so the answer fits however the
            // rows are split over requests.
            for (qsizetype i = 0, n = r.json().object().value("data").toArray().size(); i < n; ++i)
                p.append(2.5);
            return velmoratest::ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"predictions", p}}));
        });
        auto tab = open_on_worker();
        QVERIFY(tab);
        ModalBoxDriver boxes;
        auto d = service_dialog(tab, host.url_text());
        const QString column = d->new_column_name();
        // This step is built only to learn its type and the text expected in the activity entry;
        // the run itself starts from the dialog below.
        const std::optional<velmoracore::Step> step = tab->_predict_step_from_dialog(*d);
        QVERIFY(step && step->step_type == velmoracore::StepType::PREDICT_API);
        const QString entry = step->get_friendly_name();
        qsizetype before = tab->wsm_ptr->ws.activity_log.entries().size();
        tab->_on_predict_dialog_ok(*d);
        QVERIFY(QTest::qWaitFor([&] { return tab->ready() && tab->wsm_ptr->ws.df.columns().contains(column); }, velmora_test::wait_ms()));
        QCOMPARE(tab->wsm_ptr->ws.df.column(column).cell_variant(0).toDouble(), 2.5);
        // The number of requests is left open, but each one recorded has to carry the token.
        QVERIFY(host.request_count() >= 1);
        for (const auto &r : host.requests())
            QCOMPARE(r.header("authorization"), QByteArray("Bearer SECRET-TOKEN"));
        QList<velmoracore::Activity> got = entries_after(*tab, before);
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.first().text, entry);
        QCOMPARE(got.first().state, velmoracore::Activity::State::SUCCESS);
        QCOMPARE(boxes.count(), 0);

        // The tab's list, replaced by the worker's, has the token back in memory.
        const velmoracore::Step &kept = tab->wsm_ptr->ws.step_list.last();
        // This refers into the step list, so it is read only here, before later steps change that
        // list.
        QCOMPARE(kept.step_type, velmoracore::StepType::PREDICT_API);
        QCOMPARE(kept.step_params.value(velmoracore::StepParam::PREDICT_API_TOKEN).toString(), QStringLiteral("SECRET-TOKEN"));
        // The worker holds none.
        auto &api = velmoracore::api_manager_glbl();
        const auto state = api.get_response(tab->wsm_ptr->webs_client, velmoracore::GetWSStateRequest());
        const auto *ws_state = dynamic_cast<const velmoracore::GetWSStateResponse *>(state.get());
        QVERIFY(ws_state);
        // The step's address has to be present first; otherwise an empty step list would pass the
        // token check on the next line for the wrong reason. The log is likewise required to be
        // non-empty before it is searched.
        QVERIFY(QJsonDocument::fromVariant(ws_state->step_dict_list).toJson().contains("PREDICT_API_URL"));
        QVERIFY(!QJsonDocument::fromVariant(ws_state->step_dict_list).toJson().contains("SECRET-TOKEN"));
        velmoracore::ViewLogsRequest logs;
        logs.log_worker_id = 0;
        const auto log_answer = api.get_response(tab->wsm_ptr->webs_client, logs);
        const auto *log_text = dynamic_cast<const velmoracore::ViewLogsResponse *>(log_answer.get());
        QVERIFY(log_text && !log_text->logs.isEmpty());
        QVERIFY(!log_text->logs.contains("SECRET-TOKEN"));
        // Hidden files and subfolders are included, so the search covers whatever the worker has
        // left under its home folder.
        QDirIterator files(velmoracore::CoreDef::NODE_HOME_PATH(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile f(files.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains("SECRET-TOKEN"), qPrintable(f.fileName()));
        }

        // A replay from the tab's list (undo of a later step) carries the token again.
        tab->_run_step(velmoracore::Step(velmoracore::StepType::DELETE_COLUMNS,
                                         {{velmoracore::StepParam::COLUMN_LIST, QStringList{"x2"}}}));
        QVERIFY(QTest::qWaitFor([&] { return tab->ready() && !tab->wsm_ptr->ws.df.columns().contains("x2"); }, velmora_test::wait_ms()));
        // Counted after the deletion has finished, so any higher number comes from the undo. If
        // the host had been asked once by now, the replay has to bring the count to at least 2.
        const int asked = host.request_count();
        tab->on_undo();
        QVERIFY(QTest::qWaitFor([&] {
            return tab->ready() && host.request_count() > asked && tab->wsm_ptr->ws.df.columns().contains("x2");
        }, velmora_test::wait_ms()));
        // The undo restores x2 by running the remaining steps again, and the prediction column has
        // to survive that.
        QVERIFY(tab->wsm_ptr->ws.df.columns().contains(column));
        QCOMPARE(host.requests().last().header("authorization"), QByteArray("Bearer SECRET-TOKEN"));
        QCOMPARE(boxes.count(), 0);

        // A run the host refuses ends as an error entry, written when the worker's run ended.
        refuse = true;
        // The count is taken afresh so that the entries of the successful run are left out of the
        // checks below.
        before = tab->wsm_ptr->ws.activity_log.entries().size();
        tab->_on_predict_dialog_ok(*d);
        QVERIFY(QTest::qWaitFor([&] { return !entries_after(*tab, before).isEmpty() && tab->ready(); }, velmora_test::wait_ms()));
        got = entries_after(*tab, before);
        QCOMPARE(got.first().text, entry);
        QCOMPARE(got.first().state, velmoracore::Activity::State::ERROR);
        // No entry of the refused run may claim success, not even one written after the error.
        for (const auto &e : got)
            QVERIFY(e.state != velmoracore::Activity::State::SUCCESS);
        // The count was still 0 just before the refusal, so a box counted here belongs to the
        // refused run.
        QVERIFY(boxes.count() >= 1);
    }

    // The worker stops answering: the checks fail with connection errors; the limit is tolerated,
    // the next one gives up with the "Connection error" box and the tab is left ready.
    void connection_errors_give_up()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        ModalBoxDriver boxes;
        // The first answer moves the bar before the next status request is made: the connection
        // is swapped there, so no check reaches the worker after it, however fast the build ends.
        auto closed = std::make_shared<velmoracore::WebsClient>(tab->wsm_ptr->node);
        // Closed before it is put to use, so each check made through it fails at once as a
        // connection error.
        closed->close();
        bool swapped = false;
        // reset() puts the value below the minimum, so the first progress set afterwards is a
        // change and emits valueChanged even if it equals the value shown before. It comes before
        // the connect, so it cannot trigger the swap itself.
        tab->ui->progress_bar->reset();
        connect(
            tab->ui->progress_bar, &QProgressBar::valueChanged, this,
            [&] {
                // Runs directly inside the call that moves the bar, so the tab already holds the
                // closed client when that call returns. The connection is single-shot because the
                // lambda refers to locals of this test while its context object lives on.
                tab->wsm_ptr->webs_client = closed;
                swapped = true;
            },
            Qt::SingleShotConnection);
        tab->_starting_long_running_node_task();
        tab->_start_create_and_check_model_thread(regression(QStringLiteral("Broken")));
        // Waiting for the swap first proves that the build got an answer from the worker before
        // the errors began.
        QVERIFY(QTest::qWaitFor([&] { return swapped; }, velmora_test::wait_ms()));
        QVERIFY(QTest::qWaitFor([&] { return tab->ready() && !tab->building_model; }, velmora_test::wait_ms()));
        // The counter includes the error that exceeds the limit: a limit of 5 would give 6 here.
        QCOMPARE(tab->model_build_carry.subsequent_webs_error_count,
                 AppDefModel::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED + 1);
        // The tolerated errors stay silent; only giving up shows a box, and only one.
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Connection error"));
        QVERIFY(!tab->ui->progress_bar->isVisible());
        QVERIFY(tab->keep_heart_beat_on);
    }
};

// The class is declared in a .cpp file, so the moc output has to be included below it for its
// Q_OBJECT code to be compiled.
QTEST_MAIN(TstSheetPaneModelWorker)
#include "tst_sheet_pane_model_worker.moc"
