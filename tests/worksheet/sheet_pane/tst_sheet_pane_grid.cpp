// The worksheet grid on a real tab over the real engine: header events into the column
// selection, the selection across runs, the highlight band, widths, moves and show/hide,
// the selected column's statistics, the recorded cell and the copy.
#include "sheet_pane_fixture.h"
#include "support/painted_texts.h"

#include "core/base/core_def.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"

#include "app/common_visuals/vmr_floating_label.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"
#include "worksheet/sheet_pane_layout/ws_colab_widget.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepList;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// Six columns a..f; a, b, d and f numeric, c and e text.
QByteArray six_columns(int rows)
{
    // Built as text on purpose, so the reader has to find the types. For i = 5 the line is
    // "5,2,t2,2.5,u,true": b cycles through 1 to 4 and c through t0 to t2. With rows = 0 the
    // header line alone remains.
    QByteArray out = "a,b,c,d,e,f\n";
    for (int i = 0; i < rows; ++i)
        out += QByteArray::number(i) + "," + QByteArray::number(i % 4 + 1) + ",t" + QByteArray::number(i % 3) + "," +
               QByteArray::number(i * 0.5) + ",u,true\n";
    return out;
}

// "name:order" of the selected entries, in list order.
QString selection(const WSTab &tab)
{
    // An unselected entry that still carries an order is printed too. A handler that clears the
    // flag but forgets to set the order back to -1 therefore fails the comparison instead of
    // passing unseen.
    QStringList out;
    for (const auto &s : tab.wsm()->ws.col_view_stat_list)
        if (s.is_selected)
            out << s.col_name + QLatin1Char(':') + QString::number(s.select_order);
        else if (s.select_order != -1)
            out << s.col_name + QStringLiteral(":unselected-with-order");
    return out.join(QLatin1Char(' '));
}

// Holds (or lets go of) modifier keys as the application sees them.
void hold(Qt::KeyboardModifiers mods, QWidget *w)
{
    // The key events go through QTest so that QApplication::keyboardModifiers() changes as well;
    // setting the flags of the application state alone would not do that. Keys are let go of
    // solely on Qt::NoModifier: a call with fewer modifiers than before releases nothing.
    if (mods & Qt::ControlModifier)
        QTest::keyPress(w, Qt::Key_Control, mods);
    if (mods & Qt::ShiftModifier)
        QTest::keyPress(w, Qt::Key_Shift, mods);
    if (mods == Qt::NoModifier) {
        // Both releases are sent whichever key was down, so a caller need not remember what it
        // held.
        QTest::keyRelease(w, Qt::Key_Control, Qt::NoModifier);
        QTest::keyRelease(w, Qt::Key_Shift, Qt::NoModifier);
    }
}

// First and last selected row of one column. {-2, -2} means that a cell of another column is
// selected too, {-1, -1} that nothing is. Gaps between the two rows do not show here, so
// highlight_band() also compares the number of selected cells.
QPair<int, int> band_rows(QTableView *tv, int column)
{
    int lo = INT_MAX, hi = -1;
    for (const QModelIndex &i : tv->selectionModel()->selectedIndexes()) {
        if (i.column() != column)
            return {-2, -2};
        lo = std::min(lo, i.row());
        hi = std::max(hi, i.row());
    }
    // With no selected cell lo is still INT_MAX, so the empty case has to be mapped to -1 by hand;
    // hi has kept its start value of -1.
    return {hi < 0 ? -1 : lo, hi};
}

// The label may not exist yet; that reads as an empty text, the same as a label that shows
// nothing.
QString floating(const SheetFixture &fx)
{
    return fx.win->statusbar->floating_status_label ? fx.win->statusbar->floating_status_label->text() : QString();
}

} // namespace

// The test functions share one fixture: it starts once, and init() and cleanup() renew it around
// each data row. Qt Test pairs a slot with the slot of the same name plus "_data". Most tests call
// the tab's handlers directly, write the worksheet's column list by hand to set up a state, and
// then read the list, the grid and the status bar back.
class TstSheetPaneGrid : public QObject {
    Q_OBJECT
    SheetFixture fx;

    std::shared_ptr<WSTab> open(const QByteArray &content, const QString &name = QStringLiteral("six.csv"))
    {
        // A failed open gives a null tab, which the callers check with QVERIFY before using it.
        // Being ready is not enough to go on: a step run may still be under way and would replace
        // the model beneath the test.
        auto tab = fx.open_ready(fx.write(name, content));
        if (tab)
            QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
        return tab;
    }
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        // Same wait as in open(), but the result is handed back so that the caller can fail on a
        // timeout. It belongs after whatever starts a step, an undo or a redo.
        return QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
    }
    // Views of the list's entries at given places (list order = a..f).
    static void set_places(WSTab &tab, const QList<int> &places)
    {
        // Changes the stored places and nothing else. The grid follows when a command rebuilds its
        // layout or when the test calls refresh_model_view(). The list of places needs at least as
        // many numbers as the worksheet has columns.
        auto &list = tab.wsm()->ws.col_view_stat_list;
        for (qsizetype i = 0; i < list.size(); ++i)
            list[i].view_index = places[i];
    }
    static QString places(const WSTab &tab)
    {
        // Printed in list order, not in grid order: "0,3,1,2,4,5" says that b, the second entry,
        // stands at place 3.
        QStringList out;
        for (const auto &s : tab.wsm()->ws.col_view_stat_list)
            out << QString::number(s.view_index);
        return out.join(QLatin1Char(','));
    }
    static QString hidden(const WSTab &tab)
    {
        QString out;
        for (const auto &s : tab.wsm()->ws.col_view_stat_list)
            out += s.is_hidden ? QLatin1Char('h') : QLatin1Char('.');
        return out;
    }
    static void select_entries(WSTab &tab, const QString &names)
    {
        // The names come as one string of letters, which works because the columns here have
        // one-letter names. Orders follow the list and not the string: "bd" and "db" both give b:0
        // d:1. No handler runs, so the highlight and the statistics stay as they were.
        int order = 0;
        for (auto &s : tab.wsm()->ws.col_view_stat_list) {
            s.is_selected = names.contains(s.col_name);
            s.select_order = s.is_selected ? order++ : -1;
        }
        // The counter has to stand at the next free order, or a later click would hand out a
        // number that is already in use. After "bd" it is 2.
        tab.select_order_last_used = order;
    }

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup()
    {
        // Qt Test calls this after a failed test as well. A failing check returns at once and can
        // leave a modifier held, which would turn the next test's plain clicks into Ctrl or Shift
        // clicks. The keys are released before finish(), while the main window is still there to
        // receive them.
        runtime_snapshot_glbl().ctl_pressed = runtime_snapshot_glbl().shift_pressed = false;
        hold(Qt::NoModifier, fx.win.get());
        fx.finish();
    }

    void header_events_data();
    void header_events();
    void selected_columns_and_errors();
    void selection_restored_by_name();
    void highlight_band_data();
    void highlight_band();
    void widths_data();
    void widths();
    void moves_data();
    void moves();
    void show_hide_data();
    void show_hide();
    void statistics();
    void statistics_hidden_cases_data();
    void statistics_hidden_cases();
    void late_statistics_dropped();
    void cell_info();
    void quick_filter_needs_a_cell_of_the_frame();
    void header_follows_frame_data();
    void header_follows_frame();
    void narrow_headers_elide();
    void header_mouse_click_selects_data();
    void header_mouse_click_selects();
    void copy_data_frame();
    void copy_asks_above_limit();
    void copy_activity_text();
    void typed_key_reads_only_shown_cells();
    void zero_rows_data();
    void zero_rows();
    void undo_redo_layouts_data();
    void undo_redo_layouts();
};

// Each event: P<i> press, E<i> enter, K<i> click, R<i> header right click, with "^" Ctrl,
// "+" Shift held, "~" the Ctrl flag left set while no key is held.
void TstSheetPaneGrid::header_events_data()
{
    // Orders come from a counter that goes on rising when the selection is replaced, so many
    // expected values do not start at 0. The grid's columns stand in list order here, so index 0
    // is a and index 5 is f.
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("expected");
    // A press merely marks where a drag could start. The selection changes on the click or on
    // entering another section.
    QTest::newRow("press alone") << "P2" << "";
    QTest::newRow("press then click") << "P2 K2" << "c:0";
    // c took order 0, so e gets 1 although it is now the sole selected column.
    QTest::newRow("click replaces") << "P2 K2 P4 K4" << "e:1";
    QTest::newRow("ctrl adds") << "K1 ^K3" << "b:0 d:1";
    QTest::newRow("ctrl removes") << "K1 ^K3 ^K1" << "d:1";
    QTest::newRow("shift right of anchor") << "K2 +K5" << "c:0 d:1 e:2 f:3";
    // The anchor c keeps its order 0, and the columns added to its left are numbered from left to
    // right, not outwards from the anchor.
    QTest::newRow("shift left of anchor") << "K2 +K0" << "a:1 b:2 c:0";
    QTest::newRow("shift on anchor") << "K2 +K2" << "c:0";
    QTest::newRow("shift without anchor") << "+K4" << "";
    // The Ctrl click takes b out of the selection, and a column that is not selected no longer
    // serves as an anchor, so the Shift click has no range to span.
    QTest::newRow("shift with unselected anchor") << "K1 ^K1 +K4" << "";
    // With both keys held Ctrl decides: d is added alone, and c between them stays out.
    QTest::newRow("ctrl before shift") << "K1 ^+K3" << "b:0 d:1";
    // The drag from e to b drops f, which had order 0, and numbers the range from left to right
    // whatever the direction of the drag.
    QTest::newRow("drag right to left") << "^K5 P4 E1" << "b:1 c:2 d:3 e:4";
    // The range always runs from the pressed section to the one just entered. On reaching f it is
    // e and f, the columns b to d fall out again, and e is numbered anew (4 instead of 3).
    QTest::newRow("drag moves on") << "P4 E1 E5" << "e:4 f:5";
    // Letting go of the button at the end of a drag also sends a click. Taken as a plain click it
    // would cut the selection down to b.
    QTest::newRow("click after drag keeps it") << "P4 E1 K1" << "b:0 c:1 d:2 e:3";
    // A right click on a selected column must keep the whole selection, or a menu command could
    // not work on several columns.
    QTest::newRow("right click inside selection") << "K1 ^K2 ^K3 R2" << "b:0 c:1 d:2";
    QTest::newRow("right click outside selection") << "K1 ^K2 R4" << "e:2";
    // The application's own Ctrl flag can stay set when the key release goes elsewhere. The real
    // keyboard state wins, so d replaces b instead of joining it.
    QTest::newRow("stale ctrl flag") << "K1 ~K3" << "d:1";
    // An index of -1 leaves the selection alone but drops the anchor; the Shift click that follows
    // then changes nothing.
    QTest::newRow("negative click forgets anchor") << "K2 K-1 +K4" << "c:0";
    // The sheet has the indexes 0 to 5. A plain click on 9 still clears the old selection and
    // finds no entry to select.
    QTest::newRow("index without entry") << "K1 K9" << "";
}

void TstSheetPaneGrid::header_events()
{
    QFETCH(QString, events);
    QFETCH(QString, expected);
    ModalBoxDriver boxes;
    auto tab = open(six_columns(5));
    QVERIFY(tab);
    AppState &app = runtime_snapshot_glbl();
    for (const QString &ev : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QString e = ev;
        Qt::KeyboardModifiers mods;
        bool stale = false;
        // The prefixes may come in any order and number, so "^+K3" and "+^K3" mean the same.
        while (e.startsWith(QLatin1Char('^')) || e.startsWith(QLatin1Char('+')) || e.startsWith(QLatin1Char('~'))) {
            if (e[0] == QLatin1Char('^'))
                mods |= Qt::ControlModifier;
            else if (e[0] == QLatin1Char('+'))
                mods |= Qt::ShiftModifier;
            else
                stale = true;
            e.remove(0, 1);
        }
        // The application flags and Qt's modifiers are set apart from each other. That is what
        // lets "~" build the state in which the flag says Ctrl and the keyboard says nothing.
        app.ctl_pressed = stale || (mods & Qt::ControlModifier);
        app.shift_pressed = bool(mods & Qt::ShiftModifier);
        hold(mods, fx.win.get());
        // Guards the test itself: if the simulated key did not reach Qt, the handlers would be
        // tested with the wrong modifiers.
        QCOMPARE(QApplication::keyboardModifiers(), mods);
        // toInt() reads the sign too, so "K-1" passes -1 on to the handler.
        const int i = e.mid(1).toInt();
        switch (e[0].toLatin1()) {
        case 'P': tab->_on_table_section_pressed(i); break;
        case 'E': tab->_on_table_section_entered(i); break;
        case 'K': tab->_on_table_section_clicked(i); break;
        case 'R': {
            QTableView *tv = tab->ui->table_view;
            // The right click handler takes a position and not an index. The column's middle is
            // taken from the cell in row 0, which needs a sheet with at least one row.
            const QRect cell = tv->visualRect(tab->grid_feed->index(0, i));
            tab->_on_table_section_right_clicked(QPoint(cell.center().x(), 2));
            break;
        }
        default: QFAIL("unknown event");
        }
        hold(Qt::NoModifier, fx.win.get());
        // Checked after each event: a header event must not leave a cell recorded, since the cell
        // commands would then act on a cell nobody clicked.
        QCOMPARE(tab->table_cell_click_row_index, -1);
    }
    QCOMPARE(selection(*tab), expected);
    // The remembered columns are back at -1 once the events are handled, including after a press
    // with no click and after a drag.
    QCOMPARE(tab->column_clicked, -1);
    QCOMPARE(tab->column_right_clicked, -1);
    QCOMPARE(boxes.count(), 0);
    QVERIFY(fx.errors.isEmpty());
}

void TstSheetPaneGrid::selected_columns_and_errors()
{
    ModalBoxDriver boxes;
    auto tab = open(six_columns(5));
    QVERIFY(tab);
    // Picked C, A, B; B then hidden.
    auto &list = tab->wsm()->ws.col_view_stat_list;
    // The orders are c = 0, a = 1, b = 2, unlike the list order a, b, c, so an answer in list
    // order would be noticed.
    list[2].is_selected = list[0].is_selected = list[1].is_selected = true;
    list[2].select_order = 0;
    list[0].select_order = 1;
    list[1].select_order = 2;
    list[1].is_hidden = true;
    // The defaults ask for visible columns and allow an error box. b is selected but hidden, so it
    // is left out; the next call, with the second argument false, brings it back at its picked
    // place.
    QCOMPARE(tab->get_selected_columns(), (QStringList{"c", "a"}));
    QCOMPARE(tab->get_selected_columns(true, false), (QStringList{"c", "a", "b"}));
    // The saved names include the hidden b, so that a run can select it again afterwards.
    tab->save_selected_columns();
    QCOMPARE(tab->arr_prev_selected_columns_ordered, (QStringList{"c", "a", "b"}));
    // The worksheet's own list keeps its order.
    QCOMPARE(list[0].col_name, QStringLiteral("a"));
    QCOMPARE(boxes.count(), 0);

    // err decides whether a box appears at all, visible decides which of the two texts it shows.
    // The returned list is empty in the three cases.
    struct Case {
        bool err;
        bool visible;
        QString text;
    };
    for (const Case &c : {Case{true, true, "Please select visible column(s) for this step."},
                          Case{true, false, "Please select column(s) for this step."}, Case{false, true, {}}}) {
        tab->clear_selection();
        // The driver counts over its whole life, so each case compares the difference and not the
        // total.
        const int before = boxes.count();
        QCOMPARE(tab->get_selected_columns(c.err, c.visible), QStringList());
        QCOMPARE(boxes.count() - before, c.text.isEmpty() ? 0 : 1);
        if (!c.text.isEmpty())
            QCOMPARE(boxes.last().text, c.text);
    }
}

void TstSheetPaneGrid::selection_restored_by_name()
{
    ModalBoxDriver boxes;
    auto tab = open(six_columns(5));
    QVERIFY(tab);
    // Needs a real selection of two columns: a will lose its name in the run and b will keep it.
    tab->_on_table_section_clicked(0);
    runtime_snapshot_glbl().ctl_pressed = true;
    hold(Qt::ControlModifier, fx.win.get());
    tab->_on_table_section_clicked(1);
    hold(Qt::NoModifier, fx.win.get());
    QCOMPARE(selection(*tab), QStringLiteral("a:0 b:1"));
    tab->_run_step(Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, QStringLiteral("a")},
                                                  {StepParam::TO_COLUMN_NAME, QStringLiteral("z")}}));
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.df.columns().first(), QStringLiteral("z"));
    // The names a and b were stored before the run. Afterwards a is not found under its old name,
    // so z stays unselected, and b is numbered afresh from 0 instead of keeping its 1.
    QCOMPARE(selection(*tab), QStringLiteral("b:0"));
    // The stored names are used up by the restore; left in place they could select columns again
    // after a later run.
    QVERIFY(tab->arr_prev_selected_columns_ordered.isEmpty());
    // One column back: its statistics show.
    QTRY_VERIFY_WITH_TIMEOUT(tab->ui->mini_hist_action->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->last_hist_col_name, QStringLiteral("b"));
    // The grid's own selection is the band of b only.
    // The renamed column keeps its place, as the frame has it: b stays at place 1.
    QCOMPARE(tab->wsm()->ws.col_view_stat_list.at(0).view_index, 0);
    QCOMPARE(tab->wsm()->ws.col_view_stat_list.at(1).view_index, 1);
    // Five rows fit into the band completely, so it covers rows 0 to 4. band_rows() would give
    // {-2, -2} if a cell of the renamed column were still highlighted.
    QCOMPARE(band_rows(tab->ui->table_view, 1), qMakePair(0, 4));
    QVERIFY(fx.errors.isEmpty());
}

void TstSheetPaneGrid::highlight_band_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // With n rows up and down, the band around a top row t goes from max(0, t - n) to min(rows -
    // 1, t + n). Expected values are written in terms of n, so they hold when the constant
    // changes, as long as n is large enough for the offsets 5 and 10.
    const int n = AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK;
    // A top of -1 means that no scroll was reported. The band is then the first n rows, one fewer
    // than a scroll to row 0 would give.
    QTest::newRow("before any scroll") << 3 * n << -1 << 0 << n - 1;
    QTest::newRow("top") << 3 * n << n / 2 << 0 << n / 2 + n;
    QTest::newRow("middle") << 3 * n << n + 5 << 5 << 2 * n + 5;
    // 2 * n + n is exactly the row count, one past the last row, so the end has to be cut to 3 * n
    // - 1.
    QTest::newRow("bottom at row count") << 3 * n << 2 * n << n << 3 * n - 1;
    QTest::newRow("bottom past row count") << 3 * n << 2 * n + 10 << n + 10 << 3 * n - 1;
    QTest::newRow("empty grid") << 0 << -1 << -1 << -1;
}

void TstSheetPaneGrid::highlight_band()
{
    QFETCH(int, rows);
    QFETCH(int, top);
    QFETCH(int, first);
    QFETCH(int, last);
    ModalBoxDriver boxes;
    // The empty case starts from five rows and has its frame cut to none just below, so the
    // columns keep the types they were read with.
    auto tab = open(six_columns(rows ? rows : 5));
    QVERIFY(tab);
    if (rows == 0) {
        tab->wsm()->ws.df = tab->wsm()->ws.df.head(0);
        tab->_update_tab();
    }
    QTableView *tv = tab->ui->table_view;
    // A clicked cell stays selected while no column is selected.
    if (rows) {
        tv->selectionModel()->select(tab->grid_feed->index(1, 1), QItemSelectionModel::Select);
        tab->_on_table_vertical_scrolled(3);
        QCOMPARE(tv->selectionModel()->selectedIndexes().size(), 1);
        // The scroll above was recorded as the displayed row. It is taken back so that "before any
        // scroll" really starts from that state.
        tab->last_displayed_row = -1;
    }
    if (top >= 0)
        tab->_on_table_vertical_scrolled(top);
    tab->_on_table_section_clicked(3);
    if (rows == 0) {
        // With no rows the column itself is still selected; there are just no cells to highlight.
        QCOMPARE(selection(*tab), QStringLiteral("d:0"));
        QVERIFY(tv->selectionModel()->selectedIndexes().isEmpty());
        return;
    }
    QCOMPARE(band_rows(tv, 3), qMakePair(first, last));
    // Together with the first and last row this proves that the band has no gaps: last - first + 1
    // cells in one column.
    QCOMPARE(tv->selectionModel()->selectedIndexes().size(), last - first + 1);
    // Two columns, the other one far right: the same band.
    runtime_snapshot_glbl().ctl_pressed = true;
    hold(Qt::ControlModifier, fx.win.get());
    tab->_on_table_section_clicked(5);
    hold(Qt::NoModifier, fx.win.get());
    // The cells of both columns add up to twice the band. band_rows() cannot be used here, as it
    // accepts a single column.
    QCOMPARE(tv->selectionModel()->selectedIndexes().size(), 2 * (last - first + 1));
}

void TstSheetPaneGrid::widths_data()
{
    // Stored widths (-1: hidden) at places 0..5 -> widths on the grid after a restore.
    QTest::addColumn<QList<int>>("set");
    QTest::addColumn<QList<int>>("expected");
    // The limit lies between 50 and 51: 40, 50 and 20 are opened to 100, while 51 is kept as it
    // is.
    QTest::newRow("narrow ones open 100 wide") << QList<int>{40, 50, 51, 120, 100, 20}
                                               << QList<int>{100, 100, 51, 120, 100, 100};
    // Of neighbouring hidden columns the last one keeps a width of 1, so that there is something
    // left to click on; the others go to 0.
    QTest::newRow("hidden run shows one sliver") << QList<int>{80, 80, 80, -1, -1, -1}
                                                 << QList<int>{80, 80, 80, 0, 0, 1};
    // Each run has its own sliver: places 1 and 2 give 0 and 1, and the single hidden column at
    // place 4 is its own last one and gives 1.
    QTest::newRow("hidden run before a visible one") << QList<int>{80, -1, -1, 80, -1, 80}
                                                     << QList<int>{80, 0, 1, 80, 1, 80};
    QTest::newRow("all hidden") << QList<int>{-1, -1, -1, -1, -1, -1} << QList<int>{0, 0, 0, 0, 0, 1};
}

void TstSheetPaneGrid::widths()
{
    QFETCH(QList<int>, set);
    QFETCH(QList<int>, expected);
    auto tab = open(six_columns(5));
    QVERIFY(tab);
    QTableView *tv = tab->ui->table_view;
    auto &list = tab->wsm()->ws.col_view_stat_list;
    // A hidden column is marked in the list, a visible one is resized on the grid. The run has to
    // gather both sources to restore the layout.
    for (int i = 0; i < 6; ++i) {
        if (set[i] < 0)
            list[i].is_hidden = true;
        else
            tv->setColumnWidth(i, set[i]);
    }
    // Through a real run: widths stored before, restored after the new model.
    tab->_run_step(sort_step(QStringLiteral("a"), true));
    QVERIFY(settle(tab));
    QList<int> got;
    for (int i = 0; i < 6; ++i)
        got << tv->columnWidth(i);
    QCOMPARE(got, expected);
}

void TstSheetPaneGrid::moves_data()
{
    // Places of a..f, the selected names, the command -> places after.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("left");
    QTest::addColumn<QString>("after");
    // c and d go from places 2 and 3 to 1 and 2, and b, which stood before them, lands behind them
    // at 3. Moving the two in the wrong order would make them swap with each other.
    QTest::newRow("block moves left in order") << "0,1,2,3,4,5" << "cd" << true << "0,3,1,2,4,5";
    // a is already at the left edge and stays. That must not stop e, which changes places with d:
    // e gets 3 and d gets 4.
    QTest::newRow("edge run stays, other moves") << "0,1,2,3,4,5" << "ae" << true << "0,1,2,4,3,5";
    QTest::newRow("last column right stays") << "0,1,2,3,4,5" << "f" << false << "0,1,2,3,4,5";
    // Moving right has to begin with the rightmost column: b passes c first, then a follows,
    // giving a = 1, b = 2, c = 0.
    QTest::newRow("moves right past one") << "0,1,2,3,4,5" << "ab" << false << "1,2,0,3,4,5";
    // The grid shows d, e, f, a, b, c. The left neighbour of a is f at place 2 and not an entry
    // beside it in the list, so a and f swap.
    QTest::newRow("order within grid not list") << "3,4,5,0,1,2" << "a" << true << "2,4,5,0,1,3";
    QTest::newRow("nothing selected") << "0,1,2,3,4,5" << "" << true << "0,1,2,3,4,5";
}

void TstSheetPaneGrid::moves()
{
    QFETCH(QString, before);
    QFETCH(QString, selected);
    QFETCH(bool, left);
    QFETCH(QString, after);
    auto tab = open(six_columns(5));
    QVERIFY(tab);
    QList<int> p;
    for (const QString &s : before.split(QLatin1Char(',')))
        p << s.toInt();
    set_places(*tab, p);
    select_entries(*tab, selected);
    // Kept to show below that the model object survives the move. The address is compared and
    // never followed.
    const VMRTM *model = tab->grid_feed.get();
    if (left)
        tab->on_move_column_left();
    else
        tab->on_move_column_right();
    QCOMPARE(places(*tab), after);
    QCOMPARE(tab->grid_feed.get(), model); // a reset, no new model
    // The grid shows each entry at its place; the selection moved with it.
    const auto &list = tab->wsm()->ws.col_view_stat_list;
    for (const auto &s : list) {
        QCOMPARE(tab->grid_feed->headerData(s.view_index, Qt::Horizontal, Qt::DisplayRole).toString(), s.col_name);
        QCOMPARE(s.is_selected, selected.contains(s.col_name));
    }
}

void TstSheetPaneGrid::show_hide_data()
{
    // Hidden flags of a..f ("h") with places 0..5, the selected names, the answer to the
    // question (if asked) -> hidden flags after, selection after, box title or text.
    QTest::addColumn<QString>("hidden_before");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("hidden_after");
    QTest::addColumn<QString>("selected_after");
    QTest::addColumn<QString>("box");
    // The same command hides, shows or asks, depending on the selection and on the hidden columns.
    // The selection is empty afterwards in each of these rows.
    QTest::newRow("three hidden") << "......" << "bcd" << 0 << ".hhh.." << "" << "";
    // Nothing is selected and nothing is hidden, so the command has neither something to hide nor
    // something to show and says so.
    QTest::newRow("nothing to hide") << "......" << "" << 0 << "......" << "" << "Please select column(s) to hide.";
    // Nothing is selected but b and e are hidden, so the question about showing all of them comes
    // up.
    QTest::newRow("make all visible: yes") << ".h..h." << "" << int(QMessageBox::Yes) << "......" << ""
                                           << "Make all columns visible?";
    QTest::newRow("make all visible: no") << ".h..h." << "" << int(QMessageBox::No) << ".h..h." << ""
                                          << "Make all columns visible?";
    // e is the last of the run c, d, e and so the one that can be clicked. Selecting it stands for
    // the whole run and brings back all three.
    QTest::newRow("sliver reveals its run") << "..hhh." << "e" << 0 << "......" << "" << "";
    // One hidden column in the selection turns the command into showing. f is selected and
    // visible, and it stays visible instead of being hidden.
    QTest::newRow("reveal and a visible one") << ".hh..." << "cf" << 0 << "......" << "" << "";
    QTest::newRow("every column hidden") << "hhhhhh" << "f" << 0 << "......" << "" << "";
}

void TstSheetPaneGrid::show_hide()
{
    QFETCH(QString, hidden_before);
    QFETCH(QString, selected);
    QFETCH(int, answer);
    QFETCH(QString, hidden_after);
    QFETCH(QString, selected_after);
    QFETCH(QString, box);
    ModalBoxDriver boxes;
    // An answer is queued when the row has one; 0 stands for a row with no question. It is queued
    // before the command because the box blocks until it is answered.
    if (answer)
        boxes.push(ModalAction::press(QMessageBox::StandardButton(answer)));
    auto tab = open(six_columns(5));
    QVERIFY(tab);
    QTableView *tv = tab->ui->table_view;
    auto &list = tab->wsm()->ws.col_view_stat_list;
    for (int i = 0; i < 6; ++i) {
        // Six different widths, 150 to 155, so that a column coming back with its neighbour's
        // width is noticed. The list gets the same value, since a hidden column's width has to
        // come from there.
        tv->setColumnWidth(i, 150 + i);
        list[i].width = 150 + i;
        list[i].is_hidden = hidden_before[i] == QLatin1Char('h');
    }
    select_entries(*tab, selected);
    tab->on_toggle_visible_column();
    QCOMPARE(hidden(*tab), hidden_after);
    QCOMPARE(tab->get_selected_columns(false, false).join(QString()), selected_after);
    if (box.isEmpty()) {
        QCOMPARE(boxes.count(), 0);
    } else {
        QCOMPARE(boxes.count(), 1);
        QVERIFY2(boxes.last().title == box || boxes.last().text == box, qPrintable(boxes.last().text));
    }
    // After No the layout stays as it was. The hidden flags were written into the list by hand, so
    // there are no slivers on the grid to measure.
    if (answer == int(QMessageBox::No))
        return;
    // Hidden columns are slivers; shown ones come back at their stored widths.
    for (int i = 0; i < 6; ++i)
        if (!list[i].is_hidden)
            QCOMPARE(tv->columnWidth(i), 150 + i);
        else
            QVERIFY(tv->columnWidth(i) <= 1);
}

void TstSheetPaneGrid::statistics()
{
    ModalBoxDriver boxes;
    auto tab = open(six_columns(250));
    QVERIFY(tab);
    // No column is selected yet, so there is nothing to show statistics for.
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    tab->_on_table_section_clicked(1); // b: numbers
    // Uncached: hidden while the task computes.
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(tab->ui->mini_hist_action->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->col_stats_cache_list.size(), 1);
    const auto &stats = tab->col_stats_cache_list.first().stats;
    const NumberFormatUtil &f = tab->number_format_util;
    // The sum in the label is not read from the result but worked out as count times mean, and the
    // expected text is built in the same way to give the same rounding.
    const double count = stats.value("count").toDouble();
    QCOMPARE(count, 250.0);
    QCOMPARE(floating(fx), QStringLiteral(" Count: ") + f.format_number(qint64(250)) + QStringLiteral("   |   Sum: ") +
                               f.format_number(count * stats.value("mean").toDouble()) +
                               QStringLiteral("   |   Std Dev: ") + f.format_number(stats.value("std").toDouble()) +
                               QStringLiteral(" "));
    // Fixed numbers check the arithmetic apart from the task: 250 * 2.5 = 625. The count goes
    // through the integer format, the other two through the decimal one.
    tab->_display_status_bar_stats(250, 2.5, 1.5);
    QCOMPARE(floating(fx), QStringLiteral(" Count: ") + f.format_number(qint64(250)) + QStringLiteral("   |   Sum: ") +
                               f.format_number(625.0) + QStringLiteral("   |   Std Dev: ") + f.format_number(1.5) +
                               QStringLiteral(" "));
    // Another column, then b again: b comes from the cache at once, with no task.
    tab->_on_table_section_clicked(2); // c: text
    // A text column hides the histogram and adds no entry to the cache, so the size is still 1
    // further down.
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    tab->_on_table_section_clicked(1);
    QVERIFY(tab->ui->mini_hist_action->isVisible());
    QCOMPARE(tab->col_stats_cache_list.size(), 1);
    // A run empties the cache; the re-selected b is computed again.
    tab->_run_step(sort_step(QStringLiteral("a"), false));
    // Checked before settle(): the cache is emptied when the run starts, not when it ends, so old
    // numbers are never shown beside new data.
    QVERIFY(tab->col_stats_cache_list.isEmpty());
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    QVERIFY(settle(tab));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ui->mini_hist_action->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->col_stats_cache_list.size(), 1);
    QCOMPARE(tab->last_hist_col_name, QStringLiteral("b"));
    // display_col_stats without a name while two columns are selected changes nothing.
    select_entries(*tab, QStringLiteral("bd"));
    QVERIFY(!tab->display_col_stats());
    QVERIFY(tab->ui->mini_hist_action->isVisible());
    QCOMPARE(tab->last_hist_col_name, QStringLiteral("b"));
    // An uncached name hides and is still recorded.
    QVERIFY(!tab->display_col_stats(QStringLiteral("d")));
    // Nothing is cached for d, so the old histogram has to go: it would otherwise stand there as
    // if it belonged to d. The name is recorded right away.
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    QCOMPARE(tab->last_hist_col_name, QStringLiteral("d"));
    QCOMPARE(boxes.count(), 0);
    QVERIFY(fx.errors.isEmpty());
}

void TstSheetPaneGrid::statistics_hidden_cases_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("hidden");
    QTest::newRow("text column") << "c" << "";
    QTest::newRow("two columns") << "bd" << "";
    // b has a cached result from the start of the test, so this row shows that being hidden counts
    // for more than having numbers ready.
    QTest::newRow("one hidden column") << "b" << "b";
    QTest::newRow("none") << "" << "";
}

void TstSheetPaneGrid::statistics_hidden_cases()
{
    QFETCH(QString, selected);
    QFETCH(QString, hidden);
    auto tab = open(six_columns(20));
    QVERIFY(tab);
    // b is shown first, from a finished task.
    tab->_on_table_section_clicked(1);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ui->mini_hist_action->isVisible(), velmora_test::wait_ms());
    // Flags and selection are written by hand and the handler is called once afterwards, so it
    // sees the finished state and no step on the way to it.
    for (auto &s : tab->wsm()->ws.col_view_stat_list)
        s.is_hidden = hidden.contains(s.col_name);
    select_entries(*tab, selected);
    tab->_handle_column_selection();
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    QCOMPARE(floating(fx), QString());
    QCOMPARE(tab->col_stats_cache_list.size(), 1); // no task for these
    // Gives a task that was started by mistake the time and the event processing it needs to add
    // its entry, so that the second look at the cache means something.
    QTest::qWait(50);
    QCOMPARE(tab->col_stats_cache_list.size(), 1);
}

void TstSheetPaneGrid::late_statistics_dropped()
{
    auto tab = open(six_columns(20));
    QVERIFY(tab);
    tab->_on_table_section_clicked(3);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ui->mini_hist_action->isVisible(), velmora_test::wait_ms());
    // A task of the generation before a run's clearing, finished after it.
    auto *late = new ColStatsThread(fx.win.get(), tab->wsm_ptr, QStringLiteral("b"));
    // The stamp is taken before the clearing, which moves the tab to a new generation. Swapping
    // these two lines would make the task current and the test pointless.
    late->cache_generation = tab->col_stats_generation;
    tab->clear_col_stats_cache();
    late->start();
    // The task is joined and its end is reported by hand below, which fixes the order that would
    // otherwise depend on timing.
    QVERIFY(late->join());
    QVERIFY(late->success() && late->col_stats);
    tab->_on_table_section_clicked(2); // text: hidden
    // The stamps differ, so the result is neither cached nor shown: it was computed from data that
    // may have changed since.
    tab->_col_stats_thread_finished(late);
    QVERIFY(tab->col_stats_cache_list.isEmpty());
    QVERIFY(!tab->ui->mini_hist_action->isVisible());
    // The same result of the current generation is cached and shown.
    late->cache_generation = tab->col_stats_generation;
    tab->_col_stats_thread_finished(late);
    QCOMPARE(tab->col_stats_cache_list.size(), 1);
    QVERIFY(tab->ui->mini_hist_action->isVisible());
    QCOMPARE(tab->last_hist_col_name, QStringLiteral("b"));
    // Freed here and not earlier, because the handler was given the same task twice.
    delete late;
}

void TstSheetPaneGrid::cell_info()
{
    ModalBoxDriver boxes;
    auto tab = open("x,y,z\n1,,a\n2,5,b\n", QStringLiteral("cells.csv"));
    QVERIFY(tab);
    // x stays at place 0, y goes to 2 and z to 1, so list position and grid column differ for y
    // and z. The refresh that follows makes the grid take this over.
    set_places(*tab, {0, 2, 1});
    tab->refresh_model_view();
    struct Case {
        int row, col;
        QString name;
        QVariant value;
    };
    // Grid column 2 shows y (list position 1); a missing value is none.
    for (const Case &c : {Case{1, 2, "y", 5LL}, Case{0, 2, "y", QVariant()}, Case{1, 1, "z", QStringLiteral("b")},
                          Case{-1, -1, {}, QVariant()}, Case{7, 0, {}, QVariant()}}) {
        tab->table_cell_click_row_index = c.row;
        tab->table_cell_click_column_index = c.col;
        const auto [name, value] = tab->_get_selected_cell_info();
        QCOMPARE(name.value_or(QString()), c.name);
        QCOMPARE(value, c.value);
    }
    // A left click records the cell; a sort afterwards forgets it.
    tab->_on_table_cell_clicked(tab->grid_feed->index(1, 0));
    QCOMPARE(tab->_get_selected_cell_info().first.value_or(QString()), QStringLiteral("x"));
    tab->_run_step(sort_step(QStringLiteral("x"), false));
    QVERIFY(settle(tab));
    // After a sort the same row number points to other data, so the record has to go or a cell
    // command would use the wrong value.
    QCOMPARE(tab->table_cell_click_row_index, -1);
    QVERIFY(!tab->_get_selected_cell_info().first);
    // A row-header press selects the row and leaves single-item selection on.
    tab->_on_table_row_pressed(1);
    QCOMPARE(tab->ui->table_view->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(tab->ui->table_view->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(tab->ui->table_view->selectionBehavior(), QAbstractItemView::SelectItems);
    // unique values come back at once without a Cloud Worker.
    QVariantList got;
    int calls = 0;
    // The callback writes to local variables, so the answer has to come before the call returns;
    // the count of 1 right below proves that it did.
    tab->unique_value_provider(QStringLiteral("z"), 10, [&](const QVariantList &v) {
        got = v;
        ++calls;
    });
    QCOMPARE(calls, 1);
    QCOMPARE(got, (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
    QVERIFY(fx.errors.isEmpty());
}

void TstSheetPaneGrid::copy_data_frame()
{
    auto tab = open("a,b,c\n1,x,2.5\n2,y,\n", QStringLiteral("copy.csv"));
    QVERIFY(tab);
    QClipboard *cb = QGuiApplication::clipboard();
    struct Case {
        QString selected; // in picking order
        QString hidden;
        QString text;
        QString status;
    };
    // The first case copies in picking order and leaves an empty field for the missing value of c,
    // hence the leading tab in its last line. In the third the one selected column is hidden,
    // which counts as no selection: the whole sheet is copied, b included.
    const QList<Case> cases{
        {"cab", "", "c\ta\tb\n2.5\t1\tx\n\t2\ty\n", "2 rows and 3 columns copied to the clipboard"},
        {"", "", "a\tb\tc\n1\tx\t2.5\n2\ty\t\n", "2 rows copied to the clipboard"},
        {"b", "b", "a\tb\tc\n1\tx\t2.5\n2\ty\t\n", "2 rows copied to the clipboard"},
    };
    for (const Case &c : cases) {
        auto &list = tab->wsm()->ws.col_view_stat_list;
        tab->clear_selection();
        for (const QChar ch : c.selected)
            for (auto &s : list)
                if (s.col_name == QString(ch)) {
                    s.is_selected = true;
                    // The letters are walked in picking order and each takes the next number of
                    // the counter. For "cab" c comes first, although a is first in the list.
                    s.select_order = tab->select_order_last_used++;
                }
        for (auto &s : list)
            s.is_hidden = c.hidden.contains(s.col_name);
        // The second and third case expect the same text, so without clearing the clipboard the
        // third could pass on what the second left behind.
        cb->clear();
        tab->copy();
        // Some platforms hand clipboard text back with CR LF line ends.
        QCOMPARE(cb->text().replace(QStringLiteral("\r\n"), QStringLiteral("\n")), c.text);
        QCOMPARE(fx.win->statusbar->currentMessage(), c.status);
    }
    auto empty = open("a,b\n", QStringLiteral("empty.csv"));
    QVERIFY(empty);
    empty->copy();
    // A sheet without rows still puts its header on the clipboard.
    QCOMPARE(cb->text().trimmed(), QStringLiteral("a\tb"));
    QCOMPARE(fx.win->statusbar->currentMessage(), QStringLiteral("0 rows copied to the clipboard"));
}

void TstSheetPaneGrid::copy_asks_above_limit()
{
    const qint64 limit = AppDef::COPY_ROWS_ASK_IF_BIGGER;
    QByteArray big = "n\n";
    big.reserve(limit * 8);
    // Runs up to and including limit, which makes limit + 1 rows: the smallest size that brings up
    // the question.
    for (qint64 i = 0; i <= limit; ++i)
        big += QByteArray::number(i) + '\n';
    auto tab = open(big, QStringLiteral("big.csv"));
    QVERIFY(tab);
    QCOMPARE(tab->wsm()->ws.df.num_rows(), limit + 1);
    QClipboard *cb = QGuiApplication::clipboard();
    struct Case {
        int answer;
        bool ok;
        qint64 rows; // -1: nothing copied
    };
    // Cancelled, the proposed number taken over, and the number raised to all rows. The first two
    // give the same number, so ok alone decides whether anything is copied.
    for (const Case &c : {Case{int(limit), false, -1}, Case{int(limit), true, limit}, Case{int(limit + 1), true, limit + 1}}) {
        QStringList asked;
        // Takes the place of the input dialog and records its texts and range. It is set anew for
        // each case because it refers to that round's variables.
        tab->copy_row_count_asker = [&](const QString &title, const QString &label, int value, int min, int max,
                                        int step) {
            asked << title << label << QString::number(value) << QString::number(min) << QString::number(max)
                  << QString::number(step);
            return std::pair<int, bool>{c.answer, c.ok};
        };
        // A marker text and an empty status bar: after a cancel both must be found untouched.
        cb->setText(QStringLiteral("before"));
        fx.win->statusbar->clearMessage();
        tab->copy();
        // The proposed number is the limit itself, the range goes from 1 to the row count, and the
        // step is 1000.
        QCOMPARE(asked, (QStringList{"Copy Worksheet content",
                                     "Worksheet has " + QString::number(limit + 1) +
                                         " rows.\nHow many would you like to copy?",
                                     QString::number(limit), "1", QString::number(limit + 1), "1000"}));
        if (c.rows < 0) {
            QCOMPARE(cb->text(), QStringLiteral("before"));
            QCOMPARE(fx.win->statusbar->currentMessage(), QString());
            continue;
        }
        // One line end for the header and one for each copied row.
        QCOMPARE(cb->text().count(QLatin1Char('\n')), c.rows + 1);
        QCOMPARE(fx.win->statusbar->currentMessage(), QString::number(c.rows) + " rows copied to the clipboard");
    }
    // Exactly the limit: no question.
    auto at_limit = open(big.left(big.lastIndexOf('\n', big.size() - 2) + 1), QStringLiteral("limit.csv"));
    QVERIFY(at_limit);
    QCOMPARE(at_limit->wsm()->ws.df.num_rows(), limit);
    bool asked = false;
    // Would refuse the copy if it were called, so the status text below could not appear either.
    at_limit->copy_row_count_asker = [&](auto &&...) {
        asked = true;
        return std::pair<int, bool>{0, false};
    };
    at_limit->copy();
    QVERIFY(!asked);
    QCOMPARE(fx.win->statusbar->currentMessage(), QString::number(limit) + " rows copied to the clipboard");
}

void TstSheetPaneGrid::copy_activity_text()
{
    auto tab = open("a\n1\n", QStringLiteral("act.csv"));
    QVERIFY(tab);
    tab->wsm()->add_comment(QStringLiteral("first note"));
    tab->wsm()->add_comment(QStringLiteral("second note"));
    tab->on_activity(ColabTask::VIEW_ALL, true);
    WSColabWidget *pane = tab->ui->colab_widget;
    QTRY_VERIFY(pane->isVisible());
    // The bubbles are filled in after the pane opens, so their number is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(pane->widgets.size() >= 1, velmora_test::wait_ms());
    QList<QLabel *> labels;
    for (QWidget *w : pane->widgets)
        labels << w->findChild<QLabel *>(QStringLiteral("content_label"));
    QVERIFY(labels.first());
    QClipboard *cb = QGuiApplication::clipboard();
    // Selections in two bubbles: the first one in the list wins.
    for (QLabel *l : labels) {
        QVERIFY(l);
        // QLabel keeps a selection only while its text is selectable; without the flag
        // setSelection() would do nothing.
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    // The two selections differ in length, four characters against three, so the text on the
    // clipboard can tell which bubble it came from.
    labels.last()->setSelection(0, 4);
    labels.first()->setSelection(0, 3);
    const QString picked = labels.first()->selectedText();
    QVERIFY(labels.size() >= 2 && !labels.last()->selectedText().isEmpty());
    QVERIFY(!picked.isEmpty());
    tab->copy();
    QCOMPARE(cb->text(), picked);
    QCOMPARE(fx.win->statusbar->currentMessage(), QStringLiteral("Copied selected text in the Activity section.."));
    // With the pane hidden the data goes.
    tab->ui->right_section_widget->setVisible(false);
    QVERIFY(!pane->isVisible());
    tab->copy();
    QCOMPARE(cb->text().trimmed(), QStringLiteral("a\n1"));
}

void TstSheetPaneGrid::quick_filter_needs_a_cell_of_the_frame()
{
    ModalBoxDriver boxes;
    auto tab = open("x,y\n1,a\n2,b\n", QStringLiteral("cells.csv"));
    QVERIFY(tab);
    const auto steps = tab->wsm()->ws.step_list.size();
    // A row past the frame's end, or none, with a column inside it: no cell, no filter.
    for (const int row : {2, 7, -1}) {
        // Row 2 is the first one past a frame of two rows and catches a comparison that is off by
        // one; 7 lies well outside and -1 means no cell. The column is valid each time, so the row
        // alone has to stop the filter.
        tab->table_cell_click_row_index = row;
        tab->table_cell_click_column_index = 0;
        tab->_on_filter_to_show();
        QVERIFY(settle(tab));
        // The number of steps is compared as well as the rows: a filter that happened to keep both
        // rows would otherwise go unnoticed.
        QCOMPARE(tab->wsm()->ws.step_list.size(), steps);
        QCOMPARE(tab->wsm()->ws.df.num_rows(), 2);
    }
    // A cell of the frame filters on its value.
    tab->table_cell_click_row_index = 1;
    tab->table_cell_click_column_index = 1;
    tab->_on_filter_to_show();
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 1);
    QCOMPARE(tab->wsm()->ws.df.cell_text(0, 1), QStringLiteral("b"));
    QCOMPARE(boxes.count(), 0);
}

namespace {

// The header texts in the grid's visual order.
QStringList header_order(WSTab &tab)
{
    QStringList out;
    QHeaderView *h = tab.ui->table_view->horizontalHeader();
    // Goes by visual position and asks for the logical index behind it, so the result is what a
    // user reads from left to right. A hidden column gives an empty text and keeps its position in
    // the list.
    for (int v = 0; v < h->count(); ++v)
        out << tab.ui->table_view->model()->headerData(h->logicalIndex(v), Qt::Horizontal, Qt::DisplayRole).toString();
    return out;
}

} // namespace


// A header narrower than its column's name paints the name cut with "…", one wide enough paints
// it whole.
void TstSheetPaneGrid::narrow_headers_elide()
{
    QFile cars(QStringLiteral(VELMORA_TEST_DATA_DIR "/csv/cars.csv"));
    QVERIFY(cars.open(QIODevice::ReadOnly));
    auto tab = open(cars.readAll(), QStringLiteral("cars.csv"));
    QVERIFY(tab);
    QHeaderView *h = tab->ui->table_view->horizontalHeader();
    // Records the texts that are painted through it. setStyle() does not take ownership, so the
    // pointer has to live as long as the header uses the style.
    auto style = std::make_unique<velmoratest::PaintedTexts>();
    h->setStyle(style.get());
    const QStringList names = tab->wsm()->ws.df.columns();
    const int mpg = int(names.indexOf(QStringLiteral("Miles_per_Gallon")));
    const int name = int(names.indexOf(QStringLiteral("Name")));
    QVERIFY(mpg >= 0 && name >= 0);
    // Half the width of the name cannot hold it, three times the width surely can, margins
    // included. Measuring with the header's own font keeps this true on any machine.
    h->resizeSection(h->visualIndex(mpg), h->fontMetrics().horizontalAdvance(names[mpg]) / 2);
    h->resizeSection(h->visualIndex(name), h->fontMetrics().horizontalAdvance(names[name]) * 3);
    tab->ui->table_view->resize(2000, 300);
    // Paints the header at once into a picture, so the texts are recorded without waiting for a
    // paint event.
    h->grab();
    QStringList cut, whole;
    for (const QString &t : std::as_const(style->texts)) {
        if (t.startsWith(QStringLiteral("Miles")))
            cut << t;
        if (t == names[name])
            whole << t;
    }
    // The header must let go of the style before the smart pointer destroys it, and before the
    // checks below, which can return early.
    h->setStyle(nullptr);
    QVERIFY2(!cut.isEmpty(), qPrintable(style->texts.join(u'|')));
    // Each cut text has to end with the ellipsis character and be shorter than the name; a text
    // that was merely clipped would be painted in full and fail here.
    for (const QString &t : std::as_const(cut))
        QVERIFY2(t.endsWith(QChar(0x2026)) && t.size() < names[mpg].size(), qPrintable(t));
    QVERIFY(!whole.isEmpty());
}

void TstSheetPaneGrid::header_mouse_click_selects_data()
{
    QTest::addColumn<bool>("right_click_first");
    QTest::newRow("click alone") << false;
    QTest::newRow("click after a right click on another") << true;
}

// A left click on the header of "qty" with the mouse, then Ctrl+R, renames "qty", also after
// a right click had selected "id".
void TstSheetPaneGrid::header_mouse_click_selects()
{
    QFETCH(bool, right_click_first);
    ModalBoxDriver boxes;
    // The rename dialog blocks inside the key press further down, so the text to type is queued
    // beforehand.
    boxes.push_dialog(DialogAction::text(QStringLiteral("q2")));
    auto tab = open("id,qty\n1,2\n3,4\n", QStringLiteral("two.csv"));
    QVERIFY(tab);
    QTableView *tv = tab->ui->table_view;
    QTRY_VERIFY(tv->isVisible());
    QHeaderView *h = tv->horizontalHeader();
    // The middle of a header section in the coordinates of the header's viewport, away from the
    // edges where a press would start a resize.
    auto at = [h](int column) {
        return QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    };
    if (right_click_first) {
        QTest::mouseClick(h->viewport(), Qt::RightButton, Qt::NoModifier, at(0));
        // A simulated right click does not bring a context menu event with it as the window system
        // would, so it is sent by hand.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at(0), h->viewport()->mapToGlobal(at(0)));
        QApplication::sendEvent(h->viewport(), &menu);
        QCOMPARE(selection(*tab), QStringLiteral("id:0"));
        // An open popup would swallow the left click that follows.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
    }
    // A box an earlier function closed is kept for its answer; on this platform it stays the
    // active window, holding the keys, until the main window's activation has arrived.
    fx.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(fx.win.get()));
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at(1));
    QCOMPARE(tab->get_selected_columns(false, true), QStringList{QStringLiteral("qty")});
    // The shortcut is sent to the widget that has the focus, so it must exist and belong to the
    // main window, not to a closing dialog.
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == fx.win.get());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier);
    // The rename runs as a step: a busy machine may take a while.
    QTRY_COMPARE_WITH_TIMEOUT(tab->wsm()->ws.df.columns(), (QStringList{QStringLiteral("id"), QStringLiteral("q2")}), velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), 0);
}

void TstSheetPaneGrid::header_follows_frame_data()
{
    QTest::addColumn<bool>("with_data");
    QTest::newRow("file with data") << true;
    QTest::newRow("file without data") << false;
}

void TstSheetPaneGrid::header_follows_frame()
{
    QFETCH(bool, with_data);
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = open("region,units,price\nNorth,3,1.5\nSouth,5,2.25\nNorth,7,4\n", QStringLiteral("sales.csv"));
    QVERIFY(tab);
    const Step rename(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, QStringLiteral("units")},
                                                {StepParam::TO_COLUMN_NAME, QStringLiteral("qty")}});
    // Sums "qty", a name that exists after the rename, so this step depends on the one before it
    // in the list of actions.
    const Step group(StepType::GROUP_BY,
                     {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("price")}},
                      {StepParam::GROUP_BY_AGG_DICT,
                       velmoracore::make_step_table({{QStringLiteral("qty"), QStringList{QStringLiteral("sum")}}})}});
    // Each action, then the header's order against the frame's.
    const QList<std::pair<QString, std::function<void()>>> actions{
        {"rename", [&] { tab->_run_step(rename); }},
        {"undo rename", [&] { tab->on_undo(); }},
        {"redo rename", [&] { tab->on_redo(); }},
        {"group by", [&] { tab->_run_step(group); }},
        {"undo group by", [&] { tab->on_undo(); }},
    };
    for (const auto &[name, act] : actions) {
        act();
        // Settled before looking, since an undo or redo may still be replacing the model; the
        // action's name goes into the message, as they all share this line.
        QVERIFY2(settle(tab), qPrintable(name));
        QVERIFY2(header_order(*tab) == tab->wsm()->ws.df.columns(),
                 qPrintable(name + QStringLiteral(": ") + header_order(*tab).join(QLatin1Char(','))));
    }
    QCOMPARE(tab->wsm()->ws.df.columns(),
             (QStringList{QStringLiteral("region"), QStringLiteral("qty"), QStringLiteral("price")}));
    // Saved and opened again: the replayed frame and the header agree.
    const QString file = fx.dir.filePath(QStringLiteral("sales") + velmoracore::CoreDef::APP_FILE_TYPE);
    QVERIFY(tab->wsm()->save_ws_to_local_path(file, with_data).success);
    // Closed before the file is opened, so that what is checked below is the worksheet read from
    // the file and not the tab still in memory.
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    auto again = fx.open_ready(file);
    QVERIFY(again);
    QVERIFY(settle(again));
    QCOMPARE(again->wsm()->ws.df.columns(),
             (QStringList{QStringLiteral("region"), QStringLiteral("qty"), QStringLiteral("price")}));
    QCOMPARE(header_order(*again), again->wsm()->ws.df.columns());
    // Columns the user moved keep their places across a run; the renamed one keeps its own.
    again->wsm()->ws.col_view_stat_list[0].view_index = 2; // region last
    // qty is at place 0, price at 1 and region at 2. After the rename n has to stand first, where
    // qty was, and not at the end like a new column.
    again->wsm()->ws.col_view_stat_list[1].view_index = 0;
    again->wsm()->ws.col_view_stat_list[2].view_index = 1;
    again->refresh_model_view();
    again->_run_step(Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, QStringLiteral("qty")},
                                                    {StepParam::TO_COLUMN_NAME, QStringLiteral("n")}}));
    QVERIFY(settle(again));
    QCOMPARE(header_order(*again), (QStringList{QStringLiteral("n"), QStringLiteral("price"), QStringLiteral("region")}));
}

void TstSheetPaneGrid::typed_key_reads_only_shown_cells()
{
    // A large frame: a decimal column whose every shown cell goes through the float format.
    constexpr std::int64_t ROWS = 300000;
    // The added quarter gives each value a decimal part and sends it through the decimal format,
    // whose calls are counted below.
    std::vector<double> x(static_cast<std::size_t>(ROWS));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = double(i) + 0.25;
    runtime_snapshot_glbl().signals->on_display_in_memory_conn(
        std::make_shared<velmoracore::DataFrame>(
            velmoracore::DataFrame::from_columns({QStringLiteral("x")}, {velmoracore::Column::from_double(std::move(x))})),
        QStringLiteral("big"));
    auto tab = fx.last_ws_tab();
    // This tab comes from a signal and not from open(), so the loading flag is waited for here.
    QVERIFY(tab && QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()));
    fx.tm->_display_tab(tab.get());
    fx.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(fx.win.get()));
    QTableView *view = tab->ui->table_view;
    QVERIFY(view->isVisible());
    view->setFocus();
    view->setCurrentIndex(tab->grid_feed->index(0, 0));
    QCoreApplication::processEvents();

    qint64 reads = 0;
    // The original is copied first: the counter calls it, and it is put back before the local
    // variables the counter refers to go out of scope.
    const auto format = tab->grid_feed->format_float;
    tab->grid_feed->format_float = [&](double v) {
        ++reads;
        return format(v);
    };
    // In a Qt item view a typed letter starts a search through the current column, which here
    // would format up to 300000 values per key.
    for (const char *key : {"a", "1", "z"})
        QTest::keyClicks(view, QString::fromLatin1(key));
    QCoreApplication::processEvents();
    tab->grid_feed->format_float = format;
    // At most a repaint of what is shown; never the column.
    const qint64 shown = view->viewport()->height() / std::max(1, view->verticalHeader()->defaultSectionSize()) + 2;
    QVERIFY2(reads <= 3 * 2 * shown, qPrintable(QString::number(reads)));
    // The keys must not have moved the current cell either.
    QCOMPARE(view->currentIndex(), tab->grid_feed->index(0, 0));
}

void TstSheetPaneGrid::zero_rows_data()
{
    using velmoracore::Column;
    using velmoracore::DataFrame;
    QTest::addColumn<QString>("file");
    QTest::addColumn<StepList>("steps");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("icons");
    QTest::addColumn<bool>("reopened"); // saved as a worksheet file with its data and opened again
    // Writes the file while the data rows are being built and returns its path. Qt Test does this
    // before init() runs for a row, so the directory has to outlast fx.fresh().
    const auto written = [this](const QString &name, const std::function<void(const QString &)> &write) {
        const QString path = fx.dir.filePath(name);
        write(path);
        return path;
    };
    // One row fixes the three types, and head(0) then takes the row away while the columns keep
    // them.
    const DataFrame typed = DataFrame::from_columns(
        {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount")},
        {Column::from_int64({1}), Column::from_qstrings({QStringLiteral("a")}), Column::from_double({1.5})});
    const QStringList names{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount")};
    // A csv file has no types of its own and no values to derive them from here, so all three
    // columns count as text. The parquet rows below keep theirs because the format stores them
    // with the column.
    QTest::newRow("header-only csv") << fx.write(QStringLiteral("header.csv"), "id,name,amount\n") << StepList{} << names
                                     << QStringList{"txt_icon", "txt_icon", "txt_icon"} << false;
    QTest::newRow("header-only csv without a line end")
        << fx.write(QStringLiteral("header_no_eol.csv"), "id,name,amount") << StepList{} << names
        << QStringList{"txt_icon", "txt_icon", "txt_icon"} << false;
    QTest::newRow("typed parquet without rows")
        << written(QStringLiteral("empty.parquet"), [&](const QString &p) { velmoracore::write_parquet(typed.head(0), p); })
        << StepList{} << names << QStringList{"int_icon", "txt_icon", "float_icon"} << false;
    // A workbook keeps types with its cells and not with a column, so a bare header gives text
    // columns, although the frame written was typed.
    QTest::newRow("header-only workbook")
        << written(QStringLiteral("empty.xlsx"), [&](const QString &p) { velmoracore::write_xlsx(typed.head(0), p); })
        << StepList{} << names << QStringList{"txt_icon", "txt_icon", "txt_icon"} << false;
    QTest::newRow("header-only csv, reopened") << fx.write(QStringLiteral("header_again.csv"), "id,name,amount\n")
                                               << StepList{} << names << QStringList{"txt_icon", "txt_icon", "txt_icon"}
                                               << true;
    QTest::newRow("typed parquet without rows, reopened")
        << written(QStringLiteral("empty_again.parquet"), [&](const QString &p) { velmoracore::write_parquet(typed.head(0), p); })
        << StepList{} << names << QStringList{"int_icon", "txt_icon", "float_icon"} << true;
    // A worksheet with rows that a step leaves without any: the road that already worked.
    QTest::newRow("filter that keeps none")
        << fx.write(QStringLiteral("some.csv"), "id,name,amount\n1,a,1.5\n2,b,2.5\n")
        << StepList{Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] > 5")}})} << names
        << QStringList{"int_icon", "txt_icon", "float_icon"} << false;
}

// A worksheet of columns without rows shows them, takes column commands, and its steps are work
// to keep.
void TstSheetPaneGrid::zero_rows()
{
    QFETCH(QString, file);
    QFETCH(StepList, steps);
    QFETCH(QStringList, names);
    QFETCH(QStringList, icons);
    QFETCH(bool, reopened);
    // Removes autosave files of earlier rows or tests before the tab is opened, since the test
    // goes on to judge whether this tab has work to keep.
    QDir(velmoracore::CoreDef::AUTOSAVE_PATH()).removeRecursively();
    auto tab = fx.open_ready(file);
    QVERIFY(tab);
    QVERIFY(settle(tab));
    if (reopened) {
        const QString saved = fx.dir.filePath(QStringLiteral("no_rows") + velmoracore::CoreDef::APP_FILE_TYPE);
        // Saved with its data, so the column types have to survive the file without a row to
        // derive them from.
        QVERIFY(tab->wsm()->save_ws_to_local_path(saved, true).success);
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
        tab = fx.open_ready(saved);
        QVERIFY(tab);
        QVERIFY(settle(tab));
    }
    if (!steps.isEmpty()) {
        tab->_run_step_list(steps);
        QVERIFY(settle(tab));
        // That step is work already; the rename after it must mark the tab on its own.
        QFile::remove(tab->_get_autosave_path());
    }
    // The checks shared with other tests return the reason as text; an empty text means that all
    // of them passed.
    const QString failure = zero_row_failure(fx, *tab, names, icons);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(u'\n')));
}

namespace {

// The columns in their grid places, "[name]" for a hidden one: the layout a state shows.
QString layout_text(const WSTab &tab)
{
    // A copy, because sorting the worksheet's own list would change the very state that is being
    // described. The sort is stable, so entries with equal places keep their list order.
    QList<velmoracore::ColViewStat> list = tab.wsm()->ws.col_view_stat_list;
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.view_index < b.view_index; });
    QStringList out;
    for (const auto &s : list)
        out << (s.is_hidden ? QLatin1Char('[') + s.col_name + QLatin1Char(']') : s.col_name);
    return out.join(u',');
}

// What the header shows of that layout: a hidden column's section is nameless.
QString header_text(const QString &layout)
{
    // "id,units,region,[price]" becomes "id,units,region," with the comma kept at the end: the
    // hidden section has no name but still holds its position.
    QStringList out;
    for (const QString &c : layout.split(u','))
        out << (c.startsWith(u'[') ? QString() : c);
    return out.join(u',');
}

} // namespace

void TstSheetPaneGrid::undo_redo_layouts_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("reopen"); // "", "with data", "without data"
    // The three steps change the columns in different ways: the grouping brings a new set, the
    // filter keeps them, and the join adds to them.
    const Step group(StepType::GROUP_BY,
                     {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("region")}},
                      {StepParam::GROUP_BY_AGG_DICT,
                       velmoracore::make_step_table({{QStringLiteral("units"), QStringList{QStringLiteral("sum")}}})}});
    const Step filter(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[units] > 2")}});
    const auto right = std::make_shared<velmoracore::LocalFileConnConf>(
        fx.write(QStringLiteral("managers.csv"), "region,manager\nNorth,Ann\nSouth,Bo\n"));
    const Step join(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue<velmoracore::ConnConfPtr>(right)},
                                     {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                     {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                     {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                     {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}});
    // Three steps times three ways of going on give nine rows, with names such as "join, reopened
    // with data".
    for (const auto &[name, step] : {std::pair{"group by", group}, {"filter", filter}, {"join", join}})
        for (const char *reopen : {"", "with data", "without data"})
            QTest::newRow(qPrintable(QStringLiteral("%1%2%3").arg(QLatin1String(name), *reopen ? ", reopened " : "",
                                                                 QLatin1String(reopen))))
                << step << QString::fromLatin1(reopen);
}

// Each state of the steps comes back, through Undo and Redo, with the places, hidden flags and
// names its columns had when it was left, also in a worksheet saved and opened again.
void TstSheetPaneGrid::undo_redo_layouts()
{
    QFETCH(Step, step);
    QFETCH(QString, reopen);
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = open("id,region,units,price\n1,North,3,1.5\n2,South,5,2.25\n3,North,7,4\n4,East,2,1\n",
                    QStringLiteral("sales.csv"));
    QVERIFY(tab);
    // Sends a key the way a user would and waits for the step it may start. It refers to the
    // variable tab and not to a copy, so it goes on working when the worksheet is reopened in
    // another tab.
    const auto keys = [&](Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
        fx.win->activateWindow();
        if (!QTest::qWaitForWindowActive(fx.win.get()))
            return false;
        tab->ui->table_view->setFocus();
        if (!QTest::qWaitFor([&] { return QApplication::focusWidget() == tab->ui->table_view; }, velmora_test::wait_ms()))
            return false;
        QTest::keyClick(QApplication::focusWidget(), key, mods);
        return settle(tab);
    };
    // Both sides have to agree: the stored layout could be right while the grid still shows the
    // one before.
    const auto shown = [&](const QString &layout) {
        return layout_text(*tab) == layout && header_order(*tab).join(u',') == header_text(layout);
    };
    const auto what = [&] { return layout_text(*tab) + QStringLiteral(" | ") + header_order(*tab).join(u','); };

    // First state: units moved before region, price hidden.
    QVERIFY(click_header(*tab, QStringLiteral("units")) && keys(Qt::Key_Left));
    QVERIFY(click_header(*tab, QStringLiteral("price")) && trigger(*tab, QStringLiteral("toggle_visible_column")));
    const QString first = layout_text(*tab);
    QCOMPARE(first, QStringLiteral("id,units,region,[price]"));

    // Second state: the step's columns, the last one moved left and the first hidden.
    tab->_run_step(step);
    QVERIFY(settle(tab));
    QStringList visible = header_order(*tab);
    // Hidden columns appear as empty names and cannot be clicked by name, so they are dropped
    // before choosing what to move and hide.
    visible.removeAll(QString());
    QVERIFY(visible.size() >= 2);
    QVERIFY(click_header(*tab, visible.last()) && keys(Qt::Key_Left));
    // region is passed over because the third state renames it and needs it visible. Where it
    // stands first, the next visible column is hidden instead.
    QVERIFY(click_header(*tab, visible.first() == QLatin1String("region") ? visible[1] : visible.first()) &&
            trigger(*tab, QStringLiteral("toggle_visible_column")));
    const QString second = layout_text(*tab);

    // Third state: region renamed with the keys, then moved left.
    boxes.push_dialog(DialogAction::text(QStringLiteral("area")));
    QVERIFY(click_header(*tab, QStringLiteral("region")) && keys(Qt::Key_R));
    QVERIFY2(tab->wsm()->ws.df.columns().contains(QStringLiteral("area")), qPrintable(what()));
    QVERIFY(click_header(*tab, QStringLiteral("area")) && keys(Qt::Key_Left));
    const QString third = layout_text(*tab);
    // If two neighbouring states looked alike, an undo that restored nothing would still pass the
    // checks below.
    QVERIFY(first != second && second != third);

    if (!reopen.isEmpty()) {
        const QString file = fx.dir.filePath(QStringLiteral("layouts") + velmoracore::CoreDef::APP_FILE_TYPE);
        QVERIFY(tab->wsm()->save_ws_to_local_path(file, reopen == QLatin1String("with data")).success);
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
        tab = fx.open_ready(file);
        QVERIFY(tab);
        QVERIFY(settle(tab));
        // The layout must already be right on opening. The undo and redo that follow then run on
        // what the file brought along.
        QVERIFY2(shown(third), qPrintable(what()));
    }
    // The walk goes from the third state back to the first and forward again, so the second is
    // reached from both directions. Each time it must show the layout it had when it was left.
    QVERIFY(keys(Qt::Key_Z));
    QVERIFY2(shown(second), qPrintable(what()));
    QVERIFY(keys(Qt::Key_Z));
    QVERIFY2(shown(first), qPrintable(what()));
    QVERIFY(keys(Qt::Key_Y));
    QVERIFY2(shown(second), qPrintable(what()));
    QVERIFY(keys(Qt::Key_Y));
    QVERIFY2(shown(third), qPrintable(what()));
    // Undone once more, then a new step: its state starts from the layout shown.
    QVERIFY(keys(Qt::Key_Z));
    QVERIFY2(shown(second), qPrintable(what()));
    // The sort is run with the rename undone, so it follows the second state. Undoing it has to
    // lead back there and must not bring up the layout of the third.
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.step_list.size(), 3);
    QVERIFY(keys(Qt::Key_Z));
    QVERIFY2(shown(second), qPrintable(what()));
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(u'\n')));
    QCOMPARE(boxes.count(), 0);
}

// The class is declared in this source file and not in a header, so the generated moc code has to
// be included after it; without it the test slots would not link.
QTEST_MAIN(TstSheetPaneGrid)
#include "tst_sheet_pane_grid.moc"
