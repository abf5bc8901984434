/*
 * Makes one get_dags call on the background thread and splits its answer into the listing and the
 * outcome.
 */
#include "explorer/pipeline_hierarchy_browsing/get_dags_thread.h"

namespace velmora {

GetDagsThread::GetDagsThread(QObject *parent, std::shared_ptr<const velmoracore::AirflowApiClient> airflow_client_,
                             quint64 generation_)
    : VMRThread(parent, std::nullopt, QStringLiteral("Could not list the workflows of the cluster")),
      airflow_client(std::move(airflow_client_)), generation(generation_)
{
}

void GetDagsThread::_run()
{
    auto [dags, result] = airflow_client->get_dags();
    dag_list = std::move(dags);
    // The completion handler asks success() first and reads dag_list only if the listing worked.
    op_result = std::move(result);
}

} // namespace velmora
