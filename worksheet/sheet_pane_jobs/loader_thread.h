#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Loads a worksheet's data source, or opens a worksheet file, in the background. The body
// works on a worksheet manager of its own (made on the UI thread from the tab's node,
// sampling settings and name), so that nothing the UI reads is written meanwhile; the
// completion hands the loaded worksheet over in loaded_wsm.
class LoaderThread : public VMRThread {
    Q_OBJECT
public:
    LoaderThread(QObject *parent, const std::shared_ptr<velmoracore::WorksheetManager> &wsm,
                 const std::optional<QString> &success_msg, const std::optional<QString> &error_msg,
                 velmoracore::ConnConfPtr conn_conf, velmoracore::EngConfPtr node_eng_conf);
    ~LoaderThread() override;

    void purge_payload() override { loaded_wsm.reset(); }

    velmoracore::ConnConfPtr conn_conf;
    velmoracore::EngConfPtr node_eng_conf;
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
