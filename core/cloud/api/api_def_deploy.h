#pragma once

// Records of model and workflow deployment done by a Cloud Worker: the worker reads a folder
// inside its home and sends it to the region. Same JSON mechanism as api_def.h;
// make_api_record knows them. The token fields travel to the worker only: to_string (the
// records' text form in logs) names the kind alone.

#include "core/cloud/api/api_def.h"

namespace velmoracore {

// Uploads the model folder model_dir to the model host of the region at region_url with the
// upload token; answered by UploadModelFilesResponse.
class UploadModelFilesRequest : public APIRequest {
    VMR_API_RECORD(UploadModelFilesRequest, APIRequest, 1)
    QString model_dir;
    QString region_url;
    QString deployment_key;
    QString token;
    QString prefix;
    QString model_id;
    QString model_name;
    // The model version (every record's own "version" is its format's).
    QString model_version;
    VMR_FIELDS(model_dir, region_url, deployment_key, token, prefix, model_id, model_name, model_version)
};
class UploadModelFilesResponse : public APIResponse {
    VMR_API_RECORD(UploadModelFilesResponse, APIResponse, 1)
    std::optional<QString> model_url;
    VMR_FIELDS(model_url)
};

// Sends the folder's files to the region's workflow service under the workflow key; answered
// by an OPResultResponse. region_url and access_token name the region's console, through which
// the service is reached (access_token empty: no login).
class DeployWorkflowRequest : public APIRequest {
    VMR_API_RECORD(DeployWorkflowRequest, APIRequest, 1)
    QString workflow_service_key;
    QString workflow_process_id;
    QString files_dir_path;
    QString region_url;
    QString access_token;
    VMR_FIELDS(workflow_service_key, workflow_process_id, files_dir_path, region_url, access_token)
};

} // namespace velmoracore
