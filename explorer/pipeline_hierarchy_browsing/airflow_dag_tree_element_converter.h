#pragma once

#include "app/outline_structures/workflow_tree.h"
#include "core/net/airflow_api_client.h"

#include <QList>

#include <vector>

namespace velmoracore {
class Logger;
}

namespace velmora {

// Turns a DAG listing into the workflow tree: one folder "DAGs" holding one element per DAG,
// in the listing's order (nothing sorted, filtered or merged). Every element is new, with a
// new uuid, on each conversion.
class AirflowDagTreeElementConverter {
public:
    AirflowDagTreeElementConverter();

    velmoracore::Logger &logger;

    static std::vector<WorkflowTreeElement::Ptr> convert(const QList<velmoracore::AirflowDag> &dag_list);
};

} // namespace velmora
