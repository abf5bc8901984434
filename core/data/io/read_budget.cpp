#include "core/data/io/read_budget.h"

#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"

#include <QFile>
#include <QLocale>
#include <QMutex>

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace velmoracore {

namespace {

std::atomic<std::int64_t> g_budget{0};

QMutex g_free_source_mutex;
std::function<std::int64_t()> g_free_source;

std::int64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return std::int64_t(8) << 30;
    return std::int64_t(pages) * std::int64_t(page_size);
}

std::int64_t machine_free_memory() {
    QFile f(QStringLiteral("/proc/meminfo"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("MemAvailable:"))
                return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    // No figure: nothing is refused for want of one.
    return physical_memory();
}

QString megabytes(std::int64_t bytes) {
    return QLocale(QLocale::English).toString(qint64((bytes + (1 << 19)) >> 20));
}

std::int64_t default_budget() {
    const int percent = std::clamp(core_conf_glbl().general__reader_memory_percent.value(), 1, 100);
    return std::int64_t(double(physical_memory()) * double(percent) / 100.0);
}

} // namespace

static thread_local std::int64_t t_cap = 0; // 0: none
static thread_local std::int64_t t_cap_free = -1; // what was free when t_cap was taken

std::int64_t reader_memory_budget() {
    const std::int64_t v = g_budget.load();
    const std::int64_t budget = v > 0 ? v : default_budget();
    return t_cap > 0 ? std::min(budget, t_cap) : budget;
}

ScopedReadBudget::ScopedReadBudget(std::int64_t bytes, std::int64_t free_bytes) : m_before(t_cap), m_before_free(t_cap_free) {
    const std::int64_t cap = std::max<std::int64_t>(bytes, 1);
    if (m_before <= 0 || cap < m_before) {
        t_cap = cap;
        t_cap_free = free_bytes;
    }
}

ScopedReadBudget::~ScopedReadBudget() {
    t_cap = m_before;
    t_cap_free = m_before_free;
}

ReadBudget current_read_budget() {
    ReadBudget b;
    b.bytes = reader_memory_budget();
    const std::int64_t v = g_budget.load();
    const std::int64_t setting = v > 0 ? v : default_budget();
    if (t_cap > 0 && t_cap < setting)
        b.free = t_cap_free;
    return b;
}

QString ReadBudget::beyond() const {
    if (free >= 0)
        return QStringLiteral(", and this machine has %1 MB free, of which %2 MB are kept for the system and the application")
            .arg(megabytes(free), megabytes(std::max<std::int64_t>(free - bytes, 0)));
    return QStringLiteral(", more than the %1 MB a read may take (general/reader_memory_percent of this machine's memory)")
        .arg(bytes / 1000000);
}

void set_reader_memory_budget(std::int64_t bytes) { g_budget.store(bytes); }

std::int64_t free_memory_bytes() {
    {
        QMutexLocker lock(&g_free_source_mutex);
        if (g_free_source)
            return g_free_source();
    }
    return machine_free_memory();
}

void set_free_memory_source(std::function<std::int64_t()> source) {
    QMutexLocker lock(&g_free_source_mutex);
    g_free_source = std::move(source);
}

std::int64_t free_memory_margin() {
    // A tenth of the machine, within 256 MB and 2 GB: room for the system, the grid and a step.
    return std::clamp<std::int64_t>(physical_memory() / 10, std::int64_t(256) << 20, std::int64_t(2) << 30);
}

std::int64_t free_memory_margin_for(std::int64_t needed) {
    return std::min(std::max<std::int64_t>(needed, 0) / 4, free_memory_margin());
}

std::int64_t readable_memory(std::int64_t free) {
    // The inverse of need + share <= free: a quarter's share up to four margins, the whole
    // margin beyond.
    const std::int64_t margin = free_memory_margin();
    free = std::max<std::int64_t>(free, 0);
    return free >= 5 * margin ? free - margin : free / 5 * 4 + free % 5 * 4 / 5;
}

namespace {

void check_against(const QString &what, std::int64_t needed, std::int64_t free) {
    const std::int64_t margin = free_memory_margin_for(needed);
    if (needed <= free - margin)
        return;
    throw MemoryError(QStringLiteral("Not enough memory to read %1: it needs about %2 MB, and this machine has %3 MB "
                                     "free, of which %4 MB are kept for the system and the application. Close other "
                                     "worksheets or programs, or load only part of its rows. Nothing was read.")
                          .arg(what, megabytes(needed), megabytes(std::max<std::int64_t>(free, 0)), megabytes(margin)));
}

} // namespace

void check_free_memory_for_read(const QString &what, std::int64_t needed, std::int64_t held) {
    check_against(what, needed, free_memory_bytes() + std::max<std::int64_t>(held, 0));
}

void ReadMemoryWatch::start(std::int64_t estimate, std::int64_t own_size) const {
    need(std::min(std::max<std::int64_t>(estimate, 0), std::max<std::int64_t>(own_size, 0)));
}

void ReadMemoryWatch::need(std::int64_t needed, std::int64_t held) const {
    held = std::max<std::int64_t>(held, 0);
    const std::int64_t now = free_memory_bytes() + held;
    std::int64_t free = now;
    {
        // What was free when the read began bounds it, and so does what is free now with what
        // it holds (other programs may take memory meanwhile).
        QMutexLocker lock(&m_mutex);
        if (!m_start_free)
            m_start_free = now;
        free = std::min(*m_start_free, now);
    }
    check_against(m_what, needed, free);
}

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
