// What the real velmora-worker holds for peers that do not read, and the application's tunnel
// for a local reader that is slow.

#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/api/wire.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/data/conn_conf.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/worksheet_manager.h"
#include "support/worker_fixture.h"
#include "worker_peer.h"
#include "stream_service.h"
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
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <deque>
#include <functional>
#include <memory>

#include <csignal>

#include <unistd.h>

using namespace velmoracore;
using velmoratest::WorkerFixture;


class TstWorkerBudget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unread_answers_within_the_budget_data();
    void unread_answers_within_the_budget();
    void trickling_frames_closed();
    void request_bytes_within_the_budget_data();
    void request_bytes_within_the_budget();
    void unread_answers_time_out_for_the_others();
    void spools_bounded_and_removed();
    void stop_signal_ends_running_code_data();
    void stop_signal_ends_running_code();
    void stop_signal_ends_a_forking_tree_data();
    void stop_signal_ends_a_forking_tree();
    void tunnel_slow_reader_within_a_bound();
    void memory_returns_after_many_requests_data();
    void memory_returns_after_many_requests();
    void held_requests_within_the_bound_data();
    void held_requests_within_the_bound();
};

void TstWorkerBudget::unread_answers_within_the_budget_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("a 16 MB chunk on each of 150 bulk roads") << QStringLiteral("chunks");
    QTest::newRow("a frame on each of 40 bulk roads, and a 41st client") << QStringLiteral("bulk frames");
    QTest::newRow("a frame on each of 40 web sockets") << QStringLiteral("web frames");
    QTest::newRow("3,000 listings on one web socket") << QStringLiteral("listings");
    QTest::newRow("30 requests carrying 32 MB behind unread chunks") << QStringLiteral("carried");
}

// Peers that ask and do not read: the worker holds no more than its budget whatever the road,
// and each answer comes whole once its peer reads.
void TstWorkerBudget::unread_answers_within_the_budget()
{
    QFETCH(QString, road);
    // The peers read only after the other client's check, which a busy machine can stretch
    // past the default send time-out: their answers stay for the whole test.
    WorkerFixture w({.extra_args = {QStringLiteral("--send-timeout-secs"), QStringLiteral("600")}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QDir home(w.home());
    std::vector<std::unique_ptr<Peer>> peers;
    const auto add_peers = [&](int n, bool bulk) {
        for (int i = 0; i < n; ++i) {
            peers.push_back(std::make_unique<Peer>(w.port(), token, bulk));
            if (!peers.back()->open)
                return false;
        }
        return true;
    };
    // What each answer must be, by peer and request id.
    std::map<std::pair<size_t, qint64>, Peer::Answer> want;
    std::function<void()> after_settled;
    std::unique_ptr<WorksheetManager> wsm;

    constexpr qint64 CHUNK = qint64(16) << 20;
    const auto write_chunks_file = [&](const QString &name, int chunks) {
        QFile f(home.filePath(name));
        std::vector<QByteArray> digests;
        if (!f.open(QIODevice::WriteOnly))
            return digests;
        for (int k = 0; k < chunks; ++k) {
            const QByteArray c = random_bytes(CHUNK, quint32(k + 1));
            f.write(c);
            digests.push_back(sha1(c));
        }
        return digests;
    };
    const auto chunk_request = [&](const QString &name, int k) {
        GetFileChunkRequest r;
        r.node_path = home.filePath(name);
        r.offset = k * CHUNK;
        r.chunk_size = CHUNK;
        return r.to_json();
    };
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);

    // Sends the requests once the worker's own memory (a worksheet, a first frame) is counted.
    std::function<void()> send_all;
    if (road == QLatin1String("chunks")) {
        const std::vector<QByteArray> digests = write_chunks_file(QStringLiteral("chunks.bin"), 4);
        QVERIFY(add_peers(150, true));
        send_all = [&, digests, worker_id = worker_id] {
            for (size_t p = 0; p < peers.size(); ++p) {
                peers[p]->send(1, chunk_request(QStringLiteral("chunks.bin"), int(p % 4)), {}, worker_id);
                want[{p, 1}] = {.success = true, .size = CHUNK, .digest = digests[p % 4]};
            }
        };
    } else if (road.endsWith(QLatin1String("frames"))) {
        // Frames of about 55 MB: random text does not compress.
        const QString path = home.filePath(QStringLiteral("wide.csv"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray csv = "n,a,b\n";
            QRandomGenerator gen(17);
            for (int i = 0; i < 1500000; ++i)
                csv += QByteArray::number(i) + ',' + QByteArray::number(gen.generate64(), 16) + ',' +
                       QByteArray::number(gen.generate64(), 16) + '\n';
            f.write(csv);
        }
        wsm = std::make_unique<WorksheetManager>(w.node());
        QVERIFY(wsm->load(std::make_shared<NodeFileConnConf>(path)).success);
        GetDFRequest all;
        all.sampling_method = QStringLiteral("ALL");
        const auto whole = api_manager_glbl().get_response(wsm->webs_client, all);
        QVERIFY(whole->op_result.success);
        QVERIFY2(whole->binary.size() > (qint64(48) << 20), qPrintable(QString::number(whole->binary.size())));
        const Peer::Answer frame{.success = true, .size = whole->binary.size(), .digest = sha1(whole->binary)};
        QVERIFY(add_peers(40, road == QLatin1String("bulk frames")));
        send_all = [&, frame, all] {
            for (size_t p = 0; p < peers.size(); ++p) {
                peers[p]->send(1, all.to_json(), {}, wsm->webs_client->worker_id.load());
                want[{p, 1}] = frame;
            }
        };
        if (road == QLatin1String("bulk frames"))
            after_settled = [&] {
                // Peers that do not read hold none of the threads that answer another client.
                GetObjectStorageMetaRequest list;
                list.prefix = QString();
                try {
                    const auto got = api_manager_glbl().get_response(client, list);
                    QVERIFY2(got->op_result.success, qPrintable(got->op_result.msg.value_or(QString())));
                } catch (const VMRError &e) {
                    QFAIL(qPrintable(e.message()));
                }
            };
    } else if (road == QLatin1String("listings")) {
        // 1,000 entries with long names: a page of about 600 KB.
        QVERIFY(home.mkpath(QStringLiteral("many")));
        for (int i = 0; i < 1000; ++i) {
            QFile f(home.filePath(QStringLiteral("many/%1_%2.csv").arg(i, 4, 10, QLatin1Char('0')).arg(QString(200, QLatin1Char('n')))));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        GetObjectStorageMetaRequest list;
        list.prefix = QStringLiteral("many");
        list.max_size = 1000;
        QVERIFY(add_peers(1, false));
        send_all = [&, list, worker_id = worker_id] {
            for (qint64 id = 1; id <= 3000; ++id) {
                peers[0]->send(id, list.to_json(), {}, worker_id);
                want[{0, id}] = {.success = true, .entries = 1000, .size = 0, .digest = sha1({})};
            }
        };
    } else {
        // Two unread chunks fill the connection's own bound; the requests after them each carry
        // 32 MB (which a chunk request does not need) and wait with their bytes.
        const std::vector<QByteArray> digests = write_chunks_file(QStringLiteral("chunks.bin"), 2);
        const QByteArray carried = random_bytes(qint64(32) << 20, 99);
        QVERIFY(add_peers(1, true));
        send_all = [&, digests, carried, worker_id = worker_id] {
            for (int k = 0; k < 2; ++k) {
                peers[0]->send(1 + k, chunk_request(QStringLiteral("chunks.bin"), k), {}, worker_id);
                want[{0, 1 + k}] = {.success = true, .size = CHUNK, .digest = digests[k]};
            }
            for (int i = 0; i < 30; ++i) {
                peers[0]->send(3 + i, chunk_request(QStringLiteral("chunks.bin"), i % 2), carried, worker_id);
                want[{0, 3 + i}] = {.success = true, .size = CHUNK, .digest = digests[i % 2]};
            }
        };
    }

    // Another client's worksheet, for its frame.
    QVERIFY(write_file(home.filePath(QStringLiteral("other.csv")), "a,b\n1,x\n2,y\n"));
    WorksheetManager other_wsm(w.node());
    QVERIFY(other_wsm.load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("other.csv")))).success);

    const qint64 base = rss_kib(w.pid());
    send_all();
    qint64 peak = settled_rss_peak_kib(w.pid(), [&] {
        for (auto &p : peers)
            p->push();
        // The requests' bytes go as fast as the worker takes them.
        if (peers.size() == 1)
            peers[0]->push_for(40);
    });
    const auto grown_mb = [&] { return (peak - base) / 1024; };
    QVERIFY2(grown_mb() < BUDGET_MB + SPREAD_MB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(grown_mb())));
    // Meanwhile another client's every kind of request is answered while the unread answers fill
    // what they may, before any of them is dropped for its pace.
    another_client_answered_before(w.port(), token, home.path(), other_wsm.webs_client->worker_id.load(), [&] {
        for (size_t p = 0; p < peers.size(); ++p)
            if (peers[p]->gone())
                return QStringLiteral("connection %1 was closed").arg(p);
        return QString();
    });
    if (QTest::currentTestFailed())
        return;
    for (auto &p : peers)
        p->read_answers();
    if (road == QLatin1String("bulk frames")) {
        after_settled();
        if (QTest::currentTestFailed())
            return;
    }
    read_wanted(peers, want, w.pid(), peak, 120000);
    QVERIFY2(grown_mb() < BUDGET_MB + SPREAD_MB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(grown_mb())));
    for (const auto &[key, a] : want) {
        const auto &answers = peers[key.first]->answers;
        const auto got = answers.find(key.second);
        QVERIFY2(got != answers.end(), qPrintable(QStringLiteral("no answer %1 on connection %2").arg(key.second).arg(key.first)));
        QVERIFY(got->second.success);
        QCOMPARE(got->second.entries, a.entries);
        QCOMPARE(got->second.size, a.size);
        QCOMPARE(got->second.digest, a.digest);
    }
}

// Bulk frames that trickle a byte every half second after a first burst: each connection is
// closed once its frame arrived slower than the least rate over the frame time-out. Their bodies
// go to the spool as they come, so another peer's chunk is answered while they still trickle.
void TstWorkerBudget::trickling_frames_closed()
{
    constexpr int TIMEOUT_SECS = 10, FRAMES = 200;
    WorkerFixture w({.extra_args = {QStringLiteral("--bulk-frame-timeout-secs"), QString::number(TIMEOUT_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QString path = QDir(w.home()).filePath(QStringLiteral("chunk.bin"));
    const QByteArray chunk = random_bytes(qint64(16) << 20, 3);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(chunk);
    }
    const QByteArray burst = random_bytes(qint64(3) << 19, 4);
    std::vector<std::unique_ptr<QTcpSocket>> frames;
    for (int i = 0; i < FRAMES; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, quint16(w.port()));
        QVERIFY(s->waitForConnected(velmora_test::wait_ms()));
        s->write(QByteArray("GET ") + wire::BULK_PATH + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + wire::BULK_PROTOCOL +
                 "\r\nConnection: Upgrade\r\nAuthorization: Bearer " + token + "\r\n\r\n");
        const QJsonObject env{{QStringLiteral("request_id"), i}, {QStringLiteral("record"), HeartBeatRequest().to_json()}};
        s->write(wire::bulk_head(env, qint64(60) << 20) + burst);
        frames.push_back(std::move(s));
    }
    // The bursts are in before the clock starts.
    QElapsedTimer since;
    const auto all_written = [&] {
        for (auto &s : frames)
            if (s->bytesToWrite() > 0)
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_written(), velmora_test::wait_ms());
    since.start();
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    Peer other(w.port(), token, true);
    QVERIFY(other.open);
    GetFileChunkRequest r;
    r.node_path = path;
    r.chunk_size = chunk.size();
    other.send(1, r.to_json(), {}, worker_id);
    other.read_answers();
    qint64 answered_msecs = -1, first_closed_msecs = -1;
    const auto open_count = [&] {
        return std::count_if(frames.begin(), frames.end(), [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    while (open_count() > 0 && !velmora_test::near_limit()) {
        for (auto &s : frames)
            if (s->state() == QAbstractSocket::ConnectedState) {
                s->readAll();
                s->write("x");
            }
        QTest::qWait(500);
        if (answered_msecs < 0 && other.answers.count(1))
            answered_msecs = since.elapsed();
        if (first_closed_msecs < 0 && open_count() < FRAMES)
            first_closed_msecs = since.elapsed();
    }
    QCOMPARE(open_count(), 0);
    // Not before their rate could have been found short (the clock started as the last burst went).
    QVERIFY2(first_closed_msecs >= (TIMEOUT_SECS - 1) * 1000, qPrintable(QString::number(first_closed_msecs)));
    // The other peer did not wait for them.
    QVERIFY2(answered_msecs >= 0 && answered_msecs < first_closed_msecs,
             qPrintable(QStringLiteral("answered after %1 ms, the first frame closed after %2 ms").arg(answered_msecs).arg(first_closed_msecs)));
    QVERIFY(other.answers.at(1).success);
    QCOMPARE(other.answers.at(1).digest, sha1(chunk));
}

void TstWorkerBudget::request_bytes_within_the_budget_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("80 uploads of 60 MB") << QStringLiteral("uploads");
    QTest::newRow("40 chunk requests carrying 60 MB behind unread chunks") << QStringLiteral("carried");
    // Messages that come in parts, each part read once there is room: parts under way must not
    // hold the room that the rest of each needs.
    QTest::newRow("40 web-socket uploads of 60 MB in 512 KB frames") << QStringLiteral("web uploads");
}

// What requests bring counts before it is read, whatever they carry: past the budget the
// worker reads no connection, and every request is served once there is room again.
void TstWorkerBudget::request_bytes_within_the_budget()
{
    QFETCH(QString, road);
    constexpr qint64 BUDGET = qint64(128) << 20, CARRIED = qint64(60) << 20, CHUNK = qint64(16) << 20;
    // Answers left unread stay for the whole test.
    WorkerFixture w({.extra_args = {QStringLiteral("--unsent-budget-bytes"), QString::number(BUDGET),
                                    QStringLiteral("--send-timeout-secs"), QStringLiteral("600")}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QDir home(w.home());
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    const QByteArray carried = random_bytes(CARRIED, 7);
    std::vector<std::unique_ptr<Peer>> peers;
    std::map<std::pair<size_t, qint64>, Peer::Answer> want;
    const auto add_peer = [&, web = road == QLatin1String("web uploads")] {
        peers.push_back(std::make_unique<Peer>(w.port(), token, !web, true));
        peers.back()->frame_bytes = web ? 512 * 1024 : 0;
        return peers.back()->open;
    };
    const qint64 base = rss_kib(w.pid());
    if (road.endsWith(QLatin1String("uploads"))) {
        for (int i = 0; i < (road == QLatin1String("uploads") ? 80 : 40); ++i) {
            QVERIFY(add_peer());
            SendFileChunkRequest r;
            r.node_path = home.filePath(QStringLiteral("up.bin"));
            r.transfer_id = QStringLiteral("up-%1").arg(i);
            r.total_size = CARRIED;
            r.is_last = true;
            peers.back()->send(1, r.to_json(), carried, worker_id);
            want[{peers.size() - 1, 1}] = {.success = true, .size = 0, .digest = sha1({})};
        }
    } else {
        const QByteArray chunks = random_bytes(2 * CHUNK, 8);
        const QString path = home.filePath(QStringLiteral("chunks.bin"));
        QVERIFY(write_file(path, chunks));
        // Four peers fill the budget with chunks they do not read yet.
        for (int i = 0; i < 4; ++i) {
            QVERIFY(add_peer());
            for (int k = 0; k < 2; ++k) {
                peers.back()->send(1 + k, chunk_of(path, k * CHUNK, CHUNK).to_json(), {}, worker_id);
                want[{peers.size() - 1, 1 + k}] = {.success = true, .size = CHUNK, .digest = sha1(chunks.mid(k * CHUNK, CHUNK))};
            }
        }
        // Then requests that need no bytes come with 60 MB each.
        for (int i = 0; i < 40; ++i) {
            QVERIFY(add_peer());
            peers.back()->send(1, chunk_of(path, (i % 2) * CHUNK, CHUNK).to_json(), carried, worker_id);
            want[{peers.size() - 1, 1}] = {.success = true, .size = CHUNK, .digest = sha1(chunks.mid((i % 2) * CHUNK, CHUNK))};
        }
    }
    qint64 peak = settled_rss_peak_kib(w.pid(), [&] {
        for (auto &p : peers)
            p->push();
    });
    const auto grown_mb = [&] { return (peak - base) / 1024; };
    QVERIFY2(grown_mb() < BUDGET / (1 << 20) + SPREAD_MB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(grown_mb())));
    for (auto &p : peers)
        p->read_answers();
    read_wanted(peers, want, w.pid(), peak, 120000);
    QVERIFY2(grown_mb() < BUDGET / (1 << 20) + SPREAD_MB, qPrintable(QStringLiteral("the worker grew by %1 MB").arg(grown_mb())));
    for (const auto &[key, a] : want) {
        const auto &answers = peers[key.first]->answers;
        const auto got = answers.find(key.second);
        QVERIFY2(got != answers.end(), qPrintable(QStringLiteral("no answer %1 on connection %2").arg(key.second).arg(key.first)));
        QVERIFY(got->second.success);
        QCOMPARE(got->second.size, a.size);
        QCOMPARE(got->second.digest, a.digest);
    }
    if (road.endsWith(QLatin1String("uploads"))) {
        QFile up(home.filePath(QStringLiteral("up.bin")));
        QVERIFY(up.open(QIODevice::ReadOnly));
        QCOMPARE(sha1(up.readAll()), sha1(carried));
    }
}

// Four peers that ask for chunks and never read: each holds only its buffer, so another client's
// chunk is answered while they wait; they are closed once the send time-out's one window passed
// with their answers not taken, though the system's buffers took a first part of them.
void TstWorkerBudget::unread_answers_time_out_for_the_others()
{
    constexpr int SEND_TIMEOUT_SECS = 6;
    // Chunks of the largest size a request gets, each more than the system's socket buffers
    // take of it; a budget just short of six of them, so that five start and leave less room
    // than a chunk.
    constexpr qint64 CHUNK = qint64(16) << 20;
    WorkerFixture w({.extra_args = {QStringLiteral("--unsent-budget-bytes"), QString::number(6 * CHUNK - (1 << 20)),
                                    QStringLiteral("--send-timeout-secs"), QString::number(SEND_TIMEOUT_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QString path = QDir(w.home()).filePath(QStringLiteral("chunk.bin"));
    const QByteArray chunk = random_bytes(2 * CHUNK, 5);
    QVERIFY(write_file(path, chunk));
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    std::vector<std::unique_ptr<Peer>> unread;
    for (int i = 0; i < 4; ++i) {
        unread.push_back(std::make_unique<Peer>(w.port(), token, true));
        QVERIFY(unread.back()->open);
        for (int k = 0; k < 2; ++k)
            unread.back()->send(1 + k, chunk_of(path, k * CHUNK, CHUNK).to_json(), {}, worker_id);
    }
    QElapsedTimer asked;
    asked.start();
    // A peer that does not read cannot see its close; the worker's sockets show it.
    const auto worker_sockets = [&] {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(w.pid()));
        const QStringList all = fds.entryList(QDir::Files | QDir::System);
        return std::count_if(all.begin(), all.end(), [&](const QString &fd) {
            return QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:"));
        });
    };
    Peer other(w.port(), token, true);
    QVERIFY(other.open);
    other.send(1, chunk_of(path, CHUNK, CHUNK).to_json(), {}, worker_id);
    other.read_answers();
    QTRY_VERIFY_WITH_TIMEOUT(other.answers.count(1), velmora_test::wait_ms());
    const qint64 sockets = worker_sockets();
    QVERIFY(other.answers.at(1).success);
    QCOMPARE(other.answers.at(1).digest, sha1(chunk.mid(CHUNK, CHUNK)));
    // Answered while the unread ones still waited: their four sockets close after it.
    QTRY_VERIFY_WITH_TIMEOUT(worker_sockets() <= sockets - 4, velmora_test::wait_ms());
    const qint64 closed_msecs = asked.elapsed();
    // Not before one window.
    QVERIFY2(closed_msecs >= (SEND_TIMEOUT_SECS - 1) * 1000, qPrintable(QString::number(closed_msecs)));
    // And by the worker's own count within it and a check's interval, whatever the machine's
    // load: a window that started again when their kernel buffers took a first part would take two.
    const QStringList closes = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(client, ViewLogsRequest()))
                                   ->logs.split(QLatin1Char('\n'))
                                   .filter(QStringLiteral("were left unread for %1 s").arg(SEND_TIMEOUT_SECS));
    QCOMPARE(closes.size(), 4);
    static const QRegularExpression after(QStringLiteral("closed after (\\d+) ms$"));
    for (const QString &line : closes) {
        const QRegularExpressionMatch m = after.match(line);
        QVERIFY2(m.hasMatch() && m.captured(1).toLongLong() < 2 * SEND_TIMEOUT_SECS * 1000, qPrintable(line));
    }
    // Their answers never came whole.
    for (auto &p : unread)
        p->read_answers();
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(unread.begin(), unread.end(), [](const auto &p) { return p->closed(); }), velmora_test::wait_ms());
    for (auto &p : unread)
        QVERIFY(!p->answers.count(2));
}

// The spools' total on disk has a bound: past it the connection that holds most on disk is closed,
// and the others (a frame as large left unread, a body arriving) go on and come whole. Every
// spool goes with its connection.
void TstWorkerBudget::spools_bounded_and_removed()
{
    constexpr qint64 BOUND = qint64(64) << 20, BODY = qint64(4) << 20;
    WorkerFixture w({.extra_args = {QStringLiteral("--spool-budget-bytes"), QString::number(BOUND),
                                    QStringLiteral("--send-timeout-secs"), QStringLiteral("600"),
                                    QStringLiteral("--bulk-frame-timeout-secs"), QStringLiteral("600")}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QDir home(w.home());
    // A frame of about 48 MB: random text does not compress.
    {
        QByteArray csv = "n,a,b\n";
        QRandomGenerator gen(23);
        for (int i = 0; i < 1300000; ++i)
            csv += QByteArray::number(i) + ',' + QByteArray::number(gen.generate64(), 16) + ',' +
                   QByteArray::number(gen.generate64(), 16) + '\n';
        QVERIFY(write_file(home.filePath(QStringLiteral("wide.csv")), csv));
    }
    WorksheetManager wsm(w.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("wide.csv")))).success);
    GetDFRequest all;
    all.sampling_method = QStringLiteral("ALL");
    const auto whole = api_manager_glbl().get_response(wsm.webs_client, all);
    QVERIFY(whole->op_result.success);
    const qint64 frame = whole->binary.size();
    // One frame and the body fit the bound, two frames do not (less what the sockets take of them).
    QVERIFY2(frame + BODY < BOUND - (qint64(8) << 20) && 2 * frame > BOUND + (qint64(24) << 20), qPrintable(QString::number(frame)));
    const int worker_id = wsm.webs_client->worker_id.load();
    qint64 most_seen = 0;
    const auto on_disk = [&] {
        const qint64 now = spools_on_disk(w.pid(), w.home()).first;
        most_seen = std::max(most_seen, now);
        return now;
    };

    Peer first(w.port(), token, true, true);
    QVERIFY(first.open);
    first.send(1, all.to_json(), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(on_disk() > frame / 2, velmora_test::wait_ms());
    // A body arriving, all but its last byte, in its connection's spool.
    const QByteArray body = random_bytes(BODY, 24);
    SendFileChunkRequest up;
    up.node_path = home.filePath(QStringLiteral("up.bin"));
    up.transfer_id = QStringLiteral("up");
    up.total_size = BODY;
    up.is_last = true;
    QTcpSocket uploader;
    uploader.connectToHost(QHostAddress::LocalHost, quint16(w.port()));
    QVERIFY(uploader.waitForConnected(velmora_test::wait_ms()));
    uploader.write(QByteArray("GET ") + wire::BULK_PATH + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + wire::BULK_PROTOCOL +
                   "\r\nConnection: Upgrade\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(uploader.peek(4096).contains("\r\n\r\n"), velmora_test::wait_ms());
    uploader.read(uploader.peek(4096).indexOf("\r\n\r\n") + 4);
    const QJsonObject env{{QStringLiteral("request_id"), 1}, {QStringLiteral("worker_id"), worker_id},
                          {QStringLiteral("record"), up.to_json()}};
    uploader.write(wire::bulk_head(env, BODY) + body.left(BODY - 1));
    const qint64 before_body = on_disk();
    QTRY_VERIFY_WITH_TIMEOUT(on_disk() >= before_body + BODY - (qint64(1) << 20), velmora_test::wait_ms());
    // A second frame passes the bound: the first, which holds most, is closed. A peer that does
    // not read cannot see its close; the worker's sockets show it.
    const auto worker_sockets = [&] {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(w.pid()));
        const QStringList fd_names = fds.entryList(QDir::Files | QDir::System);
        return std::count_if(fd_names.begin(), fd_names.end(),
                             [&](const QString &fd) { return QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:")); });
    };
    Peer second(w.port(), token, true, true);
    QVERIFY(second.open);
    QTRY_VERIFY_WITH_TIMEOUT(worker_sockets() > 0, velmora_test::wait_ms());
    const auto sockets = worker_sockets();
    second.send(1, all.to_json(), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(worker_sockets() < sockets || on_disk() > BOUND + (qint64(16) << 20), velmora_test::wait_ms());
    QVERIFY2(worker_sockets() < sockets, qPrintable(QStringLiteral("%1 bytes on disk").arg(on_disk())));
    first.read_answers();
    QTRY_VERIFY_WITH_TIMEOUT(first.closed(), velmora_test::wait_ms());
    QVERIFY(!first.answers.count(1));
    // Its spool went with it, and the total never passed the bound by more than a part in hand.
    QTRY_VERIFY_WITH_TIMEOUT(on_disk() <= BOUND, velmora_test::wait_ms());
    QVERIFY2(most_seen <= BOUND + 2 * wire::PART_BYTES, qPrintable(QString::number(most_seen)));
    // The others go on whole.
    second.read_answers();
    QTRY_VERIFY_WITH_TIMEOUT(second.answers.count(1), velmora_test::wait_ms());
    QVERIFY(second.answers.at(1).success);
    QCOMPARE(second.answers.at(1).digest, sha1(whole->binary));
    uploader.write(body.right(1));
    wire::BulkReader reader(qint64(1) << 20);
    bool answered = false;
    QString why;
    const auto upload_answered = [&] {
        reader.read_from(uploader, [&](const QJsonObject &e, const QByteArray &, bool) {
            const QJsonObject result = e.value(QStringLiteral("record")).toObject().value(QStringLiteral("op_result")).toObject();
            answered = OPResult::from_json(result).success;
        }, why);
        return answered;
    };
    QTRY_VERIFY_WITH_TIMEOUT(upload_answered(), velmora_test::wait_ms());
    QFile got(up.node_path);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(sha1(got.readAll()), sha1(body));
    // A connection that ends takes its spools with it.
    Peer third(w.port(), token, true);
    QVERIFY(third.open);
    third.send(1, all.to_json(), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(spools_on_disk(w.pid(), w.home()).second > 0, velmora_test::wait_ms());
    third.abort();
    QTRY_COMPARE_WITH_TIMEOUT(spools_on_disk(w.pid(), w.home()).second, 0, velmora_test::wait_ms());
}

void TstWorkerBudget::stop_signal_ends_running_code_data()
{
    QTest::addColumn<QString>("hold");
    QTest::newRow("code that sleeps") << QStringLiteral("time.sleep(120)");
    QTest::newRow("code that loops") << QStringLiteral("while True:\n        pass");
}

// A stop signal while a code test runs (its limit the default 300 s): the worker and the
// processes below it (a child, and an orphan of one) end within the grace.
void TstWorkerBudget::stop_signal_ends_running_code()
{
    QFETCH(QString, hold);
    constexpr int GRACE_SECS = 2;
    WorkerFixture w({.extra_args = {QStringLiteral("--stop-grace-secs"), QString::number(GRACE_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QDir home(w.home());
    QVERIFY(write_file(home.filePath(QStringLiteral("small.csv")), "a,b\n1,2\n3,4\n"));
    WorksheetManager wsm(w.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("small.csv")))).success);
    const QString pids = home.filePath(QStringLiteral("pids.txt"));
    QFile::remove(pids);
    const QString code = QStringLiteral(
                             "import os, subprocess, time\n"
                             "def f(df):\n"
                             "    child = subprocess.Popen(['sleep', '600'])\n"
                             "    subprocess.run(['/bin/sh', '-c', 'sleep 600 >/dev/null 2>&1 & echo $! > %1.orphan'])\n"
                             "    with open('%1.tmp', 'w') as out:\n"
                             "        out.write('%d\\n%s' % (child.pid, open('%1.orphan').read()))\n"
                             "    os.rename('%1.tmp', '%1')\n"
                             "    %2\n"
                             "    return df\n")
                             .arg(pids, hold);
    TestCodeRequest req;
    req.sampling_method = QStringLiteral("TOP");
    req.sample_size = 2;
    req.code_block_encoded = QString::fromLatin1(code.toUtf8().toBase64());
    Peer peer(w.port(), w.node()->access_token().toUtf8(), false);
    QVERIFY(peer.open);
    peer.send(1, req.to_json(), {}, wsm.webs_client->worker_id.load());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pids), velmora_test::wait_ms());
    QFile f(pids);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const qint64 child = lines[0].toLongLong(), orphan = lines[1].toLongLong();
    QVERIFY(running(child) && running(orphan));
    const qint64 pid = w.pid();
    QElapsedTimer since;
    since.start();
    QVERIFY(::kill(pid_t(pid), SIGTERM) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(!running(pid), velmora_test::wait_ms());
    const qint64 ended_msecs = since.elapsed();
    // The code never ends by itself: only the grace ended the worker, and not before it passed.
    QVERIFY2(ended_msecs >= GRACE_SECS * 1000 - 200, qPrintable(QString::number(ended_msecs)));
    QTRY_VERIFY_WITH_TIMEOUT(!running(child) && !running(orphan), velmora_test::wait_ms());
}

namespace {
// The processes (not zombies) whose environment carries the mark.
QList<qint64> marked_processes(const QByteArray &mark)
{
    QList<qint64> found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok)
            continue;
        QFile env(proc.filePath(name + QStringLiteral("/environ")));
        if (env.open(QIODevice::ReadOnly) && env.readAll().contains(mark) && running(pid))
            found << pid;
    }
    return found;
}
} // namespace

void TstWorkerBudget::stop_signal_ends_a_forking_tree_data()
{
    QTest::addColumn<QString>("start");
    // The worker's own thread starts processes until it is stopped.
    QTest::newRow("code that keeps starting processes") << QString();
    // And so do its children, one of them in a session of its own.
    QTest::newRow("children that keep forking, one out of the session")
        << QStringLiteral("    for s in (False, True):\n"
                          "        subprocess.Popen(['/bin/sh', '-c', 'i=0; while [ $i -lt 1000 ]; do sleep 600 & i=$((i+1)); done; wait'],\n"
                          "                         env=env, start_new_session=s)\n");
}

// A stop signal while the code forks as fast as it can: no process of the worker's tree (each
// carries a mark in its environment) outlives the worker.
void TstWorkerBudget::stop_signal_ends_a_forking_tree()
{
    QFETCH(QString, start);
    constexpr int GRACE_SECS = 2;
    const QString mark_value = QString::number(QRandomGenerator::global()->generate64());
    const QByteArray mark = "VELMORA_TREE_MARK=" + mark_value.toLatin1();
    struct EndLeftovers {
        QByteArray mark;
        ~EndLeftovers()
        {
            for (const qint64 pid : marked_processes(mark))
                ::kill(pid_t(pid), SIGKILL);
        }
    } leftovers{mark + '\0'};
    WorkerFixture w({.extra_args = {QStringLiteral("--stop-grace-secs"), QString::number(GRACE_SECS)}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QDir home(w.home());
    QVERIFY(write_file(home.filePath(QStringLiteral("small.csv")), "a,b\n1,2\n3,4\n"));
    WorksheetManager wsm(w.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(home.filePath(QStringLiteral("small.csv")))).success);
    const QString forking = home.filePath(QStringLiteral("forking"));
    const QString code = QStringLiteral(
                             "import os, subprocess\n"
                             "def f(df):\n"
                             "    env = dict(os.environ)\n"
                             "    env['VELMORA_TREE_MARK'] = '%1'\n"
                             "%2"
                             "    for n in range(2000):\n"
                             "        subprocess.Popen(['sleep', '600'], env=env)\n"
                             "        if n == 20:\n"
                             "            open('%3', 'w').close()\n"
                             "    return df\n")
                             .arg(mark_value, start, forking);
    TestCodeRequest req;
    req.sampling_method = QStringLiteral("TOP");
    req.sample_size = 2;
    req.code_block_encoded = QString::fromLatin1(code.toUtf8().toBase64());
    Peer peer(w.port(), w.node()->access_token().toUtf8(), false);
    QVERIFY(peer.open);
    peer.send(1, req.to_json(), {}, wsm.webs_client->worker_id.load());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(forking), velmora_test::wait_ms());
    const qint64 pid = w.pid();
    QVERIFY(::kill(pid_t(pid), SIGTERM) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(!running(pid), velmora_test::wait_ms());
    // Those killed last may still be going down; none that was left would end by itself.
    QTRY_VERIFY2_WITH_TIMEOUT(marked_processes(leftovers.mark).isEmpty(),
                              qPrintable(QStringLiteral("%1 processes of the worker's tree were left")
                                             .arg(marked_processes(leftovers.mark).size())),
                              velmora_test::wait_ms());
}

void TstWorkerBudget::held_requests_within_the_bound_data()
{
    QTest::addColumn<bool>("progress");
    QTest::newRow("1,000,000 frames") << false;
    QTest::newRow("1,000,000 frames whose client hears of them") << true;
}

// A million frames asked behind two that the client does not read wait on disk, ids and all: the
// worker grows by little more than what it holds of them in memory, a cancel still names one of
// them (and no request never asked), and the progress records name them all.
void TstWorkerBudget::held_requests_within_the_bound()
{
    QFETCH(bool, progress);
    WorkerFixture w({.extra_args = {QStringLiteral("--send-timeout-secs"), QStringLiteral("600"), QStringLiteral("--progress-interval-ms"),
                                    QStringLiteral("500")}});
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QString csv = QDir(w.home()).filePath(QStringLiteral("frame.csv"));
    {
        QByteArray text = "id,value,name\n";
        for (int i = 0; i < 200000; ++i)
            text += QByteArray::number(i) + ',' + QByteArray::number(i * 3.25) + ",name_" + QByteArray::number(i) + '\n';
        QVERIFY(write_file(csv, text));
    }
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(csv).to_dict();
    QVERIFY(api_manager_glbl().get_op_result(client, load).success);
    Peer peer(w.port(), w.node()->access_token().toUtf8(), true, true);
    QVERIFY(peer.open);
    auto leave = qScopeGuard([&] { peer.abort(); });
    for (qint64 id = 1; id <= 2; ++id)
        peer.send(id, GetDFRequest().to_json(), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(peer.received() > 0, velmora_test::wait_ms());
    const qint64 base = settled_rss_peak_kib(w.pid());

    constexpr qint64 HELD = 1000000, FIRST = 10, BATCH = 10000;
    const QByteArray record = QJsonDocument(GetDFRequest().to_json()).toJson(QJsonDocument::Compact);
    qint64 peak = base;
    for (qint64 from = FIRST; from < FIRST + HELD; from += BATCH) {
        QByteArray batch;
        for (qint64 id = from; id < from + BATCH; ++id) {
            const QByteArray env = "{\"request_id\":" + QByteArray::number(id) + ",\"worker_id\":" + QByteArray::number(worker_id) +
                                   (progress ? ",\"progress\":true" : "") + ",\"record\":" + record + '}';
            QByteArray head(wire::BULK_HEADER_BYTES, Qt::Uninitialized);
            qToLittleEndian<qint64>(env.size(), head.data());
            qToLittleEndian<qint64>(-1, head.data() + 8);
            batch += head + env;
        }
        peer.send_raw(batch);
        while (!peer.sent_all()) {
            peer.push_for(100);
            peak = std::max(peak, rss_kib(w.pid()));
        }
    }
    // Read by the worker: they wait in its spool.
    QTRY_VERIFY_WITH_TIMEOUT(spools_on_disk(w.pid(), w.home()).first > HELD * record.size(), velmora_test::wait_ms());
    peak = std::max(peak, settled_rss_peak_kib(w.pid()));
    const qint64 grown_mb = (peak - base) / 1024;
    qInfo("the worker grew by %lld MB for %lld held requests", (long long)grown_mb, (long long)HELD);
    QVERIFY2(grown_mb < 24, qPrintable(QString::number(grown_mb)));

    // The last of them is on disk; a cancel names it, and no other connection's or unasked one.
    peer.read_answers();
    const auto cancel_of = [](qint64 target) {
        CancelRequest c;
        c.cancel_request_id = target;
        return c.to_json();
    };
    peer.send(FIRST + HELD, cancel_of(FIRST + HELD - 1), {}, worker_id);
    peer.send(FIRST + HELD + 1, cancel_of(FIRST + 5 * HELD), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(FIRST + HELD) && peer.answers.count(FIRST + HELD + 1), velmora_test::wait_ms());
    QVERIFY(peer.answers.at(FIRST + HELD).success);
    QVERIFY(!peer.answers.at(FIRST + HELD + 1).success);
    QVERIFY2(peer.answers.at(FIRST + HELD + 1).msg.contains(QStringLiteral("Nothing was cancelled")), qPrintable(peer.answers.at(FIRST + HELD + 1).msg));
    if (progress)
        QTRY_VERIFY_WITH_TIMEOUT(peer.working_named >= HELD - 1000, velmora_test::wait_ms());
}

// A service that streams 256 MB through the application's tunnel to a local reader that reads
// nothing: the tunnel stops reading from the worker, so the application holds a bounded part,
// and the reader gets every byte once it reads.
void TstWorkerBudget::tunnel_slow_reader_within_a_bound()
{
    constexpr qint64 STREAM = qint64(256) << 20;
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("sent"));
    WorkerFixture w;
    std::shared_ptr<WebsClient> client;
    const QString failed = velmoratest::start_stream_service(w, STREAM, record, client);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    TcpForwarder tunnel(worker_upgrade_road(*w.node(), QByteArray(wire::SERVICE_PATH) + "mlflow", wire::SERVICE_PROTOCOL));
    QTcpSocket local;
    local.setReadBufferSize(64 * 1024);
    local.connectToHost(QHostAddress::LocalHost, quint16(tunnel.local_port()));
    QVERIFY(local.waitForConnected(velmora_test::wait_ms()));
    const qint64 self = QCoreApplication::applicationPid();
    const qint64 base = rss_kib(self);
    local.write("GO\n");
    QVERIFY(local.waitForBytesWritten(velmora_test::wait_ms()));
    const qint64 peak = settled_rss_peak_kib(self);
    QVERIFY2(peak - base < 64 * 1024, qPrintable(QStringLiteral("the application grew by %1 MB").arg((peak - base) / 1024)));

    local.setReadBufferSize(0);
    qint64 got = 0;
    QByteArray tail;
    while (local.bytesAvailable() > 0 || (local.state() == QAbstractSocket::ConnectedState && local.waitForReadyRead(velmora_test::wait_ms()))) {
        const QByteArray part = local.readAll();
        got += part.size();
        tail = (tail + part).right(3);
    }
    QCOMPARE(got, STREAM + 3);
    QCOMPARE(tail, QByteArray("END"));
}

void TstWorkerBudget::memory_returns_after_many_requests_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("each");
    QTest::addColumn<QString>("file"); // previewed; empty: heartbeats
    QTest::newRow("previews from 8 connections") << 8 << 2500 << QStringLiteral("two_rows.csv");
    QTest::newRow("previews from 1 connection") << 1 << 5000 << QStringLiteral("two_rows.csv");
    QTest::newRow("JSON previews from 8 connections") << 8 << 2500 << QStringLiteral("two_rows.json");
    QTest::newRow("Parquet previews from 8 connections") << 8 << 2500 << QStringLiteral("two_rows.parquet");
    QTest::newRow("heartbeats from 8 connections") << 8 << 2500 << QString();
}

// Clients that send many small requests at once, each connection a few at a time: once they
// left, the worker's memory is back near what it held after a first round, however many
// requests came.
void TstWorkerBudget::memory_returns_after_many_requests()
{
    QFETCH(int, connections);
    QFETCH(int, each);
    QFETCH(QString, file);
    WorkerFixture w;
    QVERIFY2(w.start(), qPrintable(w.error()));
    const QByteArray token = w.node()->access_token().toUtf8();
    const QString path = QDir(w.home()).filePath(file);
    if (file.endsWith(QLatin1String(".csv")))
        QVERIFY(write_file(path, "a,b\n1,x\n2,y\n"));
    else if (file.endsWith(QLatin1String(".json")))
        QVERIFY(write_file(path, R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])"));
    else if (file.endsWith(QLatin1String(".parquet")))
        write_parquet(read_csv_bytes("a,b\n1,x\n2,y\n"), path);
    auto [client, worker_id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    PreviewRequest preview;
    preview.conn_conf = NodeFileConnConf(path).to_dict();
    preview.preview_rows = 10;
    const QJsonObject record = file.isEmpty() ? HeartBeatRequest().to_json() : preview.to_json();
    // Each connection keeps this many under way, until it sent n and had every answer.
    const auto round = [&](int n) {
        constexpr int AHEAD = 4;
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < connections; ++i) {
            peers.push_back(std::make_unique<Peer>(w.port(), token, false));
            QVERIFY(peers.back()->open);
            peers.back()->read_answers();
        }
        std::vector<qint64> sent(peers.size(), 0);
        for (;;) {
            std::size_t have = 0;
            bool done = true;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                Peer &p = *peers[i];
                while (sent[i] < n && sent[i] - qint64(p.answers.size()) < AHEAD)
                    p.send(++sent[i], record, {}, worker_id);
                have += p.answers.size();
                done = done && qint64(p.answers.size()) == n;
            }
            if (done)
                break;
            QVERIFY2(!velmora_test::near_limit(), qPrintable(QStringLiteral("only %1 answers by the test's limit").arg(have)));
            QTest::qWait(1);
        }
        for (const auto &p : peers)
            for (const auto &[id, a] : p->answers)
                QVERIFY2(a.success, qPrintable(a.msg));
        for (auto &p : peers)
            p->abort();
    };
    // What the first round made (threads, the reader's tables) is the base.
    round(200);
    if (QTest::currentTestFailed())
        return;
    const qint64 base = settled_rss_peak_kib(w.pid());
    round(each);
    if (QTest::currentTestFailed())
        return;
    // What the worker still holds once they went, however long it takes to give it back.
    qint64 after = rss_kib(w.pid());
    while (after - base >= 32 * 1024 && !velmora_test::near_limit()) {
        QTest::qWait(200);
        after = rss_kib(w.pid());
    }
    QVERIFY2(after - base < 32 * 1024, qPrintable(QStringLiteral("the worker holds %1 MB more than after the first round (%2 MB)")
                                                      .arg((after - base) / 1024)
                                                      .arg(base / 1024)));
}

QTEST_GUILESS_MAIN(TstWorkerBudget)
#include "tst_worker_budget.moc"
