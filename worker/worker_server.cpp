#include "worker/worker_server.h"
#include "worker/relational_source.h"
#include "worker/tcp_busy.h"

#include "worker/worker_answers.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/wire.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonArray>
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
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <type_traits>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include <fcntl.h>
#include <malloc.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::worker {

using namespace velmoracore;

namespace {
constexpr qsizetype MAX_HANDSHAKE_BYTES = 16 * 1024;
// A thread of the waiting requests ends after this long without one.
constexpr int WAIT_THREAD_EXPIRY_MSECS = 5000;
// What TBB's allocator keeps in its caches before it gives them back of itself.
constexpr std::intptr_t TBB_CACHE_BYTES = 64 * 1024 * 1024;
// What a connection reads of its handshake at first.
constexpr qsizetype FIRST_READ_BYTES = 4 * 1024;
// The first room a bulk frame's buffers get; they double as its bytes arrive.
constexpr qint64 BULK_FIRST_STEP_BYTES = 256 * 1024;
// What Qt reads ahead from either side of the service road before the other side takes it.
constexpr qint64 SERVICE_READ_AHEAD_BYTES = 1024 * 1024;
// The largest file chunk an answer carries (the service's bound).
constexpr qint64 FILE_CHUNK_MAX_BYTES = 16 * 1024 * 1024;
// The room counted for an answer of a kind whose size is known only once made (a listing's
// page, a preview), until it is made.
constexpr qint64 SMALL_ANSWER_BYTES = 1024 * 1024;
// A frame sample of at most this many rows is counted as a small answer, and goes to the encoders
// before the large frames that wait for one.
constexpr qint64 SMALL_SAMPLE_ROWS = 1000;
// The most encoders, however large the budget.
constexpr int MAX_ENCODERS = 8;
// The most frames made at once, sharing the encoders' turns; later ones wait for one to end.
constexpr int MAX_FRAMES_MADE = 128;

qint64 now_msecs() { return QDeadlineTimer::current().deadline(); }
} // namespace

// A connection seen from the encoder of its frame. A peer that keeps up takes each part from
// memory while the encoder holds it in hand; one that does not take a part within PART_WAIT
// gets the rest of the frame through the spool, and the encoder waits no more for it.
struct WorkerServer::StreamGate {
    static constexpr std::chrono::milliseconds PART_WAIT{100};
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    qint64 in_hand = 0; // bytes of parts in memory not yet handed to the socket

    void close()
    {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
    bool is_closed()
    {
        std::lock_guard lock(m);
        return closed;
    }
    // On the main thread: n bytes of parts left memory (into the socket or the spool).
    void gone(qint64 n)
    {
        if (n <= 0)
            return;
        std::lock_guard lock(m);
        in_hand -= n;
        if (in_hand <= 0)
            cv.notify_all();
    }
    void hand(qint64 n)
    {
        std::lock_guard lock(m);
        in_hand += n;
    }
    // On the encoder: whether the parts in hand went within the wait.
    bool drained()
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, PART_WAIT, [&] { return closed || in_hand <= 0; }) && !closed;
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

// Whether the peer of a connection has gone, even when the socket has bytes not read yet (a
// connection left unread sees no close otherwise).
bool peer_gone(const QTcpSocket *s)
{
    const qintptr fd = s ? s->socketDescriptor() : -1;
    if (fd < 0)
        return s != nullptr;
    pollfd p{int(fd), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Heartbeats, kills, cancels and state requests: answered at once however busy the worker is.
bool is_quick(const QString &kind)
{
    return kind == HeartBeatRequest::KIND || kind == KillWorkerRequest::KIND || kind == GetWSStateRequest::KIND ||
           kind == GetSystemStatRequest::KIND || kind == CancelRequest::KIND;
}

// Requests served from this worker's own memory and disk alone, which the request pool serves;
// any other may wait on a database, a build, a service or user code, and gets a thread of its own.
bool is_short(const QString &kind)
{
    return kind == CreateWorkerRequest::KIND || kind == ViewLogsRequest::KIND || kind == GetFileStatusRequest::KIND ||
           kind == GetObjectStorageMetaRequest::KIND || kind == CreateFolderRequest::KIND ||
           kind == DeleteKeysRequest::KIND || kind == SendFileChunkRequest::KIND || kind == GetFileChunkRequest::KIND;
}

// Requests that may wait long and do not take their worksheet (a preview's read, a script, a
// service): a frame of the same worksheet need not wait for them.
bool takes_worksheet(const QString &kind)
{
    return kind != PreviewRequest::KIND && kind != RunScriptRequest::KIND && kind != S3FileTransferRequest::KIND &&
           kind != GetKnownServiceRequest::KIND;
}

// Chunks and frames: answers that wait unstarted until there is room for them.
bool is_large(const QString &kind) { return kind == GetDFRequest::KIND || kind == GetFileChunkRequest::KIND; }

bool is_large(const QJsonObject &envelope)
{
    return is_large(envelope.value(QStringLiteral("record")).toObject().value(QStringLiteral("kind")).toString());
}

// The room a request's answer takes while it is made: a file chunk's piece in the socket (the
// rest is read as the socket drains); a frame, whose size is known only once it is encoded, what
// its encoding holds; another, a guess.
qint64 answer_bytes(const QString &kind, const QJsonObject &record)
{
    if (is_quick(kind))
        return 0;
    if (kind == GetDFRequest::KIND) {
        // A small sample's answer is as small as a listing's page.
        GetDFRequest r;
        r.read_json(record);
        const QString how = r.sampling_method.value_or(QString()).toUpper();
        const bool sampled = r.sample_size_app && how != QLatin1String("ALL") && !how.isEmpty();
        return sampled && *r.sample_size_app <= SMALL_SAMPLE_ROWS ? SMALL_ANSWER_BYTES : WorkerServer::FRAME_MAKING_BYTES;
    }
    if (kind != GetFileChunkRequest::KIND)
        return SMALL_ANSWER_BYTES;
    GetFileChunkRequest r;
    r.read_json(record);
    return std::clamp<qint64>(r.chunk_size, 1, WorkerServer::CONNECTION_BUFFER_BYTES);
}

// What the system holds of a socket's bytes that the peer has not acknowledged.
qint64 system_unsent(const QTcpSocket *s)
{
    int n = 0;
    const qintptr fd = s->socketDescriptor();
    if (fd < 0 || ::ioctl(int(fd), SIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

// What of them the system has not even sent: its peer's window (or the link) holds them.
qint64 system_not_sent(const QTcpSocket *s)
{
    int n = 0;
    const qintptr fd = s->socketDescriptor();
    if (fd < 0 || ::ioctl(int(fd), SIOCOUTQNSD, &n) != 0)
        return 0;
    return n;
}

QByteArray header_value(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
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
        // The token as sent, one space after the scheme: blanks inside the value are part of it,
        // and no token the worker makes has them.
        if (value.startsWith("Bearer "))
            return value.mid(7);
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
    : QObject(parent), m_opts(std::move(opts)), m_service(m_opts.home),
      // Made at the start and kept: a heartbeat is answered whatever holds the system's threads.
      m_quick_pool(std::make_unique<velmoracore::WorkPool>("vm-quick", 2, 2))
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
    m_pool = std::make_unique<velmoracore::WorkPool>("vm-requests", std::max(1, QThread::idealThreadCount()));
    m_wait_pool = std::make_unique<velmoracore::WorkPool>("vm-waits", MAX_WAITING_REQUESTS);
    m_wait_pool->set_expiry_msecs(WAIT_THREAD_EXPIRY_MSECS);
    // Past this it tries to clean its caches of itself; what many reads at once leave it does not
    // reach while they run, and goes back when asked once they are over (m_give_back).
    scalable_allocation_mode(TBBMALLOC_SET_SOFT_HEAP_LIMIT, TBB_CACHE_BYTES);
    // TBB's allocator, which holds TBB's own structures, keeps what many reads at once took in
    // caches of its own, which malloc_trim does not reach, and gives it back only when asked,
    // once those reads are over.
    m_give_back = new QTimer(this);
    m_give_back->setSingleShot(true);
    m_give_back->setInterval(WAIT_THREAD_EXPIRY_MSECS + 1000);
    connect(m_give_back, &QTimer::timeout, this, [this] {
        // What the requests took and left in the allocators' caches goes back to the system; the
        // wait covers the requests' threads, which end the expiry after their last request. TBB
        // frees its arenas a while after their reads: asked again while it gives some back.
        const bool gave = scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr) == TBBMALLOC_OK;
        ::malloc_trim(0);
        if (gave)
            m_give_back->start();
    });
    // The encoders take at most half of the budget; the connections' buffers share the rest.
    m_encoders = int(std::clamp<qint64>(m_opts.unsent_budget_bytes / (2 * FRAME_MAKING_BYTES), 1, MAX_ENCODERS));
    m_turns = std::make_shared<FrameTurns>(m_encoders);
    m_stream_pool = std::make_unique<velmoracore::WorkPool>("vm-frames", MAX_FRAMES_MADE);
    m_stream_pool->set_expiry_msecs(WAIT_THREAD_EXPIRY_MSECS);
    m_buffer_bytes = std::make_shared<std::atomic<qint64>>(CONNECTION_BUFFER_BYTES);
    auto *idle = new QTimer(this);
    idle->setInterval(int(std::clamp<qint64>(qint64(m_opts.idle_worker_secs) * 1000 / 4, 250, 30000)));
    connect(idle, &QTimer::timeout, this, [this] { m_service.free_idle_workers(); });
    idle->start();
    auto *send_check = new QTimer(this);
    send_check->setInterval(int(std::clamp<qint64>(qint64(m_opts.send_timeout_secs) * 1000 / 4, 100, 1000)));
    connect(send_check, &QTimer::timeout, this, &WorkerServer::check_send_timeouts);
    send_check->start();
    if (m_opts.progress_interval_msecs > 0) {
        auto *progress = new QTimer(this);
        progress->setInterval(m_opts.progress_interval_msecs);
        connect(progress, &QTimer::timeout, this, &WorkerServer::send_progress);
        progress->start();
    }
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
    connect(m_tcp, &QTcpServer::newConnection, this, &WorkerServer::on_tcp_connection);
}

WorkerServer::~WorkerServer()
{
    for (const auto &[conn, box] : m_outboxes)
        if (box->gate)
            box->gate->close();
    // Requests that still run use the service, which goes with the server; a database read
    // among them ends on its server.
    cancel_all_reads();
    m_stream_pool->wait_for_done();
    m_wait_pool->wait_for_done();
    m_pool->wait_for_done();
    m_quick_pool->wait_for_done();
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
        // Little past the handshake is read before the connection knows what it may hold.
        s->setReadBufferSize(FIRST_READ_BYTES);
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

struct WorkerServer::FileRange {
    int fd = -1;
    qint64 offset = 0, size = 0;
    ~FileRange()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {
// An answer's bytes up to this go in the message of its record; larger ones go before it in part
// messages, cut as the socket drains.
constexpr qint64 INLINE_BYTES = 64 * 1024;
// What goes ahead of a control answer: one part message in the socket's queue and as much unsent
// in the system's, each what the peer takes in PIECE_MSECS, within [MIN_PIECE_BYTES,
// wire::PART_BYTES]. A connection starts at START_PIECE_BYTES; a measure at most halves or
// doubles it (one while of a bursty peer says little).
constexpr qint64 PIECE_MSECS = 100;
constexpr qint64 MIN_PIECE_BYTES = 8 * 1024;
constexpr qint64 START_PIECE_BYTES = 64 * 1024;
// The system's unsent queue is never bounded below this.
constexpr qint64 MIN_LOWAT_BYTES = 8 * 1024;
// The pace is measured over at least this long.
constexpr qint64 RATE_SAMPLE_MSECS = 10;
// Control answers waiting for a message's end, at most; past it they wait in turn.
constexpr qint64 CONTROL_BYTES = 256 * 1024;
// A web socket's peer has at most a window written past what its program read, sized so that a
// ping written now is answered within about READ_WINDOW_MSECS of its pace, and the link's wait
// (its quickest ping answer, counted up to MAX_LINK_MSECS): a ping answered later than that
// sets the window to what the reader read meanwhile; one answered within half of it, while the
// window held the sends back, grows it by the bytes it answered (it doubles about each round).
// A connection starts at START_READ_WINDOW_BYTES, asking a ping with its handshake.
constexpr qint64 READ_WINDOW_MSECS = 500;
constexpr qint64 MAX_LINK_MSECS = 250;
constexpr qint64 MIN_READ_WINDOW_BYTES = 16 * 1024;
constexpr qint64 START_READ_WINDOW_BYTES = MIN_READ_WINDOW_BYTES;
constexpr qint64 MAX_READ_WINDOW_BYTES = qint64(1) << 30;
// A ping goes after about a quarter of the window, within these.
constexpr qint64 MIN_PING_EVERY_BYTES = 4 * 1024;
constexpr qint64 MAX_PING_EVERY_BYTES = 1024 * 1024;
constexpr std::size_t MAX_PINGS = 64;
// A part message cut to the window's room carries at least this much (or the rest), and its
// head takes at most this much.
constexpr qint64 MIN_ROOM_PART_BYTES = MIN_PING_EVERY_BYTES;
constexpr qint64 PART_HEAD_BYTES = 256;

// A record's message, with no bytes.
QByteArray record_message(bool web, const QJsonObject &env)
{
    if (!web)
        return wire::bulk_head(env, -1);
    const QByteArray json = QJsonDocument(env).toJson(QJsonDocument::Compact);
    return ws::frame_head(ws::TEXT, json.size()) + json;
}

// The head of a binary message carrying n bytes after its envelope.
QByteArray bytes_head(bool web, const QJsonObject &env, qint64 n)
{
    if (!web)
        return wire::bulk_head(env, n);
    const QByteArray json = QJsonDocument(env).toJson(QJsonDocument::Compact);
    QByteArray length(8, Qt::Uninitialized);
    qToLittleEndian<qint64>(json.size(), length.data());
    return ws::frame_head(ws::BINARY, 8 + json.size() + n) + length + json;
}

// One answer on its connection: its record's message, after its bytes when they are large (part
// messages, which the client joins). streamed: its bytes went before in parts; a web socket's
// client then expects a binary message. file: its bytes, read from there as the socket drains.
// An answer of a record alone (a heartbeat's, a cancel's, a load's) goes at the next end of a
// message, before the bytes that wait.
template <class Out>
void write_answer(Out &out, bool web, qint64 request_id, const APIResponse &resp, bool streamed = false,
                  const std::shared_ptr<WorkerServer::FileRange> &file = {})
{
    const QJsonObject env{{QStringLiteral("request_id"), request_id}, {QStringLiteral("record"), resp.to_json()}};
    const bool has_bytes = !resp.binary.isNull() || (web && streamed) || file;
    const QByteArray &bytes = resp.binary;
    const qint64 size = file ? file->size : bytes.size();
    if (!has_bytes) {
        // A streamed frame's record follows its parts.
        const QByteArray message = record_message(web, env);
        if (streamed)
            out.push(message);
        else
            out.push_control(message);
        return;
    }
    // An answer no larger than one part message goes whole, in its record's message.
    qint64 at = 0;
    if (size > out.whole_bytes()) {
        if (file)
            out.push_file(file, 0, size, request_id, size);
        else
            out.push_as_parts(bytes, request_id);
        at = size;
    }
    out.push(bytes_head(web, env, size - at), size == at);
    if (size == at)
        return;
    if (file)
        out.push_file(file, at, size, -1, -1);
    else
        out.push_range(bytes, qsizetype(at), qsizetype(size));
}
} // namespace

void WorkerServer::Outbox::push(const QByteArray &bytes, bool ends) { push_range(bytes, 0, bytes.size(), ends); }

void WorkerServer::Outbox::push_range(const QByteArray &bytes, qsizetype from, qsizetype to, bool ends)
{
    if (to <= from || !socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // What the socket may take now goes now; the rest waits on disk, behind what waits already.
    if (pending.empty()) {
        const qint64 in_socket = unsent_bytes(socket);
        const qint64 room = std::min(std::min(piece_bytes(), buffer()) - in_socket, read_room());
        if (room > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(room, to - from));
            put(bytes.constData() + from, n);
            from += n;
            mid_message = from < to || !ends;
        }
    }
    if (from >= to)
        return;
    if (!answers_spool)
        answers_spool = SpoolFile::create(spool_dir);
    const qint64 at = answers_spool ? answers_spool->size() : 0;
    if (!answers_spool || !answers_spool->append(bytes.constData() + from, to - from)) {
        fail();
        return;
    }
    Pending p{nullptr, answers_spool, QByteArray(), at, answers_spool->size()};
    p.ends = ends;
    add(std::move(p));
}

void WorkerServer::Outbox::push_as_parts(const QByteArray &bytes, qint64 part_of)
{
    if (bytes.isEmpty() || !socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (!answers_spool)
        answers_spool = SpoolFile::create(spool_dir);
    const qint64 at = answers_spool ? answers_spool->size() : 0;
    if (!answers_spool || !answers_spool->append(bytes.constData(), bytes.size())) {
        fail();
        return;
    }
    push_spool(answers_spool, at, answers_spool->size(), part_of, bytes.size());
}

void WorkerServer::Outbox::push_file(const std::shared_ptr<FileRange> &file, qint64 from, qint64 to, qint64 part_of, qint64 total)
{
    if (to <= from)
        return;
    Pending p{file, nullptr, QByteArray(), from, to};
    p.part_of = part_of;
    p.total = total;
    add(std::move(p));
}

void WorkerServer::Outbox::push_spool(const std::shared_ptr<SpoolFile> &spool, qint64 from, qint64 to, qint64 part_of, qint64 total)
{
    if (to <= from)
        return;
    Pending p{nullptr, spool, QByteArray(), from, to};
    p.part_of = part_of;
    p.total = total;
    add(std::move(p));
}

void WorkerServer::Outbox::add(Pending p)
{
    if (!p.data.isNull()) {
        parts_pending += p.to - p.from;
    } else {
        file_pending += p.to - p.from;
        if (p.spool)
            spooled += p.to - p.from;
    }
    const bool grew = bool(p.spool);
    pending.push_back(std::move(p));
    if (grew && on_spooled)
        on_spooled();
    flush();
}

void WorkerServer::Outbox::push_part(const QByteArray &bytes, qint64 part_of)
{
    if (bytes.isEmpty())
        return;
    Pending p{nullptr, nullptr, bytes, 0, bytes.size()};
    p.part_of = part_of;
    p.in_hand = true;
    add(std::move(p));
}

void WorkerServer::Outbox::push_control(const QByteArray &message)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Between two messages it goes at once, ahead of what waits (the socket holds a little past its
    // buffer for them); inside one, it waits for its end. Past the bound it waits in turn.
    if (message.size() <= CONTROL_BYTES / 4 && !mid_message && unsent_bytes(socket) + message.size() <= buffer() + CONTROL_BYTES) {
        put(message);
        return;
    }
    if (message.size() > CONTROL_BYTES / 4 || control_bytes + message.size() > CONTROL_BYTES) {
        push(message);
        return;
    }
    control.push_back(message);
    control_bytes += message.size();
    flush();
}

void WorkerServer::Outbox::put(const char *data, qint64 n)
{
    socket->write(data, n);
    written += n;
}

qint64 WorkerServer::Outbox::read_room() const
{
    if (!ws_reader || pings_off)
        return std::numeric_limits<qint64>::max();
    const qint64 room = read_window - (written - read_to);
    // A ping goes only between messages: with none on its way, the message under way ends.
    if (room <= 0 && mid_message && pings.empty())
        return std::numeric_limits<qint64>::max();
    return room;
}

qint64 WorkerServer::Outbox::whole_bytes() const
{
    const qint64 whole = std::max(INLINE_BYTES, piece_bytes());
    // On a held web socket a message larger than the window would go past it.
    if (ws_reader && !pings_off)
        return std::min(whole, std::max<qint64>(read_window / 2, MIN_ROOM_PART_BYTES));
    return whole;
}

void WorkerServer::Outbox::ping_if_due()
{
    if (!ws_reader || mid_message || !socket || pings.size() >= MAX_PINGS)
        return;
    // A peer that answered none keeps one ping, which a late answer may still meet.
    if (pings_off && !pings.empty())
        return;
    // The first goes with the handshake, before any answer.
    if (next_ping_seq > 1 &&
        (written == last_ping_at || written - last_ping_at < std::clamp(read_window / 4, MIN_PING_EVERY_BYTES, MAX_PING_EVERY_BYTES)))
        return;
    const qint64 read_then = read_to;
    QByteArray payload(8, Qt::Uninitialized);
    qToBigEndian<qint64>(next_ping_seq, payload.data());
    put(ws::frame_head(ws::PING, payload.size()) + payload);
    pings.push_back({next_ping_seq++, written, now_msecs(), read_then});
    last_ping_at = written;
    if (!pongs_heard && pings.size() == 1 && start_pong_wait)
        start_pong_wait(pong_wait_msecs);
}

bool WorkerServer::Outbox::heard_pong(const QByteArray &payload)
{
    if (payload.size() != 8)
        return false;
    const qint64 seq = qFromBigEndian<qint64>(payload.constData());
    // A peer may answer only the last of the pings it read.
    auto it = std::find_if(pings.begin(), pings.end(), [seq](const Ping &p) { return p.seq == seq; });
    if (it == pings.end())
        return false;
    const qint64 now = now_msecs();
    const Ping ping = *it;
    pings.erase(pings.begin(), it + 1);
    const qint64 answered = ping.at - read_to;
    read_to = ping.at;
    window_holds(false);
    pongs_heard = true;
    pings_off = false;
    // The wait is what a control answer written with the ping waited: the link's and the
    // reader's pace over what was ahead of it.
    const qint64 waited = now - ping.sent_msecs;
    link_msecs = link_msecs < 0 ? waited : std::min(link_msecs, waited);
    const qint64 link = std::min(link_msecs, MAX_LINK_MSECS);
    const qint64 queued = waited - link;
    if (queued > READ_WINDOW_MSECS) {
        // Slower than the window: what it read in that while, over the while, is its pace (a
        // pause, or what its system held, counts in full: the window only narrows).
        const qint64 pace = (ping.at - ping.read_then) * 1000 / std::max<qint64>(1, queued);
        read_window = std::clamp(pace * (READ_WINDOW_MSECS + link) / 1000, MIN_READ_WINDOW_BYTES, read_window);
    } else if (queued < READ_WINDOW_MSECS / 2 && held_by_window) {
        read_window = std::min(MAX_READ_WINDOW_BYTES, read_window + std::max(answered, MIN_PING_EVERY_BYTES));
    }
    held_by_window = false;
    return true;
}

void WorkerServer::Outbox::window_holds(bool holds)
{
    // Only a reader known to answer pings holds the sends by its reading.
    holds = holds && pongs_heard;
    const qint64 now = now_msecs();
    if (holds && window_held_since == 0) {
        window_held_since = now;
    } else if (!holds && window_held_since != 0) {
        window_held_msecs += now - window_held_since;
        window_held_since = 0;
    }
}

qint64 WorkerServer::Outbox::peer_msecs(qint64 now) const
{
    const qint64 held = window_held_msecs + (window_held_since != 0 ? now - window_held_since : 0);
    const std::optional<qint64> busy = socket ? tcp_busy_msecs(socket->socketDescriptor()) : std::nullopt;
    // Where the system does not tell it, every while counts.
    return busy ? *busy + held : now;
}

bool WorkerServer::Outbox::pong_overdue() const
{
    return !pongs_heard && !pings_off && !pings.empty() && now_msecs() - pings.front().sent_msecs >= pong_wait_msecs;
}

qint64 WorkerServer::Outbox::piece_bytes() const
{
    return std::clamp<qint64>(piece > 0 ? piece : START_PIECE_BYTES, MIN_PIECE_BYTES, std::min<qint64>(std::max<qint64>(buffer(), MIN_PIECE_BYTES), wire::PART_BYTES));
}

void WorkerServer::Outbox::rate_idle()
{
    if (sample_msecs == 0)
        return;
    busy_msecs += now_msecs() - sample_msecs;
    busy_handed += handed_bytes - sample_handed;
    sample_msecs = 0;
}

void WorkerServer::Outbox::note_rate()
{
    if (!socket)
        return;
    const qint64 now = now_msecs();
    if (sample_msecs == 0) {
        sample_msecs = now;
        sample_handed = handed_bytes;
    }
    // What the system took while bytes waited for it, over whiles of at least RATE_SAMPLE_MSECS in
    // all (one answer after another, each short, says the pace too): the peer's pace, as the
    // system's queue is short.
    const qint64 msecs = busy_msecs + (now - sample_msecs);
    if (msecs >= RATE_SAMPLE_MSECS) {
        const qint64 rate = (busy_handed + handed_bytes - sample_handed) * 1000 / msecs;
        const qint64 was = piece_bytes();
        piece = std::clamp<qint64>(rate * PIECE_MSECS / 1000, std::max(MIN_PIECE_BYTES, was / 2), std::min<qint64>(2 * was, wire::PART_BYTES));
        sample_msecs = now;
        sample_handed = handed_bytes;
        busy_msecs = busy_handed = 0;
    }
    const qint64 want = std::max(MIN_LOWAT_BYTES, piece_bytes());
    if (want != lowat) {
        const int v = int(want);
        if (::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0)
            lowat = want;
    }
}

namespace {
// What a held request's body in a spool file of its own counts in memory (its descriptor).
constexpr qint64 HELD_FILE_BYTES = 4096;
// A held request's id and whether its client hears of it, on disk.
constexpr qint64 HELD_ID_BYTES = 16;
// The bit of the held ids' filter an id sets: ids mixed so that a client's consecutive ones spread.
std::size_t id_bit(qint64 id)
{
    quint64 x = quint64(id) * 0x9E3779B97F4A7C15ULL;
    return std::size_t((x ^ (x >> 29)) % 8192);
}
// What a body taken back from the held spool may take in memory; a larger one gets a spool file.
constexpr qint64 HELD_BODY_IN_MEMORY_BYTES = WorkerServer::READ_BUFFER_BYTES;

// Copies n bytes of one file into the end of a spool, a piece at a time.
bool copy_into(SpoolFile &to, int fd, qint64 from, qint64 n)
{
    QByteArray piece(qsizetype(std::min<qint64>(n, 1024 * 1024)), Qt::Uninitialized);
    while (n > 0) {
        const ssize_t r = ::pread(fd, piece.data(), size_t(std::min<qint64>(n, piece.size())), off_t(from));
        if (r <= 0 || !to.append(piece.constData(), r))
            return false;
        from += r;
        n -= r;
    }
    return true;
}
} // namespace

bool WorkerServer::Outbox::hold(const QJsonObject &envelope, qint64 answer_bytes, const QByteArray &binary,
                                const std::shared_ptr<SpoolFile> &body)
{
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("envelope"), envelope}, {QStringLiteral("answer_bytes"), answer_bytes}})
                                .toJson(QJsonDocument::Compact);
    const qint64 takes = text.size() + binary.size() + (body ? HELD_FILE_BYTES : 0);
    // Behind those already on disk, so that they keep their order.
    const qint64 id = envelope.value(QStringLiteral("request_id")).toInteger(-1);
    const bool progress = envelope.value(QStringLiteral("progress")).toBool();
    if (held_spooled == 0 && !held_next && held_bytes + takes <= HELD_MEMORY_BYTES) {
        name(id, progress);
        held.push_back({envelope, answer_bytes, takes, false, binary, body});
        held_bytes += takes;
        held_others += is_large(envelope) ? 0 : 1;
        return true;
    }
    if (!held_spool)
        held_spool = SpoolFile::create(spool_dir);
    // Each: its record's length and text, then its body's length (-1: none) and bytes.
    const qint64 body_size = body ? body->body_size() : binary.isNull() ? -1 : binary.size();
    QByteArray lengths(16, Qt::Uninitialized);
    qToLittleEndian<qint64>(text.size(), lengths.data());
    qToLittleEndian<qint64>(body_size, lengths.data() + 8);
    if (!held_spool || !held_spool->append(lengths.constData(), 8) || !held_spool->append(text.constData(), text.size()) ||
        !held_spool->append(lengths.constData() + 8, 8))
        return false;
    if (body ? !copy_into(*held_spool, body->fd(), body->body_from, body_size) : !held_spool->append(binary.constData(), binary.size()))
        return false;
    // Its id waits on disk with it, named to cancels and progress records from there.
    if (!held_ids)
        held_ids = SpoolFile::create(spool_dir);
    QByteArray named(HELD_ID_BYTES, Qt::Uninitialized);
    qToLittleEndian<qint64>(id, named.data());
    qToLittleEndian<qint64>(progress ? 1 : 0, named.data() + 8);
    if (!held_ids || !held_ids->append(named.constData(), named.size()))
        return false;
    held_progress_spooled += progress ? 1 : 0;
    if (id >= 0) {
        if (held_ids_most < 0 || id < held_ids_least)
            held_ids_least = id;
        held_ids_most = std::max(held_ids_most, id);
        held_ids_seen.set(id_bit(id));
    }
    ++held_spooled;
    held_others += is_large(envelope) ? 0 : 1;
    if (on_spooled)
        on_spooled();
    return true;
}

const WorkerServer::Outbox::Held *WorkerServer::Outbox::peek_held()
{
    if (!held.empty())
        return &held.front();
    if (held_next)
        return &*held_next;
    if (held_spooled == 0 || !held_spool)
        return nullptr;
    const QByteArray length = held_spool->read(held_spool_at, 8);
    const qint64 n = length.size() == 8 ? qFromLittleEndian<qint64>(length.constData()) : -1;
    const QByteArray text = n >= 0 ? held_spool->read(held_spool_at + 8, n) : QByteArray();
    const QByteArray body_length = n >= 0 ? held_spool->read(held_spool_at + 8 + n, 8) : QByteArray();
    const qint64 body_size = body_length.size() == 8 ? qFromLittleEndian<qint64>(body_length.constData()) : -2;
    const QJsonObject entry = QJsonDocument::fromJson(text).object();
    const qint64 body_at = held_spool_at + 16 + n;
    if (n < 0 || text.size() != n || body_size < -1 || body_at + std::max<qint64>(0, body_size) > held_spool->size() ||
        !entry.value(QStringLiteral("envelope")).isObject())
        return nullptr;
    Held next{entry.value(QStringLiteral("envelope")).toObject(), entry.value(QStringLiteral("answer_bytes")).toInteger(), 0};
    if (body_size >= 0 && body_size <= HELD_BODY_IN_MEMORY_BYTES) {
        next.binary = held_spool->read(body_at, body_size);
        if (next.binary.size() != body_size)
            return nullptr;
        if (next.binary.isNull())
            next.binary = QByteArray("");
    } else if (body_size > 0) {
        // The service reads a large body from a file of its own.
        next.body = SpoolFile::create(spool_dir);
        if (!next.body || !copy_into(*next.body, held_spool->fd(), body_at, body_size))
            return nullptr;
    }
    const qint64 taken = 16 + n + std::max<qint64>(0, body_size);
    held_spool->release(held_spool_at, taken);
    held_spool_at += taken;
    const qint64 id = next.envelope.value(QStringLiteral("request_id")).toInteger(-1);
    next.cancelled = held_cancelled.erase(id) > 0;
    // In memory again, and so is its name.
    const bool progress = next.envelope.value(QStringLiteral("progress")).toBool();
    name(id, progress);
    held_progress_spooled -= progress ? 1 : 0;
    if (held_ids) {
        held_ids->release(held_ids_at, HELD_ID_BYTES);
        held_ids_at += HELD_ID_BYTES;
    }
    if (--held_spooled == 0) {
        // All of it was taken back: its disk goes with it.
        held_spool.reset();
        held_spool_at = 0;
        held_ids.reset();
        held_ids_at = 0;
        held_cancelled.clear();
        held_ids_seen.reset();
        held_ids_least = 0;
        held_ids_most = -1;
    }
    held_next = std::move(next);
    return &*held_next;
}

std::optional<WorkerServer::Outbox::Held> WorkerServer::Outbox::take_held()
{
    std::optional<Held> next;
    if (!held.empty()) {
        next = std::move(held.front());
        held.pop_front();
        held_bytes -= next->record_bytes;
    } else if (peek_held()) {
        next = std::move(held_next);
        held_next.reset();
    } else {
        return std::nullopt;
    }
    held_others -= is_large(next->envelope) ? 0 : 1;
    return next;
}

std::optional<QJsonObject> WorkerServer::Outbox::cancel_held(qint64 request_id)
{
    if (request_id < 0)
        return std::nullopt;
    const auto id_of = [](const Held &h) { return h.envelope.value(QStringLiteral("request_id")).toInteger(-1); };
    for (auto it = held.begin(); it != held.end(); ++it)
        if (id_of(*it) == request_id) {
            QJsonObject envelope = std::move(it->envelope);
            held_bytes -= it->record_bytes;
            held.erase(it);
            held_others -= is_large(envelope) ? 0 : 1;
            return envelope;
        }
    if (held_next && id_of(*held_next) == request_id) {
        QJsonObject envelope = std::move(held_next->envelope);
        held_next.reset();
        held_others -= is_large(envelope) ? 0 : 1;
        return envelope;
    }
    // One on disk is known only once taken back: its id is kept until then, as many as wait there.
    if (held_spooled > qint64(held_cancelled.size()))
        held_cancelled.insert(request_id);
    return std::nullopt;
}

void WorkerServer::Outbox::name(qint64 id, bool progress)
{
    if (id < 0)
        return;
    open_ids.insert(id);
    if (progress)
        working.insert(id);
}

template <class F>
bool WorkerServer::Outbox::each_held_on_disk(F &&f) const
{
    if (!held_ids || held_spooled == 0)
        return true;
    QByteArray piece(qsizetype(4096 * HELD_ID_BYTES), Qt::Uninitialized);
    for (qint64 at = held_ids_at; at < held_ids->size();) {
        const ssize_t got = ::pread(held_ids->fd(), piece.data(), size_t(std::min<qint64>(piece.size(), held_ids->size() - at)), off_t(at));
        if (got <= 0)
            return false;
        for (ssize_t i = 0; i + HELD_ID_BYTES <= got; i += HELD_ID_BYTES)
            if (!f(qFromLittleEndian<qint64>(piece.constData() + i), qFromLittleEndian<qint64>(piece.constData() + i + 8)))
                return true;
        at += got - got % HELD_ID_BYTES;
    }
    return true;
}

bool WorkerServer::Outbox::held_on_disk(qint64 id) const
{
    if (held_spooled == 0 || id < held_ids_least || id > held_ids_most || !held_ids_seen.test(id_bit(id)))
        return false;
    bool found = false;
    each_held_on_disk([&](qint64 held, qint64) { return !(found = held == id); });
    return found;
}

bool WorkerServer::Outbox::names(qint64 id) const { return open_ids.count(id) || held_on_disk(id); }

void WorkerServer::Outbox::spill_parts()
{
    for (Pending &p : pending) {
        if (p.data.isNull())
            continue;
        if (!answers_spool)
            answers_spool = SpoolFile::create(spool_dir);
        const qint64 at = answers_spool ? answers_spool->size() : 0;
        if (!answers_spool || !answers_spool->append(p.data.constData() + p.from, p.to - p.from)) {
            fail();
            return;
        }
        const qint64 n = p.to - p.from;
        parts_pending -= n;
        if (p.in_hand)
            gate->gone(n);
        Pending spilled{nullptr, answers_spool, QByteArray(), at, at + n};
        spilled.part_of = p.part_of;
        spilled.total = p.total;
        spilled.ends = p.ends;
        p = std::move(spilled);
        file_pending += n;
        spooled += n;
    }
    if (on_spooled)
        on_spooled();
}

void WorkerServer::Outbox::drop_pending()
{
    if (gate)
        gate->gone(parts_pending);
    parts_pending = 0;
    pending.clear();
    control.clear();
    control_bytes = 0;
    mid_message = false;
    answers_spool.reset();
    file_pending = 0;
    spooled = 0;
}

void WorkerServer::Outbox::fail()
{
    drop_pending();
    refused = true;
    if (socket) {
        socket->setProperty("vmr_refused", true);
        socket->abort();
    }
}

void WorkerServer::Outbox::flush()
{
    while (socket && socket->state() == QAbstractSocket::ConnectedState) {
        // Control answers go between two messages, before all that waits.
        while (!mid_message && !control.empty() && unsent_bytes(socket) + control.front().size() <= buffer() + CONTROL_BYTES) {
            put(control.front());
            control_bytes -= control.front().size();
            control.pop_front();
        }
        ping_if_due();
        if (pending.empty()) {
            // Its last bytes' going calls this again.
            if (unsent_bytes(socket) == 0)
                rate_idle();
            return;
        }
        note_rate();
        // What waits ahead of a control answer is one piece in the socket's queue (and the
        // system's short one). Held back only while the socket holds bytes: their going calls
        // this again.
        const qint64 in_socket = unsent_bytes(socket);
        const qint64 bound = std::min(piece_bytes(), buffer());
        Pending &p = pending.front();
        const bool part = p.part_of >= 0;
        qint64 n = 0;
        // And no more than the window past what the web socket's reader has read.
        const qint64 room = read_room();
        if (part) {
            // A part message goes whole: the next control answer waits for it at most. On a held
            // web socket it is cut to the window's room.
            n = std::min(p.to - p.from, piece_bytes());
            if (in_socket > 0 && in_socket + n > bound)
                return;
            if (room < n + PART_HEAD_BYTES) {
                n = room - PART_HEAD_BYTES;
                if (n < std::min(p.to - p.from, MIN_ROOM_PART_BYTES)) {
                    held_by_window = true;
                    window_holds(true);
                    return;
                }
            }
        } else {
            n = std::min({bound - in_socket, p.to - p.from, room});
            if (n <= 0) {
                held_by_window = held_by_window || room <= 0;
                window_holds(room <= 0);
                return;
            }
        }
        window_holds(false);
        // The next piece is read only now that the socket has room for it.
        QByteArray piece;
        if (p.data.isNull()) {
            const int fd = p.file ? p.file->fd : p.spool->fd();
            const qint64 base = p.file ? p.file->offset : 0;
            piece = QByteArray(qsizetype(n), Qt::Uninitialized);
            qsizetype got = 0;
            while (got < n) {
                const ssize_t r = ::pread(fd, piece.data() + got, size_t(n - got), off_t(base + p.from + got));
                if (r <= 0)
                    break;
                got += r;
            }
            if (got < n) {
                // The file shrank under the answer, whose size went ahead: the connection cannot go on.
                fail();
                return;
            }
        }
        if (part) {
            QJsonObject env{{QStringLiteral("request_id"), p.part_of}, {QStringLiteral("part"), true}};
            if (p.total >= 0 && ws_reader)
                env.insert(QStringLiteral("total_bytes"), p.total);
            put(bytes_head(bool(ws_reader), env, n));
        }
        // A part in hand is copied: the socket keeps a shared array, which would outlive the part.
        if (p.data.isNull())
            put(piece);
        else
            put(p.data.constData() + p.from, n);
        piece = QByteArray();
        if (!p.data.isNull()) {
            parts_pending -= n;
            if (p.in_hand)
                gate->gone(n);
        } else {
            if (p.spool) {
                p.spool->release(p.from, n);
                spooled -= n;
            }
            file_pending -= n;
        }
        p.from += n;
        if (p.from < p.to) {
            mid_message = !part;
            continue;
        }
        mid_message = !part && !p.ends;
        pending.pop_front();
        // Nothing waits in it any more: the next answer past the buffer starts a new file.
        if (answers_spool && answers_spool.use_count() == 1)
            answers_spool.reset();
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
        else if (head.size() >= s->readBufferSize())
            s->setReadBufferSize(MAX_HANDSHAKE_BYTES); // a long head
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
    const QByteArray key = header_value(head.left(end), "sec-websocket-key");
    if (key.isEmpty() || !header_value(head.left(end), "upgrade").toLower().contains("websocket")) {
        s->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
        return;
    }
    start_web_socket(s, end + 4, key);
}

void WorkerServer::start_web_socket(QTcpSocket *s, qsizetype head_bytes, const QByteArray &key)
{
    s->setProperty("vmr_upgraded", true);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    s->read(head_bytes);
    s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws::accept_key(key) + "\r\n\r\n");
    const auto box = std::make_shared<Outbox>();
    box->socket = s;
    // A message's buffer grows with its bytes, never from its declared size; a message larger
    // than the read buffer is spooled as it arrives.
    box->ws_reader = std::make_shared<ws::Reader>(MAX_MESSAGE_BYTES, BULK_FIRST_STEP_BYTES);
    box->ws_reader->spill_messages_past(SPOOL_PAST_BYTES, spill_to(box.get()));
    // A peer that answers no ping in a while is no longer held by them.
    auto *pong_wait = new QTimer(s);
    pong_wait->setSingleShot(true);
    box->start_pong_wait = [pong_wait = QPointer<QTimer>(pong_wait)](qint64 msecs) {
        if (pong_wait)
            pong_wait->start(int(msecs));
    };
    connect(pong_wait, &QTimer::timeout, this, [this, box] {
        if (box->refused || !box->pong_overdue()) {
            if (!box->pongs_heard && !box->pings.empty())
                box->start_pong_wait(std::max<qint64>(1, box->pings.front().sent_msecs + box->pong_wait_msecs - now_msecs()));
            return;
        }
        box->pings_off = true;
        m_service.log(QStringLiteral("a web socket client answered no ping in %1 s: its answers go on as its system takes them, and its "
                                     "control answers may wait behind what that holds unread")
                          .arg(box->pong_wait_msecs / 1000));
        box->flush();
        wake();
    });
    // A client that has not read its first ping is held as one that reads nothing: its answer
    // is waited for as long as the send time-out lets a reader take nothing.
    box->pong_wait_msecs = qint64(std::max(1, m_opts.send_timeout_secs)) * 1000;
    box->read_window = START_READ_WINDOW_BYTES;
    start_connection(s, box);
    box->ping_if_due();
}

void WorkerServer::start_bulk(QTcpSocket *s, qsizetype head_bytes)
{
    s->setProperty("vmr_upgraded", true);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, wire::BULK_SOCKET_BUFFER_BYTES);
    s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, wire::BULK_SOCKET_BUFFER_BYTES);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    s->read(head_bytes);
    s->write(QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + wire::BULK_PROTOCOL + "\r\nConnection: Upgrade\r\n\r\n");
    const auto box = std::make_shared<Outbox>();
    box->socket = s;
    // The same limit as a web-socket message, with room for the envelope; a frame's buffers
    // grow with the bytes that came, never from its declared size.
    box->bulk_reader = std::make_shared<wire::BulkReader>(MAX_MESSAGE_BYTES + 64 * 1024, BULK_FIRST_STEP_BYTES);
    box->bulk_reader->spill_bytes_past(SPOOL_PAST_BYTES, spill_to(box.get()));
    start_connection(s, box);
    // A connection with nothing under way closes after the idle time-out; the notice before the
    // close tells the client that no request it sent after its last answer was read.
    const qint64 idle_msecs = qint64(std::max(1, m_opts.bulk_idle_timeout_secs)) * 1000;
    auto *idle = new QTimer(s);
    idle->setSingleShot(true);
    idle->setTimerType(Qt::PreciseTimer); // never before the time-out
    connect(idle, &QTimer::timeout, s, [s, box, idle, idle_msecs] {
        if (box->refused)
            return;
        const qint64 quiet = now_msecs() - box->last_active_msecs;
        const bool busy = box->in_frame() || box->owed > 0 || box->has_held() || box->waiting_bytes() > 0;
        if (busy || quiet < idle_msecs) {
            idle->start(int(busy ? idle_msecs : idle_msecs - quiet));
            return;
        }
        box->refused = true;
        s->setProperty("vmr_refused", true);
        s->write(wire::bulk_head({{QStringLiteral("request_id"), -1}, {QStringLiteral("closing"), QStringLiteral("idle")}}, -1));
        s->disconnectFromHost();
    });
    idle->start(int(idle_msecs));
}

void WorkerServer::start_connection(QTcpSocket *s, const std::shared_ptr<Outbox> &box)
{
    const qint64 client = m_next_client++;
    s->setProperty("vmr_client", client);
    m_service.client_joined(client);
    // What is not read stays with the peer, whom TCP then slows.
    s->setReadBufferSize(READ_BUFFER_BYTES);
    box->last_active_msecs = now_msecs();
    box->gate = std::make_shared<StreamGate>();
    box->spool_dir = m_service.paths().home();
    box->buffer_bytes = m_buffer_bytes;
    box->on_spooled = [this] { spools_grew(); };
    // A frame being encoded for it stops with the connection, however it ends.
    connect(s, &QObject::destroyed, [gate = box->gate] { gate->close(); });
    m_outboxes[s] = box;
    share_buffers();
    // What the system took, in the bytes its send queue counts (under TLS the encrypted ones).
    if (auto *ssl = qobject_cast<QSslSocket *>(s))
        connect(ssl, &QSslSocket::encryptedBytesWritten, s, [box](qint64 n) { box->handed_bytes += n; });
    else
        connect(s, &QTcpSocket::bytesWritten, s, [box](qint64 n) { box->handed_bytes += n; });
    on_bytes_gone(s, [this, box] {
        box->last_active_msecs = now_msecs();
        box->flush();
        wake();
    });
    // A request under way that arrives slower than the least rate over the time-out (a peer
    // that stopped, or trickles to hold the worker's memory) closes its connection.
    // The start values keep it within a timer's int of milliseconds.
    const qint64 window_msecs = std::min<qint64>(qint64(std::max(1, m_opts.bulk_frame_timeout_secs)) * 1000,
                                                 std::numeric_limits<int>::max());
    auto *rate = new QTimer(s);
    rate->setTimerType(Qt::PreciseTimer); // never before the time-out
    rate->setInterval(int(window_msecs));
    connect(rate, &QTimer::timeout, this, [this, s, box, window_msecs] {
        const qint64 came = std::exchange(box->window_bytes, 0);
        if (box->refused || !box->in_frame() || now_msecs() - box->frame_started_msecs < window_msecs)
            return;
        if (came >= MIN_FRAME_BYTES_PER_SEC * window_msecs / 1000)
            return;
        m_service.log(QStringLiteral("a request was cut short: %1 bytes came in %2 s, its connection was closed")
                          .arg(came)
                          .arg(window_msecs / 1000));
        box->refused = true;
        s->abort();
    });
    rate->start();
    connect(s, &QTcpSocket::readyRead, this, [this, s] { read_requests(s); });
    connect(s, &QTcpSocket::disconnected, this, [this, s, client] {
        m_service.client_left(client);
        on_connection_closed(s);
        m_give_back->start();
    });
    if (s->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, [this, s = QPointer<QTcpSocket>(s)] { if (s) read_requests(s); }, Qt::QueuedConnection);
}

std::function<bool(const char *, qint64)> WorkerServer::spill_to(Outbox *box)
{
    const QString dir = m_service.paths().home();
    return [box, dir](const char *p, qint64 n) {
        if (!box->spool)
            box->spool = SpoolFile::create(dir);
        return box->spool && box->spool->append(p, n);
    };
}

void WorkerServer::read_requests(QTcpSocket *s)
{
    const auto it = m_outboxes.find(s);
    if (it == m_outboxes.end())
        return;
    const std::shared_ptr<Outbox> box = it->second;
    if (box->refused)
        return;
    if (s->readBufferSize() < READ_BUFFER_BYTES)
        s->setReadBufferSize(READ_BUFFER_BYTES);
    const qint64 now = now_msecs();
    box->last_active_msecs = now;
    if (!box->in_frame())
        box->frame_started_msecs = now;
    const qint64 before = s->bytesAvailable();
    // After each whole request. The reading never waits for the connection's answers: a request
    // past its bound waits unstarted (on disk), and a cancel or a heartbeat is acted on at once.
    const auto keep_reading = [box] {
        box->frame_started_msecs = now_msecs();
        return !box->refused;
    };
    // A request's bytes are read whatever the other connections hold: past the read buffer they
    // go to the connection's spool.
    const auto admit = [box](qint64) { return !box->refused; };
    QString why;
    bool read = false;
    try {
        if (box->ws_reader)
            read = box->ws_reader->read_from(
                *s,
                [&](int opcode, QByteArray &payload) {
                    std::shared_ptr<SpoolFile> spool;
                    if (opcode == ws::TEXT || opcode == ws::BINARY)
                        spool = std::move(box->spool);
                    on_ws_message(s, opcode, std::move(payload), spool);
                },
                why, keep_reading, admit);
        else
            read = box->bulk_reader->read_from(
                *s,
                [&](const QJsonObject &env, const QByteArray &bytes, bool has_bytes) {
                    const std::shared_ptr<SpoolFile> spool = std::exchange(box->spool, nullptr);
                    on_bulk_frame(s, env, bytes, has_bytes, spool);
                },
                why, keep_reading, admit);
    } catch (const std::bad_alloc &) {
        why = QStringLiteral("no memory for a request of that size");
    }
    box->window_bytes += std::max<qint64>(0, before - s->bytesAvailable());
    if (box->spool)
        spools_grew();
    if (!read && !box->refused)
        refuse(s, why);
}

void WorkerServer::refuse(QTcpSocket *s, const QString &why)
{
    const auto it = m_outboxes.find(s);
    const bool web = it != m_outboxes.end() && it->second->ws_reader;
    if (it != m_outboxes.end())
        it->second->refused = true;
    s->setProperty("vmr_refused", true);
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_error(QStringLiteral("The request was refused (%1): a Cloud Worker takes at most %2 MB in one message; "
                                          "large data must be sent in parts")
                               .arg(why)
                               .arg(MAX_MESSAGE_BYTES / (1024 * 1024)));
    // The connection closes: what waits for it is dropped, the refusal goes first.
    if (it != m_outboxes.end())
        it->second->drop_pending();
    s->write(record_message(web, {{QStringLiteral("request_id"), -1}, {QStringLiteral("record"), r->to_json()}}));
    if (web)
        s->write(ws::close_frame(1009, why.toUtf8()));
    m_service.log(QStringLiteral("a request was refused: ") + why);
    // The rest of the stream is never read.
    s->disconnectFromHost();
}

namespace {
bool writable(const QTcpSocket *s) { return s->state() == QAbstractSocket::ConnectedState; }
bool writable(const QLocalSocket *s) { return s->state() == QLocalSocket::ConnectedState; }
qint64 unsent_bytes(const QLocalSocket *s) { return s->bytesToWrite(); }
template <class F>
void on_bytes_gone(QLocalSocket *s, F f)
{
    QObject::connect(s, &QLocalSocket::bytesWritten, s, f);
}

// Moves what `from` has read to `to` while `to` holds less than the bound unsent; the rest waits
// in `from`'s read-ahead and then with the sender, whom the system's flow control slows. A
// side already closed takes nothing more. Between the client's connection and a service's, of
// either kind.
template <class From, class To>
void pump_road(From *from, To *to)
{
    if (!writable(to))
        return;
    while (from->bytesAvailable() > 0) {
        const qint64 room = WorkerServer::MAX_UNSENT_BYTES - unsent_bytes(to);
        if (room <= 0)
            return;
        to->write(from->read(std::min(room, from->bytesAvailable())));
    }
}
// One side of a service road to the other, as it closes.
template <class From, class To>
void pass_on_road(From &from, To &to)
{
    const QByteArray bytes = from.readAll();
    if (!bytes.isEmpty() && writable(&to))
        to.write(bytes);
}

// The client's connection s joined to the service's out once out connects: each way holds at
// most its bound, a side that does not read stops the reading of the other.
template <class Out>
void join_service_road(QTcpSocket *s, Out *out)
{
    out->setReadBufferSize(SERVICE_READ_AHEAD_BYTES);
    QObject::connect(out, &Out::connected, s, [s, out] {
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if constexpr (std::is_same_v<Out, QTcpSocket>)
            out->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        s->setProperty("vmr_service_open", true);
        s->write(QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + wire::SERVICE_PROTOCOL +
                 "\r\nConnection: Upgrade\r\n\r\n");
        QObject::connect(s, &QTcpSocket::readyRead, out, [s, out] { pump_road(s, out); });
        QObject::connect(out, &Out::readyRead, s, [s, out] { pump_road(out, s); });
        on_bytes_gone(s, [s, out] { pump_road(out, s); });
        on_bytes_gone(out, [s, out] { pump_road(s, out); });
        pump_road(s, out);
    });
    QObject::connect(out, &Out::disconnected, s, [s, out] {
        pass_on_road(*out, *s);
        s->disconnectFromHost();
    });
    QObject::connect(out, &Out::errorOccurred, s, [s, out](auto) {
        if (writable(out) || s->property("vmr_service_open").toBool())
            return;
        s->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
    });
    QObject::connect(s, &QTcpSocket::disconnected, out, [out] {
        if constexpr (std::is_same_v<Out, QTcpSocket>)
            out->disconnectFromHost();
        else
            out->disconnectFromServer();
    });
}
} // namespace

void WorkerServer::start_service_road(QTcpSocket *s, qsizetype head_bytes, const QString &svc_name)
{
    s->setProperty("vmr_upgraded", true);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    s->read(head_bytes);
    s->setReadBufferSize(SERVICE_READ_AHEAD_BYTES);
    // Only a known service that runs is reached: on its socket, or on this machine's loopback.
    const std::optional<KnownServices::Running> running = m_service.known_services().running_of(svc_name);
    if (!running) {
        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
        return;
    }
    if (!running->socket.isEmpty()) {
        auto *out = new QLocalSocket(s);
        join_service_road(s, out);
        out->connectToServer(running->socket);
        return;
    }
    auto *out = new QTcpSocket(s);
    join_service_road(s, out);
    out->connectToHost(QHostAddress::LocalHost, quint16(running->port));
}

void WorkerServer::on_ws_message(QTcpSocket *s, int opcode, QByteArray payload, const std::shared_ptr<SpoolFile> &spool)
{
    if (s->property("vmr_refused").toBool())
        return;
    if (spool && opcode == ws::BINARY) {
        // The envelope is read back; the bytes after it are served from the spool.
        const QByteArray length = spool->read(0, 8);
        const qint64 n = length.size() == 8 ? qFromLittleEndian<qint64>(length.constData()) : -1;
        QJsonParseError err{};
        const QJsonDocument doc = n >= 0 && n <= spool->size() - 8 ? QJsonDocument::fromJson(spool->read(8, n), &err) : QJsonDocument();
        if (n < 0 || n > spool->size() - 8 || err.error != QJsonParseError::NoError || !doc.isObject()) {
            auto r = std::make_shared<OPResultResponse>();
            r->op_result.set_error(QStringLiteral("Malformed request: not a request record"));
            reply(s, -1, r);
            return;
        }
        spool->body_from = 8 + n;
        run(s, doc.object(), QByteArray(), QString(), spool);
        return;
    }
    if (spool)
        payload = spool->read(0, spool->size());
    switch (opcode) {
    case ws::TEXT: {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &err);
        run(s, doc.object(), QByteArray(), err.error != QJsonParseError::NoError ? err.errorString() : QString());
        return;
    }
    case ws::BINARY: {
        QJsonObject env;
        qsizetype offset = 0;
        if (!wire::unpack(payload, env, offset)) {
            auto r = std::make_shared<OPResultResponse>();
            r->op_result.set_error(QStringLiteral("Malformed request: not a request record"));
            reply(s, -1, r);
            return;
        }
        // In place: a copy would hold the request's bytes twice.
        payload.remove(0, offset);
        run(s, env, payload);
        return;
    }
    case ws::PING:
        if (const auto it = m_outboxes.find(s); it != m_outboxes.end())
            it->second->push_control(ws::frame_head(ws::PONG, payload.size()) + payload);
        return;
    case ws::PONG:
        // What the reader has read frees room for what waits.
        if (const auto it = m_outboxes.find(s); it != m_outboxes.end() && it->second->heard_pong(payload)) {
            it->second->flush();
            wake();
        }
        return;
    case ws::CLOSE: {
        // Answered with the same code; nothing more is read.
        const quint16 code = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : quint16(1000);
        if (const auto it = m_outboxes.find(s); it != m_outboxes.end()) {
            it->second->refused = true;
            it->second->drop_pending();
        }
        s->setProperty("vmr_refused", true);
        s->write(ws::close_frame(code, {}));
        s->disconnectFromHost();
        return;
    }
    default:
        return;
    }
}

void WorkerServer::on_bulk_frame(QTcpSocket *s, const QJsonObject &env, const QByteArray &bytes, bool has_bytes,
                                 const std::shared_ptr<SpoolFile> &spool)
{
    if (s->property("vmr_refused").toBool())
        return;
    if (spool) {
        run(s, env, QByteArray(), QString(), spool);
        return;
    }
    run(s, env, has_bytes ? (bytes.isNull() ? QByteArray("") : bytes) : QByteArray());
}

void WorkerServer::on_connection_closed(QObject *conn)
{
    // Its frames that wait for an encoder or their worksheet have no one to answer.
    std::erase_if(m_frames_waiting, [conn](const WaitingFrame &f) { return f.conn == conn; });
    if (const auto box = m_outboxes.find(conn); box != m_outboxes.end()) {
        if (box->second->gate)
            box->second->gate->close();
        // Its spools go with their last descriptor.
        box->second->drop_pending();
        m_outboxes.erase(box);
        share_buffers();
    }
    const auto it = m_open_transfers.find(conn);
    if (it != m_open_transfers.end()) {
        const auto open = std::move(it->second);
        m_open_transfers.erase(it);
        for (const auto &[node_path, transfer_id] : open)
            m_service.abandon_transfer(node_path, transfer_id, conn->property("vmr_client").toLongLong());
    }
    // What it held is free for the others.
    wake();
}

void WorkerServer::run(QObject *conn, const QJsonObject &env, const QByteArray &binary, const QString &parse_error,
                       const std::shared_ptr<SpoolFile> &spool)
{
    const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
    if (!parse_error.isEmpty() || !env.value(QStringLiteral("record")).isObject()) {
        auto r = std::make_shared<OPResultResponse>();
        r->op_result.set_error(QStringLiteral("Malformed request: not a request record"),
                               parse_error.isEmpty() ? std::nullopt : std::optional<QString>(parse_error));
        reply(conn, id, r);
        return;
    }
    const QJsonObject record = env.value(QStringLiteral("record")).toObject();
    const QString kind = record.value(QStringLiteral("kind")).toString();
    const auto box_it = m_outboxes.find(conn);
    // An id names one request of the connection until it is answered, wherever it waits: a
    // second one under it would take the first one's answer, and a cancel would no longer find
    // the first. Those held on disk are read only when what is kept of their ids may hold it.
    if (id >= 0 && box_it != m_outboxes.end() && box_it->second->names(id)) {
        reply(conn, id,
              failed<OPResultResponse>(QStringLiteral("The request was not run: this connection's request %1 is still under way "
                                                      "with that id; send it with an id of its own")
                                           .arg(id)),
              0, false, false, {}, false);
        return;
    }
    // Named in the progress records from now until it is answered, wherever it waits, when its
    // client reads them (it says so in the request); one held on disk is named from there.
    const bool progress = env.value(QStringLiteral("progress")).toBool();
    if (box_it != m_outboxes.end() && id >= 0 && progress && is_quick(kind))
        box_it->second->working.insert(id);
    if (kind == CancelRequest::KIND) {
        // A frame of the connection still waiting for its turn is answered as cancelled, never made.
        const qint64 target = record.value(QStringLiteral("cancel_request_id")).toInteger(-1);
        // Only its own connection's requests still under way are its to name.
        if (box_it != m_outboxes.end() && !box_it->second->names(target)) {
            reply(conn, id, failed<OPResultResponse>(QStringLiteral("Nothing was cancelled: this connection has no request %1 "
                                                                    "under way (it was answered, or never asked here)")
                                                         .arg(target)));
            return;
        }
        const auto it = std::find_if(m_frames_waiting.begin(), m_frames_waiting.end(),
                                     [&](const WaitingFrame &f) { return f.conn == conn && f.request_id == target; });
        // One that waits here, never started, is answered as cancelled, and so is one held for
        // room (one held on disk once it is taken back): the cancel's answer says so itself.
        bool unstarted = it != m_frames_waiting.end();
        if (box_it != m_outboxes.end()) {
            unstarted = unstarted || !box_it->second->open_ids.count(target);
            if (const std::optional<QJsonObject> held = box_it->second->cancel_held(target)) {
                refuse_cancelled(conn, *held);
                unstarted = true;
            }
        }
        if (it != m_frames_waiting.end()) {
            WaitingFrame frame = std::move(*it);
            m_frames_waiting.erase(it);
            if (const auto box = m_outboxes.find(conn); box != m_outboxes.end())
                box->second->queued_frame_bytes -= frame.reserved;
            const QString why = QStringLiteral("The frame was not made: its request was cancelled");
            m_service.log(QStringLiteral("worker %1 %2 failed: %3").arg(frame.worker_id).arg(GetDFRequest::KIND, why), std::max(0, frame.worker_id));
            frame.refuse(why);
        }
        if (unstarted) {
            reply(conn, id, ok(QStringLiteral("Request %1 was stopped before it started: it is answered as not run").arg(target)));
            return;
        }
    }
    if (kind == SendFileChunkRequest::KIND) {
        // Remembered until its last chunk comes, so that a connection dropped mid-file leaves no part file.
        const std::pair<QString, QString> transfer{record.value(QStringLiteral("node_path")).toString(),
                                                   record.value(QStringLiteral("transfer_id")).toString()};
        if (record.value(QStringLiteral("is_last")).toBool()) {
            if (const auto it = m_open_transfers.find(conn); it != m_open_transfers.end())
                it->second.erase(transfer);
        } else {
            m_open_transfers[conn].insert(transfer);
        }
    }
    // Chunk, frame and quick requests take no bytes: any they carry are not kept (a quick one's
    // would wait uncounted in its pool's queue).
    const bool keeps = !is_large(kind) && !is_quick(kind);
    const QByteArray kept = keeps ? binary : QByteArray();
    // A spooled body stays in its file, which the service copies from (never into memory); one
    // that is not kept is gone with it.
    const std::shared_ptr<SpoolFile> kept_spool = keeps ? spool : nullptr;
    // The room the answer takes while it is made, and the request's own bytes until it is served.
    const qint64 bytes = answer_bytes(kind, record) + kept.size();
    // A chunk or a frame waits, unread from disk or unencoded and holding no thread, until its
    // peer took the connection's earlier answers; any other request waits so, behind the others
    // held so, once they pass its bound; no other connection's decides its turn. Heartbeats,
    // cancels and the other quick requests never wait: they are acted on as they come.
    if (!is_quick(kind)) {
        if (const auto it = m_outboxes.find(conn); it != m_outboxes.end()) {
            Outbox &box = *it->second;
            if (is_large(kind) ? box.has_held() || !room_for(box) : box.held_others > 0 || past_bound(box)) {
                if (!box.hold(env, bytes, kept, kept_spool))
                    give_up(box, QStringLiteral("a request held for room could not be kept on disk"));
                return;
            }
            box.name(id, progress);
        }
    }
    start_request(conn, env, kept, bytes, kept_spool);
}

void WorkerServer::refuse_cancelled(QObject *conn, const QJsonObject &env)
{
    const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
    const int worker_id = env.value(QStringLiteral("worker_id")).toInt(-1);
    const QString kind = env.value(QStringLiteral("record")).toObject().value(QStringLiteral("kind")).toString();
    const QString why = kind == GetDFRequest::KIND          ? QStringLiteral("The frame was not made: its request was cancelled")
                        : kind == GetFileChunkRequest::KIND ? QStringLiteral("The chunk was not read: its request was cancelled")
                                                            : QStringLiteral("The request was not run: it was cancelled");
    m_service.log(QStringLiteral("worker %1 %2 failed: %3").arg(worker_id).arg(kind, why), std::max(0, worker_id));
    reply(conn, id, failed<OPResultResponse>(why));
}

bool WorkerServer::room_for(const Outbox &box) const
{
    return box.waiting_bytes() < box.buffer() && box.under_way < MAX_UNDER_WAY_BYTES;
}

bool WorkerServer::past_bound(const Outbox &box) const
{
    // A request that only runs long (a step, a build) or a frame waiting for it takes no room.
    return box.waiting_bytes() > box.buffer() || box.under_way - box.serving_bytes - box.queued_frame_bytes > MAX_UNDER_WAY_BYTES;
}

void WorkerServer::wake()
{
    // Each start may answer at once and wake again: the connections are walked over a copy.
    std::vector<std::pair<QObject *, std::shared_ptr<Outbox>>> boxes(m_outboxes.begin(), m_outboxes.end());
    for (const auto &[conn, box] : boxes) {
        while (!box->refused && box->has_held() && m_outboxes.count(conn)) {
            const Outbox::Held *front = box->peek_held();
            if (!front) {
                give_up(*box, QStringLiteral("the requests it held for room could not be read back from disk"));
                break;
            }
            const QString kind = front->envelope.value(QStringLiteral("record")).toObject().value(QStringLiteral("kind")).toString();
            if (!front->cancelled && (is_large(kind) ? !room_for(*box) : past_bound(*box)))
                break;
            std::optional<Outbox::Held> next = box->take_held();
            if (next->cancelled)
                refuse_cancelled(conn, next->envelope);
            else
                start_request(conn, next->envelope, next->binary, next->answer_bytes, next->body);
        }
    }
}

void WorkerServer::share_buffers()
{
    // A buffer's bytes take about twice their size while they pass (the piece read, the socket's copy).
    const qint64 encoders = m_encoders;
    const qint64 share = (m_opts.unsent_budget_bytes - encoders * FRAME_MAKING_BYTES) / 2;
    const qint64 n = std::max<qint64>(1, qint64(m_outboxes.size()));
    m_buffer_bytes->store(std::clamp<qint64>(share / n, MIN_CONNECTION_BUFFER_BYTES, CONNECTION_BUFFER_BYTES));
}

void WorkerServer::spools_grew()
{
    if (m_spool_check_due)
        return;
    m_spool_check_due = true;
    QMetaObject::invokeMethod(this, [this] { check_spools(); }, Qt::QueuedConnection);
}

void WorkerServer::check_spools()
{
    m_spool_check_due = false;
    while (true) {
        qint64 total = 0;
        Outbox *most = nullptr;
        for (const auto &[conn, box] : m_outboxes) {
            if (box->refused)
                continue;
            const qint64 held = box->on_disk();
            total += held;
            if (!most || held > most->on_disk())
                most = box.get();
        }
        if (total <= m_opts.spool_budget_bytes || !most || most->on_disk() == 0)
            return;
        give_up(*most, QStringLiteral("%1 bytes of its answers and requests waited on disk, past the spools' bound of %2 bytes in all")
                           .arg(most->on_disk())
                           .arg(m_opts.spool_budget_bytes));
    }
}

void WorkerServer::give_up(Outbox &box, const QString &why)
{
    if (box.refused)
        return;
    m_service.log(why + QStringLiteral("; its connection was closed"));
    box.spool.reset();
    // Its bytes are freed with it, and the others' requests go on (wake() on the close).
    box.fail();
}

void WorkerServer::check_send_timeouts()
{
    const qint64 now = now_msecs();
    const qint64 window_msecs = qint64(std::max(1, m_opts.send_timeout_secs)) * 1000;
    std::vector<QPointer<QTcpSocket>> late;
    for (const auto &[conn, box] : m_outboxes) {
        if (box->refused || !box->socket)
            continue;
        // What the peer took is what left the system's send queue: bytes that only moved into
        // the system's buffers are not taken.
        const qint64 in_system = system_unsent(box->socket);
        const qint64 taken = box->handed_bytes - in_system;
        // A web socket that has not answered its first ping waits for it (its pong wait is a
        // send time-out): then it is served as one that answers none.
        const bool first_ping_out = box->ws_reader && !box->pongs_heard && !box->pings_off;
        // Answers wait on the peer only while the system cannot send what it holds, or the web
        // socket's window holds them for its program. Bytes sent and not yet acknowledged (a
        // record's few, whose acknowledgement the peer's system delays) and bytes still to be
        // handed to the system are nobody's delay but the worker's.
        const bool held_by_peer = system_not_sent(box->socket) > 0 || box->window_held_since != 0;
        if (!held_by_peer || first_ping_out) {
            box->waiting = false;
            box->taken.clear();
            continue;
        }
        // The window is of the peer's time: the whiles in which the system held bytes for it (or
        // its web socket's window held them for its program). A while in which the worker handed
        // it nothing (a busy machine's process not run) is none of the peer's.
        const qint64 clock = box->peer_msecs(now);
        if (!box->waiting) {
            box->waiting = true;
            box->waiting_since_msecs = clock;
        }
        box->taken.emplace_back(clock, taken);
        // One check at or before the window's start is kept: the window slides, it never starts again.
        while (box->taken.size() >= 2 && box->taken[1].first <= clock - window_msecs)
            box->taken.pop_front();
        if (clock - box->waiting_since_msecs < window_msecs || box->taken.front().first > clock - window_msecs)
            continue;
        if (taken - box->taken.front().second < MIN_FRAME_BYTES_PER_SEC * window_msecs / 1000)
            late.push_back(box->socket);
    }
    for (const QPointer<QTcpSocket> &s : late) {
        if (!s)
            continue;
        const auto it = m_outboxes.find(s.data());
        if (it == m_outboxes.end())
            continue;
        const qint64 held = it->second->waiting_bytes() + system_unsent(s);
        // On the peer's clock, as the window is counted.
        const qint64 waited = it->second->peer_msecs(now) - it->second->waiting_since_msecs;
        it->second->refused = true;
        it->second->drop_pending();
        s->setProperty("vmr_refused", true);
        m_service.log(QStringLiteral("answers of %1 bytes were left unread for %2 s; their connection was closed after %3 ms")
                          .arg(held)
                          .arg(window_msecs / 1000)
                          .arg(waited));
        // Its bytes are freed with it, and the others' requests go on (wake() on the close).
        s->abort();
    }
}

void WorkerServer::send_progress()
{
    for (const auto &[conn, box] : m_outboxes) {
        if (box->refused || (box->working.empty() && box->held_progress_spooled == 0) || !box->socket ||
            box->socket->state() != QAbstractSocket::ConnectedState)
            continue;
        // No request's id: a client that does not know the record drops it as a late answer.
        // Written as text: those held on disk are named from there, a piece at a time.
        QByteArray json = "{\"request_id\":-1,\"working\":[";
        bool first = true;
        const auto add = [&](qint64 id) {
            if (!first)
                json += ',';
            first = false;
            json += QByteArray::number(id);
        };
        for (const qint64 id : box->working)
            add(id);
        if (box->held_progress_spooled > 0)
            box->each_held_on_disk([&](qint64 id, qint64 flags) {
                if (flags & 1)
                    add(id);
                return true;
            });
        json += "]}";
        QByteArray message;
        if (box->ws_reader) {
            message = ws::frame_head(ws::TEXT, json.size());
        } else {
            message = QByteArray(wire::BULK_HEADER_BYTES, Qt::Uninitialized);
            qToLittleEndian<qint64>(json.size(), message.data());
            qToLittleEndian<qint64>(-1, message.data() + 8);
        }
        message += json;
        json = QByteArray();
        // It keeps its client's waits alive: it waits behind no answer being sent.
        box->push_control(message);
    }
}

qint64 WorkerServer::Outbox::unsent() const { return (socket ? unsent_bytes(socket) : 0) + parts_pending + control_bytes; }

bool WorkerServer::Outbox::in_frame() const
{
    return ws_reader ? ws_reader->in_frame() : bulk_reader && bulk_reader->in_frame();
}

void WorkerServer::start_request(QObject *conn, const QJsonObject &env, const QByteArray &binary, qint64 reserved,
                                 const std::shared_ptr<SpoolFile> &spool)
{
    const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
    const QJsonObject record = env.value(QStringLiteral("record")).toObject();
    const int worker_id = env.value(QStringLiteral("worker_id")).toInt(-1);
    const qint64 client = conn->property("vmr_client").toLongLong();
    const QString kind = record.value(QStringLiteral("kind")).toString();
    std::shared_ptr<StreamGate> gate;
    const qint64 request_bytes = is_quick(kind) ? 0 : binary.size();
    const qint64 body_spooled = spool ? spool->size() : 0;
    if (const auto it = m_outboxes.find(conn); it != m_outboxes.end()) {
        it->second->under_way += reserved;
        it->second->serving_bytes += request_bytes;
        it->second->serving_spooled += body_spooled;
        ++it->second->owed;
        gate = it->second->gate;
    }
    // What owns its database reads, made now: the connection's close, a cancel or its worker
    // process's end, whenever it comes on this thread, is then seen by any read it starts. One
    // read after its connection closed has no one to answer.
    ReadOwnerRef owner = own_reads(client, id, worker_id);
    if (m_outboxes.find(conn) == m_outboxes.end() || conn->property("vmr_refused").toBool())
        cancel_request(client, id);
    else if (auto *socket = qobject_cast<QTcpSocket *>(conn); socket && socket->state() != QAbstractSocket::ConnectedState)
        cancel_request(client, id);
    QPointer<QObject> guard(conn);
    // A frame is encoded in the encoders' turns straight into a spool of its own, whose parts
    // its connection sends as its socket drains: the encoder waits for no peer, so a peer that
    // does not read holds disk, never an encoder or memory.
    const bool stream = kind == GetDFRequest::KIND && gate;
    const bool waits = !is_quick(kind) && !stream && !is_short(kind);
    velmoracore::WorkPool *pool = is_quick(kind) ? m_quick_pool.get() : stream ? m_stream_pool.get() : waits ? m_wait_pool.get() : m_pool.get();
    // The room still counted for the answer (main thread only): a part made is counted in the
    // connection's spool instead.
    auto left = std::make_shared<qint64>(reserved);
    auto streamed = std::make_shared<bool>(false);
    const QString dir = m_service.paths().home();
    // A small sample goes before the large frames waiting for an encoder.
    const bool small = reserved <= SMALL_ANSWER_BYTES;
    std::function<void()> task = [this, guard, id, record, worker_id, binary, client, stream, gate, left, streamed, request_bytes, body_spooled,
                 spool, kind, dir, owner, turns = m_turns] {
        if (kind == GetFileChunkRequest::KIND) {
            auto [resp, file] = chunk_answer(record, worker_id, client);
            QMetaObject::invokeMethod(this, [this, guard, id, resp, left, file] {
                if (guard)
                    reply(guard, id, resp, *left, true, false, file);
            }, Qt::QueuedConnection);
            return;
        }
        WorkerService::ByteSink sink;
        auto out = std::make_shared<std::shared_ptr<SpoolFile>>();
        // Whether the peer fell behind: the rest of the frame goes through the spool.
        auto slow = std::make_shared<bool>(false);
        // Tells the main thread that the parts in hand go to the spool.
        const auto fall_behind = [this, guard, slow] {
            *slow = true;
            QMetaObject::invokeMethod(this, [this, guard] {
                if (const auto it = m_outboxes.find(guard.data()); it != m_outboxes.end())
                    it->second->spill_parts();
            }, Qt::QueuedConnection);
        };
        if (stream)
            sink = [this, guard, id, gate, left, streamed, out, dir, slow, fall_behind](QByteArray part) {
                if (gate->is_closed())
                    return;
                // Its connection cuts it into part messages as its socket drains.
                const qint64 size = part.size();
                if (!*slow && !gate->drained()) {
                    if (gate->is_closed())
                        return;
                    fall_behind();
                }
                if (!*slow) {
                    // The peer took the part before: this one goes from memory too.
                    gate->hand(size);
                    QMetaObject::invokeMethod(this, [this, guard, id, part = std::move(part), size, left, streamed, gate] {
                        const auto it = m_outboxes.find(guard.data());
                        if (it == m_outboxes.end()) {
                            gate->gone(size);
                            return;
                        }
                        Outbox &box = *it->second;
                        box.push_part(part, id);
                        *streamed = true;
                        const qint64 moved = std::min(*left, size);
                        box.under_way -= moved;
                        *left -= moved;
                    }, Qt::QueuedConnection);
                    return;
                }
                std::shared_ptr<SpoolFile> &spool = *out;
                if (!spool)
                    spool = SpoolFile::create(dir);
                const qint64 from = spool ? spool->size() : 0;
                const bool written = spool && spool->append(part.constData(), part.size());
                const qint64 to = written ? spool->size() : from;
                part = QByteArray();
                QMetaObject::invokeMethod(this, [this, guard, id, spool, from, to, written, size, left, streamed] {
                    const auto it = m_outboxes.find(guard.data());
                    if (it == m_outboxes.end())
                        return;
                    Outbox &box = *it->second;
                    if (!written) {
                        give_up(box, QStringLiteral("a frame's answer could not be written to its spool"));
                        return;
                    }
                    box.push_spool(spool, from, to, id);
                    *streamed = true;
                    const qint64 moved = std::min(*left, size);
                    box.under_way -= moved;
                    *left -= moved;
                }, Qt::QueuedConnection);
            };
        // A spooled body is served from its file.
        const WorkerService::BodyFile body{spool ? spool->fd() : -1, spool ? spool->body_from : 0, spool ? spool->body_size() : 0};
        // A frame is made in the encoders' turns, a piece each, so that none waits for another's whole.
        FrameTurns::Frame frame;
        WorkerService::EncoderTurn turn;
        if (stream) {
            turns->begin(frame);
            // A frame whose connection closed ends at its next piece's end: no one takes the rest.
            turn.wanted = [&] { return turns->piece_done(frame) || gate->is_closed(); };
            turn.give = [&] {
                if (gate->is_closed())
                    throw std::runtime_error("the frame's connection closed before it was made");
                turns->give(frame);
            };
        }
        auto resp = m_service.handle(record, worker_id, binary, client, sink, spool ? &body : nullptr, id, owner,
                                     stream ? &turn : nullptr);
        if (stream)
            turns->end(frame);
        // The encoder holds no part in hand past its wait once it is done.
        if (stream && !*slow && !gate->drained())
            fall_behind();
        QMetaObject::invokeMethod(this, [this, guard, id, resp, left, streamed, request_bytes, body_spooled] {
            if (const auto it = m_outboxes.find(guard.data()); it != m_outboxes.end()) {
                it->second->serving_bytes -= request_bytes;
                it->second->serving_spooled -= body_spooled;
            }
            if (guard)
                reply(guard, id, resp, *left, true, *streamed);
        }, Qt::QueuedConnection);
    };
    // No thread for it (the system's are all taken): refused with the reason, and the worker
    // goes on serving what its kept threads serve.
    auto refuse = [this, guard, id, left, request_bytes, body_spooled](const QString &why) {
        if (const auto it = m_outboxes.find(guard.data()); it != m_outboxes.end()) {
            it->second->serving_bytes -= request_bytes;
            it->second->serving_spooled -= body_spooled;
        }
        if (guard)
            reply(guard, id, failed<velmoracore::OPResultResponse>(why), *left, true, false);
    };
    if (stream) {
        if (const auto it = m_outboxes.find(conn); it != m_outboxes.end())
            it->second->queued_frame_bytes += reserved;
        m_frames_waiting.push_back({conn, id, worker_id, reserved, small, std::move(task), std::move(refuse)});
        start_frames();
        return;
    }
    // Counted from now, before its thread takes the worksheet: a frame of it asked meanwhile
    // waits in the queue.
    const int waiter = waits && takes_worksheet(kind) ? worker_id : -1;
    if (waits) {
        if (m_waiting_requests >= MAX_WAITING_REQUESTS) {
            refuse(QStringLiteral("The Cloud Worker was not given this request: it already serves %1 that wait on databases, "
                                  "model builds or code; try again when one has ended")
                       .arg(MAX_WAITING_REQUESTS));
            return;
        }
        task = [this, task = std::move(task), waiter] {
            task();
            QMetaObject::invokeMethod(this, [this, waiter] {
                --m_waiting_requests;
                if (waiter >= 0 && --m_worksheet_waiters[waiter] <= 0)
                    m_worksheet_waiters.erase(waiter);
                start_frames();
            }, Qt::QueuedConnection);
        };
    }
    try {
        pool->start(std::move(task));
        if (waits)
            ++m_waiting_requests;
        if (waiter >= 0)
            ++m_worksheet_waiters[waiter];
    } catch (const velmoracore::VMRError &e) {
        refuse(e.message());
    }
}

void WorkerServer::start_frames()
{
    while (m_frames_running < m_stream_pool->max_threads()) {
        // A worksheet encodes one frame at a time (it is locked meanwhile): a frame of another
        // goes first rather than hold an encoder waiting; small samples go before large frames.
        auto next = m_frames_waiting.end();
        for (auto it = m_frames_waiting.begin(); it != m_frames_waiting.end(); ++it) {
            // Nor does a frame wait in an encoder for its worksheet's other request (a load, a
            // step, a build, which may wait on a database or code): it is tried again once a
            // waiting request ends.
            if (m_frame_worksheets.count(it->worker_id) || m_worksheet_waiters.count(it->worker_id) ||
                m_service.worksheet_busy(it->worker_id))
                continue;
            if (next == m_frames_waiting.end() || (it->small && !next->small))
                next = it;
            if (next->small)
                break;
        }
        if (next == m_frames_waiting.end())
            return;
        // One whose client has gone (its close not yet read) is not made: the close drops it.
        if (const auto *s = qobject_cast<const QTcpSocket *>(next->conn); s && peer_gone(s)) {
            if (const auto it = m_outboxes.find(next->conn); it != m_outboxes.end())
                it->second->queued_frame_bytes -= next->reserved;
            m_frames_waiting.erase(next);
            continue;
        }
        WaitingFrame frame = std::move(*next);
        m_frames_waiting.erase(next);
        if (const auto it = m_outboxes.find(frame.conn); it != m_outboxes.end())
            it->second->queued_frame_bytes -= frame.reserved;
        auto refuse = frame.refuse;
        ++m_frames_running;
        m_frame_worksheets.insert(frame.worker_id);
        const int worker_id = frame.worker_id;
        try {
            m_stream_pool->start([this, frame = std::move(frame)] {
                frame.task();
                QMetaObject::invokeMethod(this, [this, worker_id = frame.worker_id] {
                    --m_frames_running;
                    m_frame_worksheets.erase(m_frame_worksheets.find(worker_id));
                    start_frames();
                }, Qt::QueuedConnection);
            });
        } catch (const velmoracore::VMRError &e) {
            --m_frames_running;
            m_frame_worksheets.erase(m_frame_worksheets.find(worker_id));
            // The others waiting are tried in turn: none waits for a thread that may never come.
            refuse(e.message());
        }
    }
}

std::pair<std::shared_ptr<APIResponse>, std::shared_ptr<WorkerServer::FileRange>>
WorkerServer::chunk_answer(const QJsonObject &record, int worker_id, qint64 client)
{
    // The service checks the request and the file on a piece of one byte; the answer's bytes are
    // then read from the file a piece at a time as its socket drains.
    QJsonObject probe = record;
    probe.insert(QStringLiteral("chunk_size"), 1);
    auto resp = m_service.handle(probe, worker_id, {}, client);
    auto *chunk = dynamic_cast<GetFileChunkResponse *>(resp.get());
    if (!chunk || !chunk->op_result.success)
        return {resp, nullptr};
    GetFileChunkRequest r;
    r.read_json(record);
    auto file = std::make_shared<FileRange>();
    try {
        file->fd = ::open(QFile::encodeName(m_service.paths().resolve(r.node_path)).constData(), O_RDONLY | O_CLOEXEC);
    } catch (const VMRError &) {
    }
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) || r.offset > qint64(st.st_size)) {
        auto failed = std::make_shared<GetFileChunkResponse>();
        failed->op_result.set_error(QStringLiteral("File not found: ") + r.node_path);
        return {failed, nullptr};
    }
    // The file as it is now: its size is the one the answer declares.
    chunk->total_size = qint64(st.st_size);
    chunk->offset = r.offset;
    file->offset = r.offset;
    file->size = std::min(std::clamp<qint64>(r.chunk_size, 1, FILE_CHUNK_MAX_BYTES), chunk->total_size - r.offset);
    chunk->is_last = r.offset + file->size >= chunk->total_size;
    chunk->binary = QByteArray();
    return {resp, file};
}

void WorkerServer::reply(QObject *conn, qint64 request_id, const std::shared_ptr<APIResponse> &resp, qint64 reserved, bool owed,
                         bool streamed, const std::shared_ptr<FileRange> &file, bool ends_request)
{
    // Its work is done: the progress records no longer name it (an answer held back is late),
    // nor may a cancel.
    if (const auto it = m_outboxes.find(conn); ends_request && it != m_outboxes.end()) {
        it->second->working.erase(request_id);
        it->second->open_ids.erase(request_id);
    }
    QPointer<QObject> guard_conn(conn);
    auto send = [this, guard_conn, request_id, resp, reserved, owed, streamed, file] {
        auto *s = qobject_cast<QTcpSocket *>(guard_conn.data());
        if (!s)
            return;
        const auto it = m_outboxes.find(s);
        if (it == m_outboxes.end())
            return;
        const bool web = bool(it->second->ws_reader);
        // A web socket that was closed takes no more messages.
        if (!(web && it->second->refused) && s->state() == QAbstractSocket::ConnectedState)
            write_answer(*it->second, web, request_id, *resp, streamed, file);
        // The bytes are the socket's now, counted in what it holds unsent.
        it->second->under_way -= reserved;
        if (owed)
            --it->second->owed;
        it->second->last_active_msecs = now_msecs();
        wake();
    };
    if (m_opts.hold_answers_msecs > 0)
        QTimer::singleShot(m_opts.hold_answers_msecs, this, send);
    else
        send();
}

} // namespace velmora::worker
