#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_conf.h"

namespace velmora {

// Reads the default AWS user configuration with its keys off the UI thread (the first read of
// the keys in a run may wait on the secret service).
class ReadDefaultCloudConfThread : public VMRThread {
    Q_OBJECT
public:
    explicit ReadDefaultCloudConfThread(QObject *parent);

    // Null when no configuration is stored.
    velmoracore::CloudConfPtr cloud_conf;

    void purge_payload() override { cloud_conf.reset(); }

protected:
    void _run() override;
};

} // namespace velmora
