/*
 * Carries requests to Cloud Workers over a web socket client, and builds file transfers and the
 * handling of worker processes on that. Requests made here pass through get_response, which drops
 * a broken connection from the pool and turns the answer into a typed record. Transfers cut a file
 * into chunks and move the middle ones on a few threads, so their callbacks lock what they share.
 * create_worker connects, has the worker make a process and pools the client; kill_worker ends the
 * process. WebsClientManager keeps one such client, made on demand and ended on release.
 */
#include "core/cloud/api/api_manager.h"

#include "core/base/op_result_error_code.h"

#include "core/base/atomic_file.h"
#include "core/base/background_tasks.h"
#include "core/base/error_result.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/data_frame.h"
#include "core/data/io/parquet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QUuid>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

// The added slash makes this a test of whole folder names: /data/ab is not inside /data/a. The
// root itself is not inside either, and both paths must be cleaned first, since a .. is not
// resolved here.
bool inside(const QString &path, const QString &root)
{
    return path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}
} // namespace

APIManager::APIManager(CloudManager &cm) : cloud_manager(cm) {}

APIManager::APIManager() : cloud_manager(cloud_manager_glbl()) {}

// Sends one request and waits for its answer. A connection problem throws, while a failure the
// worker reports comes back in the response's op_result, so callers must look at both. The
// returned pointer is never null.
APIResponsePtr APIManager::get_response(const WebsClientPtr &webs_client, const APIRequest &request,
                                        std::optional<int> timeout_msecs, const StopCheck &should_stop,
                                        std::optional<int> total_msecs)
{
    if (!webs_client)
        throw WebSocketError(QStringLiteral("No connection to a Cloud Worker"));
    WebsClient::Answer answer;
    try {
        answer = webs_client->send(request, timeout_msecs, should_stop, total_msecs);
    } catch (const WebSocketError &) {
        // This connection is gone. Each worker process has its own: the others of the same
        // worker (another worksheet's, or the one replacing this) stay, and fail on their own
        // if the worker itself is gone.
        cloud_manager.remove_from_pool(webs_client);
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
        // binary may only point into the received message, so the storage goes along to keep those
        // bytes alive after answer is gone.
        resp->binary_storage = answer.storage;
    } else if (!answer.binary.isNull()) {
        // Bytes that fill their message's storage (the bulk road's) are shared, not copied.
        if (answer.binary.constData() == answer.storage.constData() && answer.binary.size() == answer.storage.size())
            resp->binary = answer.storage;
        else
            resp->binary = QByteArray(answer.binary.constData(), answer.binary.size());
    }
    return resp;
}

OPResult APIManager::get_op_result(const WebsClientPtr &webs_client, const APIRequest &request, const StopCheck &should_stop)
{
    try {
        return get_response(webs_client, request, std::nullopt, should_stop)->op_result;
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

// Returns a frame only together with a successful result. A lost connection is not caught here,
// unlike in get_op_result, and reaches the caller as an exception.
std::pair<std::optional<DataFrame>, OPResult> APIManager::get_df(const WebsClientPtr &webs_client, const GetDFRequest &request,
                                                                 const StopCheck &should_stop)
{
    const APIResponsePtr resp = get_response(webs_client, request, std::nullopt, should_stop);
    if (!resp->op_result.success)
        return {std::nullopt, resp->op_result};
    if (resp->binary.isEmpty()) {
        OPResult r;
        r.set_error(QStringLiteral("The Cloud Worker sent no rows"));
        return {std::nullopt, r};
    }
    return {read_parquet_bytes(resp->binary), resp->op_result};
}

namespace {
constexpr int TRANSFER_WINDOW = 4; // chunks in flight at once

// Runs fn(offset) for the offsets from first to end in steps of step on a few threads; the
// first failure stops the others and is returned.
OPResult for_chunks(qint64 first, qint64 end, qint64 step, const std::function<OPResult(qint64)> &fn)
{
    std::atomic<qint64> next{first};
    std::mutex m;
    OPResult failure = OPResult::ok();
    std::atomic<bool> failed{false};
    auto loop = [&] {
        while (!failed) {
            // fetch_add hands each offset to one thread only, with no lock. From 4 to 14 in steps
            // of 4 the threads draw 4, 8 and 12; a draw of 16 ends a thread's loop.
            const qint64 at = next.fetch_add(step);
            if (at >= end)
                return;
            OPResult r;
            try {
                r = fn(at);
            } catch (...) {
                r = failure_of(std::current_exception());
            }
            // Chunks already under way when one fails still finish, as the flag is read only
            // before a new draw; exchange keeps the first failure from being overwritten by
            // theirs.
            if (!r.success) {
                std::lock_guard<std::mutex> lock(m);
                if (!failed.exchange(true))
                    failure = r;
            }
        }
    };
    // Number of chunks, rounded up: (14 - 4 + 3) / 4 = 3. The calling thread takes part too, so
    // one helper fewer is made than there are chunks, here 2, and at most TRANSFER_WINDOW - 1.
    const qint64 count = (end - first + step - 1) / std::max<qint64>(step, 1);
    std::vector<std::thread> threads;
    try {
        for (qint64 i = 1; i < std::min<qint64>(TRANSFER_WINDOW, count); ++i)
            threads.emplace_back(loop);
    } catch (const std::system_error &) {
        // Fewer helpers (the system made no more): the chunks still all come, and the ones
        // made are joined rather than destroyed running, which would end the program.
    }
    loop();
    for (auto &t : threads)
        t.join();
    return failure;
}
} // namespace

// done is the caller's running byte count and goes on across files; total is only passed on to
// progress. The first chunk is fetched alone because its answer tells the file's size, which sets
// the range for the parallel rest.
OPResult APIManager::fetch_file(const QString &node_path, const QString &local, const WebsClientPtr &client, qint64 &done,
                                qint64 total, const TransferProgress &progress)
{
    // Written under a temporary name and renamed at the end, so a broken transfer leaves the
    // earlier file as it was.
    AtomicFile out(local);
    try {
        out.open();
    } catch (const VMRError &e) {
        return OPResult::fail(QStringLiteral("Cannot write %1: %2").arg(local, e.message()));
    }
    QIODevice &dev = *out.device();
    std::mutex m;
    qint64 file_size = -1;
    auto fetch = [&](qint64 offset) -> OPResult {
        GetFileChunkRequest req;
        req.node_path = node_path;
        req.offset = offset;
        req.chunk_size = chunk_size;
        // The request is made before the lock is taken, so chunks travel at the same time; only
        // seek and write, which share one file position, go one by one.
        const APIResponsePtr chunk = get_response(client, req);
        if (!chunk->op_result.success)
            return chunk->op_result;
        const auto *c = dynamic_cast<const GetFileChunkResponse *>(chunk.get());
        std::lock_guard<std::mutex> lock(m);
        // The first answer fixes file_size; a later chunk that names another size means the file
        // changed during the transfer, and pieces of two states must not be joined.
        if (!c || c->offset != offset || (file_size >= 0 && c->total_size != file_size))
            return OPResult::fail(QStringLiteral("The Cloud Worker sent a wrong chunk of ") + node_path);
        file_size = c->total_size;
        if (!dev.seek(offset) || dev.write(chunk->binary) != chunk->binary.size())
            return OPResult::fail(QStringLiteral("Cannot write %1: %2").arg(local, dev.errorString()));
        done += chunk->binary.size();
        if (progress)
            progress(done, total);
        return OPResult::ok();
    };
    OPResult r;
    try {
        r = fetch(0); // gives the size
    } catch (...) {
        r = failure_of(std::current_exception());
    }
    // With chunks of 100 bytes, a file of 250 leaves offsets 100 and 200 to fetch, while one of
    // 100 is already complete.
    if (r.success && file_size > chunk_size)
        r = for_chunks(chunk_size, file_size, chunk_size, fetch);
    if (!r.success) {
        out.discard();
        return r;
    }
    try {
        out.commit();
    } catch (const VMRError &e) {
        return OPResult::fail(QStringLiteral("Cannot write %1: %2").arg(local, e.message()));
    }
    return OPResult::ok();
}

// Copies the listed worker files into client_dir_path, keeping their path below node_path_to_cut.
// Files go one after another and the first failure ends the run; files finished before it stay in
// place. Folders are made only as parents of files, so an empty one leaves no trace.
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
        // With cut /home/w, the path /home/w/a/b.csv gives a/b.csv. A cut that already ends in a
        // slash, such as the root, needs no separator skipped.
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
        // The same size and a local time no older than the worker's count as unmodified; when the
        // worker gives no time, the size alone decides. The skipped bytes still go into done, so
        // progress can reach total.
        if (a.skip_unmodified_files && have.isFile() && have.size() == job.st.file_size &&
            (!job.st.last_modified || have.lastModified() >= *job.st.last_modified)) {
            done += job.st.file_size;
            continue;
        }
        QDir().mkpath(QFileInfo(job.local).absolutePath());
        const OPResult r = fetch_file(job.st.file_path, job.local, a.webs_client, done, total, a.progress);
        if (!r.success)
            return r;
        ++copied;
    }
    return OPResult::ok(QStringLiteral("Downloaded %1 files").arg(copied));
}

OPResult APIManager::download_file(const QString &node_path, const QString &local_path, const WebsClientPtr &webs_client,
                                   const TransferProgress &progress)
{
    qint64 done = 0;
    // No size is asked for beforehand, so progress is called with a total of 0.
    return fetch_file(node_path, local_path, webs_client, done, 0, progress);
}

OPResult APIManager::upload_file(const QString &local_path, const QString &node_path, const WebsClientPtr &webs_client,
                                 const TransferProgress &progress)
{
    const qint64 total = QFileInfo(local_path).size();
    if (!QFileInfo(local_path).isFile())
        return OPResult::fail(QStringLiteral("Cannot read %1: not a file").arg(local_path));
    const QString transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::mutex m;
    qint64 done = 0;
    // The first chunk makes the worker's part file, the last one (sent when every other has
    // arrived) renames it into place; the ones between travel several at a time.
    const qint64 last_offset = total == 0 ? 0 : (total - 1) / chunk_size * chunk_size;
    // Each call opens the file anew, because the threads cannot share one read position. With
    // chunks of 100 bytes a 250-byte file has last_offset 200 and a 200-byte one 100, not 200, so
    // the last chunk is empty only for an empty file.
    auto send = [&](qint64 offset) -> OPResult {
        QFile f(local_path);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
            return OPResult::fail(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
        SendFileChunkRequest req;
        req.node_path = node_path;
        req.transfer_id = transfer_id;
        req.offset = offset;
        req.total_size = total;
        req.is_last = offset == last_offset;
        req.binary = f.read(std::min(chunk_size, total - offset));
        if (req.binary.isNull())
            req.binary = QByteArray("");
        if (req.binary.size() != std::min(chunk_size, total - offset))
            return OPResult::fail(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
        const OPResult r = get_op_result(webs_client, req);
        if (r.success) {
            std::lock_guard<std::mutex> lock(m);
            done += req.binary.size();
            if (progress)
                progress(done, total);
        }
        return r;
    };
    OPResult r = send(0);
    if (!r.success || last_offset == 0)
        return r;
    r = for_chunks(chunk_size, last_offset, chunk_size, send);
    if (!r.success)
        return r;
    return send(last_offset);
}

// Has the worker make a process and returns a connected, pooled client for it, the process's id
// and the result. On failure the client is null and the id -1, and an exception has become a
// failed result.
std::tuple<WebsClientPtr, int, OPResult> APIManager::create_worker(const CloudNodePtr &node)
{
    try {
        if (!node)
            throw ValueError(QStringLiteral("No Cloud Worker given"));
        // A refresh replaces the local worker's record: an older one is known by its uuid and
        // the client reaches the worker through the current record.
        if (node->uuid == cloud_manager.local_node()->uuid) {
            const OPResult started = cloud_manager.start_local_worker();
            if (!started.success)
                return {nullptr, -1, started};
        }
        // The worker's address, port and token are those of its current record (a Resume
        // gives the worker new ones).
        const CloudNodePtr target = cloud_manager.current_record(node);
        auto client = std::make_shared<WebsClient>(target);
        client->connect_();
        const APIResponsePtr resp = get_response(client, CreateWorkerRequest());
        const auto *made = dynamic_cast<const CreateWorkerResponse *>(resp.get());
        if (!resp->op_result.success || !made)
            return {nullptr, -1, resp->op_result};
        client->worker_id = made->worker_id;
        client->worker_uuid = made->worker_uuid;
        node->worker_id_list.append(made->worker_id);
        {
            // Tasks make processes on one record at once: its texts are written under one lock,
            // and only when they change, so readers of the usual record never meet a write.
            static std::mutex record_mutex;
            std::lock_guard lock(record_mutex);
            if (node->home_path != made->home_path)
                node->home_path = made->home_path;
            if (node->version != made->worker_version)
                node->version = made->worker_version;
            node->ready = true;
            node->state = NodeState::RUNNING;
        }
        if (made->bulk_road) {
            // A worker that offers the bulk road takes file chunks and frames on it; the web
            // socket carries them when it cannot be opened.
            try {
                client->open_bulk_road();
            } catch (const VMRError &e) {
                get_logger().warning(QStringLiteral("The Cloud Worker's bulk connection could not be opened; "
                                                    "transfers use the web socket: ") + e.message());
            }
        }
        // Pooled only now that the process exists; from the pool, kill_worker can borrow this
        // connection to end other processes of the same worker.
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
    // The id leaves the node's list first and stays out even when ending the process fails.
    node->worker_id_list.removeAll(worker_id);
    try {
        // Any live connection to the worker machine can end one of its processes.
        WebsClientPtr via;
        // Takes the first connected client but prefers the process's own: with clients of 3 and 5
        // pooled in that order, ending 5 settles on 5's and ending 7 on 3's.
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
        // A process the worker has already ended (freed when idle, or its worker restarted)
        // is as asked: ending it did not fail.
        if (!r.success && (r.error_code == 404 || r.details == QLatin1String("404")))
            return OPResult::ok(QStringLiteral("Worker process %1 had already ended").arg(worker_id));
        return r;
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

// In the background form, success means only that the task was handed over: later failures are not
// reported. The direct form tries each id even after a failure and returns the last failure.
OPResult APIManager::kill_workers(const CloudNodePtr &node, const QList<int> &worker_id_list, bool kill_async)
{
    if (kill_async) {
        try {
            // node and the list are captured by value to outlive this call; the manager is
            // captured by pointer and must still exist when the task runs.
            run_in_background([this, node, worker_id_list] {
                for (int id : worker_id_list)
                    kill_worker(node, id);
            });
        } catch (...) {
            return failure_of(std::current_exception());
        }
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

// For failures that have already become a result and lost their exception type: the code, the
// start of details, or the bad-status text in details or msg tells them.
bool APIManager::is_webs_error(const OPResult &result)
{
    if (result.error_code == OPResultErrorCode::CONNECTION_FAILED)
        return true;
    const QString d = result.details.value_or(QString());
    return d.startsWith(QLatin1String("WebSocketError")) || d.contains(CoreDef::WEBSOCKET_BAD_STATUS_EXCEPTION)
           || result.msg.value_or(QString()).contains(CoreDef::WEBSOCKET_BAD_STATUS_EXCEPTION);
}

APIManager &api_manager_glbl()
{
    static APIManager manager(cloud_manager_glbl());
    return manager;
}

WebsClientManager::WebsClientManager(CloudNodePtr n) : node(std::move(n)) {}

// Gives the live client or makes one. m_mutex is held throughout, so two callers at once share one
// worker process; m_client_mutex is held only briefly, so a release need not wait for a slow
// create_worker.
std::pair<WebsClientPtr, OPResult> WebsClientManager::get_webs_client()
{
    QMutexLocker lock(&m_mutex);
    quint64 generation = 0;
    {
        QMutexLocker client_lock(&m_client_mutex);
        if (m_client && m_client->is_connected())
            return {m_client, OPResult::ok()};
        // Remembered to notice a release during the making: if it was 4 and delete_ has made it 5,
        // the new client is not stored.
        generation = m_generation;
    }
    auto [client, worker_id, result] = api_manager_glbl().create_worker(node);
    (void)worker_id;
    {
        QMutexLocker client_lock(&m_client_mutex);
        if (generation == m_generation) {
            // A failed making stores null here, so the next call tries again.
            m_client = client;
            return {client, result};
        }
    }
    // Released while the client was being made: its worker is ended at once.
    if (client)
        release_in_background(client);
    return {nullptr, OPResult::fail(QStringLiteral("The Cloud Worker client was released"))};
}

void WebsClientManager::release_in_background(const WebsClientPtr &client)
{
    try {
        // The task holds the client itself, and release uses nothing of this manager, which may be
        // gone by then.
        run_in_background([made = client] { release(made); });
    } catch (...) {
        get_logger().warning(QStringLiteral("Could not end worker %1 of the Cloud Worker").arg(client->worker_id), true);
    }
}

void WebsClientManager::release(const WebsClientPtr &client)
{
    const int worker_id = client->worker_id;
    // The kill goes first because it may travel over this very connection. kill_worker closes the
    // connection it used only when that was the process's own, hence the close below.
    const OPResult r = api_manager_glbl().kill_worker(client->node, worker_id,
                                                      client->worker_uuid.isEmpty() ? std::nullopt
                                                                                    : std::optional<QString>(client->worker_uuid));
    client->close();
    if (r.success)
        get_logger().debug(QStringLiteral("Released the Cloud Worker client of worker %1").arg(worker_id));
    else
        get_logger().warning(QStringLiteral("Could not end worker %1 of the Cloud Worker: %2").arg(worker_id).arg(r.msg.value_or(QString())));
}

void WebsClientManager::delete_()
{
    WebsClientPtr client;
    {
        QMutexLocker client_lock(&m_client_mutex);
        client.swap(m_client);
        // Raised even with no client stored, so that one being made at this moment is dropped by
        // get_webs_client.
        ++m_generation;
    }
    if (client)
        release(client);
}

// As delete_, but the caller does not wait for the worker; a failure shows only in the log.
void WebsClientManager::delete_async()
{
    WebsClientPtr client;
    {
        QMutexLocker client_lock(&m_client_mutex);
        client.swap(m_client);
        ++m_generation;
    }
    if (client)
        release_in_background(client);
}

} // namespace velmoracore
