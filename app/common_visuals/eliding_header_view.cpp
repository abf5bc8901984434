#include "app/common_visuals/eliding_header_view.h"

#include "app/bounded_text/text_bounds.h"

#include <QIcon>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTreeView>

#include <algorithm>

namespace velmora {

namespace {

// A fresh header is neither clickable nor highlighting, whatever the view's own header was:
// everything a user reaches through the header goes across.
void take_settings(ElidingHeaderView *header, const QHeaderView *old)
{
    header->setSectionsClickable(old->sectionsClickable());
    header->setHighlightSections(old->highlightSections());
    header->setSectionsMovable(old->sectionsMovable());
    header->setFirstSectionMovable(old->isFirstSectionMovable());
    header->setSortIndicatorShown(old->isSortIndicatorShown());
    header->setSortIndicator(old->sortIndicatorSection(), old->sortIndicatorOrder());
    header->setSortIndicatorClearable(old->isSortIndicatorClearable());
    header->setContextMenuPolicy(old->contextMenuPolicy());
    header->setStretchLastSection(old->stretchLastSection());
    header->setCascadingSectionResizes(old->cascadingSectionResizes());
    header->setDefaultAlignment(old->defaultAlignment());
}

} // namespace

void ElidingHeaderView::install(QAbstractItemView *view)
{
    auto *header = new ElidingHeaderView(view);
    // The view re-applies its own sorting state to the new header when it takes it.
    if (auto *table = qobject_cast<QTableView *>(view)) {
        take_settings(header, table->horizontalHeader());
        table->setHorizontalHeader(header);
    } else if (auto *tree = qobject_cast<QTreeView *>(view)) {
        take_settings(header, tree->header());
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
    // Elided from a start of the label that crosses the room, never from the whole of a long one.
    const QFontMetrics metrics(f);
    const QString label = TextBounds::shown(option->text, TextBounds::chars_for_width(metrics, room));
    option->text = metrics.elidedText(label, Qt::ElideRight, std::max(room, 0));
}

QSize ElidingHeaderView::sectionSizeFromContents(int logicalIndex) const
{
    QAbstractItemModel *m = model();
    const QString text = m ? m->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString() : QString();
    const QString start = TextBounds::shown(text);
    if (start == text)
        return QHeaderView::sectionSizeFromContents(logicalIndex);
    // As the header measures a section, from the start.
    const QVariant hint = m->headerData(logicalIndex, orientation(), Qt::SizeHintRole);
    if (hint.isValid())
        return qvariant_cast<QSize>(hint);
    ensurePolished();
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.section = logicalIndex;
    const QVariant font_data = m->headerData(logicalIndex, orientation(), Qt::FontRole);
    QFont f = font_data.canConvert<QFont>() ? qvariant_cast<QFont>(font_data) : font();
    f.setBold(true);
    option.fontMetrics = QFontMetrics(f);
    option.text = start;
    const QVariant decoration = m->headerData(logicalIndex, orientation(), Qt::DecorationRole);
    option.icon = qvariant_cast<QIcon>(decoration);
    if (option.icon.isNull())
        option.icon = qvariant_cast<QPixmap>(decoration);
    if (isSortIndicatorShown())
        option.sortIndicator = QStyleOptionHeader::SortDown;
    return style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), this);
}

} // namespace velmora
