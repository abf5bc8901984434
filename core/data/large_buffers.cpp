#include "core/data/data_frame.h"

#include <new>

namespace velmoracore {

void *large_buffer_allocate(std::size_t bytes) { return ::operator new(bytes); }

void large_buffer_release(void *p, std::size_t bytes) noexcept { ::operator delete(p, bytes); }

} // namespace velmoracore
