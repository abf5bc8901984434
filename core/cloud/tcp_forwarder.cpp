#include "core/cloud/tcp_forwarder.h"

#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"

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
        auto *answer_wait = new QTimer(out);
        answer_wait->setSingleShot(true);
        answer_wait->setInterval(m_limits.first_answer_msecs);
        // Once one side ends, what either side still holds goes to the other, and each socket
        // is deleted only when it has disconnected: a socket deleted while closing drops the
        // bytes it has not written yet (a page's last part that came with the worker's close).
        auto finish = [in = QPointer<QTcpSocket>(in), out = QPointer<QTcpSocket>(out), open]() {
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
        connect(answer_wait, &QTimer::timeout, out, [awaiting, finish]() {
            if (*awaiting)
                finish();
        });
        // The local side's bytes go on; those that go while no answer has come (re)start the
        // wait, so it counts the service's silence after the request's last byte.
        const auto forward = [in, out, through, awaiting, upgraded, answer_wait]() {
            const qint64 before = in->bytesAvailable();
            pump(in, out);
            if (!*through || *upgraded || in->bytesAvailable() >= before)
                return;
            *awaiting = true;
            answer_wait->start();
        };
        // The service's bytes answer what waits; an answer "101" turns the connection into
        // the service's own protocol.
        const auto heard = [awaiting, upgraded, answer_wait](const QByteArray &first) {
            if (!*awaiting)
                return;
            *awaiting = false;
            answer_wait->stop();
            if (first.startsWith("HTTP/1.1 101") || first.startsWith("HTTP/1.0 101"))
                *upgraded = true;
        };
        const auto back = [in, out, heard]() {
            if (out->bytesAvailable() > 0)
                heard(out->peek(12));
            pump(out, in);
        };
        connect(in, &QTcpSocket::readyRead, out, [open, forward]() {
            if (*open)
                forward();
        });
        on_bytes_gone(out, in, [open, forward]() {
            if (*open)
                forward();
        });
        on_bytes_gone(in, out, [open, back]() {
            if (*open)
                back();
        });
        connect(out, &QTcpSocket::readyRead, in, [in, out, open, through, answer, finish, forward, back, heard]() {
            if (*open) {
                back();
                return;
            }
            *answer += out->readAll();
            const qsizetype end = answer->indexOf("\r\n\r\n");
            if (end < 0) {
                if (answer->size() > MAX_ANSWER_HEAD_BYTES)
                    finish();
                return;
            }
            // The worker refused (no such service, a wrong token): the local side is closed.
            if (!answer->startsWith("HTTP/1.1 101")) {
                finish();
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
        connect(in, &QTcpSocket::disconnected, this, finish);
        connect(out, &QTcpSocket::disconnected, this, finish);
        connect(out, &QTcpSocket::errorOccurred, this, finish);
        QTimer::singleShot(m_limits.road_open_msecs, out, [through, finish]() {
            if (!*through)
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
