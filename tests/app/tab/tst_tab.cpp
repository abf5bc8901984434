/*
 * Drives the action, naming, construction and file-opening behaviour of `Tab` through a small test
 * subclass placed in a real main window. Each test describes actions as `TabActionArgs`, usually
 * through `decl`, and hands them to `make_tab`, which runs the construction steps; it then checks
 * the resulting `TabAction` records, the window's toolbar and menu bar, or the logged lines. The
 * tests share one window, so the bars are recorded once before the first test and compared again
 * after each test or data row. That makes every test responsible for leaving no tab action behind,
 * by `remove_actions()` or by letting the tab be destroyed.
 */
#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/tab/sheet_pane_base.h"
#include "app/tab/tab.h"
#include "appdefs/app_def.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/os/local_file.h"
#include "core/os/os_helper.h"
#include "app/common_visuals/vmr_floating_label.h"
#include "support/main_win_fixture.h"
#include "support/failing_opener.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

using namespace velmora;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

// Default handler for `decl`. A declaration without a handler is accepted only for a main menu or
// popup action that has no parents, so most declarations here need something callable.
void noop() {}

// A tab kind that declares the actions it is given and records the construction steps.
class ProbeTab : public Tab {
public:
    // Only stores its arguments. The overrides below cannot be reached by virtual calls from the
    // `Tab` constructor, because `m_decls` and `calls` do not exist yet at that point; that they
    // do get recorded shows the steps run after construction, through `make_tab`.
    ProbeTab(int tab_id, const QString &tab_name, QList<TabActionArgs> decls = {}, bool fail_in_actions = false)
        : Tab(tab_id, tab_name), m_decls(std::move(decls)), m_fail_in_actions(fail_in_actions)
    {
    }

    TabKind kind() const override { return TabKind::OTHER; }
    bool open(const std::optional<OpenDict> & = std::nullopt) override { return true; }

    void insert_actions() override
    {
        // The set-up has hung every child in its parent before the first insertion.
        int attached = 0;
        // Sums the children over all records, so the number logged tells whether attaching
        // happened before placing. With one popup child under one popup parent it is 1; if
        // insertion came first it would be 0. Records without a popup menu count as nothing.
        for (const auto &a : tab_action_list)
            attached += a->popup_menu ? int(a->popup_menu->actions().size()) : 0;
        calls << QStringLiteral("insert_actions:%1").arg(attached);
        // The base still has to do the real placing, otherwise the toolbar and menu bar checks
        // would find nothing of the tab.
        Tab::insert_actions();
    }

    QStringList calls;
    // Becomes true only if the tab's widget, its Back action and its alerts were all there when
    // the widget step ran, which is what a subclass building its own widgets relies on.
    bool widget_existed_in_create_widgets = false;

protected:
    void _create_widgets() override
    {
        calls << QStringLiteral("create_widgets");
        widget_existed_in_create_widgets = tab_widget && back_toolbar_action && alerts;
    }
    void _create_actions() override
    {
        calls << QStringLiteral("create_actions");
        // Throws after the step has been logged but before any action is created, to stand for a
        // tab kind that fails halfway through its construction.
        if (m_fail_in_actions)
            throw velmoracore::ValueError(QStringLiteral("broken kind"));
        for (const auto &s : m_decls)
            create_action(s);
    }

private:
    QList<TabActionArgs> m_decls;
    bool m_fail_in_actions;
};

// Builds a declaration whose text is the upper-case name ("sort" gives "SORT"), so that a check on
// a title or text can tell which of the two was used. Tests that need no handler, an icon, a
// shortcut or separators change the returned copy afterwards.
TabActionArgs decl(const QString &name, const QString &location, const QString &menu_parent = {},
                   const QString &toolbar_parent = {}, const QString &popup_parent = {}, bool drop_down = false)
{
    TabActionArgs s;
    s.name = name;
    s.text = name.toUpper();
    s.on_action = noop;
    s.location = location;
    s.menu_parent_name = menu_parent;
    s.toolbar_parent_name = toolbar_parent;
    s.popup_parent_name = popup_parent;
    s.add_drop_down_menu_to_toolbar = drop_down;
    return s;
}

QString name_of(QObject *o) { return o ? o->objectName() : QStringLiteral("<none>"); }

} // namespace

// Qt Test runs the private slots as tests. A slot ending in `_data` fills the table for the slot
// of the same name, which then runs once per row; `initTestCase` runs once at the start and
// `cleanup` after every test function and every row, also after a failed one.
class TstTab : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::MainWinFixture> win;
    // Both lists hold the window's own action pointers in order, so comparing them later checks
    // identity and position and not just the number of entries.
    QList<QAction *> toolbar_before;
    QList<QAction *> menubar_before;

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        // The window has to be shown, since a child widget such as the status bar reports itself
        // visible only when its ancestors are visible too.
        win->show();
        // Has to be read before any tab exists. Later tests also index into these lists: the tab's
        // buttons are expected after the first two toolbar actions, and its menu after the first
        // menu bar entry.
        toolbar_before = win->toolbar->actions();
        menubar_before = win->menubar->actions();
    }
    void cleanup()
    {
        // Reset here and not at the end of the tests that change them, because a failing check
        // returns from the test at once. A leftover open-file handler could otherwise refer to
        // local variables of a test that has already ended.
        velmoracore::CoreDef::DEBUG = false;
        velmoracore::OSHelper::set_open_file_handler(nullptr);
        // Every tab of a test is gone again: the bars are as the window made them.
        QCOMPARE(win->toolbar->actions(), toolbar_before);
        // Some tests, such as `both_entries_run_the_handler`, never call `remove_actions()`, so
        // these comparisons also show that destroying a tab is enough to clear its entries from
        // the bars.
        QCOMPARE(win->menubar->actions(), menubar_before);
    }

    // Pins the object names that a `TabAction` gives its Qt objects, together with which of them
    // exist for each location and parent. The names are built on one another. For id 7, name
    // "sort" and location "toolbar", the base is "action_tab_7_toolbar__sort"; the popup menu adds
    // "toolbar_" in front and "_popup" behind, and the toolbar action puts another "toolbar_"
    // before the popup menu's name.
    void object_names_and_objects_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("menu_parent");
        QTest::addColumn<QString>("toolbar_parent");
        QTest::addColumn<bool>("drop_down");
        QTest::addColumn<QString>("popup_action");
        QTest::addColumn<QString>("popup_menu");
        QTest::addColumn<QString>("toolbar_action");
        QTest::addColumn<QString>("main_menu");

        QTest::newRow("toolbar without parents")
            << "sort" << "toolbar" << "" << "" << false << "<none>" << "toolbar_action_tab_7_toolbar__sort_popup"
            << "toolbar_toolbar_action_tab_7_toolbar__sort_popup" << "<none>";
        // A menu parent changes two things for "both": a popup entry exists, to be hung in the
        // parent, and no main menu is made. The base name also gains a "popup_" prefix, which
        // carries through to the popup menu and the toolbar action.
        QTest::newRow("both with a menu parent")
            << "sort" << "both" << "p" << "" << false << "popup_action_tab_7_both__sort"
            << "both_popup_action_tab_7_both__sort_popup" << "both_both_popup_action_tab_7_both__sort_popup"
            << "<none>";
        QTest::newRow("main menu without parents")
            << "prepare" << "main_menu" << "" << "" << false << "<none>"
            << "main_menu_action_tab_7_main_menu__prepare_popup" << "<none>" << "main_menu_tab_7__prepare";
        QTest::newRow("popup root") << "sort" << "popup" << "" << "" << false << "<none>" << "popup_action_tab_7_popup__sort_popup"
                                    << "<none>" << "<none>";
        QTest::newRow("all is like popup") << "sort" << "all" << "" << "" << false << "<none>" << "all_action_tab_7_all__sort_popup"
                                           << "<none>" << "<none>";
        // A toolbar parent alone gives the same objects as no parent at all; it matters when the
        // button is placed and shown, not when the record is built.
        QTest::newRow("toolbar with only a toolbar parent")
            << "sort" << "toolbar" << "" << "p" << false << "<none>" << "toolbar_action_tab_7_toolbar__sort_popup"
            << "toolbar_toolbar_action_tab_7_toolbar__sort_popup" << "<none>";
        QTest::newRow("both without parents") << "sort" << "both" << "" << "" << false << "<none>"
                                              << "both_action_tab_7_both__sort_popup"
                                              << "both_both_action_tab_7_both__sort_popup" << "main_menu_tab_7__sort";
        QTest::newRow("drop-down button has no name of its own")
            << "sort" << "both" << "" << "" << true << "<none>" << "both_action_tab_7_both__sort_popup" << "" << "main_menu_tab_7__sort";
    }
    void object_names_and_objects()
    {
        QFETCH(QString, name);
        QFETCH(QString, location);
        QFETCH(QString, menu_parent);
        QFETCH(QString, toolbar_parent);
        QFETCH(bool, drop_down);
        QFETCH(QString, popup_action);
        QFETCH(QString, popup_menu);
        QFETCH(QString, toolbar_action);
        QFETCH(QString, main_menu);

        // Tooltip and shortcut are set on every row, so the checks below can show which of the
        // entries receive them.
        TabActionArgs s = decl(name, location, menu_parent, toolbar_parent, {}, drop_down);
        s.tooltip = QStringLiteral("Sort it");
        s.shortcut = QStringLiteral("Ctrl+K");
        // The record alone: placing it is the tab's business.
        auto record = std::make_unique<TabAction>(7, s);
        TabAction *a = record.get();
        QCOMPARE(name_of(a->popup_action), popup_action);
        QCOMPARE(name_of(a->popup_menu), popup_menu);
        QCOMPARE(name_of(a->toolbar_action), toolbar_action);
        QCOMPARE(name_of(a->main_menu), main_menu);
        // An ordinary popup menu carries its object name as title. With a drop-down the title is
        // what the toolbar button displays, so it has to be the readable text.
        if (!drop_down)
            QCOMPARE(a->popup_menu->title(), popup_menu);
        else
            QCOMPARE(a->popup_menu->title(), name.toUpper());
        if (a->main_menu) {
            QCOMPARE(a->main_menu->title(), name.toUpper());
            // Building the record must not pop the menu up.
            QVERIFY(a->main_menu->isHidden());
        }
        // The shortcut goes on the popup entry only; tool tips on both entries.
        if (a->popup_action) {
            QCOMPARE(a->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
            QCOMPARE(a->popup_action->toolTip(), QStringLiteral("Sort it"));
        }
        if (a->toolbar_action) {
            QVERIFY(a->toolbar_action->shortcut().isEmpty());
            QCOMPARE(a->toolbar_action->toolTip(), QStringLiteral("Sort it"));
            QCOMPARE(a->toolbar_action->text(), name.toUpper());
        }
        // Whichever objects exist carry the declared name as a property, so the action can be
        // recognised from any of them without parsing object names. The casts give the pointers
        // one common type, as the braced list requires.
        for (QObject *o : {static_cast<QObject *>(a->popup_action.data()), static_cast<QObject *>(a->popup_menu.data()),
                           static_cast<QObject *>(a->toolbar_action.data()), static_cast<QObject *>(a->main_menu.data())}) {
            if (o)
                QCOMPARE(o->property(TabAction::NAME_PROPERTY).toString(), name);
        }
    }

    // The child needs both a menu parent and location "both", because only then does it own a
    // popup entry as well as a toolbar button. Its parent may go without a handler, being a main
    // menu root. Each trigger must reach the handler exactly once, hence 2 runs and not 4.
    void both_entries_run_the_handler()
    {
        int runs = 0;
        TabActionArgs parent = decl(QStringLiteral("p"), QStringLiteral("main_menu"));
        parent.on_action = nullptr;
        TabActionArgs child = decl(QStringLiteral("c"), QStringLiteral("both"), QStringLiteral("p"));
        child.on_action = [&runs]() { ++runs; };
        auto tab = make_tab<ProbeTab>(3, QStringLiteral("T"), QList<TabActionArgs>{parent, child});
        TabAction *c = tab->_find_action(QStringLiteral("c"));
        c->toolbar_action->trigger();
        c->popup_action->trigger();
        QCOMPARE(runs, 2);
    }

    // Runs declarations without a handler through three outcomes: accepted, refused by the handler
    // rule with its message, or stopped later by a different error type. The last two are kept
    // apart so that a `TypeError` is not mistaken for the rule.
    void handler_rule_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("menu_parent");
        QTest::addColumn<QString>("popup_parent");
        QTest::addColumn<QString>("outcome"); // ok, refused, build_fails

        QTest::newRow("main menu root") << "main_menu" << "" << "" << "ok";
        QTest::newRow("popup root") << "popup" << "" << "" << "ok";
        QTest::newRow("both") << "both" << "" << "" << "refused";
        QTest::newRow("toolbar") << "toolbar" << "" << "" << "refused";
        QTest::newRow("all") << "all" << "" << "" << "refused";
        QTest::newRow("main menu with a menu parent") << "main_menu" << "p" << "" << "refused";
        // The parent "p" is not declared in this test, yet the outcome is a `TypeError` from
        // building the tab and not a log line about a missing parent.
        QTest::newRow("popup with a popup parent") << "popup" << "" << "p" << "build_fails";
    }
    void handler_rule()
    {
        QFETCH(QString, location);
        QFETCH(QString, menu_parent);
        QFETCH(QString, popup_parent);
        QFETCH(QString, outcome);
        TabActionArgs s = decl(QStringLiteral("x"), location, menu_parent, {}, popup_parent);
        s.on_action = nullptr;
        if (outcome == QLatin1String("ok")) {
            auto tab = make_tab<ProbeTab>(4, QStringLiteral("T"), QList<TabActionArgs>{s});
            QCOMPARE(tab->tab_action_list.size(), std::size_t(1));
        } else if (outcome == QLatin1String("refused")) {
            // Written out as try and catch because the message is compared too, which the
            // exception macro cannot do. `QFAIL` leaves the function by returning and does not
            // throw, so the catch below cannot swallow it.
            try {
                make_tab<ProbeTab>(4, QStringLiteral("T"), QList<TabActionArgs>{s});
                QFAIL("declaration accepted");
            } catch (const velmoracore::AssertionError &e) {
                QCOMPARE(e.message(), QStringLiteral("No event handler provided for action. Only main menu and parent "
                                                     "popup actions with no parents can have no event handler"));
            }
        } else {
            QVERIFY_THROWS_EXCEPTION(velmoracore::TypeError,
                                     make_tab<ProbeTab>(4, QStringLiteral("T"), QList<TabActionArgs>{s}));
        }
    }

    // The two mistakes are told apart by type: a location outside the known set gives an
    // `AssertionError`, a null name a `TypeError`. Both declarations have a handler, so the
    // handler rule cannot be what stops them.
    void unknown_location_and_missing_name()
    {
        QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError,
                                 make_tab<ProbeTab>(4, QStringLiteral("T"),
                                                    QList<TabActionArgs>{decl(QStringLiteral("x"), QStringLiteral("menu"))}));
        QVERIFY_THROWS_EXCEPTION(velmoracore::TypeError,
                                 make_tab<ProbeTab>(4, QStringLiteral("T"),
                                                    QList<TabActionArgs>{decl(QString(), QStringLiteral("both"))}));
    }

    // Shows how the operations by name treat two records that share one. Enabling reaches every
    // record of that name, while lookup and icon change reach only the first in declaration order.
    // An unknown name changes nothing.
    void action_state_by_name()
    {
        TabActionArgs first = decl(QStringLiteral("a"), QStringLiteral("both"), QStringLiteral("m"));
        // Only the first "a" declares an icon. That matters further down, where a record's stored
        // icon is replaced only if it had one to begin with.
        first.icon = QIcon(QPixmap(4, 4));
        TabActionArgs second = decl(QStringLiteral("a"), QStringLiteral("both"), QStringLiteral("m"));
        TabActionArgs plain = decl(QStringLiteral("b"), QStringLiteral("toolbar"));
        TabActionArgs menu = decl(QStringLiteral("m"), QStringLiteral("main_menu"));
        menu.on_action = nullptr;
        auto tab = make_tab<ProbeTab>(5, QStringLiteral("T"), QList<TabActionArgs>{first, second, plain, menu});
        TabAction *r1 = tab->tab_action_list[0].get();
        TabAction *r2 = tab->tab_action_list[1].get();
        TabAction *rb = tab->tab_action_list[2].get();
        TabAction *rm = tab->tab_action_list[3].get();
        QCOMPARE(tab->_find_action(QStringLiteral("a")), r1);
        QVERIFY(!tab->_find_action(QStringLiteral("nope")));

        tab->set_action_enabled(QStringLiteral("a"), false);
        QVERIFY(!r1->toolbar_action->isEnabled() && !r1->popup_action->isEnabled());
        QVERIFY(!r2->toolbar_action->isEnabled() && !r2->popup_action->isEnabled());
        QVERIFY(rb->toolbar_action->isEnabled());
        tab->set_action_enabled(QStringLiteral("nope"), false);

        const QIcon fresh(QPixmap(8, 8));
        tab->change_action_icon(QStringLiteral("a"), fresh);
        // `QIcon` has no equality operator; copies of one icon share the cache key, so equal keys
        // show that this very icon was set.
        QCOMPARE(r1->toolbar_action->icon().cacheKey(), fresh.cacheKey());
        QCOMPARE(r1->icon.cacheKey(), fresh.cacheKey());
        // The second "a" neither declared an icon nor received the new one, which shows that the
        // change stopped at the first match.
        QVERIFY(r2->toolbar_action->icon().isNull());
        // A record declared without an icon keeps none itself; its entries show the new one.
        tab->change_action_icon(QStringLiteral("b"), fresh);
        QVERIFY(rb->icon.isNull());
        QCOMPARE(rb->toolbar_action->icon().cacheKey(), fresh.cacheKey());

        tab->set_actions_enabled(true);
        // The names in the list are the exceptions and not the targets: "b" keeps its enabled
        // state while both "a" records are disabled.
        tab->set_actions_enabled(false, QStringList{QStringLiteral("b")});
        QVERIFY(rb->toolbar_action->isEnabled());
        QVERIFY(!r1->toolbar_action->isEnabled() && !r2->popup_action->isEnabled());
        tab->set_actions_enabled(true, QStringList{});
        QVERIFY(r1->toolbar_action->isEnabled());
        // A record with only a main menu is left alone by every state operation.
        tab->set_actions_enabled(false);
        tab->change_actions_visibility(false);
        QVERIFY(rm->main_menu->menuAction()->isEnabled() && rm->main_menu->menuAction()->isVisible());
        // A record may lack a popup or toolbar entry, so the helper has to accept null and return
        // without doing anything.
        Tab::_change_action_visibility(nullptr, false);
    }

    // Follows a tab through its construction steps, then checks the state it starts with, the
    // answers of the base class and what happens when a step throws.
    void construction_sequence()
    {
        QTabWidget *holder = win->tab_holder;
        // Counts direct children only, since tab widgets are expected right under the holder. The
        // inner block destroys its tab before the count is taken again, so the final comparison
        // covers both the normal and the failed construction.
        const auto children_before = holder->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size();
        {
            TabActionArgs parent = decl(QStringLiteral("p"), QStringLiteral("popup"));
            parent.on_action = nullptr;
            // The child is declared before its parent on purpose. The "insert_actions:1" expected
            // below is reached only if attaching waits until all records have been created.
            auto tab = make_tab<ProbeTab>(12, QStringLiteral("Raw\nname"),
                                          QList<TabActionArgs>{decl(QStringLiteral("c"), QStringLiteral("popup"), {}, {},
                                                                    QStringLiteral("p")),
                                                               parent});
            QCOMPARE(tab->calls, (QStringList{"create_widgets", "create_actions", "insert_actions:1"}));
            QVERIFY(tab->widget_existed_in_create_widgets);
            QVERIFY(tab->is_constructed());
            // The constructor keeps the name as given; only the setter cleans.
            QCOMPARE(tab->tab_name(), QStringLiteral("Raw\nname"));
            QCOMPARE(tab->tool_tip, QString());
            QCOMPARE(tab->state(), TabState::READY);
            QVERIFY(tab->is_hidden_tab);
            // An empty optional means focus has not been determined yet, which differs from a
            // known false.
            QVERIFY(!tab->has_focus().has_value());
            QCOMPARE(tab->tab_widget->objectName(), AppDef::TAB_WIDGET_NAME_PREFIX + QStringLiteral("12"));
            QCOMPARE(tab->back_toolbar_action->objectName(), QStringLiteral("action_tab_12__back"));
            QCOMPARE(tab->back_toolbar_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+B")));
            QCOMPARE(tab->back_toolbar_action->text(), QStringLiteral("Back"));
            QCOMPARE(tab->back_toolbar_action->toolTip(), QStringLiteral("Return to main menu (Cmd + B)"));
            QVERIFY(!tab->back_toolbar_action->isVisible());
            // The base answers.
            QCOMPARE(tab->get_main_frame_actions_to_hide(),
                     (QStringList{"copy", "save", "save_as", "rename", "export_data", "apply_steps"}));
            const auto right_click = tab->get_tab_name_right_click_actions();
            QVERIFY(!right_click.first && !right_click.second);
            QVERIFY(!tab->has_changes());
            QVERIFY(tab->icon().isNull());
            tab->remove_actions();
        }
        // A step that fails ends the construction: the error passes and nothing stays behind.
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError,
                                 make_tab<ProbeTab>(13, QStringLiteral("T"), QList<TabActionArgs>{}, true));
        QCOMPARE(holder->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(), children_before);
    }

    // `set_ready` maps onto the state: false gives PROCESSING even when the state was ERROR, and
    // true gives READY. LOADING counts as not ready as well.
    void state_and_names()
    {
        auto tab = make_tab<ProbeTab>(2, QStringLiteral("T"));
        tab->set_state(TabState::ERROR);
        tab->set_ready(false);
        QCOMPARE(tab->state(), TabState::PROCESSING);
        tab->set_state(TabState::LOADING);
        QVERIFY(!tab->ready());
        tab->set_ready(true);
        QCOMPARE(tab->state(), TabState::READY);
        QVERIFY(tab->ready());

        // Off the strip the text changes nowhere; on it the strip shows the name as given.
        tab->update_tab_name(QStringLiteral("A  b"));
        QCOMPARE(tab->tab_name(), QStringLiteral("A b"));
        win->tab_holder->addTab(tab->tab_widget, QStringLiteral("x"));
        tab->update_tab_name(QStringLiteral("Sales\tQ1"));
        // Index 0 holds because no other page is in the holder during this test. The strip keeps
        // the tab character that the stored name has lost.
        QCOMPARE(win->tab_holder->tabText(0), QStringLiteral("Sales\tQ1"));
        QCOMPARE(tab->tab_name(), QStringLiteral("Sales Q1"));
        // `removeTab` takes the page off the strip without deleting its widget, which still
        // belongs to the tab.
        win->tab_holder->removeTab(0);
        tab->remove_actions();

        auto placeholder = make_tab<DeletedTab>(5, QStringLiteral("Sales_deleted"));
        QCOMPARE(placeholder->state(), TabState::DELETED);
        QVERIFY(!placeholder->ready());
        QVERIFY(placeholder->tab_action_list.empty());
        // The placeholder reports success with and without saved data, since it has nothing to
        // restore.
        QVERIFY(placeholder->open(OpenDict{{QStringLiteral("k"), 1}}));
        QVERIFY(placeholder->open());
        QCOMPARE(placeholder->kind(), TabKind::DELETED);
        placeholder->remove_actions();
    }

    // Deleting hides the entries but keeps the records, so a second call meets the same list
    // again. The mix covers a record with only a button, one with only a menu and one with both
    // entries.
    void delete_hides_and_is_harmless_twice()
    {
        TabActionArgs menu = decl(QStringLiteral("m"), QStringLiteral("main_menu"));
        menu.on_action = nullptr;
        auto tab = make_tab<ProbeTab>(6, QStringLiteral("T"),
                                      QList<TabActionArgs>{decl(QStringLiteral("b"), QStringLiteral("toolbar")), menu,
                                                           decl(QStringLiteral("c"), QStringLiteral("both"),
                                                                QStringLiteral("m"))});
        tab->delete_();
        tab->delete_();
        for (const auto &a : tab->tab_action_list) {
            if (a->toolbar_action)
                QVERIFY(!a->toolbar_action->isVisible());
            if (a->popup_action)
                QVERIFY(!a->popup_action->isVisible());
        }
        tab->remove_actions();
    }

    // Covers the whole life of a drop-down and its children: order on both bars, separators,
    // repeated insertion, drill-down, return and removal.
    void placing_a_drop_down_with_children()
    {
        QToolBar *bar = win->toolbar;
        QMenuBar *mbar = win->menubar;
        QList<TabActionArgs> decls;
        // The order of declaration fixes the indexes used below: 0 is the drop-down, 1 to 3 are
        // its children and 4 is "other". So `decls[2]` is "filter", and the same record is
        // `kids[1]`.
        decls << decl(QStringLiteral("data_prep"), QStringLiteral("both"), {}, {}, {}, true);
        for (const char *n : {"sort", "filter", "rename"})
            decls << decl(QString::fromLatin1(n), QStringLiteral("both"), QStringLiteral("data_prep"),
                          QStringLiteral("data_prep"));
        decls[2].add_seperator_before = true;
        decls[2].add_seperator_after = true;
        decls << decl(QStringLiteral("other"), QStringLiteral("toolbar"));
        auto tab = make_tab<ProbeTab>(8, QStringLiteral("T"), decls);
        TabAction *parent = tab->_find_action(QStringLiteral("data_prep"));
        QList<TabAction *> kids;
        for (int i = 1; i <= 3; ++i)
            kids << tab->tab_action_list[std::size_t(i)].get();
        TabAction *other = tab->_find_action(QStringLiteral("other"));

        // Toolbar: the window's Explore group, Back, the tab's buttons in order, the placeholder,
        // then the window's Cloud and Settings group.
        QList<QAction *> expected_bar = {toolbar_before[0], toolbar_before[1], tab->back_toolbar_action.data(),
                                         parent->toolbar_action.data()};
        for (TabAction *k : kids)
            expected_bar << k->toolbar_action.data();
        expected_bar << other->toolbar_action.data();
        expected_bar << toolbar_before.mid(2);
        QCOMPARE(bar->actions(), expected_bar);
        // The button and the drop-down menu share one action, so hiding or showing the button acts
        // on the menu's own action.
        QCOMPARE(parent->toolbar_action.data(), parent->popup_menu->menuAction());
        QVERIFY(parent->toolbar_action->isVisible());
        // Children of a toolbar parent are on the bar from the start but hidden; drilling down
        // only switches visibility and never reorders the bar.
        for (TabAction *k : kids)
            QVERIFY(!k->toolbar_action->isVisible());

        // Menu bar: File, the tab's menu, the placeholder, Help.
        QCOMPARE(mbar->actions(), (QList<QAction *>{menubar_before[0], parent->main_menu->menuAction(),
                                                   menubar_before[1], menubar_before[2]}));
        QCOMPARE(parent->main_menu->title(), QStringLiteral("DATA_PREP"));
        // The drop-down holds the separators around "filter"; the top-level menu none.
        const QList<QAction *> drop = parent->popup_menu->actions();
        // Five entries: sort, separator, filter, separator, rename. The same popup actions are
        // also listed in the top-level menu, as a `QAction` may sit in several widgets at once.
        QCOMPARE(drop.size(), 5);
        QVERIFY(drop[1]->isSeparator() && drop[3]->isSeparator());
        QCOMPARE(drop[2], kids[1]->popup_action.data());
        QCOMPARE(parent->main_menu->actions(),
                 (QList<QAction *>{kids[0]->popup_action, kids[1]->popup_action, kids[2]->popup_action}));

        // Inserting twice puts nothing in twice.
        tab->insert_actions();
        QCOMPARE(bar->actions(), expected_bar);
        // The bar had three entries and gains one for the tab's single top-level menu, because the
        // children live inside that menu. A second insertion must leave it at four.
        QCOMPARE(mbar->actions().size(), menubar_before.size() + 1);

        // Drill-down and back.
        tab->set_main_frame_toolbar_action_visibility(false);
        // Hiding the window's own buttons first gives the Back button something to restore, which
        // is checked after it has been triggered.
        QVERIFY(!win->action_cloud->isVisible());
        tab->show_toolbar_sub_menu(QStringLiteral("data_prep"));
        QVERIFY(tab->back_toolbar_action->isVisible());
        QVERIFY(!parent->toolbar_action->isVisible() && !other->toolbar_action->isVisible());
        for (TabAction *k : kids)
            QVERIFY(k->toolbar_action->isVisible());
        tab->back_toolbar_action->trigger();
        QVERIFY(!tab->back_toolbar_action->isVisible());
        QVERIFY(parent->toolbar_action->isVisible() && other->toolbar_action->isVisible());
        for (TabAction *k : kids)
            QVERIFY(!k->toolbar_action->isVisible());
        QVERIFY(win->action_cloud->isVisible() && win->action_explore->isVisible());
        // The placeholder only marks where tab actions are inserted. Restoring the window's
        // buttons must not bring it into view along with them.
        QVERIFY(!win->action_placeholder_for_tabs->isVisible());

        // With a parent name nobody uses, no button matches, so Back is the only one of the tab's
        // buttons left on show. Each record here is "both" or "toolbar", which is why the loop may
        // use `toolbar_action` without a null check.
        tab->show_toolbar_sub_menu(QStringLiteral("nobody"));
        QVERIFY(tab->back_toolbar_action->isVisible());
        for (const auto &a : tab->tab_action_list)
            QVERIFY(!a->toolbar_action->isVisible());
        tab->on_reset_toolbar_actions();

        // Removing gives both bars back exactly as they were.
        tab->remove_actions();
        // Compared before the tab is destroyed, so the result is owed to `remove_actions()` and
        // not to the destruction of the actions.
        QCOMPARE(bar->actions(), toolbar_before);
        QCOMPARE(mbar->actions(), menubar_before);
        // Children stay in their parents' menus while the tab is not placed.
        QCOMPARE(parent->main_menu->actions().size(), 3);
    }

    void parent_rules_and_their_error_lines()
    {
        // Has to exist before the tab is made, since the lines appear while `make_tab` attaches
        // children to their parents.
        LogCapture cap;
        TabActionArgs menu_root = decl(QStringLiteral("m"), QStringLiteral("main_menu"));
        menu_root.on_action = nullptr;
        QList<TabActionArgs> decls = {
            // A child declared before its parent is attached all the same.
            decl(QStringLiteral("early"), QStringLiteral("both"), QStringLiteral("m")),
            menu_root,
            decl(QStringLiteral("lost"), QStringLiteral("main_menu"), QStringLiteral("nope")),
            // A menu child of a menu child: the menu bar has one level only.
            decl(QStringLiteral("deep"), QStringLiteral("main_menu"), QStringLiteral("early")),
            decl(QStringLiteral("both_parent"), QStringLiteral("both")),
            decl(QStringLiteral("pop"), QStringLiteral("popup"), {}, {}, QStringLiteral("both_parent")),
            decl(QStringLiteral("tb"), QStringLiteral("toolbar"), {}, QStringLiteral("m"), QStringLiteral("x")),
            // Location decides which parents count: no line for these two.
            decl(QStringLiteral("tb_menu"), QStringLiteral("toolbar"), QStringLiteral("m")),
            decl(QStringLiteral("mm_popup"), QStringLiteral("main_menu"), {}, {}, QStringLiteral("both_parent")),
        };
        auto tab = make_tab<ProbeTab>(9, QStringLiteral("T"), decls);
        const QList<velmoracore::LogRecord> errors = cap.records(LogLevel::ERROR);
        QStringList texts;
        for (const auto &r : errors)
            texts << r.text;
        // The whole list is compared, so an additional line would fail too. "early" has a menu
        // parent and therefore no main menu of its own, which is why "deep" cannot hang under it.
        // "tb" also names the unknown popup parent "x", but a toolbar action ignores that field
        // and only its toolbar parent is reported.
        QCOMPARE(texts, (QStringList{
                            "Could not find parent main menu. parent_name: nope. tab_action.name: lost",
                            "Could not find parent main menu. parent_name: early. tab_action.name: deep",
                            "Could not find popup for parent popup menu. Parent: both_parent",
                            "Could not find popup for parent toolbar menu. Parent: m",
                        }));
        QCOMPARE(tab->_find_action(QStringLiteral("m"))->main_menu->actions(),
                 (QList<QAction *>{tab->_find_action(QStringLiteral("early"))->popup_action}));
        // Naming a toolbar parent is enough to hide the button at the top level, even though
        // attaching it to that parent failed.
        QVERIFY(!tab->_find_action(QStringLiteral("tb"))->toolbar_action->isVisible());
        QVERIFY(tab->_find_action(QStringLiteral("both_parent"))->popup_menu->actions().isEmpty());
        // A "both" record with only a menu parent stands visible at the top level.
        QVERIFY(tab->_find_action(QStringLiteral("early"))->toolbar_action->isVisible());
        tab->remove_actions();
    }

    // The same clash must stay silent normally and be reported when `DEBUG` is on. These toolbar
    // records have no popup entry to carry the shortcut, yet the clash is still found.
    void duplicate_shortcuts_reported_in_debug_only()
    {
        TabActionArgs a = decl(QStringLiteral("a"), QStringLiteral("toolbar"));
        a.shortcut = QStringLiteral("Ctrl+K");
        TabActionArgs b = decl(QStringLiteral("b"), QStringLiteral("toolbar"));
        b.shortcut = QStringLiteral("Ctrl+K");
        TabActionArgs a_again = a;
        {
            LogCapture cap;
            auto tab = make_tab<ProbeTab>(10, QStringLiteral("T"), QList<TabActionArgs>{a, b, a_again});
            QCOMPARE(cap.records(LogLevel::ERROR).size(), 0);
            tab->remove_actions();
        }
        velmoracore::CoreDef::DEBUG = true;
        LogCapture cap;
        auto tab = make_tab<ProbeTab>(10, QStringLiteral("T"), QList<TabActionArgs>{a, b});
        QStringList texts;
        for (const auto &r : cap.records(LogLevel::ERROR))
            texts << r.text;
        // Each record is compared with the others in turn, so one clash between two records gives
        // two lines, one from each side.
        QCOMPARE(texts, (QStringList{"a and b actions share the same shortcut Ctrl+K",
                                     "b and a actions share the same shortcut Ctrl+K"}));
        tab->remove_actions();
    }

    void gained_focus_shows_the_toolbar()
    {
        auto tab = make_tab<ProbeTab>(11, QStringLiteral("T"));
        win->toolbar->setVisible(false);
        tab->gained_focus();
        // `isHidden()` reads the toolbar's own hidden flag, so the result does not depend on
        // whether the window around it is visible.
        QVERIFY(!win->toolbar->isHidden());
        tab->remove_actions();
    }

    void tab_message_shows_and_clears_on_the_project_status_bar()
    {
        auto tab = make_tab<ProbeTab>(12, QStringLiteral("T"));
        VMRStatusBar *bar = tab->statusbar();
        QCOMPARE(bar, win->statusbar);
        // Starts from a hidden bar; otherwise a bar left visible earlier would make the check
        // after `showMessage` pass without proving anything.
        bar->clear_messages_and_hide();
        bar->showMessage(QStringLiteral("Saved"), 150);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->currentMessage(), QStringLiteral("Saved"));
        bar->showMessage2(QStringLiteral("3 rows"), 150);
        QCOMPARE(bar->floating_status_label->text(), QStringLiteral("3 rows"));
        // Polls while the event loop runs, because the bar hides itself only after the 150 ms
        // timeouts have fired.
        QTRY_VERIFY(!bar->isVisible());
        QVERIFY(!bar->has_messages());
        tab->remove_actions();
    }

    // Checks where a path goes: to the app's own sheet pane, to the operating system, to its
    // folder, or nowhere. The second argument decides whether the user is asked before the system
    // opens the file.
    void open_local_file()
    {
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("a.csv"));
        const QString txt = dir.filePath(QStringLiteral("notes.txt"));
        const QString script = dir.filePath(QStringLiteral("run.sh"));
        const QString program = dir.filePath(QStringLiteral("tool"));
        for (const QString &p : {csv, txt, script, program}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        // "tool" has no extension, so only the execute permission marks it as a program; "run.sh"
        // next to it is recognised by its name without that bit.
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);

        QStringList opened_by_os;
        // Replaces the real opener, so that no outside program starts and the paths handed over
        // can be compared.
        velmoracore::OSHelper::set_open_file_handler([&](const QString &p) { opened_by_os << p; });
        QList<QStringList> sheet_requests;
        QObject receiver;
        runtime_snapshot_glbl().signals->connect_to_on_open_sheet_pane(
            &receiver, [&](const QString &p, const QString &name, bool del) {
                sheet_requests << QStringList{p, name, del ? QStringLiteral("true") : QStringLiteral("false")};
            });
        auto tab = make_tab<ProbeTab>(14, QStringLiteral("T"));

        LogCapture cap;
        test::ModalBoxDriver boxes;
        // A folder and a missing file are dropped before the question is reached: although asking
        // is on, there is neither a box nor a log record.
        tab->open_local_file(dir.path(), true);
        tab->open_local_file(dir.filePath(QStringLiteral("missing.csv")), true);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(cap.records().size(), 0);

        tab->open_local_file(csv, false);
        QCOMPARE(sheet_requests, (QList<QStringList>{{csv, QString(), QStringLiteral("false")}}));

        // The answer has to be queued before the call, because `open_local_file` returns only once
        // the box has been closed.
        boxes.push(test::ModalAction::press(QMessageBox::No));
        tab->open_local_file(txt, true);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Open File?"));
        QCOMPARE(boxes.last().text, QStringLiteral("Would you like to open the below file?\n\n") + txt);
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        QVERIFY(opened_by_os.isEmpty());

        boxes.push(test::ModalAction::press(QMessageBox::Yes));
        tab->open_local_file(txt, true);
        QCOMPARE(opened_by_os, QStringList{txt});

        // Scripts and programs are never handed over: their folder is.
        opened_by_os.clear();
        tab->open_local_file(script, false);
        tab->open_local_file(program, false);
        QCOMPARE(opened_by_os, (QStringList{QDir(dir.path()).absolutePath(), QDir(dir.path()).absolutePath()}));
        // Still the one request from the CSV file: neither the text file nor the script or program
        // went to the sheet pane.
        QCOMPARE(sheet_requests.size(), 1);

        velmoracore::OSHelper::set_open_file_handler(
            [](const QString &) { throw velmoracore::SystemError(QStringLiteral("no opener")); });
        // Clearing the records and noting the box count limits the next checks to the failed
        // opening alone.
        cap.clear();
        const int boxes_before = boxes.count();
        tab->open_local_file(txt, false);
        // The total is checked next to the warning count, so an additional record at another
        // level, such as an error, would be noticed.
        QCOMPARE(cap.records().size(), 1);
        QCOMPARE(cap.records(LogLevel::WARNING).size(), 1);
        QCOMPARE(cap.records().first().text, QStringLiteral("Issue opening ") + txt + QStringLiteral(" with OS"));
        // Told as the explorer tells it, at once and when a started opener ends with an error.
        const QString told = QStringLiteral("The system could not open notes.txt.\n\nPlease open it with a program of your choice.");
        QCOMPARE(boxes.count(), boxes_before + 1);
        QCOMPARE(boxes.last().text, told);
        QCOMPARE(boxes.last().detailed_text, QStringLiteral("no opener"));
        {
            test::FailingOpener failing;
            tab->open_local_file(txt, false);
            // The opener reports its exit code only after `open_local_file` has returned, so the
            // box has to be waited for here, unlike the one above that came at once.
            QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), boxes_before + 2, velmora_test::wait_ms());
            QCOMPARE(boxes.last().text, told);
            QVERIFY2(boxes.last().detailed_text.contains(QStringLiteral("exit code 3")), qPrintable(boxes.last().detailed_text));
        }
        tab->remove_actions();
    }

    // Decides which files count as the app's own temporary ones by where the path really leads and
    // not by how it is spelled.
    void delete_after_open_only_for_own_temporary_files()
    {
        QDir().mkpath(velmoracore::CoreDef::TEMP_DIR());
        const QString own = QDir(velmoracore::CoreDef::TEMP_DIR()).filePath(QStringLiteral("model_prep.csv"));
        QTemporaryDir elsewhere;
        const QString foreign = elsewhere.filePath(QStringLiteral("data.csv"));
        const QString link = QDir(velmoracore::CoreDef::TEMP_DIR()).filePath(QStringLiteral("link.csv"));
        for (const QString &p : {own, foreign}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a\n1\n");
        }
        QVERIFY(QFile::link(foreign, link));
        QVERIFY(SheetPaneBase::is_app_temp_file(own));
        QVERIFY(!SheetPaneBase::is_app_temp_file(foreign));
        // The link lies inside the temporary folder but its target does not, so it must not count
        // as the app's own file.
        QVERIFY(!SheetPaneBase::is_app_temp_file(link));
        // The text begins with the temporary folder, yet ".." leads out of it again; a plain
        // prefix comparison would accept this path.
        QVERIFY(!SheetPaneBase::is_app_temp_file(velmoracore::CoreDef::TEMP_DIR() + QStringLiteral("/../x.csv")));
    }
    void local_file_kinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("app_opens");
        QTest::addColumn<bool>("runnable");
        QTest::newRow("csv") << "sales.csv" << true << false;
        QTest::newRow("upper case") << "SALES.CSV" << true << false;
        QTest::newRow("excel") << "book.xlsx" << true << false;
        QTest::newRow("json") << "rows.json" << true << false;
        QTest::newRow("worksheet") << "ws.vmr" << true << false;
        QTest::newRow("old excel") << "book.xls" << false << false;
        // Only the last extension decides: "a.csv.txt" is a text file despite the ".csv" in the
        // middle.
        QTest::newRow("csv inside the name") << "a.csv.txt" << false << false;
        QTest::newRow("launcher") << "app.desktop" << false << true;
        QTest::newRow("shell script") << "x.sh" << false << true;
        QTest::newRow("windows program") << "setup.EXE" << false << true;
        QTest::newRow("batch") << "x.bat" << false << true;
        QTest::newRow("python") << "x.py" << false << true;
        QTest::newRow("java") << "x.jar" << false << true;
        QTest::newRow("app image") << "x.AppImage" << false << true;
    }
    void local_file_kinds()
    {
        QFETCH(QString, name);
        QFETCH(bool, app_opens);
        QFETCH(bool, runnable);
        // The path does not exist, so both answers can come from the name alone, whatever its
        // upper or lower case. Some names are neither kind, such as "book.xls".
        const QString path = QStringLiteral("/nowhere/") + name;
        QCOMPARE(velmoracore::LocalFile::can_app_open(path), app_opens);
        QCOMPARE(velmoracore::LocalFile::is_runnable(path), runnable);
    }
};

// Creates the `QApplication` before the `TstTab` object, so the window held in `win` is built and
// destroyed while the application exists. The moc output is included afterwards because a class
// with `Q_OBJECT` is defined in this source file and not in a header.
QTEST_MAIN(TstTab)
#include "tst_tab.moc"
