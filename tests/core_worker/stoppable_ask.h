#pragma once

// A request asked on a thread of its own, as the application's tasks ask: its wait ends when
// the test sets stop. outcome is "answered", "stopped" or the error's text once ended is true.

#include "core/base/vmr_error.h"
#include "core/cloud/api/webs_client.h"

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

namespace velmoratest {

struct StoppableAsk {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    QString outcome;

    // ask(should_stop) sends the request and waits for its answer.
    explicit StoppableAsk(std::function<void(const std::function<bool()> &)> ask)
        : m_thread([this, ask = std::move(ask)] {
              try {
                  ask([this] { return stop.load(); });
                  outcome = QStringLiteral("answered");
              } catch (const velmoracore::RequestStoppedError &) {
                  outcome = QStringLiteral("stopped");
              } catch (const velmoracore::VMRError &e) {
                  outcome = e.message();
              }
              ended = true;
          })
    {
    }
    ~StoppableAsk()
    {
        stop = true;
        m_thread.join();
    }
    StoppableAsk(const StoppableAsk &) = delete;
    StoppableAsk &operator=(const StoppableAsk &) = delete;

private:
    std::thread m_thread;
};

} // namespace velmoratest
