/*
 * Keeps the stored AWS configurations and joins them with their keys. The fields live as a JSON
 * list in the core configuration, while the keys come from the secret store or, for an entry made
 * from a local profile, from the user's AWS files. A mutex-guarded map remembers keys from the
 * secret store for the run, and the functions that read, store and forget keys update it along
 * with the store. The default configuration is an index that counts readable entries only, so code
 * that sets or shifts it must count the same way.
 */
#include "core/cloud/cloud_conf_manager.h"

#include "core/base/core_conf.h"
#include "core/base/ini_document.h"
#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/net/aws_query_client.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QUuid>

namespace velmoracore {

namespace {

// The stored list as JSON; false when the text is not a JSON list (it is then left alone).
bool read_stored_list(QJsonArray &out)
{
    const QString text = core_conf_glbl().cloud_config_list.value().trimmed();
    // Emptied before any return, so a caller that ignores the result sees no entries when the text
    // is unreadable. Blank text is a valid empty list, which lets the first configuration be
    // added.
    out = QJsonArray();
    if (text.isEmpty())
        return true;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
        get_logger().warning(QStringLiteral("The stored AWS user configurations (cloud_config_list in core.conf) "
                                            "cannot be read: %1. They are skipped and kept in the file.")
                                 .arg(err.error != QJsonParseError::NoError ? err.errorString()
                                                                            : QStringLiteral("not a list")));
        return false;
    }
    out = doc.array();
    return true;
}

void write_stored_list(const QJsonArray &list)
{
    core_conf_glbl().cloud_config_list = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// A readable entry: an object with a user name.
CloudConfPtr conf_of_entry(const QJsonValue &entry, int position)
{
    // from_conf_dict trims the name, so one made of spaces counts as missing. delete_cloud_config
    // repeats this test on the raw JSON, and the two must agree or the default index shifts
    // wrongly.
    if (entry.isObject()) {
        CloudConfPtr conf = CloudConf::from_conf_dict(entry.toObject().toVariantMap());
        if (!conf->user_name.isEmpty())
            return conf;
    }
    get_logger().warning(QStringLiteral("Skipping the stored AWS user configuration at position %1 of "
                                        "cloud_config_list: it has no user name. It is kept in the file.")
                             .arg(position + 1));
    return nullptr;
}

// Marks in the source field that the keys live in the AWS files: "profile:work" means the profile
// "work". from_profile writes the same text, so both must change together.
const QString PROFILE_PREFIX = QStringLiteral("profile:");

QMutex &keys_mutex()
{
    static QMutex m;
    return m;
}
// Keys read once from the secret store are kept for the run, so that the store is asked for
// each configuration's keys once. A key with no value: the store had nothing for it.
QMap<QString, std::optional<AwsCredentials>> &run_keys()
{
    // Callers get a reference to the shared map itself and must hold keys_mutex for as long as
    // they use it or an iterator into it.
    static QMap<QString, std::optional<AwsCredentials>> keys;
    return keys;
}

std::optional<IniDocument> read_ini(const QString &path, const QString &what)
{
    QFile f(path);
    // A missing file is normal and gives none silently; one that exists but cannot be opened or
    // parsed also gives none, with a warning.
    if (!f.exists())
        return std::nullopt;
    if (!f.open(QIODevice::ReadOnly)) {
        get_logger().warning(QStringLiteral("Could not open the AWS %1 file %2: %3").arg(what, path, f.errorString()));
        return std::nullopt;
    }
    IniDocument doc;
    QString error;
    if (!doc.parse(f.readAll(), &error)) {
        get_logger().warning(QStringLiteral("Could not read the AWS %1 file %2: %3").arg(what, path, error));
        return std::nullopt;
    }
    return doc;
}

QString config_section_of(const QString &profile)
{
    // The config file titles its sections differently from the credentials file: the profile
    // "work" is "profile work" here and plain "work" there, while "default" is the same in both.
    return profile == QLatin1String("default") ? profile : QStringLiteral("profile ") + profile;
}

} // namespace

namespace {
// The keys of a stored text; none (with a warning) when the text holds no complete pair.
std::optional<AwsCredentials> keys_of_text(const QString &secret_key, const QString &text)
{
    // Text that is not a JSON object yields an empty object, so it fails the same completeness
    // check as an object with a part missing.
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    AwsCredentials keys{o.value(QStringLiteral("access_key_id")).toString(),
                        o.value(QStringLiteral("secret_access_key")).toString(),
                        o.value(QStringLiteral("session_token")).toString()};
    if (!keys.is_complete()) {
        get_logger().warning(QStringLiteral("The stored keys of AWS configuration %1 cannot be read").arg(secret_key));
        return std::nullopt;
    }
    return keys;
}
} // namespace

std::optional<AwsCredentials> CloudConfManager::read_keys(const QString &secret_key)
{
    {
        // The lock covers the lookup and is released before the store is asked. Held across that
        // read, which may wait on the secret service, it would also block known_keys on the UI
        // thread.
        QMutexLocker lock(&keys_mutex());
        const auto it = run_keys().constFind(secret_key);
        if (it != run_keys().constEnd())
            return *it;
    }
    const std::optional<QString> text = secret_store_glbl().read(secret_key);
    if (!text) {
        QMutexLocker lock(&keys_mutex());
        // Absence is remembered as an entry without a value, so the next call returns none from
        // the map and does not ask the store again.
        run_keys().insert(secret_key, std::nullopt);
        return std::nullopt;
    }
    const std::optional<AwsCredentials> keys = keys_of_text(secret_key, *text);
    // Unreadable text is not remembered, so a later call asks the store and warns again.
    if (!keys)
        return std::nullopt;
    QMutexLocker lock(&keys_mutex());
    run_keys().insert(secret_key, *keys);
    return keys;
}

// The map's value is itself an optional, and returning it fills the outer one. A remembered
// absence thus comes back as "known, no keys", not as "unknown".
std::optional<std::optional<AwsCredentials>> CloudConfManager::known_keys(const QString &secret_key)
{
    {
        QMutexLocker lock(&keys_mutex());
        const auto it = run_keys().constFind(secret_key);
        if (it != run_keys().constEnd())
            return *it;
    }
    const auto known = secret_store_glbl().cached(secret_key);
    if (!known)
        return std::nullopt;
    // Known to be absent: an empty value inside a filled one. A plain std::nullopt here would tell
    // the caller that only the service knows.
    if (!*known)
        return std::optional<AwsCredentials>();
    // Damaged text also fills the outer value with none inside, so the caller is not sent to the
    // service for it.
    return keys_of_text(secret_key, **known);
}

bool CloudConfManager::store_keys(const QString &secret_key, const AwsCredentials &keys)
{
    {
        // The map is filled before the store is tried, so the new keys serve this run even when
        // the write fails and false is returned.
        QMutexLocker lock(&keys_mutex());
        run_keys().insert(secret_key, keys);
    }
    QJsonObject o{{QStringLiteral("access_key_id"), keys.access_key_id},
                  {QStringLiteral("secret_access_key"), keys.secret_access_key}};
    if (!keys.session_token.isEmpty())
        o.insert(QStringLiteral("session_token"), keys.session_token);
    return secret_store_glbl().write(secret_key, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

std::optional<bool> CloudConfManager::keys_known_held(const QString &secret_key)
{
    {
        QMutexLocker lock(&keys_mutex());
        const auto it = run_keys().constFind(secret_key);
        if (it != run_keys().constEnd())
            return it->has_value();
    }
    // Only presence is judged and the text is not parsed: damaged text counts as held here,
    // although known_keys finds no keys in it.
    if (const auto known = secret_store_glbl().cached(secret_key))
        return known->has_value();
    return std::nullopt;
}

void CloudConfManager::forget_keys(const QString &secret_key)
{
    {
        // Removing the entry makes the keys unknown, not known to be absent; a later read_keys
        // asks the store again.
        QMutexLocker lock(&keys_mutex());
        run_keys().remove(secret_key);
    }
    secret_store_glbl().remove(secret_key);
}

namespace {
// Gives the configuration its keys: a local profile's from the user's AWS files, a stored one's
// from the secret store (only_known: as far as this run knows them; false when only the
// secret service can tell).
bool take_keys(CloudConf &conf, bool only_known)
{
    std::optional<AwsCredentials> keys;
    // The files are read afresh on each call, so the user's edits to a profile take effect at the
    // next read. The only_known flag does not matter here, because no secret service is involved.
    if (conf.source.startsWith(PROFILE_PREFIX)) {
        keys = CloudConfManager::read_profile_keys(conf.source.mid(PROFILE_PREFIX.size()));
    } else if (!conf.conf_id.isEmpty()) {
        if (!only_known) {
            keys = CloudConfManager::read_keys(conf.secret_key());
        } else if (const auto known = CloudConfManager::known_keys(conf.secret_key())) {
            keys = *known;
        } else {
            // Leaves before cloud_auth is touched: the configuration has no credentials yet, and
            // the caller can tell this from having none at all.
            return false;
        }
    }
    // Having no keys is still a known answer and returns true; cloud_auth then stays as it was,
    // and is_ready gives false if that is null.
    if (keys)
        conf.cloud_auth = std::make_shared<AWSCloudAuth>(*keys);
    return true;
}

CloudConfPtr default_of(const QList<CloudConfPtr> &list)
{
    if (list.isEmpty())
        return nullptr;
    const int index = core_conf_glbl().cloud__default_config_index;
    // With two entries, index 1 picks the second, while -1 or 2 falls back to the first.
    return index >= 0 && index < list.size() ? list[index] : list.first();
}
} // namespace

QList<CloudConfPtr> CloudConfManager::get_cloud_config_list(bool with_keys) const
{
    QJsonArray stored;
    // The result can be ignored because an unreadable text leaves the array empty, and the warning
    // has already been logged.
    read_stored_list(stored);
    QList<CloudConfPtr> out;
    for (int i = 0; i < stored.size(); ++i) {
        CloudConfPtr conf = conf_of_entry(stored[i], i);
        // A skipped entry takes no place in the result. For a stored list of A, a broken entry and
        // B, B has index 1 here although it is third in the file.
        if (!conf)
            continue;
        if (with_keys)
            take_keys(*conf, false);
        out.append(conf);
    }
    return out;
}

CloudConfPtr CloudConfManager::get_default_cloud_conf() const
{
    // Only the default's keys are read: each read may wait on the secret service.
    const CloudConfPtr conf = default_of(get_cloud_config_list(false));
    if (conf)
        take_keys(*conf, false);
    return conf;
}

CloudConfPtr CloudConfManager::get_known_default_cloud_conf(bool *keys_pending) const
{
    const CloudConfPtr conf = default_of(get_cloud_config_list(false));
    // When no configuration is stored there is nothing to wait for, so keys_pending becomes false
    // along with the null result.
    const bool known = !conf || take_keys(*conf, true);
    if (keys_pending)
        *keys_pending = !known;
    return conf;
}

CloudConfPtr CloudConfManager::add_cloud_config(const CloudConf &conf)
{
    QJsonArray stored;
    // Checked before anything is changed: going on would write a new list over the text that could
    // not be parsed.
    if (!read_stored_list(stored))
        throw IOError(QStringLiteral("The stored AWS user configurations cannot be read; nothing was added"));
    auto added = std::make_shared<CloudConf>(conf);
    // The id has to exist before the keys are stored, since secret_key is built from it.
    if (added->conf_id.isEmpty())
        added->conf_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Rebuilt from the fields, so the region matches the stored name and account and is not the
    // object the caller's configuration points at.
    added->cloud_region = CloudConf::from_conf_dict(added->to_conf_dict())->cloud_region;
    if (added->cloud_auth && !added->source.startsWith(PROFILE_PREFIX))
        store_keys(added->secret_key(), added->cloud_auth->credentials());
    QVariantMap entry = added->to_conf_dict();
    // A profile's keys can change in the user's files, and an id stored here would then no longer
    // match them.
    if (added->source.startsWith(PROFILE_PREFIX))
        entry.remove(QStringLiteral("access_key_id"));
    stored.append(QJsonObject::fromVariantMap(entry));
    write_stored_list(stored);
    return added;
}

CloudConfPtr CloudConfManager::add_cloud_config_as_default(const CloudConf &conf)
{
    // The mutex is static, so calls made through different manager objects also wait for each
    // other. It is held across both the append and the index change.
    static QMutex adding;
    QMutexLocker lock(&adding);
    CloudConfPtr added = add_cloud_config(conf);
    // The index must be a position among readable entries, hence the lookup in this list; keys are
    // not needed for it. An entry added without a user name is not in the list, so it does not
    // become the default.
    const QList<CloudConfPtr> list = get_cloud_config_list(false);
    for (int i = 0; i < list.size(); ++i)
        if (list[i]->conf_id == added->conf_id)
            core_conf_glbl().cloud__default_config_index = i;
    return added;
}

std::optional<AwsCredentials> CloudConfManager::read_profile_keys(const QString &profile)
{
    if (profile.isEmpty())
        return std::nullopt;
    const auto creds = read_ini(credentials_file_path(), QStringLiteral("credentials"));
    const auto config = read_ini(config_file_path(), QStringLiteral("config"));
    const QString config_section = config_section_of(profile);
    // Each value is looked up on its own, so the id may come from the credentials file and the
    // secret from the config file. An empty value in the first file counts as missing and falls
    // through to the second.
    auto value = [&](const QString &key) {
        if (creds && creds->has_section(profile))
            if (const auto v = creds->get(profile, key); v && !v->isEmpty())
                return v->trimmed();
        if (config && config->has_section(config_section))
            if (const auto v = config->get(config_section, key); v && !v->isEmpty())
                return v->trimmed();
        return QString();
    };
    const AwsCredentials keys{value(QStringLiteral("aws_access_key_id")), value(QStringLiteral("aws_secret_access_key")),
                              value(QStringLiteral("aws_session_token"))};
    if (!keys.is_complete())
        return std::nullopt;
    return keys;
}

bool CloudConfManager::delete_cloud_config(const CloudConfPtr &cloud_conf)
{
    // An entry stored without a conf_id would compare equal to an empty one, so an empty id is
    // refused instead of removing the first such entry.
    if (!cloud_conf || cloud_conf->conf_id.isEmpty())
        return false;
    QJsonArray stored;
    if (!read_stored_list(stored))
        return false;
    // Positions among the readable entries, which is what the default index counts.
    int readable_pos = -1;
    int removed_readable_pos = -1;
    // i is the position in the stored array and readable_pos the one the default index uses. For
    // A, a broken entry and B, removing B finds i = 2 but a readable position of 1.
    for (int i = 0; i < stored.size(); ++i) {
        const bool readable = stored[i].isObject()
            && !stored[i].toObject().value(QStringLiteral("user_name")).toString().trimmed().isEmpty();
        if (readable)
            ++readable_pos;
        if (readable && stored[i].toObject().value(QStringLiteral("conf_id")).toString() == cloud_conf->conf_id) {
            removed_readable_pos = readable_pos;
            // Removing shifts the later entries down, which would upset the loop; it stops right
            // after.
            stored.removeAt(i);
            break;
        }
    }
    if (removed_readable_pos < 0)
        return false;
    write_stored_list(stored);
    forget_keys(cloud_conf->secret_key());
    const int index = core_conf_glbl().cloud__default_config_index;
    // Example with the default at 2: removing position 0 shifts it to 1, still the same entry;
    // removing position 2 resets it to 0; removing position 3 leaves it alone.
    if (removed_readable_pos < index)
        core_conf_glbl().cloud__default_config_index = index - 1;
    else if (removed_readable_pos == index)
        core_conf_glbl().cloud__default_config_index = 0;
    return true;
}

QString CloudConfManager::credentials_file_path()
{
    // An unset variable and one set to nothing both read as empty here and lead to the path under
    // the home directory.
    const QString env = qEnvironmentVariable("AWS_SHARED_CREDENTIALS_FILE");
    return env.isEmpty() ? QDir::home().filePath(QStringLiteral(".aws/credentials")) : env;
}

QString CloudConfManager::config_file_path()
{
    const QString env = qEnvironmentVariable("AWS_CONFIG_FILE");
    return env.isEmpty() ? QDir::home().filePath(QStringLiteral(".aws/config")) : env;
}

QStringList CloudConfManager::list_local_profiles()
{
    QStringList out;
    if (const auto creds = read_ini(credentials_file_path(), QStringLiteral("credentials")))
        for (const QString &s : creds->sections())
            if (!out.contains(s))
                out << s;
    if (const auto config = read_ini(config_file_path(), QStringLiteral("config"))) {
        for (const QString &s : config->sections()) {
            QString name;
            // Other kinds of section in the config file are not profiles and leave the name empty,
            // so they are skipped. mid(8) drops the eight characters of "profile ", turning
            // "profile work" into "work".
            if (s == QLatin1String("default"))
                name = s;
            else if (s.startsWith(QLatin1String("profile ")))
                name = s.mid(8).trimmed();
            if (!name.isEmpty() && !out.contains(name))
                out << name;
        }
    }
    return out;
}

CloudConfPtr CloudConfManager::from_profile(const QString &profile, OPResult *result) const
{
    // The caller may pass no result, so each outcome is reported through this check instead of a
    // direct write.
    auto report = [&](const OPResult &r) {
        if (result)
            *result = r;
    };
    const auto creds = read_ini(credentials_file_path(), QStringLiteral("credentials"));
    const auto config = read_ini(config_file_path(), QStringLiteral("config"));
    const QString config_section = config_section_of(profile);
    const bool in_creds = creds && creds->has_section(profile);
    const bool in_config = config && config->has_section(config_section);
    if (profile.isEmpty() || (!in_creds && !in_config)) {
        report(OPResult::fail(QStringLiteral("There is no local AWS profile \"%1\"").arg(profile)));
        return nullptr;
    }
    auto value = [&](const QString &key) {
        if (in_creds)
            if (const auto v = creds->get(profile, key); v && !v->isEmpty())
                return *v;
        if (in_config)
            if (const auto v = config->get(config_section, key); v && !v->isEmpty())
                return *v;
        return QString();
    };
    // The region comes from the config file first, as AWS's tools read it.
    QString region = in_config ? config->get(config_section, QStringLiteral("region")).value_or(QString()) : QString();
    // Reached when the config file has no region for the profile; this lookup also covers the
    // credentials file, so a region written only there is found.
    if (region.isEmpty())
        region = value(QStringLiteral("region"));

    auto conf = std::make_shared<CloudConf>();
    conf->source = QStringLiteral("profile:") + profile;
    conf->cloud_region_name = region.trimmed();
    const AwsCredentials keys{value(QStringLiteral("aws_access_key_id")).trimmed(),
                              value(QStringLiteral("aws_secret_access_key")).trimmed(),
                              value(QStringLiteral("aws_session_token")).trimmed()};
    // Returns what is known so far, the source and perhaps the region, instead of null, which is
    // kept for a profile that neither file names.
    if (!keys.is_complete()) {
        report(OPResult::fail(QStringLiteral("The local AWS profile \"%1\" has no access keys").arg(profile)));
        return conf;
    }
    conf->cloud_auth = std::make_shared<AWSCloudAuth>(keys);
    conf->access_key_id = keys.access_key_id;

    // The fallback region only decides where STS is asked. It is not written to the configuration,
    // whose region name stays empty, so is_ready still gives false for such a profile.
    const StsClient sts(conf->cloud_region_name.isEmpty() ? QString::fromLatin1(FALLBACK_STS_REGION)
                                                          : conf->cloud_region_name,
                        keys);
    AwsCallerIdentity who;
    const OPResult asked = sts.get_caller_identity(who);
    // On failure the configuration keeps its keys but has no account or user name, so it is
    // returned as not ready with the STS error in the result.
    if (!asked.success) {
        get_logger().warning(QStringLiteral("Could not get the account of the local AWS profile \"%1\": %2")
                                 .arg(profile, asked.msg.value_or(QString())));
        report(asked);
        return conf;
    }
    conf->account_id = who.account;
    conf->user_name = who.user_name();
    if (!conf->cloud_region_name.isEmpty()) {
        // Rebuilt so the region carries the account.
        auto built = CloudConf::from_conf_dict(conf->to_conf_dict());
        // Only the region is taken from the rebuilt copy; the copy itself has no credentials,
        // because from_conf_dict does not set cloud_auth.
        conf->cloud_region = built->cloud_region;
    }
    report(conf->is_ready() ? OPResult::ok()
                            : OPResult::fail(QStringLiteral("The local AWS profile \"%1\" names no region").arg(profile)));
    return conf;
}

} // namespace velmoracore
