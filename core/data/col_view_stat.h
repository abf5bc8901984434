#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace velmoracore {

// The view state of one data-frame column of a worksheet: its position in the grid, whether
// it is hidden or selected (and in which order it was selected), and its width.
struct ColViewStat {
    QString col_name;
    int view_index = 0;
    bool is_hidden = false;
    bool is_selected = false;
    int select_order = -1; // -1: not selected
    int width = -1;        // -1: the grid's default width

    QVariantMap to_dict() const;
    static ColViewStat from_dict(const QVariantMap &d);
    bool operator==(const ColViewStat &o) const = default;
};

// One state per column, in column order: states of columns that still exist are kept (by
// name), new columns get default states; view indices are made a permutation 0..n-1. A list
// shown in its columns' order gives the new columns' order; once the user has moved columns,
// kept columns keep their relative order, a new column in the list place of a column that is
// gone (a rename) takes that column's place, and any other new column goes right after its left
// neighbour in the frame (first without one).
QList<ColViewStat> rebuild_col_view_stats(const QList<ColViewStat> &old, const QStringList &columns);

} // namespace velmoracore
