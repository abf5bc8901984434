#pragma once

#include "worker/worker_service.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

class QTcpServer;
class QThreadPool;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace velmora::worker {

struct WorkerOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0; // 0: any free port
    QString home;
    QByteArray token;
    // Holds every answer this long (set only by the test fixture).
    int hold_answers_msecs = 0;
    // A worker process no connected client names is freed after this long.
    int idle_worker_secs = 600;
    // TLS (PEM): with a certificate and key the worker serves only TLS; with a client CA it
    // also requires a client certificate signed by it, which then stands for the token.
    QByteArray tls_cert_pem;
    QByteArray tls_key_pem;
    QByteArray tls_client_ca_pem;
    bool serves_tls() const { return !tls_cert_pem.isEmpty() && !tls_key_pem.isEmpty(); }
    // The Dask engine's cluster: a scheduler's address, or empty for a local cluster of
    // dask_processes processes (0: one per core) started per worksheet.
    QString dask_scheduler;
    // Offers the bulk road (a second connection for file chunks and frames) to clients;
    // switched off only to test the clients of workers that lack it.
    bool bulk_road = true;
    // A bulk frame that gets no bytes for this long closes its connection.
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
    // What one connection holds for a peer that does not read: past it the service road stops
    // reading from the service, and file chunk and frame answers wait until the peer drains them.
    static constexpr qint64 MAX_UNSENT_BYTES = qint64(32) * 1024 * 1024;

    explicit WorkerServer(WorkerOptions opts, QObject *parent = nullptr);
    ~WorkerServer() override;

    // Throws SystemError when the address cannot be bound.
    void listen();
    quint16 port() const;
    WorkerService &service() { return m_service; }

private:
    void on_tcp_connection();
    void check_handshake(QTcpSocket *socket);
    // Takes an authenticated socket whose head (head_bytes long) asks for the bulk road.
    void start_bulk(QTcpSocket *socket, qsizetype head_bytes);
    // Takes an authenticated socket whose head asks for a known service and carries its bytes
    // to and from the service's loopback port.
    void start_service_road(QTcpSocket *socket, qsizetype head_bytes, const QString &svc_name);
    void on_bulk_frame(QTcpSocket *socket, const QJsonObject &envelope, const QByteArray &bytes, bool has_bytes);
    // A connection closed: the file transfers it left unfinished are given up.
    void on_connection_closed(QObject *conn);
    void on_ws_connection();
    void on_text(QWebSocket *ws, const QString &text);
    void on_binary(QWebSocket *ws, const QByteArray &data);
    // Counts a message's frames as they come; refuses one past MAX_MESSAGE_BYTES before it is whole.
    void on_frame(QWebSocket *ws, qsizetype bytes, bool is_last);
    // conn: the web socket or the bulk road's socket the request came on, which the answer takes.
    void run(QObject *conn, const QJsonObject &envelope, const QByteArray &binary, const QString &parse_error = {});
    // Runs a request on the pool; reserved: the answer's bytes counted as under way on conn.
    void start_request(QObject *conn, const QJsonObject &envelope, const QByteArray &binary, qint64 reserved);
    // reserved: the bytes this answer held under way on its connection, freed once it is written.
    void reply(QObject *conn, qint64 request_id, const std::shared_ptr<velmoracore::APIResponse> &resp,
               qint64 reserved = 0, bool owed = false);
    // Starts the held requests of a connection while it has room for their answers.
    void drain(QObject *conn);

    WorkerOptions m_opts;
    WorkerService m_service;
    QTcpServer *m_tcp = nullptr;
    QWebSocketServer *m_ws = nullptr;
    // Heartbeats, kills and state requests: answered at once however busy the main pool is.
    std::unique_ptr<QThreadPool> m_quick_pool;
    qint64 m_next_client = 1;
    // Per connection, the file transfers (node path, transfer id) whose last chunk has not come.
    std::map<QObject *, std::set<std::pair<QString, QString>>> m_open_transfers;
    struct StreamGate;
    // Per connection (web socket or bulk road): what its answers hold on the way to the peer.
    struct Outbox {
        // The socket the answers are written to (the web socket's own connection), or the web socket.
        QPointer<QTcpSocket> socket;
        QPointer<QWebSocket> web_socket;
        // Room taken by the answers with bytes being made (file chunks, frames) and not yet
        // handed to the socket.
        qint64 under_way = 0;
        // Requests run and not yet answered.
        int owed = 0;
        struct Held {
            QJsonObject envelope;
            QByteArray binary;
            qint64 answer_bytes = 0;
        };
        // Chunk and frame requests held until the connection has room for their answers, in their order.
        std::deque<Held> held;
        // The last time the bulk connection received or sent anything (its idle time-out).
        qint64 last_active_msecs = 0;
        // The bulk road's: where a streamed frame's parts wait for room.
        std::shared_ptr<StreamGate> gate;
        // Bytes written to the connection that the peer has not taken yet.
        qint64 unsent() const;
    };
    std::map<QObject *, std::shared_ptr<Outbox>> m_outboxes;
};

} // namespace velmora::worker
