#pragma once

// Text forms of values, as pandas writes and parses them.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmoracore {

// Shortest round-trip text of a double in Python's repr style: 1.0, 0.1, 1e+16, 1.5e-05, nan, inf.
std::string format_double_py(double v);
// The same written into out (at least 32 bytes); returns the end of the text.
char *write_double_py(double v, char *out);
// "2024-01-02 03:04:05", with ".123456" or ".123456789" when the time has a fraction.
std::string format_datetime_ns(std::int64_t ns);
// The same written into out (at least 40 bytes); returns the end of the text.
char *write_datetime_ns(std::int64_t ns, char *out);
// "1 days 02:03:04" (pandas' Timedelta text).
std::string format_timedelta_ns(std::int64_t ns);
// ISO dates and date-times: "2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05.5",
// a trailing "Z" or "+01:00" offset (converted to UTC). False when the text is not one.
bool parse_datetime_ns(std::string_view s, std::int64_t *ns);

// Whether d, shown in its shortest form, is the decimal digits * 10^-scale (digits without
// leading zeros, "0" for zero): false when the decimal has more digits than a double keeps.
bool double_shows_decimal(double d, std::string_view digits, int scale);
// The same for a decimal's text ("-123.4500", "1.5e-7"), as a database prints its numerics;
// true for a text of no digits (NaN, Infinity).
bool double_shows_decimal_text(double d, std::string_view text);

// a / b rounded toward negative infinity (b > 0), for every a.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t *y, unsigned *m, unsigned *d);

} // namespace velmoracore
