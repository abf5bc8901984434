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

TextEncoding text_encoding(const char *data, std::size_t size) {
    const TextMark mark = text_mark(data, size);
    if (mark != TextMark::NONE)
        return {mark, text_mark_size(mark)};
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    const std::size_t units = std::min<std::size_t>(size, 4096) / 2;
    std::size_t le = 0, be = 0, nul = 0; // ASCII units in each byte order; U+0000 (UTF-32's)
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned char a = d[2 * i], b = d[2 * i + 1];
        le += b == 0 && a != 0 && a < 0x80;
        be += a == 0 && b != 0 && b < 0x80;
        nul += a == 0 && b == 0;
    }
    if (units == 0)
        return {};
    if (le * 2 >= units && (be + nul) * 8 <= le)
        return {TextMark::UTF16LE, 0};
    if (be * 2 >= units && (le + nul) * 8 <= be)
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
