#include "worker/worker_service.h"
#include "worker/relational_source.h"
#include "worker/model_seal.h"
#include "core/data/io/read_stop.h"
#include "core/cloud/api/wire.h"
#include "worker/worker_model_job.h"
#include "worker/worker_answers.h"

#include "core/cloud/api/api_def_svc.h"

#include "core/base/atomic_file.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"
#include "core/data/code/python_runtime.h"
#include "core/data/code/sql_util.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/xlsx.h"
#include "core/data/sampling.h"
#include "core/data/step_secrets.h"

#include <cmath>
#include <limits>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QThread>
#include <QUuid>

#include <unistd.h>

namespace velmora::worker {

using namespace velmoracore;

namespace {
// Counts one down from a test option's count; true when one was left.
bool take_one(std::atomic<int> &count)
{
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// A /proc figure as the records carry it: none where the file has none.
std::optional<qint64> proc_figure(const QString &path, const char *key)
{
    const std::int64_t v = velmoracore::proc_bytes(path, key);
    return v < 0 ? std::nullopt : std::optional<qint64>(v);
}

void check_engine(const EngConf &eng)
{
    if (eng.eng != VMREng::AUTO && eng.eng != VMREng::PANDAS && eng.eng != VMREng::DASK)
        throw ValueError(QStringLiteral("The engine ") + vmr_eng_name(eng.eng) +
                         QStringLiteral(" is not available on this Cloud Worker."));
}
} // namespace

WorkerService::WorkerService(const QString &home)
    : m_paths(home), m_known_services(std::make_unique<KnownServices>(m_paths.home()))
{
    write_connector_scripts();
    // The key that marks this worker's own models; no request reaches its folder.
    const QString key_path = ModelSeal::default_key_path();
    QString why;
    set_model_seal(ModelSeal::open(key_path, &why));
    m_paths.keep_out(QFileInfo(key_path).absolutePath());
    // Made now, so that no request makes it first (as a link elsewhere) and keep_out finds it
    // as it is.
    try {
        make_folder(m_known_services->own_folder());
    } catch (const VMRError &) {
        // Reported by the first service start that needs it.
    }
    m_paths.keep_out(m_known_services->own_folder());
    install_node_step_runner(m_paths);
    log(QStringLiteral("Cloud Worker service %1 started, home folder %2").arg(VERSION, m_paths.home()));
    if (!why.isEmpty())
        log(QStringLiteral("The models built here cannot be marked as this worker's own (%1): each one needs the "
                           "user's trust before it is loaded").arg(why));
}

void WorkerService::log(const QString &text, int worker_id)
{
    const QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + text;
    QMutexLocker lock(&m_log_mutex);
    m_log.push_back({worker_id, line});
    while (m_log.size() > size_t(MAX_LOG_LINES)) {
        m_log.pop_front();
        ++m_log_dropped;
    }
}

QString WorkerService::log_text(int worker_id) const
{
    QMutexLocker lock(&m_log_mutex);
    QStringList lines;
    for (const auto &l : m_log)
        if (worker_id == 0 || l.worker_id == worker_id)
            lines.append(l.text);
    return lines.join(QLatin1Char('\n'));
}

void WorkerService::log_request(const APIRecord &req, int worker_id, const APIResponse &resp)
{
    const QString kind = req.kind();
    const bool routine = kind == HeartBeatRequest::KIND || kind == GetSystemStatRequest::KIND ||
                         kind == GetWSStateRequest::KIND || kind == ViewLogsRequest::KIND ||
                         kind == GetFileStatusRequest::KIND || kind == GetObjectStorageMetaRequest::KIND ||
                         kind == GetFileChunkRequest::KIND ||
                         (kind == SendFileChunkRequest::KIND && !static_cast<const SendFileChunkRequest &>(req).is_last);
    if (routine && resp.op_result.success)
        return;
    // The kind and the outcome only: a request's fields may hold credentials.
    QString line = QStringLiteral("worker %1 %2 ").arg(worker_id).arg(kind);
    if (resp.op_result.success)
        line += QStringLiteral("done");
    else
        line += QStringLiteral("failed: ") + velmoracore::TextCut::start(resp.op_result.msg.value_or(QString()), 500);
    log(line, worker_id < 0 ? 0 : worker_id);
}

WorkerService::SlotPtr WorkerService::slot(int worker_id, qint64 client)
{
    QMutexLocker lock(&m_slots_mutex);
    const auto it = m_slots.find(worker_id);
    if (it == m_slots.end())
        return nullptr;
    if (client != 0 && m_live_clients.count(client))
        it->second->clients.insert(client);
    return it->second;
}

bool WorkerService::worksheet_busy(int worker_id)
{
    QMutexLocker lock(&m_slots_mutex);
    const auto it = m_slots.find(worker_id);
    return it != m_slots.end() && it->second->busy;
}

void WorkerService::client_joined(qint64 client)
{
    QMutexLocker lock(&m_slots_mutex);
    m_live_clients.insert(client);
}

void WorkerService::client_left(qint64 client)
{
    // No one takes the answers of its reads: they end on their servers (after its requests that
    // wait for their worksheet are marked, so that none starts as a read before it ends), and
    // those requests never start.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QMutexLocker lock(&m_slots_mutex);
        m_live_clients.erase(client);
        for (auto &[id, s] : m_slots)
            if (s->clients.erase(client) && s->clients.empty())
                s->idle_since_msecs = now;
    }
    // After the client is no longer live: a request handled from now on sees that instead.
    {
        QMutexLocker lock(&m_requests_mutex);
        for (auto it = m_requests.lower_bound({client, std::numeric_limits<qint64>::min()});
             it != m_requests.end() && it->first.first == client; ++it)
            *it->second.dropped = true;
    }
    cancel_reads_of(client);
}

std::pair<int, WorkerService::SlotPtr> WorkerService::free_longest_idle_locked()
{
    auto oldest = m_slots.end();
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it)
        if (it->second->clients.empty() && (oldest == m_slots.end() || it->second->idle_since_msecs < oldest->second->idle_since_msecs))
            oldest = it;
    if (oldest == m_slots.end())
        return {-1, nullptr};
    const int id = oldest->first;
    log(QStringLiteral("worker %1 freed: no client has used it since it was left").arg(id), id);
    cancel_reads_of_worker(id);
    SlotPtr gone = std::move(oldest->second);
    m_slots.erase(oldest);
    return {id, std::move(gone)};
}

void WorkerService::end_slot(int worker_id, SlotPtr s)
{
    if (!s || !s->dask)
        return;
    // A request still running on it keeps it until that request ends; the session's end then
    // frees its data.
    if (!s->mutex.tryLock())
        return;
    const auto unlock = qScopeGuard([&] { s->mutex.unlock(); });
    try {
        if (const QString told = s->dask->release(); !told.isEmpty())
            log(QStringLiteral("worker %1: %2").arg(worker_id).arg(told), worker_id);
    } catch (const VMRError &e) {
        log(QStringLiteral("worker %1: its Dask session ended with an error: %2").arg(worker_id).arg(e.message()), worker_id);
    }
    s->dask.reset();
}

int WorkerService::free_idle_workers()
{
    const qint64 cut = QDateTime::currentMSecsSinceEpoch() - qint64(idle_worker_secs) * 1000;
    std::vector<std::pair<int, SlotPtr>> freed;
    {
        QMutexLocker lock(&m_slots_mutex);
        for (auto it = m_slots.begin(); it != m_slots.end();) {
            if (it->second->clients.empty() && it->second->idle_since_msecs <= cut) {
                freed.emplace_back(it->first, std::move(it->second));
                it = m_slots.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &[id, s] : freed)
        cancel_reads_of_worker(id);
    for (auto &[id, s] : freed) {
        log(QStringLiteral("worker %1 freed: idle for %2 s with no client").arg(id).arg(idle_worker_secs), id);
        // Out of the lock: the worksheet's data on a cluster go with it.
        end_slot(id, std::move(s));
    }
    return int(freed.size());
}

std::shared_ptr<APIResponse> WorkerService::handle(const QJsonObject &record, int worker_id, const QByteArray &binary,
                                                   qint64 client, const ByteSink &sink, const BodyFile *body,
                                                   qint64 request_id, ReadOwnerRef owner, const EncoderTurn *turn)
{
    const QString kind = record.value(QStringLiteral("kind")).toString();
    auto rec = api_record_from_json(record);
    if (!rec || !dynamic_cast<APIRequest *>(rec.get()))
        return failed<OPResultResponse>(kind.isEmpty() ? QStringLiteral("The request names no kind")
                                                       : QStringLiteral("Unknown request kind: ") + velmoracore::TextCut::start(kind, 100));
    rec->binary = binary;
    std::shared_ptr<APIResponse> resp;
    // The database reads of this request end on their servers when its client leaves or
    // cancels it, or its worker process is freed.
    const ReadOwnerRef reads_owner = owner ? std::move(owner) : own_reads(client, request_id, worker_id);
    const ReadOwner reads(reads_owner);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    const bool tracked = client != 0 && request_id >= 0 && kind != CancelRequest::KIND;
    if (tracked) {
        {
            QMutexLocker lock(&m_requests_mutex);
            // A preview's work is its read, which a cancel ends.
            const bool stoppable = kind == LoadWSRequest::KIND || kind == RunStepsRequest::KIND ||
                                   kind == ExportDataRequest::KIND || kind == TestCodeRequest::KIND ||
                                   kind == PreviewRequest::KIND || kind == GetDFRequest::KIND;
            Tracked t{dropped, stoppable, kind};
            t.worker_id = worker_id;
            m_requests.emplace(std::make_pair(client, request_id), std::move(t));
        }
        QMutexLocker lock(&m_slots_mutex);
        if (!m_live_clients.count(client))
            *dropped = true;
    }
    const auto untrack = qScopeGuard([&] {
        if (!tracked)
            return;
        QMutexLocker lock(&m_requests_mutex);
        // With its tracking, under the cancels' lock: no cancel finds it unstarted after this.
        request_done(reads_owner);
        for (auto [it, end] = m_requests.equal_range({client, request_id}); it != end; ++it)
            if (it->second.dropped == dropped) {
                m_requests.erase(it);
                break;
            }
    });
    // A cancel that came before it was tracked here ended its owner: it does not start. (A
    // cancel ends the owner before it looks for the request, so one of the two sees the other.)
    if (tracked && read_owner_stopped(reads_owner)) {
        *dropped = true;
        return failed<OPResultResponse>(QStringLiteral("The request was not run: it was cancelled before it started"));
    }
    // A home moved away under the worker leaves its path to another folder, which another
    // worker may serve: nothing is done there by this one, and nothing it did while the folder
    // changed is answered as done.
    if (!m_paths.still_home()) {
        resp = failed<OPResultResponse>(m_paths.home_lost_text());
        log_request(*rec, worker_id, *resp);
        return resp;
    }
    try {
        resp = dispatch(*rec, worker_id, client, sink, body, *dropped, turn);
        if (resp && resp->op_result.success && !m_paths.still_home())
            resp = failed<OPResultResponse>(m_paths.home_lost_text());
    } catch (const VMRError &e) {
        resp = failed<OPResultResponse>(e.message());
    } catch (const std::bad_alloc &) {
        resp = failed<OPResultResponse>(QStringLiteral("The Cloud Worker ran out of memory"));
    } catch (const std::exception &e) {
        resp = failed<OPResultResponse>(QString::fromUtf8(e.what()));
    }
    if (resp)
        log_request(*rec, worker_id, *resp);
    return resp;
}

bool WorkerService::keep_result(const std::atomic<bool> &dropped)
{
    QMutexLocker lock(&m_requests_mutex);
    if (dropped)
        return false;
    for (auto &[key, t] : m_requests)
        if (t.dropped.get() == &dropped)
            t.finished = true;
    return true;
}

bool WorkerService::cannot_stop(const std::atomic<bool> &dropped)
{
    QMutexLocker lock(&m_requests_mutex);
    if (dropped)
        return false;
    for (auto &[key, t] : m_requests)
        if (t.dropped.get() == &dropped)
            t.stoppable = false;
    return true;
}

void WorkerService::say_when_stopped(const std::atomic<bool> &dropped, const QString &text)
{
    QMutexLocker lock(&m_requests_mutex);
    for (auto &[key, t] : m_requests)
        if (t.dropped.get() == &dropped)
            t.stopped_says = text;
}

std::shared_ptr<APIResponse> WorkerService::cancel(qint64 client, qint64 id)
{
    // Its own connection's request only: another client's ids are not its to name. Its owner
    // ends first, so that a request about to be tracked sees the cancel if this does not see it.
    // Both under the lock that tracks requests: a read this ends cannot end its request before
    // it is looked for, which answered the request cancelled and the cancel "had finished".
    QMutexLocker lock(&m_requests_mutex);
    const bool not_connecting = cancel_request(client, id);
    if (const int hold = hold_cancels_msecs.load(); hold > 0)
        QThread::msleep(hold);
    bool running = false, finished = false;
    QString runs_on, stopped_kind, stopped_says;
    for (auto [it, end] = m_requests.equal_range({client, id}); it != end; ++it) {
        if (it->second.finished) {
            finished = true;
            continue;
        }
        *it->second.dropped = true;
        if (it->second.stoppable) {
            running = true;
            stopped_kind = it->second.kind;
            stopped_says = it->second.stopped_says;
        } else {
            runs_on = it->second.kind;
        }
    }
    // Received but not yet tracked: it will not start.
    const bool unstarted = !running && !finished && runs_on.isEmpty() && request_owned(client, id);
    lock.unlock();
    if (!not_connecting)
        return failed<OPResultResponse>(QStringLiteral("Request %1 was not stopped: it is still connecting to its database server, "
                                                       "which cannot be interrupted; once connected, or when the connect fails, "
                                                       "it ends as cancelled, reading and writing nothing")
                                            .arg(id));
    if (running) {
        if (!stopped_says.isEmpty())
            return ok(stopped_says.arg(id));
        if (stopped_kind == LoadWSRequest::KIND || stopped_kind == PreviewRequest::KIND)
            return ok(QStringLiteral("Request %1 was stopped: it ends as cancelled and keeps nothing of what it read").arg(id));
        if (stopped_kind == GetDFRequest::KIND)
            return ok(QStringLiteral("Request %1 was stopped: the rest of its rows are not sent").arg(id));
        if (stopped_kind == RunStepsRequest::KIND)
            return ok(QStringLiteral("Request %1 was stopped: the step under way ends or keeps nothing of what it made, and no step after it runs").arg(id));
        return ok(QStringLiteral("Request %1 was stopped: it ends as cancelled").arg(id));
    }
    if (!runs_on.isEmpty())
        return failed<OPResultResponse>(QStringLiteral("Request %1 (%2) could not be stopped: its database reads end, the rest "
                                                       "of its work ends on its own")
                                            .arg(id)
                                            .arg(runs_on));
    if (finished)
        return failed<OPResultResponse>(QStringLiteral("Request %1 had finished: nothing was stopped").arg(id));
    if (unstarted)
        return ok(QStringLiteral("Request %1 was stopped before it started: it is answered as not run").arg(id));
    return failed<OPResultResponse>(QStringLiteral("Request %1 had finished: nothing was stopped").arg(id));
}

std::shared_ptr<APIResponse> WorkerService::dispatch(APIRecord &req, int worker_id, qint64 client, const ByteSink &sink,
                                                     const BodyFile *body, const std::atomic<bool> &dropped,
                                                     const EncoderTurn *turn)
{
    const QString kind = req.kind();
    if (kind == CancelRequest::KIND)
        return cancel(client, static_cast<const CancelRequest &>(req).cancel_request_id);
    if (kind == CreateWorkerRequest::KIND) {
        auto s = std::make_shared<Slot>();
        s->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        s->idle_since_msecs = QDateTime::currentMSecsSinceEpoch();
        auto r = std::make_shared<CreateWorkerResponse>();
        // The one freed for it ends out of the lock.
        std::pair<int, SlotPtr> freed{-1, nullptr};
        const auto end_freed = qScopeGuard([&] { end_slot(freed.first, std::move(freed.second)); });
        {
            QMutexLocker lock(&m_slots_mutex);
            if (int(m_slots.size()) >= max_workers) {
                freed = free_longest_idle_locked();
                if (!freed.second)
                    return failed<CreateWorkerResponse>(
                        QStringLiteral("The Cloud Worker has no free worker process: all %1 are in use by connected clients").arg(max_workers));
            }
            if (client != 0 && m_live_clients.count(client))
                s->clients.insert(client);
            r->worker_id = m_next_id++;
            m_slots[r->worker_id] = s;
        }
        r->worker_uuid = s->uuid;
        r->home_path = m_paths.home();
        r->worker_version = VERSION;
        r->bulk_road = offers_bulk_road;
        r->op_result.set_success();
        return r;
    }
    if (kind == GetSystemStatRequest::KIND)
        return system_stat();
    if (kind == S3FileTransferRequest::KIND)
        return s3_file_transfer(static_cast<const S3FileTransferRequest &>(req));
    if (kind == GetKnownServiceRequest::KIND) {
        const auto &k = static_cast<const GetKnownServiceRequest &>(req);
        const KnownServices::Running running = m_known_services->get_or_start(k.svc_name, k.start_args,
                                                                             k.backend_store_uri);
        auto r = std::make_shared<GetKnownServiceResponse>();
        r->port = running.port;
        r->options = running.options;
        r->op_result.set_success();
        return r;
    }
    if (kind == KillWorkerRequest::KIND) {
        const auto &k = static_cast<const KillWorkerRequest &>(req);
        const int id = k.kill_worker_id >= 0 ? k.kill_worker_id : worker_id;
        SlotPtr ended;
        {
            QMutexLocker lock(&m_slots_mutex);
            const auto it = m_slots.find(id);
            if (it == m_slots.end()) {
                auto gone = failed<OPResultResponse>(QStringLiteral("No worker process %1 on this Cloud Worker").arg(id),
                                                     QStringLiteral("404"));
                gone->op_result.error_code = 404;
                return gone;
            }
            ended = std::move(it->second);
            m_slots.erase(it);
            // Its reads have no one to answer: they end on their servers, and one that was about to
            // start does not.
            cancel_reads_of_worker(id);
        }
        // Its work under way stops as a cancel stops it (a Dask load's partitions on the cluster
        // included), so that what it holds goes with it rather than when the work would have ended.
        {
            QMutexLocker lock(&m_requests_mutex);
            for (auto &[key, t] : m_requests)
                if (t.worker_id == id && t.stoppable && !t.finished)
                    *t.dropped = true;
        }
        // Its data on a Dask cluster are freed now, out of the lock that every request takes.
        end_slot(id, std::move(ended));
        return ok();
    }

    if (kind == ViewLogsRequest::KIND) {
        auto r = std::make_shared<ViewLogsResponse>();
        r->logs = log_text(static_cast<const ViewLogsRequest &>(req).log_worker_id);
        {
            QMutexLocker lock(&m_log_mutex);
            r->dropped_lines = m_log_dropped;
        }
        r->op_result.set_success();
        return r;
    }

    // A heartbeat without a worker id asks after the Cloud Worker itself.
    if (kind == HeartBeatRequest::KIND && worker_id < 0) {
        auto r = std::make_shared<HeartBeatResponse>();
        r->op_result.set_success();
        return r;
    }
    if (kind == LoadWSRequest::KIND && take_one(lose_worker_on_loads)) {
        QMutexLocker lock(&m_slots_mutex);
        m_slots.erase(worker_id);
    }
    SlotPtr s = slot(worker_id, client);
    if (!s)
        return failed<OPResultResponse>(QStringLiteral("No worker process %1 on this Cloud Worker").arg(worker_id),
                                        QStringLiteral("404: worker %1 not found").arg(worker_id));
    if (kind == HeartBeatRequest::KIND) {
        auto r = std::make_shared<HeartBeatResponse>();
        r->busy = s->busy;
        r->op_result.set_success();
        return r;
    }
    const auto keep = [this, &dropped] { return keep_result(dropped); };
    // File requests do not touch the worksheet.
    if (kind == PreviewRequest::KIND) {
        std::shared_ptr<APIResponse> r;
        try {
            r = preview(static_cast<const PreviewRequest &>(req), [&dropped] { return dropped.load(); });
        } catch (const ReadCancelled &) {
            return failed<PreviewResponse>(stopped_text(QStringLiteral("The preview")) + QStringLiteral(": nothing of what it read is kept"));
        }
        // A cancel after the read's last look: what it read is not answered.
        if (r->op_result.success && !keep())
            return failed<PreviewResponse>(stopped_text(QStringLiteral("The preview")) + QStringLiteral(": nothing of what it read is kept"));
        return r;
    }
    if (kind == GetObjectStorageMetaRequest::KIND)
        return list_storage(static_cast<const GetObjectStorageMetaRequest &>(req));
    if (kind == CreateFolderRequest::KIND)
        return create_folder(static_cast<const CreateFolderRequest &>(req));
    if (kind == DeleteKeysRequest::KIND)
        return delete_keys(static_cast<const DeleteKeysRequest &>(req));
    if (kind == GetFileStatusRequest::KIND)
        return file_status(static_cast<const GetFileStatusRequest &>(req));
    if (kind == SendFileChunkRequest::KIND)
        return receive_chunk(static_cast<const SendFileChunkRequest &>(req), req.binary, body, client);
    if (kind == GetFileChunkRequest::KIND)
        return send_chunk(static_cast<const GetFileChunkRequest &>(req));
    if (kind == RunScriptRequest::KIND)
        return run_script(static_cast<const RunScriptRequest &>(req));
    if (auto r = deploy_request(req))
        return r;

    if (kind == GetWSStateRequest::KIND) {
        // The state is asked while steps run: it must not wait for them.
        if (!s->mutex.tryLock()) {
            auto r = std::make_shared<GetWSStateResponse>();
            r->busy = true;
            r->op_result.set_success();
            return r;
        }
        struct Unlock {
            QMutex &m;
            ~Unlock() { m.unlock(); }
        } unlock{s->mutex};
        return get_state(*s);
    }
    QMutexLocker lock(&s->mutex);
    // It waited for the worksheet meanwhile: one cancelled, or whose client left, is not run.
    if (dropped)
        return failed<OPResultResponse>(QStringLiteral("The request was not run: it was cancelled or its client left "
                                                       "while it waited for its worksheet"));
    const StopToken stop = [&dropped] { return dropped.load(); };
    s->busy = true;
    struct Idle {
        Slot &s;
        ~Idle() { s.busy = false; }
    } idle{*s};
    if (kind == LoadWSRequest::KIND)
        return load_ws(*s, static_cast<const LoadWSRequest &>(req), stop, [this, &dropped] { return keep_result(dropped); });
    const auto unstoppable = [this, &dropped] { return cannot_stop(dropped); };
    if (kind == RunStepsRequest::KIND)
        return run_steps(*s, static_cast<const RunStepsRequest &>(req), stop, keep,
                         [this, &dropped](const QString &text) { say_when_stopped(dropped, text); });
    if (kind == GetDFRequest::KIND)
        return get_df(*s, static_cast<const GetDFRequest &>(req), sink, stop, turn);
    if (kind == GetColStatsRequest::KIND)
        return get_col_stats(*s, static_cast<const GetColStatsRequest &>(req));
    if (kind == ExportDataRequest::KIND)
        return export_data(*s, static_cast<const ExportDataRequest &>(req), stop, keep, unstoppable);
    if (kind == TestCodeRequest::KIND) {
        auto r = test_code(*s, static_cast<const TestCodeRequest &>(req), stop);
        // Code that ended as the cancel came: its result is not answered, as the cancel says.
        if (r->op_result.success && !keep())
            return failed<TestCodeResponse>(stopped_text(QStringLiteral("The code test")));
        return r;
    }
    if (auto r = model_build_request(*s, req))
        return r;
    if (auto r = model_request(*s, req))
        return r;
    return failed<OPResultResponse>(QStringLiteral("Unknown request kind: ") + kind);
}

ConnConfPtr WorkerService::to_local(const ConnConfPtr &conf) const
{
    if (!conf)
        throw ValueError(QStringLiteral("The request carries no connection"));
    const QString path = conf->to_dict().value(QStringLiteral("file_path")).toString();
    if (conf->conn_type != VMRConn::NODE_FILE && conf->conn_type != VMRConn::LOCAL_FILE)
        throw NotImplementedError(QStringLiteral("Loading %1 is not available on this Cloud Worker").arg(conf->friendly_long_desc()));
    auto local = std::make_shared<LocalFileConnConf>(m_paths.resolve(path), conf->ws_uuid);
    local->sheet_name = conf->to_dict().value(QStringLiteral("sheet_name")).toString();
    return local;
}

StepList WorkerService::confined_steps(const StepList &steps) const
{
    StepList out = steps;
    for (Step &step : out) {
        const QVariant conf = step.step_params.value(StepParam::CONN_CONF);
        if (conf.isValid() && !conf.isNull()) {
            const ConnConfPtr cc = ConnConfFactory::create_or_get(conf);
            if (cc && (cc->conn_type == VMRConn::NODE_FILE || cc->conn_type == VMRConn::LOCAL_FILE)) {
                const ConnConfPtr local = to_local(cc);
                // A join reads its source here, as the local file it resolves to; a loading
                // step only records where the data came from.
                if (step.step_type == StepType::JOIN)
                    step.step_params.insert(StepParam::CONN_CONF, local->to_dict());
            }
        }
        const bool reads_snippet = step.step_type == StepType::RUN_SNIPPET && !step.step_params.contains(StepParam::CODE_BLOCK);
        if (reads_snippet && step.step_params.contains(StepParam::SNIPPET_PATH))
            step.step_params.insert(StepParam::SNIPPET_PATH, m_paths.resolve(step.step_params.value(StepParam::SNIPPET_PATH).toString()));
        if (step.step_params.contains(StepParam::MODEL_CONF_FILE))
            step.step_params.insert(StepParam::MODEL_CONF_FILE, m_paths.resolve(step.step_params.value(StepParam::MODEL_CONF_FILE).toString()));
    }
    return out;
}

std::shared_ptr<APIResponse> WorkerService::load_ws(Slot &s, const LoadWSRequest &r, const StopToken &stop,
                                                    const std::function<bool()> &keep)
{
    const ConnConfPtr conf = ConnConfFactory::from_dict(r.conn_conf);
    const EngConf eng = EngConf::from_dict(r.eng_conf);
    try {
        check_engine(eng);
    } catch (const ValueError &e) {
        return failed<OPResultResponse>(e.message());
    }
    if (eng.eng == VMREng::DASK) {
        auto loaded = dask_load(s, conf, eng, stop);
        // A cancel after its last look at the stop: nothing of it is kept either.
        if (!keep()) {
            s.dask.reset();
            return failed<OPResultResponse>(QStringLiteral("The load was cancelled: nothing of it was kept"));
        }
        return loaded;
    }
    s.dask.reset();
    // The worker holds the full data; the application samples what it shows.
    load_source(s.wsm, conf, eng, stop, keep);
    s.wsm.ws.step_list[0].step_params.insert(StepParam::CONN_CONF, conf->to_dict());
    s.wsm.conn_conf = conf;
    auto resp = ok(QStringLiteral("Loaded %1 rows").arg(s.wsm.ws.df.num_rows()));
    // What the read noticed reaches the window with the load, as a local load's does.
    resp->op_result.warnings = s.wsm.load_warnings;
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::run_steps(Slot &s, const RunStepsRequest &r, const StopToken &stop,
                                                      const std::function<bool()> &keep, const std::function<void(const QString &)> &say)
{
    if (s.dask)
        return dask_run_steps(s, r, stop, say);
    const StepList given = get_steps_from_dict(QVariant(r.step_dict_list));
    StepList steps = with_joined_sources_read(s, confined_steps(given));
    // This is the Cloud Worker: a step flagged to run only here runs here, and keeps its flag
    // in the worksheet's list.
    StepList flagged;
    for (Step &step : steps)
        if (step.run_on_node) {
            step.run_on_node = false;
            flagged << step;
        }
    const QList<OPResult> results = s.wsm.run_step_list(steps, r.reset_steps, stop, keep);
    // The list keeps the steps as they were sent: a confined source is this worker's detail.
    for (Step &kept : s.wsm.ws.step_list) {
        const bool was_flagged = flagged.contains(kept);
        for (qsizetype i = 0; i < steps.size(); ++i)
            if (steps[i] == kept) {
                kept = given[i];
                break;
            }
        if (was_flagged)
            kept.run_on_node = true;
    }
    // A token came for this run only.
    drop_step_secrets(s.wsm.ws.step_list);
    auto resp = std::make_shared<OPResultResponse>();
    // What each step that ran told goes back with the run's answer, named by its step.
    QStringList warnings;
    for (const OPResult &one : results)
        for (const QString &w : one.warnings)
            warnings << (one.msg ? QStringLiteral("%1: %2").arg(*one.msg, w) : w);
    for (const OPResult &one : results) {
        if (!one.success) {
            resp->op_result = one;
            resp->op_result.warnings = warnings;
            resp->op_result.success = false;
            resp->op_result.error = true;
            resp->op_result.status = OPResult::STATUS_ERROR;
            if (stop())
                resp->op_result.msg = stopped_text(QStringLiteral("The run of the steps")) + QStringLiteral(". ") +
                                      one.msg.value_or(QString());
            return resp;
        }
    }
    resp->op_result.set_success(QStringLiteral("Ran %1 steps").arg(steps.size()));
    resp->op_result.warnings = warnings;
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::get_state(Slot &s)
{
    auto r = std::make_shared<GetWSStateResponse>();
    r->busy = false;
    if (take_one(busy_state_answers)) {
        r->busy = true;
        const OPResult issue = OPResult::fail(QStringLiteral("Busy answer %1").arg(++m_busy_answers_given));
        r->async_op_issues_json_list = QStringList{
            QString::fromUtf8(QJsonDocument(issue.to_json()).toJson(QJsonDocument::Compact))};
    }
    r->step_dict_list = steps_to_dict(s.wsm.ws.step_list);
    r->total_rows = s.dask ? s.dask_rows : s.wsm.ws.df.num_rows();
    r->total_cols = s.dask ? s.dask_cols : s.wsm.ws.df.num_cols();
    if (!s.dask && s.wsm.ws.source_extent && s.wsm.ws.source_extent->rows_left_out) {
        r->source_rows_left_out = s.wsm.ws.source_extent->rows_left_out;
        r->source_rows = s.wsm.ws.source_extent->source_rows;
    }
    r->op_result.set_success();
    return r;
}

namespace {
// Hands bytes on in parts of the wire's size as they are made.
class PartedSink {
public:
    explicit PartedSink(const WorkerService::ByteSink &sink) : m_sink(sink) {}
    void write(const char *p, std::size_t n)
    {
        while (n > 0) {
            if (m_part.isEmpty())
                m_part.reserve(wire::PART_BYTES);
            const qsizetype take = std::min<qsizetype>(qsizetype(n), wire::PART_BYTES - m_part.size());
            m_part.append(p, take);
            p += take;
            n -= std::size_t(take);
            if (m_part.size() == wire::PART_BYTES)
                flush();
        }
    }
    void flush()
    {
        if (m_part.isEmpty())
            return;
        m_sink(std::move(m_part));
        m_part = QByteArray();
    }

private:
    const WorkerService::ByteSink &m_sink;
    QByteArray m_part;
};
} // namespace

namespace {
[[noreturn]] void frame_stopped() { throw ReadCancelled(stopped_text(QStringLiteral("The frame")) + QStringLiteral(": the rest of it is not sent")); }
} // namespace

std::shared_ptr<APIResponse> WorkerService::get_df(Slot &s, const GetDFRequest &r, const ByteSink &sink, const StopToken &stop,
                                                   const EncoderTurn *turn)
{
    QString technique = r.sampling_method.value_or(QString()).toUpper();
    std::optional<std::int64_t> n;
    if (r.sample_size_app)
        n = *r.sample_size_app;
    if (technique.isEmpty())
        technique = n ? QStringLiteral("TOP") : QStringLiteral("ALL");
    if (technique == QLatin1String("ALL"))
        n.reset();
    if (s.dask && technique == QLatin1String("ALL"))
        return get_dask_df(s, sink, stop);
    // The whole frame is shared as it is, with no list of all its rows made.
    const DataFrame df = s.dask                                 ? s.dask->sample(technique, n)
                         : technique == QLatin1String("ALL") ? s.wsm.ws.df
                                                                : sample_frame(s.wsm.ws.df, technique, n);
    auto resp = std::make_shared<GetDFResponse>();
    resp->total_rows = s.dask ? s.dask_rows : s.wsm.ws.df.num_rows();
    resp->sample_rows = df.num_rows();
    // A cancel is heard at the end of a wave of row groups, where a stream gives its turn.
    ParquetWriteOptions opts;
    std::optional<bool> held; // asked only where another wave follows
    const auto hold = [&] {
        if (!held && (held = take_one(hold_frames)))
            log(QStringLiteral("%1 held at its first wave's end until it is stopped (tests)").arg(GetDFRequest::KIND));
        return *held;
    };
    std::function<void()> before_turn;
    opts.turn_wanted = [&] { return hold() || stop() || (turn && turn->wanted()); };
    opts.give_turn = [&] {
        while (hold() && !stop())
            QThread::msleep(5);
        if (stop())
            frame_stopped();
        if (before_turn)
            before_turn();
        if (turn)
            turn->give();
    };
    if (take_one(frames_without_rows)) {
        // an answer without rows
    } else if (sink) {
        // Parts of a fixed size go out while the rest is encoded.
        PartedSink parts(sink);
        // A frame that gives its turn holds no part either: its connection cuts parts anew.
        before_turn = [&] { parts.flush(); };
        write_parquet_stream(df, [&](const char *p, std::size_t n) { parts.write(p, n); }, opts);
        parts.flush();
    } else {
        resp->binary = write_parquet_bytes(df, opts);
    }
    if (stop())
        frame_stopped();
    resp->op_result.set_success();
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::get_dask_df(Slot &s, const ByteSink &sink, const StopToken &stop)
{
    // Partition by partition into one Parquet file: the whole frame is never in this process.
    // Without a sink the file's bytes are gathered for the answer (the web socket's road).
    auto resp = std::make_shared<GetDFResponse>();
    QByteArray whole;
    PartedSink parts(sink);
    ParquetPartsWriter writer([&](const char *p, std::size_t n) {
        if (sink)
            parts.write(p, n);
        else
            whole.append(p, qsizetype(n));
    });
    std::int64_t rows = 0;
    s.dask->for_each_partition([&](const DataFrame &p) {
        if (stop())
            frame_stopped();
        writer.add(p);
        rows += p.num_rows();
    });
    writer.finish();
    if (sink)
        parts.flush();
    else
        resp->binary = std::move(whole);
    resp->total_rows = s.dask_rows;
    resp->sample_rows = rows;
    resp->op_result.set_success();
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::get_col_stats(Slot &s, const GetColStatsRequest &r)
{
    const ColStats st = s.dask ? s.dask->col_stats(r.col_name) : s.wsm.get_col_stats(r.col_name);
    auto resp = std::make_shared<GetColStatsResponse>();
    resp->col_stats = st.stats;
    resp->col_stats.insert(QStringLiteral("col_name"), st.col_name);
    resp->col_stats.insert(QStringLiteral("dtype"), st.dtype);
    resp->op_result.set_success();
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::export_data(Slot &s, const ExportDataRequest &r, const StopToken &stop,
                                                        const std::function<bool()> &keep, const std::function<bool()> &unstoppable)
{
    // What is written stops when the request is cancelled, and is kept (a file replaces its
    // target, a table's rows are committed) only if no cancel came first.
    const WriteStop write_stop{stop, keep};
    try {
        return export_written(s, r, stop, write_stop, unstoppable);
    } catch (const WriteCancelled &e) {
        return failed<OPResultResponse>(stopped_text(QStringLiteral("The export")) + QStringLiteral(". ") + e.message());
    }
}

std::shared_ptr<APIResponse> WorkerService::export_written(Slot &s, const ExportDataRequest &r, const StopToken &stop,
                                                           const WriteStop &write_stop, const std::function<bool()> &unstoppable)
{
    // A key's file is only a temporary: the upload is the point after which it is written.
    const WriteStop temporary_stop{stop, {}};
    check_engine(EngConf::from_dict(r.eng_conf));
    const ConnConfPtr out = ConnConfFactory::from_dict(r.conn_conf);
    const auto out_table = std::dynamic_pointer_cast<RelationalConnConf>(out);
    const QString path = out_table ? QString() : m_paths.resolve_to_change(out->to_dict().value(QStringLiteral("file_path")).toString());
    WorksheetManager temp;
    WorksheetManager *src = &s.wsm;
    if (s.dask && !r.source_conn_conf) {
        // Partition by partition: tables, S3 keys (through a file) and files alike.
        if (out_table)
            return dask_export_table(s, *out_table, &write_stop);
        if (const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(out)) {
            auto resp = std::make_shared<OPResultResponse>();
            resp->op_result = export_to_s3(
                *s3, [&](const QString &local) { return dask_export(s, local, &temporary_stop)->op_result; }, unstoppable);
            return resp;
        }
        return dask_export(s, path, &write_stop);
    }
    if (r.source_conn_conf) {
        load_source(temp, ConnConfFactory::from_dict(*r.source_conn_conf), EngConf::from_dict(r.eng_conf), stop);
        if (r.step_dict_list) {
            StepList steps = confined_steps(get_steps_from_dict(QVariant(*r.step_dict_list)));
            // A loading step of the list is the source just loaded.
            if (!steps.isEmpty() && is_load_step(steps.first().step_type))
                steps.removeFirst();
            for (const OPResult &one : temp.run_step_list(steps, false, stop))
                if (!one.success)
                    return failed<OPResultResponse>(one.msg.value_or(QStringLiteral("A step failed")), one.details.value_or(QString()));
        }
        src = &temp;
    }
    if (out_table)
        return sql_write(src->ws.df, *out_table, &write_stop);
    if (const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(out)) {
        auto resp = std::make_shared<OPResultResponse>();
        resp->op_result = export_to_s3(*src, *s3, &temporary_stop, unstoppable);
        return resp;
    }
    const QString suffix = QFileInfo(path).suffix().toLower();
    OPResult res;
    // A ".part" file is a CSV part, written as the ".part" S3 keys are.
    if (suffix == QLatin1String("csv") || suffix == QLatin1String("part"))
        res = src->export_to_csv(path, &write_stop);
    else if (suffix == QLatin1String("json"))
        res = src->export_to_json(path, &write_stop);
    else if (suffix == QLatin1String("parquet"))
        res = src->export_to_parquet(path, &write_stop);
    else if (suffix == QLatin1String("xlsx"))
        res = src->export_to_xl(path, {}, std::nullopt, false, &write_stop);
    else
        return failed<OPResultResponse>(QStringLiteral("Exporting to file type not implemented: ") + path);
    auto resp = std::make_shared<OPResultResponse>();
    resp->op_result = res;
    return resp;
}

std::shared_ptr<APIResponse> WorkerService::test_code(Slot &s, const TestCodeRequest &r, const StopToken &stop)
{
    QString technique = r.sampling_method.value_or(QString()).toUpper();
    if (technique.isEmpty())
        technique = QStringLiteral("TOP");
    std::optional<std::int64_t> n;
    if (r.sample_size)
        n = *r.sample_size;
    if (technique == QLatin1String("ALL"))
        n.reset();
    const DataFrame sample = s.dask ? s.dask->sample(technique, n) : sample_frame(s.wsm.ws.df, technique, n);
    const QString code = decode_code_block(r.code_block_encoded);
    CodeRunOptions opt;
    opt.time_limit_s = code_test_time_limit_s;
    opt.stop_token = stop;
    const QString file = s.wsm.conn_conf ? QFileInfo(s.wsm.conn_conf->to_dict().value(QStringLiteral("file_path")).toString()).fileName()
                                         : QString();
    opt.origin = QStringLiteral("the code test of ") + (file.isEmpty() ? QStringLiteral("a worksheet") : file);
    try {
        DataFrame out;
        QString printed, told;
        if (r.is_sql) {
            // What SQLite could not hold exactly is told with the result.
            QStringList warnings;
            SqlRunOptions sql_opt;
            sql_opt.warnings = &warnings;
            sql_opt.stop_token = stop;
            out = SQLUtil::run_sql(sample, code, r.sql_table_name.value_or(QString()), sql_opt);
            told = warnings.join(QLatin1Char('\n'));
        } else {
            CodeRunResult run = PythonRuntime::instance().run_df_function(code, sample, {}, {}, opt);
            out = std::move(run.df);
            printed = run.output;
        }
        auto resp = std::make_shared<TestCodeResponse>();
        // The frame with its types (dates stay dates), as the frames of GetDF travel.
        resp->binary = write_parquet_bytes(out);
        // What the code printed, as a test in the application shows it.
        QString msg = (r.is_sql ? QStringLiteral("Completed running SQL") : QStringLiteral("Completed running code")) +
                      QStringLiteral(", displaying new data in table..");
        if (!told.isEmpty())
            msg += QLatin1Char('\n') + told;
        if (!printed.isEmpty())
            msg += QStringLiteral("\nConsole Output:\n") + printed;
        resp->op_result.set_success(msg);
        return resp;
    } catch (const CodeError &e) {
        if (e.stopped && stop())
            return failed<TestCodeResponse>(stopped_text(QStringLiteral("The code test")), e.stack_trace());
        return failed<TestCodeResponse>(e.message(), e.stack_trace());
    }
}

std::shared_ptr<APIResponse> WorkerService::system_stat()
{
    auto r = std::make_shared<GetSystemStatResponse>();
    // Percentages to two places: the application shows them as they come.
    const auto two_places = [](double v) { return std::round(v * 100.0) / 100.0; };
    // The percentage is made from the bytes, so that the two agree.
    r->total_mem_bytes = proc_figure(QStringLiteral("/proc/meminfo"), "MemTotal");
    r->free_mem_bytes = proc_figure(QStringLiteral("/proc/meminfo"), "MemAvailable");
    if (fixed_total_mem_bytes)
        r->total_mem_bytes = *fixed_total_mem_bytes;
    const QStorageInfo disk(m_paths.home());
    if (disk.isValid() && disk.bytesTotal() > 0) {
        r->disk_free_percentage = two_places(100.0 * double(disk.bytesAvailable()) / double(disk.bytesTotal()));
        r->disk_total_bytes = disk.bytesTotal();
        r->disk_free_bytes = disk.bytesAvailable();
    }
    {
        QMutexLocker lock(&m_slots_mutex);
        r->max_workers = max_workers;
        r->free_workers = max_workers - int(m_slots.size());
        for (const auto &[id, s] : m_slots)
            r->worker_id_list.append(id);
    }
    // A fixed figure stands for the bytes too: a question that reads the bytes (the model build's
    // low-memory one) must not see the machine's own figure beside it.
    if (fixed_free_mem_percentage && r->total_mem_bytes)
        r->free_mem_bytes = qint64(double(*r->total_mem_bytes) * *fixed_free_mem_percentage / 100.0);
    if (r->total_mem_bytes && *r->total_mem_bytes > 0 && r->free_mem_bytes)
        r->free_mem_percentage = two_places(100.0 * double(*r->free_mem_bytes) / double(*r->total_mem_bytes));
    if (fixed_free_mem_percentage)
        r->free_mem_percentage = *fixed_free_mem_percentage;
    if (fixed_disk_free_percentage)
        r->disk_free_percentage = *fixed_disk_free_percentage;
    if (fixed_free_workers)
        r->free_workers = *fixed_free_workers;
    if (const long n = sysconf(_SC_NPROCESSORS_ONLN); n > 0)
        r->cpu_count = int(n);
    r->gpu_count = 0;
    r->process_id = qint64(getpid());
    r->process_rss_bytes = proc_figure(QStringLiteral("/proc/self/status"), "VmRSS");
    r->home_path = m_paths.home();
    r->worker_version = VERSION;
    r->op_result.set_success();
    return r;
}

} // namespace velmora::worker
