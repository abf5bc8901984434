#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/data/sampling_settings.h"
#include "core/data/step.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmoracore {
class FileTransferManager;
}

namespace velmora {

// Moves a worksheet onto other Cloud Worker settings: uploads its local data first when
// asked, then asks (from this thread, queued to the UI thread) for a new tab replacing the
// current one. The task never touches the worksheet tab.
class ReconfigureWorksheetThread : public VMRThread {
    Q_OBJECT
public:
    ReconfigureWorksheetThread(QObject *parent, velmoracore::ConnConfPtr conn_conf,
                               velmoracore::SamplingSettings sampling_settings, int current_tab_id,
                               QString current_tab_name, bool requires_cloud_upload,
                               velmoracore::CloudNodePtr node = nullptr,
                               std::optional<velmoracore::StepList> existing_steps = std::nullopt,
                               bool replicate = false, const std::optional<QString> &success_msg = std::nullopt,
                               const std::optional<QString> &error_msg = std::nullopt);
    ~ReconfigureWorksheetThread() override;

    velmoracore::ConnConfPtr conn_conf;
    velmoracore::CloudNodePtr node;
    velmoracore::SamplingSettings sampling_settings;
    int current_tab_id = -1;
    QString current_tab_name;
    bool requires_cloud_upload = false;
    bool replicate = false;
    std::optional<QString> upload_node_file_path;
    velmoracore::StepListPtr existing_steps;
    std::unique_ptr<velmoracore::FileTransferManager> file_transfer_mgr;

    // The temporary upload file of an in-memory source: the tab name with blanks and every
    // character other than letters, digits, "_", "-" and "." as "_", no leading dots, ".csv".
    static QString upload_file_name(const QString &tab_name);

protected:
    void _run() override;
    void _upload();
};

} // namespace velmora
