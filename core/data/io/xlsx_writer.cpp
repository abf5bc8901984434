#include "core/data/io/xlsx.h"
#include "core/data/io/text_codec.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/xlsx_detail.h"
#include "core/data/io/xlsxwriter_binding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmoracore {

namespace {

constexpr int EXCEL_MAX_COLS = 16384;
constexpr int EXCEL_MAX_TEXT = 32767;
// Whole numbers beyond this have no double of their own: the library's number would round them.
constexpr std::int64_t MAX_EXACT_DOUBLE_INT = std::int64_t(1) << 53;

// Closes the workbook on every path; libxlsxwriter frees it in workbook_close.
struct WorkbookGuard {
    const xlsx::XlsxWriterApi &lxw;
    lxw_workbook *wb = nullptr;
    ~WorkbookGuard() {
        if (wb)
            lxw.workbook_close(wb);
    }
    lxw_error close() {
        lxw_workbook *w = wb;
        wb = nullptr;
        return lxw.workbook_close(w);
    }
};

} // namespace

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void append_escape(std::string &out, unsigned code) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "_x%04X", code);
    out.append(esc, 6);
    out += '_';
}

// A text as a cell holds it: what XML cannot carry (control characters, U+FFFE, U+FFFF) and
// a carriage return (which XML reads as a line feed) as _xHHHH_, and a literal _xHHHH_ with
// its "_" escaped, so a reader's decoding gives back the text written.
const char *cell_text(std::string_view s, std::string &out) {
    out.clear();
    std::size_t done = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned code = 0;
        if (c < 0x20 && c != '\t' && c != '\n') {
            len = 1;
            code = c;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            len = 3;
            code = 0xFFFE | (static_cast<unsigned char>(s[i + 2]) & 1u);
        } else if (c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' && is_hex(s[i + 2]) &&
                   is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5])) {
            len = 1;
            code = '_';
        } else {
            continue;
        }
        out.append(s.data() + done, i - done);
        append_escape(out, code);
        done = i + len;
        i += len - 1;
    }
    if (done == 0) {
        out.assign(s.data(), s.size());
        return out.c_str();
    }
    out.append(s.data() + done, s.size() - done);
    return out.c_str();
}


// A double as the shortest text that reads back as the same double, laid out as Python's repr
// lays it out (the generated code's workbooks write it so), without repr's ".0": a whole
// number below 1e16 as its digits, an exponent from 1e16 and below 1e-4; -0.0 keeps its ".0".
void append_double(std::string &out, double d) {
    // A whole number's text reads back as a whole number, which has no sign of its own for 0.
    if (d == 0 && std::signbit(d)) {
        out += "-0.0";
        return;
    }
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string_view t(sci, std::size_t(r.ptr - sci));
    std::string_view sign;
    if (!t.empty() && t[0] == '-') {
        sign = "-";
        t.remove_prefix(1);
    }
    const std::size_t e_at = t.find('e');
    std::string digits;
    digits += t[0];
    if (e_at > 2)
        digits.append(t.substr(2, e_at - 2));
    int exp = 0;
    std::from_chars(t.data() + e_at + 1 + (t[e_at + 1] == '+'), t.data() + t.size(), exp);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    out += sign;
    const int n = int(digits.size());
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(std::size_t(-exp - 1), '0');
            out += digits;
        } else if (n <= exp + 1) {
            out += digits;
            out.append(std::size_t(exp + 1 - n), '0');
        } else {
            out.append(digits, 0, std::size_t(exp + 1));
            out += '.';
            out.append(digits, std::size_t(exp + 1), std::string::npos);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
}

// A serial (days) as a text the reader gives back as the time written: the shortest that reads
// back as the double, unless the reader would take those digits for a writer's cut ones near a
// whole second or millisecond, then all 17 digits. duration: a time cell, read from day 0.
std::optional<std::int64_t> serial_read_back(double serial, std::string_view text, bool duration) {
    return duration ? xlsx::serial_us(serial, text, 0) : xlsx::serial_to_ns(serial, false, text);
}

// Whether a time's text can read as another: only one within 5 microseconds of a whole
// millisecond (half a 15-digit text's last digit, the most the reader allows a cut text), or
// past the microsecond, is near what the reader takes for a cut text's.
bool near_a_millisecond(std::int64_t ns) {
    const std::int64_t us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
    const std::int64_t m = ((us % 1000) + 1000) % 1000;
    return ns % 1000 != 0 || (m != 0 && (m <= 5 || m >= 995));
}

void append_serial(std::string &out, double serial, bool duration, std::int64_t ns) {
    const std::size_t at = out.size();
    append_double(out, serial);
    if (!near_a_millisecond(ns))
        return;
    char all[40];
    // Scientific, so that no last zero is dropped: the reader tells a cut text by its digits.
    const auto r = std::to_chars(all, all + sizeof all, serial, std::chars_format::scientific, 16);
    const std::string_view full(all, std::size_t(r.ptr - all));
    if (serial_read_back(serial, std::string_view(out).substr(at), duration) != serial_read_back(serial, full, duration))
        out.replace(at, std::string::npos, full);
}

// Whether the library's 16 digits of a serial read back as its every digit do.
bool sixteen_digits_keep_serial(double serial, bool duration) {
    char buf[40], all[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, serial, std::chars_format::general, 16);
    const auto f = std::to_chars(all, all + sizeof all, serial, std::chars_format::scientific, 16);
    return serial_read_back(serial, std::string_view(buf, std::size_t(r.ptr - buf)), duration) ==
           serial_read_back(serial, std::string_view(all, std::size_t(f.ptr - all)), duration);
}

template <typename T>
void append_whole(std::string &out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, std::size_t(r.ptr - buf));
}

// The library writes a number with 16 significant digits: whether that reads back as d.
bool sixteen_digits_keep(double d) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 16);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    return back == d;
}

// The number a cell of the column holds, as the text that reads back as it, appended to out;
// false for a cell that is no number. date_text: set where it is a date cell's ISO text (a day
// no serial holds).
bool append_exact_number(std::string &out, const Column &col, std::int64_t r, bool &date_text) {
    date_text = false;
    if (r < 0 || r >= col.size() || col.is_na(r))
        return false;
    switch (col.dtype()) {
    case DType::FLOAT32:
    case DType::FLOAT64: {
        const double d = col.as_double(r);
        if (!std::isfinite(d))
            return false;
        append_double(out, d);
        return true;
    }
    case DType::INT8: case DType::INT16: case DType::INT32: case DType::INT64:
    case DType::UINT8: case DType::UINT16: case DType::UINT32: case DType::UINT64: {
        const Scalar s = col.scalar(r);
        if (s.kind() == Scalar::Kind::UINT)
            append_whole(out, s.as_uint());
        else
            append_whole(out, s.as_int());
        return true;
    }
    case DType::DATETIME: {
        const std::int64_t ns = col.value<std::int64_t>(r);
        if (const std::optional<double> serial = xlsx::ns_to_serial(ns)) {
            append_serial(out, *serial, false, ns);
        } else {
            out += xlsx::iso_date_cell(ns);
            date_text = true;
        }
        return true;
    }
    case DType::TIMEDELTA:
        append_serial(out, double(col.value<std::int64_t>(r)) / 86400e9, true, col.value<std::int64_t>(r));
        return true;
    default:
        return false;
    }
}

struct SheetFormats {
    lxw_format *header = nullptr;
    lxw_format *datetime_fmt = nullptr;
    lxw_format *datetime_ms_fmt = nullptr;
    lxw_format *duration_fmt = nullptr;
    lxw_format *duration_ms_fmt = nullptr;
};

void check_frame_fits(const DataFrame &df, const QString &pre)
{
    const std::int64_t rows = df.num_rows();
    if (rows > CoreDef::MAX_EXCEL_ROWS)
        throw ValueError(pre + QStringLiteral("the data has %1 rows, more than the %2 rows an Excel sheet holds. "
                                              "Export a sample, or use CSV or Parquet for all rows.")
                                   .arg(rows)
                                   .arg(CoreDef::MAX_EXCEL_ROWS));
    if (df.num_cols() > EXCEL_MAX_COLS)
        throw ValueError(pre + QStringLiteral("the data has %1 columns, more than the %2 columns an Excel sheet holds.")
                                   .arg(df.num_cols())
                                   .arg(EXCEL_MAX_COLS));
}

// Returns whether a number of the sheet needs more digits than the library writes.
bool write_sheet(const xlsx::XlsxWriterApi &lxw, lxw_worksheet *ws, const SheetFormats &fmt, const DataFrame &df,
                 const QString &pre)
{
    bool inexact = false;
    const std::int64_t rows = df.num_rows();
    lxw_format *header = fmt.header;
    lxw_format *datetime_fmt = fmt.datetime_fmt;
    lxw_format *datetime_ms_fmt = fmt.datetime_ms_fmt;
    auto check = [&](lxw_error rc, std::int64_t row, int col) {
        if (rc == LXW_NO_ERROR)
            return;
        const QString where = row < 0 ? QStringLiteral("the header of column '%1'").arg(df.col_name(col))
                                      : QStringLiteral("column '%1', row %2").arg(df.col_name(col)).arg(row + 1);
        if (rc == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED)
            throw ValueError(pre + QStringLiteral("the text in %1 is longer than the %2 characters an Excel cell holds.")
                                       .arg(where)
                                       .arg(EXCEL_MAX_TEXT));
        throw IOError(pre + QStringLiteral("%1: %2").arg(where, QString::fromUtf8(lxw.lxw_strerror(rc))));
    };

    std::string buf;
    for (int c = 0; c < df.num_cols(); ++c) {
        const std::string name = df.col_name(c).toStdString();
        check(lxw.worksheet_write_string(ws, 0, lxw_col_t(c), cell_text(name, buf), header), -1, c);
    }
    // Date-time and duration columns with fractions of a second show them.
    std::vector<lxw_format *> dt_fmt(std::size_t(df.num_cols()), nullptr);
    for (int c = 0; c < df.num_cols(); ++c) {
        const Column &col = df.column(c);
        const bool dt = col.dtype() == DType::DATETIME;
        if (!dt && col.dtype() != DType::TIMEDELTA)
            continue;
        dt_fmt[std::size_t(c)] = dt ? datetime_fmt : fmt.duration_fmt;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t v = col.value<std::int64_t>(r);
            if (v != NAT && v % 1000000000 != 0) {
                dt_fmt[std::size_t(c)] = dt ? datetime_ms_fmt : fmt.duration_ms_fmt;
                break;
            }
        }
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const lxw_row_t xr = lxw_row_t(r + 1);
        for (int c = 0; c < df.num_cols(); ++c) {
            const Column &col = df.column(c);
            if (col.is_na(r))
                continue;
            const lxw_col_t xc = lxw_col_t(c);
            lxw_error rc = LXW_NO_ERROR;
            switch (col.dtype()) {
            case DType::BOOL:
                rc = lxw.worksheet_write_boolean(ws, xr, xc, col.value<std::uint8_t>(r) ? 1 : 0, nullptr);
                break;
            case DType::FLOAT32:
            case DType::FLOAT64: {
                const double d = col.as_double(r);
                if (std::isinf(d)) {
                    rc = lxw.worksheet_write_string(ws, xr, xc, d > 0 ? "inf" : "-inf", nullptr);
                } else {
                    rc = lxw.worksheet_write_number(ws, xr, xc, d, nullptr);
                    inexact = inexact || !sixteen_digits_keep(d) || (d == 0 && std::signbit(d));
                }
                break;
            }
            case DType::INT8: case DType::INT16: case DType::INT32: case DType::INT64:
            case DType::UINT8: case DType::UINT16: case DType::UINT32: case DType::UINT64: {
                const Scalar s = col.scalar(r);
                const bool big = s.kind() == Scalar::Kind::UINT ? s.as_uint() > std::uint64_t(MAX_EXACT_DOUBLE_INT)
                                                                : (s.as_int() > MAX_EXACT_DOUBLE_INT || s.as_int() < -MAX_EXACT_DOUBLE_INT);
                // A number whose digits the sheet's rewrite puts in place: a number cell keeps
                // its column's type for every reader.
                inexact = inexact || big;
                rc = lxw.worksheet_write_number(ws, xr, xc, s.as_double(), nullptr);
                break;
            }
            case DType::DATETIME: {
                // A day no serial holds is written as a date cell by the rewrite.
                const std::optional<double> serial = xlsx::ns_to_serial(col.value<std::int64_t>(r));
                inexact = inexact || !serial || !sixteen_digits_keep(*serial) ||
                          (near_a_millisecond(col.value<std::int64_t>(r)) && !sixteen_digits_keep_serial(*serial, false));
                rc = lxw.worksheet_write_number(ws, xr, xc, serial.value_or(0), dt_fmt[std::size_t(c)]);
                break;
            }
            case DType::TIMEDELTA: {
                const double days = double(col.value<std::int64_t>(r)) / 86400e9;
                inexact = inexact || !sixteen_digits_keep(days) ||
                          (near_a_millisecond(col.value<std::int64_t>(r)) && !sixteen_digits_keep_serial(days, true));
                rc = lxw.worksheet_write_number(ws, xr, xc, days, dt_fmt[std::size_t(c)]);
                break;
            }
            case DType::OBJECT:
            case DType::CATEGORY: {
                const std::string_view s = col.str(r);
                if (s.empty())
                    break;
                rc = lxw.worksheet_write_string(ws, xr, xc, cell_text(s, buf), nullptr);
                break;
            }
            }
            check(rc, r, c);
        }
    }
    return inexact;
}

// Rewrites the numbers of one sheet's XML as it streams from in to out: each number cell's
// value (a cell with no type) gets the exact text of the frame's value at its place. The
// library writes cells as <c r="B2"[ s="1"]><v>...</v></c>; texts are escaped, so "<c " only
// ever starts a cell.
class NumberRewriter {
public:
    explicit NumberRewriter(const DataFrame &df) : m_df(df) {}

    // Takes the next bytes; what a cell cut at the end needs stays for the next call.
    void feed(const char *data, std::size_t n, std::string &out) {
        m_pending.append(data, n);
        std::size_t pos = 0;
        while (true) {
            const std::size_t c = m_pending.find("<c ", pos);
            if (c == std::string::npos) {
                // Keep what could be the start of a cell's tag.
                const std::size_t keep = std::min<std::size_t>(m_pending.size() - pos, 2);
                out.append(m_pending, pos, m_pending.size() - pos - keep);
                pos = m_pending.size() - keep;
                break;
            }
            out.append(m_pending, pos, c - pos);
            pos = c;
            const std::size_t tag_end = m_pending.find('>', c);
            if (tag_end == std::string::npos)
                break;
            const std::string_view tag(m_pending.data() + c, tag_end + 1 - c);
            if (tag.find(" t=\"") != std::string_view::npos || tag[tag.size() - 2] == '/') {
                out.append(tag);
                pos = tag_end + 1;
                continue;
            }
            const std::size_t v_open = tag_end + 1;
            if (m_pending.size() < v_open + 3)
                break;
            if (m_pending.compare(v_open, 3, "<v>") != 0) {
                out.append(tag);
                pos = tag_end + 1;
                continue;
            }
            const std::size_t v_close = m_pending.find("</v>", v_open + 3);
            if (v_close == std::string::npos)
                break;
            m_value.clear();
            bool date_text = false;
            if (append_cell(tag, m_value, date_text)) {
                if (date_text) {
                    out.append(tag.substr(0, tag.size() - 1));
                    out += " t=\"d\">";
                } else {
                    out.append(tag);
                }
                out += "<v>";
                out += m_value;
            } else {
                out.append(tag);
                out += "<v>";
                out.append(m_pending, v_open + 3, v_close - v_open - 3);
            }
            out += "</v>";
            pos = v_close + 4;
        }
        m_pending.erase(0, pos);
    }
    void finish(std::string &out) {
        out += m_pending;
        m_pending.clear();
    }

private:
    bool append_cell(std::string_view tag, std::string &out, bool &date_text) const {
        const std::size_t at = tag.find(" r=\"");
        if (at == std::string_view::npos)
            return false;
        std::size_t i = at + 4;
        std::int64_t col = 0, row = 0;
        for (; i < tag.size() && tag[i] >= 'A' && tag[i] <= 'Z'; ++i)
            col = col * 26 + (tag[i] - 'A' + 1);
        for (; i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && row < (std::int64_t(1) << 40); ++i)
            row = row * 10 + (tag[i] - '0');
        // Row 1 holds the labels; the frame's rows start at row 2.
        if (col < 1 || col > m_df.num_cols() || row < 2)
            return false;
        return append_exact_number(out, m_df.column(int(col - 1)), row - 2, date_text);
    }

    const DataFrame &m_df;
    std::string m_pending;
    std::string m_value;
};

// The workbook the library wrote, again into out with the numbers of the sheets that need it
// written exactly (sheets[k] is the frame of xl/worksheets/sheet<k+1>.xml, null when its numbers
// are exact as they stand); every other part is copied as it is, still compressed.
void rewrite_numbers(const QString &written, AtomicFile &out, const std::vector<const DataFrame *> &sheets,
                     const QString &pre)
{
    auto fail = [&](QString what) {
        // The device's own failure (a full disk) says why.
        QString cause = out.error();
        if (cause.isEmpty())
            cause = out.room_failure();
        if (!cause.isEmpty()) {
            what.chop(1);
            what += QStringLiteral(": ") + cause + QLatin1Char('.');
        }
        throw IOError(pre + what);
    };
    QuaZip in(written);
    if (!in.open(QuaZip::mdUnzip))
        fail(QStringLiteral("cannot read back the workbook written (%1).").arg(in.getZipError()));
    const QList<QuaZipFileInfo64> infos = in.getFileInfoList64();
    bool large = false;
    for (const QuaZipFileInfo64 &fi : infos)
        large = large || fi.uncompressedSize > (quint64(1) << 31) || fi.compressedSize > (quint64(1) << 31);
    QuaZip zout(out.device());
    zout.setZip64Enabled(large);
    if (!zout.open(QuaZip::mdCreate))
        fail(QStringLiteral("cannot write the workbook (%1).").arg(zout.getZipError()));
    constexpr qint64 CHUNK = 1 << 20;
    QByteArray chunk(CHUNK, Qt::Uninitialized);
    std::string text;
    for (const QuaZipFileInfo64 &fi : infos) {
        if (!in.setCurrentFile(fi.name))
            fail(QStringLiteral("cannot read back its part %1.").arg(fi.name));
        const DataFrame *df = nullptr;
        static const QLatin1String prefix("xl/worksheets/sheet");
        if (fi.name.startsWith(prefix) && fi.name.endsWith(QLatin1String(".xml"))) {
            bool ok = false;
            const int k = QStringView(fi.name).mid(prefix.size(), fi.name.size() - prefix.size() - 4).toInt(&ok);
            if (ok && k >= 1 && std::size_t(k) <= sheets.size())
                df = sheets[std::size_t(k - 1)];
        }
        QuaZipFile src(&in);
        QuaZipFile dst(&zout);
        QuaZipNewInfo ni(fi);
        ni.extraLocal.clear(); // the library's own, a zip64 one among them, are made anew
        ni.extraGlobal.clear();
        int method = 0, level = 0;
        if (!df) {
            if (!src.open(QIODevice::ReadOnly, &method, &level, true))
                fail(QStringLiteral("cannot read back its part %1.").arg(fi.name));
            ni.uncompressedSize = ulong(fi.uncompressedSize);
            if (!dst.open(QIODevice::WriteOnly, ni, nullptr, fi.crc, method, level, true))
                fail(QStringLiteral("cannot write its part %1.").arg(fi.name));
        } else {
            if (!src.open(QIODevice::ReadOnly))
                fail(QStringLiteral("cannot read back its part %1.").arg(fi.name));
            if (!dst.open(QIODevice::WriteOnly, ni, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION))
                fail(QStringLiteral("cannot write its part %1.").arg(fi.name));
        }
        std::optional<NumberRewriter> rewriter;
        if (df)
            rewriter.emplace(*df);
        while (true) {
            const qint64 got = src.read(chunk.data(), CHUNK);
            if (got < 0)
                fail(QStringLiteral("cannot read back its part %1.").arg(fi.name));
            text.clear();
            if (rewriter) {
                if (got > 0)
                    rewriter->feed(chunk.constData(), std::size_t(got), text);
                else
                    rewriter->finish(text);
            } else {
                text.assign(chunk.constData(), std::size_t(got));
            }
            if (!text.empty() && dst.write(text.data(), qint64(text.size())) != qint64(text.size()))
                fail(QStringLiteral("cannot write its part %1.").arg(fi.name));
            if (got == 0)
                break;
        }
        src.close();
        dst.close();
        if (dst.getZipError() != ZIP_OK || src.getZipError() != UNZ_OK)
            fail(QStringLiteral("cannot copy its part %1.").arg(fi.name));
    }
    in.close();
    zout.close();
    if (zout.getZipError() != ZIP_OK)
        fail(QStringLiteral("cannot write the workbook (%1).").arg(zout.getZipError()));
}

// The frame with its zoned date-times as the wall times they show: a cell holds no zone, and
// the wall time is what the user sees (the export's warnings say so).
DataFrame with_wall_times(const DataFrame &df) {
    DataFrame out = df;
    for (int c = 0; c < out.num_cols(); ++c)
        if (out.column(c).dtype() == DType::DATETIME && !out.column(c).tz().isEmpty())
            out.mutable_column(c) = zoned_wall_times(out.column(c)).wall;
    return out;
}

bool has_zoned(const DataFrame &df) {
    for (int c = 0; c < df.num_cols(); ++c)
        if (df.column(c).dtype() == DType::DATETIME && !df.column(c).tz().isEmpty())
            return true;
    return false;
}

} // namespace

void write_xlsx(const DataFrame &df, const QString &path) { write_xlsx(df, path, {}); }

void write_xlsx(const DataFrame &df_in, const QString &path, const QList<XlsxSheet> &more_in, const WriteStop *stop) {
    bool zoned = has_zoned(df_in);
    for (const XlsxSheet &sh : more_in)
        zoned = zoned || has_zoned(*sh.df);
    if (zoned) {
        const DataFrame walled = with_wall_times(df_in);
        std::vector<DataFrame> more_walled;
        more_walled.reserve(std::size_t(more_in.size()));
        QList<XlsxSheet> more;
        for (const XlsxSheet &sh : more_in)
            more_walled.push_back(with_wall_times(*sh.df));
        for (qsizetype i = 0; i < more_in.size(); ++i)
            more.push_back({more_in[i].name, &more_walled[std::size_t(i)], more_in[i].hidden});
        write_xlsx(walled, path, more, stop);
        return;
    }
    // A workbook's texts are UTF-8 (XML): bytes that are no UTF-8 go as U+FFFD (the export says so).
    const DataFrame df = frame_as_utf8(df_in);
    const QList<XlsxSheet> &more_sheets = more_in;
    const QString pre = QStringLiteral("Cannot write Excel file \"%1\": ").arg(path);
    check_frame_fits(df, pre);
    std::int64_t cells = df.num_rows() * std::int64_t(df.num_cols());
    for (const XlsxSheet &sh : more_sheets) {
        check_frame_fits(*sh.df, pre);
        cells += sh.df->num_rows() * std::int64_t(sh.df->num_cols());
    }
    const xlsx::XlsxWriterApi &lxw = xlsx::xlsxwriter();

    // The library writes the workbook by name into the temporary, which commit() checks and syncs.
    AtomicFile out(path);
    out.set_stop(stop);
    out.open();
    const QString tmp_path = out.temp_path();

    lxw_workbook_options options{};
    // Large sheets stream rows to disk instead of holding them all.
    options.constant_memory = cells > 200000 ? LXW_TRUE : LXW_FALSE;
    const QByteArray tmp_local = QFile::encodeName(tmp_path);
    WorkbookGuard guard{lxw};
    guard.wb = lxw.workbook_new_opt(tmp_local.constData(), &options);
    if (!guard.wb)
        throw IOError(pre + QStringLiteral("cannot create the workbook."));
    lxw_worksheet *ws = lxw.workbook_add_worksheet(guard.wb, "Sheet1");
    SheetFormats fmt;
    fmt.header = lxw.workbook_add_format(guard.wb);
    lxw.format_set_bold(fmt.header);
    fmt.datetime_fmt = lxw.workbook_add_format(guard.wb);
    lxw.format_set_num_format(fmt.datetime_fmt, "yyyy-mm-dd hh:mm:ss");
    fmt.datetime_ms_fmt = lxw.workbook_add_format(guard.wb);
    lxw.format_set_num_format(fmt.datetime_ms_fmt, "yyyy-mm-dd hh:mm:ss.000");
    fmt.duration_fmt = lxw.workbook_add_format(guard.wb);
    lxw.format_set_num_format(fmt.duration_fmt, "[h]:mm:ss");
    fmt.duration_ms_fmt = lxw.workbook_add_format(guard.wb);
    lxw.format_set_num_format(fmt.duration_ms_fmt, "[h]:mm:ss.000");
    // The sheets whose numbers the library's 16 digits would change, rewritten once it is done.
    std::vector<const DataFrame *> inexact;
    bool any_inexact = write_sheet(lxw, ws, fmt, df, pre);
    inexact.push_back(any_inexact ? &df : nullptr);
    for (const XlsxSheet &sh : more_sheets) {
        const QByteArray name = sh.name.toUtf8();
        lxw_worksheet *more = lxw.workbook_add_worksheet(guard.wb, name.constData());
        if (!more)
            throw ValueError(pre + QStringLiteral("cannot add the sheet \"%1\".").arg(sh.name));
        const bool sheet_inexact = write_sheet(lxw, more, fmt, *sh.df, pre);
        inexact.push_back(sheet_inexact ? sh.df : nullptr);
        any_inexact = any_inexact || sheet_inexact;
        if (sh.hidden)
            lxw.worksheet_hide(more);
    }

    errno = 0;
    const lxw_error rc = guard.close();
    if (rc != LXW_NO_ERROR) {
        // The library's codes do not carry the system's reason, and its clean-up loses errno:
        // the file it wrote tells why it cannot grow (a full disk, a quota), else errno may.
        const int why = errno;
        QString cause = out.room_failure();
        if (cause.isEmpty() && why != 0)
            cause = QString::fromLocal8Bit(std::strerror(why));
        QString text = pre + QString::fromUtf8(lxw.lxw_strerror(rc));
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        if (!cause.isEmpty())
            text += QStringLiteral(": ") + cause;
        throw IOError(text + QLatin1Char('.'));
    }
    if (!any_inexact) {
        out.commit();
        return;
    }
    AtomicFile exact(path);
    exact.set_stop(stop);
    exact.open();
    rewrite_numbers(tmp_path, exact, inexact, pre);
    out.discard();
    exact.commit();
}


namespace {

// Whether a cell's text goes with an _xHHHH_ escape that pandas' reader (openpyxl) gives back as
// its seven characters: what XML cannot carry and a carriage return always; a literal _xHHHH_
// only in a sheet of inline strings, where openpyxl does not take its "_" escape back off.
bool escaped_for_openpyxl(std::string_view s, bool inline_strings) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n')
            return true;
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
            return true;
        if (inline_strings && c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' && is_hex(s[i + 2]) &&
            is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5]))
            return true;
    }
    return false;
}

} // namespace

QStringList xlsx_export_warnings(const DataFrame &df) {
    QStringList out = texts_not_utf8_warnings(df, QStringLiteral("a workbook's texts are UTF-8"));
    // As write_xlsx chooses: a large sheet streams its rows, its texts inline.
    const bool inline_strings = df.num_rows() * std::int64_t(df.num_cols()) > 200000;
    for (int c = 0; c < df.num_cols(); ++c) {
        std::int64_t escaped = 0;
        const Column &col = df.column(c);
        const std::uint8_t *valid = col.validity_data();
        std::int64_t count = 0;
        QString what;
        switch (col.dtype()) {
        case DType::FLOAT32:
        case DType::FLOAT64: {
            const bool wide = col.dtype() == DType::FLOAT64;
            for (std::int64_t r = 0; r < col.size(); ++r)
                count += std::isinf(wide ? col.value<double>(r) : double(col.value<float>(r))) && (!valid || valid[r]);
            what = (count == 1 ? QStringLiteral("1 infinity written as its text") : QStringLiteral("%1 infinities written as their texts").arg(count)) +
                   QStringLiteral(" (inf, -inf): an Excel cell holds no infinity");
            break;
        }
        case DType::DATETIME:
        case DType::TIMEDELTA: {
            const std::span<const std::int64_t> v = col.values<std::int64_t>();
            std::int64_t present = 0;
            for (std::int64_t r = 0; r < col.size(); ++r) {
                const bool here = v[std::size_t(r)] != NAT && (!valid || valid[r]);
                present += here;
                count += v[std::size_t(r)] % 1000 != 0 && here;
            }
            what = (count == 1 ? QStringLiteral("1 value loses its nanoseconds") : QStringLiteral("%1 values lose their nanoseconds").arg(count)) +
                   QStringLiteral(": an Excel cell holds times to the microsecond");
            if (!col.tz().isEmpty() && present) {
                // Offsets are whole seconds: the wall times keep the nanoseconds of the instants.
                const QString zone = time_zone_of(col.tz()).isValid()
                                         ? QStringLiteral("written as wall times in %1 without their UTC offsets: an Excel cell holds no time zone").arg(col.tz())
                                         : unknown_zone_text(col.tz(), false);
                what = count ? what + QStringLiteral("; ") + zone : zone;
                count = present;
            }
            break;
        }
        case DType::OBJECT: {
            const std::int64_t *off = col.offsets_data();
            const char *chars = col.chars_data();
            for (std::int64_t r = 0; r < col.size(); ++r) {
                if (valid && !valid[r])
                    continue;
                count += off[r + 1] == off[r];
                escaped += escaped_for_openpyxl(std::string_view(chars + off[r], std::size_t(off[r + 1] - off[r])), inline_strings);
            }
            break;
        }
        case DType::CATEGORY: {
            const Column dict = col.dictionary();
            std::vector<std::uint8_t> empty(std::size_t(dict.size())), esc(std::size_t(dict.size()));
            for (std::int64_t k = 0; k < dict.size(); ++k) {
                empty[std::size_t(k)] = dict.str(k).empty();
                esc[std::size_t(k)] = escaped_for_openpyxl(dict.str(k), inline_strings);
            }
            const std::span<const std::int32_t> codes = col.values<std::int32_t>();
            for (std::int64_t r = 0; r < col.size(); ++r) {
                const std::int32_t k = codes[std::size_t(r)];
                const bool here = k >= 0 && k < dict.size() && (!valid || valid[r]);
                count += here && empty[std::size_t(k)];
                escaped += here && esc[std::size_t(k)];
            }
            break;
        }
        default:
            break;
        }
        if (count && what.isEmpty())
            what = count == 1 ? QStringLiteral("1 empty text written as an empty cell, which reads back as a missing value")
                              : QStringLiteral("%1 empty texts written as empty cells, which read back as missing values").arg(count);
        if (count)
            out << QStringLiteral("Column '%1': %2").arg(df.col_name(c), what);
        if (escaped)
            out << QStringLiteral("Column '%1': %2 characters a cell cannot hold as they are (NUL and other control "
                                  "characters, a carriage return%3), written as _xHHHH_ escapes: Excel and this "
                                  "application read them back as the characters, pandas' reader (openpyxl) as the "
                                  "escapes' own letters")
                       .arg(df.col_name(c), escaped == 1 ? QStringLiteral("1 text holds") : QStringLiteral("%1 texts hold").arg(escaped),
                            inline_strings ? QStringLiteral(", a text written like an escape") : QString());
    }
    return out;
}

} // namespace velmoracore
