/*
 * Keeps disabled tree entries visible but unresponsive to mouse presses. The view installs its own
 * delegate for editor events and checks presses itself, before QTreeView can select or expand
 * anything.
 */
#include "app/outline_structures/vmr_tree_view.h"

#include "app/outline_structures/tree_model.h"

#include <QMouseEvent>

namespace velmora {

bool DisabledElementsAreNotClickableDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                                          const QStyleOptionViewItem &option,
                                                          const QModelIndex &index)
{
    // An ordinary entry still has its selectable flag after the mask and stops here; one disabled
    // by TreeModel::flags() has none left and goes on to the base class.
    Qt::ItemFlags rest = index.flags();
    rest &= ~Qt::ItemIsEnabled;
    if (rest != Qt::NoItemFlags)
        return false;
    return BoundedTextDelegate::editorEvent(event, model, option, index);
}

VMRTreeView::VMRTreeView(QWidget *parent) : QTreeView(parent)
{
    // The view holds the delegate for its whole life.
    auto *delegate = new DisabledElementsAreNotClickableDelegate(this);
    setItemDelegate(delegate);
    setStyleSheet(QStringLiteral("QTreeView::item { padding: 2px 0; }"));
}

void VMRTreeView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex at = indexAt(event->position().toPoint());
    // Only a TreeModel index is known to hold a TreeNode, so the cast must precede get_node().
    if (at.isValid() && dynamic_cast<const TreeModel *>(at.model())) {
        const TreeNode *node = TreeModel::get_node(at);
        if (node && node->ref && node->ref->disabled)
            return;
    }
    QTreeView::mousePressEvent(event);
}

} // namespace velmora
