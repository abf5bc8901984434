// The web page explorer page on the offscreen platform against a scripted site at the start
// address: built through the factory, loading while hidden, a followed link undone by
// refresh, no reload on display, no bearer header, and the page without an embedded browser.
#include "support/scripted_http_server.h"

#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/site_view/web_page_widget.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "explorer/site_source/exp2_web_page_conn_mgr.h"
#include "explorer/site_source/exp2_web_page_widget.h"
#include "explorer/source_link_maker/exp2_conn_mgr_factory.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

using namespace velmora;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// The content type makes the browser treat the body as a page, which the link test needs in order
// to find the anchor by its id.
ScriptedResponse html(const QByteArray &body)
{
    ScriptedResponse r;
    r.body = body;
    r.content_type = "text/html";
    return r;
}

velmoracore::DefinedConnectionPtr workflow_conn()
{
    auto c = std::make_shared<velmoracore::WorkflowsConnection>();
    c->uuid = QStringLiteral("wf-web-1");
    // With a local container region the factory is expected to choose the web page manager, as the
    // first test checks through its cast.
    c->region = velmoracore::CloudRegions::get_local_container_region();
    return c;
}

auto task() { return std::make_shared<const Explore2Task>(Explore2Mode::LOAD); }

// Requests for one page of the site (favicon requests aside).
int requests_for(const ScriptedHttpServer &server, const QString &path)
{
    int n = 0;
    // The comparison yields 0 or 1 and is added to the count. Paths must match exactly, so a
    // request for "/next" does not count as one for "/".
    for (const auto &r : server.requests())
        n += r.path == path;
    return n;
}

} // namespace

class TstWebPageExplorerPage : public QObject {
    Q_OBJECT
    QObject app_parent;
    // Held by pointer so that the server starts in initTestCase and stops in cleanupTestCase, and
    // not with the test object.
    std::unique_ptr<ScriptedHttpServer> site;

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManagerFactory::create_singleton(&app_parent);
        site = std::make_unique<ScriptedHttpServer>();
        // A failure in initTestCase makes Qt Test skip the test functions, so none of them runs
        // against a server that does not listen.
        QVERIFY(site->is_listening());
        site->set_response("GET", QStringLiteral("/"),
                           html("<html><body><a id=l href='/next'>next</a></body></html>"));
        site->set_response("GET", QStringLiteral("/next"), html("<html><body>next page</body></html>"));
        // Answers whatever else the browser asks for, such as the favicon, with an empty page.
        site->set_fallback(html("<html></html>"));
        // The configuration is shared by the whole process and the factory takes the start address
        // from it, so it has to be set before the first page is built. It can be set only now
        // because the address comes from the running server.
        velmoracore::core_conf_glbl().general__website_url = site->url_text() + QStringLiteral("/");
    }
    void cleanupTestCase()
    {
        // The manager goes first, so the server is still there while it is torn down.
        CloudAppManagerFactory::destroy_singleton();
        site.reset();
    }
    // Qt Test calls this before each test function, so the request counts start from zero although
    // the server is shared.
    void init() { site->clear_requests(); }

    void the_factory_builds_the_page_loading_while_hidden()
    {
        QWidget holder;
        holder.resize(700, 500);
        const Exp2ConnMgrPtr built = Exp2ConnMgrFactory::create(workflow_conn(), &holder, task(), nullptr);
        // The factory returns the base type. The cast gives null for any other kind of manager,
        // which the next line turns into a failure.
        auto *mgr = dynamic_cast<Exp2WebPageConnMgr *>(built.get());
        QVERIFY(mgr);
        QCOMPARE(mgr->exp2_tree_type, Exp2Tree::GENERIC_WEB_PAGE);
        QCOMPARE(mgr->url, site->url_text() + QStringLiteral("/"));
        QVERIFY(!mgr->node && !mgr->webs_client_mgr);
        Exp2WebPageWidget *page = mgr->page_widget();
        QVERIFY(page && page->isHidden());
        // One web page fills the page: none of the standard parts, the splitter left out.
        QCOMPARE(page->conn_vl->count(), 1);
        QCOMPARE(page->conn_vl->itemAt(0)->widget(), page->site_view);
        QCOMPARE(page->site_view->contentsMargins(), QMargins());
        QVERIFY(!page->wn_widget && !page->navigation_widget && !page->preview_widget && !page->selected_key_widget &&
                !page->sampling_settings_widget && !page->action_buttons_widget);
        // The splitter object exists but is not part of the layout, hence the index -1, and
        // nothing was put into it.
        QCOMPARE(page->conn_vl->indexOf(page->conn_splitter), -1);
        QCOMPARE(page->conn_splitter->count(), 0);
        QVERIFY(!page->node && !page->site_view->node);
        QCOMPARE(page->site_view->loading_msg, QStringLiteral("Loading..."));
        QVERIFY(page->site_view->web_browser_enabled);
        // The start page is asked for before the explorer shows the page.
        QTRY_VERIFY_WITH_TIMEOUT(requests_for(*site, QStringLiteral("/")) >= 1, velmora_test::wait_ms());
        QVERIFY(page->isHidden());

        // The page builds no navigation pane, whatever it is handed.
        QWidget any;
        page->create_navigation_widgets(&any);
        // The widget handed in must stay without children, which shows that the call neither
        // registered a pane nor left one behind under its parent.
        QVERIFY(!page->navigation_widget && any.children().isEmpty());
        delete page;
    }

    void refresh_undoes_a_followed_link_and_display_reloads_nothing()
    {
        QWidget holder;
        holder.resize(700, 500);
        auto mgr = Exp2ConnMgr::make<Exp2WebPageConnMgr>(workflow_conn(), site->url_text() + QStringLiteral("/"), task(),
                                                         &holder);
        // The spies are attached after construction, so they cover what follows: display, the
        // link, the refresh. The sum of 0 near the end means that neither signal was emitted in
        // that time.
        QSignalSpy ok(mgr->events.get(), &Exp2ConnMgrEvents::_on_connection_ok);
        QSignalSpy cancel(mgr->events.get(), &Exp2ConnMgrEvents::_on_connection_cancel);
        Exp2WebPageWidget *page = mgr->page_widget();
        QWebEngineView *view = page->site_view->web_view;
        holder.show();
        page->show();
        mgr->on_display();
        // The first load has to be finished before the script runs, or the link might not be in
        // the document yet.
        QTRY_VERIFY_WITH_TIMEOUT(!page->site_view->is_busy(), velmora_test::wait_ms());
        QTRY_COMPARE_WITH_TIMEOUT(view->url().path(), QStringLiteral("/"), velmora_test::wait_ms());

        // The user follows the link.
        view->page()->runJavaScript(QStringLiteral("document.getElementById('l').click();"));
        // The script runs asynchronously in the browser's own process, so the click shows only
        // later, first in the address and then at the server.
        QTRY_COMPARE_WITH_TIMEOUT(view->url().path(), QStringLiteral("/next"), velmora_test::wait_ms());
        QTRY_COMPARE_WITH_TIMEOUT(requests_for(*site, QStringLiteral("/next")), 1, velmora_test::wait_ms());

        // Switching away and back reloads nothing.
        const int start_requests = requests_for(*site, QStringLiteral("/"));
        page->hide();
        page->show();
        mgr->on_display();
        mgr->on_display(/* any arguments are ignored */);
        // That nothing happens can be checked only after giving a reload time to show up. The
        // address must still be "/next", and the count for "/" unchanged.
        QTest::qWait(500);
        QCOMPARE(view->url().path(), QStringLiteral("/next"));
        QCOMPARE(requests_for(*site, QStringLiteral("/")), start_requests);

        // The explorer's reload goes back to the start address.
        mgr->refresh();
        QTRY_COMPARE_WITH_TIMEOUT(view->url().path(), QStringLiteral("/"), velmora_test::wait_ms());
        // Exactly one more request has to reach the site, so going back to a copy in the browser's
        // cache would not pass.
        QTRY_COMPARE_WITH_TIMEOUT(requests_for(*site, QStringLiteral("/")), start_requests + 1, velmora_test::wait_ms());

        // Looks at every request recorded in this test, and the message names the path of the
        // first one that carried the header.
        for (const auto &r : site->requests())
            QVERIFY2(r.header("Authorization").isEmpty(), qPrintable(r.path));
        QCOMPARE(ok.count() + cancel.count(), 0);
        QVERIFY(!mgr->can_install_driver());
        mgr->hide();
        QVERIFY(page->isHidden());
        // Teardown goes in this order: the page is hidden, the manager released, and the widget
        // deleted last.
        mgr->delete_();
        delete page;
    }

    void a_worker_given_to_the_manager_never_reaches_the_page()
    {
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->uuid = QStringLiteral("w-web");
        // With a token set on the worker, an Authorization header in the requests would show that
        // the worker had been passed on to the page.
        node->set_access_token(QStringLiteral("tok-never-sent"));
        QWidget holder;
        auto mgr = Exp2ConnMgr::make<Exp2WebPageConnMgr>(workflow_conn(), site->url_text() + QStringLiteral("/"), task(),
                                                         &holder, node);
        QCOMPARE(mgr->node, velmoracore::CloudNodePtr(node));
        // The manager keeps the worker and has a client for it, while the next line requires that
        // neither the page nor its web view knows about it.
        QVERIFY(mgr->webs_client_mgr);
        QVERIFY(!mgr->page_widget()->node && !mgr->page_widget()->site_view->node);
        // Without a recorded request the loop below would have nothing to look at and would pass
        // without checking anything.
        QTRY_VERIFY_WITH_TIMEOUT(requests_for(*site, QStringLiteral("/")) >= 1, velmora_test::wait_ms());
        for (const auto &r : site->requests())
            QVERIFY(r.header("Authorization").isEmpty());
        delete mgr->conn_widget.data();
    }

    void without_a_browser_the_label_stays_alone()
    {
        // The accessor returns a reference to a setting shared by the process, so switching it off
        // affects pages built from now on, until it is switched on again.
        WebPageWidget::web_view_switch() = false;
        // Opened before the page is built, because the first of the two expected warnings is
        // logged during construction.
        velmoracore::LogCapture log;
        QWidget holder;
        Exp2ConnMgrPtr built;
        try {
            built = Exp2ConnMgrFactory::create(workflow_conn(), &holder, task(), nullptr);
        } catch (...) {
            WebPageWidget::web_view_switch() = true;
            QFAIL("building the page failed");
        }
        WebPageWidget::web_view_switch() = true;
        auto *mgr = static_cast<Exp2WebPageConnMgr *>(built.get());
        WebPageWidget *web = mgr->page_widget()->site_view;
        QVERIFY(!web->web_browser_enabled && !web->web_view);
        QCOMPARE(web->label_working->text(), QStringLiteral("Loading..."));
        const QString warning = QStringLiteral("No embedded browser");
        QCOMPARE(log.count(warning, velmoracore::LogLevel::WARNING), 1);
        mgr->refresh();
        // The log is not cleared in between: one warning from construction plus one from the
        // refresh gives 2.
        QCOMPARE(log.count(warning, velmoracore::LogLevel::WARNING), 2);
        QTest::qWait(300);
        // The total is used here, not the count for one path, so a request for anything at all
        // would fail the test.
        QCOMPARE(site->request_count(), 0);
        delete mgr->conn_widget.data();
    }
};

// Written out in place of QTEST_MAIN because the browser flags have to be in the environment
// before the application starts, and the process's threads are ended after the tests.
int main(int argc, char **argv)
{
    // Chromium in a container: no GPU, and no sandbox as root (the runner sets the latter).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstWebPageExplorerPage t;
    // The tests run first, as the argument, and their result is handed through end_threads, which
    // runs while the application object still exists.
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_web_page_explorer_page.moc"
