#pragma once

// The memory one read of a file may take (general/reader_memory_percent of physical memory):
// readers count what they are about to build against it before they build it.

#include <QString>

#include <cstdint>
#include <functional>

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
void check_free_memory_for_read(const QString &what, std::int64_t needed);

// A name from the file (a column's label, a sheet's name) as a message quotes it: cut to a
// readable length, with "…" where it was cut.
QString name_in_message(const QString &name);

} // namespace velmoracore
