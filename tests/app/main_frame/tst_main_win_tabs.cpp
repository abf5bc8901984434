/*
 * Drives a real main window with worksheet doubles in its tab strip and checks which actions are
 * visible, how the strip handles mouse buttons and what the menu commands reach. A Fixture builds
 * the window and replaces the worksheet creator, so tabs made through the window's own pane hub
 * are doubles that tests can configure and read back. Input goes in as synthetic events or
 * triggered actions. Results are read from the action flags, the tab texts, the bar's
 * "previous_index" property and recorders. Modal dialogs block the call that opens them, so their
 * handlers are registered before the action is triggered.
 */
#include "main_win_support.h"

#include "app/pane_hub/test_kinds.h"
#include "support/modal_box_driver.h"

#include "app/preferences_store/app_conf.h"
#include "appdefs/app_def.h"
#include "core/base/log_manager.h"
#include "core/data/conn_conf.h"
#include "worksheet/prep_prompts/about_dialog.h"

#include <QAction>
#include <QDir>
#include <QInputDialog>
#include <QMenu>
#include <QMouseEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QtTest>

using namespace velmora;

namespace {

// A worksheet double that answers the context-menu question as told.
class MenuSheet : public test::TestSheet {
public:
    using TestSheet::TestSheet;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> get_tab_name_right_click_actions() override
    {
        return answer;
    }
    // An unset hide falls back to the base's list, while an empty list that was set hides nothing.
    // Tests that leave the field alone therefore keep the base behaviour.
    QStringList get_main_frame_actions_to_hide() override
    {
        return hide ? *hide : TestSheet::get_main_frame_actions_to_hide();
    }
    // First come the names of standard entries, then the tab's own actions. Both start as nullopt,
    // meaning no answer, which the menu tests treat as a separate case from an empty list.
    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> answer;
    std::optional<QStringList> hide;
};

using Answer = std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>>;

// Members are public so that tests can reach through to the window. The Fixture owns the window,
// so anything taken from it, such as bar(), is valid only while the Fixture lives.
struct Fixture {
    Fixture()
    {
        // Set before the window is made, so that construction already sees the value. It is
        // assigned through a static accessor and is not restored when the Fixture goes.
        MainWin::timings() = MainWin::Timings{.first_entry_check = 60000};
        w = mwtest::make_window();
        // This must be in place before the first add(): the static casts to MenuSheet in this file
        // are valid because this creator makes that type.
        w->pane_hub->creators.sheet_pane = [](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
            return make_tab<MenuSheet>(test::KindKnobs{}, a);
        };
        // The window is shown so that the tab bar gets laid out; at() takes its click positions
        // from that layout.
        w->show();
        w->turn_welcome_screen_off();
    }
    // Takes the same two steps through the pane hub that a worksheet needs: create, then add to
    // the strip. For "one" the connection points at /tmp/one.csv and the tab text is "one".
    std::shared_ptr<MenuSheet> add(const QString &name)
    {
        auto tab = std::static_pointer_cast<MenuSheet>(w->pane_hub->create_sheet_pane(
            std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/tmp/") + name + ".csv"), name));
        w->pane_hub->add_tab(tab);
        return tab;
    }
    QTabBar *bar() const { return w->tab_holder->tabBar(); }
    // The point is in the tab bar's own coordinates, so it must be sent to bar() and not to the
    // window. The index must belong to an existing tab, as tabRect() gives a null rectangle
    // otherwise.
    QPoint at(int index) const { return bar()->tabRect(index).center(); }
    // Tab texts from left to right, so one comparison checks the number of tabs, their names and
    // their order.
    QStringList strip() const
    {
        QStringList out;
        for (int i = 0; i < w->tab_holder->count(); ++i)
            out << w->tab_holder->tabText(i);
        return out;
    }
    std::unique_ptr<MainWin> w;
};

// An action without an object name gives an empty string rather than being skipped, so an
// unexpected separator or unnamed entry still makes a menu comparison fail.
QStringList names_of(const QList<QAction *> &actions)
{
    QStringList out;
    for (QAction *a : actions)
        out << a->objectName();
    return out;
}

} // namespace

// Each test builds its own Fixture, so tabs and action flags do not carry over from one row to the
// next. Saved configuration and files written to disk do outlast a test.
class tst_MainWinTabs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Action visibility.

    void toggle_actions_data()
    {
        QTest::addColumn<QStringList>("hide");
        QTest::addColumn<QStringList>("hidden");
        // Eleven names cover fifteen actions, because save, save_as, export_data and apply_steps
        // each stand for two. The bracketed entry is not an object name: toggle_actions()
        // substitutes it for the separator.
        const QStringList all15 = {"action_main_copy",          "action_main_paste",         "action_main_save_1",
                                   "action_main_save_0",        "action_main_save_as_1",     "action_main_save_as_0",
                                   "save_toolbar",              "action_main_rename_0",      "action_main_export_data_1",
                                   "action_main_export_data_0", "action_main_apply_steps_1", "action_main_apply_steps_0",
                                   "(settings separator)",      "action_main_settings_1",    "action_main_cloud_1"};
        QTest::newRow("empty list") << QStringList{} << QStringList{};
        // Six names hide ten actions: copy and rename take one each, the other four take two each.
        QTest::newRow("the tab base's list")
            << QStringList{"copy", "save", "save_as", "rename", "export_data", "apply_steps"}
            << QStringList{"action_main_copy",          "action_main_save_1",        "action_main_save_0",
                           "action_main_save_as_1",     "action_main_save_as_0",     "action_main_rename_0",
                           "action_main_export_data_1", "action_main_export_data_0", "action_main_apply_steps_1",
                           "action_main_apply_steps_0"};
        QTest::newRow("toolbar entries") << QStringList{"settings_separator", "settings", "cloud"}
                                         << QStringList{"(settings separator)", "action_main_settings_1",
                                                        "action_main_cloud_1"};
        // Matching is case sensitive, and words that are not among the known names are ignored
        // without hiding anything.
        QTest::newRow("exact names only") << QStringList{"Copy", "COPY", "help", "about", "open"} << QStringList{};
        // Naming an action twice must not flip it back: paste appears twice and still ends up
        // hidden.
        QTest::newRow("repeats and order") << QStringList{"paste", "save_toolbar", "paste"}
                                           << QStringList{"action_main_paste", "save_toolbar"};
        QTest::newRow("every name") << QStringList{"copy",        "paste",       "save",
                                                   "save_as",     "save_toolbar", "rename",
                                                   "export_data", "apply_steps", "settings_separator",
                                                   "settings",    "cloud"}
                                    << all15;
    }

    void toggle_actions()
    {
        QFETCH(QStringList, hide);
        QFETCH(QStringList, hidden);
        Fixture f;
        MainWin &w = *f.w;
        // What an earlier tab hid is shown again unless named once more.
        w._on_main_frame_toggle_actions({"copy", "paste", "save", "save_as", "save_toolbar", "rename", "export_data",
                                         "apply_steps", "settings_separator", "settings", "cloud"});
        // The call before this one hid everything that can be named, so a visible action below
        // proves that this call showed it again, not merely that it was left alone.
        w._on_main_frame_toggle_actions(hide);
        const QList<QAction *> all = {w.action_copy_menu,        w.action_paste_menu,       w.action_save,
                                      w.action_save_menu,        w.action_save_as,          w.action_save_as_menu,
                                      w.action_save_toolbar_popup, w.action_rename_menu,    w.action_export_data,
                                      w.action_export_data_menu, w.action_apply_steps,      w.action_apply_steps_menu,
                                      w.toolbar_separator_tabs,  w.action_settings,         w.action_cloud};
        for (QAction *a : all) {
            const QString name =
                a == w.toolbar_separator_tabs ? QStringLiteral("(settings separator)") : a->objectName();
            // Comparing pairs puts the action's name into the failure message. isVisible() on an
            // action reads its own flag, so the result does not depend on the toolbar being on
            // screen.
            QCOMPARE(std::make_pair(name, a->isVisible()), std::make_pair(name, !hidden.contains(name)));
        }
        // Never hidden by name.
        for (QAction *a : {w.action_settings_menu, w.action_cloud_menu, w.action_open, w.action_close,
                           w.action_explore2, w.action_app_log_menu, w.action_help_menu, w.action_about_menu,
                           w.toolbar_separator_file, w.toolbar_separator_cloud})
            QVERIFY(a->isVisible());
        // The placeholder marks where tabs insert their toolbar entries and is expected to stay
        // hidden itself.
        QVERIFY(!w.action_placeholder_for_tabs->isVisible());
    }

    // Two calls change the same visibility flags, one for the whole toolbar list and one by name,
    // so whichever runs last decides.
    void toolbar_toggle_and_its_order_with_names()
    {
        Fixture f;
        MainWin &w = *f.w;
        auto *tab_entry = new QAction(QStringLiteral("tab entry"), &w);
        // This entry goes into the toolbar but not into _toolbar_action_list, which is why hiding
        // the list leaves it visible.
        w.toolbar->insertAction(w.action_placeholder_for_tabs, tab_entry);
        w._on_main_frame_toggle_toolbar_action_visibility(false);
        for (QAction *a : w._toolbar_action_list)
            QVERIFY(!a->isVisible());
        QVERIFY(tab_entry->isVisible());
        // Called without an argument, it shows the list again, just as true does.
        w._on_main_frame_toggle_toolbar_action_visibility();
        for (QAction *a : w._toolbar_action_list)
            QCOMPARE(a->isVisible(), a != w.action_placeholder_for_tabs);

        // Both orders are tried with the same two calls. Names first and then show leaves Cloud
        // visible; show first and then names leaves it hidden.
        w._on_main_frame_toggle_actions({"cloud"});
        w._on_main_frame_toggle_toolbar_action_visibility(true);
        QVERIFY(w.action_cloud->isVisible());
        w._on_main_frame_toggle_toolbar_action_visibility(true);
        w._on_main_frame_toggle_actions({"cloud"});
        QVERIFY(!w.action_cloud->isVisible());
    }

    void current_tab_drives_the_window_actions()
    {
        // Both registry connections exist before the tab manager reports its first tab change.
        Fixture f;
        MainWin &w = *f.w;
        // The toolbar starts hidden, so finding Open and Settings visible later proves that the
        // tab change showed them.
        w._on_main_frame_toggle_toolbar_action_visibility(false);
        auto tab = std::static_pointer_cast<MenuSheet>(w.pane_hub->create_sheet_pane(
            std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/tmp/one.csv")), QStringLiteral("one")));
        // Set before add_tab(), because adding makes the tab current and its list is applied at
        // that moment.
        tab->hide = QStringList{QStringLiteral("copy"), QStringLiteral("cloud")};
        w.pane_hub->add_tab(tab);
        QCOMPARE(w.pane_hub->get_current_tab(), tab.get());
        // The tab's reset showed the toolbar, then its names hid Copy and Cloud.
        QVERIFY(w.action_open->isVisible() && w.action_settings->isVisible());
        QVERIFY(!w.action_copy_menu->isVisible());
        QVERIFY(!w.action_cloud->isVisible());
        // The name "cloud" covers the toolbar action alone; the menu's Cloud entry keeps its own
        // flag.
        QVERIFY(w.action_paste_menu->isVisible() && w.action_cloud_menu->isVisible());
    }

    // The tab strip.

    void middle_click_closes_the_pressed_tab()
    {
        Fixture f;
        f.add("one");
        f.add("two");
        f.add("three");
        QCOMPARE(f.strip(), QStringList({"one", "two", "three"}));
        // Press and release are sent separately so that the state between them can be checked. The
        // press stores the tab's index in "previous_index"; the release closes the tab if it lands
        // on the same index, then resets the property to -1.
        QTest::mousePress(f.bar(), Qt::MiddleButton, {}, f.at(2));
        QCOMPARE(f.bar()->property("previous_index").toInt(), 2);
        QTest::mouseRelease(f.bar(), Qt::MiddleButton, {}, f.at(2));
        QCOMPARE(f.strip(), QStringList({"one", "two"}));
        QCOMPARE(f.bar()->property("previous_index").toInt(), -1);

        // Pressed on one tab, released on another: nothing.
        QTest::mousePress(f.bar(), Qt::MiddleButton, {}, f.at(0));
        QTest::mouseRelease(f.bar(), Qt::MiddleButton, {}, f.at(1));
        QCOMPARE(f.strip(), QStringList({"one", "two"}));
        QCOMPARE(f.bar()->property("previous_index").toInt(), -1);

        // Outside every tab: nothing.
        const QPoint empty(f.bar()->width() - 2, f.bar()->height() / 2);
        // Confirms that the point really lies past the last tab; otherwise the clicks below would
        // be testing an ordinary tab.
        QCOMPARE(f.bar()->tabAt(empty), -1);
        QTest::mousePress(f.bar(), Qt::MiddleButton, {}, empty);
        QTest::mouseRelease(f.bar(), Qt::MiddleButton, {}, empty);
        QCOMPARE(f.strip(), QStringList({"one", "two"}));

        // Another button over one tab: consumed, nothing else.
        QTest::mousePress(f.bar(), Qt::BackButton, {}, f.at(1));
        QTest::mouseRelease(f.bar(), Qt::BackButton, {}, f.at(1));
        QCOMPARE(f.strip(), QStringList({"one", "two"}));
        QCOMPARE(f.bar()->property("previous_index").toInt(), -1);

        // An unreadable previous_index counts as pressed on the released tab.
        velmoracore::LogCapture cap;
        QTest::mousePress(f.bar(), Qt::MiddleButton, {}, f.at(1));
        // Overwrites what the press has just stored. The release then falls back to the tab under
        // the pointer, so "two" closes, and a single debug message is logged.
        f.bar()->setProperty("previous_index", QStringLiteral("not a number"));
        QTest::mouseRelease(f.bar(), Qt::MiddleButton, {}, f.at(1));
        QCOMPARE(f.strip(), QStringList({"one"}));
        QCOMPARE(cap.count(QStringLiteral("Cannot read previous_index"), velmoracore::LogLevel::DEBUG), 1);
    }

    void event_filter_consumes_only_non_left_buttons()
    {
        Fixture f;
        f.add("one");
        f.add("two");
        const QPointF p = f.at(1);
        // Calls the filter directly instead of posting the event, because the return value is what
        // is being tested: true means the event is consumed and the tab bar does not see it.
        auto send = [&](QEvent::Type type, Qt::MouseButton button) {
            QMouseEvent e(type, p, f.bar()->mapToGlobal(p), button, button, {});
            return f.w->eventFilter(f.bar(), &e);
        };
        QVERIFY(!send(QEvent::MouseButtonPress, Qt::LeftButton));
        QCOMPARE(f.bar()->property("previous_index").toInt(), -1);
        QVERIFY(!send(QEvent::MouseButtonDblClick, Qt::MiddleButton));
        QVERIFY(!send(QEvent::MouseMove, Qt::NoButton));
        QVERIFY(send(QEvent::MouseButtonPress, Qt::ForwardButton));
        QCOMPARE(f.bar()->property("previous_index").toInt(), 1);
        // A left release passes through and also leaves the stored index at 1. The matching
        // release of a non-left button is what resets it to -1.
        QVERIFY(!send(QEvent::MouseButtonRelease, Qt::LeftButton));
        QCOMPARE(f.bar()->property("previous_index").toInt(), 1);
        QVERIFY(send(QEvent::MouseButtonRelease, Qt::ForwardButton));
        QCOMPARE(f.bar()->property("previous_index").toInt(), -1);
        // The same kind of press aimed at the toolbar is let through: the filter acts on the tab
        // bar, not on whatever object it is given.
        QMouseEvent other(QEvent::MouseButtonPress, p, p, Qt::MiddleButton, Qt::MiddleButton, {});
        QVERIFY(!f.w->eventFilter(f.w->toolbar, &other));
        // A left click still selects.
        QTest::mouseClick(f.bar(), Qt::LeftButton, {}, f.at(0));
        QCOMPARE(f.w->tab_holder->currentIndex(), 0);
    }

    void right_click_menu_data()
    {
        // names_given keeps "no answer" apart from "an empty list of names", which the names
        // column alone could not express. Both must give a menu with just Close.
        QTest::addColumn<bool>("names_given");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("own_action");
        QTest::addColumn<QStringList>("menu");
        QTest::newRow("none, none") << false << QStringList{} << false << QStringList{"action_main_close_1"};
        // The tab's own actions come first, then the standard entries in a fixed order, then
        // Close. Asking for rename, save, save_as still yields save, save_as, rename.
        QTest::newRow("names in any order and own action")
            << true << QStringList{"rename", "save", "save_as"} << true
            << QStringList{"own", "action_main_save_0", "action_main_save_as_0", "action_main_rename_0",
                           "action_main_close_1"};
        // "Save" fails on case, and "close" and "copy" are not names this menu accepts. Close
        // appears once because it is added regardless of the answer.
        QTest::newRow("exact names only") << true << QStringList{"Save", "close", "copy"} << false
                                          << QStringList{"action_main_close_1"};
        QTest::newRow("empty lists") << true << QStringList{} << false << QStringList{"action_main_close_1"};
    }

    void right_click_menu()
    {
        QFETCH(bool, names_given);
        QFETCH(QStringList, names);
        QFETCH(bool, own_action);
        QFETCH(QStringList, menu);
        Fixture f;
        f.add("one");
        auto two = f.add("two");
        // Tab 0 is made current so that index 1 after the click shows that a right click also
        // selects the tab under it.
        f.w->tab_holder->setCurrentIndex(0);
        // Lives on the stack and is declared after the Fixture, so it is destroyed first; a
        // QAction removes itself from the menus that hold it.
        QAction own(QStringLiteral("Own"));
        own.setObjectName(QStringLiteral("own"));
        // Own actions wrap &own when the row asks for them. Otherwise the second part is an empty
        // list if names were given and nullopt if not, so "none, none" gives two empty optionals.
        two->answer = Answer{names_given ? std::optional<QStringList>(names) : std::nullopt,
                             own_action ? std::optional<QList<QAction *>>(QList<QAction *>{&own})
                                        : (names_given ? std::optional<QList<QAction *>>(QList<QAction *>{})
                                                       : std::nullopt)};
        // A leftover entry from an earlier menu goes.
        f.w->popup_menu_tab_widget->addAction(f.w->action_explore2);
        // The menu's place comes from the global cursor, which synthetic clicks do not move. It
        // opens 7 pixels right of and below it, so (100, 200) leads to (107, 207).
        QCursor::setPos(100, 200);
        QTest::mousePress(f.bar(), Qt::RightButton, {}, f.at(1));
        QVERIFY(!f.w->popup_menu_tab_widget->isVisible()); // opens on the release
        QTest::mouseRelease(f.bar(), Qt::RightButton, {}, f.at(1));
        QCOMPARE(names_of(f.w->popup_menu_tab_widget->actions()), menu);
        QCOMPARE(f.w->tab_holder->currentIndex(), 1);
        // The entries are already filled in when the release returns, but the menu may appear
        // later, so this check retries while events run.
        QTRY_VERIFY(f.w->popup_menu_tab_widget->isVisible());
        QCOMPARE(QCursor::pos(), QPoint(100, 200));
        QCOMPARE(f.w->popup_menu_tab_widget->pos(), QPoint(107, 207));
        f.w->popup_menu_tab_widget->close();
    }

    void delete_keys_reach_the_tab_manager()
    {
        Fixture f;
        auto tab = f.add("one");
        // A widget holds keyboard focus only in the active window, so activation has to be waited
        // for before setFocus() and the key clicks.
        QApplication::setActiveWindow(f.w.get());
        QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
        f.w->tab_holder->setFocus();
        QTest::keyClick(f.w->tab_holder, Qt::Key_Backspace);
        QCOMPARE(tab->delete_column_count, 1);
        QTest::keyClick(f.w->tab_holder, Qt::Key_Delete);
        QCOMPARE(tab->delete_column_count, 2);
    }

    // Commands.

    void forwarders()
    {
        Fixture f;
        int explores = 0;
        int clouds = 0;
        // Counting creators show how often a tab is really built. Each command is triggered twice
        // below, from the toolbar and from the menu, and must build one tab.
        f.w->pane_hub->creators.explore2 = [&](const Explore2TabArgs &a) -> TabPtr {
            ++explores;
            return make_tab<test::TestOther>(test::KindKnobs{}, TabKind::EXPLORER, a.tab_id, a.tab_name);
        };
        f.w->pane_hub->creators.fleet_pane = [&](const FleetPaneArgs &a) -> std::shared_ptr<FleetPaneBase> {
            ++clouds;
            return make_tab<test::TestCloud>(test::KindKnobs{}, a.tab_id, a.tab_name);
        };
        auto tab = f.add("one");
        for (QAction *a : {f.w->action_save_menu, f.w->action_save_as_menu, f.w->action_export_data_menu,
                           f.w->action_apply_steps_menu, f.w->action_save_toolbar_popup, f.w->action_save_as,
                           f.w->action_export_data, f.w->action_apply_steps})
            a->trigger();
        // The double records one number per command: 0 save, 1 save as, 2 export data, 3 apply
        // steps. The four menu actions run first, then their toolbar counterparts, hence the
        // repeated sequence.
        QCOMPARE(tab->saved, QList<int>({0, 1, 2, 3, 0, 1, 2, 3}));
        f.w->action_copy_menu->trigger();
        QCOMPARE(tab->copy_count, 1);
        f.w->action_explore2->trigger();
        f.w->action_explore2_menu->trigger();
        f.w->action_cloud->trigger();
        f.w->action_cloud_menu->trigger();
        // The single tabs are shown, and current; Close takes the worksheet off the strip.
        QCOMPARE(explores, 1);
        QCOMPARE(clouds, 1);
        // Close acts on the current tab, and by now the newly opened tabs have taken over, so the
        // worksheet at index 0 is selected again first.
        f.w->tab_holder->setCurrentIndex(0);
        f.w->action_close_menu->trigger();
        QVERIFY(!f.strip().contains(QStringLiteral("one")));
    }

    void rename_data()
    {
        QTest::addColumn<bool>("with_tab");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("typed");
        // An accepted dialog is passed on as typed, even when the name is unchanged or empty; this
        // window does not filter it.
        QTest::newRow("ok, unchanged") << true << true << QStringLiteral("one");
        QTest::newRow("ok, empty") << true << true << QString();
        QTest::newRow("ok, new name") << true << true << QStringLiteral("renamed");
        QTest::newRow("cancelled") << true << false << QStringLiteral("renamed");
        QTest::newRow("no tab") << false << true << QStringLiteral("x");
    }

    void rename()
    {
        QFETCH(bool, with_tab);
        QFETCH(bool, ok);
        QFETCH(QString, typed);
        Fixture f;
        mwtest::RegistryRecorder reg;
        int tab_id = -1;
        if (with_tab)
            tab_id = f.add("one")->tab_id;
        QStringList seen;
        bool dialog_shown = false;
        // Registered before the trigger, because the modal dialog keeps trigger() from returning
        // until it is answered. False says that the modal found is not the expected dialog.
        mwtest::when_modal([&](QWidget *modal) {
            auto *input = qobject_cast<QInputDialog *>(modal);
            if (!input)
                return false;
            dialog_shown = true;
            // Read while the dialog is still open and before the typed text replaces its value, so
            // the third entry is the tab's current name.
            seen << input->windowTitle() << input->labelText() << input->textValue();
            input->setTextValue(typed);
            ok ? input->accept() : input->reject();
            return true;
        });
        f.w->action_rename_menu->trigger();
        QCOMPARE(dialog_shown, with_tab);
        if (!with_tab) {
            QVERIFY(reg.renames.isEmpty());
            QTest::qWait(50); // the helper must not meet a later dialog
            return;
        }
        QCOMPARE(seen, QStringList({"Rename Tab", "", "one"}));
        if (ok)
            QCOMPARE(reg.renames, (QList<QPair<int, QString>>{{tab_id, typed}}));
        else
            QVERIFY(reg.renames.isEmpty());
    }

    void registry_commands_data()
    {
        QTest::addColumn<bool>("preview");
        QTest::addColumn<bool>("development");
        QTest::newRow("defaults") << false << false;
        QTest::newRow("development server") << false << true;
        QTest::newRow("preview features") << true << false;
    }

    void registry_commands()
    {
        QFETCH(bool, preview);
        QFETCH(bool, development);
        AppConf &conf = preferences_store_glbl();
        // The store is global and is saved before the window is made. Each row writes both keys,
        // so no row depends on what the previous one left.
        conf.config().set(QStringLiteral("preview"), QStringLiteral("view_preview_features"),
                          preview ? QStringLiteral("True") : QStringLiteral("False"));
        conf.config().set(QStringLiteral("help"), QStringLiteral("development_mode"),
                          development ? QStringLiteral("true") : QStringLiteral("false"));
        conf._save();
        Fixture f;
        mwtest::RegistryRecorder reg;
        f.w->action_settings->trigger();
        f.w->action_settings_menu->trigger();
        // One entry per trigger: the toolbar and menu actions both ask for settings with two empty
        // strings.
        QCOMPARE(reg.settings, (QList<QStringList>{{QString(), QString()}, {QString(), QString()}}));
        // With preview features the command opens the workflow deployment, which needs the
        // Cloud Worker manager (none here): its refusal reaches the uncaught-error handling.
        mwtest::UncaughtRecorder uncaught;
        f.w->action_help_menu->trigger();
        // Without preview features, help is requested once and carries the development flag; with
        // them, the request is not made at all.
        QCOMPARE(reg.helps, preview ? QList<bool>{} : QList<bool>{development});
        QCOMPARE(uncaught.texts.join(u'\n').contains(QStringLiteral("Cloud App manager is None")), preview);
        f.w->action_tutorial_menu->trigger();
        // The tutorial command ignores the preview setting and passes on the development flag in
        // all three rows.
        QCOMPARE(reg.tutorials, QList<bool>{development});
    }

    void about_shows_the_version()
    {
        Fixture f;
        QString header;
        mwtest::when_modal([&](QWidget *modal) {
            auto *about = qobject_cast<AboutDialog *>(modal);
            if (!about)
                return false;
            // Copied out before accept(), so that the comparison after the trigger does not depend
            // on the dialog still existing.
            header = about->ui.header_label->text();
            about->accept();
            return true;
        });
        f.w->action_about_menu->trigger();
        QCOMPARE(header, AboutDialog::header_text(AppDef::APP_VERSION(), AppDef::BUILD_DATE()));
    }

    void dev_open()
    {
        Fixture f;
        // The first call expects no boston.csv in the samples folder under the home directory, and
        // must then open nothing.
        f.w->_dev_open();
        QCOMPARE(f.w->tab_holder->count(), 0);
        const QString samples = QDir::homePath() + QStringLiteral("/velmora/samples");
        QDir().mkpath(samples);
        QFile csv(samples + QStringLiteral("/boston.csv"));
        QVERIFY(csv.open(QIODevice::WriteOnly));
        csv.write("a\n1\n");
        // Closing flushes the rows to disk, so the file is complete before the second call looks
        // for it.
        csv.close();
        f.w->_dev_open();
        // The tab takes the file's name without its extension: boston.csv becomes "boston".
        QCOMPARE(f.strip(), QStringList{QStringLiteral("boston")});
        auto *tab = dynamic_cast<MenuSheet *>(f.w->pane_hub->get_current_tab());
        QVERIFY(tab);
        // The tab must also have been opened, and exactly once, not merely added to the strip.
        QCOMPARE(test::events().filter(QStringLiteral("boston.open")).size(), 1);
        QCOMPARE(std::static_pointer_cast<velmoracore::LocalFileConnConf>(tab->args.conn_conf)->file_path,
                 csv.fileName());
    }
};

// Supplies main() with the application object and runs the slots. The class is declared in this
// .cpp file, so its generated moc source has to be included after it.
QTEST_MAIN(tst_MainWinTabs)
#include "tst_main_win_tabs.moc"
