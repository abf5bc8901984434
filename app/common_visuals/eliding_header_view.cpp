#include "app/common_visuals/eliding_header_view.h"

#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTreeView>

#include <algorithm>

namespace velmora {

void ElidingHeaderView::install(QAbstractItemView *view)
{
    auto *header = new ElidingHeaderView(view);
    if (auto *table = qobject_cast<QTableView *>(view)) {
        const QHeaderView *old = table->horizontalHeader();
        header->setStretchLastSection(old->stretchLastSection());
        header->setDefaultAlignment(old->defaultAlignment());
        table->setHorizontalHeader(header);
    } else if (auto *tree = qobject_cast<QTreeView *>(view)) {
        const QHeaderView *old = tree->header();
        header->setStretchLastSection(old->stretchLastSection());
        header->setDefaultAlignment(old->defaultAlignment());
        header->setSectionsMovable(old->sectionsMovable());
        tree->setHeader(header);
    } else {
        delete header;
    }
}

void ElidingHeaderView::initStyleOptionForIndex(QStyleOptionHeader *option, int logicalIndex) const
{
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    // The label's room as the style lays it out: the section less its margins, the sort
    // indicator and the icon with its gap.
    QStyleOptionHeader probe(*option);
    probe.rect = QRect(0, 0, sectionSize(logicalIndex), height());
    int room = style()->subElementRect(QStyle::SE_HeaderLabel, &probe, this).width();
    if (!option->icon.isNull())
        room -= style()->pixelMetric(QStyle::PM_SmallIconSize, option, this) +
                style()->pixelMetric(QStyle::PM_HeaderMargin, option, this);
    QFont f = font();
    if (option->state & QStyle::State_On)
        f.setBold(true);
    option->text = QFontMetrics(f).elidedText(option->text, Qt::ElideRight, std::max(room, 0));
}

} // namespace velmora
