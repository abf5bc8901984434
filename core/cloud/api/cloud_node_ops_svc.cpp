#include "core/cloud/api/cloud_node_ops.h"

#include "core/base/error_result.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"

#include <QDir>
#include <QUuid>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

// Chunks of one file in flight at once during a replication.
constexpr int REPLICATION_WINDOW = 4;

// A worker process on a Cloud Worker for the length of one operation.
struct WorkerSession {
    APIManager &api;
    CloudNodePtr node;
    WebsClientPtr client;
    int worker_id = -1;
    QString home;

    OPResult open()
    {
        auto [c, id, r] = api.create_worker(node);
        client = c;
        worker_id = id;
        if (r.success)
            home = QDir::cleanPath(node->home_path);
        if (r.success && home.isEmpty())
            return OPResult::fail(QStringLiteral("Cloud Worker %1 did not name its home folder").arg(node->name));
        return r;
    }
    ~WorkerSession()
    {
        if (worker_id >= 0)
            api.kill_worker(node, worker_id, client ? std::optional<QString>(client->worker_uuid) : std::nullopt);
    }
};

} // namespace

std::tuple<QString, QString, OPResult> CloudNodeOps::view_logs(const CloudNodePtr &node, int worker_id)
{
    if (!node)
        return {QString(), QString(), OPResult::fail(QStringLiteral("No Cloud Worker given"))};
    try {
        // The service answers without a worker process of its own.
        auto client = std::make_shared<WebsClient>(node);
        client->connect_();
        ViewLogsRequest req;
        req.log_worker_id = worker_id;
        const APIResponsePtr resp = api_manager.get_response(client, req);
        client->close();
        const auto *logs = dynamic_cast<const ViewLogsResponse *>(resp.get());
        if (!resp->op_result.success || !logs)
            return {QString(), QString(), resp->op_result.success ? OPResult::fail(QStringLiteral("The Cloud Worker sent no log"))
                                                                  : resp->op_result};
        return {logs->logs, QString::number(logs->dropped_lines), resp->op_result};
    } catch (...) {
        return {QString(), QString(), failure_of(std::current_exception())};
    }
}

OPResult CloudNodeOps::replicate_node(const CloudNodePtr &source_node, const CloudNodePtr &target_node)
{
    if (!source_node || !target_node)
        return OPResult::fail(QStringLiteral("Replicating needs a source and a target Cloud Worker"));
    try {
        WorkerSession source{api_manager, source_node};
        if (OPResult r = source.open(); !r.success)
            return r;
        WorkerSession target{api_manager, target_node};
        if (OPResult r = target.open(); !r.success)
            return r;

        GetFileStatusRequest status_req;
        status_req.node_path_list = {source.home};
        status_req.recursive = true;
        const APIResponsePtr listed = api_manager.get_response(source.client, status_req);
        const auto *status = dynamic_cast<const GetFileStatusResponse *>(listed.get());
        if (!listed->op_result.success || !status)
            return listed->op_result.success ? OPResult::fail(QStringLiteral("The source Cloud Worker sent no file list"))
                                             : listed->op_result;

        const QString prefix = source.home + QLatin1Char('/');
        const qint64 chunk = api_manager.chunk_size;
        int copied = 0;
        for (const FileStatus &st : status->file_status_list) {
            if (st.is_folder || !st.file_path.startsWith(prefix))
                continue;
            const QString relative = st.file_path.mid(prefix.size());
            const QString transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The size is fixed by the first chunk's answer, so a file that grows meanwhile
            // is copied as it was when the copy began.
            std::atomic<qint64> total{-1};
            auto copy_chunk = [&](qint64 offset, bool is_last_known) -> OPResult {
                GetFileChunkRequest get;
                get.node_path = st.file_path;
                get.offset = offset;
                get.chunk_size = chunk;
                const APIResponsePtr got = api_manager.get_response(source.client, get);
                const auto *part = dynamic_cast<const GetFileChunkResponse *>(got.get());
                if (!got->op_result.success || !part)
                    return got->op_result.success ? OPResult::fail(QStringLiteral("No chunk of ") + relative) : got->op_result;
                if (total.load() < 0)
                    total = part->total_size;
                SendFileChunkRequest put;
                put.node_path = relative;
                put.transfer_id = transfer_id;
                put.offset = offset;
                put.total_size = total.load();
                put.is_last = is_last_known || offset + part->binary.size() >= total.load();
                put.binary = part->binary.isNull() ? QByteArray("") : part->binary;
                if (offset + put.binary.size() > put.total_size)
                    put.binary.truncate(qsizetype(put.total_size - offset));
                return api_manager.get_op_result(target.client, put);
            };
            // The first chunk makes the target's part file and the last one renames it into
            // place, so those two go alone; the chunks between travel a few at a time.
            OPResult r = copy_chunk(0, false);
            if (!r.success)
                return r;
            const qint64 size = total.load();
            const qint64 last_offset = size <= chunk ? 0 : (size - 1) / chunk * chunk;
            if (last_offset > 0) {
                std::atomic<qint64> next{chunk};
                std::atomic<bool> failed{false};
                std::mutex m;
                OPResult failure = OPResult::ok();
                auto loop = [&] {
                    while (!failed) {
                        const qint64 at = next.fetch_add(chunk);
                        if (at >= last_offset)
                            return;
                        OPResult c;
                        try {
                            c = copy_chunk(at, false);
                        } catch (...) {
                            c = failure_of(std::current_exception());
                        }
                        if (!c.success && !failed.exchange(true)) {
                            std::lock_guard lock(m);
                            failure = c;
                        }
                    }
                };
                std::vector<std::thread> threads;
                try {
                    for (int i = 0; i < REPLICATION_WINDOW; ++i)
                        threads.emplace_back(loop);
                } catch (const std::system_error &) {
                    // Fewer helpers (the system made no more): the chunks still all come, on
                    // this thread when none was made, and the ones made are joined rather
                    // than destroyed running, which would end the program.
                    if (threads.empty())
                        loop();
                }
                for (auto &t : threads)
                    t.join();
                if (failed)
                    return failure;
                r = copy_chunk(last_offset, true);
                if (!r.success)
                    return r;
            }
            ++copied;
        }
        get_logger().debug(QStringLiteral("Replicated %1 files of Cloud Worker %2 to %3").arg(copied).arg(source_node->name, target_node->name));
        return OPResult::ok(QStringLiteral("%1 files copied").arg(copied));
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

} // namespace velmoracore

#include "core/net/k8s_console_client.h"

namespace velmoracore {

std::pair<CloudNodePtr, OPResult> CloudNodeOps::launch_k8s_node(const CloudRegionPtr &region, const CloudInstanceConfig &instance_config,
                                                                const CloudInstanceTypeDef &instance_type_def,
                                                                const std::optional<QString> &additional_params,
                                                                const QString &username)
{
    const auto k8s = std::dynamic_pointer_cast<K8sRegion>(region);
    if (!k8s)
        return {nullptr, OPResult::fail(QStringLiteral("Not a Kubernetes region"))};
    if (!instance_config.instance_template)
        return {nullptr, OPResult::fail(QStringLiteral("No worker image given for the new Cloud Worker"))};
    K8sConsoleClient::LaunchArgs args;
    args.name = instance_config.name;
    args.template_id = instance_config.instance_template->template_id;
    args.instance_type = instance_type_def.instance_type;
    if (!instance_config.startup_script.isEmpty())
        args.startup_script = instance_config.startup_script;
    args.additional_params = additional_params;
    args.username = username;
    auto [node, result] = K8sConsoleClient(*k8s).launch_worker(region, args);
    if (!result.success || !node)
        return {nullptr, result};
    // Known at once, so that the readiness wait finds the record until the next listing.
    auto nodes = api_manager.cloud_manager.get_node_list(region);
    QList<CloudNodePtr> list = nodes ? *nodes : QList<CloudNodePtr>();
    list.append(node);
    api_manager.cloud_manager.store_node_list(region, list);
    return {node, result};
}

} // namespace velmoracore
