#pragma once

#include "core/base/conf_base.h"
#include "core/base/core_conf.h"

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

    // Raises the core setting cloud__latest_node_number by one (the next automatic worker
    // name) and answers the new number. Launches call it from the UI thread.
    int increment_cloud_latest_node_number()
    {
        auto &number = core_conf_glbl().cloud__latest_node_number;
        const int next = int(number) + 1;
        number = next;
        return next;
    }
};

inline CloudLifecycleConf &cloud_lifecycle_conf_glbl()
{
    static CloudLifecycleConf conf;
    return conf;
}

} // namespace velmoracore
