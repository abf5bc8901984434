#include "cloud/site_view/web_page_widget_events.h"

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

} // namespace velmora
