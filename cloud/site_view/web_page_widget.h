#pragma once

#include "cloud/site_view/web_page_widget_events.h"
#include "core/base/records_fwd.h"
#include "core/cloud/tcp_forwarder.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWebEngineCertificateError;
class QWebEngineDownloadRequest;
class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineUrlRequestInfo;
class QWebEngineUrlRequestInterceptor;
class QWebEngineView;

namespace velmoracore {
class CoreConf;
class Logger;
} // namespace velmoracore

namespace velmora {

class AppState;

// The embedded browser under every web page view: a loading label until the first load has
// finished, then a web view on a page and an off-the-record profile of its own (no cookies,
// cache or downloads shared between widgets), except for a window that a page asked for,
// which shares its opener's profile. Without the web view the label stays alone and
// web_browser_enabled is false, so owners fall back to the system browser.
// The page's own requests through a tunnel (its scripts, calls, frames and icon, not the page's
// address itself, whose failure is the load's) carry a tag; each that the tunnel ends without
// an answer is counted, and a bar above the page, which stays shown, says so with a Reload.
class WebPageWidget : public QWidget {
    Q_OBJECT
public:
    explicit WebPageWidget(QWidget *parent, velmoracore::CloudNodePtr node = nullptr,
                           const QString &loading_msg = QStringLiteral("Loading..."));
    ~WebPageWidget() override;

    // The run-time switch the web view probe reads: false makes every later widget behave as
    // if the web view's module were missing. VELMORA_NO_WEB_VIEW=1 in the environment sets it
    // false at start.
    static bool &web_view_switch();
    // Chooses where a download is saved: (parent, caption, suggested path, filter) -> path,
    // empty when cancelled. QFileDialog::getSaveFileName unless a test replaces it.
    using SaveFileDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    static SaveFileDialog &save_file_dialog();

    // True while the loading label shows and nothing failed.
    bool is_busy() const;
    // Puts the reason in place of the loading label: the page will not come.
    void show_failure(const QString &reason);
    // The loading label says what the page waits for (and says it again after a failure once
    // the next page is asked for).
    void show_waiting(const QString &text);
    bool has_failed() const { return m_failed; }
    // True while the bar says that the page's service left requests of the page unanswered.
    bool has_notice() const;
    // True while the bar says that the page's renderer ended (killed, crashed) and the page
    // shows nothing until it is asked again.
    bool renderer_ended() const { return m_renderer_ended; }
    // What the tunnel said of the latest request for the page's own address, when it ended
    // that request without the service's answer: why, and the limit that ended it.
    struct PageRequestEnd {
        velmoracore::UnansweredRequest::Why why;
        int limit_msecs = 0;
    };
    std::optional<PageRequestEnd> page_request_end() const { return m_page_end; }
    // Called when the tunnel's word on the page's own request comes (it may come after the load
    // said it failed).
    std::function<void()> on_page_request_end;
    // "2 min 30 s", "45 s": how the page's limits read to the user.
    static QString limit_text(int msecs);
    // Why the tunnel ended a request without the service's answer, as the user reads it.
    static QString request_end_text(velmoracore::UnansweredRequest::Why why, int limit_msecs);
    // Releases the view, the page and the profile; never raises; a second call does nothing.
    void delete_();

    // Shows an address. With inject_jwt_auth_token every request to the address's own scheme,
    // host and port carries the worker's bearer token while a tunnel listens on that port;
    // without a worker that throws ValueError after the load has begun.
    void display_web_page(const QString &url, bool inject_jwt_auth_token = false);
    // The page's own leave check, as a browser runs it before leaving: its beforeunload
    // handlers say whether leaving loses work. Waits for the page's answer in a local event
    // loop (user input held back) at most timeout_msecs. No page holds nothing; a page that
    // does not answer (its script hangs, its renderer is stuck) may hold work.
    enum class LeaveCheck { NOTHING_UNSAVED, UNSAVED, NO_ANSWER };
    LeaveCheck check_leave(int timeout_msecs = 3000);
    bool page_holds_unsaved_work(int timeout_msecs = 3000) { return check_leave(timeout_msecs) != LeaveCheck::NOTHING_UNSAVED; }
    void on_back();
    void on_forward();
    // Asks the page again, after a failure too (the failure's reason gives way to the loading label).
    void on_reload();
    // Shows the window that opener's page asked for (while its request is delivered, see
    // events) in a page on opener's profile, so the page's cookies and token reach it, in place
    // of this widget's own page and profile. False, leaving the request, without a web view on
    // either side.
    bool open_requested_window(WebPageWidget &opener, QWebEngineNewWindowRequest &request);

    bool web_browser_enabled = false;
    velmoracore::CloudNodePtr node;
    QString loading_msg;
    velmoracore::Logger &logger;
    AppState &runtime_snapshot;
    velmoracore::CoreConf &core_conf;
    QPointer<QWebEngineUrlRequestInterceptor> interceptor;
    // The path chosen for the latest download; each download keeps its own (below).
    std::optional<QString> download_file_path;
    QLabel *label_working = nullptr;
    // Above the page: what its service left unanswered, and a Reload (the owner's, else on_reload).
    QWidget *notice_bar = nullptr;
    QLabel *label_notice = nullptr;
    QPushButton *button_notice_reload = nullptr;
    // The service's name in the bar ("Jupyter"); empty for "the page's service".
    QString service_title;
    // The longest a page may take to come (its load to end); 0: none, as for a service tab,
    // which keeps its own limit with its tunnel's word.
    int page_limit_msecs = 0;
    static constexpr int PAGE_LIMIT_MSECS = 150000;
    QVBoxLayout *vbox_layout = nullptr;
    QPointer<QWebEngineView> web_view;
    QPointer<QWebEngineProfile> profile;
    QPointer<QWebEnginePage> page;
    WebPageWidgetEvents *events = nullptr;

    void _on_load_completed();
    void _on_page_limit();
    // Accepts the error when the setting was on at construction and the error's host is the
    // one last displayed; logs a warning naming the host.
    void _on_page_cert_ignore_error(const QWebEngineCertificateError &error);
    void _on_download_requested(QWebEngineDownloadRequest *download);
    void _on_download_state_changed(int state, const QString &file_path);
    void _show_status_bar(const QString &message);

    // While a page with the bearer token is shown, the token is renewed in the background ahead
    // of its end, so the request hook never waits on the console.
    static constexpr int TOKEN_RENEWAL_CHECK_MSECS = 30000;
    static constexpr int TOKEN_RENEW_AHEAD_SECS = 120;

private:
    void _create_widgets();
    // A page on the current profile, shown in the view, with its signals connected.
    void _attach_page();
    void _renew_token_in_background();
    // The tag of a request of the page's own to a tunnel's port, empty for any other.
    QByteArray _tag_request(const QWebEngineUrlRequestInfo &info);
    void _on_unanswered(const velmoracore::UnansweredRequest &r);
    // What was counted belongs to the page before: a new page, a reload, a failure said.
    void _clear_notice();
    void _show_notice();
    void _on_renderer_ended(int status, int exit_code);
    QPointer<QWebEngineUrlRequestInterceptor> m_tagger;
    // "<widget's serial>.", then the request's number.
    QByteArray m_tag_prefix;
    quint64 m_last_request = 0;
    quint64 m_counted_from = 0;
    QSet<quint64> m_unanswered;
    // Why requests went unanswered (UnansweredRequest::Why), with the limit that ended them.
    QMap<int, int> m_unanswered_why;
    QByteArray m_last_unanswered;
    // One of them asked the service to change something, which it may still do.
    bool m_unanswered_change = false;
    int m_unanswered_port = 0;
    // The page's own address is tagged apart: its load answers for it, not the bar.
    quint64 m_last_page_request = 0;
    std::optional<PageRequestEnd> m_page_end;
    QString m_displayed_host;
    bool m_failed = false;
    bool m_renderer_ended = false;
    // Holds `profile`: shared with the windows this widget's pages opened, released by the last.
    std::shared_ptr<QWebEngineProfile> m_profile_owner;
    QTimer *m_token_renewal = nullptr;
    QTimer *m_page_limit = nullptr;
    std::shared_ptr<std::atomic<bool>> m_renewing = std::make_shared<std::atomic<bool>>(false);
};

} // namespace velmora
