#include "core/cloud/api/api_manager.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/data_frame.h"
#include "core/data/io/parquet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThreadPool>
#include <QUuid>

namespace velmoracore {

namespace {
OPResult failure_of(const std::exception_ptr &error)
{
    OPResult r;
    const QString kind = Err::kind_of(error);
    const QString message = Err::message_of(error);
    r.set_error(message, kind + QStringLiteral(": ") + message);
    return r;
}

bool inside(const QString &path, const QString &root)
{
    return path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}
} // namespace

APIManager::APIManager(CloudManager &cm) : cloud_manager(cm) {}

APIResponsePtr APIManager::get_response(const WebsClientPtr &webs_client, const APIRequest &request,
                                        std::optional<int> timeout_msecs)
{
    if (!webs_client)
        throw WebSocketError(QStringLiteral("No connection to a Cloud Worker"));
    WebsClient::Answer answer;
    try {
        answer = webs_client->send(request, timeout_msecs);
    } catch (const WebSocketError &) {
        // The connection is gone: no pooled client of that worker is usable any more.
        if (webs_client->node)
            cloud_manager.flush_webs_client_pool(webs_client->node->uuid);
        throw;
    }
    auto rec = api_record_from_json(answer.record);
    auto resp = std::dynamic_pointer_cast<APIResponse>(rec);
    if (!resp) {
        resp = std::make_shared<OPResultResponse>();
        resp->op_result.set_error(QStringLiteral("The Cloud Worker sent an answer of an unknown kind"));
        return resp;
    }
    if (std::dynamic_pointer_cast<GetDFResponse>(resp)) {
        // Frames can be large: the rows are read in place from the received message.
        resp->binary = answer.binary;
        resp->binary_storage = answer.storage;
    } else if (!answer.binary.isNull()) {
        resp->binary = QByteArray(answer.binary.constData(), answer.binary.size());
    }
    return resp;
}

OPResult APIManager::get_op_result(const WebsClientPtr &webs_client, const APIRequest &request)
{
    try {
        return get_response(webs_client, request)->op_result;
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

std::pair<std::optional<DataFrame>, OPResult> APIManager::get_df(const WebsClientPtr &webs_client, const GetDFRequest &request)
{
    const APIResponsePtr resp = get_response(webs_client, request);
    if (!resp->op_result.success)
        return {std::nullopt, resp->op_result};
    if (resp->binary.isEmpty()) {
        OPResult r;
        r.set_error(QStringLiteral("The Cloud Worker sent no rows"));
        return {std::nullopt, r};
    }
    return {read_parquet_bytes(resp->binary), resp->op_result};
}

OPResult APIManager::download_files(const DownloadFilesArgs &a)
{
    const QString cut = QDir::cleanPath(a.node_path_to_cut);
    const QString client_dir = QDir::cleanPath(QFileInfo(a.client_dir_path).absoluteFilePath());
    if (cut.isEmpty() || a.client_dir_path.isEmpty())
        return OPResult::fail(QStringLiteral("Download needs the Cloud Worker folder and the local folder"));
    for (const QString &p : a.node_path_list)
        if (!inside(QDir::cleanPath(p), cut))
            return OPResult::fail(QStringLiteral("The Cloud Worker path %1 is not inside %2").arg(p, cut));
    GetFileStatusRequest status_req;
    status_req.node_path_list = a.node_path_list;
    status_req.recursive = a.recursive;
    APIResponsePtr resp;
    try {
        resp = get_response(a.webs_client, status_req);
    } catch (...) {
        return failure_of(std::current_exception());
    }
    if (!resp->op_result.success)
        return resp->op_result;
    const auto *status = dynamic_cast<const GetFileStatusResponse *>(resp.get());
    if (!status)
        return OPResult::fail(QStringLiteral("The Cloud Worker sent no file list"));

    // Every local path is checked before anything is written.
    struct Job {
        FileStatus st;
        QString local;
    };
    QList<Job> jobs;
    qint64 total = 0;
    for (const FileStatus &st : status->file_status_list) {
        if (st.is_folder)
            continue;
        const QString node_path = QDir::cleanPath(st.file_path);
        if (!inside(node_path, cut))
            return OPResult::fail(QStringLiteral("The Cloud Worker path %1 is not inside %2").arg(st.file_path, cut));
        const QString rel = node_path.mid(cut.size() + (cut.endsWith(QLatin1Char('/')) ? 0 : 1));
        const QString local = QDir::cleanPath(client_dir + QLatin1Char('/') + rel);
        if (QDir::isAbsolutePath(rel) || !inside(local, client_dir))
            return OPResult::fail(QStringLiteral("The file %1 would leave the folder %2").arg(st.file_path, a.client_dir_path));
        jobs.append({st, local});
        total += st.file_size;
    }
    qint64 done = 0;
    int copied = 0;
    for (const Job &job : jobs) {
        const QFileInfo have(job.local);
        if (a.skip_unmodified_files && have.isFile() && have.size() == job.st.file_size &&
            (!job.st.last_modified || have.lastModified() >= *job.st.last_modified)) {
            done += job.st.file_size;
            continue;
        }
        QDir().mkpath(QFileInfo(job.local).absolutePath());
        // Written under a temporary name and renamed at the end, so a broken transfer
        // leaves the earlier file as it was.
        QSaveFile out(job.local);
        if (!out.open(QIODevice::WriteOnly))
            return OPResult::fail(QStringLiteral("Cannot write %1: %2").arg(job.local, out.errorString()));
        qint64 offset = 0;
        while (true) {
            GetFileChunkRequest req;
            req.node_path = job.st.file_path;
            req.offset = offset;
            req.chunk_size = chunk_size;
            APIResponsePtr chunk;
            try {
                chunk = get_response(a.webs_client, req);
            } catch (...) {
                out.cancelWriting();
                return failure_of(std::current_exception());
            }
            if (!chunk->op_result.success) {
                out.cancelWriting();
                return chunk->op_result;
            }
            const auto *c = dynamic_cast<const GetFileChunkResponse *>(chunk.get());
            if (!c || c->offset != offset) {
                out.cancelWriting();
                return OPResult::fail(QStringLiteral("The Cloud Worker sent a wrong chunk of ") + job.st.file_path);
            }
            if (out.write(chunk->binary) != chunk->binary.size()) {
                out.cancelWriting();
                return OPResult::fail(QStringLiteral("Cannot write %1: %2").arg(job.local, out.errorString()));
            }
            offset += chunk->binary.size();
            done += chunk->binary.size();
            if (a.progress)
                a.progress(done, total);
            if (c->is_last || chunk->binary.isEmpty())
                break;
        }
        if (!out.commit())
            return OPResult::fail(QStringLiteral("Cannot write %1: %2").arg(job.local, out.errorString()));
        ++copied;
    }
    return OPResult::ok(QStringLiteral("Downloaded %1 files").arg(copied));
}

OPResult APIManager::upload_file(const QString &local_path, const QString &node_path, const WebsClientPtr &webs_client,
                                 const TransferProgress &progress)
{
    QFile f(local_path);
    if (!f.open(QIODevice::ReadOnly))
        return OPResult::fail(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
    const qint64 total = f.size();
    const QString transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qint64 offset = 0;
    do {
        SendFileChunkRequest req;
        req.node_path = node_path;
        req.transfer_id = transfer_id;
        req.offset = offset;
        req.total_size = total;
        req.binary = f.read(chunk_size);
        if (req.binary.isNull())
            req.binary = QByteArray("");
        req.is_last = offset + req.binary.size() >= total;
        const OPResult r = get_op_result(webs_client, req);
        if (!r.success)
            return r;
        offset += req.binary.size();
        if (progress)
            progress(offset, total);
        if (req.is_last)
            return r;
        if (req.binary.isEmpty())
            return OPResult::fail(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
    } while (true);
}

std::tuple<WebsClientPtr, int, OPResult> APIManager::create_worker(const CloudNodePtr &node)
{
    try {
        if (!node)
            throw ValueError(QStringLiteral("No Cloud Worker given"));
        if (node == cloud_manager.local_node()) {
            const OPResult started = cloud_manager.start_local_worker();
            if (!started.success)
                return {nullptr, -1, started};
        }
        auto client = std::make_shared<WebsClient>(node);
        client->connect_();
        const APIResponsePtr resp = get_response(client, CreateWorkerRequest());
        const auto *made = dynamic_cast<const CreateWorkerResponse *>(resp.get());
        if (!resp->op_result.success || !made)
            return {nullptr, -1, resp->op_result};
        client->worker_id = made->worker_id;
        client->worker_uuid = made->worker_uuid;
        node->worker_id_list.append(made->worker_id);
        node->home_path = made->home_path;
        node->version = made->worker_version;
        node->ready = true;
        node->state = NodeState::RUNNING;
        cloud_manager.add_to_pool(client);
        return {client, made->worker_id, resp->op_result};
    } catch (...) {
        return {nullptr, -1, failure_of(std::current_exception())};
    }
}

OPResult APIManager::kill_worker(const CloudNodePtr &node, int worker_id, const std::optional<QString> &worker_uuid)
{
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker given"));
    node->worker_id_list.removeAll(worker_id);
    try {
        // Any live connection to the worker machine can end one of its processes.
        WebsClientPtr via;
        for (const auto &c : cloud_manager.pooled_clients(node->uuid))
            if (c->is_connected() && (!via || c->worker_id == worker_id))
                via = c;
        if (!via) {
            via = std::make_shared<WebsClient>(node);
            via->connect_();
        }
        KillWorkerRequest req;
        req.kill_worker_id = worker_id;
        req.worker_uuid = worker_uuid;
        const OPResult r = get_response(via, req)->op_result;
        if (via->worker_id == worker_id)
            via->close();
        return r;
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

OPResult APIManager::kill_workers(const CloudNodePtr &node, const QList<int> &worker_id_list, bool kill_async)
{
    if (kill_async) {
        QThreadPool::globalInstance()->start([this, node, worker_id_list] {
            for (int id : worker_id_list)
                kill_worker(node, id);
        });
        return OPResult::ok();
    }
    OPResult all = OPResult::ok();
    for (int id : worker_id_list) {
        const OPResult r = kill_worker(node, id);
        if (!r.success)
            all = r;
    }
    return all;
}

bool APIManager::is_webs_error(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool APIManager::is_webs_error(const OPResult &result)
{
    const QString d = result.details.value_or(QString());
    return d.startsWith(QLatin1String("WebSocketError")) || d.contains(CoreDef::WEBSOCKET_BAD_STATUS_EXCEPTION);
}

APIManager &api_manager_glbl()
{
    static APIManager manager(cloud_manager_glbl());
    return manager;
}

WebsClientManager::WebsClientManager(CloudNodePtr n) : node(std::move(n)) {}

std::pair<WebsClientPtr, OPResult> WebsClientManager::get_webs_client()
{
    QMutexLocker lock(&m_mutex);
    if (m_client && m_client->is_connected())
        return {m_client, OPResult::ok()};
    auto [client, worker_id, result] = api_manager_glbl().create_worker(node);
    (void)worker_id;
    m_client = client;
    return {client, result};
}

} // namespace velmoracore
