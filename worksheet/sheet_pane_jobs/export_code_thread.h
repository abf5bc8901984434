#pragma once

#include "app/job_base/vmr_thread.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace velmoracore {
class GenerateCodeResponse;
class WorksheetManager;
} // namespace velmoracore

namespace velmora {

// Generates code for worksheets on their Cloud Workers, one request per worksheet and
// engine, and sums the generated files up in op_result. The tab's Cancel cancels the request
// under way on its worker and sends no further one: the task ends as stopped, its result
// carrying what the worker said it stopped.
class ExportCodeThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    ExportCodeThread(QObject *parent, QList<std::shared_ptr<velmoracore::WorksheetManager>> wsm_list,
                     QStringList engine_list, QStringList template_list, QString export_name,
                     std::optional<QString> dag_flow = std::nullopt,
                     std::optional<double> schedule_start_date_ts = std::nullopt,
                     std::optional<QString> schedule_interval = std::nullopt,
                     bool view_exported_code_after_complete = true, bool save_conn_in_files = true,
                     bool save_cloud_credentials = false, const std::optional<QString> &success_msg = std::nullopt,
                     const std::optional<QString> &error_msg = std::nullopt);

    QList<std::shared_ptr<velmoracore::WorksheetManager>> wsm_list;
    QStringList engine_list;
    QStringList template_list;
    QString export_name;
    std::optional<QString> dag_flow;
    std::optional<double> schedule_start_date_ts;
    std::optional<QString> schedule_interval;

    QStringList result_file_list;
    // The files the user reads (the notebooks, modules and workflows the worker named), in the
    // worker's order, of the templates in view_templates (every template when it is empty).
    QStringList view_file_list;
    QStringList view_templates;
    // Adds the files of one answer that the user reads to view_file_list. Of a worker that does
    // not name them: its notebooks, its workflows and the modules of its packages.
    void note_view_files(const velmoracore::GenerateCodeResponse &code);
    bool has_success = false;
    QString errors;
    bool generated_code_on_multiple_nodes = false;

    bool save_conn_in_files;
    bool save_cloud_credentials;
    bool view_exported_code_after_complete;

protected:
    void _run() override;
    void _run_for_wsm(const std::shared_ptr<velmoracore::WorksheetManager> &wsm);
    // The main (last) worksheet's Cloud Worker settings; none without a main worksheet.
    std::optional<QVariantMap> _get_instance_settings() const;
};

} // namespace velmora
