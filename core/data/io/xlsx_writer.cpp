#include "core/data/io/xlsx.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/xlsx_detail.h"
#include "core/data/io/xlsxwriter_binding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmoracore {

namespace {

constexpr int EXCEL_MAX_COLS = 16384;
constexpr int EXCEL_MAX_TEXT = 32767;
// Whole numbers beyond this are written as text, since Excel's numbers are doubles and would
// lose digits; the reader turns such texts back into exact integers.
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

struct SheetFormats {
    lxw_format *header = nullptr;
    lxw_format *datetime_fmt = nullptr;
    lxw_format *datetime_ms_fmt = nullptr;
    lxw_format *duration_fmt = nullptr;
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

void write_sheet(const xlsx::XlsxWriterApi &lxw, lxw_worksheet *ws, const SheetFormats &fmt, const DataFrame &df,
                 const QString &pre)
{
    const std::int64_t rows = df.num_rows();
    lxw_format *header = fmt.header;
    lxw_format *datetime_fmt = fmt.datetime_fmt;
    lxw_format *datetime_ms_fmt = fmt.datetime_ms_fmt;
    lxw_format *duration_fmt = fmt.duration_fmt;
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
    // Date-time columns with fractions of a second show them.
    std::vector<lxw_format *> dt_fmt(std::size_t(df.num_cols()), nullptr);
    for (int c = 0; c < df.num_cols(); ++c) {
        const Column &col = df.column(c);
        if (col.dtype() == DType::DATETIME) {
            dt_fmt[std::size_t(c)] = datetime_fmt;
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t v = col.value<std::int64_t>(r);
                if (v != NAT && v % 1000000000 != 0) {
                    dt_fmt[std::size_t(c)] = datetime_ms_fmt;
                    break;
                }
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
                if (std::isinf(d))
                    rc = lxw.worksheet_write_string(ws, xr, xc, d > 0 ? "inf" : "-inf", nullptr);
                else
                    rc = lxw.worksheet_write_number(ws, xr, xc, d, nullptr);
                break;
            }
            case DType::INT8: case DType::INT16: case DType::INT32: case DType::INT64:
            case DType::UINT8: case DType::UINT16: case DType::UINT32: case DType::UINT64: {
                const Scalar s = col.scalar(r);
                const bool big = s.kind() == Scalar::Kind::UINT ? s.as_uint() > std::uint64_t(MAX_EXACT_DOUBLE_INT)
                                                                : (s.as_int() > MAX_EXACT_DOUBLE_INT || s.as_int() < -MAX_EXACT_DOUBLE_INT);
                if (big) {
                    buf = s.kind() == Scalar::Kind::UINT ? std::to_string(s.as_uint()) : std::to_string(s.as_int());
                    rc = lxw.worksheet_write_string(ws, xr, xc, buf.c_str(), nullptr);
                } else {
                    rc = lxw.worksheet_write_number(ws, xr, xc, s.as_double(), nullptr);
                }
                break;
            }
            case DType::DATETIME:
                rc = lxw.worksheet_write_number(ws, xr, xc, xlsx::ns_to_serial(col.value<std::int64_t>(r)), dt_fmt[std::size_t(c)]);
                break;
            case DType::TIMEDELTA:
                rc = lxw.worksheet_write_number(ws, xr, xc, double(col.value<std::int64_t>(r)) / 86400e9, duration_fmt);
                break;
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
}

} // namespace

void write_xlsx(const DataFrame &df, const QString &path) { write_xlsx(df, path, {}); }

void write_xlsx(const DataFrame &df, const QString &path, const QList<XlsxSheet> &more_sheets) {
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
    write_sheet(lxw, ws, fmt, df, pre);
    for (const XlsxSheet &sh : more_sheets) {
        const QByteArray name = sh.name.toUtf8();
        lxw_worksheet *more = lxw.workbook_add_worksheet(guard.wb, name.constData());
        if (!more)
            throw ValueError(pre + QStringLiteral("cannot add the sheet \"%1\".").arg(sh.name));
        write_sheet(lxw, more, fmt, *sh.df, pre);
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
    out.commit();
}


} // namespace velmoracore
