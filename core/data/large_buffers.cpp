/*
 * Recycles large memory blocks between allocations. A request is rounded up to a size class and
 * served from the kept blocks if one matches exactly, otherwise from operator new. A released
 * block joins the keep, pushing out the oldest ones when the limit would be exceeded, and a
 * background thread frees what stays unused for KEEP_FOR. One mutex guards the list and its byte
 * count, and blocks are freed outside it.
 */
#include "core/data/large_buffers.h"

#include "core/data/data_frame.h"

#include "core/base/thread_stops.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto KEEP_FOR = std::chrono::seconds(5);

// Sizes are rounded up to eight classes per power of two, so a released block fits the next
// request of about its size (a column of the same length and type falls in the same class).
std::size_t size_class(std::size_t bytes) noexcept {
    // For 1100 bytes the step is 1024 / 8 = 128 and the rest 76, so the class is 1152.
    const std::size_t step = std::bit_floor(bytes) / 8;
    const std::size_t rest = bytes % step;
    if (rest == 0)
        return bytes;
    // Near the top of the range rounding up would wrap to a tiny size; the unrounded size is kept
    // instead.
    return bytes > std::size_t(-1) - step ? bytes : bytes + (step - rest);
}

std::size_t keep_limit() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // If sysconf fails the limit is 0, and released blocks are freed at once.
    std::size_t quarter = pages > 0 && page_size > 0 ? std::size_t(pages) * std::size_t(page_size) / 4 : 0;
    return std::min<std::size_t>(quarter, std::size_t(4) << 30);
}

struct Block {
    void *p;
    std::size_t bytes;
    Clock::time_point released;
};

class KeptBlocks {
public:
    void *take(std::size_t bytes) noexcept {
        std::lock_guard lock(mutex_);
        // Newest first: its pages are the likeliest still in the caches.
        for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
            if (it->bytes == bytes) {
                void *p = it->p;
                kept_ -= bytes;
                // A reverse iterator's base is one element further on, so next(it).base() points
                // at the block just found.
                blocks_.erase(std::next(it).base());
                return p;
            }
        }
        return nullptr;
    }

    void put(void *p, std::size_t bytes) noexcept {
        std::vector<Block> to_free;
        {
            std::lock_guard lock(mutex_);
            // A block over the whole limit would empty the keep and still not fit.
            if (bytes > limit_) {
                to_free.push_back({p, bytes, {}});
            } else {
                while (kept_ + bytes > limit_ && !blocks_.empty()) {
                    to_free.push_back(blocks_.front());
                    kept_ -= blocks_.front().bytes;
                    blocks_.erase(blocks_.begin());
                }
                try {
                    // Without the trimming thread (the program is ending) nothing is kept.
                    if (!start_trimmer_locked())
                        throw std::bad_alloc();
                    blocks_.push_back({p, bytes, Clock::now()});
                    // Counted after push_back, so a throw there leaves the total matching the
                    // list.
                    kept_ += bytes;
                } catch (...) {
                    to_free.push_back({p, bytes, {}});
                }
            }
        }
        for (const Block &b : to_free)
            ::operator delete(b.p);
    }

    void release_all() noexcept {
        std::vector<Block> to_free;
        {
            std::lock_guard lock(mutex_);
            to_free.swap(blocks_);
            kept_ = 0;
        }
        for (const Block &b : to_free)
            ::operator delete(b.p);
    }

    std::size_t kept() noexcept {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    // The caller holds mutex_. The thread starts with the first block to be kept.
    bool start_trimmer_locked() {
        if (!trimmer_started_) {
            if (!trimmer_.start([this] { trim_loop(); }))
                return false;
            trimmer_started_ = true;
        }
        return !stopping_;
    }

    void stop_trimmer() noexcept {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so the loop cannot miss the wake-up between testing the flag
            // and waiting.
            stopping_ = true;
        }
        cv_.notify_all();
    }

    void trim_loop() noexcept {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (blocks_.empty()) {
                // put() does not notify; a look each second still finds a new block before its
                // five seconds are up.
                cv_.wait_for(lock, std::chrono::seconds(1));
                continue;
            }
            // The front block is the oldest, so none falls due before it.
            const auto due = blocks_.front().released + KEEP_FOR;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            std::vector<Block> to_free;
            const auto now = Clock::now();
            auto it = blocks_.begin();
            while (it != blocks_.end() && it->released + KEEP_FOR <= now)
                ++it;
            to_free.assign(blocks_.begin(), it);
            blocks_.erase(blocks_.begin(), it);
            for (const Block &b : to_free)
                kept_ -= b.bytes;
            lock.unlock();
            for (const Block &b : to_free)
                ::operator delete(b.p);
            // The list may have changed while unlocked, so the loop starts again from its checks.
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Block> blocks_; // oldest first
    std::size_t kept_ = 0;
    const std::size_t limit_ = keep_limit();
    bool trimmer_started_ = false;
    bool stopping_ = false;
    // Stopped before main returns; the blocks still kept are left to the process's end.
    ThreadGroup trimmer_{"vm-buffer-trim", [this] { stop_trimmer(); }};
};

// Never destroyed: its blocks are handed out to the process's end.
KeptBlocks &kept_blocks() {
    static KeptBlocks *blocks = new KeptBlocks;
    return *blocks;
}

} // namespace

// A reused block still holds its former contents.
void *large_buffer_allocate(std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    if (void *p = kept_blocks().take(c))
        return p;
    try {
        return ::operator new(c);
    } catch (const std::bad_alloc &) {
        // Blocks of other sizes may be what stands in the way.
        if (kept_blocks().kept() == 0)
            throw;
        kept_blocks().release_all();
        return ::operator new(c);
    }
}

// Pass the size given at allocation: it yields the class under which the block is kept.
void large_buffer_release(void *p, std::size_t bytes) noexcept {
    if (p)
        kept_blocks().put(p, size_class(bytes));
}

void large_buffers_release_kept() noexcept { kept_blocks().release_all(); }

void give_back_after_refusal() noexcept {
    // Goes first, so that malloc_trim can also return the pages these blocks free.
    large_buffers_release_kept();
    ::malloc_trim(0);
}

std::size_t large_buffers_kept_bytes() noexcept { return kept_blocks().kept(); }

} // namespace velmoracore
