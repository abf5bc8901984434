/*
 * Runs DAG listings in the background and decides on their return whether they still count. Each
 * initialize takes the next generation number, gives it to its task and records it as the wanted
 * one. _on_dags_listed compares the two, then either reports the failure or converts the DAGs and
 * binds them to the tree.
 */
#include "explorer/pipeline_hierarchy_browsing/workflows_tree_nav_widget_mgr.h"

#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "explorer/pipeline_hierarchy_browsing/get_dags_thread.h"

namespace velmora {

namespace {
// A null region fails as well, since the cast then gives null.
std::shared_ptr<const velmoracore::K8sRegion> k8s_region(const velmoracore::CloudRegionPtr &region)
{
    auto k8s = std::dynamic_pointer_cast<const velmoracore::K8sRegion>(region);
    if (!k8s)
        throw velmoracore::AssertionError();
    return k8s;
}
} // namespace

WorkflowsTreeNavWidgetMgr::WorkflowsTreeNavWidgetMgr(Exp2WorkflowsTreeNavWidget *workflows_tree_nav_widget_,
                                                     const velmoracore::CloudRegionPtr &region,
                                                     Explore2TaskPtr explore2_task_)
    : workflows_tree_nav_widget(workflows_tree_nav_widget_),
      explore2_task(std::move(explore2_task_)),
      logger(velmoracore::get_logger()),
      airflow_client(std::make_shared<const velmoracore::AirflowApiClient>(k8s_region(region))),
      notifier(notifier_glbl())
{
}

WorkflowsTreeNavWidgetMgr::~WorkflowsTreeNavWidgetMgr() = default;

void WorkflowsTreeNavWidgetMgr::initialize()
{
    if (!workflows_tree_nav_widget)
        return;
    const quint64 generation = ++m_generation;
    auto *task = new GetDagsThread(workflows_tree_nav_widget.data(), airflow_client, generation);
    // Stored before the task starts, so its result finds its own number. Example: two quick
    // refreshes start loads 1 and 2; when load 1 returns, 1 differs from the wanted 2 and it is
    // dropped, whichever finishes first.
    m_wanted_generation.store(generation);
    thread_manager.start_thread(task, [this](VMRThread *t) { _on_dags_listed(static_cast<GetDagsThread *>(t)); });
    ++loads_started;
}

void WorkflowsTreeNavWidgetMgr::refresh() { initialize(); }

// 0 matches no task, because the counter is raised before use and the first load is number 1.
void WorkflowsTreeNavWidgetMgr::drop_pending_results() { m_wanted_generation.store(0); }

void WorkflowsTreeNavWidgetMgr::_on_dags_listed(GetDagsThread *task)
{
    if (task->generation != m_wanted_generation.load() || !workflows_tree_nav_widget)
        return;
    if (!task->success()) {
        notifier.notify_op_result(task->op_result);
        return;
    }
    workflows_tree_nav_widget->bind_workflows_tree(airflow_dag_tree_element_converter.convert(task->dag_list));
}

} // namespace velmora
