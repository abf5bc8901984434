// Web page tabs that hold unsaved work (a notebook with an unsaved cell) in the real main
// window: the page's own leave check decides whether closing the tab or the application asks.
#include "main_win_support.h"

#include "app/pane_hub/test_kinds.h"
#include "core/data/conn_conf.h"

#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "cloud/site_view_panes/web_page_tab.h"
#include "core/cloud/cloud_node.h"
#include "support/jupyter_tunnel.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/test_waits.h"

#include <QLabel>
#include <QMenu>
#include <QTabBar>

#include <atomic>

#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>
#include <QtTest>

using namespace velmora;
using test::ModalAction;
using test::ModalBoxDriver;
using velmoratest::RecordedRequest;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

class tst_MainWinWebPages : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    QString page(const QString &name, const QByteArray &script)
    {
        const QString path = dir.filePath(name + QStringLiteral(".html"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write("<html><body><p id='cell'>print(1)</p><script>" + script + "</script></body></html>");
        return QUrl::fromLocalFile(path).toString();
    }

    // A page tab opened through the window's tab manager, its page loaded.
    std::shared_ptr<WebPageTab> open_page(MainWin &w, const QString &url)
    {
        std::shared_ptr<WebPageTab> tab;
        w.pane_hub->add_tab_made_by(QStringLiteral("Untitled.ipynb"), [&](int id, const QString &name) -> TabPtr {
            tab = make_tab<WebPageTab>(id, name, nullptr, url);
            return tab;
        });
        if (!tab || !QTest::qWaitFor([&] { return !tab->site_view->is_busy(); }, velmora_test::wait_ms()))
            return nullptr;
        // The page's scripts have run once its load has finished.
        return tab;
    }

private Q_SLOTS:
    void leave_checks_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("unsaved");
        // The classic notebook: the attribute handler returns a message while dirty.
        QTest::newRow("handler returns a message") << QByteArray("window.onbeforeunload = function () { return 'Unsaved'; };")
                                                   << true;
        QTest::newRow("listener cancels") << QByteArray("addEventListener('beforeunload', e => e.preventDefault());")
                                          << true;
        // The lab interface: a listener gives the event a message.
        QTest::newRow("listener sets a message")
            << QByteArray("addEventListener('beforeunload', e => { e.returnValue = 'Unsaved'; return e.returnValue; });")
            << true;
        QTest::newRow("saved notebook") << QByteArray("var dirty = false; window.onbeforeunload = function () {"
                                                      " if (dirty) return 'Unsaved'; return undefined; };")
                                        << false;
        QTest::newRow("listener with nothing to keep")
            << QByteArray("addEventListener('beforeunload', e => { if (false) e.preventDefault(); });") << false;
        QTest::newRow("no leave check") << QByteArray() << false;
    }

    // Closing the tab, then the application, asks exactly when the page says it holds work;
    // No keeps the tab and the window, Yes closes them.
    void leave_checks()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, unsaved);
        const QString url = page(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'), script);
        ModalBoxDriver boxes;
        auto w = mwtest::make_window();
        w->resize(1100, 720);
        w->show();
        w->turn_welcome_screen_off();
        auto tab = open_page(*w, url);
        QVERIFY(tab);

        // Closing the tab.
        if (unsaved)
            boxes.push(ModalAction::press(QMessageBox::No));
        w->pane_hub->on_close_tab(tab.get());
        QCOMPARE(boxes.count(), unsaved ? 1 : 0);
        if (!unsaved) {
            QCOMPARE(tab->state(), TabState::DELETED);
            tab = open_page(*w, url);
            QVERIFY(tab);
        } else {
            QCOMPARE(boxes.last().title, QStringLiteral("Not Saved"));
            QCOMPARE(boxes.last().text, QStringLiteral("This page has unsaved changes.\n\nDo you still want to close it?"));
            QCOMPARE(boxes.last().default_button, QMessageBox::No);
            QVERIFY(tab->state() != TabState::DELETED);
            QCOMPARE(w->tab_holder->indexOf(tab->tab_widget), w->tab_holder->currentIndex());
            // The page is still there, its work with it.
            QVERIFY(tab->site_view->web_view);
        }

        // Quitting.
        if (unsaved) {
            boxes.push(ModalAction::press(QMessageBox::No));
            QVERIFY(!w->close());
            QVERIFY(w->isVisible());
            QCOMPARE(boxes.count(), 2);
            QCOMPARE(boxes.last().text,
                     QStringLiteral("You have unsaved work in \"Untitled.ipynb\".\n\nDo you still want to close the app?"));
            boxes.push(ModalAction::press(QMessageBox::Yes));
            QVERIFY(w->close());
            QCOMPARE(boxes.count(), 3);
        } else {
            QVERIFY(w->close());
            QCOMPARE(boxes.count(), 0);
        }
    }

    // A page whose leave check never answers (its handler hangs) may hold work: closing its
    // tab and quitting ask, naming the page, and the window's events go on while it is waited
    // for.
    void a_page_that_never_answers_asks()
    {
        ModalBoxDriver boxes;
        auto w = mwtest::make_window();
        w->resize(1100, 720);
        w->show();
        w->turn_welcome_screen_off();
        auto tab = open_page(*w, page(QStringLiteral("silent"), "window.onbeforeunload = function () { for (;;) {} };"));
        QVERIFY(tab);
        const QString named = QStringLiteral("The page \"Untitled.ipynb\" did not answer whether it holds unsaved work, "
                                             "so it may hold some.\n\nDo you still want to close ");
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { ++ticks; });
        tick.start(50);

        boxes.push(ModalAction::press(QMessageBox::No));
        w->pane_hub->on_close_tab(tab.get());
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, named + QStringLiteral("it?"));
        QVERIFY(tab->state() != TabState::DELETED);

        boxes.push(ModalAction::press(QMessageBox::No));
        QVERIFY(!w->close());
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(boxes.last().text, named + QStringLiteral("the app?"));
        QCOMPARE(boxes.last().default_button, QMessageBox::No);
        QVERIFY(w->isVisible());
        // Two waits for the page: the event loop ran through them.
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        // A worksheet with changes beside the page: the question names both, whichever comes first.
        w->pane_hub->creators.sheet_pane = [](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
            return make_tab<test::TestSheet>(test::KindKnobs{.has_changes = true}, a);
        };
        auto sheet = w->pane_hub->create_sheet_pane(std::make_shared<velmoracore::LocalFileConnConf>("/tmp/sales.csv"), "sales");
        QVERIFY(sheet);
        w->pane_hub->add_tab(sheet);
        boxes.push(ModalAction::press(QMessageBox::No));
        QVERIFY(!w->close());
        QCOMPARE(boxes.count(), 3);
        QCOMPARE(boxes.last().text, QStringLiteral("You have unsaved work in \"sales\".\n") + named + QStringLiteral("the app?"));
        boxes.push(ModalAction::press(QMessageBox::Yes));
        QVERIFY(w->close());
        QCOMPARE(boxes.count(), 4);
    }

    // A notebook tab in the real main window, its page drawn, its service then silent: a
    // Reload by keys shows above the page that it waits, and ends in the tunnel's own reason
    // (the page's limit the tunnel's, as in the product); Reload from the tab's menu on the
    // tab strip, picked by a right click on the tab's name, asks anew and the answer draws. A
    // service that keeps its connections open (as Jupyter does) has the Reload go on a reused
    // one: the tunnel cuts it and the browser asks again on a new one, which the page's limit
    // ends first (the limits long enough here that it does, as in the product).
    void a_silent_service_s_page_says_why_and_reloads_from_the_tab_strip_data()
    {
        QTest::addColumn<bool>("keep_alive");
        QTest::addColumn<int>("limit_msecs");
        QTest::newRow("closed after each answer") << false << 2000;
        QTest::newRow("kept alive") << true << 6000;
    }

    void a_silent_service_s_page_says_why_and_reloads_from_the_tab_strip()
    {
        QFETCH(bool, keep_alive);
        QFETCH(int, limit_msecs);
        ModalBoxDriver boxes;
        ScriptedHttpServer service;
        std::atomic<bool> silent{false};
        service.set_handler([&](const RecordedRequest &) -> std::optional<ScriptedResponse> {
            ScriptedResponse r;
            r.body = "<html><body>the notebook</body></html>";
            r.content_type = "text/html";
            r.never_answer = silent;
            r.keep_alive = keep_alive;
            return r;
        });
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->name = QStringLiteral("w1");
        node->instance_id = QStringLiteral("i-strip-") + QString::fromLatin1(QTest::currentDataTag());
        const velmoracore::TcpForwarder::Limits limits{.road_open_msecs = limit_msecs, .first_answer_msecs = limit_msecs};
        auto forwarder = std::make_shared<velmoracore::TcpForwarder>(QStringLiteral("127.0.0.1"), service.url().port(), false, limits);
        velmoratest::add_jupyter_tunnel(node->instance_id, forwarder, forwarder->local_port());
        auto w = mwtest::make_window();
        w->resize(1100, 720);
        w->show();
        w->turn_welcome_screen_off();
        std::shared_ptr<ExtSvcTab> tab;
        w->pane_hub->add_tab_made_by(QStringLiteral("w1 notebook"), [&](int id, const QString &name) -> TabPtr {
            tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), node, id, name);
            tab->page_answer_limit_msecs = limits.first_answer_msecs;
            return tab;
        });
        QVERIFY(tab);
        QVERIFY(QTest::qWaitFor([&] { return !tab->site_view->is_busy(); }, velmora_test::wait_ms()));
        QVERIFY2(!tab->site_view->has_failed(), qPrintable(tab->site_view->label_working->text()));

        // The page's icon answered too, so that the connections the browser keeps are idle.
        QTRY_VERIFY_WITH_TIMEOUT(service.request_count() >= 2, velmora_test::wait_ms());
        silent = true;
        w->activateWindow();
        QVERIFY(QTest::qWaitFor([&] { return QApplication::activeWindow() == w.get(); }, velmora_test::wait_ms()));
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : w.get(), Qt::Key_R, Qt::ControlModifier);
        // The drawn page stays under a word that it is asked again.
        QVERIFY(tab->site_view->label_working->isVisible());
        QCOMPARE(tab->site_view->label_working->text(), tab->waiting_for_page_text(forwarder->local_port()));
        QVERIFY(tab->site_view->web_view->isVisible());
        QVERIFY(tab->site_view->is_busy());
        QVERIFY2(QTest::qWaitFor([&] { return tab->site_view->has_failed(); }, velmora_test::wait_ms()), qPrintable(tab->site_view->label_working->text()));
        QVERIFY2(tab->site_view->label_working->text().endsWith(
                     QStringLiteral("the service said nothing for %1, the tunnel's limit for an answer.")
                         .arg(WebPageWidget::limit_text(limit_msecs))),
                 qPrintable(tab->site_view->label_working->text()));

        silent = false;
        QTabBar *bar = w->tab_holder->tabBar();
        const int index = w->tab_holder->indexOf(tab->tab_widget);
        QVERIFY(index >= 0);
        const QPoint at = bar->tabRect(index).center();
        QTest::mousePress(bar, Qt::RightButton, {}, at);
        QTest::mouseRelease(bar, Qt::RightButton, {}, at);
        QMenu *menu = w->popup_menu_tab_widget;
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), velmora_test::wait_ms());
        QAction *reload = nullptr;
        for (QAction *a : menu->actions())
            if (a->text() == QStringLiteral("Reload"))
                reload = a;
        QVERIFY(reload);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(reload).center());
        QVERIFY2(!tab->site_view->has_failed(), "Reload did not ask anew");
        QVERIFY(QTest::qWaitFor([&] { return !tab->site_view->is_busy(); }, velmora_test::wait_ms()));
        QVERIFY2(!tab->site_view->has_failed(), qPrintable(tab->site_view->label_working->text()));
        QVERIFY(tab->site_view->web_view->isVisible());
        QVERIFY(!tab->site_view->label_working->isVisible());
        QCOMPARE(tab->site_view->web_view->url().path(), QStringLiteral("/tree"));
        runtime_snapshot_glbl().tcp_tunnel_manager->disconnect_all_tcp_tunnels(node->instance_id);
        QVERIFY(w->close());
        service.stop();
    }

    // Yes closes the tab that holds work.
    void yes_closes_the_tab()
    {
        ModalBoxDriver boxes({ModalAction::press(QMessageBox::Yes)});
        auto w = mwtest::make_window();
        w->show();
        w->turn_welcome_screen_off();
        auto tab = open_page(*w, page(QStringLiteral("dirty"), "window.onbeforeunload = () => 'Unsaved';"));
        QVERIFY(tab);
        w->pane_hub->on_close_tab(tab.get());
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(tab->state(), TabState::DELETED);
        QVERIFY(w->close());
        QCOMPARE(boxes.count(), 1);
    }
};

QTEST_MAIN(tst_MainWinWebPages)
#include "tst_main_win_web_pages.moc"
