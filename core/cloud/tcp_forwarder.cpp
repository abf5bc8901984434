#include "core/cloud/tcp_forwarder.h"

#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"

#include <QMutex>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace velmoracore {

namespace {
constexpr qsizetype MAX_ANSWER_HEAD_BYTES = 16 * 1024;
// What either side holds unsent before the tunnel stops reading from the other, and what Qt
// reads ahead of it meanwhile: a slow reader slows the sender instead of growing the application.
constexpr qint64 MAX_UNSENT_BYTES = 4 * 1024 * 1024;
constexpr qint64 READ_AHEAD_BYTES = 1024 * 1024;
// What a report keeps of a request's head: enough for its line and its tag.
constexpr qsizetype MAX_REQUEST_HEAD_BYTES = 16 * 1024;

// Who hears of unanswered requests. Never destroyed: a tunnel's thread may report while the
// program's static objects go.
struct UnansweredWatchers {
    QMutex mutex;
    QList<QPair<QObject *, std::function<void(const UnansweredRequest &)>>> list;
};

UnansweredWatchers &unanswered_watchers()
{
    static auto *watchers = new UnansweredWatchers;
    return *watchers;
}

UnansweredRequest described(UnansweredRequest::Why why, int limit_msecs, int local_port, const QByteArray &head)
{
    UnansweredRequest r{.why = why, .limit_msecs = limit_msecs, .local_port = local_port};
    const qsizetype line_end = head.indexOf("\r\n");
    r.request_line = line_end < 0 ? head : head.left(line_end);
    const QByteArray name = QByteArray(TcpForwarder::REQUEST_TAG_HEADER).toLower() + ':';
    const QByteArray lower = head.toLower();
    if (const qsizetype at = lower.indexOf("\r\n" + name); at >= 0) {
        const qsizetype from = at + 2 + name.size();
        const qsizetype end = head.indexOf("\r\n", from);
        if (end > from)
            r.tag = head.mid(from, end - from).trimmed();
    }
    return r;
}

// Posted while the watcher list is locked: a receiver being destroyed waits for the lock to
// leave the list, and its destruction drops what was posted to it before.
void report_unanswered(const UnansweredRequest &r)
{
    auto &watchers = unanswered_watchers();
    QMutexLocker lock(&watchers.mutex);
    for (const auto &[receiver, handler] : watchers.list)
        QMetaObject::invokeMethod(receiver, [handler = handler, r]() { handler(r); }, Qt::QueuedConnection);
}

// A request's head has come once its blank line has, or as much as a report keeps of it.
bool head_is_whole(const QByteArray &bytes)
{
    return bytes.contains("\r\n\r\n") || bytes.size() >= MAX_REQUEST_HEAD_BYTES;
}

// A request the service may act on: any HTTP method but those that only read.
bool changes_something(const QByteArray &head)
{
    const qsizetype line_end = head.indexOf("\r\n");
    if (line_end < 0)
        return false;
    const QByteArray line = head.left(line_end);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.") || parts[0].isEmpty())
        return false;
    for (const char c : parts[0])
        if (c < 'A' || c > 'Z')
            return false;
    static const QList<QByteArray> reading{"GET", "HEAD", "OPTIONS", "TRACE"};
    return !reading.contains(parts[0]);
}

// The tunnel's own answer to such a request that the service left without a word.
QByteArray gateway_timeout(int limit_msecs)
{
    const QByteArray body = "The service said nothing for " + QByteArray::number(limit_msecs / 1000.0, 'g', 4) +
                            " s, the tunnel's limit for an answer; it may still carry the request out.\n";
    return "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// What the tunnel has read of the request a connection carries, as it passes.
struct RequestHead {
    QByteArray bytes;
    bool whole = false;
    void take(const QByteArray &more)
    {
        if (whole)
            return;
        bytes += more.left(MAX_REQUEST_HEAD_BYTES - bytes.size());
        whole = head_is_whole(bytes);
    }
    void next()
    {
        bytes.clear();
        whole = false;
    }
};

qint64 unsent_bytes(const QTcpSocket *s)
{
    const auto *ssl = qobject_cast<const QSslSocket *>(s);
    return s->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

// Moves what `from` has read to `to` while `to` holds less than the bound unsent.
void pump(QTcpSocket *from, QTcpSocket *to)
{
    if (to->state() != QAbstractSocket::ConnectedState)
        return;
    while (from->bytesAvailable() > 0) {
        const qint64 room = MAX_UNSENT_BYTES - unsent_bytes(to);
        if (room <= 0)
            return;
        to->write(from->read(std::min(room, from->bytesAvailable())));
    }
}

// Calls f whenever the socket has handed bytes on to the system (under TLS: the encrypted ones).
template <class F>
void on_bytes_gone(QTcpSocket *s, QObject *context, F f)
{
    QObject::connect(s, &QTcpSocket::bytesWritten, context, f);
    if (auto *ssl = qobject_cast<QSslSocket *>(s))
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, context, f);
}
} // namespace

// Lives on the forwarder's thread: the listener and every piped pair of sockets.
class TcpForwarderWorker : public QObject {
public:
    TcpForwarderWorker(UpgradeRoad road, TcpForwarder::Limits limits) : m_road(std::move(road)), m_limits(limits) {}

    // On the forwarder's thread.
    int listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *in = m_server->nextPendingConnection())
                pipe(in);
        });
        return m_server->serverPort();
    }

private:
    QTcpSocket *make_out()
    {
        if (!m_road.secure)
            return new QTcpSocket(this);
        auto *ssl = new QSslSocket(this);
        if (m_road.tls) {
            ssl->setSslConfiguration(*m_road.tls);
            connect(ssl, &QSslSocket::sslErrors, ssl, [ssl, accept = m_road.tls_errors_acceptable](const QList<QSslError> &errors) {
                if (!errors.isEmpty() && accept && accept(errors, ssl->peerCertificate()))
                    ssl->ignoreSslErrors(errors);
            });
        } else if (m_road.skip_tls) {
            connect(ssl, &QSslSocket::sslErrors, ssl, [ssl](const QList<QSslError> &) { ssl->ignoreSslErrors(); });
        }
        return ssl;
    }

    void pipe(QTcpSocket *in)
    {
        in->setParent(this);
        QTcpSocket *out = make_out();
        in->setReadBufferSize(READ_AHEAD_BYTES);
        out->setReadBufferSize(READ_AHEAD_BYTES);
        const bool upgrade = !m_road.head.isEmpty();
        // Until the road is open, bytes from the local side wait in its socket.
        auto open = std::make_shared<bool>(!upgrade);
        // True once the remote side is reached (for an upgrade: once it answered 101).
        auto through = std::make_shared<bool>(false);
        auto answer = std::make_shared<QByteArray>();
        // Each request on the connection waits for the service's first word on its own: a
        // request the local side sent that the service leaves without a byte this long closes
        // the connection, whatever the service answered before (on this connection or another,
        // to this page or another). A connection the service upgraded (a web socket) carries
        // messages that need no answer and is never cut.
        auto awaiting = std::make_shared<bool>(false);
        auto upgraded = std::make_shared<bool>(false);
        // The service answered a request on this connection before: a connection it then
        // closes idle or as the next request comes is a kept-alive one ending, which the client
        // asks again on a new one (watched in turn), not a request left without an answer.
        auto answered_before = std::make_shared<bool>(false);
        auto head = std::make_shared<RequestHead>();
        // The far end failed the connection before it was through; the local side is closed
        // once its request is named.
        auto far_failed = std::make_shared<int>(0);
        // The tunnel itself ended the connection: what the far end does next is no news.
        auto ending = std::make_shared<bool>(false);
        auto *answer_wait = new QTimer(out);
        answer_wait->setSingleShot(true);
        answer_wait->setInterval(m_limits.first_answer_msecs);
        // Once one side ends, what either side still holds goes to the other, and each socket
        // is deleted only when it has disconnected: a socket deleted while closing drops the
        // bytes it has not written yet (a page's last part that came with the worker's close).
        auto finish = [in = QPointer<QTcpSocket>(in), out = QPointer<QTcpSocket>(out), open, ending]() {
            *ending = true;
            if (*open && in && out) {
                if (out->bytesAvailable() > 0 && in->state() == QAbstractSocket::ConnectedState)
                    in->write(out->readAll());
                if (in->bytesAvailable() > 0 && out->state() == QAbstractSocket::ConnectedState)
                    out->write(in->readAll());
            }
            for (QTcpSocket *s : {in.data(), out.data()}) {
                if (!s)
                    continue;
                s->disconnectFromHost();
                if (s->state() == QAbstractSocket::UnconnectedState)
                    s->deleteLater();
            }
        };
        // Only a request whose head came is reported: a connection the browser opened ahead and
        // left unused, or one whose head never came whole, carries nothing the service could
        // answer and nothing that names its page.
        const auto report = [port = m_server->serverPort()](UnansweredRequest::Why why, int limit, const QByteArray &bytes) {
            if (head_is_whole(bytes))
                report_unanswered(described(why, limit, port, bytes));
        };
        // The request that waits in the local side's socket for a road that never opened.
        const auto waiting_request = [in = QPointer<QTcpSocket>(in)]() {
            return in ? in->peek(MAX_REQUEST_HEAD_BYTES) : QByteArray();
        };
        connect(answer_wait, &QTimer::timeout, out, [in = QPointer<QTcpSocket>(in), awaiting, finish, report, head,
                                                     limit = m_limits.first_answer_msecs]() {
            if (!*awaiting)
                return;
            *awaiting = false;
            report(UnansweredRequest::Why::SILENT, limit, head->bytes);
            // A browser sends a request again when its kept-alive connection closes without an
            // answer: a change (a rename, a save, a delete) would reach the service twice. It
            // gets the tunnel's answer instead; a read is closed on, which the page tells.
            if (in && in->state() == QAbstractSocket::ConnectedState && changes_something(head->bytes))
                in->write(gateway_timeout(limit));
            finish();
        });
        // The local side's bytes go on; those that go while no answer has come (re)start the
        // wait, so it counts the service's silence after the request's last byte.
        const auto forward = [in, out, through, awaiting, upgraded, answer_wait, head]() {
            const qint64 before = in->bytesAvailable();
            const bool reading_head = *through && !*upgraded && !head->whole;
            const QByteArray ahead = reading_head ? in->peek(MAX_REQUEST_HEAD_BYTES) : QByteArray();
            pump(in, out);
            if (!*through || *upgraded || in->bytesAvailable() >= before)
                return;
            if (reading_head)
                head->take(ahead.left(before - in->bytesAvailable()));
            *awaiting = true;
            answer_wait->start();
        };
        // The service's bytes answer what waits; an answer "101" turns the connection into
        // the service's own protocol. What the local side sends next is a new request.
        const auto heard = [awaiting, upgraded, answer_wait, answered_before, head](const QByteArray &first) {
            if (!*awaiting)
                return;
            *awaiting = false;
            *answered_before = true;
            head->next();
            answer_wait->stop();
            if (first.startsWith("HTTP/1.1 101") || first.startsWith("HTTP/1.0 101"))
                *upgraded = true;
        };
        const auto back = [in, out, heard]() {
            if (out->bytesAvailable() > 0)
                heard(out->peek(12));
            pump(out, in);
        };
        // The far end refused the connection or the upgrade: the request on its way from the
        // local side (there already, or within a moment, its head whole) is reported, then the
        // local side is closed; without a whole head by then, it is closed unreported.
        // 1: refused, the request's head awaited; 2: reported.
        const auto refused = [in = QPointer<QTcpSocket>(in), far_failed, ending, finish, report, waiting_request,
                              on_its_way = m_limits.request_on_its_way_msecs]() {
            if (*far_failed || *ending)
                return;
            *far_failed = 1;
            if (!in) {
                finish();
            } else if (const QByteArray waiting = waiting_request(); head_is_whole(waiting)) {
                *far_failed = 2;
                report(UnansweredRequest::Why::REFUSED, 0, waiting);
                finish();
            } else {
                QTimer::singleShot(on_its_way, in.data(), finish);
            }
        };
        connect(in, &QTcpSocket::readyRead, out, [open, forward, far_failed, finish, report, waiting_request]() {
            if (*far_failed == 1) {
                const QByteArray waiting = waiting_request();
                if (!head_is_whole(waiting))
                    return;
                *far_failed = 2;
                report(UnansweredRequest::Why::REFUSED, 0, waiting);
                finish();
            } else if (*open && !*far_failed) {
                forward();
            }
        });
        on_bytes_gone(out, in, [open, forward]() {
            if (*open)
                forward();
        });
        on_bytes_gone(in, out, [open, back]() {
            if (*open)
                back();
        });
        connect(out, &QTcpSocket::readyRead, in, [in, out, open, through, answer, refused, forward, back, heard]() {
            if (*open) {
                back();
                return;
            }
            *answer += out->readAll();
            const qsizetype end = answer->indexOf("\r\n\r\n");
            if (end < 0) {
                if (answer->size() > MAX_ANSWER_HEAD_BYTES)
                    refused();
                return;
            }
            // The worker refused (no such service, a wrong token): the local side is closed.
            if (!answer->startsWith("HTTP/1.1 101")) {
                refused();
                return;
            }
            *open = true;
            *through = true;
            const QByteArray rest = answer->mid(end + 4);
            answer->clear();
            if (!rest.isEmpty()) {
                heard(rest.left(12));
                in->write(rest);
            }
            forward();
        });
        const auto ready = [out, through, forward, head = m_road.head]() {
            if (!head.isEmpty()) {
                out->write(head);
            } else {
                *through = true;
                forward();
            }
        };
        if (auto *ssl = qobject_cast<QSslSocket *>(out))
            connect(ssl, &QSslSocket::encrypted, out, ready);
        else
            connect(out, &QTcpSocket::connected, out, ready);
        // The far end ended the connection: before it was through, a refusal; after, a request
        // left without its first answer on a connection that had none before.
        const auto far_end = [through, awaiting, answered_before, head, ending, refused, finish, report]() {
            if (*ending) {
                finish();
                return;
            }
            if (!*through) {
                refused();
                return;
            }
            if (*awaiting && !*answered_before)
                report(UnansweredRequest::Why::CLOSED, 0, head->bytes);
            *awaiting = false;
            finish();
        };
        connect(in, &QTcpSocket::disconnected, this, finish);
        connect(out, &QTcpSocket::disconnected, this, far_end);
        connect(out, &QTcpSocket::errorOccurred, this, far_end);
        QTimer::singleShot(m_limits.road_open_msecs, out, [through, far_failed, finish, report, waiting_request,
                                                            limit = m_limits.road_open_msecs]() {
            if (*through || *far_failed)
                return;
            report(UnansweredRequest::Why::ROAD_NOT_OPEN, limit, waiting_request());
            finish();
        });
        if (auto *ssl = qobject_cast<QSslSocket *>(out))
            ssl->connectToHostEncrypted(m_road.host, quint16(m_road.port));
        else
            out->connectToHost(m_road.host, quint16(m_road.port));
    }

    const UpgradeRoad m_road;
    const TcpForwarder::Limits m_limits;
    QTcpServer *m_server = nullptr;
};

TcpForwarder::TcpForwarder(QString remote_host, int remote_port, bool secure)
    : TcpForwarder(std::move(remote_host), remote_port, secure, Limits())
{
}

TcpForwarder::TcpForwarder(UpgradeRoad road) : TcpForwarder(std::move(road), Limits()) {}

TcpForwarder::TcpForwarder(QString remote_host, int remote_port, bool secure, Limits limits)
{
    UpgradeRoad road;
    road.host = remote_host.isEmpty() ? QStringLiteral("127.0.0.1") : remote_host;
    road.port = remote_port;
    road.secure = secure;
    start(std::move(road), limits);
}

TcpForwarder::TcpForwarder(UpgradeRoad road, Limits limits)
{
    start(std::move(road), limits);
}

void TcpForwarder::start(UpgradeRoad road, Limits limits)
{
    m_thread = std::make_unique<QThread>();
    m_worker = new TcpForwarderWorker(std::move(road), limits);
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    try {
        // Without its thread the listen below would wait forever.
        start_qthread(*m_thread, "tcp_forwarder");
    } catch (...) {
        delete m_worker;
        m_worker = nullptr;
        m_thread.reset();
        throw;
    }
    QMetaObject::invokeMethod(m_worker, [this]() { m_local_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
    if (m_local_port == 0) {
        close();
        throw ConnectionError(QStringLiteral("No loopback port for a tunnel"));
    }
}

void TcpForwarder::watch_unanswered(QObject *receiver, std::function<void(const UnansweredRequest &)> handler)
{
    auto &watchers = unanswered_watchers();
    {
        QMutexLocker lock(&watchers.mutex);
        watchers.list.append({receiver, std::move(handler)});
    }
    // Direct: on the receiver's own thread, as it is destroyed.
    QObject::connect(receiver, &QObject::destroyed, [receiver]() {
        auto &all = unanswered_watchers();
        QMutexLocker lock(&all.mutex);
        all.list.removeIf([receiver](const auto &w) { return w.first == receiver; });
    });
}

TcpForwarder::~TcpForwarder()
{
    close();
}

void TcpForwarder::close()
{
    if (!m_thread || !m_thread->isRunning())
        return;
    m_thread->quit();
    m_thread->wait();
    m_worker = nullptr;
}

} // namespace velmoracore
