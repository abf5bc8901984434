// The web page, help, tutorial and external-service tabs on the offscreen platform, in a small
// main window, against a loopback server.
#include "app/bounded_text/text_bounds.h"
#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/create_tunnel_for_ext_svc_thread.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "cloud/site_view_panes/help_tab.h"
#include "cloud/site_view_panes/tutorial_tab.h"
#include "cloud/site_view_panes/web_page_tab.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/net/vmr_docs_page_url.h"
#include "support/jupyter_tunnel.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/stored_secret.h"
#include "support/tab_menu.h"
#include "support/url_recorder.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include "app/job_coordination/thread_manager.h"
#include "support/test_waits.h"
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolBar>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineHistory>
#include <QElapsedTimer>
#include <QWebEngineView>

#include <atomic>
#include <csignal>

using namespace velmora;
using velmoratest::ScriptedHttpServer;
using velmoratest::RecordedRequest;
using velmoratest::ScriptedResponse;

namespace {

ScriptedResponse html(const QByteArray &body)
{
    ScriptedResponse r;
    r.body = body;
    r.content_type = "text/html";
    return r;
}

velmoracore::CloudNodePtr worker(bool k8s)
{
    auto node = std::make_shared<velmoracore::CloudNode>();
    node->name = QStringLiteral("w1");
    node->instance_id = QStringLiteral("i-w1");
    if (k8s)
        node->region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("cluster"));
    return node;
}

QStringList names_of(const QList<QAction *> &actions)
{
    QStringList out;
    for (QAction *a : actions)
        out << a->text();
    return out;
}

} // namespace

class TstWebPageTabs : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    std::unique_ptr<ScriptedHttpServer> server;

    // The tunnel's limits, short enough that the rows waiting on them take seconds.
    static constexpr velmoracore::TcpForwarder::Limits SHORT_LIMITS{.road_open_msecs = 2000, .first_answer_msecs = 2000};

    bool loaded(WebPageTab &tab) { return QTest::qWaitFor([&]() { return !tab.site_view->is_busy(); }, velmora_test::wait_ms()); }

    // Where a user's key goes: the focused widget of the window, once it is the active one. A
    // box an earlier test closed can keep the activation (the window counts as active while its
    // box is, so the window's own wait does not show it), and a key sent then reaches the box.
    QWidget *key_target()
    {
        win->activateWindow();
        if (!QTest::qWaitFor([&]() { return QApplication::activeWindow() == win.get(); }, velmora_test::wait_ms()))
            return nullptr;
        QWidget *focus = QApplication::focusWidget();
        return focus ? focus : win.get();
    }

    void show(WebPageTab &tab)
    {
        win->tab_holder->addTab(tab.tab_widget, tab.tab_name());
        win->tab_holder->setCurrentWidget(tab.tab_widget);
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->resize(900, 700);
        win->show();
        server = std::make_unique<ScriptedHttpServer>();
        server->set_response("GET", QStringLiteral("/a"), html("<html><body>a</body></html>"));
        server->set_response("GET", QStringLiteral("/b"), html("<html><body>b</body></html>"));
    }

    void a_page_tab_shows_its_address_with_its_menu()
    {
        auto tab = make_tab<WebPageTab>(7, QStringLiteral("Page"), nullptr, server->url_text() + QStringLiteral("/a"));
        show(*tab);
        QVERIFY(tab->open());
        QVERIFY(loaded(*tab));
        QCOMPARE(tab->site_view->web_view->url().path(), QStringLiteral("/a"));
        QStringList names;
        for (const auto &a : tab->tab_action_list)
            names << a->name;
        QCOMPARE(names, (QStringList{"web_menu", "back", "forward", "reload", "open_in_browser"}));
        QCOMPARE(tab->_find_action(QStringLiteral("web_menu"))->main_menu->title(), QStringLiteral("Page"));
        QCOMPARE(tab->_find_action(QStringLiteral("back"))->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+B")));
        QCOMPARE(tab->_find_action(QStringLiteral("reload"))->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
        QVERIFY(tab->_find_action(QStringLiteral("forward"))->popup_action->shortcut().isEmpty());
        const auto [standard, own] = tab->get_tab_name_right_click_actions();
        QVERIFY(!standard);
        QCOMPARE(names_of(*own), (QStringList{"Back", "Forward", "Reload", "Open in browser"}));
        QVERIFY(tab->get_main_frame_actions_to_hide().contains(QStringLiteral("paste")));
        QVERIFY(tab->get_main_frame_actions_to_hide().contains(QStringLiteral("save_toolbar")));
        tab->gained_focus();
        QVERIFY(win->toolbar->isHidden());

        // Ctrl+B answers the page's Back while the tab is current (the tab base's sits hidden).
        tab->site_view->display_web_page(server->url_text() + QStringLiteral("/b"));
        QTRY_COMPARE_WITH_TIMEOUT(tab->site_view->web_view->url().path(), QStringLiteral("/b"), velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->web_view->history()->canGoBack(), velmora_test::wait_ms());
        QWidget *target = key_target();
        QVERIFY2(target, "the window did not become the active one");
        QTest::keyClick(target, Qt::Key_B, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(tab->site_view->web_view->url().path(), QStringLiteral("/a"), velmora_test::wait_ms());

        // Open in browser takes the page's current address, spaces encoded.
        test::UrlRecorder urls;
        tab->_on_open_in_browser();
        QCOMPARE(urls.opened, QStringList{server->url_text() + QStringLiteral("/a")});
        win->toolbar->setVisible(true);
        tab->delete_();
        QVERIFY(!tab->site_view->web_view);
    }

    // A page whose server never answers says so at its limit, where it showed its loading line
    // without end; Reload asks again and draws a later answer, which no limit then cuts.
    void a_page_that_never_comes_says_so_and_reloads()
    {
        ScriptedHttpServer silent;
        velmoratest::ScriptedResponse never;
        never.never_answer = true;
        silent.set_response("GET", QStringLiteral("/docs"), never);
        auto tab = make_tab<WebPageTab>(8, QStringLiteral("Page"), nullptr, silent.url_text() + QStringLiteral("/docs"));
        QCOMPARE(tab->site_view->page_limit_msecs, WebPageWidget::PAGE_LIMIT_MSECS);
        tab->site_view->page_limit_msecs = 1500;
        show(*tab);
        QVERIFY(tab->open());
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->has_failed(), velmora_test::wait_ms());
        QVERIFY2(tab->site_view->label_working->text().contains(QStringLiteral("did not come from 127.0.0.1 within")),
                 qPrintable(tab->site_view->label_working->text()));
        QVERIFY(tab->site_view->label_working->isVisible());

        silent.set_response("GET", QStringLiteral("/docs"), html("<html><body>docs</body></html>"));
        const int asked = silent.request_count();
        QWidget *target = key_target();
        QVERIFY2(target, "the window did not become the active one");
        QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier);
        // The page may not be busy yet when the key returns: the new request shows the Reload.
        QTRY_VERIFY2_WITH_TIMEOUT(silent.request_count() > asked, "Reload asked nothing of the server", velmora_test::wait_ms());
        QVERIFY(loaded(*tab));
        QVERIFY(!tab->site_view->has_failed());
        // Past the limit the drawn page stays drawn.
        QTest::qWait(2500);
        QVERIFY(!tab->site_view->has_failed());
        QVERIFY(tab->site_view->web_view->isVisible());
        tab->delete_();
    }

    void a_tab_without_an_address_shows_nothing_and_has_nothing_to_open()
    {
        test::ModalBoxDriver boxes;
        test::UrlRecorder urls;
        auto tab = make_tab<WebPageTab>(8, QStringLiteral("Empty"));
        show(*tab);
        QVERIFY(tab->open());
        tab->_on_open_in_browser();
        QCOMPARE(boxes.count(), 1);
        QVERIFY(boxes.last().text.contains(QStringLiteral("Service is not ready..")));
        QVERIFY(urls.opened.isEmpty());
        QVERIFY(tab->site_view->is_busy());
        tab->delete_();
    }

    void without_the_web_view_pages_go_to_the_system_browser()
    {
        test::ModalBoxDriver boxes;
        test::UrlRecorder urls;
        QList<int> removed;
        QObject receiver;
        runtime_snapshot_glbl().signals->connect_to_on_remove_tab(&receiver, [&](int id) { removed << id; });
        WebPageWidget::web_view_switch() = false;
        auto tab = make_tab<WebPageTab>(9, QStringLiteral("Sys"), nullptr, QStringLiteral("https://example.org/x"));
        WebPageWidget::web_view_switch() = true;
        QVERIFY(tab->tab_action_list.empty());
        QVERIFY(tab->get_tab_name_right_click_actions().second->isEmpty());
        QVERIFY(!tab->open());
        QCOMPARE(urls.opened, QStringList{QStringLiteral("https://example.org/x")});
        QCOMPARE(boxes.count(), 0);
        QVERIFY(removed.isEmpty());
        tab->display_web_page(QStringLiteral("https://example.org/y"));
        QCOMPARE(urls.opened.last(), QStringLiteral("https://example.org/y"));
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(removed, QList<int>{9});
        tab->delete_();
    }

    void delayed_pages_wait_and_a_closed_tab_shows_nothing()
    {
        velmoracore::LogCapture log;
        auto tab = make_tab<WebPageTab>(10, QStringLiteral("Late"), nullptr, server->url_text() + QStringLiteral("/a"),
                                        QString(), 1);
        show(*tab);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(tab->open());
        QVERIFY(log.contains(QStringLiteral("Delaying to open web page 1 seconds")));
        QVERIFY(tab->site_view->web_view->url().isEmpty());
        QVERIFY(loaded(*tab));
        QVERIFY(clock.elapsed() >= 1000);
        tab->delete_();

        auto closed = make_tab<WebPageTab>(11, QStringLiteral("Gone"), nullptr, server->url_text() + QStringLiteral("/b"),
                                           QString(), 1);
        QVERIFY(closed->open());
        closed->delete_();
        delete closed->tab_widget.data();
        server->clear_requests();
        QTest::qWait(1500);
        for (const auto &r : server->requests())
            QVERIFY(r.path != QLatin1String("/b"));
    }

    void help_and_tutorial_addresses_by_flag_data()
    {
        QTest::addColumn<bool>("tutorial");
        QTest::addColumn<bool>("dev");
        QTest::addColumn<QString>("address");
        QTest::newRow("help") << false << false << velmoracore::VMRDocsPageUrl::DOCS();
        QTest::newRow("help dev") << false << true << QStringLiteral("http://localhost:8000/");
        QTest::newRow("tutorial") << true << false << velmoracore::VMRDocsPageUrl::TUTORIAL();
        QTest::newRow("tutorial dev") << true << true << velmoracore::VMRDocsPageUrl::TUTORIAL_DEV();
    }

    void help_and_tutorial_addresses_by_flag()
    {
        QFETCH(bool, tutorial);
        QFETCH(bool, dev);
        QFETCH(QString, address);
        std::shared_ptr<WebPageTab> tab;
        if (tutorial)
            tab = make_tab<TutorialTab>(12, AppDef::TUTORIAL_TAB_NAME, QString(), TabState::UNKNOWN, dev);
        else
            tab = make_tab<HelpTab>(12, AppDef::HELP_TAB_NAME, QString(), TabState::UNKNOWN, dev);
        QCOMPARE(tab->web_url.value_or(QString()), address);
        QCOMPARE(tab->site_view->label_working->text(),
                 tutorial ? QStringLiteral(".. Loading Velmora AI Tutorial ..")
                          : QStringLiteral(".. Loading Velmora AI Documentation .."));
        QCOMPARE(tab->_find_action(QStringLiteral("web_menu"))->main_menu->title(),
                 tutorial ? AppDef::TUTORIAL_TAB_NAME : QStringLiteral("Documentation"));
        QVERIFY(tab->tool_tip.isEmpty());
        QVERIFY(!tab->node && tab->delay_open_sec == 0);
        tab->delete_();
    }

    // Beside the window's own Help menu, the documentation tab's menu has a name of its own.
    void one_help_menu()
    {
        auto tab = make_tab<HelpTab>(13, AppDef::HELP_TAB_NAME);
        show(*tab);
        QStringList titles;
        for (QAction *a : win->menubar->actions())
            if (a->isVisible() && a->menu())
                titles << a->text();
        QCOMPARE(titles.count(QStringLiteral("Help")), 1);
        QVERIFY2(titles.contains(QStringLiteral("Documentation")), qPrintable(titles.join(QLatin1Char(','))));
        tab->delete_();
    }

    // A page whose renderer is killed says so above the white it leaves, on a help page and a
    // plain page tab alike, and its Reload, clicked, draws the page in a new renderer.
    void a_page_whose_renderer_ended_says_so_and_reloads_data()
    {
        QTest::addColumn<bool>("help");
        QTest::newRow("help") << true;
        QTest::newRow("page") << false;
    }

    void a_page_whose_renderer_ended_says_so_and_reloads()
    {
        QFETCH(bool, help);
        const QString url = server->url_text() + QStringLiteral("/a");
        std::shared_ptr<WebPageTab> tab;
        if (help) {
            tab = make_tab<HelpTab>(14, AppDef::HELP_TAB_NAME);
            tab->web_url = url;
        } else {
            tab = make_tab<WebPageTab>(15, QStringLiteral("Page"), nullptr, url);
        }
        show(*tab);
        QVERIFY(tab->open());
        QVERIFY(loaded(*tab));
        QWebEnginePage *page = tab->site_view->web_view->page();
        QVERIFY2(QTest::qWaitFor([&]() { return page->renderProcessPid() > 0; }, velmora_test::wait_ms()), "no renderer for the page");
        const qint64 first = page->renderProcessPid();
        QVERIFY(!tab->site_view->has_notice());
        QVERIFY(::kill(pid_t(first), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->renderer_ended(), velmora_test::wait_ms());
        QVERIFY(tab->site_view->notice_bar->isVisible());
        // A bar as tall as its word above the page, not half of the tab.
        QTRY_VERIFY(tab->site_view->notice_bar->height() <= tab->site_view->notice_bar->sizeHint().height());
        QVERIFY(tab->site_view->web_view->height() > tab->site_view->notice_bar->height());
        const QString said = tab->site_view->label_notice->text();
        QVERIFY2(said.contains(QStringLiteral("This page ended")) && said.contains(QStringLiteral("was killed")) &&
                     said.contains(QStringLiteral("Reload")),
                 qPrintable(said));
        QPushButton *reload = tab->site_view->button_notice_reload;
        QVERIFY(reload->isVisible());
        const int asked = server->request_count();
        QTest::mouseClick(reload, Qt::LeftButton, {}, reload->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(page->renderProcessPid() > 0 && page->renderProcessPid() != first &&
                                     server->request_count() > asked && !tab->site_view->is_busy(),
                                 velmora_test::wait_ms());
        QVERIFY(!tab->site_view->renderer_ended());
        QVERIFY(!tab->site_view->notice_bar->isVisible());
        tab->delete_();
    }

    void service_addresses_and_placeholders_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<bool>("k8s");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("filled");
        QTest::newRow("local notebook home") << "jupyter_lab" << false << "" << "http://127.0.0.1:81/tree?token=T";
        // Suffixes arrive percent-encoded, as notebook_url_suffix makes them.
        QTest::newRow("local notebook") << "jupyter_lab" << false << "/lab/tree/a%20b/x.ipynb"
                                        << "http://127.0.0.1:81/notebooks/a%20b/x.ipynb?token=T";
        QTest::newRow("local folder") << "jupyter_lab" << false << "/lab/tree/data" << "http://127.0.0.1:81/tree/data?token=T";
        QTest::newRow("local file") << "jupyter_lab" << false << "/doc/tree/x.py" << "http://127.0.0.1:81/edit/x.py?token=T";
        QTest::newRow("k8s lab") << "jupyter_lab" << true << "" << "http://127.0.0.1:81/lab?token=T";
        QTest::newRow("mlflow") << "mlflow" << true << "/#/experiments" << "http://127.0.0.1:81/#/experiments";
    }

    void service_addresses_and_placeholders()
    {
        QFETCH(QString, svc);
        QFETCH(bool, k8s);
        QFETCH(QString, suffix);
        QFETCH(QString, filled);
        const QString tmpl = velmoracore::TCPTunnel::generate_ext_svc_url(svc, worker(k8s), suffix, k8s);
        // One value per fill, as the tab fills them.
        QString url = velmoracore::fill_placeholders(tmpl, {{QStringLiteral("port"), QStringLiteral("81")}});
        if (url.contains(QLatin1String("{token}")))
            url = velmoracore::fill_placeholders(url, {{QStringLiteral("token"), QStringLiteral("T")}});
        QCOMPARE(url, filled);
    }

    void placeholder_fill_refuses_what_it_cannot_fill()
    {
        using velmoracore::fill_placeholders;
        QCOMPARE(fill_placeholders(QStringLiteral("a{{b}}c{x}"), {{QStringLiteral("x"), QStringLiteral("1")}}),
                 QStringLiteral("a{b}c1"));
        QVERIFY_THROWS_EXCEPTION(velmoracore::KeyError, fill_placeholders(QStringLiteral("{y}"), {}));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, fill_placeholders(QStringLiteral("a}b"), {}));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, fill_placeholders(QStringLiteral("a{b"), {}));
    }

    void mlflow_start_arguments_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QString>("db");
        QTest::addColumn<QString>("artifacts");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("none");
        QTest::newRow("nothing set") << "mlflow" << "" << "" << QStringList() << true;
        QTest::newRow("both") << "mlflow" << "postgresql://u:p@h/db" << "s3://b/a"
                              << QStringList{"--backend-store-uri", "postgresql://u:p@h/db", "--default-artifact-root",
                                             "s3://b/a", "--artifacts-destination", "s3://b/a"} << false;
        QTest::newRow("artifacts only") << "mlflow" << "" << "/srv/a"
                                        << QStringList{"--default-artifact-root", "/srv/a", "--artifacts-destination",
                                                       "/srv/a"} << false;
        QTest::newRow("other service") << "jupyter_lab" << "x" << "y" << QStringList() << true;
    }

    void mlflow_start_arguments()
    {
        QFETCH(QString, svc);
        QFETCH(QString, db);
        QFETCH(QString, artifacts);
        QFETCH(QStringList, args);
        QFETCH(bool, none);
        auto &conf = velmoracore::core_conf_glbl();
        conf.mlflow__artifacts_uri = artifacts;
        // The database text lives in the secret store (the test's own, private one), which the
        // start task reads off the UI thread.
        velmoratest::off_the_ui_thread([&] {
            conf.mlflow__db_conn_str = db;
            return true;
        });
        const auto got = velmoratest::off_the_ui_thread([&] { return ExtSvcTab::_get_additional_start_args(svc, conf); });
        QCOMPARE(!got.has_value(), none);
        if (got)
            QCOMPARE(*got, args);
        conf.mlflow__artifacts_uri = QString();
        velmoratest::off_the_ui_thread([&] {
            conf.mlflow__db_conn_str = QString();
            return true;
        });
    }

    void a_service_page_shows_once_its_tunnel_is_ready()
    {
        test::ModalBoxDriver boxes;
        auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), worker(false), 20, QStringLiteral("w1 notebook"));
        show(*tab);
        QVERIFY(tab->open());
        QVERIFY2(tab->site_view->label_working->text().startsWith(
                     QStringLiteral("Waiting for the Cloud Worker w1 to start its Jupyter service")),
                 qPrintable(tab->site_view->label_working->text()));
        QCOMPARE(names_of(*tab->get_tab_name_right_click_actions().second), (QStringList{"Reload", "Open in browser"}));
        // The tunnel task fails here (no service can start): one popup, the tab says it failed.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
        QVERIFY(boxes.last().text.contains(ExtSvcTab::CONNECT_ERROR));
        QVERIFY(!tab->site_view->is_busy());
        QVERIFY(tab->site_view->label_working->text().startsWith(ExtSvcTab::CONNECT_ERROR));

        // A finished task with a port and a token: the page loads with both.
        server->set_response("GET", QStringLiteral("/tree"), html("<html>nb</html>"));
        server->clear_requests();
        CreateTunnelForExtSvcThread done(win.get(), QStringLiteral("jupyter_lab"), tab->node);
        done.op_result = velmoracore::OPResult::ok();
        done.local_port = server->url().port();
        done.options = QVariantMap{{QStringLiteral("token"), QStringLiteral("abc")}};
        tab->_tunnel_conn_finished(&done);
        QVERIFY(loaded(*tab));
        QCOMPARE(server->requests().first().path, QStringLiteral("/tree"));
        QCOMPARE(server->requests().first().query_value(QStringLiteral("token")), QStringLiteral("abc"));
        QCOMPARE(tab->url_auth_token, std::optional<QString>(QStringLiteral("abc")));
        QVERIFY(!tab->site_view->interceptor);
        tab->delete_();
    }

    // What stands at the far end of a service tab's tunnel, and what the tab then says. A peer
    // that accepts and never says a word (as the Cloud Worker itself, as the worker on the
    // tunnel's road, as the service after the worker's 101, as a service reached straight):
    // the tab says what it waits for, then ends in its reason at the limit of that wait, never
    // sooner (the tunnel's limits made short here, the worker's its own). A service that
    // answers late and through a redirect draws under the product's limits, and so does one whose
    // page's renderer was killed and whose load then failed (asked once more); an HTTP error and
    // a closed port are each named.
    void a_service_tab_draws_or_says_what_did_not_answer_data()
    {
        QTest::addColumn<QString>("peer"); // "silent", "upgrades then silent", "http", "http 503", "closed"
        QTest::addColumn<QString>("road"); // "": no tunnel yet; "upgrade" or "direct"
        QTest::addColumn<bool>("short_limits");
        QTest::addColumn<bool>("kill_renderer");
        QTest::addColumn<int>("limit_msecs"); // the wait the tab ends at, at the least
        QTest::addColumn<QString>("reason");  // empty: the page draws
        const int road = SHORT_LIMITS.road_open_msecs, answer = SHORT_LIMITS.first_answer_msecs;
        // The tunnel's own word on the page's request, with the limit it used.
        const QString silent = QStringLiteral("did not answer through its tunnel (local port %1): the service said nothing for 2\u00A0s, "
                                              "the tunnel's limit for an answer.");
        const QString no_road = QStringLiteral("did not answer through its tunnel (local port %1): the road to the service did not "
                                               "open within 2\u00A0s.");
        QTest::newRow("the worker") << "silent" << "" << false << false
                                    << velmoracore::TCPTunnelManager::SERVICE_CONNECT_LIMIT_MSECS
                                    << QStringLiteral("Timed out connecting to the Cloud Worker");
        QTest::newRow("the tunnel's road") << "silent" << "upgrade" << true << false << road << no_road;
        QTest::newRow("the service after the worker's 101") << "upgrades then silent" << "upgrade" << true << false << answer
                                                            << silent;
        QTest::newRow("a service reached straight") << "silent" << "direct" << true << false << answer << silent;
        QTest::newRow("a service that closes without a word") << "http closes" << "direct" << false << false << 0
                                                              << QStringLiteral("did not answer through its tunnel (local port %1): "
                                                                                "the service closed the connection without an answer.");
        QTest::newRow("a late answer through a redirect") << "http" << "direct" << false << false << 0 << QString();
        QTest::newRow("an HTTP error") << "http 503" << "direct" << false << false << 0
                                       << QStringLiteral("The Jupyter service answered HTTP 503 through its tunnel");
        QTest::newRow("a closed port") << "closed" << "direct" << false << false << 0
                                       << QStringLiteral("nothing listens on its local port");
        QTest::newRow("a renderer killed, then the load failed") << "http" << "direct" << false << true << 0 << QString();
    }

    void a_service_tab_draws_or_says_what_did_not_answer()
    {
        QFETCH(QString, peer);
        QFETCH(QString, road);
        QFETCH(bool, short_limits);
        QFETCH(bool, kill_renderer);
        QFETCH(int, limit_msecs);
        QFETCH(QString, reason);
        QTcpServer raw;
        QList<QTcpSocket *> held;
        QVERIFY(raw.listen(QHostAddress::LocalHost));
        QObject::connect(&raw, &QTcpServer::newConnection, &raw, [&]() {
            while (QTcpSocket *s = raw.nextPendingConnection()) {
                held << s;
                if (peer == QLatin1String("upgrades then silent"))
                    // The worker's 101 to its upgrade, then not a word to what comes through.
                    QObject::connect(s, &QTcpSocket::readyRead, s, [s, head = std::make_shared<QByteArray>("")]() {
                        if (head->isNull())
                            return;
                        *head += s->readAll();
                        if (head->contains("\r\n\r\n")) {
                            s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
                            *head = QByteArray();
                        }
                    });
            }
        });
        // The service: a late first answer, a redirect for the token, then the page.
        // With the renderer killed, the first ask is held, then left without an answer (as the
        // load a renderer that could not start had), and the next one answered.
        ScriptedHttpServer service;
        std::atomic<int> asked{0};
        service.set_handler([&](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
            if (peer == QLatin1String("http 503"))
                return ScriptedResponse{.status = 503, .body = "", .content_type = "text/plain"};
            if (peer == QLatin1String("http closes"))
                return ScriptedResponse{.status = 200, .body = "", .content_type = "text/plain", .close_without_answer = true};
            if (r.has_query(QStringLiteral("token"))) {
                ScriptedResponse moved{.status = 302, .body = "", .content_type = "text/plain"};
                moved.headers = {{"Location", r.path.toUtf8()}};
                moved.delay_msecs = 3000;
                if (kill_renderer && asked++ == 0) {
                    moved.delay_msecs = 8000;
                    moved.close_without_answer = true;
                }
                return moved;
            }
            return html("<html><body>the notebook</body></html>");
        });
        int far_port = peer.startsWith(QLatin1String("http")) ? service.url().port() : raw.serverPort();
        if (peer == QLatin1String("closed")) {
            QTcpServer gone;
            QVERIFY(gone.listen(QHostAddress::LocalHost));
            far_port = gone.serverPort();
        }
        auto node = worker(false);
        node->instance_id = QStringLiteral("i-far-") + QString::fromLatin1(QTest::currentDataTag());
        node->dns_address = QStringLiteral("127.0.0.1");
        node->port = raw.serverPort();
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        auto &tunnels = *runtime_snapshot_glbl().tcp_tunnel_manager;
        std::shared_ptr<velmoracore::TcpForwarder> forwarder;
        int local_port = 0;
        if (!road.isEmpty()) {
            // The worker gave its service earlier: the tunnel is there, its road goes to the peer.
            const velmoracore::TcpForwarder::Limits limits = short_limits ? SHORT_LIMITS : velmoracore::TcpForwarder::Limits();
            if (road == QLatin1String("upgrade")) {
                velmoracore::UpgradeRoad up;
                up.host = QStringLiteral("127.0.0.1");
                up.port = far_port;
                up.head = "GET /service/jupyter_lab HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: x\r\n\r\n";
                forwarder = std::make_shared<velmoracore::TcpForwarder>(up, limits);
            } else {
                forwarder = std::make_shared<velmoracore::TcpForwarder>(QStringLiteral("127.0.0.1"), far_port, false, limits);
            }
            local_port = forwarder->local_port();
            if (peer == QLatin1String("closed")) {
                // A tunnel whose local port nothing listens on any more.
                forwarder->close();
            }
            velmoratest::add_jupyter_tunnel(node->instance_id, forwarder, local_port);
        }
        test::ModalBoxDriver boxes;
        auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), node, 24, QStringLiteral("w1 notebook"));
        show(*tab);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(tab->open());
        QStringList said{tab->site_view->label_working->text()};
        const auto note = [&]() {
            if (said.last() != tab->site_view->label_working->text())
                said << tab->site_view->label_working->text();
        };
        if (kill_renderer) {
            // The service holds its answer; the page's renderer goes before it could draw.
            QWebEnginePage *page = tab->site_view->web_view->page();
            QVERIFY2(QTest::qWaitFor([&]() { note(); return page->renderProcessPid() > 0; }, velmora_test::wait_ms()),
                     "no renderer process started for the page");
            QVERIFY(::kill(pid_t(page->renderProcessPid()), SIGKILL) == 0);
        }
        const bool ended = QTest::qWaitFor(
            [&]() {
                note();
                return tab->site_view->has_failed() || !tab->site_view->is_busy();
            },
            velmora_test::wait_ms());
        const qint64 took = waited.elapsed();
        QVERIFY2(ended, qPrintable(said.join(" | ")));
        QCOMPARE(said.first(), tab->waiting_for_tunnel_text());
        if (!road.isEmpty())
            QCOMPARE(said.value(1), tab->waiting_for_page_text(local_port));
        if (reason.isEmpty()) {
            QVERIFY2(!tab->site_view->has_failed(), qPrintable(said.join(" | ")));
            QCOMPARE(tab->site_view->web_view->url().path(), service.requests().last().path);
            QVERIFY(tab->state() != TabState::ERROR);
        } else {
            const QString expected = reason.contains(QLatin1String("%1")) ? reason.arg(local_port) : reason;
            QVERIFY2(said.last().startsWith(ExtSvcTab::CONNECT_ERROR) && said.last().contains(expected),
                     qPrintable(said.join(" | ")));
            QCOMPARE(tab->state(), TabState::ERROR);
        }
        QVERIFY2(took >= limit_msecs - 1000, qPrintable(QString::number(took)));
        if (peer == QLatin1String("silent") || peer.startsWith(QLatin1String("upgrades")))
            QVERIFY(!held.isEmpty());
        tab->delete_();
        tunnels.disconnect_all_tcp_tunnels(node->instance_id);
        service.stop();
    }

    // Two notebook tabs share one tunnel: the first page came, then the service went silent
    // (stopped, or a listener in its place that takes requests and never answers). The second
    // tab ends in its reason at its limit, whatever the tunnel answered before: the tunnel's
    // limit per request, or the page's own (the other one left at the product's). Reload
    // after the failure asks anew, and the service's good answer then draws.
    void a_page_on_a_shared_tunnel_has_a_limit_of_its_own_data()
    {
        QTest::addColumn<bool>("stopped"); // else: takes the request and never answers
        QTest::addColumn<bool>("tunnel_limit"); // else: the page's limit
        QTest::addColumn<bool>("by_menu");      // Reload from the tab's menu, else Ctrl+R
        QTest::newRow("stopped, the tunnel's limit") << true << true << false;
        QTest::newRow("stopped, the page's limit") << true << false << true;
        QTest::newRow("never answers, the tunnel's limit") << false << true << true;
        QTest::newRow("never answers, the page's limit") << false << false << false;
    }

    void a_page_on_a_shared_tunnel_has_a_limit_of_its_own()
    {
        QFETCH(bool, stopped);
        QFETCH(bool, tunnel_limit);
        QFETCH(bool, by_menu);
        ScriptedHttpServer service;
        std::atomic<bool> silent{false};
        service.set_handler([&](const RecordedRequest &) -> std::optional<ScriptedResponse> {
            ScriptedResponse page = html("<html><body>the notebook</body></html>");
            page.never_answer = silent;
            return page;
        });
        auto node = worker(false);
        node->instance_id = QStringLiteral("i-shared-") + QString::fromLatin1(QTest::currentDataTag());
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        auto &tunnels = *runtime_snapshot_glbl().tcp_tunnel_manager;
        const velmoracore::TcpForwarder::Limits limits = tunnel_limit ? SHORT_LIMITS : velmoracore::TcpForwarder::Limits();
        auto forwarder = std::make_shared<velmoracore::TcpForwarder>(QStringLiteral("127.0.0.1"), service.url().port(), false, limits);
        velmoratest::add_jupyter_tunnel(node->instance_id, forwarder, forwarder->local_port());
        const int page_limit = 3000;
        const auto open_tab = [&](int id, bool short_limit) {
            auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), node, id, QStringLiteral("w1 notebook"));
            // The product's page limit is the tunnel's; with the tunnel's limit short, so is the
            // page's, as the product has them: the tunnel's word still says why.
            if (tab->page_answer_limit_msecs != velmoracore::TcpForwarder::FIRST_ANSWER_LIMIT_MSECS)
                return decltype(tab)();
            // The first page keeps the product's limit: only the second's is under test, and a
            // busy machine may take longer than the short one to draw a page that came.
            if (short_limit)
                tab->page_answer_limit_msecs = tunnel_limit ? SHORT_LIMITS.first_answer_msecs : page_limit;
            show(*tab);
            return tab;
        };
        auto first = open_tab(31, false);
        QVERIFY(first);
        QVERIFY(first->open());
        QVERIFY(loaded(*first));
        QVERIFY(!first->site_view->has_failed());

        if (stopped)
            service.hold();
        else
            silent = true;
        auto second = open_tab(32, true);
        QVERIFY(second);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(second->open());
        const int limit = tunnel_limit ? SHORT_LIMITS.first_answer_msecs : page_limit;
        QVERIFY2(QTest::qWaitFor([&]() { return second->site_view->has_failed(); }, velmora_test::wait_ms()),
                 qPrintable(second->site_view->label_working->text()));
        QVERIFY2(waited.elapsed() >= limit - 500, qPrintable(QString::number(waited.elapsed())));
        const QString said = second->site_view->label_working->text();
        // The tunnel's limit is named as the tunnel ended the request, the page's as the page did.
        const QString why = tunnel_limit ? QStringLiteral("the service said nothing for 2\u00A0s, the tunnel's limit for an answer.")
                                         : QStringLiteral("the page did not come within 3\u00A0s.");
        QVERIFY2(said.startsWith(ExtSvcTab::CONNECT_ERROR) && said.contains(QStringLiteral("did not answer through its tunnel")) &&
                     said.endsWith(why),
                 qPrintable(said));
        QVERIFY(second->site_view->label_working->isVisible());
        QCOMPARE(second->state(), TabState::ERROR);

        // The service answers again; Reload asks anew and the page draws.
        if (stopped)
            service.resume();
        silent = false;
        const int asked = service.request_count();
        if (by_menu) {
            velmoratest::click_tab_menu_entry(win->menubar, *second, QStringLiteral("web_menu"), QStringLiteral("reload"));
            if (QTest::currentTestFailed())
                return;
        } else {
            // As the tab manager does when the second tab becomes current.
            first->remove_actions();
            second->insert_actions();
            QWidget *target = key_target();
            QVERIFY2(target, "the window did not become the active one");
            QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier);
        }
        // Reload clears the failure as it asks; the held requests the service answers on its
        // resume count as asked too, so the count alone does not show the Reload.
        QVERIFY2(!second->site_view->has_failed(), "Reload did not ask anew");
        QTRY_VERIFY_WITH_TIMEOUT(service.request_count() > asked, velmora_test::wait_ms());
        QVERIFY(loaded(*second));
        QVERIFY2(!second->site_view->has_failed(), qPrintable(second->site_view->label_working->text()));
        QVERIFY(second->site_view->web_view->isVisible());
        QCOMPARE(second->site_view->web_view->url().path(), QStringLiteral("/tree"));
        second->delete_();
        first->delete_();
        tunnels.disconnect_all_tcp_tunnels(node->instance_id);
        service.stop();
    }

    // Through one tunnel, each request waits for its answer on its own: a second request on a
    // connection whose first was answered is cut at the limit, while a connection the service
    // upgraded (a web socket, whose messages need no answer) stays however long it is quiet.
    void a_request_is_cut_at_its_limit_and_a_web_socket_never()
    {
        QTcpServer far;
        QVERIFY(far.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> taken;
        QObject::connect(&far, &QTcpServer::newConnection, &far, [&]() {
            while (QTcpSocket *s = far.nextPendingConnection()) {
                taken << s;
                // The first request on each connection is answered, nothing after it.
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, head = std::make_shared<QByteArray>("")]() {
                    if (head->isNull())
                        return;
                    *head += s->readAll();
                    if (!head->contains("\r\n\r\n"))
                        return;
                    s->write(head->startsWith("GET /socket")
                                 ? QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                                 : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
                    *head = QByteArray();
                });
            }
        });
        velmoracore::TcpForwarder tunnel(QStringLiteral("127.0.0.1"), far.serverPort(), false, SHORT_LIMITS);
        QTcpSocket socket, kept_alive;
        for (QTcpSocket *c : {&socket, &kept_alive}) {
            c->connectToHost(QHostAddress::LocalHost, quint16(tunnel.local_port()));
            QVERIFY(c->waitForConnected(velmora_test::wait_ms()));
        }
        socket.write("GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n");
        kept_alive.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0 && kept_alive.bytesAvailable() > 0, velmora_test::wait_ms());
        QVERIFY(socket.readAll().startsWith("HTTP/1.1 101"));
        QVERIFY(kept_alive.readAll().startsWith("HTTP/1.1 200"));
        // A message on the socket and a second request, both left without a word.
        socket.write(QByteArray("\x81\x02hi", 4));
        QElapsedTimer waited;
        waited.start();
        kept_alive.write("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(kept_alive.state(), QAbstractSocket::UnconnectedState, velmora_test::wait_ms());
        QVERIFY2(waited.elapsed() >= SHORT_LIMITS.first_answer_msecs - 500, qPrintable(QString::number(waited.elapsed())));
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        // The web socket still carries the service's words.
        QTRY_COMPARE_WITH_TIMEOUT(taken.size(), 2, velmora_test::wait_ms());
        for (QTcpSocket *s : taken)
            if (s->state() == QAbstractSocket::ConnectedState)
                s->write(QByteArray("\x81\x02yo", 4));
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() >= 4, velmora_test::wait_ms());
        QCOMPARE(socket.readAll(), QByteArray("\x81\x02yo", 4));
        qDeleteAll(taken);
    }

    // A tunnel names each request it ends without the service's answer, by the tag the request
    // carried, and why: cut at its limit, the road not open in its limit, refused (nothing
    // listens, or the worker's upgrade refused), closed by the far end on a new connection. A
    // kept-alive connection the service closes as the next request comes is no such request (the
    // client asks again on a new one), nor is an answered one or a quiet web socket, nor a
    // connection that never carried a whole request head (one the browser opened ahead and left
    // unused, a head cut short). A second connection, cut or refused, is the marker: what was
    // reported before it is the row's.
    void a_tunnel_names_the_requests_it_leaves_unanswered_data()
    {
        QTest::addColumn<QString>("far");   // what the far end does with the first connection
        QTest::addColumn<bool>("upgrade");  // the road is an upgrade on the worker's port
        QTest::addColumn<QString>("sends"); // what the client sends on it: "head", "nothing", "part", "two parts"
        QTest::addColumn<int>("why");       // -1: no report
        QTest::addColumn<int>("limit_msecs");
        QTest::addColumn<bool>("stays"); // without a report: the client's connection stays open
        using Why = velmoracore::UnansweredRequest::Why;
        const int answer = SHORT_LIMITS.first_answer_msecs, road = SHORT_LIMITS.road_open_msecs;
        QTest::newRow("never answers") << "silent" << false << "head" << int(Why::SILENT) << answer << false;
        QTest::newRow("nothing listens") << "closed port" << false << "head" << int(Why::REFUSED) << 0 << false;
        QTest::newRow("closes a new connection") << "closes" << false << "head" << int(Why::CLOSED) << 0 << false;
        QTest::newRow("the worker never answers the upgrade") << "silent" << true << "head" << int(Why::ROAD_NOT_OPEN)
                                                              << road << false;
        QTest::newRow("the worker refuses the upgrade") << "refuses" << true << "head" << int(Why::REFUSED) << 0 << false;
        QTest::newRow("a kept-alive connection closed") << "answers, then closes" << false << "head" << -1 << 0 << false;
        QTest::newRow("answered") << "answers" << false << "head" << -1 << 0 << true;
        QTest::newRow("a quiet web socket") << "upgrades" << false << "head" << -1 << 0 << true;
        QTest::newRow("no request, never answered") << "silent" << false << "nothing" << -1 << 0 << true;
        QTest::newRow("no request, nothing listens") << "closed port" << false << "nothing" << -1 << 0 << false;
        QTest::newRow("no request, the upgrade never answered") << "silent" << true << "nothing" << -1 << 0 << false;
        QTest::newRow("a head cut short, never answered") << "silent" << false << "part" << -1 << 0 << false;
        QTest::newRow("a head in two parts, nothing listens") << "closed port" << false << "two parts" << int(Why::REFUSED)
                                                              << 0 << false;
    }

    void a_tunnel_names_the_requests_it_leaves_unanswered()
    {
        QFETCH(QString, far);
        QFETCH(bool, upgrade);
        QFETCH(QString, sends);
        QFETCH(int, why);
        QFETCH(int, limit_msecs);
        QFETCH(bool, stays);
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> taken;
        QObject::connect(&peer, &QTcpServer::newConnection, &peer, [&]() {
            while (QTcpSocket *s = peer.nextPendingConnection()) {
                taken << s;
                if (taken.size() > 1)
                    continue; // the marker's: never a word
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, &far, heads = std::make_shared<int>(0),
                                                                 got = std::make_shared<QByteArray>()]() {
                    *got += s->readAll();
                    while (got->contains("\r\n\r\n")) {
                        const bool socket = got->startsWith("GET /socket");
                        got->remove(0, got->indexOf("\r\n\r\n") + 4);
                        const int n = ++*heads;
                        if (far == QLatin1String("closes") || (far == QLatin1String("answers, then closes") && n == 2))
                            s->disconnectFromHost();
                        else if (far == QLatin1String("refuses"))
                            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                        else if (socket)
                            s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                        else if (far.startsWith(QLatin1String("answers")))
                            s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    }
                });
            }
        });
        int far_port = peer.serverPort();
        if (far == QLatin1String("closed port"))
            peer.close();
        QList<velmoracore::UnansweredRequest> reports;
        QObject receiver;
        velmoracore::TcpForwarder::watch_unanswered(&receiver, [&](const velmoracore::UnansweredRequest &r) { reports << r; });
        std::unique_ptr<velmoracore::TcpForwarder> tunnel;
        // The head's second part may come any time after the refusal: the tunnel waits for it.
        velmoracore::TcpForwarder::Limits limits = SHORT_LIMITS;
        if (sends == QLatin1String("two parts"))
            limits.request_on_its_way_msecs = 60000;
        if (upgrade) {
            velmoracore::UpgradeRoad up;
            up.host = QStringLiteral("127.0.0.1");
            up.port = far_port;
            up.head = "GET /service/jupyter_lab HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: x\r\n\r\n";
            tunnel = std::make_unique<velmoracore::TcpForwarder>(up, limits);
        } else {
            tunnel = std::make_unique<velmoracore::TcpForwarder>(QStringLiteral("127.0.0.1"), far_port, false, limits);
        }
        const auto request = [](const QByteArray &path, const QByteArray &tag, const QByteArray &more = "") {
            return "GET " + path + "?token=t HTTP/1.1\r\nHost: x\r\n" + more + "x-velmora-request: " + tag + "\r\n\r\n";
        };
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, quint16(tunnel->local_port()));
        QVERIFY(client.waitForConnected(velmora_test::wait_ms()));
        QElapsedTimer waited;
        waited.start();
        if (far == QLatin1String("answers, then closes")) {
            client.write(request("/first", "first"));
            QTRY_VERIFY_WITH_TIMEOUT(client.bytesAvailable() >= 2, velmora_test::wait_ms());
            client.readAll();
        }
        // The tag comes after the host, as the browser's comes after its own headers.
        const QByteArray row = request("/row", "row");
        const qsizetype tag_at = row.indexOf("x-velmora-request");
        if (far == QLatin1String("upgrades")) {
            client.write(request("/socket", "row", "Upgrade: websocket\r\n"));
            QByteArray answer;
            QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll()).startsWith("HTTP/1.1 101"), velmora_test::wait_ms());
            client.write(QByteArray("\x81\x02hi", 4));
        } else if (sends == QLatin1String("part")) {
            client.write(row.left(tag_at));
        } else if (sends == QLatin1String("two parts")) {
            client.write(row.left(tag_at));
            QVERIFY(client.waitForBytesWritten(velmora_test::wait_ms()));
            // A gap for the refusal to meet the first part: were it reported then, it would be
            // nameless. Longer on a busy machine only makes that case rarer, never this row red.
            QTest::qWait(300);
            client.write(row.mid(tag_at));
        } else if (sends == QLatin1String("head")) {
            client.write(row);
        }
        if (far.startsWith(QLatin1String("answers")) || far == QLatin1String("closes"))
            QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState || client.bytesAvailable() > 0, velmora_test::wait_ms());
        if (why >= 0)
            QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty(), velmora_test::wait_ms());
        QTcpSocket marker;
        marker.connectToHost(QHostAddress::LocalHost, quint16(tunnel->local_port()));
        QVERIFY(marker.waitForConnected(velmora_test::wait_ms()));
        marker.write(request("/marker", "marker"));
        QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty() && reports.last().tag == "marker", velmora_test::wait_ms());
        reports.removeLast();
        if (why < 0) {
            QVERIFY2(reports.isEmpty(), reports.isEmpty() ? "" : reports.first().request_line.constData());
            if (stays)
                QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
            else
                QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, velmora_test::wait_ms());
        } else {
            QCOMPARE(reports.size(), 1);
            QCOMPARE(int(reports[0].why), why);
            QCOMPARE(reports[0].limit_msecs, limit_msecs);
            QCOMPARE(reports[0].tag, QByteArray("row"));
            QCOMPARE(reports[0].request_line, QByteArray("GET /row?token=t HTTP/1.1"));
            QCOMPARE(reports[0].local_port, tunnel->local_port());
            QVERIFY2(waited.elapsed() >= limit_msecs - 500, qPrintable(QString::number(waited.elapsed())));
            QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, velmora_test::wait_ms());
        }
        qDeleteAll(taken);
    }

    // A service page that drew, or is drawing, whose service then leaves the page's own
    // requests unanswered (a script in the page or one it asks for later, a call; the service
    // silent, stopped, or ended right after the page; or the page's icon, which the browser asks
    // for the page): a bar above the page, which stays shown, says so, how many and why, with the
    // tunnel's limit; another page on the same tunnel that is fine shows nothing, and the tunnel
    // tells no request that names no page. Reload (the bar's, Ctrl+R, the menu's) with the
    // service healthy again draws anew and the bar goes.
    void a_page_says_when_its_service_stops_answering_its_requests_data()
    {
        QTest::addColumn<QString>("trouble"); // "silent from the start", "icon" (only it), "silent", "stopped", "ended"
        QTest::addColumn<QString>("asks");    // what the page asks after it drew: "script", "call", "" (its own)
        QTest::addColumn<QString>("reload");  // "bar", "keys", "menu"
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("path");
        const QString silent = QStringLiteral("the service said nothing for 2\u00A0s, the tunnel's limit for an answer");
        QTest::newRow("a script in the page, never answered") << "silent from the start" << "" << "bar" << silent
                                                               << "GET /static/main.js";
        QTest::newRow("the page's icon, never answered") << "icon" << "" << "menu" << silent << "GET /favicon.ico";
        QTest::newRow("a call after it drew, never answered") << "silent" << "call" << "keys" << silent
                                                              << "GET /api/contents";
        // A path wider than the window breaks anywhere in the bar: it never widens the window.
        QTest::newRow("a call of a long name after it drew, never answered")
            << "silent" << "long call" << "bar" << silent << "GET /api/" + QString(195, QLatin1Char('x')) + "...";
        // A change the page sends is answered by the tunnel, so the browser does not send it
        // again on a new connection: the service gets it once.
        QTest::newRow("a change after it drew, never answered") << "silent" << "change" << "keys" << silent
                                                                << "PATCH /api/contents/a.txt";
        QTest::newRow("a script after it drew, the service stopped") << "stopped" << "script" << "menu" << silent
                                                                     << "GET /static/late.js";
        QTest::newRow("a script after it drew, the service ended") << "ended" << "script" << "bar"
                                                                   << QStringLiteral("the connection to the service was refused")
                                                                   << "GET /static/late.js";
    }

    void a_page_says_when_its_service_stops_answering_its_requests()
    {
        QFETCH(QString, trouble);
        QFETCH(QString, asks);
        QFETCH(QString, reload);
        QFETCH(QString, reason);
        QFETCH(QString, path);
        ScriptedHttpServer service;
        const bool icon = trouble == QLatin1String("icon");
        std::atomic<bool> silent{asks.isEmpty()};
        std::atomic<int> icons_asked{0}, changes{0};
        service.set_handler([&](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
            if (r.method == "PATCH") {
                ++changes;
                return ScriptedResponse{.status = 200, .body = "{}", .content_type = "application/json", .never_answer = silent};
            }
            // A change goes on a connection kept alive, as a notebook server keeps them.
            const bool kept = asks == QLatin1String("change");
            if (r.path == QLatin1String("/tree")) {
                ScriptedResponse page = html("<html><head><title>tree</title><script src=\"/static/main.js\"></script></head>"
                                             "<body>the notebook</body></html>");
                page.keep_alive = kept;
                return page;
            }
            if (r.path == QLatin1String("/favicon.ico")) {
                ++icons_asked;
                return ScriptedResponse{.status = 404, .content_type = "text/plain", .never_answer = icon && silent, .keep_alive = kept};
            }
            ScriptedResponse script{.body = "document.title = 'drawn';", .content_type = "application/javascript"};
            script.never_answer = silent && !icon;
            script.keep_alive = kept;
            return script;
        });
        // What the tunnel tells that names no page (the pages' addresses are answered here).
        QList<QByteArray> nameless;
        QObject watcher;
        velmoracore::TcpForwarder::watch_unanswered(&watcher, [&](const velmoracore::UnansweredRequest &r) {
            if (r.tag.isEmpty())
                nameless << r.request_line;
        });
        auto node = worker(false);
        node->instance_id = QStringLiteral("i-stops-") + QString::fromLatin1(QTest::currentDataTag());
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        auto &tunnels = *runtime_snapshot_glbl().tcp_tunnel_manager;
        auto forwarder = std::make_shared<velmoracore::TcpForwarder>(QStringLiteral("127.0.0.1"), service.url().port(), false,
                                                                     SHORT_LIMITS);
        velmoratest::add_jupyter_tunnel(node->instance_id, forwarder, forwarder->local_port());
        const auto open_tab = [&](int id) {
            auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), node, id, QStringLiteral("w1 notebook"));
            show(*tab);
            return tab;
        };
        const auto title_of = [](WebPageTab &tab) { return tab.site_view->web_view->page()->title(); };
        std::shared_ptr<ExtSvcTab> fine;
        if (!asks.isEmpty()) {
            fine = open_tab(41);
            QVERIFY(fine->open());
            QVERIFY(loaded(*fine));
            QTRY_COMPARE_WITH_TIMEOUT(title_of(*fine), QStringLiteral("drawn"), velmora_test::wait_ms());
        }
        auto tab = open_tab(42);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(tab->open());
        QVERIFY(loaded(*tab));
        auto *bar = tab->tab_widget->findChild<QWidget *>(QStringLiteral("page_notice"));
        auto *words = tab->tab_widget->findChild<QLabel *>(QStringLiteral("page_notice_text"));
        auto *again = tab->tab_widget->findChild<QPushButton *>(QStringLiteral("page_notice_reload"));
        QVERIFY2(bar && words && again, "no notice bar on the page");
        if (!asks.isEmpty()) {
            // The page drew whole and says nothing new; then its service goes, and it asks more.
            QTRY_COMPARE_WITH_TIMEOUT(title_of(*tab), QStringLiteral("drawn"), velmora_test::wait_ms());
            // Each page's icon was asked for and answered before the service's trouble.
            QTRY_VERIFY_WITH_TIMEOUT(icons_asked >= 2, velmora_test::wait_ms());
            QVERIFY(bar->isHidden());
            if (trouble == QLatin1String("silent"))
                silent = true;
            else if (trouble == QLatin1String("stopped"))
                service.hold();
            else
                service.end_listening();
            waited.restart();
            tab->site_view->web_view->page()->runJavaScript(
                asks == QLatin1String("call")        ? QStringLiteral("fetch('/api/contents').catch(function () {});")
                : asks == QLatin1String("long call") ? QStringLiteral("fetch('/api/' + 'x'.repeat(400)).catch(function () {});")
                : asks == QLatin1String("change")
                    ? QStringLiteral("fetch('/api/contents/a.txt', {method: 'PATCH', body: '{\"path\": \"b.txt\"}'})"
                                     ".then(function (r) { document.title = 'settled ' + r.status; },"
                                     " function () { document.title = 'settled without an answer'; });")
                    : QStringLiteral("var s = document.createElement('script'); s.src = '/static/late.js';"
                                     "document.head.appendChild(s);"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isHidden(), velmora_test::wait_ms());
        if (reason.contains(QLatin1String("said nothing")))
            QVERIFY2(waited.elapsed() >= SHORT_LIMITS.first_answer_msecs - 500, qPrintable(QString::number(waited.elapsed())));
        const QString said = QString(words->text()).remove(QChar(TextBounds::ZERO_WIDTH_SPACE));
        QVERIFY2(bar->minimumSizeHint().width() < 800, qPrintable(QString::number(bar->minimumSizeHint().width())));
        QVERIFY2(said.startsWith(QStringLiteral("The Jupyter service stopped answering this page through its tunnel (local port %1): "
                                                "1 request the page made got no answer (")
                                     .arg(forwarder->local_port())) &&
                     said.contains(reason) && said.contains(QStringLiteral("the last: ") + path + QStringLiteral(")")) &&
                     said.contains(QStringLiteral("Reload asks anew")) && !said.contains(QStringLiteral("token")),
                 qPrintable(said));
        // Only a change the service may still carry out is said to be one.
        QCOMPARE(said.contains(QStringLiteral("A change the page sent may still be carried out: Reload shows what the service did.")),
                 asks == QLatin1String("change"));
        if (asks == QLatin1String("change")) {
            // The page hears the tunnel's answer; the service got the change once.
            QTRY_VERIFY_WITH_TIMEOUT(title_of(*tab).startsWith(QStringLiteral("settled")), velmora_test::wait_ms());
            QCOMPARE(changes.load(), 1);
            QCOMPARE(title_of(*tab), QStringLiteral("settled 504"));
        }
        // The page stays shown under the bar; nothing else failed.
        QVERIFY(tab->site_view->web_view->isVisible());
        QVERIFY(bar->geometry().bottom() <= tab->site_view->web_view->geometry().top());
        QVERIFY(!tab->site_view->has_failed());
        if (fine)
            QVERIFY(fine->tab_widget->findChild<QWidget *>(QStringLiteral("page_notice"))->isHidden());

        // The service is healthy again; Reload asks anew, the page draws and the bar goes.
        if (trouble == QLatin1String("stopped"))
            service.resume();
        else if (trouble == QLatin1String("ended"))
            QVERIFY(service.listen_again());
        silent = false;
        tab->site_view->web_view->page()->runJavaScript(QStringLiteral("document.title = 'before the reload';"));
        QTRY_COMPARE_WITH_TIMEOUT(title_of(*tab), QStringLiteral("before the reload"), velmora_test::wait_ms());
        if (reload == QLatin1String("bar")) {
            QTest::mouseClick(again, Qt::LeftButton, {}, again->rect().center());
        } else if (reload == QLatin1String("menu")) {
            velmoratest::click_tab_menu_entry(win->menubar, *tab, QStringLiteral("web_menu"), QStringLiteral("reload"));
            if (QTest::currentTestFailed())
                return;
        } else {
            if (fine)
                fine->remove_actions();
            tab->insert_actions();
            QWidget *target = key_target();
            QVERIFY2(target, "the window did not become the active one");
            QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier);
        }
        QTRY_COMPARE_WITH_TIMEOUT(title_of(*tab), QStringLiteral("drawn"), velmora_test::wait_ms());
        QVERIFY(loaded(*tab));
        QVERIFY(bar->isHidden());
        QVERIFY(!tab->site_view->has_failed());
        QVERIFY(tab->site_view->web_view->isVisible());
        QVERIFY2(nameless.isEmpty(), nameless.join(", ").constData());
        tab->delete_();
        if (fine)
            fine->delete_();
        tunnels.disconnect_all_tcp_tunnels(node->instance_id);
        service.stop();
    }

    void a_finished_task_without_what_the_page_needs_shows_one_popup_data()
    {
        QTest::addColumn<bool>("port");
        QTest::addColumn<bool>("token");
        QTest::newRow("no port") << false << true;
        QTest::newRow("no token") << true << false;
    }

    void a_finished_task_without_what_the_page_needs_shows_one_popup()
    {
        QFETCH(bool, port);
        QFETCH(bool, token);
        test::ModalBoxDriver boxes;
        auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), worker(false), 21, QStringLiteral("nb"));
        tab->thread_manager->disconnect(); // the real task's answer is not wanted here
        CreateTunnelForExtSvcThread done(win.get(), QStringLiteral("jupyter_lab"), tab->node);
        done.op_result = velmoracore::OPResult::ok();
        if (port)
            done.local_port = server->url().port();
        if (token)
            done.options = QVariantMap{{QStringLiteral("token"), QStringLiteral("abc")}};
        server->clear_requests();
        tab->_tunnel_conn_finished(&done);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text.contains(ExtSvcTab::CONNECT_ERROR), true);
        QTest::qWait(300);
        QCOMPARE(server->request_count(), 0);
        QVERIFY(tab->site_view->web_view->url().isEmpty());
        tab->delete_();
    }

    void mlflow_on_a_kubernetes_worker_sends_the_header()
    {
        auto tab = make_tab<ExtSvcTab>(QStringLiteral("mlflow"), worker(true), 22, QStringLiteral("w1 MLflow"));
        tab->thread_manager->disconnect();
        QCOMPARE(tab->page_name(), QStringLiteral("Cloud Worker MLflow UI"));
        QCOMPARE(names_of(*tab->get_tab_name_right_click_actions().second).size(), 4);
        CreateTunnelForExtSvcThread done(win.get(), QStringLiteral("mlflow"), tab->node);
        done.op_result = velmoracore::OPResult::ok();
        done.local_port = server->url().port();
        tab->_tunnel_conn_finished(&done);
        QVERIFY(tab->site_view->interceptor);
        QCOMPARE(tab->local_url, server->url_text());
        tab->delete_();
    }

    void external_browser_rules_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<bool>("k8s");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("opened"); // empty: the warning instead
        QTest::newRow("local mlflow") << "mlflow" << false << "" << "http://127.0.0.1:5/x" << "http://127.0.0.1:5/x";
        QTest::newRow("k8s jupyter, query") << "jupyter_lab" << true << "t" << "http://127.0.0.1:5/lab?a=1"
                                            << "http://127.0.0.1:5/lab?a=1&token=t";
        QTest::newRow("k8s jupyter, no query") << "jupyter_lab" << true << "t" << "http://127.0.0.1:5/lab"
                                               << "http://127.0.0.1:5/lab?token=t";
        QTest::newRow("local jupyter keeps its token") << "jupyter_lab" << false << "t" << "http://127.0.0.1:5/tree"
                                                       << "http://127.0.0.1:5/tree?token=t";
        QTest::newRow("k8s mlflow") << "mlflow" << true << "" << "http://127.0.0.1:5/" << "";
        QTest::newRow("k8s jupyter without token") << "jupyter_lab" << true << "" << "http://127.0.0.1:5/lab" << "";
    }

    void external_browser_rules()
    {
        QFETCH(QString, svc);
        QFETCH(bool, k8s);
        QFETCH(QString, token);
        QFETCH(QString, url);
        QFETCH(QString, opened);
        test::ModalBoxDriver boxes;
        test::UrlRecorder urls;
        auto tab = make_tab<ExtSvcTab>(svc, worker(k8s), 23, QStringLiteral("x"));
        tab->thread_manager->disconnect();
        if (!token.isEmpty())
            tab->url_auth_token = token;
        tab->open_in_external_browser(url);
        if (opened.isEmpty()) {
            QVERIFY(urls.opened.isEmpty());
            QCOMPARE(boxes.count(), 1);
            QVERIFY(boxes.last().text.startsWith(
                QStringLiteral("This service type on a k8s Cloud Worker cannot be displayed on an external browser.")));
        } else {
            QCOMPARE(urls.opened, QStringList{opened});
            QCOMPARE(boxes.count(), 0);
        }
        tab->delete_();
    }

    void cleanupTestCase()
    {
        server.reset();
        win.reset();
    }
};

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstWebPageTabs t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_web_page_tabs.moc"
