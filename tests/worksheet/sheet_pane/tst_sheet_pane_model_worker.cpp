// A model build followed from a worksheet tab on the real local Cloud Worker: progress from 3 %
// rising, the log read once, the notice once, the result dialog after completion; a worker that
// stops answering mid-build is given up after the tolerated connection errors.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "appdefs/app_def_model.h"
#include "core/base/core_def.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "app/event_hub/signal_registry.h"
#include "core/base/core_conf.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"

#include <QDir>
#include <QCheckBox>
#include <QProgressBar>
#include <QTimer>

using namespace velmora;
using namespace velmora::test;
using velmoracore::ModelConfig;

class TstSheetPaneModelWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;

    std::shared_ptr<WSTab> open_on_worker()
    {
        QDir().mkpath(velmoracore::CoreDef::NODE_HOME_PATH());
        const QString path = QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("prices.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("x1,x2,price\n");
        for (int i = 0; i < 120; ++i)
            f.write(QByteArray::number(i % 13) + ',' + QByteArray::number(i % 7) + ',' +
                    QByteArray::number(3 * (i % 13) - 2 * (i % 7)) + '\n');
        f.close();
        auto node = velmoracore::cloud_manager_glbl().local_node();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("prices"), node));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, 60000))
            return nullptr;
        return tab;
    }

    static ModelConfig regression(const QString &name)
    {
        ModelConfig c;
        c.model_name = name;
        c.problem_type = QStringLiteral("REGRESSION");
        c.target = QStringLiteral("price");
        c.limit_to_models = QStringLiteral("lr");
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        fx.start();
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
        connect(&poll, &QTimer::timeout, &poll, [&] {
            if (tab->ui->progress_bar->isVisible() && (progress.isEmpty() || progress.last() != tab->ui->progress_bar->value()))
                progress << tab->ui->progress_bar->value();
        });
        poll.start(5);
        int notices = 0;
        QObject listening; // ends the connection with the test
        connect(fx.win->statusbar, &QStatusBar::messageChanged, &listening, [&](const QString &m) {
            notices += m.startsWith(QStringLiteral("Building AI model:")) ? 1 : 0;
        });
        ModalBoxDriver boxes;
        boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::ModelResultDialog")));
        tab->_starting_long_running_node_task();
        tab->active_model_build_task_model_config = regression(QStringLiteral("Prices"));
        tab->_start_create_and_check_model_thread(*tab->active_model_build_task_model_config);
        QVERIFY(!tab->ready());
        QVERIFY(QTest::qWaitFor([&] { return boxes.pending_dialog_actions() == 0; }, 300000));
        QVERIFY(tab->ready());
        QVERIFY(!tab->building_model);
        QVERIFY(!tab->ui->progress_bar->isVisible());
        QVERIFY(tab->keep_heart_beat_on);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.first(), 3);
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY2(progress[i] >= progress[i - 1], qPrintable(QString::number(progress[i])));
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
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            &ctx, [&](const QString &svc, const velmoracore::CloudNodePtr &, const QString &name, const QString &suffix,
                      const QString &, int delay) { pages << Page{svc, name, suffix, delay}; });
        ModalBoxDriver boxes;
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::ModelResultDialog"), [](QDialog *d) {
            for (const char *name : {"mlflow_register_model_check", "predict_now_check", "mlflow_check"})
                if (auto *c = d->findChild<QCheckBox *>(QLatin1String(name)))
                    c->setChecked(true);
        }));
        ModelConfig conf = regression(QStringLiteral("Follow"));
        conf.log_experiments = true;
        tab->_starting_long_running_node_task();
        tab->_start_create_and_check_model_thread(conf);
        QVERIFY(QTest::qWaitFor([&] { return boxes.pending_dialog_actions() == 0; }, 300000));
        // The prediction ran on the worker and its rows came back.
        QVERIFY(QTest::qWaitFor([&] { return tab->wsm_ptr->ws.df.columns().contains(QStringLiteral("predicted price")); },
                                120000));
        const ModelConfig &built = *tab->active_model_build_task_model_config;
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages[0].service, QStringLiteral("mlflow"));
        QCOMPARE(pages[0].suffix, QStringLiteral("/#/experiments/") + *built.log_exp_id + QStringLiteral("/runs/") +
                                      *built.log_exp_full_final_run_id);
        QCOMPARE(pages[0].delay, 0);
        velmoracore::GetModelMetaRequest meta;
        meta.model_uri = QStringLiteral("models:/Follow/latest");
        QVERIFY(QTest::qWaitFor([&] {
            return velmoracore::api_manager_glbl().get_response(tab->wsm_ptr->webs_client, meta)->op_result.success;
        }, 60000));
    }

    // The worker stops answering: the checks fail with connection errors; the limit is tolerated,
    // the next one gives up with the "Connection error" box and the tab is left ready.
    void connection_errors_give_up()
    {
        auto tab = open_on_worker();
        QVERIFY(tab);
        ModalBoxDriver boxes;
        tab->_starting_long_running_node_task();
        tab->_start_create_and_check_model_thread(regression(QStringLiteral("Broken")));
        QVERIFY(QTest::qWaitFor([&] { return tab->building_model; }, 60000));
        // From here on every request goes to a closed connection.
        auto closed = std::make_shared<velmoracore::WebsClient>(tab->wsm_ptr->node);
        closed->close();
        tab->wsm_ptr->webs_client = closed;
        QVERIFY(QTest::qWaitFor([&] { return tab->ready() && !tab->building_model; }, 120000));
        QCOMPARE(tab->model_build_carry.subsequent_webs_error_count,
                 AppDefModel::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED + 1);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Connection error"));
        QVERIFY(!tab->ui->progress_bar->isVisible());
        QVERIFY(tab->keep_heart_beat_on);
    }
};

QTEST_MAIN(TstSheetPaneModelWorker)
#include "tst_sheet_pane_model_worker.moc"
