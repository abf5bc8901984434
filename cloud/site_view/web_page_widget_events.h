#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

namespace velmora {

// The web page widget's signal hub: a download that has been saved, with its full path.
class WebPageWidgetEvents : public QObject {
    Q_OBJECT
public:
    void on_download_completed(const QString &download_file_path);
    // The handler runs with receiver as its context, so it ends with the receiver.
    QMetaObject::Connection connect_on_download_completed(const QObject *receiver,
                                                          std::function<void(const QString &)> handler);
    // A connection that is not (or no longer) made is ignored.
    void disconnect_on_download_completed(const QMetaObject::Connection &connection);

Q_SIGNALS:
    void _on_download_completed(const QString &download_file_path);
};

} // namespace velmora
