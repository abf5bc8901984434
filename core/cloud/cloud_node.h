#pragma once

#include "core/cloud/cloud_def.h"
#include "core/cloud/regions.h"

#include <QList>
#include <QString>

#include <utility>
#include <QVariantMap>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace velmoracore {

// The life states of a Cloud Worker machine.
// CAPACITY_NOT_AVAILABLE: the service has no room for the worker yet (it waits for capacity).
enum class NodeState { PENDING, STARTING, RUNNING, STOPPING, STOPPED, SHUTTING_DOWN, TERMINATED, CAPACITY_NOT_AVAILABLE, UNKNOWN };

// The state's value as shown to the user ("running").
QString node_state_text(NodeState state);
// The member's name ("RUNNING").
QString node_state_name(NodeState state);
// The state named by a member name or a value; UNKNOWN for anything else.
NodeState node_state_from_text(const QString &text);

// The ids of the worker processes the application holds on one Cloud Worker. Tasks create and
// end processes on their own threads while the UI reads the list, so every access locks.
class WorkerIdList {
public:
    WorkerIdList() = default;
    WorkerIdList(std::initializer_list<int> ids) : m_ids(ids) {}
    WorkerIdList(const WorkerIdList &other) : m_ids(other.snapshot()) {}
    WorkerIdList &operator=(const WorkerIdList &other);
    WorkerIdList &operator=(std::initializer_list<int> ids);

    void append(int id);
    qsizetype removeAll(int id);
    void clear();
    bool contains(int id) const;
    bool isEmpty() const;
    qsizetype size() const;
    // A copy taken under the lock, to iterate or hand on.
    QList<int> snapshot() const;
    operator QList<int>() const { return snapshot(); }

private:
    mutable std::mutex m_mutex;
    QList<int> m_ids;
};

// The machine type a Cloud Worker runs on.
using InstanceTypeDef = CloudInstanceTypeDef;

// One Cloud Worker with its state and resource figures. Figures the worker has not reported
// yet have no value.
class CloudNode {
public:
    virtual ~CloudNode() = default;

    QString instance_id;
    CloudRegionPtr region;
    QString name;
    // How many more worksheet processes the worker can run.
    std::optional<int> free_workers;
    std::optional<double> disk_free_percentage;
    std::optional<double> free_mem_percentage;
    bool is_local_container = false;

    // Stable identifier of this record (client pools are keyed on it).
    QString uuid;
    NodeState state = NodeState::UNKNOWN;
    // True when the worker answers requests.
    bool ready = false;
    // The worker processes the application holds on it.
    WorkerIdList worker_id_list;
    // Host name or address the worker is reached at, and its port.
    QString dns_address;
    int port = 0;
    // The worker service's version and its home folder, as the worker reports them.
    QString version;
    QString home_path;

    // Machine type and the resource figures the worker reports (absent until reported).
    InstanceTypeDef instance_type_def;
    std::optional<double> cpu_cores;
    std::optional<double> gpu_cores;
    std::optional<double> total_mem_gb;
    std::optional<double> free_mem_gb;
    // free_mem_gb was reported as a whole number (12), not as a real one (12.0).
    bool free_mem_gb_is_whole = false;
    std::optional<qint64> disk_total;
    std::optional<qint64> disk_free;
    std::optional<int> workers_count;
    std::optional<int> max_workers;

    // The machine's figures from the worker's last statistics answer (absent until one came).
    struct SystemStat {
        std::optional<qint64> total_mem_bytes;
        std::optional<qint64> free_mem_bytes;
        std::optional<int> cpu_count;
        int gpu_count = 0;
        // The worker serves every worker id inside its own process: the ids it holds, and that
        // process's id and resident memory.
        QList<int> worker_id_list;
        std::optional<qint64> process_id;
        std::optional<qint64> process_rss_bytes;
    };
    std::optional<SystemStat> system_stat;
    std::optional<qint64> free_mem_bytes;
    // (operating-system process id, resident memory in bytes) of the worker process that
    // serves worker_id; both absent for an id the worker does not hold or without statistics.
    std::pair<std::optional<qint64>, std::optional<qint64>> get_worker_stat(std::optional<int> worker_id) const;

    // The address of the worker's web-socket endpoint.
    virtual QString ws_url() const;
    // True when the address is a loopback one (plain web socket with the access token).
    bool is_loopback() const;
    // Switching certificate checks off is honoured only for an address the user typed.
    bool tls_verify = true;
    bool address_typed_by_user = false;

    // The access token the worker was started with. Never logged or shown.
    QString access_token() const { return m_access_token; }
    void set_access_token(const QString &token) { m_access_token = token; }

    // A text form for logs; holds no secret.
    QString to_string() const;
    // The record's fields as a map (compared to tell a changed record); holds no secret.
    QVariantMap to_dict() const;

    // A stopped worker reports nothing: what it reported before its stop goes, so that no view
    // shows it while the worker starts again.
    void drop_figures();

    // Running, ready or still starting.
    bool is_active() const;
    // Stopped, stopping, terminated or shutting down.
    bool is_inactive() const;
    bool is_k8s() const { return region && region->is_k8s(); }
    // The access token that the worker's Kubernetes region holds now (empty for other regions,
    // or while none is held). Never waits on the network: web pages read it per request.
    virtual QString get_jwt_access_token() const;
    // Renews the region's access token when it runs out within ahead_secs (a network call: for
    // background tasks, so the page's request hook finds a fresh one held); false when none.
    bool renew_jwt_access_token(int ahead_secs) const;

    // Whether the operation is possible in the worker's present state.
    virtual bool can_start() const;
    virtual bool can_stop() const;
    virtual bool can_reboot() const;
    // Restarting the worker service needs it running.
    virtual bool can_reset() const;
    virtual bool can_be_terminated() const;

private:
    QString m_access_token;
};

// The local Cloud Worker: a velmora-worker process on this machine, in the local region.
class LocalTestCloudNode : public CloudNode {
public:
    LocalTestCloudNode();
};

// A Cloud Worker on an EC2 instance of the user's AWS account.
class AWSCloudNode : public CloudNode {
public:
    // The tags that mark the application's instances, the owner and the worker version.
    static inline const QString WORKER_TAG = QStringLiteral("velmora-worker");
    static inline const QString USER_TAG = QStringLiteral("velmora-user");
    static inline const QString VERSION_TAG = QStringLiteral("velmora-version");
    // The worker service's port on the instance.
    static constexpr int WORKER_PORT = 8443;
    // The port new records get (tests point it at a loopback worker).
    static inline std::atomic<int> worker_port{WORKER_PORT};

    AWSCloudNode();

    QString image_id;
    QString availability_zone;
    QString private_ip_address;
};

// Not every worker record names its kind yet: an AWS worker counts as an image worker.
inline bool is_aws_image_worker(const CloudNode &n)
{
    return dynamic_cast<const AWSCloudNode *>(&n) != nullptr;
}

} // namespace velmoracore
