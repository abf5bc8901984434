// Debian's TBB is not built with the thread checker, so the hand-over of a parallel loop's
// work to its caller happens inside the library where the checker cannot see it, and every
// loop would look racy (and run very slowly under the reports). Under the checker the loops
// run on their calling thread; what it then watches are the application's own threads.
#if defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>

namespace velmoracore {
namespace {
const tbb::global_control serial_loops(tbb::global_control::max_allowed_parallelism, 1);
} // namespace
} // namespace velmoracore
#endif
