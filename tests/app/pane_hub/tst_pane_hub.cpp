/*
 * Drives a TabManager inside a fixture window whose tab creation functions are replaced by ones
 * that return recording test tabs, and checks the strip, the manager's tab list, the message boxes
 * and the reported errors after each request. The window lives for the whole run, while init()
 * builds a new manager and box driver for each test and cleanup() takes them down. Requests go in
 * through the manager's methods or the signal registry. Tests then read the results from the tabs
 * made, kept as weak pointers in creation order, and from the error texts gathered by the
 * uncaught-error hook.
 */
#include "cloud/fleet_control/cloud_app_manager.h"
#include "app/pane_hub/sheet_sources.h"
#include "app/pane_hub/tab_manager.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/file_transfer_def.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "core/data/step.h"
#include "core/net/vmr_docs_page_url.h"
#include "explorer/source_browser_pane/exp2_tab.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "test_kinds.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolBar>

using namespace velmora;
using test::KindKnobs;
using test::TestCloud;
using test::TestOther;
using test::TestScript;
using test::TestSheet;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

// Receives the addresses the application hands to the web browser.
class UrlSink : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened; tests compare the whole list, so a missing,
    // repeated or swapped opening fails as well.
    QList<QUrl> urls;
public Q_SLOTS:
    // Found by its name: QDesktopServices::setUrlHandler() is given the string "open", so a rename
    // or another argument list would break the link at run time and not at compile time.
    void open(const QUrl &url) { urls << url; }
};

// A dialog that answers by itself. It writes "exec" or "show" to the log depending on how it was
// brought up, so a test can tell a call that waits for the answer from one that does not.
class AcceptingDialog : public QDialog {
public:
    // The log is borrowed, not owned: it has to outlive the dialog, because a later show still
    // writes to it.
    AcceptingDialog(QWidget *parent, bool accept, QStringList *log) : QDialog(parent), m_accept(accept), m_log(log) {}
    // Does not call QDialog::exec(), so no nested event loop starts and the test cannot hang on
    // it. The dialog is not made visible either, which is why the log gets "exec" without a "show"
    // beside it.
    int exec() override
    {
        *m_log << QStringLiteral("exec");
        return m_accept ? QDialog::Accepted : QDialog::Rejected;
    }
    // QWidget::show() ends in the virtual setVisible(true), so this override catches it. Hiding is
    // passed on unlogged: closing the dialog adds no entry.
    void setVisible(bool visible) override
    {
        if (visible)
            *m_log << QStringLiteral("show");
        QDialog::setVisible(visible);
    }

private:
    bool m_accept;
    QStringList *m_log;
};

class TstPaneHub : public QObject {
    Q_OBJECT
private:
    // One window for the whole run. What a test changes on it, such as the status line or the
    // toolbar, is still there for the next test unless it is put back.
    std::unique_ptr<test::MainWinFixture> win;
    // Made anew by init() for each test, so no tab or placeholder of an earlier test is in its
    // list.
    std::unique_ptr<TabManager> tm;
    // A test that needs a certain button pushes it before the call that asks, since that call
    // returns only once the box has been answered.
    std::unique_ptr<test::ModalBoxDriver> boxes;
    QStringList errors; // what reached the uncaught-error hook
    // Handed to a worksheet or file transfer tab when it is made. A test therefore sets the knob
    // first and then opens the tab it is meant for.
    KindKnobs sheet_knobs;
    // Weak, so this record keeps no closed tab alive; closing_leaves_a_placeholder() relies on
    // that. Entries are not removed when a tab closes, so an index always means the place in
    // creation order.
    QList<std::weak_ptr<TestSheet>> sheets;
    // Explorer, file transfer and tutorial tabs share this list, in the order they were made.
    QList<std::weak_ptr<TestOther>> others;
    // Goes to the script tab when it is made, so it has to be set before on_create_script_pane()
    // is called.
    bool script_is_sql = false;

    // Null both for an index out of range and for a tab already freed: value() gives an empty weak
    // pointer for a missing index, and lock() gives null for either.
    std::shared_ptr<TestSheet> sheet(int i) const { return sheets.value(i).lock(); }

    // Goes through the manager's request for a path, so the tab is named after the file: "Sales"
    // asks for /data/Sales.csv. The result is the last worksheet made so far; when a request makes
    // none, that is the one of an earlier call, if it is still alive.
    std::shared_ptr<TestSheet> open_sheet(const QString &name)
    {
        tm->_on_open_sheet_pane(QStringLiteral("/data/") + name + QStringLiteral(".csv"), QString(), false);
        return sheets.isEmpty() ? nullptr : sheets.last().lock();
    }

    // Names from left to right as the user sees them. Closed and hidden tabs are not among them.
    QStringList strip_names() const
    {
        QStringList names;
        for (int i = 0; i < win->tab_holder->count(); ++i)
            names << win->tab_holder->tabText(i);
        return names;
    }

    // Names in the manager's own list, which also keeps hidden tabs and the "_deleted"
    // placeholders of closed ones. Compared with strip_names(), it shows whether a tab was closed
    // for good or only taken off the strip.
    QStringList list_names() const
    {
        QStringList names;
        for (const auto &t : tm->tab_list)
            names << t->tab_name();
        return names;
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->show();
        // Set once for the run; init() empties the list it fills. Errors are stored as text with
        // the type in front, for example "SystemError: release failed", so tests can compare plain
        // strings.
        velmoracore::set_ui_thread_error_handler(
            [this](std::exception_ptr e) { errors << velmoracore::Err::describe(e); });
    }

    void init()
    {
        errors.clear();
        sheets.clear();
        others.clear();
        sheet_knobs = {};
        // The event log is shared by the test tabs of the whole run, so entries of the test before
        // would mix with those of this one.
        test::events().clear();
        // The preference outlives a test. One that turned the warning off would otherwise silence
        // the question that the next test waits for.
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(true);
        boxes = std::make_unique<test::ModalBoxDriver>();
        tm = std::make_unique<TabManager>();
        win->pane_hub = tm.get();
        // The manager makes its tabs by calling these functions, so each one decides which class a
        // request ends in. This one also notes the worksheet, which is how sheet() and
        // open_sheet() find it.
        tm->creators.sheet_pane = [this](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
            auto t = make_tab<TestSheet>(sheet_knobs, a);
            sheets << t;
            return t;
        };
        tm->creators.explore2 = [this](const Explore2TabArgs &a) -> TabPtr {
            auto t = make_tab<TestOther>(KindKnobs{}, TabKind::EXPLORER, a.tab_id, a.tab_name);
            t->on_explore2_ok = a.on_explore2_ok;
            others << t;
            return t;
        };
        // Not noted in a list: tests reach this tab through the manager's single_fleet_pane.
        tm->creators.fleet_pane = [](const FleetPaneArgs &a) -> std::shared_ptr<FleetPaneBase> {
            return make_tab<TestCloud>(KindKnobs{}, a.tab_id, a.tab_name);
        };
        // A script tab made here always reports changes, so closing it raises the question that
        // code_tab_question_defaults_to_yes() looks at.
        tm->creators.script_pane = [this](const ScriptPaneArgs &a) -> std::shared_ptr<ScriptPaneBase> {
            return make_tab<TestScript>(KindKnobs{.has_changes = true}, a, script_is_sql);
        };
        // Uses the worksheet knobs too: file_transfer_tabs() sets open_result to false to make the
        // next transfer tab fail to open.
        tm->creators.file_transfer = [this](const FileTransferArgs &a) -> TabPtr {
            auto t = make_tab<TestOther>(sheet_knobs, TabKind::FILE_TRANSFER, a.tab_id, a.tab_name);
            others << t;
            return t;
        };
        // The web page kinds are tested on their own; here their requests meet no kind.
        tm->creators.web_page = nullptr;
        // A missing function does not mean the same for each kind: help and tutorial requests go
        // to the browser instead, while web page, external service and profile requests end as a
        // NotImplementedError in the hook.
        tm->creators.help = nullptr;
        tm->creators.tutorial = nullptr;
        tm->creators.ext_svc = nullptr;
        tm->creators.summary_report_pane = nullptr;
    }

    // Runs after each test, also after a failed one, so the next test meets an empty strip
    // whatever happened here.
    void cleanup()
    {
        // The window was given the manager's address, so it has to let go of it before the manager
        // is destroyed on the next line.
        win->pane_hub = nullptr;
        tm.reset();
        boxes.reset();
        // Closed tabs are freed by deferred deletion. This carries out the pending ones now,
        // without waiting for a turn of the event loop, so the count below sees the strip as the
        // next test will find it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(win->tab_holder->count(), 0);
        // close_by_position_or_id() hides the toolbar of the shared window, and a check there that
        // fails could leave it hidden.
        win->toolbar->setVisible(true);
    }

    // Switching.

    void switching_moves_focus_and_actions()
    {
        auto a = open_sheet(QStringLiteral("A"));
        QCOMPARE(tm->active_tab_id, a->tab_id);
        QCOMPARE(a->has_focus(), std::optional<bool>(true));
        auto b = open_sheet(QStringLiteral("B"));
        test::events().clear();
        // The lists pile up on the shared window over the whole run, so the test compares with
        // this count and not with a fixed number.
        const int toggles = int(win->toggle_action_lists.size());
        // Shown for ten seconds, far longer than the switch takes: if the line is empty
        // afterwards, the switch cleared it and not the timeout.
        win->statusbar->showMessage(QStringLiteral("old news"), 10000);
        win->tab_holder->setCurrentIndex(0);
        // The order is part of the check. The actions of both tabs leave the toolbar and B hears
        // that it lost the focus before anything of A is put in; A hears of the focus last, when
        // its actions are already in place.
        QCOMPARE(test::events(), (QStringList{"A.remove_actions", "B.remove_actions", "B.lost_focus",
                                              "A.insert_actions", "A.reset", "A.gained_focus"}));
        QCOMPARE(tm->active_tab_id, a->tab_id);
        QCOMPARE(tm->previous_tab_id, b->tab_id);
        QCOMPARE(a->has_focus(), std::optional<bool>(true));
        QCOMPARE(b->has_focus(), std::optional<bool>(false));
        QCOMPARE(win->toggle_action_lists.size(), toggles + 1);
        QCOMPARE(win->toggle_action_lists.last(), QStringList{QStringLiteral("hide_A")});
        QVERIFY(win->statusbar->currentMessage().isEmpty());
        // Only the current tab's button is in the toolbar.
        QVERIFY(win->toolbar->actions().contains(a->_find_action(QStringLiteral("act"))->toolbar_action));
        QVERIFY(!win->toolbar->actions().contains(b->_find_action(QStringLiteral("act"))->toolbar_action));

        // The strip empties: everything is removed, nobody gains the focus, no toggle.
        tm->on_close_tab(b.get());
        // Counted only after B is closed, so the comparison below covers nothing but the closing
        // of the last tab.
        const int before = int(win->toggle_action_lists.size());
        tm->on_close_tab(a.get());
        // -1 stands for no current tab, the same value get_tab_id() gives for a position that
        // holds none.
        QCOMPARE(tm->active_tab_id, -1);
        QCOMPARE(win->toggle_action_lists.size(), before);
        QVERIFY(errors.isEmpty());
    }

    // A tab whose focus handler throws still becomes the current one. The error is shown in one
    // box and written to one log record, and the ids are stored all the same, so the next switch
    // knows which tab it leaves.
    void failing_focus_change_is_reported_once()
    {
        auto a = open_sheet(QStringLiteral("A"));
        // Set after A is open, so B is the tab whose focus handler fails.
        sheet_knobs.fail_gained_focus = 1;
        LogCapture cap;
        auto b = open_sheet(QStringLiteral("B"));
        QCOMPARE(boxes->count(), 1);
        QVERIFY(boxes->last().text.contains(QStringLiteral("Could not handle tab change")));
        QVERIFY(boxes->last().detailed_text.contains(QStringLiteral("focus failed")));
        QCOMPARE(cap.count(QStringLiteral("Could not handle tab change"), LogLevel::ERROR), 1);
        QCOMPARE(tm->active_tab_id, b->tab_id);
        // The next switch works from the stored ids.
        const int toggles = int(win->toggle_action_lists.size());
        win->tab_holder->setCurrentIndex(0);
        // The switch back to A leaves B, the tab with the failed focus call. B is recorded as the
        // previous tab, the toggle comes once and no second box appears.
        QCOMPARE(tm->previous_tab_id, b->tab_id);
        QCOMPARE(win->toggle_action_lists.size(), toggles + 1);
        QCOMPARE(boxes->count(), 1);
    }

    // Closing and the limit.

    void closing_leaves_a_placeholder()
    {
        auto a = open_sheet(QStringLiteral("Sales"));
        auto b = open_sheet(QStringLiteral("Other"));
        const int id = a->tab_id;
        tm->on_close_tab(a.get());
        QCOMPARE(list_names(), (QStringList{"Sales_deleted", "Other"}));
        // The id of a closed tab still leads to an entry, now of kind DELETED and a different
        // object from the tab. A late request that carries the id can therefore be recognised by
        // its state.
        Tab *placeholder = tm->get_tab(id);
        QCOMPARE(placeholder->kind(), TabKind::DELETED);
        QCOMPARE(placeholder->state(), TabState::DELETED);
        QCOMPARE(a->state(), TabState::DELETED);
        QCOMPARE(a->delete_count, 1);
        // The entry is now called "Sales_deleted", so a search for the old name finds nothing and
        // the name can be given to another tab.
        QVERIFY(!tm->get_tab_by_name(QStringLiteral("Sales")));
        QCOMPARE(strip_names(), QStringList{QStringLiteral("Other")});
        // The closed tab object goes on a later turn of the event loop.
        std::weak_ptr<TestSheet> gone = a;
        // The test's own strong pointer has to go first, or the object could never expire. That it
        // is still alive right afterwards shows the manager does not free it inside the close
        // call.
        a.reset();
        QVERIFY(!gone.expired());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(gone.expired());
        QCOMPARE(tm->get_all_sheet_pane_names(), QStringList{QStringLiteral("Other")});
    }

    // The explorer and the worker tab exist once, under fixed ids. Closing one takes it off the
    // strip but keeps its object, state and list entry, and the next request brings the same
    // object back.
    void single_tabs_are_hidden_and_come_back()
    {
        tm->on_explore2();
        TabPtr explorer = tm->single_explore2_tab;
        QVERIFY(explorer);
        QCOMPARE(explorer->tab_id, AppDef::TAB_ID_EXPLORE);
        QCOMPARE(tm->last_tab_id, 2);
        auto s = open_sheet(QStringLiteral("S"));
        tm->on_cloud();
        auto cloud = tm->single_fleet_pane;
        QCOMPARE(cloud->tab_id, AppDef::TAB_ID_CLOUD);
        // The worker tab is placed right after the explorer, ahead of the worksheet that was
        // opened before it.
        QCOMPARE(strip_names(), (QStringList{"Explore", "Cloud Workers", "S"}));
        QCOMPARE(win->tab_holder->currentWidget(), cloud->tab_widget.data());

        tm->on_close_tab(cloud.get());
        tm->on_close_tab(explorer.get());
        QVERIFY(cloud->is_hidden_tab && explorer->is_hidden_tab);
        QCOMPARE(cloud->state(), TabState::READY);
        // Explorer, worksheet and worker tab: hiding removes no entry and adds no placeholder, and
        // showing them again below leaves the count at 3 as well.
        QCOMPARE(tm->tab_list.size(), 3);
        QCOMPARE(strip_names(), QStringList{QStringLiteral("S")});

        // Explorer hidden: Cloud Workers goes first; the explorer always goes to the end.
        tm->on_cloud();
        QCOMPARE(tm->single_fleet_pane, cloud);
        QCOMPARE(strip_names(), (QStringList{"Cloud Workers", "S"}));
        tm->on_explore2();
        QCOMPARE(tm->single_explore2_tab, explorer);
        QCOMPARE(strip_names(), (QStringList{"Cloud Workers", "S", "Explore"}));
        QCOMPARE(win->tab_holder->currentWidget(), explorer->tab_widget.data());
        QCOMPARE(tm->tab_list.size(), 3);

        // With true the request also makes the tab launch, besides showing it.
        // registry_requests_reach_their_handlers() sends false, which only shows the tab.
        tm->_on_open_fleet_pane_requested(true);
        QCOMPARE(std::static_pointer_cast<TestCloud>(cloud)->launch_count, 1);
        QVERIFY(errors.isEmpty());
    }

    void unsaved_worksheet_question()
    {
        sheet_knobs.has_changes = true;
        auto a = open_sheet(QStringLiteral("A"));
        boxes->push(test::ModalAction::press(QMessageBox::No));
        tm->on_close_tab(a.get());
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(boxes->last().title, QStringLiteral("Not Saved"));
        QCOMPARE(boxes->last().text, QStringLiteral("Worksheet is not saved.\n\nDo you still want to close it?"));
        // Enter alone answers No and keeps the worksheet.
        QCOMPARE(boxes->last().default_button, QMessageBox::No);
        QVERIFY(a->state() != TabState::DELETED);
        QCOMPARE(strip_names(), QStringList{QStringLiteral("A")});

        // The two -1 values mean that no id and no position are given. The false leaves out the
        // question: the worksheet still has changes, yet it closes with the box count unchanged.
        tm->on_close_tab(a.get(), -1, -1, false);
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(a->state(), TabState::DELETED);

        // Made with the same knob as A, so it holds changes too; only the preference set on the
        // next line keeps the question away.
        auto b = open_sheet(QStringLiteral("B"));
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
        tm->on_close_tab(b.get());
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(b->state(), TabState::DELETED);
    }

    void one_question_before_the_application_closes()
    {
        sheet_knobs.has_changes = true;
        open_sheet(QStringLiteral("A"));
        open_sheet(QStringLiteral("B"));
        boxes->push(test::ModalAction::press(QMessageBox::No));
        QVERIFY(!tm->can_safely_close_tabs());
        QCOMPARE(boxes->count(), 1);
        // Each tab that holds work is named.
        QCOMPARE(boxes->last().text,
                 QStringLiteral("You have unsaved work in \"A\" and \"B\".\n\nDo you still want to close the app?"));
        QCOMPARE(boxes->last().default_button, QMessageBox::No);
        boxes->push(test::ModalAction::press(QMessageBox::Yes));
        QVERIFY(tm->can_safely_close_tabs());
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
        QVERIFY(tm->can_safely_close_tabs());
        // Two boxes for three calls: the last one, with the warnings off, gave its true without
        // asking.
        QCOMPARE(boxes->count(), 2);
    }

    // The boxes open over the application are named before the tabs; while one is open the
    // question is asked whatever the preference, since its answer is not given yet.
    void the_close_question_names_the_open_boxes_data()
    {
        // Whether worksheet A holds changes, which the test sets through the knob before it opens
        // A.
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<bool>("warn");
        QTest::addColumn<QStringList>("boxes_open");
        QTest::addColumn<QString>("text"); // empty: no question
        const QString ask = QStringLiteral("\n\nDo you still want to close the app?");
        const QString one = QStringLiteral("The box \"Rename Column\" is open: closing the app drops what it holds.");
        QTest::newRow("one box, nothing unsaved") << false << true << QStringList{QStringLiteral("Rename Column")}
                                                  << one + ask;
        QTest::newRow("two boxes and unsaved work")
            << true << true << QStringList{QStringLiteral("Formula Builder"), QStringLiteral("Error")}
            << QStringLiteral("The boxes \"Formula Builder\" and \"Error\" are open: closing the app drops what "
                              "they hold.\nYou have unsaved work in \"A\".") +
                   ask;
        // The worksheet does hold changes in this row. With the preference off the question still
        // comes, because of the box, but the sentence about unsaved work is missing from it.
        QTest::newRow("a box with warnings off leaves the tabs out")
            << true << false << QStringList{QStringLiteral("Rename Column")} << one + ask;
        QTest::newRow("no box, nothing unsaved") << false << true << QStringList{} << QString();
        QTest::newRow("no box, warnings off") << true << false << QStringList{} << QString();
    }

    void the_close_question_names_the_open_boxes()
    {
        QFETCH(bool, unsaved);
        QFETCH(bool, warn);
        QFETCH(QStringList, boxes_open);
        QFETCH(QString, text);
        sheet_knobs.has_changes = unsaved;
        open_sheet(QStringLiteral("A"));
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(warn);
        // An answer is prepared only for the rows that expect a question.
        if (!text.isEmpty())
            boxes->push(test::ModalAction::press(QMessageBox::No));
        // The prepared answer is No, so closing is allowed exactly in the rows without a question.
        // That makes text.isEmpty() the expected result as well.
        QCOMPARE(tm->can_safely_close_tabs(boxes_open), text.isEmpty());
        if (text.isEmpty()) {
            QCOMPARE(boxes->count(), 0);
            return;
        }
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(boxes->last().title, QStringLiteral("Not Saved"));
        QCOMPARE(boxes->last().text, text);
        QCOMPARE(boxes->last().default_button, QMessageBox::No);
    }

    void code_tab_question_defaults_to_yes()
    {
        auto a = open_sheet(QStringLiteral("Sales"));
        script_is_sql = true;
        tm->on_create_script_pane(a.get(), QStringLiteral("sql"));
        Tab *code = tm->get_current_tab();
        QCOMPARE(code->tab_name(), QStringLiteral("Sales sql"));
        boxes->push(test::ModalAction::press(QMessageBox::No));
        // Called without arguments it means the current tab, here the script tab that was just
        // opened.
        tm->on_close_tab();
        QCOMPARE(boxes->last().title, QStringLiteral("Code not Applied"));
        QCOMPARE(boxes->last().text,
                 QStringLiteral("Your SQL is not applied to the worksheet.\nAre you sure you want to close it?"));
        // The opposite of the worksheet question, where the default is No.
        QCOMPARE(boxes->last().default_button, QMessageBox::Yes);
        QCOMPARE(tm->get_current_tab(), code);
    }

    // on_close_tab() takes a tab, an id or a position, and -1 marks an id or position as not
    // given. One that is given but matches nothing must not be taken for "the current tab", or a
    // late request would close a tab the user is working in.
    void close_by_position_or_id()
    {
        auto a = open_sheet(QStringLiteral("A"));
        auto b = open_sheet(QStringLiteral("B"));
        // Ids and positions that match no tab close nothing, not the current tab.
        tm->on_close_tab(nullptr, 999);
        tm->on_close_tab(nullptr, -1, 7);
        QCOMPARE(strip_names(), (QStringList{"A", "B"}));
        // 0 is a real position, the leftmost tab, and must not be read as "none given".
        tm->on_close_tab(nullptr, -1, 0);
        QCOMPARE(strip_names(), QStringList{QStringLiteral("B")});
        // Naming nothing closes the current tab; the last page shows the toolbar again.
        win->toolbar->setVisible(false);
        tm->on_close_tab();
        QCOMPARE(win->tab_holder->count(), 0);
        // isHidden() tells whether the toolbar itself was hidden, so the check does not depend on
        // the window being on the screen.
        QVERIFY(!win->toolbar->isHidden());
        // With an empty strip the command does nothing.
        tm->on_close_tab();
        QVERIFY(errors.isEmpty());
    }

    // The release of a tab may throw in the middle of a close. The error goes to the hook and not
    // to the caller, and the rest is still carried out: placeholder in the list, page off the
    // strip, button out of the toolbar.
    void failing_release_still_leaves_the_placeholder()
    {
        sheet_knobs.throw_in_delete = true;
        auto a = open_sheet(QStringLiteral("A"));
        tm->on_close_tab(a.get());
        QCOMPARE(errors, QStringList{QStringLiteral("SystemError: release failed")});
        QCOMPARE(list_names(), QStringList{QStringLiteral("A_deleted")});
        QCOMPARE(win->tab_holder->count(), 0);
        QVERIFY(!win->toolbar->actions().contains(a->_find_action(QStringLiteral("act"))->toolbar_action));
    }

    void tab_limit_counts_open_tabs()
    {
        for (int i = 0; i < AppDef::MAX_OPEN_WS; ++i)
            open_sheet(QStringLiteral("W%1").arg(i));
        // Leaves a list full of placeholders, one for each of the MAX_OPEN_WS tabs opened above.
        // If the limit were tested against the list and not the open tabs, the next open would be
        // refused.
        while (win->tab_holder->count() > 0)
            tm->on_close_tab();
        // Closed tabs do not count.
        QVERIFY(open_sheet(QStringLiteral("again")));
        QCOMPARE(win->tab_holder->count(), 1);
        // Starts at 1 because "again" already takes one place, so the strip ends exactly at the
        // limit. Reaching it raises no box; only the open after that does.
        for (int i = 1; i < AppDef::MAX_OPEN_WS; ++i)
            open_sheet(QStringLiteral("X%1").arg(i));
        QCOMPARE(win->tab_holder->count(), AppDef::MAX_OPEN_WS);
        QCOMPARE(boxes->count(), 0);
        const int id_before = tm->last_tab_id;
        const auto made = sheets.size();
        tm->_on_open_sheet_pane(QStringLiteral("/data/one_more.csv"), QString(), false);
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(boxes->last().text, QStringLiteral("An error occurred:\n\nYou can have a maximum of ") +
                                         QString::number(AppDef::MAX_OPEN_WS) + QStringLiteral(" number of worksheets."));
        // The refused request has used up an id although no worksheet was made, so ids can have
        // gaps and do not count tabs.
        QCOMPARE(tm->last_tab_id, id_before + 1);
        QCOMPARE(sheets.size(), made);
        QCOMPARE(win->tab_holder->count(), AppDef::MAX_OPEN_WS);
    }

    void worker_without_free_processes()
    {
        auto &manager = CloudAppManagerFactory::create_singleton();
        tm->assign_fleet_control();
        auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu"));
        auto known = std::make_shared<velmoracore::CloudNode>();
        known->instance_id = QStringLiteral("i-1");
        known->region = region;
        known->name = QStringLiteral("W1");
        known->free_workers = 0;
        velmoracore::cloud_manager_glbl().store_node_list(region, {known});
        // A copy with the same instance id but other figures: the manager's record has 0 free
        // processes, this one claims 5. The refusal below shows that the record found by the id
        // decides, not the object handed in with the request.
        auto asked = std::make_shared<velmoracore::CloudNode>(*known);
        asked->free_workers = 5;
        const auto conn = SheetSources::local_file_conn_conf(QStringLiteral("/d/x.csv"));
        QVERIFY(!tm->create_sheet_pane(conn, QStringLiteral("X"), asked));
        QCOMPARE(boxes->last().text,
                 QStringLiteral("You have used all the processes available on the Cloud Worker.\n\nPlease try opening "
                                "with another Cloud Worker, or free resources on the existing one."));
        // Low on disk and memory: told on the status line, disk first, then memory, with no box to
        // take the keys from the sheet that opens; the local container only hears of memory.
        known->free_workers = 1;
        // Set to the level itself: a worker exactly on it already counts as low.
        known->disk_free_percentage = velmoracore::CoreDef::LOW_DISK_WARNING_LEVEL_PERCENTAGE;
        known->free_mem_percentage = 4.5;
        win->statusbar->clear_messages_and_hide(); // a notice before stays readable otherwise
        QVERIFY(tm->create_sheet_pane(conn, QStringLiteral("X"), asked));
        QCOMPARE(boxes->count(), 1);
        const QString disk = QStringLiteral("Your Cloud Worker : W1 is running low on disk space. Please free up some space "
                                            "to use the Cloud Worker as expected.");
        const QString memory = QStringLiteral("Your Cloud Worker : W1 is running low on memory (% 4.5). Please consider "
                                              "launching a new Cloud Worker with more memory capacity");
        // Two warnings share one line, which gives their number and the text of the first; the
        // memory warning can be read only after the click.
        QCOMPARE(win->statusbar->currentMessage(), QStringLiteral("2 warnings (click to read them all): ") + disk);
        // A click on the notice opens both, each whole.
        QLabel *notice = win->statusbar->message_label;
        QTest::mouseClick(notice, Qt::LeftButton, {}, QPoint(4, notice->height() / 2));
        QTRY_VERIFY(win->statusbar->warnings_window && win->statusbar->warnings_window->isVisible());
        const QString shown =
            win->statusbar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"))->toPlainText();
        // The second comparison also fails when the memory text is missing: indexOf() then gives
        // -1, which is never above the position found for the disk text.
        QVERIFY2(shown.indexOf(disk) >= 0 && shown.indexOf(memory) > shown.indexOf(disk), qPrintable(shown));
        win->statusbar->warnings_window->close();
        // The disk figure stays at its low level, so it is this flag alone that keeps the disk
        // warning away below.
        known->is_local_container = true;
        // The figure reads as reported: all its digits, and ".0" on a whole number.
        for (const auto &[figure, text] : {std::pair{5.0, "(% 5.0)"}, std::pair{3.1234567, "(% 3.1234567)"}}) {
            known->free_mem_percentage = figure;
            win->statusbar->clear_messages_and_hide(); // a notice before stays readable otherwise
            QVERIFY(tm->create_sheet_pane(conn, QStringLiteral("X"), asked));
            const QString told = win->statusbar->currentMessage();
            QVERIFY2(told.contains(QLatin1String(text)) && !told.contains(QLatin1String("disk")), qPrintable(told));
        }
        QCOMPARE(boxes->count(), 1);
        // Unknown to the manager: no test, no warning.
        win->statusbar->clear_messages_and_hide(); // a notice before stays readable otherwise
        asked->instance_id = QStringLiteral("i-2");
        QVERIFY(tm->create_sheet_pane(conn, QStringLiteral("X"), asked));
        QCOMPARE(boxes->count(), 1);
        QVERIFY(win->statusbar->currentMessage().isEmpty());
        CloudAppManagerFactory::destroy_singleton();
    }

    // Worksheet requests.

    void open_requests_name_after_the_file()
    {
        // An empty path opens nothing and is no error either: no tab is made, and the error list
        // is still empty at the end of the test.
        tm->_on_open_sheet_pane(QString(), QString(), false);
        QVERIFY(sheets.isEmpty());
        tm->_on_open_sheet_pane(QStringLiteral("/data/sales.2024.csv"), QString(), false);
        tm->_on_open_sheet_pane(QStringLiteral("/data/sales.2024.csv"), QString(), false);
        tm->_on_open_sheet_pane(QStringLiteral("/data/other.csv"), QStringLiteral("Given"), false);
        // Only the last suffix is cut, so "sales.2024.csv" gives "sales.2024". The second tab for
        // the same file gets a number, and a name that comes with the request is used in place of
        // the file's.
        QCOMPARE(strip_names(), (QStringList{"sales.2024", "sales.2024 2", "Given"}));
        auto *conn = dynamic_cast<velmoracore::LocalFileConnConf *>(sheet(0)->args.conn_conf.get());
        QVERIFY(conn);
        QCOMPARE(conn->file_path, QStringLiteral("/data/sales.2024.csv"));
        QVERIFY(!sheet(0)->args.node && !sheet(0)->args.node_eng_conf && !sheet(0)->args.sampling_settings);
        // A plain open passes no extra values to the worksheet; a replace request does, as
        // replace_and_replicate() checks.
        QVERIFY(!sheet(0)->opened_with);

        // A failing open deletes the new tab and adds nothing.
        sheet_knobs.open_result = false;
        tm->_on_open_sheet_pane(QStringLiteral("/data/bad.csv"), QString(), false);
        // The fourth worksheet made, after the three opened above. Its tab is already deleted, but
        // the object can still be read because it is not freed before a later turn of the event
        // loop.
        QCOMPARE(sheet(3)->delete_count, 1);
        // Still the three from before: a worksheet that fails to open leaves no "_deleted" entry,
        // unlike a file transfer tab in file_transfer_tabs().
        QCOMPARE(tm->tab_list.size(), 3);
        QVERIFY(errors.isEmpty());
    }

    void in_memory_table_with_activity()
    {
        auto df = SheetSources::df_from_tab_separated_text(QStringLiteral("a\tb\n1\t2"));
        tm->_on_display_in_memory_conn(df, QStringLiteral("Pivot"), QStringLiteral("Quick pivot of a"));
        tm->_on_display_in_memory_conn(df, QStringLiteral("Pivot"), QString());
        QCOMPARE(strip_names(), (QStringList{"Pivot", "Pivot 2"}));
        QCOMPARE(sheet(0)->activity, QStringList{QStringLiteral("Quick pivot of a")});
        // The note reached the worksheet while its tab was not yet shown, so it is there from the
        // first moment the user sees the tab.
        QCOMPARE(sheet(0)->activity_while_hidden, QList<bool>{true});
        QVERIFY(sheet(1)->activity.isEmpty());
        auto *conn = dynamic_cast<velmoracore::InMemoryConnConf *>(sheet(0)->args.conn_conf.get());
        QVERIFY(conn);
        QCOMPARE(conn->df.columns(), (QStringList{"a", "b"}));
    }

    // A replace has two steps. The request puts a new tab beside the old one, and only the
    // finished call, once loading has ended, closes the old tab and hands over its name; until
    // then both are open. A replicate takes the same path but closes and renames nothing.
    void replace_and_replicate()
    {
        // The indexes below follow creation order: A, B, Sales and C are worksheets 0 to 3, so the
        // replacement is 4, the copy 5, the failed one 6 and the late one 7. Another open in
        // between would shift them.
        open_sheet(QStringLiteral("A"));
        open_sheet(QStringLiteral("B"));
        auto sales = open_sheet(QStringLiteral("Sales"));
        open_sheet(QStringLiteral("C"));
        const auto conn = SheetSources::local_file_conn_conf(QStringLiteral("/d/x.csv"));
        auto steps = std::make_shared<velmoracore::StepList>();

        // Replace: the new tab takes the old one's place and, once loaded, its name.
        tm->_on_replace_sheet_pane(sales->tab_id, nullptr, conn, nullptr, nullptr, steps, false);
        auto replacement = sheet(4);
        // The new tab stands to the left of the old one, so once the old one closes it has exactly
        // its place. For a replicate the new tab goes to the right.
        QCOMPARE(strip_names(), (QStringList{"A", "B", "Sales 2", "Sales", "C"}));
        QCOMPARE(tm->get_current_tab(), replacement.get());
        const OpenDict &d = *replacement->opened_with;
        // any_cast throws unless the stored type is exactly int, so the type of the value is
        // checked along with the value.
        QCOMPARE(std::any_cast<int>(d.at(QStringLiteral("replacing_current_tab_id"))), sales->tab_id);
        QCOMPARE(std::any_cast<bool>(d.at(QStringLiteral("replicate"))), false);
        // The step list is still empty here and the key is left out; the replicate below, made
        // after a step was appended, carries it.
        QVERIFY(!d.count(QStringLiteral("initial_steps")));
        // The arguments are the old tab, the new tab, whether the load succeeded and whether this
        // is a replicate. It goes through the signal registry once; the later cases call the
        // handler directly.
        runtime_snapshot_glbl().signals->on_replace_sheet_pane_finished(sales->tab_id, replacement->tab_id, true, false);
        QCOMPARE(strip_names(), (QStringList{"A", "B", "Sales", "C"}));
        QCOMPARE(replacement->tab_name(), QStringLiteral("Sales"));
        QCOMPARE(sales->state(), TabState::DELETED);

        // Replicate: right after the old tab; both stay with their names.
        steps->append(velmoracore::Step());
        tm->_on_replace_sheet_pane(replacement->tab_id, nullptr, conn, nullptr, nullptr, steps, true);
        auto copy = sheet(5);
        QCOMPARE(strip_names(), (QStringList{"A", "B", "Sales", "Sales 2", "C"}));
        QVERIFY(copy->opened_with->count(QStringLiteral("initial_steps")));
        tm->_on_replace_sheet_pane_finished(replacement->tab_id, copy->tab_id, true, true);
        QCOMPARE(strip_names(), (QStringList{"A", "B", "Sales", "Sales 2", "C"}));

        // A failed load closes the new tab only.
        tm->_on_replace_sheet_pane(replacement->tab_id, nullptr, conn, nullptr, nullptr, steps, false);
        auto failed = sheet(6);
        tm->_on_replace_sheet_pane_finished(replacement->tab_id, failed->tab_id, false, false);
        QCOMPARE(strip_names(), (QStringList{"A", "B", "Sales", "Sales 2", "C"}));
        QCOMPARE(failed->state(), TabState::DELETED);

        // The old tab closed meanwhile: the new one keeps its name and nothing else is closed.
        tm->_on_replace_sheet_pane(copy->tab_id, nullptr, conn, nullptr, nullptr, steps, false);
        auto late = sheet(7);
        // The tab to be replaced is called "Sales 2", yet the new name counts on from "Sales" and
        // does not become "Sales 2 2".
        QCOMPARE(late->tab_name(), QStringLiteral("Sales 3"));
        tm->on_close_tab(copy.get());
        // The old id now leads to a placeholder, so there is no tab to close and no name to take
        // over: the new tab stays "Sales 3" although "Sales 2" is free again.
        tm->_on_replace_sheet_pane_finished(copy->tab_id, late->tab_id, true, false);
        QCOMPARE(strip_names(), (QStringList{"A", "B", "Sales", "Sales 3", "C"}));
        QVERIFY(late->state() != TabState::DELETED);
        // ... and a request for a tab already closed appends the new one at the end.
        tm->_on_replace_sheet_pane(copy->tab_id, nullptr, conn, nullptr, nullptr, steps, false);
        // A closed tab has no name to pass on, so the new one gets the general name "Sheet".
        QCOMPARE(strip_names().last(), QStringLiteral("Sheet"));
        // Ids that name no tab: nothing happens, nothing is logged.
        LogCapture cap;
        tm->_on_replace_sheet_pane_finished(900, 901, true, false);
        QCOMPARE(cap.records().size(), 0);
        QVERIFY(errors.isEmpty());
    }

    void replace_request_from_a_worker_thread()
    {
        auto sales = open_sheet(QStringLiteral("Sales"));
        const auto conn = SheetSources::local_file_conn_conf(QStringLiteral("/d/x.csv"));
        const int id = sales->tab_id;
        // Captured by value, since the function runs on another thread. The id is read beforehand
        // so that the worker thread does not touch the tab itself.
        QThread *worker = QThread::create([conn, id]() {
            runtime_snapshot_glbl().signals->on_replace_sheet_pane(id, nullptr, conn, nullptr, nullptr,
                                                                  std::make_shared<velmoracore::StepList>(), false);
        });
        worker->start();
        // Waits without running the main event loop, so the request is still queued when the
        // worker ends; it is handled only while QTRY_COMPARE below turns the loop. A signal that
        // waited for its handler would block here until the time runs out.
        QVERIFY(worker->wait(velmora_test::wait_ms()));
        delete worker;
        QTRY_COMPARE(sheets.size(), 2);
        // The tab holds widgets, and Qt allows those only on the thread of the application object.
        QCOMPARE(sheet(1)->open_thread, QThread::currentThread());
        QCOMPARE(strip_names(), (QStringList{"Sales 2", "Sales"}));
    }

    void delete_after_open()
    {
        // The folder may not exist yet. Two files are used: one inside the application's temporary
        // folder and one outside it. Both are opened with the wish to delete them, but only the
        // first may go.
        QDir().mkpath(velmoracore::CoreDef::TEMP_DIR());
        const QString own = QDir(velmoracore::CoreDef::TEMP_DIR()).filePath(QStringLiteral("prep.csv"));
        QTemporaryDir elsewhere;
        const QString foreign = elsewhere.filePath(QStringLiteral("mine.csv"));
        for (const QString &p : {own, foreign}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a\n1\n");
        }
        tm->_on_open_sheet_pane(own, QString(), true);
        tm->_on_open_sheet_pane(foreign, QString(), true);
        // Not before the worksheet has read it.
        QVERIFY(QFile::exists(own) && QFile::exists(foreign));
        sheet(0)->_delete_file_after_open(false);
        QVERIFY(QFile::exists(own));
        // Names the file again before the second try, so the check below does not depend on
        // whether the call with false has dropped the wish.
        sheet(0)->set_delete_after_open(own);
        sheet(0)->_delete_file_after_open(true);
        QVERIFY(!QFile::exists(own));
        sheet(1)->_delete_file_after_open(true);
        // The wish to delete is ignored outside the temporary folder, which keeps a user's own
        // file from being removed by a request.
        QVERIFY(QFile::exists(foreign));

        // A refused open keeps the file.
        QFile f(own);
        // The file was deleted above and is made again. It can stay empty because the request
        // below is refused.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // Starts at 2 because the two worksheets from above are still open; together they fill the
        // strip up to the limit.
        for (int i = 2; i < AppDef::MAX_OPEN_WS; ++i)
            open_sheet(QStringLiteral("S%1").arg(i));
        tm->_on_open_sheet_pane(own, QString(), true);
        QCOMPARE(boxes->count(), 1);
        QVERIFY(QFile::exists(own));
    }

    // Clipboard, copy and save.

    void clipboard_tables_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("columns");
        // Rows without the header line; -1 means that the text gives no table at all.
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("told");
        const QString one_col = QStringLiteral("The pasted table's column 'b' holds no value: it was left out.");
        QTest::newRow("two columns, one row") << "a\tb\n1\t2" << QStringList{"a", "b"} << 1 << QStringList{};
        QTest::newRow("header alone") << "a\tb" << QStringList{} << -1 << QStringList{};
        // Without a tab each line is a single cell: "x" becomes the column and the two lines after
        // it are its rows.
        QTest::newRow("lines without tabs") << "x\ny\nz" << QStringList{"x"} << 2 << QStringList{};
        QTest::newRow("an all-empty column is dropped") << "a\tb\n1\t\n2\t" << QStringList{"a"} << 2 << QStringList{one_col};
        QTest::newRow("two all-empty columns are dropped")
            << "a\tb\tc\n1\t\t\n2\t\t" << QStringList{"a"} << 2
            << QStringList{"The pasted table's 2 columns 'b', 'c' hold no value: they were left out."};
        // Three lines follow the header, and the middle one is only a tab. It goes, so 2 of 3 rows
        // stay, and both columns still hold values.
        QTest::newRow("an all-empty line is dropped")
            << "a\tb\n1\t2\n\t\n3\t4" << QStringList{"a", "b"} << 2
            << QStringList{"The pasted table's row without a value was left out."};
        // The rows are 1, empty, empty and 3, with nothing under b in any of them. Column b goes
        // and so do the two empty rows, which leaves 2 rows and two notes.
        QTest::newRow("a column and two lines are dropped")
            << "a\tb\n1\t\n\t\n\t\n3\t" << QStringList{"a"} << 2
            << QStringList{one_col, "The pasted table's 2 rows without a value were left out."};
        // Once the empty columns and rows are out nothing is left, so this counts as no table,
        // just like an empty clipboard.
        QTest::newRow("only empty cells") << "a\tb\n\t\n\t" << QStringList{} << -1 << QStringList{};
        QTest::newRow("empty clipboard") << "" << QStringList{} << -1 << QStringList{};
    }
    // What a paste drops (columns, then rows without a value) is told, never silent.
    void clipboard_tables()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, columns);
        QFETCH(int, rows);
        QFETCH(QStringList, told);
        QStringList said;
        auto df = SheetSources::df_from_tab_separated_text(text, &said);
        if (rows < 0) {
            QVERIFY(!df);
            return;
        }
        QVERIFY(df);
        QCOMPARE(df->columns(), columns);
        QCOMPARE(df->num_rows(), rows);
        QCOMPARE(said, told);
    }

    void paste_copy_and_save()
    {
        QApplication::clipboard()->setText(QStringLiteral("a\tb\n1\t2"));
        auto current = open_sheet(QStringLiteral("Data"));
        tm->on_paste();
        tm->on_paste();
        QCOMPARE(strip_names(), (QStringList{"Data", "Sheet", "Sheet 2"}));
        QCOMPARE(sheet(1)->activity, QStringList{QStringLiteral("Pasted from clipboard")});
        // A paste opens a worksheet of its own and adds no note to the one that was current.
        QVERIFY(current->activity.isEmpty());
        // A paste that drops an empty column says so on the status line.
        win->statusbar->clear_messages_and_hide();
        QApplication::clipboard()->setText(QStringLiteral("a\tb\n1\t\n2\t"));
        tm->on_paste();
        QCOMPARE(strip_names(), (QStringList{"Data", "Sheet", "Sheet 2", "Sheet 3"}));
        // A single warning is shown whole after "Warning: "; the line with a number and a click
        // comes only with several, as in worker_without_free_processes().
        QCOMPARE(win->statusbar->currentMessage(),
                 QStringLiteral("Warning: The pasted table's column 'b' holds no value: it was left out."));
        // Closes the worksheet just pasted. Data, Sheet and Sheet 2 are left, and with the
        // explorer opened below they make the 4 tabs counted there.
        tm->on_close_tab();

        QApplication::clipboard()->setText(QString());
        tm->on_paste();
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(boxes->last().text, QStringLiteral("Nothing to paste"));

        // With the explorer current, paste goes to it and the clipboard is not read.
        QApplication::clipboard()->setText(QStringLiteral("a\tb\n1\t2"));
        tm->on_explore2();
        tm->on_paste();
        QCOMPARE(others.last().lock()->paste_count, 1);
        QCOMPARE(win->tab_holder->count(), 4);

        // The explorer was added at the end of the strip, so position 0 is still the worksheet
        // Data.
        win->tab_holder->setCurrentIndex(0);
        for (SaveMode::Value m : SaveMode::members())
            tm->on_save(m);
        tm->on_save();
        tm->on_copy();
        // The four save modes in their order, then the call without a mode, which gives 0 again:
        // the first mode is the default.
        QCOMPARE(current->saved, (QList<int>{0, 1, 2, 3, 0}));
        QCOMPARE(current->copy_count, 1);
        tm->on_delete_key_pressed();
        QCOMPARE(current->delete_column_count, 1);

        while (win->tab_holder->count() > 0)
            tm->on_close_tab();
        // With no tab open the three commands have nobody to go to. The worksheet object is still
        // held by this test, so a stray call would show as a sixth entry in its list.
        tm->on_save();
        tm->on_copy();
        tm->on_delete_key_pressed();
        QCOMPARE(current->saved.size(), 5);
        QVERIFY(errors.isEmpty());
    }

    // Kind hand-offs the manager drives itself.

    void apply_code_closes_the_code_tab()
    {
        auto sales = open_sheet(QStringLiteral("Sales"));
        tm->on_create_script_pane(sales.get(), QStringLiteral("python"), QStringLiteral("df"));
        tm->on_create_script_pane(sales.get(), QStringLiteral("python"));
        // The mode "python" gives a name ending in "code", while "sql" gives one ending in "sql".
        // A second script tab for the same worksheet is allowed and gets a number.
        QCOMPARE(strip_names(), (QStringList{"Sales", "Sales code", "Sales code 2"}));
        Tab *code = tm->get_tab_by_name(QStringLiteral("Sales code"));
        auto *script = dynamic_cast<TestScript *>(code);
        QCOMPARE(script->args.initial_code_block, std::optional<QString>(QStringLiteral("df")));
        // Code that is not given arrives as no value, not as an empty text, so the tab can tell
        // the two apart.
        QCOMPARE(dynamic_cast<TestScript *>(tm->get_current_tab())->args.initial_code_block, std::nullopt);

        const int before = tm->last_tab_id;
        // The mode is compared with its case, so "Python" is unknown although "python" is not. The
        // error comes after an id has been drawn, which is why last_tab_id still moves on by one.
        tm->on_create_script_pane(sales.get(), QStringLiteral("Python"));
        QCOMPARE(errors, QStringList{QStringLiteral("NotImplementedError: Unknown coding mode Python")});
        QCOMPARE(tm->last_tab_id, before + 1);

        runtime_snapshot_glbl().signals->on_apply_code(sales->tab_id, code->tab_id, QStringLiteral("x = 1"), false,
                                                       QString(), true);
        QCOMPARE(sales->applied, (QList<QStringList>{{"x = 1", "code", "", "node"}}));
        // The worksheet comes to the front and only the script tab named by its id is closed; the
        // second one for the same worksheet stays open.
        QCOMPARE(tm->get_current_tab(), sales.get());
        QCOMPARE(strip_names(), (QStringList{"Sales", "Sales code 2"}));
        QVERIFY(tm->get_tab_by_name(QStringLiteral("Sales code_deleted")));

        errors.clear();
        // Once removed, the worksheet must not receive code any more. Its object is still alive
        // through the local pointer, so the unchanged count at the end shows that the call was
        // stopped and not merely lost.
        tm->remove_tab(sales.get());
        tm->_on_apply_code(sales->tab_id, 999, QStringLiteral("y"), false, QString(), false);
        QCOMPARE(errors, QStringList{QStringLiteral("MemoryError: Cannot apply code to removed worksheet tab. Please "
                                                    "load data into a new worksheet and try again.")});
        QCOMPARE(sales->applied.size(), 1);
    }

    void file_transfer_tabs()
    {
        auto def = std::make_shared<velmoracore::FileTransferDef>();
        tm->_on_file_transfer_request(def);
        // The same definition again: a repeated request opens a second tab and does not switch to
        // the first.
        tm->_on_file_transfer_request(def);
        QCOMPARE(strip_names(), (QStringList{"File Transfer", "File Transfer 2"}));
        QCOMPARE(tm->get_current_tab()->tab_name(), QStringLiteral("File Transfer 2"));
        // A transfer tab that fails to open counts as closed: its name is free again.
        sheet_knobs.open_result = false;
        tm->_on_file_transfer_request(def);
        QCOMPARE(list_names(), (QStringList{"File Transfer", "File Transfer 2", "File Transfer 3_deleted"}));
        // Kinds without a creation function are reported, not crashed on.
        tm->_on_open_web_page(QStringLiteral("W"), QStringLiteral("https://example.org"));
        QCOMPARE(errors, QStringList{QStringLiteral("NotImplementedError: Web page tabs are not available in this build")});
    }
    void explorer_choice_opens_a_worksheet()
    {
        // The explorer tab of this build, through its own creation function; its coordinator
        // needs the Cloud Worker manager.
        CloudAppManagerFactory::create_singleton();
        tm->creators.explore2 = default_tab_creators().explore2;
        tm->on_explore2();
        auto *explorer = dynamic_cast<Exp2Tab *>(tm->single_explore2_tab.get());
        QVERIFY(explorer);
        QCOMPARE(strip_names(), QStringList{QStringLiteral("Explore")});
        auto local = std::make_shared<Explore2Result>(
            SheetSources::local_file_conn_conf(QStringLiteral("/d/sales.2024.csv")), nullptr);
        explorer->events.on_explore2_ok(local);
        auto remote = std::make_shared<Explore2Result>(
            std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("/w/orders.parquet")), nullptr,
            std::make_shared<velmoracore::CloudNode>());
        explorer->events.on_explore2_ok(remote);
        // The two sources are named differently: the local file loses its suffix, while the file
        // on a worker keeps it.
        QCOMPARE(strip_names(), (QStringList{"Explore", "sales.2024", "orders.parquet"}));
        QCOMPARE(sheet(1)->args.node, remote->node);
        QCOMPARE(tm->get_current_tab(), sheet(1).get());
        // A null result is reported through the hook as an error and is not followed.
        explorer->events.on_explore2_ok(nullptr);
        QCOMPARE(errors.size(), 1);
    }

    void tutorial_in_the_browser_or_a_tab()
    {
        UrlSink sink;
        // Both schemes are caught, so no browser starts during the test whichever one an address
        // uses.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &sink, "open");
        tm->creators.tutorial = [this](const DocsPageArgs &a) -> TabPtr {
            auto t = make_tab<TestOther>(KindKnobs{}, TabKind::TUTORIAL, a.tab_id, a.tab_name, a.tool_tip);
            others << t;
            return t;
        };
        // While this is on, requests go to the browser even though a creation function for the tab
        // was set just above.
        velmoracore::VMRDocsPageUrl::DISPLAY_TUTORIAL_IN_BROWSER = true;
        tm->_on_open_tutorial(false);
        tm->_on_open_tutorial(true);
        QCOMPARE(sink.urls, (QList<QUrl>{QUrl(velmoracore::VMRDocsPageUrl::TUTORIAL()),
                                         QUrl(velmoracore::VMRDocsPageUrl::TUTORIAL_DEV())}));
        QCOMPARE(win->tab_holder->count(), 0);

        velmoracore::VMRDocsPageUrl::DISPLAY_TUTORIAL_IN_BROWSER = false;
        tm->_on_open_tutorial(false);
        open_sheet(QStringLiteral("S"));
        // The tutorial tab is still open behind S, so this request switches to it and makes no
        // second one, although it asks with true and the first asked with false.
        tm->_on_open_tutorial(true);
        QCOMPARE(strip_names(), (QStringList{AppDef::TUTORIAL_TAB_NAME, "S"}));
        QCOMPARE(win->tab_holder->currentIndex(), 0);
        QCOMPARE(win->tab_holder->tabToolTip(0), QStringLiteral("Velmora AI tutorial"));
        tm->on_close_tab();
        tm->_on_open_tutorial(false);
        // One tab served the first two requests. The second was made because a closed tutorial tab
        // is built anew, whereas the explorer is only hidden and comes back.
        QCOMPARE(others.size(), 2);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(sink.urls.size(), 2);
    }

    void help_and_tutorial_without_their_tab_kinds_open_the_configured_addresses()
    {
        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &sink, "open");
        velmoracore::CoreConf &conf = velmoracore::core_conf_glbl();
        conf.general__docs_url = QStringLiteral("https://docs.corp.example.net/manual");
        conf.general__tutorial_url = QStringLiteral("https://learn.corp.example.net/start/");
        // The test rests on init() having cleared both functions; with either one set, the request
        // would open a tab and not an address.
        QVERIFY(!tm->creators.help && !tm->creators.tutorial);
        SignalRegistry &reg = *runtime_snapshot_glbl().signals;
        reg.on_open_help(false);
        reg.on_open_tutorial(false);
        reg.on_open_help(true);
        reg.on_open_tutorial(true);
        // The docs address was set without a final slash and gains one, while the tutorial address
        // already has one and is not given another. Requests with true ignore both settings and go
        // to a server on the local machine.
        QCOMPARE(sink.urls, (QList<QUrl>{QUrl(QStringLiteral("https://docs.corp.example.net/manual/")),
                                         QUrl(QStringLiteral("https://learn.corp.example.net/start/")),
                                         QUrl(QStringLiteral("http://localhost:8000/")),
                                         QUrl(QStringLiteral("http://localhost:8000/tutorial/"))}));
        QCOMPARE(win->tab_holder->count(), 0);
        QVERIFY(errors.isEmpty());
        QCOMPARE(boxes->count(), 0);
        // A cleared setting falls back to the neutral default rather than a relative address.
        conf.general__docs_url = QString();
        QCOMPARE(velmoracore::VMRDocsPageUrl::DOCS(), conf.general__docs_url.default_value());
        // The slash in front of the page is taken off when it is joined to the base address, so
        // none is doubled.
        QCOMPARE(velmoracore::VMRDocsPageUrl::page(QStringLiteral("/formulas#abs")),
                 conf.general__docs_url.default_value() + QStringLiteral("formulas#abs"));
        // The configuration is shared by the whole run, so the address is put back for the tests
        // that follow. The docs address was cleared above and already reads as its default.
        conf.general__tutorial_url = conf.general__tutorial_url.default_value();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    void settings_dialog()
    {
        QStringList log;
        bool accept = true;
        QString seen_config;
        // Captures by reference, so a later change of accept decides the answer of the next
        // dialog.
        tm->creators.settings_dialog = [&](const SettingsDialogArgs &a) -> QDialog * {
            seen_config = a.auto_config;
            return new AcceptingDialog(a.parent, accept, &log);
        };
        // With configuration text the dialog is shown without waiting; no status message.
        win->statusbar->clear_messages_and_hide(); // a notice of a test before stays readable otherwise
        tm->on_settings(QStringLiteral("[add_cloud_config]\nsecret_key = s3cr3t"));
        QCOMPARE(log, QStringList{QStringLiteral("show")});
        QCOMPARE(seen_config, QStringLiteral("[add_cloud_config]\nsecret_key = s3cr3t"));
        QVERIFY(win->statusbar->currentMessage().isEmpty());
        tm->on_settings();
        QCOMPARE(log.last(), QStringLiteral("exec"));
        QCOMPARE(win->statusbar->currentMessage(), QStringLiteral("Successfully saved settings"));
        // Emptied so that the check after the refused dialog means something: otherwise the
        // message of the accepted one could still be standing there.
        win->statusbar->clearMessage();
        accept = false;
        tm->on_settings(QString(), QStringLiteral("Network"));
        QVERIFY(win->statusbar->currentMessage().isEmpty());
        // The dialog shown without waiting is still open and would stay over the shared window
        // during the next tests.
        for (QDialog *d : win->findChildren<QDialog *>())
            d->close();
    }

    void right_click_actions_by_position()
    {
        open_sheet(QStringLiteral("A"));
        auto found = tm->get_get_tab_name_right_click_actions(0);
        // A test worksheet offers no actions, so a real position gives the same empty pair as the
        // position without a tab below.
        QVERIFY(!found.first && !found.second);
        auto none = tm->get_get_tab_name_right_click_actions(5);
        QVERIFY(!none.first && !none.second);
        // With one tab open, -1 and 1 are the positions just outside the strip on either side;
        // both give -1 and neither falls back to the current tab.
        QCOMPARE(tm->get_tab_id(-1), -1);
        QCOMPARE(tm->get_tab_id(1), -1);
        QCOMPARE(tm->get_tab_id(0), sheet(0)->tab_id);
    }
    // Sends the requests the way the rest of the application does, through the registry. A signal
    // that is not connected, or reaches the wrong handler, shows up here even when the handlers
    // themselves work.
    void registry_requests_reach_their_handlers()
    {
        SignalRegistry &reg = *runtime_snapshot_glbl().signals;
        reg.on_open_sheet_pane(QStringLiteral("/d/a.csv"));
        reg.on_display_in_memory_conn(SheetSources::df_from_tab_separated_text(QStringLiteral("x\n1")),
                                      QStringLiteral("Mem"));
        QCOMPARE(strip_names(), (QStringList{"a", "Mem"}));
        reg.on_rename_tab(sheet(0)->tab_id, QStringLiteral("Renamed"));
        reg.on_display_tab(sheet(0)->tab_id);
        QCOMPARE(tm->get_current_tab(), sheet(0).get());
        reg.on_remove_tab(sheet(1)->tab_id);
        QCOMPARE(strip_names(), QStringList{QStringLiteral("Renamed")});
        // Removing is not closing: the worksheet leaves the strip and is marked hidden, with the
        // state UNKNOWN and not DELETED.
        QVERIFY(sheet(1)->is_hidden_tab);
        QCOMPARE(sheet(1)->state(), TabState::UNKNOWN);
        reg.on_file_transfer_request(std::make_shared<velmoracore::FileTransferDef>());
        reg.on_open_fleet_pane_requested(false);
        QCOMPARE(strip_names(), (QStringList{"Cloud Workers", "Renamed", "File Transfer"}));
        // The worker tab was asked for last and is the current one, so it is the tab that goes.
        reg.on_close_current_tab();
        QCOMPARE(strip_names(), (QStringList{"Renamed", "File Transfer"}));
        // These four requests fail one after the other. Each error reaches the hook on its own and
        // does not stop the next request, so the list below holds them in the order of the calls.
        reg.on_create_chart_pane(sheet(0).get());
        reg.on_open_web_page(QStringLiteral("W"), QStringLiteral("https://example.org"));
        reg.on_create_summary_report_pane(nullptr, QStringLiteral("P"), QStringLiteral("u"));
        reg.on_open_ext_svc_web_page(QStringLiteral("mlflow"), nullptr, QStringLiteral("E"));
        // A graph tab needs a real worksheet under it; this one is the test's own kind.
        QCOMPARE(errors, (QStringList{"TypeError: A graph tab is opened over a worksheet tab",
                                      "NotImplementedError: Web page tabs are not available in this build",
                                      "NotImplementedError: Profile tabs are not available in this build",
                                      "NotImplementedError: External service tabs are not available in this build"}));
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_MAIN(TstPaneHub)
#include "tst_pane_hub.moc"
