#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace velmora::worker {

// The encoders' turns, shared by every frame being made: a frame encodes a piece (a wave of row
// groups) while it holds one, and at the end of a piece gives it to a frame that has had fewer
// pieces (the first come among equals). A frame that comes waits at most one piece of each frame
// that holds a turn, however large they are, and a small frame is done in its first turn.
// A frame that waits holds no encoded bytes, so memory stays that of the turns.
class FrameTurns {
public:
    explicit FrameTurns(int turns) : m_free(turns) {}

    struct Frame {
        std::int64_t pieces = 0;
        std::int64_t seq = 0;
        bool granted = false;
    };

    // Waits for a turn for a new frame.
    void begin(Frame &f)
    {
        std::unique_lock lock(m_mutex);
        f.seq = m_next_seq++;
        f.pieces = 0;
        if (m_free > 0 && m_waiting.empty()) {
            --m_free;
            f.granted = true;
            return;
        }
        wait_for_turn(f, lock);
    }
    // At the end of a piece: whether another frame goes first (then the encoder gives its turn).
    bool piece_done(Frame &f)
    {
        std::lock_guard lock(m_mutex);
        ++f.pieces;
        return !m_waiting.empty() && m_waiting.begin()->first < std::make_pair(f.pieces, f.seq);
    }
    // Gives the turn to the frame that goes first, and waits for the next one.
    void give(Frame &f)
    {
        std::unique_lock lock(m_mutex);
        if (m_waiting.empty() || !(m_waiting.begin()->first < std::make_pair(f.pieces, f.seq)))
            return;
        hand_on();
        wait_for_turn(f, lock);
    }
    // The frame is made (or failed): its turn goes on.
    void end(Frame &f)
    {
        std::lock_guard lock(m_mutex);
        if (!f.granted)
            return;
        f.granted = false;
        hand_on();
    }

private:
    using Key = std::pair<std::int64_t, std::int64_t>;
    // With the lock held: the turn of the one giving it goes to the first waiting, or is free.
    void hand_on()
    {
        if (m_waiting.empty()) {
            ++m_free;
            return;
        }
        auto first = m_waiting.begin();
        first->second->granted = true;
        m_waiting.erase(first);
        m_cv.notify_all();
    }
    void wait_for_turn(Frame &f, std::unique_lock<std::mutex> &lock)
    {
        f.granted = false;
        m_waiting.emplace(Key{f.pieces, f.seq}, &f);
        m_cv.wait(lock, [&] { return f.granted; });
    }

    struct ByKey {
        bool operator()(const std::pair<Key, Frame *> &a, const std::pair<Key, Frame *> &b) const { return a.first < b.first; }
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_free;
    std::int64_t m_next_seq = 0;
    std::set<std::pair<Key, Frame *>, ByKey> m_waiting;
};

} // namespace velmora::worker
