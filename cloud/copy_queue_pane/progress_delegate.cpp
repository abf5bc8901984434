/*
 * Paints a numeric cell as a progress bar in the application's style and leaves the cell blank
 * when its value is no number or is below 1.
 */
#include "cloud/copy_queue_pane/progress_delegate.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <cmath>

namespace velmora {

void ProgressDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    bool ok = false;
    const double value = index.data(Qt::DisplayRole).toDouble(&ok);
    // The fraction is cut off, not rounded: 99.9 shows as 99%, and 0.7 becomes 0 and draws
    // nothing.
    const int progress = ok ? int(std::trunc(value)) : 0;
    if (progress <= 0)
        return;
    QStyleOptionProgressBar bar;
    bar.rect = option.rect;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = progress;
    bar.text = QString::number(progress) + QLatin1Char('%');
    bar.textVisible = true;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}

} // namespace velmora
