#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/cloud/cloud_node.h"

namespace velmora {

// Re-reads one worker's resource figures (memory, disk, free processes); a new record with
// them replaces the stored one (node itself is never written).
class RefreshMemoryStatThread : public VMRThread {
    Q_OBJECT
public:
    RefreshMemoryStatThread(QObject *parent, velmoracore::CloudNodePtr node,
                            const std::optional<QString> &success_msg = std::nullopt,
                            const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudNodePtr node;
    // The new record, once the worker answered.
    velmoracore::CloudNodePtr refreshed_node;

protected:
    void _run() override;
};

} // namespace velmora
