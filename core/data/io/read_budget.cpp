#include "core/data/io/read_budget.h"

#include "core/base/core_conf.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"

#include <QFile>
#include <QLocale>
#include <QMutex>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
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
    const std::int64_t available = proc_bytes(QStringLiteral("/proc/meminfo"), "MemAvailable");
    // No figure: nothing is refused for want of one.
    return available >= 0 ? available : physical_memory();
}

// A figure of this process's /proc status ("VmSize"), in bytes; -1 when it has none.
std::int64_t status_bytes(const char *key) { return proc_bytes(QStringLiteral("/proc/self/status"), key); }


std::int64_t default_budget() {
    const int percent = std::clamp(core_conf_glbl().general__reader_memory_percent.value(), 1, 100);
    return std::int64_t(double(physical_memory()) * double(percent) / 100.0);
}

} // namespace

// A figure in kB of a /proc file of "Key: value kB" lines, in bytes; -1 when it has none.
std::int64_t proc_bytes(const QString &path, const char *key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray k = QByteArray(key) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(k))
            return line.mid(k.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}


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

QString megabytes(std::int64_t bytes) {
    return QLocale(QLocale::English).toString(qint64((bytes + (1 << 19)) >> 20));
}

ReadBudget current_read_budget() {
    ReadBudget b;
    b.bytes = reader_memory_budget();
    const std::int64_t v = g_budget.load();
    const std::int64_t setting = v > 0 ? v : default_budget();
    if (t_cap > 0 && t_cap < setting)
        b.free = t_cap_free;
    // What the process may still map bounds the read as well as what the machine has free.
    if (const std::int64_t room = address_space_room(); room >= 0 && readable_memory(room) < b.bytes) {
        b.bytes = std::max<std::int64_t>(readable_memory(room), 1);
        b.free = room;
        b.address_limit = address_space_limit();
    }
    return b;
}

QString ReadBudget::beyond() const {
    // The room a read may take, rounded down: the need before it, more than the room, reads so.
    const QString room = QLocale(QLocale::English).toString(qint64(std::max<std::int64_t>(bytes, 0) >> 20));
    if (address_limit >= 0)
        return QStringLiteral(", more than the %1 MB that %2 leaves it beside the %3 MB kept for the application")
            .arg(room, address_limit_words(address_limit), megabytes(std::max<std::int64_t>(free - bytes, 0)));
    if (free >= 0)
        return QStringLiteral(", more than the %1 MB left for it: this machine has %2 MB free, of which %3 MB are kept for "
                              "the system and the application")
            .arg(room, megabytes(free), megabytes(std::max<std::int64_t>(free - bytes, 0)));
    return QStringLiteral(", more than the %1 MB a read may take (general/reader_memory_percent of this machine's memory)")
        .arg(megabytes(bytes));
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

std::int64_t address_space_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return -1;
    return std::int64_t(std::min<rlim_t>(lim.rlim_cur, rlim_t(INT64_MAX)));
}

std::int64_t address_space_room() {
    const std::int64_t limit = address_space_limit();
    if (limit < 0)
        return -1;
    const std::int64_t mapped = status_bytes("VmSize");
    return std::max<std::int64_t>(limit - std::max<std::int64_t>(mapped, 0), 0);
}

QString address_limit_words(std::int64_t limit) {
    const double gb = double(limit) / double(std::int64_t(1) << 30);
    const bool whole = std::abs(gb - std::round(gb)) < 0.05;
    return QStringLiteral("the process's address-space limit of %1 GB")
        .arg(QLocale(QLocale::English).toString(gb, 'f', whole ? 0 : 1));
}

namespace {
thread_local std::int64_t t_read_need = -1;
thread_local std::int64_t t_read_mapped = 0;
} // namespace

ScopedReadNeed::ScopedReadNeed(std::int64_t bytes, std::int64_t mapped)
    : m_before(t_read_need), m_before_mapped(t_read_mapped) {
    t_read_need = bytes;
    t_read_mapped = std::max<std::int64_t>(mapped, 0);
}
ScopedReadNeed::~ScopedReadNeed() {
    t_read_need = m_before;
    t_read_mapped = m_before_mapped;
}
std::int64_t ScopedReadNeed::current() { return t_read_need; }

QString stating_need(const QString &refusal, std::int64_t need, const QString &what) {
    const QString prefix = QStringLiteral("Not enough memory to read %1: ").arg(what);
    const std::int64_t limit = address_space_limit();
    // A reader's refusal in its own words (a workbook's part that inflates past what its read
    // may take) states what it met, not what the read takes: the need goes before it.
    if (need >= 0 && !refusal.startsWith(prefix) && !refusal.contains(QLatin1String("it needs about")))
        return prefix + QStringLiteral("it needs about %1 MB%2. ")
                            .arg(megabytes(need + (limit >= 0 ? t_read_mapped : 0)),
                                 limit >= 0 ? QStringLiteral(" under ") + address_limit_words(limit) : QString()) +
               refusal;
    // A reader's own refusal states its need, but not the map an address-space limit counts
    // beside it; the words of a failed allocation state none.
    if (need < 0 || !refusal.startsWith(prefix) || refusal.contains(QLatin1String("it needs about")) ||
        (!refusal.startsWith(prefix + QLatin1String("an allocation of the read failed")) && address_space_limit() < 0))
        return refusal;
    const std::int64_t mapped = address_space_limit() >= 0 ? t_read_mapped : 0;
    return prefix + QStringLiteral("it needs about %1 MB, and ").arg(megabytes(need + mapped)) + refusal.mid(prefix.size());
}

QString out_of_memory_message(const QString &what, const QString &fallback) {
    const std::int64_t limit = address_space_limit();
    const std::int64_t need = t_read_need < 0 ? -1 : t_read_need + (limit >= 0 ? t_read_mapped : 0);
    // The need stated is at least what the read held when it failed: what it took is back.
    const QString needs = need >= 0 ? QStringLiteral("it needs about %1 MB, and ").arg(megabytes(need)) : QString();
    if (limit < 0) {
        if (need < 0)
            return fallback;
        return QStringLiteral("Not enough memory to read %1: %2an allocation of the read failed with %3 MB free on this "
                              "machine. Close other worksheets or programs, or load only part of its rows. Nothing was read.")
            .arg(what, needs, megabytes(free_memory_bytes()));
    }
    return QStringLiteral("Not enough memory to read %1: %2an allocation of the read failed under %3 (this machine has "
                          "%4 MB free). Raise that limit, close other worksheets, or load only part of its rows. Nothing "
                          "was read.")
        .arg(what, needs, address_limit_words(limit), megabytes(free_memory_bytes()));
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

// free: what the machine has free for the read; room: what the process's address-space limit
// leaves it (-1: no limit). The tighter of the two refuses, in its own words, which state the
// whole read's need (whole, when the read foresees more than needed; never less than needed).
// mapped: what the read maps of its file, which the address-space limit counts (and the
// machine's free memory does not: its pages are the file's); mapped_ahead: the part of it not
// mapped yet, which the room does not show.
void check_against(const QString &what, std::int64_t needed, std::int64_t free, std::int64_t room, std::int64_t whole = 0,
                   std::int64_t mapped = 0, std::int64_t mapped_ahead = 0) {
    const std::int64_t margin = free_memory_margin_for(needed);
    const bool by_limit = room >= 0 && room < free;
    const std::int64_t left = (by_limit ? room : free) - margin;
    if (needed + (by_limit ? mapped_ahead : 0) <= left)
        return;
    // The need stated is what the read takes of what refused it: of the machine's free memory,
    // its own memory at its peak (the pages of the file it maps are the file's, which the free
    // figure counts as free whether it maps them or not); of an address-space limit, that and
    // the map. The room named is what is left for the read beside the margin, less than that
    // need: a need is stated rounded and the room rounded down, so the one is more than the
    // other in its words too.
    const std::int64_t stated = std::max(needed, whole) + (by_limit ? mapped : 0);
    const std::int64_t mb = std::int64_t(1) << 20;
    const auto figure = [](std::int64_t m) { return QLocale(QLocale::English).toString(qint64(m)); };
    const std::int64_t room_mb = std::max<std::int64_t>(left, 0) / mb;
    const std::int64_t need_mb = std::max((stated + mb / 2) / mb, room_mb + 1);
    if (by_limit)
        throw MemoryError(QStringLiteral("Not enough memory to read %1: it needs about %2 MB, more than the %3 MB that %4 "
                                         "leaves it beside the %5 MB kept for the application (this machine has %6 MB "
                                         "free). Raise that limit, close other worksheets, or load only part of its rows. "
                                         "Nothing was read.")
                              .arg(what, figure(need_mb), figure(room_mb), address_limit_words(address_space_limit()),
                                   megabytes(margin), megabytes(std::max<std::int64_t>(free, 0))));
    throw MemoryError(QStringLiteral("Not enough memory to read %1: it needs about %2 MB, more than the %3 MB left for it: "
                                     "this machine has %4 MB free, of which %5 MB are kept for the system and the "
                                     "application. Close other worksheets or programs, or load only part of its rows. "
                                     "Nothing was read.")
                          .arg(what, figure(need_mb), figure(room_mb), megabytes(std::max<std::int64_t>(free, 0)),
                               megabytes(margin)));
}

// The room of the address-space limit with what the read holds of it already; -1: no limit.
std::int64_t room_with(std::int64_t held) {
    const std::int64_t room = address_space_room();
    return room < 0 ? -1 : room + held;
}

} // namespace

void check_free_memory_for_read(const QString &what, std::int64_t needed, std::int64_t held) {
    held = std::max<std::int64_t>(held, 0);
    check_against(what, needed, free_memory_bytes() + held, room_with(held));
}

void ReadMemoryWatch::start(std::int64_t estimate, std::int64_t own_size) const {
    // The smaller decides; a refusal states what the sample promises when that is more.
    estimate = std::max<std::int64_t>(estimate, 0);
    {
        QMutexLocker lock(&m_mutex);
        m_expected = estimate;
    }
    need(std::min(estimate, std::max<std::int64_t>(own_size, 0)), 0, estimate);
}

void ReadMemoryWatch::hold(std::int64_t bytes) const {
    QMutexLocker lock(&m_mutex);
    m_kept = std::max<std::int64_t>(m_kept + bytes, 0);
}

void ReadMemoryWatch::need(std::int64_t needed, std::int64_t held, std::int64_t whole) const {
    {
        QMutexLocker lock(&m_mutex);
        needed += m_kept;
        held = std::max<std::int64_t>(held, 0) + m_kept;
        if (whole > 0)
            whole += m_kept;
    }
    held = std::max<std::int64_t>(held, 0);
    const std::int64_t now = free_memory_bytes() + held;
    const std::int64_t room_now = room_with(held);
    std::int64_t free = now, room = room_now, mapped = 0, mapped_ahead = 0;
    {
        // What was free when the read began bounds it, and so does what is free now with what
        // it holds (other programs may take memory meanwhile).
        QMutexLocker lock(&m_mutex);
        mapped = m_mapped;
        if (!m_start_free) {
            m_start_free = now;
            m_start_room = room_now;
            mapped_ahead = m_mapped; // the first check comes before the map
        }
        free = std::min(*m_start_free, now);
        if (room >= 0 && m_start_room >= 0)
            room = std::min(m_start_room, room_now);
        whole = std::max(whole, m_expected);
    }
    check_against(m_what, needed, free, room, whole, mapped, mapped_ahead);
}

QString name_in_message(const QString &name) {
    constexpr qsizetype MAX_CHARS = 80;
    if (name.size() <= MAX_CHARS)
        return name;
    return name.left(TextCut::fitting(name, MAX_CHARS - 1, MAX_CHARS - 1)) + QChar(0x2026);
}

} // namespace velmoracore
