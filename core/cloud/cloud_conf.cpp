/*
 * Converts an AWS user configuration to and from the map it is stored as, and tells whether it is
 * complete enough to use. The map carries no secrets: from_conf_dict leaves cloud_auth null, so a
 * configuration just read is not ready until a caller attaches credentials. The region object is
 * not stored either but rebuilt from the region name and account.
 */
#include "core/cloud/cloud_conf.h"

namespace velmoracore {

CloudAuth::~CloudAuth() = default;

QVariantMap AWSCloudAuth::to_dict() const
{
    QVariantMap out{{QStringLiteral("aws_access_key_id"), m_credentials.access_key_id},
                    {QStringLiteral("aws_secret_access_key"), m_credentials.secret_access_key}};
    // Long-term keys have no token; the entry is then absent from the map instead of empty.
    if (!m_credentials.session_token.isEmpty())
        out.insert(QStringLiteral("aws_session_token"), m_credentials.session_token);
    return out;
}

bool CloudConf::is_ready() const
{
    return !user_name.isEmpty() && !account_id.isEmpty() && !cloud_region_name.isEmpty() && cloud_auth
        && cloud_auth->is_complete();
}

QString CloudConf::secret_key() const
{
    // A conf_id of "ab12" gives "aws/ab12". The id must therefore be set before keys are stored,
    // and changing it later loses track of them.
    return QStringLiteral("aws/%1").arg(conf_id);
}

std::shared_ptr<CloudConf> CloudConf::from_conf_dict(const QVariantMap &conf_dict)
{
    auto text = [&](const char *key) { return conf_dict.value(QString::fromLatin1(key)).toString().trimmed(); };
    auto conf = std::make_shared<CloudConf>();
    conf->conf_id = text("conf_id");
    conf->user_name = text("user_name");
    conf->account_id = text("account_id");
    conf->cloud_region_name = text("cloud_region_name");
    conf->instance_profile_name = text("instance_profile_name");
    conf->access_key_id = text("access_key_id");
    conf->source = text("source");
    if (!conf->cloud_region_name.isEmpty()) {
        conf->cloud_region = std::make_shared<AWSRegion>(conf->cloud_region_name);
        conf->cloud_region->account = conf->account_id;
        conf->cloud_region->uuid = conf->cloud_region->hash_key();
        conf->cloud_region->long_name = QStringLiteral("AWS %1 (%2)").arg(conf->cloud_region_name, conf->account_id);
    }
    return conf;
}

QVariantMap CloudConf::to_conf_dict() const
{
    QVariantMap out{{QStringLiteral("conf_id"), conf_id},
                    {QStringLiteral("user_name"), user_name},
                    {QStringLiteral("account_id"), account_id},
                    {QStringLiteral("cloud_region_name"), cloud_region_name}};
    if (!instance_profile_name.isEmpty())
        out.insert(QStringLiteral("instance_profile_name"), instance_profile_name);
    // Attached credentials win over the remembered id; without them, the id read from the stored
    // form survives being written back.
    const QString key_id = cloud_auth ? cloud_auth->access_key_id() : access_key_id;
    if (!key_id.isEmpty())
        out.insert(QStringLiteral("access_key_id"), key_id);
    if (!source.isEmpty())
        out.insert(QStringLiteral("source"), source);
    return out;
}

QString CloudConf::to_string() const
{
    // One arg call with three values replaces all the markers in a single pass, so a "%2" inside a
    // user name is not expanded again.
    return QStringLiteral("AWS user %1, account %2, region %3")
        .arg(user_name.isEmpty() ? QStringLiteral("?") : user_name,
             account_id.isEmpty() ? QStringLiteral("?") : account_id,
             cloud_region_name.isEmpty() ? QStringLiteral("?") : cloud_region_name);
}

} // namespace velmoracore
