// Whole-body checks of HTTP transfers, and S3 object downloads streamed to a file.
#include "core/net/http_json_call.h"
#include "support/scripted_http_server.h"
#include "worker/s3_objects.h"

#include <QBuffer>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>

using namespace velmoracore;
using namespace velmoratest;

namespace {
// Bytes that are not all alike, so a shifted or repeated chunk would show.
QByteArray sample_bytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

ScriptedResponse answer(int status, const QByteArray &body, int cut_at = -1)
{
    ScriptedResponse r;
    r.status = status;
    r.body = body;
    r.content_type = "application/octet-stream";
    r.cut_body_at = cut_at;
    return r;
}
// Keys for the scripted server, which checks no signature.
S3ConnConf conf_for(const ScriptedHttpServer &server)
{
    S3ConnConf conf;
    conf.endpoint_url = server.url_text();
    conf.aws_access_key_id = "AKIDTEST";
    conf.aws_secret_access_key = "not-a-real-secret";
    return conf;
}
} // namespace

class TestS3Transfers : public QObject {
    Q_OBJECT

    QByteArray m_body = sample_bytes(3 * 1024 * 1024 + 17);

private Q_SLOTS:
    void whole_and_cut_answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("cut_at");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<bool>("transport_error");
        const int half = 1024 * 1024;
        QTest::newRow("whole, in memory") << 200 << -1 << false << false;
        QTest::newRow("whole, streamed") << 200 << -1 << true << false;
        QTest::newRow("cut, in memory") << 200 << half << false << true;
        QTest::newRow("cut, streamed") << 200 << half << true << true;
        QTest::newRow("cut before any body") << 200 << 0 << true << true;
        QTest::newRow("404 stays an HTTP answer") << 404 << -1 << false << false;
        QTest::newRow("404 streamed keeps its body") << 404 << -1 << true << false;
    }
    void whole_and_cut_answers()
    {
        QFETCH(int, status);
        QFETCH(int, cut_at);
        QFETCH(bool, streamed);
        QFETCH(bool, transport_error);
        ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        const QByteArray body = status == 200 ? m_body : QByteArray("<Error><Code>NoSuchKey</Code></Error>");
        server.set_response("GET", "/b/k", answer(status, body, cut_at));
        const QUrl url(server.url_text() + "/b/k");
        QBuffer sink;
        QVERIFY(sink.open(QIODevice::WriteOnly));
        const HttpReply r = streamed ? HttpJsonCall::get_to(url, sink) : HttpJsonCall::get(url);
        QCOMPARE(r.transport_error, transport_error);
        QCOMPARE(r.ok(), status == 200 && !transport_error);
        if (transport_error) {
            QVERIFY2(r.error_text.contains("broke off"), qPrintable(r.error_text));
            QVERIFY2(r.error_text.contains(QString::number(m_body.size())), qPrintable(r.error_text));
            return;
        }
        QCOMPARE(r.http_status, status);
        if (status == 200) {
            QCOMPARE(streamed ? sink.data() : r.body, m_body);
            QCOMPARE(streamed ? r.body : sink.data(), QByteArray());
        } else {
            QCOMPARE(r.body, body);
            QCOMPARE(sink.data(), QByteArray());
            QVERIFY(HttpJsonCall::describe_failure(r).startsWith("HTTP 404"));
        }
    }

    void s3_download_is_whole_or_fails()
    {
        ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        server.set_response("GET", "/fixture/whole.parquet", answer(200, m_body));
        server.set_response("GET", "/fixture/cut.parquet", answer(200, m_body, 2 * 1024 * 1024));
        const velmora::worker::S3Objects s3(conf_for(server));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());

        const QString whole = dir.filePath("whole.parquet");
        QVERIFY(s3.download("fixture/whole.parquet", whole).success);
        QFile f(whole);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), m_body);

        // A partial object must neither pass for success nor stay behind for a reader.
        const QString cut = dir.filePath("cut.parquet");
        const OPResult r = s3.download("fixture/cut.parquet", cut);
        QVERIFY(!r.success);
        const QString msg = r.msg.value_or(QString());
        QVERIFY2(msg.contains("fixture/cut.parquet") && msg.contains("broke off"), qPrintable(msg));
        QVERIFY(!msg.contains("not-a-real-secret"));
        QVERIFY(!QFile::exists(cut));

        // A listed object larger than a part comes in ranged parts, several at once; a part
        // that breaks off fails the whole download and leaves no file.
        const qint64 saved_part = velmora::worker::S3Objects::part_bytes;
        velmora::worker::S3Objects::part_bytes = 1024 * 1024;
        ScriptedResponse listing = answer(200, QByteArray("<ListBucketResult><Contents><Key>ranged.parquet</Key><Size>") +
                                                   QByteArray::number(m_body.size()) + "</Size></Contents></ListBucketResult>");
        listing.content_type = "application/xml";
        server.set_response("GET", "/fixture/", listing);
        server.set_response("GET", "/fixture/ranged.parquet", answer(206, m_body.left(1024 * 1024), 100 * 1024));
        const QString ranged = dir.filePath("ranged.parquet");
        const OPResult broken = s3.download("fixture/ranged.parquet", ranged);
        velmora::worker::S3Objects::part_bytes = saved_part;
        QVERIFY(!broken.success);
        QVERIFY2(broken.msg.value_or(QString()).contains("fixture/ranged.parquet"), qPrintable(broken.msg.value_or(QString())));
        QVERIFY(!QFile::exists(ranged));
        bool ranged_request = false;
        for (const auto &req : server.requests())
            ranged_request |= req.path == "/fixture/ranged.parquet" && req.header("range").startsWith("bytes=");
        QVERIFY(ranged_request);
    }

    // A stop asked before each ranged part ends a large download within a part or two per
    // thread, to a file or to memory, and leaves nothing; without a stop every part comes.
    void a_stop_ends_a_ranged_download()
    {
        ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        const qint64 saved_part = velmora::worker::S3Objects::part_bytes;
        velmora::worker::S3Objects::part_bytes = 64 * 1024;
        const auto restore = qScopeGuard([&] { velmora::worker::S3Objects::part_bytes = saved_part; });
        constexpr qint64 parts = 48;
        const qint64 size = parts * velmora::worker::S3Objects::part_bytes;
        ScriptedResponse listing = answer(200, QByteArray("<ListBucketResult><Contents><Key>big.csv</Key><Size>") +
                                                   QByteArray::number(size) + "</Size></Contents></ListBucketResult>");
        listing.content_type = "application/xml";
        server.set_response("GET", "/fixture/", listing);
        server.set_response("GET", "/fixture/big.csv", answer(206, m_body.left(int(velmora::worker::S3Objects::part_bytes))));
        const velmora::worker::S3Objects s3(conf_for(server));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto parts_asked = [&] {
            qint64 n = 0;
            for (const auto &req : server.requests())
                n += req.path == "/fixture/big.csv" && req.header("range").startsWith("bytes=");
            return n;
        };
        for (const bool to_memory : {false, true}) {
            server.clear_requests();
            std::atomic<int> looks{0};
            const std::function<bool()> stop = [&] { return ++looks >= 3; };
            const QString file = dir.filePath(QStringLiteral("big_%1.csv").arg(int(to_memory)));
            QByteArray bytes;
            bool declined = false;
            const OPResult r = to_memory ? s3.download_bytes("fixture/big.csv", bytes, size, declined, stop)
                                         : s3.download("fixture/big.csv", file, stop);
            QVERIFY(!declined);
            QVERIFY2(!r.success && r.msg.value_or(QString()).contains("was stopped"), qPrintable(r.msg.value_or(QString())));
            QVERIFY(!QFile::exists(file) && bytes.isEmpty());
            // Parts already asked when the stop came may finish; no thread asks another.
            QVERIFY2(parts_asked() < parts / 2, qPrintable(QString::number(parts_asked())));
        }
        server.clear_requests();
        QVERIFY(s3.download("fixture/big.csv", dir.filePath("whole.csv"), [] { return false; }).success);
        QCOMPARE(parts_asked(), parts);
    }
};

QTEST_GUILESS_MAIN(TestS3Transfers)
#include "tst_s3_transfers.moc"
