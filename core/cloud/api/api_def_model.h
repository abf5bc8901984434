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

} // namespace velmoracore
