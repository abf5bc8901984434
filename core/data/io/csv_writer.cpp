#include "core/data/io/csv_writer.h"

#include "core/data/io/csv_reader.h"

#include "core/base/vmr_error.h"
#include "core/base/atomic_file.h"
#include "core/data/io/ordered_pieces.h"
#include "core/data/io/text_codec.h"
#include "core/data/data_frame.h"
#include "core/data/value_format.h"

#include <QByteArray>
#include <QTimeZone>


#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

void put_text(std::string &out, std::string_view s, char delim, bool quote = false) {
    for (char c : s) {
        if ((c == delim) | (c == '"') | (c == '\n') | (c == '\r')) {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out.append(s.data(), s.size());
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// One column, read straight from its buffers: the type is decided once per write, not once
// per cell, and a piece's rows are formatted into a buffer sized for them in advance.
struct ColOut {
    enum Kind : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, BOOL, DT, DTZ, TD, TEXT, CAT } kind = TEXT;
    const std::uint8_t *values = nullptr;
    const std::uint8_t *valid = nullptr; // null: every row present
    const std::int64_t *offsets = nullptr;
    const char *chars = nullptr;
    std::int64_t chars_size = 0;
    // CAT: each dictionary entry's field, quoted where needed.
    std::vector<std::string> cat_fields;
    std::size_t cat_widest = 0;
    // DTZ: the wall times (values) and each one's offset, written as pandas writes a zoned time.
    Column wall;
    std::vector<std::int32_t> utc_offsets;
};

// Widest field of a fixed-width value: "-9223372036854775808", "-2.2250738585072014e-308",
// a date-time outside years 0-9999, "-106752 days +00:12:43.145224192".
constexpr std::size_t kFixedWidth = 48;
// Room past a piece's last field for the fixed-size copies of short texts.
constexpr std::size_t kSlack = 32;

// The bytes that make a field quoted: the delimiter, a quote and the line breaks.
struct Specials {
    bool is[256] = {};
    std::uint64_t lanes[4] = {}; // each special byte repeated eight times
    explicit Specials(char delim) {
        int i = 0;
        for (unsigned char c : {static_cast<unsigned char>(delim), static_cast<unsigned char>('"'),
                                static_cast<unsigned char>('\n'), static_cast<unsigned char>('\r')}) {
            is[c] = true;
            lanes[i++] = 0x0101010101010101ULL * c;
        }
    }
};

ColOut column_out(const Column &c, char delim) {
    ColOut o;
    const ColumnData &d = c.data();
    o.values = d.values.data();
    o.valid = d.validity.empty() ? nullptr : d.validity.data();
    switch (d.dtype) {
    case DType::INT8: o.kind = ColOut::I8; break;
    case DType::INT16: o.kind = ColOut::I16; break;
    case DType::INT32: o.kind = ColOut::I32; break;
    case DType::INT64: o.kind = ColOut::I64; break;
    case DType::UINT8: o.kind = ColOut::U8; break;
    case DType::UINT16: o.kind = ColOut::U16; break;
    case DType::UINT32: o.kind = ColOut::U32; break;
    case DType::UINT64: o.kind = ColOut::U64; break;
    case DType::FLOAT32: o.kind = ColOut::F32; break;
    case DType::FLOAT64: o.kind = ColOut::F64; break;
    case DType::BOOL: o.kind = ColOut::BOOL; break;
    case DType::DATETIME:
        o.kind = ColOut::DT;
        if (!c.tz().isEmpty()) {
            ZonedWallTimes z = zoned_wall_times(c);
            o.kind = ColOut::DTZ;
            o.wall = std::move(z.wall);
            o.utc_offsets = std::move(z.offsets);
            o.values = o.wall.data().values.data();
            o.valid = d.validity.empty() ? nullptr : d.validity.data();
        }
        break;
    case DType::TIMEDELTA: o.kind = ColOut::TD; break;
    case DType::OBJECT:
        o.kind = ColOut::TEXT;
        o.offsets = d.offsets.data();
        o.chars = d.chars.data();
        o.chars_size = std::int64_t(d.chars.size());
        break;
    case DType::CATEGORY: {
        o.kind = ColOut::CAT;
        const Column dict = c.dictionary();
        o.cat_fields.reserve(std::size_t(dict.size()));
        for (std::int64_t k = 0; k < dict.size(); ++k) {
            std::string f;
            put_text(f, dict.str(k), delim);
            o.cat_widest = std::max(o.cat_widest, f.size());
            o.cat_fields.push_back(std::move(f));
        }
        break;
    }
    }
    return o;
}

// Bytes rows [b, e) of this column can take at most, delimiters not counted.
std::size_t piece_bound(const ColOut &c, std::int64_t b, std::int64_t e) {
    const std::size_t rows = std::size_t(e - b);
    switch (c.kind) {
    case ColOut::TEXT: return 2 * std::size_t(c.offsets[e] - c.offsets[b]) + 2 * rows; // every byte a quote
    case ColOut::CAT: return c.cat_widest * rows;
    case ColOut::DTZ: return (kFixedWidth + 12) * rows; // and "+00:09:21"
    default: return kFixedWidth * rows;
    }
}

template <class T>
inline T load(const std::uint8_t *values, std::int64_t r) {
    T v;
    std::memcpy(&v, values + std::size_t(r) * sizeof(T), sizeof(T));
    return v;
}

template <class T>
inline char *put_int(char *o, T v) {
    return std::to_chars(o, o + 24, v).ptr;
}

// Writes the text field at o (quoted when it holds the delimiter, a quote or a line break).
inline char *put_text_at(char *o, const ColOut &c, std::int64_t r, const Specials &sp) {
    const std::int64_t so = c.offsets[r];
    const std::size_t len = std::size_t(c.offsets[r + 1] - so);
    const char *s = c.chars + so;
    // Eight bytes at a time: a byte equal to one of the four specials makes its lane zero.
    bool quote = false;
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + k, 8);
        std::uint64_t hit = 0;
        for (std::uint64_t m : sp.lanes) {
            const std::uint64_t x = w ^ m;
            hit |= (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
        }
        if (hit) {
            quote = true;
            break;
        }
    }
    for (; !quote && k < len; ++k)
        quote = sp.is[static_cast<unsigned char>(s[k])];
    if (!quote) {
        // Short texts: one fixed-size copy (the piece keeps room past its end for it).
        if (len <= 16 && so + 16 <= c.chars_size)
            std::memcpy(o, s, 16);
        else if (len <= 32 && so + 32 <= c.chars_size)
            std::memcpy(o, s, 32);
        else
            std::memcpy(o, s, len);
        return o + len;
    }
    *o++ = '"';
    for (std::size_t k = 0; k < len; ++k) {
        if (s[k] == '"')
            *o++ = '"';
        *o++ = s[k];
    }
    *o++ = '"';
    return o;
}

// Writes row r's field of column c at o; a missing value writes nothing.
inline char *put_field(char *o, const ColOut &c, std::int64_t r, const Specials &sp) {
    if (c.valid && !c.valid[r])
        return o;
    switch (c.kind) {
    case ColOut::I8: return put_int(o, load<std::int8_t>(c.values, r));
    case ColOut::I16: return put_int(o, load<std::int16_t>(c.values, r));
    case ColOut::I32: return put_int(o, load<std::int32_t>(c.values, r));
    case ColOut::I64: return put_int(o, load<std::int64_t>(c.values, r));
    case ColOut::U8: return put_int(o, load<std::uint8_t>(c.values, r));
    case ColOut::U16: return put_int(o, load<std::uint16_t>(c.values, r));
    case ColOut::U32: return put_int(o, load<std::uint32_t>(c.values, r));
    case ColOut::U64: return put_int(o, load<std::uint64_t>(c.values, r));
    case ColOut::F64: {
        const double v = load<double>(c.values, r);
        return std::isnan(v) ? o : write_double_py(v, o);
    }
    case ColOut::F32: {
        const float v = load<float>(c.values, r);
        if (std::isnan(v))
            return o;
        // Shortest text of the float itself, as numpy prints float32.
        char *e = std::to_chars(o, o + 32, v).ptr;
        if (std::find_if(o, e, [](char x) { return x == '.' || x == 'e' || x == 'E' || x == 'n'; }) == e) {
            *e++ = '.';
            *e++ = '0';
        }
        return e;
    }
    case ColOut::BOOL:
        if (c.values[r]) {
            std::memcpy(o, "True", 4);
            return o + 4;
        }
        std::memcpy(o, "False", 5);
        return o + 5;
    case ColOut::DT: {
        const std::int64_t v = load<std::int64_t>(c.values, r);
        return v == NAT ? o : write_datetime_ns(v, o);
    }
    case ColOut::DTZ: {
        const std::int64_t v = load<std::int64_t>(c.values, r);
        return v == NAT ? o : write_utc_offset(c.utc_offsets[std::size_t(r)], write_datetime_ns(v, o));
    }
    case ColOut::TD: {
        const std::int64_t v = load<std::int64_t>(c.values, r);
        if (v == NAT)
            return o;
        const std::string t = format_timedelta_ns(v);
        std::memcpy(o, t.data(), t.size());
        return o + t.size();
    }
    case ColOut::TEXT: return put_text_at(o, c, r, sp);
    case ColOut::CAT: {
        const std::int32_t code = load<std::int32_t>(c.values, r);
        if (code < 0 || std::size_t(code) >= c.cat_fields.size())
            return o;
        const std::string &f = c.cat_fields[std::size_t(code)];
        std::memcpy(o, f.data(), f.size());
        return o + f.size();
    }
    }
    return o;
}

// Rows [b, e) as CSV lines into out (replacing what it held). The lines are formatted into a
// scratch block of the thread's, sized for the worst case and never cleared, then copied out
// at their real size (clearing the worst case costs more than the copy).
void format_rows(std::string &out, const std::vector<ColOut> &cols, std::int64_t b, std::int64_t e, char delim,
                 const Specials &sp) {
    // Two bytes a row more for the quotes of an empty field of a single column.
    std::size_t bound = kSlack + std::size_t(e - b) * (cols.size() + 3);
    for (const ColOut &c : cols)
        bound += piece_bound(c, b, e);
    thread_local std::unique_ptr<char[]> scratch;
    thread_local std::size_t scratch_size = 0;
    if (scratch_size < bound) {
        scratch.reset(new char[bound]);
        scratch_size = bound;
    }
    char *const start = scratch.get();
    char *o = start;
    const std::size_t last = cols.size() - 1;
    if (last == 0) {
        // One column: an empty field is quoted, as Python's csv writes it, since readers skip
        // a blank line and the row would be lost.
        for (std::int64_t r = b; r < e; ++r) {
            char *const field = o;
            o = put_field(o, cols[0], r, sp);
            if (o == field) {
                *o++ = '"';
                *o++ = '"';
            }
            *o++ = '\n';
        }
        out.assign(start, std::size_t(o - start));
        return;
    }
    for (std::int64_t r = b; r < e; ++r) {
        for (std::size_t k = 0; k < last; ++k) {
            o = put_field(o, cols[k], r, sp);
            *o++ = delim;
        }
        o = put_field(o, cols[last], r, sp);
        *o++ = '\n';
    }
    out.assign(start, std::size_t(o - start));
}

std::string header_text(const DataFrame &df, char delim) {
    std::string out;
    for (int c = 0; c < df.num_cols(); ++c) {
        if (c)
            out += delim;
        const QByteArray u = df.col_name(c).toUtf8();
        // A byte-order mark that starts the file is the encoding's to readers: a name that
        // starts with one is quoted, so that it is the name's.
        put_text(out, std::string_view(u.constData(), std::size_t(u.size())), delim, c == 0 && u.startsWith("\xEF\xBB\xBF"));
    }
    if (out.empty())
        out = "\"\""; // one column without a name: a blank line would not be read as the header
    out += '\n';
    return out;
}

// Formats pieces of rows in parallel and hands them to sink in order.
template <class Sink>
void write_rows(const DataFrame &df, const CsvWriteOptions &opts, Sink &&sink) {
    if (opts.header && df.num_cols() > 0)
        sink(header_text(df, opts.delimiter));
    const std::int64_t n = opts.max_rows >= 0 ? std::min(df.num_rows(), opts.max_rows) : df.num_rows();
    if (n == 0 || df.num_cols() == 0)
        return;
    std::vector<ColOut> cols;
    cols.reserve(std::size_t(df.num_cols()));
    for (int c = 0; c < df.num_cols(); ++c)
        cols.push_back(column_out(df.column(c), opts.delimiter));
    const Specials sp(opts.delimiter);
    const std::int64_t rows_per_piece = std::max<std::int64_t>(256, 65536 / std::max(1, df.num_cols()));
    const std::int64_t pieces = (n + rows_per_piece - 1) / rows_per_piece;
    format_pieces_in_order(
        pieces, opts.max_threads,
        [&](std::int64_t index, std::string &out) {
            const std::int64_t b = index * rows_per_piece;
            format_rows(out, cols, b, std::min(n, b + rows_per_piece), opts.delimiter, sp);
        },
        sink);
}

} // namespace

// A CSV file is UTF-8: a text's bytes that are no UTF-8 are written as U+FFFD (the export says so).
void write_csv(const DataFrame &df, const QString &path, const CsvWriteOptions &opts) {
    const DataFrame utf8 = frame_as_utf8(df);
    write_file_atomically(path, [&](const ChunkSink &sink) { write_rows(utf8, opts, sink); }, false, opts.stop);
}

QByteArray to_csv_bytes(const DataFrame &df, const CsvWriteOptions &opts) {
    QByteArray out;
    write_rows(frame_as_utf8(df), opts, [&](const std::string &s) { out.append(s.data(), qsizetype(s.size())); });
    return out;
}

void CsvExportCheck::add(const DataFrame &df) {
    if (m_names.isEmpty()) {
        m_names = df.columns();
        m_counts.assign(std::size_t(df.num_cols()), 0);
        m_seen.assign(std::size_t(df.num_cols()), {});
        m_unknown_zones.assign(std::size_t(df.num_cols()), {});
        m_not_utf8.assign(std::size_t(df.num_cols()), 0);
        m_nul.assign(std::size_t(df.num_cols()), 0);
    }
    for (int c = 0; c < df.num_cols() && c < m_names.size(); ++c) {
        const Column &col = df.column(c);
        const DType t = col.dtype();
        if (t == DType::DATETIME && !col.tz().isEmpty() && m_unknown_zones[std::size_t(c)].isEmpty() &&
            !time_zone_of(col.tz()).isValid() && col.null_count() < col.size())
            m_unknown_zones[std::size_t(c)] = col.tz();
        if (t != DType::OBJECT && t != DType::CATEGORY)
            continue;
        m_not_utf8[std::size_t(c)] += texts_not_utf8(col);
        std::int64_t &count = m_counts[std::size_t(c)];
        QStringList &seen = m_seen[std::size_t(c)];
        auto note = [&](std::string_view s, std::int64_t times) {
            count += times;
            const QString shown = s.empty() ? QStringLiteral("an empty text") : u'"' + QString::fromUtf8(s.data(), qsizetype(s.size())) + u'"';
            if (seen.size() < 3 && !seen.contains(shown))
                seen << shown;
        };
        if (t == DType::OBJECT) {
            const std::int64_t *off = col.offsets_data();
            const char *chars = col.chars_data();
            const std::uint8_t *valid = col.validity_data();
            // Texts with a NUL: one look over the characters, then the rows only where there is one.
            if (col.size() && std::memchr(chars + off[0], 0, std::size_t(off[col.size()] - off[0])))
                for (std::int64_t r = 0; r < col.size(); ++r)
                    m_nul[std::size_t(c)] += (!valid || valid[r]) && std::memchr(chars + off[r], 0, std::size_t(off[r + 1] - off[r]));
            for (std::int64_t r = 0; r < col.size(); ++r) {
                const std::int64_t len = off[r + 1] - off[r];
                // The markers are at most 8 bytes long and start with one of few bytes.
                if (len > 8 || (len > 0 && !std::memchr("Nn#-1<", chars[off[r]], 6)) || (valid && !valid[r]))
                    continue;
                if (csv_text_reads_as_gap(std::string_view(chars + off[r], std::size_t(len))))
                    note(std::string_view(chars + off[r], std::size_t(len)), 1);
            }
        } else {
            const Column dict = col.dictionary();
            std::vector<std::int64_t> uses(std::size_t(dict.size()), 0);
            const std::span<const std::int32_t> codes = col.values<std::int32_t>();
            for (std::int64_t r = 0; r < col.size(); ++r)
                if (codes[std::size_t(r)] >= 0 && codes[std::size_t(r)] < dict.size() && !col.is_na(r))
                    ++uses[std::size_t(codes[std::size_t(r)])];
            for (std::int64_t k = 0; k < dict.size(); ++k) {
                if (uses[std::size_t(k)] && csv_text_reads_as_gap(dict.str(k)))
                    note(dict.str(k), uses[std::size_t(k)]);
                if (dict.str(k).find('\0') != std::string_view::npos)
                    m_nul[std::size_t(c)] += uses[std::size_t(k)];
            }
        }
    }
}

QStringList CsvExportCheck::warnings() const {
    QStringList out;
    for (qsizetype c = 0; c < m_names.size(); ++c) {
        const std::int64_t count = m_counts[std::size_t(c)];
        if (count)
            out << QStringLiteral("Column '%1': %2 (%3): a CSV file writes such texts as it writes a gap")
                       .arg(m_names[c],
                            count == 1 ? QStringLiteral("1 text reads back as a missing value")
                                       : QStringLiteral("%1 texts read back as missing values").arg(count),
                            m_seen[std::size_t(c)].join(QStringLiteral(", ")));
        if (!m_unknown_zones[std::size_t(c)].isEmpty())
            out << QStringLiteral("Column '%1': %2").arg(m_names[c], unknown_zone_text(m_unknown_zones[std::size_t(c)], true));
        if (const std::int64_t n = m_nul[std::size_t(c)])
            out << QStringLiteral("Column '%1': %2 NUL characters, written as they are: pandas reads such a text only up "
                                  "to its first NUL (one that starts with it as a missing value), where this application's "
                                  "reader keeps them")
                       .arg(m_names[c], n == 1 ? QStringLiteral("1 text holds") : QStringLiteral("%1 texts hold").arg(n));
        if (const std::int64_t n = m_not_utf8[std::size_t(c)])
            out << QStringLiteral("Column '%1': %2 bytes that are not UTF-8 (binary data), written with U+FFFD in place of "
                                  "each such byte: the file is UTF-8, and its readers refuse any other byte")
                       .arg(m_names[c], n == 1 ? QStringLiteral("1 text holds") : QStringLiteral("%1 texts hold").arg(n));
    }
    return out;
}

QStringList csv_export_warnings(const DataFrame &df) {
    CsvExportCheck check;
    check.add(df);
    return check.warnings();
}

} // namespace velmoracore
