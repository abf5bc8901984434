#include "cloud/site_view/web_page_widget_events.h"

#include <QMetaMethod>

namespace velmora {

void WebPageWidgetEvents::on_download_completed(const QString &download_file_path)
{
    Q_EMIT _on_download_completed(download_file_path);
}

QMetaObject::Connection WebPageWidgetEvents::connect_on_download_completed(const QObject *receiver,
                                                                           std::function<void(const QString &)> handler)
{
    return connect(this, &WebPageWidgetEvents::_on_download_completed, receiver, std::move(handler));
}

void WebPageWidgetEvents::disconnect_on_download_completed(const QMetaObject::Connection &connection)
{
    if (connection)
        disconnect(connection);
}

void WebPageWidgetEvents::on_new_window_requested(QWebEngineNewWindowRequest &request)
{
    Q_EMIT _on_new_window_requested(request);
}

QMetaObject::Connection WebPageWidgetEvents::connect_on_new_window_requested(
    const QObject *receiver, std::function<void(QWebEngineNewWindowRequest &)> handler)
{
    // Direct: the request is valid only while it is delivered.
    return connect(this, &WebPageWidgetEvents::_on_new_window_requested, receiver, std::move(handler),
                   Qt::DirectConnection);
}

void WebPageWidgetEvents::on_reload_asked()
{
    Q_EMIT _on_reload_asked();
}

QMetaObject::Connection WebPageWidgetEvents::connect_on_reload_asked(const QObject *receiver, std::function<void()> handler)
{
    return connect(this, &WebPageWidgetEvents::_on_reload_asked, receiver, std::move(handler));
}

bool WebPageWidgetEvents::has_reload_handler() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&WebPageWidgetEvents::_on_reload_asked));
}

} // namespace velmora
