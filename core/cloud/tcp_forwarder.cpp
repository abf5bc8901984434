#include "core/cloud/tcp_forwarder.h"

#include "core/base/vmr_error.h"

#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace velmoracore {

// Lives on the forwarder's thread: the listener and every piped pair of sockets.
class TcpForwarderWorker : public QObject {
public:
    TcpForwarderWorker(QString host, int port) : m_host(std::move(host)), m_port(port) {}

    // On the forwarder's thread.
    int listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *in = m_server->nextPendingConnection())
                pipe(in);
        });
        return m_server->serverPort();
    }

private:
    void pipe(QTcpSocket *in)
    {
        in->setParent(this);
        auto *out = new QTcpSocket(this);
        // Bytes written before the remote side answers wait in the socket's buffer.
        connect(in, &QTcpSocket::readyRead, out, [in, out]() { out->write(in->readAll()); });
        connect(out, &QTcpSocket::readyRead, in, [in, out]() { in->write(out->readAll()); });
        connect(out, &QTcpSocket::connected, out, [in, out]() {
            if (in->bytesAvailable())
                out->write(in->readAll());
        });
        auto finish = [in = QPointer<QTcpSocket>(in), out = QPointer<QTcpSocket>(out)]() {
            if (in) {
                in->disconnectFromHost();
                in->deleteLater();
            }
            if (out) {
                out->disconnectFromHost();
                out->deleteLater();
            }
        };
        connect(in, &QTcpSocket::disconnected, this, finish);
        connect(out, &QTcpSocket::disconnected, this, finish);
        connect(out, &QTcpSocket::errorOccurred, this, finish);
        out->connectToHost(m_host, quint16(m_port));
    }

    const QString m_host;
    const int m_port;
    QTcpServer *m_server = nullptr;
};

TcpForwarder::TcpForwarder(QString remote_host, int remote_port) : m_thread(std::make_unique<QThread>())
{
    m_worker = new TcpForwarderWorker(remote_host.isEmpty() ? QStringLiteral("127.0.0.1") : remote_host, remote_port);
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    QMetaObject::invokeMethod(m_worker, [this]() { m_local_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
    if (m_local_port == 0) {
        close();
        throw ConnectionError(QStringLiteral("No loopback port for a tunnel"));
    }
}

TcpForwarder::~TcpForwarder()
{
    close();
}

void TcpForwarder::close()
{
    if (!m_thread || !m_thread->isRunning())
        return;
    m_thread->quit();
    m_thread->wait();
    m_worker = nullptr;
}

} // namespace velmoracore
