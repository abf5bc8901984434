#include "code_tab_fixture.h"

#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"

#include <QDir>

using namespace velmora;
using namespace velmora::test;

// Tests and applies of code tabs whose worksheet lives on the real local Cloud Worker.
class TstCodeTabWorker : public QObject {
    Q_OBJECT
    CodeFixture fx;
    velmoratest::WorkerFixture worker;
    std::shared_ptr<WSTab> ws;
    std::unique_ptr<ModalBoxDriver> late_boxes;

    std::shared_ptr<CodeTab> node_tab(const QString &mode, const QString &code)
    {
        auto tab = fx.open_code(ws, mode);
        if (tab) {
            tab->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
            fx.set_code(*tab, code);
        }
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init()
    {
        fx.fresh();
        // A region makes the application count as online.
        CloudAppManagerFactory::get_singleton().set_region_list(
            {std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s"))});
        const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units\nNorth,3\nSouth,5\nEast,7\n");
        f.close();
        auto tab = fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path),
                                            QStringLiteral("sales"), worker.node());
        ws = std::dynamic_pointer_cast<WSTab>(tab);
        QVERIFY(ws && ws->open());
        fx.tm->add_tab(ws);
        QTRY_VERIFY_WITH_TIMEOUT(!ws->_loading && ws->ready(), 30000);
    }
    void cleanup()
    {
        ws.reset();
        fx.finish();
    }

    void python_and_sql_on_worker();
    void worker_failures();
    void apply_runs_on_worker();
    void follows_its_worksheet_to_the_worker();
    // Last: it ends the worker.
    void worker_killed_mid_test();
};

void TstCodeTabWorker::python_and_sql_on_worker()
{
    ModalBoxDriver boxes;
    auto py = node_tab(QStringLiteral("python"),
                       QString::fromUtf8("def f(df):\n    df['größe'] = 'Größe ✓'\n    return df\n"));
    py->sampling_combo->setCurrentText(QStringLiteral("Bottom"));
    py->sample_size_edit->setText(QStringLiteral("2"));
    QVERIFY(fx.test_and_wait(*py));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.headers(*py), (QStringList{"region", "units", QString::fromUtf8("größe")}));
    QCOMPARE(py->grid_feed->rowCount(), 2);
    QCOMPARE(py->grid_feed->df.column("region").cell_text(0), QStringLiteral("South"));
    QCOMPARE(py->grid_feed->df.column(QString::fromUtf8("größe")).cell_text(1), QString::fromUtf8("Größe ✓"));
    QVERIFY(py->console_text_edit->toPlainText().startsWith(QStringLiteral("Response from Cloud Worker:\n")));
    QVERIFY(py->console_text_edit->toPlainText().contains(QStringLiteral("Started testing code in Cloud Worker at ")));
    QVERIFY(ws->ready());

    auto sql = node_tab(QStringLiteral("sql"), QString::fromUtf8("SELECT region, 'é' AS e FROM \"sales\" WHERE units > 4"));
    sql->sampling_combo->setCurrentText(QStringLiteral("All"));
    QVERIFY(fx.test_and_wait(*sql));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.headers(*sql), (QStringList{"region", "e"}));
    QCOMPARE(sql->grid_feed->rowCount(), 2);
    QCOMPARE(sql->grid_feed->df.column("e").cell_text(0), QString::fromUtf8("é"));
}

void TstCodeTabWorker::worker_failures()
{
    ModalBoxDriver boxes;
    auto bad = node_tab(QStringLiteral("python"), QStringLiteral("def f(df):\n    return 1 / 0\n"));
    QVERIFY(fx.test_and_wait(*bad));
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code error"));
    QVERIFY2(boxes.last().text.contains(QStringLiteral("ZeroDivisionError")), qPrintable(boxes.last().text));
    QCOMPARE(fx.headers(*bad), (QStringList{"region", "units"}));
    QVERIFY(ws->ready());

    // A result whose CSV the application cannot read fails as the task's own error.
    auto empty = node_tab(QStringLiteral("python"),
                          QStringLiteral("import pandas as pd\ndef f(df):\n    return pd.DataFrame()\n"));
    QVERIFY(fx.test_and_wait(*empty));
    QCOMPARE(boxes.count(), 2);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not test code")), qPrintable(boxes.last().text));
    QVERIFY(ws->ready());
}

void TstCodeTabWorker::apply_runs_on_worker()
{
    ModalBoxDriver boxes;
    auto tab = node_tab(QStringLiteral("sql"), QStringLiteral("SELECT region FROM \"sales\" WHERE units < 6"));
    QTest::mouseClick(tab->apply_code_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ws->ready() && ws->wsm()->ws.df.num_cols() == 1, 60000);
    const auto &step = ws->wsm()->ws.step_list.last();
    QCOMPARE(step.step_type, velmoracore::StepType::RUN_SQL);
    QVERIFY(step.run_on_node);
    QCOMPARE(ws->wsm()->ws.df.num_rows(), 2);
    QCOMPARE(boxes.count(), 0);
}

void TstCodeTabWorker::worker_killed_mid_test()
{
    ModalBoxDriver boxes;
    auto tab = node_tab(QStringLiteral("python"), QStringLiteral("def f(df):\n    while True:\n        pass\n"));
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    QVERIFY(tab->task_running());
    QTest::qWait(500);
    worker.kill_now();
    const bool ended = QTest::qWaitFor([&]() { return !tab->task_running(); }, 60000);
    QVERIFY(ended);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code error"));
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not test code")), qPrintable(boxes.last().text));
    // The lost connection is the reason, told after what failed; the details do not name its kind.
    const QString told = boxes.last().text.section(QStringLiteral("Could not test code"), 1);
    QVERIFY2(told.contains(QStringLiteral("Cloud Worker"), Qt::CaseInsensitive) ||
                 told.contains(QStringLiteral("web socket"), Qt::CaseInsensitive) ||
                 told.contains(QStringLiteral("connection"), Qt::CaseInsensitive),
             qPrintable(boxes.last().text));
    QVERIFY2(!boxes.last().detailed_text.contains(QStringLiteral("WebSocketError")), qPrintable(boxes.last().detailed_text));
    QVERIFY(tab->test_code_button->isEnabled() && tab->code_result_table_view->isEnabled());
    QVERIFY(ws->state() != TabState::PROCESSING);
    // The worksheet's own clean-up reports the lost worker when it closes.
    late_boxes = std::make_unique<ModalBoxDriver>();
}

// The worksheet's data goes to the worker (its tab is replaced by one there): the code tab
// opened before tests and applies on the new tab.
void TstCodeTabWorker::follows_its_worksheet_to_the_worker()
{
    ModalBoxDriver boxes;
    auto local = fx.open_ready(fx.csv(QStringLiteral("local.csv")));
    QVERIFY(local);
    auto tab = fx.open_code(local, QStringLiteral("python"));
    QVERIFY(tab && tab->parent_sheet_pane() == local.get());
    fx.tm->_on_replace_sheet_pane(local->tab_id, worker.node(),
                                  std::make_shared<velmoracore::NodeFileConnConf>(
                                      QDir(worker.home()).filePath(QStringLiteral("sales.csv"))),
                                  nullptr, nullptr, nullptr, false);
    QTRY_VERIFY_WITH_TIMEOUT(local->state() == TabState::DELETED, 60000);
    WSTab *replacement = tab->parent_sheet_pane();
    QVERIFY(replacement && replacement != local.get());
    QTRY_VERIFY_WITH_TIMEOUT(replacement->ready(), 30000);
    QCOMPARE(replacement->tab_name(), QStringLiteral("local"));
    QVERIFY(tab->node_available());

    tab->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
    fx.set_code(*tab, QStringLiteral("def f(df):\n    df['twice'] = df['units'] * 2\n    return df\n"));
    QVERIFY(fx.test_and_wait(*tab));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
    QCOMPARE(fx.headers(*tab), (QStringList{"region", "units", "twice"}));
    QVERIFY(tab->console_text_edit->toPlainText().startsWith(QStringLiteral("Response from Cloud Worker:\n")));

    QTest::mouseClick(tab->apply_code_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(replacement->ready() && replacement->wsm()->ws.df.columns().contains(QStringLiteral("twice")),
                             60000);
    QCOMPARE(replacement->wsm()->ws.step_list.last().step_type, velmoracore::StepType::RUN_CODE);
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
}

QTEST_MAIN(TstCodeTabWorker)
#include "tst_code_tab_worker.moc"
