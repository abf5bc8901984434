// Web pages at the application's end: a run with two notebook tabs of the real local worker
// ends as the application ends (the window goes, then the application object, with no event
// loop left to run deferred deletions), and the embedded browser never reports a profile
// released before its page. The run is a child process of the test, so its last words are heard.
#include "app/job_coordination/thread_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"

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
        }, 120000);
        if (!shown || boxes.count() > 0) {
            std::fprintf(stderr, "CHILD FAILED: the notebook page did not show\n");
            return 2;
        }
        tabs.push_back(tab);
    }
    std::fprintf(stderr, "CHILD SHOWED TWO NOTEBOOK TABS\n");
    // As the application ends: tunnels closed, the window destroyed, then the application.
    runtime_snapshot_glbl().tcp_tunnel_manager->disconnect_all_tcp_tunnels();
    win.reset();
    tabs.clear();
    return 0;
}

} // namespace

class TstWebPagesAtExit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void two_notebook_tabs_end_without_a_page_outliving_its_profile()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            QSKIP("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(CHILD_ARG)});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(child.waitForFinished(280000));
        const QString out = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(out.contains(QStringLiteral("CHILD SHOWED TWO NOTEBOOK TABS")), qPrintable(out.right(3000)));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(!out.contains(QStringLiteral("WebEnginePage still not deleted")), qPrintable(out.right(3000)));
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
    return QTest::qExec(&t, argc, argv);
}

#include "tst_web_pages_at_exit.moc"
