#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/col_stats.h"
#include "core/data/data_frame.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"

#include <QStringList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Statistics of one column. A column whose statistics cannot be computed is no error for the
// user: the task ends as success with col_stats none (one debug line with CoreDef::DEBUG).
class ColStatsThread : public VMRThread {
    Q_OBJECT
public:
    ColStatsThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString col_name,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString col_name;
    std::optional<velmoracore::ColStats> col_stats;
    // The frame to read: wsm's, taken on the constructing (UI) thread, so a run, a replaced
    // frame or a closed tab meanwhile is never read from this thread.
    std::optional<velmoracore::DataFrame> df;
    // The statistics cache generation of the tab when the task started.
    int cache_generation = 0;

protected:
    void _run() override;
};

// The summary statistics table of the worksheet's rows in the application, of the frame taken
// on the constructing (UI) thread. Stopped statistics keep nothing.
class QuickStatThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    QuickStatThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                    const std::optional<QString> &success_msg = std::nullopt,
                    const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::DataFrame df;
    std::optional<velmoracore::DataFrame> quick_stat_df;

protected:
    void _run() override;
};

} // namespace velmora
