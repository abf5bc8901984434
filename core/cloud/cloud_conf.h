#pragma once

#include "core/cloud/regions.h"
#include "core/net/aws_sigv4.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace velmoracore {

// The credentials a cloud operation runs with. No text form: the secret parts never reach a
// log line, a message or a settings file.
class CloudAuth {
public:
    virtual ~CloudAuth();
    virtual QString cloud() const = 0;
    virtual bool is_complete() const = 0;
    // The credentials as a map, for ConnConf::copy_with_credentials only (it holds secrets).
    virtual QVariantMap to_dict() const = 0;
};

using CloudAuthPtr = std::shared_ptr<const CloudAuth>;

// AWS access keys (and a session token for temporary ones).
class AWSCloudAuth : public CloudAuth {
public:
    AWSCloudAuth() = default;
    explicit AWSCloudAuth(AwsCredentials credentials) : m_credentials(std::move(credentials)) {}

    QString cloud() const override { return QStringLiteral("AWS"); }
    bool is_complete() const override { return m_credentials.is_complete(); }
    // Keys: "aws_access_key_id", "aws_secret_access_key", "aws_session_token".
    QVariantMap to_dict() const override;

    // The one way to the keys (the signer takes them from here).
    const AwsCredentials &credentials() const { return m_credentials; }
    QString access_key_id() const { return m_credentials.access_key_id; }

private:
    AwsCredentials m_credentials;
};

// One stored AWS user configuration: the account and region Cloud Workers run in and the
// credentials they are managed with.
class CloudConf {
public:
    // Stable identifier of the stored entry (its secrets are stored under it).
    QString conf_id;
    QString user_name;
    QString account_id;
    // The region's code ("us-east-1").
    QString cloud_region_name;
    // The configuration's region (an AWSRegion of the account); null without a region name.
    std::shared_ptr<AWSRegion> cloud_region;
    std::shared_ptr<const AWSCloudAuth> cloud_auth;
    QString instance_profile_name;
    // Where the configuration came from ("profile:<name>" for a local AWS profile).
    QString source;

    // A name, an account, a region and complete credentials.
    bool is_ready() const;

    // The key the configuration's secrets are stored under.
    QString secret_key() const;

    // The stored form: every field except the credentials. Reads "conf_id", "user_name", "account_id",
    // "cloud_region_name", "instance_profile_name", "access_key_id" (not secret; shown to tell
    // keys apart) and "source"; unknown fields are ignored.
    static std::shared_ptr<CloudConf> from_conf_dict(const QVariantMap &conf_dict);
    QVariantMap to_conf_dict() const;

    // A log line naming the user, account and region; never a key.
    QString to_string() const;

    // The stored access key id, kept with the other fields (the secret key is not).
    QString access_key_id;
};

using CloudConfPtr = std::shared_ptr<CloudConf>;

} // namespace velmoracore
