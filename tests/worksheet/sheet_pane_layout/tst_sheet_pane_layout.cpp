/*
 * Checks the page behind a worksheet tab: its layout, its entries on the main window's toolbar,
 * the filter menu of the small histogram, and the activity pane with its message bubbles. Tests of
 * the page build a fresh Page, drive its WSTabUI directly and read its public widgets back; the
 * bubble tests make the message widgets on their own. They share one main window, the global
 * runtime snapshot that holds the toolbar and the dark mode flag, and the global user name. A page
 * can be built only while the snapshot has a toolbar. The destruction test deletes that toolbar
 * and puts a new one in place, so later tests must reach it through the window and not through a
 * kept pointer.
 */
#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/mini_hist.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QBarSeries>
#include <QHeaderView>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

using namespace velmora;
using velmoracore::Activity;

namespace {

// Members are destroyed in reverse order, so the WSTabUI goes before the host widget it was built
// on. The callback captures this, which holds because a struct with a QWidget member can be
// neither copied nor moved.
struct Page {
    QWidget host;
    std::unique_ptr<WSTabUI> ui;
    int comments = 0;
    explicit Page(int id = 3) { ui = std::make_unique<WSTabUI>(&host, id, [this]() { ++comments; }); }
};

// An activity record with a fixed UTC time, so the date a bubble shows can be worked out by the
// test.
Activity entry(Activity::Kind kind, Activity::State state, const QString &author, const QString &text)
{
    Activity a;
    a.kind = kind;
    a.state = state;
    a.author = author;
    a.text = text;
    a.time = QDateTime(QDate(2022, 9, 29), QTime(8, 23, 27), Qt::UTC);
    return a;
}

// The object names tell the three kinds of bubble apart. The order of the list is kept, so one
// comparison checks both which bubbles are shown and in what sequence.
QStringList kinds(const QList<QWidget *> &ws)
{
    QStringList out;
    for (QWidget *w : ws)
        out << w->objectName();
    return out;
}

// The page widgets' entries on the toolbar, by the widget they carry.
int entries_of(QToolBar *bar, QWidget *widget)
{
    // Plain actions fail the cast and are skipped. A result above 1 would mean that a widget was
    // inserted again without its earlier entry being taken off.
    int n = 0;
    for (QAction *a : bar->actions())
        if (auto *wa = qobject_cast<QWidgetAction *>(a); wa && wa->defaultWidget() == widget)
            ++n;
    return n;
}

} // namespace

// QtTest runs the slots in the order they are declared, all on the one window made in
// initTestCase, so a test that changes the window or a global has to leave it usable for the next.
class TestSheetPaneLayout : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // The name found at the start, which cleanup puts back after the tests that change it.
    QString user;

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->show();
        user = velmoracore::core_conf_glbl().current_username;
    }
    // Runs after each test function and each data row, also after a failed one. A failing QCOMPARE
    // returns from the test at once, so globals reset at the end of a test body could stay
    // changed; here they are reset either way.
    void cleanup()
    {
        velmoracore::core_conf_glbl().current_username = user;
        runtime_snapshot_glbl().is_dark_mode = false;
    }

    void page_layout_data()
    {
        QTest::addColumn<int>("id");
        QTest::newRow("0") << 0;
        QTest::newRow("7") << 7;
        QTest::newRow("12") << 12;
    }
    void page_layout()
    {
        QFETCH(int, id);
        Page p(id);
        WSTabUI &ui = *p.ui;
        QCOMPARE(ui.table_view->objectName(), QStringLiteral("tableView_%1").arg(id));
        QCOMPARE(ui.tab_is_busy_label->objectName(), QStringLiteral("tab_busy_label%1").arg(id));
        // The host is not shown yet, so isVisible() would be false for every child. isHidden()
        // asks for the widget's own state and can tell a hidden widget from one that merely waits
        // for its parent.
        QVERIFY(ui.table_view->isHidden() && ui.tab_is_busy_label->isHidden() && ui.progress_bar->isHidden()
                && ui.right_section_widget->isHidden());
        QVERIFY(ui.tab_is_busy_label->text().isEmpty());
        QVERIFY(ui.toolbar_mini_hist_actions.isEmpty() && ui.toolbar_other_actions.isEmpty());
        // The main layout is installed on the host and holds just the splitter. The WSTabUI itself
        // has no layout, so code that adds widgets has to go through main_v_layout or vbox_layout.
        QCOMPARE(p.host.layout(), ui.main_v_layout);
        QCOMPARE(ui.main_v_layout->count(), 1);
        QCOMPARE(ui.main_v_layout->itemAt(0)->widget(), ui.splitter.data());
        QVERIFY(!ui.layout());
        QCOMPARE(ui.vbox_layout, ui.left_section_v_layout);
        QCOMPARE(ui.vbox_layout->spacing(), 0);
        QCOMPARE(ui.vbox_layout->contentsMargins(), QMargins(0, 0, 0, 0));
        // Above the grid, hidden: the notice of a worksheet file that holds part of its rows.
        QCOMPARE(ui.vbox_layout->count(), 5);
        QCOMPARE(ui.vbox_layout->itemAt(0)->widget(), ui.held_part_label.data());
        QCOMPARE(ui.held_part_label->objectName(), QStringLiteral("held_part_label%1").arg(id));
        QVERIFY(ui.held_part_label->isHidden() && ui.held_part_label->wordWrap());
        QCOMPARE(ui.vbox_layout->itemAt(1)->widget(), ui.table_view.data());
        QCOMPARE(ui.vbox_layout->itemAt(2)->widget(), ui.tab_is_busy_label.data());
        // Under the grid, hidden: a long step run's bar with its Cancel.
        QCOMPARE(ui.vbox_layout->itemAt(3)->widget(), ui.step_run_bar.data());
        QVERIFY(ui.step_run_bar->isHidden() && ui.step_run_cancel->text() == QStringLiteral("Cancel"));
        QCOMPARE(ui.vbox_layout->itemAt(4)->widget(), ui.progress_bar.data());
        QCOMPARE(ui.table_view->font().pointSize(), QFont().pointSize() + AppDef::TBL_VIEW_FONT_SIZE_INCREMENT);
        // The row height is derived from the grid's font size, so the two must change together or
        // rows would clip their text or waste space.
        QCOMPARE(ui.table_view->verticalHeader()->defaultSectionSize(),
                 ui.table_view_font.pointSize() + AppDef::TBL_VIEW_VERTICAL_HEADER_INCREMENT);
        QVERIFY(!ui.table_view->horizontalHeader()->sectionsMovable());
        QCOMPARE(ui.table_view->verticalScrollMode(), QAbstractItemView::ScrollPerItem);
        // A property that was never set reads as 0 through toInt(), so -1 shows that it was really
        // set.
        QCOMPARE(ui.tab_holder()->tabBar()->property("previous_index").toInt(), -1);
        QCOMPARE(ui.mini_hist_filter_action_low_op, QStringLiteral(">"));
        QCOMPARE(ui.mini_hist_filter_action_high_op, QStringLiteral("<"));
        // The split: the screen width times the factor, truncated, then the rest.
        const int w = p.host.window()->screen()->geometry().width();
        const int left = int(w * AppDef::SHEET_PANE_LEFT_SECTION_SCREEN_PERCENT);
        // A splitter reports size 0 for a hidden child, so the right section has to be shown
        // before the sizes mean anything.
        ui.right_section_widget->show();
        p.host.resize(w, 400);
        p.host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p.host));
        const QList<int> sizes = ui.splitter->sizes();
        QCOMPARE(sizes.size(), 2);
        // The two sizes leave out the splitter's handle and any margins around it, so they do not
        // add up to the full width; the 8 pixels allow for that.
        QVERIFY(qAbs(sizes[0] - left) <= 8 && qAbs(sizes[1] - (w - left)) <= 8);
        // The quick pivot frame, built and hidden.
        QCOMPARE(ui.verticalLayout->count(), 3);
        QCOMPARE(ui.quickPivotColLabel->text(), QStringLiteral("Column "));
        QCOMPARE(ui.verticalLayout->contentsMargins(), QMargins(5, 0, 10, 0));
    }

    // Building a page without a toolbar throws an InternalError, and the host is then as it was
    // before: no layout and no children left behind.
    void no_toolbar_is_refused()
    {
        AppState &s = runtime_snapshot_glbl();
        QPointer<QToolBar> keep = s.toolbar;
        s.toolbar = nullptr;
        QWidget host;
        QVERIFY_THROWS_EXCEPTION(velmoracore::InternalError, WSTabUI(&host, 1, {}));
        // Put back before the two checks below, since a failing check returns from the test and
        // would leave later tests without a toolbar.
        s.toolbar = keep;
        QVERIFY(!host.layout());
        QVERIFY(host.children().isEmpty());
    }

    // Takes the page's toolbar entries through removal, insertion, showing and hiding, then
    // repeats removal and insertion 50 times to show that nothing piles up on the bar.
    void toolbar_cycle()
    {
        Page p;
        WSTabUI &ui = *p.ui;
        QToolBar *bar = win->toolbar;
        const int before = int(bar->actions().size());
        // Showing and removing before the first insertion must leave the bar alone: there are no
        // entries of this page yet.
        ui.display_mini_hist();
        ui.remove_actions();
        QCOMPARE(int(bar->actions().size()), before);
        ui.insert_actions();
        const QList<QAction *> acts = bar->actions();
        QCOMPARE(int(acts.size()), before + 5);
        // New entries go to the end of the bar, so everything from the old count onward belongs to
        // this page. The order matters, as the spacers position the widgets between them.
        const QList<QAction *> tail = acts.mid(before);
        QList<QAction *> want{ui.toolbar_spacer_action, ui.mini_hist_action, ui.toolbar_spacer_right_most_action,
                              ui.toolbar_spacer_hist_sampling_action, ui.pivot_summary_frame_action};
        QCOMPARE(tail, want);
        // Actions are visible by default, so insertion has to hide them; a page's widgets appear
        // only once they are asked for.
        for (QAction *a : tail)
            QVERIFY(!a->isVisible());
        // This group is not the same as what is on the bar: the two filter actions in it live in
        // the popup menu. Three of its five entries are on the toolbar, and the other two toolbar
        // entries make up the five counted above.
        QCOMPARE(ui.toolbar_mini_hist_actions,
                 (QList<QAction *>{ui.toolbar_spacer_action, ui.mini_hist_action, ui.action_filter_hist_show_low,
                                   ui.action_filter_hist_show_high, ui.toolbar_spacer_right_most_action}));
        QCOMPARE(ui.toolbar_other_actions.size(), 2);
        QCOMPARE(ui.action_filter_hist_show_low->text(), QStringLiteral("Filter to show x"));
        QCOMPARE(ui.popup_menu_mini_hist->actions(),
                 (QList<QAction *>{ui.action_filter_hist_show_low, ui.action_filter_hist_show_high}));
        ui.display_mini_hist();
        QVERIFY(ui.mini_hist_action->isVisible() && ui.toolbar_spacer_action->isVisible());
        QVERIFY(!ui.pivot_summary_frame_action->isVisible() && !ui.toolbar_spacer_hist_sampling_action->isVisible());
        ui.hide_mini_hist();
        QVERIFY(!ui.mini_hist_action->isVisible());

        // The counts 3, 4 and 5 add up to the total of 12, which is read back after the cycles to
        // show that the histogram kept its data.
        ui.mini_hist->update_stats({3, 4, 5}, {0, 1, 2, 3}, 12, 0, 1, 1.5, 2, 3, 1.5, 0.8);
        MiniHist *hist = ui.mini_hist;
        QList<QPointer<QObject>> earlier;
        for (int i = 0; i < 50; ++i) {
            // The filter actions and the menu are made anew by each insertion, so the pointers of
            // every round are collected here to see later that the old ones were deleted.
            earlier << ui.action_filter_hist_show_low.data() << ui.action_filter_hist_show_high.data()
                    << ui.popup_menu_mini_hist.data();
            // The second removal is deliberate: removing twice in a row must do no harm.
            ui.remove_actions();
            ui.remove_actions();
            QCOMPARE(entries_of(bar, hist), 0);
            ui.insert_actions();
        }
        QCOMPARE(int(bar->actions().size()), before + 5);
        for (QWidget *w : {ui.toolbar_spacer.data(), (QWidget *)hist, ui.toolbar_spacer_right_most.data(),
                           ui.toolbar_spacer_hist_sampling.data(), (QWidget *)ui.pivotSummaryFrame.data()})
            QCOMPARE(entries_of(bar, w), 1);
        // Unlike the menu and its actions, the histogram widget is kept through all the cycles, so
        // its address and its data are the same as before.
        QCOMPARE(ui.mini_hist.data(), hist);
        QCOMPARE(hist->vmr_stats_chart_view->hist_val_total_count, 12);
        // A QPointer turns null when its object is destroyed. Objects that were only taken off the
        // bar and leaked would still be reachable here.
        for (const auto &o : earlier)
            QVERIFY(o.isNull());
        ui.remove_actions();
    }

    // Either owner may go first; every widget is freed exactly once (also run under the address checker).
    void destruction_order()
    {
        {
            // First order: the page goes while the toolbar lives on. It must take its histogram
            // with it and leave no entry on the bar.
            Page p;
            p.ui->insert_actions();
            QPointer<MiniHist> hist = p.ui->mini_hist.data();
            p.ui.reset();
            QVERIFY(hist.isNull());
            // hist reads as null by now, so this counts widget entries that were left on the bar
            // without a widget.
            QCOMPARE(entries_of(win->toolbar, hist), 0);
        }
        {
            Page p;
            p.ui->insert_actions();
            p.ui->display_mini_hist();
            QPointer<MiniHist> hist = p.ui->mini_hist.data();
            QPointer<QToolBar> old = win->toolbar;
            // Second order: the toolbar goes first. The histogram must survive it, because it
            // belongs to the page and would otherwise be freed a second time with the page.
            delete win->toolbar;
            QVERIFY(old.isNull());
            QVERIFY(!hist.isNull());
            // With no toolbar left, both calls must still return without touching the deleted one.
            p.ui->remove_actions();
            p.ui->insert_actions();
            p.ui.reset();
            QVERIFY(hist.isNull());
        }
        // A new toolbar for the tests that follow.
        win->toolbar = win->addToolBar(QStringLiteral("main"));
        // Both places need the new bar: the tests look at the window's pointer, while the page is
        // refused when the snapshot has none.
        runtime_snapshot_glbl().toolbar = win->toolbar;
    }

    // A chart of n bars has n + 1 edges. With more than two bars each one is a range: the first
    // and last offer a split at their inner edge, as bar 0 of 0.5 to 1.25 gives "< 1.25" and ">=
    // 1.25", while a middle bar offers its two bounds, as bar 1 gives ">= 1.25" and "< 2.5". With
    // one or two bars each stands for a single value, and the menu offers equal and not equal.
    void bar_clicks_data()
    {
        QTest::addColumn<QList<double>>("counts");
        QTest::addColumn<QList<double>>("edges");
        QTest::addColumn<int>("pos");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QList<double>>("vals");
        const QList<double> e4{0.5, 1.25, 2.5, 3.75, 5.0};
        const QList<double> c4{1, 2, 3, 4};
        QTest::newRow("range first") << c4 << e4 << 0 << QStringList{"<", ">="} << QList<double>{1.25, 1.25};
        QTest::newRow("range middle") << c4 << e4 << 1 << QStringList{">=", "<"} << QList<double>{1.25, 2.5};
        QTest::newRow("range last") << c4 << e4 << 3 << QStringList{"<", ">="} << QList<double>{3.75, 3.75};
        // For two values the outer edges are the values themselves: bar 0 means 10 and bar 1 means
        // 20, and the 15 between them is never offered. The low action keeps the lower value both
        // times, so it is "== 10" on the first bar and "!= 20" on the second.
        const QList<double> e2{10, 15, 20};
        QTest::newRow("values first") << QList<double>{2, 3} << e2 << 0 << QStringList{"==", "!="} << QList<double>{10, 10};
        QTest::newRow("values second") << QList<double>{2, 3} << e2 << 1 << QStringList{"!=", "=="} << QList<double>{20, 20};
        QTest::newRow("one value") << QList<double>{4} << QList<double>{7, 7} << 0 << QStringList{"==", "!="}
                                   << QList<double>{7, 7};
        // Four bars have positions 0 to 3, so -1 and 4 lie just outside on either side. Empty
        // lists mark a click that must change nothing.
        QTest::newRow("left of bars") << c4 << e4 << -1 << QStringList{} << QList<double>{};
        QTest::newRow("past bars") << c4 << e4 << 4 << QStringList{} << QList<double>{};
    }
    void bar_clicks()
    {
        QFETCH(QList<double>, counts);
        QFETCH(QList<double>, edges);
        QFETCH(int, pos);
        QFETCH(QStringList, ops);
        QFETCH(QList<double>, vals);
        Page p;
        WSTabUI &ui = *p.ui;
        ui.insert_actions();
        MiniHistChartView *view = ui.mini_hist->vmr_stats_chart_view;
        view->update_chart(counts, edges, 10, 1, 1);
        // More than two counts give a QBarSeries. One or two give another series type, for which
        // the cast yields null.
        QCOMPARE(qobject_cast<QBarSeries *>(view->series) != nullptr, counts.size() > 2);
        QCursor::setPos(200, 100);
        // The position is set by hand and the handler called directly, so the result does not
        // depend on where the bars are drawn.
        view->current_series_pos = pos;
        ui._on_mini_hist_vmr_click_handler();
        if (ops.isEmpty()) {
            // These are the values a new page starts with, so a click beside the bars neither sets
            // a filter nor opens the menu.
            QCOMPARE(ui.mini_hist_filter_action_low_op, QStringLiteral(">"));
            QCOMPARE(ui.mini_hist_filter_action_low_val, 0.0);
            QCOMPARE(ui.action_filter_hist_show_low->text(), QStringLiteral("Filter to show x"));
            QVERIFY(!ui.popup_menu_mini_hist->isVisible());
        } else {
            QCOMPARE(ui.mini_hist_filter_action_low_op, ops[0]);
            QCOMPARE(ui.mini_hist_filter_action_high_op, ops[1]);
            QCOMPARE(ui.mini_hist_filter_action_low_val, vals[0]);
            QCOMPARE(ui.mini_hist_filter_action_high_val, vals[1]);
            const NumberFormatUtil f;
            QCOMPARE(ui.action_filter_hist_show_low->text(), "Filter to keep " + ops[0] + " " + f.format_number(vals[0]));
            QCOMPARE(ui.action_filter_hist_show_high->text(), "Filter to keep " + ops[1] + " " + f.format_number(vals[1]));
            // The menu opens 5 pixels right of and 15 below the cursor. The cursor is read again
            // and not taken as (200, 100), since a platform may not honour setPos.
            QCOMPARE(ui.last_popup_pos, QCursor::pos() + QPoint(5, 15));
            ui.popup_menu_mini_hist->close();
        }
        ui.remove_actions();
    }

    // The number format may shorten the label, but the filter has to use the full edge. With 1.23
    // as the bound, rows between 1.23 and 1.23456 would end up on the wrong side.
    void rounding_formatter_keeps_exact_edge()
    {
        Page p;
        WSTabUI &ui = *p.ui;
        ui.insert_actions();
        MiniHistChartView *view = ui.mini_hist->vmr_stats_chart_view;
        ui.vmr_number_format_util = NumberFormatUtil(true); // two decimals
        view->update_chart({1, 2, 3}, {0.0, 1.23456, 2.5, 4.0}, 6, 1, 1);
        view->current_series_pos = 0;
        ui._on_mini_hist_vmr_click_handler();
        QCOMPARE(ui.mini_hist_filter_action_low_val, 1.23456);
        QVERIFY(ui.action_filter_hist_show_low->text().startsWith(QStringLiteral("Filter to keep < 1.23")));
        view->current_series_pos = 2; // a second click: only its choice stays
        ui._on_mini_hist_vmr_click_handler();
        QCOMPARE(ui.mini_hist_filter_action_low_op, QStringLiteral("<"));
        QCOMPARE(ui.mini_hist_filter_action_low_val, 2.5);
        QCOMPARE(ui.mini_hist_filter_action_high_val, 2.5);
        ui.popup_menu_mini_hist->close();
        ui.remove_actions();
    }

    // The log holds four entries: a system success, a comment by the current user, a comment by
    // someone else and a system error. The full list of bubbles is thus activity, outbound,
    // inbound, activity, and each filter keeps its part of it in log order.
    void activity_pane_filters_data()
    {
        QTest::addColumn<int>("task");
        QTest::addColumn<QStringList>("shown");
        const QString act = "ws_colab_activity_widget", out = "ws_colab_outbound_msg_widget", in = "ws_colab_inbound_msg_widget";
        QTest::newRow("all") << 0 << QStringList{act, out, in, act};
        QTest::newRow("comments") << 1 << QStringList{out, in};
        QTest::newRow("system") << 2 << QStringList{act, act};
        QTest::newRow("errors") << 3 << QStringList{act};
    }
    void activity_pane_filters()
    {
        QFETCH(int, task);
        QFETCH(QStringList, shown);
        const QString me = velmoracore::core_conf_glbl().current_username;
        velmoracore::WorksheetManager wsm;
        wsm.ws.activity_log.add(entry(Activity::Kind::SYSTEM, Activity::State::SUCCESS, me, "loaded"));
        wsm.ws.activity_log.add(entry(Activity::Kind::COMMENT, Activity::State::NONE, me, "mine"));
        wsm.ws.activity_log.add(entry(Activity::Kind::COMMENT, Activity::State::NONE, "other", "theirs"));
        wsm.ws.activity_log.add(entry(Activity::Kind::SYSTEM, Activity::State::ERROR, me, "failed"));
        Page p;
        WSColabWidget &pane = *p.ui->colab_widget;
        QCOMPARE(pane.task, ColabTask::VIEW_ALL);
        pane.initialize(&wsm, ColabTask(task));
        QList<QPointer<QWidget>> first;
        for (QWidget *w : pane.widgets)
            first << w;
        pane.initialize(&wsm); // keeps the filter, replaces every bubble
        QCOMPARE(kinds(pane.widgets), shown);
        // The old bubbles must be destroyed by the refresh, not just taken out of the list, or
        // they would pile up under the pane.
        for (const auto &w : first)
            QVERIFY(w.isNull());
        // The layout holds the bubbles and nothing else, so an index in the list is also the index
        // in the layout.
        QCOMPARE(pane.ui.scroll_area_vl->count(), int(shown.size()));
        for (int i = 0; i < pane.widgets.size(); ++i)
            QCOMPARE(pane.ui.scroll_area_vl->itemAt(i)->widget(), pane.widgets[i]);
    }

    void activity_pane_comments()
    {
        // Declared before the page so that it outlives the pane, which is given its address. The
        // other pane tests keep the same order.
        velmoracore::WorksheetManager wsm;
        Page p;
        WSColabWidget &pane = *p.ui->colab_widget;
        pane.ui.msg_text_edit->set_value(QStringLiteral("early"));
        pane.ui.add_msg_tool_button->click(); // never refreshed: nothing is stored
        QVERIFY(wsm.ws.activity_log.empty());
        QCOMPARE(p.comments, 0);
        pane.initialize(&wsm);
        pane.ui.msg_text_edit->clear();
        pane.ui.add_msg_tool_button->click();
        QVERIFY(wsm.ws.activity_log.empty());
        QCOMPARE(p.comments, 0);
        // Only an empty editor is turned away. Text of blanks and a line break counts as a
        // comment, and it is stored exactly as typed, without trimming.
        for (const QString &text : {QStringLiteral("  \n "), QStringLiteral("line one\nline two")}) {
            pane.ui.msg_text_edit->set_value(text);
            pane.ui.add_msg_tool_button->click();
            QCOMPARE(wsm.ws.activity_log.entries().last().text, text);
            QVERIFY(pane.ui.msg_text_edit->value().isEmpty());
        }
        QCOMPARE(p.comments, 2);
        QCOMPARE(pane.widgets.size(), 0); // shown only at the owner's refresh

        // The name of the current user decides which comments are outbound.
        pane.initialize(&wsm);
        // Which side a comment falls on is decided when its bubble is built. The same two entries
        // turn from outbound to inbound after a change of name and a refresh, with the log
        // untouched.
        QCOMPARE(kinds(pane.widgets).count(QStringLiteral("ws_colab_outbound_msg_widget")), 2);
        velmoracore::core_conf_glbl().current_username = QStringLiteral("somebody else");
        pane.initialize(&wsm);
        QCOMPARE(kinds(pane.widgets).count(QStringLiteral("ws_colab_inbound_msg_widget")), 2);
    }

    // A comment the worksheet refuses: the text stays in the editor, the tab is not told of a
    // new comment, and one error box carries the reason; the next try goes through.
    void activity_pane_failing_comment()
    {
        velmoracore::WorksheetManager wsm;
        Page p;
        WSColabWidget &pane = *p.ui->colab_widget;
        pane.initialize(&wsm);
        // Has to be in place before the click, because the error box opens while the click is
        // still being handled.
        velmora::test::ModalBoxDriver boxes;
        pane.comment_sink = [](const QString &) {
            throw velmoracore::IOError(QStringLiteral("The activity log refused the comment"));
        };
        pane.ui.msg_text_edit->set_value(QStringLiteral("kept text"));
        pane.ui.add_msg_tool_button->click();
        // With the sink cleared, the next click stores the comment in the worksheet's log again.
        pane.comment_sink = nullptr;
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Error"));
        QVERIFY2(boxes.last().text.contains(QStringLiteral("The comment could not be added.")), qPrintable(boxes.last().text));
        // The reason may stand in the main text or in the details of the box, so both are searched
        // together.
        QVERIFY2((boxes.last().text + boxes.last().detailed_text).contains(QStringLiteral("The activity log refused the comment")),
                 qPrintable(boxes.last().detailed_text));
        QCOMPARE(pane.ui.msg_text_edit->value(), QStringLiteral("kept text"));
        QCOMPARE(p.comments, 0);
        QVERIFY(wsm.ws.activity_log.empty());
        pane.ui.add_msg_tool_button->click();
        QCOMPARE(p.comments, 1);
        QCOMPARE(wsm.ws.activity_log.entries().last().text, QStringLiteral("kept text"));
        // Still the one box from the failed try: the successful one opens none.
        QCOMPARE(boxes.count(), 1);
    }

    void activity_pane_scrolls_to_bottom()
    {
        velmoracore::WorksheetManager wsm;
        // Sixty entries are far taller than the 400 pixel host, so the pane must have something to
        // scroll.
        for (int i = 0; i < 60; ++i)
            wsm.add_sys_log_success(QStringLiteral("step %1").arg(i));
        Page p;
        p.ui->right_section_widget->show();
        p.host.resize(900, 400);
        p.host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p.host));
        WSColabWidget &pane = *p.ui->colab_widget;
        pane.initialize(&wsm);
        QScrollBar *sb = pane.ui.scroll_area->verticalScrollBar();
        // The scroll range exists only after the layout has been worked out in the event loop, so
        // both checks wait. Without the first, 0 would equal 0 and the second would pass before
        // anything could scroll.
        QTRY_VERIFY(sb->maximum() > 0);
        QTRY_COMPARE(sb->value(), sb->maximum());
    }

    // The error colour is checked for activity bubbles alone. It adds a text colour and leaves the
    // background of the light or dark theme as it is.
    void bubble_styles_data()
    {
        QTest::addColumn<int>("kind"); // 0 outbound, 1 inbound, 2 activity
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("style");
        const QString r10 = " border-radius: 10px; padding: 5px 5px 5px 5px;", r5 = " border-radius: 5px; padding: 2px 2px 2px 2px;";
        QTest::newRow("out light") << 0 << false << false << "background-color: rgb(217, 253, 211);" + r10;
        QTest::newRow("out dark") << 0 << true << false << "background-color: rgb(70, 115, 36);" + r10;
        QTest::newRow("in light") << 1 << false << false << "background-color: white;" + r10;
        QTest::newRow("in dark") << 1 << true << false << "background-color: rgb(88, 88, 102);" + r10;
        QTest::newRow("act light") << 2 << false << false << "background-color: lightgray;" + r5;
        QTest::newRow("act dark") << 2 << true << false << "background-color: rgb(36, 36, 36);" + r5;
        QTest::newRow("act err light") << 2 << false << true << "background-color: lightgray; color: rgb(255, 72, 59);" + r5;
        QTest::newRow("act err dark") << 2 << true << true << "background-color: rgb(36, 36, 36); color: rgb(255, 72, 59);" + r5;
    }
    void bubble_styles()
    {
        QFETCH(int, kind);
        QFETCH(bool, dark);
        QFETCH(bool, error);
        QFETCH(QString, style);
        // Set before the bubble is made, since the style is read right after construction with no
        // refresh between.
        runtime_snapshot_glbl().is_dark_mode = dark;
        const Activity a = entry(kind == 2 ? Activity::Kind::SYSTEM : Activity::Kind::COMMENT,
                                 error ? Activity::State::ERROR : Activity::State::SUCCESS, "u", "text");
        // The bubbles have no parent, so this pointer owns them. The label belongs to its bubble
        // and is valid only as long as w holds it.
        std::unique_ptr<QWidget> w;
        QLabel *content = nullptr;
        if (kind == 0) {
            auto *b = new WSColabOutboundMsgWidget(nullptr, a);
            content = b->ui.content_label, w.reset(b);
        } else if (kind == 1) {
            auto *b = new WSColabInboundMsgWidget(nullptr, a);
            content = b->ui.content_label, w.reset(b);
        } else {
            auto *b = new WSColabActivityWidget(nullptr, a);
            content = b->ui.content_label, w.reset(b);
        }
        QCOMPARE(content->styleSheet(), style);
        QCOMPARE(content->text(), QStringLiteral("text"));
    }

    void bubble_texts()
    {
        // With a German default locale, a date formatted through the default would come out in
        // German; the bubble must show English names whatever the user's locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const Activity a = entry(Activity::Kind::SYSTEM, Activity::State::SUCCESS, "u", "<a href=\"http://x\">link</a> <b>b</b>");
        WSColabActivityWidget act(nullptr, a);
        // The stored time is UTC and the bubble shows local time, so the expected text is
        // converted too. On a machine set to UTC it reads "29 Sep 22, Thu 08:23:27". No time zone
        // moves this moment out of September.
        const QString want = QLocale(QLocale::English).toString(a.time.toLocalTime(), "dd MMM yy, ddd HH:mm:ss");
        QCOMPARE(act.ui.date_time_label->text(), want);
        QVERIFY(want.contains(QStringLiteral("Sep")));
        // As plain text, the tags in a message appear as typed characters and are not rendered as
        // a link or bold text.
        QCOMPARE(act.ui.content_label->textFormat(), Qt::PlainText);
        QCOMPARE(act.ui.content_label->text(), a.text);
        QLocale::setDefault(QLocale::c());

        // A null author name is shown as "unknown user".
        Activity nameless = entry(Activity::Kind::COMMENT, Activity::State::NONE, QString(), "hi");
        WSColabInboundMsgWidget unknown(nullptr, nameless);
        QVERIFY(unknown.ui.username_label->text().contains(QStringLiteral(">unknown user</span>")));
        nameless.author = QStringLiteral("");
        WSColabInboundMsgWidget empty(nullptr, nameless);
        QVERIFY(empty.ui.username_label->text().contains(QStringLiteral("font-weight:700;\"></span>")));
        // The name is placed inside HTML, so its special characters have to be escaped, or a name
        // with tags in it would change how the label looks.
        nameless.author = QStringLiteral("<i>x</i> & y");
        WSColabInboundMsgWidget marked(nullptr, nameless);
        QVERIFY(marked.ui.username_label->text().contains(QStringLiteral("&lt;i&gt;x&lt;/i&gt; &amp; y")));

        Activity timeless = a;
        // An entry with an invalid time still gets a bubble with its whole text and something in
        // the date label.
        timeless.time = QDateTime();
        WSColabOutboundMsgWidget out(nullptr, timeless);
        QCOMPARE(out.ui.content_label->text(), a.text);
        QVERIFY(!out.ui.date_time_label->text().isEmpty());

        // A file's path wider than the pane breaks anywhere: the bubble never widens the pane.
        const QString path = QStringLiteral("Loading Local file: /data/") + QString(400, u'p') + QStringLiteral(".csv completed");
        WSColabActivityWidget wide(nullptr, entry(Activity::Kind::SYSTEM, Activity::State::SUCCESS, "u", path));
        // Invisible zero width spaces give the label places to break the line. Taking them out
        // again must return the exact path; code that reads or copies the label's text has to do
        // the same.
        QCOMPARE(QString(wide.ui.content_label->text()).remove(QChar(TextBounds::ZERO_WIDTH_SPACE)), path);
        // A label wraps between words only, so the run of 400 letters would otherwise set a
        // minimum width far beyond 600 pixels.
        QVERIFY2(wide.minimumSizeHint().width() < 600, qPrintable(QString::number(wide.minimumSizeHint().width())));
    }
};

QTEST_MAIN(TestSheetPaneLayout)
#include "tst_sheet_pane_layout.moc"
