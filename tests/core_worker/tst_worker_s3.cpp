// The worker's S3 data against s3rver: previews of every data kind, ".part" keys and a folder
// of parts; loading keys and folders into a worksheet; writing a worksheet's data to keys;
// refusals that name their cause and never the secret.
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "core/cloud/api/webs_client.h"
#include "support/s3rver_fixture.h"
#include "support/scripted_http_server.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace velmoracore;
using velmoratest::S3rverFixture;

namespace {
// Three rows and two columns. The bytes matter as well as the values: the last test compares an
// exported CSV key with this text byte for byte, so the "\n" line ends and the final newline
// count.
const QByteArray SALES_CSV = "city,sales\nOslo,10\nRome,20\nLima,30\n";

// Null when the answer is not an R, since the cast is a dynamic one. Tests that expect a refusal
// call get_response themselves and look at the base type, so that the refusal is not lost in the
// cast.
template <class R>
std::shared_ptr<R> ask(const WebsClientPtr &client, const APIRequest &req)
{
    return std::dynamic_pointer_cast<R>(api_manager_glbl().get_response(client, req, 60000));
}

// Parsed from the same bytes as the CSV objects, so the Parquet, JSON and XLSX objects hold the
// same rows and one expectation fits them all.
DataFrame sales_frame() { return read_csv_bytes(SALES_CSV); }

// A connection to a scripted S3 whose bucket "b" holds key.
std::shared_ptr<S3ConnConf> scripted_conf(const velmoratest::ScriptedHttpServer &server, const QString &key)
{
    auto c = std::make_shared<S3ConnConf>(QStringLiteral("b/"));
    c->s3_bucket = QStringLiteral("b");
    // The requests reach the scripted server with the bucket in the path, "/b/" for the listing
    // and "/b/<key>" for the object. The handlers below match on just these paths.
    c->endpoint_url = server.url_text();
    c->aws_access_key_id = QStringLiteral("AKIDTEST");
    c->aws_secret_access_key = QStringLiteral("not-a-real-secret");
    c->aws_region = S3rverFixture::REGION;
    // A chosen key carries its bucket's name in front: "big.parquet" is passed on as
    // "b/big.parquet".
    c->s3_keys = QStringList{QStringLiteral("b/") + key};
    return c;
}

// S3's listing of one key of size bytes.
velmoratest::ScriptedResponse listing_of(const QString &key, qint64 size)
{
    // The size is only announced, so a test can claim an object of many megabytes and never hold
    // one.
    velmoratest::ScriptedResponse r;
    r.content_type = "application/xml";
    // The key goes into the XML as it is, so it must hold no character that XML escapes, such as
    // "&" or "<".
    r.body = "<ListBucketResult><Contents><Key>" + key.toUtf8() + "</Key><Size>" + QByteArray::number(size) +
             "</Size></Contents></ListBucketResult>";
    return r;
}

// For a writer that only writes to a path. The bytes are read before the temporary folder goes
// away on return. A file that cannot be opened gives an empty array, not an error.
QByteArray file_bytes(const std::function<void(const QString &)> &write, const QString &name)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    write(path);
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// One s3rver, one worker node and one previewing worker serve all the tests, so objects put by a
// test stay for those after it. Qt Test runs the slots in the order they are declared, which makes
// that order part of the tests.
class TstWorkerS3 : public QObject {
    Q_OBJECT
    S3rverFixture s3;
    // Declared after s3 and so destroyed before it: the worker goes away while its S3 server still
    // exists.
    velmoratest::WorkerFixture worker;
    // The worker made in initTestCase, which answers the plain previews. Loads do not use it; they
    // make their own.
    WebsClientPtr client;

    // The key must already start with the bucket's name. Nothing is put in front of it here, which
    // lets a test name another bucket or no key at all.
    std::shared_ptr<S3ConnConf> conf(const QString &key, const QString &secret = S3rverFixture::SECRET) const
    {
        auto c = std::make_shared<S3ConnConf>(S3rverFixture::BUCKET + "/");
        c->s3_bucket = S3rverFixture::BUCKET;
        c->endpoint_url = s3.url();
        // s3rver checks the key id, not the signature: a wrong secret comes with a wrong id.
        c->aws_access_key_id = secret == S3rverFixture::SECRET ? S3rverFixture::KEY_ID : QStringLiteral("NOT-THE-KEY");
        c->aws_secret_access_key = secret;
        c->aws_region = S3rverFixture::REGION;
        // An empty key still gives a list of one entry, an empty string, not an empty list. The
        // "no key" refusal is tested in that form.
        c->s3_keys = QStringList{key};
        return c;
    }
    // Null when the worker answers with something other than a PreviewResponse, so callers check
    // the pointer before they read from it.
    std::shared_ptr<PreviewResponse> preview(const std::shared_ptr<S3ConnConf> &c, int rows = 100)
    {
        PreviewRequest req;
        req.conn_conf = worker_dict_of(*c);
        req.preview_rows = rows;
        return ask<PreviewResponse>(client, req);
    }
    // Loads the key on a fresh worker process and answers its whole frame.
    std::pair<std::optional<DataFrame>, OPResult> load(const std::shared_ptr<S3ConnConf> &c, WebsClientPtr *kept = nullptr)
    {
        auto [cl, id, made] = api_manager_glbl().create_worker(worker.node());
        // If the worker cannot be made or the load is refused, the pair holds no frame and the
        // result of the step that failed. A test can therefore read the cause from the second half
        // whichever step it was.
        if (!made.success)
            return {std::nullopt, made};
        LoadWSRequest req;
        req.conn_conf = worker_dict_of(*c);
        const OPResult loaded = api_manager_glbl().get_op_result(cl, req);
        if (!loaded.success)
            return {std::nullopt, loaded};
        // Set only once the load has succeeded. The caller then holds the worker whose worksheet
        // has the data, which an export needs; after a failure *kept is as it was.
        if (kept)
            *kept = cl;
        GetDFRequest all;
        all.sampling_method = QStringLiteral("ALL");
        return api_manager_glbl().get_df(cl, all);
    }

private Q_SLOTS:
    // Qt Test runs this once before the other slots, and runs none of them if a check here fails.
    // The servers must be up before the worker is created and the objects are put.
    void initTestCase()
    {
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [cl, id, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);
        client = cl;
        const DataFrame df = sales_frame();
        // The t/nest/ names differ in case on purpose: by bytes "B.csv" comes before "a.csv",
        // without regard to case it comes after, so the listing test can tell the two orders
        // apart. t/mixed/ holds parts with different columns, and t/empty/ holds a marker file and
        // no data.
        QVERIFY(s3.put_objects({
            {"t/sales.csv", SALES_CSV},
            {"t/SALES.CSV", SALES_CSV},
            {"t/sales.parquet", write_parquet_bytes(df)},
            {"t/sales.json", to_json_records(df)},
            {"t/sales.xlsx", file_bytes([&](const QString &p) { write_xlsx(df, p); }, "s.xlsx")},
            {"t/chunk.part", SALES_CSV},
            {"t/parts/part-00000.csv", "city,sales\nOslo,10\nRome,20\n"},
            {"t/parts/part-00001.csv", "city,sales\nLima,30\nKiev,40\n"},
            {"t/parts/_SUCCESS", ""},
            {"t/mixed/a.csv", "city,sales\nOslo,10\n"},
            {"t/mixed/b.csv", "town\nRome\n"},
            {"t/empty/_SUCCESS", ""},
            {"t/nest/B.csv", SALES_CSV},
            {"t/nest/a.csv", SALES_CSV},
            {"t/nest/sub/c.csv", SALES_CSV},
        }));
    }

    // Each key holds the same three rows, so the rows of this table differ only in the key.
    // "t/chunk.part" holds CSV text under a name that does not say so.
    void previews_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("sample_rows");
        QTest::addColumn<std::optional<qint64>>("total_rows");
        for (const char *k : {"t/sales.csv", "t/SALES.CSV", "t/sales.parquet", "t/sales.json", "t/sales.xlsx", "t/chunk.part"})
            QTest::newRow(k) << QString::fromLatin1(k) << qint64(3) << std::optional<qint64>(3);
    }
    void previews()
    {
        QFETCH(QString, key);
        QFETCH(qint64, sample_rows);
        QFETCH(std::optional<qint64>, total_rows);
        const auto r = preview(conf(S3rverFixture::BUCKET + "/" + key));
        QVERIFY(r);
        QVERIFY2(r->op_result.success, qPrintable(r->op_result.msgs.join('\n')));
        QVERIFY(r->csv_str);
        // The sample comes back as CSV text whatever the key's own format is, so one opening fits
        // the Parquet, JSON and XLSX keys too.
        QVERIFY2(r->csv_str->startsWith("city,sales\nOslo,10\n"), qPrintable(*r->csv_str));
        QVERIFY(r->selection_stats);
        QCOMPARE(r->selection_stats->sample_rows, sample_rows);
        QCOMPARE(r->selection_stats->total_rows, total_rows);
        // A missing size counts as 0 and fails here as well.
        QVERIFY(r->selection_stats->total_size_in_bytes.value_or(0) > 0);
        // The preview asked for fewer rows gets fewer.
        QCOMPARE(preview(conf(S3rverFixture::BUCKET + "/" + key), 1)->selection_stats->sample_rows, qint64(1));
    }

    // A folder's preview lists its entries, folders first, never the rows of one of its files.
    void folder_previews_list_entries_data()
    {
        // The "bucket root" row expects "t/" alone, so no test before this one may put an object
        // outside t/. The test that writes under "out/" is declared last and does not disturb it.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("entries");
        QTest::newRow("folder of parts") << "t/parts/" << "_SUCCESS\npart-00000.csv\npart-00001.csv";
        QTest::newRow("folders first, any case") << "t/nest/" << "sub/\na.csv\nB.csv";
        QTest::newRow("bucket root") << "" << "t/";
    }
    void folder_previews_list_entries()
    {
        QFETCH(QString, key);
        QFETCH(QString, entries);
        const auto r = preview(conf(S3rverFixture::BUCKET + "/" + key));
        QVERIFY(r);
        QVERIFY2(r->op_result.success, qPrintable(r->op_result.msgs.join('\n')));
        // An exact match: entries are separated by one newline with none at the end, and a folder
        // keeps its "/".
        QCOMPARE(r->preview_text.value_or(QString()), entries);
        QVERIFY(!r->csv_str || r->csv_str->isEmpty());
        // Row statistics would mean that one of the folder's files had been read as data.
        QVERIFY(!r->selection_stats);
    }

    // A large text key is previewed from its first bytes; its row count is estimated from its
    // whole size, which is reported as it is.
    void large_text_key_previews_from_its_head()
    {
        // Rows of one length, so that an estimate from the first rows can be exact.
        QByteArray big = "id,name\n";
        // Each row is 15 bytes: seven digits, a comma, "name", two digits and a newline. i % 90 +
        // 10 stays within 10 to 99, so the suffix never changes its width. The whole text is
        // 12,000,008 bytes.
        for (int i = 0; i < 800000; ++i)
            big += QStringLiteral("%1,name%2\n").arg(i, 7, 10, QLatin1Char('0')).arg(i % 90 + 10).toLatin1();
        // The key must be larger than the head that a preview reads, which the long-row warning
        // further down gives as 8 MB. A smaller key would be read to its end and nothing would be
        // estimated.
        QVERIFY(big.size() > 9 * 1024 * 1024);
        QVERIFY(s3.put_objects({{"t/big.csv", big}}));
        const auto r = preview(conf(S3rverFixture::BUCKET + "/t/big.csv"), 50);
        QVERIFY2(r && r->op_result.success, r ? qPrintable(r->op_result.msgs.join('\n')) : "no answer");
        QCOMPARE(r->selection_stats->sample_rows, qint64(50));
        QCOMPARE(r->selection_stats->total_size_in_bytes, std::optional<qint64>(big.size()));
        const qint64 rows = r->selection_stats->total_rows.value_or(0);
        // Within ten percent of the true 800,000 rows. A missing total counts as 0 and fails.
        QVERIFY2(rows > 720000 && rows < 880000, qPrintable(QString::number(rows)));
    }

    // A large text key's head ends between whole characters of its encoding: its rows at a line
    // end in UTF-8 and in UTF-16 of either order, whose units can hold a byte 0x0A; a first row
    // longer than the head is told, not shown cut or as no rows.
    void a_key_s_head_keeps_whole_characters_data()
    {
        // Each encoding gets two rows, one with ordinary short lines and one whose first data row
        // never ends.
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<bool>("one_line");
        for (const char *e : {"UTF-8", "UTF-16LE", "UTF-16BE"}) {
            QTest::newRow(e) << QString::fromLatin1(e) << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, one long row").arg(QLatin1String(e)))) << QString::fromLatin1(e) << true;
        }
    }
    void a_key_s_head_keeps_whole_characters()
    {
        QFETCH(QString, encoding);
        QFETCH(bool, one_line);
        const bool le = encoding == QLatin1String("UTF-16LE");
        // Characters of 1-4 UTF-8 bytes and a surrogate pair; the last unit's first byte is 0x0A
        // in the file's byte order ("\u010a" little-endian, "\u0a01" big-endian).
        const QString cell = QStringLiteral("a\u00e9\u540d\U0001F600") + (le ? QStringLiteral("\u010a") : QStringLiteral("\u0a01"));
        // The header ends in a newline in both cases, so even the text with one long row has a
        // complete first line to show.
        QString text = QStringLiteral("id,name\n");
        // size() counts UTF-16 units, not bytes. 8,000,000 units make about 16 MB in UTF-16. In
        // UTF-8 a cell of 6 units takes 13 bytes, so that file passes 9 MB too. With one_line no
        // newline follows the header.
        for (int i = 0; text.size() < 8'000'000; ++i)
            text += one_line ? cell : QStringLiteral("%1,%2\n").arg(i).arg(cell);
        QByteArray bytes;
        if (encoding == QLatin1String("UTF-8")) {
            bytes = text.toUtf8();
        } else {
            // The file starts with its byte-order mark: FF FE for little-endian, FE FF for
            // big-endian.
            bytes = le ? QByteArray("\xff\xfe") : QByteArray("\xfe\xff");
            for (const QChar c : std::as_const(text)) {
                const char lo = char(c.unicode() & 0xff), hi = char(c.unicode() >> 8);
                // Each unit is written as two bytes in the file's order, and a surrogate pair is
                // simply two units. U+010A in little-endian and U+0A01 in big-endian both come out
                // as 0A 01, so a search for the single byte 0A would find a line end inside a
                // character.
                bytes.append(le ? lo : hi).append(le ? hi : lo);
            }
        }
        QVERIFY(bytes.size() > 9 * 1024 * 1024);
        // Each table row gets its own object, such as "t/head_UTF-16LE_1.csv", so none of them
        // reads what another one put.
        const QString key = QStringLiteral("t/head_%1_%2.csv").arg(encoding).arg(int(one_line));
        QVERIFY(s3.put_objects({{key, bytes}}));
        const auto r = preview(conf(S3rverFixture::BUCKET + "/" + key), 50);
        QVERIFY2(r && r->op_result.success, r ? qPrintable(r->op_result.msgs.join('\n')) : "no answer");
        // Both places where text can be shown are joined, so a damaged character is found in
        // either of them.
        const QString shown = r->csv_str.value_or(QString()) + r->preview_text.value_or(QString());
        // U+FFFD is what a decoder puts in place of bytes it cannot read, such as half a character
        // at the cut.
        QVERIFY2(!shown.contains(QChar::ReplacementCharacter), qPrintable(shown.left(200) + " ... " + shown.right(200)));
        QVERIFY2(r->csv_str, qPrintable(shown.left(200)));
        const QString told = r->op_result.warnings.join(QLatin1Char('\n'));
        if (one_line) {
            // The header alone: the unfinished row is left out whole, not shown up to the cut.
            QCOMPARE(*r->csv_str, QStringLiteral("id,name\n"));
            QVERIFY2(told.contains(QStringLiteral("has a row longer than the preview's first 8 MB: the preview shows none of its rows")) &&
                         told.contains(key),
                     qPrintable(told));
            // No total at all, as opposed to a total of 0: without one complete row there is no
            // row length to estimate from.
            QCOMPARE(r->selection_stats->total_rows, std::optional<qint64>());
        } else {
            QVERIFY2(told.isEmpty(), qPrintable(told));
            QCOMPARE(r->selection_stats->sample_rows, qint64(50));
            QVERIFY2(r->csv_str->startsWith(QStringLiteral("id,name\n0,") + cell + QLatin1Char('\n')), qPrintable(r->csv_str->left(200)));
            // A loose lower bound. A row takes at most 14 units here, so 8,000,000 units hold more
            // than 500,000 rows.
            QVERIFY(r->selection_stats->total_rows.value_or(0) > 100'000);
        }
    }

    void loads_keys_and_folders()
    {
        for (const char *key : {"t/sales.csv", "t/sales.parquet", "t/chunk.part"}) {
            auto [df, got] = load(conf(S3rverFixture::BUCKET + "/" + key));
            QVERIFY2(got.success && df, qPrintable(QString::fromLatin1(key) + ": " + got.msgs.join('\n')));
            QCOMPARE(df->num_rows(), std::int64_t(3));
            QCOMPARE(df->columns(), QStringList({"city", "sales"}));
        }
        // A custom endpoint given with a trailing "/" is addressed path-style all the same.
        auto slash = conf(S3rverFixture::BUCKET + "/t/sales.csv");
        slash->endpoint_url += QLatin1Char('/');
        {
            auto [slash_df, slash_got] = load(slash);
            QVERIFY2(slash_got.success && slash_df, qPrintable(slash_got.msgs.join('\n')));
            QCOMPARE(slash_df->num_rows(), std::int64_t(3));
        }
        // Parts end to end in key order; the marker file is left out.
        auto [df, got] = load(conf(S3rverFixture::BUCKET + "/t/parts/"));
        QVERIFY2(got.success && df, qPrintable(got.msgs.join('\n')));
        // Two parts of two rows each. If the second part's header were taken as data there would
        // be five.
        QCOMPARE(df->num_rows(), std::int64_t(4));
        // Row 0 comes from part-00000 and row 3 from part-00001, so the two checks together pin
        // the order of the parts.
        QCOMPARE(df->column("city").scalar(0).to_string(), QStringLiteral("Oslo"));
        QCOMPARE(df->column("city").scalar(3).to_string(), QStringLiteral("Kiev"));
    }

    // What a read notices without failing (a text read as Windows-1252) comes back with the
    // preview and the load, as a local read tells it, naming the object the user chose (never
    // the worker's copy of it); a part's notice names its part's key.
    void reads_tell_what_they_noticed()
    {
        // The byte FC is "ü" in Windows-1252 and is not valid in UTF-8. A \x escape takes in every
        // hex digit that follows it; here it ends by itself, because "r" is not one.
        QVERIFY(s3.put_objects({{"t/w1252.csv", "city,sales\nZ\xfcrich,10\n"},
                                {"t/wparts/part-00000.csv", "city,sales\nOslo,10\n"},
                                {"t/wparts/part-00001.csv", "city,sales\nZ\xfcrich,20\n"},
                                {"t/ragged.csv", "city,sales\nOslo,10\nRome,1,2,3\n"}}));
        const auto r = preview(conf(S3rverFixture::BUCKET + "/t/w1252.csv"));
        QVERIFY2(r && r->op_result.success, r ? qPrintable(r->op_result.msgs.join('\n')) : "no answer");
        QCOMPARE(r->op_result.warnings.size(), 1);
        QVERIFY2(r->op_result.warnings.first().startsWith("'" + S3rverFixture::BUCKET + "/t/w1252.csv' is not valid UTF-8") &&
                     r->op_result.warnings.first().contains(QStringLiteral("Windows-1252")),
                 qPrintable(r->op_result.warnings.first()));
        QVERIFY(r->csv_str && r->csv_str->contains(QStringLiteral("Z\u00fcrich")));
        // Unlike load(), this hands back the load's own result and fetches no frame, because the
        // checks below need its warnings and messages.
        const auto loaded = [&](const QString &key) {
            auto [cl, id, made] = api_manager_glbl().create_worker(worker.node());
            if (!made.success)
                return made;
            LoadWSRequest req;
            req.conn_conf = worker_dict_of(*conf(S3rverFixture::BUCKET + "/" + key));
            return api_manager_glbl().get_op_result(cl, req);
        };
        const OPResult one = loaded(QStringLiteral("t/w1252.csv"));
        QVERIFY2(one.success, qPrintable(one.msgs.join('\n')));
        // The same warnings, word for word, as the preview of this key gave.
        QCOMPARE(one.warnings, r->op_result.warnings);
        const OPResult parts = loaded(QStringLiteral("t/wparts/"));
        QVERIFY2(parts.success, qPrintable(parts.msgs.join('\n')));
        // Only the second part holds the odd byte, so there is one notice and it names that part,
        // not the folder.
        QCOMPARE(parts.warnings.size(), 1);
        QVERIFY2(parts.warnings.first().startsWith("'" + S3rverFixture::BUCKET + "/t/wparts/part-00001.csv'"), qPrintable(parts.warnings.first()));
        // The counterpart: a key of plain UTF-8 loads without a notice, so the ones above come
        // from the bytes and not from reading S3 as such.
        QVERIFY(loaded(QStringLiteral("t/sales.csv")).warnings.isEmpty());
        // A refusal names it too.
        const OPResult ragged = loaded(QStringLiteral("t/ragged.csv"));
        // The cause may stand in the message or in the details, so both are searched.
        const QString why = ragged.msg.value_or(QString()) + ragged.details.value_or(QString());
        QVERIFY2(!ragged.success && why.contains("'" + S3rverFixture::BUCKET + "/t/ragged.csv'") && !why.contains(QStringLiteral("part-0")),
                 qPrintable(why));
        // So does a preview's: bytes that read as UTF-16 of either byte order alike.
        QVERIFY(s3.put_objects({{"t/either.csv", QByteArray(24, '\x0e')}}));
        // Each pair of 0E bytes is the same unit, U+0E0E, in either byte order. The 24 bytes
        // therefore give the same 12 characters both ways, and nothing in them settles the order.
        PreviewRequest either;
        either.conn_conf = worker_dict_of(*conf(S3rverFixture::BUCKET + "/t/either.csv"));
        either.preview_rows = 10;
        const APIResponsePtr answer = api_manager_glbl().get_response(client, either, 60000);
        QVERIFY(answer && !answer->op_result.success);
        const QString refused = answer->op_result.msgs.join('\n') + answer->op_result.details.value_or(QString());
        QVERIFY2(refused.contains("'" + S3rverFixture::BUCKET + "/t/either.csv': it has no byte-order mark") &&
                     !refused.contains(QStringLiteral("part-0")),
                 qPrintable(refused));
        // A Parquet key's lost values, from its preview's copy and from the load's bytes in memory.
        const QTemporaryDir dir;
        const QString made = dir.filePath(QStringLiteral("logical.parquet"));
        QProcess py; // what it prints is the other test's
        py.setStandardOutputFile(QProcess::nullDevice());
        py.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VELMORA_TEST_DATA_DIR "/../core_data_formats/make_parquet_fixture.py"),
                  QStringLiteral("--logical"), made});
        // Also false when the process could not be started, so a missing interpreter fails the
        // test here.
        QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
        QCOMPARE(py.exitCode(), 0);
        QFile file(made);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(s3.put_objects({{"t/logical.parquet", file.readAll()}}));
        const auto pq = preview(conf(S3rverFixture::BUCKET + "/t/logical.parquet"));
        QVERIFY2(pq && pq->op_result.success, pq ? qPrintable(pq->op_result.msgs.join('\n')) : "no answer");
        QCOMPARE(pq->op_result.warnings.size(), 4);
        for (const QString &w : pq->op_result.warnings)
            QVERIFY2(w.startsWith("'" + S3rverFixture::BUCKET + "/t/logical.parquet' has "), qPrintable(w));
        // Compares the lists as a whole: the load must give the same four notices in the same
        // order as the preview.
        QCOMPARE(loaded(QStringLiteral("t/logical.parquet")).warnings, pq->op_result.warnings);
    }

    void large_object_loads_whole_in_ranged_parts()
    {
        // A worker that fetches objects past 64 KiB in ranged parts: the keys below take many.
        velmoratest::WorkerFixtureOptions opts;
        // Must be set before the fixture is built from these options. The shared worker keeps its
        // own settings, so this test needs a worker node of its own.
        opts.s3_part_bytes = 64 * 1024;
        velmoratest::WorkerFixture ranged(opts);
        QVERIFY2(ranged.start(), qPrintable(ranged.error()));
        std::vector<std::int64_t> ids;
        std::vector<std::string> names;
        // No two rows share an id: 7919 and 1000003 have no common factor and there are fewer than
        // 1000003 rows. The same holds for 31 and 99991 in the names. A value found at a given row
        // can therefore have come from that row only.
        for (int i = 0; i < 60000; ++i) {
            ids.push_back(std::int64_t(i) * 7919 % 1000003);
            names.push_back("name-" + std::to_string(i * 31 % 99991));
        }
        const DataFrame big = DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("name")},
                                                      {Column::from_int64(ids), Column::from_strings(names)});
        const QByteArray parquet = write_parquet_bytes(big);
        const QByteArray csv = to_csv_bytes(big);
        // Makes sure that the Parquet file takes at least five parts, however well its columns are
        // packed.
        QVERIFY(parquet.size() > 4 * opts.s3_part_bytes);
        QVERIFY(csv.size() % opts.s3_part_bytes != 0); // the last part is a short one
        QVERIFY(s3.put_objects({{"t/big.parquet", parquet}, {"t/big_rows.csv", csv}}));
        for (const char *key : {"t/big.parquet", "t/big_rows.csv"}) {
            auto [cl, id, made] = api_manager_glbl().create_worker(ranged.node());
            QVERIFY(made.success);
            LoadWSRequest req;
            req.conn_conf = worker_dict_of(*conf(S3rverFixture::BUCKET + "/" + key));
            const OPResult loaded = api_manager_glbl().get_op_result(cl, req);
            QVERIFY2(loaded.success, qPrintable(QString::fromLatin1(key) + ": " + loaded.msgs.join('\n')));
            GetDFRequest all;
            all.sampling_method = QStringLiteral("ALL");
            auto [df, got] = api_manager_glbl().get_df(cl, all);
            QVERIFY(got.success && df);
            QCOMPARE(df->num_rows(), big.num_rows());
            // The last row, which lies in the last bytes of the CSV: 59999 * 31 % 99991 is 60131,
            // so "name-60131". A part that was lost, repeated or out of place would change the row
            // count or these values.
            QCOMPARE(df->column("name").scalar(59999).to_string(), QStringLiteral("name-%1").arg(59999 * 31 % 99991));
            // A row from the middle: 40000 * 7919 % 1000003 is 759052.
            QCOMPARE(df->column("id").scalar(40000).to_string(), QString::number(std::int64_t(40000) * 7919 % 1000003));
        }
    }

    // A Cancel of a large Parquet key's preview ends its download: the worker asks for no
    // further part, where it used to fetch the whole object and then answer "cancelled".
    void a_cancelled_preview_stops_its_download()
    {
        velmoratest::WorkerFixtureOptions opts;
        opts.s3_part_bytes = 64 * 1024;
        velmoratest::WorkerFixture ranged(opts);
        QVERIFY2(ranged.start(), qPrintable(ranged.error()));
        // 320 parts of 64 KiB announce an object of 20 MiB. At 50 ms a part that is 16 seconds if
        // they are fetched one after another, which leaves plenty of download to cancel.
        constexpr qint64 parts = 320;
        const qint64 size = parts * opts.s3_part_bytes;
        velmoratest::ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        // Atomic because the handler raises it while the test's stop check and wait loop read it.
        std::atomic<int> asked{0};
        // One body answers every range. It is not a real Parquet file, and need not be, since the
        // preview is stopped before the whole object has arrived.
        const QByteArray part(int(opts.s3_part_bytes), 'p');
        server.set_handler([&](const velmoratest::RecordedRequest &req) -> std::optional<velmoratest::ScriptedResponse> {
            velmoratest::ScriptedResponse r;
            if (req.path == "/b/")
                return listing_of(QStringLiteral("big.parquet"), size);
            if (req.path == "/b/big.parquet" && req.header("range").startsWith("bytes=")) {
                ++asked;
                // Parts come slowly, so the whole object takes many seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // 206 is the HTTP status for an answer that holds only the range asked for.
                r.status = 206;
                r.content_type = "application/octet-stream";
                r.body = part;
                return r;
            }
            return std::nullopt;
        });
        auto [cl, id, made] = api_manager_glbl().create_worker(ranged.node());
        QVERIFY(made.success);
        PreviewRequest req;
        req.conn_conf = worker_dict_of(*scripted_conf(server, QStringLiteral("big.parquet")));
        req.preview_rows = 100;
        // Cancelled once its download is under way.
        bool stopped = false;
        try {
            // The last argument is the stop check: once it returns true, get_response gives up and
            // throws RequestStoppedError. An answer that came first would leave stopped false and
            // fail the test.
            api_manager_glbl().get_response(cl, req, 60000, [&] { return asked.load() >= 2; });
        } catch (const RequestStoppedError &) {
            stopped = true;
        }
        QVERIFY(stopped);
        // Parts in flight when the Cancel came may finish; then nothing more is asked.
        int seen = -1;
        QElapsedTimer quiet;
        quiet.start();
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     // Each new request restarts the clock, so the wait ends once
                                     // none has come for more than two seconds, 40 times the delay
                                     // of one part. It also ends when all parts have been asked
                                     // for, in which case the check below fails. seen starts at
                                     // -1, so the first pass always records the count.
                                     if (asked.load() != seen) {
                                         seen = asked.load();
                                         quiet.restart();
                                     }
                                     return quiet.elapsed() > 2000 || seen == parts;
                                 }()),
                                 velmora_test::wait_ms());
        // The handler refers to asked and part, which are declared after the server and so
        // destroyed before it. The server has to stop while they still exist.
        server.stop();
        // A download that ran on after the Cancel would reach 320; it must stay below 160.
        QVERIFY2(seen < parts / 2, qPrintable(QString::number(seen)));
    }

    // A Cancel ends the request under way, whatever is left of its bytes: S3 sends a part's
    // start and then nothing, and the worker drops the connection rather than wait for the rest.
    void a_cancel_ends_the_request_under_way_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("load");
        // Must equal the s3_part_bytes that the test sets. The sizes lie on either side of it:
        // part - 1, or 65,535 bytes, goes in one request, and 6 * part needs several.
        const qint64 part = 64 * 1024;
        QTest::newRow("preview: a text key's head") << "big.csv" << 1024 * part << false;
        QTest::newRow("preview: a key in one request") << "small.parquet" << part - 1 << false;
        QTest::newRow("preview: a part of a large key") << "big.parquet" << 6 * part << false;
        QTest::newRow("load: a key in one request") << "small.parquet" << part - 1 << true;
        QTest::newRow("load: a part of a large key") << "big.parquet" << 6 * part << true;
        QTest::newRow("load: a text key") << "big.csv" << 6 * part << true;
    }
    void a_cancel_ends_the_request_under_way()
    {
        QFETCH(QString, key);
        QFETCH(qint64, size);
        QFETCH(bool, load);
        velmoratest::WorkerFixtureOptions opts;
        opts.s3_part_bytes = 64 * 1024;
        velmoratest::WorkerFixture ranged(opts);
        QVERIFY2(ranged.start(), qPrintable(ranged.error()));
        velmoratest::ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        // Counts the requests that were answered with a body that never ends. At the end it is
        // compared with the number of connections the worker dropped.
        std::atomic<int> held{0};
        server.set_handler([&](const velmoratest::RecordedRequest &req) -> std::optional<velmoratest::ScriptedResponse> {
            if (req.path == "/b/")
                return listing_of(key, size);
            if (req.path != "/b/" + key)
                return std::nullopt;
            velmoratest::ScriptedResponse r;
            const QByteArray range = req.header("range");
            // Without a Range header the answer covers the whole object.
            qint64 from = 0, to = size - 1;
            if (range.startsWith("bytes=")) {
                // "bytes=65536-131071" gives from 65536 and to 131071, a body of 65,536 bytes. The
                // end is capped at the object's last byte, so a range up to 65535 on the key of
                // 65,535 bytes ends at 65534.
                const QList<QByteArray> ends = range.mid(6).split('-');
                from = ends.value(0).toLongLong();
                to = std::min(size - 1, ends.value(1).toLongLong());
                r.status = 206;
            }
            r.content_type = "application/octet-stream";
            r.body = QByteArray(int(to - from + 1), 'a');
            // Together with hold_after_cut this sends the first 1024 bytes and then leaves the
            // connection open and silent. The worker can neither finish the read nor see it fail,
            // so only the Cancel can end it.
            r.cut_body_at = 1024;
            r.hold_after_cut = true;
            // Counted before the answer goes out, so the stop check can fire as soon as the first
            // request has arrived.
            ++held;
            return r;
        });
        auto [cl, id, made] = api_manager_glbl().create_worker(ranged.node());
        QVERIFY(made.success);
        // In this test preview and load are local variables that hide the helper methods of the
        // same names.
        PreviewRequest preview;
        preview.conn_conf = worker_dict_of(*scripted_conf(server, key));
        preview.preview_rows = 100;
        LoadWSRequest load_ws;
        load_ws.conn_conf = preview.conn_conf;
        bool stopped = false;
        try {
            // The two requests have different types, so the cast names their common base for the
            // conditional operator. Both are used by reference and neither is copied.
            api_manager_glbl().get_response(cl, load ? static_cast<const APIRequest &>(load_ws) : preview, 60000,
                                            [&] { return held.load() >= 1; });
        } catch (const RequestStoppedError &) {
            stopped = true;
        }
        QVERIFY(stopped);
        // Every held request is dropped long before S3's own time limits (minutes) would end it.
        QTRY_VERIFY_WITH_TIMEOUT(held.load() >= 1 && server.held_dropped() == held.load(), velmora_test::wait_ms());
        QCOMPARE(server.held_dropped(), held.load());
        server.stop();
    }

    void refusals_name_their_cause_data()
    {
        // These keys are passed to conf() as they stand, with the bucket's name written out, so
        // "fixture" has to match S3rverFixture::BUCKET. Only the "other bucket" row departs from
        // it. The wrong secret also makes conf() send a wrong key id, which is what the server
        // refuses.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("cause");
        QTest::newRow("missing key") << "fixture/t/none.csv" << S3rverFixture::SECRET << "NoSuchKey";
        QTest::newRow("wrong secret") << "fixture/t/sales.csv" << "not-the-secret-41" << "S3 refused to read";
        QTest::newRow("other bucket") << "other/t/sales.csv" << S3rverFixture::SECRET << "not the connection's bucket";
        QTest::newRow("dot-dot") << "fixture/t/../t/sales.csv" << S3rverFixture::SECRET << "\"..\"";
        QTest::newRow("parts of other columns") << "fixture/t/mixed/" << S3rverFixture::SECRET << "do not have the same columns";
        QTest::newRow("folder without data") << "fixture/t/empty/" << S3rverFixture::SECRET << "holds no data files";
        QTest::newRow("no key") << "" << S3rverFixture::SECRET << "names no key";
    }
    void refusals_name_their_cause()
    {
        QFETCH(QString, key);
        QFETCH(QString, secret);
        QFETCH(QString, cause);
        auto [df, got] = load(conf(key, secret));
        QVERIFY(!got.success && !df);
        const QString text = got.msgs.join('\n') + got.details.value_or(QString());
        QVERIFY2(text.contains(cause), qPrintable(text));
        // Checked in every row, so the correct secret must stay out of the messages just as the
        // wrong one must.
        QVERIFY(!text.contains(secret));
        // A folder's preview lists it whatever its parts hold.
        if (!key.endsWith(QLatin1Char('/'))) {
            PreviewRequest req;
            req.conn_conf = worker_dict_of(*conf(key, secret));
            req.preview_rows = 10;
            // Asked for as the base type, so a refusal is seen whatever kind of response carries
            // it. The empty key does not end in "/" and comes this way too.
            const APIResponsePtr r = api_manager_glbl().get_response(client, req, 60000);
            QVERIFY(r && !r->op_result.success);
            QVERIFY2(r->op_result.msgs.join('\n').contains(cause), qPrintable(r->op_result.msgs.join('\n')));
        }
    }

    // A worksheet's data written to keys of each kind, one object each, read back intact.
    void writes_worksheet_data_to_keys()
    {
        // Receives the worker that holds the loaded worksheet. Every export of the sales data
        // below is sent to it.
        WebsClientPtr ws;
        auto [df, got] = load(conf(S3rverFixture::BUCKET + "/t/sales.csv"), &ws);
        QVERIFY(got.success);
        const DataFrame expected = sales_frame();
        // "out/w.csv" and "out/W.CSV" are two separate objects, since S3 keys are case-sensitive.
        // The capital one matches none of the endings tested below and is read back as CSV.
        for (const QString &name : QStringList{"out/w.csv", "out/w.parquet", "out/w.json", "out/w.xlsx", "out/W.CSV"}) {
            ExportDataRequest req;
            req.conn_conf = worker_dict_of(*conf(S3rverFixture::BUCKET + "/" + name));
            const OPResult wrote = api_manager_glbl().get_op_result(ws, req);
            QVERIFY2(wrote.success, qPrintable(name + ": " + wrote.msgs.join('\n')));
            const auto bytes = s3.get_object(name);
            QVERIFY(bytes);
            DataFrame back;
            if (name.endsWith(".parquet"))
                back = read_parquet_bytes(*bytes);
            else if (name.endsWith(".json"))
                back = read_json_bytes(*bytes);
            else if (name.endsWith(".xlsx")) {
                // read_xlsx takes a path, so the object's bytes go through a temporary file. It is
                // closed before the read because QFile may still hold written bytes in its buffer.
                QTemporaryDir dir;
                QFile f(dir.filePath("b.xlsx"));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(*bytes);
                f.close();
                back = read_xlsx(f.fileName());
            } else
                back = read_csv_bytes(*bytes);
            QCOMPARE(back.num_rows(), expected.num_rows());
            QCOMPARE(back.columns(), expected.columns());
            QCOMPARE(back.column("city").scalar(2).to_string(), QStringLiteral("Lima"));
        }
        // For CSV the round trip is exact: loading and exporting keep the column order, the line
        // ends and the final newline, and add no quotes.
        QCOMPARE(*s3.get_object("out/w.csv"), SALES_CSV);
        // What a key's file cannot hold is told with the upload's answer.
        QVERIFY(s3.put_objects({{"t/edges.json", R"([{"t": "", "n": Infinity}, {"t": "x", "n": 1.5}])"}}));
        // A second worker with its own worksheet, so the sales data stays loaded in ws for the
        // refusals at the end.
        WebsClientPtr edges;
        QVERIFY(load(conf(S3rverFixture::BUCKET + "/t/edges.json"), &edges).second.success);
        for (const QString &name : QStringList{"out/e.csv", "out/e.xlsx"}) {
            ExportDataRequest req;
            req.conn_conf = worker_dict_of(*conf(S3rverFixture::BUCKET + "/" + name));
            const OPResult wrote = api_manager_glbl().get_op_result(edges, req);
            QVERIFY2(wrote.success, qPrintable(name + ": " + wrote.msgs.join('\n')));
            // The CSV key gives one warning and the XLSX key two. In both the first is about
            // column 't', with a count of 1 that matches its single empty text.
            QCOMPARE(wrote.warnings.size(), name.endsWith(".csv") ? 1 : 2);
            QVERIFY2(wrote.warnings.first().startsWith("Column 't': 1"), qPrintable(wrote.warnings.join('\n')));
        }
        // A folder key and an unknown kind are refused and write nothing.
        for (const QString &name : QStringList{"out/folder/", "out/w.bin"}) {
            ExportDataRequest req;
            req.conn_conf = worker_dict_of(*conf(S3rverFixture::BUCKET + "/" + name));
            // ws still holds a loaded worksheet, so the refusal comes from the key's name and not
            // from a lack of data.
            QVERIFY(!api_manager_glbl().get_op_result(ws, req).success);
            QVERIFY(!s3.list_keys("out/").contains(name));
        }
    }
};

// Makes the program's main(), which runs the slots of the class. The .moc include after it is
// needed because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TstWorkerS3)
#include "tst_worker_s3.moc"
