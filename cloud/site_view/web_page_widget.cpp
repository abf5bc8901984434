#include "cloud/site_view/web_page_widget.h"

#include "app/bounded_text/text_bounds.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/status_bar_iface.h"
#include "appdefs/app_def.h"
#include "core/base/background_tasks.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/tcp_tunnel_manager.h"

#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <atomic>
#include <cstdio>

namespace velmora {

namespace {

// Adds the worker's bearer token to the requests of one origin. Qt runs it on the UI thread
// while the request waits, so it reads only what the core holds: no network, no lock held long.
class WebEngineUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    WebEngineUrlRequestInterceptor(QObject *parent, velmoracore::CloudNodePtr node, const QUrl &origin)
        : QWebEngineUrlRequestInterceptor(parent), m_node(std::move(node)), m_scheme(origin.scheme()),
          m_host(origin.host()), m_port(origin.port(origin.scheme() == QLatin1String("https") ? 443 : 80))
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
        if (url.scheme() != m_scheme || url.host() != m_host || port != m_port)
            return;
        // The token goes only into a tunnel that is still open.
        const auto &tunnels = runtime_snapshot_glbl().tcp_tunnel_manager;
        if (!tunnels || !tunnels->has_tunnel_on_port(m_port))
            return;
        const QString token = m_node->get_jwt_access_token();
        if (token.isEmpty())
            return;
        info.setHttpHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8());
    }

private:
    const velmoracore::CloudNodePtr m_node;
    const QString m_scheme;
    const QString m_host;
    const int m_port;
};

// Tags the requests of one widget's pages that the widget says: a request the tunnel leaves
// unanswered then names its page. On the UI thread, as the token's hook.
class RequestTagger : public QWebEngineUrlRequestInterceptor {
public:
    RequestTagger(QObject *parent, std::function<QByteArray(const QWebEngineUrlRequestInfo &)> tag)
        : QWebEngineUrlRequestInterceptor(parent), m_tag(std::move(tag))
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QByteArray tag = m_tag(info);
        if (!tag.isEmpty())
            info.setHttpHeader(velmoracore::TcpForwarder::REQUEST_TAG_HEADER, tag);
    }

private:
    const std::function<QByteArray(const QWebEngineUrlRequestInfo &)> m_tag;
};

// Marks the tag of a request for the page's own address.
constexpr const char *PAGE_TAG = "page.";

bool is_loopback_host(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

// Qt offers destroy() to the view's own class only.
class ReleasableWebView : public QWebEngineView {
public:
    using QWebEngineView::QWebEngineView;
    void release_window() { destroy(true, true); }
};

QString without_query(const QString &url)
{
    const qsizetype q = url.indexOf(QLatin1Char('?'));
    return q < 0 ? url : url.left(q);
}

} // namespace

bool &WebPageWidget::web_view_switch()
{
    static bool on = qEnvironmentVariable("VELMORA_NO_WEB_VIEW") != QLatin1String("1");
    return on;
}

WebPageWidget::SaveFileDialog &WebPageWidget::save_file_dialog()
{
    static SaveFileDialog dialog = [](QWidget *parent, const QString &caption, const QString &path,
                                      const QString &filter) {
        return QFileDialog::getSaveFileName(parent, caption, path, filter);
    };
    return dialog;
}

WebPageWidget::WebPageWidget(QWidget *parent, velmoracore::CloudNodePtr node_, const QString &loading_msg_)
    : QWidget(parent), node(std::move(node_)), loading_msg(loading_msg_), logger(velmoracore::log_manager_glbl().get_logger()),
      runtime_snapshot(runtime_snapshot_glbl()), core_conf(velmoracore::core_conf_glbl())
{
    web_browser_enabled = web_view_switch();
    if (!web_browser_enabled)
        std::fprintf(stderr, "Embedded browser not found. %s\n", "The web view is switched off");
    static std::atomic<quint64> widgets{0};
    m_tag_prefix = QByteArray::number(++widgets) + '.';
    _create_widgets();
    events = new WebPageWidgetEvents;
    events->setParent(this);
    velmoracore::TcpForwarder::watch_unanswered(this, [this](const velmoracore::UnansweredRequest &r) { _on_unanswered(r); });
}

QString WebPageWidget::limit_text(int msecs)
{
    // No-break spaces: a wrapped line never splits a limit.
    const int secs = msecs / 1000;
    return secs >= 60 ? (secs % 60 ? QStringLiteral("%1\u00A0min\u00A0%2\u00A0s").arg(secs / 60).arg(secs % 60)
                                   : QStringLiteral("%1\u00A0min").arg(secs / 60))
                      : QStringLiteral("%1\u00A0s").arg(secs);
}

WebPageWidget::~WebPageWidget()
{
    delete_();
}

void WebPageWidget::_create_widgets()
{
    setContentsMargins(0, 0, 0, 0);
    // White in light and dark mode alike: pages draw for a white background.
    QPalette pal;
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);

    label_working = new QLabel(this);
    label_working->setAlignment(Qt::AlignCenter | Qt::AlignTop);
    label_working->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label_working->setStyleSheet(runtime_snapshot.is_dark_mode ? QStringLiteral("padding: 5px; color: gray")
                                                               : QStringLiteral("padding: 5px;"));
    label_working->setText(loading_msg);

    notice_bar = new QWidget(this);
    notice_bar->setObjectName(QStringLiteral("page_notice"));
    notice_bar->setAutoFillBackground(true);
    // As tall as its text: the page below takes the rest, drawn or not.
    notice_bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    QPalette notice_pal = notice_bar->palette();
    notice_pal.setColor(QPalette::Window, QColor(0xff, 0xf4, 0xce));
    notice_pal.setColor(QPalette::WindowText, Qt::black);
    notice_bar->setPalette(notice_pal);
    auto *notice_row = new QHBoxLayout(notice_bar);
    notice_row->setContentsMargins(8, 4, 8, 4);
    label_notice = new QLabel(notice_bar);
    label_notice->setObjectName(QStringLiteral("page_notice_text"));
    label_notice->setWordWrap(true);
    label_notice->setTextFormat(Qt::PlainText);
    label_notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    button_notice_reload = new QPushButton(QStringLiteral("Reload"), notice_bar);
    button_notice_reload->setObjectName(QStringLiteral("page_notice_reload"));
    notice_row->addWidget(label_notice, 1);
    notice_row->addWidget(button_notice_reload, 0, Qt::AlignTop);
    notice_bar->hide();
    connect(button_notice_reload, &QPushButton::clicked, this, [this]() {
        if (events->has_reload_handler())
            events->on_reload_asked();
        else
            on_reload();
    });

    vbox_layout = new QVBoxLayout;
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    vbox_layout->setSpacing(0);
    vbox_layout->addWidget(label_working);
    vbox_layout->addWidget(notice_bar);
    setLayout(vbox_layout);

    if (!web_browser_enabled)
        return;

    try {
        m_tagger = new RequestTagger(this, [this](const QWebEngineUrlRequestInfo &info) { return _tag_request(info); });
        web_view = new ReleasableWebView(this);
        m_profile_owner = std::shared_ptr<QWebEngineProfile>(new QWebEngineProfile);
        profile = m_profile_owner.get();
        _attach_page();
    } catch (...) {
        logger.error(QStringLiteral("Not browser enabled"), true);
        return;
    }
    m_page_limit = new QTimer(this);
    m_page_limit->setSingleShot(true);
    connect(m_page_limit, &QTimer::timeout, this, &WebPageWidget::_on_page_limit);
    connect(web_view, &QWebEngineView::loadFinished, this, [this](bool) {
        m_page_limit->stop();
        _on_load_completed();
    });
    vbox_layout->addWidget(web_view);
}

void WebPageWidget::_attach_page()
{
    page = new QWebEnginePage(profile);
    if (core_conf.network__bypass_ssl_verification.value())
        connect(page, &QWebEnginePage::certificateError, this,
                [this](const QWebEngineCertificateError &error) { _on_page_cert_ignore_error(error); });
    connect(page, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest &request) { events->on_new_window_requested(request); });
    page->setUrlRequestInterceptor(m_tagger);
    // A renderer that ends leaves a white page that looks live: every page says so.
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) { _on_renderer_ended(int(status), code); });
    connect(page, &QWebEnginePage::loadStarted, this, [this]() {
        _clear_notice();
        // Each load has its own limit: a page whose server never answers says so.
        if (page_limit_msecs > 0 && m_page_limit)
            m_page_limit->start(page_limit_msecs);
    });
    web_view->setPage(page);
    connect(profile, &QWebEngineProfile::downloadRequested, this, &WebPageWidget::_on_download_requested,
            Qt::UniqueConnection);
}

bool WebPageWidget::open_requested_window(WebPageWidget &opener, QWebEngineNewWindowRequest &request)
{
    if (!web_view || !opener.web_view || !opener.m_profile_owner)
        return false;
    // This widget's own page and profile have shown nothing yet: they make way for the opener's.
    if (page) {
        QWebEnginePage *p = page;
        page = nullptr;
        web_view->setPage(nullptr);
        delete p;
    }
    if (profile)
        disconnect(profile, &QWebEngineProfile::downloadRequested, this, &WebPageWidget::_on_download_requested);
    m_profile_owner = opener.m_profile_owner;
    profile = m_profile_owner.get();
    _attach_page();
    m_displayed_host = request.requestedUrl().host();
    if (m_displayed_host.isEmpty())
        m_displayed_host = opener.m_displayed_host;
    request.openIn(page);
    // The page now drives the browser contents the window's opener made, and the hook set on
    // the page's own contents went with them: without it again the window's requests carry no
    // tag, and what its service leaves unanswered reaches no bar.
    page->setUrlRequestInterceptor(m_tagger);
    if (service_title.isEmpty())
        service_title = opener.service_title;
    web_view->show();
    return true;
}

bool WebPageWidget::is_busy() const
{
    return !m_failed && label_working->isVisible();
}

void WebPageWidget::show_failure(const QString &reason)
{
    m_failed = true;
    _clear_notice();
    label_working->setWordWrap(true);
    label_working->setTextFormat(Qt::PlainText);
    // The reason may carry a peer's message, which the label would lay out whole at each
    // resize; the box that tells the same failure holds it whole.
    TextBounds::set_wrapped_text(label_working, TextBounds::shown(reason, int(TextBounds::LINE_CLUSTERS)));
    if (vbox_layout->indexOf(label_working) < 0)
        vbox_layout->insertWidget(0, label_working);
    label_working->show();
    if (web_view)
        web_view->hide();
}

void WebPageWidget::show_waiting(const QString &text)
{
    loading_msg = text;
    if (!m_failed)
        label_working->setText(text);
}

void WebPageWidget::_on_load_completed()
{
    // A failure already said stays until the next page is asked for (a load given up ends too).
    if (m_failed)
        return;
    label_working->hide();
    vbox_layout->removeWidget(label_working);
}

void WebPageWidget::_on_page_limit()
{
    if (!web_view || m_failed)
        return;
    const QString host = web_view->url().host();
    show_failure(QStringLiteral("The page did not come from %1 within %2. Reload asks again.")
                     .arg(host.isEmpty() ? web_view->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo) : host,
                          limit_text(page_limit_msecs)));
    logger.warning(QStringLiteral("A page from %1 did not come within %2 s").arg(host).arg(page_limit_msecs / 1000.0));
    // The load given up here is not asked further; Reload asks anew.
    web_view->stop();
}

void WebPageWidget::_on_page_cert_ignore_error(const QWebEngineCertificateError &error)
{
    const QString host = error.url().host();
    if (host.isEmpty() || host != m_displayed_host)
        return;
    logger.warning(QStringLiteral("Accepting an invalid certificate of ") + host + QStringLiteral(": ") +
                   error.description());
    QWebEngineCertificateError accepted = error;
    accepted.acceptCertificate();
}

void WebPageWidget::delete_()
{
    try {
        if (m_token_renewal)
            m_token_renewal->stop();
        if (web_view) {
            QWebEngineView *view = web_view;
            web_view = nullptr;
            view->deleteLater();
            static_cast<ReleasableWebView *>(view)->release_window();
        }
        // The page goes before its profile, and at once: deferred deletions do not run once the
        // event loop has ended (the application's end), and a profile released with its page
        // still alive leaves the browser in trouble.
        if (page) {
            QWebEnginePage *p = page;
            page = nullptr;
            delete p;
        }
        if (profile) {
            QWebEngineProfile *p = profile;
            profile = nullptr;
            disconnect(p, &QWebEngineProfile::downloadRequested, this, &WebPageWidget::_on_download_requested);
            // Deleted here unless a window this widget's page opened still shows a page on it.
            m_profile_owner.reset();
        }
    } catch (...) {
        logger.warning(QStringLiteral("Could not delete web components"), true);
    }
}

namespace {

// A beforeunload event as the page's handlers see it: leaving loses work when a handler cancels
// it, gives it a message, or (the attribute handler) returns one. The handlers run once each.
const char *const LEAVE_CHECK = R"JS(
(function () {
  try {
    var e = new Event('beforeunload', {cancelable: true});
    var message = null;
    Object.defineProperty(e, 'returnValue', {
      get: function () { return message === null ? '' : message; },
      set: function (v) { message = v; }
    });
    var says = function (v) { return v === true || (typeof v === 'string' && v.length > 0); };
    var asked = false;
    var h = window.onbeforeunload;
    if (typeof h === 'function') {
      window.onbeforeunload = null;
      try { asked = says(h.call(window, e)); } finally { window.onbeforeunload = h; }
    }
    window.dispatchEvent(e);
    return asked || e.defaultPrevented || says(message);
  } catch (err) {
    return false;
  }
})()
)JS";

} // namespace

WebPageWidget::LeaveCheck WebPageWidget::check_leave(int timeout_msecs)
{
    if (!web_view || !page || m_failed)
        return LeaveCheck::NOTHING_UNSAVED;
    auto answer = std::make_shared<std::optional<bool>>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    page->runJavaScript(QString::fromLatin1(LEAVE_CHECK), [answer, waiting](const QVariant &v) {
        *answer = v.toBool();
        if (waiting)
            waiting->quit();
    });
    QTimer::singleShot(timeout_msecs, &loop, &QEventLoop::quit);
    if (!answer->has_value())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!answer->has_value()) {
        logger.warning(QStringLiteral("The page did not answer whether it holds unsaved work; it may hold some"));
        return LeaveCheck::NO_ANSWER;
    }
    return **answer ? LeaveCheck::UNSAVED : LeaveCheck::NOTHING_UNSAVED;
}

void WebPageWidget::display_web_page(const QString &url, bool inject_jwt_auth_token)
{
    // The query may carry an access token: it never reaches the log.
    logger.debug(QStringLiteral("Opening: ") + without_query(url));
    if (!web_view || !profile) {
        logger.warning(QStringLiteral("No embedded browser to open the page in"));
        return;
    }
    if (m_failed) {
        m_failed = false;
        label_working->setText(loading_msg);
    }
    _clear_notice();
    const QUrl qurl(url, QUrl::TolerantMode);
    m_displayed_host = qurl.host();
    web_view->setUrl(qurl);
    if (inject_jwt_auth_token) {
        if (!node)
            throw velmoracore::ValueError(QStringLiteral("To inject auth token a Cloud Worker must be assigned to web page"));
        // Owned by the profile: the windows that share it keep the token while they show.
        if (interceptor)
            delete interceptor.data();
        interceptor = new WebEngineUrlRequestInterceptor(profile, node, qurl);
        profile->setUrlRequestInterceptor(interceptor);
        if (!m_token_renewal && node->is_k8s()) {
            m_token_renewal = new QTimer(this);
            m_token_renewal->setInterval(TOKEN_RENEWAL_CHECK_MSECS);
            connect(m_token_renewal, &QTimer::timeout, this, &WebPageWidget::_renew_token_in_background);
            m_token_renewal->start();
            _renew_token_in_background();
        }
    }
    web_view->show();
}

void WebPageWidget::_renew_token_in_background()
{
    if (!node || m_renewing->exchange(true))
        return; // one renewal at a time
    try {
        velmoracore::run_in_background([node = node, busy = m_renewing, &log = logger] {
            try {
                if (!node->renew_jwt_access_token(TOKEN_RENEW_AHEAD_SECS))
                    log.warning(QStringLiteral("Could not renew the access token of the Cloud Worker ") + node->name);
            } catch (...) {
                log.warning(QStringLiteral("Could not renew the access token of the Cloud Worker ") + node->name);
            }
            busy->store(false);
        });
    } catch (...) {
        // The next renewal tries again.
        m_renewing->store(false);
        logger.warning(QStringLiteral("Could not renew the access token of the Cloud Worker ") + node->name, true);
    }
}

void WebPageWidget::on_back()
{
    if (!label_working->isVisible() && web_view)
        web_view->back();
}

void WebPageWidget::on_forward()
{
    if (!label_working->isVisible() && web_view)
        web_view->forward();
}

void WebPageWidget::on_reload()
{
    // Reload always asks again, a page that failed or is still coming too; before any address
    // there is nothing to ask.
    if (!web_view || web_view->url().isEmpty())
        return;
    _clear_notice();
    if (m_failed) {
        m_failed = false;
        label_working->setText(loading_msg);
        web_view->show();
    } else if (label_working->isHidden()) {
        // The page stays drawn while it is asked again; without a word it looks live.
        label_working->setText(loading_msg);
        if (vbox_layout->indexOf(label_working) < 0)
            vbox_layout->insertWidget(0, label_working);
        label_working->show();
    }
    web_view->reload();
}

QByteArray WebPageWidget::_tag_request(const QWebEngineUrlRequestInfo &info)
{
    // The icon the browser asks for the page comes through the page's own hook too, and is the
    // page's: untagged, a service that left it unanswered was told to no one.
    const QUrl url = info.requestUrl();
    if (!is_loopback_host(url.host()))
        return QByteArray();
    const auto &tunnels = runtime_snapshot.tcp_tunnel_manager;
    if (!tunnels || !tunnels->has_tunnel_on_port(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)))
        return QByteArray();
    // The page's address is the load's to answer for; what the tunnel says of it tells the
    // load's failure why.
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
        m_page_end.reset();
        return m_tag_prefix + PAGE_TAG + QByteArray::number(++m_last_page_request);
    }
    return m_tag_prefix + QByteArray::number(++m_last_request);
}

bool WebPageWidget::has_notice() const
{
    return notice_bar && !notice_bar->isHidden();
}

void WebPageWidget::_on_renderer_ended(int status, int exit_code)
{
    if (status == QWebEnginePage::NormalTerminationStatus || !notice_bar)
        return;
    QString how;
    switch (QWebEnginePage::RenderProcessTerminationStatus(status)) {
    case QWebEnginePage::KilledTerminationStatus:
        how = QStringLiteral("was killed");
        break;
    case QWebEnginePage::CrashedTerminationStatus:
        how = QStringLiteral("crashed");
        break;
    default:
        how = QStringLiteral("ended abnormally");
        break;
    }
    const QString url = web_view ? web_view->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo) : QString();
    logger.warning(QStringLiteral("The renderer of the page %1 %2 (exit code %3)").arg(url, how).arg(exit_code));
    _clear_notice();
    m_renderer_ended = true;
    TextBounds::set_wrapped_text(label_notice,
        QStringLiteral("This page ended: the process that drew it %1 (exit code %2). Reload shows it again.")
            .arg(how)
            .arg(exit_code));
    notice_bar->show();
}

void WebPageWidget::_clear_notice()
{
    m_renderer_ended = false;
    m_counted_from = m_last_request;
    m_unanswered.clear();
    m_unanswered_why.clear();
    m_last_unanswered.clear();
    m_unanswered_change = false;
    if (notice_bar)
        notice_bar->hide();
}

void WebPageWidget::_on_unanswered(const velmoracore::UnansweredRequest &r)
{
    if (!r.tag.startsWith(m_tag_prefix) || !web_view)
        return;
    if (r.tag.startsWith(m_tag_prefix + PAGE_TAG)) {
        // The browser asks once more on a new connection with the same tag: the last word holds.
        if (r.tag.mid(m_tag_prefix.size() + qsizetype(qstrlen(PAGE_TAG))).toULongLong() != m_last_page_request)
            return;
        m_page_end = PageRequestEnd{r.why, r.limit_msecs};
        if (on_page_request_end)
            on_page_request_end();
        return;
    }
    if (m_failed || m_renderer_ended)
        return;
    bool ok = false;
    const quint64 n = r.tag.mid(m_tag_prefix.size()).toULongLong(&ok);
    // A request of the page before this one (its reload, a link followed) is not this page's.
    if (!ok || n <= m_counted_from || n > m_last_request)
        return;
    m_unanswered_why.insert(int(r.why), r.limit_msecs);
    m_unanswered_port = r.local_port;
    // The method and the path: the query may carry a token.
    const QList<QByteArray> parts = r.request_line.split(' ');
    QByteArray target = parts.value(1);
    if (const qsizetype q = target.indexOf('?'); q >= 0)
        target.truncate(q);
    // Cut between characters: the path is told as UTF-8.
    m_last_unanswered = parts.value(0).left(16) + ' ' +
                        (target.size() > 200 ? target.left(velmoracore::TextCut::utf8_fitting(target, 200)) + "..." : target);
    // A change the service took in, or that waits in its connection, may yet be carried out.
    using Why = velmoracore::UnansweredRequest::Why;
    static const QList<QByteArray> reading{"GET", "HEAD", "OPTIONS", "TRACE"};
    if ((r.why == Why::SILENT || r.why == Why::CLOSED) && !reading.contains(parts.value(0)))
        m_unanswered_change = true;
    // The browser asks a request again on a new connection once: it stays one request.
    const bool again = m_unanswered.contains(n);
    m_unanswered.insert(n);
    if (!again)
        logger.warning(QStringLiteral("A request of the page through the tunnel on port %1 got no answer: %2")
                           .arg(r.local_port)
                           .arg(QString::fromUtf8(m_last_unanswered)));
    _show_notice();
}

QString WebPageWidget::request_end_text(velmoracore::UnansweredRequest::Why why, int limit_msecs)
{
    using Why = velmoracore::UnansweredRequest::Why;
    switch (why) {
    case Why::SILENT:
        return QStringLiteral("the service said nothing for %1, the tunnel's limit for an answer").arg(limit_text(limit_msecs));
    case Why::ROAD_NOT_OPEN:
        return QStringLiteral("the road to the service did not open within %1").arg(limit_text(limit_msecs));
    case Why::REFUSED:
        return QStringLiteral("the connection to the service was refused: it no longer listens, or the Cloud "
                              "Worker refused the road to it");
    case Why::CLOSED:
        break;
    }
    return QStringLiteral("the service closed the connection without an answer");
}

void WebPageWidget::_show_notice()
{
    using Why = velmoracore::UnansweredRequest::Why;
    QStringList why;
    for (auto it = m_unanswered_why.cbegin(); it != m_unanswered_why.cend(); ++it)
        why << request_end_text(Why(it.key()), it.value());
    const qsizetype count = m_unanswered.size();
    // The path is a word of its own, which may be wider than the window.
    TextBounds::set_wrapped_text(label_notice,
        QStringLiteral("The %1 stopped answering this page through its tunnel (local port %2): %3 the page made "
                       "got no answer (%4; the last: %5). What the page shows may be incomplete or wait without end: "
                       "Reload asks anew.%6")
            .arg(service_title.isEmpty() ? QStringLiteral("page's service") : service_title + QStringLiteral(" service"))
            .arg(m_unanswered_port)
            .arg(count == 1 ? QStringLiteral("1 request") : QStringLiteral("%1 requests").arg(count))
            .arg(why.join(QStringLiteral("; ")), QString::fromUtf8(m_last_unanswered),
                 m_unanswered_change ? QStringLiteral(" A change the page sent may still be carried out: Reload shows what "
                                                      "the service did.")
                                     : QString()));
    notice_bar->show();
}

void WebPageWidget::_on_download_requested(QWebEngineDownloadRequest *download)
{
    if (!web_browser_enabled) {
        logger.warning(QStringLiteral("Web browser not enabled"));
        return;
    }
    if (!download) {
        logger.error(QStringLiteral("App is not browser enabled"));
        return;
    }
    // A shared profile tells every widget on it: each takes its own page's downloads.
    if (download->page() != page.data())
        return;
    const QString suggested = download->downloadFileName();
    const QString suffix = QFileInfo(suggested).suffix();
    const QString path = save_file_dialog()(this, QStringLiteral("Save File"), suggested, QStringLiteral("*.") + suffix);
    download_file_path = path;
    if (path.isEmpty())
        return;
    // Each download keeps the path chosen for it, so overlapping ones never mix their paths.
    QPointer<QWebEngineDownloadRequest> request(download);
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, path](QWebEngineDownloadRequest::DownloadState state) { _on_download_state_changed(state, path); });
    const QFileInfo target(path);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
}

void WebPageWidget::_on_download_state_changed(int state, const QString &file_path)
{
    std::optional<QString> completed;
    try {
        switch (QWebEngineDownloadRequest::DownloadState(state)) {
        case QWebEngineDownloadRequest::DownloadInProgress:
            _show_status_bar(QStringLiteral("Downloading ") + QFileInfo(file_path).fileName());
            break;
        case QWebEngineDownloadRequest::DownloadCompleted:
            _show_status_bar(QStringLiteral("Finished downloading ") + file_path);
            completed = file_path;
            if (download_file_path == file_path)
                download_file_path.reset();
            break;
        case QWebEngineDownloadRequest::DownloadCancelled:
            _show_status_bar(QStringLiteral("Cancelled downloading ") + file_path);
            if (download_file_path == file_path)
                download_file_path.reset();
            break;
        default:
            break;
        }
    } catch (...) {
        logger.warning(QStringLiteral("Could not handle download"), true);
        download_file_path.reset();
    }
    if (completed)
        events->on_download_completed(*completed);
}

void WebPageWidget::_show_status_bar(const QString &message)
{
    const int msecs = int(double(AppDef::STATUS_DISPLAY_LETTER_PER_MSEC) * double(message.size()));
    if (runtime_snapshot.statusbar)
        runtime_snapshot.statusbar->showMessage(message, msecs);
}

} // namespace velmora
