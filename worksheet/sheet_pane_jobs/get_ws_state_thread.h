#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"
#include "core/data/step.h"

#include <QList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Asks the Cloud Worker for the worksheet state, keeps the worker's steps and collects the
// issues of its asynchronous operations; with wait_until_free, asks again every
// AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC while the worker is busy. The grid reads
// the worksheet on the UI thread, so the steps are installed there, by publish().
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
    // The rows fetched after this state mark the worksheet changed (written to its auto-save file).
    bool auto_save_when_fetched = true;
    // Said once the rows are fetched, in place of the worker's task having completed (a Cancel's word).
    std::optional<QString> fetched_msg;
    // The rows mark the worksheet changed only if the worker's steps differ from the tab's.
    bool changed_only = false;
    // The worker's steps of the last successful answer, or none.
    std::optional<velmoracore::StepList> step_list;

    // One request and its answer kept.
    virtual void _refresh_node_ws_state();
    // UI thread, once the task has ended: installs the kept steps in the worksheet.
    void publish();

protected:
    void _run() override;
};

// Fetches a sample of the worksheet's rows from the Cloud Worker; publish() makes it the
// worksheet's data on the UI thread.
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
    // The rows received mark the worksheet changed (written to its auto-save file).
    bool auto_save = true;
    // The rows received, or none.
    std::optional<velmoracore::DataFrame> df;

    // UI thread, once the task has ended: makes the received rows the worksheet's data.
    void publish();
    void purge_payload() override { df.reset(); }

protected:
    void _run() override;
};

} // namespace velmora
