#include "core/cloud/user_manager.h"

#include "core/base/op_result_error_code.h"
#include "core/net/aws_query_client.h"
#include "core/net/iam_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace velmoracore {

namespace {

const AWSCloudAuth *aws_auth(const CloudAuthPtr &auth)
{
    return dynamic_cast<const AWSCloudAuth *>(auth.get());
}

OPResult no_credentials()
{
    OPResult r = OPResult::fail(QStringLiteral("No AWS access keys were given"));
    r.user_error = true;
    r.is_unauthorized = true;
    return r;
}

QString region_name(const CloudRegionPtr &region)
{
    return region && !region->name.isEmpty() ? region->name : IamClient::SIGNING_REGION;
}

QJsonObject statement(const QString &sid, const QStringList &actions, const QJsonValue &resource = QStringLiteral("*"),
                      const QJsonObject &condition = {})
{
    QJsonObject s{{QStringLiteral("Sid"), sid}, {QStringLiteral("Effect"), QStringLiteral("Allow")},
                  {QStringLiteral("Action"), QJsonArray::fromStringList(actions)}, {QStringLiteral("Resource"), resource}};
    if (!condition.isEmpty())
        s.insert(QStringLiteral("Condition"), condition);
    return s;
}

} // namespace

QString VMRUser::to_string() const
{
    return QStringLiteral("VMRUser(username=%1, account_id=%2)").arg(username, account_id);
}

OPResult UserManager::classify(OPResult r)
{
    if (r.success || !r.details)
        return r;
    // The query client words a refusal "HTTP <status>: <Code>: <Message>".
    static const QRegularExpression refusal(QStringLiteral("^HTTP \\d+: ([A-Za-z.]+): (.*)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = refusal.match(*r.details);
    if (m.hasMatch() && m.captured(1) == QLatin1String("AccessDenied")) {
        r.error_code = OPResultErrorCode::ACCESS_DENIED;
        r.msg = m.captured(2).trimmed();
        r.msgs = QStringList{*r.msg};
    }
    return r;
}

QString UserManager::policy_document(bool is_vmr_admin)
{
    const QString tag_key = QStringLiteral("aws:ResourceTag/") + RESOURCE_TAG;
    const QJsonObject tagged{{QStringLiteral("StringLike"), QJsonObject{{tag_key, QStringLiteral("*")}}}};
    QJsonArray statements{
        statement(QStringLiteral("ReadCloudWorkers"),
                  {QStringLiteral("ec2:DescribeInstances"), QStringLiteral("ec2:DescribeImages"),
                   QStringLiteral("ec2:DescribeKeyPairs"), QStringLiteral("ec2:DescribeRegions"),
                   QStringLiteral("ec2:DescribeInstanceTypes"), QStringLiteral("ec2:DescribeSecurityGroups"),
                   QStringLiteral("ec2:DescribeSubnets"), QStringLiteral("ec2:DescribeVpcs")}),
        statement(QStringLiteral("StartCloudWorkers"),
                  {QStringLiteral("ec2:RunInstances"), QStringLiteral("ec2:CreateKeyPair"), QStringLiteral("ec2:ImportKeyPair"),
                   QStringLiteral("ec2:CreateSecurityGroup")}),
        // Tags only on what RunInstances makes; any other tagging is the management below, on
        // the instances the user may already manage, so no one makes another's instance its own.
        statement(QStringLiteral("TagAtLaunch"), {QStringLiteral("ec2:CreateTags")}, QStringLiteral("*"),
                  QJsonObject{{QStringLiteral("StringEquals"),
                               QJsonObject{{QStringLiteral("ec2:CreateAction"),
                                            QJsonArray{QStringLiteral("RunInstances"), QStringLiteral("CreateSecurityGroup")}}}}}),
        // Only the application's own security groups (tagged as they are made) are opened.
        statement(QStringLiteral("OpenWorkerSecurityGroups"), {QStringLiteral("ec2:AuthorizeSecurityGroupIngress")},
                  QStringLiteral("*"), tagged),
        statement(QStringLiteral("PassWorkerRole"), {QStringLiteral("iam:PassRole"), QStringLiteral("iam:ListInstanceProfiles")},
                  QStringLiteral("arn:aws:iam::*:*") + IAM_PATH + QLatin1Char('*')),
        statement(QStringLiteral("WhoAmI"), {QStringLiteral("sts:GetCallerIdentity")}),
    };
    // Every user manages its own Cloud Workers; an admin manages all the application's.
    QJsonObject own{{QStringLiteral("StringEquals"),
                     QJsonObject{{QStringLiteral("aws:ResourceTag/") + OWNER_TAG, QStringLiteral("${aws:username}")}}}};
    statements.append(statement(is_vmr_admin ? QStringLiteral("ManageAllVelmoraWorkers") : QStringLiteral("ManageOwnWorkers"),
                                {QStringLiteral("ec2:StartInstances"), QStringLiteral("ec2:StopInstances"),
                                 QStringLiteral("ec2:RebootInstances"), QStringLiteral("ec2:TerminateInstances"),
                                 QStringLiteral("ec2:CreateTags"), QStringLiteral("ec2:DeleteTags")},
                                QStringLiteral("*"), is_vmr_admin ? tagged : own));
    if (is_vmr_admin)
        statements.append(statement(QStringLiteral("ManageVelmoraKeyPairs"), {QStringLiteral("ec2:DeleteKeyPair")},
                                    QStringLiteral("*"), tagged));
    const QJsonObject doc{{QStringLiteral("Version"), QStringLiteral("2012-10-17")}, {QStringLiteral("Statement"), statements}};
    return QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact));
}

std::pair<std::optional<VMRUser>, OPResult> UserManager::create_vmr_user(const CloudRegionPtr &, const CloudAuthPtr &auth,
                                                                          const QString &username, const QString &email,
                                                                          bool is_vmr_admin) const
{
    const AWSCloudAuth *a = aws_auth(auth);
    if (!a || !a->is_complete())
        return {std::nullopt, no_credentials()};
    const IamClient iam(a->credentials());
    IamUser made;
    OPResult r = iam.create_user(username, IAM_PATH, {{EMAIL_TAG, email}}, made);
    if (!r.success)
        return {std::nullopt, classify(r)};
    VMRUser user{made.account_id(), made.user_name, made.arn};
    r = iam.put_user_policy(made.user_name, POLICY_NAME, policy_document(is_vmr_admin));
    if (!r.success) {
        OPResult failed = classify(r);
        failed.add_msg(QStringLiteral("The user %1 was made without its policy").arg(made.user_name));
        return {user, failed};
    }
    return {user, OPResult::ok()};
}

std::pair<std::shared_ptr<const AWSCloudAuth>, OPResult> UserManager::create_user_auth(const CloudRegionPtr &,
                                                                                       const CloudAuthPtr &auth,
                                                                                       const QString &user_name) const
{
    const AWSCloudAuth *a = aws_auth(auth);
    if (!a || !a->is_complete())
        return {nullptr, no_credentials()};
    IamAccessKey key;
    OPResult r = IamClient(a->credentials()).create_access_key(user_name, key);
    if (!r.success)
        return {nullptr, classify(r)};
    AwsCredentials c;
    c.access_key_id = key.access_key_id;
    c.secret_access_key = key.secret_access_key;
    return {std::make_shared<const AWSCloudAuth>(std::move(c)), r};
}

std::optional<QString> UserManager::get_my_instance_profile(const CloudRegionPtr &, const CloudAuthPtr &auth) const
{
    const AWSCloudAuth *a = aws_auth(auth);
    if (!a || !a->is_complete())
        return std::nullopt;
    QStringList names;
    if (!IamClient(a->credentials()).list_instance_profiles(IAM_PATH, names).success || names.isEmpty())
        return std::nullopt;
    return names.first();
}

std::pair<std::optional<VMRUser>, OPResult> UserManager::who_am_i(const CloudRegionPtr &region, const CloudAuthPtr &auth) const
{
    const AWSCloudAuth *a = aws_auth(auth);
    if (!a || !a->is_complete())
        return {std::nullopt, no_credentials()};
    AwsCallerIdentity id;
    OPResult r = StsClient(region_name(region), a->credentials()).get_caller_identity(id);
    if (!r.success)
        return {std::nullopt, classify(r)};
    r.set_success();
    return {VMRUser{id.account, id.user_name(), id.arn}, r};
}

} // namespace velmoracore
