#include "core/net/aws_sigv4.h"

#include <QTest>
#include <QTimeZone>
#include <QUrlQuery>

using namespace velmoracore;

namespace {
QDateTime utc(const char *text)
{
    QDateTime t = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    t.setTimeZone(QTimeZone::utc());
    return t;
}

QByteArray header_value(const AwsSigV4::Headers &headers, const QByteArray &name)
{
    for (const auto &[n, v] : headers)
        if (n.toLower() == name.toLower())
            return v;
    return {};
}
} // namespace

class TstAwsSigV4 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The worked examples of AWS's documentation (IAM query API, S3 GET with a range).
    void documented_header_examples_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("s3");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("iam-list-users")
            << "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08" << "iam"
            << "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY" << "20150830T123600Z" << false
            << QByteArray("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
                          "SignedHeaders=content-type;host;x-amz-date, "
                          "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
        QTest::newRow("s3-get-range")
            << "https://examplebucket.s3.amazonaws.com/test.txt" << "s3"
            << "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY" << "20130524T000000Z" << true
            << QByteArray("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                          "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    }
    void documented_header_examples()
    {
        QFETCH(QString, url);
        QFETCH(QString, service);
        QFETCH(QString, secret);
        QFETCH(QString, when);
        QFETCH(bool, s3);
        QFETCH(QByteArray, expected);
        AwsSigV4::Request request;
        request.url = QUrl(url);
        request.s3_path = s3;
        AwsCredentials keys;
        keys.secret_access_key = secret;
        if (s3) {
            keys.access_key_id = QStringLiteral("AKIAIOSFODNN7EXAMPLE");
            request.payload_hash = AwsSigV4::sha256_hex({});
            request.headers = {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", request.payload_hash}};
        } else {
            keys.access_key_id = QStringLiteral("AKIDEXAMPLE");
            request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
        }
        const auto headers = AwsSigV4::sign(request, keys, QStringLiteral("us-east-1"), service,
                                            utc(when.toLatin1().constData()));
        QCOMPARE(header_value(headers, "Authorization"), expected);
        QCOMPARE(header_value(headers, "X-Amz-Date"), when.toLatin1());
        QVERIFY(header_value(headers, "X-Amz-Security-Token").isEmpty());
    }

    void documented_presigned_example()
    {
        AwsSigV4::Request request;
        request.url = QUrl(QStringLiteral("https://examplebucket.s3.amazonaws.com/test.txt"));
        request.s3_path = true;
        const AwsCredentials keys{QStringLiteral("AKIAIOSFODNN7EXAMPLE"),
                                  QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), {}};
        const QUrl url = AwsSigV4::presign(request, keys, QStringLiteral("us-east-1"),
                                           QStringLiteral("s3"), utc("20130524T000000Z"), 86400);
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(QStringLiteral("X-Amz-Signature")),
                 QStringLiteral("aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"));
        QCOMPARE(query.queryItemValue(QStringLiteral("X-Amz-Credential"), QUrl::FullyDecoded),
                 QStringLiteral("AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"));
    }

    // Canonical pieces the worked examples do not reach.
    void canonical_forms()
    {
        QCOMPARE(AwsSigV4::canonical_query({{"b", "x y"}, {"a", "2/3~"}, {"a", "1"}}),
                 QByteArray("a=1&a=2%2F3~&b=x%20y"));
        // Other services encode each path segment twice; S3 once.
        const QUrl spaced(QStringLiteral("http://h/a b/c"));
        QCOMPARE(AwsSigV4::canonical_uri(spaced, false), QByteArray("/a%2520b/c"));
        QCOMPARE(AwsSigV4::canonical_uri(spaced, true), QByteArray("/a%20b/c"));
        QCOMPARE(AwsSigV4::canonical_uri(QUrl(QStringLiteral("http://h")), false), QByteArray("/"));
        QCOMPARE(AwsSigV4::host_header(QUrl(QStringLiteral("http://127.0.0.1:8080/"))),
                 QByteArray("127.0.0.1:8080"));
        QCOMPARE(AwsSigV4::host_header(QUrl(QStringLiteral("https://EC2.example.com:443/"))),
                 QByteArray("ec2.example.com"));
        const auto [block, names] = AwsSigV4::canonical_headers(
            {{"X-B", "  two   words "}, {"x-a", "1"}, {"X-A", "2"}});
        QCOMPARE(block, QByteArray("x-a:1,2\nx-b:two words\n"));
        QCOMPARE(names, QByteArray("x-a;x-b"));
    }

    void session_token_is_signed()
    {
        AwsSigV4::Request request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:9000/"));
        const AwsCredentials keys{QStringLiteral("AKID"), QStringLiteral("SECRET"), QStringLiteral("TOKEN")};
        const auto headers = AwsSigV4::sign(request, keys, QStringLiteral("eu-west-1"),
                                            QStringLiteral("sts"), utc("20240102T030405Z"));
        QCOMPARE(header_value(headers, "X-Amz-Security-Token"), QByteArray("TOKEN"));
        const QByteArray auth = header_value(headers, "Authorization");
        QVERIFY(auth.contains("SignedHeaders=host;x-amz-date;x-amz-security-token,"));
        QVERIFY(!auth.contains("SECRET"));
    }
};

QTEST_GUILESS_MAIN(TstAwsSigV4)
#include "tst_aws_sigv4.moc"
