#pragma once

#include <QString>

#include <memory>

class QThread;

namespace velmoracore {

class TcpForwarderWorker;

// A loopback listener that forwards each connection to one remote address, on a thread of its
// own. The listening port is known once the constructor returns; close() (also run by the
// destructor) stops listening and drops the open connections.
class TcpForwarder {
public:
    // Throws ConnectionError when no loopback port can be bound.
    TcpForwarder(QString remote_host, int remote_port);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    int local_port() const { return m_local_port; }
    void close();

private:
    std::unique_ptr<QThread> m_thread;
    TcpForwarderWorker *m_worker = nullptr;
    int m_local_port = 0;
};

} // namespace velmoracore
