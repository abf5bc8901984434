#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/cloud_instance_config.h"
#include "core/cloud/regions.h"

#include <QList>
#include <QMutex>

#include <optional>
#include <utility>

namespace velmoracore {

class APIManager;

// Launch and lifecycle requests of Cloud Workers, beside the API manager (api_manager_glbl)
// whose clients and cloud manager they use. All block: call them from tasks.
class CloudNodeOps {
public:
    explicit CloudNodeOps(APIManager &api_manager);
    APIManager &api_manager;

    // The region's workers that exist (not terminated): the local container region lists its
    // worker only while the process runs.
    std::pair<QList<CloudNodePtr>, OPResult> list_instances(const CloudRegionPtr &region);
    // Starts a new worker in the region; the result holds the new worker's record.
    std::pair<CloudNodePtr, OPResult> launch_node(const CloudRegionPtr &region, const CloudInstanceConfig &instance_config,
                                                  const CloudInstanceTypeDef &instance_type_def,
                                                  const CloudAuthPtr &auth = nullptr, const QString &username = QString());
    // Polls the cloud's state, then the worker's own answer, every
    // CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC up to the core setting
    // cloud__wait_until_ready_timeout_secs. True once the worker answers; false when the
    // time is up or should_stop answered true.
    bool wait_until_node_to_be_ready(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth,
                                     const QString &username, std::optional<int> initial_wait_secs,
                                     bool wait_until_cloud_provider_ready, const StopCheck &should_stop = {});
    // Start (or reboot) and stop; both throw VMRError on any failure.
    void start_node(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth, bool reboot,
                    bool wait_until_cloud_provider_ready);
    void stop_node(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth);
    OPResult terminate_node(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth);
    // Restarts the worker service: every worker process on it ends.
    OPResult restart_node_svc(const CloudNodePtr &node, const QString &reason);

    // The local container images on offer; unset: the local worker program's own version.
    // An engine's image list goes here.
    static std::optional<QList<InstanceTemplate>> local_images();
    static void set_local_images(std::optional<QList<InstanceTemplate>> images);
};

CloudNodeOps &cloud_node_ops_glbl();

} // namespace velmoracore
