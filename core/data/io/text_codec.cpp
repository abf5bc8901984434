#include "core/data/io/text_codec.h"
#include "core/data/io/read_stop.h"
#include "core/data/data_frame.h"

#include <QStringDecoder>
#include "core/data/io/thread_arena.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

std::string utf8_replace_invalid(const char *data, std::size_t size, const ReadStop *stop) {
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(size + size / 64 + 16);
    std::size_t i = 0;
    StopPacer pace(stop);
    while (i < size) {
        pace.at(std::int64_t(i));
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
    tbb::task_arena &arena = thread_arena(threads);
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

std::string cp1252_to_utf8(const char *data, std::size_t size, const ReadStop *stop) {
    static const char16_t high[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(size + size / 8);
    StopPacer pace(stop);
    for (std::size_t i = 0, stretch_end = 0; i < size; ++i) {
        if (i == stretch_end) [[unlikely]] {
            pace.at(std::int64_t(i));
            stretch_end = std::min(size, i + std::size_t(StopPacer::BYTES));
        }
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

// A control no text holds: C0 and C1 but tab, line feed and carriage return, and DEL.
inline bool is_control(std::uint32_t cp) {
    return (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || (cp >= 0x7F && cp < 0xA0);
}

// What the sample reads as in UTF-8: whether all of it decodes (a sequence cut by the sample's
// end aside), with how many controls, and whether it holds any character past ASCII.
struct Utf8Reading {
    bool valid = true;
    std::size_t chars = 0, controls = 0;
    bool multibyte = false;
};

Utf8Reading read_utf8(const unsigned char *d, std::size_t size, bool cut) {
    Utf8Reading r;
    for (std::size_t i = 0; i < size;) {
        // Eight printable ASCII bytes at a time (none below 0x20, none 0x7F or past it).
        if (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, d + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
            const std::uint64_t del = ((w ^ (ones * 0x7F)) - ones) & ~(w ^ (ones * 0x7F)) & highs;
            if (!((w & highs) | below_space | del)) {
                r.chars += 8;
                i += 8;
                continue;
            }
        }
        const unsigned char c = d[i];
        ++r.chars;
        if (c < 0x80) {
            r.controls += is_control(c);
            ++i;
            continue;
        }
        const int len = utf8_seq(d, i, size);
        if (!len) {
            if (!(cut && size - i < 4 && c >= 0xC2 && c <= 0xF4))
                r.valid = false;
            break;
        }
        const std::uint32_t cp = len == 2 ? ((c & 0x1Fu) << 6) | (d[i + 1] & 0x3Fu) : 0xA0;
        r.controls += is_control(cp);
        r.multibyte = true;
        i += std::size_t(len);
    }
    return r;
}

// Whether the bytes but their NULs are UTF-8 text (ASCII included) with no control.
bool utf8_text_but_nuls(const unsigned char *d, std::size_t size, bool cut) {
    std::vector<unsigned char> kept;
    kept.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        if (d[i])
            kept.push_back(d[i]);
    const Utf8Reading r = read_utf8(kept.data(), kept.size(), cut);
    return r.valid && r.controls == 0;
}

// What one byte order makes of the sample as UTF-16 code units.
struct Utf16Reading {
    bool valid = true;     // no unpaired surrogate, no U+FFFE or U+FFFF
    bool lone_surrogate = false; // what made it invalid, the counts being those of the units before
    std::size_t units = 0;
    std::size_t odd = 0;   // controls (U+0000 among them) and private-use units: no data's text
    std::size_t ends = 0;  // U+000A and U+000D
    std::size_t delims = 0; // the separators a CSV's fields are told by: , ; tab |
    std::size_t ascii = 0; // printable ASCII, tab and line ends
    std::size_t nul_high = 0, nul_low = 0; // NUL bytes as a lone unit's high byte (U+00xx) or its low
    std::size_t scripts = 0; // distinct blocks of 128 units (a script's letters share one or two)
    std::size_t alphabet = 0; // units of U+0080 to U+1FFF: alphabets no two 8-bit characters make
};

Utf16Reading read_units(const unsigned char *d, std::size_t units, bool big, bool cut) {
    Utf16Reading r;
    r.units = units;
    std::vector<bool> seen(513, false);
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return big ? (std::uint32_t(d[2 * i]) << 8) | d[2 * i + 1] : (std::uint32_t(d[2 * i + 1]) << 8) | d[2 * i];
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) {
                r.valid = cut;
                r.lone_surrogate = !cut;
                break;
            }
            const std::uint32_t lo = unit(i + 1);
            if (lo < 0xDC00 || lo > 0xDFFF) {
                r.valid = false;
                r.lone_surrogate = true;
                break;
            }
            ++i;
            if (!seen[512])
                seen[512] = true, ++r.scripts;
            continue;
        }
        if ((u >= 0xDC00 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF) {
            r.valid = false;
            r.lone_surrogate = u <= 0xDFFF;
            break;
        }
        // A pair's NULs (U+1F600 is D83D DE00) are not a stray NUL's.
        r.nul_high += (u >> 8) == 0;
        r.nul_low += (u & 0xFF) == 0;
        r.ends += u == 0x0A || u == 0x0D;
        r.delims += u == ',' || u == ';' || u == '\t' || u == '|';
        r.ascii += (u >= 0x20 && u < 0x7F) || u == 0x09 || u == 0x0A || u == 0x0D;
        r.odd += is_control(u) || (u >= 0xE000 && u <= 0xF8FF);
        r.alphabet += u >= 0x80 && u < 0x2000;
        if (!seen[u >> 7])
            seen[u >> 7] = true, ++r.scripts;
    }
    return r;
}

// Whether no byte is a C0 control but tab, line feed and carriage return (NUL among them).
// Such bytes hold no UTF-16 text: its ASCII and its alphabets below U+2000 put a NUL or a
// control byte in every unit.
bool no_c0_controls(const unsigned char *d, std::size_t size) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull, lows = ~highs;
    // Exact per byte: the high bit of each byte below 0x20, of each byte equal to c.
    const auto below_space = [&](std::uint64_t w) { return ~(((w & lows) + ones * 0x60) | w) & highs; };
    const auto equal = [&](std::uint64_t w, std::uint64_t c) {
        const std::uint64_t z = w ^ (ones * c);
        return ~(((z & lows) + lows) | z) & highs;
    };
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i top = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i));
        const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, top), v);
        const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
        if (_mm_movemask_epi8(_mm_andnot_si128(allowed, below)))
            return false;
    }
#endif
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, d + i, 8);
        if (below_space(w) & ~equal(w, '\t') & ~equal(w, '\n') & ~equal(w, '\r'))
            return false;
    }
    for (; i < size; ++i)
        if (d[i] < 0x20 && d[i] != '\t' && d[i] != '\n' && d[i] != '\r')
            return false;
    return true;
}

} // namespace

// Chosen by decoding: UTF-8, UTF-16 little-endian and big-endian each decode the whole sample
// or are out; a text that reads as UTF-8 with no control is UTF-8. A UTF-16 reading is kept
// when it holds no control and what it decodes to shows text: half its units ASCII (what is
// ASCII to the other order far fewer), or, when the UTF-8 reading fails or holds controls
// (more than a stray one or two), line ends or ASCII characters found as whole units, or letters
// of a few alphabets (Thai, Cyrillic: units no two 8-bit characters make),
// with the sample's NULs where UTF-16 puts them (the high byte of a unit). Where the bytes but
// their NULs are UTF-8 text, a UTF-16 reading is kept only when mostly ASCII units. Of two readings kept, the one with more line ends, then with clearly more
// ASCII or clearly fewer scripts, wins; else which it is stays a guess and is refused.
TextEncoding text_encoding(const char *data, std::size_t size) {
    const TextMark mark = text_mark(data, size);
    if (mark != TextMark::NONE)
        return {mark, text_mark_size(mark)};
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    constexpr std::size_t SAMPLE = 64 << 10;
    const bool cut = size > SAMPLE;
    const std::size_t bytes = std::min(size, SAMPLE), units = bytes / 2;
    if (units == 0 || no_c0_controls(d, bytes))
        return {};
    // UTF-16's every unit whole: an odd byte past them only where the sample was cut.
    const bool whole_units = cut || bytes % 2 == 0;
    const Utf8Reading u8 = read_utf8(d, bytes, cut);
    if (u8.valid && u8.controls == 0)
        return {};
    const Utf16Reading le = read_units(d, units, false, cut), be = read_units(d, units, true, cut);
    // A stray control or two in a UTF-8 text leave it UTF-8 (its reader says what it holds).
    const bool other_fails = !u8.valid || (u8.controls >= 2 && u8.controls * 64 >= u8.chars);
    const bool has_nul = std::memchr(d, 0, bytes) != nullptr;
    // The bytes but their NULs read as UTF-8 text: that reading, with a word of its NULs, is the
    // text unless a UTF-16 reading is text in the script its NULs make, Latin: most of its
    // characters but its line ends are ASCII units (each holding one of the NULs), as UTF-16 of
    // a Latin text is. A reading whose NULs are only its line ends' or a separator's, its other
    // units pairs of ASCII bytes (CJK), is lines of ASCII with NULs put in: pandas reads so.
    const bool nuls_text = has_nul && utf8_text_but_nuls(d, bytes, cut);
    const auto in_nuls_script = [](const Utf16Reading &r) {
        return r.ascii > r.ends && (r.ascii - r.ends) * 2 >= r.units - r.ends;
    };
    // A UTF-8 reading that holds NULs is no text: a UTF-16 reading that decodes every unit to
    // text (no control, no NUL unit) with every NUL the high byte of a unit, that keeps the
    // lines (more of the line-end bytes are its line ends than are inside its other characters)
    // and that a line end or a separator as a unit shows, is the text. A UTF-8 text with stray
    // NULs is none: its line ends pair with their neighbours, and on a line of its own a NUL
    // pairs with a letter (its other letters into CJK), no line end nor separator as a unit.
    std::size_t line_bytes = 0;
    if (has_nul)
        for (std::size_t i = 0; i < bytes; ++i)
            line_bytes += d[i] == '\n' || d[i] == '\r';
    const auto clean = [&](const Utf16Reading &r) {
        return has_nul && r.valid && r.odd == 0 && r.nul_low == 0 && r.nul_high > 0 &&
               (r.ends > 0 || r.delims > 0) && (line_bytes == 0 || r.ends > line_bytes - r.ends);
    };
    // A reading that shows UTF-16 by its line ends or ASCII up to a surrogate out of its pair is
    // UTF-16's all the same: its decoder refuses it with where; so is one an odd byte ends.
    const auto kept = [&](const Utf16Reading &r, const Utf16Reading &other) {
        if (nuls_text && !in_nuls_script(r))
            return false;
        if (clean(r))
            return true;
        if ((!r.valid && !r.lone_surrogate) || r.odd || !whole_units)
            return false;
        if (r.ascii * 2 >= r.units && other.ascii * 8 <= r.ascii && (r.ascii >= 2 || r.ascii == r.units))
            return true;
        const bool few_alphabets = r.valid && r.units >= 4 && r.scripts * 4 <= r.units && r.alphabet * 2 >= r.units;
        const bool shows = r.ends > 0 || r.ascii >= 2 || (r.ascii && r.units >= 4) || few_alphabets;
        // Lines of 8-bit text (Windows-1252) with a stray NUL: its NUL pairs with a letter, and no
        // line end nor separator is a unit of the UTF-16 reading, which would make one line of it.
        const bool lines_kept = line_bytes == 0 || r.ends > 0 || r.delims > 0;
        return other_fails && shows && lines_kept && r.nul_low * 8 <= r.nul_high;
    };
    const bool keep_le = kept(le, be), keep_be = kept(be, le);
    if (keep_le != keep_be)
        return {keep_le ? TextMark::UTF16LE : TextMark::UTF16BE, 0};
    if (!keep_le)
        return {};
    const auto clearly_more = [](std::size_t a, std::size_t b) { return a >= b + 2 && a >= 2 * b; };
    if (le.ends != be.ends)
        return {le.ends > be.ends ? TextMark::UTF16LE : TextMark::UTF16BE, 0};
    if (clearly_more(le.ascii, be.ascii) || clearly_more(be.ascii, le.ascii))
        return {le.ascii > be.ascii ? TextMark::UTF16LE : TextMark::UTF16BE, 0};
    if (clearly_more(le.scripts, be.scripts) || clearly_more(be.scripts, le.scripts))
        return {le.scripts < be.scripts ? TextMark::UTF16LE : TextMark::UTF16BE, 0};
    TextEncoding unsure;
    unsure.unsure = "it has no byte-order mark, and its bytes read as text in UTF-16 of either byte order "
                    "(and are no UTF-8 text), so which it is cannot be told";
    return unsure;
}

bool utf16_to_utf8(const char *data, std::size_t size, bool big_endian, std::string &out, Utf16Fault *fault, bool partial,
                   const ReadStop *stop, bool append) {
    const auto *d = reinterpret_cast<const unsigned char *>(data);
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return big_endian ? (std::uint32_t(d[i]) << 8) | d[i + 1] : (std::uint32_t(d[i + 1]) << 8) | d[i];
    };
    const auto fail = [&](std::size_t at, const char *what) {
        if (fault)
            *fault = {at, what};
        return false;
    };
    if (!append)
        out.clear();
    if (const std::size_t need = out.size() + size + size / 2; need > out.capacity())
        out.reserve(std::max(need, append ? out.capacity() * 2 : need));
    std::size_t i = 0;
    // A stretch at a time, the stop looked at between them: nothing is added to a unit's work.
    StopPacer pace(stop);
    while (i + 1 < size) {
        pace.at(std::int64_t(i));
        const std::size_t stretch_end = std::min(size, i + std::size_t(StopPacer::BYTES));
        for (; i + 1 < stretch_end; i += 2) {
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
    }
    if (i < size && !partial)
        return fail(i, "an odd byte at the end of the text");
    return true;
}

QString utf8_keeping_bom(std::string_view bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return utf8(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

namespace {

// Whether every text of an OBJECT column is UTF-8: each run of rows' bytes is, and no text
// starts inside another's sequence (a continuation byte), so none ends in the middle of one.
// Runs of rows are checked in parallel.
bool object_texts_utf8(const Column &c) {
    const std::int64_t n = c.size();
    if (n == 0)
        return true;
    const std::int64_t *off = c.offsets_data();
    const char *chars = c.chars_data();
    constexpr std::int64_t run = 1 << 16;
    std::atomic<bool> ok{true};
    tbb::parallel_for(std::int64_t(0), (n + run - 1) / run, [&](std::int64_t k) {
        const std::int64_t b = k * run, e = std::min(n, b + run);
        if (!ok.load(std::memory_order_relaxed))
            return;
        bool good = is_valid_utf8(chars + off[b], std::size_t(off[e] - off[b]));
        for (std::int64_t r = b; r < e && good; ++r)
            good = off[r + 1] == off[r] || (static_cast<unsigned char>(chars[off[r]]) & 0xC0) != 0x80;
        if (!good)
            ok.store(false, std::memory_order_relaxed);
    });
    return ok.load();
}

bool text_utf8(std::string_view s) { return is_valid_utf8(s.data(), s.size()); }

} // namespace

std::int64_t texts_not_utf8(const Column &c) {
    if (c.dtype() == DType::OBJECT) {
        if (object_texts_utf8(c))
            return 0;
        std::int64_t count = 0;
        for (std::int64_t r = 0; r < c.size(); ++r)
            count += !c.is_na(r) && !text_utf8(c.str(r));
        return count;
    }
    if (c.dtype() != DType::CATEGORY)
        return 0;
    const Column dict = c.dictionary();
    std::vector<char> bad(std::size_t(dict.size()), 0);
    bool any = false;
    for (std::int64_t k = 0; k < dict.size(); ++k) {
        bad[std::size_t(k)] = !text_utf8(dict.str(k));
        any = any || bad[std::size_t(k)];
    }
    if (!any)
        return 0;
    std::int64_t count = 0;
    const std::span<const std::int32_t> codes = c.values<std::int32_t>();
    for (std::int64_t r = 0; r < c.size(); ++r)
        count += codes[std::size_t(r)] >= 0 && codes[std::size_t(r)] < dict.size() && !c.is_na(r) && bad[std::size_t(codes[std::size_t(r)])];
    return count;
}

namespace {

Column object_as_utf8(const Column &c) {
    ColumnBuilder b(DType::OBJECT);
    b.reserve(c.size());
    for (std::int64_t r = 0; r < c.size(); ++r) {
        if (c.is_na(r)) {
            b.append_null();
            continue;
        }
        const std::string_view s = c.str(r);
        if (text_utf8(s))
            b.append_text(s);
        else
            b.append_text(utf8_replace_invalid(s.data(), s.size()));
    }
    return b.finish();
}

} // namespace

DataFrame frame_as_utf8(const DataFrame &df) {
    std::vector<Column> cols;
    bool changed = false;
    for (int i = 0; i < df.num_cols(); ++i) {
        const Column &c = df.column(i);
        if (!texts_not_utf8(c)) {
            cols.push_back(c);
            continue;
        }
        changed = true;
        if (c.dtype() == DType::OBJECT) {
            cols.push_back(object_as_utf8(c));
            continue;
        }
        // A category's entries that become one text are one entry.
        const Column dict = object_as_utf8(c.dictionary());
        std::vector<std::string> entries;
        std::vector<std::int32_t> code_of(std::size_t(dict.size()), -1);
        for (std::int64_t k = 0; k < dict.size(); ++k) {
            const std::string s(dict.str(k));
            const auto at = std::find(entries.begin(), entries.end(), s);
            code_of[std::size_t(k)] = std::int32_t(at - entries.begin());
            if (at == entries.end())
                entries.push_back(s);
        }
        const std::span<const std::int32_t> codes = c.values<std::int32_t>();
        Buffer<std::int32_t> mapped(codes.size());
        for (std::size_t r = 0; r < codes.size(); ++r)
            mapped[r] = codes[r] >= 0 && codes[r] < dict.size() && !c.is_na(std::int64_t(r)) ? code_of[std::size_t(codes[r])] : -1;
        cols.push_back(Column::from_category(std::move(mapped), Column::from_strings(entries)));
    }
    if (!changed)
        return df;
    DataFrame out = DataFrame::from_columns(df.columns(), std::move(cols));
    out.set_index(df.index());
    return out;
}

QStringList texts_not_utf8_warnings(const DataFrame &df, const QString &format) {
    QStringList out;
    for (int c = 0; c < df.num_cols(); ++c)
        if (const std::int64_t n = texts_not_utf8(df.column(c)))
            out << QStringLiteral("Column '%1': %2 bytes that are not UTF-8 (binary data), written with U+FFFD in place of "
                                  "each such byte: %3, and its readers refuse any other byte")
                       .arg(df.col_name(c), n == 1 ? QStringLiteral("1 text holds") : QStringLiteral("%1 texts hold").arg(n), format);
    return out;
}

} // namespace velmoracore
