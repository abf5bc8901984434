// Saving a worksheet from the keyboard in the real main window: Ctrl+S typed in the grid, as
// the user types it, after commands that change the worksheet.
#include "app/main_frame/main_win.h"
#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_def.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "modeling/modeling_prompts/save_dialog.h"
#include "support/modal_box_driver.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane/ws_tab.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QFile>
#include <QHeaderView>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using namespace velmora::test;

namespace {

// Opens the saved worksheet file from disk and returns one entry for each step in it, in step
// order. A step without a TO_COLUMN_NAME, such as the load, gives an empty string, so a load and
// two renames come back as "", "qty", "cost".
QStringList step_columns(const QString &path)
{
    QStringList out;
    const auto saved = velmoracore::WorksheetManager::open_ws_file(path);
    for (const auto &s : saved->ws.step_list)
        out << s.step_params.value(velmoracore::StepParam::TO_COLUMN_NAME).toString();
    return out;
}

} // namespace

// Both tests share the one main window that initTestCase builds, so the tab opened by the first is
// still there when the second runs. Each test writes its own csv, opens it by signal, queues
// answers in a ModalBoxDriver and then types Ctrl+S. File names must differ between the tests
// because the folder is shared too.
class TstSheetPaneSaveKeys : public QObject {
    Q_OBJECT
    std::unique_ptr<MainWin> win;
    QTemporaryDir dir;
    // Filled by the error handler set in initTestCase and not emptied between tests, so an error
    // reported during the first test also fails the second one's closing check.
    QStringList errors;
    QStringList no_files;

    // Searches from the end of the tab list, so the worksheet tab added last wins and tabs of
    // other kinds are skipped. Null when no worksheet tab is open, which the tests use as "not
    // there yet" while they poll.
    std::shared_ptr<WSTab> current() const
    {
        auto *tm = static_cast<TabManager *>(win->get_pane_hub());
        for (auto it = tm->tab_list.rbegin(); it != tm->tab_list.rend(); ++it)
            if (auto t = std::dynamic_pointer_cast<WSTab>(*it))
                return t;
        return nullptr;
    }
    // Runs the event loop until the tab is ready with no step and no load in progress, and returns
    // false when the time runs out. Events have to be processed here, since the tab's work
    // finishes through them.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor([&] { return tab->ready() && !tab->_step_run_running && !tab->_loading; }, velmora_test::wait_ms());
    }
    // The tab is found by its widget, not by position. An unsaved change shows as a trailing " *",
    // which the tests compare literally.
    QString tab_text(const WSTab &tab) const { return win->tab_holder->tabText(win->tab_holder->indexOf(tab.tab_widget)); }
    // Ctrl+S as typed after a click on a cell of the grid.
    static void ctrl_s_in_grid(WSTab &tab)
    {
        QTableView *view = tab.ui->table_view;
        // Key events follow the focus, and QApplication::focusWidget() is null while no window of
        // the application is active, so the activation has to be complete before the click.
        view->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view->window()));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(0, 0)).center());
        // The key goes to whatever holds the focus after the click, not to the view directly. If
        // the click had moved the focus elsewhere, Ctrl+S would land there, as it would for the
        // user.
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClick(focus, Qt::Key_S, Qt::ControlModifier);
    }
    // Fires the action through its popup entry if it has one, else through its toolbar entry.
    // False when the action is unknown, has neither entry or is disabled, so a caller's QVERIFY
    // tells a refused command from one that ran.
    static bool trigger(WSTab &tab, const QString &action)
    {
        TabAction *a = tab._find_action(action);
        QAction *q = a ? (a->popup_action ? a->popup_action.data() : a->toolbar_action.data()) : nullptr;
        if (!q || !q->isEnabled())
            return false;
        q->trigger();
        return true;
    }
    // Clicks the middle of header section c: a section starting at 100 and 80 wide is hit at x =
    // 140, clear of the resize handles at its edges. True when exactly one column is selected
    // afterwards.
    static bool click_header(WSTab &tab, int c)
    {
        QHeaderView *h = tab.ui->table_view->horizontalHeader();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(h->sectionViewportPosition(c) + h->sectionSize(c) / 2, h->height() / 2));
        return tab.get_selected_columns(false, true).size() == 1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Installed before the window exists, so errors raised while it is being built are
        // collected as well.
        velmoracore::set_ui_thread_error_handler([this](std::exception_ptr e) { errors << velmoracore::Err::describe(e); });
        MainWin::timings() = MainWin::Timings{.first_entry_check = 60000};
        win = std::make_unique<MainWin>(nullptr, false, &no_files);
        win->command_line_override = QStringList{QStringLiteral("velmora")};
        win->resize(1100, 720);
        win->show();
        win->turn_welcome_screen_off();
        CloudAppManagerFactory::create_singleton(win.get());
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = 0.05;
    }
    void cleanupTestCase()
    {
        // Destroyed here and not with the object: members are destroyed in reverse order, so the
        // lists declared after the window would otherwise go before it.
        win.reset();
        // No event loop runs after this point, so objects waiting on deleteLater are deleted now,
        // while the application object still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void save_again_after_a_rename();
    void cell_click_opens_no_menu();
};

// The driver's dialog count tells the two saves apart. It reaches 2 after the first rename and its
// save, and 3 after the second rename, whose save adds none.
void TstSheetPaneSaveKeys::save_again_after_a_rename()
{
    ModalBoxDriver boxes;
    const QString csv = dir.filePath(QStringLiteral("sales.csv"));
    {
        // The inner scope closes the file, which flushes the rows to disk before the window is
        // told to open it.
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units,price\nNorth,3,1.5\nSouth,5,2.25\nEast,7,0.5\n");
    }
    runtime_snapshot_glbl().signals->on_open_sheet_pane(csv);
    std::shared_ptr<WSTab> tab;
    QTRY_VERIFY2_WITH_TIMEOUT((tab = current()) != nullptr, qPrintable(errors.join(QLatin1Char('\n'))), velmora_test::wait_ms());
    QVERIFY(settle(tab));
    // A rename, then Ctrl+S: the save dialog for a worksheet never saved.
    boxes.push_dialog(DialogAction::text(QStringLiteral("qty")));
    QVERIFY(click_header(*tab, 1));
    QVERIFY(trigger(*tab, QStringLiteral("rename_column")));
    QVERIFY(settle(tab));
    const QString path = dir.filePath(QStringLiteral("q3") + velmoracore::CoreDef::APP_FILE_TYPE);
    // The path is captured by value, as the answer runs later, when the dialog opens. The tab
    // takes its name from this file: q3.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::SaveDialog"), [=](QDialog *d) {
        static_cast<SaveDialog *>(d)->ui.output_conn_edit->setText(path);
    }));
    ctrl_s_in_grid(*tab);
    QVERIFY(settle(tab));
    QCOMPARE(boxes.dialog_records().size(), 2);
    QVERIFY(QFile::exists(path));
    QTRY_COMPARE(tab_text(*tab), QStringLiteral("q3"));
    // Another rename, and Ctrl+S again writes straight to the file.
    boxes.push_dialog(DialogAction::text(QStringLiteral("cost")));
    QVERIFY(click_header(*tab, 2));
    QVERIFY(trigger(*tab, QStringLiteral("rename_column")));
    QVERIFY(settle(tab));
    // The star proves there is something to save, so its disappearance below can be put down to
    // the second Ctrl+S.
    QCOMPARE(tab_text(*tab), QStringLiteral("q3 *"));
    ctrl_s_in_grid(*tab);
    QVERIFY(settle(tab));
    QCOMPARE(boxes.dialog_records().size(), 3);
    QTRY_COMPARE(tab_text(*tab), QStringLiteral("q3"));
    // Read from the file itself: the second save must have written both renames, not just changed
    // the tab's title.
    QCOMPARE(step_columns(path), (QStringList{"", "qty", "cost"}));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TstSheetPaneSaveKeys)
// A plain click on a cell, with no column selected, picks the cell and opens no menu: the
// Ctrl+S typed next saves. The cell's menu is the right button's and the menu key's.
void TstSheetPaneSaveKeys::cell_click_opens_no_menu()
{
    ModalBoxDriver boxes;
    const QString csv = dir.filePath(QStringLiteral("plain.csv"));
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units\nNorth,3\nSouth,5\n");
    }
    // The first test's tab, or null if this test runs alone. The wait below needs a tab other than
    // this one, or it would end at once on the old worksheet.
    const std::shared_ptr<WSTab> before = current();
    runtime_snapshot_glbl().signals->on_open_sheet_pane(csv);
    std::shared_ptr<WSTab> tab;
    QTRY_VERIFY2_WITH_TIMEOUT((tab = current()) != nullptr && tab != before,
                              qPrintable(errors.join(QLatin1Char('\n'))), velmora_test::wait_ms());
    QVERIFY(settle(tab));
    // Asked without the error box a command shows when nothing is picked (it would take the keys).
    QVERIFY(tab->get_selected_columns(false, false).isEmpty());
    QMenu *menu = tab->_find_action(QStringLiteral("cell_popup"))->popup_menu;
    QVERIFY(menu);
    const QString path = dir.filePath(QStringLiteral("plain_saved") + velmoracore::CoreDef::APP_FILE_TYPE);
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::SaveDialog"), [=](QDialog *d) {
        static_cast<SaveDialog *>(d)->ui.output_conn_edit->setText(path);
    }));
    ctrl_s_in_grid(*tab);
    // Looked at before the event loop runs again in settle, so a menu opened by the click would
    // still be showing.
    QVERIFY(!menu->isVisible());
    QVERIFY(settle(tab));
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(path), qPrintable(errors.join(QLatin1Char('\n'))), velmora_test::wait_ms());
    QCOMPARE(boxes.dialog_records().size(), 1);
    QTRY_COMPARE(tab_text(*tab), QStringLiteral("plain_saved"));
    // The cell clicked is the one picked.
    QCOMPARE(tab->table_cell_click_row_index, 0);
    // Matches index(0, 0), the cell ctrl_s_in_grid clicks.
    QCOMPARE(tab->table_cell_click_column_index, 0);
    // The right button and the menu key still open the cell's menu.
    QTableView *view = tab->ui->table_view;
    // A cell in another row than the one clicked before, so a row index of 1 can come only from
    // the context menu event and not from the earlier click.
    const QPoint at = view->visualRect(view->model()->index(1, 1)).center();
    for (const auto reason : {QContextMenuEvent::Mouse, QContextMenuEvent::Keyboard}) {
        QContextMenuEvent event(reason, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &event);
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(tab->table_cell_click_row_index, 1);
        // Hidden again before the next reason is tried, so that a menu left open by the mouse
        // event can't pass for one opened by the keyboard event.
        menu->hide();
        QTRY_VERIFY(!menu->isVisible());
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
}

#include "tst_sheet_pane_save_keys.moc"
