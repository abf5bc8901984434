#pragma once

#include "app/job_base/vmr_thread.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "core/base/records_fwd.h"
#include "core/data/col_view_stat.h"
#include "core/data/data_frame.h"
#include "core/data/worksheet_manager.h"

#include <QList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Loads a worksheet's data source, or opens a worksheet file, in the background, with one
// more load after a Cloud Worker answered "404" (its worker process is gone).
//
// Two forms: given the connection first, the task loads into the shared manager wsm
// (loaded_wsm is the same object); given the texts first, it loads into a manager of its
// own made on the UI thread from the tab's node, sampling settings and name, so that nothing
// the UI reads is written meanwhile, and the completion hands it over in loaded_wsm. The tab's
// busy bar stops it: a local read ends where it is, a read on a Cloud Worker is cancelled there.
class LoaderThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    // Asserts that conn_conf or instant_df is given.
    LoaderThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                 velmoracore::ConnConfPtr conn_conf, velmoracore::EngConfPtr node_eng_conf = nullptr,
                 std::optional<velmoracore::DataFrame> instant_df = std::nullopt,
                 const std::optional<QString> &success_msg = std::nullopt,
                 const std::optional<QString> &error_msg = std::nullopt);
    LoaderThread(QObject *parent, const std::shared_ptr<velmoracore::WorksheetManager> &wsm,
                 const std::optional<QString> &success_msg, const std::optional<QString> &error_msg,
                 velmoracore::ConnConfPtr conn_conf, velmoracore::EngConfPtr node_eng_conf);
    ~LoaderThread() override;

    // Lets go of the loaded data: no handler wants it.
    void purge_payload() override;

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::ConnConfPtr conn_conf;
    velmoracore::EngConfPtr node_eng_conf;
    std::optional<velmoracore::DataFrame> instant_df;
    // The loaded worksheet; null after purge_payload.
    std::shared_ptr<velmoracore::WorksheetManager> loaded_wsm;
    // True when the source was a worksheet file of the application.
    bool opened_ws_file = false;
    // True when that file held no data and its data was read from the source of its loading
    // step: what the tab shows is fresh, not cached.
    bool read_from_source = false;
    // The column states the worksheet file was saved with (the load of its source makes new
    // ones from the fresh frame).
    std::optional<QList<velmoracore::ColViewStat>> file_col_view_stats;
    // The Cloud Workers known when the task was made (the UI thread's lists): a worksheet file
    // opened on no worker whose data is read on one loads it on the worker the file names,
    // or, for a file naming none, on the one worker available. The chosen worker is then
    // loaded_wsm's node.
    QList<velmoracore::CloudNodePtr> worker_candidates;
    // A worksheet file whose loading step reads a database query the user has not trusted:
    // the task opened the file and stopped before the query ran (loaded_wsm holds it), so
    // that the question is asked first. A task given that worksheet in opened_file reads
    // its source.
    bool source_needs_trust = false;
    std::shared_ptr<velmoracore::WorksheetManager> opened_file;

    // The worker among candidates that a file names, if it can serve (the local worker counts:
    // it is started on first use); null otherwise.
    static velmoracore::CloudNodePtr named_worker(const velmoracore::WorksheetManager::SavedWorker &saved,
                                                  const QList<velmoracore::CloudNodePtr> &candidates);

protected:
    void _run() override;

private:
    velmoracore::OPResult _load_once();
    bool m_file_open = false;
    // The worker among worker_candidates that reads source, or none with the reason.
    std::pair<velmoracore::CloudNodePtr, QString> _pick_worker(const velmoracore::ConnConf &source) const;
};

} // namespace velmora
