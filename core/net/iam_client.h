#pragma once

#include "core/net/aws_query_client.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace velmoracore {

// One IAM user as CreateUser and GetUser report it.
struct IamUser {
    QString path;
    QString user_name;
    QString user_id;
    QString arn;
    // The account number inside the ARN ("arn:aws:iam::123456789012:user/x" gives the number).
    QString account_id() const;
};

// A new access key. The secret is handed to the caller once; it is never logged.
struct IamAccessKey {
    QString user_name;
    QString access_key_id;
    QString secret_access_key;
};

// IAM (API version 2010-05-08). IAM is global: its address is "https://iam.amazonaws.com/",
// signed for "us-east-1", unless the core setting aws__endpoint_url points the query APIs at
// one address.
class IamClient {
public:
    explicit IamClient(const AwsCredentials &credentials, const QUrl &endpoint = QUrl());

    static inline const QString SIGNING_REGION = QStringLiteral("us-east-1");
    static QUrl global_endpoint();

    // tags are sent as Tags.member.N (Key, Value).
    OPResult create_user(const QString &user_name, const QString &path, const QList<QPair<QString, QString>> &tags,
                         IamUser &out) const;
    // An inline policy of the user (a JSON policy document).
    OPResult put_user_policy(const QString &user_name, const QString &policy_name, const QString &policy_document) const;
    OPResult create_access_key(const QString &user_name, IamAccessKey &out) const;
    // Instance profile names under the path prefix, in the answer's order.
    OPResult list_instance_profiles(const QString &path_prefix, QStringList &names) const;
    // The user the credentials belong to, or the named one.
    OPResult get_user(const QString &user_name, IamUser &out) const;

    static bool parse_user(const QByteArray &xml, const QString &response, IamUser &out, QString &why);
    static bool parse_access_key(const QByteArray &xml, IamAccessKey &out, QString &why);
    static bool parse_instance_profiles(const QByteArray &xml, QStringList &names, QString &why);

    AwsQueryClient client;
};

} // namespace velmoracore
