#pragma once

#include "core/base/work_pool.h"
#include "core/cloud/api/wire.h"
#include "worker/frame_turns.h"
#include "worker/spool_file.h"
#include "worker/worker_service.h"
#include "worker/ws_frames.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <bitset>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace velmora::worker {

struct WorkerOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0; // 0: any free port
    QString home;
    QByteArray token;
    // Holds every answer this long (set only by the test fixture).
    int hold_answers_msecs = 0;
    // Each connection is told this often which of its requests the worker still runs or holds,
    // so that its client waits for them as long as they run; 0: never (a silent worker, for tests).
    int progress_interval_msecs = 5000;
    // A worker process no connected client names is freed after this long.
    int idle_worker_secs = 600;
    // TLS (PEM): with a certificate and key the worker serves only TLS; with a client CA it
    // also requires a client certificate signed by it, which then stands for the token.
    QByteArray tls_cert_pem;
    QByteArray tls_key_pem;
    QByteArray tls_client_ca_pem;
    bool serves_tls() const { return !tls_cert_pem.isEmpty() && !tls_key_pem.isEmpty(); }
    // The Dask engine's cluster: a scheduler's address, or empty for the worker's one local
    // cluster of dask_processes processes (0: one per core), started by the first Dask load
    // and shared by every worksheet.
    QString dask_scheduler;
    // Offers the bulk road (a second connection for file chunks and frames) to clients;
    // switched off only to test the clients of workers that lack it.
    bool bulk_road = true;
    // A request (a bulk frame, a web-socket message) under way that gets less than
    // MIN_FRAME_BYTES_PER_SEC over this long closes its connection.
    int bulk_frame_timeout_secs = 30;
    // A bulk connection with nothing under way (no frame coming, no answer owed or unsent) for
    // this long is closed; the client opens another when it next needs one.
    int bulk_idle_timeout_secs = 60;
    int dask_processes = 0;
    qint64 dask_block_bytes = qint64(32) << 20;
    // The scheduler's TLS files (CA, client certificate, key; PEM): all three or none.
    QString dask_tls_ca_file, dask_tls_cert_file, dask_tls_key_file;
    // Bytes of a Dask cluster's rows the worker takes into its own memory (0: half of the machine's).
    qint64 memory_budget_bytes = 0;
    // What the connections' buffers and the frames' encoders share in memory: a bounded number
    // of encoders (FRAME_MAKING_BYTES each, half of it at most) and, for each connection, a
    // socket buffer of at most CONNECTION_BUFFER_BYTES (less when many connections share the
    // rest). An answer past its connection's buffer waits on disk, never for room here.
    qint64 unsent_budget_bytes = qint64(256) << 20;
    // What the connections' spool files (answers and request bodies past their buffers) hold on
    // disk in all: past it the connection that holds most is closed.
    qint64 spool_budget_bytes = qint64(8) << 30;
    // Answers the peer takes from the socket (what the system sent and was acknowledged) slower
    // than MIN_FRAME_BYTES_PER_SEC over the last this long, while some wait for it the whole
    // time, close their connection, which frees what it held for the others.
    int send_timeout_secs = 30;
};

// Reads the launch settings file of an AWS launch (a JSON object with
// "launch_instance_settings": "srv.crt", "srv.key", "app_ca.crt", "dask_scheduler_address",
// "dask_tls_ca_file", "dask_tls_cert_file", "dask_tls_key_file"...)
// into the options.
// False with why when it cannot be read or lacks the certificate or key.
bool read_launch_settings(const QString &path, WorkerOptions &opts, QString &why);

// The worker's web-socket endpoint. A connection is upgraded only when its handshake carries
// the access token ("Authorization: Bearer <token>"); any other is answered 401 and closed.
class WorkerServer : public QObject {
public:
    // The largest message the worker takes; bytes past it travel in parts (chunks).
    static constexpr qint64 MAX_MESSAGE_BYTES = qint64(64) * 1024 * 1024;
    // What the service road holds each way for a side that does not read: past it the road stops
    // reading from the other side.
    static constexpr qint64 MAX_UNSENT_BYTES = qint64(32) * 1024 * 1024;
    // What a connection holds of its answers in memory at most (its socket's buffer): the rest
    // waits in files (a chunk's, or the connection's spools) and is read as the socket drains;
    // past it the connection's next requests wait unstarted (on disk past HELD_MEMORY_BYTES).
    static constexpr qint64 CONNECTION_BUFFER_BYTES = 1024 * 1024;
    // The least of it, when many connections share the budget.
    static constexpr qint64 MIN_CONNECTION_BUFFER_BYTES = 64 * 1024;
    // The room a connection's requests under way may take (a frame's encoding, answers being
    // made): past it, its next request waits unstarted until one is answered.
    static constexpr qint64 MAX_UNDER_WAY_BYTES = qint64(32) * 1024 * 1024;
    // What a connection reads ahead of its requests.
    static constexpr qint64 READ_BUFFER_BYTES = 64 * 1024;
    // What a connection holds in memory of the requests that wait for room (their records and
    // bodies); the later ones wait on disk.
    static constexpr qint64 HELD_MEMORY_BYTES = 64 * 1024;
    // A request body (a web-socket message, with its envelope) larger than this goes to a spool
    // file as it arrives; a smaller one is read into memory.
    static constexpr qint64 SPOOL_PAST_BYTES = CONNECTION_BUFFER_BYTES + 64 * 1024;
    // The room a frame takes while it is encoded (its wave of row groups and the part in hand).
    static constexpr qint64 FRAME_MAKING_BYTES = qint64(32) * 1024 * 1024;
    // The most requests that wait on a database, a build or code at once (a thread and,
    // for a read, a database connection each); one past it is refused with the reason.
    static constexpr int MAX_WAITING_REQUESTS = 512;
    // The slowest a request under way may arrive, measured over the frame time-out.
    static constexpr qint64 MIN_FRAME_BYTES_PER_SEC = 32 * 1024;

    explicit WorkerServer(WorkerOptions opts, QObject *parent = nullptr);
    ~WorkerServer() override;

    // Throws SystemError when the address cannot be bound.
    void listen();
    quint16 port() const;
    WorkerService &service() { return m_service; }
    // A part of a file an answer carries, read as the socket drains.
    struct FileRange;

private:
    void on_tcp_connection();
    void check_handshake(QTcpSocket *socket);
    // Takes an authenticated socket whose head (head_bytes long) asks for the bulk road.
    void start_bulk(QTcpSocket *socket, qsizetype head_bytes);
    // Takes an authenticated socket whose head asks for a known service and carries its bytes
    // to and from the service's loopback port.
    void start_service_road(QTcpSocket *socket, qsizetype head_bytes, const QString &svc_name);
    // Takes an authenticated socket whose head (head_bytes long) asks for a web socket.
    void start_web_socket(QTcpSocket *socket, qsizetype head_bytes, const QByteArray &key);
    // What both roads share once upgraded: the rate check of requests under way, the budget's
    // bookkeeping, the reading.
    struct Outbox;
    struct StreamGate;
    void start_connection(QTcpSocket *socket, const std::shared_ptr<Outbox> &box);
    // Where a connection's reader puts a body larger than its read buffer: the connection's spool.
    std::function<bool(const char *, qint64)> spill_to(Outbox *box);
    // Reads the requests the socket holds while the connection has room.
    void read_requests(QTcpSocket *socket);
    // spool: where the request's bytes (the whole message of a web socket) are when they came spooled.
    void on_bulk_frame(QTcpSocket *socket, const QJsonObject &envelope, const QByteArray &bytes, bool has_bytes,
                       const std::shared_ptr<SpoolFile> &spool);
    void on_ws_message(QTcpSocket *socket, int opcode, QByteArray payload, const std::shared_ptr<SpoolFile> &spool);
    // Answers a request the connection could not take (why) and closes it; the rest is never read.
    void refuse(QTcpSocket *socket, const QString &why);
    // A connection closed: the file transfers it left unfinished are given up.
    void on_connection_closed(QObject *conn);
    // conn: the web socket or the bulk road's socket the request came on, which the answer takes;
    // spool: where binary's bytes are, when they came spooled.
    void run(QObject *conn, const QJsonObject &envelope, const QByteArray &binary, const QString &parse_error = {},
             const std::shared_ptr<SpoolFile> &spool = {});
    // Runs a request on the pool; reserved: the answer's bytes counted as under way on conn.
    void start_request(QObject *conn, const QJsonObject &envelope, const QByteArray &binary, qint64 reserved,
                       const std::shared_ptr<SpoolFile> &spool = {});
    // A file chunk's answer (on a pool thread): its record, and the part of the file it carries.
    std::pair<std::shared_ptr<velmoracore::APIResponse>, std::shared_ptr<FileRange>>
    chunk_answer(const QJsonObject &record, int worker_id, qint64 client);
    // reserved: the bytes this answer held under way on its connection, freed once it is written;
    // streamed: its bytes went before it in parts; file: where its bytes are read from.
    // ends_request: false for a refusal of a request that reused the id of one under way,
    // which stays named.
    void reply(QObject *conn, qint64 request_id, const std::shared_ptr<velmoracore::APIResponse> &resp,
               qint64 reserved = 0, bool owed = false, bool streamed = false, const std::shared_ptr<FileRange> &file = {},
               bool ends_request = true);
    // Starts the held requests of every connection, in their order, while its answers leave room.
    void wake();
    // Answers a request that was cancelled while it was held, unstarted.
    void refuse_cancelled(QObject *conn, const QJsonObject &envelope);
    // Whether a connection's next chunk or frame may start: what it has not sent yet is under its
    // buffer, and nothing else of it is being made.
    bool room_for(const Outbox &box) const;
    // Whether a connection's next request of another kind waits unstarted: its own answers are
    // past its buffer, or its requests' room past its bound. Its reading never stops for it.
    bool past_bound(const Outbox &box) const;
    // Closes the connections whose answers wait unread past the send time-out.
    void check_send_timeouts();
    // Tells each connection which of its requests the worker still runs or holds.
    void send_progress();
    // Hands the encoders the frames waiting for one.
    void start_frames();
    // The socket buffer each connection gets now, from the budget's share and their count.
    void share_buffers();
    // Checks the spools' total on disk soon (once, however often asked).
    void spools_grew();
    // Closes the connections holding most on disk while the spools pass their bound.
    void check_spools();
    // Closes a connection whose answer cannot go on (why, for the log).
    void give_up(Outbox &box, const QString &why);

    WorkerOptions m_opts;
    WorkerService m_service;
    QTcpServer *m_tcp = nullptr;
    // Heartbeats, kills and state requests: answered at once however busy the main pool is.
    std::unique_ptr<velmoracore::WorkPool> m_quick_pool;
    // The requests' threads (one per core): short work only (new worker processes, files,
    // listings), so that no client's waiting holds them.
    std::unique_ptr<velmoracore::WorkPool> m_pool;
    // Requests that may wait on a database, a model build, a service or user code: a thread
    // each, made as they come and ended a while after, at most MAX_WAITING_REQUESTS at once.
    std::unique_ptr<velmoracore::WorkPool> m_wait_pool;
    int m_waiting_requests = 0;
    // The frames being made, a thread each, which write straight into spools and wait for no
    // peer; the encoders' turns they share a piece at a time, whose number bounds what frames
    // being made hold in memory.
    std::unique_ptr<velmoracore::WorkPool> m_stream_pool;
    int m_encoders = 1;
    std::shared_ptr<FrameTurns> m_turns;
    // Frames waiting for an encoder, in their order; the worksheets (worker ids) being encoded.
    struct WaitingFrame {
        // The connection it answers: dropped when that closes.
        QObject *conn = nullptr;
        qint64 request_id = -1;
        int worker_id = -1;
        // The room its answer holds in its connection's under_way.
        qint64 reserved = 0;
        bool small = false;
        std::function<void()> task;
        // Answers the frame with the reason when no encoder thread can start.
        std::function<void(const QString &)> refuse;
    };
    std::deque<WaitingFrame> m_frames_waiting;
    std::multiset<int> m_frame_worksheets;
    // Per worksheet (worker id), its requests on the waiting threads that will take it: a frame
    // waits in the queue for them, never in an encoder (which it would hold while they run).
    std::map<int, int> m_worksheet_waiters;
    int m_frames_running = 0;
    qint64 m_next_client = 1;
    // What a connection's socket holds at most now (share_buffers()).
    std::shared_ptr<std::atomic<qint64>> m_buffer_bytes;
    bool m_spool_check_due = false;
    // Gives the allocators' caches back to the system once the clients that left have no
    // request thread left (restarted by each leaving).
    QTimer *m_give_back = nullptr;
    // Per connection, the file transfers (node path, transfer id) whose last chunk has not come.
    std::map<QObject *, std::set<std::pair<QString, QString>>> m_open_transfers;
    // Per connection (web socket or bulk road): what its answers hold on the way to the peer.
    struct Outbox {
        QPointer<QTcpSocket> socket;
        // One of the two, by road.
        std::shared_ptr<ws::Reader> ws_reader;
        std::shared_ptr<velmoracore::wire::BulkReader> bulk_reader;
        // Room taken by the answers being made (a file chunk's size, a frame's bound, a small
        // answer's guess) and by the requests' own bytes until they are served.
        qint64 under_way = 0;
        // Its part taken by the requests' own bytes.
        qint64 serving_bytes = 0;
        // Its part held by frames that wait for an encoder or their worksheet, unstarted: they
        // take no memory yet.
        qint64 queued_frame_bytes = 0;
        // Requests run and not yet answered.
        int owed = 0;
        // The ids of its requests read and not yet answered, but those held on disk (held_ids):
        // the ones its cancels may name.
        std::set<qint64> open_ids;
        // The ids of the requests read and not yet answered (running, waiting for their
        // worksheet or an encoder, or held) whose client asked to hear of them ("progress" in
        // the request), which the progress records name.
        std::set<qint64> working;
        struct Held {
            QJsonObject envelope;
            qint64 answer_bytes = 0;
            // What it takes in memory (its compact text and its body).
            qint64 record_bytes = 0;
            // A cancel named it while it waited on disk.
            bool cancelled = false;
            // Its body: in memory, or (a large one) in a spool file of its own.
            QByteArray binary;
            std::shared_ptr<SpoolFile> body;
        };
        // Requests held until the connection's earlier answers went, in their order. They never
        // stop the reading (a cancel or a heartbeat behind them is read and acted on): past
        // HELD_MEMORY_BYTES of them the later ones wait in held_spool, behind those in memory.
        std::deque<Held> held;
        qint64 held_bytes = 0;
        std::shared_ptr<SpoolFile> held_spool;
        // Where the first one of the spool not yet taken back starts, and how many wait there.
        qint64 held_spool_at = 0;
        qint64 held_spooled = 0;
        // The next one, taken back from the spool to see whether it may start.
        std::optional<Held> held_next;
        // The ids cancelled of those in the spool (at most their number).
        std::set<qint64> held_cancelled;
        // The ids of those in the spool, in their order, and whether their client hears of them;
        // where the first not taken back starts, and how many of them ask for progress.
        std::shared_ptr<SpoolFile> held_ids;
        qint64 held_ids_at = 0;
        qint64 held_progress_spooled = 0;
        // What the ids on disk may be, kept in memory so that a new request's id is checked
        // against them without reading the spool: their least and greatest, and a fixed filter of
        // their bits (a set bit: one may be there; a clear one: none is). Cleared with the spool.
        qint64 held_ids_least = 0, held_ids_most = -1;
        std::bitset<8192> held_ids_seen;
        // Whether a request held on disk has that id.
        bool held_on_disk(qint64 id) const;
        // Names a request read and not answered, not held on disk, to cancels (and progress records).
        void name(qint64 id, bool progress);
        // Calls f(id, flags) for each held on disk, in order, while it says yes; false when they
        // cannot be read.
        template <class F>
        bool each_held_on_disk(F &&f) const;
        // Whether a cancel may name it: a request of this connection read and not answered.
        bool names(qint64 id) const;
        // How many of them are neither chunks nor frames (each of those waits behind the others).
        qint64 held_others = 0;
        bool has_held() const { return !held.empty() || held_next || held_spooled > 0; }
        // False when the spool cannot take it. body: where a spooled body is (its bytes from body_from).
        bool hold(const QJsonObject &envelope, qint64 answer_bytes, const QByteArray &binary = {},
                  const std::shared_ptr<SpoolFile> &body = {});
        // The next one in order, left in place; null when the spool cannot be read back.
        const Held *peek_held();
        // The next one in order; none when the spool cannot be read back.
        std::optional<Held> take_held();
        // Takes out the held request of that id (its envelope) when it is in memory; one that may
        // be on disk is marked, and taken back as cancelled.
        std::optional<QJsonObject> cancel_held(qint64 request_id);
        // What the socket handed to the system in all; since when answers have waited for the
        // peer without a break (0: none wait), and what the peer had taken at each check since,
        // each on the peer's clock: the time it had bytes to take (peer_msecs).
        qint64 handed_bytes = 0;
        qint64 waiting_since_msecs = 0;
        std::deque<std::pair<qint64, qint64>> taken;
        bool waiting = false;
        // The time the system held bytes for the peer, and the web socket's window held them
        // here for its reader's program.
        qint64 peer_msecs(qint64 now) const;
        qint64 window_held_msecs = 0, window_held_since = 0;
        void window_holds(bool holds);
        // The body of the request under way, as it arrives past the read buffer.
        std::shared_ptr<SpoolFile> spool;
        // The spooled bodies of requests being served.
        qint64 serving_spooled = 0;
        bool refused = false;
        // The last time the bulk connection received or sent anything (its idle time-out).
        qint64 last_active_msecs = 0;
        // The request under way: when its first byte came, and the bytes read since the last check.
        qint64 frame_started_msecs = 0;
        qint64 window_bytes = 0;
        // The bulk road's: where a streamed frame's parts wait for room.
        std::shared_ptr<StreamGate> gate;
        // What waits to be handed to the socket, which holds at most its buffer: pieces of files
        // (a chunk's file, or a spool), read as the socket drains, or the part of a frame its
        // encoder holds in hand while the peer takes it (data).
        struct Pending {
            std::shared_ptr<FileRange> file;
            std::shared_ptr<SpoolFile> spool;
            QByteArray data;
            // Offsets in the spool, the file's range or data.
            qint64 from = 0, to = 0;
            // The bytes of this request's answer, cut into part messages as they are handed to
            // the socket (-1: bytes already framed).
            qint64 part_of = -1;
            // The answer's whole size, told in a web socket's parts (-1: not known yet).
            qint64 total = -1;
            // Framed bytes: whether their last byte ends a message.
            bool ends = true;
            // Data: a part its encoder holds in hand (counted in its gate).
            bool in_hand = false;
        };
        std::deque<Pending> pending;
        // Where answers made in memory go past the socket's buffer; dropped once all of it went.
        std::shared_ptr<SpoolFile> answers_spool;
        QString spool_dir;
        // The socket's buffer (shared by the server, which sizes it).
        std::shared_ptr<const std::atomic<qint64>> buffer_bytes;
        // Told when a spool grew.
        std::function<void()> on_spooled;
        // The bytes of files pending still has to read and send (on disk, not in memory), and
        // their part in spools.
        qint64 file_pending = 0;
        qint64 spooled = 0;
        // The bytes of parts in hand not yet handed to the socket.
        qint64 parts_pending = 0;
        // Framed bytes; ends: their last one ends a message.
        void push(const QByteArray &bytes, bool ends = true);
        void push_range(const QByteArray &bytes, qsizetype from, qsizetype to, bool ends = true);
        // The bytes of request part_of's answer, which go as part messages; total: their whole
        // size when known.
        void push_file(const std::shared_ptr<FileRange> &file, qint64 from, qint64 to, qint64 part_of, qint64 total);
        void push_spool(const std::shared_ptr<SpoolFile> &spool, qint64 from, qint64 to, qint64 part_of, qint64 total = -1);
        // A frame's part in hand: sent from memory while its encoder waits for it to go.
        void push_part(const QByteArray &bytes, qint64 part_of);
        // Bytes in memory that go as part messages: kept in the spool until they go.
        void push_as_parts(const QByteArray &bytes, qint64 part_of);
        void add(Pending p);
        // A control answer (a record alone: a heartbeat's, a cancel's, a progress record, a pong):
        // it goes at the next end of a message, before what waits, and waits for no more than one
        // part message.
        void push_control(const QByteArray &message);
        // Writes to the socket, counting the bytes in written.
        void put(const char *data, qint64 n);
        void put(const QByteArray &bytes) { put(bytes.constData(), bytes.size()); }
        // The web socket's pings: its peer's web socket layer answers each when its program reads
        // it, so what the program has read is known (read_to, in the bytes written), and at most
        // read_window past it is written. A control answer then waits behind no more of the
        // peer's receive buffer than that. A peer that answers none (pings_off) is not held.
        struct Ping {
            qint64 seq = 0, at = 0, sent_msecs = 0;
            // What the program had read when it went.
            qint64 read_then = 0;
        };
        std::deque<Ping> pings;
        qint64 written = 0;
        qint64 next_ping_seq = 1;
        qint64 read_to = 0;
        qint64 last_ping_at = 0;
        qint64 read_window = 0;
        bool pongs_heard = false;
        bool pings_off = false;
        // The least wait for a ping's answer (-1: none yet).
        qint64 link_msecs = -1;
        // The window held a send back since the last answer.
        bool held_by_window = false;
        // How long a first ping waits for its answer before the peer is taken for one that
        // answers none, and what starts that wait.
        qint64 pong_wait_msecs = 30000;
        std::function<void(qint64 msecs)> start_pong_wait;
        // What may still be written past what the reader has read.
        qint64 read_room() const;
        // The largest answer that goes whole in its record's message.
        qint64 whole_bytes() const;
        // Writes a ping between two messages when the bytes past the last one call for it.
        void ping_if_due();
        // An answer to a ping (its payload): moves read_to and sizes the window. False for one
        // the worker did not ask.
        bool heard_pong(const QByteArray &payload);
        // A first ping left unanswered for pong_wait_msecs: the peer answers none.
        bool pong_overdue() const;
        // Control answers waiting for the current message to end, and their bytes.
        std::deque<QByteArray> control;
        qint64 control_bytes = 0;
        // The bytes handed to the socket stopped inside a framed message.
        bool mid_message = false;
        // The bytes of one part message, and what the socket's queue holds at most before the next
        // goes: what the peer takes in a short while, measured as the system takes the bytes (its
        // unsent queue is kept as short, TCP_NOTSENT_LOWAT), so a control answer waits behind
        // little whatever the peer's pace, and a fast peer is never held back.
        qint64 piece = 0;
        // The system's bound on its unsent bytes, as last set.
        qint64 lowat = 0;
        // The measure of the pace under way: since when bytes wait (0: none do) and what the system
        // had taken of the socket's queue then; the earlier whiles of it and what was taken in them.
        qint64 sample_msecs = 0, sample_handed = 0;
        qint64 busy_msecs = 0, busy_handed = 0;
        qint64 piece_bytes() const;
        // Measures the pace while bytes wait for the peer, and sets the piece and the system's bound.
        void note_rate();
        // Nothing waits, in the socket either: the measure pauses (an idle while says nothing of the pace).
        void rate_idle();
        // Its parts in hand still unsent go to the spool: their peer is slow.
        void spill_parts();
        void drop_pending();
        // Hands the socket what waits while it holds less than its buffer.
        void flush();
        // Closes the connection: what it was sending cannot go on.
        void fail();
        qint64 buffer() const { return buffer_bytes ? buffer_bytes->load() : CONNECTION_BUFFER_BYTES; }
        // Bytes of the answers in memory that the socket has not handed on yet.
        qint64 unsent() const;
        // And those still to be read from files.
        qint64 waiting_bytes() const { return unsent() + file_pending; }
        // What it holds on disk: answers not sent, bodies arriving or served.
        qint64 on_disk() const
        {
            qint64 bodies = held_next && held_next->body ? held_next->body->size() : 0;
            for (const Held &h : held) // a few: each counts HELD_FILE_BYTES of HELD_MEMORY_BYTES
                bodies += h.body ? h.body->size() : 0;
            return spooled + serving_spooled + (spool ? spool->size() : 0) + (held_spool ? held_spool->size() - held_spool_at : 0) +
                   (held_ids ? held_ids->size() - held_ids_at : 0) + bodies;
        }
        bool in_frame() const;
    };
    std::map<QObject *, std::shared_ptr<Outbox>> m_outboxes;
};

} // namespace velmora::worker
