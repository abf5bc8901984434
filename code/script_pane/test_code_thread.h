#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace velmoracore {
class WebsClient;
class WorksheetManager;
} // namespace velmoracore

namespace velmora {

// Runs a code tab's Python function or SQL query on a sample of the worksheet's data, in the
// application or on the worksheet's Cloud Worker, and keeps the result table.
class TestCodeThread : public VMRThread {
    Q_OBJECT
public:
    // wsm is held for the run, so closing the worksheet never frees what the task reads.
    TestCodeThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, const QString &sampling_method,
                   std::optional<qint64> sample_size, const QString &code_block, bool run_on_node,
                   std::optional<bool> is_sql = std::nullopt, const QString &sql_table_name = QString(),
                   bool apply_after_finish = false, const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString sampling_method;
    std::optional<qint64> sample_size;
    QString code_block;
    bool run_on_node = false;
    std::optional<bool> is_sql;
    QString sql_table_name;
    bool apply_after_finish = false;
    std::optional<velmoracore::DataFrame> test_df;

    // Set on the UI thread before the start: the frame the in-application run samples (shared,
    // never changed) and the Cloud Worker connection of the worksheet.
    velmoracore::DataFrame source_df;
    std::shared_ptr<velmoracore::WebsClient> webs_client;
    // Seconds an in-application run may take; none: no limit.
    std::optional<double> time_limit_s;
    // What runs the code, as other runs are told while it holds Python ("the code tab of iris.csv").
    QString run_origin;
    // Set from the UI thread to stop the run; unlike an interruption, the completion still runs.
    std::atomic<bool> stop_asked{false};

    void _run_on_node();
    void _run_on_app();

protected:
    void _run() override;

private:
    bool _stop_requested() const { return stop_asked.load() || interruption_was_requested(); }
};

} // namespace velmora
