#pragma once

#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/web_page_tab.h"
#include "core/cloud/tcp_forwarder.h"

#include <QStringList>
#include <QUrl>

#include <optional>

class QTimer;

namespace velmoracore {
class CoreConf;
}

namespace velmora {

class CreateTunnelForExtSvcThread;

// A Cloud Worker's web service (Jupyter, MLflow) in a tab, through a local tunnel that a
// background task gets from the tunnel manager; the page shows once the task has finished.
class ExtSvcTab : public WebPageTab {
public:
    static inline const QString CONNECT_ERROR = QStringLiteral("Could not connect to Cloud Worker and display the page.");

    ExtSvcTab(const QString &svc_name, velmoracore::CloudNodePtr node, int tab_id, const QString &tab_name,
              const QString &url_suffix = QString(), int delay_open_sec = 0, const QString &tool_tip = QString(),
              TabState state = TabState::UNKNOWN);

    TabKind kind() const override { return TabKind::EXT_SVC; }
    QString page_name() const override;
    QString loading_msg() const override;
    QIcon icon() const override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> get_tab_name_right_click_actions() override;
    void open_in_external_browser(const QString &url) override;
    // The service is asked of the worker's current record again, through a new tunnel, and
    // the page loads from there: the old tunnel and token went with the worker's restart.
    void reconnect() override;

    // MLflow's extra start arguments from the settings, as an argument list in the options'
    // order; none for other services or when neither setting is given. Reads the secret store.
    static std::optional<QStringList> _get_additional_start_args(const QString &svc_name,
                                                                 velmoracore::CoreConf &core_conf);
    void _tunnel_conn_finished(CreateTunnelForExtSvcThread *thread);
    // What the tab says while it waits: for the worker to start the service and open its
    // tunnel (with that wait's limit), then for the service's answer through the tunnel.
    QString waiting_for_tunnel_text() const;
    QString waiting_for_page_text(int local_port) const;
    // Why the page through the tunnel on that port did not come, from what the browser said of
    // its load and its renderer: the renderer's end, the service's HTTP status, the tunnel's
    // connection refused or left without an answer, a stopped load.
    QString page_failure_text(int local_port) const;
    // The page's request on that port ended by the tunnel, in the tunnel's words.
    QString tunnel_failure_text(int local_port, const WebPageWidget::PageRequestEnd &end) const;

    // Reload asks anew, after a failure too: the tunnel again when it was the tunnel that
    // failed, else the page, under a wait of its own.
    void _on_reload() override;

    // How long a page asked through the tunnel may take to come before the tab gives its
    // reason: the page's own limit, whatever other pages on the same tunnel did.
    int page_answer_limit_msecs = velmoracore::TcpForwarder::FIRST_ANSWER_LIMIT_MSECS;

    const QString svc_name;
    const QString url_suffix;
    std::optional<QString> url_auth_token;
    QString local_url;

protected:
    void _create_widgets() override;

private:
    // The service's name as users know it ("Jupyter", "MLflow").
    QString service_title() const;
    void _show_failure(const QString &reason);
    // The first page through a new tunnel came or failed: a failure is the tab's reason.
    void _on_page_load_finished(bool ok);
    std::optional<int> m_awaited_port;
    // The port of the page whose failure shows, until the page is asked for again.
    std::optional<int> m_failed_page_port;
    // What the failed load and the renderer's end said, as plain values: the web engine's
    // headers stay out of this one, which modules without the engine include.
    struct LoadFailure {
        int domain = 0;
        int code = 0;
        int status = 0;
        QString text;
    };
    std::optional<LoadFailure> m_load_failure;
    std::optional<int> m_renderer_end;
    int m_renderer_exit_code = 0;
    bool m_renderer_retried = false;
    // The awaited load ended failed; its reason is shown once the page said it.
    bool m_load_ended_failed = false;
    // The awaited page's load has begun: what ends before it belongs to an earlier ask.
    bool m_load_started = false;
    void _show_page_failure();
    void _start_tunnel_task();
    // Waits for the page through the tunnel on that port, at most page_answer_limit_msecs.
    void _await_page(int local_port);
    void _on_page_wait_over();
    QTimer *m_page_wait = nullptr;
    // Once the page's limit ran out, how long the tunnel's word on the page's request is
    // awaited before the page's own limit is given as the reason.
    static constexpr int TUNNEL_WORD_WAIT_MSECS = 2000;
    bool m_page_wait_extended = false;
    // The tunnel task failed: there is no page to ask again, only the tunnel.
    bool m_tunnel_failed = false;
    // The page shown before the worker went, to show again once reconnected.
    QUrl m_reopen_url;
};

} // namespace velmora
