// The IAM and STS user manager against the scripted AWS server: a new user under the
// application's path with its e-mail tag and policy, its access key, the instance profile,
// the owner of a key pair, AccessDenied given back with its code and AWS's message, and the
// policy evaluated against what the launcher asks EC2 for.
#include "core/base/core_conf.h"
#include "core/base/op_result_error_code.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/user_manager.h"
#include "core/net/iam_client.h"
#include "support/scripted_aws_server.h"

#include <QJsonArray>
#include <algorithm>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace velmoracore;
using velmoratest::ScriptedAwsServer;
using velmoratest::ScriptedResponse;

namespace {

// Signs with the key pair the scripted server publishes as its own constants, so the signature_ok
// check on recorded requests can hold. The third credential field stays empty.
CloudAuthPtr good_auth()
{
    return std::make_shared<const AWSCloudAuth>(
        AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
}

// The name given here is the region an STS call is expected to be signed for. IAM calls made with
// the same object are expected to carry IamClient::SIGNING_REGION instead.
CloudRegionPtr region()
{
    auto r = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
    return r;
}

// The actions of a policy document's statements that carry a condition, by statement.
QStringList conditioned_sids(const QString &doc)
{
    // Gathers Sids in document order, so comparing the result with a list pins the order of the
    // statements too. A statement without a Condition leaves no trace, and text that is not a JSON
    // object gives an empty list.
    QStringList out;
    for (const QJsonValue &s : QJsonDocument::fromJson(doc.toUtf8()).object().value(QStringLiteral("Statement")).toArray())
        if (s.toObject().contains(QStringLiteral("Condition")))
            out << s.toObject().value(QStringLiteral("Sid")).toString();
    return out;
}

// What one EC2 call is about, as IAM sees it when it decides.
struct IamRequest {
    QString action;
    // No row changes this default, so the security group actions are judged against the same
    // instance ARN. The targets differ only by their tags and context.
    QString resource = QStringLiteral("arn:aws:ec2:eu-west-1:123456789012:instance/i-0new");
    // Keys are stored bare: the evaluator cuts "aws:ResourceTag/" off the policy's key before
    // looking here, so "aws:ResourceTag/Name" is found under "Name".
    QMap<QString, QString> resource_tags; // aws:ResourceTag/<key>
    // Unlike the tags, these are stored under the full condition key, prefix included.
    QMap<QString, QString> context;       // other condition keys (ec2:CreateAction)
};

// IAM lets Action, Resource and condition values be one string or an array, and callers get a list
// either way. A missing value becomes a list holding one empty string, which matches no action or
// resource name, so such a statement is skipped.
QStringList string_or_list(const QJsonValue &v)
{
    QStringList out;
    if (v.isArray())
        for (const QJsonValue &x : v.toArray())
            out << x.toString();
    else
        out << v.toString();
    return out;
}

bool glob_matches(const QString &pattern, const QString &text)
{
    // IAM's wildcards: * any run of characters ('/' included), ? one character.
    QString re = QRegularExpression::escape(pattern);
    // Escaping comes first so that dots and other special characters stay literal; only then are
    // the escaped wildcards turned into regex ones. For example "ec2:Start*" becomes
    // "ec2\:Start\*" and then "ec2\:Start.*".
    re.replace(QStringLiteral("\\*"), QStringLiteral(".*")).replace(QStringLiteral("\\?"), QStringLiteral("."));
    // Anchoring makes the pattern cover the whole text: "ec2:Start" alone does not match
    // "ec2:StartInstances", while "ec2:Start*" does.
    return QRegularExpression(QRegularExpression::anchoredPattern(re), QRegularExpression::CaseInsensitiveOption).match(text).hasMatch();
}

// IAM's evaluation for the parts the policy uses: Allow and Deny statements, actions and
// resources with wildcards, StringEquals and StringLike with the ${aws:username} variable. A
// condition key absent from the request fails its condition, as in IAM. Any other operator
// is an error, so a policy this evaluator cannot judge is never passed.
bool iam_allows(const QString &document, const QString &username, const IamRequest &req, QString &error)
{
    // Nothing is allowed until a statement says so. A matching Allow only sets this flag and the
    // loop goes on, because a later Deny must still win.
    bool allowed = false;
    for (const QJsonValue &sv : QJsonDocument::fromJson(document.toUtf8()).object().value(QStringLiteral("Statement")).toArray()) {
        const QJsonObject s = sv.toObject();
        const bool action_matches = std::ranges::any_of(string_or_list(s.value(QStringLiteral("Action"))),
                                                        [&](const QString &a) { return glob_matches(a, req.action); });
        const bool resource_matches = std::ranges::any_of(string_or_list(s.value(QStringLiteral("Resource"))),
                                                          [&](const QString &r) { return glob_matches(r, req.resource); });
        // Statements about other actions or resources are dropped before their conditions are
        // read, so an operator unknown to this evaluator is reported only where it would affect
        // the decision.
        if (!action_matches || !resource_matches)
            continue;
        bool conditions_hold = true;
        // A statement without a Condition gives an empty object here; the loops then do nothing
        // and the statement applies unconditionally.
        const QJsonObject conditions = s.value(QStringLiteral("Condition")).toObject();
        // Operators are joined by AND, and so are the keys under one operator, while the values
        // listed for one key are joined by OR.
        for (auto op = conditions.begin(); op != conditions.end(); ++op) {
            const bool like = op.key() == QLatin1String("StringLike");
            if (!like && op.key() != QLatin1String("StringEquals")) {
                // The false returned with an error looks the same as a refusal, so a caller must
                // look at error before it believes the result.
                error = QStringLiteral("unknown condition operator ") + op.key();
                return false;
            }
            const QJsonObject keys = op.value().toObject();
            for (auto k = keys.begin(); k != keys.end(); ++k) {
                // Stays empty when the request lacks the key, which is different from a key
                // present with an empty value: an absent key fails even against a wanted "*".
                std::optional<QString> actual;
                static const QString tag_prefix = QStringLiteral("aws:ResourceTag/");
                if (k.key().startsWith(tag_prefix)) {
                    // The contains check is needed because value() gives an empty string for a
                    // missing tag, and that would then be compared as if the tag were there.
                    if (req.resource_tags.contains(k.key().mid(tag_prefix.size())))
                        actual = req.resource_tags.value(k.key().mid(tag_prefix.size()));
                } else if (req.context.contains(k.key())) {
                    actual = req.context.value(k.key());
                } else if (!k.key().startsWith(QLatin1String("ec2:"))) {
                    // An "ec2:" key the request lacks falls through as absent and merely fails its
                    // condition. A lacking key of any other family ends the evaluation with an
                    // error, since the request type has no place that would explain its absence.
                    error = QStringLiteral("unknown condition key ") + k.key();
                    return false;
                }
                // Testing actual first keeps the lambda from dereferencing an empty optional. The
                // wanted value is taken by copy because the variable is replaced in it: for alice,
                // "${aws:username}" becomes "alice", which equals a tag value "alice" and not
                // "bob".
                const bool any = actual && std::ranges::any_of(string_or_list(k.value()), [&](QString want) {
                    want.replace(QStringLiteral("${aws:username}"), username);
                    return like ? glob_matches(want, *actual) : want == *actual;
                });
                // There is no early exit once a condition fails, so an unknown key or operator
                // further on in the same statement is still reported.
                conditions_hold = conditions_hold && any;
            }
        }
        if (!conditions_hold)
            continue;
        // Returns at once, whatever earlier statements allowed: a matching Deny cannot be
        // overruled by a later Allow.
        if (s.value(QStringLiteral("Effect")).toString() == QLatin1String("Deny"))
            return false;
        allowed = true;
    }
    return allowed;
}

// Names one pending instance, so that the launcher has a result to report as success; the tag
// reading in the policy test gives up on a launch that did not succeed.
ScriptedResponse run_instances_answer()
{
    return ScriptedAwsServer::xml(200, "<RunInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>3</requestId>"
                                       "<reservationId>r-1</reservationId><instancesSet><item><instanceId>i-0new</instanceId>"
                                       "<instanceState><code>0</code><name>pending</name></instanceState></item></instancesSet>"
                                       "</RunInstancesResponse>");
}

} // namespace

class TstUserManager : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ScriptedAwsServer> m_server;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so every row starts with a
    // server that has recorded nothing. The checks on complete action lists and on an empty record
    // rely on that.
    void init()
    {
        m_server = std::make_unique<ScriptedAwsServer>();
        // The assignment above destroys the previous server, so the address in the global settings
        // has to be replaced before a test makes a call.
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
        // The spaces around the name are deliberate input: the checks below expect them unchanged
        // in the returned user and in both requests, so trimming anywhere on the way would fail.
        const auto [user, r] = UserManager().create_vmr_user(region(), good_auth(), QStringLiteral(" bob "),
                                                               QStringLiteral("bob@example.com"), admin);
        QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg.value_or(QString()))));
        QVERIFY(user);
        QCOMPARE(user->username, QStringLiteral(" bob "));
        QCOMPARE(user->account_id, ScriptedAwsServer::ACCOUNT);
        QVERIFY(!user->to_string().contains(ScriptedAwsServer::SECRET_ACCESS_KEY));

        const auto got = m_server->received();
        // The list is compared whole, which fixes the order (the user must exist before a policy
        // can be attached to it) and shows that no other call, such as one for an access key, was
        // made.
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
        // Ties what was sent to the function whose result policy_against_the_launchers_tags
        // judges, so that the verdicts there hold for the document a new user really gets.
        QCOMPARE(doc, UserManager::policy_document(admin));
        // Never account-wide IAM or administrator rights; management scoped by tags.
        QVERIFY(!doc.contains(QStringLiteral("\"*\",\"Effect\"")));
        QVERIFY(!doc.contains(QStringLiteral("iam:*")) && !doc.contains(QStringLiteral("\"Action\":[\"*\"]")));
        QVERIFY(!doc.contains(QStringLiteral("iam:CreateUser")));
        // A new statement with a Condition must be added to these lists at its place in the
        // document; one without a Condition does not show up here.
        QCOMPARE(conditioned_sids(doc),
                 admin ? QStringList({"TagAtLaunch", "OpenWorkerSecurityGroups", "ManageAllVelmoraWorkers", "ManageVelmoraKeyPairs"})
                       : QStringList({"TagAtLaunch", "OpenWorkerSecurityGroups", "ManageOwnWorkers"}));
    }

    void access_key_and_instance_profile()
    {
        const auto [auth, r] = UserManager().create_user_auth(region(), good_auth(), QStringLiteral("bob"));
        QVERIFY(r.success);
        QVERIFY(auth);
        // The result must hold the new user's key pair, not the pair the request was signed with.
        QCOMPARE(auth->access_key_id(), ScriptedAwsServer::NEW_ACCESS_KEY_ID);
        QCOMPARE(auth->credentials().secret_access_key, ScriptedAwsServer::NEW_SECRET_ACCESS_KEY);
        QVERIFY(!r.msg.value_or(QString()).contains(ScriptedAwsServer::NEW_SECRET_ACCESS_KEY));
        QCOMPARE(m_server->received().last().params.value(QStringLiteral("UserName")), QStringLiteral("bob"));

        QCOMPARE(UserManager().get_my_instance_profile(region(), good_auth()), std::nullopt);
        // Two profiles are offered and the first one in the answer is expected back.
        m_server->set_response(QStringLiteral("ListInstanceProfiles"),
                               ScriptedAwsServer::iam_instance_profiles({"velmora-worker", "second"}, UserManager::IAM_PATH));
        QCOMPARE(UserManager().get_my_instance_profile(region(), good_auth()), std::optional<QString>("velmora-worker"));
        QCOMPARE(m_server->received().last().params.value(QStringLiteral("PathPrefix")), UserManager::IAM_PATH);
        // A refusal gives the same empty result as an account without profiles, so a caller cannot
        // tell the two apart from the return value.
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
        // The status and message are the same as in the denied rows and only the code differs, so
        // ACCESS_DENIED has to be derived from the code and not from the 403.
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
        // With an empty code the server keeps its default answers, so a failure in that row comes
        // from the missing keys alone.
        if (!code.isEmpty())
            m_server->set_response(action, ScriptedAwsServer::sts_error(403, code, message));
        const CloudAuthPtr auth = keys ? good_auth() : std::make_shared<const AWSCloudAuth>(AwsCredentials{});
        // The PutUserPolicy row also goes through create_vmr_user: CreateUser succeeds there and
        // the refusal comes at the second step.
        const OPResult r = action == QLatin1String("GetCallerIdentity")
            ? UserManager().who_am_i(region(), auth).second
            : UserManager().create_vmr_user(region(), auth, QStringLiteral("bob"), QStringLiteral("b@x.org"), true).second;
        QVERIFY(!r.success);
        QCOMPARE(r.error_code == OPResultErrorCode::ACCESS_DENIED, access_denied);
        if (access_denied)
            QCOMPARE(r.msg, std::optional<QString>(message));
        // Empty credentials must be refused locally, before a request is sent.
        if (!keys)
            QVERIFY(m_server->received().isEmpty());
        // This matters most in the row where the policy is refused after the user was made: the
        // user is left in place, not removed.
        QVERIFY(!m_server->actions().contains(QStringLiteral("DeleteUser")));
    }

    // The policy a new user gets, judged against the tags the launcher gives its Cloud Workers:
    // a user manages its own, an admin every one the application launched, and tagging is
    // allowed only at launch and on what one already manages.
    void policy_against_the_launchers_tags_data()
    {
        QTest::addColumn<bool>("admin");
        // own, other user's, foreign, launch (a resource RunInstances makes), group (the workers'
        // security group, as made in a custom VPC), group launch (one CreateSecurityGroup makes)
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("actions");
        // One verdict covers every action in the row, so actions with different outcomes need
        // separate rows.
        QTest::addColumn<bool>("allowed");
        const QStringList manage{"ec2:StartInstances", "ec2:StopInstances", "ec2:RebootInstances", "ec2:TerminateInstances"};
        const QStringList tag{"ec2:CreateTags", "ec2:DeleteTags"};
        const QStringList open{"ec2:AuthorizeSecurityGroupIngress"};
        const QStringList make_group{"ec2:CreateSecurityGroup", "ec2:CreateTags"};
        QTest::newRow("user, own worker") << false << "own" << manage + tag << true;
        QTest::newRow("user, another user's worker") << false << "other" << manage + tag << false;
        QTest::newRow("user, resource outside the application") << false << "foreign" << manage + tag + open << false;
        QTest::newRow("user, tags at launch") << false << "launch" << QStringList{"ec2:RunInstances", "ec2:CreateTags"} << true;
        QTest::newRow("user, the workers' security group") << false << "group" << open << true;
        QTest::newRow("user, making the security group") << false << "group launch" << make_group << true;
        QTest::newRow("admin, own worker") << true << "own" << manage + tag << true;
        QTest::newRow("admin, another user's worker") << true << "other" << manage + tag << true;
        QTest::newRow("admin, resource outside the application") << true << "foreign" << manage + tag + open << false;
        QTest::newRow("admin, tags at launch") << true << "launch" << QStringList{"ec2:RunInstances", "ec2:CreateTags"} << true;
        QTest::newRow("admin, the workers' security group") << true << "group" << open << true;
    }
    void policy_against_the_launchers_tags()
    {
        QFETCH(bool, admin);
        QFETCH(QString, target);
        QFETCH(QStringList, actions);
        QFETCH(bool, allowed);
        // The tags of a launch (of its instance, or of the security group it makes in a custom
        // VPC), as EC2 receives them.
        const auto launched_tags = [&](const QString &username, const QString &action = QStringLiteral("RunInstances")) {
            // Drops earlier requests, so the search below can only find one sent by this launch.
            m_server->clear();
            const bool in_vpc = action == QLatin1String("CreateSecurityGroup");
            core_conf_glbl().network__aws_custom_vpc = in_vpc ? QStringLiteral("vpc-0def") : QString();
            core_conf_glbl().network__aws_custom_subnet = in_vpc ? QStringLiteral("subnet-0abc") : QString();
            m_server->set_response(QStringLiteral("RunInstances"), run_instances_answer());
            InstanceTemplate t;
            t.template_id = QStringLiteral("ami-0worker");
            t.version = QStringLiteral("2.5.0");
            CloudInstanceConfig config(t, QStringLiteral("worker-1"));
            CloudInstanceTypeDef type;
            type.instance_type = QStringLiteral("t3.large");
            const auto launched = cloud_node_ops_glbl().launch_aws_node(region(), good_auth(), type, config, username, false, std::nullopt);
            // The network settings are global, so they are emptied again before any return below;
            // otherwise later launches would run with the custom VPC.
            core_conf_glbl().network__aws_custom_vpc = QString();
            core_conf_glbl().network__aws_custom_subnet = QString();
            QMap<QString, QString> tags;
            const auto sent = m_server->received();
            const auto it = std::ranges::find_if(sent, [&](const auto &r) { return r.action == action; });
            if (!launched.second.success || it == sent.end())
                return tags;
            const auto &p = it->params;
            // Query parameters number their members from 1 and the loop stops at the first gap:
            // with Tag.1 and Tag.2 present it stores two tags and ends at Tag.3.
            for (int i = 1; p.contains(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i)); ++i)
                tags.insert(p.value(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i)),
                            p.value(QStringLiteral("TagSpecification.1.Tag.%1.Value").arg(i)));
            return tags;
        };
        // The policy is evaluated for alice throughout, so "own" is a launch by alice and "other"
        // one by bob. The foreign resource carries "alice" under an unrelated key, to show that
        // the value alone grants nothing.
        IamRequest req;
        if (target == QLatin1String("own"))
            req.resource_tags = launched_tags(QStringLiteral("alice"));
        else if (target == QLatin1String("other"))
            req.resource_tags = launched_tags(QStringLiteral("bob"));
        else if (target == QLatin1String("foreign"))
            req.resource_tags = {{"Name", "database"}, {"team", "alice"}};
        else if (target == QLatin1String("group"))
            req.resource_tags = launched_tags(QStringLiteral("alice"), QStringLiteral("CreateSecurityGroup"));
        else if (target == QLatin1String("group launch"))
            req.context.insert(QStringLiteral("ec2:CreateAction"), QStringLiteral("CreateSecurityGroup"));
        else
            req.context.insert(QStringLiteral("ec2:CreateAction"), QStringLiteral("RunInstances"));
        // A failed launch gives an empty map. Without this check the row expecting a refusal for
        // another user's worker would pass for the wrong reason, because missing tags are refused
        // as well.
        if (target == QLatin1String("own") || target == QLatin1String("other") || target == QLatin1String("group"))
            QVERIFY(!req.resource_tags.isEmpty());

        const QString doc = UserManager::policy_document(admin);
        for (const QString &action : actions) {
            req.action = action;
            // Declared inside the loop so each action starts with no error; it is checked before
            // the verdict because an evaluation error also returns false and would pass as an
            // expected refusal.
            QString error;
            const bool got = iam_allows(doc, QStringLiteral("alice"), req, error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY2(got == allowed, qPrintable(action + (got ? QStringLiteral(" allowed") : QStringLiteral(" refused"))));
        }
    }
};

QTEST_MAIN(TstUserManager)
#include "tst_user_manager.moc"
