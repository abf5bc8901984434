#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_manager.h"

#include <QString>

#include <optional>

namespace velmora {

// Runs one script on a page's Cloud Worker: one run-script request over the page's client,
// answered when the script has ended, then the worker that served it is ended. The wait is
// bounded by the core setting cloud__run_script_timeout_secs and ends early on a stop request.
class RunScriptThread : public VMRThread {
    Q_OBJECT
public:
    RunScriptThread(QObject *parent, velmoracore::WebsClientManagerPtr webs_client_mgr, QString script_path,
                    bool run_as_sudo, const std::optional<QString> &success_msg = std::nullopt,
                    const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager &api_manager;
    velmoracore::WebsClientManagerPtr webs_client_mgr;
    QString script_path;
    bool run_as_sudo = false;
    // As the run-script answer carried them; absent until one arrives.
    std::optional<QString> script_std_out;
    std::optional<QString> script_std_err;
    // Why the run failed (the worker's own message, or the error that cut the run); the
    // result's message is the task's error text.
    std::optional<QString> failure_cause;
    // Why the worker could not be ended after the script had answered (the run keeps its result).
    std::optional<QString> kill_worker_error;

protected:
    void _run() override;
};

} // namespace velmora
