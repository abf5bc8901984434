#pragma once

#include "app/bounded_text/text_bounds.h"

#include <QTreeView>

namespace velmora {

// Hands editor events only to items that have no flag beyond "enabled", so no event toggles
// or changes an item; paints a bounded start of each text.
class DisabledElementsAreNotClickableDelegate : public BoundedTextDelegate {
    Q_OBJECT
public:
    using BoundedTextDelegate::BoundedTextDelegate;

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
};

// The application's tree view: presses on disabled entries are dropped.
class VMRTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit VMRTreeView(QWidget *parent = nullptr);
    // The width a column's shown rows need (the view measures those and a bounded number
    // around them, never every row).
    int shown_column_width(int column) const { return sizeHintForColumn(column); }

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

} // namespace velmora
