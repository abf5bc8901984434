#pragma once

#include <QStyledItemDelegate>

namespace velmora {

// Draws a "Completed %" cell as a progress bar carrying its percentage; nothing at 0 or less.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace velmora
