#pragma once

#include "app/tab/tab.h"
#include "app/tab/tab_action.h"
#include "support/test_waits.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWidget>

namespace velmoratest {

// Clicks a tab's entry in its menu of the menu bar as a user does: the menu's title, then the
// entry at its place in the opened menu. A failed check fails the calling test, which returns
// when QTest::currentTestFailed().
inline void click_tab_menu_entry(QMenuBar *bar, velmora::Tab &tab, const QString &menu_name, const QString &entry_name)
{
    velmora::TabAction *menu_rec = tab._find_action(menu_name);
    velmora::TabAction *entry_rec = tab._find_action(entry_name);
    QVERIFY(bar && menu_rec && menu_rec->main_menu && entry_rec && entry_rec->popup_action);
    QMenu *menu = menu_rec->main_menu;
    QAction *entry = entry_rec->popup_action;
    const QRect title = bar->actionGeometry(menu->menuAction());
    QVERIFY2(title.isValid() && menu->menuAction()->isVisible(), "the tab's menu is not in the menu bar");
    QTest::mouseClick(bar, Qt::LeftButton, {}, title.center());
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), velmora_test::wait_ms());
    const QRect place = menu->actionGeometry(entry);
    QVERIFY2(place.isValid() && entry->isVisible() && entry->isEnabled(), "the entry is not offered in the tab's menu");
    QTest::mouseClick(menu, Qt::LeftButton, {}, place.center());
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), velmora_test::wait_ms());
    // The offscreen platform leaves no window active once a popup goes, where a user's system
    // gives the main window back: keys the test sends next must reach it as they reach a user's.
    bar->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(bar->window()));
}

} // namespace velmoratest
