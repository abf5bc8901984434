#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/net/airflow_api_client.h"

#include <QList>

#include <memory>

namespace velmora {

// Lists the DAGs of a region's workflow scheduler off the UI thread. The body leaves the
// listing and its outcome on the task for the completion handler.
class GetDagsThread : public VMRThread {
    Q_OBJECT
public:
    GetDagsThread(QObject *parent, std::shared_ptr<const velmoracore::AirflowApiClient> airflow_client,
                  quint64 generation);

    // Shared with the loader, which may go while the task runs; get_dags keeps no state.
    const std::shared_ptr<const velmoracore::AirflowApiClient> airflow_client;
    // Which load of the loader this task serves.
    const quint64 generation;
    // Filled by the body; empty on failure.
    QList<velmoracore::AirflowDag> dag_list;

protected:
    void _run() override;
};

} // namespace velmora
