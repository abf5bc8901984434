#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/k8s_config.h"

#include <QList>

namespace velmora {

// Brings the account record of every Kubernetes region up to date from its console: the
// current refresh token, the cluster's name and its region name. Works on copies of the
// records, so nothing shared changes until the manager stores the list.
class RefreshK8sConfigThread : public VMRThread {
    Q_OBJECT
public:
    explicit RefreshK8sConfigThread(QObject *parent, bool refresh_nodes_after_completed = false, bool popup = true);

    bool refresh_nodes_after_completed = false;
    bool popup = true;
    // Every region's record, in visiting order (a failed region's record unchanged).
    QList<velmoracore::K8sConfig> k8s_config_list;
    // One outcome per region visited, beside its record.
    QList<velmoracore::OPResult> region_results;

protected:
    // A success when at least one region answered (or there is none); when every region
    // failed, the last region's failure.
    void _run() override;
};

} // namespace velmora
