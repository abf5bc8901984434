#include "support/glyph_loads.h"

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<long> g_loads{0};
using LoadGlyph = int (*)(void *, unsigned, int);
} // namespace

// Stands in for FreeType's own, which it calls: Qt's font engine reaches this one first, as
// the program's symbols come before its libraries'.
extern "C" __attribute__((visibility("default"))) int FT_Load_Glyph(void *face, unsigned glyph, int flags)
{
    static const auto real = reinterpret_cast<LoadGlyph>(dlsym(RTLD_NEXT, "FT_Load_Glyph"));
    g_loads.fetch_add(1, std::memory_order_relaxed);
    return real ? real(face, glyph, flags) : 1;
}

namespace velmora_test {

long glyph_loads() { return g_loads.load(std::memory_order_relaxed); }

} // namespace velmora_test
