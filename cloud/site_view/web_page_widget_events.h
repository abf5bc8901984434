#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

class QWebEngineNewWindowRequest;

namespace velmora {

// The web page widget's signal hub: a download that has been saved, with its full path; a
// page's request for a new window (a link with a target, window.open), which a handler takes
// while it is delivered (WebPageWidget::open_requested_window) or leaves, and then it fails;
// a Reload the page's own bar asked for.
class WebPageWidgetEvents : public QObject {
    Q_OBJECT
public:
    void on_download_completed(const QString &download_file_path);
    // The handler runs with receiver as its context, so it ends with the receiver.
    QMetaObject::Connection connect_on_download_completed(const QObject *receiver,
                                                          std::function<void(const QString &)> handler);
    // A connection that is not (or no longer) made is ignored.
    void disconnect_on_download_completed(const QMetaObject::Connection &connection);

    void on_new_window_requested(QWebEngineNewWindowRequest &request);
    QMetaObject::Connection connect_on_new_window_requested(const QObject *receiver,
                                                            std::function<void(QWebEngineNewWindowRequest &)> handler);

    // The page's own Reload (its notice bar's button), for the owner to ask anew as it does.
    void on_reload_asked();
    QMetaObject::Connection connect_on_reload_asked(const QObject *receiver, std::function<void()> handler);
    bool has_reload_handler() const;

Q_SIGNALS:
    void _on_download_completed(const QString &download_file_path);
    void _on_reload_asked();
    void _on_new_window_requested(QWebEngineNewWindowRequest &request);
};

} // namespace velmora
