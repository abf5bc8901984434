// The IAM and STS user manager against the scripted AWS server: a new user under the
// application's path with its e-mail tag and policy, its access key, the instance profile,
// the owner of a key pair, and AccessDenied given back with its code and AWS's message.
#include "core/base/core_conf.h"
#include "core/base/op_result_error_code.h"
#include "core/cloud/user_manager.h"
#include "core/net/iam_client.h"
#include "support/scripted_aws_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace velmoracore;
using velmoratest::ScriptedAwsServer;

namespace {

CloudAuthPtr good_auth()
{
    return std::make_shared<const AWSCloudAuth>(
        AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
}

CloudRegionPtr region()
{
    auto r = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
    return r;
}

// The actions of a policy document's statements that carry a condition, by statement.
QStringList conditioned_sids(const QString &doc)
{
    QStringList out;
    for (const QJsonValue &s : QJsonDocument::fromJson(doc.toUtf8()).object().value(QStringLiteral("Statement")).toArray())
        if (s.toObject().contains(QStringLiteral("Condition")))
            out << s.toObject().value(QStringLiteral("Sid")).toString();
    return out;
}

} // namespace

class TstUserManager : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ScriptedAwsServer> m_server;

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<ScriptedAwsServer>();
        core_conf_glbl().aws__endpoint_url = m_server->url_text();
    }

    void create_user_makes_it_under_the_path_with_tag_and_policy_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::newRow("admin") << true;
        QTest::newRow("not admin") << false;
    }
    void create_user_makes_it_under_the_path_with_tag_and_policy()
    {
        QFETCH(bool, admin);
        const auto [user, r] = UserManager().create_vmr_user(region(), good_auth(), QStringLiteral(" bob "),
                                                               QStringLiteral("bob@example.com"), admin);
        QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg.value_or(QString()))));
        QVERIFY(user);
        QCOMPARE(user->username, QStringLiteral(" bob "));
        QCOMPARE(user->account_id, ScriptedAwsServer::ACCOUNT);
        QVERIFY(!user->to_string().contains(ScriptedAwsServer::SECRET_ACCESS_KEY));

        const auto got = m_server->received();
        QCOMPARE(m_server->actions(), QStringList({"CreateUser", "PutUserPolicy"}));
        for (const auto &req : got) {
            QVERIFY2(req.signature_ok, qPrintable(req.signature_problem));
            QCOMPARE(req.service, QStringLiteral("iam"));
            QCOMPARE(req.region, IamClient::SIGNING_REGION); // IAM is global
            QCOMPARE(req.params.value(QStringLiteral("Version")), QStringLiteral("2010-05-08"));
        }
        QCOMPARE(got[0].params.value(QStringLiteral("UserName")), QStringLiteral(" bob "));
        QCOMPARE(got[0].params.value(QStringLiteral("Path")), UserManager::IAM_PATH);
        QCOMPARE(got[0].params.value(QStringLiteral("Tags.member.1.Key")), UserManager::EMAIL_TAG);
        QCOMPARE(got[0].params.value(QStringLiteral("Tags.member.1.Value")), QStringLiteral("bob@example.com"));
        QCOMPARE(got[1].params.value(QStringLiteral("UserName")), QStringLiteral(" bob "));
        const QString doc = got[1].params.value(QStringLiteral("PolicyDocument"));
        QCOMPARE(doc, UserManager::policy_document(admin));
        // Never account-wide IAM or administrator rights; management scoped by tags.
        QVERIFY(!doc.contains(QStringLiteral("\"*\",\"Effect\"")));
        QVERIFY(!doc.contains(QStringLiteral("iam:*")) && !doc.contains(QStringLiteral("\"Action\":[\"*\"]")));
        QVERIFY(!doc.contains(QStringLiteral("iam:CreateUser")));
        QCOMPARE(conditioned_sids(doc), admin ? QStringList({"ManageAllVelmoraWorkers", "ManageVelmoraKeyPairs"})
                                              : QStringList({"ManageOwnWorkers"}));
    }

    void access_key_and_instance_profile()
    {
        const auto [auth, r] = UserManager().create_user_auth(region(), good_auth(), QStringLiteral("bob"));
        QVERIFY(r.success);
        QVERIFY(auth);
        QCOMPARE(auth->access_key_id(), ScriptedAwsServer::NEW_ACCESS_KEY_ID);
        QCOMPARE(auth->credentials().secret_access_key, ScriptedAwsServer::NEW_SECRET_ACCESS_KEY);
        QVERIFY(!r.msg.value_or(QString()).contains(ScriptedAwsServer::NEW_SECRET_ACCESS_KEY));
        QCOMPARE(m_server->received().last().params.value(QStringLiteral("UserName")), QStringLiteral("bob"));

        QCOMPARE(UserManager().get_my_instance_profile(region(), good_auth()), std::nullopt);
        m_server->set_response(QStringLiteral("ListInstanceProfiles"),
                               ScriptedAwsServer::iam_instance_profiles({"velmora-worker", "second"}, UserManager::IAM_PATH));
        QCOMPARE(UserManager().get_my_instance_profile(region(), good_auth()), std::optional<QString>("velmora-worker"));
        QCOMPARE(m_server->received().last().params.value(QStringLiteral("PathPrefix")), UserManager::IAM_PATH);
        m_server->set_response(QStringLiteral("ListInstanceProfiles"),
                               ScriptedAwsServer::sts_error(403, QStringLiteral("AccessDenied"), QStringLiteral("no")));
        QCOMPARE(UserManager().get_my_instance_profile(region(), good_auth()), std::nullopt);
    }

    void who_am_i_names_the_owner()
    {
        const auto [user, r] = UserManager().who_am_i(region(), good_auth());
        QVERIFY(r.success);
        QVERIFY(r.is_decided());
        QCOMPARE(user->username, QStringLiteral("alice"));
        QCOMPARE(user->account_id, ScriptedAwsServer::ACCOUNT);
        const auto req = m_server->received().last();
        QCOMPARE(req.service, QStringLiteral("sts"));
        QCOMPARE(req.region, QStringLiteral("eu-west-1"));
    }

    // Refusals: AccessDenied carries its code and AWS's message; others and missing keys do not.
    void failures_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("keys");
        QTest::addColumn<bool>("access_denied");
        QTest::newRow("denied create") << "CreateUser" << "AccessDenied" << true << true;
        QTest::newRow("denied policy") << "PutUserPolicy" << "AccessDenied" << true << true;
        QTest::newRow("denied who") << "GetCallerIdentity" << "AccessDenied" << true << true;
        QTest::newRow("taken name") << "CreateUser" << "EntityAlreadyExists" << true << false;
        QTest::newRow("no keys") << "CreateUser" << "" << false << false;
    }
    void failures()
    {
        QFETCH(QString, action);
        QFETCH(QString, code);
        QFETCH(bool, keys);
        QFETCH(bool, access_denied);
        const QString message = QStringLiteral("User: arn:aws:iam::123456789012:user/alice is not authorized to perform: x");
        if (!code.isEmpty())
            m_server->set_response(action, ScriptedAwsServer::sts_error(403, code, message));
        const CloudAuthPtr auth = keys ? good_auth() : std::make_shared<const AWSCloudAuth>(AwsCredentials{});
        const OPResult r = action == QLatin1String("GetCallerIdentity")
            ? UserManager().who_am_i(region(), auth).second
            : UserManager().create_vmr_user(region(), auth, QStringLiteral("bob"), QStringLiteral("b@x.org"), true).second;
        QVERIFY(!r.success);
        QCOMPARE(r.error_code == OPResultErrorCode::ACCESS_DENIED, access_denied);
        if (access_denied)
            QCOMPARE(r.msg, std::optional<QString>(message));
        if (!keys)
            QVERIFY(m_server->received().isEmpty());
        QVERIFY(!m_server->actions().contains(QStringLiteral("DeleteUser")));
    }
};

QTEST_MAIN(TstUserManager)
#include "tst_user_manager.moc"
