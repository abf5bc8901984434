// The worksheet's Predict command checks, the model notebook's addresses and the Excel
// workbook's arrival, without a Cloud Worker process.
#include "sheet_pane_fixture.h"

#include "app/pane_hub/test_kinds.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/secret_setting.h"
#include "core/base/secret_store.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/os/os_helper.h"
#include "forms/automl_form/automl_form.h"
#include "modeling/modeling_prompts/build_model_dialog.h"
#include "modeling/modeling_prompts/model_result_dialog.h"
#include "modeling/modeling_prompts/model_status_dialog.h"
#include "forms/training_outcome_form/training_outcome_form.h"
#include "modeling/modeling_prompts/predict_dialog.h"
#include "support/slow_secret_store.h"
#include "worksheet/sheet_pane_jobs/download_files_thread.h"
#include "support/test_waits.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QScopeGuard>
#include <QStatusBar>

using namespace velmora;
using namespace velmora::test;
using velmoracore::ModelConfig;

// QTest::addColumn and QFETCH keep table cells as QVariants, so the engine enum must be a known
// metatype before predict_offered_only_where_it_runs can have it as a column.
Q_DECLARE_METATYPE(velmoracore::VMREng)

namespace {

// One emission of the open-page signal as notebook_address records it. The node and the trailing
// int of the signal are dropped because the test does not compare them.
struct PageRequest {
    QString service, tab_name, suffix, tool_tip;
};

// A file that is missing and a file that is empty both come back as an empty array.
// excel_workbook_arrival reads that as "none", so the files it writes must have content to be told
// apart.
QByteArray read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The slots share one SheetFixture: init() freshens it before a test and cleanup() finishes it
// afterwards. The core configuration, the secret store and the open-file handler are process-wide
// instead, so a test that changes them also has to put them back.
class TstSheetPaneModel : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // Opens the fixture's CSV, whose columns are region, units and price. The result is checked
    // with QVERIFY by the callers before use.
    std::shared_ptr<WSTab> sales_tab() { return fx.open_ready(fx.csv()); }

    // Predict looks at two things here: whether a local region exists and whether a Kubernetes
    // account is listed. Both are set before refresh_regions(), so the refresh sees the new pair.
    // With (false, false) Predict treats the user as offline, with (true, false) as online but
    // without a worker.
    void set_online(bool local_region, bool k8s)
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        velmoracore::core_conf_glbl().cloud__local_container_enabled = local_region;
        QList<velmoracore::K8sConfig> k8s_list;
        if (k8s) {
            velmoracore::K8sConfig c;
            // A loopback host, so whatever is tried with this account stays on the machine.
            c.host_url = QStringLiteral("http://127.0.0.1:9");
            c.email = QStringLiteral("a@b.c");
            k8s_list << c;
        }
        fleet.set_k8s_config_list(k8s_list);
        fleet.refresh_regions();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Must come before fx.start(), because the flag concerns what happens at construction. The
        // tests supply their own account list through set_online().
        CloudAppManager::start_account_refresh_on_construction = false;
        fx.start();
    }
    void init() { fx.fresh(); }
    // QtTest runs this after a failed test too, so a test that stopped halfway cannot leave a
    // region or an account behind for the next one.
    void cleanup()
    {
        set_online(false, false);
        fx.finish();
    }

    // Ready, online, a worker or a Kubernetes account; then the dialog over the frame's columns.
    void predict_checks()
    {
        auto tab = sales_tab();
        QVERIFY(tab);
        int dialogs = 0;
        QStringList columns;
        // Optional, so that a dialog without an address can be told from one with an empty
        // address.
        std::optional<QString> tracking;
        // Takes the place of running the dialog: it counts the call and copies out what the dialog
        // was given. The count is how the refusals below are shown to come before the dialog.
        tab->predict_dialog_runner = [&](PredictDialog &d) {
            ++dialogs;
            columns = d.arr_all_columns;
            tracking = d.mlflow_tracking_uri;
        };
        {
            // Every refusal has a block of its own, so its driver counts just the boxes of that
            // one call and is gone before the next driver is made.
            ModalBoxDriver boxes;
            tab->set_ready(false);
            tab->on_predict();
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, QStringLiteral("Worksheet is busy.."));
            tab->set_ready(true);
        }
        {
            // Being offline raises a question rather than a plain message. No declines it, so the
            // command ends there.
            ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
            set_online(false, false);
            tab->on_predict();
            QCOMPARE(boxes.count(), 1);
            QVERIFY(boxes.last().text.startsWith(QStringLiteral("You need to be online")));
        }
        {
            ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
            // A local region is enough to pass the online check but not to predict: the next
            // question asks for a Cloud Worker.
            set_online(true, false);
            tab->on_predict();
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker required"));
        }
        QCOMPARE(dialogs, 0);
        // Assigned in memory, so the address is known at once and the dialog can open within the
        // on_predict() call. mlflow_address_never_waited_for covers an address that still has to
        // be read.
        velmoracore::core_conf_glbl().mlflow__db_conn_str = QStringLiteral("sqlite:////tmp/mlflow.db");
        set_online(true, true);
        {
            // On an engine that splits the frame no prediction runs: told at once, no dialog to fill in.
            tab->wsm()->node = std::make_shared<velmoracore::LocalTestCloudNode>();
            // The engine counts only together with a node, which is why a test node is set first.
            // A new driver per engine keeps the expected count at one box in both rounds.
            for (const auto eng : {velmoracore::VMREng::DASK, velmoracore::VMREng::RAPIDS_DASK}) {
                ModalBoxDriver boxes;
                tab->wsm()->node_eng_conf.eng = eng;
                tab->on_predict();
                QCOMPARE(boxes.count(), 1);
                // The colon after the name pins the whole engine name: a message about a longer
                // name with the same beginning would not match.
                QVERIFY2(boxes.last().text.contains(QStringLiteral("engine ") + velmoracore::vmr_eng_name(eng) + QLatin1Char(':')),
                         qPrintable(boxes.last().text));
            }
            // Node and engine go back before the call that must succeed. With RAPIDS_DASK still
            // set it would be refused like the two before it.
            tab->wsm()->node = nullptr;
            tab->wsm()->node_eng_conf.eng = velmoracore::VMREng::AUTO;
        }
        QCOMPARE(dialogs, 0);
        // The tab is ready, a region and an account exist and the engine is AUTO, so nothing is
        // left to refuse and the dialog opens once, synchronously.
        tab->on_predict();
        QCOMPARE(dialogs, 1);
        QCOMPARE(columns, (QStringList{"region", "units", "price"}));
        QCOMPARE(tracking.value_or(QString()), QStringLiteral("sqlite:////tmp/mlflow.db"));
        // The configuration is global and fx.finish() is not relied on to reset it, so the address
        // is blanked here.
        velmoracore::core_conf_glbl().mlflow__db_conn_str = QString();
    }

    // The result dialog of a build offers a prediction only where the worksheet can run it: on
    // the engine DASK the box is unticked, greyed and says why, and OK predicts nothing.
    void predict_offered_only_where_it_runs_data()
    {
        QTest::addColumn<velmoracore::VMREng>("eng");
        QTest::addColumn<QString>("problem_type");
        QTest::addColumn<bool>("offered");
        using velmoracore::VMREng;
        QTest::newRow("dask regression") << VMREng::DASK << "REGRESSION" << false;
        QTest::newRow("dask time series") << VMREng::DASK << "TIME_SERIES" << false;
        QTest::newRow("dask clustering") << VMREng::DASK << "CLUSTERING" << false;
        // Every engine that splits the frame over a cluster, not DASK alone.
        QTest::newRow("rapids+dask regression") << VMREng::RAPIDS_DASK << "REGRESSION" << false;
        QTest::newRow("spark clustering") << VMREng::SPARK << "CLUSTERING" << false;
        // AUTO counts as an engine that can predict, next to PANDAS and RAPIDS, which keep the
        // frame whole.
        QTest::newRow("auto regression") << VMREng::AUTO << "REGRESSION" << true;
        QTest::newRow("pandas clustering") << VMREng::PANDAS << "CLUSTERING" << true;
        QTest::newRow("rapids regression") << VMREng::RAPIDS << "REGRESSION" << true;
    }
    void predict_offered_only_where_it_runs()
    {
        QFETCH(velmoracore::VMREng, eng);
        QFETCH(QString, problem_type);
        QFETCH(bool, offered);
        auto tab = sales_tab();
        QVERIFY(tab);
        auto node = std::make_shared<velmoracore::LocalTestCloudNode>();
        node->name = QStringLiteral("w1");
        tab->wsm()->node = node;
        tab->wsm()->node_eng_conf.eng = eng;
        // QVERIFY and QCOMPARE return from the function on failure, and the offered rows return
        // early. The guard clears the node on those paths too. The captured tab was declared
        // earlier and so is still alive when the guard runs.
        auto forget_node = qScopeGuard([&] { tab->wsm()->node = nullptr; });
        // The checks come after the dialog has closed, so its state is copied here while it is
        // still open.
        struct Seen {
            bool checked = false, enabled = false, visualize = false;
            QString tip, label;
        } seen;
        ModalBoxDriver boxes;
        const auto look = [&seen](QDialog *d) {
            // The class name given to push_dialog below is what this static_cast relies on: change
            // one and the other must follow.
            auto *r = static_cast<ModelResultDialog *>(d);
            seen.checked = r->ui->predict_now_check->isChecked();
            seen.enabled = r->ui->predict_now_check->isEnabled();
            seen.visualize = r->ui->visualize_now_check->isChecked();
            seen.tip = r->ui->predict_now_check->toolTip();
            // The label is found by object name and may not exist, in which case seen.label stays
            // empty. isVisibleTo(r) asks whether it would show with its dialog, so the answer does
            // not depend on the dialog being on screen.
            if (auto *l = r->findChild<QLabel *>(QStringLiteral("predict_refused_label")))
                seen.label = l->isVisibleTo(r) ? l->text() : QString();
        };
        // Where the prediction is offered it would run on the worker this test has not: no OK.
        boxes.push_dialog(offered ? DialogAction::reject(QStringLiteral("velmora::ModelResultDialog"), look)
                                  : DialogAction::accept(QStringLiteral("velmora::ModelResultDialog"), look));
        // One configuration serves all rows, so a target and a time feature are set even for
        // clustering. No model is built from it.
        ModelConfig mc;
        mc.model_name = QStringLiteral("Units");
        mc.problem_type = problem_type;
        mc.target = QStringLiteral("units");
        mc.time_feature = QStringLiteral("region");
        // Taken before the dialog, so that a step added by its OK would show as a difference at
        // the end.
        const qsizetype steps = tab->wsm()->ws.step_list.size();
        tab->_show_model_result_dialog(mc, velmoracore::model_type_get_from_str(problem_type), 12);
        // Proves that the dialog came up and was answered. Without this check the refused rows
        // could pass on the defaults of Seen, which are false as well.
        QCOMPARE(boxes.pending_dialog_actions(), 0);
        QCOMPARE(seen.checked, offered);
        QCOMPARE(seen.enabled, offered);
        if (offered) {
            QVERIFY(seen.tip.isEmpty() && seen.label.isEmpty());
            return;
        }
        // When prediction is refused the visualize box is unticked too, so OK has no follow-up
        // left to start.
        QVERIFY(!seen.visualize);
        QVERIFY2(seen.tip.contains(QStringLiteral("engine ") + velmoracore::vmr_eng_name(eng) + QLatin1Char(':')),
                 qPrintable(seen.tip));
        // The reason stands in the dialog itself in the same words as the tool tip, since a greyed
        // box is easily read without hovering over it.
        QCOMPARE(seen.label, seen.tip);
        // OK starts no prediction: no step, no refusal from the worker, no box.
        QVERIFY(tab->ready());
        QVERIFY(!tab->current_step_node_thread);
        QCOMPARE(tab->wsm()->ws.step_list.size(), steps);
        QCOMPARE(boxes.count(), 0);
    }

    // A secret store that takes its time, and a tracking address this run has not read yet:
    // Predict opens its dialog with the address once a task has read it (a second click
    // meanwhile starts nothing), and the build's configuration leaves the address to its task.
    // The UI thread never waits on the store.
    void mlflow_address_never_waited_for()
    {
        auto tab = sales_tab();
        QVERIFY(tab);
        auto &secrets = velmoracore::secret_store_glbl();
        auto &conf = velmoracore::core_conf_glbl();
        velmoratest::SlowSecretStore store;
        // The slow store is put in place first, and the reset then makes the run forget what it
        // had read. From here the address is unknown until something reads it from this store.
        secrets.set_scripted_service(store.service());
        secrets.reset_for_tests();
        const QString address = QStringLiteral("postgresql://me:Track-pw@db/mlflow");
        // The address goes into the store under the setting's own key, while the saved
        // configuration gets just the REFERENCE marker. Reading the setting therefore has to go
        // through the store.
        store.put(conf.mlflow__db_conn_str.store_key(), address);
        conf._save_value(QStringLiteral("mlflow"), QStringLiteral("db_conn_str"), velmoracore::SecretSetting::REFERENCE);
        set_online(true, true);
        int dialogs = 0;
        std::optional<QString> tracking;
        tab->predict_dialog_runner = [&](PredictDialog &d) {
            ++dialogs;
            tracking = d.mlflow_tracking_uri;
        };
        // Two clicks with no event loop between them: the second arrives while the first one's
        // read is still under way.
        tab->on_predict();
        tab->on_predict();
        // Checked before the event loop runs again. Neither click has waited on the UI thread, and
        // no dialog can be open yet because the address has not arrived.
        QCOMPARE(secrets.main_thread_waits(), QStringList());
        QCOMPARE(dialogs, 0);
        // The QTRY macro spins the event loop, which lets the reading task report back and open
        // the dialog.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs, 1, velmora_test::wait_ms());
        QCOMPARE(tracking, std::optional<QString>(address));
        // Both clicks together cost one read of the store.
        QCOMPARE(store.reads(), QStringList{conf.mlflow__db_conn_str.store_key()});
        // Known from then on: the dialog opens at once.
        tab->on_predict();
        QCOMPARE(dialogs, 2);

        // Makes the address unread again, so the configuration below is made in the same state as
        // the first click.
        secrets.reset_for_tests();
        // The dialog is never run. Its widgets are set directly and the tab turns them into a
        // configuration.
        BuildModelDialog d(fx.win.get(), *tab->wsm_ptr, tab->tab_name(), ModelOption::PREDICT_OBJECTIVE);
        d.ui->target_combo->setCurrentIndex(d.ui->target_combo->findData(QStringLiteral("units")));
        d.ui->log_exp_check->setChecked(true);
        const std::optional<ModelConfig> c = tab->_model_config_from_dialog(d);
        QVERIFY(c && c->log_experiments);
        // Logging is on and yet the address is empty: that pair tells the build's task to read the
        // address itself.
        QVERIFY(!c->log_db_conn_str);

        QCOMPARE(secrets.main_thread_waits(), QStringList());
        QCOMPARE(store.blocked(), QStringList());
        // The normal service comes back before the second reset, so nothing read from the slow
        // store stays known. Blanking the saved value then removes the reference, which would
        // otherwise point at a key of a store that no longer exists.
        secrets.set_scripted_service({});
        secrets.reset_for_tests();
        conf._save_value(QStringLiteral("mlflow"), QStringLiteral("db_conn_str"), QString());
    }

    // The status branch: closing does nothing; abort once the build has ended does nothing.
    void status_branch_without_a_running_build()
    {
        auto tab = sales_tab();
        QVERIFY(tab);
        int build_dialogs = 0, status_dialogs = 0;
        // The comma expression counts the call and returns false, as a cancelled build dialog
        // would.
        tab->build_dialog_runner = [&](BuildModelDialog &) { return ++build_dialogs, false; };
        // Set by hand: this flag alone sends _on_model() to the status dialog instead of the build
        // dialog, so no worker is needed.
        tab->building_model = true;
        bool held = false;
        tab->status_dialog_runner = [&](ModelStatusDialog &d) {
            ++status_dialogs;
            // While the dialog is open the tab's own pointer has to refer to it, and that can be
            // checked only from inside the runner.
            held = tab->model_build_status_prep_prompts.data() == &d;
            d.abort_requested = true;
            tab->building_model = false; // the build's completion came while it was open
            return true;
        };
        tab->_on_model();
        QCOMPARE(status_dialogs, 1);
        QVERIFY(held);
        QCOMPARE(build_dialogs, 0);
        // An abort that went through would replace the worksheet, as build_status_and_abort shows.
        // Here nothing is pending, the tab is ready and it is still the last worksheet tab.
        QVERIFY(!tab->_reconfigure_pending);
        QVERIFY(tab->ready());
        QCOMPARE(fx.last_ws_tab(), tab);
    }

    void notebook_address_data()
    {
        QTest::addColumn<QString>("short_name");
        QTest::addColumn<bool>("show_notebook");
        QTest::addColumn<QString>("suffix"); // empty: nothing requested
        QTest::newRow("notebook") << "churn" << true << "/doc/tree/models/churn/2024_01_02/model_notebook.ipynb";
        QTest::newRow("build log") << "churn" << false << "/lab/tree/models/churn/2024_01_02/logs/build.log";
        // The space becomes %20 and the # becomes %23. Left as it is, the # would start the
        // fragment of the address and cut off the rest of the path.
        QTest::newRow("names encoded") << "my model#1" << true << "/doc/tree/models/my%20model%231/2024_01_02/model_notebook.ipynb";
        // As a path part, ".." would lead from models back to its parent, so the name is refused
        // instead of encoded.
        QTest::newRow("a name that climbs out") << ".." << true << "";
    }
    void notebook_address()
    {
        QFETCH(QString, short_name);
        QFETCH(bool, show_notebook);
        QFETCH(QString, suffix);
        auto tab = sales_tab();
        QVERIFY(tab);
        // The request is what is checked: the tab manager answers it with a stand-in tab.
        fx.tm->creators.ext_svc = [](const ExtSvcArgs &a) -> TabPtr {
            return make_tab<velmora::test::TestOther>(velmora::test::KindKnobs{}, TabKind::EXT_SVC, a.tab_id, a.tab_name);
        };
        auto node = std::make_shared<velmoracore::LocalTestCloudNode>();
        node->name = QStringLiteral("w1");
        // The home path does not appear in the expected suffixes: they begin at models, relative
        // to the notebook server's root.
        node->home_path = QStringLiteral("/home/velmora");
        tab->node = node;
        QList<PageRequest> pages;
        // Context object for the connections. They end with it, so the lambdas, which capture
        // locals by reference, are not called once the test is over.
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            &ctx, [&](const QString &svc, const velmoracore::CloudNodePtr &, const QString &name, const QString &sfx,
                      const QString &tip, int) { pages << PageRequest{svc, name, sfx, tip}; });
        QStringList status;
        connect(fx.win->statusbar, &QStatusBar::messageChanged, &ctx, [&](const QString &m) { status << m; });

        velmoracore::LogCapture log;
        // First call without an active build configuration: there is no model to point at, so an
        // error is logged and no page is requested.
        tab->_open_model_dir_in_jupyter(show_notebook);
        QVERIFY(pages.isEmpty());
        QCOMPARE(log.count(QStringLiteral("self.active_model_build_task_model_config is none"),
                           velmoracore::LogLevel::ERROR), 1);

        // For "churn" the short name and the version make the directory models/churn/2024_01_02.
        // The flag then picks the notebook in it under /doc/tree or the build log under /lab/tree.
        ModelConfig c;
        c.short_model_name = short_name;
        c.version_name = QStringLiteral("2024_01_02");
        tab->active_model_build_task_model_config = c;
        tab->_open_model_dir_in_jupyter(show_notebook);
        // A refused name ends with a message in the status bar and still no page.
        if (suffix.isEmpty()) {
            QVERIFY(pages.isEmpty());
            QVERIFY(status.contains(velmoracore::NodePaths::NOT_OPENABLE_IN_JUPYTER_MSG));
            return;
        }
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages[0].service, QStringLiteral("jupyter_lab"));
        QCOMPARE(pages[0].tab_name, QStringLiteral("w1 notebook"));
        QCOMPARE(pages[0].suffix, suffix);
        QCOMPARE(pages[0].tool_tip, QStringLiteral("Jupyter notebook on Cloud Worker w1"));
        tab->node = nullptr;
    }

    void excel_workbook_arrival_data()
    {
        QTest::addColumn<bool>("task_ok");
        QTest::addColumn<bool>("downloaded");   // the workbook is in the download folder
        QTest::addColumn<bool>("old_file");     // a file is at the destination already
        QTest::addColumn<QString>("folder");    // destination folder under the temporary one
        QTest::addColumn<bool>("open");         // the answer to the question
        QTest::addColumn<QString>("outcome");   // "new", "old" or "none" at the destination
        QTest::newRow("new file, opened") << true << true << false << "out" << true << "new";
        QTest::newRow("replaces an old file") << true << true << true << "out" << false << "new";
        QTest::newRow("missing folders made") << true << true << false << "a/b/c" << false << "new";
        // The task reports success but the workbook is missing, so the move has nothing to move.
        // The old file must survive, which means it may not be removed before its replacement is
        // at hand.
        QTest::newRow("failed move keeps the old file") << true << false << true << "out" << false << "old";
        // A workbook is present here, yet the failed result decides: it is not moved.
        QTest::newRow("failed download touches nothing") << false << true << true << "out" << false << "old";
    }
    void excel_workbook_arrival()
    {
        QFETCH(bool, task_ok);
        QFETCH(bool, downloaded);
        QFETCH(bool, old_file);
        QFETCH(QString, folder);
        QFETCH(bool, open);
        QFETCH(QString, outcome);
        auto tab = sales_tab();
        QVERIFY(tab);
        QTemporaryDir tmp;
        const QString client_dir = tmp.filePath(QStringLiteral("dl"));
        QDir().mkpath(client_dir);
        const QString workbook = QDir(client_dir).filePath(velmoracore::CoreDef::XL_MODEL_FILE_NAME);
        // The block closes the file when it ends, so the bytes are on disk before the tab moves
        // it.
        if (downloaded) {
            QFile f(workbook);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("new");
        }
        // The folder is created here only for an old file. In the row "a/b/c" none of the three
        // levels exists and the tab has to make them.
        const QString dest = QDir(tmp.filePath(folder)).filePath(QStringLiteral("model.xlsx"));
        if (old_file) {
            QDir().mkpath(QFileInfo(dest).absolutePath());
            QFile f(dest);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        QStringList opened;
        // Records the path instead of starting a program for it.
        velmoracore::OSHelper::set_open_file_handler([&](const QString &p) { opened << p; });
        // Nothing here starts the thread. It just carries the result and the destination, which
        // travels in the local_xl_path entry, to the handler called below.
        auto *t = new DownloadFilesThread(fx.win.get(), tab->wsm_ptr, {QStringLiteral("/x")}, client_dir, QStringLiteral("/"),
                                          false, false, QVariantMap{{QStringLiteral("local_xl_path"), dest}});
        t->op_result = task_ok ? velmoracore::OPResult::ok() : velmoracore::OPResult::fail(QStringLiteral("Could not download"));
        // Set as it would be during a download, so the check after the handler shows that it is
        // cleared on failures as well.
        tab->download_xl_files_thread_is_running = true;
        ModalBoxDriver boxes({ModalAction::press(open ? QMessageBox::Yes : QMessageBox::No)});
        tab->_xl_model_download_finished(t);
        QVERIFY(!tab->download_xl_files_thread_is_running);
        const QByteArray at_dest = read(dest);
        QCOMPARE(at_dest.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(at_dest), outcome);
        QCOMPARE(boxes.count(), 1);
        if (!task_ok) {
            QVERIFY(boxes.last().text.contains(QStringLiteral("Could not download")));
        } else if (!downloaded) {
            QVERIFY(boxes.last().text.endsWith(QStringLiteral("Could not download Excel model.")));
            // The box keeps a short text for the user and puts the cause of the failed move in the
            // details.
            QVERIFY(!boxes.last().detailed_text.isEmpty());
        } else {
            QCOMPARE(boxes.last().title, QStringLiteral("Export completed"));
            QCOMPARE(boxes.last().text, QStringLiteral("Model export to model.xlsx is completed.\n\nWould you like to open "
                                                       "the file in Excel?"));
            QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
            // The workbook is moved, not copied: the download folder no longer has it.
            QVERIFY(!QFileInfo::exists(workbook));
            // Nothing is left beside the destination.
            QCOMPARE(QDir(QFileInfo(dest).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"model.xlsx"});
        }
        // The handler gets the absolute path. The two failure rows have open set to false, so they
        // also check that nothing is opened after an error.
        QCOMPARE(opened, open ? QStringList{QFileInfo(dest).absoluteFilePath()} : QStringList{});
        // The handler refers to the local list opened, so it must be taken out before the list
        // goes away.
        velmoracore::OSHelper::set_open_file_handler({});
    }
};

// Supplies main() with an application object. The moc output is included below because the
// Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TstSheetPaneModel)
#include "tst_sheet_pane_model.moc"
