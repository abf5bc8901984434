#pragma once

#include "core/base/op_result.h"
#include "core/net/aws_sigv4.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace velmoracore {

// One EC2 instance as DescribeInstances reports it (the fields the application reads).
struct Ec2Instance {
    QString instance_id;
    QString image_id;
    QString state_name;      // "pending", "running", "stopping", "stopped", "shutting-down", "terminated"
    QString instance_type;
    QString dns_name;        // public DNS name, may be empty
    QString ip_address;      // public address, may be empty
    QString private_ip_address;
    QString availability_zone;
    QDateTime launch_time;
    QMap<QString, QString> tags;
};

// One machine image as DescribeImages reports it.
struct Ec2Image {
    QString image_id;
    QString name;
    QString description;
    QString state;
    QString owner_id;
    bool is_public = false;
    QDateTime creation_date;
    QMap<QString, QString> tags;
};

// The caller STS GetCallerIdentity names.
struct AwsCallerIdentity {
    QString account;
    QString arn;
    QString user_id;
    // The last part of the ARN ("arn:aws:iam::1:user/Alice" gives "Alice").
    QString user_name() const;
};

// A client of AWS's query APIs (form-encoded POST, XML answers), signed with Signature V4.
// Blocking: call it from a task thread. An answer that does not parse or lacks a field fails
// with a message naming the service; a refusal of the credentials sets is_unauthorized.
class AwsQueryClient {
public:
    // endpoint: empty for AWS's own ("https://<service>.<region>.amazonaws.com"), or the core
    // setting aws__endpoint_url when it is set (tests point it at a loopback peer).
    AwsQueryClient(QString service, QString api_version, QString region, AwsCredentials credentials,
                   QUrl endpoint = QUrl());

    static QUrl default_endpoint(const QString &service, const QString &region);

    // Sends Action with the parameters; the answer's body goes to body_out on success. A
    // refusal's AWS error code goes to error_code when one is given.
    OPResult call(const QString &action, const QList<QPair<QString, QString>> &params,
                  QByteArray &body_out, QString *error_code = nullptr) const;

    // A user-facing name of the service ("EC2", "STS").
    QString service_label() const { return m_service.toUpper(); }
    QUrl endpoint() const { return m_endpoint; }

    int timeout_msecs = 30000;
    // Pages read at most by one listing (DescribeInstances and DescribeImages follow nextToken).
    static constexpr int MAX_PAGES = 50;

    // EC2 filters as "Filter.N.Name" / "Filter.N.Value.M" parameters.
    static QList<QPair<QString, QString>> filter_params(const QList<QPair<QString, QStringList>> &filters);

    // The AWS error codes that mean the credentials were refused.
    static bool is_auth_error_code(const QString &code);

private:
    QString m_service;
    QString m_api_version;
    QString m_region;
    AwsCredentials m_credentials;
    QUrl m_endpoint;
};

// One EC2 key pair as DescribeKeyPairs / CreateKeyPair report it.
struct Ec2KeyPair {
    QString key_name;
    QString key_pair_id;
    QString fingerprint;
    QDateTime create_time;
};

// What RunInstances is asked for (one instance).
struct Ec2RunRequest {
    QString image_id;
    QString instance_type;
    QString key_name;
    QString iam_instance_profile_name; // empty: none
    std::optional<int> disk_size_gb;   // root volume size; none: the image's
    QByteArray user_data;              // sent base64-encoded
    QList<QPair<QString, QString>> tags;
    QString subnet_id;                 // empty: the default VPC's choice
    QStringList security_group_ids;    // empty: the VPC's default group
};

// One subnet or security group as DescribeSubnets / DescribeSecurityGroups report it.
struct Ec2Subnet {
    QString subnet_id;
    QString vpc_id;
};
// One inbound rule of a security group (ipPermissions): the protocol ("tcp", "6", or "-1" for
// every protocol and port) and the port range.
struct Ec2IpPermission {
    QString protocol;
    int from_port = -1;
    int to_port = -1;
    // Whether the rule lets TCP in to the port (from whatever sources it names).
    bool admits_tcp(int port) const;
};
struct Ec2SecurityGroup {
    QString group_id;
    QString group_name;
    QString vpc_id;
    QList<Ec2IpPermission> ingress;
};

// EC2 (API version 2016-11-15).
class Ec2Client {
public:
    Ec2Client(const QString &region, const AwsCredentials &credentials, const QUrl &endpoint = QUrl());

    OPResult describe_instances(const QList<QPair<QString, QStringList>> &filters, QList<Ec2Instance> &out) const;
    OPResult describe_images(const QStringList &owners, const QList<QPair<QString, QStringList>> &filters,
                             QList<Ec2Image> &out) const;

    // One instance; out holds what the answer names (instance id at least).
    OPResult run_instances(const Ec2RunRequest &request, Ec2Instance &out) const;
    // StartInstances, StopInstances, RebootInstances, TerminateInstances for the ids.
    OPResult change_instances_state(const QString &action, const QStringList &instance_ids) const;
    OPResult describe_key_pairs(const QList<QPair<QString, QStringList>> &filters, QList<Ec2KeyPair> &out) const;
    // key_material receives the private key (PEM); the caller stores it and never logs it.
    OPResult create_key_pair(const QString &key_name, Ec2KeyPair &out, QByteArray &key_material) const;

    OPResult describe_subnets(const QList<QPair<QString, QStringList>> &filters, QList<Ec2Subnet> &out) const;
    OPResult describe_security_groups(const QList<QPair<QString, QStringList>> &filters, QList<Ec2SecurityGroup> &out) const;
    // A security group in the VPC, tagged at its creation; group_id receives its id.
    OPResult create_security_group(const QString &name, const QString &description, const QString &vpc_id,
                                   const QList<QPair<QString, QString>> &tags, QString &group_id) const;
    // Lets TCP to each port in from the address range. A rule already there counts as made
    // (EC2's InvalidPermission.Duplicate).
    OPResult authorize_ingress(const QString &group_id, const QList<int> &tcp_ports, const QString &cidr) const;

    // Readers of the documented answers, public for tests; false (with why) on a bad answer.
    static bool parse_run_instances(const QByteArray &xml, Ec2Instance &out, QString &why);
    static bool parse_key_pairs(const QByteArray &xml, QList<Ec2KeyPair> &out, QString &why);
    static bool parse_create_key_pair(const QByteArray &xml, Ec2KeyPair &out, QByteArray &key_material, QString &why);
    static bool parse_instances(const QByteArray &xml, QList<Ec2Instance> &out, QString &next_token, QString &why);
    static bool parse_images(const QByteArray &xml, QList<Ec2Image> &out, QString &next_token, QString &why);

    AwsQueryClient client;
};

// STS (API version 2011-06-15).
class StsClient {
public:
    StsClient(const QString &region, const AwsCredentials &credentials, const QUrl &endpoint = QUrl());

    OPResult get_caller_identity(AwsCallerIdentity &out) const;
    static bool parse_caller_identity(const QByteArray &xml, AwsCallerIdentity &out, QString &why);

    AwsQueryClient client;
};

} // namespace velmoracore
