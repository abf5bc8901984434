/*
 * Makes and reads the connection configurations behind new worksheets, and turns pasted
 * tab-separated text into a data frame. A paste flows from the clipboard read through the CSV
 * reader, then loses its empty columns and its empty rows, while notes on what was dropped are
 * gathered for the user. A null frame is the common answer for nothing usable, whether the text
 * was empty, unreadable or without values.
 */
#include "app/pane_hub/sheet_sources.h"

#include "app/bounded_text/clipboard_read.h"

#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"

#include <QUuid>

#include <algorithm>
#include <vector>

#include "core/base/vmr_error.h"

namespace velmora {

using velmoracore::DataFrame;
using velmoracore::DataFramePtr;

velmoracore::ConnConfPtr SheetSources::local_file_conn_conf(const QString &file_path)
{
    return std::make_shared<velmoracore::LocalFileConnConf>(file_path);
}

velmoracore::ConnConfPtr SheetSources::in_memory_conn_conf(const DataFramePtr &df)
{
    // Refused here because the frame is dereferenced below.
    if (!df)
        throw velmoracore::TypeError(QStringLiteral("An in-memory worksheet needs a data frame"));
    // A new worksheet, so a new id under which the frame is found again.
    return velmoracore::InMemoryConnConf::create(QUuid::createUuid().toString(QUuid::WithoutBraces), *df);
}

std::optional<QString> SheetSources::local_file_path(const velmoracore::ConnConfPtr &conn_conf)
{
    // The cast gives null for a null configuration too, so that case also ends in no value.
    if (const auto *local = dynamic_cast<const velmoracore::LocalFileConnConf *>(conn_conf.get()))
        return local->file_path;
    return std::nullopt;
}

QString SheetSources::friendly_desc(const velmoracore::ConnConfPtr &conn_conf)
{
    return conn_conf ? conn_conf->friendly_desc() : QString();
}

DataFramePtr SheetSources::df_from_tab_separated_text(const QString &text, QStringList *told)
{
    if (text.isEmpty())
        return nullptr;
    DataFrame df;
    velmoracore::CsvReadInfo info;
    // Whatever the reader throws becomes a null result, and told is left untouched.
    try {
        velmoracore::CsvReadOptions opts;
        opts.delimiter = '\t';
        opts.header = true;
        df = velmoracore::read_csv_bytes(text.toUtf8(), opts, QStringLiteral("<clipboard>"), &info);
    } catch (...) {
        return nullptr;
    }
    if (df.num_cols() == 0 || df.num_rows() == 0)
        return nullptr;

    // Names are collected first and dropped afterwards, since dropping inside the loop would shift
    // the column numbers still to be visited. The scan of a column stops at its first value.
    QStringList all_missing;
    for (int c = 0; c < df.num_cols(); ++c) {
        const auto &col = df.column(c);
        bool any_value = false;
        for (std::int64_t r = 0; r < col.size() && !any_value; ++r)
            any_value = !col.is_na(r);
        if (!any_value)
            all_missing << df.col_name(c);
    }
    for (const QString &name : all_missing)
        df.drop_column(name);
    if (df.num_cols() == 0)
        return nullptr;
    QStringList words = info.warnings;
    if (!all_missing.isEmpty()) {
        QStringList quoted;
        for (const QString &name : all_missing)
            quoted << QLatin1Char('\'') + name + QLatin1Char('\'');
        // The count is filled in before the names, so a column name that itself contains "%1" is
        // not taken for a placeholder.
        words << (all_missing.size() == 1
                      ? QStringLiteral("The pasted table's column %1 holds no value: it was left out.").arg(quoted[0])
                      : QStringLiteral("The pasted table's %1 columns %2 hold no value: they were left out.")
                            .arg(all_missing.size())
                            .arg(quoted.join(QStringLiteral(", "))));
    }

    // One mark per row, set at the first value found. If only the middle of 3 rows is empty, the
    // marks are 1, 0, 1, so empty_rows is 3 - 2 = 1 and the filter keeps two rows.
    std::vector<std::uint8_t> keep(std::size_t(df.num_rows()), 0);
    for (std::int64_t r = 0; r < df.num_rows(); ++r) {
        for (int c = 0; c < df.num_cols(); ++c) {
            if (!df.column(c).is_na(r)) {
                keep[std::size_t(r)] = 1;
                break;
            }
        }
    }
    const std::int64_t empty_rows = df.num_rows() - std::int64_t(std::count(keep.begin(), keep.end(), 1));
    df = df.filter(keep);
    df.reset_index();
    // Nothing left to show: the user is told "Nothing to paste" instead of an empty worksheet.
    if (df.num_rows() == 0)
        return nullptr;
    if (empty_rows > 0)
        words << (empty_rows == 1 ? QStringLiteral("The pasted table's row without a value was left out.")
                                  : QStringLiteral("The pasted table's %1 rows without a value were left out.").arg(empty_rows));
    // Written only on success, replacing what the list held; the earlier null returns leave it
    // alone.
    if (told)
        *told = words;
    return std::make_shared<DataFrame>(std::move(df));
}

DataFramePtr SheetSources::df_from_clipboard(QStringList *told, QString *no_answer)
{
    // One read, bounded as every paste's: an owner that never answers gives nothing, and says so.
    const std::optional<QString> read = ClipboardRead::text();
    // An unanswered read differs from an empty text: only here is no_answer set, which lets the
    // caller tell the two null results apart.
    if (!read) {
        if (no_answer)
            *no_answer = ClipboardRead::no_answer_word();
        return nullptr;
    }
    return df_from_tab_separated_text(*read, told);
}

} // namespace velmora
