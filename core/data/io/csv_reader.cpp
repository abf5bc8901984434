#include "core/data/io/csv_reader.h"

#include "core/base/vmr_error.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/text_codec.h"
#include "core/data/io/thread_arena.h"
#include "core/data/large_buffers.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSet>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <malloc.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmoracore {

namespace {

// One field of a tokenised chunk: offset from the chunk's base and length. Fields that need
// unquoting ("" inside quotes, text after a closing quote) keep their raw text and a flag.
struct Span {
    std::uint32_t off;
    std::uint32_t len; // NA_SPAN: field absent (short row)
};
constexpr std::uint32_t RAW_FLAG = 0x80000000u;
constexpr std::uint32_t NA_SPAN = 0xFFFFFFFFu;
// Spans hold 32-bit offsets: a chunk ends at the first record starting past this size.
constexpr std::int64_t MAX_CHUNK_BYTES = std::int64_t(1) << 30;
constexpr std::int64_t MIN_CHUNK_BYTES = std::int64_t(1) << 20;
// Beyond these a file is refused: each column costs set-up, and a file without line ends
// would otherwise be copied whole as its header.
constexpr std::int64_t MAX_COLUMNS = 1000000;
constexpr std::int64_t MAX_HEADER_BYTES = std::int64_t(64) << 20;

struct RaggedRow {
    std::int64_t record_pos = -1; // byte offset of the record in the text
    std::int64_t fields = 0;
};

// Unquotes a raw field (it starts with a quote) the way pandas' C parser does: "" inside
// the quotes is one quote; after the closing quote every character is kept as it is,
// quotes too.
void unquote_raw(std::string_view raw, char quote, std::string &out) {
    out.clear();
    std::size_t i = 1;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == quote) {
            if (i + 1 < raw.size() && raw[i + 1] == quote) {
                out += quote;
                ++i;
            } else {
                ++i;
                break;
            }
        } else {
            out += c;
        }
    }
    if (i < raw.size())
        out.append(raw.substr(i));
}

class Tokenizer {
public:
    // delim 0: no delimiter, every record is one field.
    Tokenizer(const char *data, std::int64_t size, char delim, char quote = '"')
        : d_(data), n_(size), delim_(delim ? static_cast<unsigned char>(delim) : NO_DELIM),
          scan_delim_(delim ? delim : '\n'), quote_(quote), ws_delim_(delim == ' ' || delim == '\t') {
        stop_.fill(false);
        stop_[static_cast<unsigned char>(scan_delim_)] = true;
        stop_['\n'] = true;
        stop_['\r'] = true;
    }

    // Skips blank lines (empty or blanks only) from pos; returns the new position.
    std::int64_t skip_blank(std::int64_t pos) const {
        while (pos < n_) {
            std::int64_t p = pos;
            if (!ws_delim_)
                while (p < n_ && (d_[p] == ' ' || d_[p] == '\t'))
                    ++p;
            if (p < n_ && d_[p] == '\n') {
                pos = p + 1;
            } else if (p < n_ && d_[p] == '\r') {
                pos = p + 1 < n_ && d_[p + 1] == '\n' ? p + 2 : p + 1;
            } else if (p >= n_) {
                return n_;
            } else {
                return pos;
            }
        }
        return pos;
    }

    // Parses one record at pos (not blank). Calls on_field(begin, len, raw) for each
    // field; returns the position after the record's line end. A quoted field that runs to
    // the end of the text sets *open_quote to where its quote stands.
    template <class F>
    std::int64_t record(std::int64_t pos, F &&on_field, std::int64_t *open_quote = nullptr) const {
        const char *d = d_;
        const std::int64_t n = n_;
        while (true) {
            const std::int64_t fb = pos;
            bool raw = false;
            std::int64_t vb = pos, ve;
            if (pos < n && d[pos] == quote_) {
                // Quoted field.
                std::int64_t p = pos + 1;
                vb = p;
                while (true) {
                    const void *q = p < n ? std::memchr(d + p, quote_, std::size_t(n - p)) : nullptr;
                    if (!q) { // unterminated: the rest of the text
                        if (open_quote)
                            *open_quote = fb;
                        p = n;
                        raw = true;
                        break;
                    }
                    p = static_cast<const char *>(q) - d;
                    if (p + 1 < n && d[p + 1] == quote_) {
                        raw = true;
                        p += 2;
                        continue;
                    }
                    break;
                }
                ve = p; // closing quote (or end)
                pos = p < n ? p + 1 : n;
                if (pos < n && static_cast<unsigned char>(d[pos]) != delim_ && d[pos] != '\n' && d[pos] != '\r') {
                    raw = true; // text after the closing quote, quotes in it kept as they are
                    pos = field_end(pos);
                }
                if (raw) {
                    vb = fb;
                    ve = pos;
                }
            } else {
                pos = field_end(pos);
                ve = pos;
            }
            on_field(vb, ve - vb, raw);
            if (pos >= n)
                return n;
            const char c = d[pos];
            if (static_cast<unsigned char>(c) == delim_) {
                ++pos;
                if (pos >= n) {
                    on_field(pos, 0, false);
                    return n;
                }
                continue;
            }
            if (c == '\r')
                return pos + 1 < n && d[pos + 1] == '\n' ? pos + 2 : pos + 1;
            return pos + 1; // '\n'
        }
    }

    const char *data() const { return d_; }
    std::int64_t size() const { return n_; }

private:
    // End of an unquoted field: the next delimiter or line end, 16 bytes a step.
    std::int64_t field_end(std::int64_t pos) const {
#if defined(__SSE2__)
        const __m128i vd = _mm_set1_epi8(scan_delim_);
        const __m128i vn = _mm_set1_epi8('\n');
        const __m128i vr = _mm_set1_epi8('\r');
        while (pos + 16 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d_ + pos));
            const int m = _mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, vd), _mm_cmpeq_epi8(v, vn)), _mm_cmpeq_epi8(v, vr)));
            if (m)
                return pos + __builtin_ctz(unsigned(m));
            pos += 16;
        }
#endif
        while (pos < n_ && !stop_[static_cast<unsigned char>(d_[pos])])
            ++pos;
        return pos;
    }

public:

private:
    const char *d_;
    std::int64_t n_;
    // Compared with bytes as unsigned char: NO_DELIM matches none. The scans stop at
    // scan_delim_, a line feed when there is no delimiter.
    static constexpr unsigned NO_DELIM = 256;
    unsigned delim_;
    char scan_delim_;
    char quote_;
    bool ws_delim_;
    std::array<bool, 256> stop_;
};

// ---------------------------------------------------------------- value tests

inline std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// pandas' default missing-value markers.
[[gnu::always_inline]] inline bool is_na_text(std::string_view s) {
    if (s.empty())
        return true;
    if (s.size() > 8)
        return false;
    const char c = s[0];
    if (c != 'N' && c != 'n' && c != '#' && c != '-' && c != '1' && c != '<')
        return false;
    switch (s.size()) {
    case 0: return true;
    case 2: return s == "NA";
    case 3: return s == "N/A" || s == "NaN" || s == "nan" || s == "n/a" || s == "#NA";
    case 4: return s == "NULL" || s == "null" || s == "-NaN" || s == "-nan" || s == "#N/A" || s == "<NA>";
    case 6: return s == "1.#IND";
    case 7: return s == "-1.#IND" || s == "1.#QNAN";
    case 8: return s == "#N/A N/A" || s == "-1.#QNAN";
    default: return false;
    }
}

enum class IntParse { OK, UINT, OVERFLOW_, NOT_INT };

[[gnu::always_inline]] inline IntParse parse_int(std::string_view s, std::int64_t *out) {
    s = trim_blanks(s);
    if (s.empty())
        return IntParse::NOT_INT;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1)
            return IntParse::NOT_INT;
    }
    std::uint64_t v = 0;
    bool over = false;
    for (; i < s.size(); ++i) {
        const unsigned dgt = unsigned(s[i]) - '0';
        if (dgt > 9)
            return IntParse::NOT_INT;
        if (!over) {
            if (v > (UINT64_MAX - dgt) / 10)
                over = true;
            else
                v = v * 10 + dgt;
        }
    }
    if (over)
        return IntParse::OVERFLOW_;
    if (neg) {
        if (v > std::uint64_t(INT64_MAX) + 1)
            return IntParse::OVERFLOW_;
        *out = v == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(v);
        return IntParse::OK;
    }
    if (v > std::uint64_t(INT64_MAX)) {
        std::memcpy(out, &v, 8);
        return IntParse::UINT;
    }
    *out = std::int64_t(v);
    return IntParse::OK;
}

inline bool parse_float(std::string_view s, double *out) {
    s = trim_blanks(s);
    if (s.empty())
        return false;
    if (s[0] == '+')
        s.remove_prefix(1);
    if (s.empty() || s[0] == '+')
        return false;
    // from_chars reads "nan"/"inf"; pandas reads inf and infinity too, not nan(...) forms.
    const char c0 = s[0] == '-' ? (s.size() > 1 ? s[1] : '\0') : s[0];
    if (c0 == 'n' || c0 == 'N')
        return false;
    // Plain decimals of at most 15 digits: the digits and the power of ten are exact
    // doubles, so one division rounds as from_chars does.
    if (s.size() <= 17) {
        static constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
        std::size_t i = s[0] == '-' ? 1 : 0;
        std::uint64_t m = 0;
        int digits = 0, frac = -1;
        for (; i < s.size(); ++i) {
            const unsigned dgt = unsigned(s[i]) - '0';
            if (dgt <= 9) {
                m = m * 10 + dgt;
                ++digits;
            } else if (s[i] == '.' && frac < 0) {
                frac = digits;
            } else {
                break;
            }
        }
        if (i == s.size() && digits > 0 && digits <= 15) {
            const double v = frac < 0 ? double(m) : double(m) / POW10[digits - frac];
            *out = s[0] == '-' ? -v : v;
            return true;
        }
    }
    auto res = std::from_chars(s.data(), s.data() + s.size(), *out, std::chars_format::general);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// True/TRUE/true and False/FALSE/false, compared as whole words.
[[gnu::always_inline]] inline int parse_bool(std::string_view s) {
    auto word = [](const char *w) {
        std::uint32_t v;
        std::memcpy(&v, w, 4);
        return v;
    };
    if (s.size() == 4) {
        const std::uint32_t v = word(s.data());
        return v == word("True") || v == word("TRUE") || v == word("true") ? 1 : -1;
    }
    if (s.size() == 5 && (s[4] == 'e' || s[4] == 'E')) {
        const std::uint32_t v = word(s.data());
        if ((v == word("Fals") && s[4] == 'e') || (v == word("FALS") && s[4] == 'E') || (v == word("fals") && s[4] == 'e'))
            return 0;
    }
    return -1;
}

// ---------------------------------------------------------------- per-chunk columns

enum class Kind : std::uint8_t { ALLNA, INT, FLOAT, BOOL, TEXT };

// Chunk pieces live only until they are copied into the final columns.
template <class T>
using PieceBuf = Buffer<T>;

struct ChunkCol {
    Kind kind = Kind::ALLNA;
    bool any_na = false;
    bool needs_uint = false;
    bool has_negative = false;
    bool overflow = false;
    PieceBuf<std::int64_t> ints;   // INT (uint64 bit patterns when needs_uint)
    PieceBuf<double> dbls;         // FLOAT
    PieceBuf<std::uint8_t> bools;  // BOOL
    PieceBuf<std::int64_t> offsets;
    PieceBuf<char> chars;
    PieceBuf<std::uint8_t> valid;  // per row once a value is missing; empty: all present
};

std::int64_t piece_bytes(const ChunkCol &c) {
    return std::int64_t(c.ints.capacity() * 8 + c.dbls.capacity() * 8 + c.bools.capacity() + c.offsets.capacity() * 8 +
                        c.chars.capacity() + c.valid.capacity());
}

struct Chunk {
    std::int64_t begin = 0, end = 0; // byte range in the text
    std::int64_t rows = 0;
    std::int64_t stop = 0;           // where parsing actually ended
    std::int64_t limit = -1;         // stop after this many rows (-1: none)
    std::int64_t max_bytes = MAX_CHUNK_BYTES; // stop at the first record starting past this
    RaggedRow ragged;
    std::int64_t open_quote = -1;    // a quoted field running to the end of the text
    std::vector<ChunkCol> cols;
};

class CsvParser {
public:
    // strict: every record must have ncols fields (short ones are not padded).
    CsvParser(const char *data, std::int64_t size, char delim, int ncols, QString name, bool strict = false)
        : tok_(data, size, delim), ncols_(ncols), strict_(strict), name_(std::move(name)) {}

    // Tokenises [begin, end) into spans (row-major, ncols per row).
    void tokenize(Chunk &ch, std::vector<Span> &spans) const {
        spans.clear();
        spans.reserve(std::size_t((ch.end - ch.begin) / 6 + ncols_));
        std::int64_t pos = ch.begin;
        const std::int64_t base = ch.begin;
        std::int64_t rows = 0;
        while (true) {
            pos = tok_.skip_blank(pos);
            if (pos >= ch.end)
                break;
            if (pos - base >= ch.max_bytes)
                break; // the caller goes on with a new chunk here
            if (ch.limit >= 0 && rows >= ch.limit) {
                pos = ch.end; // enough rows: the rest is not read
                break;
            }
            const std::int64_t rec = pos;
            int k = 0;
            bool too_many = false;
            std::int64_t open = -1;
            pos = tok_.record(pos, [&](std::int64_t b, std::int64_t len, bool raw) {
                if (k < ncols_) {
                    if (len >= std::int64_t(RAW_FLAG) || b - base + len > std::int64_t(UINT32_MAX))
                        throw ValueError(QStringLiteral("Could not read '%1': a field is larger than 2 GB").arg(name_));
                    spans.push_back({std::uint32_t(b - base), std::uint32_t(len) | (raw ? RAW_FLAG : 0u)});
                }
                else
                    too_many = true;
                ++k;
            }, &open);
            if (open >= 0) {
                ch.open_quote = open;
                spans.resize(std::size_t(rows) * std::size_t(ncols_));
                break;
            }
            if (too_many || (strict_ && k < ncols_)) {
                ch.ragged.record_pos = rec;
                ch.ragged.fields = k;
                break;
            }
            for (; k < ncols_; ++k)
                spans.push_back({0, NA_SPAN});
            ++rows;
        }
        ch.rows = rows;
        ch.stop = std::max(pos, ch.begin);
    }

    std::string_view field(const Chunk &ch, Span s, std::string &tmp) const {
        if (s.len == NA_SPAN)
            return {};
        const char *p = tok_.data() + ch.begin + s.off;
        const std::uint32_t len = s.len & ~RAW_FLAG;
        if (s.len & RAW_FLAG) {
            unquote_raw(std::string_view(p, len), '"', tmp);
            return tmp;
        }
        return std::string_view(p, len);
    }

    void build_text(const Chunk &ch, const std::vector<Span> &spans, int c, ChunkCol &col) const {
        const std::int64_t rows = ch.rows;
        col.kind = Kind::TEXT;
        col.any_na = false;
        col.ints = {};
        col.dbls = {};
        col.bools = {};
        col.offsets.resize(std::size_t(rows) + 1);
        col.valid = {};
        std::size_t total = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            const Span s = spans[std::size_t(r) * std::size_t(ncols_) + std::size_t(c)];
            if (s.len != NA_SPAN)
                total += s.len & ~RAW_FLAG;
        }
        col.chars.resize(total);
        std::string tmp;
        std::int64_t pos = 0;
        col.offsets[0] = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            const Span s = spans[std::size_t(r) * std::size_t(ncols_) + std::size_t(c)];
            const std::string_view v = field(ch, s, tmp);
            const bool na = s.len == NA_SPAN || is_na_text(v);
            if (na) {
                if (col.valid.empty())
                    col.valid.assign(std::size_t(rows), 1);
                col.valid[std::size_t(r)] = 0;
                col.any_na = true;
            }
            if (!na) {
                std::memcpy(col.chars.data() + pos, v.data(), v.size());
                pos += std::int64_t(v.size());
            }
            col.offsets[std::size_t(r) + 1] = pos;
        }
        col.chars.resize(std::size_t(pos));
    }

    // Infers the column's kind within the chunk and converts its values.
    void build_col(const Chunk &ch, const std::vector<Span> &spans, int c, ChunkCol &col) const {
        const std::int64_t rows = ch.rows;
        col.ints.reserve(std::size_t(rows));
        std::string tmp;
        Kind kind = Kind::ALLNA;
        for (std::int64_t r = 0; r < rows; ++r) {
            const Span s = spans[std::size_t(r) * std::size_t(ncols_) + std::size_t(c)];
            const std::string_view v = field(ch, s, tmp);
            const bool na = s.len == NA_SPAN || is_na_text(v);
            if (na || ((v.front() == ' ' || v.front() == '\t') && trim_blanks(v).empty())) {
                if (!na) {
                    // Blanks only: text in pandas unless the column is all missing so far.
                    build_text(ch, spans, c, col);
                    return;
                }
                if (col.valid.empty())
                    col.valid.assign(std::size_t(rows), 1);
                col.valid[std::size_t(r)] = 0;
                col.any_na = true;
                switch (kind) {
                case Kind::INT: col.ints.push_back(0); break;
                case Kind::FLOAT: col.dbls.push_back(std::nan("")); break;
                case Kind::BOOL: col.bools.push_back(0); break;
                default: break;
                }
                continue;
            }
            if (kind == Kind::ALLNA) {
                std::int64_t iv;
                double dv;
                const IntParse ip = parse_int(v, &iv);
                if (ip == IntParse::OK || ip == IntParse::UINT) {
                    kind = Kind::INT;
                    col.ints.assign(std::size_t(r), 0);
                } else if (ip == IntParse::NOT_INT && parse_float(v, &dv)) {
                    kind = Kind::FLOAT;
                    col.ints = {};
                    col.dbls.reserve(std::size_t(rows));
                    col.dbls.assign(std::size_t(r), std::nan(""));
                } else if (parse_bool(v) >= 0) {
                    kind = Kind::BOOL;
                    col.ints = {};
                    col.bools.reserve(std::size_t(rows));
                    col.bools.assign(std::size_t(r), 0);
                } else {
                    build_text(ch, spans, c, col);
                    return;
                }
            }
            if (kind == Kind::INT) {
                std::int64_t iv;
                const IntParse ip = parse_int(v, &iv);
                if (ip == IntParse::OK) {
                    col.has_negative = col.has_negative || iv < 0;
                    col.ints.push_back(iv);
                    continue;
                }
                if (ip == IntParse::UINT) {
                    col.needs_uint = true;
                    col.ints.push_back(iv);
                    continue;
                }
                double dv;
                if (ip == IntParse::NOT_INT && parse_float(v, &dv)) {
                    // A decimal turns the chunk's column to float.
                    col.dbls.reserve(std::size_t(rows));
                    col.dbls.resize(col.ints.size());
                    std::string tmp2;
                    for (std::size_t k = 0; k < col.ints.size(); ++k) {
                        if (!col.valid.empty() && !col.valid[k])
                            col.dbls[k] = std::nan("");
                        else if (col.needs_uint && col.has_negative) // the ints alone cannot tell which is which
                            parse_float(field(ch, spans[k * std::size_t(ncols_) + std::size_t(c)], tmp2), &col.dbls[k]);
                        else if (col.needs_uint && col.ints[k] < 0)
                            col.dbls[k] = double(std::uint64_t(col.ints[k]));
                        else
                            col.dbls[k] = double(col.ints[k]);
                    }
                    col.ints = {};
                    col.needs_uint = false;
                    kind = Kind::FLOAT;
                    col.dbls.push_back(dv);
                    continue;
                }
                build_text(ch, spans, c, col);
                return;
            }
            if (kind == Kind::FLOAT) {
                double dv;
                if (parse_float(v, &dv)) {
                    col.dbls.push_back(dv);
                    continue;
                }
                build_text(ch, spans, c, col);
                return;
            }
            if (kind == Kind::BOOL) {
                const int b = parse_bool(v);
                if (b >= 0) {
                    col.bools.push_back(std::uint8_t(b));
                    continue;
                }
                build_text(ch, spans, c, col);
                return;
            }
        }
        col.kind = kind;
    }

    void parse_chunk(Chunk &ch) const {
        std::vector<Span> spans;
        tokenize(ch, spans);
        ch.cols.assign(std::size_t(ncols_), ChunkCol{});
        for (int c = 0; c < ncols_; ++c)
            build_col(ch, spans, c, ch.cols[std::size_t(c)]);
    }

    // The chunk's values of column c as doubles (missing: NaN), for integer pieces that mix
    // uint64-range and negative values and so cannot be converted from their bits.
    void doubles_again(const Chunk &ch, int c, std::uint8_t *out) const {
        std::vector<Span> spans;
        Chunk copy;
        copy.begin = ch.begin;
        copy.end = ch.end;
        copy.limit = ch.limit;
        copy.max_bytes = ch.max_bytes;
        tokenize(copy, spans);
        std::string tmp;
        for (std::int64_t r = 0; r < copy.rows; ++r) {
            const Span s = spans[std::size_t(r) * std::size_t(ncols_) + std::size_t(c)];
            const std::string_view v = field(copy, s, tmp);
            double x;
            if (s.len == NA_SPAN || is_na_text(v) || !parse_float(v, &x))
                x = std::nan("");
            std::memcpy(out + r * 8, &x, 8);
        }
    }

    void text_again(Chunk &ch, int c) const {
        std::vector<Span> spans;
        Chunk copy;
        copy.begin = ch.begin;
        copy.end = ch.end;
        copy.limit = ch.limit;
        copy.max_bytes = ch.max_bytes;
        tokenize(copy, spans);
        build_text(copy, spans, c, ch.cols[std::size_t(c)]);
    }

    // Kind and values of the columns cs in the chunk, inferred afresh.
    void infer_again(Chunk &ch, const std::vector<int> &cs) const {
        std::vector<Span> spans;
        Chunk copy;
        copy.begin = ch.begin;
        copy.end = ch.end;
        copy.limit = ch.limit;
        copy.max_bytes = ch.max_bytes;
        tokenize(copy, spans);
        for (int c : cs)
            build_col(copy, spans, c, ch.cols[std::size_t(c)]);
    }

    const Tokenizer &tokenizer() const { return tok_; }
    bool strict() const { return strict_; }

private:
    Tokenizer tok_;
    int ncols_;
    bool strict_;
    QString name_;
};

std::int64_t line_of(const char *d, std::int64_t pos) {
    return std::int64_t(std::count(d, d + pos, '\n')) + 1;
}

// Column labels as pandas makes them: an empty label is "Unnamed: <position>"; a repeated
// one becomes "<label>.1", "<label>.2"... skipping every label the header has, so that a
// renamed column never takes another column's name. Given labels keep their names before
// the unnamed ones do. Linear in the number of labels.
QStringList unique_labels(std::vector<QString> want) {
    const std::size_t n = want.size();
    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < n; ++i) {
        if (want[i].isEmpty()) {
            want[i] = QStringLiteral("Unnamed: %1").arg(i);
            unnamed.push_back(i);
        } else {
            order.push_back(i);
        }
    }
    order.insert(order.end(), unnamed.begin(), unnamed.end());
    QSet<QString> in_header;
    in_header.reserve(qsizetype(n));
    for (const QString &w : want)
        in_header.insert(w);
    QSet<QString> used;
    used.reserve(qsizetype(n));
    QHash<QString, std::int64_t> next; // the next suffix to try per repeated label
    QStringList out;
    out.resize(qsizetype(n));
    for (const std::size_t i : order) {
        QString name = want[i];
        if (used.contains(name)) {
            std::int64_t &k = next[want[i]];
            if (k == 0)
                k = 1;
            do {
                name = QStringLiteral("%1.%2").arg(want[i]).arg(k++);
            } while (used.contains(name) || in_header.contains(name));
        }
        used.insert(name);
        out[qsizetype(i)] = std::move(name);
    }
    return out;
}

// The first k columns become the row labels: typed as a column when one, else the text of
// the k fields joined by ", ".
DataFrame with_labels(DataFrame df, int k) {
    if (k <= 0)
        return df;
    std::vector<Column> rest;
    QStringList names;
    for (int c = k; c < df.num_cols(); ++c) {
        rest.push_back(df.column(c));
        names << df.col_name(c);
    }
    Column labels = df.column(0);
    if (k > 1) {
        QStringList text;
        text.reserve(qsizetype(df.num_rows()));
        for (std::int64_t r = 0; r < df.num_rows(); ++r) {
            QStringList parts;
            for (int c = 0; c < k; ++c)
                parts << df.column(c).cell_text(r);
            text << parts.join(QStringLiteral(", "));
        }
        labels = Column::from_qstrings(text);
    }
    DataFrame out = DataFrame::from_columns(names, std::move(rest));
    out.set_index(std::move(labels));
    return out;
}

ValueError unterminated(const QString &fname, const char *data, std::int64_t quote_pos) {
    return ValueError(QStringLiteral("Error tokenizing data in '%1': Unterminated quoted field starting in line %2")
                          .arg(fname).arg(line_of(data, quote_pos)));
}

// Past the lines before the header that hold nothing but blanks and tabs.
std::int64_t skip_blank_lines(const char *d, std::int64_t n) {
    std::int64_t pos = 0;
    while (pos < n) {
        std::int64_t p = pos;
        while (p < n && (d[p] == ' ' || d[p] == '\t'))
            ++p;
        if (p >= n)
            return n;
        if (d[p] == '\n')
            pos = p + 1;
        else if (d[p] == '\r')
            pos = p + 1 < n && d[p + 1] == '\n' ? p + 2 : p + 1;
        else
            return pos;
    }
    return pos;
}


// Joins the chunks' pieces of column c into one column, chunks in parallel; each piece is
// freed once copied, so that the peak stays near the size of the loaded columns.
Column assemble(const CsvParser &parser, std::vector<Chunk> &chunks, int c, bool force_text = false) {
    Kind kind = Kind::ALLNA;
    bool any_na = false, needs_uint = false, has_neg = false;
    for (const Chunk &ch : chunks) {
        const ChunkCol &cc = ch.cols[std::size_t(c)];
        any_na = any_na || cc.any_na;
        needs_uint = needs_uint || cc.needs_uint;
        has_neg = has_neg || cc.has_negative;
        if (cc.kind == Kind::ALLNA || cc.kind == kind)
            continue;
        if (kind == Kind::ALLNA)
            kind = cc.kind;
        else if ((kind == Kind::INT && cc.kind == Kind::FLOAT) || (kind == Kind::FLOAT && cc.kind == Kind::INT))
            kind = Kind::FLOAT;
        else
            kind = Kind::TEXT;
    }
    if (kind == Kind::INT && needs_uint && has_neg)
        kind = Kind::TEXT; // pandas keeps such a mix as text
    if (force_text)
        kind = Kind::TEXT;
    const std::size_t nch = chunks.size();
    std::vector<std::int64_t> row0(nch + 1, 0);
    for (std::size_t k = 0; k < nch; ++k)
        row0[k + 1] = row0[k] + chunks[k].rows;
    const std::int64_t total = row0[nch];
    auto each_chunk = [&](auto &&fn) {
        tbb::parallel_for(std::size_t(0), nch, [&](std::size_t k) { fn(k, chunks[k].cols[std::size_t(c)]); });
    };

    if (kind == Kind::TEXT) {
        each_chunk([&](std::size_t k, ChunkCol &cc) {
            if (cc.kind != Kind::TEXT && chunks[k].rows > 0)
                parser.text_again(chunks[k], c);
        });
        std::vector<std::int64_t> char0(nch + 1, 0);
        bool na = false;
        for (std::size_t k = 0; k < nch; ++k) {
            char0[k + 1] = char0[k] + std::int64_t(chunks[k].cols[std::size_t(c)].chars.size());
            na = na || chunks[k].cols[std::size_t(c)].any_na;
        }
        // A single piece with rows lends its buffers to the column: a huge text (one line of
        // a gigabyte) is not copied a second time.
        const auto pieces = std::count_if(chunks.begin(), chunks.end(), [](const Chunk &ch) { return ch.rows > 0; });
        if (pieces == 1) {
            ChunkCol &cc = std::find_if(chunks.begin(), chunks.end(), [](const Chunk &ch) { return ch.rows > 0; })->cols[std::size_t(c)];
            Buffer<std::uint8_t> valid = std::move(cc.valid);
            if (na && valid.empty())
                valid.assign(std::size_t(total), 1);
            Column out = Column::from_text_buffers(std::move(cc.offsets), std::move(cc.chars), std::move(valid));
            for (Chunk &ch : chunks)
                ch.cols[std::size_t(c)] = ChunkCol{};
            return out;
        }
        Buffer<std::int64_t> off(static_cast<std::size_t>(total) + 1);
        Buffer<char> buf(static_cast<std::size_t>(char0[nch]));
        Buffer<std::uint8_t> valid;
        if (na)
            valid.resize(static_cast<std::size_t>(total));
        off[0] = 0;
        each_chunk([&](std::size_t k, ChunkCol &cc) {
            const std::int64_t rows = chunks[k].rows;
            if (!cc.chars.empty())
                std::memcpy(buf.data() + char0[k], cc.chars.data(), cc.chars.size());
            std::int64_t *o = off.data() + row0[k] + 1;
            for (std::int64_t r = 0; r < rows; ++r)
                o[r] = char0[k] + cc.offsets[std::size_t(r) + 1];
            if (na && rows) {
                if (cc.valid.empty())
                    std::memset(valid.data() + row0[k], 1, std::size_t(rows));
                else
                    std::memcpy(valid.data() + row0[k], cc.valid.data(), std::size_t(rows));
            }
            cc = ChunkCol{};
        });
        return Column::from_text_buffers(std::move(off), std::move(buf), std::move(valid));
    }

    auto d = std::make_shared<ColumnData>();
    d->length = total;
    if (kind == Kind::ALLNA || kind == Kind::FLOAT || (kind == Kind::INT && any_na)) {
        d->dtype = DType::FLOAT64;
        d->values.resize(std::size_t(total) * 8);
        double *out = reinterpret_cast<double *>(d->values.data());
        each_chunk([&](std::size_t k, ChunkCol &cc) {
            const std::int64_t rows = chunks[k].rows;
            double *o = out + row0[k];
            if (cc.kind == Kind::FLOAT) {
                std::memcpy(o, cc.dbls.data(), std::size_t(rows) * 8);
            } else if (cc.kind == Kind::INT && cc.needs_uint && cc.has_negative) {
                parser.doubles_again(chunks[k], c, reinterpret_cast<std::uint8_t *>(o));
            } else if (cc.kind == Kind::INT) {
                for (std::int64_t r = 0; r < rows; ++r) {
                    const std::int64_t v = cc.ints[std::size_t(r)];
                    o[r] = (!cc.valid.empty() && !cc.valid[std::size_t(r)]) ? std::nan("") : (cc.needs_uint && v < 0) ? double(std::uint64_t(v)) : double(v);
                }
            } else {
                std::fill(o, o + rows, std::nan(""));
            }
            cc = ChunkCol{};
        });
        return Column(std::move(d));
    }
    if (kind == Kind::INT) {
        d->dtype = needs_uint ? DType::UINT64 : DType::INT64;
        d->values.resize(std::size_t(total) * 8);
        each_chunk([&](std::size_t k, ChunkCol &cc) {
            std::memcpy(d->values.data() + row0[k] * 8, cc.ints.data(), std::size_t(chunks[k].rows) * 8);
            cc = ChunkCol{};
        });
        return Column(std::move(d));
    }
    // BOOL, missing cells marked in the validity (pandas holds them as an object column of
    // True, False and NaN)
    d->dtype = DType::BOOL;
    d->values.resize(std::size_t(total));
    if (any_na)
        d->validity.resize(std::size_t(total));
    each_chunk([&](std::size_t k, ChunkCol &cc) {
        const std::size_t rows = std::size_t(chunks[k].rows);
        if (!rows)
            return;
        if (cc.kind == Kind::BOOL)
            std::memcpy(d->values.data() + row0[k], cc.bools.data(), rows);
        else
            std::memset(d->values.data() + row0[k], 0, rows); // all missing in this piece
        if (any_na) {
            if (cc.valid.empty())
                std::memset(d->validity.data() + row0[k], 1, rows);
            else
                std::memcpy(d->validity.data() + row0[k], cc.valid.data(), rows);
        }
        cc = ChunkCol{};
    });
    return Column(std::move(d));
}

// Start of a UTF-8 sequence at or after pos (at most three bytes on).
std::int64_t utf8_lead(const char *d, std::int64_t pos, std::int64_t size) {
    for (int k = 0; k < 3 && pos < size && (static_cast<unsigned char>(d[pos]) & 0xC0) == 0x80; ++k)
        ++pos;
    return pos;
}

// ---------------------------------------------------------------- direct parse
//
// Large files in the common case: a first pass counts the records of each chunk (line feeds
// outside quotes), so that the second pass parses every value straight into its row of the
// final column. Whatever that count cannot foresee (blank lines, bare carriage returns, a
// quote inside an unquoted field, rows that differ from the count) sends the file to the
// chunk-piece parser above, which handles every case.

// Quotes and line feeds of a byte range; line feeds split by the parity of the quotes
// before them in the range.
struct ScanCounts {
    std::int64_t quotes = 0;
    std::int64_t nl_even = 0;
    std::int64_t nl_odd = 0;
    bool ascii = true;
    bool nul = false; // a NUL byte among them
};

inline std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

[[gnu::always_inline]] inline ScanCounts scan_counts_body(const char *p, const char *end) {
    ScanCounts o;
    std::uint64_t carry = 0; // all ones while inside quotes
#if defined(__SSE2__)
    const __m128i vq = _mm_set1_epi8('"');
    const __m128i vn = _mm_set1_epi8('\n');
    __m128i hi = _mm_setzero_si128();
    __m128i lo = _mm_set1_epi8(-1); // the least byte seen: 0 once a NUL is
    auto bits = [](__m128i v, __m128i want) {
        return std::uint64_t(std::uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))));
    };
    while (end - p >= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
        hi = _mm_or_si128(hi, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
        lo = _mm_min_epu8(lo, _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d)));
        const std::uint64_t qm = bits(a, vq) | bits(b, vq) << 16 | bits(c, vq) << 32 | bits(d, vq) << 48;
        const std::uint64_t nm = bits(a, vn) | bits(b, vn) << 16 | bits(c, vn) << 32 | bits(d, vn) << 48;
        const std::uint64_t in = prefix_xor(qm) ^ carry;
        carry = std::uint64_t(std::int64_t(in) >> 63);
        o.quotes += std::popcount(qm);
        o.nl_odd += std::popcount(nm & in);
        o.nl_even += std::popcount(nm & ~in);
        p += 64;
    }
    o.ascii = _mm_movemask_epi8(hi) == 0;
    o.nul = _mm_movemask_epi8(_mm_cmpeq_epi8(lo, _mm_setzero_si128())) != 0;
#endif
    bool inq = carry & 1;
    for (; p < end; ++p) {
        const char ch = *p;
        if (ch == '"') {
            inq = !inq;
            ++o.quotes;
        } else if (ch == '\n') {
            ++(inq ? o.nl_odd : o.nl_even);
        } else if (static_cast<unsigned char>(ch) & 0x80) {
            o.ascii = false;
        } else if (ch == 0) {
            o.nul = true;
        }
    }
    return o;
}

#if defined(__SSE2__) && defined(__GNUC__)
// The same with the processor's popcnt instruction, where it has one.
__attribute__((target("popcnt"))) ScanCounts scan_counts_popcnt(const char *p, const char *end) {
    return scan_counts_body(p, end);
}
#endif

ScanCounts scan_counts(const char *p, const char *end) {
#if defined(__SSE2__) && defined(__GNUC__)
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt)
        return scan_counts_popcnt(p, end);
#endif
    return scan_counts_body(p, end);
}

// Writes the unquoted form of a raw field (as unquote_raw) and returns its length.
std::size_t unquote_to(std::string_view raw, char quote, char *out) {
    std::size_t n = 0;
    std::size_t i = 1;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == quote) {
            if (i + 1 < raw.size() && raw[i + 1] == quote) {
                out[n++] = quote;
                ++i;
            } else {
                ++i;
                break;
            }
        } else {
            out[n++] = c;
        }
    }
    for (; i < raw.size(); ++i)
        out[n++] = raw[i];
    return n;
}

enum class Slot : std::uint8_t { NUM, BOOL, TEXT };

// Large fresh column buffers in huge pages where the system allows: fewer page faults while
// they fill, and a cheaper release.
void advise_huge(void *p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
    if (bytes < 32 * HUGE_PAGE)
        return;
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    if (e > b)
        ::madvise(reinterpret_cast<void *>(b), e - b, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Text fields are first noted in the offsets buffer as position in the chunk, length and a
// flag for fields that need unquoting; the characters are copied once all lengths are known.
constexpr int TXT_LEN_SHIFT = 36;
constexpr std::uint64_t TXT_POS_MASK = (std::uint64_t(1) << TXT_LEN_SHIFT) - 1;
constexpr std::uint64_t TXT_LEN_MAX = (std::uint64_t(1) << 27) - 1;
constexpr std::uint64_t TXT_RAW = std::uint64_t(1) << 63;

struct DirectCol {
    Kind kind = Kind::ALLNA;
    bool any_na = false;
    bool needs_uint = false;
    bool has_negative = false;
    bool escaped = false; // a value the column's layout cannot hold: parsed again as text
    bool reparse = false; // turned float after ints mixing uint64-range and negative values
    Buffer<std::uint8_t> valid; // per chunk row once a value is missing
    std::int64_t text_bytes = 0;
};

struct DirectChunk {
    std::int64_t begin = 0, end = 0;
    std::int64_t row0 = 0, rows = 0; // from the count
    std::int64_t got_rows = 0, stop = 0;
    std::int64_t blank_lines = 0; // counted as records, skipped as blank
    bool overrun = false;
    bool open_quote = false;
    RaggedRow ragged;
    std::vector<DirectCol> cols;
};

struct DirectOut {
    Slot slot = Slot::NUM;
    std::uint8_t *values = nullptr;  // NUM: 8 bytes a row; BOOL: 1
    std::int64_t *offsets = nullptr; // TEXT
};

inline void put8(std::uint8_t *values, std::int64_t i, std::int64_t v) { std::memcpy(values + i * 8, &v, 8); }
inline void put8(std::uint8_t *values, std::int64_t i, double v) { std::memcpy(values + i * 8, &v, 8); }
inline std::int64_t get8(const std::uint8_t *values, std::int64_t i) {
    std::int64_t v;
    std::memcpy(&v, values + i * 8, 8);
    return v;
}

// Chunk ints to doubles in place (missing rows NaN), as when a decimal turns the column.
void ints_to_doubles(std::uint8_t *values, std::int64_t row0, std::int64_t rows, const DirectCol &dc) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t v = get8(values, row0 + r);
        double x;
        if (!dc.valid.empty() && !dc.valid[std::size_t(r)])
            x = std::nan("");
        else if (dc.needs_uint && v < 0)
            x = double(std::uint64_t(v));
        else
            x = double(v);
        put8(values, row0 + r, x);
    }
}

void parse_direct(const Tokenizer &tok, DirectChunk &ch, const std::vector<DirectOut> &out, int ncols, bool strict) {
    const char *d = tok.data();
    ch.cols.assign(std::size_t(ncols), DirectCol{});
    std::string tmp;
    const std::int64_t rows = ch.rows;
    std::int64_t r = 0;
    const double nan = std::nan("");
    auto mark_na = [&](DirectCol &dc) {
        if (dc.valid.empty())
            dc.valid.assign(std::size_t(rows), 1);
        dc.valid[std::size_t(r)] = 0;
        dc.any_na = true;
    };
    auto put = [&](int c, std::int64_t b, std::int64_t len, bool raw, bool absent) {
        DirectCol &dc = ch.cols[std::size_t(c)];
        if (dc.escaped)
            return;
        const DirectOut &o = out[std::size_t(c)];
        const std::int64_t i = ch.row0 + r;
        std::string_view v;
        if (!absent) {
            if (raw) {
                unquote_raw(std::string_view(d + b, std::size_t(len)), '"', tmp);
                v = tmp;
            } else {
                v = std::string_view(d + b, std::size_t(len));
            }
        }
        const bool na = absent || is_na_text(v);
        if (o.slot == Slot::TEXT) {
            if (na) {
                mark_na(dc);
                o.offsets[i + 1] = 0;
            } else if (std::uint64_t(len) > TXT_LEN_MAX) {
                dc.escaped = true;
            } else {
                o.offsets[i + 1] = std::int64_t(std::uint64_t(b - ch.begin) | std::uint64_t(len) << TXT_LEN_SHIFT | (raw ? TXT_RAW : 0));
                dc.text_bytes += std::int64_t(v.size());
            }
            return;
        }
        if (!na && (v.front() == ' ' || v.front() == '\t') && trim_blanks(v).empty()) {
            dc.escaped = true; // blanks only: text
            return;
        }
        if (o.slot == Slot::BOOL) {
            if (na) {
                mark_na(dc);
                o.values[i] = 0;
                return;
            }
            const int bv = parse_bool(v);
            if (bv < 0) {
                dc.escaped = true; // not a boolean: text
                return;
            }
            dc.kind = Kind::BOOL;
            o.values[i] = std::uint8_t(bv);
            return;
        }
        if (na) {
            mark_na(dc);
            if (dc.kind == Kind::INT)
                put8(o.values, i, std::int64_t(0));
            else
                put8(o.values, i, nan);
            return;
        }
        std::int64_t iv;
        double dv;
        if (dc.kind == Kind::FLOAT) {
            if (parse_float(v, &dv))
                put8(o.values, i, dv);
            else
                dc.escaped = true;
            return;
        }
        const IntParse ip = parse_int(v, &iv);
        if (ip == IntParse::OK) {
            dc.kind = Kind::INT;
            dc.has_negative = dc.has_negative || iv < 0;
            put8(o.values, i, iv);
        } else if (ip == IntParse::UINT) {
            dc.kind = Kind::INT;
            dc.needs_uint = true;
            put8(o.values, i, iv);
        } else if (ip == IntParse::NOT_INT && parse_float(v, &dv)) {
            if (dc.kind == Kind::INT) {
                if (dc.needs_uint && dc.has_negative)
                    dc.reparse = true; // the ints alone cannot tell which is which
                else
                    ints_to_doubles(o.values, ch.row0, r, dc);
                dc.needs_uint = false;
            }
            dc.kind = Kind::FLOAT;
            put8(o.values, i, dv);
        } else {
            dc.escaped = true;
        }
    };
    std::int64_t pos = ch.begin;
    while (true) {
        const std::int64_t from = pos;
        pos = tok.skip_blank(pos);
        if (pos != from) {
            ch.blank_lines += std::count(d + from, d + pos, '\n');
            if (pos >= tok.size() && d[pos - 1] != '\n')
                ++ch.blank_lines; // a blank last line without a line end
        }
        if (pos >= ch.end)
            break;
        if (r + ch.blank_lines >= rows) {
            ch.overrun = true; // more records than counted
            break;
        }
        const std::int64_t rec = pos;
        int k = 0;
        bool too_many = false;
        std::int64_t open = -1;
        pos = tok.record(pos, [&](std::int64_t b, std::int64_t len, bool raw) {
            if (k < ncols)
                put(k, b, len, raw, false);
            else
                too_many = true;
            ++k;
        }, &open);
        if (open >= 0) {
            ch.open_quote = true; // the piece parser reports it
            break;
        }
        if (too_many || (strict && k < ncols)) {
            ch.ragged.record_pos = rec;
            ch.ragged.fields = k;
            break;
        }
        for (; k < ncols; ++k)
            put(k, 0, 0, false, true);
        ++r;
    }
    ch.got_rows = r;
    ch.stop = std::max(pos, ch.begin);
}

// One text column's share of the copy: its offsets, its characters and where each chunk's
// characters start.
struct TextPlan {
    int col = 0;
    std::int64_t *offsets = nullptr;
    Buffer<std::int64_t> *offsets_buf = nullptr;
    Buffer<char> chars;
    Buffer<std::uint8_t> valid;
    std::vector<std::int64_t> char0; // chunks + 1 entries
};

// Copies the noted text fields of one chunk into the columns' characters, row by row so
// that the chunk's text is read once for all text columns.
void copy_text(const char *data, const char *data_end, const DirectChunk &ch, std::size_t k, std::vector<TextPlan> &plans) {
    const char *base = data + ch.begin;
    const std::size_t np = plans.size();
    std::vector<std::int64_t> pos(np), end(np);
    for (std::size_t t = 0; t < np; ++t) {
        pos[t] = plans[t].char0[k];
        end[t] = plans[t].char0[k + 1];
    }
    for (std::int64_t r = 0; r < ch.rows; ++r) {
        for (std::size_t t = 0; t < np; ++t) {
            std::int64_t *slot = plans[t].offsets + ch.row0 + r + 1;
            const std::uint64_t u = std::uint64_t(*slot);
            const std::size_t len = std::size_t((u & ~TXT_RAW) >> TXT_LEN_SHIFT);
            const char *src = base + (u & TXT_POS_MASK);
            char *dst = plans[t].chars.data() + pos[t];
            if (u & TXT_RAW) {
                pos[t] += std::int64_t(unquote_to(std::string_view(src, len), '"', dst));
            } else {
                // Short fields move 16 or 32 bytes at once; the spare bytes land where the
                // next field goes, never past this chunk's characters or the text.
                if (len <= 16 && pos[t] + 16 <= end[t] && src + 16 <= data_end)
                    std::memcpy(dst, src, 16);
                else if (len <= 32 && pos[t] + 32 <= end[t] && src + 32 <= data_end)
                    std::memcpy(dst, src, 32);
                else
                    std::memcpy(dst, src, len);
                pos[t] += std::int64_t(len);
            }
            *slot = pos[t];
        }
    }
}

// The first NUL byte of the pieces a pass has scanned, each piece's found by the thread that
// scanned it: the least position, -1 for none.
class FirstNul {
public:
    void saw(const char *data, std::int64_t b, std::int64_t e) {
        const void *p = std::memchr(data + b, 0, std::size_t(e - b));
        if (!p)
            return;
        const std::int64_t at = static_cast<const char *>(p) - data;
        std::int64_t cur = m_at.load(std::memory_order_relaxed);
        while ((cur < 0 || at < cur) && !m_at.compare_exchange_weak(cur, at, std::memory_order_relaxed)) {
        }
    }
    std::int64_t at() const { return m_at.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_at{-1};
};

// Whether an all-ASCII piece ending at e is followed by no stray continuation bytes: the next
// piece's check starts past them (as they belong to a sequence begun before it), so they are
// this piece's to refuse.
bool ascii_piece_ends_well(const char *data, std::int64_t e, std::int64_t size) {
    return e >= size || utf8_lead(data, e, size) == e;
}

enum class DirectResult { DONE, NOT_UTF8, FALLBACK };

// nul: where the scan of [data_begin, size) saw the first NUL byte, set before any return.
DirectResult parse_direct_all(const char *data, std::int64_t size, std::int64_t data_begin, std::int64_t chunk_size,
                              std::int64_t nchunks, tbb::task_arena &arena, const CsvParser &parser, int ncols,
                              bool check_utf8, const QString &fname, std::vector<Column> &cols,
                              const ReadMemoryWatch *watch, FirstNul &nul, const ReadStop &stop) {
    const Tokenizer &tok = parser.tokenizer();
    std::vector<ScanCounts> counts(static_cast<std::size_t>(nchunks));
    std::atomic<bool> utf8_ok{true};
    arena.execute([&] {
        tbb::parallel_for(std::int64_t(0), nchunks, [&](std::int64_t k) {
            if (stop())
                return;
            const std::int64_t b = data_begin + k * chunk_size;
            const std::int64_t e = std::min(size, b + chunk_size);
            ScanCounts &sc = counts[std::size_t(k)];
            sc = scan_counts(data + b, data + e);
            if (sc.nul)
                nul.saw(data, b, e);
            if (check_utf8 && !sc.ascii) {
                const std::int64_t vb = k == 0 ? 0 : utf8_lead(data, b, size);
                const std::int64_t ve = e >= size ? size : utf8_lead(data, e, size);
                if (ve > vb && !is_valid_utf8(data + vb, std::size_t(ve - vb)))
                    utf8_ok = false;
            } else if (check_utf8 && !ascii_piece_ends_well(data, e, size)) {
                utf8_ok = false;
            }
        });
    });
    stop.check();
    if (check_utf8 && (!utf8_ok || !is_valid_utf8(data, std::size_t(std::min(size, data_begin)))))
        return DirectResult::NOT_UTF8;

    // Record counts: lines before each nominal start, then before each actual start.
    std::vector<std::int64_t> lines_at(std::size_t(nchunks) + 1), parity_at(std::size_t(nchunks) + 1);
    std::int64_t lines = 0, parity = 0;
    for (std::int64_t k = 0; k < nchunks; ++k) {
        lines_at[std::size_t(k)] = lines;
        parity_at[std::size_t(k)] = parity;
        const ScanCounts &sc = counts[std::size_t(k)];
        lines += (parity & 1) ? sc.nl_odd : sc.nl_even;
        parity += sc.quotes;
    }
    if (parity & 1)
        return DirectResult::FALLBACK; // a quote left open: the piece parser names its line
    std::int64_t total = lines + (size > data_begin && data[size - 1] != '\n' ? 1 : 0);
    std::vector<DirectChunk> chunks(static_cast<std::size_t>(nchunks));
    std::vector<std::int64_t> starts(std::size_t(nchunks) + 1), recs(std::size_t(nchunks) + 1);
    starts[0] = data_begin;
    recs[0] = 0;
    for (std::int64_t k = 1; k < nchunks; ++k) {
        std::int64_t p = data_begin + k * chunk_size;
        if (p < starts[std::size_t(k) - 1]) {
            starts[std::size_t(k)] = starts[std::size_t(k) - 1];
            recs[std::size_t(k)] = recs[std::size_t(k) - 1];
            continue;
        }
        bool inq = parity_at[std::size_t(k)] & 1;
        while (p < size) {
            const char c = data[p];
            if (c == '"')
                inq = !inq;
            else if (c == '\n' && !inq)
                break;
            ++p;
        }
        starts[std::size_t(k)] = std::min(size, p + 1);
        recs[std::size_t(k)] = p < size ? lines_at[std::size_t(k)] + 1 : total;
    }
    starts[std::size_t(nchunks)] = size;
    recs[std::size_t(nchunks)] = total;
    for (std::int64_t k = 0; k < nchunks; ++k) {
        DirectChunk &ch = chunks[std::size_t(k)];
        ch.begin = starts[std::size_t(k)];
        ch.end = starts[std::size_t(k) + 1];
        ch.row0 = recs[std::size_t(k)];
        ch.rows = recs[std::size_t(k) + 1] - recs[std::size_t(k)];
        if (ch.rows < 0)
            return DirectResult::FALLBACK;
    }

    // Column layouts from the first rows.
    Chunk sample;
    sample.begin = data_begin;
    sample.end = std::min(starts[1], data_begin + (std::int64_t(1) << 20)); // records starting before it are read whole
    sample.limit = 1000;
    sample.max_bytes = std::numeric_limits<std::int64_t>::max();
    parser.parse_chunk(sample);
    if (sample.ragged.record_pos >= 0 || sample.rows == 0)
        return DirectResult::FALLBACK;
    if (watch) {
        // The rows are counted: the columns' values and offsets are taken at once for all of
        // them, and their texts and masks once parsed. Whether to start is decided on all of it,
        // the texts as spots spread over the text hold them (a text's first rows are often
        // unlike the rest), so that a read that does not fit is refused before it takes most of
        // its frame; what the parse then counts decides again.
        constexpr std::int64_t SPOTS = 16, SPOT_BYTES = std::int64_t(64) << 10;
        const std::int64_t body = size - data_begin;
        // The texts' characters a byte of text holds, in spots of equal bytes (rows of a spot of
        // long rows are few, of short rows many: counted by rows, the long ones would speak for
        // every row of the file).
        double spot_chars = 0, spot_bytes = 0;
        std::vector<bool> gaps(static_cast<std::size_t>(ncols), false);
        for (std::int64_t k = 0; body >= 4 * SPOTS * SPOT_BYTES && k < SPOTS; ++k) {
            // From the first line end past the spot's place: a record's start, quotes aside
            // (a spot the split of a quoted text misleads parses ragged and counts nothing).
            std::int64_t from = data_begin;
            if (k > 0) {
                const char *at = data + data_begin + (body - SPOT_BYTES) * k / (SPOTS - 1);
                const void *lf = std::memchr(at, '\n', std::size_t(data + size - at));
                if (!lf)
                    break;
                from = static_cast<const char *>(lf) - data + 1;
            }
            if (from >= size)
                break;
            Chunk spot;
            spot.begin = from;
            spot.end = std::min(size, from + SPOT_BYTES);
            spot.max_bytes = std::numeric_limits<std::int64_t>::max();
            parser.parse_chunk(spot);
            if (spot.ragged.record_pos >= 0 || spot.rows == 0 || spot.cols.size() != std::size_t(ncols) || spot.stop <= spot.begin)
                continue;
            for (int c = 0; c < ncols; ++c) {
                if (sample.cols[std::size_t(c)].kind == Kind::TEXT)
                    spot_chars += double(spot.cols[std::size_t(c)].chars.size());
                gaps[std::size_t(c)] = gaps[std::size_t(c)] || spot.cols[std::size_t(c)].any_na;
            }
            spot_bytes += double(spot.stop - spot.begin);
        }
        std::int64_t need = 0;
        double more = 0;
        for (int c = 0; c < ncols; ++c) {
            const ChunkCol &sc = sample.cols[std::size_t(c)];
            need += total * (sc.kind == Kind::BOOL ? 1 : 8);
            if (spot_bytes > 0)
                more += (sc.any_na || gaps[std::size_t(c)] ? 1.0 : 0.0) * double(total);
            else
                more += (double(sc.chars.size()) / double(sample.rows) + (sc.any_na ? 1.0 : 0.0)) * double(total);
        }
        if (spot_bytes > 0)
            more += spot_chars / spot_bytes * double(body);
        // A text too short for spots decides on its columns' values alone, its first rows'
        // texts stated.
        const std::int64_t whole = need + std::int64_t(std::min(more, 9.0e18));
        watch->need(spot_bytes > 0 ? whole : need, 0, whole);
    }
    std::vector<DirectOut> out(static_cast<std::size_t>(ncols));
    std::vector<Buffer<std::uint8_t>> values(static_cast<std::size_t>(ncols));
    std::vector<Buffer<std::int64_t>> offsets(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
        const ChunkCol &sc = sample.cols[std::size_t(c)];
        DirectOut &o = out[std::size_t(c)];
        o.slot = sc.kind == Kind::TEXT ? Slot::TEXT : sc.kind == Kind::BOOL ? Slot::BOOL : Slot::NUM;
        if (o.slot == Slot::TEXT) {
            offsets[std::size_t(c)].resize(std::size_t(total) + 1);
            o.offsets = offsets[std::size_t(c)].data();
            advise_huge(o.offsets, offsets[std::size_t(c)].size() * 8);
        } else {
            values[std::size_t(c)].resize(std::size_t(total) * (o.slot == Slot::NUM ? 8 : 1));
            o.values = values[std::size_t(c)].data();
            advise_huge(o.values, values[std::size_t(c)].size());
        }
    }
    sample = Chunk{};

    arena.execute([&] {
        tbb::parallel_for(std::int64_t(0), nchunks, [&](std::int64_t k) {
            if (!stop())
                parse_direct(tok, chunks[std::size_t(k)], out, ncols, parser.strict());
        }, tbb::simple_partitioner());
    });
    stop.check();
    for (const DirectChunk &ch : chunks) {
        if (ch.ragged.record_pos >= 0)
            throw ValueError(QStringLiteral("Error tokenizing data in '%1': expected %2 fields in line %3, saw %4")
                                 .arg(fname).arg(ncols).arg(line_of(data, ch.ragged.record_pos)).arg(ch.ragged.fields));
        if (ch.overrun || ch.open_quote || ch.got_rows + ch.blank_lines != ch.rows || ch.stop != ch.end)
            return DirectResult::FALLBACK;
    }
    if (std::any_of(chunks.begin(), chunks.end(), [](const DirectChunk &ch) { return ch.blank_lines > 0; })) {
        // Blank lines were counted as records: close the gaps they left, column by column.
        std::int64_t row = 0;
        std::vector<std::int64_t> old_row0(chunks.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            old_row0[k] = chunks[k].row0;
            chunks[k].row0 = row;
            chunks[k].rows = chunks[k].got_rows;
            row += chunks[k].got_rows;
        }
        arena.execute([&] {
            tbb::parallel_for(0, ncols, [&](int c) {
                const DirectOut &o = out[std::size_t(c)];
                const std::size_t width = o.slot == Slot::TEXT ? 8 : o.slot == Slot::NUM ? 8 : 1;
                std::uint8_t *base = o.slot == Slot::TEXT ? reinterpret_cast<std::uint8_t *>(o.offsets + 1) : o.values;
                for (std::size_t k = 0; k < chunks.size(); ++k)
                    if (chunks[k].row0 != old_row0[k] && chunks[k].rows > 0)
                        std::memmove(base + std::size_t(chunks[k].row0) * width, base + std::size_t(old_row0[k]) * width,
                                     std::size_t(chunks[k].rows) * width);
            });
        });
        total = row;
        for (int c = 0; c < ncols; ++c) {
            if (out[std::size_t(c)].slot == Slot::TEXT)
                offsets[std::size_t(c)].resize(std::size_t(total) + 1);
            else
                values[std::size_t(c)].resize(std::size_t(total) * (out[std::size_t(c)].slot == Slot::NUM ? 8 : 1));
        }
    }

    const std::size_t nch = chunks.size();
    auto each_chunk = [&](auto &&fn) {
        arena.execute([&] { tbb::parallel_for(std::size_t(0), nch, [&](std::size_t k) {
            if (!stop())
                fn(chunks[k]);
        }); });
        stop.check();
    };
    if (watch) {
        // The texts' characters and the gaps' masks are known now, before they are taken.
        std::int64_t held = 0, more = 0;
        for (int c = 0; c < ncols; ++c) {
            held += std::int64_t(values[std::size_t(c)].size() + offsets[std::size_t(c)].size() * 8);
            for (const DirectChunk &ch : chunks) {
                const DirectCol &dc = ch.cols[std::size_t(c)];
                more += dc.text_bytes + std::int64_t(dc.valid.size());
            }
        }
        watch->need(held + more, held);
    }
    std::vector<int> as_text, infer;
    std::vector<TextPlan> plans;
    for (int c = 0; c < ncols; ++c) {
        const DirectOut &o = out[std::size_t(c)];
        bool escaped = false, any_na = false, needs_uint = false, has_neg = false, any_float = false, any_int = false;
        for (const DirectChunk &ch : chunks) {
            const DirectCol &dc = ch.cols[std::size_t(c)];
            escaped = escaped || dc.escaped;
            any_na = any_na || dc.any_na;
            needs_uint = needs_uint || dc.needs_uint;
            has_neg = has_neg || dc.has_negative;
            any_float = any_float || dc.kind == Kind::FLOAT;
            any_int = any_int || dc.kind == Kind::INT;
        }
        if (escaped) {
            // Missing so far, then not a number: its kind is not known yet (True/False
            // after gaps is a boolean column).
            (o.slot == Slot::NUM && !any_int && !any_float ? infer : as_text).push_back(c);
            values[std::size_t(c)] = {};
            offsets[std::size_t(c)] = {};
            continue;
        }
        if (o.slot == Slot::TEXT) {
            TextPlan tp;
            tp.col = c;
            tp.offsets_buf = &offsets[std::size_t(c)];
            tp.offsets = tp.offsets_buf->data();
            tp.offsets[0] = 0;
            tp.char0.assign(nch + 1, 0);
            for (std::size_t k = 0; k < nch; ++k)
                tp.char0[k + 1] = tp.char0[k] + chunks[k].cols[std::size_t(c)].text_bytes;
            tp.chars.resize(std::size_t(tp.char0[nch]) + 32);
            advise_huge(tp.chars.data(), tp.chars.size());
            if (any_na)
                tp.valid.resize(std::size_t(total));
            plans.push_back(std::move(tp));
            continue;
        }
        auto d = std::make_shared<ColumnData>();
        d->length = total;
        if (o.slot == Slot::BOOL) {
            d->dtype = DType::BOOL;
            if (any_na) {
                d->validity.resize(std::size_t(total));
                each_chunk([&](DirectChunk &ch) {
                    const DirectCol &dc = ch.cols[std::size_t(c)];
                    if (!ch.rows)
                        return;
                    if (dc.valid.empty())
                        std::memset(d->validity.data() + ch.row0, 1, std::size_t(ch.rows));
                    else
                        std::memcpy(d->validity.data() + ch.row0, dc.valid.data(), std::size_t(ch.rows));
                });
            }
        } else if (!any_float && any_int && needs_uint && has_neg) {
            as_text.push_back(c); // pandas keeps such a mix as text
            values[std::size_t(c)] = {};
            continue;
        } else if (any_float || any_na || !any_int) {
            d->dtype = DType::FLOAT64;
            if (any_int || std::any_of(chunks.begin(), chunks.end(), [&](const DirectChunk &ch) { return ch.cols[std::size_t(c)].reparse; }))
                each_chunk([&](DirectChunk &ch) {
                    DirectCol &dc = ch.cols[std::size_t(c)];
                    if (dc.reparse || (dc.kind == Kind::INT && dc.needs_uint && dc.has_negative)) {
                        Chunk piece;
                        piece.begin = ch.begin;
                        piece.end = ch.end;
                        piece.max_bytes = std::numeric_limits<std::int64_t>::max();
                        parser.doubles_again(piece, c, o.values + ch.row0 * 8);
                    } else if (dc.kind == Kind::INT) {
                        ints_to_doubles(o.values, ch.row0, ch.rows, dc);
                    }
                    dc.valid = {};
                });
        } else {
            d->dtype = needs_uint ? DType::UINT64 : DType::INT64;
        }
        for (DirectChunk &ch : chunks)
            ch.cols[std::size_t(c)].valid = {};
        d->values = std::move(values[std::size_t(c)]);
        cols[std::size_t(c)] = Column(std::move(d));
    }
    if (!plans.empty()) {
        each_chunk([&](DirectChunk &ch) {
            const std::size_t k = std::size_t(&ch - chunks.data());
            copy_text(data, data + size, ch, k, plans);
            for (TextPlan &tp : plans) {
                DirectCol &dc = ch.cols[std::size_t(tp.col)];
                if (!tp.valid.empty() && ch.rows) {
                    if (dc.valid.empty())
                        std::memset(tp.valid.data() + ch.row0, 1, std::size_t(ch.rows));
                    else
                        std::memcpy(tp.valid.data() + ch.row0, dc.valid.data(), std::size_t(ch.rows));
                }
                dc.valid = {};
            }
        });
        for (TextPlan &tp : plans) {
            tp.chars.resize(std::size_t(tp.char0[nch]));
            cols[std::size_t(tp.col)] = Column::from_text_buffers(std::move(*tp.offsets_buf), std::move(tp.chars), std::move(tp.valid));
        }
        plans = {};
    }
    if (!as_text.empty() || !infer.empty()) {
        std::vector<Chunk> again(nch);
        for (std::size_t k = 0; k < nch; ++k) {
            again[k].begin = chunks[k].begin;
            again[k].end = chunks[k].end;
            again[k].rows = chunks[k].rows;
            again[k].max_bytes = std::numeric_limits<std::int64_t>::max();
            again[k].cols.resize(std::size_t(ncols));
        }
        chunks = {};
        arena.execute([&] {
            if (!infer.empty())
                tbb::parallel_for(std::size_t(0), nch, [&](std::size_t k) {
                    if (!stop())
                        parser.infer_again(again[k], infer);
                });
            stop.check();
            for (int c : infer) {
                cols[std::size_t(c)] = assemble(parser, again, c);
                stop.check();
            }
            for (int c : as_text) {
                cols[std::size_t(c)] = assemble(parser, again, c, true);
                stop.check();
            }
        });
    }
    return DirectResult::DONE;
}

// Parses the text; with check_utf8 the bytes are checked on the way (in the same pass that
// counts quotes) and no frame comes back when they are not UTF-8.
// nul_line: the line of the text's first NUL byte (0 for none), found by the parse's own passes.
std::optional<DataFrame> parse_text(const char *data, std::int64_t size, const CsvReadOptions &opts, const QString &name,
                                    bool check_utf8, std::int64_t &nul_line) {
    const QString fname = QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName();
    const ReadStop stop(opts.should_stop, fname);
    stop.check();
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        data += 3;
        size -= 3;
    }
    // Blank lines before the header are skipped whatever the delimiter, and never sampled.
    const std::int64_t lead = skip_blank_lines(data, size);
    if (lead >= size)
        throw ValueError(QStringLiteral("Could not read '%1': No columns to parse from file").arg(fname));
    const char delim = opts.delimiter ? opts.delimiter
                                      : detect_csv_delimiter(data + lead, std::size_t(size - lead));
    Tokenizer tok(data, size, delim);
    const std::int64_t pos = lead;

    // Header (or the first record, to count the columns). Its size is checked field by field,
    // so that a file without line ends is refused before its first line is copied.
    std::vector<std::string> first;
    std::int64_t first_fields = 0, header_bytes = 0;
    std::string tmp;
    std::int64_t open = -1;
    auto too_wide = [&](std::int64_t line) {
        return ValueError(QStringLiteral("Could not read '%1': line %2 has more than %3 fields, more columns than a table can "
                                         "hold. Check the delimiter, or split the file.")
                              .arg(fname).arg(line).arg(QLocale(QLocale::English).toString(qlonglong(MAX_COLUMNS))));
    };
    const std::int64_t after_first = tok.record(pos, [&](std::int64_t b, std::int64_t len, bool raw) {
        if (++first_fields > MAX_COLUMNS)
            throw too_wide(line_of(data, pos));
        if (!opts.header)
            return;
        header_bytes += len;
        if (header_bytes > MAX_HEADER_BYTES)
            throw ValueError(QStringLiteral("Could not read '%1': the header line is longer than %2 MB. Check that the file "
                                            "is a CSV file with line ends.")
                                 .arg(fname, megabytes(MAX_HEADER_BYTES)));
        if (raw) {
            unquote_raw(std::string_view(data + b, std::size_t(len)), '"', tmp);
            first.push_back(tmp);
        } else {
            first.emplace_back(data + b, std::size_t(len));
        }
    }, &open);
    if (open >= 0)
        throw unterminated(fname, data, open);
    const int ncols = int(first_fields);
    const std::int64_t data_begin = opts.header ? after_first : pos;

    // A first data row with k more fields than the header holds k row labels in front.
    int nlabels = 0;
    if (opts.header) {
        const std::int64_t rec = tok.skip_blank(after_first);
        if (rec < size) {
            std::int64_t fields = 0;
            tok.record(rec, [&](std::int64_t, std::int64_t, bool) {
                if (++fields > MAX_COLUMNS)
                    throw too_wide(line_of(data, rec));
            });
            if (fields > ncols)
                nlabels = int(fields - ncols);
        }
    }
    const int total_cols = ncols + nlabels;

    QStringList names;
    names.reserve(total_cols);
    for (int i = 0; i < nlabels; ++i)
        names << QString(); // the label columns, taken out at the end
    if (opts.header) {
        std::vector<QString> want(static_cast<std::size_t>(ncols));
        for (int i = 0; i < ncols; ++i)
            want[std::size_t(i)] = utf8_keeping_bom(first[std::size_t(i)]);
        first = {};
        names << unique_labels(std::move(want));
    } else {
        for (int i = 0; i < ncols; ++i)
            names << QString::number(i);
    }

    const std::int64_t max_chunk = opts.chunk_bytes > 0 ? std::min(opts.chunk_bytes, MAX_CHUNK_BYTES) : MAX_CHUNK_BYTES;
    CsvParser parser(data, size, delim, total_cols, fname, nlabels > 0);
    const std::int64_t body = size - data_begin;
    int threads = opts.max_threads > 0 ? opts.max_threads : int(std::max(1u, std::thread::hardware_concurrency()));
    const std::int64_t chunk_size =
        opts.chunk_bytes > 0 ? max_chunk
                             : std::clamp<std::int64_t>(body / (std::int64_t(threads) * 8) + 1, MIN_CHUNK_BYTES, std::int64_t(256) << 20);
    const std::int64_t nchunks = body <= 0 ? 0 : (body + chunk_size - 1) / chunk_size;

    // NUL bytes are looked for by the passes that read every byte anyway, the body's by their
    // threads.
    FirstNul nul;
    bool nul_scanned = false;
    auto nul_found = [&] {
        nul_line = nul.at() >= 0 ? line_of(data, nul.at()) : 0;
    };
    const bool in_pieces = nchunks > 1 && threads > 1;
    if (in_pieces)
        nul.saw(data, 0, data_begin);
    if (in_pieces && !opts.nrows) {
        tbb::task_arena &arena = thread_arena(threads);
        std::vector<Column> cols(static_cast<std::size_t>(total_cols));
        const DirectResult res =
            parse_direct_all(data, size, data_begin, chunk_size, nchunks, arena, parser, total_cols, check_utf8, fname, cols,
                             opts.memory_watch, nul, stop);
        nul_scanned = true;
        if (res == DirectResult::NOT_UTF8)
            return std::nullopt;
        if (res == DirectResult::DONE) {
            nul_found();
            return with_labels(DataFrame::from_columns(names, std::move(cols)), nlabels);
        }
        check_utf8 = false; // checked already
    }

    // What the parsed pieces hold, and what joining them takes: each column is made whole
    // beside its pieces, one column after the other.
    const ReadMemoryWatch *watch = opts.memory_watch;
    auto watch_pieces = [&](const std::vector<Chunk> &parsed, std::size_t count) {
        if (!watch)
            return;
        std::vector<std::int64_t> per_col;
        for (std::size_t k = 0; k < count && k < parsed.size(); ++k) {
            per_col.resize(std::max(per_col.size(), parsed[k].cols.size()), 0);
            for (std::size_t c = 0; c < parsed[k].cols.size(); ++c)
                per_col[c] += piece_bytes(parsed[k].cols[c]);
        }
        std::int64_t held = 0, largest = 0;
        for (const std::int64_t b : per_col) {
            held += b;
            largest = std::max(largest, b);
        }
        watch->need(held + largest, held);
    };
    // One chunk after the other (small files, one thread, or a split fooled by stray quotes);
    // in pieces of a few megabytes when the memory is watched or the read can be stopped, so
    // that it is watched as it grows and stops within a piece.
    const std::int64_t serial_chunk =
        watch || opts.should_stop ? std::min(max_chunk, std::max(MIN_CHUNK_BYTES, (size - data_begin) / 64)) : max_chunk;
    auto parse_serial = [&] {
        std::vector<Chunk> out;
        std::int64_t pos = data_begin;
        std::int64_t left = opts.nrows ? *opts.nrows : -1;
        do {
            Chunk ch;
            ch.begin = pos;
            ch.end = size;
            ch.limit = left;
            ch.max_bytes = serial_chunk;
            if (pos < size)
                parser.parse_chunk(ch);
            stop.check();
            const bool ragged = ch.ragged.record_pos >= 0;
            ch.end = std::max(ch.stop, ch.begin);
            pos = ch.end;
            if (left >= 0)
                left -= ch.rows;
            out.push_back(std::move(ch));
            if (ragged || left == 0)
                break;
            watch_pieces(out, out.size());
        } while (pos < size);
        return out;
    };
    std::vector<Chunk> chunks;
    bool ok = true;
    if (!in_pieces) {
        // One pass a block at a time, each checked for UTF-8 and NULs while it is in the cache.
        constexpr std::int64_t BLOCK = std::int64_t(256) << 10;
        for (std::int64_t b = 0; b < size && (check_utf8 || nul.at() < 0);) {
            const std::int64_t e = std::min(size, b + BLOCK);
            const std::int64_t ve = e >= size ? size : utf8_lead(data, e, size);
            if (check_utf8 && !is_valid_utf8(data + b, std::size_t(ve - b)))
                return std::nullopt;
            if (nul.at() < 0)
                nul.saw(data, b, ve);
            b = ve;
            stop.check();
        }
        chunks = parse_serial();
    } else {
        // Quote parity at each nominal chunk start tells whether the start lies inside a
        // quoted field; each chunk then begins after the first line end outside quotes.
        std::vector<std::int64_t> quotes(static_cast<std::size_t>(nchunks));
        std::atomic<bool> utf8_ok{true};
        tbb::task_arena &arena = thread_arena(threads);
        arena.execute([&] {
            tbb::parallel_for(std::int64_t(0), nchunks, [&](std::int64_t k) {
                if (stop())
                    return;
                const std::int64_t b = data_begin + k * chunk_size;
                const std::int64_t e = std::min(size, b + chunk_size);
                const ScanCounts sc = scan_counts(data + b, data + e);
                if (sc.nul && !nul_scanned)
                    nul.saw(data, b, e);
                if (check_utf8 && !sc.ascii) {
                    const std::int64_t vb = k == 0 ? 0 : utf8_lead(data, b, size);
                    const std::int64_t ve = e >= size ? size : utf8_lead(data, e, size);
                    if (ve > vb && !is_valid_utf8(data + vb, std::size_t(ve - vb)))
                        utf8_ok = false;
                } else if (check_utf8 && !ascii_piece_ends_well(data, e, size)) {
                    utf8_ok = false;
                }
                quotes[std::size_t(k)] = sc.quotes;
            });
        });
        stop.check();
        if (!utf8_ok || (check_utf8 && !is_valid_utf8(data, std::size_t(std::min(size, data_begin)))))
            return std::nullopt;
        std::vector<std::int64_t> starts(std::size_t(nchunks) + 1);
        starts[0] = data_begin;
        std::int64_t parity = 0;
        for (std::int64_t k = 1; k < nchunks; ++k) {
            parity += quotes[std::size_t(k) - 1];
            std::int64_t p = data_begin + k * chunk_size;
            if (p < starts[std::size_t(k) - 1]) {
                // The previous scan ran past this chunk (a long quoted field): no new start.
                starts[std::size_t(k)] = starts[std::size_t(k) - 1];
                continue;
            }
            bool inq = parity & 1;
            while (p < size) {
                const char c = data[p];
                if (c == '"')
                    inq = !inq;
                else if (c == '\n' && !inq)
                    break;
                ++p;
            }
            starts[std::size_t(k)] = std::min(size, p + 1);
        }
        starts[std::size_t(nchunks)] = size;
        for (std::int64_t k = 1; k <= nchunks; ++k)
            starts[std::size_t(k)] = std::max(starts[std::size_t(k)], starts[std::size_t(k) - 1]);
        chunks.resize(std::size_t(nchunks));
        for (std::int64_t k = 0; k < nchunks; ++k) {
            chunks[std::size_t(k)].begin = starts[std::size_t(k)];
            chunks[std::size_t(k)].end = starts[std::size_t(k) + 1];
            chunks[std::size_t(k)].max_bytes = std::numeric_limits<std::int64_t>::max();
        }
        // With a row limit, parse batches of chunks until enough rows are read.
        std::int64_t done = 0, rows = 0;
        const std::int64_t batch = opts.nrows || watch ? std::int64_t(threads) : nchunks;
        while (done < nchunks) {
            std::int64_t upto = std::min(nchunks, done + batch);
            arena.execute([&] {
                tbb::parallel_for(done, upto, [&](std::int64_t k) {
                    if (!stop())
                        parser.parse_chunk(chunks[std::size_t(k)]);
                }, tbb::simple_partitioner());
            });
            stop.check();
            bool stop = false;
            for (std::int64_t k = done; k < upto; ++k) {
                Chunk &ch = chunks[std::size_t(k)];
                if (ch.ragged.record_pos >= 0) {
                    if (opts.nrows && rows + ch.rows >= *opts.nrows)
                        ch.ragged.record_pos = -1; // past the rows asked for
                    chunks.resize(std::size_t(k) + 1);
                    upto = k + 1;
                    stop = true;
                    break;
                }
                if (ch.stop != ch.end || ch.open_quote >= 0) {
                    ok = false; // a stray quote fooled the split: parse in one piece
                    stop = true;
                    break;
                }
                rows += ch.rows;
                if (opts.nrows && rows >= *opts.nrows) {
                    upto = k + 1;
                    stop = true;
                    break;
                }
            }
            done = upto;
            if (stop || (opts.nrows && rows >= *opts.nrows))
                break;
            watch_pieces(chunks, std::size_t(done));
        }
        chunks.resize(std::size_t(done));
        if (!ok) {
            chunks = {}; // what the split parsed goes before the text is parsed again
            chunks = parse_serial();
        }
    }
    for (const Chunk &ch : chunks) {
        if (ch.ragged.record_pos >= 0) {
            throw ValueError(QStringLiteral("Error tokenizing data in '%1': expected %2 fields in line %3, saw %4")
                                 .arg(fname).arg(total_cols).arg(line_of(data, ch.ragged.record_pos)).arg(ch.ragged.fields));
        }
        if (ch.open_quote >= 0)
            throw unterminated(fname, data, ch.open_quote);
    }

    std::vector<Column> cols(static_cast<std::size_t>(total_cols));
    if (chunks.size() == 1 && chunks[0].rows == 0) {
        for (int c = 0; c < total_cols; ++c)
            cols[std::size_t(c)] = Column(); // header only: empty text columns
    } else {
        tbb::task_arena &arena = thread_arena(threads);
        arena.execute([&] {
            // Freed pieces stay resident in the C heap; giving them back every few tens of
            // megabytes keeps the peak near the size of the loaded columns.
            std::int64_t freed = 0;
            for (int c = 0; c < total_cols; ++c) {
                for (const Chunk &ch : chunks)
                    freed += piece_bytes(ch.cols[std::size_t(c)]);
                cols[std::size_t(c)] = assemble(parser, chunks, c);
                stop.check();
                if (freed > (std::int64_t(32) << 20)) {
                    ::malloc_trim(0);
                    freed = 0;
                }
            }
        });
    }
    DataFrame df = DataFrame::from_columns(names, std::move(cols));
    nul_found();
    if (opts.nrows && df.num_rows() > *opts.nrows) {
        DataFrame head = df.head(*opts.nrows);
        head.reset_index();
        return with_labels(std::move(head), nlabels);
    }
    return with_labels(std::move(df), nlabels);
}

// A text in UTF-16 (by its byte-order mark, or by its bytes without one), as UTF-8 (without the
// mark): all of it, or with max_bytes >= 0 its first bytes up to a character's end. Text that is
// not UTF-16 throughout is refused with where and why, and UTF-32 is refused: read as bytes
// either would be garbage. Nothing for UTF-8 and other byte texts.
std::optional<std::string> decoded_by_mark(const char *data, std::int64_t size, const QString &name, std::int64_t max_bytes = -1,
                                           const ReadStop *stop = nullptr) {
    const TextEncoding enc = text_encoding(data, std::size_t(size));
    if (!enc.wide())
        return std::nullopt;
    const QString fname = QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName();
    if (enc.unsure)
        throw ValueError(QStringLiteral("Could not read '%1': %2. Save it as UTF-8, or with a byte-order mark. Nothing was read.")
                             .arg(fname, QString::fromLatin1(enc.unsure)));
    if (enc.utf32())
        throw ValueError(QStringLiteral("Could not read '%1': its byte-order mark says UTF-32, which this reader does not read. "
                                        "Save it as UTF-8 or UTF-16.")
                             .arg(fname));
    const bool big = enc.kind == TextMark::UTF16BE;
    const std::int64_t mark_bytes = std::int64_t(enc.mark_size);
    const bool partial = max_bytes >= 0 && max_bytes < size;
    const std::int64_t end = partial ? std::max(max_bytes, mark_bytes) : size;
    std::string out;
    Utf16Fault fault;
    if (!utf16_to_utf8(data + mark_bytes, std::size_t(end - mark_bytes), big, out, &fault, partial, stop))
        throw ValueError(QStringLiteral("Could not read '%1': %2 UTF-16 (%3), but at byte %4 it holds %5. "
                                        "Nothing was read.")
                             .arg(fname,
                                  mark_bytes ? QStringLiteral("its byte-order mark says")
                                             : QStringLiteral("it has no byte-order mark and its first bytes show"),
                                  big ? QStringLiteral("big-endian") : QStringLiteral("little-endian"))
                             .arg(qulonglong(std::uint64_t(mark_bytes) + fault.offset))
                             .arg(QString::fromLatin1(fault.what)));
    return out;
}

// The first bytes of a UTF-16 text, as UTF-8, that hold its first records (records < 0:
// all of it); whole tells whether that is the whole text.
std::optional<std::string> decoded_records(const char *data, std::int64_t size, const QString &name, char delimiter,
                                           std::int64_t records, bool *whole = nullptr, const ReadStop *stop = nullptr) {
    for (std::int64_t take = std::int64_t(1) << 20;; take *= 4) {
        const bool all = records < 0 || take >= size;
        std::optional<std::string> text = decoded_by_mark(data, size, name, all ? -1 : take, stop);
        if (!text)
            return text;
        if (whole)
            *whole = all;
        if (all)
            return text;
        // Enough once the last record wanted ends before the decoded bytes do.
        const std::int64_t end = scan_csv_records(text->data(), std::int64_t(text->size()), delimiter, records, stop).end;
        if (end >= 0 && end < std::int64_t(text->size()))
            return text;
    }
}

// A preview's decoding keeps the start of each long value: the bytes of a field past
// keep (a few more than the preview shows, so that its own cut still finds and tells it) are
// left out as the text decodes, its quotes kept whole; a header's names are kept whole.
class PreviewValueCut {
public:
    PreviewValueCut(char delimiter, std::int64_t keep, bool header) : m_delim(delimiter), m_keep(keep), m_header(header) {}
    // The text from from on, cut in place.
    void feed(std::string &out, std::int64_t from) {
        char *p = out.data();
        const std::int64_t n = std::int64_t(out.size());
        // The state in locals, which the appends cannot alias, written back at the end.
        auto state = m_state;
        std::int64_t len = m_len, skipped = m_skipped, next_quote = -1;
        bool skipping = m_skipping, header = m_header, content = m_content, line_start = m_line_start;
        const char delim = m_delim;
        const std::int64_t keep = m_keep;
        const auto end_line = [&] {
            header = header && !content;
            content = false;
            line_start = true;
        };
        // Not skipping, the bytes from run to k are kept, moved to w at the end or at a cut
        // (where nothing was cut yet, w is run and nothing moves).
        std::int64_t k = from, run = from, w = from;
        const auto keep_to = [&](std::int64_t at) {
            if (w != run)
                std::memmove(p + w, p + run, std::size_t(at - run));
            w += at - run;
        };
        const auto cut_at = [&](std::int64_t at) {
            keep_to(at);
            skipping = true;
        };
        const auto resume_at = [&](std::int64_t at) {
            m_resumed.emplace_back(w, skipped);
            skipping = false;
            run = at;
        };
        while (k < n) {
            if (state == START && line_start && !skipping && !header) {
                // Lines within keep bytes and without a quote are kept as they are: the lines
                // up to the last line feed before the next quote or keep bytes on.
                if (next_quote < k) {
                    const void *q = std::memchr(p + k, '"', std::size_t(n - k));
                    next_quote = q ? static_cast<const char *>(q) - p : n;
                }
                const std::int64_t limit = std::min({k + keep, next_quote, n});
                if (const void *nl = limit > k ? ::memrchr(p + k, '\n', std::size_t(limit - k)) : nullptr) {
                    k = static_cast<const char *>(nl) - p + 1;
                    continue;
                }
            }
            line_start = false;
            switch (state) {
            case START: {
                const char c = p[k++];
                if (c == '"') {
                    state = QUOTED, len = 0, content = true;
                } else if (c == '\n') {
                    end_line();
                } else if (c != delim) {
                    state = PLAIN, len = 1, content = content || c != '\r';
                }
                break;
            }
            case PLAIN:
            case QUOTED: {
                // The value's bytes up to what ends it (a quote in a quoted one).
                std::int64_t e = k;
                if (state == QUOTED) {
                    const void *q = std::memchr(p + k, '"', std::size_t(n - k));
                    e = q ? static_cast<const char *>(q) - p : n;
                } else {
                    while (e < n && p[e] != delim && p[e] != '\n')
                        ++e;
                    content = content || e > k;
                }
                if (!skipping) {
                    const std::int64_t room = std::max<std::int64_t>(keep - len, 0);
                    if (!header && e - k > room) {
                        cut_at(k + room);
                        skipped += units(p + k + room, e - k - room);
                    }
                    len += e - k;
                } else {
                    skipped += units(p + k, e - k);
                }
                k = e;
                if (k == n)
                    break;
                if (state == QUOTED) {
                    skipped += skipping; // the quote, left out with the value's end or kept
                    ++k;
                    state = QUOTE_SEEN;
                    break;
                }
                if (skipping)
                    resume_at(k);
                if (p[k++] == '\n')
                    end_line();
                state = START;
                break;
            }
            case QUOTE_SEEN: {
                const char c = p[k];
                if (c == '"') {
                    // A doubled quote, kept or left out whole.
                    ++k;
                    state = QUOTED;
                    if (skipping) {
                        skipped += 1;
                    } else if ((len += 2) >= keep && !header) {
                        cut_at(k);
                    }
                    break;
                }
                if (skipping) {
                    // The closing quote left out with the value's end comes back, before
                    // the bytes left out.
                    --skipped;
                    resume_at(k);
                    p[w++] = '"';
                }
                if (c == delim || c == '\n') {
                    ++k;
                    if (c == '\n')
                        end_line();
                    state = START;
                } else {
                    state = PLAIN; // text after the closing quote, as the parse reads it
                }
                break;
            }
            }
        }
        if (!skipping)
            keep_to(n);
        out.resize(std::size_t(w));
        m_state = state, m_len = len, m_skipped = skipped;
        m_skipping = skipping, m_header = header, m_content = content, m_line_start = line_start;
    }
    void finish(std::string &out) {
        if (m_state == QUOTE_SEEN && m_skipping) {
            --m_skipped;
            m_resumed.emplace_back(std::int64_t(out.size()), m_skipped);
            out += '"';
        }
    }
    // The UTF-16 units of the text before the output's byte at: those the output holds before
    // it and those left out before it.
    std::int64_t units_before(const std::string &out, std::int64_t at) const {
        at = std::clamp<std::int64_t>(at, 0, std::int64_t(out.size()));
        auto it = std::upper_bound(m_resumed.begin(), m_resumed.end(), at,
                                   [](std::int64_t a, const std::pair<std::int64_t, std::int64_t> &r) { return a < r.first; });
        return units(out.data(), at) + (it == m_resumed.begin() ? 0 : std::prev(it)->second);
    }

private:
    // A character past U+FFFF (four bytes) takes two.
    static std::int64_t units(const char *b, std::int64_t n) {
        std::int64_t u = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(b[i]);
            u += ((c & 0xC0) != 0x80) + (c >= 0xF0);
        }
        return u;
    }
    enum { START, PLAIN, QUOTED, QUOTE_SEEN } m_state = START;
    char m_delim;
    std::int64_t m_keep, m_len = 0, m_skipped = 0; // m_skipped: the UTF-16 units left out
    bool m_header, m_skipping = false, m_content = false, m_line_start = true;
    std::vector<std::pair<std::int64_t, std::int64_t>> m_resumed; // (output byte, units left out before it) at each resume
};

// decoded_records for a preview whose values hold at most max_value bytes: the text decodes a
// piece at a time, each long value's bytes past the bound left out as it goes, so no more of
// a long value is held than the preview keeps.
// at_text, when given, takes for the result and an offset in it the offset of its byte in the
// text.
using AtText = std::function<std::int64_t(const std::string &, std::int64_t)>;
std::optional<std::string> decoded_records_cut(const char *data, std::int64_t size, const QString &name, char delimiter,
                                               std::int64_t records, std::int64_t max_value, bool header, const ReadStop *stop,
                                               AtText *at_text = nullptr) {
    // The mark's checks (and nothing decoded): one the reader refuses is refused here.
    if (!decoded_by_mark(data, size, name, 0, stop))
        return std::nullopt;
    const TextEncoding enc = text_encoding(data, std::size_t(size));
    const bool big = enc.kind == TextMark::UTF16BE;
    constexpr std::int64_t PIECE = std::int64_t(1) << 20;
    auto cut = std::make_shared<std::optional<PreviewValueCut>>();
    std::string out;
    const std::int64_t mark = std::int64_t(enc.mark_size);
    auto whole = std::make_shared<bool>(false);
    // The text's end is its size, without counting the characters before it.
    if (at_text)
        *at_text = [cut, mark, whole, size](const std::string &text, std::int64_t at) {
            if (*whole && at >= std::int64_t(text.size()))
                return size;
            return *cut ? mark + 2 * (**cut).units_before(text, at) : mark;
        };
    std::int64_t at = std::int64_t(enc.mark_size), next_look = std::int64_t(1) << 20;
    // A count's text is the whole text but for its long values: its room is taken once, as a
    // whole decode takes it (the pages only as they are written).
    if (records < 0)
        out.reserve(std::size_t(size + size / 2));
    StopPacer pace(stop);
    while (at < size) {
        pace.at(at);
        std::int64_t len = std::min(PIECE, size - at);
        const bool last = at + len >= size;
        if (!last) {
            len &= ~std::int64_t(1);
            // A high surrogate goes with its low one into the next piece.
            const auto *u = reinterpret_cast<const unsigned char *>(data + at + len - 2);
            const unsigned unit = big ? (unsigned(u[0]) << 8) | u[1] : (unsigned(u[1]) << 8) | u[0];
            if (unit >= 0xD800 && unit <= 0xDBFF)
                len -= 2;
        }
        Utf16Fault fault;
        const std::size_t from = out.size();
        if (!utf16_to_utf8(data + at, std::size_t(len), big, out, &fault, !last, stop, true))
            return decoded_records(data, size, name, delimiter, records, nullptr, stop); // says where and why
        // The delimiter the read finds in the text's start, where none is given.
        if (!*cut)
            cut->emplace(delimiter ? delimiter : detect_csv_delimiter(out.data() + from, out.size() - from), max_value + 16, header);
        (*cut)->feed(out, std::int64_t(from));
        at += len;
        if (records >= 0 && (at >= next_look || at >= size)) {
            next_look = at * 4;
            const std::int64_t end = scan_csv_records(out.data(), std::int64_t(out.size()), delimiter, records, stop).end;
            if (end >= 0 && end < std::int64_t(out.size()))
                return out;
        }
    }
    if (*cut)
        (*cut)->finish(out);
    *whole = true;
    return out;
}

} // namespace

CsvRecordScan scan_csv_records(const char *data, std::int64_t size, char delimiter, std::int64_t max_records,
                               const ReadStop *stop) {
    CsvRecordScan scan;
    if (text_encoding(data, std::size_t(size)).utf16()) {
        // Scanned as UTF-8, each value's first 64 KB only (the records are the text's): its
        // offsets are those of the text's own bytes.
        std::optional<std::string> text;
        AtText at_text;
        try {
            text = decoded_records_cut(data, size, QString(), delimiter, max_records, std::int64_t(64) << 10, false, stop, &at_text);
        } catch (const ReadCancelled &) {
            throw;
        } catch (const VMRError &) {
            return scan; // the read says what is wrong
        }
        scan = scan_csv_records(text->data(), std::int64_t(text->size()), delimiter, max_records, stop);
        scan.header_end = std::min(size, at_text(*text, scan.header_end));
        if (scan.end >= 0)
            scan.end = std::min(size, at_text(*text, scan.end));
        return scan;
    }
    std::int64_t off = 0;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0)
        off = 3;
    const char *d = data + off;
    const std::int64_t n = size - off;
    std::int64_t pos = skip_blank_lines(d, n);
    if (pos >= n)
        return scan;
    const char delim = delimiter ? delimiter : detect_csv_delimiter(d + pos, std::size_t(n - pos));
    const Tokenizer tok(d, n, delim);
    const auto ignore = [](std::int64_t, std::int64_t, bool) {};
    pos = tok.record(pos, ignore);
    scan.header_end = off + pos;
    if (max_records == 0)
        scan.end = scan.header_end;
    StopPacer pace(stop);
    while (max_records < 0 || scan.records < max_records) {
        pos = tok.skip_blank(pos);
        if (pos >= n)
            break;
        pace.at(pos);
        pos = tok.record(pos, ignore);
        ++scan.records;
        if (scan.records == max_records)
            scan.end = off + pos;
    }
    // A record past those wanted: the text holds more than the scan took.
    if (max_records >= 0 && scan.records == max_records)
        scan.more = tok.skip_blank(pos) < n;
    return scan;
}

char detect_csv_delimiter(const char *data, std::size_t size) {
    static const char cands[] = {',', ';', '\t', '|'};
    // Count each candidate outside quotes on up to 20 lines; lines of blanks and tabs only
    // are no sample. The header is taken whole, however long, and the sample is 64 KiB past
    // it: a header longer than the sample read as one column. A line the sample cuts is no
    // sample either: its counts are short.
    constexpr std::size_t SAMPLE_BYTES = 1 << 16;
    std::vector<std::array<int, 4>> lines;
    std::array<int, 4> cur{};
    bool inq = false, blank = true;
    std::size_t end = std::min<std::size_t>(size, std::size_t(MAX_HEADER_BYTES));
    std::size_t i = 0;
    for (; i < end && lines.size() < 20; ++i) {
        const char c = data[i];
        if (c == '"') {
            inq = !inq;
            blank = false;
        } else if (!inq && (c == '\n' || c == '\r')) {
            if (!blank) {
                lines.push_back(cur);
                if (lines.size() == 1)
                    end = std::min(size, i + 1 + SAMPLE_BYTES);
            }
            cur = {};
            blank = true;
        } else if (!inq) {
            blank = blank && (c == ' ' || c == '\t');
            for (int k = 0; k < 4; ++k)
                if (c == cands[k])
                    ++cur[std::size_t(k)];
        } else {
            blank = false;
        }
    }
    if (!blank && lines.size() < 20 && (i >= size || lines.empty()))
        lines.push_back(cur);
    if (lines.empty())
        return ',';
    if (lines[0] == std::array<int, 4>{})
        return 0; // no candidate in the header: one column
    int best = -1;
    double best_score = 0;
    for (int k = 0; k < 4; ++k) {
        const int n0 = lines[0][std::size_t(k)];
        if (n0 == 0)
            continue;
        int same = 0;
        for (const auto &l : lines)
            same += l[std::size_t(k)] == n0 ? 1 : 0;
        // Consistency first, then the number of fields.
        const double score = double(same) / double(lines.size()) * 1000.0 + std::min(n0, 999);
        if (score > best_score) {
            best_score = score;
            best = k;
        }
    }
    return best < 0 ? ',' : cands[best];
}

namespace {
// A copy of the text the read keeps beside the table it makes, told to its watch meanwhile.
class KeptForWatch {
public:
    KeptForWatch(const ReadMemoryWatch *watch, std::int64_t bytes) : m_watch(watch), m_bytes(bytes) {
        if (m_watch)
            m_watch->hold(m_bytes);
    }
    ~KeptForWatch() {
        if (m_watch)
            m_watch->hold(-m_bytes);
    }
    KeptForWatch(const KeptForWatch &) = delete;
    KeptForWatch &operator=(const KeptForWatch &) = delete;

private:
    const ReadMemoryWatch *m_watch;
    std::int64_t m_bytes;
};

// What a read says of a text's bytes, in one wording for every engine.
QString nul_warning(const QString &fname, std::int64_t line) {
    return QStringLiteral("'%1' holds NUL bytes (the first in line %2), which no text holds; they are kept in "
                          "its values. It may not be a text file.")
        .arg(fname)
        .arg(line);
}

QString replaced_warning(const QString &fname, std::int64_t line) {
    return QStringLiteral("Some bytes of '%1' are not valid UTF-8 (the first in line %2); each was replaced by \uFFFD.")
        .arg(fname)
        .arg(line);
}

QString cp1252_warning(const QString &fname, unsigned char byte, std::int64_t line) {
    return QStringLiteral("'%1' is not valid UTF-8 (the first byte that is not, 0x%2, is in line %3); it was read as "
                          "Windows-1252.")
        .arg(fname)
        .arg(uint(byte), 2, 16, QLatin1Char('0'))
        .arg(line);
}

QString unmarked_utf16_warning(const QString &name, bool big_endian) {
    const QString fname = QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName();
    return QStringLiteral("'%1' has no byte-order mark; it was read as UTF-16 (%2), which its bytes show.")
        .arg(fname, big_endian ? QStringLiteral("big-endian") : QStringLiteral("little-endian"));
}

// UTF-8 when the bytes are. A text with well-formed multi-byte sequences and some invalid
// bytes is UTF-8 with those bytes replaced (and a warning); one without any is Windows-1252.
// A preview's copy of the records of a text (its header whole) with each value past
// max_bytes cut to its first whole characters within them, so that the preview never holds a
// long value whole; cut_columns gets the field index of each column cut, with the first record
// (1: the first after the header) where it was. A quoted field left open is kept as it is: the
// read refuses it as the load does.
std::string values_cut_for_preview(const char *d, std::int64_t n, char delimiter, bool header, std::int64_t max_bytes,
                                   std::vector<std::pair<int, std::int64_t>> &cut_columns) {
    std::string out;
    std::int64_t pos = skip_blank_lines(d, n);
    out.append(d, std::size_t(pos));
    if (pos >= n)
        return out;
    const char delim = delimiter ? delimiter : detect_csv_delimiter(d + pos, std::size_t(n - pos));
    const Tokenizer tok(d, n, delim);
    std::int64_t copied = pos;
    for (std::int64_t record = header ? 0 : 1; pos < n; ++record) {
        const std::int64_t blank_end = tok.skip_blank(pos);
        if (blank_end >= n)
            break;
        int field = 0;
        std::int64_t open = -1;
        pos = tok.record(blank_end, [&](std::int64_t vb, std::int64_t len, bool raw) {
            const int at = field++;
            if (record == 0 || len <= max_bytes)
                return;
            if (raw && (d[vb] != '"' || open >= 0))
                return; // unquoted text with quotes in it, or a quote left open: kept whole
            std::int64_t keep = vb + max_bytes;
            while (keep > vb && (static_cast<unsigned char>(d[keep]) & 0xC0) == 0x80)
                --keep;
            if (raw) {
                // A quoted field with doubled quotes: cut between pairs, and kept whole when its
                // closing quote comes before the cut (text follows it).
                for (std::int64_t q = vb + 1;;) {
                    const void *hit = q < keep ? std::memchr(d + q, '"', std::size_t(keep - q)) : nullptr;
                    if (!hit)
                        break;
                    const std::int64_t p = static_cast<const char *>(hit) - d;
                    if (p + 1 >= vb + len || d[p + 1] != '"')
                        return;
                    if (p + 1 >= keep) {
                        keep = p;
                        break;
                    }
                    q = p + 2;
                }
            }
            out.append(d + copied, std::size_t(keep - copied));
            if (raw)
                out += '"';
            copied = vb + len;
            if (std::find_if(cut_columns.begin(), cut_columns.end(), [&](const auto &c) { return c.first == at; }) == cut_columns.end())
                cut_columns.emplace_back(at, record);
        }, &open);
    }
    out.append(d + copied, std::size_t(n - copied));
    return out;
}

QString preview_cut_warning(const QString &fname, const DataFrame &df, const std::vector<std::pair<int, std::int64_t>> &cut,
                            std::int64_t max_bytes) {
    QStringList names;
    std::int64_t first = -1;
    for (const auto &[col, record] : cut) {
        names << (col < df.num_cols() ? QLatin1Char('\'') + name_in_message(df.columns()[col]) + QLatin1Char('\'')
                                      : QString::number(col + 1));
        first = first < 0 ? record : std::min(first, record);
    }
    return QStringLiteral("'%1': the preview shows the first %2 KB of the values longer than that in column %3 (the first "
                          "in row %4); a load keeps them whole.")
        .arg(fname)
        .arg(max_bytes >> 10)
        .arg(names.join(QStringLiteral(", ")))
        .arg(first);
}

DataFrame parse_any(const char *data, std::int64_t size, const CsvReadOptions &opts, const QString &name, CsvReadInfo *info) {
    // A byte-order mark or UTF-16's bytes decide the encoding: UTF-16 is read as the UTF-8 it
    // decodes to.
    if (const TextEncoding enc = text_encoding(data, std::size_t(size)); enc.wide()) {
        const bool bounded = opts.nrows && *opts.nrows >= 0;
        if (!bounded && opts.memory_watch)
            opts.memory_watch->need(size); // the decoded text, before the table is made of it
        // One record more than wanted is decoded, to tell whether the text goes on past them.
        const ReadStop stop(opts.should_stop, QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName());
        const std::int64_t records = bounded ? *opts.nrows - (opts.header ? 0 : 1) + 1 : -1;
        // A preview decodes no more of a long value than it keeps.
        const std::optional<std::string> text =
            bounded && opts.preview_value_bytes > 0
                ? decoded_records_cut(data, size, name, opts.delimiter, records, opts.preview_value_bytes, opts.header, &stop)
                : decoded_records(data, size, name, opts.delimiter, records, nullptr, &stop);
        const KeptForWatch kept(opts.memory_watch, std::int64_t(text->size()));
        DataFrame df = parse_any(text->data(), std::int64_t(text->size()), opts, name, info);
        // Without a mark the byte order is the bytes' likeliest reading, which a short 8-bit
        // text with NULs can also give: the read says which it took.
        if (info && enc.mark_size == 0)
            info->warnings << unmarked_utf16_warning(name, enc.kind == TextMark::UTF16BE);
        return df;
    }
    // A bounded read looks at nothing past its records.
    if (opts.nrows && *opts.nrows >= 0 && (opts.header || *opts.nrows > 0)) {
        const CsvRecordScan scan = scan_csv_records(data, size, opts.delimiter, *opts.nrows - (opts.header ? 0 : 1));
        if (scan.end >= 0)
            size = scan.end;
        if (info)
            info->rows_left_out = scan.more;
        if (opts.preview_value_bytes > 0 && size > opts.preview_value_bytes) {
            std::vector<std::pair<int, std::int64_t>> cut;
            const std::string shown = values_cut_for_preview(data, size, opts.delimiter, opts.header, opts.preview_value_bytes, cut);
            if (!cut.empty()) {
                CsvReadOptions whole = opts;
                whole.preview_value_bytes = 0;
                const bool left_out = info && info->rows_left_out;
                DataFrame df = parse_any(shown.data(), std::int64_t(shown.size()), whole, name, info);
                if (info) {
                    info->rows_left_out = left_out;
                    const QString fname = QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName();
                    info->warnings << preview_cut_warning(fname, df, cut, opts.preview_value_bytes);
                }
                return df;
            }
        }
    }
    const QString fname = QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName();
    // NUL bytes are kept in the texts that hold them, but they are no text's: a table is
    // never made of them without a word, and of nothing else never. A text of NULs and blanks
    // only is refused before it is parsed; the look stops at the first other byte.
    {
        bool nul = false;
        std::int64_t i = 0;
        for (; i < size; ++i) {
            const char c = data[i];
            if (c != 0 && c != '\n' && c != '\r' && c != ' ' && c != '\t')
                break;
            nul = nul || c == 0;
        }
        if (nul && i == size)
            throw ValueError(QStringLiteral("Could not read '%1': it holds only NUL bytes, no text. Nothing was read.").arg(fname));
    }
    // The parse finds the first NUL (its line is the same in a text converted to UTF-8).
    std::int64_t nul_line = 0;
    auto tell_nul = [&] {
        if (info && nul_line > 0)
            info->warnings << nul_warning(fname, nul_line);
    };
    if (std::optional<DataFrame> df = parse_text(data, size, opts, name, true, nul_line)) {
        tell_nul();
        return std::move(*df);
    }
    // The copy in UTF-8 is a pass of its own over the whole text: it looks at the stop too.
    const ReadStop stop(opts.should_stop, fname);
    stop.check();
    const Utf8Survey survey = survey_utf8(data, std::size_t(size));
    if (opts.memory_watch)
        opts.memory_watch->need(size); // the UTF-8 copy, before the table is made of it
    if (survey.has_multibyte) {
        const std::string conv = utf8_replace_invalid(data, std::size_t(size), &stop);
        const KeptForWatch kept(opts.memory_watch, std::int64_t(conv.size()));
        DataFrame df = *parse_text(conv.data(), std::int64_t(conv.size()), opts, name, false, nul_line);
        tell_nul();
        if (info)
            info->warnings << replaced_warning(fname, line_of(data, std::int64_t(survey.first_invalid)));
        return df;
    }
    // Bytes past ASCII and no UTF-8 sequence among them: Windows-1252, and the read says so.
    const std::string conv = cp1252_to_utf8(data, std::size_t(size), &stop);
    const KeptForWatch kept(opts.memory_watch, std::int64_t(conv.size()));
    DataFrame df = *parse_text(conv.data(), std::int64_t(conv.size()), opts, name, false, nul_line);
    tell_nul();
    if (info && survey.first_invalid < std::size_t(size))
        info->warnings << cp1252_warning(fname, static_cast<unsigned char>(data[survey.first_invalid]),
                                         line_of(data, std::int64_t(survey.first_invalid)));
    return df;
}

// Running out of memory ends the read with an error naming the file; nothing of it stays.
template <class F>
DataFrame guard_memory(const QString &name, std::int64_t size, F &&read) {
    try {
        return read();
    } catch (const MemoryError &) {
        give_back_after_refusal(); // a watched read stopped: what it took goes back
        throw;
    } catch (const std::bad_alloc &) {
        give_back_after_refusal();
        const QString fname = QFileInfo(name).fileName().isEmpty() ? name : QFileInfo(name).fileName();
        throw MemoryError(out_of_memory_message(
            fname, QStringLiteral("Not enough memory to read %1: the file holds %2 MB and its table needs more memory than "
                                  "is free. Close other worksheets or programs, or load only the first rows.")
                       .arg(fname)
                       .arg(megabytes(size))));
    }
}
} // namespace

std::int64_t line_ends_in_spots(const char *data, std::int64_t begin, std::int64_t end) {
    constexpr std::int64_t SPOTS = 16, SPOT_BYTES = std::int64_t(64) << 10;
    const std::int64_t length = end - begin;
    if (length < 4 * SPOTS * SPOT_BYTES)
        return -1;
    std::int64_t ends = 0;
    for (std::int64_t k = 0; k < SPOTS; ++k) {
        const char *spot = data + begin + (length - SPOT_BYTES) * k / (SPOTS - 1);
        ends += std::int64_t(std::count(spot, spot + SPOT_BYTES, '\n'));
    }
    return std::int64_t(double(ends) / double(SPOTS * SPOT_BYTES) * double(length));
}

CsvMemoryEstimate estimate_csv_memory(const char *data, std::int64_t size, const CsvReadOptions &opts) {
    constexpr std::int64_t SAMPLE_ROWS = 2000;
    CsvMemoryEstimate est;
    if (text_encoding(data, std::size_t(size)).wide()) {
        // From the UTF-8 of the text's first bytes, its rows scaled to the whole text.
        const std::int64_t take = std::min<std::int64_t>(size, std::int64_t(8) << 20);
        std::optional<std::string> text;
        try {
            text = decoded_by_mark(data, size, QStringLiteral("<sample>"), take < size ? take : -1);
        } catch (const VMRError &) {
            est.rows = 1;
            est.bytes_per_row = double(size);
            return est;
        }
        est = estimate_csv_memory(text->data(), std::int64_t(text->size()), opts);
        // The read decodes the whole text (a bounded one its records) and holds it.
        const double decoded_per_byte = double(text->size()) / double(std::max<std::int64_t>(take, 1));
        const std::int64_t sample_rows = std::max<std::int64_t>(est.rows, 1);
        if (take < size) {
            est.rows = std::int64_t(double(est.rows) * double(size) / double(take));
            if (opts.nrows && *opts.nrows >= 0)
                est.rows = std::min(est.rows, *opts.nrows);
        }
        est.text_copy = opts.nrows && *opts.nrows >= 0
                            ? std::int64_t(double(text->size()) / double(sample_rows) * double(est.rows))
                            : std::int64_t(decoded_per_byte * double(size));
        return est;
    }
    const std::int64_t want = opts.nrows && *opts.nrows >= 0 ? std::min(*opts.nrows, SAMPLE_ROWS) : SAMPLE_ROWS;
    const CsvRecordScan scan = scan_csv_records(data, size, opts.delimiter, opts.header ? want : std::max<std::int64_t>(want - 1, 0));
    CsvReadOptions so = opts;
    so.nrows = want;
    so.max_threads = 1;
    so.memory_watch = nullptr;
    DataFrame sample;
    try {
        sample = parse_any(data, size, so, QStringLiteral("<sample>"), nullptr);
    } catch (const VMRError &) {
        est.rows = 1; // the read itself says what is wrong; until then the text's own size
        est.bytes_per_row = double(size);
        return est;
    }
    const std::int64_t rows = sample.num_rows();
    if (rows <= 0)
        return est;
    est.bytes_per_row = double(sample.memory_usage()) / double(rows);
    est.rows = rows;
    // Bytes that are no UTF-8 are read from a UTF-8 copy of the text, made as the first rows' is.
    const std::int64_t sample_end = scan.end >= 0 ? scan.end : size;
    double copy_per_row = 0;
    if (!is_valid_utf8(data, std::size_t(sample_end))) {
        const std::size_t copy = survey_utf8(data, std::size_t(sample_end)).has_multibyte
                                     ? utf8_replace_invalid(data, std::size_t(sample_end)).size()
                                     : cp1252_to_utf8(data, std::size_t(sample_end)).size();
        copy_per_row = double(copy) / double(rows);
    }
    if (scan.end >= 0 && rows >= want) {
        // The rest of the text holds rows as the sample's do: as many a line end, and its
        // line ends as spots spread over it hold them.
        const std::int64_t taken = std::max<std::int64_t>(scan.end - scan.header_end, 1);
        const std::int64_t body = std::max<std::int64_t>(size - scan.header_end, taken);
        est.rows = std::int64_t(double(rows) * double(body) / double(taken));
        const std::int64_t sample_ends = std::int64_t(std::count(data + scan.header_end, data + scan.end, '\n'));
        if (const std::int64_t ends = line_ends_in_spots(data, scan.header_end, size); ends > 0 && sample_ends > 0)
            est.rows = std::max<std::int64_t>(std::int64_t(double(rows) / double(sample_ends) * double(ends)), rows);
        if (opts.nrows && *opts.nrows >= 0)
            est.rows = std::min(est.rows, *opts.nrows);
    }
    est.text_copy = std::int64_t(std::min(copy_per_row * double(est.rows), 9.0e18));
    return est;
}

DataFrame read_csv_bytes(const QByteArray &bytes, const CsvReadOptions &opts, const QString &name, CsvReadInfo *info) {
    return guard_memory(name, bytes.size(), [&] { return parse_any(bytes.constData(), bytes.size(), opts, name, info); });
}

DataFrame read_csv(const QString &path, const CsvReadOptions &opts, CsvReadInfo *info) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Could not open '%1': %2").arg(path, f.errorString()));
    const qint64 size = f.size();
    if (size == 0)
        throw ValueError(QStringLiteral("Could not read '%1': No columns to parse from file").arg(QFileInfo(path).fileName()));
    return guard_memory(path, size, [&] {
        const uchar *map = f.map(0, size);
        QByteArray fallback;
        const char *data;
        if (map) {
            data = reinterpret_cast<const char *>(map);
        } else {
            fallback = f.readAll();
            if (fallback.size() != size)
                throw IOError(QStringLiteral("Could not read '%1': %2").arg(path, f.errorString()));
            data = fallback.constData();
        }
        return parse_any(data, size, opts, path, info);
    });
}

CsvFileChoices csv_file_choices(const QString &path) {
    CsvFileChoices out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() <= 0)
        return out;
    const uchar *mapped = f.map(0, f.size());
    QByteArray read;
    if (!mapped)
        read = f.readAll();
    const char *d = mapped ? reinterpret_cast<const char *>(mapped) : read.constData();
    std::int64_t n = mapped ? f.size() : read.size();
    const char *const whole = d;
    const std::int64_t whole_size = n;
    // UTF-16: the choices of its first lines as UTF-8 (a text that is not UTF-16 throughout
    // is refused by every reader).
    std::optional<std::string> utf16;
    const TextEncoding enc = text_encoding(d, std::size_t(n));
    try {
        utf16 = decoded_by_mark(d, n, path, std::min<std::int64_t>(n, 1 << 20));
    } catch (const VMRError &) {
        utf16 = std::string();
    }
    if (utf16) {
        // Python's names: "utf-16" reads the mark, a text without one names its byte order.
        out.encoding = enc.utf32()        ? QStringLiteral("utf-32")
                       : enc.mark_size    ? QStringLiteral("utf-16")
                       : enc.kind == TextMark::UTF16LE ? QStringLiteral("utf-16-le")
                                                       : QStringLiteral("utf-16-be");
        d = utf16->data();
        n = std::int64_t(utf16->size());
    }
    if (n >= 3 && std::memcmp(d, "\xEF\xBB\xBF", 3) == 0) {
        d += 3;
        n -= 3;
    }
    const std::int64_t lead = skip_blank_lines(d, n);
    for (std::int64_t p = 0; p < lead; ++p)
        if (d[p] == '\n' || (d[p] == '\r' && (p + 1 >= lead || d[p + 1] != '\n')))
            ++out.blank_lines;
    if (QFileInfo(path).suffix().toLower() == QLatin1String("tsv"))
        out.delimiter = '\t';
    else if (lead < n)
        out.delimiter = detect_csv_delimiter(d + lead, std::size_t(n - lead));
    const QString fname = QFileInfo(path).fileName();
    if (!utf16) {
        const Utf8Survey survey = survey_utf8(whole, std::size_t(whole_size));
        if (const void *nul = std::memchr(whole, 0, std::size_t(whole_size)))
            out.warnings << nul_warning(fname, line_of(whole, static_cast<const char *>(nul) - whole));
        if (survey.first_invalid < std::size_t(whole_size)) {
            const std::int64_t line = line_of(whole, std::int64_t(survey.first_invalid));
            if (survey.has_multibyte) {
                out.warnings << replaced_warning(fname, line);
            } else {
                out.encoding = QStringLiteral("cp1252");
                out.warnings << cp1252_warning(fname, static_cast<unsigned char>(whole[survey.first_invalid]), line);
            }
        }
    } else if (!enc.utf32() && whole_size > 0) {
        if (enc.utf16() && enc.mark_size == 0)
            out.warnings << unmarked_utf16_warning(path, enc.kind == TextMark::UTF16BE);
        // A NUL unit of UTF-16 is a NUL of the text it decodes to; its line counted in units.
        const auto *u = reinterpret_cast<const unsigned char *>(whole);
        const bool big = enc.kind == TextMark::UTF16BE;
        std::int64_t line = 1;
        for (std::int64_t i = std::int64_t(enc.mark_size); i + 1 < whole_size; i += 2) {
            const unsigned unit = big ? (unsigned(u[i]) << 8) | u[i + 1] : (unsigned(u[i + 1]) << 8) | u[i];
            if (unit == 0) {
                out.warnings << nul_warning(fname, line);
                break;
            }
            line += unit == '\n';
        }
    }
    if (mapped)
        f.unmap(const_cast<uchar *>(mapped));
    return out;
}

bool csv_text_reads_as_gap(std::string_view field) { return is_na_text(field); }

} // namespace velmoracore
