#pragma once

#include <cstddef>

namespace velmoracore {

// Column-sized blocks released by one step are kept for a few seconds, so the next step's
// columns reuse pages already mapped instead of fresh ones the kernel must zero (at 10M rows
// that zeroing was a third of a join). The blocks kept are bounded by a quarter of the
// machine's memory (at most 4 GB) and returned to the system once unused for a few seconds.

// Returns every kept block to the system now.
void large_buffers_release_kept() noexcept;
// What a refused or stopped read took goes back to the system before it is told: the blocks its
// columns left in the keep (which would stay a few seconds more) and the allocator's free pages.
void give_back_after_refusal() noexcept;
// Bytes kept for reuse at this moment.
std::size_t large_buffers_kept_bytes() noexcept;

} // namespace velmoracore
