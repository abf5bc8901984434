#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QEventLoop;
class QSemaphore;
class QTcpServer;
class QThread;

namespace velmoratest {

// One scripted answer.
struct ScriptedResponse {
    int status = 200;
    QByteArray body;
    QByteArray content_type = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    int delay_msecs = 0;          // answer after this long
    bool close_without_answer = false;
    bool never_answer = false;    // take the request and hold the connection without a word
    int cut_body_at = -1;         // >= 0: announce the whole body, send this many bytes, close
    bool hold_after_cut = false;  // with cut_body_at: keep the connection open instead of closing
    bool keep_alive = false;      // the connection stays open for the next request, as browsers' peers do

    static ScriptedResponse json(int status, const QJsonDocument &doc);
    static ScriptedResponse json(int status, const QByteArray &json_text);
};

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;
    QString path;                      // decoded path, without the query
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    // A query item, fully decoded; absent items give a null string.
    QString query_value(const QString &key) const;
    bool has_query(const QString &key) const { return query.hasQueryItem(key); }
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// A loopback HTTP/1.1 server that plays an outside service in tests. It runs in its own
// thread, so a caller that blocks its thread on a request still gets answered. Each route
// (method and path) holds a queue of answers; the last one repeats. Unknown routes get 404.
class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    // Ends the server's thread; later requests are not answered. An owner whose handler reads
    // the owner's own members calls it first in its destructor: members declared after the
    // server are gone before the server's destructor runs, while a request that comes late
    // (from a thread the test left running) would still reach the handler.
    void stop();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    bool is_listening() const { return m_port != 0; }
    // "http://127.0.0.1:<port>"
    QUrl url() const;
    QString url_text() const { return url().toString(); }

    // Queues an answer for the route; the last queued answer repeats.
    void add_response(const QByteArray &method, const QString &path, const ScriptedResponse &response);
    // Makes this the route's only answer.
    void set_response(const QByteArray &method, const QString &path, const ScriptedResponse &response);
    void set_fallback(const ScriptedResponse &response);
    // Asked first for every request (in the server's thread); an answer it gives takes the
    // place of the routes. For peers that answer by the request's content.
    using Handler = std::function<std::optional<ScriptedResponse>(const RecordedRequest &)>;
    void set_handler(Handler handler);

    // Freezes the server's thread as a stopped process is (SIGSTOP): the system still takes
    // connections and their bytes, nothing is read or answered until resume(), when what
    // waited is served. Returns once the thread is held.
    void hold();
    void resume();
    // Stops listening and drops every connection, as a service that ended: connections are
    // refused until listen_again() listens on the same port. Returns once done.
    void end_listening();
    bool listen_again();

    QList<RecordedRequest> requests() const;
    int request_count() const;
    // Connections held after a cut body (hold_after_cut) that their peer closed.
    int held_dropped() const { return m_held_dropped.load(); }
    void clear_requests();

private:
    friend class ScriptedHttpServerWorker;
    ScriptedResponse take_response(const QByteArray &method, const QString &path);
    ScriptedResponse answer(const RecordedRequest &request);
    void record(const RecordedRequest &request);

    mutable QMutex m_mutex;
    QMap<QString, QList<ScriptedResponse>> m_routes;
    ScriptedResponse m_fallback;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
    std::unique_ptr<QThread> m_thread;
    QEventLoop *m_loop = nullptr;
    QTcpServer *m_listener = nullptr;
    quint16 m_port = 0;
    std::unique_ptr<QSemaphore> m_held;
    bool m_holding = false;
    std::atomic<int> m_held_dropped{0};
};

} // namespace velmoratest
