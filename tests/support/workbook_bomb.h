#pragma once

// A real workbook whose sheet inflates to 100 MB of blanks from a few hundred KB: what a
// read's bomb guard must refuse.

#include "core/base/zip_archive.h"
#include "core/data/data_frame.h"
#include "core/data/io/xlsx.h"

#include <QByteArray>
#include <QString>

namespace velmoratest {

// Writes it at path, by way of a plain workbook at scratch_book; false if either could not be made.
inline bool write_workbook_bomb(const QString &path, const QString &scratch_book)
{
    velmoracore::write_xlsx(velmoracore::DataFrame::from_columns({QStringLiteral("a")}, {velmoracore::Column::from_int64({1})}),
                            scratch_book);
    velmoracore::ZipReader in(scratch_book);
    if (!in.open())
        return false;
    velmoracore::ZipWriter out(path);
    if (!out.open())
        return false;
    for (const auto &e : in.entries()) {
        QByteArray data = in.read(e.name);
        if (e.name.startsWith(QLatin1String("xl/worksheets/")))
            data.insert(data.indexOf("<sheetData"), QByteArray(100 << 20, ' '));
        out.add(e.name, data, 9);
    }
    out.commit();
    return true;
}

} // namespace velmoratest
