// A page's own new window in the application: a notebook clicked in the notebook tab's file
// list (a link with a target) opens in a new tab of the application, on the opener's profile,
// so the notebook server's login cookie and the tunnel reach it; the real local worker serves
// Debian's notebook server. A notebook typed into holds unsaved work: closing its tab asks.
#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"

#include <QFile>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace velmora;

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
    QTest::qWaitFor([&] { return done; }, 10000);
    return out;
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
        QTRY_VERIFY_WITH_TIMEOUT(boxes.count() > 0 || list_view->title().contains(QStringLiteral("Home")), 120000);
        QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + QStringLiteral(" | ") + boxes.last().detailed_text));

        std::optional<QPoint> at;
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(list_view, QStringLiteral("a.item_link"), QStringLiteral("demo.ipynb"))).has_value(), 60000);
        // As a user clicks: on the widget the view draws in.
        QWidget *surface = list_view->focusProxy() ? list_view->focusProxy() : list_view;
        QTest::mouseClick(surface, Qt::LeftButton, {}, *at);

        QTRY_COMPARE_WITH_TIMEOUT(tm->tab_list.size(), 2, 60000);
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
                                 60000);
        QCOMPARE(nb_view->url().port(), list_view->url().port());
        // The title can come before the load ends on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(!nb_tab->site_view->is_busy(), 60000);

        // "New", then a kernel: the page opens a blank window and sends it to the new notebook;
        // the tab is named after the list's.
        win->tab_holder->setCurrentWidget(list_tab->tab_widget);
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(list_view, QStringLiteral("#new-dropdown-button span"), QStringLiteral("New")))
                                     .has_value(),
                                 30000);
        QTest::mouseClick(surface, Qt::LeftButton, {}, *at);
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(list_view, QStringLiteral("#new-menu li[id^=kernel-] a"), QString()))
                                     .has_value(),
                                 30000);
        QTest::mouseClick(surface, Qt::LeftButton, {}, *at);
        QTRY_COMPARE_WITH_TIMEOUT(tm->tab_list.size(), 3, 60000);
        auto new_tab = std::dynamic_pointer_cast<WebPageTab>(tm->tab_list.last());
        QVERIFY(new_tab && new_tab != nb_tab);
        QCOMPARE(new_tab->tab_name(), QStringLiteral("notebook 2"));
        QTRY_VERIFY_WITH_TIMEOUT(new_tab->site_view->web_view->url().path().startsWith(QStringLiteral("/notebooks/Untitled")),
                                 60000);

        // Typed into its cell, the new notebook holds unsaved work: closing its tab asks first,
        // through the notebook's own leave check, and No keeps the tab with the cell.
        QWebEngineView *new_view = new_tab->site_view->web_view;
        QTRY_VERIFY_WITH_TIMEOUT((at = centre_of(new_view, QStringLiteral(".CodeMirror-lines"), QString())).has_value(), 60000);
        QWidget *new_surface = new_view->focusProxy() ? new_view->focusProxy() : new_view;
        QTest::mouseClick(new_surface, Qt::LeftButton, {}, *at);
        QTest::keyClicks(new_surface, QStringLiteral("x = 1"));
        QTRY_VERIFY_WITH_TIMEOUT(new_tab->has_changes(), 30000);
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
        QTRY_VERIFY_WITH_TIMEOUT(!list_tab->site_view || !list_tab->site_view->web_view, 10000);
        list_tab.reset();
        bool reloaded = false;
        connect(nb_view, &QWebEngineView::loadFinished, this, [&](bool ok) { reloaded = ok; });
        nb_tab->_on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(reloaded, 60000);
        // The title may come after the load's end.
        QTRY_VERIFY_WITH_TIMEOUT(nb_view->title().startsWith(QStringLiteral("demo")), 30000);

        tm->close_tab_by_id(nb_tab->tab_id);
        runtime_snapshot_glbl().tcp_tunnel_manager->disconnect_all_tcp_tunnels();
        worker.stop();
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
