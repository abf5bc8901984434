#include "core/cloud/regions.h"

#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <optional>
#include <utility>

namespace velmoracore {

CloudRegion::~CloudRegion() = default;

QString K8sRegion::hash_key() const { return QStringLiteral("k8s:") + account().hash_key(); }

K8sConfig K8sRegion::account() const
{
    std::lock_guard lock(m_account_mutex);
    return k8s_config;
}

void K8sRegion::replace_account(const K8sConfig &config)
{
    std::lock_guard lock(m_account_mutex);
    k8s_config = config;
}

QString AWSRegion::hash_key() const { return QStringLiteral("AWS:") + account + QLatin1Char(':') + name; }

namespace {
bool on_ui_thread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

struct RegionStore {
    QMutex mutex;
    // None until set or first read from the core configuration.
    std::optional<QList<K8sConfig>> configs;
    QList<std::shared_ptr<K8sRegion>> built;
    bool valid = false;
};
RegionStore &store()
{
    static RegionStore s;
    return s;
}
} // namespace

void CloudRegions::reset_region_list()
{
    QMutexLocker lock(&store().mutex);
    store().built.clear();
    store().valid = false;
}

void CloudRegions::set_k8s_configs(const QList<K8sConfig> &configs)
{
    QMutexLocker lock(&store().mutex);
    store().configs = configs;
    store().built.clear();
    store().valid = false;
}

void CloudRegions::reload_k8s_configs()
{
    QMutexLocker lock(&store().mutex);
    store().configs.reset();
    store().built.clear();
    store().valid = false;
}

QList<std::shared_ptr<K8sRegion>> CloudRegions::get_k8s_regions(bool *secrets_pending)
{
    if (secrets_pending)
        *secrets_pending = false;
    bool loaded = false;
    {
        QMutexLocker lock(&store().mutex);
        loaded = store().configs.has_value();
    }
    if (!loaded) {
        // The stored accounts (their tokens come from the secret store: not under the lock).
        // The UI thread takes them only once this run knows every secret: a region built
        // without its token would log its account out.
        std::optional<QList<K8sConfig>> stored;
        if (on_ui_thread())
            stored = core_conf_glbl().k8s_config_list.known_value();
        else
            stored = core_conf_glbl().k8s_config_list.value();
        if (!stored) {
            if (secrets_pending)
                *secrets_pending = true;
            return {};
        }
        QMutexLocker lock(&store().mutex);
        if (!store().configs) {
            store().configs = std::move(*stored);
            store().valid = false;
        }
    }
    QMutexLocker lock(&store().mutex);
    auto &s = store();
    if (!s.valid) {
        s.built.clear();
        for (const auto &conf : *s.configs) {
            auto region = std::make_shared<K8sRegion>(conf.region_name.isEmpty() ? conf.host_url : conf.region_name);
            // The region list and the explorer show the long name.
            region->long_name = region->name;
            region->k8s_config = conf;
            s.built.append(region);
        }
        s.valid = true;
    }
    return s.built;
}

CloudRegionPtr CloudRegions::get_local_container_region()
{
    static const auto region = [] {
        auto r = std::make_shared<LocalContainerRegion>(QStringLiteral("Local"));
        r->long_name = QStringLiteral("Local Container");
        return r;
    }();
    return region;
}

CloudRegionPtr CloudRegions::get_local_region()
{
    static const auto region = [] {
        auto r = std::make_shared<LocalRegion>(QStringLiteral("local-computer"));
        r->long_name = QStringLiteral("Local Computer");
        return r;
    }();
    return region;
}

CloudRegionPtr CloudRegions::find_with_hash_key(const QList<CloudRegionPtr> &regions, const QString &hash_key)
{
    for (const auto &r : regions)
        if (r && r->hash_key() == hash_key)
            return r;
    return nullptr;
}

QList<CloudRegionPtr> CloudRegions::get_aws_region_catalogue()
{
    static const QList<CloudRegionPtr> catalogue = [] {
        static constexpr std::pair<const char *, const char *> known[] = {
            {"us-east-1", "US East (N. Virginia)"},
            {"us-east-2", "US East (Ohio)"},
            {"us-west-1", "US West (N. California)"},
            {"us-west-2", "US West (Oregon)"},
            {"af-south-1", "Africa (Cape Town)"},
            {"ap-east-1", "Asia Pacific (Hong Kong)"},
            {"ap-south-1", "Asia Pacific (Mumbai)"},
            {"ap-south-2", "Asia Pacific (Hyderabad)"},
            {"ap-southeast-1", "Asia Pacific (Singapore)"},
            {"ap-southeast-2", "Asia Pacific (Sydney)"},
            {"ap-southeast-3", "Asia Pacific (Jakarta)"},
            {"ap-southeast-4", "Asia Pacific (Melbourne)"},
            {"ap-northeast-1", "Asia Pacific (Tokyo)"},
            {"ap-northeast-2", "Asia Pacific (Seoul)"},
            {"ap-northeast-3", "Asia Pacific (Osaka)"},
            {"ca-central-1", "Canada (Central)"},
            {"ca-west-1", "Canada West (Calgary)"},
            {"eu-central-1", "Europe (Frankfurt)"},
            {"eu-central-2", "Europe (Zurich)"},
            {"eu-west-1", "Europe (Ireland)"},
            {"eu-west-2", "Europe (London)"},
            {"eu-west-3", "Europe (Paris)"},
            {"eu-south-1", "Europe (Milan)"},
            {"eu-south-2", "Europe (Spain)"},
            {"eu-north-1", "Europe (Stockholm)"},
            {"il-central-1", "Israel (Tel Aviv)"},
            {"me-south-1", "Middle East (Bahrain)"},
            {"me-central-1", "Middle East (UAE)"},
            {"sa-east-1", "South America (S\u00e3o Paulo)"},
        };
        QList<CloudRegionPtr> out;
        for (const auto &[code, long_name] : known) {
            auto r = std::make_shared<AWSRegion>(QString::fromLatin1(code));
            r->long_name = QString::fromUtf8(long_name);
            out.append(r);
        }
        return out;
    }();
    return catalogue;
}

CloudRegionPtr CloudRegions::find(const QString &cloud, const QString &name)
{
    QList<CloudRegionPtr> candidates;
    if (cloud == QLatin1String("AWS")) {
        candidates = get_aws_region_catalogue();
    } else if (cloud == QLatin1String("k8s")) {
        for (const auto &r : get_k8s_regions())
            candidates.append(r);
    } else if (cloud == QLatin1String("local")) {
        candidates.append(get_local_container_region());
    } else if (cloud == QLatin1String("local-computer")) {
        candidates.append(get_local_region());
    } else {
        throw ValueError(QStringLiteral("Unknown cloud kind: %1").arg(cloud));
    }
    for (const auto &r : candidates)
        if (r && r->name == name)
            return r;
    // The name is left out: it may come from a file whose values are never logged.
    throw ValueError(QStringLiteral("There is no %1 region of the name given").arg(cloud));
}

bool CloudRegions::are_region_lists_same(const QList<CloudRegionPtr> &a, const QList<CloudRegionPtr> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) {
            if (a[i] != b[i])
                return false;
            continue;
        }
        if (a[i]->hash_key() != b[i]->hash_key())
            return false;
    }
    return true;
}

} // namespace velmoracore

#include "core/cloud/cloud_conf_manager.h"

namespace velmoracore {

QList<std::shared_ptr<AWSRegion>> CloudRegions::get_aws_regions()
{
    QList<std::shared_ptr<AWSRegion>> out;
    for (const CloudConfPtr &conf : CloudConfManager().get_cloud_config_list(false))
        if (conf->cloud_region)
            out.append(conf->cloud_region);
    return out;
}

} // namespace velmoracore
