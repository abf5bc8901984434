#pragma once

#include "core/base/op_result.h"
#include "core/cloud/cloud_conf.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmoracore {

// The stored AWS user configurations: their fields in the core configuration's
// cloud_config_list, their keys in the secret store. An entry that cannot be read is skipped
// with a warning naming it and kept in the file.
class CloudConfManager {
public:
    CloudConfManager() = default;

    // Every readable stored configuration, in stored order, each with its keys unless asked
    // not to (then the secret store is not consulted).
    QList<CloudConfPtr> get_cloud_config_list(bool with_keys = true) const;
    // The entry at cloud__default_config_index (the first one when the index is out of
    // range), with its keys; null when none is stored. May wait on the secret store: call it
    // from a task.
    CloudConfPtr get_default_cloud_conf() const;
    // The same entry without asking the secret service, for the UI thread: its keys when this
    // run knows them already (read or stored in it), none otherwise. keys_pending, when given,
    // tells whether only the secret service can tell the keys.
    CloudConfPtr get_known_default_cloud_conf(bool *keys_pending = nullptr) const;
    // Stores the configuration at the end of the list (a new conf_id when it has none) with
    // its keys; returns it as stored. Raises IOError when the stored list cannot be read (it
    // is never overwritten then).
    // A configuration from a local profile ("profile:<name>" source) stores no keys: they stay
    // in the user's AWS files and are read from there when the list is read.
    CloudConfPtr add_cloud_config(const CloudConf &conf);
    // Stores the configuration and makes it the default in one step (safe from task threads:
    // two of them never interleave).
    CloudConfPtr add_cloud_config_as_default(const CloudConf &conf);
    // Removes the entry with the configuration's conf_id and its keys; the default index
    // follows the entries it pointed at (the first entry when the default itself went).
    // False when there was no such entry.
    bool delete_cloud_config(const CloudConfPtr &cloud_conf);

    // A configuration from a local AWS profile: keys from the shared credentials file (then
    // the config file), the region from the config file, and the account and user name from
    // STS. Null when neither file names the profile; is_ready false when keys, region or the
    // STS answer are missing (why goes to result). Blocking: call it from a task thread.
    CloudConfPtr from_profile(const QString &profile, OPResult *result = nullptr) const;
    // The profile names of the two local files, credentials first, without repeats.
    static QStringList list_local_profiles();
    // The keys a local profile holds in the two files (no network); none without both parts.
    static std::optional<AwsCredentials> read_profile_keys(const QString &profile);
    // AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE, else ~/.aws/credentials and ~/.aws/config.
    static QString credentials_file_path();
    static QString config_file_path();

    // The region STS is asked in when a profile names none.
    static constexpr const char *FALLBACK_STS_REGION = "us-east-1";

    // The keys stored for a configuration, in the secret store (kept for this run when there is
    // none); read once per run from it.
    static std::optional<AwsCredentials> read_keys(const QString &secret_key);
    // True when the secret store holds them (false: this run only).
    static bool store_keys(const QString &secret_key, const AwsCredentials &keys);
    static void forget_keys(const QString &secret_key);
    // Whether keys are stored for the configuration, when this run knows without asking the
    // secret service (none: only a read can tell).
    static std::optional<bool> keys_known_held(const QString &secret_key);
    // The keys as this run knows them without asking the secret service: the keys or none
    // (nullopt inside) once known, nullopt when only the service can tell.
    static std::optional<std::optional<AwsCredentials>> known_keys(const QString &secret_key);
};

} // namespace velmoracore
