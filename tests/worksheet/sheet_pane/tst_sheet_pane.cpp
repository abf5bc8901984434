/*
 * Drives worksheet tabs of a live application window through construction, loading, replacement,
 * closing and their toolbar and menu actions, and checks what the user would see. A shared fixture
 * supplies the window, the tab manager and temporary files, and is renewed around each test
 * function and data row. Tests about loading emit the application's own signals or call the tab
 * manager, then spin the event loop until the tab is ready or deleted. Tests about construction
 * and action tables build a tab directly and take its actions out of the window again. The action
 * and preview preferences are process-wide state, so a test that changes them has to leave them in
 * a known condition.
 */
#include "sheet_pane_fixture.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/core_def.h"
#include "core/data/io/read_budget.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "core/data/step.h"
#include "worksheet/sheet_pane_jobs/busy_notification_thread.h"
#include "support/test_waits.h"
#include "support/workbook_bomb.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScopeGuard>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>

using namespace velmora;
using namespace velmora::test;
using velmoracore::ConnConfPtr;

namespace {

// Without a region argument each call makes a fresh region "r1", so two nodes never share one by
// accident. A test that compares tab->region with node->region is therefore comparing pointers to
// one particular object.
velmoracore::CloudNodePtr worker_node(velmoracore::CloudRegionPtr region = nullptr)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->instance_id = QStringLiteral("i-1");
    n->name = QStringLiteral("worker");
    n->region = region ? region : std::make_shared<velmoracore::CloudRegion>(QStringLiteral("r1"));
    return n;
}

// Carries nothing but the S3 type, which is enough for tests that look only at how a tab treats a
// source that is neither a local file nor in memory. No test here loads from it.
ConnConfPtr s3_conf()
{
    return std::make_shared<velmoracore::ConnConf>(velmoracore::VMRConn::S3);
}

} // namespace

// The fixture is a member because Qt Test runs the slots on one object, so the window state would
// otherwise carry over from one test to the next.
class TstSheetPane : public QObject {
    Q_OBJECT
    SheetFixture fx;

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    // Qt Test calls init before and cleanup after each test function, and once per data row where
    // there is a data table. A failed check only returns from the test function, so cleanup still
    // runs after it.
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void construction_data();
    void construction();
    void open_and_load_through_tab_manager();
    void in_memory_display_keeps_its_log();
    void failed_loads_data();
    void failed_loads();
    void failed_replacement_keeps_old_tab();
    void initial_step_run_keeps_tab_busy();
    void tab_closed_while_loading();
    void busy_notice_and_progress_bar();
    void action_table_data();
    void action_table();
    void worker_entries_data();
    void worker_entries();
    void drill_downs_and_readiness();
    void hand_offs();
};

// The source number selects a case in the switch of construction(). An empty error means that the
// tab must be created; otherwise it is the exact assertion message, and the last two columns are
// not looked at.
void TstSheetPane::construction_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<bool>("with_node");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("local_region");
    QTest::addColumn<bool>("saves_to_source");
    QTest::newRow("local csv") << 0 << false << "" << true << false;
    // A worker given alongside a local file is kept as the tab's node, yet the tab's region stays
    // local. Compare the worker worksheet file below, where the region comes from the node.
    QTest::newRow("local csv with worker") << 0 << true << "" << true << false;
    QTest::newRow("in memory") << 1 << false << "" << true << false;
    QTest::newRow("local worksheet file") << 2 << false << "" << true << true;
    QTest::newRow("worker worksheet file") << 3 << true << "" << false << true;
    QTest::newRow("s3 with worker") << 4 << true << "" << false << false;
    QTest::newRow("s3 without worker")
        << 4 << false
        << "Cloud Worker is mandatory while creating a WSTab if ConnConf is not LocalFileConnConf or InMemoryConnConf"
        << false << false;
    // Source 5 has no case of its own in the switch, so the connection stays null.
    QTest::newRow("no source") << 5 << false << "ConnConf is mandatory while creating a WSTab" << false << false;
}

void TstSheetPane::construction()
{
    QFETCH(int, source);
    QFETCH(bool, with_node);
    QFETCH(QString, error);
    QFETCH(bool, local_region);
    QFETCH(bool, saves_to_source);
    ConnConfPtr conf;
    switch (source) {
    case 0: conf = std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/data/a.csv")); break;
    case 1: conf = velmoracore::InMemoryConnConf::create(QStringLiteral("u1"), velmoracore::DataFrame()); break;
    case 2: conf = std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/data/a") + velmoracore::CoreDef::APP_FILE_TYPE); break;
    case 3: conf = std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("/w/a") + velmoracore::CoreDef::APP_FILE_TYPE); break;
    case 4: conf = s3_conf(); break;
    default: break;
    }
    const auto node = with_node ? worker_node() : nullptr;
    // Taken before the constructor runs, so that a refused construction can be shown to have left
    // no stray button or menu in the window.
    const auto bar_before = fx.toolbar_snapshot();
    const auto menu_before = fx.menubar_snapshot();
    std::shared_ptr<WSTab> tab;
    QString got;
    try {
        tab = make_tab<WSTab>(7, QStringLiteral("Sheet"), conf, node);
    } catch (const velmoracore::AssertionError &e) {
        got = e.message();
    }
    // Compared on both paths: in a row that should succeed, an unexpected assertion shows up here
    // with its message, before the null tab is used.
    QCOMPARE(got, error);
    if (!error.isEmpty()) {
        QVERIFY(!tab);
        QCOMPARE(fx.toolbar_snapshot(), bar_before);
        QCOMPARE(fx.menubar_snapshot(), menu_before);
        return;
    }
    QCOMPARE(tab->state(), TabState::UNKNOWN);
    QCOMPARE(tab->node, node);
    QCOMPARE(tab->wsm()->node, node);
    QCOMPARE(bool(dynamic_cast<velmoracore::LocalRegion *>(tab->region.get())), local_region);
    // The node is non-null at this point: the rows with a non-local region and no worker expect an
    // error and have returned above.
    if (!local_region)
        QCOMPARE(tab->region, node->region);
    // Two checks are needed. The first tells whether saving goes to the very object the tab was
    // opened from; the second makes sure that otherwise there is no save target at all, rather
    // than some different one.
    QCOMPARE(tab->save_conn_conf == conf, saves_to_source);
    QCOMPARE(tab->save_conn_conf != nullptr, saves_to_source);
    QVERIFY(!tab->initial_steps && !tab->replacing_current_tab_id && !tab->replicate);
    QCOMPARE(tab->last_displayed_row, -1);
    QVERIFY(!tab->grid_feed && !tab->keep_heart_beat_on && !tab->sampling_settings());
    QCOMPARE(tab->wsm()->tab_name(), QStringLiteral("Sheet"));
    // The tab was built without the tab manager, so its actions are removed from the shared window
    // by hand.
    tab->remove_actions();
}

// Follows one CSV from the open signal to a filled grid and then to a closed tab. The checks on
// the loading state come before the first wait, so this function has not yet gone back to the
// event loop where a completion could be delivered.
void TstSheetPane::open_and_load_through_tab_manager()
{
    const QString path = fx.csv();
    // Created ahead of the signal so that a message box raised at any time during the load is
    // counted; the count must still be zero at the end.
    ModalBoxDriver boxes;
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    auto tab = fx.last_ws_tab();
    QVERIFY(tab);
    // Loading: everything disabled but the two that stay usable.
    QCOMPARE(tab->state(), TabState::PROCESSING);
    QVERIFY(tab->_loading);
    QCOMPARE(enabled_actions(*tab), (QStringList{WSTab::ACTIVITY, WSTab::CLOUD_WORKER_CONFIG}));
    QVERIFY(!tab->ui->action_filter_hist_show_low->isEnabled());
    QVERIFY(!tab->ready());
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!tab->_loading);
    // Qt reads a hidden action as disabled: the drop-down children count through their entries.
    QCOMPARE(disabled_actions(*tab), QStringList());
    // The histogram's filter entries show with it (Qt reads them disabled while hidden).
    tab->ui->display_mini_hist();
    QVERIFY(tab->ui->action_filter_hist_show_high->isEnabled());
    QVERIFY(tab->grid_feed);
    QCOMPARE(tab->ui->table_view->model(), tab->grid_feed.get());
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(tab->grid_feed->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("price"));
    QVERIFY(!tab->ui->table_view->isHidden());
    QVERIFY(tab->ui->tab_is_busy_label->isHidden());
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab->tab_widget)), QStringLiteral("sales"));
    QVERIFY(fx.errors.isEmpty());

    // Closing it leaves a placeholder and clean menus.
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    // The entry stays in the list as a deleted one instead of being erased. The local shared
    // pointer keeps the tab object alive, which is why its actions can still be looked up on the
    // next line.
    QCOMPARE(fx.tm->tab_list.last()->kind(), TabKind::DELETED);
    QVERIFY(!fx.win->toolbar->actions().contains(tab->_find_action(QStringLiteral("analyze"))->toolbar_action));
}

void TstSheetPane::in_memory_display_keeps_its_log()
{
    // Two columns of two values each, so the grid must show two rows once the frame has gone
    // through the same asynchronous load as a file.
    auto df = std::make_shared<velmoracore::DataFrame>(velmoracore::DataFrame::from_columns(
        {"k", "v"}, {velmoracore::Column::from_qstrings({"a", "b"}), velmoracore::Column::from_double({1.5, 2.5})}));
    runtime_snapshot_glbl().signals->on_display_in_memory_conn(df, QStringLiteral("Pasted"),
                                                               QStringLiteral("Pasted from the clipboard"));
    auto tab = fx.last_ws_tab();
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QCOMPARE(tab->grid_feed->rowCount(), 2);
    // The entry written while the data loaded is still in the log.
    const auto entries = tab->wsm()->ws.activity_log.entries();
    // Searches the whole log because the load may add entries of its own; neither the position nor
    // the number of entries matters.
    QVERIFY(std::any_of(entries.begin(), entries.end(),
                        [](const auto &a) { return a.text == QStringLiteral("Pasted from the clipboard"); }));
    QCOMPARE(fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab->tab_widget)), QStringLiteral("Pasted"));
}

// The content "bomb" is a marker, not file text: failed_loads() then has a workbook generated
// instead. The reason is only a fragment that must occur in the message shown.
void TstSheetPane::failed_loads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("free_memory"); // scripted; 0: the machine's
    QTest::newRow("missing file") << "gone.csv" << QByteArray() << "gone.csv" << qint64(0);
    // The third line has four fields under a two-column header, and the last line opens a quote
    // that is never closed.
    QTest::newRow("damaged file") << "bad.csv" << QByteArray("a,b\n1,2\n3,4,5,6\n\"unterminated\n") << "bad.csv"
                                  << qint64(0);
    // The explicit length is needed because the text contains zero bytes, at which a plain C
    // string would end. UTF-16 takes two bytes per unit, so nine bytes make four units and leave
    // one byte over.
    QTest::newRow("odd UTF-16") << "odd16.csv" << QByteArray("\xff\xfe" "a\x00,\x00b\x00\n", 9)
                                << "it holds an odd byte at the end of the text" << qint64(0);
    QTest::newRow("xlsx bomb") << "bomb.xlsx" << QByteArray("bomb") << "inflates to more than" << qint64(0);
    // One cell of 4 << 20 = 4,194,304 digits is read while the scripted free memory is 1 << 20 =
    // 1,048,576 bytes, so the text alone is four times what is reported as available.
    QTest::newRow("past memory") << "wide.csv" << "a,b\n" + QByteArray(4 << 20, '1') + ",2\n" << "MB" << qint64(1 << 20);
}

// A load the readers refuse says why in a box, and the window shows again the tab the user
// opened it from, not the worksheet beside the refused one.
void TstSheetPane::failed_loads()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QFETCH(qint64, free_memory);
    QString path = fx.dir.filePath(name);
    // The marker has to be tested first, since it is also non-empty and would otherwise be written
    // out as a four-byte file. With empty content nothing is written and the path points at no
    // file.
    if (content == "bomb") {
        QVERIFY(velmoratest::write_workbook_bomb(path, fx.dir.filePath(QStringLiteral("book.xlsx"))));
    } else if (!content.isEmpty()) {
        path = fx.write(name, content);
    }
    auto first = fx.open_ready(fx.csv(QStringLiteral("first.csv")));
    auto second = fx.open_ready(fx.csv(QStringLiteral("second.csv")));
    QVERIFY(first && second);
    // Makes the tab the user came from differ from the most recently opened one, so the check on
    // the current widget at the end can tell the two apart.
    fx.win->tab_holder->setCurrentWidget(first->tab_widget);
    // Set only after the two good files have loaded, so the scripted limit applies to the refused
    // load and not to them.
    if (free_memory)
        velmoracore::set_free_memory_source([free_memory] { return free_memory; });
    // A guard rather than a plain call at the end, because a failing check returns early and the
    // scripted value would then stay in force for the following tests.
    auto machine_free = qScopeGuard([] { velmoracore::set_free_memory_source({}); });
    ModalBoxDriver boxes;
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    auto tab = fx.last_ws_tab();
    QVERIFY(tab && tab != second);
    QVERIFY(fx.win->tab_holder->indexOf(tab->tab_widget) >= 0);
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.contains(QStringLiteral("Load failed")));
    QVERIFY2(boxes.last().text.contains(reason), qPrintable(boxes.last().text));
    // Told why, the user is left with no empty tab whose commands are greyed out.
    QTRY_VERIFY_WITH_TIMEOUT(tab->state() == TabState::DELETED, velmora_test::wait_ms());
    QCOMPARE(fx.win->tab_holder->indexOf(tab->tab_widget), -1);
    QVERIFY(!tab->grid_feed);
    QVERIFY(!tab->keep_heart_beat_on);
    QCOMPARE(fx.win->tab_holder->currentWidget(), first->tab_widget.data());
    // Gives a second, late message box time to appear; the failure must be reported exactly once.
    QTest::qWait(100);
    QCOMPARE(boxes.count(), 1);
}

// A replacement opens a new tab next to the old one, and the old one goes only when the new load
// succeeds. Here the file does not exist, so the new tab is removed after one message and the old
// one stays ready.
void TstSheetPane::failed_replacement_keeps_old_tab()
{
    auto old_tab = fx.open_ready(fx.csv());
    QVERIFY(old_tab && old_tab->ready());
    ModalBoxDriver boxes;
    const auto missing = SheetSources::local_file_conn_conf(fx.dir.filePath(QStringLiteral("nope.csv")));
    fx.tm->_on_replace_sheet_pane(old_tab->tab_id, nullptr, missing, nullptr, nullptr, nullptr, false);
    auto new_tab = fx.last_ws_tab();
    QVERIFY(new_tab && new_tab != old_tab);
    QTRY_VERIFY_WITH_TIMEOUT(new_tab->state() == TabState::DELETED, velmora_test::wait_ms());
    QCOMPARE(fx.win->tab_holder->indexOf(new_tab->tab_widget), -1);
    QVERIFY(fx.win->tab_holder->indexOf(old_tab->tab_widget) >= 0);
    QCOMPARE(old_tab->state(), TabState::READY);
    QCOMPARE(boxes.count(), 1);
}

// Replaces a tab with one on the same source plus a list of steps to replay. Loading and replaying
// must look like a single busy period: if the commands came on between the two, the user could act
// on data that is not sorted yet.
void TstSheetPane::initial_step_run_keeps_tab_busy()
{
    auto old_tab = fx.open_ready(fx.csv());
    QVERIFY(old_tab);
    // One descending sort on "units", handed over as the steps to replay after the load.
    auto steps = std::make_shared<velmoracore::StepList>();
    steps->append(velmoracore::Step(velmoracore::StepType::SORT,
                                    {{velmoracore::StepParam::COLUMN_LIST, QVariantList{QStringLiteral("units")}},
                                     {velmoracore::StepParam::ASCENDING_LIST, QVariantList{false}}}));
    fx.tm->_on_replace_sheet_pane(old_tab->tab_id, nullptr, old_tab->conn_conf, nullptr, nullptr, steps, false);
    auto tab = fx.last_ws_tab();
    QVERIFY(tab != old_tab);
    // The first time the commands come back on, the replayed sort is already shown.
    QAction *graph = tab->_find_action(QStringLiteral("graph"))->popup_action;
    QStringList seen;
    // Polling could miss a short moment of being enabled, so the action's changed signal is
    // watched instead. Only the first time it is enabled is recorded, as two entries: a header
    // text and the tab's state. The lambda refers to local variables, hence the disconnect before
    // they go out of scope.
    const auto watch = QObject::connect(graph, &QAction::changed, graph, [&]() {
        if (graph->isEnabled() && seen.isEmpty())
            seen << tab->grid_feed->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString()
                 << QString::number(int(tab->state()));
    });
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, velmora_test::wait_ms());
    QObject::disconnect(watch);
    // value() gives an empty string when the action was never enabled, so the comparison fails
    // cleanly instead of indexing past the end.
    QCOMPARE(seen.value(1), QString::number(int(TabState::READY)));
    QCOMPARE(tab->grid_feed->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("\u2191units"));
    // With the largest number of units first, the top row must hold 7, which shows that the data
    // was reordered and not just the header marked.
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("7"));
    QVERIFY(!tab->initial_steps);
    // The successful replacement took the old tab's place and name.
    QTRY_COMPARE(old_tab->state(), TabState::DELETED);
    QCOMPARE(tab->tab_name(), QStringLiteral("sales"));
}

// Closes a tab while its load is still running. The shared pointer held here keeps the tab object
// in existence, so its fields can be read after the close.
void TstSheetPane::tab_closed_while_loading()
{
    ModalBoxDriver boxes;
    runtime_snapshot_glbl().signals->on_open_sheet_pane(fx.csv());
    auto tab = fx.last_ws_tab();
    QVERIFY(tab && tab->_loading);
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    QCOMPARE(tab->state(), TabState::DELETED);
    // Runs the event loop long enough for a pending completion to be delivered if anything still
    // forwarded it to the tab.
    QTest::qWait(300);
    // The load's completion never reached the closed tab.
    QVERIFY(tab->_loading);
    QVERIFY(!tab->grid_feed);
    QVERIFY(tab->wsm()->ws.df.empty());
    QCOMPARE(boxes.count(), 0);
}

// The check method is called directly with a notification object, so the outcome depends on the
// tab's state and not on timing.
void TstSheetPane::busy_notice_and_progress_bar()
{
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    BusyNotificationThread busy(fx.win.get(), QStringLiteral("Loading sales.csv"));
    // Ready, or busy with other work after the load: no notice.
    tab->_busy_notification_check(&busy);
    QVERIFY(tab->ui->tab_is_busy_label->isHidden());
    // Not ready while _loading is false stands for work after the load, such as running a step:
    // the grid already has content and must not be covered.
    tab->set_ready(false);
    tab->_busy_notification_check(&busy);
    QVERIFY(tab->ui->tab_is_busy_label->isHidden());
    // While the load runs: the notice takes the grid's place.
    tab->_loading = true;
    tab->_busy_notification_check(&busy);
    QVERIFY(!tab->ui->tab_is_busy_label->isHidden());
    QCOMPARE(tab->ui->tab_is_busy_label->text(), QStringLiteral("Loading sales.csv"));
    QVERIFY(tab->ui->table_view->isHidden());
    tab->hide_tab_is_busy_msg();
    QVERIFY(tab->ui->tab_is_busy_label->isHidden());
    QVERIFY(tab->ui->tab_is_busy_label->text().isEmpty());
    QVERIFY(!tab->ui->table_view->isHidden());
    tab->_loading = false;
    tab->set_ready(true);

    QProgressBar *bar = tab->ui->progress_bar;
    // QProgressBar replaces %p in its format with the percentage, so this text would not survive
    // being used as a format unchanged. The comparison that follows drops zero-width spaces
    // (U+200B), so the shown text may contain them.
    tab->update_progress_bar(40, QStringLiteral("Building 50% done, %p kept"));
    QCOMPARE(bar->value(), 40);
    // The worker's text as sent, placeholders included.
    QCOMPARE(bar->text().remove(QChar(0x200B)), QStringLiteral("Building 50% done, %p kept"));
    const QString format = bar->format();
    // Sending the same text again must give the same format, so whatever protects the placeholders
    // does not pile up with repeated updates.
    tab->update_progress_bar(40, QStringLiteral("Building 50% done, %p kept"));
    QCOMPARE(bar->format(), format);
    // An update alone does not bring the bar into view; drill_downs_and_readiness() shows it
    // appearing when a tab with a model build gains focus.
    QVERIFY(bar->isHidden());
}

// Preview features add the Snippets button and one entry to each of the three counted menus: 21
// against 20, 23 against 22 and 6 against 5.
void TstSheetPane::action_table_data()
{
    QTest::addColumn<bool>("preview");
    QTest::addColumn<QStringList>("top_level");
    QTest::addColumn<int>("prepare_dropdown");
    QTest::addColumn<int>("prepare_menu");
    QTest::addColumn<int>("advanced_menu");
    const QStringList tail{"Code", "Query", "GPT", "Model", "Predict", "Steps", "Activity", "Worker", "Deploy"};
    QTest::newRow("preview on") << true << (QStringList{"Analyze", "Prepare", "Snippets"} + tail) << 21 << 23 << 6;
    QTest::newRow("preview off") << false << (QStringList{"Analyze", "Prepare"} + tail) << 20 << 22 << 5;
}

void TstSheetPane::action_table()
{
    QFETCH(bool, preview);
    QFETCH(QStringList, top_level);
    QFETCH(int, prepare_dropdown);
    QFETCH(int, prepare_menu);
    QFETCH(int, advanced_menu);
    preferences_store_glbl().preview__view_preview_features(preview);
    auto tab = make_tab<WSTab>(9, QStringLiteral("T"), SheetSources::local_file_conn_conf(QStringLiteral("/x.csv")));
    preferences_store_glbl().preview__view_preview_features(!preview); // read once, at creation
    QCOMPARE(int(tab->tab_action_list.size()), preview ? 70 : 68);
    tab->on_reset_toolbar_actions();
    QStringList buttons;
    // Walks the toolbar in its own order, so the list also checks the sequence of the buttons.
    // Matching against the tab's records leaves out the buttons that belong to the window.
    for (QAction *a : fx.win->toolbar->actions())
        for (const auto &r : tab->tab_action_list)
            if (r->toolbar_action == a && a->isVisible())
                buttons << a->text();
    QCOMPARE(buttons, top_level);

    // The toolbar button's drop-down and the menu bar's menu are separate objects with different
    // contents: the steps drop-down has 3 entries, while the menu under "steps_main" has 5.
    auto dropdown = [&](const QString &name) { return tab->_find_action(name)->toolbar_action->menu()->actions().size(); };
    auto menu = [&](const QString &name) { return tab->_find_action(name)->main_menu->actions().size(); };
    QCOMPARE(dropdown("analyze"), 6);
    QCOMPARE(dropdown("data_prep"), prepare_dropdown);
    QCOMPARE(dropdown("steps"), 3);
    QCOMPARE(dropdown(WSTab::ACTIVITY), 4);
    QCOMPARE(dropdown(WSTab::CLOUD_WORKER_CONFIG), 9);
    QCOMPARE(menu("analyze"), 6);
    QCOMPARE(menu("data_prep"), prepare_menu);
    QCOMPARE(menu("advanced_main"), advanced_menu);
    QCOMPARE(menu("steps_main"), 5);
    QCOMPARE(menu(WSTab::ACTIVITY + "_main"), 5);
    QCOMPARE(menu(WSTab::CLOUD_WORKER_CONFIG + "_main"), 10);
    QCOMPARE(tab->_find_action("steps_main")->main_menu->actions().last()->text(), QStringLiteral("Deploy"));
    QCOMPARE(tab->_find_action("cell_popup")->popup_menu->actions().size(), 8);
    QStringList bar_menus;
    for (QAction *a : fx.win->menubar->actions())
        if (a->isVisible() && a->menu() && !a->text().isEmpty())
            bar_menus << a->text();
    // Joining the titles makes this a check on order and adjacency, while other menus may stand
    // before or after the group.
    QVERIFY(bar_menus.join(',').contains(QStringLiteral("Analyze,Prepare,Advanced,Steps,Activity,Worker")));

    // The twelve menu shortcuts, and the Prepare button's own key.
    const QList<QPair<QString, QString>> keys{{"sort_asc", "Ctrl+Down"},  {"sort_desc", "Ctrl+Up"},
                                              {"filter_column", "Ctrl+F"}, {"move_left_column", "Ctrl+Left"},
                                              {"move_right_column", "Ctrl+Right"}, {"rename_column", "Ctrl+R"},
                                              {"model", "Ctrl+M"},         {"predict", "Ctrl+P"},
                                              {"undo", "Ctrl+Z"},          {"redo", "Ctrl+Y"},
                                              {WSTab::ACTIVITY, "Ctrl+A"}, {"refresh_from_cloud", "F5"}};
    for (const auto &[name, key] : keys)
        QCOMPARE(tab->_find_action(name)->popup_action->shortcut(), QKeySequence(key));
    QCOMPARE(tab->_find_action("data_prep")->toolbar_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+D")));
    tab->remove_actions();
    // The preference store is global, so the value set for this row would otherwise be seen by
    // tabs created in later tests.
    preferences_store_glbl().preview__view_preview_features(false);
}

void TstSheetPane::worker_entries_data()
{
    QTest::addColumn<int>("kind"); // 0 local, 1 bound, 2 other original source, 3 original equals source
    QTest::addColumn<QStringList>("visible");
    const QStringList bound{"refresh_from_cloud", "replicate", "change_data_source", "change_sampling_settings",
                            "change_engine", "change_node", "view_node_details"};
    QTest::newRow("local file") << 0 << QStringList{"upload_to_cloud"};
    QTest::newRow("bound to a worker") << 1 << bound;
    QTest::newRow("original source elsewhere") << 2 << QStringList{"load_from_original"};
    // When the recorded original is the source itself there is nothing else to go back to, so the
    // tab is offered the upload entry, as a local file is.
    QTest::newRow("original equals source") << 3 << QStringList{"upload_to_cloud"};
}

void TstSheetPane::worker_entries()
{
    QFETCH(int, kind);
    QFETCH(QStringList, visible);
    ConnConfPtr conf = kind == 3 ? s3_conf() : SheetSources::local_file_conn_conf(QStringLiteral("/x.vmr"));
    // Kind 3 needs a worker here because a tab on an S3 source without one is refused by an
    // assertion, as construction() checks. The node is taken away only afterwards.
    auto tab = make_tab<WSTab>(11, QStringLiteral("T"), conf, kind == 1 || kind == 3 ? worker_node() : nullptr);
    if (kind == 3)
        tab->node = nullptr; // a worker-bound source, judged as if unbound
    // The original source is read from a LOAD step in the step list, stored as a dictionary. Kind
    // 2 records an S3 source under a local file; kind 3 records the tab's own source.
    if (kind == 2 || kind == 3) {
        const ConnConfPtr original = kind == 2 ? s3_conf() : conf;
        tab->wsm()->ws.step_list = {velmoracore::Step(
            velmoracore::StepType::LOAD, {{velmoracore::StepParam::CONN_CONF, original->to_dict()}})};
    }
    tab->on_reset_toolbar_actions();
    const QStringList nine{"upload_to_cloud", "load_from_original", "refresh_from_cloud", "replicate",
                           "change_data_source", "change_sampling_settings", "change_engine", "change_node",
                           "view_node_details"};
    QStringList shown;
    // The result follows the order of this list, so the expected lists in the data table have to
    // keep the same order.
    for (const QString &n : nine)
        if (tab->_find_action(n)->popup_action->isVisible())
            shown << n;
    QCOMPARE(shown, visible);
    tab->remove_actions();
}

void TstSheetPane::drill_downs_and_readiness()
{
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    fx.tm->_display_tab(tab.get());
    // Lists the tab's visible toolbar buttons, with each child of the given parent reduced to the
    // word "child". After duplicates are removed, a result of just "child" means that at least one
    // child is shown and no other button of the tab is; a leftover Prepare button would add
    // "data_prep".
    auto visible_children = [&](const QString &parent) {
        QStringList out;
        for (const auto &r : tab->tab_action_list)
            if (r->toolbar_action && r->toolbar_action->isVisible())
                out << (r->toolbar_parent_name == parent ? QStringLiteral("child") : r->name);
        out.removeDuplicates();
        return out;
    };
    tab->on_analyze();
    QCOMPARE(visible_children("analyze"), QStringList{"child"});
    QVERIFY(tab->back_toolbar_action->isVisible());
    QVERIFY(fx.win->action_explore->isVisible()); // Analyze keeps the window's own buttons
    tab->on_reset_toolbar_actions();
    tab->on_data_prep();
    QCOMPARE(visible_children("data_prep"), QStringList{"child"});
    QVERIFY(!fx.win->action_explore->isVisible()); // Prepare hides them
    tab->back_toolbar_action->trigger();
    QVERIFY(fx.win->action_explore->isVisible());
    QVERIFY(!tab->back_toolbar_action->isVisible());

    tab->set_ready(false);
    QCOMPARE(enabled_actions(*tab), (QStringList{WSTab::ACTIVITY, WSTab::CLOUD_WORKER_CONFIG}));
    QVERIFY(!tab->ui->action_filter_hist_show_low->isEnabled());
    QVERIFY(!tab->ui->action_filter_hist_show_high->isEnabled());
    tab->set_ready(true);
    tab->ui->display_mini_hist();
    QVERIFY(tab->ui->action_filter_hist_show_low->isEnabled());
    // Inserting twice offers one pair of filter entries.
    tab->insert_actions();
    tab->insert_actions();
    QCOMPARE(tab->ui->mini_hist_popup_menu->actions().size(), 2);

    // Others' comments mark the Activity button at the next reset.
    velmoracore::Activity other;
    other.kind = velmoracore::Activity::Kind::COMMENT;
    other.author = QStringLiteral("someone else");
    other.text = QStringLiteral("hi");
    other.time = QDateTime::currentDateTimeUtc();
    tab->wsm()->ws.activity_log.add(other);
    tab->on_reset_toolbar_actions();
    // QIcon has no equality operator, so the cache keys are compared to tell whether both are the
    // same icon.
    QCOMPARE(tab->_find_action(WSTab::ACTIVITY)->toolbar_action->icon().cacheKey(),
             icons_glbl().activity_icon_with_comment().cacheKey());

    // Back on a tab that follows a model build: Model on, progress bar shown.
    tab->set_action_enabled(QStringLiteral("model"), false);
    // The first call is the counter-check: without a model build, gaining focus must leave a
    // disabled Model command alone.
    tab->gained_focus();
    QVERIFY(!tab->_find_action(QStringLiteral("model"))->popup_action->isEnabled());
    tab->building_model = true;
    tab->gained_focus();
    QVERIFY(tab->_find_action(QStringLiteral("model"))->popup_action->isEnabled());
    QVERIFY(!tab->ui->progress_bar->isHidden());
    tab->building_model = false;
}

void TstSheetPane::hand_offs()
{
    auto tab = fx.open_ready(fx.write(QStringLiteral("ok.csv"), "a,b\n1,2\n"));
    QVERIFY(tab);
    QStringList requests;
    // Each request is written as "this:" or "other:", then the mode and the code, so
    // "this:python:" means that this tab asked for a Python pane with no code.
    runtime_snapshot_glbl().signals->connect_to_on_create_script_pane(
        tab->context(), [&](Tab *t, const QString &mode, const QString &code) {
            requests << (t == tab.get() ? QStringLiteral("this:") : QStringLiteral("other:")) + mode + ":" + code;
        });
    fx.tm->creators.script_pane = nullptr; // only the request is looked at
    tab->on_code();
    tab->on_sql();
    QCOMPARE(requests, (QStringList{"this:python:", "this:sql:"}));

    // Busy: only the box, no request.
    ModalBoxDriver boxes;
    // Two commands on a busy tab must give two boxes and leave the two earlier requests as the
    // only ones.
    tab->set_ready(false);
    tab->on_graph();
    tab->on_code();
    QCOMPARE(boxes.count(), 2);
    QCOMPARE(boxes.last().title, QStringLiteral("Busy"));
    QCOMPARE(boxes.last().text, QStringLiteral("Worksheet is busy.."));
    QCOMPARE(requests.size(), 2);
    tab->set_ready(true);

    // GPT without a Kubernetes region: the Online question, no request.
    boxes.push(ModalAction::press(QMessageBox::No));
    // The answer "No" was queued beforehand because a modal box holds up the call until it is
    // answered. The count of three includes the two busy boxes from above.
    tab->on_gpt();
    QCOMPARE(boxes.count(), 3);
    QCOMPARE(boxes.last().title, QStringLiteral("Online"));
    QCOMPARE(requests.size(), 2);
    QCOMPARE(tab->get_main_frame_actions_to_hide(), QStringList());
    QCOMPARE(tab->get_tab_name_right_click_actions().first, (QStringList{"save", "save_as", "rename"}));
    QVERIFY(!tab->get_tab_name_right_click_actions().second);
}

// Supplies main() with an application object and runs the slots. The include after it brings in
// the moc output, which a Q_OBJECT class defined in a .cpp file needs in the same translation
// unit.
QTEST_MAIN(TstSheetPane)
#include "tst_sheet_pane.moc"
