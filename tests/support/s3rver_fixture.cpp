/*
 * Runs s3rver under node on a temporary folder and exchanges signed HTTP requests with it. start()
 * has to succeed before the other calls, since it reads the port from the server's output and
 * url() builds each address from that port. Each request method makes its own network manager and
 * holds the caller in an event-processing wait, so the calls look synchronous to a test. start()
 * and put_objects() leave the reason for a failure in m_error, while get_object() and list_keys()
 * show one only in what they return.
 */
#include "support/s3rver_fixture.h"
#include "support/ends_with_test.h"

#include "core/net/aws_sigv4.h"
#include "support/test_waits.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <algorithm>
#include <limits>

namespace velmoratest {

namespace {

// The signature covers the method, the URL and the body's hash, so the caller must send the
// request with the same three. It also carries the current time, so a request is signed just
// before it is sent.
QNetworkRequest signed_request(const QByteArray &method, const QUrl &url, const QByteArray &body)
{
    velmoracore::AwsSigV4::Request req;
    req.method = method;
    req.url = url;
    req.s3_path = true;
    req.payload_hash = velmoracore::AwsSigV4::sha256_hex(body);
    req.headers = {{"x-amz-content-sha256", req.payload_hash}};
    QNetworkRequest nr(url);
    for (const auto &[n, v] : velmoracore::AwsSigV4::sign(req, {S3rverFixture::KEY_ID, S3rverFixture::SECRET, {}},
                                                         S3rverFixture::REGION, "s3", QDateTime::currentDateTimeUtc()))
        nr.setRawHeader(n, v);
    return nr;
}

// Hands back the same reply whether it finished or the wait ran out; the caller still owns it.
QNetworkReply *wait_for(QNetworkReply *r)
{
    QTest::qWaitFor([r] { return r->isFinished(); }, velmora_test::wait_ms());
    return r;
}
} // namespace

S3rverFixture::~S3rverFixture()
{
    // The server gets three seconds to end by itself before it is killed. The last wait lets the
    // process be gone before m_proc and then m_dir, the folder it serves, are destroyed.
    m_proc.terminate();
    if (!m_proc.waitForFinished(3000))
        m_proc.kill();
    m_proc.waitForFinished(3000);
}

bool S3rverFixture::start(int timeout_msecs)
{
    if (!QFileInfo::exists(QStringLiteral(VELMORA_S3RVER_JS))) {
        m_error = QStringLiteral("s3rver is not installed (scripts/install-deps.sh): " VELMORA_S3RVER_JS);
        return false;
    }
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    end_with_this_process(m_proc);
    // s3rver's continuation tokens use DES, which OpenSSL 3 keeps in its legacy provider.
    m_proc.start(QStringLiteral("node"), {"--openssl-legacy-provider", QStringLiteral(VELMORA_S3RVER_JS), "-d", m_dir.path(),
                                          "-a", "127.0.0.1", "-p", "0", "--configure-bucket", BUCKET});
    QByteArray out;
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QTest::qWaitFor([&] {
        // Output can arrive in pieces, so it is gathered and the whole of it searched each time;
        // it also serves as the error text.
        out += m_proc.readAll();
        const auto m = listening.match(QString::fromUtf8(out));
        if (m.hasMatch())
            m_port = m.captured(1).toInt();
        // A server that exits early ends the wait at once instead of using up the timeout.
        return m_port > 0 || m_proc.state() == QProcess::NotRunning;
    }, timeout_msecs);
    if (m_port == 0)
        m_error = QStringLiteral("s3rver did not start: ") + QString::fromUtf8(out);
    return m_port > 0;
}

QString S3rverFixture::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

bool S3rverFixture::put_objects(const QList<QPair<QString, QByteArray>> &objects)
{
    QNetworkAccessManager nam;
    int pending = 0, failed = 0;
    m_error.clear();
    for (const auto &[key, body] : objects) {
        // The uploads are all started before the wait below; their handlers run only while that
        // wait processes events. An empty list leaves pending at 0 and succeeds.
        QNetworkReply *r = nam.put(signed_request("PUT", QUrl(url() + "/" + BUCKET + "/" + key), body), body);
        ++pending;
        QObject::connect(r, &QNetworkReply::finished, r, [this, &pending, &failed, r, key] {
            if (r->error() != QNetworkReply::NoError) {
                ++failed;
                // With several failures, the last one to finish is the one reported.
                m_error = key + ": " + r->errorString();
            }
            --pending;
            r->deleteLater();
        });
    }
    // Large bodies take their time: a PUT given up on is aborted and may leave part of its
    // object behind, so the wait is the test's whole limit.
    const int wait = velmora_test::wait_ms();
    if (!QTest::qWaitFor([&] { return pending == 0; }, wait)) {
        m_error = QStringLiteral("s3rver did not take the objects within %1 s").arg(wait / 1000);
        return false;
    }
    return failed == 0;
}

std::optional<QByteArray> S3rverFixture::get_object(const QString &key)
{
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> r(wait_for(nam.get(signed_request("GET", QUrl(url() + "/" + BUCKET + "/" + key), {}))));
    // A reply still running after the wait has no error yet, so being finished is tested as well.
    if (!r->isFinished() || r->error() != QNetworkReply::NoError)
        return std::nullopt;
    return r->readAll();
}

QStringList S3rverFixture::list_keys(const QString &prefix)
{
    QNetworkAccessManager nam;
    QStringList keys;
    QString token;
    for (;;) {
        QByteArray query = "list-type=2";
        if (!prefix.isEmpty())
            query += "&prefix=" + velmoracore::AwsSigV4::uri_encode(prefix.toUtf8(), false);
        if (!token.isEmpty())
            query += "&continuation-token=" + velmoracore::AwsSigV4::uri_encode(token.toUtf8(), false);
        QUrl u(url() + "/" + BUCKET + "/");
        u.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
        std::unique_ptr<QNetworkReply> r(wait_for(nam.get(signed_request("GET", u, {}))));
        if (r->error() != QNetworkReply::NoError)
            return keys;
        QXmlStreamReader xml(r->readAll());
        bool truncated = false;
        // Cleared for each page, so an old token is not sent twice; a page without a new one ends
        // the loop.
        token.clear();
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("Key"))
                keys << xml.readElementText();
            else if (xml.name() == QLatin1String("IsTruncated"))
                truncated = xml.readElementText() == QLatin1String("true");
            else if (xml.name() == QLatin1String("NextContinuationToken"))
                token = xml.readElementText();
        }
        if (!truncated || token.isEmpty())
            return keys;
    }
}

} // namespace velmoratest
