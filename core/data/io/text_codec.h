#pragma once

// Text encodings of data files: UTF-8 checks and the Windows-1252 fallback.

#include <cstddef>
#include <string>

namespace velmoracore {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(const char *data, std::size_t size);
// The same check split over threads for large inputs.
bool is_valid_utf8_parallel(const char *data, std::size_t size, int threads);
// Windows-1252 bytes as UTF-8 (the five unassigned bytes map to U+FFFD).
std::string cp1252_to_utf8(const char *data, std::size_t size);

// What a text holds besides ASCII: whether any well-formed multi-byte UTF-8 sequence, and
// the offset of the first byte that is not part of one (size when none).
struct Utf8Survey {
    bool has_multibyte = false;
    std::size_t first_invalid = 0;
};
Utf8Survey survey_utf8(const char *data, std::size_t size);
// The bytes with every byte outside a well-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_replace_invalid(const char *data, std::size_t size);

} // namespace velmoracore
