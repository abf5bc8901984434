#pragma once

#include "core/base/op_result.h"
#include "core/cloud/regions.h"

#include <QList>
#include <QString>

#include <memory>
#include <utility>

namespace velmoracore {

// One workflow (DAG) as the scheduler lists it.
struct AirflowDag {
    QString dag_id;
    // Empty when the DAG has none.
    QString description;
};

// Client of the workflow scheduler of a Kubernetes cloud-service region. The scheduler's
// address comes with the account's cluster definition (K8sConsoleClient, "airflow_url"),
// and every request carries the account's access token as a bearer header.
//
// Wire form of get_dags (the scheduler's public REST API):
//   GET <airflow_url>/api/v1/dags?limit=<PAGE_LIMIT>&offset=<n>
//   200 -> {"dags": [{"dag_id": "...", "description": "..." | null, ...}, ...],
//           "total_entries": <number of DAGs in all pages>}
// Pages are asked for until total_entries DAGs are read (or a page comes back short when the
// answer gives no total). A refused token is renewed once and the page asked again. A plain
// http address of another computer is refused, naming it, before the token is sent anywhere.
//
// Safe to call from any thread (the calls block it; see HttpJsonCall); the UI thread calls it
// only from a background task.
class AirflowApiClient {
public:
    static constexpr int PAGE_LIMIT = 100;
    // More DAGs than this in one listing is taken for a scheduler gone wrong.
    static constexpr int MAX_DAGS = 100000;

    // The request time-out is the core setting airflow__request_timeout_secs as it is now.
    explicit AirflowApiClient(std::shared_ptr<const K8sRegion> region);

    // Every DAG in the scheduler's order, and the outcome (an empty list on failure). An
    // answer that is not a JSON object, holds no "dags" list, or lists a DAG whose dag_id is
    // not text (or whose description is neither text nor null) is a failure.
    std::pair<QList<AirflowDag>, OPResult> get_dags() const;

    int timeout_msecs = 30000;

private:
    std::shared_ptr<const K8sRegion> m_region;
};

} // namespace velmoracore
