#pragma once

#include "app/job_base/vmr_thread.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

// A task that runs until the test releases it; a cooperative one also ends when asked to stop.
class GateThread : public velmora::VMRThread {
    Q_OBJECT
public:
    explicit GateThread(QObject *owner, bool verbose = false)
        : VMRThread(owner, QStringLiteral("ok"), QStringLiteral("failed"), verbose)
    {
    }
    ~GateThread() override { ++destroyed; }

    void purge_payload() override { ++purged; }

    std::atomic<bool> release{false};
    int purged = 0;
    static inline int destroyed = 0;

protected:
    void _run() override
    {
        while (!release.load()) {
            if (isInterruptionRequested())
                return;
            QThread::msleep(1);
        }
    }
};

// A task that heeds no stop and reaches no cancellation point until the test releases it, as
// a long stage of work that checks for a stop only between its parts.
class HeldThread : public velmora::VMRThread {
    Q_OBJECT
public:
    explicit HeldThread(QObject *owner) : VMRThread(owner, std::nullopt, std::nullopt, false) {}

    std::atomic<bool> release{false};

protected:
    void _run() override
    {
        while (!release.load())
            std::this_thread::yield();
    }
};
