#pragma once

// The memory one read of a file may take (general/reader_memory_percent of physical memory):
// readers count what they are about to build against it before they build it.

#include <QString>

#include <cstdint>

namespace velmoracore {

std::int64_t reader_memory_budget();

// Replaces the budget (tests and fuzz targets lower it); 0 returns to the setting.
void set_reader_memory_budget(std::int64_t bytes);

// A name from the file (a column's label, a sheet's name) as a message quotes it: cut to a
// readable length, with "…" where it was cut.
QString name_in_message(const QString &name);

} // namespace velmoracore
