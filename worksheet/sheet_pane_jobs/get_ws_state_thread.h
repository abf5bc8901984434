#pragma once

#include "app/job_base/vmr_thread.h"

#include <QList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Asks the Cloud Worker for the worksheet state, installs the worker's steps and collects
// the issues of its asynchronous operations; with wait_until_free, asks again every
// AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC while the worker is busy.
class GetWSStateThread : public VMRThread {
    Q_OBJECT
public:
    GetWSStateThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                     bool wait_until_free = true, std::optional<bool> prev_req_had_node_only_step = std::nullopt,
                     bool refresh_df_when_ready = true, const std::optional<QString> &success_msg = std::nullopt,
                     const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    std::optional<bool> node_ws_is_busy;
    bool wait_until_free = true;
    QList<velmoracore::OPResult> async_op_issue_list;
    std::optional<bool> prev_req_had_node_only_step;
    bool refresh_df_when_ready = true;

    // One request and its answer applied.
    void _refresh_node_ws_state();

protected:
    void _run() override;
};

// Fetches a sample of the worksheet's rows from the Cloud Worker and makes it the
// worksheet's data.
class GetDFThread : public VMRThread {
    Q_OBJECT
public:
    GetDFThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                std::optional<bool> prev_req_had_node_only_step = std::nullopt,
                std::optional<qint64> sample_size_app = std::nullopt,
                std::optional<QString> sampling_method = std::nullopt,
                const std::optional<QString> &success_msg = std::nullopt,
                const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    std::optional<bool> prev_req_had_node_only_step;
    std::optional<qint64> sample_size_app;
    std::optional<QString> sampling_method;

protected:
    void _run() override;
};

} // namespace velmora
