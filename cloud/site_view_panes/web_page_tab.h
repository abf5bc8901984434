#pragma once

#include "app/tab/tab.h"
#include "core/base/records_fwd.h"

#include <QMetaObject>
#include <QString>

#include <optional>

class QVBoxLayout;
class QWebEngineNewWindowRequest;

namespace velmora {

class WebPageWidget;

// A main-window tab whose whole page is one embedded web page, with a menu of back, forward,
// reload and open-in-browser, an optional delay before the page shows, finished downloads
// offered for opening, and the system browser in place of the page when no web view exists.
// The base of the help, tutorial, external-service and profile tabs.
class WebPageTab : public Tab {
public:
    WebPageTab(int tab_id, const QString &tab_name, velmoracore::CloudNodePtr node = nullptr,
               std::optional<QString> web_url = std::nullopt, const QString &tool_tip = QString(),
               int delay_open_sec = 0, TabState state = TabState::UNKNOWN);
    ~WebPageTab() override;

    TabKind kind() const override { return TabKind::WEB_PAGE; }
    // False only when the address went to the system browser (no web view).
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    QIcon icon() const override;
    // What the page itself says through its leave check (a notebook with unsaved cells); a
    // page that does not answer may hold work.
    bool has_changes() override;
    // Whether the page did not answer the last leave check.
    bool did_not_answer() const { return m_no_answer; }
    virtual QString page_name() const { return QStringLiteral("Page"); }
    // The title of the tab's own main-menu entry.
    virtual QString menu_name() const { return page_name(); }
    virtual QString loading_msg() const { return QStringLiteral("Loading.."); }
    bool web_browser_enabled() const;

    virtual void open_in_external_browser(const QString &url);
    // With a positive delay the widget gets the address that many seconds later, unless the
    // tab's page is gone by then.
    void display_web_page(const QString &url, bool called_from_open = false, bool inject_jwt_auth_token = false);

    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> get_tab_name_right_click_actions() override;
    QStringList get_main_frame_actions_to_hide() override;
    void gained_focus() override;
    void delete_() override;

    // The Cloud Worker serving the page is back (on a new address after a Resume, Reboot or
    // Reset): the page is loaded again from it.
    virtual void reconnect();
    // The worker's service that pages reached at `old_port` (a loopback tunnel) now listens at
    // `new_port` with `token`: pages of that worker still on the old address load again there
    // (the pages a notebook opened in tabs of their own).
    static void page_moved(const QString &instance_id, int old_port, int new_port, const QString &token,
                           const WebPageTab *from);

    void _on_back();
    void _on_forward();
    virtual void _on_reload();
    void _on_open_in_browser();
    void _download_completed(const QString &download_file_path);
    // A page's own new window (a notebook opened from the notebook's list) opens in a new tab
    // of the application, on this page's profile; without a tab manager the request fails.
    void _on_new_window_requested(QWebEngineNewWindowRequest &request);

    velmoracore::CloudNodePtr node;
    QVBoxLayout *vbox_layout = nullptr;
    WebPageWidget *site_view = nullptr;
    std::optional<QString> web_url;
    int delay_open_sec = 0;

protected:
    void _create_widgets() override;
    void _create_actions() override;
    void _connect_to_events();
    void _disconnect_from_events();
    // The popup entries of the named actions, in action order.
    QList<QAction *> _popup_actions_named(const QStringList &names) const;

private:
    QMetaObject::Connection m_download_connection;
    QMetaObject::Connection m_new_window_connection;
    QMetaObject::Connection m_reload_connection;

private:
    bool m_no_answer = false;
};

} // namespace velmora
