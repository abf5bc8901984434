/*
 * Hosts one embedded web page as a tab and hands the address to the system browser when there is
 * no web view. An address goes from open() to display_web_page(), which gives it to the page
 * widget at once or after a delay; the widget's signals come back as finished downloads, new
 * windows and reload requests. Living tabs are kept in one shared list, so that pages on a
 * worker's old tunnel port can be found and loaded again from the new one. Widgets have to exist
 * before actions, since the menu is made only when the widget has a web view.
 */
#include "cloud/site_view_panes/web_page_tab.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/main_win_iface.h"
#include "app/runtime_snapshot/tab_manager_iface.h"
#include "cloud/site_view/web_page_widget.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>

namespace velmora {

namespace {
// The page tabs alive, on the UI thread only.
QList<WebPageTab *> &live_pages()
{
    // A function-local static is built on first use, so a tab can register whatever the order in
    // which static objects are set up.
    static QList<WebPageTab *> pages;
    return pages;
}
} // namespace

// A tab leaves the list only here, not in delete_(), so page_moved() can still meet a deleted tab
// and has to check its state.
WebPageTab::~WebPageTab() { live_pages().removeAll(this); }

WebPageTab::WebPageTab(int tab_id, const QString &tab_name, velmoracore::CloudNodePtr node_,
                       std::optional<QString> web_url_, const QString &tool_tip, int delay_open_sec_, TabState state)
    : Tab(tab_id, tab_name, tool_tip, state), node(std::move(node_)), web_url(std::move(web_url_)),
      delay_open_sec(delay_open_sec_)
{
    live_pages().append(this);
}

void WebPageTab::_create_widgets()
{
    vbox_layout = new QVBoxLayout(tab_widget);
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    site_view = new WebPageWidget(tab_widget, node, loading_msg());
    site_view->setContentsMargins(0, 0, 0, 0);
    site_view->page_limit_msecs = WebPageWidget::PAGE_LIMIT_MSECS;
    vbox_layout->addWidget(site_view);
    _connect_to_events();
}

void WebPageTab::_connect_to_events()
{
    m_download_connection = site_view->events->connect_on_download_completed(
        context(), [this](const QString &path) { _download_completed(path); });
    m_new_window_connection = site_view->events->connect_on_new_window_requested(
        context(), [this](QWebEngineNewWindowRequest &request) { _on_new_window_requested(request); });
    // The page's bar asks anew as the tab's Reload does.
    m_reload_connection = site_view->events->connect_on_reload_asked(context(), [this]() { _on_reload(); });
}

void WebPageTab::_disconnect_from_events()
{
    if (site_view) {
        site_view->events->disconnect_on_download_completed(m_download_connection);
        QObject::disconnect(m_new_window_connection);
        QObject::disconnect(m_reload_connection);
    }
}

void WebPageTab::_create_actions()
{
    // A missing widget counts as no browser, so the handlers below, which use site_view unchecked,
    // are tied to actions only when it exists.
    if (!web_browser_enabled())
        return;
    create_action({.name = QStringLiteral("web_menu"), .text = menu_name(), .icon = icons().cloud_icon,
                   .location = QStringLiteral("main_menu")});
    create_action({.name = QStringLiteral("back"), .text = QStringLiteral("Back"), .icon = icons().undo_icon(),
                   .on_action = [this]() { _on_back(); }, .tooltip = QStringLiteral("Go to previous page"),
                   .shortcut = QStringLiteral("Ctrl+B"), .menu_parent_name = QStringLiteral("web_menu")});
    create_action({.name = QStringLiteral("forward"), .text = QStringLiteral("Forward"), .icon = icons().redo_icon(),
                   .on_action = [this]() { _on_forward(); }, .tooltip = QStringLiteral("Go to next page"),
                   .menu_parent_name = QStringLiteral("web_menu")});
    create_action({.name = QStringLiteral("reload"), .text = QStringLiteral("Reload"), .icon = icons().reload_icon(),
                   .on_action = [this]() { _on_reload(); }, .tooltip = QStringLiteral("Reload current page"),
                   .shortcut = QStringLiteral("Ctrl+R"), .menu_parent_name = QStringLiteral("web_menu")});
    create_action({.name = QStringLiteral("open_in_browser"), .text = QStringLiteral("Open in browser"),
                   .icon = icons().browser_icon(), .on_action = [this]() { _on_open_in_browser(); },
                   .tooltip = QStringLiteral("Open current web page in browser"),
                   .menu_parent_name = QStringLiteral("web_menu")});
}

bool WebPageTab::web_browser_enabled() const
{
    return site_view && site_view->web_browser_enabled;
}

QIcon WebPageTab::icon() const
{
    return icons().browser_icon();
}

bool WebPageTab::has_changes()
{
    // Without a widget nothing can be lost. A page that gives no answer counts as changed, and
    // m_no_answer lets the caller tell that case from work the page itself reported.
    const auto check = site_view ? site_view->check_leave() : WebPageWidget::LeaveCheck::NOTHING_UNSAVED;
    m_no_answer = check == WebPageWidget::LeaveCheck::NO_ANSWER;
    return check != WebPageWidget::LeaveCheck::NOTHING_UNSAVED;
}

bool WebPageTab::open(const std::optional<OpenDict> &)
{
    // Having no address yet is not a failure: the tab stays open, and display_web_page() can be
    // called once an address is known.
    if (!web_url || web_url->isEmpty())
        return true;
    if (web_browser_enabled()) {
        display_web_page(*web_url, true);
        return true;
    }
    open_in_external_browser(*web_url);
    return false;
}

void WebPageTab::display_web_page(const QString &url, bool called_from_open, bool inject_jwt_auth_token)
{
    if (!web_browser_enabled()) {
        open_in_external_browser(url);
        notifier().popup_success(QStringLiteral("Opening in your browser"));
        // Under open() the tab is still being opened, so it is not removed here; for another
        // caller the tab is left with nothing to show, and its removal is signalled.
        if (!called_from_open)
            runtime_snapshot().signals->on_remove_tab(tab_id);
        return;
    }
    if (delay_open_sec <= 0) {
        site_view->display_web_page(url, inject_jwt_auth_token);
        return;
    }
    logger().debug(QStringLiteral("Delaying to open web page %1 seconds").arg(delay_open_sec));
    // Tied to the page: a tab closed before the timer fires shows nothing.
    QPointer<WebPageWidget> view(site_view);
    QTimer::singleShot(delay_open_sec * 1000, tab_widget.data(), [this, view, url, inject_jwt_auth_token]() {
        if (!view || !view->web_view)
            return;
        // An exception must not leave a timer callback, as Qt does not support exceptions passing
        // through its event loop; it is logged here instead.
        try {
            view->display_web_page(url, inject_jwt_auth_token);
        } catch (const std::exception &e) {
            logger().error(QStringLiteral("Could not open web page: ") + QString::fromUtf8(e.what()), true);
        }
    });
}

void WebPageTab::_on_new_window_requested(QWebEngineNewWindowRequest &request)
{
    MainWinIface *win = runtime_snapshot().main_win;
    TabManagerIface *hub = win ? win->get_pane_hub() : nullptr;
    if (!hub || !site_view)
        return;
    // Named after the file it shows (a notebook); a window opened blank, then sent somewhere
    // (the notebook's "New"), after this tab.
    const QUrl url = request.requestedUrl();
    // A path of /notebooks/a.ipynb gives the name a.ipynb; about:blank, or a path ending in a
    // slash, gives an empty one, and the tab's own name is used.
    const QString file = url.scheme().startsWith(QLatin1String("http")) ? QFileInfo(url.path()).fileName() : QString();
    const QPointer<WebPageWidget> opener(site_view);
    // The lambda captures by reference, the request included, so it has to run before this method
    // returns. The opener is checked again because it may be gone once the new tab has been made;
    // a tab that cannot take the window is deleted and null is returned.
    hub->add_tab_made_by(file.isEmpty() ? tab_name() : file, [&](int id, const QString &name) -> TabPtr {
        auto tab = make_tab<WebPageTab>(id, name, node);
        if (!opener || !tab->site_view || !tab->site_view->open_requested_window(*opener, request)) {
            tab->delete_();
            return nullptr;
        }
        return tab;
    });
}

void WebPageTab::_on_back()
{
    site_view->on_back();
}

void WebPageTab::_on_forward()
{
    site_view->on_forward();
}

void WebPageTab::reconnect()
{
    node = velmoracore::cloud_manager_glbl().current_record(node);
    if (!site_view || !site_view->web_view)
        return;
    // A page through a tunnel to the worker waits for the service's new address (page_moved).
    const QUrl url = site_view->web_view->url();
    if (url.host() != QLatin1String("127.0.0.1") && url.host() != QLatin1String("localhost"))
        site_view->on_reload();
}

void WebPageTab::page_moved(const QString &instance_id, int old_port, int new_port, const QString &token,
                            const WebPageTab *from)
{
    // Walks a copy, as loading a page may open or close tabs and change the live list. Skipped are
    // the calling tab, deleted tabs, tabs with no worker or another one, and tabs without a web
    // view.
    for (WebPageTab *page : QList<WebPageTab *>(live_pages())) {
        if (page == from || page->state() == TabState::DELETED || !page->node || page->node->instance_id != instance_id ||
            !page->site_view || !page->site_view->web_view)
            continue;
        QUrl url = page->site_view->web_view->url();
        // QUrl gives -1 when the address names no port, so such pages do not match a real tunnel
        // port.
        if (url.port() != old_port)
            continue;
        url.setPort(new_port);
        QUrlQuery query(url);
        // The old token is dropped even when no new one comes, and other query items stay: moving
        // 5001 to 5002 with token t2 turns :5001/a?x=1&token=t1 into :5002/a?x=1&token=t2.
        query.removeAllQueryItems(QStringLiteral("token"));
        if (!token.isEmpty())
            query.addQueryItem(QStringLiteral("token"), token);
        url.setQuery(query);
        page->site_view->display_web_page(url.toString());
    }
}

void WebPageTab::_on_reload()
{
    site_view->on_reload();
}

void WebPageTab::_on_open_in_browser()
{
    QString url;
    // While the page is still loading, the view's address may not be the wanted one yet, so the
    // tab's configured address is used; if that is unset, the user is told the service is not
    // ready.
    if (site_view->is_busy())
        url = web_url.value_or(QString());
    else if (site_view->web_view)
        url = site_view->web_view->page()->url().toString(QUrl::EncodeSpaces);
    if (url.isEmpty()) {
        alerts->error(QStringLiteral("Service is not ready.."));
        return;
    }
    open_in_external_browser(url);
}

void WebPageTab::open_in_external_browser(const QString &url)
{
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

void WebPageTab::_download_completed(const QString &download_file_path)
{
    open_local_file(download_file_path, true);
}

QList<QAction *> WebPageTab::_popup_actions_named(const QStringList &names) const
{
    QList<QAction *> out;
    for (const auto &a : tab_action_list)
        if (names.contains(a->name) && a->popup_action)
            out.append(a->popup_action);
    return out;
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> WebPageTab::get_tab_name_right_click_actions()
{
    return {std::nullopt, _popup_actions_named({QStringLiteral("back"), QStringLiteral("forward"),
                                                QStringLiteral("reload"), QStringLiteral("open_in_browser")})};
}

QStringList WebPageTab::get_main_frame_actions_to_hide()
{
    return {QStringLiteral("copy"),   QStringLiteral("paste"),       QStringLiteral("save"),
            QStringLiteral("save_as"), QStringLiteral("save_toolbar"), QStringLiteral("rename"),
            QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

void WebPageTab::gained_focus()
{
    if (QToolBar *bar = toolbar())
        bar->setVisible(false);
}

void WebPageTab::delete_()
{
    // Runs first because it reaches the signals through site_view, and so that nothing the widget
    // emits while closing comes back to this tab.
    _disconnect_from_events();
    if (site_view)
        site_view->delete_();
    Tab::delete_();
}

} // namespace velmora
