#pragma once

// Records of model builds, registration and data profiles on a Cloud Worker. Same JSON
// mechanism as api_def.h; make_api_record knows them.

#include "core/cloud/api/api_def.h"

namespace velmoracore {

// A model build's configuration as it travels between the application and the Cloud
// Worker: the build's settings, its state and progress, and the folder it writes.
class ModelConfig {
public:
    static inline const QString STATE_STARTED = QStringLiteral("STARTED");
    static inline const QString STATE_COMPLETED = QStringLiteral("COMPLETED");
    static inline const QString STATE_FAILED = QStringLiteral("FAILED");

    QString model_name;
    std::optional<QString> model_dir;
    QString state;
    double percent_complete = 0;
    // Progress messages, one a line.
    std::optional<QString> summary;
    QVariantMap settings;
    template <class V>
    void visit(V &v)
    {
        v("model_name", model_name);
        v("model_dir", model_dir);
        v("state", state);
        v("percent_complete", percent_complete);
        v("summary", summary);
        v("settings", settings);
    }
};

class CreateModelRequest : public APIRequest {
    VMR_API_RECORD(CreateModelRequest, APIRequest, 1)
    ModelConfig model_config;
    bool status_check = false;
    qint64 last_reported_log_byte = 0;
    VMR_FIELDS(model_config, status_check, last_reported_log_byte)
};
class CreateModelResponse : public APIResponse {
    VMR_API_RECORD(CreateModelResponse, APIResponse, 1)
    ModelConfig model_config;
    // The build log from the asked position on, and the position after it.
    QString current_log;
    qint64 last_reported_log_byte = 0;
    VMR_FIELDS(model_config, current_log, last_reported_log_byte)
};

class RegisterModelRequest : public APIRequest {
    VMR_API_RECORD(RegisterModelRequest, APIRequest, 1)
    std::optional<QString> model_dir;
    VMR_FIELDS(model_dir)
};

class CreateProfileRequest : public APIRequest {
    VMR_API_RECORD(CreateProfileRequest, APIRequest, 1)
    QString profile_uuid;
    QString profile_title;
    bool compare_to_original = false;
    VMR_FIELDS(profile_uuid, profile_title, compare_to_original)
};

// Has the Cloud Worker write the model's workbook (num_rows rows) in its home; the answer
// names the file's path there.
class ExportToXLModelRequest : public APIRequest {
    VMR_API_RECORD(ExportToXLModelRequest, APIRequest, 1)
    QString model_conf_path;
    QString xl_file_name;
    qint64 num_rows = 0;
    VMR_FIELDS(model_conf_path, xl_file_name, num_rows)
};
class ExportToXLModelResponse : public APIResponse {
    VMR_API_RECORD(ExportToXLModelResponse, APIResponse, 1)
    QString node_xl_path;
    VMR_FIELDS(node_xl_path)
};

// Generates code from the worksheet for one data engine; params carry the main worksheet's
// Cloud Worker settings ("node_version", "host_url", "email", "refresh_token").
class GenerateCodeRequest : public APIRequest {
    VMR_API_RECORD(GenerateCodeRequest, APIRequest, 1)
    QString engine;
    QStringList template_list;
    QString worksheet_name;
    QString app_user_name;
    QVariantMap params;
    QString export_name;
    std::optional<QVariantMap> export_data_step_dict;
    std::optional<QVariantMap> build_model_step_dict;
    std::optional<QString> dag_flow;
    std::optional<double> schedule_start_date_ts;
    std::optional<QString> schedule_interval;
    bool save_conn_in_files = true;
    bool save_cloud_credentials = false;
    // More fields than VMR_FIELDS takes.
    template <class V>
    void visit_fields(V &v)
    {
        VMR_FE_7(engine, template_list, worksheet_name, app_user_name, params, export_name, export_data_step_dict)
        VMR_FE_6(build_model_step_dict, dag_flow, schedule_start_date_ts, schedule_interval, save_conn_in_files,
                 save_cloud_credentials)
    }
};
class GenerateCodeResponse : public APIResponse {
    VMR_API_RECORD(GenerateCodeResponse, APIResponse, 1)
    QStringList generated_file_paths;
    VMR_FIELDS(generated_file_paths)
};

} // namespace velmoracore
