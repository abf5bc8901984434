#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/cloud/regions.h"
#include "core/net/airflow_api_client.h"
#include "explorer/pipeline_hierarchy_browsing/airflow_dag_tree_element_converter.h"
#include "explorer/pipeline_hierarchy_browsing/exp2_workflows_tree_nav_widget.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QPointer>

#include <atomic>
#include <memory>

namespace velmoracore {
class Logger;
}

namespace velmora {

class GetDagsThread;
class Notifier;

// Loads the DAGs of a Kubernetes region into the workflow tree widget. Each load lists the
// DAGs in a background task and, back on the UI thread, binds the converted tree, or hands
// a failed listing to the notifier and leaves the tree as it was. Only the newest load's
// result is shown; an older one arriving later is dropped. UI thread, except
// drop_pending_results.
class WorkflowsTreeNavWidgetMgr {
public:
    // Throws AssertionError before the client exists when region is not a Kubernetes region.
    // Lists nothing: the first listing comes with initialize.
    WorkflowsTreeNavWidgetMgr(Exp2WorkflowsTreeNavWidget *workflows_tree_nav_widget, const velmoracore::CloudRegionPtr &region,
                              Explore2TaskPtr explore2_task);
    ~WorkflowsTreeNavWidgetMgr();
    WorkflowsTreeNavWidgetMgr(const WorkflowsTreeNavWidgetMgr &) = delete;
    WorkflowsTreeNavWidgetMgr &operator=(const WorkflowsTreeNavWidgetMgr &) = delete;

    // Owned by the page; null once Qt has destroyed it.
    QPointer<Exp2WorkflowsTreeNavWidget> workflows_tree_nav_widget;
    Explore2TaskPtr explore2_task;
    velmoracore::Logger &logger;
    AirflowDagTreeElementConverter airflow_dag_tree_element_converter;
    // Shared with the running listing tasks.
    std::shared_ptr<const velmoracore::AirflowApiClient> airflow_client;
    Notifier &notifier;
    ThreadManager thread_manager;
    // Listings started so far.
    int loads_started = 0;

    // Starts a listing; nothing when the tree widget is gone.
    void initialize();
    void refresh();
    // Results of the listings started so far are dropped when they arrive (the page is being
    // deleted); a later initialize works again. Any thread.
    void drop_pending_results();

    void _on_dags_listed(GetDagsThread *get_dags_thread);

private:
    quint64 m_generation = 0;
    // The load whose result is wanted; 0 for none.
    std::atomic<quint64> m_wanted_generation{0};
};

} // namespace velmora
