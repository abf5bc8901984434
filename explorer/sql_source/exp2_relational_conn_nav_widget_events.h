#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

namespace velmora {

// The SQL pane's signal hub: a query to run. It counts its subscribers, so the pane can tell
// the user that nobody (no Cloud Worker yet) is there to run it. Each pane has its own hub.
class Exp2RelationalConnNavWidgetEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QString &)>;

    // Subscriptions made and not undone; never below 0.
    std::atomic<int> connected_count{0};

    // No duplicate check: a handler connected twice runs twice.
    QMetaObject::Connection connect_run_query(const QObject *receiver, Handler handler);
    // A connection that is not (or no longer) connected is ignored and not counted.
    void disconnect_run_query(const QMetaObject::Connection &connection);
    void on_run_query(const QString &query_text);

Q_SIGNALS:
    void _on_run_query(const QString &query_text);
};

} // namespace velmora
