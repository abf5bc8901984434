// No client's pace decides another's turn on the real velmora-worker: peers that read slowly or
// send slowly hold only their connection's buffer, so another client is answered while they go
// on, and many connections hold no more than the budget.

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/data/worksheet_manager.h"
#include "support/test_waits.h"
#include "support/worker_fixture.h"
#include "worker_peer.h"

#include <QDir>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>

#include <csignal>

#include <sys/resource.h>

using velmoratest::WorkerFixture;

namespace {
constexpr int SEND_TIMEOUT_SECS = 5;
// The worker's default budget and what its peak may pass it by.
constexpr qint64 ALLOWED_MB = 256 + 32;
// A pace above the least rate (32 KiB/s) that the time-outs allow: twice it, so that a window
// of the worker's reading on a busy machine, late by a second or two, still sees more.
constexpr qint64 PACE_BYTES_PER_SEC = 64 * 1024;
// A reader's pace: what its own system took before it read (about 75 KiB) is spent in the first
// window, so the worker sees it take less than it reads there; twice the least rate keeps that
// window above it.
constexpr qint64 READ_PACE_BYTES_PER_SEC = 64 * 1024;

QString bulk_head_request(const QByteArray &token)
{
    return QString::fromLatin1(QByteArray("GET ") + wire::BULK_PATH + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + wire::BULK_PROTOCOL +
                               "\r\nConnection: Upgrade\r\nAuthorization: Bearer " + token + "\r\n\r\n");
}

// A raw bulk connection whose upgrade was sent; what it reads is thrown away.
std::unique_ptr<QTcpSocket> bulk_socket(int port, const QByteArray &token)
{
    auto s = std::make_unique<QTcpSocket>();
    s->setReadBufferSize(64 * 1024);
    s->connectToHost(QHostAddress::LocalHost, quint16(port));
    s->write(bulk_head_request(token).toLatin1());
    return s;
}
// Sockets that move bytes at a pace on a thread of their own: the test thread's own work (files,
// digests, another client's blocking writes) never pauses the pace the worker sees.
class PacedSockets {
public:
    // make(i) makes socket i on the pacing thread; every 100 ms there, step(socket, done, due)
    // moves socket i's bytes from done towards due (the pace so far, at most limit) and says
    // where it got; also() runs after each round.
    using Make = std::function<std::unique_ptr<QTcpSocket>(int)>;
    using Step = std::function<qint64(int, QTcpSocket &, qint64 done, qint64 due)>;
    PacedSockets(int count, qint64 bytes_per_sec, qint64 limit, Make make, Step step, std::function<void()> also = {})
        : m_done(count), m_open(count)
    {
        for (int i = 0; i < count; ++i) {
            m_done[i] = 0;
            m_open[i] = true;
        }
        m_thread.reset(QThread::create([=, this] {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < count; ++i)
                sockets.push_back(make(i));
            QElapsedTimer pace;
            pace.start();
            QEventLoop loop;
            QTimer tick;
            tick.setInterval(100);
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                if (m_stop) {
                    loop.quit();
                    return;
                }
                // A late tick catches up: a busy machine never makes the pace slower.
                const qint64 due = std::min(limit, bytes_per_sec * pace.elapsed() / 1000);
                for (int i = 0; i < count; ++i) {
                    m_done[i] = step(i, *sockets[i], m_done[i], due);
                    m_open[i] = sockets[i]->state() == QAbstractSocket::ConnectedState;
                }
                if (also)
                    also();
            });
            tick.start();
            loop.exec();
        }));
        m_thread->start();
    }
    ~PacedSockets()
    {
        m_stop = true;
        m_thread->wait();
    }
    qint64 done(int i) const { return m_done[i]; }
    bool open(int i) const { return m_open[i]; }
    int count() const { return int(m_done.size()); }

private:
    std::vector<std::atomic<qint64>> m_done;
    std::vector<std::atomic<bool>> m_open;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<QThread> m_thread;
};
} // namespace

class TstWorkerTurns : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void slow_readers_leave_room_for_another_data();
    void slow_readers_leave_room_for_another();
    void a_worker_that_did_not_run_closes_no_reader();
    void unread_frames_leave_room_for_another_data();
    void unread_frames_leave_room_for_another();
    void slow_senders_leave_room_for_another();
    void many_connections_within_the_budget();
};

void TstWorkerTurns::slow_readers_leave_room_for_another_data()
{
    QTest::addColumn<int>("readers");
    QTest::newRow("150 slow readers") << 150;
    // Their buffers together would pass the budget.
    QTest::newRow("300 slow readers") << 300;
}

// Peers each take a 16 MB chunk at 64 KiB/s (it would take them 250 s): each holds its
// connection's buffer, none is closed, the worker holds no more than its budget, and another
// client's every kind of request is answered while they still read.
void TstWorkerTurns::slow_readers_leave_room_for_another()
{
    QFETCH(int, readers);
    rlimit lim{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &lim) == 0);
    if (lim.rlim_cur < rlim_t(3 * readers + 200)) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(3 * readers + 200));
        QVERIFY(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    }
    WorkerFixture w({.extra_args = {QStringLiteral("--send-timeout-secs"), QString::number(SEND_TIMEOUT_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QDir home(w.home());
    QVERIFY(write_file(home.filePath(QStringLiteral("other.csv")), "a,b\n1,x\n2,y\n"));
    WorksheetManager other_wsm(w.node());
    QVERIFY(other_wsm.load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("other.csv")))).success);
    const QString path = home.filePath(QStringLiteral("chunk.bin"));
    QVERIFY(write_file(path, random_bytes(qint64(16) << 20, 9)));
    const int worker_id = other_wsm.webs_client->worker_id.load();

    const int SLOW = readers;
    const qint64 base = rss_kib(w.pid());
    std::atomic<qint64> peak = base;
    const QJsonObject env{{QStringLiteral("request_id"), 1}, {QStringLiteral("worker_id"), worker_id},
                          {QStringLiteral("record"), chunk_of(path, 0, qint64(16) << 20).to_json()}};
    const int port = w.port();
    const qint64 pid = w.pid();
    PacedSockets slow(
        SLOW, READ_PACE_BYTES_PER_SEC, qint64(16) << 20,
        [&, env, port, token](int) {
            auto s = bulk_socket(port, token);
            // A small receive buffer: the pace is what the peer takes, not what the system holds for it.
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
            s->write(wire::bulk_head(env, -1));
            return s;
        },
        [](int, QTcpSocket &s, qint64 done, qint64 due) { return done < due ? done + s.read(due - done).size() : done; },
        [&peak, pid] { peak = std::max(peak.load(), rss_kib(pid)); });
    const auto all_taking = [&] {
        for (int i = 0; i < SLOW; ++i)
            if (slow.done(i) <= 64 * 1024)
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_taking(), velmora_test::wait_ms());
    // Past a window of the send time-out, at the pace.
    QTest::qWait((SEND_TIMEOUT_SECS + 1) * 1000);

    another_client_answered_before(w.port(), token, w.home(), worker_id, [&] {
        for (int i = 0; i < SLOW; ++i) {
            if (!slow.open(i))
                return QStringLiteral("slow reader %1 was closed").arg(i);
            if (slow.done(i) >= qint64(16) << 20)
                return QStringLiteral("slow reader %1 had its whole chunk").arg(i);
        }
        return QString();
    });
    if (QTest::currentTestFailed())
        return;
    // The slow ones are still served: a pace above the least rate closes none.
    for (int i = 0; i < SLOW; ++i)
        QVERIFY2(slow.open(i), qPrintable(QStringLiteral("slow reader %1 was closed").arg(i)));
    const qint64 grown_mb = (peak.load() - base) / 1024;
    qInfo("the worker grew by %lld MB for %d slow readers", (long long)grown_mb, SLOW);
    QVERIFY2(grown_mb < ALLOWED_MB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(grown_mb)));
}

// Peers that take a 16 MB chunk at 64 KiB/s stay open across a while, longer than the send
// time-out, in which the worker's process did not run (a busy machine's): what they could not
// take while it handed them nothing is not theirs to answer for. One that stops reading is
// still closed.
void TstWorkerTurns::a_worker_that_did_not_run_closes_no_reader()
{
    WorkerFixture w({.extra_args = {QStringLiteral("--send-timeout-secs"), QString::number(SEND_TIMEOUT_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    const QString path = QDir(w.home()).filePath(QStringLiteral("chunk.bin"));
    QVERIFY(write_file(path, random_bytes(qint64(16) << 20, 9)));
    const QJsonObject env{{QStringLiteral("request_id"), 1}, {QStringLiteral("worker_id"), worker_id},
                          {QStringLiteral("record"), chunk_of(path, 0, qint64(16) << 20).to_json()}};
    constexpr int READERS = 4, STOPS = READERS - 1;
    constexpr qint64 FIRST_BYTES = 64 * 1024;
    const int port = w.port();
    PacedSockets readers(
        READERS, READ_PACE_BYTES_PER_SEC, qint64(16) << 20,
        [env, port, token](int) {
            auto s = bulk_socket(port, token);
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
            s->write(wire::bulk_head(env, -1));
            return s;
        },
        [](int i, QTcpSocket &s, qint64 done, qint64 due) {
            if (i == STOPS)
                due = std::min(due, qint64(FIRST_BYTES));
            return done < due ? done + s.read(due - done).size() : done;
        });
    const auto all_taking = [&] {
        for (int i = 0; i < READERS; ++i)
            if (readers.done(i) < FIRST_BYTES)
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_taking(), velmora_test::wait_ms());
    // The worker does not run for longer than its send time-out; the readers go on meanwhile.
    QVERIFY(::kill(pid_t(w.pid()), SIGSTOP) == 0);
    QTest::qWait((SEND_TIMEOUT_SECS + 3) * 1000);
    QVERIFY(::kill(pid_t(w.pid()), SIGCONT) == 0);
    std::vector<qint64> then(READERS);
    for (int i = 0; i < READERS; ++i)
        then[i] = readers.done(i);
    // Each pacing reader takes a window of the time-out's worth more, or is closed.
    const auto decided = [&] {
        for (int i = 0; i < STOPS; ++i)
            if (readers.open(i) && readers.done(i) < then[i] + READ_PACE_BYTES_PER_SEC * (SEND_TIMEOUT_SECS + 1))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(decided(), velmora_test::wait_ms());
    for (int i = 0; i < STOPS; ++i)
        QVERIFY2(readers.open(i), qPrintable(QStringLiteral("reader %1 was closed after taking %2 bytes").arg(i).arg(readers.done(i))));
    // Its socket, unread, never sees the close: the worker's log tells it, and tells no other.
    const auto closed_unread = [&]() -> qsizetype {
        try {
            const auto logs = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(client, ViewLogsRequest()));
            return logs ? logs->logs.count(QStringLiteral("were left unread for %1 s; their connection was closed").arg(SEND_TIMEOUT_SECS)) : -1;
        } catch (const VMRError &) {
            return -1;
        }
    };
    QTRY_COMPARE_WITH_TIMEOUT(closed_unread(), 1, velmora_test::wait_ms());
}

void TstWorkerTurns::unread_frames_leave_room_for_another_data()
{
    QTest::addColumn<int>("unread");
    QTest::addColumn<bool>("bulk");
    QTest::newRow("16 bulk roads") << 16 << true;
    QTest::newRow("40 bulk roads") << 40 << true;
    QTest::newRow("40 web sockets") << 40 << false;
}

// Peers ask for frames of 2M rows of more worksheets than the encoders, and never read: the
// frames are encoded into their connections' spools a piece at a time in the encoders' turns,
// which wait for no peer, so another client's 1-row frame on either road, asked right after them,
// is made before most of them (the worker's log tells the order, whatever the machine's pace),
// and the worker holds no more than its budget.
void TstWorkerTurns::unread_frames_leave_room_for_another()
{
    QFETCH(int, unread);
    QFETCH(bool, bulk);
    constexpr int ROWS = 2000000;
    // More worksheets than the encoders (4 with the default budget).
    constexpr int ENCODERS = 4;
    constexpr int SHEETS = 2 * ENCODERS;
    WorkerFixture w;
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QDir home(w.home());
    {
        QByteArray csv = "n,a\n";
        csv.reserve(ROWS * 16);
        for (int i = 0; i < ROWS; ++i)
            csv += QByteArray::number(i) + ',' + QByteArray::number((qint64(i) * 7919) % 100003) + '\n';
        QVERIFY(write_file(home.filePath(QStringLiteral("big.csv")), csv));
    }
    std::vector<std::unique_ptr<WorksheetManager>> big;
    for (int i = 0; i < SHEETS; ++i) {
        big.push_back(std::make_unique<WorksheetManager>(w.node()));
        QVERIFY(big.back()->load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("big.csv")))).success);
    }
    QVERIFY(write_file(home.filePath(QStringLiteral("one.csv")), "a,b\n1,x\n"));
    std::vector<std::unique_ptr<WorksheetManager>> small;
    for (int i = 0; i < 2; ++i) {
        small.push_back(std::make_unique<WorksheetManager>(w.node()));
        QVERIFY(small.back()->load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("one.csv")))).success);
    }

    const qint64 base = rss_kib(w.pid());
    qint64 peak = base;
    GetDFRequest all;
    all.sampling_method = QStringLiteral("ALL");
    // The worker's log; a request that fails ends the test with its reason, never an exception
    // out of the test.
    QString log_failed;
    const auto worker_log = [&]() -> QStringList {
        try {
            const auto got = std::dynamic_pointer_cast<ViewLogsResponse>(
                small[0]->api_manager->get_response(small[0]->webs_client, ViewLogsRequest()));
            if (got)
                return got->logs.split(QLatin1Char('\n'));
            log_failed = QStringLiteral("the worker answered its log with another kind of answer");
        } catch (const VMRError &e) {
            log_failed = e.message();
        }
        return {};
    };
    const qsizetype logged_before = worker_log().size();
    QVERIFY2(log_failed.isEmpty(), qPrintable(log_failed));
    // The other client's roads are open before the frames are asked for.
    std::vector<std::unique_ptr<Peer>> others;
    for (const bool other_bulk : {true, false}) {
        others.push_back(std::make_unique<Peer>(w.port(), token, other_bulk));
        QVERIFY(others.back()->open);
        others.back()->read_answers();
    }
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < unread; ++i) {
        peers.push_back(std::make_unique<Peer>(w.port(), token, bulk));
        QVERIFY(peers.back()->open);
    }
    for (int i = 0; i < unread; ++i)
        peers[i]->send(1, all.to_json(), {}, big[i % SHEETS]->webs_client->worker_id.load());
    // The other client asks once the first of them is being sent: the worker has read them all
    // and holds every encoder with them.
    while (std::none_of(peers.begin(), peers.end(), [](const auto &p) { return p->received() > 0; }) && !velmora_test::near_limit())
        QTest::qWait(1);
    for (int i = 0; i < 2; ++i)
        others[i]->send(1, all.to_json(), {}, small[i]->webs_client->worker_id.load());
    for (int i = 0; i < 2; ++i) {
        const char *road = i == 0 ? "bulk road" : "web socket";
        while (!others[i]->answers.count(1) && !velmora_test::near_limit()) {
            QTest::qWait(20);
            peak = std::max(peak, rss_kib(w.pid()));
        }
        QVERIFY2(others[i]->answers.count(1), road);
        QVERIFY2(others[i]->answers.at(1).success, qPrintable(others[i]->answers.at(1).msg));
        QVERIFY(others[i]->answers.at(1).size > 0);
    }
    // Every frame is made, none of them in memory; the 1-row ones were done before any large one.
    const auto done_of = [&](const std::unique_ptr<WorksheetManager> &ws) {
        return QStringLiteral("worker %1 %2 done").arg(ws->webs_client->worker_id.load()).arg(GetDFRequest::KIND);
    };
    QStringList lines;
    const auto large_done = [&] {
        // The log since the frames were asked for (the loads fetched frames too).
        lines = worker_log().mid(logged_before);
        int n = 0;
        for (const auto &ws : big)
            n += int(lines.filter(done_of(ws)).size());
        return n;
    };
    int large = 0;
    QTRY_VERIFY2_WITH_TIMEOUT((large = large_done()) == unread || !log_failed.isEmpty(),
                              qPrintable(QStringLiteral("%1 of the %2 large frames were made").arg(large).arg(unread)), velmora_test::wait_ms());
    QVERIFY2(log_failed.isEmpty(), qPrintable(log_failed));
    // Encoders taken whole by the frames before it make it wait for all but the last few of them
    // (those that still hold the encoders); taken in turns, for a piece of those that hold one,
    // the ones in their last piece then done. What a busy test thread let pass before it asked
    // stays within the margin.
    for (int i = 0; i < 2; ++i) {
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const QString &l) { return l.endsWith(done_of(small[i])); });
        QVERIFY(at != lines.end());
        qsizetype before = 0;
        for (auto l = lines.begin(); l != at; ++l)
            before += std::any_of(big.begin(), big.end(), [&](const auto &ws) { return l->endsWith(done_of(ws)); });
        const char *road = i == 0 ? "bulk road" : "web socket";
        qInfo("the 1-row frame on the %s was made after %lld of the %d large ones", road, (long long)before, unread);
        QVERIFY2(before <= unread - 2 * ENCODERS, qPrintable(QStringLiteral("the 1-row frame on the %1 was made after %2 of the %3 large ones")
                                                       .arg(road).arg(before).arg(unread)));
    }
    peak = std::max(peak, settled_rss_peak_kib(w.pid()));
    const qint64 grown_mb = (peak - base) / 1024;
    const auto [spooled, spools] = spools_on_disk(w.pid(), w.home());
    qInfo("the worker grew by %lld MB for %d unread frames, with %d spools of %lld MB", (long long)grown_mb, unread, spools,
          (long long)(spooled >> 20));
    QVERIFY2(grown_mb < ALLOWED_MB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(grown_mb)));
}

// Four uploads declaring 63 MB each arrive at 64 KiB/s: their bytes go to the spool as they
// come and count nothing against the budget, so another client's 1 MB upload (and every other
// kind of request) is answered while they still trickle, and they stay open.
void TstWorkerTurns::slow_senders_leave_room_for_another()
{
    WorkerFixture w({.extra_args = {QStringLiteral("--send-timeout-secs"), QString::number(SEND_TIMEOUT_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QDir home(w.home());
    QVERIFY(write_file(home.filePath(QStringLiteral("other.csv")), "a,b\n1,x\n2,y\n"));
    WorksheetManager other_wsm(w.node());
    QVERIFY(other_wsm.load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("other.csv")))).success);
    const int worker_id = other_wsm.webs_client->worker_id.load();

    constexpr qint64 DECLARED = qint64(63) << 20;
    const QByteArray body = random_bytes(DECLARED, 11);
    std::vector<QByteArray> heads;
    for (int i = 0; i < 4; ++i) {
        SendFileChunkRequest r;
        r.node_path = home.filePath(QStringLiteral("slow_%1.bin").arg(i));
        r.transfer_id = QStringLiteral("slow-%1").arg(i);
        r.total_size = DECLARED;
        r.is_last = true;
        const QJsonObject env{{QStringLiteral("request_id"), 1}, {QStringLiteral("worker_id"), worker_id},
                              {QStringLiteral("record"), r.to_json()}};
        heads.push_back(wire::bulk_head(env, DECLARED));
    }
    const int port = w.port();
    PacedSockets trickling(
        4, PACE_BYTES_PER_SEC, DECLARED,
        [&heads, port, token](int i) {
            auto s = bulk_socket(port, token);
            s->write(heads[i]);
            return s;
        },
        [&body](int, QTcpSocket &s, qint64 done, qint64 due) {
            if (done >= due || s.bytesToWrite() > 0)
                return done;
            s.write(body.constData() + done, due - done);
            return due;
        });
    // Past a window of the frame time-out's checks, at the pace.
    QTest::qWait((SEND_TIMEOUT_SECS + 1) * 1000);

    // A 1 MB upload first, then the other kinds.
    Peer other(w.port(), token, true);
    QVERIFY(other.open);
    other.read_answers();
    const QByteArray mb = random_bytes(1 << 20, 12);
    SendFileChunkRequest up;
    up.node_path = home.filePath(QStringLiteral("other_1mb.bin"));
    up.transfer_id = QStringLiteral("other-1mb");
    up.total_size = mb.size();
    up.is_last = true;
    // What the trickling ones no longer do: each goes on for many minutes.
    const auto trickling_changed = [&] {
        for (int i = 0; i < 4; ++i) {
            if (!trickling.open(i))
                return QStringLiteral("upload %1 was closed").arg(i);
            if (trickling.done(i) >= DECLARED)
                return QStringLiteral("upload %1 was sent whole").arg(i);
        }
        return QString();
    };
    QElapsedTimer since;
    since.start();
    other.send(1, up.to_json(), mb, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(other.answers.count(1), velmora_test::wait_ms());
    qInfo("the 1 MB upload was answered in %lld ms", (long long)since.elapsed());
    const QString changed = trickling_changed();
    QVERIFY2(changed.isEmpty(), qPrintable(QStringLiteral("the 1 MB upload was answered only once ") + changed));
    QVERIFY(other.answers.at(1).success);
    QFile got(up.node_path);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(sha1(got.readAll()), sha1(mb));

    another_client_answered_before(w.port(), token, w.home(), worker_id, trickling_changed);
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < 4; ++i)
        QVERIFY2(trickling.open(i), qPrintable(QStringLiteral("upload %1 was closed").arg(i)));
}

// 2,000 connections each declaring a 60 MB upload and sending 256 KB of it: what arrived is
// spooled, each connection holds at most its read buffer, and the worker's peak stays within
// its default budget and 32 MB.
void TstWorkerTurns::many_connections_within_the_budget()
{
    constexpr int CONNECTIONS = 2000;
    // The test's sockets and the worker's (which inherits the limit), with room for the rest.
    rlimit lim{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &lim) == 0);
    if (lim.rlim_cur < rlim_t(3 * CONNECTIONS)) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(3 * CONNECTIONS));
        QVERIFY(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    }
    if (lim.rlim_cur < rlim_t(2 * CONNECTIONS + 200))
        QSKIP("the system allows too few open files");
    WorkerFixture w;
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    const QByteArray part = random_bytes(256 * 1024, 13);
    const qint64 base = rss_kib(w.pid());
    std::vector<std::unique_ptr<QTcpSocket>> conns;
    for (int i = 0; i < CONNECTIONS; ++i) {
        SendFileChunkRequest r;
        r.node_path = QDir(w.home()).filePath(QStringLiteral("many_%1.bin").arg(i));
        r.transfer_id = QStringLiteral("many-%1").arg(i);
        r.total_size = qint64(60) << 20;
        r.is_last = true;
        const QJsonObject env{{QStringLiteral("request_id"), 1}, {QStringLiteral("worker_id"), worker_id},
                              {QStringLiteral("record"), r.to_json()}};
        conns.push_back(bulk_socket(w.port(), token));
        conns.back()->write(wire::bulk_head(env, r.total_size) + part);
        if (i % 100 == 99)
            QTest::qWait(10);
    }
    const auto all_sent = [&] {
        return std::all_of(conns.begin(), conns.end(), [](const auto &s) { return s->bytesToWrite() == 0; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_sent(), velmora_test::wait_ms());
    // The connections reached the worker and their bytes were read: a socket and a spool each
    // (most of them; the peak is taken while they are there).
    const auto open_files = [&] { return QDir(QStringLiteral("/proc/%1/fd").arg(w.pid())).entryList(QDir::Files | QDir::System).size(); };
    qsizetype files = 0;
    qint64 waited_peak = base;
    const auto look = [&] {
        files = std::max(files, open_files());
        waited_peak = std::max(waited_peak, rss_kib(w.pid()));
        return files >= CONNECTIONS * 3 / 2;
    };
    // A busy machine's worker takes them in late: wait for them, then for its memory to settle.
    QTRY_VERIFY2_WITH_TIMEOUT(look(), qPrintable(QStringLiteral("the worker held %1 files").arg(files)), velmora_test::wait_ms());
    const qint64 peak = std::max(waited_peak, settled_rss_peak_kib(w.pid(), [&] {
                                     QCoreApplication::processEvents();
                                     files = std::max(files, open_files());
                                 }));
    const qint64 grown_mb = (peak - base) / 1024;
    qInfo("the worker grew by %lld MB for %d connections", (long long)grown_mb, CONNECTIONS);
    QVERIFY2(grown_mb < ALLOWED_MB, qPrintable(QStringLiteral("the worker grew by %1 MB for %2 connections").arg(grown_mb).arg(CONNECTIONS)));
    // And it still answers.
    const OPResult hb = api_manager_glbl().get_op_result(client, HeartBeatRequest());
    QVERIFY2(hb.success, qPrintable(hb.msg.value_or(QString())));
}

QTEST_GUILESS_MAIN(TstWorkerTurns)
#include "tst_worker_turns.moc"
