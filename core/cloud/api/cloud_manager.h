#pragma once

#include "core/base/op_result.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace velmoracore {

// The Cloud Workers the application knows and the web-socket clients it holds to them. The
// local region has one worker, a velmora-worker process this manager starts on first use.
class CloudManager {
public:
    CloudManager();
    ~CloudManager();
    CloudManager(const CloudManager &) = delete;
    CloudManager &operator=(const CloudManager &) = delete;

    std::shared_ptr<LocalContainerRegion> local_region() const { return m_local_region; }
    // The local worker's record; a refresh puts a new one in its place.
    std::shared_ptr<LocalTestCloudNode> local_node() const;
    QList<CloudRegionPtr> cloud_region_list() const;
    // The local region's worker list.
    QList<CloudNodePtr> node_list() const;
    // The worker with that instance id in the region's stored list (any region's when
    // region is null); null when there is none.
    CloudNodePtr find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) const;
    // The stored record with node's uuid (the local worker's, or one in a region's list): a
    // Stop and Resume, or a refresh, puts a record with the worker's new address, port and
    // token in place of the one a worksheet holds. The given one when none is stored.
    CloudNodePtr current_record(const CloudNodePtr &node) const;

    // The worker program and extra start arguments (tests point them at the build).
    QString worker_program;
    QStringList extra_worker_args;
    // How long a stopped worker gets before it is killed.
    int stop_grace_msecs = 3000;

    // Starts the local worker unless it runs; the node then holds its port and token. A
    // worker that cannot start fails with why, in its own words where it said them (a home
    // held by another worker, a port, no room, a crash), and what the user can do.
    OPResult start_local_worker(int timeout_msecs = 30000);
    // Whether the local worker runs; one that ended is reaped here and forgotten, so that no
    // later stop signals its process id, which by then may be another program's.
    bool local_worker_running() const;
    // The running worker's process id, 0 when none runs (or it ended and was reaped).
    qint64 local_worker_pid() const;
    // Stops the local worker: a stop signal, then a kill after the grace period.
    void stop_local_worker();
    // Stops every worker process the application started (the local worker); closes the
    // pooled clients.
    void clean_up_workers_for_all_regions();

    // The region's worker list as last fetched (an immutable snapshot; null for a region
    // never fetched, except the local regions, which always list the local worker).
    std::shared_ptr<const QList<CloudNodePtr>> get_node_list(const CloudRegionPtr &region) const;
    // Fetches the region's worker list and replaces the stored one. The local container
    // region and the local region (this computer) list the one local worker, ready when it
    // answers. A failed fetch keeps the last list.
    OPResult refresh_node_list(const CloudRegionPtr &region, const QString &username = QString());
    // The same with the credentials of the region's account (AWS regions: the default cloud
    // configuration's). An AWS region lists the EC2 instances tagged as the application's
    // workers (of that user when a user name is given); a worker already listed keeps its
    // record's identity, figures and processes.
    OPResult refresh_node_list(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &username);
    // The ready worker of the region with the most free worker processes (ties: the first
    // in list order); null when none is ready.
    CloudNodePtr get_ready_node_next_in_line(const CloudRegionPtr &region) const;

    // The stored AWS user configurations.
    CloudConfManager cloud_conf_manager;
    // Replaces the region's stored list with a new snapshot (fetches and launches call it).
    void store_node_list(const CloudRegionPtr &region, const QList<CloudNodePtr> &nodes);

    // The region's worker images and sizes. The local container region offers the local
    // worker's version and the one size "local.container".
    OPResult list_current_instance_templates(const CloudRegionPtr &region, bool is_public, QList<InstanceTemplate> &out);
    // AWS regions: the worker images (public ones, or the account's own when is_public is
    // false), newest first; without credentials the default configuration's are used.
    OPResult list_current_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                             bool is_public, QList<InstanceTemplate> &out);
    // The name every worker image starts with; the rest is its version, after "gpu-" for an
    // image with the GPU drivers.
    static inline const QString WORKER_IMAGE_PREFIX = QStringLiteral("velmora-worker-");
    OPResult list_instance_types(const CloudRegionPtr &region, QList<CloudInstanceTypeDef> &out);

    // Re-reads the worker's resource figures (free memory and disk as percentages, free
    // worker processes), its home folder and version from the worker itself. The given
    // record is never written (other threads may be reading it): a new record with the
    // figures takes its place in the region's stored list and as the local worker's record,
    // and is handed out through refreshed.
    OPResult refresh_node(const CloudNodePtr &node, CloudNodePtr *refreshed = nullptr);

    // Pooled clients, per worker record (uuid).
    void add_to_pool(const WebsClientPtr &client);
    // Closes and drops one pooled client (its connection failed); the others stay.
    void remove_from_pool(const WebsClientPtr &client);
    // Closes and drops the pooled clients of that worker record; returns their worker ids.
    QList<int> flush_webs_client_pool(const QString &node_uuid);
    QList<WebsClientPtr> pooled_clients(const QString &node_uuid) const;
    // Closes and lets go of every pooled client (at the application's end).
    void release_pooled_clients();

private:
    // A copy of the stored record with that record's uuid (the local worker's or one in a
    // region's list), else of the given one.
    CloudNodePtr copy_of_current(const CloudNode &node) const;
    // Puts the record in place of the stored ones with its uuid.
    void replace_record(const CloudNodePtr &record);

    // The Kubernetes path (cloud_manager_k8s.cpp): the console's list and catalogue.
    OPResult refresh_k8s_node_list(const CloudRegionPtr &region, const QString &username);
    OPResult list_k8s_instance_templates(const CloudRegionPtr &region, bool is_public, QList<InstanceTemplate> &out);
    OPResult list_k8s_instance_types(const CloudRegionPtr &region, QList<CloudInstanceTypeDef> &out);
    OPResult refresh_aws_node_list(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &username);
    OPResult list_aws_instance_templates(const CloudRegionPtr &region, const CloudAuthPtr &auth, bool is_public,
                                         QList<InstanceTemplate> &out);

    mutable QMutex m_mutex;
    QMutex m_start_mutex;
    std::shared_ptr<LocalContainerRegion> m_local_region;
    std::shared_ptr<LocalTestCloudNode> m_local_node;
    std::map<QString, QList<WebsClientPtr>> m_pool;
    std::map<QString, std::shared_ptr<const QList<CloudNodePtr>>> m_region_nodes;
    // The local worker's process while it is ours and unreaped, and a descriptor of that
    // process (-1 where the system has none): signals go through it, so they reach that
    // process or none, whoever reaps it.
    mutable qint64 m_pid = 0;
    mutable int m_pidfd = -1;
    // Forgets the worker's process once reaped; under m_mutex.
    void forget_local_worker() const;
    // A local worker being stopped, until it has ended: a start waits for it, as its home is
    // held until then.
    qint64 m_ending_pid = 0;
};

CloudManager &cloud_manager_glbl();

} // namespace velmoracore
