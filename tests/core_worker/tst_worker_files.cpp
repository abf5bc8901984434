// Files and storage on the real velmora-worker: listings, transfers, scripts, previews.

#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_budget.h"
#include "core/data/step.h"
#include "support/peer_missing.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <cmath>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QLocale>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QUuid>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <optional>

using namespace velmoracore;
using velmoratest::WorkerFixture;

namespace {
void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray random_bytes(qsizetype n)
{
    QByteArray b(n, '\0');
    QRandomGenerator gen(7);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(gen.bounded(256));
    return b;
}

template <class R>
std::shared_ptr<R> ask(const WebsClientPtr &client, const APIRequest &req)
{
    return std::dynamic_pointer_cast<R>(api_manager_glbl().get_response(client, req, 60000));
}
} // namespace

class TstWorkerFiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void listing_pages_to_the_end();
    void small_parquet_files_that_expand_refused_within_the_budget();
    void a_read_near_its_room_takes_its_time_or_is_refused_at_once();
    void large_file_both_ways_with_progress_data();
    void large_file_both_ways_with_progress();
    void dropped_send_leaves_no_file_data();
    void dropped_send_leaves_no_file();
    void broken_transfer_keeps_earlier_file();
    void later_declarations_must_agree_data();
    void later_declarations_must_agree();
    void transfer_id_in_use_refused();
    void a_home_serves_one_worker();
    void a_home_moved_away_ends_its_worker_data();
    void a_home_moved_away_ends_its_worker();
    void download_broken_off_keeps_local_file();
    void script_output_and_sudo_refused();
    void folders_keys_and_status();
    void previews();
    void system_figures();
    void exports_to_files();
    void key_folder_kept_with_the_home_at_the_users_home();

private:
    // A client of this test's worker (bulk road) or of a worker over the same home that offers
    // none (web socket only); its worker lives as long as the test.
    WebsClientPtr client_by(bool bulk_road, std::unique_ptr<WorkerFixture> &older);
    WorkerFixture m_worker;
    WebsClientPtr m_client;
    QString m_home;
};

void TstWorkerFiles::initTestCase()
{
    QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    m_client = client;
    m_home = QDir(m_worker.home()).canonicalPath();
}

void TstWorkerFiles::listing_pages_to_the_end()
{
    QDir(m_home).mkpath(QStringLiteral("many"));
    for (int i = 0; i < 2500; ++i)
        write_file(QStringLiteral("%1/many/f%2.txt").arg(m_home).arg(i, 5, 10, QLatin1Char('0')), "x");
    QStringList names;
    std::optional<QString> token;
    int pages = 0;
    do {
        GetObjectStorageMetaRequest req;
        req.prefix = QStringLiteral("many");
        req.max_size = 1000;
        req.starting_token = token;
        auto page = ask<GetObjectStorageMetaResponse>(m_client, req);
        QVERIFY(page && page->op_result.success);
        QVERIFY(page->meta_list.size() <= 1000);
        for (const auto &m : page->meta_list)
            names << m.name;
        QCOMPARE(page->is_truncated, bool(page->next_token));
        token = page->next_token;
        ++pages;
    } while (token && pages < 10);
    QCOMPARE(pages, 3);
    QCOMPARE(names.size(), 2500);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 2500);
    QCOMPARE(names.first(), QStringLiteral("f00000.txt"));
    QCOMPARE(names.last(), QStringLiteral("f02499.txt"));
}

WebsClientPtr TstWorkerFiles::client_by(bool bulk_road, std::unique_ptr<WorkerFixture> &older)
{
    if (bulk_road) {
        // A record of its own: a broken connection flushes its record's pool, not m_client's.
        auto node = std::make_shared<CloudNode>(*m_worker.node());
        node->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        return std::get<0>(api_manager_glbl().create_worker(node));
    }
    older = std::make_unique<WorkerFixture>(velmoratest::WorkerFixtureOptions{.extra_args = {QStringLiteral("--no-bulk-road")}});
    if (!older->start())
        return nullptr;
    return std::get<0>(api_manager_glbl().create_worker(older->node()));
}

void TstWorkerFiles::large_file_both_ways_with_progress_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::addColumn<qint64>("size");
    constexpr qint64 part = 256 * 1024;
    QTest::newRow("bulk road, 5 parts and a short one") << true << 5 * part + 1234;
    QTest::newRow("bulk road, 3 whole parts") << true << 3 * part;
    QTest::newRow("bulk road, one byte short of 2 parts") << true << 2 * part - 1;
    QTest::newRow("bulk road, empty file") << true << qint64(0);
    QTest::newRow("web socket, 5 parts and a short one") << false << 5 * part + 1234;
}

void TstWorkerFiles::large_file_both_ways_with_progress()
{
    QFETCH(bool, bulk_road);
    QFETCH(qint64, size);
    std::unique_ptr<WorkerFixture> older;
    const WebsClientPtr client = client_by(bulk_road, older);
    // A worker without the bulk road has a home of its own.
    const QString home = older ? QDir(older->home()).canonicalPath() : m_home;
    QVERIFY(client);
    QCOMPARE(client->uses_bulk_road(), bulk_road);
    APIManager &api = api_manager_glbl();
    const qint64 saved_chunk = api.chunk_size;
    api.chunk_size = 256 * 1024;
    const auto restore = qScopeGuard([&] { api.chunk_size = saved_chunk; });
    QTemporaryDir local;
    const QByteArray bytes = random_bytes(size);
    write_file(local.filePath(QStringLiteral("big.bin")), bytes);
    const qint64 parts = std::max<qint64>(1, (size + api.chunk_size - 1) / api.chunk_size);
    QDir(home + QStringLiteral("/up")).removeRecursively();

    // Progress comes from the transfer's threads, one call at a time.
    QList<qint64> sent;
    QSet<qint64> totals;
    const OPResult up = api.upload_file(local.filePath(QStringLiteral("big.bin")), QStringLiteral("up/big.bin"), client,
                                        [&](qint64 done, qint64 total) {
                                            totals << total;
                                            sent << done;
                                        });
    QCOMPARE(totals, QSet<qint64>{qint64(bytes.size())});
    QVERIFY2(up.success, qPrintable(up.msg.value_or(QString())));
    QCOMPARE(sent.size(), parts);
    QVERIFY(std::is_sorted(sent.begin(), sent.end()));
    QCOMPARE(sent.last(), qint64(bytes.size()));
    QCOMPARE(read_file(home + QStringLiteral("/up/big.bin")), bytes);
    QVERIFY(QDir(home + QStringLiteral("/up")).entryList(QDir::Hidden | QDir::Files).size() == 1); // no part file left

    QList<qint64> got;
    const OPResult down = api.download_files({.node_path_list = {home + QStringLiteral("/up")},
                                              .client_dir_path = local.filePath(QStringLiteral("back")),
                                              .node_path_to_cut = home,
                                              .recursive = true,
                                              .webs_client = client,
                                              .progress = [&](qint64 done, qint64) { got << done; }});
    QVERIFY2(down.success, qPrintable(down.msg.value_or(QString())));
    QCOMPARE(QFileInfo(local.filePath(QStringLiteral("back/up/big.bin"))).size(), size);
    QCOMPARE(read_file(local.filePath(QStringLiteral("back/up/big.bin"))), bytes);
    QVERIFY(got.size() >= parts);
    QCOMPARE(got.last(), qint64(bytes.size()));
    QCOMPARE(client->uses_bulk_road(), bulk_road); // the road stayed open throughout
}

void TstWorkerFiles::dropped_send_leaves_no_file_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::newRow("bulk road") << true;
    QTest::newRow("web socket") << false;
}

void TstWorkerFiles::dropped_send_leaves_no_file()
{
    QFETCH(bool, bulk_road);
    std::unique_ptr<WorkerFixture> older;
    const WebsClientPtr client = client_by(bulk_road, older);
    // A worker without the bulk road has a home of its own.
    const QString home = older ? QDir(older->home()).canonicalPath() : m_home;
    QVERIFY(client);
    const QString target = home + QStringLiteral("/dropped/data.bin");
    write_file(target, "earlier");
    QTemporaryDir local;
    write_file(local.filePath(QStringLiteral("data.bin")), random_bytes(64 * 1024 * 8 + 17));
    APIManager &api = api_manager_glbl();
    const qint64 saved_chunk = api.chunk_size;
    api.chunk_size = 64 * 1024;
    const auto restore = qScopeGuard([&] { api.chunk_size = saved_chunk; });
    // The connection drops once the first chunk (which makes the worker's part file) is in.
    bool part_seen = false;
    std::atomic<int> reports{0};
    const OPResult r = api.upload_file(local.filePath(QStringLiteral("data.bin")), QStringLiteral("dropped/data.bin"), client,
                                       [&](qint64, qint64) {
                                           if (reports++ > 0)
                                               return;
                                           part_seen = !QDir(home + QStringLiteral("/dropped"))
                                                            .entryList({QStringLiteral(".data.bin.vmrpart-*")}, QDir::Hidden | QDir::Files)
                                                            .isEmpty();
                                           client->close();
                                       });
    QVERIFY(part_seen);
    QVERIFY(!r.success);
    QVERIFY2(APIManager::is_webs_error(r), qPrintable(r.details.value_or(QString())));
    QCOMPARE(read_file(target), QByteArray("earlier"));
    // The worker gives the transfer up when it sees the connection close.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(home + QStringLiteral("/dropped")).entryList(QDir::Hidden | QDir::Files) == QStringList{QStringLiteral("data.bin")},
                             velmora_test::wait_ms());
    QCOMPARE(read_file(target), QByteArray("earlier"));
}

void TstWorkerFiles::broken_transfer_keeps_earlier_file()
{
    write_file(m_home + QStringLiteral("/keep.csv"), "good,file\n");
    SendFileChunkRequest first;
    first.node_path = QStringLiteral("keep.csv");
    first.transfer_id = QStringLiteral("t-1");
    first.total_size = 100;
    first.binary = QByteArray("half");
    QVERIFY(api_manager_glbl().get_op_result(m_client, first).success);
    QCOMPARE(read_file(m_home + QStringLiteral("/keep.csv")), QByteArray("good,file\n"));

    // A chunk that does not follow the last one ends the transfer; the file stays.
    SendFileChunkRequest gap = first;
    gap.offset = 50;
    gap.is_last = true;
    const OPResult r = api_manager_glbl().get_op_result(m_client, gap);
    QVERIFY(!r.success);
    QCOMPARE(read_file(m_home + QStringLiteral("/keep.csv")), QByteArray("good,file\n"));
    // A last chunk that leaves the file short is refused too.
    SendFileChunkRequest short_last = first;
    short_last.transfer_id = QStringLiteral("t-2");
    short_last.is_last = true;
    QVERIFY(!api_manager_glbl().get_op_result(m_client, short_last).success);
    QCOMPARE(read_file(m_home + QStringLiteral("/keep.csv")), QByteArray("good,file\n"));
    const QStringList left = QDir(m_home).entryList({QStringLiteral(".keep.csv.vmrpart-*")}, QDir::Hidden | QDir::Files);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
}

// A transfer id is one upload's while it lasts: another connection's chunks under it, a first
// chunk again and bytes it already has are refused, and the upload told "File received" is the
// one whose bytes are on disk, whatever the other connection does (its close included).
void TstWorkerFiles::transfer_id_in_use_refused()
{
    auto node = std::make_shared<CloudNode>(*m_worker.node());
    node->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const WebsClientPtr other = std::get<0>(api_manager_glbl().create_worker(node));
    QVERIFY(other);
    const QString target = m_home + QStringLiteral("/twice/one.bin");
    QFile::remove(target);
    const auto chunk = [&](const WebsClientPtr &via, qint64 offset, const QByteArray &bytes, bool last) {
        SendFileChunkRequest c;
        c.node_path = QStringLiteral("twice/one.bin");
        c.transfer_id = QStringLiteral("shared-id-1");
        c.offset = offset;
        c.total_size = 12;
        c.is_last = last;
        c.binary = bytes;
        return api_manager_glbl().get_op_result(via, c);
    };
    QVERIFY(chunk(m_client, 0, "AAAA", false).success);
    struct Try {
        const char *name;
        bool other_connection;
        qint64 offset;
        QByteArray bytes;
        bool last;
    };
    const QList<Try> tries = {
        {"another connection's first chunk", true, 0, "BBBB", false},
        {"another connection's next chunk", true, 4, "BBBB", false},
        {"another connection's last chunk", true, 8, "BBBB", true},
        {"a first chunk again", false, 0, "CCCC", false},
        {"bytes it already has", false, 2, "CCCC", false},
    };
    for (const Try &t : tries) {
        const OPResult r = chunk(t.other_connection ? other : m_client, t.offset, t.bytes, t.last);
        QVERIFY2(!r.success, t.name);
        QVERIFY2(r.msg.value_or(QString()).contains(QLatin1String("The transfer id shared-id-1 is in use by an upload under way")),
                 qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(t.name), r.msg.value_or(QString()))));
    }
    other->close();
    QVERIFY(chunk(m_client, 4, "AAAA", false).success);
    const OPResult last = chunk(m_client, 8, "AAAA", true);
    QVERIFY2(last.success, qPrintable(last.msg.value_or(QString())));
    QCOMPARE(last.msg.value_or(QString()), QStringLiteral("File received"));
    QCOMPARE(read_file(target), QByteArray("AAAAAAAAAAAA"));
}

// A second worker on a running worker's home ends at its start, naming the home and the worker
// that holds it, and the first goes on as before: an upload it had begun ends with its own
// bytes. A worker killed frees its home at once for the next.
void TstWorkerFiles::a_home_serves_one_worker()
{
    const QString target = m_home + QStringLiteral("/held/one.bin");
    QFile::remove(target);
    const auto chunk = [&](const WebsClientPtr &via, qint64 offset, const QByteArray &bytes, bool last) {
        SendFileChunkRequest c;
        c.node_path = QStringLiteral("held/one.bin");
        c.transfer_id = QStringLiteral("held-id-1");
        c.offset = offset;
        c.total_size = 8;
        c.is_last = last;
        c.binary = bytes;
        return api_manager_glbl().get_op_result(via, c);
    };
    QVERIFY(chunk(m_client, 0, "AAAA", false).success);
    const QString link = QDir::homePath() + QStringLiteral("/link-to-home");
    QFile::remove(link);
    QVERIFY(QFile::link(m_home, link));
    // The same folder however it is named.
    for (const QString &home : {m_worker.home(), m_home + QStringLiteral("/./"), link}) {
        velmoratest::WorkerFixtureOptions opts;
        opts.home = home;
        opts.keep_errors = true;
        WorkerFixture second(opts);
        QVERIFY2(!second.start(), qPrintable(home));
        const QString said = second.errors();
        QVERIFY2(said.contains(QStringLiteral("--home %1 is held by another Cloud Worker (process %2, listening on 127.0.0.1:%3)")
                                   .arg(home)
                                   .arg(m_worker.pid())
                                   .arg(m_worker.port())),
                 qPrintable(said));
        QVERIFY2(said.endsWith(QStringLiteral("(exit code 2)")), qPrintable(said));
    }
    const OPResult last = chunk(m_client, 4, "AAAA", true);
    QVERIFY2(last.success, qPrintable(last.msg.value_or(QString())));
    QCOMPARE(last.msg.value_or(QString()), QStringLiteral("File received"));
    QCOMPARE(read_file(target), QByteArray("AAAAAAAA"));

    velmoratest::WorkerFixtureOptions own;
    own.home = QDir::homePath() + QStringLiteral("/killed-home");
    WorkerFixture killed(own), next(own);
    QVERIFY2(killed.start(), qPrintable(killed.error()));
    killed.kill_now();
    QVERIFY2(next.start(), qPrintable(next.error()));
}

void TstWorkerFiles::a_home_moved_away_ends_its_worker_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("renamed, a new folder at its path") << QStringLiteral("rename");
    QTest::newRow("renamed and removed, a new folder at its path") << QStringLiteral("remove");
    QTest::newRow("the folder above renamed, a new one at its path") << QStringLiteral("parent");
    QTest::newRow("renamed, a link at its path to another folder") << QStringLiteral("link");
}

// The lock is on the folder, the worker's writes go by its path: once the path names another
// folder (the home renamed or removed, a folder above it renamed, a link put in its place),
// the worker ends with its reason instead of writing there, and answers nothing after the
// move as done. A second worker started on the path then serves the new folder alone, and
// what the first received stays in the folder it locked.
void TstWorkerFiles::a_home_moved_away_ends_its_worker()
{
    QFETCH(QString, how);
    const QString base = QDir::homePath() + QStringLiteral("/moved-") + how;
    QVERIFY(QDir(base).removeRecursively());
    const QString parent = base + QStringLiteral("/above");
    const QString home = parent + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home));
    velmoratest::WorkerFixtureOptions opts;
    opts.home = home;
    opts.keep_errors = true;
    WorkerFixture first(opts);
    QVERIFY2(first.start(), qPrintable(first.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(first.node());
    QVERIFY(made.success);
    const auto upload = [](const WebsClientPtr &via, const QString &transfer, const QByteArray &bytes) {
        SendFileChunkRequest c;
        c.node_path = QStringLiteral("upload.bin");
        c.transfer_id = transfer;
        c.total_size = bytes.size();
        c.is_last = true;
        c.binary = bytes;
        return api_manager_glbl().get_op_result(via, c);
    };
    const OPResult received = upload(client, QStringLiteral("moved-1"), "FIRST");
    QVERIFY2(received.success, qPrintable(received.msg.value_or(QString())));
    QCOMPARE(received.msg.value_or(QString()), QStringLiteral("File received"));

    // Where the folder the first worker locked is after the move (empty: removed).
    QString kept;
    const QString elsewhere = base + QStringLiteral("/elsewhere");
    if (how == QLatin1String("parent")) {
        QVERIFY(QDir().rename(parent, base + QStringLiteral("/above-old")));
        kept = base + QStringLiteral("/above-old/home");
        QVERIFY(QDir().mkpath(home));
    } else {
        kept = parent + QStringLiteral("/home-old");
        QVERIFY(QDir().rename(home, kept));
        if (how == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(elsewhere));
            QVERIFY(QFile::link(elsewhere, home));
        } else {
            QVERIFY(QDir().mkpath(home));
        }
        if (how == QLatin1String("remove")) {
            QVERIFY(QDir(kept).removeRecursively());
            kept.clear();
        }
    }
    // Asked after the move, the first worker does nothing there (it refuses, or has ended).
    const OPResult late = upload(client, QStringLiteral("moved-2"), "LATE!");
    QVERIFY2(!late.success, qPrintable(late.msg.value_or(QString())));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/upload.bin")));
    QTRY_VERIFY2_WITH_TIMEOUT(first.errors().contains(QLatin1String(" (exit code ")), qPrintable(first.errors()),
                              velmora_test::wait_ms());
    const QString said = first.errors();
    QVERIFY2(said.contains(QStringLiteral("--home %1 is no longer the folder this worker locked at its start").arg(home)),
             qPrintable(said));
    QVERIFY2(said.endsWith(QLatin1String("(exit code 1)")), qPrintable(said));
    client->close();

    WorkerFixture second(opts);
    QVERIFY2(second.start(), qPrintable(second.error()));
    auto [client2, id2, made2] = api_manager_glbl().create_worker(second.node());
    QVERIFY(made2.success);
    const OPResult again = upload(client2, QStringLiteral("moved-3"), "SECOND");
    QVERIFY2(again.success, qPrintable(again.msg.value_or(QString())));
    client2->close();
    QCOMPARE(read_file(home + QStringLiteral("/upload.bin")), QByteArray("SECOND"));
    if (!kept.isEmpty())
        QCOMPARE(read_file(kept + QStringLiteral("/upload.bin")), QByteArray("FIRST"));
    if (how == QLatin1String("link"))
        QCOMPARE(read_file(elsewhere + QStringLiteral("/upload.bin")), QByteArray("SECOND"));
}

void TstWorkerFiles::later_declarations_must_agree_data()
{
    QTest::addColumn<bool>("bulk_road");
    QTest::newRow("bulk road") << true;
    QTest::newRow("web socket") << false;
}

// A transfer is the file and size its first chunk declared, within the free space: a later
// chunk that declares another size (the 1 TiB sparse file), another file, or a first chunk
// that the free space left by other transfers cannot hold, ends it with the reason.
void TstWorkerFiles::later_declarations_must_agree()
{
    QFETCH(bool, bulk_road);
    std::unique_ptr<WorkerFixture> older;
    const WebsClientPtr client = client_by(bulk_road, older);
    // A worker without the bulk road has a home of its own.
    const QString home = older ? QDir(older->home()).canonicalPath() : m_home;
    QVERIFY(client);
    QCOMPARE(client->uses_bulk_road(), bulk_road);
    const QString dir = home + QStringLiteral("/declared");
    QVERIFY(QDir(dir).removeRecursively());
    QVERIFY(QDir().mkpath(dir));
    const auto chunk = [&](const QString &id, const QString &path, qint64 offset, qint64 total, const QByteArray &bytes,
                           bool last = false) {
        SendFileChunkRequest c;
        c.node_path = path;
        c.transfer_id = id;
        c.offset = offset;
        c.total_size = total;
        c.is_last = last;
        c.binary = bytes;
        return api_manager_glbl().get_op_result(client, c);
    };
    const qint64 tib = qint64(1) << 40;
    struct Case {
        const char *name;
        qint64 offset, total;
        QString path;
        const char *reason;
    };
    const QList<Case> cases = {
        {"grown to 1 TiB", tib, tib + 1, "declared/a.bin", "declares 1099511627777 bytes where its first chunk declared 10"},
        {"grown, last chunk", 9, 11, "declared/a.bin", "declares 11 bytes where its first chunk declared 10"},
        {"shrunk", 5, 6, "declared/a.bin", "declares 6 bytes where its first chunk declared 10"},
        {"another file", 5, 10, "declared/b.bin", "names another file"},
    };
    for (const Case &c : cases) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QVERIFY(chunk(id, "declared/a.bin", 0, 10, "01234").success);
        const OPResult r = chunk(id, c.path, c.offset, c.total, "x", c.offset + 1 == c.total);
        QVERIFY2(!r.success, c.name);
        QVERIFY2(r.msg.value_or(QString()).contains(QLatin1String(c.reason)), qPrintable(r.msg.value_or(QString())));
        // The transfer is over: its part file is gone and its rest is refused.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList());
        const OPResult rest = chunk(id, "declared/a.bin", 5, 10, "56789", true);
        QVERIFY2(!rest.success, c.name);
        QVERIFY(!rest.msg.value_or(QString()).contains("File received"));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
    // A chunk of a transfer whose first chunk never came.
    QVERIFY(!chunk(QStringLiteral("never-started"), "declared/a.bin", tib, tib + 1, "x", true).success);
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList());

    // Two transfers each declaring most of the free space: the second does not fit beside the
    // first, which stays open and completes.
    const qint64 free_now = QStorageInfo(home).bytesAvailable();
    const qint64 most = free_now / 10 * 6;
    const QString first = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVERIFY(chunk(first, "declared/big.bin", 0, most, "abc").success);
    const OPResult second = chunk(QUuid::createUuid().toString(QUuid::WithoutBraces), "declared/other.bin", 0, most, "abc");
    QVERIFY(!second.success);
    QVERIFY2(second.msg.value_or(QString()).contains("does not fit"), qPrintable(second.msg.value_or(QString())));
    QVERIFY(!chunk(first, "declared/big.bin", 3, most + 3, "d").success); // and it cannot grow either
    QVERIFY(!QFileInfo::exists(dir + "/other.bin"));

    // A well-declared transfer still arrives whole.
    const QString good = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVERIFY(chunk(good, "declared/a.bin", 0, 10, "01234").success);
    const OPResult done = chunk(good, "declared/a.bin", 5, 10, "56789", true);
    QVERIFY2(done.success, qPrintable(done.msg.value_or(QString())));
    QCOMPARE(read_file(dir + "/a.bin"), QByteArray("0123456789"));
}

void TstWorkerFiles::download_broken_off_keeps_local_file()
{
    // A home of its own: a home serves one worker.
    WorkerFixture slow({.hold_answers_msecs = 200, .home = QDir::homePath() + QStringLiteral("/slow-home")});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    const QString home = QDir(slow.home()).canonicalPath();
    auto [client, id, made] = api_manager_glbl().create_worker(slow.node());
    QVERIFY(made.success);
    write_file(home + QStringLiteral("/dl/data.bin"), random_bytes(64 * 1024 * 8));
    QTemporaryDir local;
    write_file(local.filePath(QStringLiteral("dl/data.bin")), "earlier");
    APIManager &api = api_manager_glbl();
    const qint64 saved_chunk = api.chunk_size;
    api.chunk_size = 64 * 1024;
    std::atomic<bool> killed{false};
    const OPResult r = api.download_files({.node_path_list = {home + QStringLiteral("/dl/data.bin")},
                                           .client_dir_path = local.path(),
                                           .node_path_to_cut = home,
                                           .webs_client = client,
                                           .progress = [&](qint64, qint64) {
                                               if (!killed.exchange(true))
                                                   ::kill(pid_t(slow.pid()), SIGKILL);
                                           }});
    api.chunk_size = saved_chunk;
    QVERIFY(killed);
    QVERIFY(!r.success);
    QVERIFY(APIManager::is_webs_error(r));
    QCOMPARE(read_file(local.filePath(QStringLiteral("dl/data.bin"))), QByteArray("earlier"));
    QCOMPARE(QDir(local.filePath(QStringLiteral("dl"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TstWorkerFiles::script_output_and_sudo_refused()
{
    write_file(m_home + QStringLiteral("/scripts/hello.sh"), "echo \"out $(basename \"$PWD\")\"\necho err >&2\n");
    RunScriptRequest req;
    req.script_path = QStringLiteral("scripts/hello.sh");
    auto resp = ask<RunScriptResponse>(m_client, req);
    QVERIFY(resp && resp->op_result.success);
    QCOMPARE(resp->std_out.value_or(QString()), QStringLiteral("out scripts\n"));
    QCOMPARE(resp->std_err.value_or(QString()), QStringLiteral("err\n"));

    write_file(m_home + QStringLiteral("/scripts/fail.sh"), "echo partial\nexit 3\n");
    req.script_path = QStringLiteral("scripts/fail.sh");
    resp = ask<RunScriptResponse>(m_client, req);
    QVERIFY(resp && !resp->op_result.success);
    QCOMPARE(resp->exit_code.value_or(0), 3);
    QCOMPARE(resp->std_out.value_or(QString()), QStringLiteral("partial\n"));

    req.script_path = QStringLiteral("scripts/hello.sh");
    req.run_as_sudo = true;
    const OPResult sudo = api_manager_glbl().get_op_result(m_client, req);
    QVERIFY(!sudo.success);
    QVERIFY(sudo.msg->contains(QStringLiteral("not run as the superuser")));
}

void TstWorkerFiles::folders_keys_and_status()
{
    CreateFolderRequest mk;
    mk.full_path = QStringLiteral("tree/a/b");
    QVERIFY(api_manager_glbl().get_op_result(m_client, mk).success);
    write_file(m_home + QStringLiteral("/tree/a/b/x.txt"), "12345");
    write_file(m_home + QStringLiteral("/tree/top.txt"), "1");

    GetFileStatusRequest st;
    st.node_path_list = {QStringLiteral("tree")};
    st.recursive = true;
    auto all = ask<GetFileStatusResponse>(m_client, st);
    QVERIFY(all && all->op_result.success);
    QCOMPARE(all->file_status_list.size(), 2);
    st.recursive = false;
    auto top = ask<GetFileStatusResponse>(m_client, st);
    QCOMPARE(top->file_status_list.size(), 1);
    QCOMPARE(top->file_status_list.first().file_path, m_home + QStringLiteral("/tree/top.txt"));

    DeleteKeysRequest del;
    del.keys = {QStringLiteral("tree/a")};
    QVERIFY(!api_manager_glbl().get_op_result(m_client, del).success); // not empty
    QVERIFY(QFileInfo::exists(m_home + QStringLiteral("/tree/a/b/x.txt")));
    del.delete_sub_keys = true;
    QVERIFY(api_manager_glbl().get_op_result(m_client, del).success);
    QVERIFY(!QFileInfo::exists(m_home + QStringLiteral("/tree/a")));
    del.keys = {QString()};
    QVERIFY(!api_manager_glbl().get_op_result(m_client, del).success); // the home folder itself
    QVERIFY(QFileInfo::exists(m_home + QStringLiteral("/tree/top.txt")));
}

void TstWorkerFiles::previews()
{
    QString csv = QStringLiteral("n,name\n");
    for (int i = 0; i < 150; ++i)
        csv += QStringLiteral("%1,row %1\n").arg(i);
    write_file(m_home + QStringLiteral("/p/rows.csv"), csv.toUtf8());
    PreviewRequest req;
    req.conn_conf = NodeFileConnConf(QStringLiteral("p/rows.csv")).to_dict();
    auto resp = ask<PreviewResponse>(m_client, req);
    QVERIFY(resp && resp->op_result.success);
    QVERIFY(resp->csv_str && resp->csv_str->startsWith(QStringLiteral("n,name\n0,row 0\n")));
    QCOMPARE(resp->csv_str->count(QLatin1Char('\n')), 101);
    QVERIFY(resp->selection_stats);
    QCOMPARE(resp->selection_stats->sample_rows, 100);
    QCOMPARE(resp->selection_stats->total_rows.value_or(0), 150);
    QCOMPARE(resp->selection_stats->total_size_in_bytes.value_or(0), qint64(csv.size()));

    write_file(m_home + QStringLiteral("/p/notes.md"), "# Notes\nünïcode\n");
    req.conn_conf = NodeFileConnConf(QStringLiteral("p/notes.md")).to_dict();
    resp = ask<PreviewResponse>(m_client, req);
    QVERIFY(resp && resp->op_result.success);
    QCOMPARE(resp->preview_text.value_or(QString()), QStringLiteral("# Notes\nünïcode\n"));
    QVERIFY(!resp->csv_str);
}

void TstWorkerFiles::system_figures()
{
    auto resp = ask<GetSystemStatResponse>(m_client, GetSystemStatRequest());
    QVERIFY(resp && resp->op_result.success);
    QVERIFY(resp->free_mem_percentage && *resp->free_mem_percentage > 0 && *resp->free_mem_percentage <= 100);
    QVERIFY(resp->disk_free_percentage && *resp->disk_free_percentage >= 0 && *resp->disk_free_percentage <= 100);
    QVERIFY(resp->free_workers.value_or(0) > 0);
    QVERIFY(resp->worker_id_list.contains(m_client->worker_id.load()));
    QCOMPARE(resp->home_path, m_home);

    // A new worker record takes the figures; the one given is left as it was.
    auto node = std::make_shared<CloudNode>(*m_worker.node());
    node->free_mem_percentage.reset();
    node->version.clear();
    CloudNodePtr fresh;
    QVERIFY(cloud_manager_glbl().refresh_node(node, &fresh).success);
    QVERIFY(fresh && fresh != node && fresh->uuid == node->uuid);
    QVERIFY(fresh->free_mem_percentage && fresh->disk_free_percentage && fresh->free_workers);
    QCOMPARE(fresh->home_path, m_home);
    QVERIFY(!fresh->version.isEmpty());
    QVERIFY(!node->free_mem_percentage && node->version.isEmpty());
    // Figures a user reads come to two places ("23.53 GB", not "23.534835815429688 GB").
    for (const std::optional<double> &v : {fresh->total_mem_gb, fresh->free_mem_gb, fresh->free_mem_percentage, fresh->disk_free_percentage}) {
        QVERIFY(v);
        QCOMPARE(std::round(*v * 100.0) / 100.0, *v);
    }

    // The fixed figure stands for the bytes as well, so a question that reads them (the model
    // build's low memory) sees what the test set, never what the machine has free.
    // The machine's size is the test's too: half of a small machine is under the question's figure.
    QVERIFY(resp->total_mem_bytes && resp->free_mem_bytes);
    QCOMPARE(*resp->total_mem_bytes, velmoratest::WorkerFigures{}.total_mem_bytes);
    QCOMPARE(*resp->free_mem_bytes, qint64(double(*resp->total_mem_bytes) * velmoratest::WorkerFigures{}.free_mem_percentage / 100.0));

    // A worker that measures reports /proc's figures, read on either side of its answer.
    WorkerFixture measured(velmoratest::WorkerFixtureOptions{.measured_figures = true});
    QVERIFY2(measured.start(), qPrintable(measured.error()));
    auto measured_client = std::get<0>(api_manager_glbl().create_worker(measured.node()));
    QVERIFY(measured_client);
    const qint64 total = velmoracore::proc_bytes(QStringLiteral("/proc/meminfo"), "MemTotal");
    const qint64 before = velmoracore::proc_bytes(QStringLiteral("/proc/meminfo"), "MemAvailable");
    auto stat = ask<GetSystemStatResponse>(measured_client, GetSystemStatRequest());
    const qint64 after = velmoracore::proc_bytes(QStringLiteral("/proc/meminfo"), "MemAvailable");
    QVERIFY(stat && stat->op_result.success);
    QCOMPARE(stat->total_mem_bytes.value_or(-1), total);
    // Other work on the machine moves the figure while the answer is made: a margin of 1 GB.
    const qint64 slack = qint64(1) << 30;
    QVERIFY(stat->free_mem_bytes);
    QVERIFY2(*stat->free_mem_bytes >= std::min(before, after) - slack && *stat->free_mem_bytes <= std::max(before, after) + slack,
             qPrintable(QStringLiteral("%1 against %2..%3").arg(*stat->free_mem_bytes).arg(before).arg(after)));
    QVERIFY(stat->free_mem_percentage);
    QCOMPARE(*stat->free_mem_percentage, std::round(10000.0 * double(*stat->free_mem_bytes) / double(total)) / 100.0);
}

// Not named "export_data": Qt Test takes a slot ending in "_data" for a data function and never runs it.
void TstWorkerFiles::exports_to_files()
{
    QFile::copy(QStringLiteral(VELMORA_TEST_DATA_DIR "/steps/sales.csv"), m_home + QStringLiteral("/sales.csv"));
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(QStringLiteral("sales.csv")).to_dict();
    QVERIFY(api_manager_glbl().get_op_result(m_client, load).success);

    ExportDataRequest whole;
    whole.conn_conf = NodeFileConnConf(QStringLiteral("out/sales.parquet")).to_dict();
    QDir(m_home).mkpath(QStringLiteral("out"));
    QVERIFY(api_manager_glbl().get_op_result(m_client, whole).success);
    QCOMPARE(read_parquet(m_home + QStringLiteral("/out/sales.parquet")).num_rows(), 6);

    // Steps applied to another source, written without touching the worksheet.
    ExportDataRequest applied;
    applied.source_conn_conf = NodeFileConnConf(QStringLiteral("sales.csv")).to_dict();
    applied.conn_conf = NodeFileConnConf(QStringLiteral("out/big_sales.csv")).to_dict();
    applied.step_dict_list = steps_to_dict(
        {Step(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[amount] > 5")}})});
    const OPResult r = api_manager_glbl().get_op_result(m_client, applied);
    QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    QCOMPARE(read_file(m_home + QStringLiteral("/out/big_sales.csv")).count('\n'), 1 + 3);

    ExportDataRequest odd = whole;
    odd.conn_conf = NodeFileConnConf(QStringLiteral("out/sales.xyz")).to_dict();
    const OPResult bad = api_manager_glbl().get_op_result(m_client, odd);
    QVERIFY(!bad.success);
    QVERIFY(bad.msg->startsWith(QStringLiteral("Exporting to file type not implemented: ")));
    ExportDataRequest spark = whole;
    spark.eng_conf = QVariantMap{{QStringLiteral("eng"), QStringLiteral("SPARK")}};
    QCOMPARE(api_manager_glbl().get_op_result(m_client, spark).msg.value_or(QString()),
             QStringLiteral("The engine SPARK is not available on this Cloud Worker."));
}

void TstWorkerFiles::key_folder_kept_with_the_home_at_the_users_home()
{
    // The account's own home as the worker's: the per-user folder, with the worker's key
    // folder in it, lies inside home.
    WorkerFixture wide{velmoratest::WorkerFixtureOptions{.home = QDir::homePath()}};
    QVERIFY2(wide.start(), qPrintable(wide.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(wide.node());
    QVERIFY(made.success);
    const QString home = QDir(QDir::homePath()).canonicalPath();
    const QString config = home + QStringLiteral("/.velmora");
    const QString key = config + QStringLiteral("/worker_keys/model_seal.key");
    const QByteArray key_bytes = read_file(key);
    QCOMPARE(key_bytes.size(), 32);
    QVERIFY(QFile::link(config, home + QStringLiteral("/config-link")));
    write_file(home + QStringLiteral("/plain.txt"), "x");
    const QString holds = QStringLiteral("The folder \"%1\" holds the Cloud Worker's keys: no request deletes, moves or overwrites it");
    const QString outside = QStringLiteral("The path \"%1\" is outside the Cloud Worker's home folder");

    // Deleted, in any spelling, through a link, or with a key that may go before it.
    for (const QStringList &keys : {QStringList{".velmora"}, QStringList{".velmora/"}, QStringList{"./.velmora"},
                                    QStringList{"x/../.velmora"}, QStringList{config}, QStringList{"config-link"},
                                    QStringList{"plain.txt", ".velmora"}}) {
        DeleteKeysRequest del;
        del.keys = keys;
        del.delete_sub_keys = true;
        const OPResult r = api_manager_glbl().get_op_result(client, del);
        QVERIFY2(!r.success, qPrintable(keys.join(',')));
        QCOMPARE(r.msg.value_or(QString()), holds.arg(keys.last()));
    }
    QVERIFY(QFileInfo::exists(home + QStringLiteral("/plain.txt")));
    for (const QString &inner : {QStringLiteral(".velmora/worker_keys"), QStringLiteral(".velmora/worker_keys/model_seal.key")}) {
        DeleteKeysRequest del;
        del.keys = {inner};
        del.delete_sub_keys = true;
        QCOMPARE(api_manager_glbl().get_op_result(client, del).msg.value_or(QString()), outside.arg(inner));
    }
    // Overwritten by a received file or an export, or replaced by an S3 object renamed onto it.
    for (const QString &target : {QStringLiteral(".velmora"), QStringLiteral("config-link"), QStringLiteral(".velmora/worker_keys"),
                                  QStringLiteral(".velmora/worker_keys/model_seal.key")}) {
        const QString refusal = target.contains(QLatin1String("worker_keys")) ? outside.arg(target) : holds.arg(target);
        SendFileChunkRequest put;
        put.node_path = target;
        put.transfer_id = QStringLiteral("over-the-keys");
        put.total_size = 4;
        put.is_last = true;
        put.binary = QByteArray("keys");
        QCOMPARE(api_manager_glbl().get_op_result(client, put).msg.value_or(QString()), refusal);

        ExportDataRequest exp;
        exp.conn_conf = NodeFileConnConf(target).to_dict();
        QCOMPARE(api_manager_glbl().get_op_result(client, exp).msg.value_or(QString()), refusal);

        S3ConnConf s3(QStringLiteral("bucket/"));
        s3.s3_bucket = QStringLiteral("bucket");
        s3.endpoint_url = QStringLiteral("http://127.0.0.1:9");
        s3.aws_access_key_id = QStringLiteral("id");
        s3.aws_secret_access_key = QStringLiteral("secret");
        S3FileTransferRequest down;
        down.conn_conf = s3.to_worker_dict();
        down.node_path = target;
        down.tree_key = QStringLiteral("bucket/keys");
        down.to_s3 = false;
        QCOMPARE(api_manager_glbl().get_op_result(client, down).msg.value_or(QString()), refusal);
    }
    QCOMPARE(read_file(key), key_bytes);
    QVERIFY(QFileInfo(config + QStringLiteral("/worker_keys")).isDir());

    // Everything else in home and in the per-user folder is the user's, as before.
    write_file(config + QStringLiteral("/data_profiles/p.html"), "<html/>");
    write_file(config + QStringLiteral("/reach.txt"), "x");
    write_file(home + QStringLiteral("/.velmora_transfers/t1/f.csv"), "a\n");
    DeleteKeysRequest normal;
    normal.keys = {QStringLiteral(".velmora/data_profiles"), QStringLiteral(".velmora/reach.txt"), QStringLiteral(".velmora_transfers"),
                   QStringLiteral("plain.txt")};
    normal.delete_sub_keys = true;
    const OPResult deleted = api_manager_glbl().get_op_result(client, normal);
    QVERIFY2(deleted.success, qPrintable(deleted.msg.value_or(QString())));
    for (const QString &gone : {config + QStringLiteral("/data_profiles"), config + QStringLiteral("/reach.txt"),
                                home + QStringLiteral("/.velmora_transfers"), home + QStringLiteral("/plain.txt")})
        QVERIFY2(!QFileInfo::exists(gone), qPrintable(gone));
    SendFileChunkRequest note;
    note.node_path = QStringLiteral(".velmora/notes.txt");
    note.transfer_id = QStringLiteral("a-note");
    note.total_size = 4;
    note.is_last = true;
    note.binary = QByteArray("note");
    QVERIFY(api_manager_glbl().get_op_result(client, note).success);
    QCOMPARE(read_file(config + QStringLiteral("/notes.txt")), QByteArray("note"));
    QCOMPARE(read_file(key), key_bytes);
}

namespace {
// A figure of a process's /proc status ("VmHWM", "VmRSS"), in bytes.
std::int64_t status_bytes(qint64 pid, const char *key) {
    return velmoracore::proc_bytes(QStringLiteral("/proc/%1/status").arg(pid), key);
}
} // namespace

// Parquet files of some bytes or kilobytes that expand to gigabytes (half a billion missing
// rows; one long dictionary value on every row), loaded on a worker with a memory budget:
// refused from what they declare, the worker's peak within its budget.
void TstWorkerFiles::small_parquet_files_that_expand_refused_within_the_budget()
{
    QTemporaryDir home;
    for (const char *kind : {"rows", "dictionary"})
        QCOMPARE(QProcess::execute(QStringLiteral("/usr/bin/python3"),
                                   {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/../core_data_formats/make_parquet_fixture.py"),
                                    QStringLiteral("--hostile"), QString::fromLatin1(kind),
                                    home.filePath(QString::fromLatin1(kind) + QStringLiteral(".parquet"))}),
                 0);
    const std::int64_t budget = std::int64_t(256) << 20;
    velmoratest::WorkerFixtureOptions opts;
    opts.home = home.path();
    opts.extra_args = {QStringLiteral("--memory-budget-bytes"), QString::number(budget)};
    WorkerFixture w(opts);
    QVERIFY2(w.start(), qPrintable(w.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(w.node());
    QVERIFY(made.success);
    for (const QString &file : {QStringLiteral("rows.parquet"), QStringLiteral("dictionary.parquet")}) {
        const std::int64_t before = status_bytes(w.pid(), "VmRSS");
        {
            QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(w.pid()));
            QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1); // its peak starts again from here
        }
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(file).to_dict();
        const OPResult r = api_manager_glbl().get_op_result(client, load);
        const std::int64_t peak = status_bytes(w.pid(), "VmHWM") - before;
        QVERIFY2(!r.success && r.msg.value_or(QString()).contains(file), qPrintable(r.msg.value_or(QStringLiteral("loaded"))));
        QVERIFY2(peak < budget, qPrintable(QStringLiteral("%1: %2 MB").arg(file).arg(peak >> 20)));
    }
}

// A load on a worker that sees little memory free (a copy of /proc/meminfo in its own mount
// namespace; nothing is taken): with just more than the read's need it reads in about the time
// the same load takes on a worker that sees the machine's, and with just less it is refused
// before it holds much of the frame, stating at least what the load takes and a quarter more
// at most.
void TstWorkerFiles::a_read_near_its_room_takes_its_time_or_is_refused_at_once()
{
    if (!WorkerFixture::mount_namespace_available())
        VELMORA_PEER_MISSING("no mount namespace of its own can be made here (it needs root or a user namespace)");
    QTemporaryDir home;
    std::string text = "id,price,name\n";
    const int rows = 3000000;
    text.reserve(std::size_t(rows) * 32);
    char row[96];
    for (std::int64_t i = 0; i < rows; ++i) {
        const int n = std::snprintf(row, sizeof row, "%lld,%lld.%02lld,n%llx\n", static_cast<long long>(i), static_cast<long long>(i * 7919 % 100000),
                                    static_cast<long long>(i % 100), static_cast<unsigned long long>(std::uint64_t(i) * 2654435761u % 100000000));
        text.append(row, std::size_t(n));
    }
    const QString path = home.filePath(QStringLiteral("near.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text.data(), qint64(text.size())) == qint64(text.size()));
    }
    const std::int64_t file = std::int64_t(text.size());
    std::string().swap(text);
    struct Load {
        OPResult result;
        std::int64_t took = 0; // what the worker's read added at its peak, its mapped file aside
        double secs = 0;
    };
    const auto load = [&](std::int64_t meminfo) -> std::optional<Load> {
        velmoratest::WorkerFixtureOptions opts;
        opts.home = home.path();
        opts.meminfo_free_bytes = meminfo;
        WorkerFixture w(opts);
        if (!w.start()) {
            qWarning().noquote() << w.error();
            return std::nullopt;
        }
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        if (!made.success)
            return std::nullopt;
        const std::int64_t before = status_bytes(w.pid(), "VmRSS");
        {
            QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(w.pid()));
            if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
                return std::nullopt;
        }
        LoadWSRequest req;
        req.conn_conf = NodeFileConnConf(QStringLiteral("near.csv")).to_dict();
        QElapsedTimer timer;
        timer.start();
        Load out;
        out.result = api_manager_glbl().get_op_result(client, req);
        out.secs = double(timer.nsecsElapsed()) / 1e9;
        out.took = status_bytes(w.pid(), "VmHWM") - before - file;
        return out;
    };
    const auto stated = [](const OPResult &r) -> std::int64_t {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("it needs about ([\\d,]+) MB")).match(r.msg.value_or(QString()));
        return m.hasMatch() ? QLocale(QLocale::English).toLongLong(m.captured(1)) << 20 : -1;
    };
    const std::optional<Load> free = load(0);
    QVERIFY(free && free->result.success);
    const QString figures = QStringLiteral("the load took %1 MB in %2 s").arg(free->took >> 20).arg(free->secs, 0, 'f', 3);
    // Just less than it needs: refused at once, with what it takes.
    const std::optional<Load> below = load(free->took * 9 / 8);
    QVERIFY(below);
    QVERIFY2(!below->result.success && below->result.msg.value_or(QString()).startsWith(QLatin1String("Not enough memory to read near.csv")),
             qPrintable(figures + QStringLiteral(": ") + below->result.msg.value_or(QStringLiteral("read"))));
    const std::int64_t need = stated(below->result);
    const QString said = figures + QStringLiteral("; refused: ") + below->result.msg.value_or(QString());
    qInfo().noquote() << said.left(160) << QStringLiteral("(it had taken %1 MB in %2 s)").arg(below->took >> 20).arg(below->secs, 0, 'f', 3);
    QVERIFY2(need >= (free->took >> 20 << 20) && need <= free->took * 5 / 4 + (std::int64_t(1) << 20), qPrintable(said));
    // Its rows are counted before its columns are taken: it decides on all of them at once.
    QVERIFY2(below->took < free->took / 4,
             qPrintable(said + QStringLiteral(" (it had taken %1 MB)").arg(below->took >> 20)));
    // Just more than that need and the margin's share of it: read, in about its usual time.
    const std::optional<Load> above = load(need + need / 4 + (std::int64_t(16) << 20));
    QVERIFY(above);
    QVERIFY2(above->result.success, qPrintable(said + QStringLiteral("; with more: ") + above->result.msg.value_or(QString())));
    // Generous: the two loads share the machine with whatever else runs on it.
    QVERIFY2(above->secs <= 10 * free->secs + 5.0,
             qPrintable(figures + QStringLiteral("; near its room it took %1 s").arg(above->secs, 0, 'f', 3)));
}

QTEST_GUILESS_MAIN(TstWorkerFiles)
#include "tst_worker_files.moc"
