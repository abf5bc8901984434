/*
 * Checks how the main window is put together: its widgets, actions, menus and toolbar, its place
 * on the screen, the status bar and the welcome page. Each test builds its own window, but the
 * runtime state and the icon catalogue are shared by the whole process, and several tests read
 * back what the window wrote there. Layout tests show the window, wait until it is exposed and let
 * pending events run before they measure, since sizes and visibility mean little earlier.
 * cut_texts then turns the shown page into a list of texts that do not fit, and an empty list is
 * the pass.
 */
#include "main_win_support.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/main_frame/welcome_holder_widget.h"
#include "appdefs/app_def.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QtTest>

using namespace velmora;

namespace {

// Turns a menu into a list that one comparison can check for names and order together; a separator
// becomes "|", so an unexpected one shows up as an extra entry.
QStringList texts_of(const QList<QAction *> &actions)
{
    QStringList out;
    for (QAction *a : actions)
        out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

// Every shown text of the page that does not fit its widget, or that a surrounding widget cuts,
// as "name: needed in box" lines. A label draws its text with these metrics and flags.
QStringList cut_texts(QWidget *page)
{
    QStringList out;
    // box and needed are in w's own coordinates. A text larger than its box yields one line and
    // ends there; one that fits is then tested against each surrounding widget and may yield
    // several. A text of 120x16 in a label of 100x20 gives "name: 120x16 in 100x20".
    auto check = [&](QWidget *w, const QRect &box, const QRect &needed) {
        if (!box.contains(needed)) {
            out << QStringLiteral("%1: %2x%3 in %4x%5").arg(w->objectName()).arg(needed.width()).arg(needed.height())
                       .arg(box.width()).arg(box.height());
            return;
        }
        const QRect on_page(w->mapTo(page, needed.topLeft()), needed.size());
        // Walks from the parent up to and including the page, and stops at the page's own parent.
        // mapTo(page) is defined for the page and its descendants alone, so the walk must not go
        // further up.
        for (QWidget *up = w->parentWidget(); up && up != page->parentWidget(); up = up->parentWidget()) {
            const QRect up_rect(up->mapTo(page, QPoint(0, 0)), up->size());
            if (!up_rect.contains(on_page))
                out << QStringLiteral("%1: cut by %2").arg(w->objectName(), up->objectName());
        }
    };
    for (QLabel *l : page->findChildren<QLabel *>()) {
        if (!l->isVisible() || l->text().isEmpty())
            continue;
        const QRect box = l->contentsRect();
        // Without the wrap flag a wrapping label would be measured as one long line and reported
        // as too wide. With it the lines are broken at the width of the box, and too much text
        // shows as extra height.
        const int flags = int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
        check(l, box, QFontMetrics(l->font()).boundingRect(box, flags, l->text()));
    }
    for (QPushButton *b : page->findChildren<QPushButton *>()) {
        if (!b->isVisible() || b->text().isEmpty())
            continue;
        const QRect box = b->rect();
        check(b, box, QFontMetrics(b->font()).boundingRect(box, Qt::AlignCenter, b->text()));
    }
    return out;
}

} // namespace

class tst_MainWinFrame : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void widgets_are_built_hidden_around_the_welcome_page()
    {
        // Declared before the window, like the list below, so that both outlive it: the window
        // keeps pointers to them.
        mwtest::TestTheme theme;
        QStringList files;
        MainWin w(&theme, false, &files);
        QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Velmora AI"));
        QCOMPARE(w.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QCOMPARE(w.bootstrap, static_cast<ThemeService *>(&theme));
        QCOMPARE(w.statusBar(), static_cast<QStatusBar *>(w.statusbar));
        QCOMPARE(w.statusbar->objectName(), QStringLiteral("statusbar"));
        QCOMPARE(w.statusbar->styleSheet(), QStringLiteral("padding: 2px;"));
        QVERIFY(w.statusbar->font().bold());
        QCOMPARE(w.menuBar(), w.menubar);
        QCOMPARE(w.menubar->objectName(), QStringLiteral("menubar"));
        QCOMPARE(w.toolbar->objectName(), QStringLiteral("main_toolbar"));
        QCOMPARE(w.toolbar->iconSize(), QSize(32, 32));
        QVERIFY(!w.toolbar->isMovable());
        QVERIFY(!w.toolbar->toggleViewAction()->isVisible());
        QCOMPARE(w.central_widget->objectName(), QStringLiteral("central_widget"));
        QCOMPARE(w.central_widget_h_layout->objectName(), QStringLiteral("central_widget_h_layout"));
        QCOMPARE(w.tab_holder->objectName(), QStringLiteral("tab_holder"));
        QCOMPARE(w.tab_holder->tabPosition(), QTabWidget::South);
        QVERIFY(w.tab_holder->documentMode());
        // An unset property would convert to 0, so -1 proves that the window stored a value.
        QCOMPARE(w.tab_holder->tabBar()->property("previous_index").toInt(), -1);
        QCOMPARE(w.centralWidget(), static_cast<QWidget *>(w.central_stacked_widget));
        QCOMPARE(w.central_stacked_widget->count(), 1);
        QCOMPARE(w.central_stacked_widget->currentWidget(), static_cast<QWidget *>(w.welcome_holder_widget));
        QCOMPARE(w.welcome_holder_widget->objectName(), QStringLiteral("welcome_holder_widget"));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Checked after show(), because until then isVisible() is false for every child and the
        // checks would pass whatever the window had hidden.
        QVERIFY(!w.toolbar->isVisible() && !w.menubar->isVisible() && !w.statusbar->isVisible());
        QVERIFY(!w.tab_holder->isVisible() && !w.central_widget->isVisible());
        QVERIFY(w.welcome_holder_widget->isVisible());
        QVERIFY(!w.welcome_holder_widget->ui.start_exploring_button->isVisible());
        // Registered before the tab manager, which reads the window through the state.
        QCOMPARE(runtime_snapshot_glbl().main_frame.data(), static_cast<QMainWindow *>(&w));
        QCOMPARE(runtime_snapshot_glbl().tab_holder.data(), w.tab_holder);
        QVERIFY(w.pane_hub);
        QCOMPARE(w.pane_hub->main_frame(), static_cast<QMainWindow *>(&w));
        QCOMPARE(w.pane_hub->tab_holder(), w.tab_holder);
        QCOMPARE(w.get_pane_hub(), static_cast<TabManagerIface *>(w.pane_hub.get()));
        QVERIFY(!w.fleet_control);
        QCOMPARE(w._enable_entry_count, 0);
    }

    void open_file_list_is_the_given_object()
    {
        QStringList files;
        MainWin w(nullptr, false, &files);
        QCOMPARE(w.qt_open_file_requests, &files);
        // Added after construction and still seen through the window, so requests that arrive late
        // are not lost in a copy.
        files << QStringLiteral("/tmp/later.csv");
        QCOMPARE(w.qt_open_file_requests->size(), 1);
        // A missing list is refused by the constructor with a TypeError instead of being treated
        // as empty.
        QVERIFY_THROWS_EXCEPTION(velmoracore::TypeError, MainWin(nullptr, false, nullptr));
    }

    void icons_follow_the_window_mode_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void icons_follow_the_window_mode()
    {
        QFETCH(bool, dark);
        // Starts the catalogue in the opposite mode, so that the check holds only if the window
        // itself switches it.
        icons_glbl().is_dark_mode = !dark;
        auto w = mwtest::make_window(nullptr, dark);
        QCOMPARE(icons_glbl().is_dark_mode, dark);
        QCOMPARE(w->is_dark_mode, dark);
        QCOMPARE(runtime_snapshot_glbl().is_dark_mode, dark);
        // The catalogue was reset before the actions took their icons.
        QCOMPARE(w->action_open->icon().cacheKey(), icons_glbl().open_icon.cacheKey());
        // QIcon has no equality operator, but copies of one icon share a cache key. Icons taken
        // before the catalogue was rebuilt would carry other keys and fail here.
        QCOMPARE(w->action_close->icon().cacheKey(), icons_glbl().close_icon.cacheKey());
    }

    void actions_data()
    {
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<QString>("tooltip");
        // One of file, help, toolbar or drop-down. An empty value means that the action exists but
        // sits in none of these four places.
        QTest::addColumn<QString>("placed");
        auto row = [](const char *name, const char *text, const char *shortcut, const char *tooltip,
                      const char *placed) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(text)
                                << QString::fromLatin1(shortcut) << QString::fromLatin1(tooltip)
                                << QString::fromLatin1(placed);
        };
        const char *explore_tip = "Explore files, databases, data warehouses and data lakes";
        // Where a command has a _0 and a _1 action, a shortcut is given to _0 alone. Qt treats a
        // key sequence held by two active actions as ambiguous and triggers neither.
        row("action_main_open_0", "Open", "Ctrl+O", "Open", "file");
        row("action_main_open_1", "Open", "", "Open", "toolbar");
        row("action_main_copy", "Copy", "Ctrl+C", "Copy", "file");
        row("action_main_paste", "Paste", "Ctrl+V", "Paste", "file");
        row("action_main_save_0", "Save", "Ctrl+S", "Save", "file");
        row("action_main_save_1", "Save", "", "Save", "");
        row("action_main_save_as_0", "Save As", "", "Save As", "file");
        row("action_main_save_as_1", "Save As", "", "Save As", "drop-down");
        row("action_main_export_data_0", "Export Data", "", "Export Data", "file");
        row("action_main_export_data_1", "Export Data", "", "Export Data", "drop-down");
        row("action_main_apply_steps_0", "Apply Steps to Other Data", "", "Apply Steps to Other Data", "file");
        row("action_main_apply_steps_1", "Apply Steps to Other Data", "", "Apply Steps to Other Data", "drop-down");
        row("save_toolbar", "Save", "", "Save", "toolbar");
        row("action_main_rename_0", "Rename", "", "Rename", "file");
        row("action_main_rename_1", "Rename", "", "Rename", "");
        row("action_main_close_0", "Close", "Ctrl+W", "Close Tab", "file");
        row("action_main_close_1", "Close", "", "Close Tab", "toolbar");
        row("action_main_explore_0", "Explore", "Ctrl+E", explore_tip, "file");
        row("action_main_explore_1", "Explore", "", explore_tip, "toolbar");
        row("action_main_app_log_0", "Application Log", "Ctrl+L", "Display Application log", "file");
        row("action_main_app_log_1", "Application Log", "", "Display Application log", "");
        row("action_main_settings_0", "Settings", "", "Settings", "help");
        row("action_main_settings_1", "Settings", "", "Settings", "toolbar");
        row("action_main_cloud_0", "Cloud Workers", "", "Manage Cloud Workers", "file");
        row("action_main_cloud_1", "Cloud", "", "Manage Cloud Workers", "toolbar");
        row("action_main_help_0", "Help", "", "Help", "help");
        row("action_main_tutorial_0", "Tutorial", "", "Tutorial", "help");
        row("action_main_about_0", "About", "", "About", "help");
        row("action_main_about_1", "About", "", "About", "");
    }

    void actions()
    {
        QFETCH(QString, object_name);
        QFETCH(QString, text);
        QFETCH(QString, shortcut);
        QFETCH(QString, tooltip);
        QFETCH(QString, placed);
        auto w = mwtest::make_window();
        // The search covers all descendants, so a second action with the same object name fails
        // the size check, and first() is not called on an empty list.
        const auto found = w->findChildren<QAction *>(object_name);
        QCOMPARE(found.size(), 1);
        QAction *a = found.first();
        QCOMPARE(a->text(), text);
        QCOMPARE(a->shortcut().toString(), shortcut);
        QCOMPARE(a->toolTip(), tooltip); // without a tooltip of its own an action shows its text
        QVERIFY(!a->icon().isNull());
        const bool in_file = w->menu_file->actions().contains(a);
        const bool in_help = w->menu_help->actions().contains(a);
        const bool on_toolbar = w->toolbar->actions().contains(a);
        const bool in_drop_down = w->popup_menu_save->actions().contains(a);
        // Each place is compared in both directions: for "file" the action must be in the File
        // menu and also absent from the Help menu, the toolbar and the drop-down.
        QCOMPARE(in_file, placed == QLatin1String("file"));
        QCOMPARE(in_help, placed == QLatin1String("help"));
        QCOMPARE(on_toolbar, placed == QLatin1String("toolbar"));
        QCOMPARE(in_drop_down, placed == QLatin1String("drop-down"));
    }

    void menus_toolbar_and_shortcuts()
    {
        auto w = mwtest::make_window();
        // Menu bar: File, the hidden untitled placeholder, Help.
        const QList<QAction *> bar = w->menubar->actions();
        QCOMPARE(bar.size(), 3);
        QCOMPARE(bar.at(0)->menu(), w->menu_file);
        QCOMPARE(bar.at(1)->menu(), w->menu_placeholder_for_tabs);
        QCOMPARE(bar.at(2)->menu(), w->menu_help);
        QVERIFY(w->menu_placeholder_for_tabs->title().isEmpty());
        // The hidden entry keeps its position between File and Help, which is why Help is found at
        // index 2.
        QVERIFY(!bar.at(1)->isVisible());
        QCOMPARE(w->menu_file->objectName(), QStringLiteral("menu_file"));
        QCOMPARE(w->menu_help->objectName(), QStringLiteral("menu_help"));
        QCOMPARE(texts_of(w->menu_file->actions()),
                 QStringList({"Open", "Copy", "Paste", "Save", "Save As", "Export Data", "Apply Steps to Other Data",
                              "Rename", "Close", "Explore", "Application Log", "Cloud Workers"}));
        QCOMPARE(texts_of(w->menu_help->actions()), QStringList({"Settings", "Help", "Tutorial", "About"}));
        QCOMPARE(texts_of(w->popup_menu_save->actions()),
                 QStringList({"Save As", "Export Data", "Apply Steps to Other Data"}));
        QCOMPARE(w->popup_menu_save->title(), QStringLiteral("Save"));
        QVERIFY(w->popup_menu_save->toolTipsVisible());
        QCOMPARE(w->action_paste_menu->icon().cacheKey(), w->action_copy_menu->icon().cacheKey());

        // The window's own toolbar entries: exactly these ten, in toolbar order.
        const QList<QAction *> expected = {w->action_open,           w->action_save_toolbar_popup,
                                           w->action_close,          w->toolbar_separator_file,
                                           w->action_explore2,       w->toolbar_separator_cloud,
                                           w->action_placeholder_for_tabs, w->toolbar_separator_tabs,
                                           w->action_cloud,          w->action_settings};
        // The window's own list and the toolbar must agree entry by entry, so an action added to
        // one has to be added to the other at the same position, and here too.
        QCOMPARE(w->_toolbar_action_list, expected);
        QCOMPARE(w->toolbar->actions(), expected);
        QCOMPARE(w->action_placeholder_for_tabs->objectName(), QStringLiteral("action_placeholder_for_tabs"));
        QVERIFY(!w->action_placeholder_for_tabs->isVisible());
        QVERIFY(w->action_placeholder_for_tabs->text().isEmpty());
        for (QAction *a : expected) {
            if (a != w->action_placeholder_for_tabs)
                QVERIFY(a->isVisible());
        }

        // Each shortcut is bound to exactly one action.
        QMap<QString, int> bound;
        // Counts shortcuts over all actions under the window, including those in no menu. QMap
        // returns its keys sorted, so the expected list below is in alphabetical order, not in
        // menu order.
        for (QAction *a : w->findChildren<QAction *>()) {
            if (!a->shortcut().isEmpty())
                bound[a->shortcut().toString()] += 1;
        }
        QCOMPARE(bound.keys(), QStringList({"Ctrl+C", "Ctrl+E", "Ctrl+L", "Ctrl+O", "Ctrl+S", "Ctrl+V", "Ctrl+W"}));
        for (int n : bound)
            QCOMPARE(n, 1);

        QVERIFY(w->popup_menu_tab_widget->actions().isEmpty());
        QCOMPARE(w->popup_menu_tab_widget->parent(), static_cast<QObject *>(w->tab_holder));
        QVERIFY(w->popup_menu_tab_widget->toolTipsVisible());
    }

    void registry_requests_reach_the_window()
    {
        auto w = mwtest::make_window();
        runtime_snapshot_glbl().signals->on_main_frame_toggle_actions({QStringLiteral("cloud")});
        // QAction::isVisible() is the action's own setting and does not depend on a shown window,
        // so this test can skip show().
        QVERIFY(!w->action_cloud->isVisible());
        runtime_snapshot_glbl().signals->on_main_frame_toggle_toolbar_action_visibility(false);
        QVERIFY(!w->action_open->isVisible());
    }

    void default_geometry_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QSize>("default_size");
        QTest::addColumn<QRect>("expected");
        // The size is capped at 90 percent of the screen's width and 80 percent of its height: 950
        // becomes 900 and 600 becomes 560. Half of the free width goes to the left, (1000 - 900) /
        // 2 = 50, and a third of the free height above, (700 - 560) / 3 = 46 after truncation.
        QTest::newRow("capped") << QRect(0, 0, 1000, 700) << QSize(950, 600) << QRect(50, 46, 900, 560);
        QTest::newRow("exactly 90 and 80 percent")
            << QRect(0, 0, 1000, 700) << QSize(900, 560) << QRect(50, 46, 900, 560);
        QTest::newRow("fits") << QRect(0, 0, 1920, 1200) << QSize(1400, 900) << QRect(260, 100, 1400, 900);
        // The screen's own corner is added to the offsets: 1920 + 50 = 1970 and 100 + 46 = 146.
        QTest::newRow("second screen") << QRect(1920, 100, 1000, 700) << QSize(950, 600)
                                       << QRect(1970, 146, 900, 560);
        // Fractions are dropped: 900.9 gives 900 and 560.8 gives 560, then x = 101 / 2 = 50 and y
        // = 141 / 3 = 47.
        QTest::newRow("odd sizes") << QRect(0, 0, 1001, 701) << QSize(2000, 2000) << QRect(50, 47, 900, 560);
    }

    void default_geometry()
    {
        QFETCH(QRect, screen);
        QFETCH(QSize, default_size);
        QFETCH(QRect, expected);
        QCOMPARE(MainWin::_default_geometry(screen, default_size.width(), default_size.height()), expected);
    }

    void window_opens_at_its_default_place()
    {
        auto w = mwtest::make_window();
        const QRect expected = MainWin::_default_geometry(w->screen()->geometry(), AppDef::MAIN_WIN_DEF_WIDTH,
                                                          AppDef::MAIN_WIN_DEF_HEIGHT);
        QCOMPARE(w->size(), expected.size());
        QCOMPARE(w->pos(), expected.topLeft());
    }

    // A message coming and going moves nothing: the bar keeps its height and the tabs their place.
    void status_message_moves_nothing()
    {
        auto w = mwtest::make_window();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->central_stacked_widget->setCurrentWidget(w->central_widget);
        // Lets the layout settle first; the rectangles recorded next are the reference for the
        // rest of the test.
        QCoreApplication::processEvents();
        QVERIFY(!w->statusbar->isVisible());
        const QRect tabs = w->tab_holder->geometry();
        const QRect bar = w->statusbar->geometry();
        // The bar is hidden but must already have a height. With an empty rectangle here the space
        // would have to be taken when the message comes, and the tabs would move.
        QVERIFY(bar.height() > 0);
        w->statusbar->showMessage(QStringLiteral("Loading data..."), 60000);
        QTRY_VERIFY(w->statusbar->isVisible());
        QCoreApplication::processEvents();
        QCOMPARE(w->statusbar->geometry(), bar);
        QCOMPARE(w->tab_holder->geometry(), tabs);
        w->statusbar->clear_messages_and_hide();
        QCoreApplication::processEvents();
        QCOMPARE(w->tab_holder->geometry(), tabs);
        QCOMPARE(w->statusbar->geometry(), bar);
    }

    void resize_clears_the_status_bar()
    {
        auto w = mwtest::make_window();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->statusbar->showMessage(QStringLiteral("busy"));
        w->statusbar->show();
        QVERIFY(w->statusbar->isVisible());
        w->resize(w->width() - 10, w->height() - 10);
        QTRY_VERIFY(!w->statusbar->isVisible());
        QVERIFY(w->statusbar->currentMessage().isEmpty());
    }

    void welcome_texts_show_whole_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QSize>("size"); // an empty size: the window's minimum
        // The sizes follow the rule checked in default_geometry: on 1600 x 1000 a width of 1400
        // stays below the cap of 1440, while a height of 900 is cut to 800.
        for (const bool dark : {false, true}) {
            const char *theme = dark ? "dark" : "light";
            // The default on a 1600 x 1000 screen, the default itself, and the smallest window.
            QTest::addRow("%s, 1400 x 800", theme) << dark << QSize(1400, 800);
            QTest::addRow("%s, 1400 x 900", theme) << dark << QSize(AppDef::MAIN_WIN_DEF_WIDTH, AppDef::MAIN_WIN_DEF_HEIGHT);
            QTest::addRow("%s, 1000 x 900", theme) << dark << QSize(1000, 900);
            QTest::addRow("%s, minimum", theme) << dark << QSize();
        }
    }

    void welcome_texts_show_whole()
    {
        QFETCH(bool, dark);
        QFETCH(QSize, size);
        auto w = mwtest::make_window(nullptr, dark);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // QSize() has negative sides and counts as empty. Asking for 1 x 1 then makes Qt stop at
        // the smallest size the window allows.
        w->resize(size.isEmpty() ? QSize(1, 1) : size);
        QCoreApplication::processEvents();
        QWidget *page = w->welcome_holder_widget;
        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("welcome_scroll_area"));
        QVERIFY(scroll);
        if (size.isEmpty()) {
            QCOMPARE(w->size(), w->minimumSize().expandedTo(w->minimumSizeHint()));
            // The window stays small on a small screen; the page's columns wrap to fit it.
            QVERIFY2(w->width() < 800, qPrintable(QString::number(w->width())));
            // The page has five feature cards; fewer than five columns means that they were broken
            // over several rows.
            QVERIFY(w->welcome_holder_widget->feature_columns() < 5);
            // A maximum of 0 means that there is nothing to scroll sideways. Wrapping can take
            // more than one pass of the event loop, hence the retry.
            QTRY_COMPARE(scroll->horizontalScrollBar()->maximum(), 0);
            return;
        }
        QTRY_COMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        QStringList cut = cut_texts(page);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
        // Once the start button replaces the loading line.
        page->findChild<QLabel *>(QStringLiteral("starting_up_label"))->hide();
        // The button need not be the size of the loading line, so the page is laid out again and
        // has to be measured a second time.
        w->welcome_holder_widget->ui.start_exploring_button->show();
        QCoreApplication::processEvents();
        cut = cut_texts(page);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    }

    void welcome_commands_in_sight_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QSize>("size");
        for (const bool dark : {false, true}) {
            const char *theme = dark ? "dark" : "light";
            // The whole of a 1100 x 720 screen, and the window the application opens there.
            QTest::addRow("%s, 1100 x 720", theme) << dark << QSize(1100, 720);
            // For a 1100 x 720 screen the caps give 990 (90 percent of 1100) by 576 (80 percent of
            // 720), both below the default size.
            QTest::addRow("%s, 990 x 576", theme) << dark << QSize(990, 576);
        }
    }

    // On a small screen the page needs no scrolling: the five cards and the start button are in
    // sight, whole.
    void welcome_commands_in_sight()
    {
        QFETCH(bool, dark);
        QFETCH(QSize, size);
        auto w = mwtest::make_window(nullptr, dark);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->resize(size);
        WelcomeHolderWidget *page = w->welcome_holder_widget;
        // Puts the page into the state after start-up by hand, since this test looks at the button
        // and not at the loading line.
        page->ui.starting_up_label->hide();
        page->ui.start_exploring_button->show();
        QCoreApplication::processEvents();
        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("welcome_scroll_area"));
        QVERIFY(scroll);
        QTRY_COMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        const QRect view = scroll->viewport()->rect();
        QList<QWidget *> parts{page->ui.expore_title_widget, page->ui.analyze_title_widget, page->ui.prepare_title_widget,
                               page->ui.model_title_widget, page->ui.deploy_title_widget,
                               page->ui.start_exploring_button};
        for (QWidget *part : parts) {
            // Visibility is checked first, because a hidden widget also has a position and could
            // pass the test below without being seen.
            QVERIFY2(part->isVisible(), qPrintable(part->objectName()));
            // Mapped into the viewport, whose rectangle starts at (0, 0), so contains() is false
            // for a part that is even partly scrolled out or cut at an edge.
            const QRect at(part->mapTo(scroll->viewport(), QPoint(0, 0)), part->size());
            QVERIFY2(view.contains(at), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                                                       .arg(part->objectName())
                                                       .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                                                       .arg(view.width()).arg(view.height())));
        }
        const QStringList cut = cut_texts(page);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    }

    void closed_and_destroyed_window_leaves_no_status_bar_behind()
    {
        auto w = mwtest::make_window();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(runtime_snapshot_glbl().statusbar, static_cast<StatusBarIface *>(w->statusbar));
        QVERIFY(w->close());
        // Closing leaves the object to w, which still owns it. The entries are checked after its
        // destruction, when a pointer left in the shared state would lead to freed memory.
        w.reset();
        QVERIFY(!runtime_snapshot_glbl().main_win);
        QVERIFY(!runtime_snapshot_glbl().statusbar);
        QVERIFY(!runtime_snapshot_glbl().main_frame);
    }
};

QTEST_MAIN(tst_MainWinFrame)
#include "tst_main_win_frame.moc"
