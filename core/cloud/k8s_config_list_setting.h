#pragma once

#include "core/base/conf_base.h"
#include "core/cloud/k8s_config.h"

#include <QList>

#include <optional>

namespace velmoracore {

// The Kubernetes cloud-service accounts of core.conf, read and assigned as a whole list:
//   QList<K8sConfig> list = core_conf_glbl().k8s_config_list;
//   core_conf_glbl().k8s_config_list = list;   // written now
// The file keeps the plain fields ([k8s] config_list, a JSON array); each account's refresh
// token and saved password go to the secret store under its hash key. An entry that cannot
// be read is skipped with a warning naming it and kept in the file on later writes.
class K8sConfigListSetting {
public:
    explicit K8sConfigListSetting(ConfBase *owner);

    // The accounts with their secrets. Each secret's first read in a run may wait on the secret
    // service: the UI thread reads known_value instead.
    QList<K8sConfig> value() const;
    // The accounts with their secrets when this run knows every one of them without asking
    // the secret service (SecretStore::cached); none when only the service can tell.
    std::optional<QList<K8sConfig>> known_value() const;
    // The accounts without their secrets (nothing asked of the secret store; no warnings).
    QList<K8sConfig> plain_value() const;
    operator QList<K8sConfig>() const { return value(); }
    K8sConfigListSetting &operator=(const QList<K8sConfig> &list);

    // The secret store's keys of an account's secrets.
    static QString token_key(const K8sConfig &config) { return QStringLiteral("k8s/refresh_token/") + config.hash_key(); }
    static QString password_key(const K8sConfig &config) { return QStringLiteral("k8s/password/") + config.hash_key(); }

private:
    ConfSetting<QString> m_text;
    // A whole list that could not be read, kept when a new list is written over it.
    ConfSetting<QString> m_unreadable;
};

} // namespace velmoracore
