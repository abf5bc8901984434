// A page's own new window in the application: a notebook clicked in the notebook tab's file
// list (a link with a target) opens in a new tab of the application, on the opener's profile,
// so the notebook server's login cookie and the tunnel reach it; the real local worker serves
// Debian's notebook server. A notebook typed into holds unsaved work: closing its tab asks.
// Such a window's requests through the tunnel are its own: the ones its service leaves
// unanswered show the bar on its tab, not on its opener's.
#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/jupyter_tunnel.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/tab_menu.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>

using namespace velmora;
using velmoratest::RecordedRequest;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// The centre of the first element shown that the selector finds with that text (any text when
// empty), in the view's coordinates; none until the page shows it.
std::optional<QPoint> centre_of(QWebEngineView *view, const QString &selector, const QString &text)
{
    std::optional<QPoint> out;
    bool done = false;
    const QString js = QStringLiteral("(() => { for (const a of document.querySelectorAll('%1')) {"
                                      " if ('%2' !== '' && a.textContent.trim() !== '%2') continue;"
                                      " const r = a.getBoundingClientRect();"
                                      " if (r.width === 0) continue;"
                                      " return [r.x + r.width / 2, r.y + r.height / 2]; } return null; })()")
                           .arg(selector, text);
    view->page()->runJavaScript(js, [&](const QVariant &v) {
        const QVariantList xy = v.toList();
        if (xy.size() == 2)
            out = QPoint(int(xy[0].toDouble()), int(xy[1].toDouble()));
        done = true;
    });
    QTest::qWaitFor([&] { return done; }, velmora_test::wait_ms());
    return out;
}

ScriptedResponse html(const QByteArray &body)
{
    ScriptedResponse r;
    r.body = body;
    r.content_type = "text/html";
    return r;
}

} // namespace

class TstNotebookWindows : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    std::unique_ptr<TabManager> tm;

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->resize(1000, 700);
        win->show();
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        tm = std::make_unique<TabManager>();
        win->pane_hub = tm.get();
    }

    void a_notebook_clicked_in_the_list_opens_in_a_tab_of_its_own()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        test::ModalBoxDriver boxes;
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        QFile nb(worker.home() + QStringLiteral("/demo.ipynb"));
        QVERIFY(nb.open(QIODevice::WriteOnly));
        nb.write(R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
        nb.close();

        tm->_on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node, QStringLiteral("notebook"));
        QCOMPARE(tm->tab_list.size(), 1);
        auto list_tab = std::dynamic_pointer_cast<ExtSvcTab>(tm->tab_list.last());
        QVERIFY(list_tab);
        win->tab_holder->setCurrentWidget(list_tab->tab_widget);
        QWebEngineView *list_view = list_tab->site_view->web_view;
        QTRY_VERIFY_WITH_TIMEOUT(boxes.count() > 0 || list_view->title().contains(QStringLiteral("Home")), velmora_test::wait_ms());
        QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + QStringLiteral(" | ") + boxes.last().detailed_text));

        std::optional<QPoint> at;
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(list_view, QStringLiteral("a.item_link"), QStringLiteral("demo.ipynb"))).has_value(), velmora_test::wait_ms());
        // As a user clicks: on the widget the view draws in.
        QWidget *surface = list_view->focusProxy() ? list_view->focusProxy() : list_view;
        QTest::mouseClick(surface, Qt::LeftButton, {}, *at);

        QTRY_COMPARE_WITH_TIMEOUT(tm->tab_list.size(), 2, velmora_test::wait_ms());
        auto nb_tab = std::dynamic_pointer_cast<WebPageTab>(tm->tab_list.last());
        QVERIFY(nb_tab && nb_tab != list_tab);
        QCOMPARE(nb_tab->tab_name(), QStringLiteral("demo.ipynb"));
        QCOMPARE(win->tab_holder->currentWidget(), nb_tab->tab_widget.data());
        QWebEngineView *nb_view = nb_tab->site_view->web_view;
        QVERIFY(nb_view);
        QCOMPARE(nb_view->page()->profile(), list_view->page()->profile());
        // The server knew the opener's login: the notebook's page, not the login page.
        QTRY_VERIFY_WITH_TIMEOUT(nb_view->url().path() == QStringLiteral("/notebooks/demo.ipynb") &&
                                     nb_view->title().startsWith(QStringLiteral("demo")),
                                 velmora_test::wait_ms());
        QCOMPARE(nb_view->url().port(), list_view->url().port());
        // The title can come before the load ends on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(!nb_tab->site_view->is_busy(), velmora_test::wait_ms());

        // "New", then a kernel: the page opens a blank window and sends it to the new notebook;
        // the tab is named after the list's.
        win->tab_holder->setCurrentWidget(list_tab->tab_widget);
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(list_view, QStringLiteral("#new-dropdown-button span"), QStringLiteral("New")))
                                     .has_value(),
                                 velmora_test::wait_ms());
        QTest::mouseClick(surface, Qt::LeftButton, {}, *at);
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(list_view, QStringLiteral("#new-menu li[id^=kernel-] a"), QString()))
                                     .has_value(),
                                 velmora_test::wait_ms());
        QTest::mouseClick(surface, Qt::LeftButton, {}, *at);
        QTRY_COMPARE_WITH_TIMEOUT(tm->tab_list.size(), 3, velmora_test::wait_ms());
        auto new_tab = std::dynamic_pointer_cast<WebPageTab>(tm->tab_list.last());
        QVERIFY(new_tab && new_tab != nb_tab);
        QCOMPARE(new_tab->tab_name(), QStringLiteral("notebook 2"));
        QTRY_VERIFY_WITH_TIMEOUT(new_tab->site_view->web_view->url().path().startsWith(QStringLiteral("/notebooks/Untitled")),
                                 velmora_test::wait_ms());

        // Typed into its cell, the new notebook holds unsaved work: closing its tab asks first,
        // through the notebook's own leave check, and No keeps the tab with the cell.
        QWebEngineView *new_view = new_tab->site_view->web_view;
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(new_view, QStringLiteral(".CodeMirror-lines"), QString())).has_value(), velmora_test::wait_ms());
        QWidget *new_surface = new_view->focusProxy() ? new_view->focusProxy() : new_view;
        QTest::mouseClick(new_surface, Qt::LeftButton, {}, *at);
        QTest::keyClicks(new_surface, QStringLiteral("x = 1"));
        QTRY_VERIFY_WITH_TIMEOUT(new_tab->has_changes(), velmora_test::wait_ms());
        const int asked = boxes.count();
        boxes.push(test::ModalAction::press(QMessageBox::No));
        tm->on_close_tab(new_tab.get());
        QCOMPARE(boxes.count(), asked + 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Not Saved"));
        QVERIFY(new_tab->state() != TabState::DELETED);
        QVERIFY(!tm->can_safely_close_tabs());
        QCOMPARE(boxes.count(), asked + 2);
        tm->close_tab_by_id(new_tab->tab_id);

        // The notebook's tab outlives the list's: its page and profile stay, and it still loads.
        tm->close_tab_by_id(list_tab->tab_id);
        QTRY_VERIFY_WITH_TIMEOUT(!list_tab->site_view || !list_tab->site_view->web_view, velmora_test::wait_ms());
        list_tab.reset();
        bool reloaded = false;
        connect(nb_view, &QWebEngineView::loadFinished, this, [&](bool ok) { reloaded = ok; });
        nb_tab->_on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(reloaded, velmora_test::wait_ms());
        // The title may come after the load's end.
        QTRY_VERIFY_WITH_TIMEOUT(nb_view->title().startsWith(QStringLiteral("demo")), velmora_test::wait_ms());

        tm->close_tab_by_id(nb_tab->tab_id);
        runtime_snapshot_glbl().tcp_tunnel_manager->disconnect_all_tcp_tunnels();
        worker.stop();
    }

    // A window the notebook list opens (a link with a target, or "New": a blank window sent
    // on by script), or a window that window opens in turn, whose service then leaves the
    // window's own script unanswered: the bar shows on the window's tab, naming the service,
    // and the tabs it came from show nothing; the tunnel tells no request that names no page.
    // With the service healthy again the window's Reload (its bar's, Ctrl+R, its menu's entry
    // clicked) draws anew and the bar goes.
    void a_window_a_page_opens_tells_its_own_unanswered_requests_data()
    {
        QTest::addColumn<QString>("opens"); // the elements that open each window in turn, in the window before
        QTest::addColumn<QString>("path");  // where the last window goes
        QTest::addColumn<QString>("reload"); // "bar", "keys", "menu"
        QTest::newRow("a link with a target, the bar's Reload") << "#open" << "/notebooks/demo.ipynb" << "bar";
        QTest::newRow("a blank window sent on, Ctrl+R") << "#new" << "/notebooks/Untitled.ipynb" << "keys";
        QTest::newRow("a link with a target, the menu's Reload") << "#open" << "/notebooks/demo.ipynb" << "menu";
        QTest::newRow("a window the window opens, the menu's Reload") << "#open #more" << "/notebooks/more.ipynb" << "menu";
    }

    void a_window_a_page_opens_tells_its_own_unanswered_requests()
    {
        QFETCH(QString, opens);
        QFETCH(QString, path);
        QFETCH(QString, reload);
        constexpr velmoracore::TcpForwarder::Limits limits{.road_open_msecs = 2000, .first_answer_msecs = 2000};
        const QStringList clicks = opens.split(QLatin1Char(' '));
        ScriptedHttpServer service;
        // The windows before the last draw whole; the service goes silent for the last.
        std::atomic<bool> silent{clicks.size() == 1};
        service.set_handler([&](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
            if (r.path == QLatin1String("/tree"))
                return html("<html><head><title>tree</title></head><body>"
                            "<p><a id=\"open\" href=\"/notebooks/demo.ipynb\" target=\"_blank\">demo.ipynb</a></p>"
                            "<p><button id=\"new\" onclick=\"var w = window.open('');"
                            " w.location.href = '/notebooks/Untitled.ipynb';\">New</button></p></body></html>");
            if (r.path.startsWith(QLatin1String("/notebooks/")))
                return html("<html><head><title>notebook</title><script src=\"/static/nb.js\"></script></head>"
                            "<body><p>the notebook</p>"
                            "<p><a id=\"more\" href=\"/notebooks/more.ipynb\" target=\"_blank\">more</a></p></body></html>");
            if (r.path == QLatin1String("/favicon.ico"))
                return ScriptedResponse{.status = 404, .content_type = "text/plain"};
            ScriptedResponse script{.body = "document.title = 'drawn';", .content_type = "application/javascript"};
            script.never_answer = silent;
            return script;
        });
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->name = QStringLiteral("w1");
        node->instance_id = QStringLiteral("i-windows-") + QString::fromLatin1(QTest::currentDataTag());
        auto &tunnels = *runtime_snapshot_glbl().tcp_tunnel_manager;
        auto forwarder = std::make_shared<velmoracore::TcpForwarder>(QStringLiteral("127.0.0.1"), service.url().port(), false, limits);
        velmoratest::add_jupyter_tunnel(node->instance_id, forwarder, forwarder->local_port());
        // What the tunnel tells that names no page (the pages' addresses are answered here).
        QList<QByteArray> nameless;
        QObject watcher;
        velmoracore::TcpForwarder::watch_unanswered(&watcher, [&](const velmoracore::UnansweredRequest &r) {
            if (r.tag.isEmpty())
                nameless << r.request_line;
        });

        const qsizetype tabs_before = tm->tab_list.size();
        // The next row starts from the same window whatever this one met.
        const auto cleanup = qScopeGuard([&]() {
            QList<int> opened;
            for (qsizetype i = tabs_before; i < tm->tab_list.size(); ++i)
                opened << tm->tab_list[i]->tab_id;
            for (int id : opened)
                tm->close_tab_by_id(id);
            tunnels.disconnect_all_tcp_tunnels(node->instance_id);
            service.stop();
        });
        tm->_on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node, QStringLiteral("notebook"));
        QCOMPARE(tm->tab_list.size(), tabs_before + 1);
        auto list_tab = std::dynamic_pointer_cast<ExtSvcTab>(tm->tab_list.last());
        QVERIFY(list_tab);
        win->tab_holder->setCurrentWidget(list_tab->tab_widget);
        QWebEngineView *list_view = list_tab->site_view->web_view;
        QTRY_VERIFY_WITH_TIMEOUT(!list_tab->site_view->is_busy() && list_view->title() == QLatin1String("tree"), velmora_test::wait_ms());

        // Each window opens from the one before, as a user clicks in it; the last is the row's.
        QList<std::shared_ptr<WebPageTab>> before{list_tab};
        std::shared_ptr<WebPageTab> nb_tab;
        QElapsedTimer waited;
        for (const QString &element : clicks) {
            if (nb_tab) {
                QTRY_COMPARE_WITH_TIMEOUT(nb_tab->site_view->web_view->title(), QStringLiteral("drawn"), velmora_test::wait_ms());
                silent = true;
                before << nb_tab;
            }
            QWebEngineView *view = before.last()->site_view->web_view;
            std::optional<QPoint> at;
            QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(view, element, QString())).has_value(), velmora_test::wait_ms());
            QWidget *surface = view->focusProxy() ? view->focusProxy() : view;
            waited.start();
            QTest::mouseClick(surface, Qt::LeftButton, {}, *at);
            QTRY_COMPARE_WITH_TIMEOUT(tm->tab_list.size(), tabs_before + before.size() + 1, velmora_test::wait_ms());
            nb_tab = std::dynamic_pointer_cast<WebPageTab>(tm->tab_list.last());
            QVERIFY(nb_tab && !before.contains(nb_tab));
            QCOMPARE(win->tab_holder->currentWidget(), nb_tab->tab_widget.data());
        }
        QWebEngineView *nb_view = nb_tab->site_view->web_view;
        QTRY_COMPARE_WITH_TIMEOUT(nb_view->url().path(), path, velmora_test::wait_ms());
        const auto bars_before_hidden = [&]() {
            for (const auto &t : before)
                if (!t->site_view->findChild<QWidget *>(QStringLiteral("page_notice"))->isHidden())
                    return false;
            return true;
        };

        auto *bar = nb_tab->tab_widget->findChild<QWidget *>(QStringLiteral("page_notice"));
        auto *words = nb_tab->tab_widget->findChild<QLabel *>(QStringLiteral("page_notice_text"));
        auto *again = nb_tab->tab_widget->findChild<QPushButton *>(QStringLiteral("page_notice_reload"));
        QVERIFY2(bar && words && again, "no notice bar on the window's page");
        // 15 times the tunnel's limit: a failed wait is waited twice more before it is told.
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isHidden(), velmora_test::wait_ms());
        QVERIFY2(waited.elapsed() >= limits.first_answer_msecs - 500, qPrintable(QString::number(waited.elapsed())));
        const QString said = words->text();
        QVERIFY2(said.startsWith(QStringLiteral("The Jupyter service stopped answering this page through its tunnel (local port %1): "
                                                "1 request the page made got no answer (the service said nothing for 2\u00A0s")
                                     .arg(forwarder->local_port())) &&
                     said.contains(QStringLiteral("the last: GET /static/nb.js)")),
                 qPrintable(said));
        QVERIFY(nb_view->isVisible());
        QVERIFY(!nb_tab->site_view->has_failed());
        // The openers made none of those requests.
        QVERIFY(bars_before_hidden());

        silent = false;
        nb_view->page()->runJavaScript(QStringLiteral("document.title = 'before the reload';"));
        QTRY_COMPARE_WITH_TIMEOUT(nb_view->title(), QStringLiteral("before the reload"), velmora_test::wait_ms());
        if (reload == QLatin1String("bar")) {
            QTest::mouseClick(again, Qt::LeftButton, {}, again->rect().center());
        } else if (reload == QLatin1String("menu")) {
            velmoratest::click_tab_menu_entry(win->menubar, *nb_tab, QStringLiteral("web_menu"), QStringLiteral("reload"));
            if (QTest::currentTestFailed())
                return;
        } else {
            // As a user: into the page, then the keys.
            QWidget *nb_surface = nb_view->focusProxy() ? nb_view->focusProxy() : nb_view;
            QTest::mouseClick(nb_surface, Qt::LeftButton, {}, QPoint(nb_surface->width() / 2, nb_surface->height() / 2));
            win->activateWindow();
            QWidget *focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : win.get(), Qt::Key_R, Qt::ControlModifier);
        }
        QTRY_COMPARE_WITH_TIMEOUT(nb_view->title(), QStringLiteral("drawn"), velmora_test::wait_ms());
        QCOMPARE(nb_view->url().path(), path);
        QTRY_VERIFY_WITH_TIMEOUT(!nb_tab->site_view->is_busy(), velmora_test::wait_ms());
        QVERIFY(bar->isHidden());
        QVERIFY(bars_before_hidden());
        QVERIFY2(nameless.isEmpty(), nameless.join(", ").constData());
    }

    void cleanupTestCase()
    {
        tm.reset();
        win.reset();
    }
};

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstNotebookWindows t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_notebook_windows.moc"
