/*
 * Calls a few actions of AWS IAM and reads their XML answers into small structs or a list of
 * names. Each action method passes its name and parameters to client, returns a failed call as it
 * came, and otherwise, except for put_user_policy, gives the body to a static parse function.
 * These functions share read_texts, which reports texts by element path, and accept an answer only
 * if its root element fits the action.
 */
#include "core/net/iam_client.h"

#include "core/base/core_conf.h"

#include <QXmlStreamReader>

namespace velmoracore {

namespace {

// An address given by the caller wins over the configured endpoint, and the public IAM address is
// used when both are empty.
QUrl iam_endpoint(const QUrl &given)
{
    if (!given.isEmpty())
        return given;
    const QString configured = core_conf_glbl().aws__endpoint_url.value().trimmed();
    return configured.isEmpty() ? IamClient::global_endpoint() : QUrl(configured);
}

// Calls on_text(path, text) for every element that holds only text, path as "A/B/C".
bool read_texts(const QByteArray &xml, const std::function<void(const QStringList &, const QString &)> &on_text,
                QString &root, QString &why)
{
    // For <a><b>x</b></a> on_text gets a/b with "x" and then a with an empty text: it runs at each
    // closing tag, containers included, so callers have to match the path. Values are handed out
    // before a later syntax error is noticed, so on_text may have run even when the result is
    // false.
    QXmlStreamReader r(xml);
    QStringList path;
    QString text;
    while (!r.atEnd()) {
        const auto token = r.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (path.isEmpty())
                root = r.name().toString();
            path.append(r.name().toString());
            text.clear();
        } else if (token == QXmlStreamReader::Characters) {
            // The reader may deliver one text in several pieces, so they are joined until the
            // element closes.
            text += r.text();
        } else if (token == QXmlStreamReader::EndElement) {
            on_text(path, text);
            text.clear();
            if (!path.isEmpty())
                path.removeLast();
        }
    }
    // The loop also ends at a syntax error, because atEnd is true then; only hasError tells the
    // two apart.
    if (r.hasError()) {
        why = QStringLiteral("the answer is not valid XML (%1)").arg(r.errorString());
        return false;
    }
    return true;
}

// Used after a call that succeeded but whose body could not be read. For a create action the user
// or key may therefore exist at IAM although the caller gets a failure.
OPResult bad_answer(const QString &action, const QString &why)
{
    return OPResult::fail(QStringLiteral("Could not read the answer of IAM to %1").arg(action), why);
}

} // namespace

QString IamUser::account_id() const
{
    // In "arn:aws:iam::123456789012:user/ann" the region part is empty but still counts, so the
    // account is part 4. An ARN with fewer than five parts gives an empty string.
    const QStringList parts = arn.split(QLatin1Char(':'));
    return parts.size() >= 5 ? parts[4] : QString();
}

IamClient::IamClient(const AwsCredentials &credentials, const QUrl &endpoint)
    : client(QStringLiteral("iam"), QStringLiteral("2010-05-08"), SIGNING_REGION, credentials, iam_endpoint(endpoint))
{
}

QUrl IamClient::global_endpoint()
{
    return QUrl(QStringLiteral("https://iam.amazonaws.com/"));
}

// The response argument is the action's name, so one parser serves CreateUser and GetUser, whose
// answers differ only in the outer elements.
bool IamClient::parse_user(const QByteArray &xml, const QString &response, IamUser &out, QString &why)
{
    out = IamUser();
    QString root;
    const bool ok = read_texts(xml, [&](const QStringList &p, const QString &t) {
        // The fields sit at CreateUserResponse/CreateUserResult/User/UserName; asking for exactly
        // four levels keeps out deeper elements such as the user's tags.
        if (p.size() != 4 || p[2] != QLatin1String("User"))
            return;
        if (p[3] == QLatin1String("UserName"))
            out.user_name = t;
        else if (p[3] == QLatin1String("UserId"))
            out.user_id = t;
        else if (p[3] == QLatin1String("Arn"))
            out.arn = t;
        else if (p[3] == QLatin1String("Path"))
            out.path = t;
    }, root, why);
    if (!ok)
        return false;
    // Name and ARN are required, whereas the user id and path may stay empty.
    if (root != response + QStringLiteral("Response") || out.user_name.isEmpty() || out.arn.isEmpty()) {
        why = QStringLiteral("the answer lacks the user's name or ARN");
        return false;
    }
    return true;
}

bool IamClient::parse_access_key(const QByteArray &xml, IamAccessKey &out, QString &why)
{
    out = IamAccessKey();
    QString root;
    const bool ok = read_texts(xml, [&](const QStringList &p, const QString &t) {
        if (p.size() != 4 || p[2] != QLatin1String("AccessKey"))
            return;
        if (p[3] == QLatin1String("UserName"))
            out.user_name = t;
        else if (p[3] == QLatin1String("AccessKeyId"))
            out.access_key_id = t;
        else if (p[3] == QLatin1String("SecretAccessKey"))
            out.secret_access_key = t;
    }, root, why);
    if (!ok)
        return false;
    // IAM gives the secret key only in this answer, so half a pair is useless: out is cleared and
    // the call fails.
    if (root != QLatin1String("CreateAccessKeyResponse") || out.access_key_id.isEmpty() || out.secret_access_key.isEmpty()) {
        out = IamAccessKey();
        why = QStringLiteral("the answer lacks the access key");
        return false;
    }
    return true;
}

bool IamClient::parse_instance_profiles(const QByteArray &xml, QStringList &names, QString &why)
{
    names.clear();
    QString root;
    const bool ok = read_texts(xml, [&](const QStringList &p, const QString &t) {
        // ListInstanceProfilesResponse/ListInstanceProfilesResult/InstanceProfiles/member/InstanceProfileName
        if (p.size() == 5 && p[2] == QLatin1String("InstanceProfiles") && p[4] == QLatin1String("InstanceProfileName"))
            names << t;
    }, root, why);
    if (!ok)
        return false;
    // An empty list is a valid answer, so the root element and not the number of names decides
    // whether this was a list.
    if (root != QLatin1String("ListInstanceProfilesResponse")) {
        why = QStringLiteral("the answer is not a list of instance profiles");
        return false;
    }
    return true;
}

OPResult IamClient::create_user(const QString &user_name, const QString &path, const QList<QPair<QString, QString>> &tags,
                                IamUser &out) const
{
    QList<QPair<QString, QString>> params{{QStringLiteral("UserName"), user_name}, {QStringLiteral("Path"), path}};
    // IAM counts list members from 1, so tags[0] is sent as Tags.member.1.Key and
    // Tags.member.1.Value.
    for (int i = 0; i < tags.size(); ++i) {
        const QString prefix = QStringLiteral("Tags.member.%1.").arg(i + 1);
        params.append({prefix + QStringLiteral("Key"), tags[i].first});
        params.append({prefix + QStringLiteral("Value"), tags[i].second});
    }
    QByteArray body;
    OPResult r = client.call(QStringLiteral("CreateUser"), params, body);
    if (!r.success)
        return r;
    QString why;
    if (!parse_user(body, QStringLiteral("CreateUser"), out, why))
        return bad_answer(QStringLiteral("CreateUser"), why);
    return r;
}

OPResult IamClient::put_user_policy(const QString &user_name, const QString &policy_name, const QString &policy_document) const
{
    // The call needs a place for the answer, but nothing in it is read: the call's own result is
    // all the caller gets.
    QByteArray body;
    return client.call(QStringLiteral("PutUserPolicy"),
                       {{QStringLiteral("UserName"), user_name},
                        {QStringLiteral("PolicyName"), policy_name},
                        {QStringLiteral("PolicyDocument"), policy_document}},
                       body);
}

OPResult IamClient::create_access_key(const QString &user_name, IamAccessKey &out) const
{
    QByteArray body;
    OPResult r = client.call(QStringLiteral("CreateAccessKey"), {{QStringLiteral("UserName"), user_name}}, body);
    if (!r.success)
        return r;
    QString why;
    if (!parse_access_key(body, out, why))
        return bad_answer(QStringLiteral("CreateAccessKey"), why);
    return r;
}

OPResult IamClient::list_instance_profiles(const QString &path_prefix, QStringList &names) const
{
    QByteArray body;
    OPResult r = client.call(QStringLiteral("ListInstanceProfiles"), {{QStringLiteral("PathPrefix"), path_prefix}}, body);
    if (!r.success)
        return r;
    QString why;
    if (!parse_instance_profiles(body, names, why))
        return bad_answer(QStringLiteral("ListInstanceProfiles"), why);
    return r;
}

OPResult IamClient::get_user(const QString &user_name, IamUser &out) const
{
    QList<QPair<QString, QString>> params;
    // Without a UserName IAM answers for the user whose access key signed the request, so an empty
    // name asks who the credentials belong to.
    if (!user_name.isEmpty())
        params.append({QStringLiteral("UserName"), user_name});
    QByteArray body;
    OPResult r = client.call(QStringLiteral("GetUser"), params, body);
    if (!r.success)
        return r;
    QString why;
    if (!parse_user(body, QStringLiteral("GetUser"), out, why))
        return bad_answer(QStringLiteral("GetUser"), why);
    return r;
}

} // namespace velmoracore
