#include "cloud/site_view_panes/ext_svc_tab.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/create_tunnel_for_ext_svc_thread.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/tcp_tunnel_manager.h"

#include <QMainWindow>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace velmora {

ExtSvcTab::ExtSvcTab(const QString &svc_name_, velmoracore::CloudNodePtr node_, int tab_id, const QString &tab_name,
                     const QString &url_suffix_, int delay_open_sec_, const QString &tool_tip, TabState state)
    : WebPageTab(tab_id, tab_name, std::move(node_), std::nullopt, tool_tip, delay_open_sec_, state),
      svc_name(svc_name_), url_suffix(url_suffix_)
{
}

QString ExtSvcTab::page_name() const
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return QStringLiteral("Cloud Worker Jupyter Notebook");
    if (svc_name == QLatin1String("mlflow"))
        return QStringLiteral("Cloud Worker MLflow UI");
    return WebPageTab::page_name();
}

QString ExtSvcTab::loading_msg() const
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return QStringLiteral(".. Preparing Jupyter Lab Service on Cloud Worker ..");
    if (svc_name == QLatin1String("mlflow"))
        return QStringLiteral(".. Preparing MLflow Service on Cloud Worker ..");
    return WebPageTab::loading_msg();
}

QIcon ExtSvcTab::icon() const
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return icons().jupyter_icon();
    if (svc_name == QLatin1String("mlflow"))
        return icons().mlflow_icon();
    return WebPageTab::icon();
}

std::optional<QStringList> ExtSvcTab::_get_additional_start_args(const QString &svc_name, velmoracore::CoreConf &core_conf)
{
    if (svc_name != QLatin1String("mlflow"))
        return std::nullopt;
    QStringList args;
    const QString db = core_conf.mlflow__db_conn_str.value();
    if (!db.isEmpty())
        args << QStringLiteral("--backend-store-uri") << db;
    const QString artifacts = core_conf.mlflow__artifacts_uri.value();
    if (!artifacts.isEmpty())
        args << QStringLiteral("--default-artifact-root") << artifacts << QStringLiteral("--artifacts-destination")
             << artifacts;
    if (args.isEmpty())
        return std::nullopt;
    return args;
}

QString ExtSvcTab::service_title() const
{
    if (svc_name.startsWith(QLatin1String("jupyter")))
        return QStringLiteral("Jupyter");
    if (svc_name.startsWith(QLatin1String("mlflow")))
        return QStringLiteral("MLflow");
    return svc_name;
}

QString ExtSvcTab::waiting_for_tunnel_text() const
{
    return QStringLiteral("Waiting for the Cloud Worker %1 to start its %2 service and open a tunnel to it "
                          "(at most %3) ..")
        .arg(node ? node->name : QString(), service_title(),
             WebPageWidget::limit_text(velmoracore::TCPTunnelManager::SERVICE_WAIT_LIMIT_MSECS));
}

QString ExtSvcTab::waiting_for_page_text(int local_port) const
{
    return QStringLiteral("Waiting for the %1 service to answer through its tunnel (local port %2, at most %3) ..")
        .arg(service_title())
        .arg(local_port)
        .arg(WebPageWidget::limit_text(page_answer_limit_msecs));
}

QString ExtSvcTab::page_failure_text(int local_port) const
{
    const QString service = service_title();
    QString why;
    if (m_renderer_end) {
        why = QStringLiteral("The page's renderer process %1 (exit code %2) before the page drew, whatever the %3 "
                             "service answers through its tunnel (local port %4), and again after one more try: Reload asks anew.")
                  .arg(*m_renderer_end == QWebEnginePage::KilledTerminationStatus    ? QStringLiteral("was killed")
                       : *m_renderer_end == QWebEnginePage::CrashedTerminationStatus ? QStringLiteral("crashed")
                                                                                     : QStringLiteral("ended abnormally"))
                  .arg(m_renderer_exit_code)
                  .arg(service)
                  .arg(local_port);
    } else if (m_load_failure && m_load_failure->domain == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        why = QStringLiteral("The %1 service answered HTTP %2 through its tunnel (local port %3).")
                  .arg(service)
                  .arg(m_load_failure->code)
                  .arg(local_port);
    } else if (const auto end = site_view ? site_view->page_request_end() : std::nullopt; end && m_load_failure) {
        // The tunnel ended the page's request and said why: its word, not a guess from the
        // browser's error.
        why = tunnel_failure_text(local_port, *end);
    } else if (m_load_failure && (m_load_failure->code == -102 || m_load_failure->code == -324)) {
        // Chromium's network codes, whatever domain the page files them under: -102 a refused
        // connection, -324 one closed without an answer.
        if (m_load_failure->code == -102)
            why = QStringLiteral("The tunnel did not take the connection: nothing listens on its local port %1.").arg(local_port);
        else
            why = QStringLiteral("The %1 service did not answer through its tunnel (local port %2): the connection was "
                                 "closed without an answer, as the tunnel closes one whose road to the service does not "
                                 "open within %3 or whose service says nothing for %4.")
                      .arg(service)
                      .arg(local_port)
                      .arg(WebPageWidget::limit_text(velmoracore::TcpForwarder::ROAD_OPEN_LIMIT_MSECS),
                           WebPageWidget::limit_text(velmoracore::TcpForwarder::FIRST_ANSWER_LIMIT_MSECS));
    } else if (m_load_failure && m_load_failure->status == QWebEngineLoadingInfo::LoadStoppedStatus) {
        why = QStringLiteral("The page's load through the tunnel (local port %1) was stopped before it drew.").arg(local_port);
    } else if (m_load_failure) {
        why = QStringLiteral("The page did not load through the tunnel (local port %1): %2.")
                  .arg(local_port)
                  .arg(m_load_failure->text);
    } else {
        why = QStringLiteral("The page did not load through the tunnel (local port %1), and the browser gave no reason.")
                  .arg(local_port);
    }
    if (site_view && site_view->web_view && site_view->web_view->page() &&
        site_view->web_view->page()->renderProcessPid() <= 0 && !m_renderer_end)
        why += QStringLiteral(" No renderer process ran for the page.");
    return why;
}

QString ExtSvcTab::tunnel_failure_text(int local_port, const WebPageWidget::PageRequestEnd &end) const
{
    return QStringLiteral("The %1 service did not answer through its tunnel (local port %2): %3.")
        .arg(service_title())
        .arg(local_port)
        .arg(WebPageWidget::request_end_text(end.why, end.limit_msecs));
}

void ExtSvcTab::_create_widgets()
{
    WebPageTab::_create_widgets();
    if (site_view) {
        site_view->service_title = service_title();
        site_view->page_limit_msecs = 0; // the tab's own, which waits for its tunnel's word
        // The tunnel's word on the page's request may come after the load said it failed.
        site_view->on_page_request_end = [this]() {
            if (m_failed_page_port && site_view && site_view->has_failed())
                _show_failure(page_failure_text(*m_failed_page_port));
        };
        m_page_wait = new QTimer(site_view);
        m_page_wait->setSingleShot(true);
        QObject::connect(m_page_wait, &QTimer::timeout, site_view, [this]() { _on_page_wait_over(); });
    }
    if (site_view && site_view->web_view) {
        QObject::connect(site_view->web_view, &QWebEngineView::loadFinished, site_view,
                         [this](bool ok) { _on_page_load_finished(ok); });
        if (QWebEnginePage *page = site_view->web_view->page()) {
            // What the browser knows of a page that does not come: its load's error (the
            // service's HTTP status, the connection's) and its renderer's end.
            QObject::connect(page, &QWebEnginePage::loadingChanged, site_view, [this](const QWebEngineLoadingInfo &info) {
                if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
                    m_load_failure.reset();
                    m_load_started = true;
                } else if (!m_load_started) {
                    return; // the end of a load given up before the page was asked anew
                } else if (info.status() != QWebEngineLoadingInfo::LoadSucceededStatus) {
                    m_load_failure = LoadFailure{info.errorDomain(), info.errorCode(), info.status(), info.errorString()};
                    if (m_awaited_port && m_load_ended_failed)
                        _show_page_failure();
                }
            });
            QObject::connect(page, &QWebEnginePage::renderProcessTerminated, site_view,
                             [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                                 // Named if the page then fails; the load may well go on
                                 // in a new renderer and draw.
                                 if (!m_awaited_port || status == QWebEnginePage::NormalTerminationStatus)
                                     return;
                                 m_renderer_end = status;
                                 m_renderer_exit_code = code;
                             });
        }
    }
    _start_tunnel_task();
}

void ExtSvcTab::_on_page_load_finished(bool ok)
{
    if (!m_awaited_port || !site_view || !site_view->web_view)
        return;
    // A load given up for the next one (a reconnect's new address, a load the page's limit
    // ended before Reload) is not the tunnel's answer.
    if (site_view->web_view->url().port() != *m_awaited_port || !m_load_started)
        return;
    if (ok) {
        m_awaited_port.reset();
        if (m_page_wait)
            m_page_wait->stop();
        return;
    }
    // A renderer that ended while the page loaded (one that could not start on a busy
    // machine) is not the service's answer: the page is asked once more of a new one.
    if (m_renderer_end && !m_renderer_retried && site_view->web_view) {
        m_renderer_retried = true;
        m_renderer_end.reset();
        m_load_failure.reset();
        QTimer::singleShot(0, site_view, [this]() {
            if (m_awaited_port && site_view && site_view->web_view)
                site_view->web_view->reload();
        });
        return;
    }
    // The page tells its load's error just after it says the load ended: the reason is read
    // once that has come, and at the latest once the events already queued ran.
    m_load_ended_failed = true;
    if (m_load_failure) {
        _show_page_failure();
        return;
    }
    QTimer::singleShot(0, site_view, [this]() {
        if (m_awaited_port && m_load_ended_failed)
            _show_page_failure();
    });
}

void ExtSvcTab::_show_page_failure()
{
    const int port = *m_awaited_port;
    m_awaited_port.reset();
    m_failed_page_port = port;
    if (m_page_wait)
        m_page_wait->stop();
    m_load_ended_failed = false;
    _show_failure(page_failure_text(port));
}

void ExtSvcTab::_await_page(int local_port)
{
    if (site_view)
        site_view->show_waiting(waiting_for_page_text(local_port));
    m_awaited_port = local_port;
    m_failed_page_port.reset();
    m_page_wait_extended = false;
    m_load_failure.reset();
    m_renderer_end.reset();
    m_renderer_retried = false;
    m_load_ended_failed = false;
    m_load_started = false;
    if (m_page_wait)
        m_page_wait->start(page_answer_limit_msecs);
}

void ExtSvcTab::_on_page_wait_over()
{
    if (!m_awaited_port)
        return;
    // The tunnel's limit for an answer is the page's, and its clock starts a moment later, as
    // the request reaches it: its word says why, so it is given a moment to come.
    if (!m_page_wait_extended) {
        m_page_wait_extended = true;
        m_page_wait->start(TUNNEL_WORD_WAIT_MSECS);
        return;
    }
    const int port = *m_awaited_port;
    m_awaited_port.reset();
    m_load_ended_failed = false;
    // The tunnel may have ended the page's request already while the browser asks it again on
    // a new connection (one it reused was closed): the tunnel's word is why.
    if (const auto end = site_view ? site_view->page_request_end() : std::nullopt)
        _show_failure(tunnel_failure_text(port, *end));
    else
        _show_failure(QStringLiteral("The %1 service did not answer through its tunnel (local port %2): the page did not "
                                     "come within %3.")
                          .arg(service_title())
                          .arg(port)
                          .arg(WebPageWidget::limit_text(page_answer_limit_msecs)));
    // The load given up here is not asked further; Reload asks anew.
    if (site_view && site_view->web_view)
        site_view->web_view->stop();
}

void ExtSvcTab::_on_reload()
{
    if (!site_view || !site_view->web_view)
        return;
    const QUrl url = site_view->web_view->url();
    if (m_tunnel_failed || url.isEmpty()) {
        if (state() != TabState::DELETED)
            _start_tunnel_task();
        return;
    }
    _await_page(url.port());
    site_view->on_reload();
}

void ExtSvcTab::_start_tunnel_task()
{
    if (site_view)
        site_view->show_waiting(waiting_for_tunnel_text());
    m_awaited_port.reset();
    m_failed_page_port.reset();
    if (m_page_wait)
        m_page_wait->stop();
    local_url = velmoracore::TCPTunnel::generate_ext_svc_url(svc_name, node, url_suffix, node && node->is_k8s());
    auto *thread = new CreateTunnelForExtSvcThread(main_frame(), svc_name, node);
    thread_manager->start_thread(thread, [this](VMRThread *t) {
        _tunnel_conn_finished(static_cast<CreateTunnelForExtSvcThread *>(t));
    });
}

void ExtSvcTab::reconnect()
{
    if (state() == TabState::DELETED)
        return;
    // The page the user had open is shown again, at the new tunnel with the new token.
    if (site_view && site_view->web_view && site_view->web_view->url().isValid())
        m_reopen_url = site_view->web_view->url();
    node = velmoracore::cloud_manager_glbl().current_record(node);
    url_auth_token.reset();
    _start_tunnel_task();
}

void ExtSvcTab::_tunnel_conn_finished(CreateTunnelForExtSvcThread *thread)
{
    m_tunnel_failed = true;
    if (!thread->success()) {
        notifier().notify_thread_result(thread, {.force_popup = true, .intro_msg = CONNECT_ERROR});
        _show_failure(thread->op_result.msg.value_or(QString()));
        return;
    }
    if (!thread->local_port) {
        notifier().popup_error(CONNECT_ERROR);
        _show_failure(QString());
        return;
    }
    bool inject_header = false;
    QString url = local_url;
    try {
        if (url.contains(QLatin1String("{port}")))
            url = velmoracore::fill_placeholders(url, {{QStringLiteral("port"), QString::number(*thread->local_port)}});
        if (node && node->is_k8s() && svc_name.startsWith(QLatin1String("mlflow")))
            inject_header = true;
        if (svc_name.startsWith(QLatin1String("jupyter")) && url.contains(QLatin1String("{token}"))) {
            const QVariantMap opts = thread->options.value_or(QVariantMap());
            const QString token = opts.value(QStringLiteral("token")).toString();
            // An address with its token placeholder left in is never loaded.
            if (token.isEmpty()) {
                notifier().popup_error(CONNECT_ERROR);
                _show_failure(QStringLiteral("The service gave no access token"));
                return;
            }
            url_auth_token = token;
            url = velmoracore::fill_placeholders(url, {{QStringLiteral("token"), token}});
        }
    } catch (const std::exception &e) {
        notifier().popup_error(CONNECT_ERROR, {.details = velmoracore::Err::get_err_traceback()});
        _show_failure(QString::fromUtf8(e.what()));
        return;
    }
    m_tunnel_failed = false;
    local_url = url;
    const QUrl fresh(url);
    if (m_reopen_url.isValid() && m_reopen_url.host() == fresh.host()) {
        QUrl again = m_reopen_url;
        again.setPort(fresh.port());
        QUrlQuery query(again);
        query.removeAllQueryItems(QStringLiteral("token"));
        if (url_auth_token)
            query.addQueryItem(QStringLiteral("token"), *url_auth_token);
        again.setQuery(query);
        url = again.toString();
    }
    const int old_port = m_reopen_url.isValid() ? m_reopen_url.port() : -1;
    m_reopen_url = QUrl();
    _await_page(*thread->local_port);
    display_web_page(url, false, inject_header);
    // Pages this one opened in tabs of their own went through the same tunnel.
    if (old_port > 0 && node)
        WebPageTab::page_moved(node->instance_id, old_port, fresh.port(), url_auth_token.value_or(QString()), this);
}

void ExtSvcTab::_show_failure(const QString &reason)
{
    // The tab says why the page will not come, never that it is still preparing.
    if (site_view)
        site_view->show_failure(reason.isEmpty() ? CONNECT_ERROR : CONNECT_ERROR + QStringLiteral("\n\n") + reason);
    set_state(TabState::ERROR);
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> ExtSvcTab::get_tab_name_right_click_actions()
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return {std::nullopt, _popup_actions_named({QStringLiteral("reload"), QStringLiteral("open_in_browser")})};
    return WebPageTab::get_tab_name_right_click_actions();
}

void ExtSvcTab::open_in_external_browser(const QString &url)
{
    if (svc_name.startsWith(QLatin1String("jupyter")) && url_auth_token && !url_auth_token->isEmpty()) {
        const qsizetype q = url.indexOf(QLatin1Char('?'));
        WebPageTab::open_in_external_browser(url + (q > 0 ? QStringLiteral("&token=") : QStringLiteral("?token=")) +
                                             *url_auth_token);
        return;
    }
    if (!node || !node->is_k8s()) {
        WebPageTab::open_in_external_browser(url);
        return;
    }
    alerts->warning(QStringLiteral("This service type on a k8s Cloud Worker cannot be displayed on an external "
                                   "browser.\n\nPlease use a central service (not hosted inside a Cloud Worker), or "
                                   "another Cloud Worker type, such as local docker or AWS AMI, if you must use an "
                                   "external browser."));
}

} // namespace velmora
