#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace velmora {

struct VMRGenericUtil {
    // Aggregation names for choice lists, in display order.
    static QStringList get_aggregation_gui_options();
    // The code text (pandas' aggregation name) of a displayed name; empty when unknown.
    static QString aggregation_gui_to_code_text(const QString &gui_name);
    // The time-series frequencies: (display name, pandas frequency alias).
    static QList<QPair<QString, QString>> get_time_series_frequency_options();
    // The display name of the frequency offered first ("Day" suits most data).
    static QString get_default_time_series_frequency();
};

} // namespace velmora
