#pragma once

// The memory one read of a file may take (general/reader_memory_percent of physical memory):
// readers count what they are about to build against it before they build it.

#include <QMutex>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace velmoracore {

std::int64_t reader_memory_budget();

// Replaces the budget (tests and fuzz targets lower it); 0 returns to the setting.
void set_reader_memory_budget(std::int64_t bytes);

// Within its scope the budget of reads on this thread is at most bytes (a read that must also
// fit in what the machine has free: free_bytes, which its refusal names).
class ScopedReadBudget {
public:
    explicit ScopedReadBudget(std::int64_t bytes, std::int64_t free_bytes = -1);
    ~ScopedReadBudget();
    ScopedReadBudget(const ScopedReadBudget &) = delete;
    ScopedReadBudget &operator=(const ScopedReadBudget &) = delete;

private:
    std::int64_t m_before;
    std::int64_t m_before_free;
};

// The budget of a read as its own threads count against it, with what bounds it for the words
// of its refusal.
struct ReadBudget {
    std::int64_t bytes = 0;
    std::int64_t free = -1; // the free memory it was taken from; -1: the setting's share
    // When the process's address-space limit bounds it: that limit (free is then the room the
    // limit leaves); -1 otherwise.
    std::int64_t address_limit = -1;
    // ", more than the B MB a read may take (general/...)" or ", more than the B MB left for
    // it: this machine has F MB free, of which M MB are kept ..." (or ", more than the B MB that
    // the process's address-space limit of N GB leaves it beside ..."): what follows a read's
    // whole need in its refusal.
    QString beyond() const;
};
ReadBudget current_read_budget();

// A size as every refusal states it: MB of 2^20 bytes, rounded, with English thousands
// separators ("16,273").
QString megabytes(std::int64_t bytes);

// What this machine has free now (MemAvailable); a test scripts the figure with a source, an
// empty one returns to the machine's.
std::int64_t free_memory_bytes();
void set_free_memory_source(std::function<std::int64_t()> source);

// A figure in kB of a /proc file of "Key: value kB" lines (meminfo, a process's status), in
// bytes; -1 when it has none.
std::int64_t proc_bytes(const QString &path, const char *key);

// The process's address-space limit (RLIMIT_AS, as `ulimit -v` or `prlimit --as` set it), -1
// when it has none; and the room it leaves now: the limit less what the process maps (VmSize).
std::int64_t address_space_limit();
std::int64_t address_space_room();
// "the process's address-space limit of 16 GB"
QString address_limit_words(std::int64_t limit);

// The words of a read that ran out of memory as it allocated (a std::bad_alloc): under an
// address-space limit of the process, "Not enough memory to read what: an allocation of the read
// failed under the process's address-space limit of N GB ..."; otherwise fallback, the reader's
// own words of free memory.
// Both state the need of the read under way on this thread when one is set (ScopedReadNeed).
QString out_of_memory_message(const QString &what, const QString &fallback);

// What the read under way on this thread would take, for the words of a failed allocation;
// mapped: what it maps of its file, which an address-space limit counts beside it.
class ScopedReadNeed {
public:
    explicit ScopedReadNeed(std::int64_t bytes, std::int64_t mapped = 0);
    ~ScopedReadNeed();
    ScopedReadNeed(const ScopedReadNeed &) = delete;
    ScopedReadNeed &operator=(const ScopedReadNeed &) = delete;
    // -1: none set.
    static std::int64_t current();

private:
    std::int64_t m_before;
    std::int64_t m_before_mapped;
};
// A refusal of what as a failed allocation words it, stating need (and the map it takes under
// an address-space limit) when it states none: one made on a reader's own thread, which knows no
// need.
QString stating_need(const QString &refusal, std::int64_t need, const QString &what);

// What a large read of the application leaves free for the system and the rest of its work.
std::int64_t free_memory_margin();
// The share of that margin a read of needed bytes leaves free beside them: it grows with the
// read (a quarter of it) up to the whole margin, so a small read never meets the margin while
// a large one keeps all of it.
std::int64_t free_memory_margin_for(std::int64_t needed);
// The most a read may need with free bytes free: that need and its share of the margin fit.
std::int64_t readable_memory(std::int64_t free);

// Refuses (MemoryError) a read of what, estimated to take needed bytes, when that and its share
// of the margin are more than the free memory, or than the room the process's address-space
// limit leaves it (the refusal then names that limit): the application then keeps running on
// what it holds rather than being ended by the system halfway through the read.
// held: what the read already holds of needed (the free figure no longer counts it).
void check_free_memory_for_read(const QString &what, std::int64_t needed, std::int64_t held = 0);

// What a read measures as it grows (rows counted, bytes held), against the free memory: a read
// that grows past it stops there with the refusal above, and its buffers are freed as it unwinds.
// An estimate made before the read only decides whether it starts (start()); every later check
// counts what the read holds or is about to take. Safe to call from the read's threads at once.
class ReadMemoryWatch {
public:
    explicit ReadMemoryWatch(QString what) : m_what(std::move(what)) {}
    // Before the read: it is refused to start only when both what a sample of it promises and
    // its own size (what a file that fits in memory certainly takes) pass the free memory; its
    // refusal states what the sample promises, what the read is expected to take.
    void start(std::int64_t estimate, std::int64_t own_size) const;
    // The read is about to hold needed bytes in all, holding held now. whole: what the read
    // foresees it will hold at its peak (its sample's figures for what it has not counted yet).
    // needed alone decides; a refusal states the most of needed, whole and what start() was
    // told the read would take, since a read stopped early has not counted all it would take.
    void need(std::int64_t needed, std::int64_t held = 0, std::int64_t whole = 0) const;
    // The read has counted all it takes (its rows all parsed): from here on its checks state
    // what they count, no longer what its sample promised, which a file whose first rows are
    // unlike the rest puts far off.
    void measured() const {
        QMutexLocker lock(&m_mutex);
        m_expected = 0;
    }
    // What the read keeps beside what its later checks count (a converted copy of its text):
    // each of them counts it as needed and held. Negative: given back.
    void hold(std::int64_t bytes) const;
    // What the read maps of its file: the address-space limit counts it (before the map, at the
    // first check) and a refusal by that limit states it.
    void maps(std::int64_t bytes) const {
        QMutexLocker lock(&m_mutex);
        m_mapped = std::max<std::int64_t>(bytes, 0);
    }

private:
    QString m_what;
    mutable QMutex m_mutex;
    mutable std::optional<std::int64_t> m_start_free; // at the first check
    mutable std::int64_t m_start_room = -1; // the address-space limit's room then; -1: none
    mutable std::int64_t m_expected = 0;    // the estimate start() was given
    mutable std::int64_t m_kept = 0;        // hold()
    mutable std::int64_t m_mapped = 0;      // maps()
};

// A name from the file (a column's label, a sheet's name) as a message quotes it: cut to a
// readable length, with "…" where it was cut.
QString name_in_message(const QString &name);

} // namespace velmoracore
