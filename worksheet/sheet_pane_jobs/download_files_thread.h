#pragma once

#include "app/job_base/vmr_thread.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Downloads files or folders from the worksheet's Cloud Worker into client_dir, at their
// paths below node_path_to_cut. dynamic_args is the starter's own, carried to the handler.
class DownloadFilesThread : public VMRThread {
    Q_OBJECT
public:
    DownloadFilesThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                        QStringList node_path_list, QString client_dir, QString node_path_to_cut,
                        bool recursive = false, bool skip_unmodified_files = true,
                        std::optional<QVariantMap> dynamic_args = std::nullopt,
                        const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QStringList node_path_list;
    QString client_dir;
    QString node_path_to_cut;
    bool recursive = false;
    bool skip_unmodified_files = true;
    std::optional<QVariantMap> dynamic_args;

protected:
    void _run() override;
};

} // namespace velmora
