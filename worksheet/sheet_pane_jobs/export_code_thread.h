#pragma once

#include "app/job_base/vmr_thread.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Generates code for worksheets on their Cloud Workers, one request per worksheet and
// engine, and sums the generated files up in op_result.
class ExportCodeThread : public VMRThread {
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
