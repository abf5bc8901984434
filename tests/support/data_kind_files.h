#pragma once

// Small files of each kind the readers read, named in mixed letter case: two rows of a column
// "a" in the kind the name ends with.

#include "core/data/data_frame.h"
#include "core/data/io/parquet.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velmoratest {

// The text kinds every page loads, each in two spellings.
inline const QStringList MIXED_CASE_TEXT_KINDS{QStringLiteral("ends.jsonl"), QStringLiteral("ENDS2.JSONL"),
                                               QStringLiteral("rows.ndjson"), QStringLiteral("Rows2.NDJson"),
                                               QStringLiteral("tab.tsv"), QStringLiteral("Tab2.Tsv")};

inline QByteArray data_kind_bytes(const QString &name)
{
    const QString lower = name.toLower();
    if (lower.contains(QLatin1String("json")))
        return "{\"a\":1}\n{\"a\":2}\n";
    if (lower.endsWith(QLatin1String(".pq")) || lower.endsWith(QLatin1String(".parquet")))
        return velmoracore::write_parquet_bytes(
            velmoracore::DataFrame::from_columns({QStringLiteral("a")}, {velmoracore::Column::from_int64({1, 2})}));
    return "a\n1\n2\n";
}

} // namespace velmoratest
