/*
 * Computes a pivot of a worksheet's data in the background, with a text that describes it. The
 * constructor takes the data frame, and _run() checks the summary method, runs the pivot, drops
 * empty results where no column is spread, and stores the frame and text last. A stop can end the
 * work at several points before that, so the two results are set only by a run that got through.
 */
#include "worksheet/sheet_pane_jobs/quick_pivot_thread.h"

#include "core/base/vmr_error.h"
#include "core/data/step_stop.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"

#include <array>
#include <cstdint>
#include <vector>
#include <utility>

namespace velmora {

QuickPivotThread::QuickPivotThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                   QString value_column_, QStringList arr_index_col_name_,
                                   std::optional<QString> column_name_, QString summary_method_,
                                   const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), value_column(std::move(value_column_)),
      arr_index_col_name(std::move(arr_index_col_name_)), column_name(std::move(column_name_)),
      summary_method(std::move(summary_method_))
{
    // The pivot reads this frame, taken when the task is built, and not the worksheet's frame at
    // the time it runs.
    if (wsm)
        df = wsm->ws.df;
}

QString QuickPivotThread::aggregation_for(const QString &summary_method)
{
    static const std::array<std::pair<const char *, const char *>, 8> table{{{"average", "mean"},
                                                                             {"sum", "sum"},
                                                                             {"median", "median"},
                                                                             {"min", "min"},
                                                                             {"max", "max"},
                                                                             {"std", "std"},
                                                                             {"var", "var"},
                                                                             {"prod", "prod"}}};
    // Only the beginning of the lower-case text has to match: "Average of" starts with "average"
    // and gives "mean". No prefix in the table begins another one, so the order of the rows does
    // not matter.
    const QString lower = summary_method.toLower();
    for (const auto &[prefix, code] : table)
        if (lower.startsWith(QLatin1String(prefix)))
            return QLatin1String(code);
    // An empty result means an unknown method; _run() turns it into a ValueError.
    return {};
}

QString QuickPivotThread::summary_text(const std::optional<QString> &column_name, const QString &summary_method,
                                       const QString &value_column, const QStringList &arr_index_col_name)
{
    // The names "a" and "b" give ['a', 'b'] in the text; quotes inside a name are not escaped.
    QStringList quoted;
    for (const QString &name : arr_index_col_name)
        quoted << QLatin1Char('\'') + name + QLatin1Char('\'');
    return QStringLiteral("Quick pivot summary: \nColumn: ") + column_name.value_or(QStringLiteral("None")) +
           QStringLiteral(" \nCells: ") + summary_method + QStringLiteral(" of ") + value_column +
           QStringLiteral(" \nGroup by: [") + quoted.join(QStringLiteral(", ")) + QStringLiteral("] ");
}

void QuickPivotThread::_run()
{
    // The code is only tested for being empty, before any pivot work starts; the pivot itself is
    // given summary_method.
    const QString code = aggregation_for(summary_method);
    if (code.isEmpty())
        throw velmoracore::ValueError(QStringLiteral("Unknown Aggregation function for quick pivot: ") +
                                      summary_method);
    // The core names the single aggregated column "<method> of <value>" from the text it is
    // given, and maps that text to the same function as the prefix table above for every
    // text the table accepts.
    // Its Cancel, or its worksheet closed, ends it within the pivot's passes.
    run_until_stopped(op_result, [&] {
        const velmoracore::StepStop stop(stop_token(*this));
        velmoracore::steps::PivotResult pivot =
            velmoracore::steps::quick_pivot(df, value_column, arr_index_col_name, column_name, summary_method, stop);
        // Without a column to spread, the values stand in one column, the last of the frame. With
        // one, rows are kept even where cells are empty.
        if (!column_name) {
            // A combination whose cell is empty (no values at all) is left out.
            const velmoracore::Column &agg = pivot.df.column(int(pivot.df.columns().size()) - 1);
            if (agg.null_count() > 0) {
                // One flag per row: values 5, empty, 7 give 1, 0, 1, so the first and third rows
                // stay. The flags must be complete before the frame is replaced, since agg refers
                // to a column inside it.
                std::vector<std::uint8_t> keep(std::size_t(agg.size()));
                for (std::int64_t i = 0; i < agg.size(); ++i)
                    keep[std::size_t(i)] = agg.is_na(i) ? 0 : 1;
                pivot.df = pivot.df.filter(keep);
            }
        }
        // The last point at which a stop can keep the results from being stored.
        stop.check();
        // The result is replaced only when there are warnings, and they are read before the frame
        // is moved out of pivot.
        if (!pivot.warnings.isEmpty()) {
            // A sum past what its type holds is told with the pivot.
            op_result = velmoracore::OPResult({.success = true, .msg = success_msg});
            op_result.warnings = pivot.warnings;
        }
        quick_pivot_df = std::move(pivot.df);
        quick_pivot_summary = summary_text(column_name, summary_method, value_column, arr_index_col_name);
    });
}

} // namespace velmora
