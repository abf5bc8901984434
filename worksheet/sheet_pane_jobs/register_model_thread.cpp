/*
 * Two small tasks that each make one request through the worksheet manager and keep the answer in
 * op_result. Both dereference wsm without a test, so it must not be null when they run.
 */
#include "worksheet/sheet_pane_jobs/register_model_thread.h"

#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"

#include <QUuid>

namespace velmora {

RegisterModelThread::RegisterModelThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                         velmoracore::ModelConfig model_config_,
                                         const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), model_config(std::move(model_config_))
{
}

// Only the model's folder goes into the request; the rest of model_config stays with the task.
void RegisterModelThread::_run()
{
    velmoracore::RegisterModelRequest request;
    request.model_dir = model_config.model_dir;
    op_result = wsm->api_manager->get_op_result(wsm->client(), request);
}

// The id is made during construction and is const, so whoever creates the task can read it before
// the run starts and match the profile to it later.
CreateProfileThread::CreateProfileThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                         QString ws_to_summary_report_pane_name_, QString profile_title_,
                                         bool compare_to_original_, const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)),
      profile_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      ws_to_summary_report_pane_name(std::move(ws_to_summary_report_pane_name_)),
      profile_title(std::move(profile_title_)), compare_to_original(compare_to_original_)
{
}

// The pane name is not part of the request; it is only carried on the task.
void CreateProfileThread::_run()
{
    op_result = wsm->create_profile(wsm->client(), profile_uuid, profile_title, compare_to_original);
}

} // namespace velmora
