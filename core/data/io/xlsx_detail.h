#pragma once

// Internals of the .xlsx reader and writer shared with their tests and fuzz target.

#include "core/data/io/xlsx.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QIODevice;

namespace velmoracore {

class DataFrame;

namespace xlsx {

enum class DateKind { NONE, DATE, TIME };

// Whether a number format shows a date (or date and time) or a time of day / duration.
// Built-in ids 14-22 (and the locale date ids 27-36, 45-47, 50-58) are known; a custom
// format is a date when its first section holds y, m, d, h or s outside quotes, escapes
// and brackets ("[h]" counts as a duration).
DateKind date_kind_of_format(int num_fmt_id, const QString &format_code);

// Excel serial day number to ns since the Unix epoch (1900 system with its leap-year
// quirk, or the 1904 system), rounded to the microsecond, or to the whole second or millisecond
// within what the serial carries; text: the cell's text of it, whose digits give the day's part
// exactly; nullopt outside datetime64[ns].
std::optional<std::int64_t> serial_to_ns(double serial, bool date1904, std::string_view text = {});
// The microseconds from serial day 0 of the serial plus shift_days, rounded as serial_to_ns
// rounds them.
std::optional<std::int64_t> serial_us(double serial, std::string_view text, std::int64_t shift_days);
// The value of the last digit of a number's text of 15 digits or more, a double a writer
// rounded ("45293.12784722223": 1e-11); 0 for a shorter text, an exact decimal.
double last_digit_unit(std::string_view text);
// The inverse, for the writer (1900 system); nullopt for 1899-12-30 to 1900-02-28, which no
// serial gives back to every reader (the serials of [0, 1) are a time of day to openpyxl, and
// LibreOffice reads 1 to 59 a day before Excel's day): the writer puts them as ISO 8601 date cells.
std::optional<double> ns_to_serial(std::int64_t ns);
// A date-time as an ISO 8601 date cell's text, with the fraction its nanoseconds need.
std::string iso_date_cell(std::int64_t ns);

// "B12" -> column 1, row 11 (both 0-based); false for a malformed reference.
bool parse_cell_ref(QStringView ref, int &col, std::int64_t &row);

// Reads from an open device holding the workbook; name is used in error messages.
DataFrame read_xlsx_device(QIODevice *device, const QString &name, const QString &sheet_name = {},
                           std::optional<std::int64_t> nrows = std::nullopt, XlsxReadInfo *info = nullptr,
                           const std::function<bool()> &should_stop = {}, std::int64_t preview_value_bytes = 0);

// Upper bound of the cells (rows x columns) a sheet may expand to (the fuzz target lowers it).
void set_max_cells(std::int64_t cells);

} // namespace xlsx
} // namespace velmoracore
