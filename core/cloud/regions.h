#pragma once

#include "core/cloud/k8s_config.h"

#include <QList>
#include <QString>

#include <memory>
#include <mutex>

namespace velmoracore {

// A place where Cloud Workers run. The kind of a region is its class; test it with
// dynamic_cast (a derived kind counts as its base kind) or with the is_* members.
class CloudRegion {
public:
    explicit CloudRegion(const QString &name = QString()) : name(name) {}
    virtual ~CloudRegion();

    QString name;
    // Stable identifier and the name shown to the user ("US East (N. Virginia)").
    QString uuid;
    QString long_name;

    // The key of the region's entries in per-region maps; stable across runs (kind plus
    // console address and e-mail, account and region code, or "local").
    virtual QString hash_key() const { return cloud() + QLatin1Char(':') + name; }
    // "AWS", "local" for the local container, "k8s" for a Kubernetes service.
    virtual QString cloud() const { return QString(); }

    virtual bool is_local() const { return false; }
    virtual bool is_local_container() const { return false; }
    virtual bool is_k8s() const { return false; }
    virtual bool is_aws() const { return false; }
};

using CloudRegionPtr = std::shared_ptr<CloudRegion>;

// A region served by a Kubernetes cluster of the cloud service.
class K8sRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;

    // The region's account record; its host_url is the console address. Set up directly
    // before the region is shared; from then on the UI thread replaces it only through
    // replace_account, and tasks read it only through account().
    K8sConfig k8s_config;
    // A copy of the account record, taken under the region's lock.
    K8sConfig account() const;
    // Replaces the account record as a whole, under the region's lock.
    void replace_account(const K8sConfig &config);

    QString hash_key() const override;

private:
    mutable std::mutex m_account_mutex;
    QString cloud() const override { return QStringLiteral("k8s"); }
    bool is_k8s() const override { return true; }
};

// A region of the user's own AWS account.
class AWSRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;

    // The account the region belongs to (part of the key: two accounts, two regions).
    QString account;

    QString hash_key() const override;
    QString cloud() const override { return QStringLiteral("AWS"); }
    bool is_aws() const override { return true; }
};

// Cloud Workers in containers on this machine.
class LocalContainerRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;

    QString hash_key() const override { return QStringLiteral("local"); }
    QString cloud() const override { return QStringLiteral("local"); }
    bool is_local_container() const override { return true; }
};

// A Cloud Worker running as a process on this machine.
class LocalRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;

    QString hash_key() const override { return QStringLiteral("local-computer"); }
    QString cloud() const override { return QStringLiteral("local-computer"); }
    bool is_local() const override { return true; }
};

// The regions the core layer knows: one Kubernetes region per stored account and the local
// container region.
class CloudRegions {
public:
    // Drops the Kubernetes regions built so far; the next get_k8s_regions builds them anew.
    static void reset_region_list();
    // One region per account in the list, in list order (the same objects until a reset).
    // Until set_k8s_configs, the accounts stored in the core configuration; on the UI thread
    // only once this run knows their secrets without asking the secret service: until then
    // none, and secrets_pending (when given) is set.
    static QList<std::shared_ptr<K8sRegion>> get_k8s_regions(bool *secrets_pending = nullptr);
    // The accounts get_k8s_regions builds from (the manager sets them).
    static void set_k8s_configs(const QList<K8sConfig> &configs);
    // Forgets the accounts given: the next get_k8s_regions reads the core configuration's.
    static void reload_k8s_configs();
    static CloudRegionPtr get_local_container_region();
    // This computer: the region of the local files connection (one object per process).
    static CloudRegionPtr get_local_region();
    // One region per stored AWS user configuration that names a region, in stored order
    // (two configurations of the same region give it twice). Built anew on each call.
    static QList<std::shared_ptr<AWSRegion>> get_aws_regions();
    static CloudRegionPtr find_with_hash_key(const QList<CloudRegionPtr> &regions, const QString &hash_key);
    // Every AWS region a user can choose for an account, with its display name, in a fixed
    // order; tied to no account (the same objects for the whole run).
    static QList<CloudRegionPtr> get_aws_region_catalogue();
    // The region of a kind and name: "AWS" from the catalogue, "k8s" from the accounts' regions,
    // "local" and "local-computer" the local ones. Raises ValueError when there is none.
    static CloudRegionPtr find(const QString &cloud, const QString &name);
    // True when both lists hold regions with the same keys in the same order.
    static bool are_region_lists_same(const QList<CloudRegionPtr> &a, const QList<CloudRegionPtr> &b);
};

} // namespace velmoracore
