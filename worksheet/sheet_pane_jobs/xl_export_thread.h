#pragma once

#include "app/job_base/vmr_thread.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Writes a sample of the worksheet's rows to a workbook prepared for editing in a
// spreadsheet (the round trip's first half). A stopped write leaves the file as it was.
class XLExportThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    XLExportThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString export_file_path,
                   std::optional<QString> sampling_technique = QStringLiteral("all"),
                   std::optional<qint64> sample_size = 50000,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    // The worksheet as it stood when the task was made (worksheet_snapshot).
    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString export_file_path;
    std::optional<QString> sampling_technique;
    std::optional<qint64> sample_size;

protected:
    void _run() override;
};

// Reads a workbook of the round trip back: the changes text and the errors and warnings
// (the worksheet is not changed; the tab turns the changes into steps). A changes file
// (".dp") is that text already: it is read as it is, off the UI thread too. A stopped read
// brings nothing back.
class XLImportThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    XLImportThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, QString import_file_path,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    // The worksheet as it stood when the task was made (worksheet_snapshot).
    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    QString import_file_path;
    std::optional<QString> dp_content;
    std::optional<QString> dp_err_warning;

protected:
    void _run() override;
};

} // namespace velmora
