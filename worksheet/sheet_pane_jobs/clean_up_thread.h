#pragma once

#include "app/job_base/vmr_thread.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Ends a closed worksheet's worker process on its Cloud Worker. The worksheet manager is
// shared with the closing tab and lives until the completion has run. A worksheet without a
// Cloud Worker has no web-socket client: the task ends as success at once.
class CleanUpThread : public VMRThread {
    Q_OBJECT
public:
    CleanUpThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                  const std::optional<QString> &success_msg = std::nullopt,
                  const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;

    // Whether the worksheet has a worker process to end: without one no task is needed.
    static bool has_worker_process(const std::shared_ptr<velmoracore::WorksheetManager> &wsm);

protected:
    void _run() override;
};

} // namespace velmora
