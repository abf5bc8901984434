// Folder listings of the real velmora-worker page by page: in the packed form with pages asked
// for by index, in the JSON form of older clients, and continued after the worker let a
// listing go; each against the local listing of the same folder.

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/storage_listing.h"
#include "core/data/local_file_meta_tree.h"
#include "support/worker_fixture.h"
#include "support/file_times.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

template <class R>
std::shared_ptr<R> ask(const WebsClientPtr &client, const APIRequest &req)
{
    return std::dynamic_pointer_cast<R>(api_manager_glbl().get_response(client, req, 60000));
}

using velmoratest::set_mtime;
using velmoratest::utc_ms;
using velmoratest::ZoneScope;

// The level page by page in the JSON form, as a client that does not offer the packed one.
QList<ObjectStorageMeta> json_level(const WebsClientPtr &client, const QString &prefix, int page_size)
{
    QList<ObjectStorageMeta> all;
    GetObjectStorageMetaRequest req;
    req.prefix = prefix;
    req.max_size = page_size;
    for (int pages = 0; pages < 1000; ++pages) {
        auto page = ask<GetObjectStorageMetaResponse>(client, req);
        if (!page || !page->op_result.success || page->meta_form)
            return {};
        all.append(page->meta_list);
        if (!page->is_truncated)
            break;
        req.starting_token = page->next_token;
    }
    return all;
}

// Field by field; times as the same instant, the worker's in UTC.
QString differs(const ObjectStorageMeta &got, const ObjectStorageMeta &want)
{
    if (got.name != want.name || got.key != want.key || got.prefix != want.prefix)
        return QStringLiteral("names %1 | %2 | %3 against %4 | %5 | %6").arg(got.name, got.key, got.prefix, want.name, want.key, want.prefix);
    if (got.size != want.size || got.is_folder != want.is_folder)
        return QStringLiteral("%1: size %2 folder %3 against %4 %5").arg(want.name).arg(got.size.value_or(-1)).arg(got.is_folder)
            .arg(want.size.value_or(-1)).arg(want.is_folder);
    if (bool(got.last_modified) != bool(want.last_modified) ||
        (got.last_modified && (got.last_modified->toMSecsSinceEpoch() != want.last_modified->toMSecsSinceEpoch() ||
                               got.last_modified->timeSpec() != Qt::UTC)))
        return QStringLiteral("%1: time %2 against %3").arg(want.name, got.last_modified.value_or(QDateTime()).toString(Qt::ISODateWithMs),
                                                            want.last_modified.value_or(QDateTime()).toString(Qt::ISODateWithMs));
    if (got.children_loaded != StorageMetaChildrenLoadStatus::NOT_LOADED || !got.children.isEmpty())
        return want.name + QStringLiteral(": children");
    return {};
}
} // namespace

class TstWorkerListing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void listing_equals_local_listing_data();
    void listing_equals_local_listing();
    void listing_holds_its_entries_while_the_folder_changes();
    void listing_error_pages();

private:
    WorkerFixture m_worker;
    WebsClientPtr m_client;
    QString m_home;
};

void TstWorkerListing::initTestCase()
{
    QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    m_client = client;
    m_home = QDir(m_worker.home()).canonicalPath();
}

void TstWorkerListing::listing_equals_local_listing_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("packed, pages by index") << QStringLiteral("index");
    QTest::newRow("packed, the worker let the listing go after the first page") << QStringLiteral("expired");
    QTest::newRow("JSON, page by page") << QStringLiteral("json");
}

void TstWorkerListing::listing_equals_local_listing()
{
    QFETCH(QString, road);
    const ZoneScope zone("Europe/Berlin");
    const QString dir = m_home + QStringLiteral("/mixed");
    if (!QFileInfo::exists(dir)) {
        // Names that need escaping or are not ASCII ("＄" sorts before "😀" by code point, after
        // it by UTF-16 unit), a link, a broken link, a folder, a hidden file, a size past 4 GB,
        // and times on both sides of Berlin's changes of 2024 and before 1970.
        const QStringList names = {QStringLiteral("a \"quoted\" name.csv"), QStringLiteral("back\\slash.txt"),
                                   QStringLiteral("tab\there.txt"), QStringLiteral("new\nline.txt"),
                                   QStringLiteral("percent %20 & <tag>.json"), QStringLiteral("ünïcødé.csv"),
                                   QStringLiteral("日本語.txt"), QStringLiteral("😀 emoji.txt"), QStringLiteral("＄ wide.txt"),
                                   QStringLiteral(".hidden")};
        for (const QString &name : names)
            write_file(dir + QLatin1Char('/') + name, name.toUtf8());
        for (int i = 0; i < 23; ++i)
            write_file(QStringLiteral("%1/plain_%2.csv").arg(dir).arg(i, 2, 10, QLatin1Char('0')), QByteArray(i, 'x'));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("sub folder")));
        QVERIFY(QFile::link(dir + QStringLiteral("/plain_05.csv"), dir + QStringLiteral("/link to plain")));
        QVERIFY(QFile::link(dir + QStringLiteral("/gone.csv"), dir + QStringLiteral("/dangling")));
        QFile big(dir + QStringLiteral("/big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize((qint64(5) << 30) + 7)); // sparse
        big.close();
        const QList<qint64> times = {utc_ms(2024, 3, 31, 0, 59, 59, 999), utc_ms(2024, 3, 31, 1, 0, 0),
                                     utc_ms(2024, 10, 27, 0, 59, 59), utc_ms(2024, 10, 27, 1, 0, 0), -1500,
                                     utc_ms(1960, 6, 1, 0, 0, 0)};
        for (int i = 0; i < times.size(); ++i)
            QVERIFY(set_mtime(QStringLiteral("%1/plain_%2.csv").arg(dir).arg(i, 2, 10, QLatin1Char('0')), times[i], AT_SYMLINK_NOFOLLOW));
        QVERIFY(set_mtime(dir + QStringLiteral("/dangling"), utc_ms(2024, 10, 27, 0, 30, 0), AT_SYMLINK_NOFOLLOW));
    }
    const QList<ObjectStorageMeta> local = LocalFileMetaTree(0, false).get_tree(dir);
    QCOMPARE(local.size(), 37);

    // Pages of 4 entries: ten pages, the last one short, four asked for at a time.
    constexpr int PAGE = 4;
    QList<ObjectStorageMeta> got;
    GetObjectStorageMetaRequest req;
    req.prefix = QStringLiteral("mixed");
    req.max_size = PAGE;
    if (road == QLatin1String("json")) {
        got = json_level(m_client, req.prefix, PAGE);
    } else {
        storage_listing::Level level;
        if (road == QLatin1String("index")) {
            level = storage_listing::get_level(api_manager_glbl(), m_client, req);
            QCOMPARE(level.pages_requested, 10);
        } else {
            auto first = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(storage_listing::get_page(api_manager_glbl(), m_client, req));
            QVERIFY(first && first->op_result.success && first->listing_id);
            QCOMPARE(first->total_entries, std::optional<qint64>(local.size()));
            // The worker holds a bounded number of listings: later ones push this one out.
            for (int i = 0; i < 20; ++i)
                QVERIFY(storage_listing::get_page(api_manager_glbl(), m_client, req)->op_result.success);
            level = storage_listing::continue_level(api_manager_glbl(), m_client, req, first);
            QVERIFY(level.pages_requested >= 1 + 9); // the expired pages in flight, then page by page
        }
        QVERIFY2(level.op_result.success, qPrintable(level.op_result.msg.value_or(QString())));
        QVERIFY(level.response && !level.response->is_truncated && !level.response->next_token);
        got = level.response->meta_list;
    }
    QCOMPARE(got.size(), local.size());
    for (qsizetype i = 0; i < local.size(); ++i) {
        const QString diff = differs(got[i], local[i]);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("entry %1: %2").arg(i).arg(diff)));
    }
    const auto at = [&](const QString &name) {
        return std::find_if(got.cbegin(), got.cend(), [&](const ObjectStorageMeta &m) { return m.name == name; }) - got.cbegin();
    };
    QVERIFY(at(QStringLiteral("＄ wide.txt")) < at(QStringLiteral("😀 emoji.txt")));
    QCOMPARE(got[at(QStringLiteral("big.bin"))].size, std::optional<qint64>((qint64(5) << 30) + 7));
    QCOMPARE(got[at(QStringLiteral("plain_04.csv"))].last_modified->toMSecsSinceEpoch(), qint64(-1500));
    QVERIFY(got[at(QStringLiteral("sub folder"))].is_folder);
}

void TstWorkerListing::listing_holds_its_entries_while_the_folder_changes()
{
    const QString dir = m_home + QStringLiteral("/changing");
    QDir(dir).removeRecursively();
    QStringList names;
    for (int i = 0; i < 30; ++i) {
        names << QStringLiteral("m%1.csv").arg(i, 2, 10, QLatin1Char('0'));
        write_file(dir + QLatin1Char('/') + names.back(), "x");
    }
    GetObjectStorageMetaRequest req;
    req.prefix = QStringLiteral("changing");
    req.max_size = 5;
    auto first = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(storage_listing::get_page(api_manager_glbl(), m_client, req));
    QVERIFY(first && first->op_result.success && first->listing_id);
    QCOMPARE(first->meta_list.size(), 5);
    // Between the pages: entries before and after the ones sent, one not sent yet removed and
    // one grown.
    write_file(dir + QStringLiteral("/a_new.csv"), "x");
    write_file(dir + QStringLiteral("/z_new.csv"), "x");
    QVERIFY(QFile::remove(dir + QStringLiteral("/m17.csv")));
    write_file(dir + QStringLiteral("/m23.csv"), "grown");
    const QString id = *first->listing_id;
    auto level = storage_listing::continue_level(api_manager_glbl(), m_client, req, first);
    QVERIFY(level.op_result.success);
    QStringList got;
    for (const auto &m : level.response->meta_list)
        got << m.name;
    // The level as it was read for its first page, each entry once and in order; the entries
    // read as they are when their page is sent.
    QCOMPARE(got, names);
    QCOMPARE(level.response->meta_list[17].size, std::nullopt);
    QCOMPARE(level.response->meta_list[17].last_modified, std::nullopt);
    QCOMPARE(level.response->meta_list[23].size, std::optional<qint64>(5));

    // Once every entry was sent the worker lets the listing go.
    req.listing_id = id;
    req.starting_index = 5;
    req.meta_form = storage_listing::PACKED_FORM;
    auto again = ask<GetObjectStorageMetaResponse>(m_client, req);
    QVERIFY(again && !again->op_result.success && again->listing_expired);

    // A new listing reads the folder anew.
    req.listing_id.reset();
    req.starting_index.reset();
    level = storage_listing::get_level(api_manager_glbl(), m_client, req);
    QVERIFY(level.op_result.success);
    QCOMPARE(level.response->meta_list.size(), 31);
    QCOMPARE(level.response->meta_list.first().name, QStringLiteral("a_new.csv"));
    QCOMPARE(level.response->meta_list.last().name, QStringLiteral("z_new.csv"));
}

void TstWorkerListing::listing_error_pages()
{
    const QString dir = m_home + QStringLiteral("/vanishing");
    for (int i = 0; i < 12; ++i)
        write_file(QStringLiteral("%1/v%2.txt").arg(dir).arg(i), "x");
    GetObjectStorageMetaRequest req;
    req.prefix = QStringLiteral("vanishing");
    req.max_size = 5;
    auto first = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(storage_listing::get_page(api_manager_glbl(), m_client, req));
    QVERIFY(first && first->op_result.success);
    // The folder goes between the pages: the level fails with the failed page's answer.
    QVERIFY(QDir(dir).removeRecursively());
    auto level = storage_listing::continue_level(api_manager_glbl(), m_client, req, first);
    QVERIFY(!level.op_result.success);
    QCOMPARE(level.op_result.msg, std::optional<QString>(QStringLiteral("Folder not found: vanishing")));
    QVERIFY(level.response && !level.response->op_result.success);
    QVERIFY(level.response->meta_list.isEmpty());

    // A folder that is not there fails on its first page; one outside home is refused.
    level = storage_listing::get_level(api_manager_glbl(), m_client, req);
    QCOMPARE(level.pages_requested, 1);
    QCOMPARE(level.op_result.msg, std::optional<QString>(QStringLiteral("Folder not found: vanishing")));
    req.prefix = QStringLiteral("../..");
    level = storage_listing::get_level(api_manager_glbl(), m_client, req);
    QVERIFY(!level.op_result.success);
    QVERIFY2(level.op_result.msg.value_or(QString()).contains(QStringLiteral("outside the Cloud Worker's home folder")),
             qPrintable(level.op_result.msg.value_or(QString())));
}

QTEST_GUILESS_MAIN(TstWorkerListing)
#include "tst_worker_listing.moc"
