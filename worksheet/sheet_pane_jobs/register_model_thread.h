#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_def_model.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Asks the worksheet's Cloud Worker to register a built model, named by its folder there.
class RegisterModelThread : public VMRThread {
    Q_OBJECT
public:
    RegisterModelThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                        velmoracore::ModelConfig model_config, const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::ModelConfig model_config;

protected:
    void _run() override;
};

// Asks the worksheet's Cloud Worker to start a data profile under a new version-4 id.
class CreateProfileThread : public VMRThread {
    Q_OBJECT
public:
    CreateProfileThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                        QString ws_to_summary_report_pane_name, QString profile_title,
                        bool compare_to_original = false, const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    const QString profile_uuid;
    QString ws_to_summary_report_pane_name;
    QString profile_title;
    bool compare_to_original = false;

protected:
    void _run() override;
};

} // namespace velmora
