#pragma once

// Text forms of values, as pandas writes and parses them.

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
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

// How a decimal's text ("1.5e400", "-2E-999", digits and a point) stands to what a double holds.
enum class DecimalReach : std::uint8_t {
    NotDecimal, // no such text
    Held,       // the nearest double is the value, or a subnormal near it
    Past,       // past a double's range: read as infinity with its sign, as Python's float() does
    Under,      // a value that is not zero, below the least subnormal: read as zero with its sign
};
// The text's reach and its nearest double (*d), in the C locale whatever the process's;
// QString::toDouble refuses the last two.
DecimalReach decimal_reach(std::string_view text, double *d);

// Decimal texts a pass reads past a double's range or below its least value, counted from any
// thread, for one line that tells them.
class DecimalsPast {
public:
    // A text QString::toDouble refused: its nearest double when it is a decimal (infinity, or
    // zero, counted), false when it is none.
    bool read(const QString &text, double &d);
    // "<what>: 1 text past float64's range read as inf ... (the first: '1e400')", or empty.
    QString told(const QString &what) const;
    // The same, told beside the step's result (tell_step).
    void tell(const QString &what) const;

private:
    std::atomic<std::int64_t> m_past{0}, m_under{0};
    mutable std::mutex m_mutex;
    QString m_first;
};

// a / b rounded toward negative infinity (b > 0), for every a.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t *y, unsigned *m, unsigned *d);

} // namespace velmoracore
