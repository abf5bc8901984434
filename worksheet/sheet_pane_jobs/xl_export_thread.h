#pragma once

#include "app/job_base/vmr_thread.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Writes a sample of the worksheet's rows to a workbook prepared for editing in a
// spreadsheet (the round trip's first half).
class XLExportThread : public VMRThread {
    Q_OBJECT
public:
    XLExportThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString export_file_path,
                   std::optional<QString> sampling_technique = QStringLiteral("all"),
                   std::optional<qint64> sample_size = 50000,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString export_file_path;
    std::optional<QString> sampling_technique;
    std::optional<qint64> sample_size;

protected:
    void _run() override;
};

} // namespace velmora
