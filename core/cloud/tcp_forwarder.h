#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QThread;

namespace velmoracore {

class TcpForwarderWorker;

// Where a forwarded connection goes when it is carried by an upgrade on a Cloud Worker's own
// port: the worker's address, its TLS (as its web socket has it), and the upgrade request
// (with the worker's token) written first. The connection carries the service's bytes once the
// worker answers 101; any other answer closes it.
struct UpgradeRoad {
    QString host;
    int port = 0;
    bool secure = false;
    // Checked against the worker's own CA, with the errors that check accepts; without it, a
    // secure road skips certificate checks only when skip_tls says so (an address the user typed).
    std::optional<QSslConfiguration> tls;
    std::function<bool(const QList<QSslError> &, const QSslCertificate &)> tls_errors_acceptable;
    bool skip_tls = false;
    QByteArray head;
};

// A request the local side sent through a tunnel (its head whole: a connection that carried
// none is no request) that ended without a byte of the service's answer, and why. The
// connection is closed, so the page hears of it as a network error, which the browser keeps to
// itself for a page's own scripts and calls.
struct UnansweredRequest {
    enum class Why {
        SILENT,        // the service took it and said nothing for limit_msecs
        ROAD_NOT_OPEN, // the road to the service did not open within limit_msecs
        REFUSED,       // the far end refused the connection (nothing listens) or the upgrade
        CLOSED,        // the far end closed a new connection that waited for its first answer
    };
    Why why = Why::SILENT;
    int limit_msecs = 0; // the limit that ended it; 0 when the far end ended it
    int local_port = 0;  // the tunnel's
    QByteArray request_line; // "GET /static/x.js HTTP/1.1", as far as the head's bound
    QByteArray tag;          // the request's REQUEST_TAG_HEADER, empty without one
};

// A loopback listener that forwards each connection to one remote address, on a thread of its
// own. The listening port is known once the constructor returns; close() (also run by the
// destructor) stops listening and drops the open connections.
class TcpForwarder {
public:
    // A connection whose road is not through within this (connected, and for an upgrade the
    // worker's 101 read) is closed, so the local side hears at once that nothing answers.
    static constexpr int ROAD_OPEN_LIMIT_MSECS = 30000;
    // A connection whose request the service took and left without a word this long is
    // closed, so the page hears that nothing answers instead of waiting without end. Each
    // request has the limit of its own, whatever the service answered before through this
    // tunnel; a connection the service upgraded (a web socket) is never cut.
    static constexpr int FIRST_ANSWER_LIMIT_MSECS = 150000;
    // How long a connection whose far end failed before it was through waits for the rest of
    // the request the local side is sending, so that the report names it (the bytes are on
    // their way on loopback); without its whole head by then it is closed unreported.
    static constexpr int REQUEST_ON_ITS_WAY_MSECS = 1000;
    struct Limits {
        int road_open_msecs = ROAD_OPEN_LIMIT_MSECS;
        int first_answer_msecs = FIRST_ANSWER_LIMIT_MSECS;
        int request_on_its_way_msecs = REQUEST_ON_ITS_WAY_MSECS;
    };

    // Throws ConnectionError when no loopback port can be bound. With secure, each connection
    // is TLS towards the remote address, the certificate checked against the system's CAs.
    TcpForwarder(QString remote_host, int remote_port, bool secure = false);
    TcpForwarder(QString remote_host, int remote_port, bool secure, Limits limits);
    // Each connection goes through an upgrade on the road.
    explicit TcpForwarder(UpgradeRoad road);
    TcpForwarder(UpgradeRoad road, Limits limits);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    int local_port() const { return m_local_port; }
    void close();

    // A header the local side may give its requests so that a report of one names it: the
    // browser tags the requests of each page with it.
    static constexpr const char *REQUEST_TAG_HEADER = "X-Velmora-Request";
    // Every tunnel tells the receiver of each request it ends without an answer. The handler
    // runs queued on the receiver's thread, never once the receiver is gone. Any thread.
    static void watch_unanswered(QObject *receiver, std::function<void(const UnansweredRequest &)> handler);

private:
    void start(UpgradeRoad road, Limits limits);
    std::unique_ptr<QThread> m_thread;
    TcpForwarderWorker *m_worker = nullptr;
    int m_local_port = 0;
};

} // namespace velmoracore
