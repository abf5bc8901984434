#pragma once

#include "core/base/conf_base.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"

#include <atomic>

namespace velmoracore {

// Timings of the Cloud Worker start-up (kept beside the cloud layer, not in the core-wide
// definitions, so that adding one rebuilds only the cloud code).
struct CloudLifecycleDef {
    // Seconds before the first readiness query after a start or reboot.
    static constexpr int STARTING_NODE_INITIAL_SLEEP_SEC = 20;
    static constexpr int STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC = 2;
    static constexpr int RESTARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC = 3;
    // Pause between two readiness queries (tests shorten it).
    static inline std::atomic<int> WAIT_UNTIL_READY_POLL_MSEC{2000};
};

// The core settings of launches and the readiness wait, stored in "core.conf" with the others.
struct CloudLifecycleConf {
    ConfBase *owner = &core_conf_glbl();
    // How long a readiness wait after a launch, start or reboot may take in all.
    ConfSetting<int> cloud__wait_until_ready_timeout_secs{owner, QStringLiteral("cloud"), QStringLiteral("wait_until_ready_timeout_secs"), 900};
    ConfSetting<bool> cloud__always_wait_until_cloud_vendor_ready{owner, QStringLiteral("cloud"), QStringLiteral("always_wait_until_cloud_vendor_ready"), false};
    ConfSetting<bool> cloud__never_wait_until_cloud_vendor_ready{owner, QStringLiteral("cloud"), QStringLiteral("never_wait_until_cloud_vendor_ready"), false};
    // Only the user sets it; the application never does.
    ConfSetting<bool> network__bypass_ssl_verification{owner, QStringLiteral("network"), QStringLiteral("bypass_ssl_verification"), false};

    // The folder of the EC2 key pairs' private keys (user-only).
    static QString get_key_pairs_dir() { return CoreDef::CONFIG_DIR() + QStringLiteral("/key_pairs"); }
    // Moves the number of the next automatic worker name on by one.
    static void increment_cloud_latest_node_number()
    {
        auto &conf = core_conf_glbl();
        conf.cloud__latest_node_number = int(conf.cloud__latest_node_number) + 1;
    }
};

inline CloudLifecycleConf &cloud_lifecycle_conf_glbl()
{
    static CloudLifecycleConf conf;
    return conf;
}

} // namespace velmoracore
