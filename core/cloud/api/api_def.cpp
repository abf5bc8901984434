#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_def_deploy.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_def_svc.h"

#include <functional>
#include <map>

namespace velmoracore {

QJsonValue to_jv(StorageMetaChildrenLoadStatus s)
{
    switch (s) {
    case StorageMetaChildrenLoadStatus::LOADED:
        return QStringLiteral("LOADED");
    case StorageMetaChildrenLoadStatus::PARTIALLY_LOADED:
        return QStringLiteral("PARTIALLY_LOADED");
    case StorageMetaChildrenLoadStatus::NOT_LOADED:
        break;
    }
    return QStringLiteral("NOT_LOADED");
}

void from_jv(const QJsonValue &j, StorageMetaChildrenLoadStatus &s)
{
    const QString t = j.toString();
    s = t == QLatin1String("LOADED")             ? StorageMetaChildrenLoadStatus::LOADED
        : t == QLatin1String("PARTIALLY_LOADED") ? StorageMetaChildrenLoadStatus::PARTIALLY_LOADED
                                                 : StorageMetaChildrenLoadStatus::NOT_LOADED;
}

namespace {
using Maker = std::function<std::shared_ptr<APIRecord>()>;

template <class... R>
std::map<QString, Maker> makers_of()
{
    std::map<QString, Maker> m;
    (m.emplace(R::KIND, [] { return std::make_shared<R>(); }), ...);
    return m;
}

// The records of api_def_model.h.
std::map<QString, Maker> with_model_records(std::map<QString, Maker> m)
{
    m.merge(makers_of<CreateModelRequest, CreateModelResponse, RegisterModelRequest, CreateProfileRequest,
                       ExportToXLModelRequest, ExportToXLModelResponse, GenerateCodeRequest,
                       GenerateCodeResponse, GetModelMetaRequest, GetModelMetaResponse,
                       SearchModelsRequest, SearchModelsResponse>());
    return m;
}

// The records of api_def_svc.h.
std::map<QString, Maker> with_svc_records(std::map<QString, Maker> m)
{
    m.merge(makers_of<ViewLogsRequest, ViewLogsResponse, GetKnownServiceRequest, GetKnownServiceResponse, S3FileTransferRequest>());
    return m;
}

// The records of api_def_deploy.h.
std::map<QString, Maker> with_deploy_records(std::map<QString, Maker> m)
{
    m.merge(makers_of<UploadModelFilesRequest, UploadModelFilesResponse, DeployWorkflowRequest>());
    return m;
}

const std::map<QString, Maker> &makers()
{
    static const auto m = with_deploy_records(with_svc_records(with_model_records(makers_of<
        CreateWorkerRequest, CreateWorkerResponse, KillWorkerRequest, CancelRequest, HeartBeatRequest, HeartBeatResponse,
        GetSystemStatRequest, GetSystemStatResponse, LoadWSRequest, RunStepsRequest, GetWSStateRequest,
        GetWSStateResponse, GetDFRequest, GetDFResponse, GetColStatsRequest, GetColStatsResponse,
        ExportDataRequest, TestCodeRequest, TestCodeResponse, PreviewRequest, PreviewResponse, RunScriptRequest,
        RunScriptResponse, GetObjectStorageMetaRequest, GetObjectStorageMetaResponse, CreateFolderRequest,
        DeleteKeysRequest, GetFileStatusRequest, GetFileStatusResponse, SendFileChunkRequest, GetFileChunkRequest,
        GetFileChunkResponse, OPResultResponse>())));
    return m;
}
} // namespace

std::shared_ptr<APIRecord> make_api_record(const QString &kind)
{
    const auto it = makers().find(kind);
    return it == makers().end() ? nullptr : it->second();
}

std::shared_ptr<APIRecord> api_record_from_json(const QJsonObject &obj)
{
    auto rec = make_api_record(obj.value(QStringLiteral("kind")).toString());
    if (rec)
        rec->read_json(obj);
    return rec;
}

} // namespace velmoracore
