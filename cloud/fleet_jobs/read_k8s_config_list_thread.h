#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/k8s_config.h"

#include <QList>

namespace velmora {

// Reads the stored Kubernetes accounts with their refresh tokens and passwords off the UI
// thread (the first read of each secret in a run may wait on the secret service).
class ReadK8sConfigListThread : public VMRThread {
    Q_OBJECT
public:
    explicit ReadK8sConfigListThread(QObject *parent);

    QList<velmoracore::K8sConfig> k8s_config_list;

    void purge_payload() override { k8s_config_list.clear(); }

protected:
    void _run() override;
};

} // namespace velmora
