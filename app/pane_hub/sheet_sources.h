#pragma once

#include "core/base/records_fwd.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velmora {

// The core library's connection configurations and data frames as the tab manager builds and
// reads them for new worksheets.
struct SheetSources {
    static velmoracore::ConnConfPtr local_file_conn_conf(const QString &file_path);
    static velmoracore::ConnConfPtr in_memory_conn_conf(const velmoracore::DataFramePtr &df);
    // The path of a local-file connection; no value for any other kind.
    static std::optional<QString> local_file_path(const velmoracore::ConnConfPtr &conn_conf);
    static QString friendly_desc(const velmoracore::ConnConfPtr &conn_conf);

    // A table from tab-separated text: the first line names the columns, an empty cell is
    // missing, types are inferred; columns and then rows holding only missing values are
    // dropped. Null when nothing is left (no text, a header alone, only empty cells). told, when
    // given, gets the read's warnings and what was dropped.
    static velmoracore::DataFramePtr df_from_tab_separated_text(const QString &text, QStringList *told = nullptr);
    // The same over the clipboard's text, read once and bounded (ClipboardRead): null, with
    // no_answer given the word to say, when its owner did not answer.
    static velmoracore::DataFramePtr df_from_clipboard(QStringList *told = nullptr, QString *no_answer = nullptr);
};

} // namespace velmora
