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
#include <tuple>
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
                                                  const CloudAuthPtr &auth = nullptr, const QString &username = QString(),
                                                  const std::optional<QString> &additional_params = std::nullopt);
    // The Kubernetes form of launch_node: the console's launch request.
    std::pair<CloudNodePtr, OPResult> launch_k8s_node(const CloudRegionPtr &region, const CloudInstanceConfig &instance_config,
                                                      const CloudInstanceTypeDef &instance_type_def,
                                                      const std::optional<QString> &additional_params, const QString &username);
    // An EC2 instance from the image of the configuration, tagged for the application
    // (AWSCloudNode's tags: the configuration's uuid, the user, the version; Name), with the
    // launch settings as its start-up data. With wait_until_cloud_provider_ready the call
    // returns once EC2 reports the instance running (or the wait time is up). The result holds
    // the new worker's record; an answer that names no instance is a failure.
    std::pair<CloudNodePtr, OPResult> launch_aws_node(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                      const CloudInstanceTypeDef &instance_type_def,
                                                      const CloudInstanceConfig &instance_config, const QString &username,
                                                      bool wait_until_cloud_provider_ready,
                                                      const std::optional<QString> &additional_params);
    // The start-up data of an AWS launch: a JSON object of the launch settings (in their
    // order) and, when given, "additional_params". Holds the server key: never log it.
    static QByteArray aws_user_data(const CloudInstanceConfig &instance_config, const std::optional<QString> &additional_params);

    // Polls the cloud's state, then the worker's own answer, every
    // CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC up to the core setting
    // cloud__wait_until_ready_timeout_secs. True once the worker answers; false when the
    // time is up, should_stop answered true, or (the local worker in the local container
    // region) its process no longer runs: it was stopped after its start, and nothing will
    // make it ready.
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

    // The worker service's log (worker_id 0: the whole service's): (log text, the number of
    // older lines the service no longer keeps, as text, result).
    std::tuple<QString, QString, OPResult> view_logs(const CloudNodePtr &node, int worker_id = 0);
    // Copies every file of the source's home folder to the same place under the target's
    // home folder, chunk by chunk through this process (a few chunks in memory at a time).
    // A file of the target with the same path is replaced; other files of the target stay.
    OPResult replicate_node(const CloudNodePtr &source_node, const CloudNodePtr &target_node);

    // The local container images on offer; unset: the local worker program's own version.
    // An engine's image list goes here.
    static std::optional<QList<InstanceTemplate>> local_images();
    static void set_local_images(std::optional<QList<InstanceTemplate>> images);

private:
    // Start, Stop, Reboot or TerminateInstances of one instance; throws VMRError on failure.
    // With wait_until_running_after it returns once EC2 reports the instance running.
    void aws_change_state(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &action,
                          const QString &instance_id, bool wait_until_running_after = false);
};

CloudNodeOps &cloud_node_ops_glbl();

} // namespace velmoracore
