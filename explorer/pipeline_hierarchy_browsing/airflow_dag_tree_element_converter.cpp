/*
 * Builds the element tree from the bottom up: the DAG elements come first, and the folder then
 * takes over the finished vector, so no child is attached afterwards.
 */
#include "explorer/pipeline_hierarchy_browsing/airflow_dag_tree_element_converter.h"

#include "core/base/log_manager.h"

namespace velmora {

AirflowDagTreeElementConverter::AirflowDagTreeElementConverter() : logger(velmoracore::get_logger()) {}

std::vector<WorkflowTreeElement::Ptr> AirflowDagTreeElementConverter::convert(const QList<velmoracore::AirflowDag> &dag_list)
{
    std::vector<WorkflowTreeElement::Ptr> dags;
    dags.reserve(dag_list.size());
    for (const velmoracore::AirflowDag &dag : dag_list)
        dags.push_back(std::make_shared<WorkflowTreeElement>(dag.dag_id, dag.description, WorkflowTreeElementType::DAG));
    // An empty listing still yields the folder, only without children, so the result has exactly
    // one root either way.
    auto folder = std::make_shared<WorkflowTreeElement>(QStringLiteral("DAGs"), QString(), WorkflowTreeElementType::FOLDER,
                                                        std::move(dags));
    return {folder};
}

} // namespace velmora
