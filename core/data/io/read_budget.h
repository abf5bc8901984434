#pragma once

// The memory one read of a file may take (general/reader_memory_percent of physical memory):
// readers count what they are about to build against it before they build it.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace velmoracore {

std::int64_t reader_memory_budget();

// Replaces the budget (tests and fuzz targets lower it); 0 returns to the setting.
void set_reader_memory_budget(std::int64_t bytes);

// What this machine has free now (MemAvailable); a test scripts the figure with a source, an
// empty one returns to the machine's.
std::int64_t free_memory_bytes();
void set_free_memory_source(std::function<std::int64_t()> source);

// What a read of the application leaves free for the system and the rest of its work.
std::int64_t free_memory_margin();

// Refuses (MemoryError) a read of what, estimated to take needed bytes, when that is more than
// the free memory less the margin: the application then keeps running on what it holds rather
// than being ended by the system halfway through the read.
// held: what the read already holds of needed (the free figure no longer counts it).
void check_free_memory_for_read(const QString &what, std::int64_t needed, std::int64_t held = 0);

// What a read will take, from a sample of its rows, checked again as the read learns more
// (its row count, what it holds by the part of the text parsed): a read that grows past the
// free memory stops there with the refusal above, and its buffers are freed as it unwinds.
class ReadMemoryWatch {
public:
    ReadMemoryWatch(QString what, double bytes_per_row, std::int64_t fixed_bytes = 0)
        : m_what(std::move(what)), m_per_row(bytes_per_row), m_fixed(fixed_bytes) {}
    std::int64_t need_for_rows(std::int64_t rows) const;
    // The read makes rows rows; it holds held bytes so far.
    void rows_known(std::int64_t rows, std::int64_t held = 0) const;
    // The read holds held bytes after parsing done of the total bytes of its text.
    void progress(std::int64_t held, std::int64_t done, std::int64_t total) const;
    // The read is about to hold needed bytes in all, holding held now.
    void need(std::int64_t needed, std::int64_t held = 0) const;

private:
    QString m_what;
    double m_per_row = 0;
    std::int64_t m_fixed = 0;
    mutable std::optional<std::int64_t> m_start_free; // at the first check
};

// A name from the file (a column's label, a sheet's name) as a message quotes it: cut to a
// readable length, with "…" where it was cut.
QString name_in_message(const QString &name);

} // namespace velmoracore
