#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/model_meta.h"
#include "core/cloud/regions.h"
#include "core/net/experiment_service.h"
#include "core/net/http_json_call.h"
#include "core/net/k8s_token_manager.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace velmoracore {

// The cluster a Kubernetes cloud-service account runs its workers on.
struct K8sClusterDefinition {
    QString name;
    QString region_name;
    // The base address of the cluster's workflow scheduler (its REST API lies under
    // "/api/v1"); empty when the cluster runs none.
    QString airflow_url;
};

// A workflow service of a region, by which workflows are scheduled.
struct WorkflowService {
    QString name;
};

// Client of a Kubernetes cloud-service region's console. The console address is the
// region's k8s_config.host_url, or the core setting k8s__console_url when the region has none.
//
// Wire form of get_model_token:
//   POST <console>/api/v1/models/<model id>/token
//   {"upload": false}
//   200 -> {"token": "<model access token>"}
//   other status -> {"message": "..."} (optional), reported as a failure
//
// Wire form of get_experiment_services:
//   GET <console>/api/v1/experiment_services
//   200 -> {"experiment_services": [{"name": "...", "service_type": "...", "url": "..."}, ...]}
//   other status, or an answer without the list -> empty list, reported as a failure
//
// Every request carries the account's access token ("Authorization: Bearer <token>", see
// K8sTokenManager) when the account holds a login; a refused token is renewed once and the
// request sent again. A request still answered 401 fails with is_unauthorized set.
//
// Wire form of get_cluster_definition:
//   GET <console>/api/v1/cluster  ->  200 {"name": "...", "region_name": "...",
//                                          "airflow_url": "https://..." (optional)}
// Wire form of list_workers:
//   GET <console>/api/v1/workers?username=<user>  ->  200 {"workers": [{"instance_id": "...",
//     "name": "...", "state": "running", "ready": true, "dns_address": "...", "port": 443,
//     "version": "...", "instance_type": "...", "free_mem_percentage": 55.0,
//     "disk_free_percentage": 70.0, "free_workers": 6, "access_token": "..."}, ...]}
// Wire form of the saved connections (kind: "data_connection", "wn_file" or "model"):
//   GET <console>/api/v1/defined_connections?kind=<kind>  ->  200 {"defined_connections": [<entry>, ...]}
//   POST <console>/api/v1/defined_connections  <entry without uuid>  ->  200 {"uuid": "..."}
//   GET <console>/api/v1/defined_connections/<uuid>  ->  200 <entry>; 404 when there is none
//   PUT <console>/api/v1/defined_connections/<uuid>  <entry without uuid>  ->  200 {}
//   DELETE <console>/api/v1/defined_connections/<uuid>  ->  200 {}
//   <entry>: {"uuid", "name", "tree_path" (absent or null when none), "can_write", "editable",
//             "conn_conf": {...}}; an entry of a workflow connection (a web page in the
//             explorer, no configuration) also holds "kind": "workflow"
// Wire form of the catalogue:
//   GET <console>/api/v1/instance_templates?public=true|false  ->  200 {"instance_templates":
//     [{"template_id": "...", "name": "...", "version": "...", "description": "..."}, ...]}
//   GET <console>/api/v1/instance_types  ->  200 {"instance_types": [{"instance_type": "...",
//     "family": "...", "cpu_count": 4, "memory_gb": 16, "default": true}, ...]}
// Wire form of gpt_get_code (AI code generation; the sample is a one-row CSV text or null):
//   POST <console>/api/v1/gpt/code  {"user_query": "...", "code_language": "python"|"sql",
//                                    "sample_data": "..."|null}
//   200 -> {"code": "<generated code>"}
//   other status -> {"message": "..."} (optional), reported as a failure; no answer at all
//   throws ConnectionError, an answer without the code ValueError
// Wire form of get_model_prefixes (the model locations of the region):
//   GET <console>/api/v1/model_prefixes?only_with_model_write_access=true|false
//   200 -> {"model_prefixes": [{"key": "...", "prefix": "team/churn"}, ...]}
//   each entry needs a non-empty "key"; "prefix" absent or null reads as the key
// Wire form of get_models (the models registered under one prefix):
//   GET <console>/api/v1/model_prefixes/<prefix key>/models
//   200 -> {"models": [{"model_id": "...", "name": "...",
//                       "model_prefix": {"key": "...", "prefix": "..."} (optional: the listed prefix),
//                       "model_versions": [{"id": "7", "version": "7"}, ...] (optional),
//                       "production_version": {"id", "version"} | null (optional),
//                       "staging_version": {"id", "version"} | null (optional)}, ...]}
//   an entry without "model_id" or "name", or a prefix key that cannot be a path segment
//   ("", ".", ".."), is a failure; other status -> {"message": "..."} (optional), a failure
// An answer that does not parse or lacks a field fails with a message naming the console.
struct K8sWorkerService {
    QString host;
    int port = 0;
    QString token; // empty when the service asks for none
};

class K8sConsoleClient {
public:
    explicit K8sConsoleClient(const K8sRegion &region);

    // The model's access token (an upload token when upload) and the outcome; the token is
    // absent on failure and never appears in the result's texts.
    std::pair<std::optional<QString>, OPResult> get_model_token(const QString &model_id,
                                                                bool upload = false) const;

    // The region's experiment services and the outcome (an empty list on failure).
    std::pair<QList<ExperimentService>, OPResult> get_experiment_services() const;

    // The account's cluster and the outcome.
    std::pair<K8sClusterDefinition, OPResult> get_cluster_definition() const;
    // Where a worker's known service ("jupyter_lab", "mlflow") listens, started by the console
    // when it is not running, and its access token when it has one (wire form in
    // k8s_console_services.cpp). The token never appears in the result's texts.
    std::pair<K8sWorkerService, OPResult> get_worker_service(const QString &instance_id, const QString &svc_name) const;
    // The account's workers (fresh records of the given region) and the outcome.
    std::pair<QList<CloudNodePtr>, OPResult> list_workers(const CloudRegionPtr &region, const QString &username) const;
    std::pair<QList<InstanceTemplate>, OPResult> get_instance_templates(bool is_public) const;
    // Starts a new worker (wire form in k8s_console_launch.cpp); the record of the new
    // worker, of the given region, and the outcome. An answer without an instance id or name,
    // or with an address that is neither a host name nor an IP address, is a failure.
    struct LaunchArgs {
        QString name;
        QString template_id;
        QString instance_type;
        std::optional<QString> startup_script;
        std::optional<QString> additional_params;
        QString username;
    };
    std::pair<CloudNodePtr, OPResult> launch_worker(const CloudRegionPtr &region, const LaunchArgs &args) const;
    // Lifecycle requests of one worker by its instance id (wire form in k8s_console_launch.cpp).
    enum class WorkerAction { Start, Reboot, Stop, RestartService, Terminate };
    OPResult change_worker(const QString &instance_id, WorkerAction action) const;
    OPResult start_worker(const QString &instance_id) const { return change_worker(instance_id, WorkerAction::Start); }
    OPResult reboot_worker(const QString &instance_id) const { return change_worker(instance_id, WorkerAction::Reboot); }
    OPResult stop_worker(const QString &instance_id) const { return change_worker(instance_id, WorkerAction::Stop); }
    OPResult terminate_worker(const QString &instance_id) const { return change_worker(instance_id, WorkerAction::Terminate); }
    OPResult restart_worker_service(const QString &instance_id) const
    {
        return change_worker(instance_id, WorkerAction::RestartService);
    }
    std::pair<QList<CloudInstanceTypeDef>, OPResult> get_instance_types() const;

    // The region's saved connections (see the wire form above). Each entry is the console's
    // record: "uuid", "name", "tree_path", "can_write", "editable", "conn_conf" (a
    // configuration's dictionary form; secrets are never sent, only their store reference).
    std::pair<QJsonArray, OPResult> list_defined_connections(const QString &kind) const;
    std::pair<QString, OPResult> create_defined_connection(const QJsonObject &entry) const;
    std::pair<std::optional<QJsonObject>, OPResult> get_defined_connection(const QString &uuid) const;
    OPResult update_defined_connection(const QString &uuid, const QJsonObject &entry) const;
    OPResult delete_defined_connection(const QString &uuid) const;

    // Password changes (the account's login is needed for the first):
    //   POST <console>/api/v1/auth/change_password  {"email", "old_password", "new_password"}
    //   POST <console>/api/v1/auth/reset_password   {"email"}: the console e-mails a reset code
    //   POST <console>/api/v1/auth/reset_password   {"email", "temp_code", "new_password"}
    //   200 -> {"message": "..."} (optional, the result's message); other status -> a failure
    //   whose details carry the console's message (never a password)
    OPResult change_password(const QString &email, const QString &old_password, const QString &new_password) const;
    // Without a code, asks for one; with both, sets the new password.
    OPResult reset_password(const QString &email, const std::optional<QString> &temp_code = std::nullopt,
                            const std::optional<QString> &new_password = std::nullopt) const;

    // Code generated for the request and the outcome (no code on failure). Throws
    // ConnectionError when the console cannot be reached, ValueError for a malformed answer.
    std::pair<std::optional<QString>, OPResult> gpt_get_code(const QString &user_query, const QString &code_language,
                                                            const std::optional<QString> &sample_data) const;

    // The region's model locations, in the console's order, and the outcome (an empty list on
    // failure); only those the signed-in user may write models to when asked.
    std::pair<QList<ModelPrefix>, OPResult> get_model_prefixes(bool only_with_model_write_access) const;
    // The models under one location, in the console's order, and the outcome (an empty list
    // on failure).
    std::pair<QList<ModelMeta>, OPResult> get_models(const QString &prefix_key) const;
    // ---- Model deployment and workflow services (wire forms in k8s_console_deploy.cpp).
    // The region's model deployments and the outcome (an empty list on failure).
    std::pair<QList<ModelDeployment>, OPResult> get_model_deployments() const;
    // A new model under the prefix: its id and the outcome (no id on failure).
    std::pair<std::optional<QString>, OPResult> create_model(const QString &name, const QString &prefix_key) const;
    std::pair<std::optional<ModelMeta>, OPResult> get_model_by_id(const QString &model_id) const;
    // A new version of the model bound to the deployment, and the outcome.
    std::pair<std::optional<ModelMetaVersion>, OPResult> create_model_meta_version(const QString &model_id,
                                                                                 const QString &deployment_key) const;
    OPResult publish_model_meta_version(const QString &version_id) const;
    std::pair<QList<WorkflowService>, OPResult> get_workflow_services() const;
    // Sends one file of a workflow to a workflow service (the console relays it).
    OPResult put_workflow_file(const QString &workflow_service_key, const QString &workflow_key,
                               const QString &relative_path, const QByteArray &bytes) const;
    // Asks the service to deploy the workflow from the files sent.
    OPResult deploy_workflow(const QString &workflow_service_key, const QString &workflow_key,
                             const QStringList &relative_paths) const;
    // The bearer token the requests carry: fixed_access_token, else the account's (renewed
    // when needed); none without a login. Never logged.
    std::pair<std::optional<QString>, OPResult> access_token() const;
    // Used in place of the account's tokens when set (a Cloud Worker that was handed one).
    std::optional<QString> fixed_access_token;

    const QString &console_url() const { return m_console_url; }

    // The account's tokens (shared with every client of the account).
    std::shared_ptr<K8sTokenManager> k8s_token_manager;

    int timeout_msecs = 30000;

private:
    // Sends with the access token; renews a refused token once.
    HttpReply call(const QByteArray &verb, const QUrl &url, const std::optional<QJsonDocument> &body = std::nullopt) const;
    // The same with a ready body of bytes.
    HttpReply call_raw(const QByteArray &verb, const QUrl &url, const QByteArray &body, const QByteArray &content_type) const;
    // A failure naming the console; is_unauthorized for a refused login.
    OPResult failure(const QString &context, const HttpReply &reply) const;
    // The answer's JSON object, or a failure naming the console.
    std::optional<QJsonObject> answer_object(const QString &context, const HttpReply &reply, OPResult &result) const;
    QUrl api_url(const QStringList &segments) const;

    QString m_console_url;
};

} // namespace velmoracore
