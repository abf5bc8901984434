// The worksheet's Model command on the real local Cloud Worker: the build's configuration
// from the dialog's answers, the start of a build, the status branch with the log in the
// notebook and abort, and the time-sample detour back to the build dialog.
#include "sheet_pane_fixture.h"

#include "app/event_hub/signal_registry.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/secret_setting.h"
#include "core/base/secret_store.h"
#include "core/cloud/api/api_json.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/os/os_helper.h"
#include "forms/automl_form/automl_form.h"
#include "forms/training_outcome_form/training_outcome_form.h"
#include "modeling/modeling_prompts/build_model_dialog.h"
#include "modeling/modeling_prompts/model_result_dialog.h"
#include "modeling/modeling_prompts/model_status_dialog.h"
#include "support/slow_secret_store.h"
#include "support/worker_fixture.h"
#include "worksheet/prep_prompts/time_sample_dialog.h"
#include "worksheet/sheet_pane_jobs/future_action.h"
#include "support/test_waits.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>
#include <QUrl>

using namespace velmora;
using namespace velmora::test;
using velmoracore::ModelConfig;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

// Lets configuration_data() have the model objective as a table column, since QtTest stores cells
// as QVariants.
Q_DECLARE_METATYPE(velmora::ModelOption)

namespace {

// Asks the worker service for the ids of its worker processes through a client of the caller's
// choice. No answer, or one of another type, gives an empty list, so the abort test first checks
// that the id is present and later that it has gone.
QList<int> worker_ids(const velmoracore::WebsClientPtr &observer)
{
    auto resp = velmoracore::api_manager_glbl().get_response(observer, velmoracore::GetSystemStatRequest(), 30000);
    auto stat = std::dynamic_pointer_cast<velmoracore::GetSystemStatResponse>(resp);
    return stat ? stat->worker_id_list : QList<int>{};
}

// Selects an entry by its data, not its visible text. When the data is not in the box the
// selection stays as it was, so rows without a target can go through the same call.
void choose(QComboBox *box, const QString &data)
{
    const int i = box->findData(data);
    if (i >= 0)
        box->setCurrentIndex(i);
}

} // namespace

// The tests share a local worker service that is started once in initTestCase(), while fx is
// freshened for every test. build_status_and_abort replaces the service with one started with
// other arguments, and the tests after it run on that one.
class TstSheetPaneModelBuild : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // A worksheet on the local worker over a file of its home.
    std::shared_ptr<WSTab> open_file_on_worker(const QString &name, const QByteArray &bytes)
    {
        // The file goes into the worker's home because the worker, not the test, reads it through
        // NodeFileConnConf.
        QDir().mkpath(velmoracore::CoreDef::NODE_HOME_PATH());
        const QString path = QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(name + QStringLiteral(".csv"));
        QFile f(path);
        // A short write counts as a failure as well: a cut-off CSV would open and then give wrong
        // row counts later.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return nullptr;
        // Closed before the tab opens, so the worker finds all the bytes on disk and not part of
        // them in a buffer.
        f.close();
        auto node = velmoracore::cloud_manager_glbl().local_node();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), name, node));
        // The cast gives null when the created tab is no worksheet. open() has to succeed before
        // the tab is added to the manager.
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        // Loading goes on after open() returns. The wait spins the event loop until the loading
        // flag is down and the tab accepts commands; a timeout gives null, which the callers
        // report.
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    std::shared_ptr<WSTab> open_on_worker()
    {
        // 120 rows over 30 days, i / 4 giving each day four rows, so the date column is not
        // unique. The price is exactly 3 * x1 - 2 * x2: row 15 has x1 = 2, x2 = 1 and price 4 on
        // 2024-01-04. A linear model can learn it.
        QByteArray csv = "day,x1,x2,price\n";
        for (int i = 0; i < 120; ++i)
            csv += QStringLiteral("2024-01-%1").arg(1 + i / 4, 2, 10, QLatin1Char('0')).toUtf8() + ',' +
                   QByteArray::number(i % 13) + ',' + QByteArray::number(i % 7) + ',' +
                   QByteArray::number(3 * (i % 13) - 2 * (i % 7)) + '\n';
        auto tab = open_file_on_worker(QStringLiteral("prices"), csv);
        if (!tab)
            return nullptr;
        // The day column may arrive as text. The time-series tests need a date type, so it is
        // converted by a step in that case and left alone otherwise.
        if (!tab->wsm_ptr->ws.df.dtypes().value(0).contains(QLatin1String("date"))) {
            tab->_run_step(Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("day")},
                                                              {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}));
            // Both conditions are needed: the tab must accept commands and the step run must be
            // over before the caller touches the frame.
            if (!QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms()))
                return nullptr;
        }
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        // The local region is enabled before the worker starts and before refresh_regions(), so
        // the refresh finds it.
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        // The start returns the reason of a failure as text; an empty string means that it is
        // running.
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        fx.start();
        CloudAppManagerFactory::get_singleton().refresh_regions();
        AppDef::CHECK_IF_MODEL_COMPLETED_SEC = 0;
        // Known in memory from the start, so a build with logging gets its address without a read
        // of the secret store. tracking_address_read_by_the_build_task changes this value and sets
        // it back at its end.
        velmoracore::core_conf_glbl().mlflow__db_conn_str = QStringLiteral("sqlite:///m.db");
        velmoracore::core_conf_glbl().mlflow__artifacts_uri = QStringLiteral("file:///art");
    }
    // The worker outlives the single tests and is stopped once, after the last of them.
    void cleanupTestCase() { velmoracore::cloud_manager_glbl().stop_local_worker(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void configuration_data()
    {
        QTest::addColumn<ModelOption>("option");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("logging");
        QTest::addColumn<bool>("excel");
        QTest::addColumn<bool>("time_sample_step");
        // model_name | target | time_feature | time_frequency | num_clusters | log_exp_name | excel rows
        QTest::addColumn<QStringList>("expected");
        // Marks an optional that is not set. configuration() writes the same sign, so unset and
        // empty values stay different in the comparison.
        const QString none = QStringLiteral("-");
        // With an empty name the model is called after its target, "price" giving "price
        // prediction", and the experiment takes the model's name.
        QTest::newRow("prediction, default name, logging")
            << ModelOption::PREDICT_OBJECTIVE << "price" << "" << true << false << false
            << QStringList{"price prediction", "price", none, none, none, "price prediction", none};
        QTest::newRow("prediction, own name, Excel")
            << ModelOption::PREDICT_OBJECTIVE << "price" << "Mine" << false << true << false
            << QStringList{"Mine", "price", none, none, none, none, "1000"};
        // Two TIME_SAMPLE steps are listed, first D and then W, and the configuration takes the
        // frequency D of the earlier one.
        QTest::newRow("time series with a time sample")
            << ModelOption::TIME_SERIES << "price" << "" << false << false << true
            << QStringList{"price prediction", "price", "day", "D", none, none, none};
        QTest::newRow("time series without one")
            << ModelOption::TIME_SERIES << "price" << "" << false << false << false
            << QStringList{"price prediction", "price", "day", none, none, none, none};
        QTest::newRow("anomaly detection")
            << ModelOption::ANOMALY << "" << "" << false << false << false
            << QStringList{"Anomaly Detection", none, none, none, none, none, none};
        // The test does not touch the number of clusters, so 4 is what the dialog offers by
        // itself.
        QTest::newRow("clustering")
            << ModelOption::CLUSTERING << "" << "" << true << false << false
            << QStringList{"Clustering", none, none, none, "4", "Clustering", none};
    }
    void configuration()
    {
        QFETCH(ModelOption, option);
        QFETCH(QString, target);
        QFETCH(QString, name);
        QFETCH(bool, logging);
        QFETCH(bool, excel);
        QFETCH(bool, time_sample_step);
        QFETCH(QStringList, expected);
        auto tab = open_on_worker();
        QVERIFY(tab);
        if (time_sample_step) {
            // The steps are appended to the list without being run. The frame keeps its 120 rows,
            // which the sample size below relies on, and only the configuration sees the steps.
            for (const char *freq : {"D", "W"})
                tab->wsm_ptr->ws.step_list.append(Step(StepType::TIME_SAMPLE, {{StepParam::TIME_SAMPLE_DATE_COL, "day"},
                                                                               {StepParam::TIME_SAMPLE_FREQUENCY, freq}}));
        }
        ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)}); // the non-unique date question, if asked
        // The dialog is not run: its widgets are set directly, and _model_config_from_dialog()
        // reads them as it would after OK.
        BuildModelDialog d(fx.win.get(), *tab->wsm_ptr, tab->tab_name(), option);
        auto &ui = *d.ui;
        choose(ui.target_combo, target);
        choose(ui.date_column_combo, QStringLiteral("day"));
        ui.model_name_edit->setText(name);
        ui.log_exp_check->setChecked(logging);
        // Emptied so that the experiment's name has to come from the model's name.
        ui.log_exp_name_edit->clear();
        ui.build_excel_check->setChecked(excel);
        // The row count is filled in for all rows of the table but may reach the configuration
        // only with the Excel box ticked. The other rows expect it to be unset.
        ui.excel_rows_edit->setText(QStringLiteral("1000"));
        // Ticked on purpose: the check on use_gpu below shows that the answer is dropped for a
        // worker that cannot use it.
        ui.use_gpu_check->setChecked(true);
        ui.fairness_features_edit->clear();
        const std::optional<ModelConfig> c = tab->_model_config_from_dialog(d);
        QVERIFY(c);
        auto text = [](const std::optional<QString> &v) { return v.value_or(QStringLiteral("-")); };
        const QStringList got{c->model_name, text(c->target), text(c->time_feature), text(c->time_frequency),
                              c->num_clusters ? QString::number(*c->num_clusters) : QStringLiteral("-"),
                              text(c->log_exp_name),
                              c->excel_rows_to_export ? QString::number(*c->excel_rows_to_export) : QStringLiteral("-")};
        QCOMPARE(got, expected);
        QCOMPARE(c->build_for_excel, excel);
        // The Excel build and the full build exclude each other: one box decides both flags.
        QCOMPARE(c->build_full_fledged, !excel);
        QCOMPARE(c->log_experiments, logging);
        // The address is already in memory here, so it goes straight into the configuration. When
        // it still has to be read it stays unset at this point and the build's task fills it in.
        QCOMPARE(c->log_db_conn_str.has_value(), logging);
        QCOMPARE(c->log_artifacts_url.value_or(QString()), logging ? QStringLiteral("file:///art") : QString());
        QVERIFY(!c->use_gpu); // the local worker is no image worker
        QVERIFY(!c->model_desc);
        QCOMPARE(c->sensitive_features, QString());
        QCOMPARE(c->node_name, tab->node->name);
        QCOMPARE(c->node_instance_id, tab->node->instance_id);
        QCOMPARE(c->user_name, velmoracore::OSHelper::get_current_user_name());
        // All 120 rows of the file: the table is used whole, not reduced to a sample.
        QCOMPARE(c->re_sample_size, 120);
        QCOMPARE(c->problem_type.isEmpty(), false);
    }

    // No target: a user error and nothing changes on the tab.
    void no_target_is_refused()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        ModalBoxDriver boxes;
        tab->build_dialog_runner = [](BuildModelDialog &d) {
            // Entry 0 of the box stands for no column. The runner still returns true, so the
            // refusal has to come from the tab after the dialog was accepted.
            d.ui->target_combo->setCurrentIndex(0);
            return true;
        };
        tab->_on_model();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please select target column."));
        QVERIFY(tab->ready());
        // The refusal comes before any state of a build is set: no configuration, no build step,
        // and the heartbeat stays on. A build that starts turns it off, as the next test checks.
        QVERIFY(!tab->active_model_build_task_model_config);
        QVERIFY(!tab->wsm_ptr->ws.build_model_step);
        QVERIFY(tab->keep_heart_beat_on);
    }

    // A build starts; while it runs the command shows its status; the log opens in the
    // notebook; closing changes nothing; abort ends the worksheet's worker process.
    void build_status_and_abort()
    {
        // The worker holds the build until it is aborted, so the abort meets it running
        // whatever the machine's speed (a fast build ended before it could be aborted).
        velmoracore::cloud_manager_glbl().stop_local_worker();
        // The old service has to be stopped first, since the hold is an argument given to a new
        // one.
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker({QStringLiteral("--hold-model-builds"), QStringLiteral("1")});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        auto tab = open_on_worker();
        QVERIFY(tab);
        ModalBoxDriver boxes;
        int build_dialogs = 0;
        // The limit names a single model to keep the build short, and logging is off so that no
        // tracking store is involved.
        tab->build_dialog_runner = [&](BuildModelDialog &d) {
            ++build_dialogs;
            choose(d.ui->target_combo, QStringLiteral("price"));
            d.ui->model_name_edit->setText(QStringLiteral("Prices"));
            d.ui->limit_models_edit->setText(QStringLiteral("lr"));
            d.ui->log_exp_check->setChecked(false);
            return true;
        };
        // Returns once the build is under way, without waiting for the worker. The checks up to
        // the wait below look at the state set by the call itself.
        tab->_on_model();
        QCOMPARE(build_dialogs, 1);
        QVERIFY(!tab->ready());
        // The tab is busy, but the Model command stays enabled because it is the way to the status
        // dialog and to abort. Predict is disabled like the commands that need a ready tab.
        QCOMPARE(enabled_actions(*tab).contains(QStringLiteral("model")), true);
        QCOMPARE(enabled_actions(*tab).contains(QStringLiteral("predict")), false);
        QVERIFY(!tab->keep_heart_beat_on);
        QVERIFY(tab->model_build_start_time);
        QCOMPARE(tab->wsm_ptr->ws.activity_log.entries().last().text, QStringLiteral("Creating model"));
        const auto &step = tab->wsm_ptr->ws.build_model_step;
        QVERIFY(step);
        QCOMPARE(step->step_type, StepType::NODE_MODEL_BUILD);
        // The step carries the configuration in its JSON form, so the tab's copy is converted the
        // same way. The comparison comes before the event loop runs, because version_name arrives
        // in the tab's copy later.
        QCOMPARE(step->step_params.value(StepParam::MODEL_CONF).toMap(),
                 velmoracore::api_json::to_jv(*tab->active_model_build_task_model_config).toObject().toVariantMap());
        // The worker answers: the build runs.
        QVERIFY2(QTest::qWaitFor([&] { return tab->building_model; }, velmora_test::wait_ms()),
                 qPrintable(boxes.last().title + ": " + boxes.last().text + " / " + boxes.last().detailed_text));
        // The version can arrive after building_model is set. The log's address contains it, so
        // the test waits before asking for the log.
        QVERIFY(QTest::qWaitFor([&] { return tab->active_model_build_task_model_config->version_name.has_value(); }, velmora_test::wait_ms()));

        QList<QString> pages;
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            &ctx, [&](const QString &, const velmoracore::CloudNodePtr &, const QString &, const QString &suffix,
                      const QString &, int) { pages << suffix; });
        int status_dialogs = 0;
        // Returning false is closing the dialog without a choice. Now that building_model is true,
        // the same command leads here and the count of build dialogs stays at 1.
        tab->status_dialog_runner = [&](ModelStatusDialog &) {
            ++status_dialogs;
            return false; // closed
        };
        tab->_on_model();
        QCOMPARE(status_dialogs, 1);
        QCOMPARE(build_dialogs, 1);
        QVERIFY(pages.isEmpty());
        // Looking at the status and closing it leaves the build running.
        QVERIFY(tab->building_model);

        tab->status_dialog_runner = [&](ModelStatusDialog &d) {
            d.open_log_folder_requested = true;
            return true;
        };
        tab->_on_model();
        const ModelConfig &mc = *tab->active_model_build_task_model_config;
        // Same form as the build-log address of a finished model: /lab/tree/models, the short
        // name, the version, then logs/build.log. Short name and version come from the tab's
        // configuration, not from the text typed into the dialog.
        QCOMPARE(pages, QList<QString>{QStringLiteral("/lab/tree/models/") + *mc.short_model_name + '/' + *mc.version_name +
                                       QStringLiteral("/logs/build.log")});
        // The address names the file the worker's build writes.
        const QString log_file = *mc.model_dir + QStringLiteral("/logs/build.log");
        // The worker is on this machine, so model_dir can be checked directly. The log may be
        // written a little after the build is announced, hence the wait.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(log_file); }, velmora_test::wait_ms()));

        QVERIFY(tab->building_model);
        // Taken before the abort, while the tab still has the client of the worker process that is
        // to end.
        const int id = tab->wsm_ptr->webs_client->worker_id;
        // The observer has a worker process of its own, so it can still ask for the list once the
        // aborted one has gone.
        auto [observer, observer_id, made] = velmoracore::api_manager_glbl().create_worker(tab->node);
        QVERIFY(worker_ids(observer).contains(id));
        const int old_tab_id = tab->tab_id;
        tab->status_dialog_runner = [&](ModelStatusDialog &d) {
            d.abort_requested = true;
            return true;
        };
        tab->_on_model();
        // Both outcomes count as the old tab being gone: the manager no longer knows its id, or it
        // keeps an entry of kind DELETED.
        QTRY_VERIFY_WITH_TIMEOUT(!fx.tm->get_tab(old_tab_id) || fx.tm->get_tab(old_tab_id)->kind() == TabKind::DELETED,
                                 velmora_test::wait_ms());
        // Abort does not leave the user without a worksheet: a new tab takes the old one's place,
        // and it has no build running.
        auto replacing = fx.last_ws_tab();
        QVERIFY(replacing && replacing.get() != tab.get());
        QVERIFY(!replacing->building_model);
        // The process ends some time after the tab is replaced, so its id is polled until it drops
        // out of the list.
        QTRY_VERIFY_WITH_TIMEOUT(!worker_ids(observer).contains(id), velmora_test::wait_ms());
    }

    // A three-class objective with the Excel model asked for: the model is built and its result
    // shown; only the Excel model (which needs two classes) is missing, and the message says so
    // and why, without calling the build failed.
    void three_classes_with_the_excel_model()
    {
        QByteArray csv = "x1,x2,kind\n";
        // i % 3 picks the class a, b or c and also shifts x1 by ten, so the classes lie in 0-6,
        // 10-16 and 20-26 and never overlap. Row 5 is class c with x1 = 20 + 5 = 25 and x2 = 0.
        for (int i = 0; i < 150; ++i)
            csv += QByteArray::number(i % 3 * 10 + i % 7) + ',' + QByteArray::number(i % 5) + ',' +
                   QByteArray("abc").mid(i % 3, 1) + '\n';
        auto tab = open_file_on_worker(QStringLiteral("kinds"), csv);
        QVERIFY(tab);
        tab->build_dialog_runner = [&](BuildModelDialog &d) {
            choose(d.ui->target_combo, QStringLiteral("kind"));
            d.ui->model_name_edit->setText(QStringLiteral("Kinds"));
            d.ui->limit_models_edit->setText(QStringLiteral("lr"));
            d.ui->log_exp_check->setChecked(false);
            // The one answer that matters here: the Excel model is asked for on a target with
            // three classes.
            d.ui->build_excel_check->setChecked(true);
            d.ui->excel_rows_edit->setText(QStringLiteral("100"));
            return true;
        };
        ModalBoxDriver boxes;
        QString result_summary;
        // Stays at -1 if the result dialog never opens, so that case cannot be taken for zero
        // boxes.
        int boxes_before_result = -1;
        // Runs while the result dialog is open, which is the moment to count the boxes shown
        // before it. Rejecting it then ends the command without a follow-up.
        boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::ModelResultDialog"), [&](QDialog *d) {
            boxes_before_result = boxes.count();
            result_summary = static_cast<ModelResultDialog *>(d)->ui->model_summary_label_2->text();
        }));
        tab->_on_model();
        // The pending count reaches 0 when the result dialog has been answered, which is the end
        // of the build as the user sees it. If it never comes, the last box is printed as the
        // reason.
        QVERIFY2(QTest::qWaitFor([&] { return boxes.pending_dialog_actions() == 0; }, velmora_test::wait_ms()),
                 qPrintable(boxes.last().title + ": " + boxes.last().text + " / " + boxes.last().detailed_text));
        // The message about the Excel model comes before the result, and it is the only box up to
        // then.
        QCOMPARE(boxes_before_result, 1);
        const auto box = boxes.last();
        QCOMPARE(box.title, QStringLiteral("Excel model"));
        QCOMPARE(box.text, QStringLiteral("The AI model was built, but its Excel model could not be made:\n"
                                          "The Excel model needs two classes; the objective column has 3."));
        // The wording must not suggest a lost model, so the details are searched for "failed" as
        // well as the text.
        QVERIFY2(!box.text.contains(QStringLiteral("failed")) && !box.detailed_text.contains(QStringLiteral("failed")),
                 qPrintable(box.detailed_text));
        QVERIFY2(result_summary.startsWith(QStringLiteral("<b>Accuracy</b> of the model is <b>")), qPrintable(result_summary));
        QCOMPARE(tab->wsm_ptr->ws.activity_log.entries().last().text, QStringLiteral("Completed creating model"));
        QVERIFY(tab->ready());
    }

    // A non-unique date column: the dialog asks for time sampling; after the time-sample step
    // has run, the follow-up reopens the build dialog on the time-series objective with both
    // columns.
    void time_sample_detour()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        // One entry per opening of the build dialog: its objective and the columns it was opened
        // with. The list is optional, so an opening without given columns differs from one with an
        // empty list.
        QList<std::pair<std::optional<ModelOption>, std::optional<QStringList>>> opened;
        bool reopened_after_the_run = false;
        tab->build_dialog_runner = [&](BuildModelDialog &d) {
            opened << std::make_pair(std::optional<ModelOption>(d._get_model_option()), d.selected_column_list);
            // At the second opening the sampling step must be over and the follow-up already taken
            // off the tab. A follow-up still waiting there could open the dialog again.
            if (opened.size() == 2)
                reopened_after_the_run = tab->ready() && !tab->_step_run_running && !tab->_peek_at_future_action();
            if (opened.size() == 1) {
                // The days occur four times each, so these choices bring up the question about the
                // date column, which the driver answers with Yes.
                choose(d.ui->date_column_combo, QStringLiteral("day"));
                choose(d.ui->target_combo, QStringLiteral("price"));
                return false; // rejected by the time-sampling answer
            }
            return false;
        };
        ModalBoxDriver boxes({ModalAction::press(QMessageBox::Yes)});
        QStringList time_sample_columns;
        // Starts as true, so the check for false also shows that the dialog was really looked at.
        bool visualize_checked = true;
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::TimeSampleDialog"), [&](QDialog *d) {
            auto *ts = qobject_cast<TimeSampleDialog *>(d);
            visualize_checked = ts->ui.visualize_now_check->isChecked();
            time_sample_columns = {ts->date_column_name(), ts->summary_column_name()};
        }));
        tab->_on_model(ModelOption::TIME_SERIES);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Date column is not unique"));
        // When _on_model() returns the build dialog has been opened once. The time-sample dialog
        // and the second opening come later from the event loop.
        QCOMPARE(opened.size(), 1);
        QTRY_VERIFY(boxes.pending_dialog_actions() == 0);
        QVERIFY(!visualize_checked);
        // The time-sample dialog starts with the columns chosen before: the date column to sample
        // by and the target to summarize.
        QCOMPARE(time_sample_columns, (QStringList{"day", "price"}));
        // While the sampling step is on its way the return to the build dialog is parked on the
        // tab as a future action. Its extra parameters carry the two columns, which would
        // otherwise be lost with the first dialog.
        const auto action = tab->_peek_at_future_action();
        QVERIFY(action);
        QCOMPARE(action->future_action_type, FutureActionType::MODEL_TIME_SERIES);
        QCOMPARE(action->extra_params->value(QStringLiteral("selected_column_list")).toStringList(),
                 (QStringList{"day", "price"}));
        // The step's completion takes the action and reopens the dialog. The recorded objective
        // and columns show that both survived the detour.
        QVERIFY(QTest::qWaitFor([&] { return opened.size() == 2; }, velmora_test::wait_ms()));
        QCOMPARE(opened[1].first, std::optional<ModelOption>(ModelOption::TIME_SERIES));
        QCOMPARE(opened[1].second.value_or(QStringList()), (QStringList{"day", "price"}));
        QVERIFY(reopened_after_the_run);
    }

    // A secret store that takes its time, and a tracking store this run has not read yet: the
    // build's task reads the address and sends it with the build; the UI thread never waits on
    // the store.
    void tracking_address_read_by_the_build_task()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        auto &secrets = velmoracore::secret_store_glbl();
        auto &conf = velmoracore::core_conf_glbl();
        velmoratest::SlowSecretStore store;
        // The service is replaced before the reset, so the address set in initTestCase() is
        // forgotten and the next read goes to the slow store.
        secrets.set_scripted_service(store.service());
        secrets.reset_for_tests();
        // The build really uses this address, so it has to work: a file URL of a folder in the
        // worker's home needs no server.
        const QString address =
            QUrl::fromLocalFile(QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("slow-mlruns"))).toString();
        store.put(conf.mlflow__db_conn_str.store_key(), address);
        // The saved setting holds just the marker that the value is in the store; the address
        // itself is found there under the setting's key.
        conf._save_value(QStringLiteral("mlflow"), QStringLiteral("db_conn_str"), velmoracore::SecretSetting::REFERENCE);
        ModalBoxDriver boxes;
        tab->build_dialog_runner = [&](BuildModelDialog &d) {
            choose(d.ui->target_combo, QStringLiteral("price"));
            d.ui->model_name_edit->setText(QStringLiteral("Tracked"));
            d.ui->limit_models_edit->setText(QStringLiteral("lr"));
            d.ui->log_exp_check->setChecked(true);
            return true;
        };
        tab->_on_model();
        // Checked right after the call: the build was started without waiting, and its
        // configuration has no address yet.
        QCOMPARE(secrets.main_thread_waits(), QStringList());
        QVERIFY(!tab->active_model_build_task_model_config->log_db_conn_str);
        QVERIFY2(QTest::qWaitFor([&] { return tab->building_model; }, velmora_test::wait_ms()),
                 qPrintable(boxes.last().title + ": " + boxes.last().text + " / " + boxes.last().detailed_text));
        // By the time the build runs the task has put the address it read into the tab's
        // configuration.
        QCOMPARE(tab->active_model_build_task_model_config->log_db_conn_str, std::optional<QString>(address));
        // One read serves the whole start of the build, and neither the starting call nor the
        // completion on the UI thread asked the store again.
        QCOMPARE(store.reads(), QStringList{conf.mlflow__db_conn_str.store_key()});
        QCOMPARE(secrets.main_thread_waits(), QStringList());
        QCOMPARE(store.blocked(), QStringList());

        // The build may have ended during the checks, and abort then has nothing to do. Otherwise
        // it is aborted and the old tab has to go before the store is swapped back.
        if (tab->building_model) {
            const int old_tab_id = tab->tab_id;
            tab->status_dialog_runner = [&](ModelStatusDialog &d) {
                d.abort_requested = true;
                return true;
            };
            tab->_on_model();
            QTRY_VERIFY_WITH_TIMEOUT(!fx.tm->get_tab(old_tab_id) || fx.tm->get_tab(old_tab_id)->kind() == TabKind::DELETED,
                                     velmora_test::wait_ms());
        }
        // The normal service returns before the reset, so nothing of the slow store stays known.
        // The last assignment restores the address that initTestCase() gave to all tests.
        secrets.set_scripted_service({});
        secrets.reset_for_tests();
        conf.mlflow__db_conn_str = QStringLiteral("sqlite:///m.db");
    }
};

QTEST_MAIN(TstSheetPaneModelBuild)
#include "tst_sheet_pane_model_build.moc"
