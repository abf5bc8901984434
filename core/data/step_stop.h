#pragma once

// A step's stop request as the engine's passes look at it. The passes report the rows they
// have done; the request is asked once every kPollRows rows over all threads, and at the
// phases' ends. Once it is true it is not asked again: every later look throws StepStopped,
// which ends a TBB loop's other chunks as well (TBB cancels the loop's group on a throw).

#include "core/base/vmr_error.h"
#include "core/data/code/python_runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace velmoracore {

// Thrown by a pass that saw its stop; run_step answers it as a stopped step.
class StepStopped : public VMRError {
public:
    StepStopped() : VMRError(QStringLiteral("The step was stopped"), QStringLiteral("StepStopped")) {}
};

class StepStop {
public:
    // Rows between two looks at the request: a few tens of microseconds of a pass's work.
    static constexpr std::int64_t kPollRows = 65536;

    StepStop() = default; // never stops, costs nothing
    explicit StepStop(StopToken token);

    // At a phase's end: asks the request now.
    void check() const;
    // Inside a pass, from any thread: done rows were handled since this thread's last report.
    void rows(std::int64_t done) const
    {
        if (!m_state)
            return;
        if (m_state->stopped.load(std::memory_order_relaxed))
            throw StepStopped();
        if (m_state->since.fetch_add(done, std::memory_order_relaxed) + done >= kPollRows)
            ask();
    }
    // The same for a pass that cannot throw where it is (threads that wait on each other): true
    // once stopped, and the pass ends on its own terms.
    bool passed(std::int64_t done) const
    {
        try {
            rows(done);
            return false;
        } catch (const StepStopped &) {
            return true;
        }
    }
    // A loop of short runs (a lane's share of each block) counts its rows here and reports them
    // once they make a share of kPollRows: the shared count is written once per share rather
    // than once per run, from every thread at once.
    class Tally {
    public:
        explicit Tally(const StepStop &stop) : m_stop(stop) {}
        void rows(std::int64_t done)
        {
            if ((m_rows += done) >= kPollRows / 4) {
                const std::int64_t r = m_rows;
                m_rows = 0;
                m_stop.rows(r);
            }
        }

    private:
        const StepStop &m_stop;
        std::int64_t m_rows = 0;
    };
    // A serial pass over [begin, end) in blocks of kPollRows rows, with a look before each:
    // for (const auto [b, e] : stop.blocks(begin, end)). The rows' loop stays the caller's own,
    // its running values in registers.
    struct Block {
        std::int64_t begin, end;
    };
    class Blocks {
    public:
        class It {
        public:
            It(const StepStop &stop, std::int64_t at, std::int64_t end) : m_stop(&stop), m_at(at), m_end(end) {}
            Block operator*() const
            {
                const Block b{m_at, std::min(m_end, m_at + kPollRows)};
                m_stop->rows(b.end - b.begin);
                return b;
            }
            It &operator++()
            {
                m_at += kPollRows;
                return *this;
            }
            bool operator!=(const It &o) const { return m_at < o.m_at; }

        private:
            const StepStop *m_stop;
            std::int64_t m_at, m_end;
        };
        Blocks(const StepStop &stop, std::int64_t begin, std::int64_t end) : m_stop(stop), m_begin(begin), m_end(end) {}
        It begin() const { return It(m_stop, m_begin, m_end); }
        It end() const { return It(m_stop, std::max(m_begin, m_end), m_end); }

    private:
        const StepStop &m_stop;
        std::int64_t m_begin, m_end;
    };
    Blocks blocks(std::int64_t begin, std::int64_t end) const { return Blocks(*this, begin, end); }
    Blocks blocks(std::int64_t n) const { return Blocks(*this, 0, n); }
    bool stopped() const { return m_state && m_state->stopped.load(std::memory_order_relaxed); }
    // A request is given (the default stop has none).
    bool active() const { return m_state != nullptr; }

    // For a pass that reports no rows (tbb::parallel_sort's comparisons): while it lives, a
    // thread beside the pass asks the request every few milliseconds, its first look done before
    // the constructor returns, and calls on_stop once it is true (a task group's cancel, which
    // ends the pass's tasks at their next start). Without a request, or when no thread can
    // start, it does nothing.
    class Watch {
    public:
        Watch(const StepStop &stop, std::function<void()> on_stop);
        ~Watch();
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

    private:
        const StepStop &m_stop;
        std::function<void()> m_on_stop;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_looked = false, m_done = false;
        std::thread m_thread;
    };

private:
    void ask() const;
    struct State {
        StopToken token;
        std::mutex asking; // the request is asked by one thread at a time
        std::atomic<bool> stopped{false};
        std::atomic<std::int64_t> since{0};
    };
    std::shared_ptr<State> m_state;
};

// What a pass tells the user beside its step's result, where pandas' answer would differ or
// a value cannot be what it should (a sum that wrapped past 2^64): added once to the warnings
// of the step that runs on this thread; nothing outside a step.
void tell_step(const QString &warning);
// While it lives, tell_step on this thread adds to *to (null: nowhere).
class StepTold {
public:
    explicit StepTold(QStringList *to);
    ~StepTold();
    StepTold(const StepTold &) = delete;
    StepTold &operator=(const StepTold &) = delete;

private:
    QStringList *m_before;
};

// A stopped step's large containers are freed on a thread beside it: freeing a hash table of
// millions of nodes took up to a second, which the stopped answer waited for. Declared after
// the container it guards; when the scope ends with the stop seen, the container's contents
// go to that thread (and the allocator's free pages back to the system after them), on any
// other end (success, a refusal, no memory) they are freed where they are, as before.
class FreedAside {
public:
    virtual ~FreedAside() = default;
};
// Frees held on the thread beside the steps (here when it cannot start).
void free_aside(std::unique_ptr<FreedAside> held) noexcept;
// Containers handed to free_aside and not freed yet.
int freeing_aside() noexcept;
// For tests: called on the freeing thread before each free (empty: none).
void set_free_aside_hook(std::function<void()> before_free);

template <class T>
class FreeAsideOnStop {
public:
    FreeAsideOnStop(const StepStop &stop, T &held) : m_stop(stop), m_held(held) {}
    ~FreeAsideOnStop()
    {
        if (!m_stop.stopped())
            return;
        struct Held : FreedAside {
            explicit Held(T &&t) : value(std::move(t)) {}
            T value;
        };
        std::unique_ptr<FreedAside> held;
        try {
            held = std::make_unique<Held>(std::move(m_held));
        } catch (...) {
            return; // freed here
        }
        free_aside(std::move(held));
    }
    FreeAsideOnStop(const FreeAsideOnStop &) = delete;
    FreeAsideOnStop &operator=(const FreeAsideOnStop &) = delete;

private:
    const StepStop &m_stop;
    T &m_held;
};

} // namespace velmoracore
