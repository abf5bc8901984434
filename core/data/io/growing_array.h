#pragma once

// An array of plain values that grows as a reader appends to it. Past a megabyte its storage is
// a mapping of its own, grown by the kernel in place (mremap) and unmapped when it goes: growth
// copies nothing and leaves no outgrown buffer behind, its room past its values is address
// space the process never touched, and what it held is given back to the system at once, not
// to the allocator (whose freed pages stay resident) nor to the keep of large buffers. A
// reader whose columns grow by doubling vectors peaked at 1.5 to 2.3 times its frame, by how
// their doublings and the buffers kept for reuse happened to fall.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmoracore {

// Mappings whose pages were given back, to be unmapped later in one go: an unmap stops every
// thread's page faults while it runs, so many threads that copy and unmap at once wait on each
// other; pages dropped in place (madvise) do not.
class LaterUnmaps {
public:
    LaterUnmaps() = default;
    LaterUnmaps(const LaterUnmaps &) = delete;
    LaterUnmaps &operator=(const LaterUnmaps &) = delete;
    ~LaterUnmaps() { unmap(); }
    void add(void *p, std::size_t bytes) {
        std::lock_guard lock(m_mutex);
        try {
            m_maps.emplace_back(p, bytes);
        } catch (...) {
            ::munmap(p, bytes); // no room to note it: now
        }
    }
    void unmap() noexcept {
        std::lock_guard lock(m_mutex);
        for (const auto &[p, bytes] : m_maps)
            ::munmap(p, bytes);
        m_maps.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<void *, std::size_t>> m_maps;
};

// From map_from bytes on (a megabyte by default) its storage is a mapping; below, the heap's.
template <class T, std::size_t map_from = (std::size_t(1) << 20)>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>, "a GrowingArray holds plain values");

public:
    using value_type = T;
    GrowingArray() = default;
    ~GrowingArray() { release(); }
    GrowingArray(const GrowingArray &) = delete;
    GrowingArray &operator=(const GrowingArray &) = delete;
    GrowingArray(GrowingArray &&o) noexcept { take(o); }
    GrowingArray &operator=(GrowingArray &&o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // What it holds of memory (or of the address space, past its values).
    std::size_t capacity() const { return cap_; }
    bool mapped() const { return mapped_; }
    // What of it is resident: a heap block whole, a mapping's pages its values reach.
    std::size_t resident_bytes() const {
        return mapped_ ? (n_ * sizeof(T) + PAGE - 1) / PAGE * PAGE : cap_ * sizeof(T);
    }
    T *data() { return p_; }
    const T *data() const { return p_; }
    T &operator[](std::size_t i) { return p_[i]; }
    const T &operator[](std::size_t i) const { return p_[i]; }
    T *begin() { return p_; }
    T *end() { return p_ + n_; }
    const T *begin() const { return p_; }
    const T *end() const { return p_ + n_; }

    void push_back(T v) {
        if (n_ == cap_)
            reserve(n_ + 1);
        p_[n_++] = v;
    }
    void append(const T *from, std::size_t count) {
        if (count == 0)
            return;
        reserve(n_ + count);
        std::memcpy(static_cast<void *>(p_ + n_), from, count * sizeof(T));
        n_ += count;
    }
    void assign(std::size_t count, T v) {
        n_ = 0;
        reserve(count);
        std::fill(p_, p_ + count, v);
        n_ = count;
    }
    // New values are not set.
    void resize(std::size_t count) {
        reserve(count);
        n_ = count;
    }
    // Its values from first on, each passed to put(const T *values, std::size_t count) in
    // stretches, each stretch's pages given back once it is put; then its storage goes (its
    // mapping unmapped by later, when given). So an array copied into a larger one never holds
    // its values twice over.
    template <class Put>
    void drain(Put &&put, std::size_t first = 0, LaterUnmaps *later = nullptr) {
        if (!mapped_) {
            if (first < n_)
                put(p_ + first, n_ - first);
            release();
            return;
        }
        constexpr std::size_t STRETCH = std::size_t(1) << 20; // a multiple of the page
        char *const base = reinterpret_cast<char *>(p_);
        std::size_t freed = 0; // bytes of the mapping dropped, from its start
        for (std::size_t at = first; at < n_;) {
            const std::size_t upto = std::min(n_, (freed + STRETCH) / sizeof(T) + 1);
            if (upto > at) {
                put(p_ + at, upto - at);
                at = upto;
            }
            // The whole pages below the values put go back (dropped, not unmapped: a drop lets
            // the other threads' page faults go on, an unmap stops them).
            const std::size_t done = at * sizeof(T) / PAGE * PAGE;
            if (done > freed && at < n_) {
                ::madvise(base + freed, done - freed, MADV_DONTNEED);
                freed = done;
            }
        }
        release(later);
    }
    // Gives its storage back (a mapping's pages at once, the mapping itself by later, when given).
    void release(LaterUnmaps *later = nullptr) noexcept {
        if (p_) {
            if (mapped_ && later) {
                ::madvise(p_, cap_ * sizeof(T), MADV_DONTNEED);
                later->add(p_, cap_ * sizeof(T));
            } else if (mapped_) {
                ::munmap(p_, cap_ * sizeof(T));
            } else {
                std::free(p_);
            }
        }
        p_ = nullptr;
        n_ = cap_ = 0;
        mapped_ = false;
    }
    void reserve(std::size_t want) {
        if (want <= cap_)
            return;
        // Doubling keeps appends amortised; a mapping grows fourfold, its room only address
        // space, since each remap stops the process's page faults while it runs.
        std::size_t cap = std::max<std::size_t>({want, cap_ * (mapped_ ? 4 : 2), 64 / sizeof(T) + 1});
        if (!mapped_ && cap * sizeof(T) >= MAP_FROM)
            cap = std::max(cap, FIRST_MAP / sizeof(T));
        if (cap > std::size_t(-1) / sizeof(T) / 2)
            throw std::bad_alloc();
        std::size_t bytes = cap * sizeof(T);
        if (bytes < MAP_FROM) {
            void *q = std::realloc(p_, bytes);
            if (!q)
                throw std::bad_alloc();
            p_ = static_cast<T *>(q);
            cap_ = cap;
            return;
        }
        const std::size_t mapped = (bytes + PAGE - 1) / PAGE * PAGE;
        void *q = MAP_FAILED;
        if (mapped_) {
            q = ::mremap(p_, cap_ * sizeof(T), mapped, MREMAP_MAYMOVE);
        } else {
            q = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (q != MAP_FAILED && p_) {
                std::memcpy(q, static_cast<const void *>(p_), n_ * sizeof(T));
                std::free(p_);
            }
        }
        if (q != MAP_FAILED) {
            p_ = static_cast<T *>(q);
            cap_ = mapped / sizeof(T);
            mapped_ = true;
            return;
        }
        // No mapping to be had: the heap's, or no room at all.
        void *h = mapped_ ? std::malloc(bytes) : std::realloc(p_, bytes);
        if (!h)
            throw std::bad_alloc();
        if (mapped_) {
            std::memcpy(h, static_cast<const void *>(p_), n_ * sizeof(T));
            ::munmap(p_, cap_ * sizeof(T));
            mapped_ = false;
        }
        p_ = static_cast<T *>(h);
        cap_ = cap;
    }

private:
    // Below it, the allocator's heap; from it on, a mapping. The heap keeps what an array
    // outgrew, a tenth of the values of parts of a megabyte; where the system has no mapping
    // to spare (its bound on their number), the array goes on in the heap.
    static constexpr std::size_t MAP_FROM = map_from;
    static constexpr std::size_t FIRST_MAP = std::max<std::size_t>(map_from * 2, std::size_t(1) << 20);
    static constexpr std::size_t PAGE = 4096;

    void take(GrowingArray &o) noexcept {
        p_ = std::exchange(o.p_, nullptr);
        n_ = std::exchange(o.n_, 0);
        cap_ = std::exchange(o.cap_, 0);
        mapped_ = std::exchange(o.mapped_, false);
    }

    T *p_ = nullptr;
    std::size_t n_ = 0, cap_ = 0;
    bool mapped_ = false;
};

} // namespace velmoracore
