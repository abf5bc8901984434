#include "core/data/io/csv_writer.h"

#include "core/base/vmr_error.h"
#include "core/base/atomic_file.h"
#include "core/data/io/ordered_pieces.h"
#include "core/data/data_frame.h"
#include "core/data/value_format.h"

#include <QByteArray>


#include <charconv>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

void put_text(std::string &out, std::string_view s, char delim) {
    bool quote = false;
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

void put_cell(std::string &out, const Column &c, std::int64_t r, char delim) {
    if (c.is_na(r))
        return;
    char buf[64];
    switch (c.dtype()) {
    case DType::INT64: {
        auto res = std::to_chars(buf, buf + sizeof buf, c.value<std::int64_t>(r));
        out.append(buf, res.ptr);
        return;
    }
    case DType::INT32: case DType::INT16: case DType::INT8: case DType::UINT8: case DType::UINT16:
    case DType::UINT32: {
        auto res = std::to_chars(buf, buf + sizeof buf, c.scalar(r).as_int());
        out.append(buf, res.ptr);
        return;
    }
    case DType::UINT64: {
        auto res = std::to_chars(buf, buf + sizeof buf, c.value<std::uint64_t>(r));
        out.append(buf, res.ptr);
        return;
    }
    case DType::FLOAT64: out.append(buf, write_double_py(c.value<double>(r), buf)); return;
    case DType::FLOAT32: {
        // Shortest text of the float itself, as numpy prints float32.
        auto res = std::to_chars(buf, buf + sizeof buf, c.value<float>(r));
        std::string s(buf, res.ptr);
        if (s.find_first_of(".eEn") == std::string::npos)
            s += ".0";
        out += s;
        return;
    }
    case DType::BOOL:
        if (c.value<std::uint8_t>(r))
            out.append("True", 4);
        else
            out.append("False", 5);
        return;
    case DType::DATETIME: out.append(buf, write_datetime_ns(c.value<std::int64_t>(r), buf)); return;
    case DType::TIMEDELTA: out += format_timedelta_ns(c.value<std::int64_t>(r)); return;
    case DType::OBJECT: case DType::CATEGORY: put_text(out, c.str(r), delim); return;
    }
}

void put_row(std::string &out, const DataFrame &df, std::int64_t r, char delim) {
    for (int c = 0; c < df.num_cols(); ++c) {
        if (c)
            out += delim;
        put_cell(out, df.column(c), r, delim);
    }
    out += '\n';
}

std::string header_text(const DataFrame &df, char delim) {
    std::string out;
    for (int c = 0; c < df.num_cols(); ++c) {
        if (c)
            out += delim;
        const QByteArray u = df.col_name(c).toUtf8();
        put_text(out, std::string_view(u.constData(), std::size_t(u.size())), delim);
    }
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
    const std::int64_t rows_per_piece = std::max<std::int64_t>(256, 65536 / std::max(1, df.num_cols()));
    const std::int64_t pieces = (n + rows_per_piece - 1) / rows_per_piece;
    format_pieces_in_order(
        pieces, opts.max_threads,
        [&](std::int64_t index, std::string &out) {
            const std::int64_t b = index * rows_per_piece;
            const std::int64_t e = std::min(n, b + rows_per_piece);
            for (std::int64_t r = b; r < e; ++r)
                put_row(out, df, r, opts.delimiter);
        },
        sink);
}

} // namespace

void write_csv(const DataFrame &df, const QString &path, const CsvWriteOptions &opts) {
    write_file_atomically(path, [&](const ChunkSink &sink) { write_rows(df, opts, sink); });
}

QByteArray to_csv_bytes(const DataFrame &df, const CsvWriteOptions &opts) {
    QByteArray out;
    write_rows(df, opts, [&](const std::string &s) { out.append(s.data(), qsizetype(s.size())); });
    return out;
}

} // namespace velmoracore
