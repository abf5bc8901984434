#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace velmora {

// Row counts as the sampling editors show and read them, independent of the locale.
struct SamplingText {
    // 1234567 -> "1,234,567"; below one thousand no separator.
    static QString grouped(std::int64_t n);
    // Every "," removed; a non-empty run of ASCII digits that fits 64 bits is a count,
    // anything else (signs, blanks, points, letters, empty) is none.
    static std::optional<std::int64_t> parse_count(const QString &text);
};

} // namespace velmora
