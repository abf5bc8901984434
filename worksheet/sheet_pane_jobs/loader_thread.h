#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/data/data_frame.h"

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
// the UI reads is written meanwhile, and the completion hands it over in loaded_wsm.
class LoaderThread : public VMRThread {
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

protected:
    void _run() override;

private:
    velmoracore::OPResult _load_once();
};

} // namespace velmora
