// The application's end after web pages and a Dask worksheet: a run with two notebook tabs of
// the real local worker and a worksheet on its Dask engine ends as the application ends (the
// worker stops with the pages' connections open, then the window goes, then the application
// object, with no event loop left to run deferred deletions). Neither the embedded browser (a
// profile released before its page), the worker's Python (leaked semaphores of a cluster left
// open) nor the worker's service road (a write to a socket already closed) complains. The run
// is a child process of the test, so its last words are heard.
#include "app/job_coordination/thread_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/worksheet_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>
#include <QWebEngineView>

#include <cstdio>

using namespace velmora;

namespace {

constexpr char CHILD_ARG[] = "--run-two-notebook-tabs";

// The child: two notebook tabs shown, then the application's own order of ending.
int run_two_notebook_tabs(int argc, char **argv)
{
    QApplication app(argc, argv);
    auto win = std::make_unique<test::MainWinFixture>();
    win->resize(1000, 700);
    win->show();
    runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
    velmoratest::WorkerFixture worker;
    if (!worker.start()) {
        std::fprintf(stderr, "CHILD FAILED: %s\n", qPrintable(worker.error()));
        return 2;
    }
    auto node = worker.node();
    test::ModalBoxDriver boxes;
    std::vector<std::shared_ptr<ExtSvcTab>> tabs;
    for (int i = 0; i < 2; ++i) {
        auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), node, 40 + i, QStringLiteral("notebook"));
        win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        tab->open();
        const bool shown = QTest::qWaitFor([&]() {
            return boxes.count() > 0 || (tab->site_view->web_view && tab->site_view->web_view->title().contains(QStringLiteral("Home")));
        }, velmora_test::wait_ms());
        if (!shown || boxes.count() > 0) {
            std::fprintf(stderr, "CHILD FAILED: the notebook page did not show\n");
            return 2;
        }
        tabs.push_back(tab);
    }
    // A worksheet on the worker's Dask engine: the worker starts a local cluster for it.
    const QString csv = worker.home() + QStringLiteral("/at_exit.csv");
    QFile f(csv);
    if (!f.open(QIODevice::WriteOnly) || f.write("a,b\n1,x\n2,y\n3,z\n") < 0) {
        std::fprintf(stderr, "CHILD FAILED: cannot write %s\n", qPrintable(csv));
        return 2;
    }
    f.close();
    velmoracore::EngConf dask;
    dask.eng = velmoracore::VMREng::DASK;
    auto sheet = std::make_unique<velmoracore::WorksheetManager>(node);
    const velmoracore::OPResult loaded = sheet->load(std::make_shared<velmoracore::NodeFileConnConf>(csv), dask);
    if (!loaded.success) {
        std::fprintf(stderr, "CHILD FAILED: the Dask worksheet did not load: %s\n", qPrintable(loaded.msg.value_or(QString())));
        return 2;
    }
    std::fprintf(stderr, "CHILD SHOWED TWO NOTEBOOK TABS AND A DASK WORKSHEET\n");
    // As the application ends: the worker stopped while the pages' connections through it
    // are still open, then the tunnels closed, the window destroyed, then the application.
    worker.stop();
    runtime_snapshot_glbl().tcp_tunnel_manager->disconnect_all_tcp_tunnels();
    win.reset();
    tabs.clear();
    sheet.reset();
    return 0;
}

} // namespace

class TstWebPagesAtExit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void notebook_tabs_and_a_dask_worksheet_end_cleanly()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(CHILD_ARG)});
        QVERIFY(child.waitForStarted(velmora_test::wait_ms()));
        QVERIFY(child.waitForFinished(velmora_test::wait_ms()));
        const QString out = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(out.contains(QStringLiteral("CHILD SHOWED TWO NOTEBOOK TABS AND A DASK WORKSHEET")), qPrintable(out.right(3000)));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(!out.contains(QStringLiteral("WebEnginePage still not deleted")), qPrintable(out.right(3000)));
        QVERIFY2(!out.contains(QStringLiteral("leaked semaphore")), qPrintable(out.right(3000)));
        QVERIFY2(!out.contains(QStringLiteral("device not open")), qPrintable(out.right(3000)));
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], CHILD_ARG) == 0) {
            int child_argc = 1;
            return run_two_notebook_tabs(child_argc, argv);
        }
    QApplication app(argc, argv);
    TstWebPagesAtExit t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_web_pages_at_exit.moc"
