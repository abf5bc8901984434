#pragma once

// Takes every thread a process limit leaves (up to `most`), each waiting until the holder goes,
// so that the next thread the code under test asks for cannot start.

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmoratest {

class ThreadsHeld {
public:
    explicit ThreadsHeld(int most = 64)
    {
        try {
            for (int i = 0; i < most; ++i)
                m_held.emplace_back([this] {
                    std::unique_lock lock(m_mutex);
                    m_cv.wait(lock, [this] { return m_end; });
                });
        } catch (const std::system_error &) {
        }
    }
    ~ThreadsHeld()
    {
        {
            std::lock_guard lock(m_mutex);
            m_end = true;
        }
        m_cv.notify_all();
        for (std::thread &h : m_held)
            h.join();
    }
    ThreadsHeld(const ThreadsHeld &) = delete;
    ThreadsHeld &operator=(const ThreadsHeld &) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_end = false;
    std::vector<std::thread> m_held;
};

} // namespace velmoratest
