/*
 * Runs a small HTTP server on its own thread and answers from a script that tests fill in. The
 * constructor starts the thread and waits until the port is known; a worker then collects each
 * request, records it and asks answer(), which tries the handler, then the queued routes, then the
 * fallback. m_mutex guards the script and the recorded requests, since tests and the server thread
 * both use them. hold(), end_listening(), listen_again() and stop() instead post calls to the
 * thread's event loop, which is gone after stop().
 */
#include "support/scripted_http_server.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace velmoratest {

ScriptedResponse ScriptedResponse::json(int status, const QJsonDocument &doc)
{
    return json(status, doc.toJson(QJsonDocument::Compact));
}

ScriptedResponse ScriptedResponse::json(int status, const QByteArray &json_text)
{
    ScriptedResponse r;
    r.status = status;
    r.body = json_text;
    return r;
}

// A missing key gives a null string. Decoding happens here because the query is stored in its
// encoded form.
QString RecordedRequest::query_value(const QString &key) const
{
    if (!query.hasQueryItem(key))
        return QString();
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

namespace {

// Used for storing and for looking up, so "get" and "GET" reach the same route. The path must
// match exactly, without its query.
QString route_key(const QByteArray &method, const QString &path)
{
    return QString::fromLatin1(method.toUpper()) + QLatin1Char(' ') + path;
}

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// Lives in the server thread: accepts connections, parses requests and answers them.
class ScriptedHttpServerWorker : public QTcpServer {
public:
    explicit ScriptedHttpServerWorker(ScriptedHttpServer &owner) : m_owner(owner)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                serve(socket);
        });
    }

private:
    void serve(QTcpSocket *socket)
    {
        // Shared by both lambdas below for the life of the connection, because a request may
        // arrive in several pieces.
        auto *buffer = new QByteArray;
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket, buffer] {
            if (socket->property("held").toBool())
                ++m_owner.m_held_dropped;
            delete buffer;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int head_end = buffer->indexOf("\r\n\r\n");
            if (head_end < 0)
                return;
            RecordedRequest request;
            const QList<QByteArray> lines = buffer->left(head_end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            const QUrl target(QString::fromLatin1(first.value(1)));
            // The path is decoded for route lookup. The query stays encoded so that an escaped '&'
            // inside a value does not split it.
            request.path = target.path(QUrl::FullyDecoded);
            request.query = QUrlQuery(target.query(QUrl::FullyEncoded));
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const int colon = line.indexOf(':');
                if (colon > 0)
                    request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
            // Without a Content-Length the body counts as empty. With a head of 104 bytes, a
            // length of 20 and 110 bytes buffered, 6 is less than 20, so it waits and parses the
            // head again when more data comes.
            const int length = request.headers.value("content-length", "0").toInt();
            if (buffer->size() - (head_end + 4) < length)
                return; // body still coming
            request.body = buffer->mid(head_end + 4, length);
            buffer->clear();
            // Recorded before answering, so a client that has its answer finds the request in
            // requests(), and unanswered requests are listed too.
            m_owner.record(request);
            const ScriptedResponse response = m_owner.answer(request);
            auto answer = [socket, response] {
                if (response.never_answer)
                    return;
                if (response.close_without_answer) {
                    socket->abort();
                    return;
                }
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                    + reason_phrase(response.status) + "\r\n";
                out += "Content-Type: " + response.content_type + "\r\n";
                for (const auto &[name, value] : response.headers)
                    out += name + ": " + value + "\r\n";
                // Announces the full size even when the body is cut. With 10 bytes and cut_body_at
                // 4, the client is promised 10 and receives 4.
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
                out += response.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
                out += response.cut_body_at >= 0 ? response.body.left(response.cut_body_at) : response.body;
                socket->write(out);
                if (response.cut_body_at >= 0 && response.hold_after_cut)
                    socket->setProperty("held", true);
                else if (!response.keep_alive || response.cut_body_at >= 0)
                    socket->disconnectFromHost();
            };
            // The socket is the timer's context, so a delayed answer is dropped if the socket is
            // deleted first.
            if (response.delay_msecs > 0)
                QTimer::singleShot(response.delay_msecs, socket, answer);
            else
                answer();
        });
    }

    ScriptedHttpServer &m_owner;
};

ScriptedHttpServer::ScriptedHttpServer()
{
    m_fallback = ScriptedResponse::json(404, QByteArray(R"({"message":"no such route"})"));
    // Released once m_port, m_loop and m_listener are set. The last two point to locals of the
    // thread, valid only while it runs, and a port of 0 means that listening failed and no loop
    // runs.
    QSemaphore ready;
    m_thread.reset(QThread::create([this, &ready] {
        ScriptedHttpServerWorker worker(*this);
        if (worker.listen(QHostAddress::LocalHost, 0))
            m_port = worker.serverPort();
        QEventLoop loop;
        m_loop = &loop;
        m_listener = &worker;
        ready.release();
        if (m_port != 0)
            loop.exec();
    }));
    m_thread->start();
    ready.acquire();
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    stop();
}

// Blocks the server thread inside a queued call and returns once it is blocked. Call resume()
// before end_listening() or listen_again(), which would otherwise wait for that thread forever.
void ScriptedHttpServer::hold()
{
    if (m_holding || m_port == 0)
        return;
    m_holding = true;
    if (!m_held)
        m_held = std::make_unique<QSemaphore>();
    QSemaphore entered;
    QMetaObject::invokeMethod(
        m_loop,
        [held = m_held.get(), &entered] {
            entered.release();
            held->acquire();
        },
        Qt::QueuedConnection);
    entered.acquire();
}

void ScriptedHttpServer::resume()
{
    if (!m_holding)
        return;
    m_holding = false;
    m_held->release();
}

// Closes the port and aborts open connections, which are children of the listener, but leaves the
// loop running for listen_again(). The blocking call must come from another thread, so not from a
// handler.
void ScriptedHttpServer::end_listening()
{
    if (m_port == 0 || m_thread->isFinished())
        return;
    QMetaObject::invokeMethod(
        m_loop,
        [listener = m_listener] {
            listener->close();
            for (QTcpSocket *s : listener->findChildren<QTcpSocket *>())
                s->abort();
        },
        Qt::BlockingQueuedConnection);
}

bool ScriptedHttpServer::listen_again()
{
    if (m_port == 0 || m_thread->isFinished())
        return false;
    bool listening = false;
    QMetaObject::invokeMethod(
        m_loop, [listener = m_listener, port = m_port, &listening] { listening = listener->listen(QHostAddress::LocalHost, port); },
        Qt::BlockingQueuedConnection);
    return listening;
}

void ScriptedHttpServer::stop()
{
    // A held thread could not process the quit below, and wait() would never return.
    resume();
    // Queued, so it also reaches a loop that has not started running yet.
    if (m_port != 0 && !m_thread->isFinished())
        QMetaObject::invokeMethod(m_loop, &QEventLoop::quit, Qt::QueuedConnection);
    m_thread->wait();
}

QUrl ScriptedHttpServer::url() const
{
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(m_port);
    return u;
}

void ScriptedHttpServer::add_response(const QByteArray &method, const QString &path,
                                      const ScriptedResponse &response)
{
    QMutexLocker lock(&m_mutex);
    m_routes[route_key(method, path)].append(response);
}

void ScriptedHttpServer::set_response(const QByteArray &method, const QString &path,
                                      const ScriptedResponse &response)
{
    QMutexLocker lock(&m_mutex);
    m_routes[route_key(method, path)] = {response};
}

void ScriptedHttpServer::set_fallback(const ScriptedResponse &response)
{
    QMutexLocker lock(&m_mutex);
    m_fallback = response;
}

QList<RecordedRequest> ScriptedHttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int ScriptedHttpServer::request_count() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests.size();
}

void ScriptedHttpServer::clear_requests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

void ScriptedHttpServer::set_handler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

ScriptedResponse ScriptedHttpServer::answer(const RecordedRequest &request)
{
    Handler handler;
    {
        // Copies the handler and calls it unlocked, so it may use methods that take m_mutex and
        // does not keep tests waiting.
        QMutexLocker lock(&m_mutex);
        handler = m_handler;
    }
    if (handler)
        if (std::optional<ScriptedResponse> r = handler(request))
            return *r;
    return take_response(request.method, request.path);
}

ScriptedResponse ScriptedHttpServer::take_response(const QByteArray &method, const QString &path)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_routes.find(route_key(method, path));
    if (it == m_routes.end() || it->isEmpty())
        return m_fallback;
    // The last response stays in place and repeats, so a route that has been scripted does not run
    // out.
    return it->size() > 1 ? it->takeFirst() : it->first();
}

void ScriptedHttpServer::record(const RecordedRequest &request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
}

} // namespace velmoratest
