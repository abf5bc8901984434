#include "core/base/core_conf.h"
#include "core/net/aws_query_client.h"
#include "core/net/http_json_call.h"
#include "support/scripted_aws_server.h"

#include <QTest>

using namespace velmoracore;
using velmoratest::ScriptedAwsServer;
using velmoratest::ScriptedResponse;

namespace {
AwsCredentials good_keys()
{
    return {ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}};
}
} // namespace

class TstAwsQueryClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void describe_instances_is_signed_filtered_and_paged()
    {
        ScriptedAwsServer server;
        ScriptedAwsServer::Instance a{QStringLiteral("i-0a"), QStringLiteral("running"), QStringLiteral("t3.large"),
                                      QStringLiteral("ec2-1.example.com"), QStringLiteral("54.1.2.3"),
                                      {{QStringLiteral("Name"), QStringLiteral("first & <one>")}}};
        ScriptedAwsServer::Instance b{QStringLiteral("i-0b"), QStringLiteral("stopped")};
        server.add_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({a}, QStringLiteral("page 2")));
        server.add_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({b}));
        Ec2Client ec2(QStringLiteral("eu-west-1"), good_keys(), QUrl(server.url_text()));
        QList<Ec2Instance> out;
        const OPResult r = ec2.describe_instances(
            {{QStringLiteral("tag-key"), {QStringLiteral("velmora-worker")}},
             {QStringLiteral("instance-state-name"), {QStringLiteral("running"), QStringLiteral("stopped")}}}, out);
        QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg.value_or(QString()))));
        QCOMPARE(out.size(), 2);
        QCOMPARE(out[0].instance_id, QStringLiteral("i-0a"));
        QCOMPARE(out[0].tags.value(QStringLiteral("Name")), QStringLiteral("first & <one>"));
        QCOMPARE(out[0].ip_address, QStringLiteral("54.1.2.3"));
        QCOMPARE(out[0].private_ip_address, QStringLiteral("10.0.0.12")); // not the interface's
        QCOMPARE(out[0].availability_zone, QStringLiteral("us-east-1a"));
        QCOMPARE(out[1].state_name, QStringLiteral("stopped"));

        const auto got = server.received();
        QCOMPARE(got.size(), 2);
        for (const auto &req : got) {
            QVERIFY2(req.signature_ok, qPrintable(req.signature_problem));
            QCOMPARE(req.region, QStringLiteral("eu-west-1"));
            QCOMPARE(req.service, QStringLiteral("ec2"));
            QCOMPARE(req.params.value(QStringLiteral("Version")), QStringLiteral("2016-11-15"));
            QCOMPARE(req.params.value(QStringLiteral("Filter.2.Value.2")), QStringLiteral("stopped"));
            QVERIFY(!req.body.contains(ScriptedAwsServer::SECRET_ACCESS_KEY.toUtf8()));
        }
        QVERIFY(!got[0].params.contains(QStringLiteral("NextToken")));
        QCOMPARE(got[1].params.value(QStringLiteral("NextToken")), QStringLiteral("page 2"));
    }

    // Failures: each names the service; refused credentials are marked unauthorized.
    void failures_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("key_id");
        QTest::addColumn<int>("answer"); // 0: scripted default, 1: malformed, 2: not XML, 3: server error
        QTest::addColumn<bool>("unauthorized");
        QTest::addColumn<QString>("detail_has");
        QTest::newRow("wrong secret") << "not-the-secret" << ScriptedAwsServer::ACCESS_KEY_ID << 0 << true
                                      << "SignatureDoesNotMatch";
        QTest::newRow("unknown key") << ScriptedAwsServer::SECRET_ACCESS_KEY << "AKIDOTHER" << 0 << true << "AuthFailure";
        QTest::newRow("no keys") << "" << "" << 0 << true << "";
        QTest::newRow("instance without state") << ScriptedAwsServer::SECRET_ACCESS_KEY
                                                << ScriptedAwsServer::ACCESS_KEY_ID << 1 << false << "instanceState";
        QTest::newRow("not XML") << ScriptedAwsServer::SECRET_ACCESS_KEY << ScriptedAwsServer::ACCESS_KEY_ID << 2
                                 << false << "not valid XML";
        QTest::newRow("service error") << ScriptedAwsServer::SECRET_ACCESS_KEY << ScriptedAwsServer::ACCESS_KEY_ID << 3
                                       << false << "HTTP 503: Unavailable";
    }
    void failures()
    {
        QFETCH(QString, secret);
        QFETCH(QString, key_id);
        QFETCH(int, answer);
        QFETCH(bool, unauthorized);
        QFETCH(QString, detail_has);
        ScriptedAwsServer server;
        const QString action = QStringLiteral("DescribeInstances");
        if (answer == 1)
            server.set_response(action, ScriptedAwsServer::xml(200,
                "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceId>i-1</instanceId>"
                "</item></instancesSet></item></reservationSet></DescribeInstancesResponse>"));
        else if (answer == 2)
            server.set_response(action, ScriptedAwsServer::xml(200, "<DescribeInstancesResponse><oops"));
        else if (answer == 3)
            server.set_response(action, ScriptedAwsServer::ec2_error(503, QStringLiteral("Unavailable"), QStringLiteral("busy")));
        Ec2Client ec2(QStringLiteral("us-east-1"), {key_id, secret, {}}, QUrl(server.url_text()));
        QList<Ec2Instance> out{Ec2Instance()};
        const OPResult r = ec2.describe_instances({}, out);
        QVERIFY(!r.success);
        QCOMPARE(r.is_unauthorized, unauthorized);
        QVERIFY2(r.msg.value_or(QString()).contains(QLatin1String("EC2")), qPrintable(r.msg.value_or(QString())));
        QVERIFY2(r.details.value_or(QString()).contains(detail_has), qPrintable(r.details.value_or(QString())));
        QVERIFY(out.isEmpty());
        QVERIFY(!r.details.value_or(QString()).contains(secret.isEmpty() ? QStringLiteral("\x01") : secret));
    }

    void no_answer_names_the_service()
    {
        // A port nothing listens on: take one from a server that has gone.
        QString url;
        {
            velmoratest::ScriptedHttpServer gone;
            url = gone.url_text();
        }
        Ec2Client ec2(QStringLiteral("us-east-1"), good_keys(), QUrl(url));
        ec2.client.timeout_msecs = 20000;
        QList<Ec2Instance> out;
        const OPResult r = ec2.describe_instances({}, out);
        QVERIFY(!r.success);
        QVERIFY(!r.is_unauthorized);
        QVERIFY(r.msg.value_or(QString()).contains(QLatin1String("EC2 (127.0.0.1) did not answer DescribeInstances")));
    }

    // A peer's text keeps every word but the values of fields named as secrets: a service's
    // error code that ends in "Key" is no such field, and an object's key is shown.
    void secrets_are_masked_and_nothing_else_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("error code ending in Key")
            << "NoSuchKey: The specified key does not exist." << "NoSuchKey: The specified key does not exist.";
        QTest::newRow("code inside a sentence") << "S3 refused to read b/fold: NoSuchKey: The specified key does not exist."
                                                << "S3 refused to read b/fold: NoSuchKey: The specified key does not exist.";
        QTest::newRow("object key") << "s3_key=data/a.csv, size=3" << "s3_key=data/a.csv, size=3";
        QTest::newRow("word ending in key") << "monkey: Bob" << "monkey: Bob";
        QTest::newRow("a bare key") << "key=AIza123&q=1" << "key=***&q=1";
        QTest::newRow("api_key quoted") << R"({"api_key": "abc"})" << R"({"api_key": "***"})";
        QTest::newRow("x-api-key header") << "x-api-key: abc def" << "x-api-key: *** def";
        QTest::newRow("camelCase access key") << "secretAccessKey=abc" << "secretAccessKey=***";
        QTest::newRow("AccessKey") << "AccessKey: abc" << "AccessKey: ***";
        QTest::newRow("apikey in one word") << "apikey=abc" << "apikey=***";
        QTest::newRow("privateKey") << R"("privateKey": "BEGIN abc")" << R"("privateKey": "***")";
        QTest::newRow("token") << "ExpiredToken=abc" << "ExpiredToken=***";
        QTest::newRow("password") << "Password=hunter2&user=ann" << "Password=***&user=ann";
        QTest::newRow("secret after a harmless key field") << "key_name: client_secret=s3cr3t" << "key_name: client_secret=***";
    }
    void secrets_are_masked_and_nothing_else()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(HttpJsonCall::mask_secrets(text), shown);
    }

    void describe_images_and_caller_identity()
    {
        ScriptedAwsServer server;
        server.set_response(QStringLiteral("DescribeImages"),
                            ScriptedAwsServer::describe_images({{QStringLiteral("ami-1"), QStringLiteral("velmora-worker-2.1.0"),
                                                                 QStringLiteral("Worker 2.1")}}));
        // The core setting points every client without its own address at the peer.
        core_conf_glbl().aws__endpoint_url = server.url_text();
        Ec2Client ec2(QStringLiteral("us-east-1"), good_keys());
        QList<Ec2Image> images;
        QVERIFY(ec2.describe_images({QStringLiteral("self")}, {}, images).success);
        QCOMPARE(images.size(), 1);
        QCOMPARE(images[0].name, QStringLiteral("velmora-worker-2.1.0"));
        QVERIFY(images[0].is_public);
        QCOMPARE(images[0].creation_date.date(), QDate(2024, 5, 1));

        StsClient sts(QStringLiteral("us-east-1"), good_keys());
        AwsCallerIdentity who;
        QVERIFY(sts.get_caller_identity(who).success);
        QCOMPARE(who.account, ScriptedAwsServer::ACCOUNT);
        QCOMPARE(who.user_name(), QStringLiteral("alice"));

        server.set_response(QStringLiteral("GetCallerIdentity"), ScriptedAwsServer::xml(200,
            "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:x</Arn></GetCallerIdentityResult>"
            "</GetCallerIdentityResponse>"));
        const OPResult bad = sts.get_caller_identity(who);
        QVERIFY(!bad.success);
        QVERIFY(bad.msg.value_or(QString()).contains(QLatin1String("STS")));
        QVERIFY(who.account.isEmpty());

        const auto got = server.received();
        QCOMPARE(got.size(), 3);
        QCOMPARE(got[0].params.value(QStringLiteral("Owner.1")), QStringLiteral("self"));
        QCOMPARE(got[1].service, QStringLiteral("sts"));
        QVERIFY(got[1].signature_ok);
        core_conf_glbl().aws__endpoint_url = QString();
    }
};

QTEST_GUILESS_MAIN(TstAwsQueryClient)
#include "tst_aws_query_client.moc"
