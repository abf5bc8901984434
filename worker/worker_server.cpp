#include "worker/worker_server.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/wire.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QFile>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

#include <condition_variable>
#include <mutex>

namespace velmora::worker {

using namespace velmoracore;

namespace {
constexpr qsizetype MAX_HANDSHAKE_BYTES = 16 * 1024;
// The first room a bulk frame's buffers get; they double as its bytes arrive.
constexpr qint64 BULK_FIRST_STEP_BYTES = 256 * 1024;
// What Qt reads ahead from either side of the service road before the other side takes it.
constexpr qint64 SERVICE_READ_AHEAD_BYTES = 1024 * 1024;

qint64 now_msecs() { return QDeadlineTimer::current().deadline(); }
} // namespace

// A bulk connection seen from the threads that stream a frame into it: a part waits while the
// connection holds its bound, so a client that does not read slows the encoder.
struct WorkerServer::StreamGate {
    std::mutex m;
    std::condition_variable cv;
    qint64 queued = 0; // parts handed to the main thread and not yet written
    qint64 unsent = 0; // the socket's unsent bytes at its last write or drain
    int waiting = 0;
    bool closed = false;

    // On the main thread, after the socket wrote or took bytes.
    void update(qint64 now_unsent, qint64 written_part = 0)
    {
        std::lock_guard lock(m);
        unsent = now_unsent;
        queued -= written_part;
        if (waiting > 0)
            cv.notify_all();
    }
    void close()
    {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
    // On a pool thread: false once the connection is gone.
    bool wait_for_room(qint64 part)
    {
        std::unique_lock lock(m);
        ++waiting;
        cv.wait(lock, [&] { return closed || queued + unsent < MAX_UNSENT_BYTES; });
        --waiting;
        queued += part;
        return !closed;
    }
};

namespace {

// Bytes a socket holds that the peer has not taken yet; under TLS also the encrypted ones.
qint64 unsent_bytes(const QTcpSocket *s)
{
    const auto *ssl = qobject_cast<const QSslSocket *>(s);
    return s->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

// Calls f whenever the socket has handed bytes on to the system (under TLS: the encrypted ones).
template <class F>
void on_bytes_gone(QTcpSocket *s, F f)
{
    QObject::connect(s, &QTcpSocket::bytesWritten, s, f);
    if (auto *ssl = qobject_cast<QSslSocket *>(s))
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, s, f);
}

// Moves what `from` has read to `to` while `to` holds less than the bound unsent; the rest waits
// in `from`'s read-ahead and then with the sender, whom the system's flow control slows.
void pump(QTcpSocket *from, QTcpSocket *to)
{
    // A side already closed (its peer went first, or the worker is ending and its sockets close
    // one another) takes nothing more.
    if (to->state() != QAbstractSocket::ConnectedState)
        return;
    while (from->bytesAvailable() > 0) {
        const qint64 room = WorkerServer::MAX_UNSENT_BYTES - unsent_bytes(to);
        if (room <= 0)
            return;
        to->write(from->read(std::min(room, from->bytesAvailable())));
    }
}

// The connection a web socket took over: a child of the server, with the same two ends.
QTcpSocket *connection_of(const QWebSocket &ws, const QTcpServer &server)
{
    for (QTcpSocket *s : server.findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
        if (s->property("vmr_web_socket").toBool() && s->peerPort() == ws.peerPort() && s->localPort() == ws.localPort() &&
            s->peerAddress() == ws.peerAddress())
            return s;
    return nullptr;
}

// The room a request's answer takes on its connection while it is made: a file chunk's size; a
// frame, whose size is known only once it is encoded, the whole bound.
qint64 answer_bytes(const QString &kind, const QJsonObject &record)
{
    if (kind == GetDFRequest::KIND)
        return WorkerServer::MAX_UNSENT_BYTES;
    if (kind != GetFileChunkRequest::KIND)
        return 0;
    GetFileChunkRequest r;
    r.read_json(record);
    return std::clamp<qint64>(r.chunk_size, 1, WorkerServer::MAX_UNSENT_BYTES);
}

// One side of a service road to the other. A side already closed (its peer went first, or
// the worker is ending and its sockets close one another) takes nothing more.
void pass_on(QTcpSocket &from, QTcpSocket &to)
{
    const QByteArray bytes = from.readAll();
    if (!bytes.isEmpty() && to.state() == QAbstractSocket::ConnectedState)
        to.write(bytes);
}

// Compares without leaking the position of the first difference.
bool same_secret(const QByteArray &a, const QByteArray &b)
{
    const QByteArray ha = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (int i = 0; i < ha.size(); ++i)
        diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return diff == 0 && !a.isEmpty();
}

QByteArray bearer_token(const QByteArray &head)
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        if (line.left(colon).trimmed().toLower() != "authorization")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (value.startsWith("Bearer "))
            return value.mid(7).trimmed();
    }
    return {};
}

// The request line of a head asking for the bulk road.
bool asks_for_bulk(const QByteArray &head)
{
    const QByteArray line = head.left(head.indexOf("\r\n"));
    return line.startsWith(QByteArray("GET ") + wire::BULK_PATH + ' ');
}
// The service a head asks the service road for; empty for any other head.
QString service_asked(const QByteArray &head)
{
    const QByteArray line = head.left(head.indexOf("\r\n"));
    const QByteArray prefix = QByteArray("GET ") + wire::SERVICE_PATH;
    if (!line.startsWith(prefix) || !line.endsWith(" HTTP/1.1"))
        return {};
    return QString::fromUtf8(line.mid(prefix.size(), line.size() - prefix.size() - 9));
}
} // namespace

WorkerServer::WorkerServer(WorkerOptions opts, QObject *parent)
    : QObject(parent), m_opts(std::move(opts)), m_service(m_opts.home), m_quick_pool(std::make_unique<QThreadPool>())
{
    m_service.idle_worker_secs = m_opts.idle_worker_secs;
    m_service.offers_bulk_road = m_opts.bulk_road;
    m_service.dask_options.scheduler_address = m_opts.dask_scheduler;
    m_service.dask_options.processes = m_opts.dask_processes;
    m_service.dask_options.block_bytes = m_opts.dask_block_bytes;
    m_service.dask_options.tls_ca_file = m_opts.dask_tls_ca_file;
    m_service.dask_options.tls_cert_file = m_opts.dask_tls_cert_file;
    m_service.dask_options.tls_key_file = m_opts.dask_tls_key_file;
    m_service.dask_options.gather_budget_bytes = m_opts.memory_budget_bytes;
    m_quick_pool->setMaxThreadCount(2);
    auto *idle = new QTimer(this);
    idle->setInterval(std::clamp(m_opts.idle_worker_secs * 1000 / 4, 250, 30000));
    connect(idle, &QTimer::timeout, this, [this] { m_service.free_idle_workers(); });
    idle->start();
    if (m_opts.serves_tls()) {
        auto *ssl = new QSslServer(this);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificateChain(QSslCertificate::fromData(m_opts.tls_cert_pem, QSsl::Pem));
        conf.setPrivateKey(QSslKey(m_opts.tls_key_pem, QSsl::Ec, QSsl::Pem));
        conf.setProtocol(QSsl::TlsV1_2OrLater);
        if (!m_opts.tls_client_ca_pem.isEmpty()) {
            conf.setCaCertificates(QSslCertificate::fromData(m_opts.tls_client_ca_pem, QSsl::Pem));
            conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        } else {
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        }
        ssl->setSslConfiguration(conf);
        m_opts.tls_key_pem.fill('\0');
        m_tcp = ssl;
        // A connection is handed over once its TLS handshake is done.
        connect(m_tcp, &QTcpServer::pendingConnectionAvailable, this, &WorkerServer::on_tcp_connection);
    } else {
        m_tcp = new QTcpServer(this);
    }
    m_ws = new QWebSocketServer(QStringLiteral("velmora-worker"), QWebSocketServer::NonSecureMode, this);
    connect(m_tcp, &QTcpServer::newConnection, this, &WorkerServer::on_tcp_connection);
    connect(m_ws, &QWebSocketServer::newConnection, this, &WorkerServer::on_ws_connection);
}

WorkerServer::~WorkerServer()
{
    for (const auto &[conn, box] : m_outboxes)
        if (box->gate)
            box->gate->close();
    m_quick_pool->waitForDone();
}

bool read_launch_settings(const QString &path, WorkerOptions &opts, QString &why)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read ") + path;
        return false;
    }
    QByteArray text = f.readAll();
    const QJsonObject settings = QJsonDocument::fromJson(text).object().value(QStringLiteral("launch_instance_settings")).toObject();
    text.fill('\0');
    opts.tls_cert_pem = settings.value(QStringLiteral("srv.crt")).toString().toUtf8();
    opts.tls_key_pem = settings.value(QStringLiteral("srv.key")).toString().toUtf8();
    opts.tls_client_ca_pem = settings.value(QStringLiteral("app_ca.crt")).toString().toUtf8();
    if (const QString dask = settings.value(QStringLiteral("dask_scheduler_address")).toString(); !dask.isEmpty())
        opts.dask_scheduler = dask;
    opts.dask_tls_ca_file = settings.value(QStringLiteral("dask_tls_ca_file")).toString();
    opts.dask_tls_cert_file = settings.value(QStringLiteral("dask_tls_cert_file")).toString();
    opts.dask_tls_key_file = settings.value(QStringLiteral("dask_tls_key_file")).toString();
    if (!opts.serves_tls()) {
        why = QStringLiteral("the launch settings lack srv.crt or srv.key");
        return false;
    }
    return true;
}

void WorkerServer::listen()
{
    if (!m_tcp->listen(m_opts.address, m_opts.port))
        throw SystemError(QStringLiteral("Cannot listen on %1:%2: %3")
                              .arg(m_opts.address.toString())
                              .arg(m_opts.port)
                              .arg(m_tcp->errorString()));
}

quint16 WorkerServer::port() const { return m_tcp->serverPort(); }

void WorkerServer::on_tcp_connection()
{
    while (QTcpSocket *s = m_tcp->nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, this, [this, s] { check_handshake(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        if (s->bytesAvailable() > 0) // a TLS socket may hold the request already
            QMetaObject::invokeMethod(this, [this, s = QPointer<QTcpSocket>(s)] { if (s) check_handshake(s); }, Qt::QueuedConnection);
        // A client that never completes its handshake is dropped.
        QTimer::singleShot(10000, s, [s] {
            if (s->property("vmr_upgraded").toBool())
                return;
            s->abort();
        });
    }
}

void WorkerServer::check_handshake(QTcpSocket *s)
{
    if (s->property("vmr_upgraded").toBool())
        return;
    const QByteArray head = s->peek(MAX_HANDSHAKE_BYTES);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() >= MAX_HANDSHAKE_BYTES)
            s->abort();
        return;
    }
    // A client certificate the TLS handshake verified against the client CA stands for the token.
    const auto *ssl = qobject_cast<QSslSocket *>(s);
    const bool client_verified = ssl && !m_opts.tls_client_ca_pem.isEmpty() && !ssl->peerCertificate().isNull();
    if (!client_verified && !same_secret(bearer_token(head.left(end)), m_opts.token)) {
        s->write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
        return;
    }
    if (m_opts.bulk_road && asks_for_bulk(head)) {
        start_bulk(s, end + 4);
        return;
    }
    if (const QString svc = service_asked(head); !svc.isEmpty()) {
        start_service_road(s, end + 4, svc);
        return;
    }
    s->setProperty("vmr_upgraded", true);
    s->setProperty("vmr_web_socket", true);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    m_ws->handleConnection(s);
    // The handshake bytes are already here; let the server read them.
    QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
}

void WorkerServer::start_bulk(QTcpSocket *s, qsizetype head_bytes)
{
    s->setProperty("vmr_upgraded", true);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, wire::BULK_SOCKET_BUFFER_BYTES);
    s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, wire::BULK_SOCKET_BUFFER_BYTES);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    s->read(head_bytes);
    const qint64 client = m_next_client++;
    s->setProperty("vmr_client", client);
    m_service.client_joined(client);
    s->write(QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + wire::BULK_PROTOCOL + "\r\nConnection: Upgrade\r\n\r\n");
    // The same limit as a web-socket message, with room for the envelope; a frame's buffers
    // grow with the bytes that came, never from its declared size.
    auto reader = std::make_shared<wire::BulkReader>(MAX_MESSAGE_BYTES + 64 * 1024, BULK_FIRST_STEP_BYTES);
    // A frame cut short closes its connection once no byte came for the time-out.
    auto *stalled = new QTimer(s);
    stalled->setSingleShot(true);
    stalled->setTimerType(Qt::PreciseTimer); // never before the time-out
    stalled->setInterval(std::max(1, m_opts.bulk_frame_timeout_secs) * 1000);
    connect(stalled, &QTimer::timeout, this, [this, s, reader] {
        if (!reader->in_frame())
            return;
        m_service.log(QStringLiteral("a bulk request was cut short: no bytes for %1 s, its connection was closed")
                          .arg(m_opts.bulk_frame_timeout_secs));
        s->abort();
    });
    const auto box = std::make_shared<Outbox>();
    box->socket = s;
    box->gate = std::make_shared<StreamGate>();
    // A stream waiting for room ends with the connection, however it ends.
    connect(s, &QObject::destroyed, [gate = box->gate] { gate->close(); });
    box->last_active_msecs = now_msecs();
    m_outboxes[s] = box;
    on_bytes_gone(s, [this, s, box] {
        box->last_active_msecs = now_msecs();
        box->gate->update(unsent_bytes(s));
        if (!box->held.empty())
            drain(s);
    });
    // A connection with nothing under way closes after the idle time-out; the notice before the
    // close tells the client that no request it sent after its last answer was read.
    const qint64 idle_msecs = qint64(std::max(1, m_opts.bulk_idle_timeout_secs)) * 1000;
    auto *idle = new QTimer(s);
    idle->setSingleShot(true);
    idle->setTimerType(Qt::PreciseTimer); // never before the time-out
    connect(idle, &QTimer::timeout, s, [s, reader, box, idle, idle_msecs] {
        if (s->property("vmr_refused").toBool())
            return;
        const qint64 quiet = now_msecs() - box->last_active_msecs;
        const bool busy = reader->in_frame() || box->owed > 0 || !box->held.empty() || unsent_bytes(s) > 0;
        if (busy || quiet < idle_msecs) {
            idle->start(int(busy ? idle_msecs : idle_msecs - quiet));
            return;
        }
        s->setProperty("vmr_refused", true);
        s->write(wire::bulk_head({{QStringLiteral("request_id"), -1}, {QStringLiteral("closing"), QStringLiteral("idle")}}, -1));
        s->disconnectFromHost();
    });
    idle->start(int(idle_msecs));
    connect(s, &QTcpSocket::readyRead, this, [this, s, reader, stalled, box] {
        if (s->property("vmr_refused").toBool())
            return;
        box->last_active_msecs = now_msecs();
        QString why;
        const auto on_frame = [&](const QJsonObject &env, const QByteArray &bytes, bool has_bytes) {
            on_bulk_frame(s, env, bytes, has_bytes);
        };
        try {
            const bool read = reader->read_from(*s, on_frame, why);
            if (reader->in_frame())
                stalled->start();
            else
                stalled->stop();
            if (read)
                return;
        } catch (const std::bad_alloc &) {
            why = QStringLiteral("no memory for a request of that size");
        }
        s->setProperty("vmr_refused", true);
        auto r = std::make_shared<OPResultResponse>();
        r->op_result.set_error(QStringLiteral("The request was refused (%1): a Cloud Worker takes at most %2 MB in one message; "
                                              "large data must be sent in parts")
                                   .arg(why)
                                   .arg(MAX_MESSAGE_BYTES / (1024 * 1024)));
        const QJsonObject env{{QStringLiteral("request_id"), -1}, {QStringLiteral("record"), r->to_json()}};
        s->write(wire::bulk_head(env, -1));
        m_service.log(QStringLiteral("a bulk request was refused: ") + why);
        // The rest of the stream is never read.
        s->disconnectFromHost();
    });
    connect(s, &QTcpSocket::disconnected, this, [this, s, client] {
        m_service.client_left(client);
        on_connection_closed(s);
    });
    if (s->bytesAvailable() > 0)
        QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
}

void WorkerServer::start_service_road(QTcpSocket *s, qsizetype head_bytes, const QString &svc_name)
{
    s->setProperty("vmr_upgraded", true);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    s->read(head_bytes);
    s->setReadBufferSize(SERVICE_READ_AHEAD_BYTES);
    // Only a known service that runs is reached, and only on this machine's loopback.
    const std::optional<int> port = m_service.known_services().port_of(svc_name);
    if (!port) {
        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
        return;
    }
    auto *out = new QTcpSocket(s);
    out->setReadBufferSize(SERVICE_READ_AHEAD_BYTES);
    connect(out, &QTcpSocket::connected, s, [s, out] {
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        out->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        s->write(QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + wire::SERVICE_PROTOCOL +
                 "\r\nConnection: Upgrade\r\n\r\n");
        // Each way holds at most its bound: a side that does not read stops the reading of the other.
        connect(s, &QTcpSocket::readyRead, out, [s, out] { pump(s, out); });
        connect(out, &QTcpSocket::readyRead, s, [s, out] { pump(out, s); });
        on_bytes_gone(s, [s, out] { pump(out, s); });
        on_bytes_gone(out, [s, out] { pump(s, out); });
        pump(s, out);
    });
    connect(out, &QTcpSocket::disconnected, s, [s, out] {
        pass_on(*out, *s);
        s->disconnectFromHost();
    });
    connect(out, &QAbstractSocket::errorOccurred, s, [s, out](QAbstractSocket::SocketError) {
        if (out->state() == QAbstractSocket::ConnectedState || s->property("vmr_service_open").toBool())
            return;
        s->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
    });
    connect(out, &QTcpSocket::connected, s, [s] { s->setProperty("vmr_service_open", true); });
    connect(s, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
    out->connectToHost(QHostAddress::LocalHost, quint16(*port));
}

void WorkerServer::on_bulk_frame(QTcpSocket *s, const QJsonObject &env, const QByteArray &bytes, bool has_bytes)
{
    if (s->property("vmr_refused").toBool())
        return;
    run(s, env, has_bytes ? (bytes.isNull() ? QByteArray("") : bytes) : QByteArray());
}

void WorkerServer::on_connection_closed(QObject *conn)
{
    if (const auto box = m_outboxes.find(conn); box != m_outboxes.end()) {
        if (box->second->gate)
            box->second->gate->close();
        m_outboxes.erase(box);
    }
    const auto it = m_open_transfers.find(conn);
    if (it == m_open_transfers.end())
        return;
    const auto open = std::move(it->second);
    m_open_transfers.erase(it);
    for (const auto &[node_path, transfer_id] : open)
        m_service.abandon_transfer(node_path, transfer_id);
}

void WorkerServer::on_ws_connection()
{
    while (QWebSocket *ws = m_ws->nextPendingConnection()) {
        ws->setParent(this);
        const qint64 client = m_next_client++;
        ws->setProperty("vmr_client", client);
        m_service.client_joined(client);
        // The web socket writes its frames straight into the connection it took over.
        const auto box = std::make_shared<Outbox>();
        box->socket = connection_of(*ws, *m_tcp);
        box->web_socket = ws;
        m_outboxes[ws] = box;
        const auto gone = [this, ws, box] {
            if (!box->held.empty())
                drain(ws);
        };
        if (box->socket)
            on_bytes_gone(box->socket, gone);
        else
            connect(ws, &QWebSocket::bytesWritten, ws, gone);
        // Qt's own limits lie past ours, so that ours answers first.
        ws->setMaxAllowedIncomingMessageSize(quint64(MAX_MESSAGE_BYTES) + 4 * 1024 * 1024);
        ws->setMaxAllowedIncomingFrameSize(quint64(MAX_MESSAGE_BYTES) + 4 * 1024 * 1024);
        connect(ws, &QWebSocket::textFrameReceived, this,
                [this, ws](const QString &frame, bool last) { on_frame(ws, frame.size(), last); });
        connect(ws, &QWebSocket::binaryFrameReceived, this,
                [this, ws](const QByteArray &frame, bool last) { on_frame(ws, frame.size(), last); });
        connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString &t) { on_text(ws, t); });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray &b) { on_binary(ws, b); });
        connect(ws, &QWebSocket::disconnected, this, [this, client, ws] {
            m_service.client_left(client);
            on_connection_closed(ws);
        });
        connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    }
}

void WorkerServer::on_frame(QWebSocket *ws, qsizetype bytes, bool is_last)
{
    const qint64 so_far = ws->property("vmr_message_bytes").toLongLong() + bytes;
    ws->setProperty("vmr_message_bytes", is_last ? 0 : so_far);
    if (so_far <= MAX_MESSAGE_BYTES || ws->property("vmr_refused").toBool())
        return;
    ws->setProperty("vmr_refused", true);
    const QString why = QStringLiteral("The request is larger than the %1 MB a Cloud Worker takes in one message; "
                                       "large data must be sent in parts")
                            .arg(MAX_MESSAGE_BYTES / (1024 * 1024));
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_error(why);
    const QJsonObject env{{QStringLiteral("request_id"), -1}, {QStringLiteral("record"), r->to_json()}};
    ws->sendTextMessage(QString::fromUtf8(QJsonDocument(env).toJson(QJsonDocument::Compact)));
    m_service.log(QStringLiteral("a request of more than %1 bytes was refused").arg(MAX_MESSAGE_BYTES));
    // The rest of the message is never read.
    ws->close(QWebSocketProtocol::CloseCodeTooMuchData, why.left(100));
}

void WorkerServer::on_binary(QWebSocket *ws, const QByteArray &data)
{
    if (ws->property("vmr_refused").toBool())
        return;
    QJsonObject env;
    qsizetype offset = 0;
    if (!wire::unpack(data, env, offset)) {
        auto r = std::make_shared<OPResultResponse>();
        r->op_result.set_error(QStringLiteral("Malformed request: not a request record"));
        reply(ws, -1, r);
        return;
    }
    run(ws, env, data.mid(offset));
}

void WorkerServer::on_text(QWebSocket *ws, const QString &text)
{
    if (ws->property("vmr_refused").toBool())
        return;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    run(ws, doc.object(), QByteArray(), err.error != QJsonParseError::NoError ? err.errorString() : QString());
}

void WorkerServer::run(QObject *ws, const QJsonObject &env, const QByteArray &binary, const QString &parse_error)
{
    const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
    if (!parse_error.isEmpty() || !env.value(QStringLiteral("record")).isObject()) {
        auto r = std::make_shared<OPResultResponse>();
        r->op_result.set_error(QStringLiteral("Malformed request: not a request record"),
                               parse_error.isEmpty() ? std::nullopt : std::optional<QString>(parse_error));
        reply(ws, id, r);
        return;
    }
    const QJsonObject record = env.value(QStringLiteral("record")).toObject();
    const QString kind = record.value(QStringLiteral("kind")).toString();
    if (kind == SendFileChunkRequest::KIND) {
        // Remembered until its last chunk comes, so that a connection dropped mid-file leaves no part file.
        const std::pair<QString, QString> transfer{record.value(QStringLiteral("node_path")).toString(),
                                                   record.value(QStringLiteral("transfer_id")).toString()};
        if (record.value(QStringLiteral("is_last")).toBool()) {
            if (const auto it = m_open_transfers.find(ws); it != m_open_transfers.end())
                it->second.erase(transfer);
        } else {
            m_open_transfers[ws].insert(transfer);
        }
    }
    // A chunk or a frame whose answer would pass the connection's bound waits, unread from disk
    // or unencoded, until the peer has taken the answers before it.
    const qint64 bytes = answer_bytes(kind, record);
    if (bytes > 0) {
        if (const auto it = m_outboxes.find(ws); it != m_outboxes.end()) {
            Outbox &box = *it->second;
            if (!box.held.empty() || box.under_way + box.unsent() >= MAX_UNSENT_BYTES) {
                box.held.push_back({env, binary, bytes});
                return;
            }
        }
    }
    start_request(ws, env, binary, bytes);
}

void WorkerServer::drain(QObject *conn)
{
    const auto it = m_outboxes.find(conn);
    if (it == m_outboxes.end())
        return;
    const std::shared_ptr<Outbox> box = it->second;
    while (!box->held.empty() && box->under_way + box->unsent() < MAX_UNSENT_BYTES) {
        Outbox::Held next = std::move(box->held.front());
        box->held.pop_front();
        start_request(conn, next.envelope, next.binary, next.answer_bytes);
    }
}

qint64 WorkerServer::Outbox::unsent() const
{
    if (socket)
        return unsent_bytes(socket);
    return web_socket ? web_socket->bytesToWrite() : 0;
}

void WorkerServer::start_request(QObject *ws, const QJsonObject &env, const QByteArray &binary, qint64 reserved)
{
    const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
    const QJsonObject record = env.value(QStringLiteral("record")).toObject();
    const int worker_id = env.value(QStringLiteral("worker_id")).toInt(-1);
    const qint64 client = ws->property("vmr_client").toLongLong();
    const QString kind = record.value(QStringLiteral("kind")).toString();
    std::shared_ptr<StreamGate> gate;
    if (const auto it = m_outboxes.find(ws); it != m_outboxes.end()) {
        it->second->under_way += reserved;
        ++it->second->owed;
        gate = it->second->gate;
    }
    const bool quick = kind == HeartBeatRequest::KIND || kind == KillWorkerRequest::KIND ||
                       kind == GetWSStateRequest::KIND || kind == GetSystemStatRequest::KIND;
    QPointer<QObject> guard(ws);
    QThreadPool *pool = quick ? m_quick_pool.get() : QThreadPool::globalInstance();
    // On the bulk road a frame's bytes are streamed in parts while the rest is encoded.
    const bool stream = kind == GetDFRequest::KIND && gate;
    pool->start([this, guard, id, record, worker_id, binary, client, stream, reserved, gate] {
        WorkerService::ByteSink sink;
        if (stream)
            sink = [this, guard, id, gate](QByteArray part) {
                const qint64 size = part.size();
                if (!gate->wait_for_room(size))
                    return;
                QMetaObject::invokeMethod(this, [guard, id, part = std::move(part), gate, size] {
                    auto *bulk = qobject_cast<QTcpSocket *>(guard.data());
                    if (bulk) {
                        bulk->write(wire::bulk_head({{QStringLiteral("request_id"), id}, {QStringLiteral("part"), true}}, part.size()));
                        bulk->write(part);
                    }
                    gate->update(bulk ? unsent_bytes(bulk) : 0, size);
                }, Qt::QueuedConnection);
            };
        auto resp = m_service.handle(record, worker_id, binary, client, sink);
        QMetaObject::invokeMethod(this, [this, guard, id, resp, reserved] {
            if (guard)
                reply(guard, id, resp, reserved, true);
        }, Qt::QueuedConnection);
    });
}

void WorkerServer::reply(QObject *conn, qint64 request_id, const std::shared_ptr<APIResponse> &resp, qint64 reserved, bool owed)
{
    QPointer<QObject> guard_conn(conn);
    const auto write = [guard_conn, request_id, resp] {
        const QJsonObject env{{QStringLiteral("request_id"), request_id}, {QStringLiteral("record"), resp->to_json()}};
        if (auto *bulk = qobject_cast<QTcpSocket *>(guard_conn.data())) {
            // One frame whatever the size: the bytes are handed to the socket as they are.
            const bool has_bytes = !resp->binary.isNull();
            bulk->write(wire::bulk_head(env, has_bytes ? resp->binary.size() : -1));
            if (has_bytes && !resp->binary.isEmpty())
                bulk->write(resp->binary);
            return;
        }
        auto *guard = static_cast<QWebSocket *>(guard_conn.data());
        if (!resp->binary.isNull()) {
            // Large bytes go in parts: one huge web-socket message is far slower to pass.
            const QByteArray &bytes = resp->binary;
            qsizetype at = 0;
            while (bytes.size() - at > wire::PART_BYTES) {
                const QJsonObject part{{QStringLiteral("request_id"), request_id},
                                       {QStringLiteral("part"), true},
                                       {QStringLiteral("total_bytes"), qint64(bytes.size())}};
                guard->sendBinaryMessage(wire::pack(part, QByteArray::fromRawData(bytes.constData() + at, wire::PART_BYTES)));
                at += wire::PART_BYTES;
            }
            guard->sendBinaryMessage(wire::pack(env, QByteArray::fromRawData(bytes.constData() + at, bytes.size() - at)));
        } else
            guard->sendTextMessage(QString::fromUtf8(QJsonDocument(env).toJson(QJsonDocument::Compact)));
    };
    auto send = [this, guard_conn, write, reserved, owed] {
        if (!guard_conn)
            return;
        write();
        // The bytes are the socket's now, counted in what it holds unsent.
        const auto it = m_outboxes.find(guard_conn.data());
        if (it == m_outboxes.end())
            return;
        it->second->under_way -= reserved;
        if (owed)
            --it->second->owed;
        it->second->last_active_msecs = now_msecs();
        if (!it->second->held.empty())
            drain(guard_conn.data());
    };
    if (m_opts.hold_answers_msecs > 0)
        QTimer::singleShot(m_opts.hold_answers_msecs, this, send);
    else
        send();
}

} // namespace velmora::worker
