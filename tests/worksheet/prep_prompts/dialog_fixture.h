#pragma once

// Small worksheets for the column operation dialogs, and the worksheet's value provider over them.
#include "worksheet/prep_prompts/pick_unique_value_dialog.h"

#include "core/data/worksheet_manager.h"

#include <memory>

namespace velmora::test {

constexpr std::int64_t NS_2024_01_31 = 1706659200LL * 1000000000LL; // 2024-01-31 00:00:00 UTC

// price int64 (one missing), city text (one missing), flag bool, when date-time (one NaT),
// a name with "]", a quote and a backslash, and a column named like the placeholder.
inline velmoracore::DataFrame filter_frame()
{
    using velmoracore::Column;
    return velmoracore::DataFrame::from_columns(
        {"price", "city", "flag", "when", "we]ird 'na\\me", "Select column", "ratio"},
        {Column::from_int64({5, 10, 15, 0}, {1, 1, 1, 0}),
         Column::from_strings({"Paris", "Paris", "O'Hare \\ x]", ""}, {1, 1, 1, 0}),
         Column::from_bool({true, false, true, false}),
         Column::from_datetime({NS_2024_01_31, NS_2024_01_31 + 1000, NS_2024_01_31 + 1, velmoracore::NAT}),
         Column::from_strings({"a", "b", "c", "d"}), Column::from_int64({1, 2, 3, 4}),
         Column::from_double({3.0, 2.5, 3.0, -1.0})});
}

inline std::unique_ptr<velmoracore::WorksheetManager> manager_over(const velmoracore::DataFrame &df,
                                                                   const QString &tab_name = QStringLiteral("Sheet"))
{
    auto wsm = std::make_unique<velmoracore::WorksheetManager>(nullptr, std::nullopt, tab_name);
    wsm->ws.df = df;
    wsm->ws.original_df = df;
    return wsm;
}

// What the worksheet tab hands the dialogs: asks the manager, then calls the receiver at once.
inline UniqueValueProvider provider_of(const velmoracore::WorksheetManager &wsm, int *calls = nullptr,
                                       int *asked = nullptr)
{
    return [&wsm, calls, asked](const QString &col, int rows, const UniqueValueReceiver &receive) {
        if (calls)
            ++*calls;
        if (asked)
            *asked = rows;
        receive(wsm.get_unique_values(col, rows));
    };
}

} // namespace velmora::test
