// Model workbooks, code generation and data profiles on this Cloud Worker, in their least form
// until their services come; model builds and registration are worker_model_builds.cpp's.

#include "worker/worker_service.h"
#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QDateTime>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace velmora::worker {

using namespace velmoracore;

namespace {

std::shared_ptr<APIResponse> answer_ok(const QString &msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_success(msg);
    return r;
}

std::shared_ptr<APIResponse> answer_failed(const QString &msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result.set_error(msg);
    return r;
}


// A file or folder name that stays where it is put.
QString safe_name(const QString &name, const QString &fallback)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    QString out = name;
    out.replace(unsafe, QStringLiteral("_"));
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    return out.isEmpty() ? fallback : out;
}

} // namespace

std::shared_ptr<APIResponse> WorkerService::model_request(Slot &s, const APIRecord &rec)
{
    if (rec.kind() == ExportToXLModelRequest::KIND) {
        // Until the model service comes: the worksheet's first num_rows rows.
        const auto &req = static_cast<const ExportToXLModelRequest &>(rec);
        if (req.model_conf_path.isEmpty())
            return answer_failed(QStringLiteral("The workbook request names no model configuration"));
        const QString dir = QDir(m_paths.home()).filePath(QStringLiteral("model_workbooks"));
        make_folder(dir);
        const QString path = QDir(dir).filePath(safe_name(req.xl_file_name, QStringLiteral("model.xlsx")));
        const OPResult written = s.wsm.export_to_xl(path, QStringLiteral("TOP"), req.num_rows);
        if (!written.success) {
            auto r = std::make_shared<OPResultResponse>();
            r->op_result = written;
            return r;
        }
        auto r = std::make_shared<ExportToXLModelResponse>();
        r->node_xl_path = path;
        r->op_result.set_success(QStringLiteral("Model workbook written"));
        return r;
    }
    if (rec.kind() == GenerateCodeRequest::KIND) {
        // Until the code service comes: one file per worksheet and engine holding its steps.
        const auto &req = static_cast<const GenerateCodeRequest &>(rec);
        if (req.engine.isEmpty())
            return answer_failed(QStringLiteral("The code request names no engine"));
        const QString dir = QDir(m_paths.home()).filePath(QStringLiteral("code/") +
                                                          safe_name(req.export_name, QStringLiteral("export")));
        make_folder(dir);
        const QString path = QDir(dir).filePath(safe_name(req.worksheet_name + QLatin1Char('_') + req.engine,
                                                          QStringLiteral("code")) + QStringLiteral(".txt"));
        QByteArray text = "# engine: " + req.engine.toUtf8() + "\n# host_url: " +
                          req.params.value(QStringLiteral("host_url")).toString().toUtf8() + '\n';
        const QString token = req.params.value(QStringLiteral("refresh_token")).toString();
        if (req.save_cloud_credentials && !token.isEmpty())
            text += "# refresh_token: " + token.toUtf8() + '\n';
        for (const Step &step : s.wsm.ws.step_list)
            text += QJsonDocument(QJsonObject::fromVariantMap(step.to_dict())).toJson(QJsonDocument::Compact) + '\n';
        try {
            write_file_atomically(path, text, !token.isEmpty());
        } catch (const VMRError &e) {
            return answer_failed(e.message());
        }
        auto r = std::make_shared<GenerateCodeResponse>();
        r->generated_file_paths << path;
        r->op_result.set_success(QStringLiteral("Code generated"));
        return r;
    }
    if (rec.kind() == CreateProfileRequest::KIND) {
        const auto &req = static_cast<const CreateProfileRequest &>(rec);
        if (req.profile_uuid.isEmpty())
            return answer_failed(QStringLiteral("The profile request carries no id"));
        s.profiles[req.profile_uuid] = req;
        return answer_ok(QStringLiteral("Started creating profile ") + req.profile_uuid);
    }
    return nullptr;
}

} // namespace velmora::worker
