#include "worker/tcp_busy.h"

// The system's own structure: the C library's copy of it stops before the busy time.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace velmora::worker {

std::optional<qint64> tcp_busy_msecs(qintptr fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_busy_time) + sizeof info.tcpi_busy_time)
        return std::nullopt;
    return qint64(info.tcpi_busy_time / 1000);
}

} // namespace velmora::worker
