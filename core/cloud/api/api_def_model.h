#pragma once

// Records of model builds, registration and data profiles on a Cloud Worker. Same JSON
// mechanism as api_def.h; make_api_record knows them.

#include "core/cloud/api/api_def.h"

namespace velmoracore {

// A model build's configuration as it travels between the application and the Cloud
// Worker: the build's settings, its state and progress, the folder it writes, and what the
// finished build reports (scores, names, features). A field the sender leaves out keeps its
// default, so the earlier form of the record (name, folder, state, progress, summary) reads.
class ModelConfig {
public:
    static inline const QString STATE_STARTED = QStringLiteral("STARTED");
    static inline const QString STATE_COMPLETED = QStringLiteral("COMPLETED");
    static inline const QString STATE_FAILED = QStringLiteral("FAILED");

    // --- the build's settings, as the build dialog's answers fill them
    QString model_name;
    std::optional<QString> model_desc;
    std::optional<QString> target;
    qint64 re_sample_size = 0;
    QString problem_type; // a ModelType's text form
    std::optional<QString> limit_to_models;
    bool use_gpu = false;
    bool explain = false;
    QString sensitive_features;
    std::optional<int> feature_selection_percent;
    std::optional<QString> time_feature;
    std::optional<QString> time_frequency;
    std::optional<int> num_clusters;
    QString user_name;
    QString node_name;
    QString node_instance_id;
    bool build_full_fledged = true;
    bool build_for_excel = false;
    std::optional<qint64> excel_rows_to_export;
    bool log_experiments = false;
    std::optional<QString> log_exp_name;
    std::optional<QString> log_db_conn_str;
    std::optional<QString> log_artifacts_url;
    // Set-up and tuning parameters: JSON-representable dictionaries, data to the worker.
    std::optional<QVariantMap> setup_params;
    std::optional<QVariantMap> tune_params;

    // --- the build's state and progress
    std::optional<QString> model_dir;
    QString state;
    double percent_complete = 0;
    // Progress messages, one a line.
    std::optional<QString> summary;

    // --- what the finished build reports
    std::optional<QString> errors;
    std::optional<QString> excel_errors;
    // Accuracy as a fraction (classification) or mean absolute error (regression); a whole
    // number in the answer reads as a double.
    std::optional<double> score;
    std::optional<double> excel_score;
    // How many holdout rows (kept out of training) both scores were taken on.
    std::optional<qint64> holdout_rows;
    std::optional<QString> short_model_name;
    std::optional<QString> version_name;
    std::optional<QString> model_signature_json;
    QStringList features_list;
    std::optional<QString> final_model;
    QStringList input_columns;
    std::optional<QString> log_exp_id;
    std::optional<QString> log_exp_full_final_run_id;
    std::optional<QString> log_exp_excel_final_run_id;

    // A configuration file's text (the JSON object the worker writes beside the model).
    // Throws ValueError when the text is not a JSON object.
    static ModelConfig from_json(const QString &text);

    template <class V>
    void visit(V &v)
    {
        v("model_name", model_name);
        v("model_desc", model_desc);
        v("target", target);
        v("re_sample_size", re_sample_size);
        v("problem_type", problem_type);
        v("limit_to_models", limit_to_models);
        v("use_gpu", use_gpu);
        v("explain", explain);
        v("sensitive_features", sensitive_features);
        v("feature_selection_percent", feature_selection_percent);
        v("time_feature", time_feature);
        v("time_frequency", time_frequency);
        v("num_clusters", num_clusters);
        v("user_name", user_name);
        v("node_name", node_name);
        v("node_instance_id", node_instance_id);
        v("build_full_fledged", build_full_fledged);
        v("build_for_excel", build_for_excel);
        v("excel_rows_to_export", excel_rows_to_export);
        v("log_experiments", log_experiments);
        v("log_exp_name", log_exp_name);
        v("log_db_conn_str", log_db_conn_str);
        v("log_artifacts_url", log_artifacts_url);
        v("setup_params", setup_params);
        v("tune_params", tune_params);
        v("model_dir", model_dir);
        v("state", state);
        v("percent_complete", percent_complete);
        v("summary", summary);
        v("errors", errors);
        v("excel_errors", excel_errors);
        v("score", score);
        v("excel_score", excel_score);
        v("holdout_rows", holdout_rows);
        v("short_model_name", short_model_name);
        v("version_name", version_name);
        v("model_signature_json", model_signature_json);
        v("features_list", features_list);
        v("final_model", final_model);
        v("input_columns", input_columns);
        v("log_exp_id", log_exp_id);
        v("log_exp_full_final_run_id", log_exp_full_final_run_id);
        v("log_exp_excel_final_run_id", log_exp_excel_final_run_id);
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

// Asks the Cloud Worker for a built model's configuration and the data-preparation worksheet
// it was built from: by an MLflow address ("models:/<name>/<version>", "runs:/<run id>/model")
// in the tracking store mlflow_tracking_uri, or by the path of a model's configuration file in
// the worker's home.
class GetModelMetaRequest : public APIRequest {
    VMR_API_RECORD(GetModelMetaRequest, APIRequest, 1)
    std::optional<QString> mlflow_tracking_uri;
    std::optional<QString> model_uri;
    std::optional<QString> model_json_path;
    VMR_FIELDS(mlflow_tracking_uri, model_uri, model_json_path)
};
class GetModelMetaResponse : public APIResponse {
    VMR_API_RECORD(GetModelMetaResponse, APIResponse, 1)
    // The model's configuration file as JSON text; absent or empty when the model has none.
    std::optional<QString> model_config_json;
    // The worksheet file as Base64 text; absent when the model keeps none.
    std::optional<QString> prepare_ws_b64;
    // The model file's SHA-256 as the worker reads it now, and whether the worker built it (its
    // mark is on it): a model from elsewhere is loaded only with the user's trust of that file.
    // Absent for a model without a file, and from older workers.
    std::optional<QString> model_file_sha256;
    std::optional<bool> model_built_here;
    VMR_FIELDS(model_config_json, prepare_ws_b64, model_file_sha256, model_built_here)
};

// One registered model found by a search: its latest, staging and production version numbers
// and their times (seconds or milliseconds since the epoch), each absent when there is none.
struct ModelSearchResult {
    QString model_name;
    std::optional<qint64> latest_v, latest_staging_v, latest_prod_v;
    std::optional<qint64> latest_v_timestamp, latest_staging_timestamp, latest_prod_timestamp;
    template <class V>
    void visit(V &v)
    {
        v("model_name", model_name);
        v("latest_v", latest_v);
        v("latest_staging_v", latest_staging_v);
        v("latest_prod_v", latest_prod_v);
        v("latest_v_timestamp", latest_v_timestamp);
        v("latest_staging_timestamp", latest_staging_timestamp);
        v("latest_prod_timestamp", latest_prod_timestamp);
    }
};
struct ModelSearchResults {
    QList<ModelSearchResult> results;
    template <class V>
    void visit(V &v)
    {
        v("results", results);
    }
};

// Searches the registered models of the tracking store: filter_string_b64 is Base64 of the
// UTF-8 search text (empty: every model), matched case-insensitively as a part of the name;
// newest first, at most max_results.
class SearchModelsRequest : public APIRequest {
    VMR_API_RECORD(SearchModelsRequest, APIRequest, 1)
    std::optional<QString> mlflow_tracking_uri;
    std::optional<QString> filter_string_b64;
    int max_results = 100;
    VMR_FIELDS(mlflow_tracking_uri, filter_string_b64, max_results)
};
class SearchModelsResponse : public APIResponse {
    VMR_API_RECORD(SearchModelsResponse, APIResponse, 1)
    std::optional<ModelSearchResults> model_search_results;
    VMR_FIELDS(model_search_results)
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
    // Those of them a user reads (the notebook, the library's module, the workflow), in the
    // same order, each with the template it is the file of (JUPYTER, PYTHON_LIB, AIRFLOW) at
    // the same place in view_file_templates; both empty from a worker that does not tell.
    QStringList view_file_paths;
    QStringList view_file_templates;
    VMR_FIELDS(generated_file_paths, view_file_paths, view_file_templates)
};

} // namespace velmoracore
