#pragma once

#include <optional>

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/data/worksheet_manager.h"
#include "worker/dask/dask_session.h"
#include "worker/home_paths.h"
#include "worker/known_services.h"
#include "worker/relational_source.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace velmoracore {
class RecordedPart;
}

namespace velmora::worker {

// The model builds of one worksheet; freeing it stops them at their next check.
struct ModelJob;
struct ModelJobs {
    std::map<QString, std::shared_ptr<ModelJob>> by_name;
    ~ModelJobs();
};

// The worker's requests, one handler per record kind. Thread-safe: requests for different
// worksheets run at once, requests for the same worksheet one after the other.
class WorkerService {
public:
    explicit WorkerService(const QString &home);

    static inline const QString VERSION = QStringLiteral("1.0.0");
    int max_workers = 32;
    // A worker process no connected client names is freed after this long (a client that
    // reconnects within it finds its worksheet); when the pool is full the one idle longest
    // goes first.
    int idle_worker_secs = 600;
    // Figures reported in place of the measured ones (set only by the test fixture).
    std::optional<double> fixed_free_mem_percentage;
    // The machine's memory as a test wants it, so that the free bytes made from the percentage do
    // not follow the machine's size.
    std::optional<qint64> fixed_total_mem_bytes;
    std::optional<double> fixed_disk_free_percentage;
    std::optional<int> fixed_free_workers;
    // Tests: the next state answers report the worksheet as busy, each with one issue
    // "Busy answer N" (a worker still working, as seen from the application).
    std::atomic<int> busy_state_answers{0};
    // The cluster of worksheets loaded with the engine DASK.
    DaskOptions dask_options;
    // Tests: the next worksheet loads find their worker process gone (freed just before, as
    // a restarted worker would have lost it) and are answered "404".
    std::atomic<int> lose_worker_on_loads{0};
    // Tests: the next frame requests are answered as a success that carries no rows.
    std::atomic<int> frames_without_rows{0};
    // Seconds a client's code test may hold Python; past it the client is answered, and
    // while the code still holds the interpreter every run is refused at once.
    double code_test_time_limit_s = 300.0;
    // Tests: the next model builds wait inside their run until they are stopped (a build
    // that is sure to be running when its worker process is freed).
    std::atomic<int> hold_model_builds{0};
    // Tests: a cancel waits this long once it has ended its request's reads, before it looks
    // for the request (a cancel's thread that a busy machine did not run meanwhile).
    std::atomic<int> hold_cancels_msecs{0};
    // Tests: the next frames of more than one wave wait at their first wave's end until they
    // are stopped (a frame sure to be under way when its cancel comes).
    std::atomic<int> hold_frames{0};

    // Takes the leading bytes of an answer as they are made (the bulk road streams a frame);
    // the answer then carries no bytes of its own.
    using ByteSink = std::function<void(QByteArray)>;
    // How a frame's encoding shares the encoders with other frames: asked at the end of each
    // piece whether another goes first, and then given the turn, which returns when it comes back.
    struct EncoderTurn {
        std::function<bool()> wanted;
        std::function<void()> give;
    };
    // A request's bytes that came spooled: size bytes of the open file fd from offset from.
    struct BodyFile {
        int fd = -1;
        qint64 from = 0, size = 0;
    };
    // Answers one request (its record and the worker id it names). Never throws: every
    // failure becomes a failed op_result. With a sink, a frame's bytes go to it as they are made;
    // with a body file, the request's bytes are there (binary is then empty). request_id is the
    // client's id of the request, which its CancelRequest names. owner: what owns the request's
    // database reads, made as it arrived (one is made here when none is given).
    std::shared_ptr<velmoracore::APIResponse> handle(const QJsonObject &record, int worker_id,
                                                     const QByteArray &binary, qint64 client = 0,
                                                     const ByteSink &sink = {}, const BodyFile *body = nullptr,
                                                     qint64 request_id = -1, ReadOwnerRef owner = nullptr,
                                                     const EncoderTurn *turn = nullptr);

    // The connections: a request of a client names its worker process as in use by that
    // client until the client leaves.
    void client_joined(qint64 client);
    void client_left(qint64 client);
    // Gives up a file transfer whose connection closed before its last chunk: its part file is
    // removed and chunks of it that still come are refused.
    // Another connection's transfer of that id goes on (client: the one that closed).
    void abandon_transfer(const QString &node_path, const QString &transfer_id, qint64 client = 0);
    // Told in the answer to a new worker process: the bulk road is open on this worker's port.
    bool offers_bulk_road = false;
    // Frees the worker processes no client has named for idle_worker_secs; returns how many.
    int free_idle_workers();
    // Whether a request runs on the worksheet of this worker process now (one more would wait for it).
    bool worksheet_busy(int worker_id);

    const HomePaths &paths() const { return m_paths; }
    KnownServices &known_services() { return *m_known_services; }

    // The service's log: one line per request that changes something or fails (routine
    // polls and the middle chunks of transfers are left out), the newest MAX_LOG_LINES kept.
    static constexpr int MAX_LOG_LINES = 5000;
    void log(const QString &text, int worker_id = 0);
    // Lines of one worker process, or all with worker_id 0; one line per record, "\n" between.
    QString log_text(int worker_id = 0) const;

private:
    struct Slot {
        QMutex mutex;
        velmoracore::WorksheetManager wsm;
        QString uuid;
        std::atomic<bool> busy{false};
        // Model builds, registrations and profiles of this worksheet (worker_models.cpp).
        struct Build {
            velmoracore::ModelConfig config;
            QByteArray log;
        };
        std::map<QString, Build> builds;
        QStringList registered_model_dirs;
        // Real model builds running or ended in this process (worker_model_builds.cpp); a
        // freed worker process stops its builds at their next check.
        ModelJobs model_jobs;
        std::map<QString, velmoracore::CreateProfileRequest> profiles;
        // A worksheet loaded with the engine DASK: its data on the cluster (wsm then holds
        // its steps and no rows), and its shape after the last good step.
        std::shared_ptr<DaskSession> dask;
        std::int64_t dask_rows = 0;
        int dask_cols = 0;
        // The joined databases' and buckets' rows, read here and kept as Parquet files for as
        // long as this worksheet's process lives (a Dask frame reads them when it is computed).
        std::shared_ptr<QTemporaryDir> joined_sources;
        // Guarded by m_slots_mutex: the clients that named this process, and since when none has.
        std::set<qint64> clients;
        qint64 idle_since_msecs = 0;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    // dropped: set once the request is cancelled or its client left.
    std::shared_ptr<velmoracore::APIResponse> dispatch(velmoracore::APIRecord &req, int worker_id, qint64 client,
                                                       const ByteSink &sink, const BodyFile *body,
                                                       const std::atomic<bool> &dropped, const EncoderTurn *turn = nullptr);
    // The worker process of an id, now in use by the client (0: no client).
    SlotPtr slot(int worker_id, qint64 client = 0);
    // With m_slots_mutex held: takes out the process idle longest, for end_slot once the lock
    // is let go; a null one when every one has a client.
    std::pair<int, SlotPtr> free_longest_idle_locked();
    // A worker process taken out of m_slots, without m_slots_mutex held: its worksheet's data
    // on a Dask cluster are freed now (what the cluster holds after goes to the log), unless a
    // request still runs on it, whose end frees them.
    void end_slot(int worker_id, SlotPtr s);

    // Worksheet requests. stop: the request was cancelled or its client left; what it runs
    // ends as soon as it can.
    std::shared_ptr<velmoracore::APIResponse> load_ws(Slot &s, const velmoracore::LoadWSRequest &r,
                                                      const velmoracore::StopToken &stop, const std::function<bool()> &keep);
    // keep: as load_ws's, asked once the work is done, before what it made is kept.
    // say: sets what a cancel that stops it answers (say_when_stopped).
    std::shared_ptr<velmoracore::APIResponse> run_steps(Slot &s, const velmoracore::RunStepsRequest &r, const velmoracore::StopToken &stop,
                                                        const std::function<bool()> &keep, const std::function<void(const QString &)> &say);
    std::shared_ptr<velmoracore::APIResponse> get_state(Slot &s);
    // stop: the request's cancel or its client's leaving; the frame ends at its next wave of row
    // groups (a Dask frame at its next partition).
    std::shared_ptr<velmoracore::APIResponse> get_df(Slot &s, const velmoracore::GetDFRequest &r, const ByteSink &sink,
                                                     const velmoracore::StopToken &stop, const EncoderTurn *turn = nullptr);
    std::shared_ptr<velmoracore::APIResponse> get_dask_df(Slot &s, const ByteSink &sink, const velmoracore::StopToken &stop);
    std::shared_ptr<velmoracore::APIResponse> get_col_stats(Slot &s, const velmoracore::GetColStatsRequest &r);
    // unstoppable: asked before work that nothing stops (an upload), as cannot_stop.
    std::shared_ptr<velmoracore::APIResponse> export_data(Slot &s, const velmoracore::ExportDataRequest &r, const velmoracore::StopToken &stop,
                                                          const std::function<bool()> &keep, const std::function<bool()> &unstoppable);
    std::shared_ptr<velmoracore::APIResponse> export_written(Slot &s, const velmoracore::ExportDataRequest &r,
                                                             const velmoracore::StopToken &stop, const velmoracore::WriteStop &write_stop,
                                                             const std::function<bool()> &unstoppable);
    std::shared_ptr<velmoracore::APIResponse> test_code(Slot &s, const velmoracore::TestCodeRequest &r, const velmoracore::StopToken &stop);
    std::shared_ptr<velmoracore::APIResponse> system_stat();
    // The same requests of a worksheet on the Dask engine (worker_dask.cpp).
    std::shared_ptr<velmoracore::APIResponse> dask_load(Slot &s, const velmoracore::ConnConfPtr &conf,
                                                        const velmoracore::EngConf &eng, const velmoracore::StopToken &stop);
    std::shared_ptr<velmoracore::APIResponse> dask_run_steps(Slot &s, const velmoracore::RunStepsRequest &r, const velmoracore::StopToken &stop,
                                                             const std::function<void(const QString &)> &say_when_stopped);
    std::shared_ptr<velmoracore::APIResponse> dask_export(Slot &s, const QString &path, const velmoracore::WriteStop *stop = nullptr);
    // The rows a model build of a Dask worksheet trains on, gathered from its cluster (its
    // re-sample drawn there); MemoryError past the worker's memory budget.
    velmoracore::DataFrame dask_training_rows(Slot &s, const velmoracore::ModelConfig &config);
    // A Dask worksheet's rows appended to a table partition by partition, in one transaction.
    std::shared_ptr<velmoracore::APIResponse> dask_export_table(Slot &s, const velmoracore::RelationalConnConf &conf,
                                                                const velmoracore::WriteStop *stop = nullptr);
    // Model and profile requests (worker_models.cpp); null for another kind.
    std::shared_ptr<velmoracore::APIResponse> model_request(Slot &s, const velmoracore::APIRecord &req);
    // The model's workbook: the worksheet's first rows with the model's prediction, and its description.
    std::shared_ptr<velmoracore::APIResponse> model_workbook(Slot &s, const velmoracore::ExportToXLModelRequest &req);
    // Model builds, registration, model details and search, on the worker's Python and its
    // MLflow file store (worker_model_builds.cpp, worker_model_store.cpp); null for another kind.
    std::shared_ptr<velmoracore::APIResponse> model_build_request(Slot &s, const velmoracore::APIRecord &req);
    std::shared_ptr<velmoracore::APIResponse> model_store_request(Slot &s, const velmoracore::APIRecord &req);
    // The tracking store a request names: its "mlruns" folder in home. Throws ValueError for
    // any address but the empty one or a "file:" one inside home.
    QString mlflow_store(const std::optional<QString> &tracking_uri) const;
    // The model folder an MLflow address or a configuration path names, confined to home.
    QString model_dir_of(const std::optional<QString> &tracking_uri, const std::optional<QString> &model_uri,
                         const std::optional<QString> &model_json_path) const;

    // File requests (worker_files.cpp).
    std::shared_ptr<velmoracore::APIResponse> preview(const velmoracore::PreviewRequest &r, const velmoracore::StopToken &stop = {});
    std::shared_ptr<velmoracore::APIResponse> list_storage(const velmoracore::GetObjectStorageMetaRequest &r);
    std::shared_ptr<velmoracore::APIResponse> create_folder(const velmoracore::CreateFolderRequest &r);
    std::shared_ptr<velmoracore::APIResponse> delete_keys(const velmoracore::DeleteKeysRequest &r);
    std::shared_ptr<velmoracore::APIResponse> file_status(const velmoracore::GetFileStatusRequest &r);
    // client: the connection it came on, which the transfer's first chunk makes its owner.
    std::shared_ptr<velmoracore::APIResponse> receive_chunk(const velmoracore::SendFileChunkRequest &r, const QByteArray &bytes,
                                                            const BodyFile *body = nullptr, qint64 client = 0);
    std::shared_ptr<velmoracore::APIResponse> send_chunk(const velmoracore::GetFileChunkRequest &r);
    std::shared_ptr<velmoracore::APIResponse> run_script(const velmoracore::RunScriptRequest &r);
    // Model upload and workflow deployment (worker_deploy.cpp); null for another kind.
    std::shared_ptr<velmoracore::APIResponse> deploy_request(const velmoracore::APIRecord &req);
    // A folder to deploy, confined to home and not home itself.
    QString deploy_folder(const QString &path) const;

    // A local-file configuration of a worker file, its path confined to home.
    velmoracore::ConnConfPtr to_local(const velmoracore::ConnConfPtr &conf) const;
    // The steps as they run here: every path their parameters name (a join's or a load's
    // source, a snippet, a model configuration) confined to home as a request's path is, a
    // file source read as the local file it resolves to. Throws the same refusal.
    velmoracore::StepList confined_steps(const velmoracore::StepList &steps) const;

    // Relational databases (worker_sql.cpp).
    std::shared_ptr<velmoracore::APIResponse> sql_preview(const velmoracore::RelationalConnConf &conf, std::int64_t rows);
    // The query's rows, sampled on the worker as the connection asks; extent, when given, says
    // what of the result they leave out, and warnings gets what the read noticed.
    velmoracore::DataFrame sql_frame(const velmoracore::RelationalConnConf &conf,
                                     velmoracore::SourceExtent *extent = nullptr, QStringList *warnings = nullptr);
    std::shared_ptr<velmoracore::APIResponse> sql_write(const velmoracore::DataFrame &df,
                                                        const velmoracore::RelationalConnConf &conf,
                                                        const velmoracore::WriteStop *stop = nullptr);
    // What a worksheet loads for a configuration: a query's rows (with what of the result they
    // leave out in extent and what the read noticed in warnings, when given), or a file in home.
    velmoracore::ConnConfPtr loadable(const velmoracore::ConnConfPtr &conf,
                                      std::optional<velmoracore::SourceExtent> *extent = nullptr,
                                      QStringList *warnings = nullptr);
    // The steps with each join's database query or S3 source read here, once per run, and
    // joined as the local Parquet file its rows were written to (in s.joined_sources). Throws
    // with the cause when a source cannot be read.
    velmoracore::StepList with_joined_sources_read(Slot &s, const velmoracore::StepList &steps);
    // One driver install script per extension kind under home's velmora/connectors.
    void write_connector_scripts() const;
    // S3 data (worker_s3.cpp): a key's or a folder of parts' preview, and the export of a
    // worksheet's data to a key.
    std::shared_ptr<velmoracore::APIResponse> s3_preview(const velmoracore::S3ConnConf &conf, const velmoracore::PreviewRequest &r,
                                                         const velmoracore::StopToken &stop);
    // One file between home and S3 (the file transfer tab's S3 transfers).
    std::shared_ptr<velmoracore::APIResponse> s3_file_transfer(const velmoracore::S3FileTransferRequest &r);
    // The folder of home that S3 transfers keep their files in, one sub-folder each. A folder
    // made in it is made under m_staging_mutex, and the folder is removed under the same lock
    // once the deletion of one of its sub-folders leaves it empty: a transfer that starts
    // meanwhile never finds its parent gone between two steps of making its own.
    QString staging_folder() const;
    void drop_staging_folder_if_empty(const QStringList &deleted);
    QMutex m_staging_mutex;
    // stop: asked as the key's temporary file is written; unstoppable: before the upload,
    // which nothing stops (false: the export was cancelled, and ends before it).
    velmoracore::OPResult export_to_s3(velmoracore::WorksheetManager &src, const velmoracore::S3ConnConf &out,
                                       const velmoracore::WriteStop *stop = nullptr, const std::function<bool()> &unstoppable = {});
    // The same with the file written by write(local path), its kind named by its suffix.
    velmoracore::OPResult export_to_s3(const velmoracore::S3ConnConf &out,
                                       const std::function<velmoracore::OPResult(const QString &)> &write,
                                       const std::function<bool()> &unstoppable = {});
    // Loads a request's source into wsm: a worker file, or an S3 key or folder of parts.
    // Throws with the cause when it cannot.
    // stop ends the read as cancelled; keep is asked once the rows are read, before wsm takes them.
    void load_source(velmoracore::WorksheetManager &wsm, const velmoracore::ConnConfPtr &conf,
                     const velmoracore::EngConf &eng, const velmoracore::StopToken &stop = {},
                     const std::function<bool()> &keep = {});

    HomePaths m_paths;
    struct LogLine {
        int worker_id = 0;
        QString text;
    };
    mutable QMutex m_log_mutex;
    std::deque<LogLine> m_log;
    qint64 m_log_dropped = 0;
    void log_request(const velmoracore::APIRecord &req, int worker_id, const velmoracore::APIResponse &resp);
    mutable QMutex m_slots_mutex;
    // Made with the service, on the main thread.
    std::unique_ptr<KnownServices> m_known_services;
    std::map<int, SlotPtr> m_slots;
    std::set<qint64> m_live_clients;
    // The requests being handled, by (client, request id): dropped is set once the request is
    // cancelled or its client leaves, which one still waiting for its worksheet then never
    // starts; finished (under m_requests_mutex) once its work is done or past the point where a
    // cancel stops it, so that a cancel says which.
    struct Tracked {
        std::shared_ptr<std::atomic<bool>> dropped;
        // Its work looks at dropped as it goes (not only its database reads).
        bool stoppable = false;
        QString kind;
        bool finished = false;
        // What a cancel that stops it answers, where its work says (else the kind's own text).
        QString stopped_says;
        // The worker process it names: ending that process stops it as a cancel does.
        int worker_id = -1;
    };
    QMutex m_requests_mutex;
    std::multimap<std::pair<qint64, qint64>, Tracked> m_requests;
    // The request whose flag this is keeps its result: false once it was cancelled, and from
    // then on a cancel finds it finished.
    bool keep_result(const std::atomic<bool> &dropped);
    // The request whose flag this is goes on to its end whatever comes (an upload): false once
    // it was cancelled, and from then on a cancel says it could not stop it.
    bool cannot_stop(const std::atomic<bool> &dropped);
    // What a cancel of the request whose flag this is answers once it stops it ("%1": its id).
    void say_when_stopped(const std::atomic<bool> &dropped, const QString &text);
    // What a Cancel of the named request of this client did, as its answer.
    std::shared_ptr<velmoracore::APIResponse> cancel(qint64 client, qint64 id);
    int m_next_id = 1;
    std::atomic<int> m_busy_answers_given{0};
    QMutex m_transfers_mutex;
    std::set<QString> m_abandoned_transfers; // guarded by m_transfers_mutex
    // The transfers under way, by id, as their first chunk declared them: every later chunk
    // must name the same file and size (guarded by m_transfers_mutex).
    struct TransferDecl {
        QString target;
        qint64 total_size = 0;
        qint64 written = 0;
        // The connection whose first chunk declared it: the id is its own while the transfer lasts.
        qint64 owner = 0;
        // The byte ranges received (start -> end), merged: a chunk that overlaps one is
        // another upload's under the same id, never written over this one's.
        std::map<qint64, qint64> received;
        // Keeps the part file recorded for the next start while the transfer lasts.
        std::shared_ptr<velmoracore::RecordedPart> record;
    };
    std::map<QString, TransferDecl> m_transfer_decls;
    // Ends a transfer: its part file goes, later chunks of it are refused.
    void end_transfer(const QString &transfer_id, const QString &part);

    // Folders being listed page by page: their sorted entry names, read once for the first
    // page and dropped with the last one (or when stale), so a level of n entries costs one
    // read of the folder, not one per page.
    struct Listing {
        QString dir;
        // Bytes, sorted as the local listing sorts them.
        std::shared_ptr<const std::vector<QByteArray>> names;
        qint64 used_msecs = 0;
        // Pages by index: the entries sent so far; the listing goes once every one was.
        std::vector<bool> sent;
        qsizetype sent_count = 0;
    };
    static constexpr int MAX_INDEXED_LISTINGS = 16;
    QMutex m_listings_mutex;
    // Pages asked for by starting_token, by folder.
    std::map<QString, Listing> m_listings;
    // Pages asked for by index (several at once), by listing id.
    std::map<QString, Listing> m_indexed_listings;
};

} // namespace velmora::worker
