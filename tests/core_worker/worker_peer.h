#pragma once

// Peers of the real velmora-worker spoken by hand (either road), and the measures the budget and
// turn tests take of the worker's process.

#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/wire.h"
#include "worker/ws_frames.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmoracore;

namespace {
// The worker's default budget for all it holds unsent or unserved, and what the measure allows
// besides it: the answer being handed to its socket, the allocator's spread.
constexpr qint64 BUDGET_MB = 256;
constexpr qint64 SPREAD_MB = 128;

inline qint64 rss_kib(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Samples a process's resident memory without running the event loop until it has not grown
// for two seconds (meanwhile calling each(), which may push what the test still has to send);
// the peak seen.
inline qint64 settled_rss_peak_kib(qint64 pid, const std::function<void()> &each = {})
{
    qint64 peak = rss_kib(pid);
    QElapsedTimer quiet, all;
    quiet.start();
    all.start();
    while (quiet.elapsed() < 2000 && all.elapsed() < 120000) {
        if (each)
            each();
        QThread::msleep(50);
        const qint64 now = rss_kib(pid);
        if (now > peak + 1024)
            quiet.restart();
        peak = std::max(peak, now);
    }
    return peak;
}

// A connection of either road spoken by hand. Until read_answers() it reads nothing: its socket
// reads ahead only a little, so the test's event loop does not read for it. What it sends goes
// out as the worker takes it.
class Peer : public QObject {
public:
    struct Answer {
        bool success = false;
        QString msg;
        qint64 entries = -1; // a listing's
        qint64 size = 0;
        QByteArray digest;
        // The bytes of answers (parts included) the peer had read when this one came.
        qint64 taken_before = 0;
    };

    // tight: the system's socket takes little of what the worker sends (its own buffers could
    // otherwise take a whole chunk of what the peer does not read).
    // receive_buffer: what the system's socket takes before the peer reads, set before it
    // connects (the window it offered once never shrinks).
    Peer(int port, const QByteArray &token, bool bulk, bool tight = false, int receive_buffer = 0) : m_bulk(bulk)
    {
        m_s.setReadBufferSize(64 * 1024);
        QElapsedTimer since;
        since.start();
        if (receive_buffer > 0) {
            // Qt sets a socket's options only once it is connected: this one is connected by hand.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(quint16(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 || !m_s.setSocketDescriptor(fd)) {
                if (fd >= 0)
                    ::close(fd);
                failure = QStringLiteral("no connection with a receive buffer of %1").arg(receive_buffer);
                return;
            }
        } else {
            m_s.connectToHost(QHostAddress::LocalHost, quint16(port));
        }
        // The connection and the handshake's answer are waited for as events, however long a
        // busy machine takes; an end of the connection ends the wait, and the limit is only
        // for a worker that never answers. On the test's thread its events go on meanwhile
        // (other peers' paced reads among them).
        const bool on_main = QThread::currentThread() == QCoreApplication::instance()->thread();
        const auto wait_until = [&](const std::function<bool()> &done, const std::function<void()> &block) {
            while (!done() && since.elapsed() < HANDSHAKE_LIMIT_MSECS) {
                if (on_main)
                    QTest::qWait(10);
                else
                    block();
            }
        };
        wait_until([this] { return m_s.state() == QAbstractSocket::ConnectedState || m_s.state() == QAbstractSocket::UnconnectedState; },
                   [this] { m_s.waitForConnected(1000); });
        if (m_s.state() != QAbstractSocket::ConnectedState) {
            failure = QStringLiteral("no connection after %1 ms: %2").arg(since.elapsed()).arg(m_s.errorString());
            return;
        }
        if (tight)
            m_s.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        const QByteArray auth = "Authorization: Bearer " + token + "\r\n";
        if (bulk)
            m_s.write(QByteArray("GET ") + wire::BULK_PATH + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + wire::BULK_PROTOCOL +
                      "\r\nConnection: Upgrade\r\n" + auth + "\r\n");
        else
            m_s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + auth + "\r\n");
        wait_until([this] { return m_s.peek(4096).contains("\r\n\r\n") || m_s.state() != QAbstractSocket::ConnectedState; },
                   [this] { m_s.waitForReadyRead(1000); });
        const QByteArray head = m_s.read(m_s.peek(4096).indexOf("\r\n\r\n") + 4);
        open = head.startsWith("HTTP/1.1 101");
        handshake_msecs = since.elapsed();
        if (!open)
            failure = QStringLiteral("no upgrade after %1 ms: %2").arg(handshake_msecs).arg(QString::fromLatin1(head.left(200)));
        connect(&m_s, &QTcpSocket::bytesWritten, this, [this] { push(); });
    }
    static constexpr qint64 HANDSHAKE_LIMIT_MSECS = 120000;
    bool open = false;
    // How long the connection and its handshake took, and why it is not open.
    qint64 handshake_msecs = -1;
    QString failure;
    std::map<qint64, Answer> answers;
    // With ask_progress its requests ask for the worker's progress records; progress counts the
    // records that named each.
    bool ask_progress = false;
    std::map<qint64, int> progress;
    // The bytes of answers read so far.
    qint64 bytes_taken = 0;
    // The most requests a progress record named.
    qint64 working_named = 0;
    // Whether it answers the worker's pings as it reads them, as every web socket client
    // library does (false: an old client that ignores them).
    bool answers_pings = true;
    // A web socket's messages go in frames of this size, as a browser's or Qt's client sends them
    // (0: one frame each). The bytes sent must outlive the sending.
    qsizetype frame_bytes = 0;

    void send(qint64 id, const QJsonObject &record, const QByteArray &binary = QByteArray(), int worker_id = -1)
    {
        QJsonObject env{{QStringLiteral("request_id"), id}, {QStringLiteral("record"), record}};
        if (ask_progress)
            env.insert(QStringLiteral("progress"), true);
        if (worker_id >= 0)
            env.insert(QStringLiteral("worker_id"), worker_id);
        if (m_bulk) {
            m_out.push_back(wire::bulk_head(env, binary.isNull() ? -1 : binary.size()));
            if (!binary.isEmpty())
                m_out.push_back(binary);
        } else if (frame_bytes > 0 && !binary.isNull()) {
            const QByteArray lead = wire::pack(env, {});
            qsizetype at = 0;
            const qsizetype total = lead.size() + binary.size();
            for (qsizetype sent = 0; sent < total;) {
                const qsizetype n = std::min(frame_bytes, total - sent);
                QByteArray head = velmora::worker::ws::frame_head(sent == 0 ? 2 : 0, n);
                if (sent + n < total)
                    head[0] = char(head[0] & 0x7F);
                head[1] = char(head[1] | 0x80);
                m_out.push_back(head + QByteArray(4, '\0') + (sent == 0 ? lead : QByteArray()));
                const qsizetype from_binary = n - (sent == 0 ? lead.size() : 0);
                m_out.push_back(QByteArray::fromRawData(binary.constData() + at, from_binary));
                at += from_binary;
                sent += n;
            }
        } else {
            const QByteArray body = binary.isNull() ? QJsonDocument(env).toJson(QJsonDocument::Compact) : wire::pack(env, {});
            // Masked with a zero key, which leaves the bytes as they are.
            QByteArray head = velmora::worker::ws::frame_head(binary.isNull() ? 1 : 2, body.size() + binary.size());
            head[1] = char(head[1] | 0x80);
            m_out.push_back(head + QByteArray(4, '\0') + body);
            if (!binary.isEmpty())
                m_out.push_back(binary);
        }
        push();
    }
    // Bytes already framed for the peer's road (many requests at once).
    void send_raw(const QByteArray &bytes)
    {
        m_out.push_back(bytes);
        push();
    }
    // Hands the socket what it still has to send, a slice at a time, while the socket holds little.
    void push()
    {
        constexpr qsizetype SLICE = 1024 * 1024;
        while (!m_out.empty() && m_s.bytesToWrite() < 4 * 1024 * 1024) {
            const QByteArray &front = m_out.front();
            const qsizetype n = std::min(SLICE, front.size() - m_out_at);
            m_s.write(front.constData() + m_out_at, n);
            m_out_at += n;
            if (m_out_at == front.size()) {
                m_out.pop_front();
                m_out_at = 0;
            }
        }
        m_s.flush();
    }
    bool closed() const { return m_s.state() != QAbstractSocket::ConnectedState; }
    // The worker closed the connection, even while what it sent lies unread (the socket then
    // sees no close).
    bool gone() const
    {
        const qintptr fd = m_s.socketDescriptor();
        pollfd p{int(fd), POLLRDHUP, 0};
        return fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
    }
    void abort() { m_s.abort(); }
    // What it holds unread.
    qint64 received() const { return m_s.bytesAvailable(); }
    bool sent_all() const { return m_out.empty() && m_s.bytesToWrite() == 0; }
    // Pushes for up to msecs, as fast as the worker reads.
    void push_for(int msecs)
    {
        QElapsedTimer t;
        t.start();
        while (!sent_all() && t.elapsed() < msecs) {
            push();
            m_s.waitForBytesWritten(5);
        }
    }

    // From now on reads every answer as it comes (with the event loop).
    void read_answers()
    {
        m_s.setReadBufferSize(0);
        m_reading = connect(&m_s, &QTcpSocket::readyRead, this, [this] { take(); });
        QMetaObject::invokeMethod(this, [this] { take(); }, Qt::QueuedConnection);
    }
    // From now on reads nothing: the socket takes a little, then the system holds the rest.
    void stop_reading()
    {
        disconnect(m_reading);
        m_s.setReadBufferSize(64 * 1024);
    }

    // From now on reads about bytes_per_sec of what comes, as a slow link does: the socket takes
    // no more than a tick's share until the tick reads it.
    void read_slowly(qint64 bytes_per_sec)
    {
        constexpr int TICK_MSECS = 50;
        m_s.setReadBufferSize(std::max<qint64>(1, bytes_per_sec * TICK_MSECS / 1000));
        m_tick = new QTimer(this);
        connect(m_tick, &QTimer::timeout, this, [this] { take(); });
        m_tick->start(TICK_MSECS);
    }
    // Reads nothing for msecs, as a client whose program is busy, then reads at its pace again
    // (with no catching up).
    void pause_reading(int msecs)
    {
        if (!m_tick)
            return;
        m_tick->stop();
        m_paused = true;
        QTimer::singleShot(msecs, this, [this] {
            m_paused = false;
            m_tick->start();
        });
    }
    bool paused() const { return m_paused; }

private:
    void answer(const QJsonObject &env, const QByteArray &bytes)
    {
        const qint64 id = env.value(QStringLiteral("request_id")).toInteger();
        if (id < 0 && env.value(QStringLiteral("working")).isArray()) {
            const QJsonArray working = env.value(QStringLiteral("working")).toArray();
            working_named = std::max<qint64>(working_named, working.size());
            for (const QJsonValue v : working)
                ++progress[v.toInteger()];
            return;
        }
        auto &hash = m_hashes.try_emplace(id, QCryptographicHash::Sha1).first->second;
        hash.addData(bytes);
        m_sizes[id] += bytes.size();
        bytes_taken += bytes.size();
        if (env.value(QStringLiteral("part")).toBool())
            return;
        const QJsonObject record = env.value(QStringLiteral("record")).toObject();
        Answer a;
        a.success = record.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool();
        a.msg = record.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("msg")).toString();
        if (record.contains(QStringLiteral("meta_list")))
            a.entries = record.value(QStringLiteral("meta_list")).toArray().size();
        a.size = m_sizes[id];
        a.digest = hash.result();
        a.taken_before = bytes_taken - bytes.size();
        answers[id] = a;
        m_hashes.erase(id);
        m_sizes.erase(id);
    }
    void take()
    {
        QString why;
        if (m_bulk) {
            m_bulk_reader.read_from(m_s, [this](const QJsonObject &env, const QByteArray &bytes, bool) { answer(env, bytes); }, why);
            return;
        }
        m_ws_reader.read_from(
            m_s,
            [this](int opcode, const QByteArray &payload) {
                QJsonObject env;
                qsizetype at = 0;
                if (opcode == velmora::worker::ws::PING && answers_pings) {
                    // Masked with a zero key, which leaves the bytes as they are.
                    QByteArray pong = velmora::worker::ws::frame_head(velmora::worker::ws::PONG, payload.size());
                    pong[1] = char(pong[1] | 0x80);
                    m_out.push_back(pong + QByteArray(4, '\0') + payload);
                    push();
                } else if (opcode == 1)
                    answer(QJsonDocument::fromJson(payload).object(), {});
                else if (opcode == 2 && wire::unpack(payload, env, at))
                    answer(env, QByteArray::fromRawData(payload.constData() + at, payload.size() - at));
            },
            why, [] { return true; });
    }

    bool m_bulk;
    QTcpSocket m_s;
    QTimer *m_tick = nullptr;
    bool m_paused = false;
    QMetaObject::Connection m_reading;
    std::deque<QByteArray> m_out;
    qsizetype m_out_at = 0;
    wire::BulkReader m_bulk_reader{qint64(1) << 34};
    velmora::worker::ws::Reader m_ws_reader{qint64(1) << 34, 1 << 20};
    std::map<qint64, QCryptographicHash> m_hashes;
    std::map<qint64, qint64> m_sizes;
};

inline QByteArray random_bytes(qint64 size, quint32 seed)
{
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(b.data()), b.size() / 4);
    return b;
}

inline QByteArray sha1(const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha1); }

// Whether a process still runs (a zombie has ended).
inline bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

inline GetFileChunkRequest chunk_of(const QString &path, qint64 offset, qint64 size)
{
    GetFileChunkRequest r;
    r.node_path = path;
    r.offset = offset;
    r.chunk_size = size;
    return r;
}

inline bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// What the worker's spools (its files with no name in its home) hold on disk, and how many there are.
inline std::pair<qint64, int> spools_on_disk(qint64 pid, const QString &home)
{
    const QByteArray in_home = QFile::encodeName(QDir(home).canonicalPath()) + '/';
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    qint64 bytes = 0;
    int files = 0;
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        char target[4096];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        if (n <= 0)
            continue;
        const QByteArray t(target, qsizetype(n));
        struct stat st {};
        if (!t.startsWith(in_home) || !t.endsWith(" (deleted)") || ::stat(link.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        bytes += qint64(st.st_blocks) * 512;
        ++files;
    }
    return {bytes, files};
}

// Keeps the peers sending and reading until every wanted answer is in or none came for
// silence_ms; the worker's highest resident size meanwhile is kept in peak.
template <typename Want>
inline void read_wanted(std::vector<std::unique_ptr<Peer>> &peers, const Want &want, qint64 pid, qint64 &peak, qint64 silence_ms)
{
    // However slow the machine, reading goes on while answers come.
    QElapsedTimer silent;
    silent.start();
    std::size_t had = 0;
    const auto all_in = [&] {
        for (const auto &[key, a] : want)
            if (!peers[key.first]->answers.count(key.second))
                return false;
        return true;
    };
    while (!all_in() && silent.elapsed() < silence_ms) {
        for (auto &p : peers)
            p->push();
        QTest::qWait(20);
        peak = std::max(peak, rss_kib(pid));
        std::size_t have = 0;
        for (const auto &p : peers)
            have += p->answers.size();
        if (have > had) {
            had = have;
            silent.restart();
        }
    }
}
} // namespace

namespace {
// Another client's heartbeat, 1 KB chunk, 1-row frame (of the worksheet of worker_id), 16 MB
// chunk, 1 MB and 16 MB uploads, each sent once the one before was answered, on a bulk road of
// its own that reads: each must come whole while the others' peers still hold what they hold,
// whatever they do (others_changed says how one no longer does: its answer done, or its
// connection closed; empty while none). Waited for until the test's limit, however busy the
// machine: what decides is the order, never a window of seconds.
inline void another_client_answered_before(int port, const QByteArray &token, const QString &home, int worker_id,
                                           const std::function<QString()> &others_changed)
{
    const QByteArray small = random_bytes(1024, 41), big = random_bytes(qint64(16) << 20, 42), mb = random_bytes(1 << 20, 43);
    const QString small_path = home + QStringLiteral("/other_small.bin"), big_path = home + QStringLiteral("/other_big.bin");
    QVERIFY(write_file(small_path, small));
    QVERIFY(write_file(big_path, big));
    Peer other(port, token, true);
    QVERIFY2(other.open, qPrintable(other.failure));
    qInfo("another client's handshake took %lld ms", other.handshake_msecs);
    other.read_answers();
    GetDFRequest one_row;
    one_row.sampling_method = QStringLiteral("TOP");
    one_row.sample_size_app = 1;
    SendFileChunkRequest up;
    up.node_path = home + QStringLiteral("/other_up.bin");
    up.transfer_id = QStringLiteral("other-up");
    up.total_size = big.size();
    up.is_last = true;
    SendFileChunkRequest up_mb = up;
    up_mb.node_path = home + QStringLiteral("/other_up_mb.bin");
    up_mb.transfer_id = QStringLiteral("other-up-mb");
    up_mb.total_size = mb.size();
    struct Ask {
        const char *what;
        QJsonObject record;
        QByteArray binary;
        qint64 size;
        QByteArray digest;
    };
    const std::vector<Ask> asks{
        {"a heartbeat", HeartBeatRequest().to_json(), {}, 0, sha1({})},
        {"a 1 KB chunk", chunk_of(small_path, 0, small.size()).to_json(), {}, small.size(), sha1(small)},
        {"a 1-row frame", one_row.to_json(), {}, -1, {}},
        {"a 16 MB chunk", chunk_of(big_path, 0, big.size()).to_json(), {}, big.size(), sha1(big)},
        {"a 1 MB upload", up_mb.to_json(), mb, 0, sha1({})},
        {"a 16 MB upload", up.to_json(), big, 0, sha1({})},
    };
    qint64 id = 100;
    for (const Ask &a : asks) {
        QElapsedTimer since;
        since.start();
        other.send(++id, a.record, a.binary, worker_id);
        while (!other.answers.count(id) && !velmora_test::near_limit()) {
            other.push();
            QTest::qWait(20);
        }
        QVERIFY2(other.answers.count(id), qPrintable(QStringLiteral("%1 was not answered in %2 ms").arg(a.what).arg(since.elapsed())));
        qInfo("%s was answered in %lld ms", a.what, (long long)since.elapsed());
        const QString changed = others_changed();
        QVERIFY2(changed.isEmpty(), qPrintable(QStringLiteral("%1 was answered only once %2").arg(a.what, changed)));
        const Peer::Answer &got = other.answers.at(id);
        QVERIFY2(got.success, a.what);
        if (a.size >= 0) {
            QCOMPARE(got.size, a.size);
            QCOMPARE(got.digest, a.digest);
        } else {
            QVERIFY2(got.size > 0, a.what);
        }
    }
    QFile back(up.node_path), back_mb(up_mb.node_path);
    QVERIFY(back.open(QIODevice::ReadOnly) && back_mb.open(QIODevice::ReadOnly));
    QCOMPARE(sha1(back.readAll()), sha1(big));
    QCOMPARE(sha1(back_mb.readAll()), sha1(mb));
}
} // namespace
