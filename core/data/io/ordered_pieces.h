/*
 * Runs a three-stage TBB pipeline inside a task arena: a serial stage numbers the pieces and takes
 * a buffer for each, a parallel stage formats into it, and a serial in-order stage passes the text
 * to the sink and gives the buffer back. The token count bounds the pieces under way, so a slow
 * sink holds back the formatting instead of letting finished text pile up.
 */
#pragma once

#include "core/data/io/thread_arena.h"

#include <tbb/concurrent_queue.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmoracore {

// Formats pieces 0..pieces-1 in parallel (format(index, out) fills out) and hands each
// to sink in order, reusing a small pool of buffers, so memory stays small and the sink
// (a file) works while later pieces are formatted. threads <= 0 means all cores.
template <class Format, class Sink>
void format_pieces_in_order(std::int64_t pieces, int threads, Format &&format, Sink &&sink)
{
    if (pieces <= 0)
        return;
    if (threads <= 0)
        threads = int(std::max(1u, std::thread::hardware_concurrency()));
    // Three buffers a thread: 8 threads give 24 tokens and 24 buffers, so at most 24 pieces are
    // between the first stage and the last.
    const std::size_t tokens = std::size_t(threads) * 3;
    std::vector<std::string> pool(tokens);
    tbb::concurrent_queue<std::string *> free_bufs;
    for (auto &b : pool)
        free_bufs.push(&b);
    struct Piece {
        std::int64_t index = 0;
        std::string *buf = nullptr;
    };
    std::int64_t next = 0;
    tbb::task_arena &arena = thread_arena(threads);
    arena.execute([&] {
        tbb::parallel_pipeline(
            tokens,
            tbb::make_filter<void, Piece>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control &fc) -> Piece {
                                              if (next >= pieces) {
                                                  fc.stop();
                                                  return {};
                                              }
                                              Piece p;
                                              p.index = next++;
                                              // A piece under way holds one token and one buffer,
                                              // and there are as many of each. The last stage
                                              // pushes its buffer before its token is free again,
                                              // so this loop does not wait for long.
                                              while (!free_bufs.try_pop(p.buf)) {
                                              }
                                              return p;
                                          }) &
                tbb::make_filter<Piece, Piece>(tbb::filter_mode::parallel,
                                               [&](Piece p) {
                                                   p.buf->clear();
                                                   format(p.index, *p.buf);
                                                   return p;
                                               }) &
                tbb::make_filter<Piece, void>(tbb::filter_mode::serial_in_order, [&](Piece p) {
                    sink(*p.buf);
                    // From here on the buffer may be refilled for a later piece, so sink must be
                    // done with the text when it returns.
                    free_bufs.push(p.buf);
                }));
    });
}

} // namespace velmoracore
