#pragma once

#include "core/base/records_fwd.h"
#include "core/cloud/cloud_node.h"

#include <QList>
#include <QObject>
#include <QMutex>
#include <QString>

namespace velmora {

// The one Cloud Worker manager: the regions' worker records, kept under a lock.
class CloudAppManager {
public:
    explicit CloudAppManager(QObject *parent = nullptr);
    ~CloudAppManager();
    CloudAppManager(const CloudAppManager &) = delete;
    CloudAppManager &operator=(const CloudAppManager &) = delete;

    // The manager's current record of the worker with that instance id in that region, or null.
    velmoracore::CloudNodePtr find_node_by_instance_id(const QString &instance_id,
                                                       const velmoracore::CloudRegionPtr &region) const;

    // Stops the worker processes the application started on the ready workers of every
    // region. No region holds such processes until the regions are loaded.
    void clean_up_workers_for_all_regions();

    // The regions whose workers the manager keeps; empty until the inventory loads them.
    QList<velmoracore::CloudRegionPtr> cloud_region_list() const;

    // True when cloud regions exist; otherwise offers to go online (the settings) and answers false.
    bool verify_wn_is_active();
    // True when a Kubernetes region is known; otherwise offers the AI cloud or going online
    // (the settings) and answers false.
    bool verify_k8s_is_active();
    bool wn_active() const { return !cloud_region_list().isEmpty(); }
    bool k8s_active() const;
    // Refreshes a Cloud Worker's memory and system figures in the background (with the
    // Cloud Worker client).
    void refresh_node_system_stat(const velmoracore::CloudNodePtr &node);
    // Replaces the region list (the inventory load calls it; tests set regions).
    void set_region_list(const QList<velmoracore::CloudRegionPtr> &region_list);

    // The main window, parent of the manager's dialogs and tasks.
    QObject *parent = nullptr;

    // Replaces the worker records (the inventory refresh calls it).
    void set_node_list(const QList<velmoracore::CloudNodePtr> &node_list);
    QList<velmoracore::CloudNodePtr> node_list() const;

private:
    mutable QMutex m_mutex;
    QList<velmoracore::CloudNodePtr> m_node_list;
    QList<velmoracore::CloudRegionPtr> m_region_list;
};

// Creates and hands out the one CloudAppManager.
class CloudAppManagerFactory {
public:
    // Throws InternalError "Cloud App manager is None" before create_singleton.
    static CloudAppManager &get_singleton();
    // Creates the manager on the first call; later calls return it.
    static CloudAppManager &create_singleton(QObject *parent = nullptr);
    // Drops the manager (shutdown, tests).
    static void destroy_singleton();
};

} // namespace velmora
