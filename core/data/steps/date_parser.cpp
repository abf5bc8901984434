/*
 * Reads dates and times written as text into nanoseconds since 1970-01-01. parse_datetime first
 * tries the strict ISO reader, which walks the characters in place, and then the free-form reader,
 * which splits the text into tokens and works out what each number means. Both check the date with
 * valid_date, turn it into a day number with days_from_civil and subtract the zone offset, so a
 * text with an offset gives UTC and one without is taken as written. Text that fits no accepted
 * form gives nullopt. civil_from_days is the way back from a day number to a date.
 */
#include "core/data/steps/date_parser.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace velmoracore::dates {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, negative before it. The date
// must be valid; it is not checked here. 2024-03-01 gives era 5, year of era 24, day of year 0 and
// day of era 8766, so 5 * 146097 + 8766 - 719468 = 19783.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from 1 March, which puts the leap day at the end, so January and February
    // belong to the year before.
    y -= m <= 2;
    // Eras are 400-year cycles of 146097 days. Division truncates toward zero, so negative years
    // are shifted first: year -1 falls in era -1 as year 399 of it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Months count from March = 0 to February = 11, and (153 * month + 2) / 5 is the number of
    // days before that month: 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + std::int64_t(doe) - 719468;
}

// The inverse of days_from_civil. 19783 becomes 739251 after the shift, which is era 5 and day of
// era 8766, then year of era 24, day 0 of the March-based year, and so 2024-03-01.
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on day 146096, the
    // final day of an era: without it the result would be year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February lie in the next calendar year of the March-based count.
    y += m <= 2;
}

bool valid_date(std::int64_t y, int m, int d)
{
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Whole years only: signed 64-bit nanoseconds reach from September 1677 to April 2262, which
    // leaves room for an offset of up to 23:59 at both ends. The month is checked here before it
    // indexes mdays.
    if (y < 1678 || y > 2261 || m < 1 || m > 12 || d < 1) // the range of ns since epoch
        return false;
    // 2000 is a leap year, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int md = (m == 2 && leap) ? 29 : mdays[m - 1];
    return d <= md;
}

namespace {

// One piece of a free-form text: a run of digits, a run of letters in lower case, or a single
// separator. sep stays 0 except for separators, so 0 can stand for "no separator".
struct Tok {
    enum Kind { Num, Word, Sep } kind;
    std::string text;
    char sep = 0;
};

// Month number 1 to 12 for a lower-case name or a beginning of it of at least three letters, else
// 0: "janu" gives 1, "marz" gives 0.
int month_of(const std::string &w)
{
    static const std::array<const char *, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    if (w.size() < 3)
        return 0;
    for (int i = 0; i < 12; ++i)
        if (w.compare(0, 3, names[i]) == 0) {
            static const std::array<const char *, 12> full = {"january", "february", "march", "april",
                                                              "may", "june", "july", "august",
                                                              "september", "october", "november", "december"};
            const std::string f = full[i];
            // "sept" is accepted too
            if (w.size() == 3 || f.compare(0, w.size(), w) == 0 || w == "sept")
                return i + 1;
        }
    return 0;
}

// Compares the first three letters only, so "tue", "tues" and "tuesday" all pass. The weekday is
// skipped and not compared with the date.
bool is_weekday(const std::string &w)
{
    static const std::array<const char *, 7> names = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    if (w.size() < 3)
        return false;
    for (const char *n : names)
        if (w.compare(0, 3, n) == 0)
            return true;
    return false;
}

} // namespace

std::optional<ParsedDate> parse_datetime(std::string_view text)
{
    // A refusal by the ISO reader is not final: "2024-05-01 10:00:60" fails there and is accepted
    // by the free-form reader.
    if (auto p = parse_iso_datetime(text))
        return p;
    return parse_free_form_datetime(text);
}

std::optional<ParsedDate> parse_iso_datetime(std::string_view text)
{
    const std::size_t n = text.size();
    if (n < 10 || n > 64) // the free-form parser refuses texts longer than 64
        return std::nullopt;
    const char *s = text.data();
    // As unsigned, a character below '0' wraps to a large value, so one comparison tests both
    // ends.
    auto digit = [s](std::size_t i) { return unsigned(static_cast<unsigned char>(s[i]) - '0') <= 9; };
    // Checks nothing itself; both characters must have passed digit() first.
    auto two = [s](std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
    if (!digit(0) || !digit(1) || !digit(2) || !digit(3) || s[4] != '-' || !digit(5) || !digit(6) || s[7] != '-' || !digit(8)
        || !digit(9))
        return std::nullopt;
    const int y = two(0) * 100 + two(2), m = two(5), d = two(8);
    if (!valid_date(y, m, d))
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    std::int64_t frac_ns = 0, offset_sec = 0;
    bool has_offset = false;
    std::size_t i = 10;
    if (i < n) {
        // The length test stands before the digit tests, so nothing past the end of the text is
        // read.
        if ((s[i] != 'T' && s[i] != ' ') || i + 6 > n || !digit(i + 1) || !digit(i + 2) || s[i + 3] != ':' || !digit(i + 4)
            || !digit(i + 5))
            return std::nullopt;
        hour = two(i + 1);
        minute = two(i + 4);
        i += 6;
        if (i < n && s[i] == ':') {
            if (i + 3 > n || !digit(i + 1) || !digit(i + 2))
                return std::nullopt;
            second = two(i + 1);
            i += 3;
            if (i < n && s[i] == '.') {
                std::size_t j = i + 1;
                int kept = 0;
                while (j < n && digit(j)) {
                    // Digits after the ninth are consumed but dropped, without rounding. Shorter
                    // fractions are padded below: ".25" becomes 250000000.
                    if (kept < 9) {
                        frac_ns = frac_ns * 10 + (s[j] - '0');
                        ++kept;
                    }
                    ++j;
                }
                if (j == i + 1)
                    return std::nullopt;
                for (; kept < 9; ++kept)
                    frac_ns *= 10;
                i = j;
            }
        }
        // A leap second (":60") and other rare forms take the free-form path.
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
        if (i < n) {
            if (s[i] == 'Z' && i + 1 == n) {
                has_offset = true;
            } else if (s[i] == '+' || s[i] == '-') {
                // The exact number of characters after the sign selects hh, hhmm or hh:mm, so
                // trailing text is refused. "+0530" has rest 4 and gives 19800 seconds.
                const std::size_t rest = n - i - 1;
                int oh = 0, om = 0;
                if (rest == 2 && digit(i + 1) && digit(i + 2)) {
                    oh = two(i + 1);
                } else if (rest == 4 && digit(i + 1) && digit(i + 2) && digit(i + 3) && digit(i + 4)) {
                    oh = two(i + 1);
                    om = two(i + 3);
                } else if (rest == 5 && digit(i + 1) && digit(i + 2) && s[i + 3] == ':' && digit(i + 4) && digit(i + 5)) {
                    oh = two(i + 1);
                    om = two(i + 4);
                } else {
                    return std::nullopt;
                }
                if (oh > 23 || om > 59)
                    return std::nullopt;
                offset_sec = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
                has_offset = true;
            } else {
                return std::nullopt;
            }
        }
    }
    const std::int64_t days = days_from_civil(y, unsigned(m), unsigned(d));
    // "2024-03-01T01:00+02:00" is 19783 * 86400 + 3600 - 7200 seconds, 23:00 UTC on 29 February.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_sec;
    ParsedDate out;
    // The fraction counts forward before 1970 too: 1969-12-31 23:59:59.5 is -1 second plus
    // 500000000 ns, so -500000000.
    out.ns = secs * 1000000000LL + frac_ns;
    out.has_offset = has_offset;
    out.offset_ns = offset_sec * 1000000000LL;
    return out;
}

std::optional<ParsedDate> parse_free_form_datetime(std::string_view text)
{
    // Tokenise.
    std::vector<Tok> toks;
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (n == 0 || n > 64)
        return std::nullopt;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isdigit(c)) {
            // Letters and digits part without a separator, so "1st" becomes the number 1 and the
            // word "st", and "01T10" becomes three tokens.
            std::size_t j = i;
            while (j < n && std::isdigit(static_cast<unsigned char>(text[j])))
                ++j;
            toks.push_back({Tok::Num, std::string(text.substr(i, j - i))});
            i = j;
        } else if (std::isalpha(c)) {
            std::size_t j = i;
            while (j < n && std::isalpha(static_cast<unsigned char>(text[j])))
                ++j;
            std::string w(text.substr(i, j - i));
            for (char &ch : w)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            toks.push_back({Tok::Word, w});
            i = j;
        } else if (c == ' ' || c == '-' || c == '/' || c == '.' || c == ':' || c == ',' || c == '+' || c == '\t') {
            toks.push_back({Tok::Sep, std::string(1, char(c)), char(c)});
            ++i;
        } else {
            return std::nullopt;
        }
    }

    // -1 means that no clock time has been read yet, which also decides how a later '-' is
    // understood.
    int hour = -1, minute = 0, second = 0;
    std::int64_t frac_ns = 0;
    int ampm = 0; // 1 am, 2 pm
    bool has_offset = false;
    std::int64_t offset_sec = 0;
    int month_word = 0;
    std::vector<std::string> nums;
    // Kept in step with nums, and 0 where the token before is no separator.
    std::vector<char> num_seps; // separator before each date number

    for (std::size_t k = 0; k < toks.size(); ++k) {
        const Tok &t = toks[k];
        if (t.kind == Tok::Sep)
            continue;
        if (t.kind == Tok::Word) {
            if (t.text == "t" || t.text == "at" || t.text == "of" || t.text == "th" || t.text == "st"
                || t.text == "nd" || t.text == "rd")
                continue;
            if (t.text == "am" || t.text == "a") {
                ampm = 1;
                continue;
            }
            if (t.text == "pm" || t.text == "p") {
                ampm = 2;
                continue;
            }
            if (t.text == "z" || t.text == "utc" || t.text == "gmt") {
                // Leaves offset_sec alone, so a number after it as in "10:00 UTC+2" can still set
                // the offset.
                has_offset = true;
                continue;
            }
            if (const int m = month_of(t.text)) {
                if (month_word)
                    return std::nullopt;
                month_word = m;
                continue;
            }
            if (is_weekday(t.text))
                continue;
            return std::nullopt;
        }
        // A number.
        const char prev = (k > 0 && toks[k - 1].kind == Tok::Sep) ? toks[k - 1].sep : 0;
        const char next = (k + 1 < toks.size() && toks[k + 1].kind == Tok::Sep) ? toks[k + 1].sep : 0;
        // Time zone offset: "+02:00", "+0200", "-05" after a time.
        if ((prev == '+' || prev == '-') && hour >= 0) {
            // Before a clock time '-' separates date parts; after one it is a sign. In "2024-05-01
            // 10:00-05" only the last dash starts an offset.
            int oh = 0, om = 0;
            if (t.text.size() == 4) {
                oh = std::stoi(t.text.substr(0, 2));
                om = std::stoi(t.text.substr(2));
            } else if (t.text.size() <= 2) {
                oh = std::stoi(t.text);
                if (next == ':' && k + 2 < toks.size() && toks[k + 2].kind == Tok::Num) {
                    om = std::stoi(toks[k + 2].text);
                    // Steps over the ':' and the minutes, which would otherwise be read as another
                    // number.
                    k += 2;
                }
            } else {
                return std::nullopt;
            }
            if (oh > 23 || om > 59)
                return std::nullopt;
            offset_sec = (oh * 3600 + om * 60) * (prev == '-' ? -1 : 1);
            has_offset = true;
            continue;
        }
        if (next == ':' && hour < 0 && t.text.size() <= 2) {
            // h:mm[:ss[.fff]]
            hour = std::stoi(t.text);
            // Minutes need exactly two digits: "9:05" is a time, "9:5" refuses the whole text.
            if (k + 2 >= toks.size() || toks[k + 2].kind != Tok::Num || toks[k + 2].text.size() != 2)
                return std::nullopt;
            minute = std::stoi(toks[k + 2].text);
            k += 2;
            if (k + 2 < toks.size() && toks[k + 1].kind == Tok::Sep && toks[k + 1].sep == ':'
                && toks[k + 2].kind == Tok::Num && toks[k + 2].text.size() == 2) {
                second = std::stoi(toks[k + 2].text);
                k += 2;
                if (k + 2 < toks.size() && toks[k + 1].kind == Tok::Sep && toks[k + 1].sep == '.'
                    && toks[k + 2].kind == Tok::Num) {
                    std::string f = toks[k + 2].text.substr(0, 9);
                    while (f.size() < 9)
                        f += '0';
                    frac_ns = std::stoll(f);
                    k += 2;
                }
            }
            // Second 60 is let through and carries over in the sum at the end: 23:59:60 becomes
            // 00:00:00 of the next day.
            if (hour > 23 || minute > 59 || second > 60)
                return std::nullopt;
            continue;
        }
        // At most eight digits, so the stoi and stoll calls on date numbers below cannot overflow.
        if (t.text.size() > 8)
            return std::nullopt;
        nums.push_back(t.text);
        num_seps.push_back(prev);
    }

    std::int64_t y = -1;
    int m = 0, d = 0;
    auto to_year = [](const std::string &s) -> std::int64_t {
        std::int64_t v = std::stoll(s);
        // Two-digit years pivot at 69: "68" is 2068 and "69" is 1969. A three-digit year stays as
        // it is and fails valid_date.
        if (s.size() <= 2)
            v += v < 69 ? 2000 : 1900;
        return v;
    };
    if (month_word) {
        m = month_word;
        if (nums.size() == 2) {
            // "1 May 2024", "May 1, 2024", "2024 May 1"
            if (nums[0].size() == 4 || std::stoll(nums[0]) > 31) {
                y = to_year(nums[0]);
                d = std::stoi(nums[1]);
            } else {
                d = std::stoi(nums[0]);
                y = to_year(nums[1]);
            }
        } else if (nums.size() == 1) {
            if (nums[0].size() == 4) {
                // A month and a year alone mean the first day: "May 2024" is 2024-05-01.
                y = std::stoll(nums[0]);
                d = 1;
            } else {
                return std::nullopt; // a year is needed
            }
        } else {
            return std::nullopt;
        }
    } else if (nums.size() == 1 && nums[0].size() == 8) {
        // Eight digits in one piece are year, month and day: "20240301".
        y = std::stoll(nums[0].substr(0, 4));
        m = std::stoi(nums[0].substr(4, 2));
        d = std::stoi(nums[0].substr(6, 2));
    } else if (nums.size() == 3) {
        // The first number picks the order: four digits or above 31 is a year, 13 to 31 is a day,
        // and otherwise the month comes first. "13/04/2024" is 13 April, "03/04/2024" is 4 March.
        const std::int64_t a = std::stoll(nums[0]), b = std::stoll(nums[1]);
        if (nums[0].size() == 4 || a > 31) {
            y = to_year(nums[0]);
            m = int(b);
            d = std::stoi(nums[2]);
        } else if (a > 12) {
            d = int(a);
            m = int(b);
            y = to_year(nums[2]);
        } else {
            m = int(a);
            d = int(b);
            y = to_year(nums[2]);
        }
        // "31.12.2024": day first when written with dots
        if (num_seps.size() == 3 && num_seps[1] == '.' && nums[0].size() != 4 && a <= 31 && b <= 12) {
            // "03.04.2024" was read as 4 March above and becomes 3 April here. "03.14.2024" keeps
            // the month first, since 14 cannot be a month.
            d = int(a);
            m = int(b);
        }
    } else if (nums.size() == 2 && nums[0].size() == 4) {
        y = std::stoll(nums[0]);
        m = std::stoi(nums[1]);
        d = 1;
    } else {
        return std::nullopt;
    }
    // The branches above pass on months and days unchecked; a month of 13 or a 30 February ends
    // here.
    if (!valid_date(y, m, d))
        return std::nullopt;
    if (hour < 0)
        hour = 0;
    if (ampm) {
        // A text with am or pm but no time has hour 0 by now, so it is refused together with
        // "13:00 pm".
        if (hour < 1 || hour > 12)
            return std::nullopt;
        // 12 am is hour 0 and 12 pm stays 12, while 3 pm becomes 15.
        if (ampm == 1 && hour == 12)
            hour = 0;
        else if (ampm == 2 && hour != 12)
            hour += 12;
    }
    const std::int64_t days = days_from_civil(y, unsigned(m), unsigned(d));
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_sec;
    ParsedDate out;
    out.ns = secs * 1000000000LL + frac_ns;
    out.has_offset = has_offset;
    // ns is already in UTC; adding offset_ns to it gives back the local time as written.
    out.offset_ns = offset_sec * 1000000000LL;
    return out;
}

} // namespace velmoracore::dates
