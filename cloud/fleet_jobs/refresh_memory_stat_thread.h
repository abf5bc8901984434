#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/cloud/cloud_node.h"

namespace velmora {

// Re-reads one worker's resource figures (memory, disk, free processes) into its record.
class RefreshMemoryStatThread : public VMRThread {
    Q_OBJECT
public:
    RefreshMemoryStatThread(QObject *parent, velmoracore::CloudNodePtr node,
                            const std::optional<QString> &success_msg = std::nullopt,
                            const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudNodePtr node;

protected:
    void _run() override;
};

} // namespace velmora
