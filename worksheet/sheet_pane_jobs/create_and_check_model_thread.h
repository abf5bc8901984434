#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_def_model.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Values a model build's follow-up carries from one task to the next.
struct ModelBuildCarry {
    QString build_log;
    qint64 last_reported_log_byte = 0;
    int subsequent_webs_error_count = 0;
    bool notified_user_on_start = false;
};

// Starts a model build on the worksheet's Cloud Worker (status_check false) or asks for its
// status after AppDef::CHECK_IF_MODEL_COMPLETED_SEC seconds (status_check true). One request
// a task; the tab starts the next one from the completion handler.
class CreateAndCheckModelThread : public VMRThread {
    Q_OBJECT
public:
    CreateAndCheckModelThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                              velmoracore::ModelConfig model_config, bool status_check = false,
                              const std::optional<QString> &success_msg = std::nullopt,
                              const std::optional<QString> &error_msg = std::nullopt,
                              const ModelBuildCarry &carry = {});

    // The last progress message of model_config.summary, after its first " - ".
    QString get_last_summary_log_msg() const;

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::ModelConfig model_config;
    bool status_check = false;
    bool notified_user_on_start = false;
    bool node_is_active = true;
    int subsequent_webs_error_count = 0;
    QString build_log;
    qint64 last_reported_log_byte = 0;

protected:
    void _run() override;
};

} // namespace velmora
