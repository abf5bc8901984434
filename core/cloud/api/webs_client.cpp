#include "core/cloud/api/webs_client.h"

#include <QDeadlineTimer>

#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/text_cut.h"
#include "core/base/thread_stops.h"
#include "core/cloud/api/wire.h"
#include "core/cloud/api/worker_tls.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/cloud_node.h"
#include "core/net/http_json_call.h"

#include <QJsonDocument>
#include <QMutex>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QtEndian>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace velmoracore {

namespace {
qint64 now_msecs() { return QDeadlineTimer::current().deadline(); }

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The last sign that the worker works on it (its sending, a progress record naming it, a
    // part of its answer), and whether one came from the worker at all.
    std::atomic<qint64> heard_msecs{now_msecs()};
    std::atomic<bool> heard_from_worker{false};
    WebsClient::Answer answer;
    QString error;
    bool bad_status = false;
    // The worker read none of the request: it may go again.
    bool resend = false;

    void finish(const QString &err = {}, bool bad = false, bool may_resend = false)
    {
        std::lock_guard<std::mutex> lock(m);
        if (done)
            return;
        done = true;
        error = err;
        bad_status = bad;
        resend = may_resend;
        cv.notify_all();
    }
    bool wait(int msecs)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(msecs), [&] { return done; });
    }
};
using PendingPtr = std::shared_ptr<Pending>;

// With verbose_logging__log_websocket_traffic_kb above 0: the first that many kilobytes of each
// message's envelope, every token and secret in it replaced by "***", and how many bytes of
// data came with it (never the data itself).
void log_worker_message(const char *direction, const QJsonObject &env, qsizetype data_bytes)
{
    const int kb = core_conf_glbl().verbose_logging__log_websocket_traffic_kb.value();
    if (kb <= 0)
        return;
    const qsizetype limit = qsizetype(kb) * 1024;
    const QByteArray json = QJsonDocument(env).toJson(QJsonDocument::Compact);
    // Masked a little past the limit, so that a secret the cut runs through is masked whole.
    QString shown = HttpJsonCall::mask_secrets(QString::fromUtf8(json.left(TextCut::utf8_fitting(json, limit + 512))));
    // And the password of an address ("postgresql://user:pw@host").
    static const QRegularExpression user_info(QStringLiteral(R"re((://[^/\s:@"]*:)[^@\s/"]*@)re"));
    shown.replace(user_info, QStringLiteral("\\1***@"));
    const bool cut = json.size() > limit || shown.size() > limit;
    if (shown.size() > limit)
        shown.truncate(TextCut::fitting(shown, limit, limit));
    QString line = QStringLiteral("Cloud Worker message %1: %2").arg(QLatin1String(direction), shown);
    if (cut)
        line += QStringLiteral(" [first %1 KB of %2 bytes]").arg(kb).arg(json.size());
    if (data_bytes > 0)
        line += QStringLiteral(" [with %1 bytes of data]").arg(data_bytes);
    get_logger().info(line);
}
} // namespace

// Owns the socket on the client's thread and matches answers to requests.
class WebsSocketHost : public QObject {
public:
    QWebSocket *socket = nullptr;
    std::mutex mutex;
    std::map<qint64, PendingPtr> pending;
    PendingPtr connecting;
    std::atomic<qint64> next_id{1};
    std::atomic<bool> connected{false};
    // Leading parts of answers whose last part has not come yet.
    std::map<qint64, QByteArray> parts;
    // The bulk road (wire.h): its socket, its reader, and the requests sent on it (guarded by mutex).
    QTcpSocket *bulk = nullptr;
    bool bulk_upgraded = false;
    std::atomic<bool> bulk_ready{false};
    // The worker closed the bulk road as idle: the next request that needs it opens it again.
    std::atomic<bool> bulk_closed_idle{false};
    PendingPtr bulk_connecting;
    std::unique_ptr<wire::BulkReader> bulk_reader;
    std::set<qint64> bulk_ids;
    std::map<qint64, QByteArray> bulk_parts; // streamed answers' leading parts
    // When data (an answer's bytes) last came on each road: answers queued there before a
    // request's progress records hold them back, so a request waits while its road delivers.
    std::atomic<qint64> ws_data_msecs{0};
    std::atomic<qint64> bulk_data_msecs{0};

    // A progress record names the requests the worker still runs or holds for this connection.
    // False for any other message.
    bool note_progress(const QJsonObject &env)
    {
        if (env.value(QStringLiteral("request_id")).toInteger(-1) >= 0 || !env.value(QStringLiteral("working")).isArray())
            return false;
        const qint64 now = now_msecs();
        std::lock_guard<std::mutex> lock(mutex);
        for (const QJsonValue &v : env.value(QStringLiteral("working")).toArray())
            if (const auto it = pending.find(v.toInteger(-1)); it != pending.end())
                heard(*it->second, now);
        return true;
    }
    static void heard(Pending &p, qint64 now)
    {
        p.heard_msecs = now;
        p.heard_from_worker = true;
    }
    // Calls done on this thread once it has read what reached its roads before the call: a few
    // passes of its event loop, each through a wait on its sockets (a zero-time call would skip
    // it), as the web socket hands what it reads to a queued call of its own.
    void after_reading(std::function<void()> done, int passes = 3)
    {
        if (passes == 0) {
            done();
            return;
        }
        QTimer::singleShot(1, this, [this, done = std::move(done), passes]() mutable { after_reading(std::move(done), passes - 1); });
    }
    // A part of a request's answer came (with mutex not held).
    void heard_part(qint64 id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = pending.find(id); it != pending.end())
            heard(*it->second, now_msecs());
    }

    void open_bulk(const QUrl &url, const QString &token, bool skip_tls_checks, const std::optional<QSslConfiguration> &tls,
                   PendingPtr waiter)
    {
        close_bulk(QString());
        bulk_connecting = std::move(waiter);
        // Answers are as large as the worker makes them (a whole frame); the limit only
        // stops a nonsense length.
        bulk_reader = std::make_unique<wire::BulkReader>(qint64(1) << 40);
        const bool secure = url.scheme() == QLatin1String("wss");
        const quint16 port = quint16(url.port(secure ? 443 : 80));
        const QByteArray head = QByteArray("GET ") + wire::BULK_PATH + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + ':' +
                                QByteArray::number(port) + "\r\nUpgrade: " + wire::BULK_PROTOCOL +
                                "\r\nConnection: Upgrade\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n";
        QTcpSocket *s = nullptr;
        QSslSocket *ssl = nullptr;
        if (secure) {
            ssl = new QSslSocket(this);
            if (tls) {
                ssl->setSslConfiguration(*tls);
                QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [ssl](const QList<QSslError> &errors) {
                    if (!errors.isEmpty() && worker_tls_errors_acceptable(errors, ssl->peerCertificate()))
                        ssl->ignoreSslErrors(errors);
                });
            } else if (skip_tls_checks) {
                QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [ssl](const QList<QSslError> &) { ssl->ignoreSslErrors(); });
            }
            s = ssl;
        } else {
            s = new QTcpSocket(this);
        }
        bulk = s;
        const auto say_hello = [s, head] {
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, wire::BULK_SOCKET_BUFFER_BYTES);
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, wire::BULK_SOCKET_BUFFER_BYTES);
            s->write(head);
        };
        if (ssl)
            QObject::connect(ssl, &QSslSocket::encrypted, this, say_hello);
        else
            QObject::connect(s, &QTcpSocket::connected, this, say_hello);
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { on_bulk_read(s); });
        QObject::connect(s, &QTcpSocket::disconnected, this, [this, s] {
            if (s == bulk)
                close_bulk(QStringLiteral("The bulk connection to the Cloud Worker closed"));
        });
        QObject::connect(s, &QAbstractSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError) {
            if (s == bulk)
                close_bulk(QStringLiteral("The bulk connection to the Cloud Worker failed: ") + s->errorString());
        });
        if (ssl)
            ssl->connectToHostEncrypted(url.host(), port);
        else
            s->connectToHost(url.host(), port);
    }

    void on_bulk_read(QTcpSocket *s)
    {
        if (s != bulk)
            return;
        if (!bulk_upgraded) {
            constexpr qsizetype MAX_HEAD = 16 * 1024;
            const QByteArray head = s->peek(MAX_HEAD);
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (head.size() >= MAX_HEAD)
                    close_bulk(QStringLiteral("The Cloud Worker answered the bulk connection with an overlong head"));
                return;
            }
            const QByteArray status = head.left(head.indexOf("\r\n"));
            if (!status.startsWith("HTTP/1.1 101")) {
                const bool refused = status.contains(" 401");
                if (bulk_connecting)
                    bulk_connecting->finish(QStringLiteral("The Cloud Worker refused the bulk connection (%1)").arg(QString::fromUtf8(status.left(TextCut::utf8_fitting(status, 200)))),
                                            refused);
                bulk_connecting.reset();
                close_bulk(QString());
                return;
            }
            s->read(end + 4);
            bulk_upgraded = true;
            bulk_ready = true;
            if (bulk_connecting)
                bulk_connecting->finish();
            bulk_connecting.reset();
        }
        QString why;
        bool closing_idle = false;
        const auto on_frame = [this, &closing_idle](const QJsonObject &env, const QByteArray &bytes, bool has_bytes) {
            const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
            // The worker closes an idle road and reads nothing sent on it after this notice.
            if (id < 0 && env.value(QStringLiteral("closing")).toString() == QLatin1String("idle")) {
                closing_idle = true;
                return;
            }
            if (note_progress(env))
                return;
            if (has_bytes)
                bulk_data_msecs = now_msecs();
            // A streamed frame: its leading parts, then the record.
            if (env.value(QStringLiteral("part")).toBool()) {
                heard_part(id);
                QByteArray &so_far = bulk_parts[id];
                if (so_far.isEmpty())
                    so_far = bytes;
                else
                    so_far.append(bytes);
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                bulk_ids.erase(id);
            }
            if (const auto it = bulk_parts.find(id); it != bulk_parts.end()) {
                QByteArray whole = std::move(it->second);
                bulk_parts.erase(it);
                if (has_bytes)
                    whole.append(bytes);
                deliver(env, whole, 0);
                return;
            }
            deliver(env, bytes, has_bytes ? 0 : -1);
        };
        bool read = false;
        try {
            read = bulk_reader->read_from(*s, on_frame, why);
        } catch (const std::bad_alloc &) {
            why = QStringLiteral("no memory for an answer of that size");
        }
        // A frame's bytes still coming: the road delivers.
        if (read && bulk_reader->in_frame())
            bulk_data_msecs = now_msecs();
        if (closing_idle) {
            bulk_closed_idle = true;
            close_bulk(QStringLiteral("The Cloud Worker closed the idle bulk connection"), true);
            return;
        }
        if (!read)
            close_bulk(QStringLiteral("The Cloud Worker sent an answer the bulk connection cannot take: ") + why);
    }

    // Ends the bulk road; the requests waiting on it fail with why (the web socket stays), or
    // with resend when the worker read none of them.
    void close_bulk(const QString &why, bool resend = false)
    {
        const QString text = why.isEmpty() ? QStringLiteral("The bulk connection to the Cloud Worker closed") : why;
        bulk_ready = false;
        bulk_upgraded = false;
        bulk_parts.clear();
        if (bulk) {
            QTcpSocket *s = bulk;
            bulk = nullptr;
            QObject::disconnect(s, nullptr, this, nullptr);
            s->abort();
            s->deleteLater();
        }
        if (bulk_connecting)
            bulk_connecting->finish(text);
        bulk_connecting.reset();
        std::vector<PendingPtr> lost;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (qint64 id : bulk_ids)
                if (const auto it = pending.find(id); it != pending.end()) {
                    lost.push_back(it->second);
                    pending.erase(it);
                }
            bulk_ids.clear();
        }
        for (const auto &p : lost)
            p->finish(text, false, resend);
    }

    void open(const QString &url, const QString &token, bool skip_tls_checks, PendingPtr waiter,
              const std::optional<QSslConfiguration> &tls = std::nullopt)
    {
        if (!socket) {
            socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            QObject::connect(socket, &QWebSocket::connected, this, [this] {
                connected = true;
                if (connecting)
                    connecting->finish();
                connecting.reset();
            });
            QObject::connect(socket, &QWebSocket::disconnected, this, [this] { drop_all(QStringLiteral("The connection to the Cloud Worker closed")); });
            QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
                const QString text = socket->errorString();
                // A refused handshake comes back as an unhandled HTTP status of the upgrade.
                const bool bad_status = text.contains(QLatin1String("status code"), Qt::CaseInsensitive);
                if (connecting)
                    connecting->finish(text, bad_status);
                connecting.reset();
                if (connected)
                    drop_all(QStringLiteral("The connection to the Cloud Worker failed: ") + text);
            });
            QObject::connect(socket, &QWebSocket::textMessageReceived, this, &WebsSocketHost::on_text);
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &WebsSocketHost::on_binary);
        }
        QObject::disconnect(socket, &QWebSocket::sslErrors, nullptr, nullptr);
        if (tls) {
            // A worker launched with the application's certificates.
            socket->setSslConfiguration(*tls);
            QObject::connect(socket, &QWebSocket::sslErrors, socket, [s = socket](const QList<QSslError> &errors) {
                if (!errors.isEmpty() && worker_tls_errors_acceptable(errors, s->sslConfiguration().peerCertificate()))
                    s->ignoreSslErrors(errors);
            });
        } else if (skip_tls_checks) {
            QObject::connect(socket, &QWebSocket::sslErrors, socket, [s = socket](const QList<QSslError> &) { s->ignoreSslErrors(); });
        }
        connecting = std::move(waiter);
        QNetworkRequest req{QUrl(url)};
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        socket->open(req);
    }

    void drop_all(const QString &why)
    {
        connected = false;
        close_bulk(why);
        std::map<qint64, PendingPtr> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(pending);
        }
        parts.clear();
        for (auto &[id, p] : all)
            p->finish(why);
    }

    void fail_one(qint64 id, const QString &why, bool resend = false)
    {
        PendingPtr p;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = pending.find(id);
            if (it == pending.end())
                return;
            p = it->second;
            pending.erase(it);
        }
        p->finish(why, false, resend);
    }

    void send(qint64 id, const QByteArray &text, const QByteArray &binary, bool via_bulk = false)
    {
        if (via_bulk) {
            if (!bulk || !bulk_ready || !connected) {
                // Sent after the worker's idle notice came: it may go again on a new road.
                fail_one(id, QStringLiteral("The bulk connection to the Cloud Worker closed"), connected && bulk_closed_idle);
                return;
            }
            // text holds the frame's head and envelope, binary the bytes (or null).
            {
                std::lock_guard<std::mutex> lock(mutex);
                bulk_ids.insert(id);
            }
            bulk->write(text);
            if (!binary.isEmpty())
                bulk->write(binary);
            return;
        }
        if (!socket || !connected) {
            fail_one(id, QStringLiteral("The connection to the Cloud Worker closed"));
            return;
        }
        if (!binary.isNull())
            socket->sendBinaryMessage(binary);
        else
            socket->sendTextMessage(QString::fromUtf8(text));
    }

    void on_binary(const QByteArray &msg)
    {
        QJsonObject env;
        qsizetype offset = 0;
        if (!wire::unpack(msg, env, offset))
            return;
        const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
        ws_data_msecs = now_msecs();
        if (env.value(QStringLiteral("part")).toBool()) {
            heard_part(id);
            QByteArray &buf = parts[id];
            if (buf.isEmpty())
                buf.reserve(qsizetype(std::min<qint64>(env.value(QStringLiteral("total_bytes")).toInteger(0), qint64(1) << 34)));
            buf.append(msg.constData() + offset, msg.size() - offset);
            return;
        }
        const auto it = parts.find(id);
        if (it != parts.end()) {
            QByteArray whole = std::move(it->second);
            parts.erase(it);
            whole.append(msg.constData() + offset, msg.size() - offset);
            deliver(env, whole, 0);
            return;
        }
        deliver(env, msg, offset);
    }

    void on_text(const QString &msg)
    {
        const QJsonObject env = QJsonDocument::fromJson(msg.toUtf8()).object();
        if (note_progress(env))
            return;
        deliver(env, {}, -1);
    }

    void deliver(const QJsonObject &env, const QByteArray &storage, qsizetype offset)
    {
        log_worker_message("received", env, offset >= 0 ? storage.size() - offset : 0);
        const qint64 id = env.value(QStringLiteral("request_id")).toInteger(-1);
        PendingPtr p;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = pending.find(id);
            if (it == pending.end())
                return; // a late answer to a request that timed out
            p = it->second;
            pending.erase(it);
        }
        {
            std::lock_guard<std::mutex> lock(p->m);
            p->answer.record = env.value(QStringLiteral("record")).toObject();
            if (offset >= 0) {
                p->answer.storage = storage;
                p->answer.binary = QByteArray::fromRawData(storage.constData() + offset, storage.size() - offset);
            }
        }
        p->finish();
    }

    void close_socket()
    {
        // The bulk road first: the worker then drops the frames waiting there before the close
        // of the web socket ends the loads they wait for.
        close_bulk(QStringLiteral("The connection to the Cloud Worker was closed"));
        if (socket) {
            socket->abort();
            delete socket;
            socket = nullptr;
        }
        drop_all(QStringLiteral("The connection to the Cloud Worker was closed"));
    }
};

WebsClient::WebsClient(CloudNodePtr n) : node(std::move(n)), m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("webs_client"));
    m_host = new WebsSocketHost;
    m_host->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_host, &QObject::deleteLater);
    try {
        // Without its thread every request would wait its whole time for nothing.
        start_qthread(*m_thread, "webs_client");
    } catch (...) {
        delete m_host;
        throw;
    }
}

WebsClient::~WebsClient()
{
    close();
    m_thread->quit();
    m_thread->wait();
}

namespace {
struct TlsOffNotice {
    std::mutex m;
    std::function<void(const QString &, const QString &)> notice;
    QSet<QString> told;
};
TlsOffNotice &tls_off_notice()
{
    static auto *n = new TlsOffNotice; // used from task threads until the process ends
    return *n;
}

void tell_tls_checks_off(const CloudNode &node)
{
    std::function<void(const QString &, const QString &)> notice;
    {
        auto &n = tls_off_notice();
        std::lock_guard lock(n.m);
        const QString key = node.uuid.isEmpty() ? node.dns_address + QLatin1Char(':') + QString::number(node.port) : node.uuid;
        if (!n.notice || n.told.contains(key))
            return;
        n.told.insert(key);
        notice = n.notice;
    }
    notice(WebsClient::TLS_CHECKS_OFF_TEXT, node.name.isEmpty() ? node.dns_address : node.name);
}
} // namespace

void WebsClient::set_tls_checks_off_notice(std::function<void(const QString &, const QString &)> notice)
{
    auto &n = tls_off_notice();
    std::lock_guard lock(n.m);
    n.notice = std::move(notice);
}

namespace {
struct SilenceLimit {
    std::mutex m;
    std::function<int()> limit;
};
SilenceLimit &silence_limit()
{
    static auto *s = new SilenceLimit; // asked by task threads until the process ends
    return *s;
}
int process_silence_msecs()
{
    auto &s = silence_limit();
    std::lock_guard lock(s.m);
    return s.limit ? s.limit() : WebsClient::SILENCE_LIMIT_MSECS;
}
} // namespace

void WebsClient::set_silence_limit(std::function<int()> limit)
{
    auto &s = silence_limit();
    std::lock_guard lock(s.m);
    s.limit = std::move(limit);
}

namespace {
// Where and how a client reaches its worker: the same for the web socket and the bulk road.
struct Target {
    QString url;
    QString token;
    std::optional<QSslConfiguration> tls;
    bool skip_tls = false;
};

Target target_of(const CloudNode &node)
{
    if (!node.is_loopback() && !node.tls_verify && !node.address_typed_by_user)
        throw WebSocketError(QStringLiteral("Certificate checks can only be switched off for an address you typed"));
    Target t;
    t.url = node.ws_url();
    t.token = node.access_token();
    t.tls = worker_tls_configuration(node);
    if (t.tls && t.url.startsWith(QLatin1String("ws://")))
        t.url = QStringLiteral("wss://") + t.url.mid(5);
    t.skip_tls = !t.tls && !node.is_loopback() && !node.tls_verify;
    return t;
}
} // namespace

UpgradeRoad worker_upgrade_road(const CloudNode &node, const QByteArray &path, const QByteArray &protocol)
{
    const Target t = target_of(node);
    const QUrl url(t.url);
    UpgradeRoad road;
    road.secure = url.scheme() == QLatin1String("wss");
    road.host = url.host();
    road.port = url.port(road.secure ? 443 : 80);
    road.tls = t.tls;
    road.tls_errors_acceptable = worker_tls_errors_acceptable;
    road.skip_tls = t.skip_tls;
    road.head = QByteArray("GET ") + path + " HTTP/1.1\r\nHost: " + url.host(QUrl::FullyEncoded).toUtf8() + ':' +
                QByteArray::number(road.port) + "\r\nUpgrade: " + protocol +
                "\r\nConnection: Upgrade\r\nAuthorization: Bearer " + t.token.toUtf8() + "\r\n\r\n";
    if (t.skip_tls)
        tell_tls_checks_off(node);
    return road;
}

void WebsClient::connect_(int msecs)
{
    if (!node)
        throw WebSocketError(QStringLiteral("No Cloud Worker to connect to"));
    if (QThread::currentThread() == m_thread.get())
        throw InternalError(QStringLiteral("A Cloud Worker request cannot wait on the client's own thread"));
    auto waiter = std::make_shared<Pending>();
    const Target target = target_of(*node);
    const QString &url = target.url;
    const QString &token = target.token;
    const std::optional<QSslConfiguration> &tls = target.tls;
    const bool skip_tls = target.skip_tls;
    if (skip_tls) {
        get_logger().warning(QStringLiteral("Certificate checks are switched off for the Cloud Worker at %1, as set for this address")
                                 .arg(node->dns_address));
        tell_tls_checks_off(*node);
    }
    QMetaObject::invokeMethod(m_host, [host = m_host, url, token, skip_tls, waiter, tls] { host->open(url, token, skip_tls, waiter, tls); },
                              Qt::QueuedConnection);
    if (!waiter->wait(msecs)) {
        QMetaObject::invokeMethod(m_host, [host = m_host] { host->close_socket(); }, Qt::QueuedConnection);
        throw TimeoutError(QStringLiteral("Timed out connecting to the Cloud Worker at %1").arg(url));
    }
    if (!waiter->error.isEmpty()) {
        if (waiter->bad_status)
            throw WebSocketError(CoreDef::WEBSOCKET_BAD_STATUS_EXCEPTION + QStringLiteral(": the Cloud Worker at %1 refused the connection (%2)").arg(url, waiter->error), true);
        throw WebSocketError(QStringLiteral("Cannot connect to the Cloud Worker at %1: %2").arg(url, waiter->error));
    }
}

bool WebsClient::is_connected() const { return m_host->connected; }

void WebsClient::open_bulk_road(int msecs)
{
    if (!node)
        throw WebSocketError(QStringLiteral("No Cloud Worker to connect to"));
    if (QThread::currentThread() == m_thread.get())
        throw InternalError(QStringLiteral("A Cloud Worker request cannot wait on the client's own thread"));
    if (!m_host->connected)
        throw WebSocketError(QStringLiteral("Not connected to the Cloud Worker"));
    const Target t = target_of(*node);
    auto waiter = std::make_shared<Pending>();
    QMetaObject::invokeMethod(m_host, [host = m_host, t, waiter] { host->open_bulk(QUrl(t.url), t.token, t.skip_tls, t.tls, waiter); },
                              Qt::QueuedConnection);
    if (!waiter->wait(msecs)) {
        QMetaObject::invokeMethod(m_host, [host = m_host] { host->close_bulk(QString()); }, Qt::QueuedConnection);
        throw TimeoutError(QStringLiteral("Timed out opening the bulk connection to the Cloud Worker at %1").arg(t.url));
    }
    std::lock_guard<std::mutex> lock(waiter->m);
    if (!waiter->error.isEmpty())
        throw WebSocketError(waiter->error, waiter->bad_status);
}

bool WebsClient::uses_bulk_road() const { return m_host->bulk_ready; }

void WebsClient::reopen_bulk_road()
{
    std::lock_guard lock(m_bulk_open_mutex);
    if (m_host->bulk_ready || !m_host->bulk_closed_idle)
        return;
    try {
        open_bulk_road();
    } catch (const VMRError &e) {
        get_logger().warning(QStringLiteral("The Cloud Worker's bulk connection could not be opened again; "
                                            "transfers use the web socket: ") + e.message());
    }
    m_host->bulk_closed_idle = false;
}

WebsClient::Answer WebsClient::send(const APIRequest &request, std::optional<int> msecs, const StopCheck &should_stop,
                                    std::optional<int> total_msecs)
{
    if (QThread::currentThread() == m_thread.get())
        throw InternalError(QStringLiteral("A Cloud Worker request cannot wait on the client's own thread"));
    const QString kind = request.kind();
    // Requests and answers with bytes go by the bulk road when it is open.
    const bool wants_bulk = !request.binary.isNull() || kind == GetDFRequest::KIND || kind == GetFileChunkRequest::KIND;
    // A request the worker never read, on a road it closed as idle, goes once more on a new one.
    for (int attempt = 0;; ++attempt) {
        if (wants_bulk && m_host->bulk_closed_idle && !m_host->bulk_ready)
            reopen_bulk_road();
        if (!m_host->connected)
            throw WebSocketError(QStringLiteral("Not connected to the Cloud Worker"));
        const qint64 id = m_host->next_id++;
        auto p = std::make_shared<Pending>();
        {
            std::lock_guard<std::mutex> lock(m_host->mutex);
            m_host->pending[id] = p;
        }
        // progress: the worker tells while it works on it (a worker that does not know it stays silent).
        QJsonObject env{{QStringLiteral("request_id"), id},
                        {QStringLiteral("worker_id"), worker_id.load()},
                        {QStringLiteral("progress"), true},
                        {QStringLiteral("record"), request.to_json()}};
        log_worker_message("sent", env, request.binary.size());
        QByteArray binary, text;
        const bool via_bulk = wants_bulk && m_host->bulk_ready;
        if (via_bulk) {
            text = wire::bulk_head(env, request.binary.isNull() ? -1 : request.binary.size());
            binary = request.binary;
        } else if (!request.binary.isNull()) {
            binary = wire::pack(env, request.binary);
        } else {
            text = QJsonDocument(env).toJson(QJsonDocument::Compact);
        }
        QMetaObject::invokeMethod(m_host, [host = m_host, id, text, binary, via_bulk] { host->send(id, text, binary, via_bulk); },
                                  Qt::QueuedConnection);
        // The wait lasts while the worker says it works on the request: it ends when nothing
        // of it (an answer, a progress record, data on its road) came for the silence limit,
        // at the total limit when the caller set one, or when the caller stops it.
        // The request's own, the client's, or the process's, asked as each silence begins.
        const auto silence_now = [&]() -> qint64 {
            const int own = msecs.value_or(timeout_msecs.load());
            return std::max(1, own > 0 || msecs ? own : process_silence_msecs());
        };
        qint64 silence_ms = silence_now();
        qint64 silence_from = -1;
        const QDeadlineTimer total = total_msecs ? QDeadlineTimer(std::max(0, *total_msecs)) : QDeadlineTimer(QDeadlineTimer::Forever);
        const std::atomic<qint64> &road_data = via_bulk ? m_host->bulk_data_msecs : m_host->ws_data_msecs;
        const auto forget = [&] {
            std::lock_guard<std::mutex> lock(m_host->mutex);
            m_host->pending.erase(id);
        };
        // Given up: the worker ends what still runs of it (a database read on its server); the
        // answer of the cancel, like the request's own, is then not waited for.
        const auto cancel_on_worker = [&] {
            forget();
            CancelRequest cancel;
            cancel.cancel_request_id = id;
            const qint64 cancel_id = m_host->next_id++;
            // Its answer says what the worker did; the one who stopped the wait reads it.
            auto answer = std::make_shared<Pending>();
            {
                std::lock_guard<std::mutex> lock(m_host->mutex);
                m_host->pending[cancel_id] = answer;
            }
            const QJsonObject cancel_env{{QStringLiteral("request_id"), cancel_id},
                                         {QStringLiteral("worker_id"), worker_id.load()},
                                         {QStringLiteral("record"), cancel.to_json()}};
            log_worker_message("sent", cancel_env, 0);
            // On the request's own connection: the worker takes a cancel from its sender only.
            const QByteArray cancel_text =
                via_bulk ? wire::bulk_head(cancel_env, -1) : QJsonDocument(cancel_env).toJson(QJsonDocument::Compact);
            QMetaObject::invokeMethod(m_host, [host = m_host, cancel_id, cancel_text, via_bulk] {
                host->send(cancel_id, cancel_text, QByteArray(), via_bulk);
            }, Qt::QueuedConnection);
            return std::pair{cancel_id, answer};
        };
        // What the worker answered the cancel, waited for as long as a silence of it: the
        // request's own answer may come first, and the work it did was then kept by no one.
        const auto cancel_answer = [&](const std::pair<qint64, std::shared_ptr<Pending>> &cancel) {
            const auto &[cancel_id, answer] = cancel;
            QDeadlineTimer limit(std::min<qint64>(silence_ms, 10000));
            while (!limit.hasExpired() && !answer->wait(int(std::clamp<qint64>(limit.remainingTime(), 1, 100)))) {
            }
            {
                std::lock_guard<std::mutex> lock(m_host->mutex);
                m_host->pending.erase(cancel_id);
            }
            std::lock_guard<std::mutex> lock(answer->m);
            if (!answer->done)
                return QStringLiteral("the Cloud Worker did not say what it stopped within %1 seconds").arg(std::min<qint64>(silence_ms, 10000) / 1000.0);
            if (!answer->error.isEmpty())
                return answer->error;
            const QString msg =
                answer->answer.record.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("msg")).toString();
            return msg.isEmpty() ? QStringLiteral("the Cloud Worker took the cancel") : msg;
        };
        // Past the silence limit the client first reads what reached it: one that did not run
        // meanwhile (a busy or a suspended machine) finds there what the worker said, unread.
        std::shared_ptr<std::atomic<bool>> read_up;
        qint64 read_asked = 0;
        for (;;) {
            if (should_stop && should_stop()) {
                const QString said = cancel_answer(cancel_on_worker());
                throw RequestStoppedError(
                    QStringLiteral("Stopped waiting for the Cloud Worker's answer to %1; the Cloud Worker said: %2")
                        .arg(request.kind(), said));
            }
            // Before the stamps: what that reading heard is in them.
            const bool was_read = read_up && read_up->load();
            const qint64 now = now_msecs();
            const qint64 heard = std::max(p->heard_msecs.load(), road_data.load());
            if (heard != silence_from) {
                silence_from = heard;
                silence_ms = silence_now();
            }
            // Stamps in whole milliseconds: a silence one past the limit is surely the whole limit.
            const qint64 silent_left = silence_ms - (now - heard);
            if (silent_left >= 0) {
                read_up.reset();
            } else if (!total.hasExpired() && !was_read) {
                if (!read_up) {
                    read_up = std::make_shared<std::atomic<bool>>(false);
                    read_asked = now;
                    QMetaObject::invokeMethod(m_host, [host = m_host, read_up] { host->after_reading([read_up] { *read_up = true; }); },
                                              Qt::QueuedConnection);
                }
                // A client thread that reads nothing for another whole limit hears nothing more.
                if (now - read_asked <= silence_ms) {
                    if (p->wait(5))
                        break;
                    continue;
                }
            }
            if (silent_left < 0 || total.hasExpired()) {
                cancel_on_worker();
                const int limit_ms = total.hasExpired() ? *total_msecs : int(silence_ms);
                // Silent the whole wait, or past a total limit: no answer within the limit.
                if (total.hasExpired() || !p->heard_from_worker)
                    throw TimeoutError(QStringLiteral("The Cloud Worker did not answer %1 within %2 seconds")
                                           .arg(request.kind())
                                           .arg(limit_ms / 1000.0));
                throw TimeoutError(QStringLiteral("The Cloud Worker stopped saying that it works on %1: nothing of it came for %2 seconds")
                                       .arg(request.kind())
                                       .arg(limit_ms / 1000.0));
            }
            // Short slices while a stop may come, longer ones otherwise.
            qint64 slice = std::clamp<qint64>(silent_left, 1, should_stop ? 100 : 250);
            if (!total.isForever())
                slice = std::min<qint64>(slice, std::max<qint64>(1, total.remainingTime()));
            if (p->wait(int(slice)))
                break;
        }
        std::lock_guard<std::mutex> lock(p->m);
        if (p->error.isEmpty())
            return p->answer;
        if (!p->resend || attempt > 0)
            throw WebSocketError(p->error);
    }
}

void WebsClient::close()
{
    if (m_host)
        QMetaObject::invokeMethod(m_host, [host = m_host] { host->close_socket(); }, Qt::BlockingQueuedConnection);
}

} // namespace velmoracore
