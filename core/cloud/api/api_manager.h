#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/webs_client.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

namespace velmoracore {

class CloudManager;
class DataFrame;

// (bytes done, bytes in all) of a transfer.
using TransferProgress = std::function<void(qint64, qint64)>;

struct DownloadFilesArgs {
    QStringList node_path_list;
    QString client_dir_path;
    QString node_path_to_cut;
    bool recursive = false;
    bool skip_unmodified_files = false;
    WebsClientPtr webs_client;
    TransferProgress progress;
};

// Sends request records to Cloud Workers over their web-socket clients.
class APIManager {
public:
    explicit APIManager(CloudManager &cloud_manager);
    // A manager of its own for one task, over the process's cloud manager.
    APIManager();

    CloudManager &cloud_manager;
    // Bytes per file chunk.
    qint64 chunk_size = 1 << 20;

    // The worker's answer (its op_result tells how the request went). Throws WebSocketError
    // when the connection fails (the worker's client pool is then flushed) and TimeoutError
    // when the worker stays silent about it for timeout_msecs, or no answer comes within
    // total_msecs when set (WebsClient::send); RequestStoppedError once should_stop (polled
    // while waiting) answers true. A wait given up cancels the request on the worker.
    APIResponsePtr get_response(const WebsClientPtr &webs_client, const APIRequest &request,
                                std::optional<int> timeout_msecs = std::nullopt, const StopCheck &should_stop = {},
                                std::optional<int> total_msecs = std::nullopt);
    // The answer's op_result; a connection failure becomes a failed result.
    OPResult get_op_result(const WebsClientPtr &webs_client, const APIRequest &request, const StopCheck &should_stop = {});
    // The rows the worker sends for the request, with the result.
    std::pair<std::optional<DataFrame>, OPResult> get_df(const WebsClientPtr &webs_client, const GetDFRequest &request,
                                                         const StopCheck &should_stop = {});

    // Copies each listed worker file (folders: their files, all levels with recursive) to
    // client_dir_path under its path relative to node_path_to_cut. A node path outside
    // node_path_to_cut, or one whose local path would leave client_dir_path, is refused.
    OPResult download_files(const DownloadFilesArgs &args);
    // Fetches one worker file to local_path in chunks, written whole or not at all.
    OPResult download_file(const QString &node_path, const QString &local_path, const WebsClientPtr &webs_client,
                           const TransferProgress &progress = {});
    // Sends a local file to the worker in chunks.
    OPResult upload_file(const QString &local_path, const QString &node_path, const WebsClientPtr &webs_client,
                         const TransferProgress &progress = {});

    // A new worker process on the Cloud Worker: (client, worker id, result).
    std::tuple<WebsClientPtr, int, OPResult> create_worker(const CloudNodePtr &node);
    OPResult kill_worker(const CloudNodePtr &node, int worker_id, const std::optional<QString> &worker_uuid = std::nullopt);
    OPResult kill_workers(const CloudNodePtr &node, const QList<int> &worker_id_list, bool kill_async = false);

    // True for a failure of the connection itself (not a failure the worker reports).
    static bool is_webs_error(const std::exception_ptr &error);
    static bool is_webs_error(const OPResult &result);

private:
    OPResult fetch_file(const QString &node_path, const QString &local, const WebsClientPtr &client, qint64 &done,
                        qint64 total, const TransferProgress &progress);
};

APIManager &api_manager_glbl();

// The client of one Cloud Worker for a page or dialog: a worker process of its own, made
// on first use and made again when its connection is gone.
class WebsClientManager {
public:
    explicit WebsClientManager(CloudNodePtr node);
    CloudNodePtr node;
    // (client, result); the client is usable only when result.success.
    std::pair<WebsClientPtr, OPResult> get_webs_client();
    // Ends the client's worker process and closes the client; waits for both, so never on
    // the UI thread. A later get_webs_client makes a new one.
    void delete_();
    // The same, on a pool thread: returns at once.
    void delete_async();

private:
    static void release(const WebsClientPtr &client);
    // release off the caller's thread; where no thread can be had, said and left to the
    // worker's own clean-up.
    static void release_in_background(const WebsClientPtr &client);
    // Taken while a client is made (which may take long); m_client itself is guarded by
    // m_client_mutex, held only briefly, so delete_async never waits for a connection.
    QMutex m_mutex;
    QMutex m_client_mutex;
    WebsClientPtr m_client;
    quint64 m_generation = 0;
};

using WebsClientManagerPtr = std::shared_ptr<WebsClientManager>;

} // namespace velmoracore
