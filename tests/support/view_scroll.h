#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QTest>
#include <QWheelEvent>

namespace velmoratest {

// Scrolls a shown view as a user does: a click on the cell at `at` gives it the focus, then
// Page Down through the focus widget and wheel steps on the viewport. False when the click did
// not give the view the focus.
inline bool scroll_as_a_user(QAbstractItemView &view, const QModelIndex &at, int pages, int wheel_steps)
{
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(at).center());
    if (!QTest::qWaitFor([&] { return QApplication::focusWidget() == &view; }))
        return false;
    for (int k = 0; k < pages; ++k)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
    for (int k = 0; k < wheel_steps; ++k) {
        const QPoint centre = view.viewport()->rect().center();
        QWheelEvent wheel(centre, view.viewport()->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &wheel);
    }
    return true;
}

} // namespace velmoratest
