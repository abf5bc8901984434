#pragma once

// A file page's key box and tree as a user drives them: a row clicked at its place, a path
// typed over the box through the widget that has focus, Load clicked.
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "forms/source_chosen_item_form/source_chosen_item_form.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

namespace velmora::test {

// The key of the highlighted row (current and selected), else empty.
inline QString highlighted_key(const Exp2TreeNavWidget *tree)
{
    const QTreeView *view = tree->navigate_tree_view;
    const auto e = Exp2TreeNavWidget::element_at(view->currentIndex());
    return e && view->selectionModel() && view->selectionModel()->isSelected(view->currentIndex()) ? e->key : QString();
}

// Clicks the listed row of the key; false when it is not listed.
inline bool click_tree_row(Exp2TreeNavWidget *tree, const QString &key)
{
    const QModelIndex row = tree->model() ? tree->model()->find_by_key(key) : QModelIndex();
    if (!row.isValid())
        return false;
    QTreeView *view = tree->navigate_tree_view;
    view->scrollTo(row);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
    return true;
}

// Clicks into the box, selects its text and types over it; false when the box took no focus.
inline bool type_over_box(Exp2SelectedKeyWidget *box_widget, const QString &text)
{
    QLineEdit *box = box_widget->ui->selected_key_line_edit;
    box->window()->activateWindow();
    if (!QTest::qWaitForWindowActive(box->window()))
        return false;
    QTest::mouseClick(box, Qt::LeftButton);
    if (!QTest::qWaitFor([box] { return QApplication::focusWidget() == box; }))
        return false;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), text);
    return box->text() == text;
}

inline void click_ok(Exp2ActionButtonsWidget *buttons)
{
    QTest::mouseClick(buttons->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

} // namespace velmora::test
