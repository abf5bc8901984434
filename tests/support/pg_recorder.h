#pragma once

// A PostgreSQL server as far as the password, on a loopback address: it refuses encryption,
// asks for the password in clear text, records every byte it receives, then refuses the login.
// It serves one connection at a time on a thread of its own (the test's thread may wait on a
// road that connects to it).
//
//   velmoratest::PgRecorder fake;
//   QVERIFY(fake.listen("127.0.0.2", 0));
//   ... connect to 127.0.0.2:fake.port() ...
//   QVERIFY(!fake.received().contains("the password"));

#include <QByteArray>
#include <QMutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace velmoratest {

class PgRecorder {
public:
    ~PgRecorder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listen(const char *address, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0)
            return false;
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
        return true;
    }
    int port() const { return m_port; }
    QByteArray received() const
    {
        QMutexLocker lock(&m_mutex);
        return m_bytes;
    }
    int logins() const { return m_logins; }

private:
    // Exactly n bytes, recorded; false when the peer went or took too long.
    bool read_exact(int fd, char *out, int n)
    {
        int got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return false;
            const ssize_t r = ::recv(fd, out + got, size_t(n - got), 0);
            if (r <= 0)
                return false;
            {
                QMutexLocker lock(&m_mutex);
                m_bytes.append(out + got, int(r));
            }
            got += int(r);
        }
        return true;
    }
    static quint32 be32(const char *p) { return ntohl(*reinterpret_cast<const quint32 *>(p)); }
    static void send_all(int fd, const QByteArray &b) { (void)!::send(fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL); }
    void talk(int fd)
    {
        char head[8];
        for (;;) {
            if (!read_exact(fd, head, 4))
                return;
            const quint32 len = be32(head);
            if (len < 8 || len > 10000)
                return;
            QByteArray body(int(len - 4), '\0');
            if (!read_exact(fd, body.data(), body.size()))
                return;
            const quint32 code = be32(body.constData());
            if (code == 80877103 || code == 80877104) { // SSLRequest, GSSENCRequest
                send_all(fd, QByteArray("N"));
                continue;
            }
            break;
        }
        ++m_logins;
        send_all(fd, QByteArray::fromHex("520000000800000003")); // AuthenticationCleartextPassword
        if (read_exact(fd, head, 5)) {
            const quint32 len = be32(head + 1);
            if (len >= 4 && len < 10000) {
                QByteArray body(int(len - 4), '\0');
                read_exact(fd, body.data(), body.size());
            }
        }
        QByteArray err("SFATAL");
        err.append('\0').append("C28P01").append('\0').append("Mrecorded").append('\0').append('\0');
        QByteArray msg("E");
        const quint32 n = htonl(quint32(err.size() + 4));
        msg.append(reinterpret_cast<const char *>(&n), 4).append(err);
        send_all(fd, msg);
    }
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            talk(fd);
            ::close(fd);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_logins{0};
    std::thread m_thread;
    mutable QMutex m_mutex;
    QByteArray m_bytes;
};

} // namespace velmoratest
