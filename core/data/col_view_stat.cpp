#include "core/data/col_view_stat.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <numeric>

namespace velmoracore {

QVariantMap ColViewStat::to_dict() const {
    return {{QStringLiteral("col_name"), col_name},         {QStringLiteral("view_index"), view_index},
            {QStringLiteral("is_hidden"), is_hidden},       {QStringLiteral("is_selected"), is_selected},
            {QStringLiteral("select_order"), select_order}, {QStringLiteral("width"), width}};
}

ColViewStat ColViewStat::from_dict(const QVariantMap &d) {
    ColViewStat s;
    s.col_name = d.value(QStringLiteral("col_name")).toString();
    s.view_index = d.value(QStringLiteral("view_index"), 0).toInt();
    s.is_hidden = d.value(QStringLiteral("is_hidden")).toBool();
    s.is_selected = d.value(QStringLiteral("is_selected")).toBool();
    s.select_order = d.value(QStringLiteral("select_order"), -1).toInt();
    s.width = d.value(QStringLiteral("width"), -1).toInt();
    return s;
}

QList<ColViewStat> rebuild_col_view_stats(const QList<ColViewStat> &old, const QStringList &columns) {
    QHash<QString, ColViewStat> by_name;
    for (const ColViewStat &s : old)
        if (!by_name.contains(s.col_name))
            by_name.insert(s.col_name, s);
    // Places that are the list positions: the grid shows the frame's order, and goes on doing so.
    bool frame_order = true;
    for (int i = 0; i < old.size() && frame_order; ++i)
        frame_order = old[i].view_index == i;
    QList<ColViewStat> out;
    std::vector<bool> kept(std::size_t(columns.size()), false);
    for (int i = 0; i < columns.size(); ++i) {
        ColViewStat s;
        s.col_name = columns[i];
        kept[std::size_t(i)] = by_name.contains(columns[i]);
        if (kept[std::size_t(i)])
            s = by_name.value(columns[i]);
        s.view_index = i;
        out << s;
    }
    if (frame_order)
        return out;
    // Columns the user moved: kept columns keep their relative places; a new column in the
    // place of one that is gone (a renamed one) takes its place; any other new column goes
    // right after its left neighbour in the frame, or first without one.
    QSet<QString> present(columns.begin(), columns.end());
    std::vector<int> place(std::size_t(columns.size()), -1);
    for (int i = 0; i < columns.size(); ++i) {
        if (kept[std::size_t(i)])
            place[std::size_t(i)] = by_name.value(columns[i]).view_index;
        else if (i < old.size() && !present.contains(old[i].col_name))
            place[std::size_t(i)] = old[i].view_index;
    }
    std::vector<int> seq;
    for (int i = 0; i < columns.size(); ++i)
        if (place[std::size_t(i)] >= 0)
            seq.push_back(i);
    std::stable_sort(seq.begin(), seq.end(),
                     [&](int a, int b) { return place[std::size_t(a)] < place[std::size_t(b)]; });
    for (int i = 0; i < columns.size(); ++i) {
        if (place[std::size_t(i)] >= 0)
            continue;
        auto at = seq.begin();
        if (i > 0)
            at = std::find(seq.begin(), seq.end(), i - 1) + 1;
        seq.insert(at, i);
    }
    for (int v = 0; v < int(seq.size()); ++v)
        out[seq[std::size_t(v)]].view_index = v;
    return out;
}

} // namespace velmoracore
