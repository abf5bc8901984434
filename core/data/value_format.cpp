/*
 * Turns doubles, dates and time spans into text, reads dates back, and judges what is lost when
 * decimal text becomes a double. The write functions fill the caller's buffer, add no terminator
 * and return the new end; format_double_py and format_datetime_ns wrap them with a local buffer.
 * Dates are int64 nanoseconds from 1970, converted through a pair of day-count functions that are
 * each other's inverse. decimal_reach sorts a text by whether a float64 can hold it, and
 * DecimalsPast counts the texts out of range and reports them in one sentence.
 */
#include "core/data/value_format.h"

#include "core/data/step_stop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <stdlib.h>
#include <string>

#include <QStringList>

namespace velmoracore {

namespace {

// Most data has few decimals (prices, amounts): the shortest text of such a value is its
// nearest integer multiple of 10^-d for the first d that reads back as the value. Below 2^50
// that multiple is the rounded product (its error stays under a quarter), and the division
// is correctly rounded, so the check is exactly "the text reads back as v". The range is the
// one Python writes in fixed notation.
bool write_few_decimals(double v, char *&out) {
    const double a = std::fabs(v);
    // Written as a negated test so that NaN, which fails each comparison, is refused too. Zero is
    // also left to the general way, which keeps the sign of -0.0.
    if (!(a >= 1e-4 && a < 1e15))
        return false;
    static constexpr double p10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    static constexpr std::uint64_t p10i[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    for (int d = 0; d < 10; ++d) {
        const double prod = a * p10[d];
        if (prod >= 0x1p50)
            return false;
        const double k = std::round(prod);
        // For 12.5, d = 0 gives 13, which does not read back; d = 1 gives 125, and 125 / 10 is
        // 12.5 again.
        if (k / p10[d] != a)
            continue;
        const std::uint64_t ki = std::uint64_t(k);
        char *o = out;
        if (v < 0)
            *o++ = '-';
        o = std::to_chars(o, o + 24, ki / p10i[d]).ptr;
        *o++ = '.';
        if (d == 0) {
            *o++ = '0';
        } else {
            std::uint64_t f = ki % p10i[d];
            // Filled from the right, so leading zeros of the fraction stay: 1.05 has ki = 105 and
            // d = 2, f is 5, and "05" is written.
            for (int j = d - 1; j >= 0; --j) {
                o[j] = char('0' + f % 10);
                f /= 10;
            }
            o += d;
        }
        out = o;
        return true;
    }
    return false;
}

} // namespace

// Needs room for 24 characters, the length of "-1.7976931348623157e+308". The quick way goes first
// and leaves out untouched when it refuses, so the general way can start from the same place.
char *write_double_py(double v, char *out) {
    if (write_few_decimals(v, out))
        return out;
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(v)) {
        if (v < 0)
            *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    // Shortest digits in scientific form, then laid out as Python's repr does: fixed
    // notation for decimal exponents -4..15, scientific otherwise.
    char sci[40];
    char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char *p = sci;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[24];
    int nd = 0;
    const char *e = p;
    // Collects the digits without the point: 0.00001234 arrives as "1.234e-05" and becomes digits
    // "1234" with exp = -5.
    while (e < end && *e != 'e') {
        if (*e != '.')
            digits[nd++] = *e;
        ++e;
    }
    int exp = 0;
    {
        const char *q = e + 1;
        bool neg = false;
        if (q < end && (*q == '-' || *q == '+'))
            neg = *q++ == '-';
        while (q < end)
            exp = exp * 10 + (*q++ - '0');
        if (neg)
            exp = -exp;
    }
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            // All digits lie before the point, so zeros fill up to the units and ".0" keeps the
            // text a float: 1e15 has one digit and gets 15 zeros.
            if (nd <= exp + 1) {
                std::memcpy(out, digits, std::size_t(nd));
                out += nd;
                for (int k = nd; k < exp + 1; ++k)
                    *out++ = '0';
                *out++ = '.';
                *out++ = '0';
            } else {
                std::memcpy(out, digits, std::size_t(exp + 1));
                out += exp + 1;
                *out++ = '.';
                std::memcpy(out, digits + exp + 1, std::size_t(nd - exp - 1));
                out += nd - exp - 1;
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            // The first digit stands at place -exp after the point, so exp = -4 needs three zeros:
            // "0.000" and then the digits.
            for (int k = 0; k < -exp - 1; ++k)
                *out++ = '0';
            std::memcpy(out, digits, std::size_t(nd));
            out += nd;
        }
        return out;
    }
    *out++ = digits[0];
    if (nd > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, std::size_t(nd - 1));
        out += nd - 1;
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05", and a third only from 100 on, as in
    // "1e+100".
    if (ae >= 100)
        *out++ = char('0' + ae / 100);
    *out++ = char('0' + ae / 10 % 10);
    *out++ = char('0' + ae % 10);
    return out;
}

std::string format_double_py(double v) {
    char buf[48];
    return std::string(buf, write_double_py(v, buf));
}

// Days from 1970-01-01 to a date of the Gregorian calendar; the date must be a real one, as
// nothing is checked here. Years are counted from March, which puts the leap day at the end, so
// January and February belong to the year before. 1970-01-01 becomes year 1969 with era 4, yoe
// 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division in C++ cuts towards zero; the shift by 399 makes it floor, so yoe stays in 0..399
    // for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // From March on, each five months have 153 days, and the rounding of this division gives the
    // 31 and 30 day months their places.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

// The inverse of days_from_civil, with the same March years. Day 59 gives era 4, doe 135139, yoe
// 370, doy 0 and mp 0, which is 1970-03-01.
void civil_from_days(std::int64_t z, std::int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out of doe before dividing by 365; without these terms the last days of
    // a leap cycle would fall into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

static constexpr std::int64_t NS_PER_SEC = 1000000000;
static constexpr std::int64_t NS_PER_DAY = 86400 * NS_PER_SEC;

namespace {
// v must be below 100, or the first character is no digit.
inline char *put2(char *o, unsigned v) {
    o[0] = char('0' + v / 10);
    o[1] = char('0' + v % 10);
    return o + 2;
}
} // namespace

char *write_datetime_ns(std::int64_t ns, char *o) {
    std::int64_t days = ns / NS_PER_DAY;
    std::int64_t rem = ns % NS_PER_DAY;
    // The remainder takes the sign of ns, so times before 1970 borrow a day: -1 ns becomes day -1
    // with 23:59:59.999999999.
    if (rem < 0) {
        rem += NS_PER_DAY;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    if (y < 0 || y > 9999) {
        const std::int64_t secs = rem / NS_PER_SEC;
        return o + std::snprintf(o, 40, "%lld-%02u-%02u %02lld:%02lld:%02lld", (long long)y, m, d,
                                 (long long)(secs / 3600), (long long)(secs / 60 % 60), (long long)(secs % 60));
    }
    const unsigned yy = unsigned(y);
    o = put2(o, yy / 100);
    o = put2(o, yy % 100);
    *o++ = '-';
    o = put2(o, m);
    *o++ = '-';
    o = put2(o, d);
    *o++ = ' ';
    const std::int64_t secs = rem / NS_PER_SEC;
    const std::int64_t frac = rem % NS_PER_SEC;
    o = put2(o, unsigned(secs / 3600));
    *o++ = ':';
    o = put2(o, unsigned(secs / 60 % 60));
    *o++ = ':';
    o = put2(o, unsigned(secs % 60));
    if (frac) {
        *o++ = '.';
        // A fraction of whole microseconds takes six digits and any other nine, so half a second
        // is ".500000" and one nanosecond ".000000001". A whole second shows no fraction.
        const bool micro = frac % 1000 == 0;
        std::int64_t f = micro ? frac / 1000 : frac;
        const int nd = micro ? 6 : 9;
        for (int k = nd - 1; k >= 0; --k) {
            o[k] = char('0' + f % 10);
            f /= 10;
        }
        o += nd;
    }
    return o;
}

std::string format_datetime_ns(std::int64_t ns) {
    char buf[64];
    return std::string(buf, write_datetime_ns(ns, buf));
}

std::string format_timedelta_ns(std::int64_t ns) {
    // Taken before the days are floored, so exactly minus one day, which has no remainder, still
    // gets its plus: "-1 days +00:00:00".
    const bool neg = ns < 0;
    // pandas shows negative deltas as "-1 days +23:59:59": whole days floor.
    std::int64_t days = ns / NS_PER_DAY;
    std::int64_t rem = ns % NS_PER_DAY;
    if (rem < 0) {
        rem += NS_PER_DAY;
        --days;
    }
    const std::int64_t secs = rem / NS_PER_SEC;
    const std::int64_t frac = rem % NS_PER_SEC;
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%lld days %s%02lld:%02lld:%02lld", (long long)days, neg ? "+" : "",
                          (long long)(secs / 3600), (long long)(secs / 60 % 60), (long long)(secs % 60));
    if (frac) {
        if (frac % 1000 == 0)
            std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%06lld", (long long)(frac / 1000));
        else
            std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%09lld", (long long)frac);
    }
    return buf;
}

namespace {
// Reads exactly count digits. On failure out is not written but pos may have moved, so callers
// must give up then.
bool read_digits(std::string_view s, std::size_t &pos, int count, int *out) {
    int v = 0;
    for (int k = 0; k < count; ++k) {
        if (pos >= s.size() || s[pos] < '0' || s[pos] > '9')
            return false;
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    *out = v;
    return true;
}
} // namespace

// Reads year, month and day, then optionally a time, a fraction and a UTC offset, with blanks
// around the whole allowed. The result is in UTC, and ns is written only when the full text was
// understood.
bool parse_datetime_ns(std::string_view s, std::int64_t *ns) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    std::size_t p = 0;
    int y, mo, d, h = 0, mi = 0, se = 0;
    if (!read_digits(s, p, 4, &y) || p >= s.size() || (s[p] != '-' && s[p] != '/'))
        return false;
    const char sep = s[p++];
    // The second separator must equal the first, so "2024-01/02" is refused.
    if (!read_digits(s, p, 2, &mo) || p >= s.size() || s[p++] != sep || !read_digits(s, p, 2, &d))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31)
        return false;
    // February has 29 here; the test below refuses the 29th outside leap years.
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap))
        return false;
    std::int64_t frac = 0;
    std::int64_t offset_sec = 0;
    if (p < s.size()) {
        if (s[p] != 'T' && s[p] != ' ')
            return false;
        ++p;
        if (!read_digits(s, p, 2, &h) || p >= s.size() || s[p++] != ':' || !read_digits(s, p, 2, &mi))
            return false;
        // Seconds may be left out, but a fraction is read only after them.
        if (p < s.size() && s[p] == ':') {
            ++p;
            if (!read_digits(s, p, 2, &se))
                return false;
            if (p < s.size() && s[p] == '.') {
                ++p;
                int nd = 0;
                while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                    // Digits past the ninth are passed over without rounding, as a nanosecond is
                    // the least step that ns holds.
                    if (nd < 9) {
                        frac = frac * 10 + (s[p] - '0');
                        ++nd;
                    }
                    ++p;
                }
                if (nd == 0)
                    return false;
                // Scales a short fraction to nanoseconds: ".5" reads as 5 with nd = 1 and grows to
                // 500000000.
                for (; nd < 9; ++nd)
                    frac *= 10;
            }
        }
        if (h > 23 || mi > 59 || se > 59)
            return false;
        if (p < s.size()) {
            if (s[p] == 'Z' && p + 1 == s.size()) {
                ++p;
            } else if (s[p] == '+' || s[p] == '-') {
                const int sign = s[p] == '-' ? -1 : 1;
                ++p;
                int oh, om = 0;
                if (!read_digits(s, p, 2, &oh))
                    return false;
                // The colon and the minutes are optional: "+02:00", "+0200" and "+02" mean the
                // same.
                if (p < s.size() && s[p] == ':')
                    ++p;
                if (p < s.size() && !read_digits(s, p, 2, &om))
                    return false;
                // Subtracted from the local time below, so "2024-01-01 02:00+02:00" gives midnight
                // UTC.
                offset_sec = sign * (oh * 3600 + om * 60);
            }
        }
        // Refuses whatever is left over, such as a zone name after the time.
        if (p != s.size())
            return false;
    }
    const std::int64_t days = days_from_civil(y, unsigned(mo), unsigned(d));
    *ns = days * NS_PER_DAY + (std::int64_t(h) * 3600 + mi * 60 + se - offset_sec) * NS_PER_SEC + frac;
    return true;
}

// Whether d, shown in its shortest form, is the decimal digits * 10^-scale (digits without
// leading zeros, "0" for zero).
bool double_shows_decimal(double d, std::string_view digits, int scale) {
    // The sign is dropped here, so only the size of the value is compared.
    char sci[40];
    const char *end = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific).ptr;
    const char *e_at = std::find(static_cast<const char *>(sci), end, 'e');
    char shown[24];
    std::size_t n = 0;
    for (const char *c = sci; c < e_at && n < sizeof shown; ++c)
        if (*c != '.')
            shown[n++] = *c;
    int exp10 = 0;
    // from_chars reads a minus but refuses a plus, so a plus is stepped over.
    std::from_chars(e_at + 1 + (e_at[1] == '+'), end, exp10);
    // Both as digits without trailing zeros and the power of ten of their last digit.
    int shown_last = exp10 - int(n) + 1;
    while (n > 1 && shown[n - 1] == '0') {
        --n;
        ++shown_last;
    }
    // Trailing zeros move into the power of ten, so digits "10" with scale 2 become "1" with last
    // = -1, which matches 0.1.
    int last = -scale;
    while (digits.size() > 1 && digits.back() == '0') {
        digits.remove_suffix(1);
        ++last;
    }
    if (digits != std::string_view(shown, n))
        return false;
    // Zero has no last digit worth comparing: "0.00" and "0" are the same value.
    return digits == "0" || last == shown_last;
}

// Splits the text into digits and scale for double_shows_decimal. A text that is not a plain
// decimal number gives true, as there are no digits to compare.
bool double_shows_decimal_text(double d, std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    std::string digits;
    int scale = 0;
    bool point = false, any = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            any = true;
            // Leading zeros are dropped but still counted in scale once past the point: "0.05"
            // gives digits "5" and scale 2.
            if (!digits.empty() || c != '0')
                digits += c;
            scale += point;
        } else {
            break;
        }
    }
    if (!any)
        return true; // NaN, Infinity: no digits to keep
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        int exp10 = 0;
        const char *from = text.data() + i + 1 + (i + 1 < text.size() && text[i + 1] == '+');
        const auto r = std::from_chars(from, text.data() + text.size(), exp10);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size())
            return true;
        // The exponent moves the point: "1.5e3" has scale 1 - 3 = -2, so 15 * 10^2.
        scale -= exp10;
    } else if (i != text.size()) {
        return true;
    }
    // 15 significant digits or fewer always come back.
    std::size_t significant = digits.size();
    while (significant > 0 && digits[significant - 1] == '0')
        --significant;
    // Longer texts need the full comparison: "9007199254740993" has 16 digits, and the nearest
    // double shows 9007199254740992, so the result is false.
    if (significant <= 15)
        return true;
    return double_shows_decimal(d, digits.empty() ? std::string_view("0") : std::string_view(digits), scale);
}

// Checks the whole text first, because strtod would also take "inf", "nan", hexadecimal or just a
// leading part. Blanks are not skipped, while "5." and ".5" pass. d is written for each decimal
// text, even one out of range, and left alone for NotDecimal.
DecimalReach decimal_reach(std::string_view text, double *d) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    bool digits = false, nonzero = false, point = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            // Looks at the digits before the exponent only, so "0e-5" counts as a true zero.
            nonzero = nonzero || c != '0';
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!digits)
        return DecimalReach::NotDecimal;
    if (i < n) {
        if (text[i] != 'e' && text[i] != 'E')
            return DecimalReach::NotDecimal;
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t first = i;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == first || i != n)
            return DecimalReach::NotDecimal;
    }
    // strtod follows the decimal mark of the locale in use; a fixed "C" locale keeps the point. It
    // is made once and kept for later calls.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod needs a terminator, which a string_view does not promise.
    const std::string z(text);
    const double v = ::strtod_l(z.c_str(), nullptr, c_locale); // the nearest: infinity, zero or a subnormal
    if (d)
        *d = v;
    if (std::isinf(v))
        return DecimalReach::Past;
    // A zero result from nonzero digits, as for "1e-400", means the value was lost; a subnormal
    // result still counts as held.
    return v == 0 && nonzero ? DecimalReach::Under : DecimalReach::Held;
}

// False only for text that is no decimal number. Out-of-range text still gives true, with infinity
// or zero in d, and is counted for told().
bool DecimalsPast::read(const QString &text, double &d) {
    const QByteArray bytes = text.toLatin1();
    const DecimalReach reach = decimal_reach(std::string_view(bytes.constData(), std::size_t(bytes.size())), &d);
    if (reach == DecimalReach::NotDecimal)
        return false;
    if (reach == DecimalReach::Held)
        return true;
    (reach == DecimalReach::Past ? m_past : m_under).fetch_add(1, std::memory_order_relaxed);
    // The counters need no lock, but m_first is a string. With several threads reading, the text
    // kept is that of the first to get here, not necessarily the first row.
    const std::lock_guard lock(m_mutex);
    if (m_first.isEmpty())
        m_first = text;
    return true;
}

QString DecimalsPast::told(const QString &what) const {
    const std::int64_t past = m_past.load(), under = m_under.load();
    // An empty answer means that nothing was out of range; tell() relies on it to stay silent.
    if (!past && !under)
        return {};
    const auto texts = [](std::int64_t k) {
        return k == 1 ? QStringLiteral("1 text") : QStringLiteral("%1 texts").arg(k);
    };
    QStringList parts;
    if (past)
        parts << texts(past) + QStringLiteral(" past float64's range read as inf or -inf");
    if (under)
        parts << texts(under) + QStringLiteral(" of a value below float64's least read as 0.0");
    const std::lock_guard lock(m_mutex);
    // The three texts go into one arg call, which fills the places in a single pass, so a "%1"
    // inside what is not replaced again.
    return QStringLiteral("%1: %2, as Python's float() reads them, where no float64 holds the value (the first: '%3')")
        .arg(what, parts.join(QStringLiteral(" and ")), m_first);
}

void DecimalsPast::tell(const QString &what) const {
    if (const QString t = told(what); !t.isEmpty())
        tell_step(t);
}

} // namespace velmoracore
