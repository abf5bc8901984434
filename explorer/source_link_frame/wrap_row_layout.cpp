/*
 * Lays out up to two items in one line, or stacks them when the width is too small for both
 * preferred sizes. Size queries and placement go through the same arrange(), which measures only
 * when apply is false, so the height promised to the parent layout matches what setGeometry later
 * uses. Items are read through shown(), which turns a missing or hidden one into null, and the
 * arithmetic treats null as taking no room.
 */
#include "explorer/source_link_frame/wrap_row_layout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace velmora {

namespace {

// An item whose height depends on its width is asked for that width; the others give their
// preferred height.
int height_for(QLayoutItem *item, int width)
{
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

} // namespace

// A layout owns its items, and takeAt hands each one over, so taking from the front until null
// frees them all. Deleting a widget's item does not delete the widget.
WrapRowLayout::~WrapRowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void WrapRowLayout::addItem(QLayoutItem *item)
{
    // Items past the second are kept and counted, but sizing and placement look at indexes 0 and 1
    // only.
    m_items.append(item);
    invalidate();
}

int WrapRowLayout::count() const { return int(m_items.size()); }

// QList::value gives null for an index out of range, which Qt relies on when it walks a layout
// until itemAt returns null.
QLayoutItem *WrapRowLayout::itemAt(int index) const { return m_items.value(index); }

// Ownership of the item passes to the caller; an index out of range gives null.
QLayoutItem *WrapRowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations WrapRowLayout::expandingDirections() const { return Qt::Horizontal; }

QLayoutItem *WrapRowLayout::shown(int index) const
{
    QLayoutItem *item = m_items.value(index);
    return item && !item->isEmpty() ? item : nullptr;
}

// A negative spacing means none was set, so the style's horizontal spacing is used, with a
// negative metric raised to 0. The same gap separates the parts vertically when they are stacked.
int WrapRowLayout::gap() const
{
    const int s = spacing();
    if (s >= 0)
        return s;
    const QWidget *w = parentWidget();
    return w ? std::max(0, w->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, w)) : 0;
}

// Preferred size is the side-by-side form: widths 200 and 150 with a gap of 6 ask for 356, at the
// height of the taller part. The gap counts only when both are shown.
QSize WrapRowLayout::sizeHint() const
{
    QSize size(0, 0);
    for (int i = 0; i < 2; ++i) {
        if (QLayoutItem *item = shown(i)) {
            const QSize s = item->sizeHint();
            size.rwidth() += (i > 0 && shown(0) ? gap() : 0) + s.width();
            size.rheight() = std::max(size.height(), s.height());
        }
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Minimum width is that of the wider part, not the sum, since the parts can be stacked: minimums
// of 200 and 150 give 200. This lets the window shrink far enough for the wrap to happen.
QSize WrapRowLayout::minimumSize() const
{
    QSize size(0, 0);
    for (int i = 0; i < 2; ++i)
        if (QLayoutItem *item = shown(i))
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

bool WrapRowLayout::hasHeightForWidth() const { return true; }

int WrapRowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void WrapRowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// With no margins, preferred widths 200 and 150 and a gap of 6 fit in 356 but not in 355. A
// missing part always counts as fitting, and arrange() depends on that, because its stacked branch
// uses both items without a null check.
bool WrapRowLayout::fits_side_by_side(int width) const
{
    QLayoutItem *first = shown(0);
    QLayoutItem *second = shown(1);
    const QMargins m = contentsMargins();
    return !first || !second ||
           first->sizeHint().width() + gap() + second->sizeHint().width() <= width - m.left() - m.right();
}

int WrapRowLayout::arrange(const QRect &rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect r = rect.marginsRemoved(m);
    QLayoutItem *first = shown(0);
    QLayoutItem *second = shown(1);
    // The second part keeps its preferred width where there is room for it.
    const int second_width =
        second ? std::max(std::min(second->sizeHint().width(), r.width()), second->minimumSize().width()) : 0;
    // The first part starts at the left: it takes the width left to it, up to what it can use.
    auto first_width_in = [&](int room) { return first ? std::min(room, first->maximumSize().width()) : 0; };
    int height = 0;
    // The full width is passed, as fits_side_by_side takes the margins off itself.
    if (fits_side_by_side(rect.width())) {
        // In 400 pixels with a gap of 6 and a second part of 150, the first gets at most 244 and
        // the second starts at 250.
        const int first_width = first_width_in(second ? r.width() - gap() - second_width : r.width());
        if (first)
            height = height_for(first, first_width);
        if (second)
            height = std::max(height, height_for(second, second_width));
        if (apply) {
            // Both parts get the full row height, so a shorter one can align itself within the
            // line.
            const int line = std::max(height, r.height());
            if (first)
                first->setGeometry(QRect(r.x(), r.y(), first_width, line));
            if (second)
                second->setGeometry(QRect(r.x() + r.width() - second_width, r.y(), second_width, line));
        }
    } else {
        const int first_width = first_width_in(r.width());
        const int first_height = height_for(first, first_width);
        const int second_height = height_for(second, second_width);
        // For a width of 300, a gap of 6 and heights 30 and 40, a second part 150 wide lands at x
        // 150, y 36, and the height comes to 76.
        if (apply) {
            first->setGeometry(QRect(r.x(), r.y(), first_width, first_height));
            second->setGeometry(
                QRect(r.x() + r.width() - second_width, r.y() + first_height + gap(), second_width, second_height));
        }
        height = first_height + gap() + second_height;
    }
    return height + m.top() + m.bottom();
}

} // namespace velmora
