#pragma once

// Free-form date and time parsing: ISO forms, "05/01/2024" (month first, as pandas does, or
// day first when the first number cannot be a month), "1 May 2024", "May 1, 2024 1:45 PM",
// "20240501", with optional seconds, fractions, AM/PM and "Z" or "+02:00" offsets.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmoracore::dates {

struct ParsedDate {
    std::int64_t ns = 0;      // since the Unix epoch; UTC when has_offset
    bool has_offset = false;  // the text named a time zone offset (converted to UTC)
    std::int64_t offset_ns = 0; // that offset: ns + offset_ns is the time the text shows
};

// The ISO fast path first, the free-form parser for every text it does not recognise.
std::optional<ParsedDate> parse_datetime(std::string_view text);
// "YYYY-MM-DD" with an optional "T" or blank and "HH:MM[:SS[.fraction]]", then an optional "Z"
// or "+HH[:MM]"/"-HHMM" offset: the value the free-form parser gives, or nullopt for any text
// outside that shape (which does not mean the text is not a date).
std::optional<ParsedDate> parse_iso_datetime(std::string_view text);
std::optional<ParsedDate> parse_free_form_datetime(std::string_view text);

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d);
bool valid_date(std::int64_t y, int m, int d);

} // namespace velmoracore::dates
