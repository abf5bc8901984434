/*
 * Writes a worksheet to an Excel workbook and turns the edits made in that workbook back into data
 * prep commands. For the round trip, export_to_xl stores a record beside the data: the worksheet's
 * identity, its column names and types, and which rows were exported. import_from_xl reads that
 * record first and refuses the workbook if the worksheet no longer fits it. It then reads the
 * edited sheet, picks the exported rows out of ws.df and has xl_prep::detect_changes compare the
 * two. The import does not alter the worksheet; process_dp_commands can turn the returned text
 * into steps.
 */
#include "core/data/worksheet_manager.h"

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/data/io/xlsx.h"
#include "core/data/sampling.h"
#include "core/data/step_stop.h"
#include "core/data/xl_prep.h"

#include <QFileInfo>
#include <QLocale>

namespace velmoracore {

namespace {

// The record an export for the round trip leaves: a table of (item, text, number).
struct PrepRecord {
    // When this is empty, import_from_xl skips the identity check and relies on names, types and
    // row count.
    QString ws_uuid;
    // Counts the whole worksheet, while row_count counts the exported rows: a sample of 50 from
    // 1000 rows gives ws_rows 1000 and row_count 50.
    std::int64_t ws_rows = 0;
    // Runs in parallel with dtypes, one entry per worksheet column in order; read_record rejects
    // lists of different length.
    QStringList names;
    QStringList dtypes;
    std::int64_t first_row = 0; // the sheet's rows are ws rows first_row.. unless rows is given
    std::int64_t row_count = 0;
    // Filled by read_record, which expands a range as well, so import_from_xl sees an explicit
    // list in both cases.
    std::vector<std::int64_t> rows;
};

// Texts of the record carry a leading "'" so that the workbook reader never takes a column
// named "2024", "True" or "NA" for a number, a truth value or a missing cell.
QString quoted(const QString &text) { return QLatin1Char('\'') + text; }

QString unquoted(const QString &text)
{
    // Every text is written through quoted(), even an empty one, so a cell without the mark did
    // not come from record_frame.
    if (!text.startsWith(QLatin1Char('\'')))
        throw ValueError(QStringLiteral("its round-trip record is damaged"));
    return text.mid(1);
}

// contiguous picks how the rows are named: "range" needs first_row and row_count alone, while
// "list" announces a separate ROWS_SHEET table that the caller must add to the workbook.
DataFrame record_frame(const PrepRecord &rec, bool contiguous)
{
    QStringList items, texts;
    std::vector<std::int64_t> numbers;
    auto add = [&](const QString &item, const QString &text, std::int64_t number) {
        items << item;
        texts << quoted(text);
        numbers.push_back(number);
    };
    add(QStringLiteral("format"), xl_prep::FORMAT_MARK, xl_prep::FORMAT_VERSION);
    add(QStringLiteral("worksheet"), rec.ws_uuid, rec.ws_rows);
    add(QStringLiteral("rows"), contiguous ? QStringLiteral("range") : QStringLiteral("list"), rec.row_count);
    add(QStringLiteral("first_row"), QString(), rec.first_row);
    // read_record ignores the index written here and rebuilds both lists from the order of the
    // lines, so that order must follow the worksheet's columns.
    for (int i = 0; i < rec.names.size(); ++i) {
        add(QStringLiteral("column"), rec.names[i], i);
        add(QStringLiteral("dtype"), rec.dtypes[i], i);
    }
    return DataFrame::from_columns({QStringLiteral("item"), QStringLiteral("text"), QStringLiteral("number")},
                                   {Column::from_qstrings(items), Column::from_qstrings(texts), Column::from_int64(numbers)});
}

PrepRecord read_record(const QString &path)
{
    const DataFrame meta = read_xlsx(path, xl_prep::META_SHEET);
    if (!meta.has_column(QStringLiteral("item")) || !meta.has_column(QStringLiteral("text")) ||
        !meta.has_column(QStringLiteral("number")))
        throw ValueError(QStringLiteral("its round-trip record is damaged"));
    const Column &item = meta.column(QStringLiteral("item"));
    const Column &text = meta.column(QStringLiteral("text"));
    const Column &number = meta.column(QStringLiteral("number"));
    PrepRecord rec;
    bool format_ok = false;
    bool listed = false;
    // Items are recognised by name, so their order matters only among the column rows and among
    // the dtype rows. Unknown items are passed over, though their text still needs the mark and
    // their number a value.
    for (std::int64_t r = 0; r < meta.num_rows(); ++r) {
        const QString it = item.cell_text(r);
        const QString tx = unquoted(text.cell_text(r));
        const double nd = number.as_double(r);
        // r + 2 is the row as the sheet shows it: the header takes row 1, so record 0 stands in
        // row 2.
        if (std::isnan(nd))
            throw ValueError(QStringLiteral("its round-trip record is damaged (row %1)").arg(r + 2));
        const std::int64_t n = std::int64_t(nd);
        if (it == u"format")
            format_ok = tx == xl_prep::FORMAT_MARK && n == xl_prep::FORMAT_VERSION;
        else if (it == u"worksheet") {
            rec.ws_uuid = tx;
            rec.ws_rows = n;
        } else if (it == u"rows") {
            listed = tx == u"list";
            rec.row_count = n;
        } else if (it == u"first_row")
            rec.first_row = n;
        else if (it == u"column")
            rec.names << tx;
        else if (it == u"dtype")
            rec.dtypes << tx;
    }
    // format_ok starts as false, so a record with no format row fails here too.
    if (!format_ok)
        throw ValueError(QStringLiteral("its round-trip record is of another format or version"));
    if (rec.names.size() != rec.dtypes.size() || rec.row_count < 0)
        throw ValueError(QStringLiteral("its round-trip record is damaged"));
    if (listed) {
        const DataFrame rows = read_xlsx(path, xl_prep::ROWS_SHEET);
        // A lost or added line would shift every later sheet row against its worksheet row, so the
        // list must have exactly the recorded length.
        if (rows.num_cols() != 1 || rows.num_rows() != rec.row_count)
            throw ValueError(QStringLiteral("its list of rows is damaged"));
        const Column &c = rows.column(0);
        rec.rows.reserve(std::size_t(rec.row_count));
        for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
            const double d = c.as_double(r);
            // Samples are written in ascending order; anything else would pair sheet rows
            // with the wrong worksheet rows.
            if (std::isnan(d) || d < 0 || (!rec.rows.empty() && std::int64_t(d) <= rec.rows.back()))
                throw ValueError(QStringLiteral("its list of rows is damaged"));
            rec.rows.push_back(std::int64_t(d));
        }
    } else {
        // A first_row of 10 with a row_count of 3 gives rows 10, 11 and 12. Whether they exist in
        // the worksheet is left to import_from_xl.
        for (std::int64_t r = 0; r < rec.row_count; ++r)
            rec.rows.push_back(rec.first_row + r);
    }
    return rec;
}

} // namespace

OPResult WorksheetManager::export_to_xl(const QString &path, const QString &sampling_method,
                                        std::optional<std::int64_t> sample_size, bool for_xl_prep,
                                        const WriteStop *stop) {
    const bool sampled = !sampling_method.isEmpty() || sample_size;
    std::vector<std::int64_t> rows;
    DataFrame df = ws.df;
    if (sampled) {
        // A size without a method means TOP; a method without a size leaves the size to
        // sample_rows.
        rows = sample_rows(ws.df.num_rows(), sampling_method.isEmpty() ? QStringLiteral("TOP") : sampling_method, sample_size);
        df = ws.df.take(rows);
    }
    // Tested after sampling, so a small sample of a worksheet that is itself too large can still
    // be exported.
    if (df.num_rows() > CoreDef::MAX_EXCEL_ROWS) {
        QLocale en(QLocale::English);
        throw ValueError(QStringLiteral("The data has %1 rows, more than an Excel sheet holds (%2). "
                                        "Export a sample, or export to CSV or Parquet instead.")
                             .arg(en.toString(qlonglong(df.num_rows())), en.toString(qlonglong(CoreDef::MAX_EXCEL_ROWS))));
    }
    if (!for_xl_prep) {
        write_xlsx(df, path, {}, stop);
        OPResult r = OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(df.num_rows()).arg(QFileInfo(path).fileName()));
        r.warnings = xlsx_export_warnings(df);
        return r;
    }
    PrepRecord rec;
    rec.ws_uuid = ws.ws_uuid;
    rec.ws_rows = ws.df.num_rows();
    for (int c = 0; c < ws.df.num_cols(); ++c) {
        rec.names << ws.df.col_name(c);
        rec.dtypes << ws.df.column(c).dtype_name();
    }
    rec.row_count = df.num_rows();
    // An unsampled or empty export stays contiguous with first_row 0. Rows 5, 6, 7 become a range
    // from 5; rows 5, 6, 8 break the run and need the list.
    bool contiguous = true;
    if (sampled && !rows.empty()) {
        rec.first_row = rows.front();
        for (std::size_t i = 1; i < rows.size() && contiguous; ++i)
            contiguous = rows[i] == rows[i - 1] + 1;
    }
    const DataFrame meta = record_frame(rec, contiguous);
    QList<XlsxSheet> more{{xl_prep::META_SHEET, &meta, true}};
    // The sheet entries hold pointers, so meta and row_list must live until write_xlsx returns.
    // Declared inside the if, row_list would be gone by then.
    DataFrame row_list;
    if (!contiguous) {
        row_list = DataFrame::from_columns({QStringLiteral("row")}, {Column::from_int64(rows)});
        more.append({xl_prep::ROWS_SHEET, &row_list, true});
    }
    write_xlsx(df, path, more, stop);
    OPResult r = OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(df.num_rows()).arg(QFileInfo(path).fileName()));
    r.warnings = xlsx_export_warnings(df);
    return r;
}

std::pair<StepList, QString> WorksheetManager::process_dp_commands(const QString &dp_content)
{
    return xl_prep::process_commands(dp_content);
}

// Workbook problems come back as a failed op_result, while a stop request leaves by StepStopped.
// The look() calls stand outside the try blocks, so a stop is not reported as an unreadable
// workbook.
WorksheetManager::XLImportResult WorksheetManager::import_from_xl(const QString &path, const std::function<bool()> &should_stop) const
{
    const auto look = [&should_stop] {
        if (should_stop && should_stop())
            throw StepStopped();
    };
    XLImportResult out;
    const QString name = QFileInfo(path).fileName();
    PrepRecord rec;
    try {
        rec = read_record(path);
    } catch (const VMRError &e) {
        // Tells a workbook without a record from a damaged one by the sheet's name in double
        // quotes within the error message, so the choice depends on how read_xlsx words its
        // errors.
        const bool no_record = e.message().contains(u'"' + xl_prep::META_SHEET + u'"');
        out.op_result = OPResult::fail(
            no_record ? QStringLiteral("The workbook %1 was not written for the spreadsheet round trip; export the "
                                       "worksheet for Excel data prep and edit that workbook.")
                            .arg(name)
                      : QStringLiteral("The workbook %1 cannot be read: %2").arg(name, e.message()),
            e.message(), true);
        return out;
    }
    look();
    QStringList names, dtypes;
    for (int c = 0; c < ws.df.num_cols(); ++c) {
        names << ws.df.col_name(c);
        dtypes << ws.df.column(c).dtype_name();
    }
    // The lists are compared by position, so a moved column counts as a change just as a renamed
    // or retyped one does.
    if (names != rec.names || dtypes != rec.dtypes || ws.df.num_rows() != rec.ws_rows ||
        (!rec.ws_uuid.isEmpty() && rec.ws_uuid != ws.ws_uuid)) {
        out.op_result = OPResult::fail(QStringLiteral("The worksheet has changed since %1 was exported; export it "
                                                      "again and edit the new workbook.")
                                           .arg(name),
                                       std::nullopt, true);
        return out;
    }
    // read_record does not know the worksheet and cannot check the upper bound; this must happen
    // before the rows reach take().
    for (std::int64_t r : rec.rows)
        if (r < 0 || r >= ws.df.num_rows()) {
            out.op_result = OPResult::fail(QStringLiteral("The workbook %1 cannot be read: its list of rows is damaged").arg(name),
                                           std::nullopt, true);
            return out;
        }
    DataFrame edited;
    try {
        edited = read_xlsx(path, QStringLiteral("Sheet1"));
    } catch (const VMRError &e) {
        out.op_result = OPResult::fail(QStringLiteral("The workbook %1 cannot be read: %2").arg(name, e.message()), e.message(), true);
        return out;
    }
    look();
    // The rows are ascending and in range by now, so if there are as many as the worksheet has,
    // they must be 0, 1, 2 and so on, and ws.df can serve as it is. Otherwise take() lines up row
    // k of the original with data row k of the sheet.
    const DataFrame original = rec.rows.size() == std::size_t(ws.df.num_rows()) && (rec.rows.empty() || rec.rows.front() == 0)
        ? ws.df
        : ws.df.take(rec.rows);
    look();
    const xl_prep::Detected d = xl_prep::detect_changes(original, edited);
    look();
    out.changes = d.commands;
    out.errors_and_warnings = d.notes.join(u'\n');
    // Each command ends in a line feed and line feeds inside names or values are escaped, so this
    // counts commands. Notes are not included.
    const int count = int(d.commands.count(u'\n'));
    out.op_result = OPResult::ok(count == 0 ? QStringLiteral("No changes were found in %1").arg(name)
                                            : QStringLiteral("%1 change(s) found in %2").arg(count).arg(name));
    return out;
}

} // namespace velmoracore
