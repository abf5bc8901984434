#pragma once

#include "support/scripted_http_server.h"

#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace velmoratest {

// AWS's query APIs (EC2, STS) on loopback: answers by the form's "Action" with the documented
// XML, checks each request's Signature V4 against dummy keys and records what it received.
// A request with a bad signature gets the documented SignatureDoesNotMatch answer; one with
// another access key gets AuthFailure (EC2) or InvalidClientTokenId (STS).
class ScriptedAwsServer {
public:
    static inline const QString ACCESS_KEY_ID = QStringLiteral("AKIDEXAMPLETEST00001");
    static inline const QString SECRET_ACCESS_KEY = QStringLiteral("dummy/secret+key/for/tests/only/000000001");
    static inline const QString ACCOUNT = QStringLiteral("123456789012");
    static inline const QString ARN = QStringLiteral("arn:aws:iam::123456789012:user/alice");

    ScriptedAwsServer();

    QString url_text() const { return m_http.url_text(); }
    ScriptedHttpServer &http() { return m_http; }

    // Queues an answer for the action; the last queued one repeats. Actions without one get
    // an empty but well-formed answer (no instances, no images, no key pairs, the caller above).
    void add_response(const QString &action, const ScriptedResponse &response);
    void set_response(const QString &action, const ScriptedResponse &response);

    struct Received {
        QString action;
        QMap<QString, QString> params; // the form's fields, decoded
        QString region;                // from the credential scope
        QString service;
        bool signature_ok = false;
        QString signature_problem;
        QString access_key_id;
        QByteArray body;
    };
    QList<Received> received() const;
    QStringList actions() const;
    void clear();

    // Documented answers.
    struct Instance {
        QString instance_id;
        QString state = QStringLiteral("running");
        QString instance_type = QStringLiteral("t3.large");
        QString dns_name;
        QString ip_address;
        QMap<QString, QString> tags;
    };
    static ScriptedResponse describe_instances(const QList<Instance> &instances, const QString &next_token = {});
    struct Image {
        QString image_id;
        QString name;
        QString description;
        QString creation_date = QStringLiteral("2024-05-01T10:00:00.000Z");
        bool is_public = true;
    };
    static ScriptedResponse describe_images(const QList<Image> &images);
    // A VPC's subnets and security groups (pairs of id and VPC id); CreateSecurityGroup
    // without a queued answer makes NEW_SECURITY_GROUP_ID, AuthorizeSecurityGroupIngress succeeds.
    static inline const QString NEW_SECURITY_GROUP_ID = QStringLiteral("sg-0new");
    static ScriptedResponse describe_subnets(const QList<QPair<QString, QString>> &subnets_and_vpcs);
    struct SecurityGroup {
        QString group_id;
        QString vpc_id;
        // Inbound TCP ports open to everyone, one rule each (the default egress rule is always there).
        QList<int> open_tcp_ports;
    };
    static ScriptedResponse describe_security_groups(const QList<SecurityGroup> &groups);
    static ScriptedResponse create_security_group(const QString &group_id);
    static ScriptedResponse caller_identity(const QString &account = ACCOUNT, const QString &arn = ARN);
    // EC2's error form (Response/Errors/Error) and the query APIs' (ErrorResponse/Error).
    static ScriptedResponse ec2_error(int status, const QString &code, const QString &message);
    static ScriptedResponse sts_error(int status, const QString &code, const QString &message);
    static ScriptedResponse xml(int status, const QByteArray &body);

    // IAM's documented answers (errors take the query APIs' form, sts_error). Without a
    // queued answer CreateUser makes the user it is asked for under its path, CreateAccessKey
    // gives NEW_ACCESS_KEY_ID / NEW_SECRET_ACCESS_KEY, PutUserPolicy succeeds,
    // ListInstanceProfiles lists none and GetUser names alice.
    static inline const QString NEW_ACCESS_KEY_ID = QStringLiteral("AKIDNEWUSERTEST00002");
    static inline const QString NEW_SECRET_ACCESS_KEY = QStringLiteral("new/user/secret+key/for/tests/only/00002");
    static ScriptedResponse iam_user(const QString &action, const QString &user_name, const QString &path = QStringLiteral("/"));
    static ScriptedResponse iam_access_key(const QString &user_name, const QString &key_id = NEW_ACCESS_KEY_ID,
                                           const QString &secret = NEW_SECRET_ACCESS_KEY);
    static ScriptedResponse iam_instance_profiles(const QStringList &names, const QString &path = QStringLiteral("/"));
    static ScriptedResponse iam_empty(const QString &action);

    // Checks the Authorization header of a request as AWS does; empty when it holds.
    static QString check_signature(const RecordedRequest &request, const QString &secret, QString *access_key,
                                   QString *region, QString *service);

private:
    std::optional<ScriptedResponse> handle(const RecordedRequest &request);

    mutable QMutex m_mutex;
    QMap<QString, QList<ScriptedResponse>> m_actions;
    QList<Received> m_received;
    // Last, so it is destroyed first: its thread answers through handle() until it stops, and
    // a request still coming in (a task the test did not wait for) must not reach the state
    // above once it is gone.
    ScriptedHttpServer m_http;
};

} // namespace velmoratest
