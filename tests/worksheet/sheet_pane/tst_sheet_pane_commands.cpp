// The Prepare and Analyze commands of a worksheet tab, on the real tab manager, step runner
// and engine: the command frame, the steps they hand over, the quick filters run by the
// engine's filter, reopened dialogs, SQL-friendly names, join sources and the analysis views.
#include "sheet_pane_fixture.h"

#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "appdefs/vmr_generic_util.h"
#include "core/data/expr/expr_parser.h"
#include "code/snippets/snippet_dialog.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "modeling/modeling_prompts/group_by_dialog.h"
#include "worksheet/prep_prompts/filter_dialog.h"
#include "core/data/step.h"
#include "worksheet/prep_prompts/formula_dialog.h"
#include "worksheet/prep_prompts/join_dialog.h"
#include "worksheet/prep_prompts/pick_unique_value_dialog.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/prep_prompts/sort_dialog.h"
#include "worksheet/prep_prompts/time_sample_dialog.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "worksheet/sheet_pane_jobs/register_model_thread.h"
#include "support/test_waits.h"

#include <QTextBlock>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QGuiApplication>
#include <QInputDialog>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QScopeGuard>
#include <QThread>
#include <QLineEdit>
#include <QTimer>
#include <QStyleOptionViewItem>
#include <QListWidget>
#include <QTreeWidget>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepList;
using velmoracore::StepParam;
using velmoracore::StepType;

// QTest columns pass their values through the meta-type system, so each type used in addColumn and
// QFETCH here needs a declaration. The macro has to stand at global scope and before the first
// use. The Command and Answer aliases below name the same function types, so they are covered too.
Q_DECLARE_METATYPE(std::function<void(velmora::WSTab &)>)
Q_DECLARE_METATYPE(std::function<void(QDialog *)>)
Q_DECLARE_METATYPE(velmoracore::Step)
Q_DECLARE_METATYPE(QList<velmora::test::DialogAction>)
Q_DECLARE_METATYPE(velmora::test::DialogAction)
Q_DECLARE_METATYPE(QList<velmora::test::ModalAction>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<velmoracore::VMREng>)

namespace {

using Command = std::function<void(WSTab &)>;
using Answer = std::function<void(QDialog *)>;

// Marks columns as selected and numbers them from 1 in the order of names, which need not be the
// file's order: {"price", "units"} gives price 1 and units 2. A name the worksheet lacks is passed
// over without using a number. Earlier selections are not cleared, so a test that wants a new
// selection alone must reset is_selected first.
void select(WSTab &tab, const QStringList &names)
{
    int order = 1;
    for (const QString &n : names)
        for (auto &stat : tab.wsm()->ws.col_view_stat_list)
            if (stat.col_name == n) {
                stat.is_selected = true;
                stat.select_order = order++;
            }
}

// A text that is not in the list fails the test and returns from this helper before the index is
// set; the calling code goes on, so later checks may fail as well.
void choose(QComboBox *combo, const QString &text)
{
    const int i = combo->findText(text);
    QVERIFY2(i >= 0, qPrintable(text));
    combo->setCurrentIndex(i);
}

// Lists the step types in run order, with the LOAD step of an opened file first, so that a test
// can compare the shape of the list without its parameters.
QList<StepType> types(const WSTab &tab)
{
    QList<StepType> out;
    for (const auto &s : tab.wsm()->ws.step_list)
        out << s.step_type;
    return out;
}

// OK as the user presses it, so the dialog's own OK handling runs.
void press_ok(QDialog *d)
{
    if (auto *box = d->findChild<QDialogButtonBox *>())
        box->button(QDialogButtonBox::Ok)->click();
}

// Columns by index: city 0, qty 1, price 2, flag 3, d] 4, mixed 5. Row 2 holds the word BLANK as
// text in city but has no value in price and mixed, which keeps the word and a missing value
// apart. The second city is O'Hare\x, with one quote and one backslash.
const QByteArray MIXED = "city,qty,price,flag,d],mixed\n"
                         "Paris,3,3.0,True,x,3\n"
                         "O'Hare\\x,5,12.5,False,y,abc\n"
                         "BLANK,7,,True,z,\n";

} // namespace

// The usual course of a test is to queue the dialog answers, open() a tab, select() columns, call
// the command, settle() and compare the step list. The answers come first because a command blocks
// in its dialog until something closes it.
class TstSheetPaneCommands : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // Without a path the fixture's CSV is opened. The wait keeps the event loop running, since the
    // load ends through events. The pointer is null when the fixture gives no tab, which is what
    // QVERIFY(tab) in the tests checks.
    std::shared_ptr<WSTab> open(const QString &path = {})
    {
        auto tab = fx.open_ready(path.isEmpty() ? fx.csv() : path);
        if (tab)
            QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms());
        return tab;
    }
    // Waits for both signs of rest: the tab is ready and no step run is going on. The condition is
    // looked at before any waiting, so this returns at once when nothing has started; a test that
    // expects queued work has to wait for its result as well.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
    }
    QString status() const { return fx.win->statusbar->currentMessage(); }

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void busy_tab_refuses_data();
    void busy_tab_refuses();
    void limits_data();
    void limits();
    void steps_data();
    void typed_refusals_tell_the_reason_only_data();
    void typed_refusals_tell_the_reason_only();
    void steps();
    void sort_replaces_earlier_sorts_and_restores_them();
    void a_second_sort_gives_the_rows_its_steps_replay();
    void a_long_load_shows_its_cancel_and_stops_data();
    void a_long_load_shows_its_cancel_and_stops();
    void rename_refusals();
    void rename_of_a_long_name();
    void filter_on_a_long_value();
    void quick_filters_data();
    void quick_filters();
    void histogram_action_filters_once();
    void change_value_conversion_data();
    void change_value_conversion();
    void change_value_command();
    void filter_presets();
    void code_steps_round_trip();
    void reopened_dialogs_data();
    void reopened_dialogs();
    void time_sample_plot_follow_up();
    void time_sample_needs_dates_and_numbers_data();
    void time_sample_needs_dates_and_numbers();
    void sql_friendly_rename_before_sql_tab();
    void join_from_snapshot_of_local_file();
    void join_engine_questions_data();
    void join_engine_questions();
    void join_sources_data();
    void join_sources();
    void quick_stats_and_pivot_open_tabs();
    void profile_compare_question();
    void profile_request_failed();
    void worker_commands_without_worker_data();
    void worker_commands_without_worker();
    void snippets();
    void many_unique_values_data();
    void many_unique_values();
    void convert_starts_on_current_type();
};

// The lambdas are wrapped in Command because QTest compares the type of each value with the
// column's declared type, and a bare lambda has a type of its own.
void TstSheetPaneCommands::busy_tab_refuses_data()
{
    QTest::addColumn<Command>("command");
    QTest::newRow("sort") << Command([](WSTab &t) { t.on_sort_column(); });
    QTest::newRow("sort asc") << Command([](WSTab &t) { t._on_sort_asc(); });
    QTest::newRow("delete") << Command([](WSTab &t) { t.on_delete_column(); });
    QTest::newRow("rename") << Command([](WSTab &t) { t.on_rename_column(); });
    QTest::newRow("filter") << Command([](WSTab &t) { t.on_filter(); });
    QTest::newRow("convert") << Command([](WSTab &t) { t.on_convert_column_type(); });
    QTest::newRow("missing") << Command([](WSTab &t) { t.on_handle_missing(); });
    QTest::newRow("categorical") << Command([](WSTab &t) { t.on_categorical_map(); });
    QTest::newRow("one hot") << Command([](WSTab &t) { t.on_one_hot(); });
    QTest::newRow("split") << Command([](WSTab &t) { t.on_split_column(); });
    QTest::newRow("change value") << Command([](WSTab &t) { t.on_change_value(); });
    QTest::newRow("formula") << Command([](WSTab &t) { t.on_formula(); });
    QTest::newRow("snippets") << Command([](WSTab &t) { t.on_snippets(); });
    QTest::newRow("group by") << Command([](WSTab &t) { t.on_group_by(); });
    QTest::newRow("time sample") << Command([](WSTab &t) { t.on_time_sample(); });
    QTest::newRow("join") << Command([](WSTab &t) { t.on_join(); });
    QTest::newRow("quick stats") << Command([](WSTab &t) { t.on_quick_stats(); });
    QTest::newRow("quick pivot") << Command([](WSTab &t) { t.on_quick_pivot(); });
    QTest::newRow("profile") << Command([](WSTab &t) { t.on_profile(); });
}

void TstSheetPaneCommands::busy_tab_refuses()
{
    QFETCH(Command, command);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    select(*tab, {QStringLiteral("units")});
    // A picked cell as well as a selected column, so that commands working from either have their
    // input and the busy state is what is left to refuse them.
    tab->table_cell_click_row_index = 0;
    tab->table_cell_click_column_index = 1;
    const StepList before = tab->wsm()->ws.step_list;
    // Puts the tab in the busy state by hand; no real run is needed, and the command meets the
    // same flag.
    tab->set_ready(false);
    command(*tab);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, QStringLiteral("Worksheet is busy.."));
    QCOMPARE(boxes.last().title, QStringLiteral("Busy"));
    tab->set_ready(true);
    // Gives anything the refused command might have queued the time to run now that the tab is
    // ready, before the step list is compared.
    QTest::qWait(20);
    QCOMPARE(tab->wsm()->ws.step_list, before);
    QVERIFY(!tab->_step_run_running);
    // A refused command leaves the picked cell in place, whereas a quick filter or change value
    // that is carried out resets it to -1.
    QCOMPARE(tab->table_cell_click_row_index, 0);
}

void TstSheetPaneCommands::limits_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("message");
    // One column more than the five that the message allows.
    const QStringList six{"a", "b", "c", "d", "e", "f"};
    const QString sort_msg = QStringLiteral("Please select 5 or less columns to sort.");
    QTest::newRow("sort six") << six << Command([](WSTab &t) { t.on_sort_column(); }) << sort_msg;
    QTest::newRow("asc six") << six << Command([](WSTab &t) { t._on_sort_asc(); }) << sort_msg;
    QTest::newRow("desc six") << six << Command([](WSTab &t) { t._on_sort_desc(); }) << sort_msg;
    // Column g is hidden by limits(), so selecting it alone has to count as selecting nothing and
    // gives the message for no column.
    const QStringList none, hidden{QStringLiteral("g")}, two{"a", "b"};
    struct One {
        const char *name;
        Command cmd;
        const char *none_msg, *two_msg;
    };
    // Three commands that take exactly one column, each run against no column, a hidden one and
    // two columns: nine rows in all.
    const One ones[] = {
        {"categorical", [](WSTab &t) { t.on_categorical_map(); },
         "Please select a column to create categorical mapping.",
         "Please select only one column to create categorical mapping."},
        {"one hot", [](WSTab &t) { t.on_one_hot(); }, "Please select a column to create one hot encoding.",
         "Please select only one column to create one hot encoding."},
        {"split", [](WSTab &t) { t.on_split_column(); }, "Please select a column to split.",
         "Please select only one column to split."}};
    for (const One &o : ones) {
        // The messages are turned into QString, as the column was declared with that type and a
        // plain char pointer would not match it.
        QTest::newRow(qPrintable(QStringLiteral("%1 none").arg(o.name))) << none << o.cmd << QString(o.none_msg);
        QTest::newRow(qPrintable(QStringLiteral("%1 only hidden").arg(o.name))) << hidden << o.cmd << QString(o.none_msg);
        QTest::newRow(qPrintable(QStringLiteral("%1 two").arg(o.name))) << two << o.cmd << QString(o.two_msg);
    }
    QTest::newRow("convert none") << none << Command([](WSTab &t) { t.on_convert_column_type(); })
                                  << QStringLiteral("Please select column(s) to change data type.");
    // Only one worksheet is open in this test, so the join has no partner and must say so before
    // showing its dialog.
    QTest::newRow("join alone") << none << Command([](WSTab &t) { t.on_join(); })
                                << QStringLiteral("Please open another worksheet to join with.");
}

void TstSheetPaneCommands::limits()
{
    QFETCH(QStringList, selected);
    QFETCH(Command, command);
    QFETCH(QString, message);
    ModalBoxDriver boxes;
    auto tab = open(fx.write(QStringLiteral("seven.csv"), "a,b,c,d,e,f,g\n1,2,3,4,5,6,7\n"));
    QVERIFY(tab);
    // Sets the flag on all seven columns, true for g and false for a to f.
    for (auto &stat : tab->wsm()->ws.col_view_stat_list)
        stat.is_hidden = stat.col_name == QLatin1String("g");
    select(*tab, selected);
    const StepList before = tab->wsm()->ws.step_list;
    command(*tab);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, message);
    // A refusal must come before any dialog or input box, so the message box is the single thing
    // the user sees.
    QCOMPARE(boxes.dialog_records().size(), 0); // no dialog or input box opened
    QCOMPARE(tab->wsm()->ws.step_list, before);
    QVERIFY(!tab->_step_run_running);
}

// One command with its answers against the step it hands over.
void TstSheetPaneCommands::steps_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QList<DialogAction>>("dialogs");
    QTest::addColumn<QList<ModalAction>>("boxes");
    QTest::addColumn<Command>("command");
    QTest::addColumn<Step>("expected"); // LOAD: no step

    const auto yes = ModalAction::press(QMessageBox::Yes);
    const auto no = ModalAction::press(QMessageBox::No);
    // Marks the rows that must add no step. LOAD is free for this use because none of the commands
    // in this table hands one over; steps() tests for it before comparing anything else.
    const Step none(StepType::LOAD);
    // Builds the list as a QVariantList, since a QVariant holding a QStringList has another type
    // and would not compare equal to it. The order of the names is kept and is part of the
    // comparison.
    auto cols = [](const QStringList &l) {
        QVariantList v;
        for (const auto &s : l)
            v << s;
        return v;
    };
    // The direction is repeated once per column: two columns selected for a descending sort give
    // two false values.
    QTest::newRow("sort desc two") << QStringList{"price", "units"} << QList<DialogAction>{} << QList<ModalAction>{}
                                   << Command([](WSTab &t) { t._on_sort_desc(); })
                                   << Step(StepType::SORT, {{StepParam::COLUMN_LIST, cols({"price", "units"})},
                                                            {StepParam::ASCENDING_LIST, QVariantList{false, false}}});
    // press_ok only presses OK, so the column and the ascending direction in the expected step can
    // come only from what the dialog was filled with at opening.
    QTest::newRow("sort dialog prefilled")
        << QStringList{"units"} << QList<DialogAction>{DialogAction::accept(QStringLiteral("velmora::SortDialog"), press_ok)}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_sort_column(); })
        << Step(StepType::SORT, {{StepParam::COLUMN_LIST, cols({"units"})}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
    // The quick sort has no check for an empty selection: it hands over a step whose two lists are
    // empty, where the single-column commands would refuse.
    QTest::newRow("quick sort, nothing selected")
        << QStringList{} << QList<DialogAction>{} << QList<ModalAction>{} << Command([](WSTab &t) { t._on_sort_asc(); })
        << Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{}}, {StepParam::ASCENDING_LIST, QVariantList{}}});
    QTest::newRow("sort dialog cancel") << QStringList{"units"}
                                        << QList<DialogAction>{DialogAction::reject(QStringLiteral("velmora::SortDialog"))}
                                        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_sort_column(); }) << none;
    // The file has region before price, so the expected order shows that the step follows the
    // selection order and not the frame's.
    QTest::newRow("delete in selection order")
        << QStringList{"price", "region"} << QList<DialogAction>{} << QList<ModalAction>{}
        << Command([](WSTab &t) { t.on_delete_column(); })
        << Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, cols({"price", "region"})}});
    // The leading blank of the typed name must reach the step, so the name is not trimmed on the
    // way.
    QTest::newRow("rename one") << QStringList{"units"} << QList<DialogAction>{DialogAction::text(QStringLiteral(" qty"))}
                                << QList<ModalAction>{} << Command([](WSTab &t) { t.on_rename_column(); })
                                << Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, QStringLiteral("units")},
                                                                  {StepParam::TO_COLUMN_NAME, QStringLiteral(" qty")}});
    // One input box opens per selected column, and cancelling one drops that column alone. Here
    // units is skipped and price goes on, and as a single rename is left the step is
    // RENAME_COLUMN.
    QTest::newRow("rename two, first cancelled")
        << QStringList{"units", "price"}
        << QList<DialogAction>{DialogAction::text(QStringLiteral("x"), false), DialogAction::text(QStringLiteral("cost"))}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_rename_column(); })
        << Step(StepType::RENAME_COLUMN,
                {{StepParam::FROM_COLUMN_NAME, QStringLiteral("price")}, {StepParam::TO_COLUMN_NAME, QStringLiteral("cost")}});
    // Two accepted names make one RENAME_COLUMNS step with a table of old and new names, listed in
    // selection order, so price comes before units.
    QTest::newRow("rename several")
        << QStringList{"price", "units"}
        << QList<DialogAction>{DialogAction::text(QStringLiteral("cost")), DialogAction::text(QStringLiteral("qty"))}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_rename_column(); })
        << Step(StepType::RENAME_COLUMNS,
                {{StepParam::COLUMNS_DICT,
                  velmoracore::make_step_table({{QStringLiteral("price"), QStringLiteral("cost")},
                                                {QStringLiteral("units"), QStringLiteral("qty")}})}});
    // Accepting the name the column already has is not a change and must not leave a step behind.
    QTest::newRow("rename unchanged") << QStringList{"units"} << QList<DialogAction>{DialogAction::text(QStringLiteral("units"))}
                                      << QList<ModalAction>{} << Command([](WSTab &t) { t.on_rename_column(); }) << none;
    QTest::newRow("convert integer to decimal")
        << QStringList{"units"} << QList<DialogAction>{DialogAction::item(QStringLiteral("Decimal (123.45)"))}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_convert_column_type(); })
        << Step(StepType::CHANGE_COLUMN_TYPE,
                {{StepParam::COLUMN_NAME, QStringLiteral("units")}, {StepParam::COLUMN_TYPE, QStringLiteral("Decimal")}});
    // No selection means the whole worksheet, so two questions come before anything is deleted.
    // The step then carries an empty column list and a null custom value, and a key that is left
    // out would fail the comparison just as a wrong value would.
    QTest::newRow("missing all columns: yes, yes")
        << QStringList{} << QList<DialogAction>{} << QList<ModalAction>{yes, yes}
        << Command([](WSTab &t) { t.on_handle_missing(); })
        << Step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("delete")},
                                           {StepParam::COLUMN_LIST, QVariantList{}},
                                           {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}});
    QTest::newRow("missing all columns: yes, no") << QStringList{} << QList<DialogAction>{} << QList<ModalAction>{yes, no}
                                                  << Command([](WSTab &t) { t.on_handle_missing(); }) << none;
    // Two input boxes in a row, first the technique and then the value. The typed 0 stays text in
    // the step, although price is a column of numbers.
    QTest::newRow("missing custom 0")
        << QStringList{"price"}
        << QList<DialogAction>{DialogAction::item(QStringLiteral("Replace missing values with a custom value")),
                               DialogAction::text(QStringLiteral("0"))}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_handle_missing(); })
        << Step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("custom")},
                                           {StepParam::COLUMN_LIST, cols({"price"})},
                                           {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QStringLiteral("0")}});
    QTest::newRow("missing average")
        << QStringList{"price"}
        << QList<DialogAction>{DialogAction::item(QStringLiteral("Replace missing values with column average"))}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_handle_missing(); })
        << Step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")},
                                           {StepParam::COLUMN_LIST, cols({"price"})},
                                           {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}});
    QTest::newRow("categorical on text")
        << QStringList{"region"} << QList<DialogAction>{DialogAction::text(QStringLiteral("category"))}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_categorical_map(); })
        << Step(StepType::CATEGORICAL_MAP,
                {{StepParam::COLUMN_NAME, QStringLiteral("region")}, {StepParam::COLUMN_SUFFIX, QStringLiteral("category")}});
    // A text column goes straight to the suffix box, while a column of numbers is questioned
    // first; after No the suffix box must not open, which is why no dialog answer is queued.
    QTest::newRow("categorical on numbers, no") << QStringList{"units"} << QList<DialogAction>{} << QList<ModalAction>{no}
                                                << Command([](WSTab &t) { t.on_categorical_map(); }) << none;
    // An empty prefix that is accepted is a valid answer and goes into the step as an empty
    // string. It differs from Cancel, tested further down, which gives no step.
    QTest::newRow("one hot, empty prefix")
        << QStringList{"region"} << QList<DialogAction>{DialogAction::text(QString())} << QList<ModalAction>{}
        << Command([](WSTab &t) { t.on_one_hot(); })
        << Step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, QStringLiteral("region")}, {StepParam::COLUMN_PREFIX, QString()}});
    // The blanks around the dash are part of the separator and must be kept; trimmed, it would
    // split at other places.
    QTest::newRow("split") << QStringList{"region"} << QList<DialogAction>{DialogAction::text(QStringLiteral(" - "))}
                           << QList<ModalAction>{} << Command([](WSTab &t) { t.on_split_column(); })
                           << Step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, QStringLiteral("region")},
                                                            {StepParam::SPLIT_USING, QStringLiteral(" - ")},
                                                            {StepParam::NUMBER_OF_SPLITS, -1}});
    QTest::newRow("split cancel") << QStringList{"region"} << QList<DialogAction>{DialogAction::text(QString(), false)}
                                  << QList<ModalAction>{} << Command([](WSTab &t) { t.on_split_column(); }) << none;
    QTest::newRow("group by")
        << QStringList{}
        << QList<DialogAction>{DialogAction::accept(QStringLiteral("velmora::GroupByDialog"),
                                                    [](QDialog *d) {
                                                        // units is chosen in two summary rows. The first
                                                        // keeps its method at index 0 and the second is set
                                                        // to index 1, so the expected table has one entry
                                                        // for units with a list of both methods, not two
                                                        // entries with the same key.
                                                        auto *g = static_cast<GroupByDialog *>(d);
                                                        choose(g->ui.groupBy1ComboBox, QStringLiteral("region"));
                                                        choose(g->ui.summary1ComboBox, QStringLiteral("units"));
                                                        choose(g->arr_summary_combo[0], QStringLiteral("units"));
                                                        g->arr_summary_method_combo[0]->setCurrentIndex(1);
                                                    })}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_group_by(); })
        << Step(StepType::GROUP_BY,
                {{StepParam::COLUMN_LIST, cols({"region"})},
                 {StepParam::GROUP_BY_AGG_DICT,
                  velmoracore::make_step_table(
                      {{QStringLiteral("units"),
                        QVariantList{VMRGenericUtil::aggregation_gui_to_code_text(VMRGenericUtil::get_aggregation_gui_options()[0]),
                                     VMRGenericUtil::aggregation_gui_to_code_text(VMRGenericUtil::get_aggregation_gui_options()[1])}}})}});
    // Returns an answer that fills in the formula dialog and presses its own OK button. A given
    // UDF is saved before the formula text is set, so it is already there when the formula naming
    // it is accepted; its name is taken from the code itself.
    const auto formula = [](const QString &name, const QString &text, const QString &udf_code) {
        return DialogAction::accept(QStringLiteral("velmora::FormulaDialog"), [name, text, udf_code](QDialog *d) {
            if (!udf_code.isEmpty())
                velmoracore::DataPrepC::save_udf(velmoracore::Step::get_method_name_in_code(udf_code), udf_code);
            auto *f = static_cast<FormulaDialog *>(d);
            f->ui.newColumnNameLineEdit->setText(name);
            f->ui.formulaTextEdit->set_value(text);
            f->ui.okPushButton->click();
        });
    };
    const QString dbl = QStringLiteral("def udf_dbl(x):\n    return x * 2\n");
    // The blanks around the new column's name are kept in the step, and without a UDF the
    // parameter for UDF code must be absent, as the whole parameter map is compared.
    QTest::newRow("formula without UDFs")
        << QStringList{} << QList<DialogAction>{formula(QStringLiteral(" twice "), QStringLiteral("col[units] * 2"), {})}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_formula(); })
        << Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral(" twice ")},
                                        {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[units] * 2")}});
    // The formula writes UDF_DBL for a function defined as udf_dbl, and the code list holds the
    // definition once per call: two calls, two equal entries.
    QTest::newRow("formula with a UDF called twice")
        << QStringList{}
        << QList<DialogAction>{formula(QStringLiteral("quad"), QStringLiteral("UDF_DBL(col[units]) + UDF_DBL(col[units])"), dbl)}
        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_formula(); })
        << Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("quad")},
                                        {StepParam::FORMULA_EXPRESSION, QStringLiteral("UDF_DBL(col[units]) + UDF_DBL(col[units])")},
                                        {StepParam::UDF_DEF_CODE_LIST, QStringList{dbl, dbl}}});
    // Cancel in any dialog or input box: no step.
    const Command rename([](WSTab &t) { t.on_rename_column(); });
    const Command missing([](WSTab &t) { t.on_handle_missing(); });
    // The false argument makes the input box close by Cancel although a text is typed, so the
    // typed value must be dropped.
    QTest::newRow("cancel rename") << QStringList{"units"} << QList<DialogAction>{DialogAction::text("qty", false)}
                                   << QList<ModalAction>{} << rename << none;
    QTest::newRow("cancel convert") << QStringList{"units"} << QList<DialogAction>{DialogAction::item("Text (ABC)", false)}
                                    << QList<ModalAction>{} << Command([](WSTab &t) { t.on_convert_column_type(); })
                                    << none;
    QTest::newRow("cancel missing technique")
        << QStringList{"price"} << QList<DialogAction>{DialogAction::item("Delete rows with missing values", false)}
        << QList<ModalAction>{} << missing << none;
    // The first box is accepted and the second cancelled, which shows that the chosen technique
    // alone does not lead to a step.
    QTest::newRow("cancel missing custom value")
        << QStringList{"price"}
        << QList<DialogAction>{DialogAction::item("Replace missing values with a custom value"), DialogAction::text("0", false)}
        << QList<ModalAction>{} << missing << none;
    // No on the first question ends the command: just one answer is queued, while the row with
    // both questions needs two.
    QTest::newRow("missing all columns: no") << QStringList{} << QList<DialogAction>{} << QList<ModalAction>{no}
                                             << missing << none;
    QTest::newRow("cancel categorical") << QStringList{"region"} << QList<DialogAction>{DialogAction::text("category", false)}
                                        << QList<ModalAction>{} << Command([](WSTab &t) { t.on_categorical_map(); })
                                        << none;
    QTest::newRow("cancel one hot") << QStringList{"region"} << QList<DialogAction>{DialogAction::text("region", false)}
                                    << QList<ModalAction>{} << Command([](WSTab &t) { t.on_one_hot(); }) << none;
    QTest::newRow("cancel filter") << QStringList{"units"}
                                   << QList<DialogAction>{DialogAction::reject(QStringLiteral("velmora::FilterDialog"))}
                                   << QList<ModalAction>{} << Command([](WSTab &t) { t.on_filter(); }) << none;
    QTest::newRow("cancel formula") << QStringList{}
                                    << QList<DialogAction>{DialogAction::reject(QStringLiteral("velmora::FormulaDialog"))}
                                    << QList<ModalAction>{} << Command([](WSTab &t) { t.on_formula(); }) << none;
    QTest::newRow("cancel group by") << QStringList{}
                                     << QList<DialogAction>{DialogAction::reject(QStringLiteral("velmora::GroupByDialog"))}
                                     << QList<ModalAction>{} << Command([](WSTab &t) { t.on_group_by(); }) << none;
}

void TstSheetPaneCommands::steps()
{
    QFETCH(QStringList, selected);
    QFETCH(QList<DialogAction>, dialogs);
    QFETCH(QList<ModalAction>, boxes);
    QFETCH(Command, command);
    QFETCH(Step, expected);
    // The driver and its queued dialogs must be in place before the command runs, because the
    // command does not return until its dialogs are closed.
    ModalBoxDriver driver(boxes);
    for (const auto &d : dialogs)
        driver.push_dialog(d);
    auto tab = open();
    QVERIFY(tab);
    select(*tab, selected);
    const qsizetype before = tab->wsm()->ws.step_list.size();
    command(*tab);
    QVERIFY(settle(tab));
    // Nothing may be left in the queue: an unused answer means that an expected dialog did not
    // open, even if the step list looks right.
    QCOMPARE(driver.pending_dialog_actions(), 0);
    const StepList &after = tab->wsm()->ws.step_list;
    if (expected.step_type == StepType::LOAD) {
        QCOMPARE(after.size(), before);
        return;
    }
    QCOMPARE(after.size(), before + 1);
    QCOMPARE(after.last().step_type, expected.step_type);
    // Compares the whole parameter map, so a missing, extra or differently typed entry fails, not
    // only a wrong value.
    QVERIFY(after.last().step_params == expected.step_params);
    QCOMPARE(after.last().run_on_node, false);
}

// Each row types something that can be refused only after OK. In "8y*)<2-(" several things are
// wrong, and the message has to name the first, the malformed number; "col[units] * (2" lacks its
// closing bracket; the third is well formed but names a column the file does not have.
void TstSheetPaneCommands::typed_refusals_tell_the_reason_only_data()
{
    QTest::addColumn<DialogAction>("dialog");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("reason");
    QTest::newRow("filter") << DialogAction::accept(QStringLiteral("velmora::FilterDialog"), [](QDialog *d) {
        static_cast<FilterDialog *>(d)->ui.filterTextEdit->set_value(QStringLiteral("8y*)<2-("));
    }) << Command([](WSTab &t) { t.on_filter(); }) << QStringLiteral("Malformed number '8y' at position");
    QTest::newRow("formula") << DialogAction::accept(QStringLiteral("velmora::FormulaDialog"), [](QDialog *d) {
        auto *f = static_cast<FormulaDialog *>(d);
        f->ui.newColumnNameLineEdit->setText(QStringLiteral("twice"));
        f->ui.formulaTextEdit->set_value(QStringLiteral("col[units] * (2"));
    }) << Command([](WSTab &t) { t.on_formula(); }) << QStringLiteral("Expected ')'");
    QTest::newRow("unknown column") << DialogAction::accept(QStringLiteral("velmora::FilterDialog"), [](QDialog *d) {
        static_cast<FilterDialog *>(d)->ui.filterTextEdit->set_value(QStringLiteral("col[nowhere] > 1"));
    }) << Command([](WSTab &t) { t.on_filter(); }) << QStringLiteral("nowhere");
}

// What the user typed is refused with its reason: no program trace under Show Details.
void TstSheetPaneCommands::typed_refusals_tell_the_reason_only()
{
    QFETCH(DialogAction, dialog);
    QFETCH(Command, command);
    QFETCH(QString, reason);
    ModalBoxDriver boxes;
    boxes.push_dialog(dialog);
    auto tab = open();
    QVERIFY(tab);
    const qsizetype before = tab->wsm()->ws.step_list.size();
    QVERIFY(!tab->has_changes());
    command(*tab);
    QVERIFY(settle(tab));
    // Retried, since the message may arrive through the event loop after the tab has come to rest.
    QTRY_COMPARE(boxes.count(), 1);
    const auto box = boxes.last();
    QVERIFY2(box.text.contains(reason), qPrintable(box.text));
    // An error in typed input must not look like a failure of the program, so neither the details
    // nor the general error wording may appear.
    QVERIFY2(box.detailed_text.isEmpty(), qPrintable(box.detailed_text));
    QVERIFY(!box.text.contains(QStringLiteral("An error occurred")));
    QCOMPARE(tab->wsm()->ws.step_list.size(), before);
    // Nothing changed: no mark, nothing to ask about at closing.
    QVERIFY(!tab->has_changes());
}

void TstSheetPaneCommands::sort_replaces_earlier_sorts_and_restores_them()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // A filter that keeps all the rows, so it tells the order of steps apart without changing the
    // data.
    const Step f(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[units] > 0")}});
    const Step s(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{QStringLiteral("units")}},
                                  {StepParam::ASCENDING_LIST, QVariantList{true}}});
    tab->_run_step_list({s, f, s, f});
    QVERIFY(settle(tab));
    const StepList with_sorts = tab->wsm()->ws.step_list;
    QCOMPARE(types(*tab), (QList<StepType>{StepType::LOAD, StepType::SORT, StepType::RUN_FILTER, StepType::SORT,
                                          StepType::RUN_FILTER}));
    // A sort that fails gives the earlier sorts back.
    select(*tab, {QStringLiteral("price")});
    // The price column is taken out of the frame while it is still the selected one, so the sort
    // hands over a column that is not there and fails. The original frame is replaced too, because
    // a run that starts again from it would otherwise find the column.
    tab->wsm()->ws.df = tab->wsm()->ws.df.select({QStringLiteral("region"), QStringLiteral("units")});
    tab->wsm()->ws.original_df = tab->wsm()->ws.df;
    const QStringList columns_before = tab->wsm()->ws.df.columns();
    tab->_on_sort_asc();
    QVERIFY(settle(tab));
    // The whole list is compared, not only the types: both earlier sorts must be back at their old
    // places between the filters.
    QCOMPARE(tab->wsm()->ws.step_list, with_sorts);
    // ...and the rows they made.
    QCOMPARE(tab->wsm()->ws.df.columns(), columns_before);
    // A sort that runs replaces both, the other steps kept in order.
    tab = open(fx.csv(QStringLiteral("sales2.csv")));
    QVERIFY(tab);
    tab->_run_step_list({s, f, s, f});
    QVERIFY(settle(tab));
    select(*tab, {QStringLiteral("price")});
    tab->_on_sort_desc();
    QVERIFY(settle(tab));
    // From LOAD, SORT, FILTER, SORT, FILTER both sorts are taken out, the two filters keep their
    // order and the new sort goes to the end.
    QCOMPARE(types(*tab), (QList<StepType>{StepType::LOAD, StepType::RUN_FILTER, StepType::RUN_FILTER, StepType::SORT}));
    QCOMPARE(tab->wsm()->ws.step_list.last().step_params.value(StepParam::ASCENDING_LIST), QVariant(QVariantList{false}));
}

// A sort that replaces an earlier one gives the rows its step list gives when replayed (as at
// reopening), where its ties kept the order the dropped sort had left: sorted by score, then by
// category, the two b rows came in score order, and in file order once reopened.
void TstSheetPaneCommands::a_second_sort_gives_the_rows_its_steps_replay()
{
    ModalBoxDriver boxes;
    auto tab = open(fx.write(QStringLiteral("ties.csv"), "id,category,score\n1,b,3\n2,a,2\n3,b,1\n4,a,4\n5,b,0\n"));
    QVERIFY(tab);
    // Reads the id column as it stands at the moment of the call, so the same helper serves after
    // each sort.
    const auto ids = [&]() { return column_texts(tab->wsm()->ws.df, QStringLiteral("id")); };
    const Step f(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] != 4")}});
    tab->_run_step_list({f});
    QVERIFY(settle(tab));
    select(*tab, {QStringLiteral("score")});
    tab->_on_sort_asc();
    QVERIFY(settle(tab));
    // The filter drops id 4; the scores left are 3, 2, 1 and 0 for ids 1, 2, 3 and 5, so ascending
    // order gives 5, 3, 2, 1.
    QCOMPARE(ids(), (QStringList{"5", "3", "2", "1"}));
    // select() only adds to a selection, so score has to be cleared by hand or the next sort would
    // use both columns.
    for (auto &stat : tab->wsm()->ws.col_view_stat_list)
        stat.is_selected = false;
    select(*tab, {QStringLiteral("category")});
    tab->_on_sort_asc();
    QVERIFY(settle(tab));
    QCOMPARE(types(*tab), (QList<StepType>{StepType::LOAD, StepType::RUN_FILTER, StepType::SORT}));
    // Category a holds id 2 and category b the ids 1, 3 and 5, which tie. With the score sort
    // dropped they come in file order: 2, 1, 3, 5. Had the ties kept the order on screen, the
    // result would be 2, 5, 3, 1, which no replay of the saved steps would give.
    QCOMPARE(ids(), (QStringList{"2", "1", "3", "5"}));
    // The same rows as the replay of the list from the loaded data.
    velmoracore::WorksheetManager replay;
    // The replay starts from a copy of the loaded rows, which the steps may change, and keeps the
    // original beside it as an opened worksheet does.
    replay.ws.df = *tab->wsm()->ws.original_df;
    replay.ws.original_df = tab->wsm()->ws.original_df;
    for (const auto &r : replay.run_step_list(tab->wsm()->ws.steps_without_load_step(), true))
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    // The row counts are compared first, as the loop below reads both frames with the row numbers
    // of one.
    QCOMPARE(replay.ws.df.num_rows(), tab->wsm()->ws.df.num_rows());
    for (std::int64_t r = 0; r < replay.ws.df.num_rows(); ++r)
        for (int c = 0; c < replay.ws.df.num_cols(); ++c)
            QCOMPARE(replay.ws.df.cell_text(r, c), tab->wsm()->ws.df.cell_text(r, c));
}

// A load that goes on past the busy delay shows its name and a Cancel under the grid, where the
// tab stayed blank; the Cancel, clicked, stops the read, says so on the status line with no box,
// and the tab, which holds nothing, goes. Without a Cancel the same file loads.
void TstSheetPaneCommands::a_long_load_shows_its_cancel_and_stops_data()
{
    QTest::addColumn<bool>("by_cancel"); // else its tab is closed
    QTest::addColumn<QString>("told");
    // Both ways of stopping share this ending and differ in what is put before it, which tells the
    // user whether the button or the closing of the tab stopped the read.
    const QString read = QStringLiteral("The read of 'held.csv' was cancelled: nothing was read");
    QTest::newRow("Cancel") << true << QStringLiteral("Stopped by Cancel: ") + read;
    QTest::newRow("tab closed") << false << QStringLiteral("Loading held.csv was stopped as its tab was closed: ") + read;
}

void TstSheetPaneCommands::a_long_load_shows_its_cancel_and_stops()
{
    QFETCH(bool, by_cancel);
    QFETCH(QString, told);
    ModalBoxDriver boxes;
    const QString path = fx.csv(QStringLiteral("held.csv"));
    // Each look of the read at its stop waits for its Cancel.
    HeldLooks held;
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    auto tab = fx.last_ws_tab();
    QVERIFY(tab);
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->ui->step_run_label->text(), QStringLiteral("Loading held.csv ..."));
    // Waits until the read has looked for a stop at least once, so the Cancel meets a read that is
    // under way and not one still to start.
    QTRY_VERIFY_WITH_TIMEOUT(*held.looks > 0, velmora_test::wait_ms());
    QPushButton *cancel = tab->ui->step_run_cancel;
    QVERIFY(cancel->isEnabled());
    // Set up before the stop, because a message on the status line can be replaced quickly; the
    // spy keeps each text that was shown.
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    // A real click on the button's centre, so a button that is disabled or out of place would not
    // stop the load.
    if (by_cancel)
        QTest::mouseClick(cancel, Qt::LeftButton, Qt::NoModifier, cancel->rect().center());
    else
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
    QTRY_VERIFY_WITH_TIMEOUT(tab->state() == TabState::DELETED, velmora_test::wait_ms());
    const auto messages = [&] {
        QStringList out;
        for (const auto &args : std::as_const(said))
            out << args.value(0).toString();
        return out;
    };
    QCOMPARE(fx.win->tab_holder->indexOf(tab->tab_widget), -1);
    // Looks for the text among all the messages so far; the check after it asks for more, namely
    // that the same text is the one still shown.
    QTRY_VERIFY2_WITH_TIMEOUT(messages().contains(told), qPrintable(messages().join(QStringLiteral(" | "))), velmora_test::wait_ms());
    // Still there to read once the tab went: the tab's going cleared the line before.
    QCoreApplication::processEvents();
    QCOMPARE(fx.win->statusbar->currentMessage(), told);
    QCOMPARE(boxes.count(), 0);
    // The held read is let go before the file is opened a second time, so this load can run to its
    // end.
    held.release();
    // Drops the test's own hold on the stopped tab, so the second load does not share the test
    // with it.
    tab.reset();
    auto again = open(path);
    QVERIFY(again);
    QVERIFY(again->ready());
    QCOMPARE(again->wsm()->ws.df.num_rows(), std::int64_t(3));
    QVERIFY(!again->ui->step_run_bar->isVisible());
}

void TstSheetPaneCommands::rename_refusals()
{
    ModalBoxDriver boxes;
    // empty name, other column's name in other case, and a name given twice in one command
    boxes.push_dialog(DialogAction::text(QString()));
    boxes.push_dialog(DialogAction::text(QStringLiteral("PRICE")));
    boxes.push_dialog(DialogAction::text(QStringLiteral("b")));
    boxes.push_dialog(DialogAction::text(QStringLiteral("B")));
    auto tab = open(fx.write(QStringLiteral("four.csv"), "region,units,price,x\nN,1,2,3\n"));
    QVERIFY(tab);
    // The boxes open in this order. region gets an empty name and units gets PRICE, which differs
    // from price only in case; both are refused. x becomes b, and price is then refused B, because
    // b was given earlier in the same command. x is chosen before price although it is the last
    // column, and the outcome depends on that.
    select(*tab, {QStringLiteral("region"), QStringLiteral("units"), QStringLiteral("x"), QStringLiteral("price")});
    tab->on_rename_column();
    QVERIFY(settle(tab));
    QStringList texts;
    for (const auto &r : boxes.records())
        texts << r.text;
    QCOMPARE(texts, (QStringList{QStringLiteral("Column name cannot be empty."),
                                 QStringLiteral("Column name PRICE already exists."),
                                 QStringLiteral("Column name B already exists.")}));
    // Only the accepted name takes effect: three refusals in one command do not hold back the
    // fourth column's rename.
    QCOMPARE(tab->wsm()->ws.df.columns(),
             (QStringList{QStringLiteral("region"), QStringLiteral("units"), QStringLiteral("price"), QStringLiteral("b")}));
}

// A name longer than the rename box lays out is held whole by it: OK on it renames nothing, and
// a name typed in its place renames the column.
void TstSheetPaneCommands::rename_of_a_long_name()
{
    QString name;
    // Each round adds six UTF-16 units, among them a digit with a combining keycap and an emoji
    // stored as two units, so the name ends at exactly 12,000 units and a cut at a wrong place
    // would split a character.
    while (name.size() < 12'000)
        name += QString::fromUtf8("é漢1\u20E3👍");
    auto tab = open(fx.write(QStringLiteral("long_name.csv"), (name + QStringLiteral(",units\nN,1\n")).toUtf8()));
    QVERIFY(tab);
    {
        // The block ends the life of the first driver before another is made for the second
        // rename.
        ModalBoxDriver boxes;
        QString offered;
        // Reads the offered name and accepts it as it is. A box that had shortened or altered the
        // name would hand back a different text and rename the column.
        boxes.push_dialog(DialogAction::accept(QStringLiteral("QInputDialog"), [&offered](QDialog *d) {
            offered = static_cast<QInputDialog *>(d)->textValue();
        }));
        select(*tab, {name});
        tab->on_rename_column();
        QVERIFY(settle(tab));
        QVERIFY(offered == name);
        QCOMPARE(tab->wsm()->ws.df.columns(), (QStringList{name, QStringLiteral("units")}));
    }
    // The column still has its long name after the first part, so it is selected again by that
    // name and replaced with a short one.
    ModalBoxDriver boxes;
    boxes.push_dialog(DialogAction::text(QStringLiteral("label")));
    select(*tab, {name});
    tab->on_rename_column();
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.df.columns(), (QStringList{QStringLiteral("label"), QStringLiteral("units")}));
}

// A filter on a value of 545,455 characters, as a user makes it: "...", the value ticked in the
// list, OK, Add, OK. The value field holds the whole value and the step gets it: the filter
// keeps the row that holds it.
void TstSheetPaneCommands::filter_on_a_long_value()
{
    QString value;
    // Whole pieces only, so no character is split: a piece is seven UTF-16 units long and 77,922
    // of them make 545,454, after which one x fills the value up to 545,455.
    while (value.size() + 6 <= 545'455)
        value += QString::fromUtf8("é漢👍1\u20E3 ");
    value += QString(545'455 - value.size(), QLatin1Char('x'));
    QCOMPARE(value.size(), 545'455);
    auto tab = open(fx.write(QStringLiteral("big_value.csv"),
                             (QStringLiteral("note,units\n") + value + QStringLiteral(",1\nshort,2\nother,3\n")).toUtf8()));
    QVERIFY(tab);
    ModalBoxDriver boxes;
    // The column is selected beforehand, so the filter dialog opens on note and the value list
    // offers that column's values.
    select(*tab, {QStringLiteral("note")});
    // Each step once its window is the one on top; a click that opens a window of its own
    // goes from a timer of its own, as this one does not run again inside it.
    int stage = 0;
    // Tracks how far the user has got: 0 the filter dialog is to open the value list, 1 the value
    // is to be ticked, 2 the list was accepted and the value is to be added, 3 the filter text is
    // awaited, 4 the filter was accepted. Each tick of the timer does at most the work of the
    // window on top.
    QString field_value;
    qsizetype shown_chars = 0, held_chars = 0;
    QTimer user;
    user.setInterval(20);
    connect(&user, &QTimer::timeout, this, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *picker = qobject_cast<PickUniqueValueDialog *>(modal)) {
            QListWidget *list = picker->ui.listWidget;
            for (int r = 1; stage == 1 && r < list->count(); ++r) {
                QListWidgetItem *item = list->item(r);
                if (item->text() != value)
                    continue;
                list->scrollToItem(item);
                // The click has to land on the check box and not on the text beside it. The style
                // works out that rectangle from an option carrying the item's own rectangle and
                // the flag for a check mark, without which it has no box to place.
                QStyleOptionViewItem option;
                option.initFrom(list->viewport());
                option.rect = list->visualItemRect(item);
                option.features |= QStyleOptionViewItem::HasCheckIndicator;
                const QPoint box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list).center();
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box);
                // Goes on only if the click really ticked the item; otherwise the stage stays at 1
                // and the next tick of the timer tries again.
                if (item->checkState() == Qt::Checked) {
                    stage = 2;
                    QTest::mouseClick(picker->ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
                }
            }
            return;
        }
        auto *filter = qobject_cast<FilterDialog *>(modal);
        if (!filter)
            return;
        if (stage == 0) {
            stage = 1;
            // Opened from a single shot because the value list blocks its caller: a click made
            // directly here would keep this handler running, and the timer would not fire again to
            // serve the list.
            QTimer::singleShot(0, filter, [filter] { QTest::mouseClick(filter->ui.pickValueToolButton, Qt::LeftButton); });
        } else if (stage == 2) {
            // Read before Add is pressed, while the field still holds the value taken over from
            // the list.
            field_value = filter->ui.filterValueLineEdit->text();
            stage = 3;
            QTest::mouseClick(filter->ui.addPushButton, Qt::LeftButton);
        } else if (stage == 3 && !filter->ui.filterTextEdit->value().isEmpty()) {
            stage = 4;
            // The box holds the filter whole, its line laid out in bounded blocks.
            for (QTextBlock b = filter->ui.filterTextEdit->document()->begin(); b.isValid(); b = b.next())
                shown_chars = std::max<qsizetype>(shown_chars, b.length());
            // Reads the text through TextBounds, whose result is compared with the length of the
            // value to show that splitting the line into blocks loses nothing.
            held_chars = TextBounds::text_of(filter->ui.filterTextEdit).size();
            QTest::mouseClick(filter->ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        }
    });
    user.start();
    tab->on_filter();
    QVERIFY(settle(tab));
    user.stop();
    // Reaching 4 shows that all the windows were really gone through; with a lower number the
    // later checks would be judging an unfinished filter.
    QCOMPARE(stage, 4);
    QCOMPARE(field_value.size(), value.size());
    QVERIFY(field_value == value);
    // The filter text holds the value and also the column and the operator, so it must be longer
    // than the value alone.
    QVERIFY(held_chars > value.size());
    // The 1 allows for the block separator, which QTextBlock::length() counts along with the
    // characters.
    QVERIFY2(shown_chars <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(shown_chars)));
    QCOMPARE(tab->wsm()->ws.df.num_rows(), std::int64_t(1));
    QVERIFY(tab->wsm()->ws.df.column(QStringLiteral("note")).cell_text(0) == value);
}

// Column and row pick a cell of MIXED by its index, and -1 for both marks a filter that starts
// from the histogram and brings its own number. A row that lacks a value fails an ordinary
// comparison, which explains several of the counts.
void TstSheetPaneCommands::quick_filters_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("op");
    QTest::addColumn<std::optional<double>>("hist_value");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("rows_kept");
    // An empty optional tells quick_filters() to take the value from the picked cell.
    const std::optional<double> cell;
    QTest::newRow("text") << 0 << 0 << "==" << cell << "col[city] == 'Paris'" << 1;
    QTest::newRow("text removed") << 0 << 0 << "!=" << cell << "col[city] != 'Paris'" << 2;
    // Here the cell holds the word BLANK itself, so it is quoted like any text; unquoted, the
    // expression would ask for missing values, as the row for price further down does.
    QTest::newRow("the text BLANK is quoted") << 0 << 2 << "==" << cell << "col[city] == 'BLANK'" << 1;
    // The expected text is built with the engine's own quoting, so this row checks that the
    // command uses the same rule, and the one row kept shows that the result reads back as the
    // same value.
    QTest::newRow("quote and backslash") << 0 << 1 << "=="
                                         << cell << "col[city] == " + velmoracore::expr::quote_text_literal("O'Hare\\x") << 1;
    QTest::newRow("missing is bare BLANK") << 2 << 2 << "==" << cell << "col[price] == BLANK" << 1;
    QTest::newRow("int") << 1 << 0 << "<=" << cell << "col[qty] <= 3" << 1;
    // The column holds decimals, so the whole number is written as 3.0 and not 3.
    QTest::newRow("whole float") << 2 << 0 << "==" << cell << "col[price] == 3.0" << 1;
    // Paris and BLANK both have True in flag, hence two rows.
    QTest::newRow("bool") << 3 << 0 << "==" << cell << "col[flag] == True" << 2;
    // abc makes mixed a text column, so its 3 is text as well and has to be quoted to match.
    QTest::newRow("number in object column") << 5 << 0 << "==" << cell << "col[mixed] == '3'" << 1;
    // The closing bracket in the name would end a plain col[...] early, so the reference comes
    // from col_ref.
    QTest::newRow("bracket in name") << 4 << 1 << "==" << cell << velmoracore::expr::col_ref("d]") + " == 'y'" << 1;
    // Of the prices 3.0, 12.5 and a missing one, only 12.5 reaches 10. The next two rows keep both
    // real prices and leave out the missing one, and they fix how very small and very large edges
    // are written.
    QTest::newRow("histogram 10") << -1 << -1 << ">=" << std::optional<double>(10.0) << "col[price] >= 10.0" << 1;
    QTest::newRow("histogram 1e-05") << -1 << -1 << ">=" << std::optional<double>(1e-05) << "col[price] >= 1e-05" << 2;
    QTest::newRow("histogram 1e+16") << -1 << -1 << "<" << std::optional<double>(1e16) << "col[price] < 1e+16" << 2;
}

void TstSheetPaneCommands::quick_filters()
{
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(QString, op);
    QFETCH(std::optional<double>, hist_value);
    QFETCH(QString, expression);
    QFETCH(int, rows_kept);
    ModalBoxDriver boxes;
    auto tab = open(fx.write(QStringLiteral("mixed.csv"), MIXED));
    QVERIFY(tab);
    tab->table_cell_click_row_index = row;
    tab->table_cell_click_column_index = column;
    // A histogram filter reads the column, operator and edge stored by the last histogram, so the
    // test stores them itself; the other branch works from the picked cell set above.
    if (hist_value) {
        tab->last_hist_col_name = QStringLiteral("price");
        tab->ui->mini_hist_filter_action_low_op = op;
        tab->ui->mini_hist_filter_action_low_val = *hist_value;
        tab->_on_filter_hist_low();
    } else {
        tab->_quick_filter(op);
    }
    // Checked before settle(): the pick is cleared by the command itself and does not wait for the
    // filter to run.
    QCOMPARE(tab->table_cell_click_row_index, -1);
    QCOMPARE(tab->table_cell_click_column_index, -1);
    QVERIFY(settle(tab));
    const Step &s = tab->wsm()->ws.step_list.last();
    QCOMPARE(s.step_type, StepType::RUN_FILTER);
    QCOMPARE(s.step_params.value(StepParam::FILTER_EXPRESSION).toString(), expression);
    QCOMPARE(tab->wsm()->ws.df.num_rows(), rows_kept);
    QCOMPARE(boxes.count(), 0);
}

// The page's histogram action, after the tab's actions were taken off and put back twice,
// makes one filter step from the stored edge.
void TstSheetPaneCommands::histogram_action_filters_once()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // If putting the actions back added a further connection each time, a single trigger would
    // filter more than once; the list with exactly one RUN_FILTER rules that out.
    for (int i = 0; i < 2; ++i) {
        tab->remove_actions();
        tab->insert_actions();
    }
    tab->last_hist_col_name = QStringLiteral("units");
    tab->ui->mini_hist_filter_action_low_op = QStringLiteral(">=");
    // The units are 3, 5 and 7, so an edge of 4 with >= keeps two rows.
    tab->ui->mini_hist_filter_action_low_val = 4.0;
    tab->ui->action_filter_hist_show_low->trigger();
    QVERIFY(settle(tab));
    // A second filter would start only after the first has ended, so there is a pause and another
    // settle() before the steps are counted.
    QTest::qWait(50);
    QVERIFY(settle(tab));
    QCOMPARE(types(*tab), (QList<StepType>{StepType::LOAD, StepType::RUN_FILTER}));
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 2);
    QCOMPARE(boxes.count(), 0); // no second, failing filter
}

// Text that reads as a whole number becomes an integer, even when written as 2.0 or 1e3, and other
// numbers become doubles. Single underscores between digits are allowed, doubled ones are not.
// Whatever has no finite number, such as nan, inf or 1e400, stays text, and empty input gives a
// null value.
void TstSheetPaneCommands::change_value_conversion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("text_column");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("2.0") << "2.0" << false << QVariant(qlonglong(2));
    QTest::newRow("2.5") << "2.5" << false << QVariant(2.5);
    QTest::newRow("1_000") << "1_000" << false << QVariant(qlonglong(1000));
    QTest::newRow("1__000 stays text") << "1__000" << false << QVariant(QStringLiteral("1__000"));
    QTest::newRow("blanks around 7") << " 7 " << false << QVariant(qlonglong(7));
    QTest::newRow("-0") << "-0" << false << QVariant(qlonglong(0));
    QTest::newRow("1e3") << "1e3" << false << QVariant(qlonglong(1000));
    QTest::newRow("abc") << "abc" << false << QVariant(QStringLiteral("abc"));
    QTest::newRow("nan") << "nan" << false << QVariant(QStringLiteral("nan"));
    QTest::newRow("inf") << "inf" << false << QVariant(QStringLiteral("inf"));
    QTest::newRow("1e400") << "1e400" << false << QVariant(QStringLiteral("1e400"));
    QTest::newRow("a blank") << " " << false << QVariant(QStringLiteral(" "));
    QTest::newRow("empty") << "" << false << QVariant();
    // In a text column the input is taken as typed; converted, 007 would lose its zeros.
    QTest::newRow("007 in a text column") << "007" << true << QVariant(QStringLiteral("007"));
    // This is 2 to the power 53 plus 1, which a double cannot hold, so the test fails if the text
    // takes a detour through floating point.
    QTest::newRow("19 digits exact") << "9007199254740993" << false << QVariant(qlonglong(9007199254740993LL));
    // The largest unsigned 64-bit value does not fit a signed one, so the expected type is the
    // unsigned integer.
    QTest::newRow("20 digits exact") << "18446744073709551615" << false
                                     << QVariant(qulonglong(18446744073709551615ULL));
}

void TstSheetPaneCommands::change_value_conversion()
{
    QFETCH(QString, text);
    QFETCH(bool, text_column);
    QFETCH(QVariant, expected);
    const QVariant got = WSTab::_change_value_new_value(text, text_column);
    // The type is compared on its own because QVariant counts an integer 2 and a double 2.0 as
    // equal, and the second check would let a wrong type through.
    QCOMPARE(got.metaType(), expected.metaType());
    QCOMPARE(got, expected);
}

void TstSheetPaneCommands::change_value_command()
{
    ModalBoxDriver boxes;
    boxes.push_dialog(DialogAction::text(QStringLiteral("5")));
    boxes.push_dialog(DialogAction::text(QStringLiteral("x"), false));
    auto tab = open();
    QVERIFY(tab);
    tab->table_cell_click_row_index = 0;
    tab->table_cell_click_column_index = 1; // units, 3
    tab->on_change_value();
    QVERIFY(settle(tab));
    const Step &s = tab->wsm()->ws.step_list.last();
    QCOMPARE(s.step_type, StepType::UPDATE_VALUES);
    // The old value is taken from the cell as an integer, and the typed 5 is turned into the same
    // type, so the engine compares numbers with numbers.
    QCOMPARE(s.step_params.value(StepParam::OLD_VALUE), QVariant(qlonglong(3)));
    QCOMPARE(s.step_params.value(StepParam::NEW_VALUE), QVariant(qlonglong(5)));
    QCOMPARE(tab->table_cell_click_column_index, -1);
    // Cancel: no step, and the picked cell is cleared all the same.
    const qsizetype n = tab->wsm()->ws.step_list.size();
    tab->table_cell_click_row_index = 2;
    tab->table_cell_click_column_index = 2; // a missing price
    tab->on_change_value();
    // The second input box was cancelled, so this holds right after the call, with no run to wait
    // for.
    QCOMPARE(tab->wsm()->ws.step_list.size(), n);
    QCOMPARE(tab->table_cell_click_row_index, -1);
    QCOMPARE(boxes.dialog_records().size(), 2);
    QCOMPARE(boxes.dialog_records()[0].title, QStringLiteral("Change value for units"));
}

void TstSheetPaneCommands::filter_presets()
{
    struct Seen {
        QString column;
        std::optional<QVariant> cell;
        QString value_box;
    };
    QList<Seen> seen;
    // Notes what the dialog shows at opening and only then writes a filter of its own. The same
    // filter is used all three times, so after its first run it keeps the remaining rows and the
    // later row numbers stay valid.
    auto look = [&seen](QDialog *d) {
        auto *f = static_cast<FilterDialog *>(d);
        seen << Seen{f->selected_column, f->selected_cell_value, f->ui.filterValueLineEdit->text()};
        f->ui.filterTextEdit->set_value(QStringLiteral("col[units] > 3"));
    };
    ModalBoxDriver boxes;
    for (int i = 0; i < 3; ++i)
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::FilterDialog"), look));
    auto tab = open();
    QVERIFY(tab);
    // Selected columns, no cell: the leftmost selected one in the frame's order.
    select(*tab, {QStringLiteral("price"), QStringLiteral("units")});
    tab->on_filter();
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.step_list.last().step_params.value(StepParam::FILTER_EXPRESSION).toString(),
             QStringLiteral("col[units] > 3"));
    QCOMPARE(seen.value(0).column, QStringLiteral("units"));
    // A picked cell decides the column, even outside the selection.
    select(*tab, {QStringLiteral("units")});
    // units is still selected, yet the picked cell lies in region, and region has to win. Row 0 is
    // South by now, because the first filter removed the row with 3 units.
    tab->table_cell_click_row_index = 0;
    tab->table_cell_click_column_index = 0;
    tab->on_filter();
    QCOMPARE(tab->table_cell_click_column_index, 0); // the filter command leaves the cell as it is
    QVERIFY(settle(tab));
    QCOMPARE(seen.value(1).column, QStringLiteral("region"));
    // (the first filter kept South and East)
    QCOMPARE(seen.value(1).cell.value_or(QVariant()).toString(), QStringLiteral("South"));
    QCOMPARE(seen.value(1).value_box, QStringLiteral("South"));
    // An empty cell goes over as a missing value, which the dialog shows as the keyword.
    select(*tab, {QStringLiteral("price")});
    // Looks the row up instead of naming it, because the filters have moved the rows: the missing
    // price was in row 2 of the file and is in row 1 after them.
    const int price_row = [&] {
        for (std::int64_t r = 0; r < tab->wsm()->ws.df.num_rows(); ++r)
            if (tab->wsm()->ws.df.column(QStringLiteral("price")).is_na(r))
                return int(r);
        return -1;
    }();
    QVERIFY(price_row >= 0);
    tab->table_cell_click_row_index = price_row;
    tab->table_cell_click_column_index = 2;
    tab->on_filter();
    QVERIFY(settle(tab));
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[2].column, QStringLiteral("price"));
    // The optional has a value and that value is null, which means a cell was picked and it is
    // empty. An optional without a value would mean that no cell was picked at all.
    QVERIFY(seen[2].cell.has_value() && seen[2].cell->isNull());
    QCOMPARE(seen[2].value_box, QStringLiteral("BLANK"));
}

void TstSheetPaneCommands::code_steps_round_trip()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // Characters beyond ASCII, one of them beyond Latin-1, show whether the code passes through
    // UTF-8 whole on its way into the step and out of it.
    const QString code = QStringLiteral("def f(df):\n    df['note'] = 'café ☕ \u00fc'\n    return df\n");
    tab->apply_custom_code(code, false, QString(), false);
    QVERIFY(settle(tab));
    const Step &py = tab->wsm()->ws.step_list.last();
    QCOMPARE(py.step_type, StepType::RUN_CODE);
    // The exact key list matters here: Python code is stored encoded with a flag saying so, while
    // the SQL step below has a table name and no such flag.
    QCOMPARE(py.step_params.keys(), (QList<StepParam>{StepParam::CODE_BLOCK, StepParam::CODE_BLOCK_IS_ENCODED}));
    // Base64 is undone and read as UTF-8 to get back the very text that was handed in, line breaks
    // included.
    QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(py.step_params.value(StepParam::CODE_BLOCK).toString().toLatin1())),
             code);
    QCOMPARE(tab->wsm()->ws.df.column(QStringLiteral("note")).cell_text(0), QStringLiteral("café ☕ \u00fc"));
    // SQL: the table name is required; with it, exactly the two keys.
    tab->apply_custom_code(QStringLiteral("SELECT * FROM t"), true, QString());
    QCOMPARE(boxes.last().text, QStringLiteral("No SQL table name defined."));
    tab->apply_custom_code(QStringLiteral("SELECT region AS \"é\" FROM t"), true, QStringLiteral("t"));
    QVERIFY(settle(tab));
    const Step &sql = tab->wsm()->ws.step_list.last();
    QCOMPARE(sql.step_type, StepType::RUN_SQL);
    QCOMPARE(sql.step_params.keys(), (QList<StepParam>{StepParam::CODE_BLOCK, StepParam::TABLE_NAME}));
    QCOMPARE(tab->wsm()->ws.df.columns(), QStringList{QStringLiteral("é")});
    // Handed over while a run goes on: it waits for that run instead of racing it.
    tab->_run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[é] != 'South'")}}));
    tab->apply_custom_code(QStringLiteral("SELECT * FROM t WHERE \"é\" != 'North'"), true, QStringLiteral("t"));
    // settle() alone could return in the gap between the two runs, so the wait also asks for the
    // SQL step at the end of the list.
    QVERIFY(QTest::qWaitFor([&]() { return settle(tab) && types(*tab).last() == StepType::RUN_SQL; }, velmora_test::wait_ms()));
    QCOMPARE(types(*tab).mid(types(*tab).size() - 2), (QList<StepType>{StepType::RUN_FILTER, StepType::RUN_SQL}));
    // The filter drops South and the query drops North, which leaves one of the three regions.
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 1);
}

// In each row the answer leaves one required choice open, so OK is refused with the given message.
// Rows for the same dialog fill in one choice more and expect the complaint about the next one.
void TstSheetPaneCommands::reopened_dialogs_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("message");
    const Answer nothing([](QDialog *) {});
    const Command group_by([](WSTab &t) { t.on_group_by(); });
    const Command pivot([](WSTab &t) { t.on_quick_pivot(); });
    const Command join([](WSTab &t) { t.on_join(); });
    const Command time_sample([](WSTab &t) { t.on_time_sample(); });
    QTest::newRow("group by, nothing") << "velmora::GroupByDialog" << nothing << group_by
                                       << "Please select one or more columns to group by.";
    QTest::newRow("group by, nothing to summarise")
        << "velmora::GroupByDialog"
        << Answer([](QDialog *d) { choose(static_cast<GroupByDialog *>(d)->ui.groupBy1ComboBox, QStringLiteral("region")); })
        << group_by << "Please select one or more columns to summarize (aggregate).";
    QTest::newRow("quick pivot, nothing") << "velmora::QuickPivotDialog" << nothing << pivot
                                          << "Please select summary column to calculate the summary for";
    QTest::newRow("quick pivot, no level")
        << "velmora::QuickPivotDialog"
        << Answer([](QDialog *d) { choose(static_cast<QuickPivotDialog *>(d)->ui.summaryColumnComboBox, QStringLiteral("units")); })
        << pivot << "Please select at least one column to group by";
    QTest::newRow("join, nothing") << "velmora::JoinDialog" << nothing << join
                                   << "Please select left worksheet column to join on";
    QTest::newRow("join, no right key")
        << "velmora::JoinDialog"
        << Answer([](QDialog *d) { choose(static_cast<JoinDialog *>(d)->ui.left_col_combo, QStringLiteral("region")); })
        << join << "Please select right worksheet column to join on";
    // The dialog starts with a date column chosen, so the index is set to -1 to empty the box; the
    // next row does the same with the summary column.
    QTest::newRow("time sample, no date column")
        << "velmora::TimeSampleDialog"
        << Answer([](QDialog *d) { static_cast<TimeSampleDialog *>(d)->ui.date_column_combo->setCurrentIndex(-1); })
        << time_sample << "Please select date column";
    QTest::newRow("time sample, no summary column")
        << "velmora::TimeSampleDialog"
        << Answer([](QDialog *d) { static_cast<TimeSampleDialog *>(d)->ui.summary_column_combo->setCurrentIndex(-1); })
        << time_sample << "Please select a column";
}

void TstSheetPaneCommands::reopened_dialogs()
{
    QFETCH(QString, dialog);
    QFETCH(Answer, answer);
    QFETCH(Command, command);
    QFETCH(QString, message);
    // Every box's choice, to see the second showing keep the first one's.
    auto choices = [](QDialog *d) {
        QStringList out;
        for (const QComboBox *c : d->findChildren<QComboBox *>())
            out << c->currentText();
        return out;
    };
    QList<QDialog *> seen;
    QList<QStringList> shown;
    ModalBoxDriver boxes;
    // Two showings are expected: the first is accepted with a choice missing, and the second,
    // after the message, is cancelled. The choices are noted after answer(d), so they include what
    // the user picked.
    boxes.push_dialog(DialogAction::accept(dialog, [&](QDialog *d) {
        answer(d);
        seen << d;
        shown << choices(d);
    }));
    boxes.push_dialog(DialogAction::reject(dialog, [&](QDialog *d) {
        seen << d;
        shown << choices(d);
    }));
    // The join needs a second worksheet to offer, and without one it would stop before its dialog.
    open(fx.csv(QStringLiteral("other.csv")));
    auto tab = open(fx.write(QStringLiteral("dated.csv"), "region,units,price,day\nNorth,3,1.5,2024-01-01\n"
                                                         "South,5,2.25,2024-01-02\n"));
    QVERIFY(tab);
    // The CSV loads day as text; the time sample dialog needs a date column or the command is
    // refused before it opens.
    tab->_run_step(Step(StepType::CHANGE_COLUMN_TYPE,
                        {{StepParam::COLUMN_NAME, QStringLiteral("day")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}));
    QVERIFY(settle(tab));
    const StepList before = tab->wsm()->ws.step_list;
    command(*tab);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, message);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0], seen[1]); // the same dialog, with the user's choices
    QCOMPARE(shown[0], shown[1]);
    QCOMPARE(tab->wsm()->ws.step_list, before);
    QVERIFY(tab->ready());
    // A dialog that is given up must also leave no follow-up behind, which would otherwise act on
    // some later run.
    QVERIFY(tab->_future_action_list.isEmpty());
}

void TstSheetPaneCommands::time_sample_plot_follow_up()
{
    QList<LayerListPtr> charts;
    // Declared after charts and so destroyed before it, which keeps the object the connection is
    // made with from outliving the list the handler writes to.
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_chart_pane(
        &receiver, [&charts](Tab *, const LayerListPtr &layers, const QString &) { charts << layers; });
    ModalBoxDriver boxes;
    auto tab = open(fx.write(QStringLiteral("ts.csv"), "day,amount\n2024-01-01,1\n2024-01-01,2\n2024-01-02,5\n"));
    QVERIFY(tab);
    tab->_run_step(Step(StepType::CHANGE_COLUMN_TYPE,
                        {{StepParam::COLUMN_NAME, QStringLiteral("day")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}));
    QVERIFY(settle(tab));
    // Without the check box: a step and no chart.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::TimeSampleDialog"), [](QDialog *d) {
        // The box is ticked unless the user clears it: the second part of the test accepts the
        // dialog untouched and does get a chart.
        static_cast<TimeSampleDialog *>(d)->ui.visualize_now_check->setChecked(false);
    }));
    tab->on_time_sample();
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.step_list.last().step_type, StepType::TIME_SAMPLE);
    QCOMPARE(charts.size(), 0);
    // With it: the chart is asked for after the run, date against the summary column.
    tab->on_undo();
    QVERIFY(settle(tab));
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::TimeSampleDialog")));
    tab->on_time_sample();
    QVERIFY(settle(tab));
    QTRY_COMPARE(charts.size(), 1);
    QCOMPARE(charts[0]->size(), 1);
    // Position 0 of a layer holds the type pair, as the structure at the end of this test shows,
    // so x is found at 1 and y at 2.
    QCOMPARE(charts[0]->at(0).at(1), (QPair<QString, QString>{QStringLiteral("x"), QStringLiteral("day")}));
    QCOMPARE(charts[0]->at(0).at(2), (QPair<QString, QString>{QStringLiteral("y"), QStringLiteral("amount")}));
    QVERIFY(tab->_future_action_list.isEmpty());
    // Hidden check box (the model flow's call): no chart follow-up ever.
    const auto hidden = WSTab::_generate_plot_struct(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QString());
    QCOMPARE(hidden.size(), 1);
    QCOMPARE(hidden[0], QVariant(QVariantList{QVariantList{QStringLiteral("type"), QStringLiteral("plot")},
                                              QVariantList{QStringLiteral("x"), QStringLiteral("a")},
                                              QVariantList{QStringLiteral("y"), QStringLiteral("b")}}));
}

void TstSheetPaneCommands::time_sample_needs_dates_and_numbers_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<bool>("convert_day");
    QTest::addColumn<QString>("warning");
    const QString no_dates = QStringLiteral("No date columns detected.\n\nYou need at least one date column to calculate "
                                            "time sampled summary.");
    // The values look like dates, but day is left as the text column it was loaded as, and only a
    // real date type counts.
    QTest::newRow("numbers, no date") << QByteArray("day,amount\n2024-01-01,1\n") << false << no_dates;
    QTest::newRow("a date, no number")
        << QByteArray("day,note\n2024-01-01,a\n") << true
        << QStringLiteral("No numeric columns detected.\n\nYou need at least one numeric column calculate the time "
                          "sampled summary for.");
    // With both kinds of column missing, just the date warning is given, so that check comes
    // first.
    QTest::newRow("neither") << QByteArray("note\na\n") << false << no_dates;
}

// Refused before any dialog; a follow-up the model flow queued stays queued.
void TstSheetPaneCommands::time_sample_needs_dates_and_numbers()
{
    QFETCH(QByteArray, csv);
    QFETCH(bool, convert_day);
    QFETCH(QString, warning);
    ModalBoxDriver boxes;
    auto tab = open(fx.write(QStringLiteral("ts.csv"), csv));
    QVERIFY(tab);
    if (convert_day) {
        tab->_run_step(Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("day")},
                                                          {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}));
        QVERIFY(settle(tab));
    }
    // An action already waiting in the queue shows whether the refusal touches what others have
    // put there; the size must still be 1 afterwards.
    tab->_add_future_action(FutureAction(FutureActionType::MODEL_TIME_SERIES, QVariantMap{}));
    const StepList before = tab->wsm()->ws.step_list;
    tab->on_time_sample(QStringList{QStringLiteral("day")}, false);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Warning"));
    QCOMPARE(boxes.last().text, warning);
    QCOMPARE(boxes.dialog_records().size(), 0);
    QCOMPARE(tab->wsm()->ws.step_list, before);
    QCOMPARE(tab->_future_action_list.size(), 1);
}

void TstSheetPaneCommands::sql_friendly_rename_before_sql_tab()
{
    QStringList columns_seen;
    int sql_tabs = 0;
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_script_pane(
        &receiver, [&](Tab *t, const QString &mode, const QString &) {
            // Counts only requests for an SQL tab and copies the column names at that moment,
            // which shows whether the rename had been done before the tab was asked for.
            if (mode == QLatin1String("sql")) {
                ++sql_tabs;
                columns_seen = static_cast<WSTab *>(t)->wsm()->ws.df.columns();
            }
        });
    // The first question is answered with No and the second with Yes, so one worksheet serves both
    // cases.
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No), ModalAction::press(QMessageBox::Yes)});
    auto tab = open(fx.write(QStringLiteral("names.csv"), "Order ID,2023 sales,café,net-profit,Order_ID,total_\n1,2,3,4,5,6\n"));
    QVERIFY(tab);
    tab->on_sql();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("SQL friendly"));
    QVERIFY(boxes.last().text.endsWith(QStringLiteral("\n\nOrder ID 2023 sales net-profit ")));
    // After No there is neither an SQL tab nor a rename: the list still holds just the load step.
    QCOMPARE(sql_tabs, 0);
    QCOMPARE(tab->wsm()->ws.step_list.size(), 1);
    tab->on_sql();
    QVERIFY(settle(tab));
    QTRY_COMPARE(sql_tabs, 1);
    // Blanks and dashes become underscores, and a name starting with a digit gets one in front.
    // Order ID would turn into Order_ID, which another column already has, so it is given the
    // ending _2 and the existing column keeps its name.
    QCOMPARE(columns_seen, (QStringList{"Order_ID_2", "_2023_sales", "caf_", "net_profit", "Order_ID", "total_"}));
    // The 100-character cut.
    QString long_names;
    // Thirty names from "c 0" to "c 29", each followed by a blank in the message, make 10 times 4
    // plus 20 times 5, or 140 characters, well over the limit.
    for (int i = 0; i < 30; ++i)
        long_names += QStringLiteral("c %1,").arg(i);
    long_names.chop(1);
    // Thirty columns need twenty-nine commas, so the data row is complete with each cell empty.
    auto tab2 = open(fx.write(QStringLiteral("long.csv"), long_names.toUtf8() + "\n" + QByteArray(29, ',') + "\n"));
    QVERIFY(tab2);
    boxes.push(ModalAction::press(QMessageBox::No));
    QVERIFY(!tab2->check_and_confirm_non_sql_friendly_columns());
    const QString shown = boxes.last().text.mid(boxes.last().text.indexOf(QStringLiteral("\n\n")) + 2);
    // 100 characters of names and the four of " ..." make 104.
    QCOMPARE(shown.size(), 104);
    QVERIFY(shown.endsWith(QStringLiteral(" ...")));
    // The cut falls inside an emoji: the names stop before it, never at half of it.
    const QString first = "a " + QString(96, u'b');
    auto tab3 = open(fx.write(QStringLiteral("emoji.csv"), (first + QString::fromUtf8(",\U0001F600z\n1,2\n")).toUtf8()));
    QVERIFY(tab3);
    boxes.push(ModalAction::press(QMessageBox::No));
    QVERIFY(!tab3->check_and_confirm_non_sql_friendly_columns());
    const QString cut = boxes.last().text.mid(boxes.last().text.indexOf(QStringLiteral("\n\n")) + 2);
    QCOMPARE(cut, first + "  ...");
}

void TstSheetPaneCommands::join_from_snapshot_of_local_file()
{
    ModalBoxDriver boxes;
    auto right = open(fx.write(QStringLiteral("right.csv"), "region,target\nNorth,10\nSouth,20\nEast,30\n"));
    QVERIFY(right);
    // The right worksheet's own later steps do not reach the join.
    right->_run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[target] > 25")}}));
    QVERIFY(settle(right));
    QCOMPARE(right->wsm()->ws.df.num_rows(), 1);
    auto tab = open();
    QVERIFY(tab);
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::JoinDialog"), [](QDialog *d) {
        auto *j = static_cast<JoinDialog *>(d);
        choose(j->ui.join_technique_combo, QStringLiteral("Inner (Intersection)"));
        choose(j->ui.left_col_combo, QStringLiteral("region"));
        choose(j->ui.right_ws_combo, QStringLiteral("right"));
        choose(j->ui.right_col_combo, QStringLiteral("region"));
        // The suffix is emptied on purpose: the step must still carry _right, as the check below
        // requires.
        j->ui.suffix_edit->clear();
    }));
    tab->on_join();
    // Read straight after the command, before the run has gone on to write its own messages there.
    QCOMPARE(status(), QStringLiteral("Starting join sales with right"));
    QVERIFY(settle(tab));
    const Step &s = tab->wsm()->ws.step_list.last();
    QCOMPARE(s.step_type, StepType::JOIN);
    QCOMPARE(s.step_params.value(StepParam::JOIN_TECHNIQUE).toString(), QStringLiteral("inner"));
    QCOMPARE(s.step_params.value(StepParam::JOIN_SUFFIX_FOR_OVERLAP).toString(), QStringLiteral("_right"));
    // The step records which worksheet it was joined with by its identifier, while the rows come
    // from the connection checked next, which is a copy in memory and not the file.
    QCOMPARE(s.step_params.value(StepParam::RIGHT_WS_UUID).toString(), right->wsm()->ws.ws_uuid);
    QCOMPARE(s.step_params.value(StepParam::CONN_CONF).value<velmoracore::ConnConfPtr>()->conn_type,
             velmoracore::VMRConn::IN_MEMORY);
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 3);
    QVERIFY(tab->wsm()->ws.df.has_column(QStringLiteral("target")));
}

// The column "questions" counts the boxes shown. A right join asks once on the RAPIDS engines and
// not on AUTO. A cross join asks once even without an engine, and a second time on SPARK and DASK.
// An answer of No at any point ends the command, and "sent" is then empty.
void TstSheetPaneCommands::join_engine_questions_data()
{
    QTest::addColumn<QString>("technique");
    QTest::addColumn<std::optional<velmoracore::VMREng>>("engine");
    QTest::addColumn<QList<ModalAction>>("answers");
    QTest::addColumn<int>("questions");
    QTest::addColumn<QString>("sent"); // the technique of the step, empty: no step
    using velmoracore::VMREng;
    const auto yes = ModalAction::press(QMessageBox::Yes);
    const auto no = ModalAction::press(QMessageBox::No);
    const std::optional<VMREng> none;
    QTest::newRow("left") << "Left (Default)" << std::optional(VMREng::RAPIDS) << QList<ModalAction>{} << 0 << "left";
    QTest::newRow("outer") << "Outer (Union)" << none << QList<ModalAction>{} << 0 << "outer";
    QTest::newRow("right on RAPIDS, No") << "Right" << std::optional(VMREng::RAPIDS) << QList<ModalAction>{no} << 1 << "";
    QTest::newRow("right on RAPIDS_DASK, Yes") << "Right" << std::optional(VMREng::RAPIDS_DASK) << QList<ModalAction>{yes} << 1 << "right";
    QTest::newRow("right on AUTO") << "Right" << std::optional(VMREng::AUTO) << QList<ModalAction>{} << 0 << "right";
    QTest::newRow("cross on AUTO") << "Cross (Cartesian)" << std::optional(VMREng::AUTO) << QList<ModalAction>{yes} << 1 << "cross";
    QTest::newRow("cross on PANDAS, No") << "Cross (Cartesian)" << std::optional(VMREng::PANDAS) << QList<ModalAction>{no} << 1 << "";
    QTest::newRow("cross without engine") << "Cross (Cartesian)" << none << QList<ModalAction>{yes} << 1 << "cross";
    QTest::newRow("cross on SPARK") << "Cross (Cartesian)" << std::optional(VMREng::SPARK) << QList<ModalAction>{yes, yes} << 2 << "cross";
    QTest::newRow("cross on DASK, Yes then No") << "Cross (Cartesian)" << std::optional(VMREng::DASK) << QList<ModalAction>{yes, no} << 2 << "";
}

void TstSheetPaneCommands::join_engine_questions()
{
    QFETCH(QString, technique);
    QFETCH(std::optional<velmoracore::VMREng>, engine);
    QFETCH(QList<ModalAction>, answers);
    QFETCH(int, questions);
    QFETCH(QString, sent);
    ModalBoxDriver boxes(answers);
    auto right = open(fx.write(QStringLiteral("right.csv"), "region,target\nNorth,10\nSouth,20\n"));
    QVERIFY(right);
    auto tab = open();
    QVERIFY(tab);
    // The setting is made only in rows that name an engine, so the others run with the tab as it
    // was opened.
    if (engine)
        tab->node_eng_conf = std::make_shared<velmoracore::EngConf>(velmoracore::EngConf{*engine});
    // The technique is captured by value, as the answer runs later, when the dialog opens.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::JoinDialog"), [technique](QDialog *d) {
        auto *j = static_cast<JoinDialog *>(d);
        choose(j->ui.join_technique_combo, technique);
        choose(j->ui.left_col_combo, QStringLiteral("region"));
        choose(j->ui.right_ws_combo, QStringLiteral("right"));
        choose(j->ui.right_col_combo, QStringLiteral("region"));
    }));
    const qsizetype before = tab->wsm()->ws.step_list.size();
    tab->on_join();
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), questions);
    for (const auto &r : boxes.records())
        QVERIFY(r.title == QLatin1String("Right Join?") || r.title == QLatin1String("Cross Join?"));
    // A refused question ends the command without bringing the step list any further.
    if (sent.isEmpty()) {
        QCOMPARE(tab->wsm()->ws.step_list.size(), before);
        return;
    }
    const Step &s = tab->wsm()->ws.step_list.last();
    QCOMPARE(s.step_params.value(StepParam::JOIN_TECHNIQUE).toString(), sent);
    // A cross join pairs each row with each other row and uses no key, so the keys chosen in the
    // dialog must be emptied. Three rows on the left and two on the right give six.
    if (sent == QLatin1String("cross")) {
        QCOMPARE(s.step_params.value(StepParam::LEFT_KEY_COLUMN_NAME).toString(), QString());
        QCOMPARE(s.step_params.value(StepParam::RIGHT_KEY_COLUMN_NAME).toString(), QString());
        QCOMPARE(tab->wsm()->ws.df.num_rows(), 6);
    }
    // The engine goes into the step only when the tab has one; without it the key has to be
    // absent, not present and empty.
    QCOMPARE(s.step_params.contains(StepParam::NODE_ENG_CONF), engine.has_value());
}

// Where the right worksheet's data is read, against where the left one's is.
void TstSheetPaneCommands::join_sources_data()
{
    QTest::addColumn<bool>("left_on_worker");
    QTest::addColumn<QString>("right_source");
    QTest::addColumn<QString>("message"); // empty: the step is handed over
    const QString right_msg = QStringLiteral("Since Right worksheet is loaded using a Cloud Worker, left worksheet also needs to be read using Cloud Worker.");
    const QString left_msg = QStringLiteral("Since Left worksheet is loaded using a Cloud Worker, Right worksheet also needs to be read using Cloud Worker.");
    // The rule behind the rows is that both sides must be read in the same place, either here or
    // on a worker. Each message names the side that is on the worker and asks for the other one to
    // follow.
    QTest::newRow("here, right in memory") << false << "in memory" << QString();
    QTest::newRow("here, right local file") << false << "local file" << QString();
    QTest::newRow("here, right exported to a worker") << false << "export on worker" << right_msg;
    QTest::newRow("worker, right here") << true << "local file" << left_msg;
    QTest::newRow("worker, right loaded on a worker") << true << "load on worker" << QString();
}

void TstSheetPaneCommands::join_sources()
{
    QFETCH(bool, left_on_worker);
    QFETCH(QString, right_source);
    QFETCH(QString, message);
    ModalBoxDriver boxes;
    auto right = open(fx.write(QStringLiteral("right.csv"), "region,target\nNorth,10\nSouth,20\n"));
    QVERIFY(right);
    // Declared outside the branches so that the in-memory frame stays alive until the join has
    // read it: the load step gets only a description of the connection, not the object.
    std::shared_ptr<velmoracore::InMemoryConnConf> kept;
    const auto node_file = std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("data/right.csv"));
    if (right_source == QLatin1String("in memory")) {
        kept = velmoracore::InMemoryConnConf::create(QStringLiteral("right-frame"), right->wsm()->ws.df);
        right->wsm()->ws.step_list[0].step_params.insert(StepParam::CONN_CONF, kept->to_dict());
    } else if (right_source == QLatin1String("export on worker")) {
        // The right data was loaded here but exported to a worker, and the export is enough for it
        // to count as being there.
        right->wsm()->ws.export_data_step = Step(StepType::SAVE, {{StepParam::CONN_CONF, node_file->to_dict()}});
    } else if (right_source == QLatin1String("load on worker")) {
        right->wsm()->ws.step_list[0].step_params.insert(StepParam::CONN_CONF, node_file->to_dict());
    }
    auto tab = open();
    QVERIFY(tab);
    // Only the left tab's connection is changed, after its rows were loaded from the local file,
    // so no worker is needed to set up the case.
    if (left_on_worker)
        tab->conn_conf = std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("data/sales.csv"));
    const auto answer = [](QDialog *d) {
        auto *j = static_cast<JoinDialog *>(d);
        choose(j->ui.left_col_combo, QStringLiteral("region"));
        choose(j->ui.right_ws_combo, QStringLiteral("right"));
        choose(j->ui.right_col_combo, QStringLiteral("region"));
    };
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::JoinDialog"), answer));
    // Serves only if the dialog comes back after a refusal. An accepted join leaves it in the
    // queue, which is why one action is expected to be pending there and none after a message.
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::JoinDialog")));
    tab->on_join();
    if (message.isEmpty()) {
        QCOMPARE(status(), QStringLiteral("Starting join sales with right"));
        QCOMPARE(boxes.pending_dialog_actions(), 1);
    } else {
        QVERIFY2(boxes.count() >= 1 && boxes.records()[0].text.startsWith(message), qPrintable(boxes.last().text));
        QCOMPARE(boxes.pending_dialog_actions(), 0); // the dialog came back and was cancelled
        QVERIFY(!tab->_step_run_running);
    }
    QVERIFY(settle(tab));
    // For a left side on a worker the check stops at the status line, so the last step is compared
    // only when the join runs here.
    if (message.isEmpty() && !left_on_worker)
        QCOMPARE(tab->wsm()->ws.step_list.last().step_type, StepType::JOIN);
}

void TstSheetPaneCommands::quick_stats_and_pivot_open_tabs()
{
    ModalBoxDriver boxes;
    auto tab = open(fx.write(QStringLiteral("sales.csv"), "region,units,price\nNorth,3,1.5\nNorth,5,2.25\nEast,7,\nEast,8,1\n"));
    QVERIFY(tab);
    tab->on_quick_stats();
    // The tab must be busy as soon as the command returns, since the figures are worked out in the
    // background and other commands have to be refused meanwhile.
    QVERIFY(!tab->ready());
    QTRY_VERIFY(tab->ready());
    auto stats = fx.last_ws_tab();
    QVERIFY(stats && stats != tab);
    QCOMPARE(stats->tab_name(), QStringLiteral("sales stats"));
    QTRY_VERIFY(stats->ready());
    // region holds text, so the statistics have columns for units and price alone.
    QCOMPARE(stats->wsm()->ws.df.columns(), (QStringList{QStringLiteral("units"), QStringLiteral("price")}));

    // The pivot dialog takes its group and summary columns from this selection; the answer below
    // changes just the method.
    select(*tab, {QStringLiteral("region"), QStringLiteral("units")});
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::QuickPivotDialog"), [](QDialog *d) {
        choose(static_cast<QuickPivotDialog *>(d)->ui.summaryMethodComboBox, QStringLiteral("Std. Dev."));
    }));
    tab->on_quick_pivot();
    QVERIFY(!tab->ready());
    QTRY_VERIFY(tab->ready());
    auto pivot = fx.last_ws_tab();
    QCOMPARE(pivot->tab_name(), QStringLiteral("sales pivot"));
    QTRY_VERIFY(pivot->ready());
    QCOMPARE(pivot->wsm()->ws.df.columns(), (QStringList{QStringLiteral("region"), QStringLiteral("Std. Dev. of units")}));
    bool summary_logged = false;
    // The entry may stand anywhere in the new tab's log, so all of them are looked at and one
    // match is enough.
    for (const auto &a : pivot->wsm()->ws.activity_log.entries())
        summary_logged = summary_logged || a.text.startsWith(QStringLiteral("Quick pivot summary: "));
    QVERIFY(summary_logged);
    QCOMPARE(boxes.count(), 0);
    // A failed computation: one error popup, no tab, and the tab ready again.
    const qsizetype tabs = fx.tm->tab_list.size();
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::QuickPivotDialog"), [](QDialog *d) {
        auto *q = static_cast<QuickPivotDialog *>(d);
        // Adds a method to the dialog's list that the computation does not carry out, which makes
        // it fail after an ordinary OK.
        q->ui.summaryMethodComboBox->addItem(QStringLiteral("Count"));
        choose(q->ui.summaryMethodComboBox, QStringLiteral("Count"));
    }));
    tab->on_quick_pivot();
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not generate quick pivot")), qPrintable(boxes.last().text));
    QVERIFY(tab->ready());
    // Leaves time for a second popup or a late tab to appear before both are counted.
    QTest::qWait(50);
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(fx.tm->tab_list.size(), tabs);
}

void TstSheetPaneCommands::profile_compare_question()
{
    ModalBoxDriver boxes({ModalAction::enter()});
    auto tab = open();
    QVERIFY(tab);
    // The steps are appended without being run, as the question depends on their types alone. A
    // type change and a save do not lead to it, a filter does.
    tab->wsm()->ws.step_list.append(Step(StepType::CHANGE_COLUMN_TYPE));
    tab->wsm()->ws.step_list.append(Step(StepType::SAVE));
    QVERIFY(!tab->_profile_compare_to_original());
    QCOMPARE(boxes.count(), 0);
    tab->wsm()->ws.step_list.append(Step(StepType::RUN_FILTER));
    QVERIFY(!tab->_profile_compare_to_original()); // Enter takes the default, No
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Compare to Original?"));
    QCOMPARE(boxes.last().default_button, QMessageBox::No);
}

// A request the worker did not take: the failure entry, one error popup and no profile tab.
void TstSheetPaneCommands::profile_request_failed()
{
    int profile_tabs = 0;
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_summary_report_pane(
        &receiver, [&profile_tabs](const velmoracore::CloudNodePtr &, const QString &, const QString &) { ++profile_tabs; });
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // The task is never started: its result is filled in by hand and the finishing handler is
    // called directly, so the failure path runs without a worker or a network.
    CreateProfileThread task(fx.win.get(), tab->wsm_ptr, QStringLiteral("sales profile"), QStringLiteral("Sales Profile"),
                             false, QStringLiteral("Started creating advanced profile generated"),
                             QStringLiteral("Could not generate advanced profile"));
    task.op_result = velmoracore::OPResult::fail(QStringLiteral("Could not generate advanced profile"));
    tab->_start_creating_profile_thread_finished(&task);
    QCOMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not generate advanced profile")), qPrintable(boxes.last().text));
    // The log entry is built from the profile's name, while the popup shows the task's own failure
    // text, so the two are checked separately.
    QCOMPARE(tab->wsm()->ws.activity_log.entries().last().text, QStringLiteral("Could not create sales profile"));
    QCOMPARE(profile_tabs, 0);
}

// Polynomial fill and the profile need a Cloud Worker: offline, only the online question;
// online without one, the upload question; no step and no request either way.
void TstSheetPaneCommands::worker_commands_without_worker_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QList<DialogAction>>("dialogs");
    QTest::addColumn<QString>("title");
    // This technique needs a worker, so choosing it in the same missing-values command leads to
    // the worker questions and not to a local step.
    const QList<DialogAction> poly{
        DialogAction::item(QStringLiteral("Polynomial interpolation (needs to be sorted in natural order)"))};
    const Command missing([](WSTab &t) { t.on_handle_missing(); });
    const Command profile([](WSTab &t) { t.on_profile(); });
    QTest::newRow("polynomial offline") << false << missing << poly << "Online";
    QTest::newRow("polynomial, no worker") << true << missing << poly << "Cloud Worker required";
    QTest::newRow("profile offline") << false << profile << QList<DialogAction>{} << "Online";
    QTest::newRow("profile, no worker") << true << profile << QList<DialogAction>{} << "Cloud Worker required";
}

void TstSheetPaneCommands::worker_commands_without_worker()
{
    QFETCH(bool, online);
    QFETCH(Command, command);
    QFETCH(QList<DialogAction>, dialogs);
    QFETCH(QString, title);
    // Whichever question comes up is declined, so nothing is started or uploaded.
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    for (const auto &d : dialogs)
        boxes.push_dialog(d);
    auto &fleet = CloudAppManagerFactory::get_singleton();
    // A list with one region counts as being online and an empty one as offline; no connection is
    // made.
    fleet.set_region_list(online ? QList<velmoracore::CloudRegionPtr>{velmoracore::CloudRegions::get_local_container_region()}
                                 : QList<velmoracore::CloudRegionPtr>{});
    auto tab = open();
    QVERIFY(tab);
    select(*tab, {QStringLiteral("price")});
    const StepList before = tab->wsm()->ws.step_list;
    command(*tab);
    // The manager is shared by the whole program, so the list is emptied before the checks: a
    // failing check returns at once and would leave the next test online.
    fleet.set_region_list({});
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, title);
    QTest::qWait(50);
    QCOMPARE(tab->wsm()->ws.step_list, before);
    // One tab means that no profile tab was opened.
    QCOMPARE(fx.tm->tab_list.size(), 1);
}

void TstSheetPaneCommands::snippets()
{
    const QString dir = AppDef::USER_SNIPPET_PATH() + QStringLiteral("/Columns");
    QVERIFY(QDir().mkpath(dir));
    QFile f(dir + QStringLiteral("/add_const.py"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The lines of the doc string define the dialog: the word after a parameter's name is its
    // label, type decides how the typed text is converted, and column=true offers the worksheet's
    // columns in a list.
    f.write("def add_const(df, column, value):\n"
            "    \"\"\"Add a constant\n\n    Adds a number to a column.\n\n"
            "    :param column: Column | type=STR, column=true | The column\n"
            "    :param value: Value | type=INT | What to add\n"
            "    \"\"\"\n"
            "    df[column] = df[column] + value\n    return df\n");
    // Closing writes the text out, so the dialog reads a complete file.
    f.close();
    ModalBoxDriver boxes;
    // The user category's one snippet, its column chosen.
    auto pick = [](QDialog *d) {
        auto *s = static_cast<SnippetDialog *>(d);
        auto *model = s->shown_model();
        // The user's category is the last one at the top level, and its first child is the snippet
        // just written. The parameter fields exist only once it has been clicked, so the order of
        // these lines matters.
        const QModelIndex cat = model->index(model->rowCount() - 1, 0);
        s->_on_tree_view_item_click(model->index(0, 0, cat));
        s->snippet_param_container_list[0]->ui.param_combo->setCurrentText(QStringLiteral("units"));
    };
    auto tab = open();
    QVERIFY(tab);
    // A mandatory parameter left empty: the message, and the dialog stays open.
    {
        // Built and shown here without on_snippets(), because the refused dialog stays open and
        // the test needs to go on and look at it.
        SnippetDialog dialog(fx.win.get(), tab.get());
        pick(&dialog);
        dialog.show();
        dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(boxes.last().title, QStringLiteral("Missing parameter values"));
        // The message names the missing parameter by its label, Value, and not by the name used in
        // the code.
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("continue.\n\nValue")));
        QVERIFY(dialog.isVisible());
    }
    // Filled in: the snippet runs as a step with its code in Base64 and its parameters.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::SnippetDialog"), [pick](QDialog *d) {
        pick(d);
        static_cast<SnippetDialog *>(d)->snippet_param_container_list[1]->ui.param_edit->setText(QStringLiteral("10"));
    }));
    tab->on_snippets();
    QVERIFY(settle(tab));
    const Step &s = tab->wsm()->ws.step_list.last();
    QCOMPARE(s.step_type, StepType::RUN_SNIPPET);
    // The path is stored with a tilde for the home folder, not as the absolute path the file was
    // written to.
    QCOMPARE(s.step_params.value(StepParam::SNIPPET_PATH).toString(),
             QStringLiteral("~/velmora/user_snippets/Columns/add_const.py"));
    // The typed 10 is text in the field and becomes an integer because the snippet declares the
    // parameter as INT.
    QCOMPARE(velmoracore::step_table_entries(s.step_params.value(StepParam::SNIPPET_PARAMS)),
             (velmoracore::StepTableEntries{{QStringLiteral("column"), QStringLiteral("units")},
                                           {QStringLiteral("value"), qlonglong(10)}}));
    // The first row had 3 units, and 3 plus 10 is 13.
    QCOMPARE(tab->wsm()->ws.df.column(QStringLiteral("units")).cell_text(0), QStringLiteral("13"));
    // OK without a chosen snippet: no step.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::SnippetDialog")));
    const qsizetype m = tab->wsm()->ws.step_list.size();
    tab->on_snippets();
    QTest::qWait(50);
    QCOMPARE(tab->wsm()->ws.step_list.size(), m);
}

void TstSheetPaneCommands::many_unique_values_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("question"); // empty: none asked
    const Command one_hot([](WSTab &t) { t.on_one_hot(); });
    const Command categorical([](WSTab &t) { t.on_categorical_map(); });
    QTest::newRow("one hot at the threshold") << "at" << one_hot << QString();
    QTest::newRow("one hot one above")
        << "above" << one_hot
        << "Selected column above has 21 unique values.\nA new column will be created for each unique value. \n\nDo you want to continue?";
    QTest::newRow("categorical at the threshold") << "at" << categorical << QString();
    QTest::newRow("categorical one above") << "above" << categorical
                                           << "Selected column above has 21 unique values. \n\nDo you want to continue?";
}

void TstSheetPaneCommands::many_unique_values()
{
    QFETCH(QString, column);
    QFETCH(Command, command);
    QFETCH(QString, question);
    QByteArray csv = "at,above\n";
    // Writes 21 rows. "above" gets 21 different values; "at" starts over when the threshold is
    // reached, so with a threshold of 20 the last row repeats a0 and the column has exactly 20,
    // which must not be questioned.
    for (int i = 0; i < 21; ++i)
        csv += "a" + QByteArray::number(i % AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN) + ",b" +
               QByteArray::number(i) + "\n";
    // The Yes is queued for the rows at the threshold as well, where a count of 0 shows that no
    // question used it.
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::Yes)});
    // Answers the box for the prefix or the suffix, which opens after the question and directly
    // when there is none.
    boxes.push_dialog(DialogAction::text(QStringLiteral("x")));
    auto tab = open(fx.write(QStringLiteral("many.csv"), csv));
    QVERIFY(tab);
    select(*tab, {column});
    command(*tab);
    QVERIFY(settle(tab));
    if (question.isEmpty()) {
        QCOMPARE(boxes.count(), 0);
    } else {
        QCOMPARE(boxes.records().first().title, QStringLiteral("Many Unique Values"));
        QCOMPARE(boxes.records().first().text, question);
        QCOMPARE(boxes.records().first().default_button, QMessageBox::No);
    }
    QCOMPARE(boxes.pending_dialog_actions(), 0);
    QCOMPARE(tab->wsm()->ws.step_list.last().step_params.value(StepParam::COLUMN_NAME).toString(), column);
}

void TstSheetPaneCommands::convert_starts_on_current_type()
{
    QStringList shown;
    auto record = [&shown](QDialog *d) { shown << static_cast<QInputDialog *>(d)->textValue(); };
    ModalBoxDriver boxes;
    // Four boxes, one per selected column in the order t, i, f, b. The second is cancelled, and
    // all four note the type offered at opening.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QInputDialog"), record));
    boxes.push_dialog(DialogAction::reject(QStringLiteral("QInputDialog"), record));
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QInputDialog"), record));
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QInputDialog"), record));
    auto tab = open(fx.write(QStringLiteral("types.csv"), "t,i,f,b\nx,1,1.5,True\ny,2,2.5,False\n"));
    QVERIFY(tab);
    select(*tab, {QStringLiteral("t"), QStringLiteral("i"), QStringLiteral("f"), QStringLiteral("b")});
    tab->on_convert_column_type();
    QVERIFY(settle(tab));
    QCOMPARE(shown, (QStringList{QStringLiteral("Text (ABC)"), QStringLiteral("Integer (123)"),
                                 QStringLiteral("Decimal (123.45)"), QStringLiteral("Boolean (True/False)")}));
    // One run for the confirmed columns, the cancelled one left out.
    QStringList converted;
    for (const auto &s : tab->wsm()->ws.step_list)
        if (s.step_type == StepType::CHANGE_COLUMN_TYPE)
            converted << s.step_params.value(StepParam::COLUMN_NAME).toString() + QLatin1Char(':') +
                             s.step_params.value(StepParam::COLUMN_TYPE).toString();
    // i is missing because its box was cancelled; the others were accepted untouched, so each is
    // converted to the type it already had.
    QCOMPARE(converted, (QStringList{QStringLiteral("t:Text"), QStringLiteral("f:Decimal"), QStringLiteral("b:Boolean")}));

    // A long name shows its start in the label, which sizes the dialog: it stays within the
    // screen and lays out no more than that start; the step gets the whole name.
    QString name;
    // Each flag is two code points and four UTF-16 units but one visible character, so the name
    // has 12,000 units and 3,000 characters. A cut made by units could leave half a flag.
    for (int i = 0; i < 3'000; ++i)
        name += QString::fromUtf8("\U0001F1EB\U0001F1F7");
    auto long_tab = open(fx.write(QStringLiteral("long_type.csv"), (name + QStringLiteral(",n\na,1\n")).toUtf8()));
    QVERIFY(long_tab);
    QString label;
    int width = 0;
    ModalBoxDriver long_boxes;
    long_boxes.push_dialog(DialogAction::accept(QStringLiteral("QInputDialog"), [&](QDialog *d) {
        label = static_cast<QInputDialog *>(d)->labelText();
        // The size the dialog asks for is read while it is open, as the label's text is what
        // decides it.
        width = d->sizeHint().width();
    }));
    select(*long_tab, {name});
    long_tab->on_convert_column_type();
    QVERIFY(settle(long_tab));
    QVERIFY2(label.startsWith(QStringLiteral("[\U0001F1EB\U0001F1F7")) && label.endsWith(QStringLiteral("\u2026] new data type:")), qPrintable(label.left(40)));
    // Counted in visible characters, so that a flag counts as one, and over the whole label with
    // its brackets and ending.
    QVERIFY2(TextBounds::clusters(label) <= TextBounds::SHOWN_CLUSTERS, qPrintable(QString::number(label.size())));
    QVERIFY2(width <= QGuiApplication::primaryScreen()->availableGeometry().width(), qPrintable(QString::number(width)));
    // The shortening is for display only: the step must name the column in full, or it would not
    // be found in the frame.
    QCOMPARE(long_tab->wsm()->ws.step_list.last().step_params.value(StepParam::COLUMN_NAME).toString(), name);
}

QTEST_MAIN(TstSheetPaneCommands)
#include "tst_sheet_pane_commands.moc"
