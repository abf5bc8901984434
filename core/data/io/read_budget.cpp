#include "core/data/io/read_budget.h"

#include "core/base/core_conf.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace velmoracore {

namespace {

std::atomic<std::int64_t> g_budget{0};

std::int64_t default_budget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return std::int64_t(8) << 30;
    const int percent = std::clamp(core_conf_glbl().general__reader_memory_percent.value(), 1, 100);
    return std::int64_t(double(pages) * double(page_size) * double(percent) / 100.0);
}

} // namespace

std::int64_t reader_memory_budget() {
    const std::int64_t v = g_budget.load();
    return v > 0 ? v : default_budget();
}

void set_reader_memory_budget(std::int64_t bytes) { g_budget.store(bytes); }

QString name_in_message(const QString &name) {
    constexpr qsizetype MAX_CHARS = 80;
    if (name.size() <= MAX_CHARS)
        return name;
    qsizetype cut = MAX_CHARS - 1;
    if (name.at(cut - 1).isHighSurrogate())
        --cut; // never half a character
    return name.left(cut) + QChar(0x2026);
}

} // namespace velmoracore
