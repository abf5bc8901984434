#pragma once

#include "app/job_base/vmr_thread.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Sends one heartbeat to the worksheet's worker process and keeps the answer's result,
// reconnecting the worksheet first when its connection or worker process is gone.
class NodeHeartBeatThread : public VMRThread {
    Q_OBJECT
public:
    NodeHeartBeatThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                        const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    // The beat found the connection gone and made it again.
    bool reconnected = false;

protected:
    void _run() override;
};

} // namespace velmora
