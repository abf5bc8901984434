#pragma once

#include "core/base/records_fwd.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace velmoracore {

// The connection to a Cloud Worker failed or broke (is_webs_error recognises it).
class WebSocketError : public VMRError {
public:
    explicit WebSocketError(const QString &message, bool bad_status = false)
        : VMRError(message, QStringLiteral("WebSocketError")), bad_status(bad_status)
    {
    }
    // The worker refused the handshake (a wrong or stale token).
    bool bad_status = false;
};

// A request given up because its caller asked to stop waiting (the answer is dropped).
class RequestStoppedError : public VMRError {
public:
    explicit RequestStoppedError(const QString &message) : VMRError(message, QStringLiteral("RequestStoppedError")) {}
};

// Polled while a request waits; true ends the wait with RequestStoppedError.
using StopCheck = std::function<bool()>;

class WebsSocketHost;

// A web-socket connection to one worker process on a Cloud Worker. The socket lives on the
// client's own thread; send() may be called from any number of other threads at once: each
// request carries an id and each caller gets the answer with its own id.
class WebsClient {
public:
    explicit WebsClient(CloudNodePtr node);
    ~WebsClient();
    WebsClient(const WebsClient &) = delete;
    WebsClient &operator=(const WebsClient &) = delete;

    CloudNodePtr node;
    // The worker process on the Cloud Worker that serves this client (-1 before one exists).
    std::atomic<int> worker_id{-1};
    // The worker process's identifier, set with worker_id.
    QString worker_uuid;
    // How long a request waits with neither its answer nor a sign from the worker that it still
    // works on it (the worker names what it runs or holds every few seconds): a load, a query,
    // a step, a build or code waits as long as it runs there. 0: the process's silence limit.
    std::atomic<int> timeout_msecs{0};
    // The silence limit of every client that sets none of its own: two minutes, or what limit
    // gives, asked as each silence of a wait begins (a test's: until shortly before its own limit).
    static constexpr int SILENCE_LIMIT_MSECS = 120000;
    static void set_silence_limit(std::function<int()> limit);

    struct Answer {
        QJsonObject record;
        QByteArray binary;  // a view into storage when the answer carried bytes
        QByteArray storage;
    };

    // Opens the connection (blocking; never on the client's own thread). Throws WebSocketError.
    void connect_(int timeout_msecs = 30000);

    // Told once per Cloud Worker (its record's uuid, else its address), on the connecting
    // thread, when a connection to it skips certificate checks; the application shows it.
    static inline const QString TLS_CHECKS_OFF_TEXT = QStringLiteral("Certificate checks are switched off for this Cloud Worker.");
    static void set_tls_checks_off_notice(std::function<void(const QString &text, const QString &worker_name)> notice);
    bool is_connected() const;
    // Opens the bulk road beside the connection (blocking; after connect_, to a worker that
    // offers it): a second connection, authenticated as the first, that then carries the
    // requests and answers with bytes (file chunks, frames). Throws WebSocketError (or
    // TimeoutError) when it cannot be opened; the client then keeps its web socket for everything.
    void open_bulk_road(int timeout_msecs = 10000);
    // True while requests with bytes go by the bulk road.
    bool uses_bulk_road() const;
    // Sends the request and waits for its answer. Throws WebSocketError when the connection
    // fails or breaks and TimeoutError when the worker stays silent about it for timeout_msecs
    // (the silence limit, timeout_msecs above when unset) or, when total_msecs is set, no answer
    // comes within it; the client stays usable. should_stop, when given, is polled while waiting
    // (RequestStoppedError once it is true). A wait given up either way tells the worker to
    // cancel the request, which ends a database read it runs and drops it if it still waits.
    Answer send(const APIRequest &request, std::optional<int> timeout_msecs = std::nullopt,
                const StopCheck &should_stop = {}, std::optional<int> total_msecs = std::nullopt);
    void close();

private:
    // Opens the bulk road again after the worker closed it as idle; the web socket carries the
    // transfers when it cannot be opened.
    void reopen_bulk_road();

    std::unique_ptr<QThread> m_thread;
    WebsSocketHost *m_host = nullptr; // lives on m_thread
    std::mutex m_bulk_open_mutex;
};

using WebsClientPtr = std::shared_ptr<WebsClient>;

struct UpgradeRoad;
// The road of an upgrade to path on the worker's own port (the service road of wire.h), with
// the web socket's token and TLS. Throws WebSocketError as connect_ does for an address whose
// certificate checks cannot be switched off.
UpgradeRoad worker_upgrade_road(const CloudNode &node, const QByteArray &path, const QByteArray &protocol);

} // namespace velmoracore
