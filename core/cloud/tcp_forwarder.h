#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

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
    struct Limits {
        int road_open_msecs = ROAD_OPEN_LIMIT_MSECS;
        int first_answer_msecs = FIRST_ANSWER_LIMIT_MSECS;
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

private:
    void start(UpgradeRoad road, Limits limits);
    std::unique_ptr<QThread> m_thread;
    TcpForwarderWorker *m_worker = nullptr;
    int m_local_port = 0;
};

} // namespace velmoracore
