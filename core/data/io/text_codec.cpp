#include "core/data/io/text_codec.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmoracore {

namespace {

// Length of the well-formed sequence starting with the non-ASCII byte at i; 0 when none.
inline int utf8_seq(const unsigned char *s, std::size_t i, std::size_t size) {
    const unsigned char c = s[i];
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + std::size_t(len) > size)
        return 0;
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = s[i + std::size_t(k)];
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

// Past the ASCII run at i, eight bytes at a time.
inline std::size_t skip_ascii(const unsigned char *s, std::size_t i, std::size_t size) {
    while (i + 8 <= size) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < size && s[i] < 0x80)
        ++i;
    return i;
}

} // namespace

bool is_valid_utf8(const char *data, std::size_t size) {
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    std::size_t i = 0;
    while ((i = skip_ascii(s, i, size)) < size) {
        const int len = utf8_seq(s, i, size);
        if (!len)
            return false;
        i += std::size_t(len);
    }
    return true;
}

Utf8Survey survey_utf8(const char *data, std::size_t size) {
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    Utf8Survey out;
    out.first_invalid = size;
    std::size_t i = 0;
    while ((i = skip_ascii(s, i, size)) < size) {
        const int len = utf8_seq(s, i, size);
        if (len) {
            out.has_multibyte = true;
            i += std::size_t(len);
        } else {
            out.first_invalid = std::min(out.first_invalid, i);
            ++i;
        }
        if (out.has_multibyte && out.first_invalid < size)
            break;
    }
    return out;
}

std::string utf8_replace_invalid(const char *data, std::size_t size) {
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(size + size / 64 + 16);
    std::size_t i = 0;
    while (i < size) {
        const std::size_t e = skip_ascii(s, i, size);
        out.append(data + i, e - i);
        if ((i = e) >= size)
            break;
        const int len = utf8_seq(s, i, size);
        if (len) {
            out.append(data + i, std::size_t(len));
            i += std::size_t(len);
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool is_valid_utf8_parallel(const char *data, std::size_t size, int threads) {
    const std::size_t piece = std::size_t(4) << 20;
    if (size <= piece || threads <= 1)
        return is_valid_utf8(data, size);
    const std::size_t n = (size + piece - 1) / piece;
    std::vector<std::size_t> starts(n + 1);
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    starts[0] = 0;
    for (std::size_t k = 1; k < n; ++k) {
        std::size_t b = k * piece;
        // Start on a lead byte so that no sequence is split.
        for (int back = 0; back < 3 && b < size && (s[b] & 0xC0) == 0x80; ++back)
            ++b;
        starts[k] = b;
    }
    starts[n] = size;
    std::atomic<bool> ok{true};
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(std::size_t(0), n, [&](std::size_t k) {
            if (!ok.load(std::memory_order_relaxed))
                return;
            if (starts[k + 1] > starts[k] && !is_valid_utf8(data + starts[k], starts[k + 1] - starts[k]))
                ok = false;
        });
    });
    return ok;
}

std::string cp1252_to_utf8(const char *data, std::size_t size) {
    static const char16_t high[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(size + size / 8);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        std::uint32_t cp = c < 0x80 ? c : (c < 0xA0 ? high[c - 0x80] : c);
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

TextMark text_mark(const char *data, std::size_t size) {
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    if (size >= 4 && d[0] == 0xFF && d[1] == 0xFE && d[2] == 0 && d[3] == 0)
        return TextMark::UTF32LE;
    if (size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0xFE && d[3] == 0xFF)
        return TextMark::UTF32BE;
    if (size >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF)
        return TextMark::UTF8;
    if (size >= 2 && d[0] == 0xFF && d[1] == 0xFE)
        return TextMark::UTF16LE;
    if (size >= 2 && d[0] == 0xFE && d[1] == 0xFF)
        return TextMark::UTF16BE;
    return TextMark::NONE;
}

std::size_t text_mark_size(TextMark mark) {
    switch (mark) {
    case TextMark::NONE: return 0;
    case TextMark::UTF8: return 3;
    case TextMark::UTF16LE:
    case TextMark::UTF16BE: return 2;
    case TextMark::UTF32LE:
    case TextMark::UTF32BE: return 4;
    }
    return 0;
}

namespace {

// What one byte order makes of a text's first bytes as UTF-16 code units.
struct Utf16Reading {
    std::size_t ascii = 0; // U+0001..U+007F: an ASCII character beside a NUL byte
    std::size_t ends = 0;  // U+000A and U+000D
    std::size_t odd = 0;   // U+0000, other C0 and C1 controls, U+FFFE and U+FFFF: no text's
};

Utf16Reading read_units(const unsigned char *d, std::size_t units, bool big) {
    Utf16Reading r;
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return big ? (std::uint32_t(d[2 * i]) << 8) | d[2 * i + 1] : (std::uint32_t(d[2 * i + 1]) << 8) | d[2 * i];
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        if (u == 0x0A || u == 0x0D) {
            ++r.ascii;
            ++r.ends;
        } else if (u > 0 && u < 0x80) {
            ++r.ascii;
            r.odd += u < 0x20 && u != 0x09 && u != 0x0C;
        } else {
            r.odd += u == 0 || (u >= 0x80 && u < 0xA0) || u == 0xFFFE || u == 0xFFFF;
        }
    }
    return r;
}

// Whether the bytes but their NULs read as UTF-8 text: well-formed (a sequence cut by the
// sample's end aside) and without control bytes but tab, line ends and form feed. UTF-16 of
// Cyrillic or Greek is well-formed UTF-8 too, but of control bytes (U+041C is 1C 04).
bool reads_as_utf8_text(const unsigned char *d, std::size_t size, bool cut) {
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = d[i];
        if (c < 0x80) {
            if (c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')
                return false;
            ++i;
            continue;
        }
        const int len = utf8_seq(d, i, size);
        if (!len)
            return cut && size - i < 4 && c >= 0xC2 && c <= 0xF4;
        i += std::size_t(len);
    }
    return true;
}

} // namespace

TextEncoding text_encoding(const char *data, std::size_t size) {
    const TextMark mark = text_mark(data, size);
    if (mark != TextMark::NONE)
        return {mark, text_mark_size(mark)};
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    constexpr std::size_t SAMPLE = 64 << 10;
    const bool cut = size > SAMPLE;
    const std::size_t bytes = std::min(size, SAMPLE), units = bytes / 2;
    if (units == 0 || !std::memchr(d, 0, bytes))
        return {}; // no ASCII character of UTF-16 without a NUL byte beside it
    const Utf16Reading le = read_units(d, units, false), be = read_units(d, units, true);
    const auto shows = [&](const Utf16Reading &r, const Utf16Reading &other) {
        // Mostly ASCII beside NULs, the other byte order and U+0000 next to never.
        if (r.ascii * 2 >= units && (other.ascii + r.odd) * 8 <= r.ascii)
            return true;
        // Text past ASCII (CJK, Greek, Cyrillic) holds few NULs: those of its line ends and
        // separators. Its other bytes are no UTF-8 text, and every line-end byte is a whole
        // unit, as no stray NUL in a UTF-8 text makes them. A surrogate out of its pair is left to the
        // decoder, which refuses the text with where it is.
        if (r.ends == 0 || (other.ascii + r.odd) * 8 > r.ascii)
            return false;
        std::size_t end_bytes = 0;
        for (std::size_t i = 0; i < units * 2; ++i)
            end_bytes += d[i] == '\n' || d[i] == '\r';
        return r.ends * 4 >= end_bytes * 3 && !reads_as_utf8_text(d, bytes, cut);
    };
    if (shows(le, be))
        return {TextMark::UTF16LE, 0};
    if (shows(be, le))
        return {TextMark::UTF16BE, 0};
    return {};
}

bool utf16_to_utf8(const char *data, std::size_t size, bool big_endian, std::string &out, Utf16Fault *fault, bool partial) {
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return big_endian ? (std::uint32_t(d[i]) << 8) | d[i + 1] : (std::uint32_t(d[i + 1]) << 8) | d[i];
    };
    const auto fail = [&](std::size_t at, const char *what) {
        if (fault)
            *fault = {at, what};
        return false;
    };
    out.clear();
    out.reserve(size + size / 2);
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) {
        std::uint32_t cp = unit(i);
        if (cp < 0x80) {
            out.push_back(char(cp));
            continue;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail(i, "a low surrogate without its high one");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 3 >= size) {
                if (partial)
                    return true;
                return fail(i, "a high surrogate at the end of the text");
            }
            const std::uint32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF)
                return fail(i, "a high surrogate without its low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        }
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
    if (i < size && !partial)
        return fail(i, "an odd byte at the end of the text");
    return true;
}

} // namespace velmoracore
