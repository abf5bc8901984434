#include "core/os/os_helper.h"

#include <atomic>

namespace velmoracore {

namespace {
// -1: no override; 0/1: the pinned answer.
std::atomic<int> g_is_linux_override{-1};
} // namespace

bool OSHelper::is_linux()
{
    const int pinned = g_is_linux_override.load();
    if (pinned >= 0)
        return pinned == 1;
#if defined(Q_OS_LINUX) || defined(__linux__)
    return true;
#else
    return false;
#endif
}

void OSHelper::set_is_linux_override(std::optional<bool> answer)
{
    g_is_linux_override.store(answer ? (*answer ? 1 : 0) : -1);
}

} // namespace velmoracore
