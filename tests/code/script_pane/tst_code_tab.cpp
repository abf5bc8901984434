/*
 * Drives code tabs over a live worksheet and checks what the user would see: the result table, the
 * console, the message boxes, the tab's place in the tab manager and the worksheet's state. A test
 * opens a tab with code(), puts text into its editor and presses Test or Apply. The work ends
 * after the click has returned, so the tests wait for task_running() to turn false or for the
 * worksheet to change before they look. The fixture and the worksheet are shared members: Qt Test
 * calls init() and cleanup() around each test function and each data row, so a row starts from a
 * newly opened sales worksheet. Process-wide settings that tests change, such as the time limit
 * and the region list, are put back in init().
 */
#include "code_tab_fixture.h"

#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "core/cloud/regions.h"
#include "core/data/code/python_runtime.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling_settings.h"
#include "support/held_python_call.h"
#include "support/test_waits.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTableView>
#include <QToolButton>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Column;
using velmoracore::DataFrame;
using velmoracore::DType;
using velmoracore::StepType;

// The code tab over real worksheets, opened and closed through the real tab manager; code
// runs in the test process through the core engine.
class TstCodeTab : public QObject {
    Q_OBJECT
    CodeFixture fx;
    // The worksheet under test, opened by init() and released by cleanup(). Tests swap its data
    // frame directly when they need special column names, and do so before opening a tab that is
    // to show them.
    std::shared_ptr<WSTab> ws;

    // Opens a tab over the current worksheet and returns the last entry of the manager's tab list.
    // The result is null if that entry is not a code tab, so a failed opening shows at the first
    // check. An empty initial text leaves the tab to write its own sample.
    std::shared_ptr<CodeTab> code(const QString &mode = QStringLiteral("python"), const QString &initial = QString())
    {
        return fx.open_code(ws, mode, initial);
    }

private Q_SLOTS:
    // Runs once, before the first test, so what is set here holds for the whole run unless a test
    // changes it.
    void initTestCase()
    {
        fx.start();
        // The cancel tests count on the "Code not Applied" question, so the preference is set here
        // and does not depend on a stored value.
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(true);
    }
    void init()
    {
        fx.fresh();
        // The limit is a process-wide variable that two tests lower to 1 s. Without this line the
        // tests after them would run under that limit too.
        AppDef::CODE_TEST_TIME_LIMIT_SEC = 300.0;
        // Some tests put a region into this singleton to get past the online check. Emptying it
        // keeps the "You need to be online" case independent of the order of tests.
        CloudAppManagerFactory::get_singleton().set_region_list({});
        // The tests rely on this file's content: columns region, units and price, three rows, with
        // 5 and 7 as the units of the last two. The worksheet's name, sales, becomes the SQL table
        // name.
        ws = fx.open_ready(fx.csv());
        QVERIFY(ws);
    }
    void cleanup()
    {
        // The test's own reference goes first, so that it does not keep the worksheet alive while
        // the fixture closes things down.
        ws.reset();
        fx.finish();
    }

    // Qt Test runs these slots in the order declared, and a slot named like a test with _data at
    // its end supplies that test's rows. A new slot must stay in this section to be found.
    void opening_samples();
    void opens_on_its_first_line_data();
    void opens_on_its_first_line();
    void sql_table_names_data();
    void sql_table_names();
    void sql_column_list();
    void console_tips_data();
    void console_tips();
    void ai_mode_cloud_only_and_initial_code();
    void tests_in_app();
    void two_tabs_hold_one_worksheet();
    void time_limit_ends_endless_loop_data();
    void time_limit_ends_endless_loop();
    void held_python_answers_the_next_test_at_once();
    void checks_before_a_test_data();
    void checks_before_a_test();
    void failed_tests();
    void long_output_lines_show_a_start_and_copy_whole();
    void long_code_lines_pasted_run_whole_data();
    void long_code_lines_pasted_run_whole();
    void apply_and_cancel();
    void cancel_during_test_waits_for_completion();
    void cancel_during_test_answered_no();
    void closing_during_a_test_frees_the_worksheet_data();
    void closing_during_a_test_frees_the_worksheet();
    void column_insertion_data();
    void column_insertion();
    void result_header_mouse_clicks();
    void visibility_and_actions();
    void save_as_snippet();
};

// The sample is built from the columns the worksheet has when the tab opens, which is why the data
// frame is replaced ahead of each code() call here.
void TstCodeTab::opening_samples()
{
    // text, uint8, float64: the first int/float type is the float column
    ws->wsm()->ws.df = DataFrame::from_columns(
        {"name", "small", "it's"}, {Column::from_strings({"a", "b"}), Column::from_int64({1, 2}).cast(DType::UINT8),
                                    Column::from_double({1.5, 2.5})});
    auto tab = code();
    QVERIFY(tab);
    // One of the two is enough: the tab can be the current one in the holder while the window
    // itself is not visible.
    QVERIFY(tab->tab_widget->isVisible() || fx.tm->tab_holder()->currentWidget() == tab->tab_widget);
    const QString sample = tab->current_code();
    // The apostrophe in the column name would end the Python literal, so the sample must hold it
    // behind a backslash: df['it\'s x 2'] = df['it\'s'] * 2. The uint8 column comes first in the
    // frame but is passed over.
    QVERIFY2(sample.contains(QStringLiteral("df['it\\'s x 2'] = df['it\\'s'] * 2")), qPrintable(sample));
    QVERIFY(sample.startsWith(QStringLiteral("def some_operation(df):\n    print('hello')\n")));
    // The sample was written by the tab, not by the user, so it does not count as an edit.
    QCOMPARE(tab->has_changes(), false);
    QCOMPARE(fx.headers(*tab), (QStringList{"name", "small", "it's"}));
    QCOMPARE(tab->sampling_combo->count(), 4);
    QCOMPARE(tab->sampling_combo->currentText(), QStringLiteral("Top"));
    QCOMPARE(tab->sample_size_edit->text(), QStringLiteral("10000"));
    QVERIFY(tab->gpt_text_edit->placeholderText().startsWith(QStringLiteral("Simply type your GPT request here.")));
    // The sample runs, whatever the column's name holds.
    QVERIFY(fx.test_and_wait(*tab));
    // Running the sample turns the escaped literal back into the plain name, so the new header
    // reads it's x 2 without a backslash.
    QCOMPARE(fx.headers(*tab), (QStringList{"name", "small", "it's", "it's x 2"}));
    QVERIFY(tab->console_text_edit->toPlainText().contains(QStringLiteral("\nConsole Output:\nhello\n")));

    // With a text column alone there is nothing to multiply, so the sample falls back to the
    // made-up name some_column.
    ws->wsm()->ws.df = DataFrame::from_columns({"t"}, {Column::from_strings({"x"})});
    auto none = code();
    QVERIFY(none->current_code().contains(QStringLiteral("df['some_column x 2'] = df['some_column'] * 2")));

    // The table name comes from the worksheet's tab name, in double quotes as an SQL identifier.
    auto sql = code(QStringLiteral("sql"));
    QCOMPARE(sql->current_code(), QStringLiteral("SELECT * \nFROM \"sales\""));
    QCOMPARE(sql->test_code_button->text(), QStringLiteral("Test SQL"));
}

// A tab opens showing its code from the first line, in a main window as large as a
// 1600x1000 screen gives and as small as a 1100x720 one does; the first key typed goes where
// the view shows, so nothing scrolls under the pointer.
void TstCodeTab::opens_on_its_first_line_data()
{
    // An empty initial text means that the tab's own sample is shown. Those rows check the
    // position alone, while the rows with a long text also check that there is something to
    // scroll.
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("initial");
    QString long_code = QStringLiteral("def some_operation(df):\n");
    // arg() fills both %1 with the same number, so i = 7 gives df['c7'] = 7. With the def and
    // return lines this makes 62 lines of code, more than the editor shows at 990x576.
    for (int i = 0; i < 60; ++i)
        long_code += QStringLiteral("    df['c%1'] = %1\n").arg(i);
    long_code += QStringLiteral("    return df\n");
    QString long_sql = QStringLiteral("SELECT *\n");
    // The query is shown but not run in this test, so comment lines are enough to make it long.
    for (int i = 0; i < 60; ++i)
        long_sql += QStringLiteral("-- line %1\n").arg(i);
    QTest::newRow("python sample large") << QSize(1400, 800) << QStringLiteral("python") << QString();
    QTest::newRow("python sample small") << QSize(990, 576) << QStringLiteral("python") << QString();
    QTest::newRow("python longer than the editor") << QSize(990, 576) << QStringLiteral("python") << long_code;
    QTest::newRow("sql longer than the editor") << QSize(1400, 800) << QStringLiteral("sql") << long_sql;
}

// Checks the opening position in three ways: the scroll bar, the line found at the top of the
// view, and the place where the first typed key lands. The last one also catches a cursor left at
// the end of the text while the view still shows the start.
void TstCodeTab::opens_on_its_first_line()
{
    QFETCH(QSize, window);
    QFETCH(QString, mode);
    QFETCH(QString, initial);
    fx.win->resize(window);
    // A resize may take effect only after events have run. Opening the tab before the window has
    // its new size would test the layout of the old one.
    QTRY_COMPARE(fx.win->size(), window);
    auto tab = code(mode, initial);
    QVERIFY(tab);
    // The two editors have different types, so both branches are cast to their common base; the
    // conditional operator needs one type for both.
    QPlainTextEdit *editor = tab->is_sql() ? static_cast<QPlainTextEdit *>(tab->code_sql_text_edit)
                                           : static_cast<QPlainTextEdit *>(tab->code_python_text_edit);
    QTRY_VERIFY(editor->isVisible());
    // Work posted during the opening, such as a late scroll to the cursor, has to run before the
    // position is read, or the check could pass too early.
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
    // Read before the key press, which changes this line.
    const QString first = editor->document()->firstBlock().text();
    if (!initial.isEmpty()) {
        QCOMPARE(editor->toPlainText(), initial);
        // Proves that the text is longer than the view. Without it a scroll value of 0 would say
        // nothing, since a short text cannot scroll.
        QVERIFY(editor->verticalScrollBar()->maximum() > 0);
    }
    QCOMPARE(editor->verticalScrollBar()->value(), 0);
    // The point lies in the top left corner of the view, so the block found there is the first one
    // on show.
    QCOMPARE(editor->cursorForPosition(QPoint(2, 2)).block().text(), first);
    editor->setFocus();
    // The key below is sent to whichever widget has the focus, so the focus must have arrived
    // first.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QApplication::processEvents();
    QCOMPARE(editor->verticalScrollBar()->value(), 0);
    // The space stands before the old text of the first line, so the cursor was at position 0. A
    // cursor at the end would have changed the last line and scrolled the view down to it.
    QCOMPARE(editor->document()->firstBlock().text(), QStringLiteral(" ") + first);
}

// In these rows letters turn to lower case, and a blank, a bracket or an accented letter becomes
// an underscore: Ü, n, ï, code gives _n_code. A leading digit gets an underscore put before it, so
// 2024 sales becomes _2024_sales.
void TstCodeTab::sql_table_names_data()
{
    QTest::addColumn<QString>("tab_name");
    QTest::addColumn<QString>("table");
    QTest::newRow("blank") << "Sales 2024" << "sales_2024";
    QTest::newRow("digit first") << "2024 sales" << "_2024_sales";
    QTest::newRow("accents") << QString::fromUtf8("Ünïcode") << "_n_code";
    QTest::newRow("signs at both ends") << "(a)" << "_a_";
}

// The worksheet is renamed before the tab opens, and the same derived name must then appear in
// sql_table_name, in the sample query and as the table that the query can read.
void TstCodeTab::sql_table_names()
{
    QFETCH(QString, tab_name);
    QFETCH(QString, table);
    ws->set_tab_name(tab_name);
    QCOMPARE(ws->tab_name(), tab_name);
    auto tab = code(QStringLiteral("sql"));
    QCOMPARE(tab->sql_table_name, table);
    QCOMPARE(tab->current_code(), QStringLiteral("SELECT * \nFROM \"") + table + QLatin1Char('"'));
    // The query runs over the table under that name.
    QVERIFY(fx.test_and_wait(*tab));
    // Getting the worksheet's own columns back shows that the engine registered the data under the
    // derived name.
    QCOMPARE(fx.headers(*tab), (QStringList{"region", "units", "price"}));
}

// One open tab serves for all the lists: the columns are read from the worksheet at the time of
// the call, so replacing the data frame in between is enough.
void TstCodeTab::sql_column_list()
{
    auto tab = code(QStringLiteral("sql"));
    auto list_of = [&](const QStringList &names) {
        // One single-row integer column per name; the function's result depends on the names here,
        // not on the values. No names at all give a frame without columns.
        std::vector<Column> cols(names.size(), Column::from_int64({1}));
        ws->wsm()->ws.df = DataFrame::from_columns(names, cols);
        return tab->get_first_few_columns_for_sql();
    };
    // The note starts with a line break, so it follows the list on a line of its own, and stands
    // alone when no name could be listed.
    const QString special = QStringLiteral("\n-- Dataset has column names with special characters (space - > < ! ...) "
                                           "please rename them before querying");
    QCOMPARE(list_of({}), QString());
    QCOMPARE(list_of({"first_name", "0"}), special);
    // b c holds a blank, so it is left out and the note is added, while the names on both sides of
    // it stay in the list.
    QCOMPARE(list_of({"a", "b c", "b"}), QStringLiteral("\"a\", \"b\"") + special);
    // The line is broken after the fifth name, and the comma stays at the end of the first line.
    QCOMPARE(list_of({"a", "b", "c", "d", "e", "f"}),
             QStringLiteral("\"a\", \"b\", \"c\", \"d\", \"e\", \n\"f\""));
    QStringList many;
    // Two columns more than the limit. The checks below expect a limit of 20: the names run from
    // c0 to c21, c19 is the twentieth and last one listed, and c20 must be missing.
    for (int i = 0; i < AppDef::SQL_DEFAULT_MAX_COLS_TO_ADD + 2; ++i)
        many << QStringLiteral("c%1").arg(i);
    const QString text = list_of(many);
    QVERIFY(text.contains(QStringLiteral("\"c19\"")) && !text.contains(QStringLiteral("\"c20\"")));
    QVERIFY(text.endsWith(QStringLiteral("\n-- Added first 20 columns. You can double-click column names to add more")));
}

// The tip tells which engine the worksheet's worker would be converted to, because Pandas cannot
// run SQL. The expected texts are fragments, so a row checks just the part that differs for its
// engine.
void TstCodeTab::console_tips_data()
{
    QTest::addColumn<int>("engine"); // -1: no engine configuration
    QTest::addColumn<QString>("tip");
    const QString none;
    QTest::newRow("none") << -1 << "Since Pandas cannot run SQL,  your Cloud Worker engine will be converted to DASK.";
    QTest::newRow("pandas") << int(velmoracore::VMREng::PANDAS) << "Since Pandas cannot run SQL";
    QTest::newRow("auto") << int(velmoracore::VMREng::AUTO) << "Since Auto (Pandas) cannot run SQL";
    QTest::newRow("rapids") << int(velmoracore::VMREng::RAPIDS) << "converted to RAPIDS+DASK.";
    // Dask runs SQL itself, so the empty text here stands for "no conversion tip".
    QTest::newRow("dask") << int(velmoracore::VMREng::DASK) << none;
}

void TstCodeTab::console_tips()
{
    QFETCH(int, engine);
    QFETCH(QString, tip);
    if (engine >= 0) {
        // The configuration is set before the tab opens, since the tips are part of the text that
        // the console starts with.
        ws->node_eng_conf = std::make_shared<velmoracore::EngConf>();
        ws->node_eng_conf->eng = velmoracore::VMREng(engine);
    }
    auto tab = code(QStringLiteral("sql"));
    const QString console = tab->console_text_edit->toPlainText();
    QVERIFY(console.startsWith(QStringLiteral("Test results will appear here..\nTips: \n")));
    // The "Tips:" heading is there for Dask too, as checked above; what must be missing is the
    // sentence about the conversion.
    if (tip.isEmpty())
        QVERIFY(!console.contains(QStringLiteral("cannot run SQL")));
    else
        QVERIFY2(console.contains(tip), qPrintable(console));
    // region, units and price hold no blank, so this tip must wait for the frame with order date
    // below.
    QVERIFY(!console.contains(QStringLiteral("column(s) with space")));
    // A blank in a column name adds its own tip; a Python tab has no SQL tips.
    ws->wsm()->ws.df = DataFrame::from_columns({"order date"}, {Column::from_int64({1})});
    QVERIFY(code(QStringLiteral("sql"))->console_text_edit->toPlainText().contains(
        QStringLiteral("\n- Worksheet has column(s) with space in it e.g. \"my column\"")));
    QVERIFY(!code()->console_text_edit->toPlainText().contains(QStringLiteral("SQL")));
}

// Follows three things that are fixed when a tab opens: the mode with its two editors, the initial
// code, and the engine choice. It then checks that later switches inside the tab do not undo what
// the user chose.
void TstCodeTab::ai_mode_cloud_only_and_initial_code()
{
    // The AI tab opens its pane according to this stored preference, so the test sets it and does
    // not take what an earlier test left.
    preferences_store_glbl().gpt__advanced_on(false);
    auto ai = code(QStringLiteral("gpt"));
    QVERIFY(ai->is_gpt && ai->is_python && !ai->is_sql());
    // The optional holds a value, an empty text. That differs from an optional without a value,
    // and the comparison would fail for the latter.
    QCOMPARE(ai->sample_code, std::optional<QString>(QString()));
    QVERIFY(ai->code_sql_text_edit->value().startsWith(QStringLiteral("-- Type your GPT question")));
    QVERIFY(ai->code_python_text_edit->value().startsWith(QStringLiteral("# Type your GPT question")));
    QCOMPARE(ai->gpt_engine_combo->currentText(), CodeTab::GPT_PYTHON);
    QCOMPARE(ai->has_changes(), false);
    // An edit in either editor is a change in the AI mode too.
    ai->code_sql_text_edit->set_value(QStringLiteral("SELECT 1"));
    QCOMPARE(ai->has_changes(), true);
    // QIcon has no equality operator. Equal cache keys mean that both icons share the same
    // content.
    QCOMPARE(ai->icon().cacheKey(), Tab::icons().open_ai_icon().cacheKey());

    // Initial code (the snippets dialog's) is kept as it is.
    const QString initial = QStringLiteral("def keep(df):\n    return df\n");
    // The text goes into both editors whatever the mode, and counts as the starting state, so
    // has_changes() is false until something is typed.
    auto kept = code(QStringLiteral("python"), initial);
    QCOMPARE(kept->code_python_text_edit->value(), initial);
    QCOMPARE(kept->code_sql_text_edit->value(), initial);
    QCOMPARE(kept->has_changes(), false);
    kept->code_python_text_edit->moveCursor(QTextCursor::End);
    // A line break and one blank are enough to count as a change: the comparison does not ignore
    // white space.
    kept->code_python_text_edit->insert_value_text(QStringLiteral("\n "));
    QCOMPARE(kept->has_changes(), true);

    // A worksheet whose steps run only on its Cloud Worker: chosen once, disabled, kept.
    ws->wsm()->sampling_settings = velmoracore::SamplingSettings{.run_steps_only_on_cloud = true};
    auto cloud = code(QStringLiteral("gpt"));
    QCOMPARE(cloud->engine_combo->currentText(), CodeTab::RUN_ON_NODE);
    QVERIFY(!cloud->engine_combo->isEnabled());
    // The setting is taken away again so that the next tab opens with a free choice and starts on
    // the local engine.
    ws->wsm()->sampling_settings.reset();
    auto local = code(QStringLiteral("gpt"));
    QCOMPARE(local->engine_combo->currentText(), CodeTab::RUN_LOCAL);
    // The choice is made by hand, then a visibility update and a language switch follow. Both
    // rework the tab's controls, and neither may set the combo back to local.
    local->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
    local->_on_advanced_button(); // a visibility update
    local->_switch_gpt_engine(CodeTab::GPT_SQL);
    QCOMPARE(local->engine_combo->currentText(), CodeTab::RUN_ON_NODE);
    QVERIFY(local->run_on_node());
}

// Runs one Python and one SQL test in the application and follows the result from the sample
// through the code to the table and the console.
void TstCodeTab::tests_in_app()
{
    ModalBoxDriver boxes;
    auto py = code();
    fx.set_code(*py, QStringLiteral("def f(df):\n    print('one')\n    print('two')\n    df['double'] = df['units'] * 2\n"
                                    "    return df\n"));
    // Bottom with 2 takes the last two of the three rows. Their units are 5 and 7, so the doubled
    // column must read 10 and 14. The blanks around the 2 check that the size is trimmed before it
    // is read as a number.
    py->sampling_combo->setCurrentText(QStringLiteral("Bottom"));
    py->sample_size_edit->setText(QStringLiteral(" 2 "));
    QVERIFY(fx.test_and_wait(*py));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.headers(*py), (QStringList{"region", "units", "price", "double"}));
    QCOMPARE(py->grid_feed->rowCount(), 2);
    QCOMPARE(py->grid_feed->df.column("double").cell_text(0), QStringLiteral("10"));
    QCOMPARE(py->grid_feed->df.column("double").cell_text(1), QStringLiteral("14"));
    // The last column is the current one after a Python test.
    QCOMPARE(py->code_result_table_view->currentIndex().column(), 3);
    const QString console = py->console_text_edit->toPlainText();
    // The newest message stands first: the outcome, then the printed lines, then a divider and the
    // message written at the start of the test. The start message ends in a time, so the
    // comparison stops before it.
    QVERIFY2(console.startsWith(QStringLiteral("Completed running code, displaying new data in table..\nConsole "
                                               "Output:\none\ntwo\n\n\n--- Previous message ---\nStarted testing code "
                                               "in the app at ")),
             qPrintable(console));
    QVERIFY(ws->ready());
    QVERIFY(py->test_code_button->isEnabled() && py->code_result_table_view->isEnabled());

    auto sql = code(QStringLiteral("sql"));
    fx.set_code(*sql, QStringLiteral("SELECT region, units FROM \"sales\" WHERE units > 3 ORDER BY units DESC"));
    QVERIFY(fx.test_and_wait(*sql));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.headers(*sql), (QStringList{"region", "units"}));
    // The order of the cells matters: 7 before 5 shows that the table keeps the order the query
    // asked for.
    QCOMPARE(sql->grid_feed->df.column("units").cell_text(0), QStringLiteral("7"));
    QCOMPARE(sql->grid_feed->df.column("units").cell_text(1), QStringLiteral("5"));
    // SQL prints nothing, so the message has no "Console Output" part and the divider follows
    // directly.
    QVERIFY(sql->console_text_edit->toPlainText().startsWith(
        QStringLiteral("Completed running SQL, displaying new data in table..\n\n--- Previous message ---\n"
                       "Started testing SQL in the app at ")));
}

// Two tests overlap on one worksheet. The worksheet may become ready only when the last of them
// has ended, not when the first one lets go.
void TstCodeTab::two_tabs_hold_one_worksheet()
{
    ModalBoxDriver boxes;
    auto slow = code();
    auto quick = code();
    // The sleep keeps this test running for 1.5 s. Python's time.sleep gives up the interpreter
    // lock, so the other tab's code can finish in the meantime.
    fx.set_code(*slow, QStringLiteral("import time\ndef f(df):\n    print('slow')\n    time.sleep(1.5)\n    return df\n"));
    fx.set_code(*quick, QStringLiteral("def f(df):\n    print('quick')\n    return df\n"));
    QTest::mouseClick(slow->test_code_button, Qt::LeftButton);
    // The worksheet is held by the time the click returns, before the code has run, so nothing
    // else can start on it in between.
    QVERIFY(!ws->ready());
    QTest::mouseClick(quick->test_code_button, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&]() { return !quick->task_running(); }, velmora_test::wait_ms()));
    // The slow tab still holds the worksheet.
    QVERIFY(slow->task_running());
    QCOMPARE(ws->state(), TabState::PROCESSING);
    QVERIFY(QTest::qWaitFor([&]() { return !slow->task_running(); }, velmora_test::wait_ms()));
    QCOMPARE(ws->state(), TabState::READY);
    QCOMPARE(boxes.count(), 0);
    // Both runs print inside the same process, so the output has to be kept apart per run; neither
    // console may hold the other's word.
    const QString a = slow->console_text_edit->toPlainText();
    const QString b = quick->console_text_edit->toPlainText();
    QVERIFY(a.contains(QStringLiteral("Console Output:\nslow\n")) && !a.contains(QStringLiteral("quick")));
    QVERIFY(b.contains(QStringLiteral("Console Output:\nquick\n")) && !b.contains(QStringLiteral("slow")));

    // Unlocking gives the worksheet back the state it had.
    ws->set_state(TabState::ERROR);
    // A test that finished by setting READY would wipe out the error mark. The state found at the
    // start is what must come back.
    QVERIFY(fx.test_and_wait(*quick));
    QCOMPARE(ws->state(), TabState::ERROR);
}

// Code that never returns: a loop in Python, or a call that blocks outside it (which takes no
// exception until it returns, so the tab answers without waiting for it).
static void endless_code_rows()
{
    // The bodies are indented by four blanks because the tests put them below a "def f(df):" line.
    QTest::addColumn<QString>("body");
    QTest::newRow("loop") << QStringLiteral("    while True:\n        pass\n");
    QTest::newRow("blocking call") << QStringLiteral("    import time\n    time.sleep(600)\n");
}

void TstCodeTab::time_limit_ends_endless_loop_data() { endless_code_rows(); }

// After the limit the user must get one error box and a usable worksheet, whether or not the code
// itself could be ended.
void TstCodeTab::time_limit_ends_endless_loop()
{
    QFETCH(QString, body);
    // Set before the test starts, and put back to 300 s by init() for the next row.
    AppDef::CODE_TEST_TIME_LIMIT_SEC = 1.0;
    ModalBoxDriver boxes;
    auto tab = code();
    fx.set_code(*tab, QStringLiteral("def f(df):\n") + body);
    // This wait lasts at most 60 s, the fixture's default, while the blocking row sleeps for 600
    // s. The row can therefore pass only if the tab answers without waiting for the call to
    // return.
    QVERIFY(fx.test_and_wait(*tab));
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code error"));
    QVERIFY2(boxes.last().text.contains(QStringLiteral("time limit")), qPrintable(boxes.last().text));
    QVERIFY(ws->ready());
}

// Three tests run in one tab, one after another: the first passes the limit and leaves its call
// holding Python, the second is refused with the reason, and the third works once the call has
// been let go.
void TstCodeTab::held_python_answers_the_next_test_at_once()
{
    AppDef::CODE_TEST_TIME_LIMIT_SEC = 1.0;
    ModalBoxDriver boxes;
    auto tab = code();
    // One call that never gives Python back until the test lets it go.
    velmoratest::HeldPythonCall hold;
    QVERIFY(hold.ok());
    // The blocking statements come from the helper and stand in the function body, so it is the
    // tab's own test that gets stuck.
    fx.set_code(*tab, QStringLiteral("def f(df):\n%1    return df\n").arg(hold.statements()));
    QVERIFY(fx.test_and_wait(*tab));
    QCOMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("time limit of 1 s")), qPrintable(boxes.last().text));
    QVERIFY(ws->ready());
    // A plain run is told what holds Python, not failed at its own limit.
    fx.set_code(*tab, QStringLiteral("def f(df):\n    return df\n"));
    QVERIFY(fx.test_and_wait(*tab));
    // The driver counts boxes over the whole test, so 2 means one more than after the first run.
    QCOMPARE(boxes.count(), 2);
    const QString text = boxes.last().text;
    // The message names the tab by its worksheet's file and gives a start time. The time changes
    // from run to run, so the text is checked in two pieces around it.
    QVERIFY2(text.contains(QStringLiteral("Python is still running code that passed its time limit (the code tab of sales.csv, started "))
                 && text.contains(QStringLiteral("): it cannot be stopped from inside; restart the application to free it")),
             qPrintable(text));
    QVERIFY(ws->ready());
    // Once the call ends, the tab's runs are served again.
    hold.release();
    // Polled, because the call need not have ended by the time release() returns. A test pressed
    // too early would get the "still running" box again.
    QTRY_VERIFY_WITH_TIMEOUT(!velmoracore::PythonRuntime::held_message(), velmora_test::wait_ms());
    QVERIFY(fx.test_and_wait(*tab));
    // The count is unchanged, so the third test brought no box, although the limit is still 1 s.
    QCOMPARE(boxes.count(), 2);
    QVERIFY2(tab->console_text_edit->toPlainText().contains(QStringLiteral("Completed running code")),
             qPrintable(tab->console_text_edit->toPlainText()));
}

// A setup starting with "node" selects the worker as the engine. The offline row leaves the region
// list empty, as init() made it, and the other adds a region, so that the check goes on to the
// missing worker. "removed" hides the worksheet, and an empty setup runs in the application.
void TstCodeTab::checks_before_a_test_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("sampling");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("box"); // empty: the test starts
    const QString fn = QStringLiteral("def f(df):\n    return df\n");
    const QString size_box = QStringLiteral("Please enter an integer for sample row count");
    QTest::newRow("offline") << "node_offline" << fn << "Top" << "10" << "You need to be online for this operation.";
    QTest::newRow("no worker") << "node_missing" << fn << "Top" << "10" << "Your data needs to be on a Cloud Worker";
    QTest::newRow("removed worksheet") << "removed" << fn << "Top" << "10" << "Cannot test code since the parent";
    // A name with a leading underscore does not count as a data processing function, so this code
    // is refused although it is valid Python.
    QTest::newRow("no usable function") << "" << "def _f(df):\n    return df\n" << "Top" << "10"
                                        << "Please have at least one data processing function";
    QTest::newRow("empty size") << "" << fn << "Top" << "" << size_box;
    QTest::newRow("blanks around") << "" << fn << "Top" << " 12 " << "";
    QTest::newRow("letters") << "" << fn << "Random" << "abc" << size_box;
    QTest::newRow("zero") << "" << fn << "Top" << "0" << size_box;
    QTest::newRow("negative") << "" << fn << "Bottom" << "-5" << size_box;
    // All takes the whole worksheet, so the size field is not read and its letters do no harm.
    QTest::newRow("all ignores the size") << "" << fn << "All" << "abc" << "";
}

// Presses Test once under the row's conditions. Either the test starts and ends without a box, or
// one box gives the reason and the tab and worksheet stay as they were.
void TstCodeTab::checks_before_a_test()
{
    QFETCH(QString, setup);
    QFETCH(QString, code);
    QFETCH(QString, sampling);
    QFETCH(QString, size);
    QFETCH(QString, box);
    // The fetched variable code hides the method of that name, hence this->.
    auto tab = this->code();
    fx.set_code(*tab, code);
    tab->sampling_combo->setCurrentText(sampling);
    tab->sample_size_edit->setText(size);
    if (setup.startsWith(QLatin1String("node"))) {
        tab->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
        if (setup == QLatin1String("node_missing"))
            CloudAppManagerFactory::get_singleton().set_region_list(
                {std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s"))});
    }
    if (setup == QLatin1String("removed"))
        ws->is_hidden_tab = true;
    const QString console = tab->console_text_edit->toPlainText();
    // The answer is queued before the click so that it is ready when the box opens.
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    // Read straight after the click, because the task starts within it. After the wait below, a
    // finished test could not be told from a refused one.
    const bool started = tab->task_running();
    QVERIFY(QTest::qWaitFor([&]() { return !tab->task_running(); }, velmora_test::wait_ms()));
    // Put back before the remaining checks, which leave the function when they fail, so that
    // cleanup() meets an ordinary worksheet.
    ws->is_hidden_tab = false;
    if (box.isEmpty()) {
        QVERIFY(started);
        QCOMPARE(boxes.count(), 0);
        // Both rows that start cover the whole file: Top with 12 asks for more than there is and
        // gets the 3 rows, and All gives 3 as well.
        QCOMPARE(tab->grid_feed->rowCount(), 3);
        return;
    }
    QVERIFY(!started);
    QCOMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(box), qPrintable(boxes.last().text));
    if (setup == QLatin1String("node_missing")) {
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker needed"));
        QVERIFY(boxes.last().text.contains(QStringLiteral(" sales worksheet tab AND refresh")));
    }
    // A refused test changes nothing.
    QCOMPARE(tab->console_text_edit->toPlainText(), console);
    QVERIFY(ws->ready());
}

// Code that fails must leave the table and the worksheet alone and tell the reason in one box. The
// cases cover code that does not parse, code that raises, a result of the wrong kind and two
// queries that name something unknown.
void TstCodeTab::failed_tests()
{
    struct Case {
        const char *mode;
        QString code;
        QString title;
        QString text;
    };
    // The second case prints before it raises, so the check for "Console Output" below has
    // something to catch.
    const QList<Case> cases{
        {"python", QStringLiteral("def f(df):\n    return df +\n"), QStringLiteral("Code error"), QStringLiteral("SyntaxError")},
        {"python", QStringLiteral("def f(df):\n    print('before')\n    return 1 / 0\n"), QStringLiteral("Code error"),
         QStringLiteral("ZeroDivisionError")},
        {"python", QStringLiteral("def f(df):\n    return 5\n"), QStringLiteral("Code error"),
         QStringLiteral("not a data frame")},
        {"sql", QStringLiteral("SELECT nothing FROM \"sales\""), QStringLiteral("SQL error"), QStringLiteral("nothing")},
        // A table that does not exist is named as the query asked for it, not as the worksheet's.
        {"sql", QStringLiteral("SELECT * FROM df"), QStringLiteral("SQL error"), QStringLiteral("no such table: df")},
    };
    // A new tab and a new box driver per case: the table starts from the worksheet sample again
    // and the box count from 0.
    for (const Case &c : cases) {
        ModalBoxDriver boxes;
        auto tab = code(QString::fromLatin1(c.mode));
        fx.set_code(*tab, c.code);
        QVERIFY(fx.test_and_wait(*tab));
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, c.title);
        QVERIFY2(boxes.last().text.contains(c.text), qPrintable(boxes.last().text));
        // What the user wrote is refused with its reason (and a Python traceback, the code's
        // own), never with where in the program it was found.
        QVERIFY2(!boxes.last().detailed_text.contains(QStringLiteral("velmora")), qPrintable(boxes.last().detailed_text));
        // The table keeps the worksheet sample; the console the failure, no printed output.
        QCOMPARE(fx.headers(*tab), (QStringList{"region", "units", "price"}));
        QVERIFY(!tab->console_text_edit->toPlainText().contains(QStringLiteral("Console Output")));
        QVERIFY(ws->ready());
    }
    // A result without columns: the warning, the table as it was, and no apply afterwards.
    ModalBoxDriver boxes;
    auto tab = code();
    // The code runs without an error, so this goes through the completion of a good run and is
    // refused only when the table would be filled.
    fx.set_code(*tab, QStringLiteral("import pandas as pd\ndef f(df):\n    return pd.DataFrame()\n"));
    tab->_on_test_code(true);
    QVERIFY(QTest::qWaitFor([&]() { return !tab->task_running(); }, velmora_test::wait_ms()));
    QCOMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.startsWith(QStringLiteral("Cannot refresh table, dataframe has no columns.")));
    QCOMPARE(fx.headers(*tab), (QStringList{"region", "units", "price"}));
    // The single step is the one the worksheet had after opening, so none of the tests above was
    // recorded as a step.
    QCOMPARE(ws->wsm()->ws.step_list.size(), 1);
}

// A printed line or an error holding a long value lays out a start of it in the console, and a
// copy of the console takes every line whole.
void TstCodeTab::long_output_lines_show_a_start_and_copy_whole()
{
    // One keycap is three UTF-16 units, so the expected line has 30,000 x 3 = 90,000 units. The
    // Python code below writes the same text with escapes, which keeps the code short and makes
    // only the output long.
    QString keycaps;
    for (int i = 0; i < 30'000; ++i)
        keycaps += QStringLiteral("1\uFE0F\u20E3");
    // 200,000 characters with a single b at the end. The b shows that the copy reaches the end of
    // the line and not just a long run of a.
    const QString letters = QString(199'999, QLatin1Char('a')) + QLatin1Char('b');
    ModalBoxDriver boxes;
    auto tab = code();
    fx.set_code(*tab, QStringLiteral("def f(df):\n    print('1\\uFE0F\\u20E3' * 30000)\n    return df\n"));
    QVERIFY(fx.test_and_wait(*tab));
    fx.set_code(*tab, QStringLiteral("def f(df):\n    raise ValueError('a' * 199999 + 'b')\n"));
    QVERIFY(fx.test_and_wait(*tab));
    QCOMPARE(boxes.count(), 1);
    // The two lines come to about 290,000 characters together. The document must stay below
    // 10,000, since laying out the full lines is what the shortening avoids.
    QVERIFY2(tab->console_text_edit->document()->characterCount() < 10'000,
             qPrintable(QStringLiteral("%1 characters laid out").arg(tab->console_text_edit->document()->characterCount())));
    const QString shown = tab->console_text_edit->toPlainText();
    QVERIFY2(shown.contains(QStringLiteral("more characters: a copy takes the whole line]")), qPrintable(shown.left(2'000)));

    // The answered box leaves the window to be made active again.
    tab->console_text_edit->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(tab->console_text_edit->window()));
    // The click gives the console the focus, so that the keys below go the way they go for a user,
    // through the widget's own copy handling.
    QTest::mouseClick(tab->console_text_edit->viewport(), Qt::LeftButton);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(tab->console_text_edit));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY(copied.contains(QStringLiteral("\nConsole Output:\n") + keycaps + QLatin1Char('\n')));
    QVERIFY(copied.contains(QStringLiteral("ValueError: ") + letters));
    // Newest at the top: the error, then the earlier run's output.
    QVERIFY(copied.indexOf(letters) < copied.indexOf(keycaps));
}

// Two modes times three kinds of text make six rows. The kinds differ in their size in UTF-8 and
// in how many code points make one visible sign.
void TstCodeTab::long_code_lines_pasted_run_whole_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("unit");
    const QString keycap = QString::fromUtf8("1\uFE0F\u20E3");
    for (const QString &mode : {QStringLiteral("python"), QStringLiteral("sql")}) {
        QTest::addRow("%s, ASCII", qPrintable(mode)) << mode << QStringLiteral("ab c");
        QTest::addRow("%s, CJK", qPrintable(mode)) << mode << QString::fromUtf8("漢字かな");
        QTest::addRow("%s, keycaps", qPrintable(mode)) << mode << keycap;
    }
}

// Code with a 1 MB line, pasted into the code tab's editor as a user does, runs whole: the code
// the run gets holds the line exact (its length in code points, and a digest for Python).
void TstCodeTab::long_code_lines_pasted_run_whole()
{
    QFETCH(QString, mode);
    QFETCH(QString, unit);
    // The size is in UTF-16 units: 1,000,000 / 4 gives 250,000 repeats for the four-unit texts,
    // and 1,000,000 / 3 gives 333,333 repeats of the keycap, which is 999,999 units.
    const QString line = unit.repeated(1'000'000 / unit.size());
    const bool sql = mode == QLatin1String("sql");
    // The Python source mixes a CRLF with plain line feeds on purpose of the comparison below: the
    // editor has to give back the carriage return as well. The units hold no quote or backslash,
    // so the line can stand in a literal of either language as it is.
    const QString source = sql ? QStringLiteral("SELECT length('") + line + QStringLiteral("') AS n FROM \"sales\" LIMIT 1")
                             : QStringLiteral("import hashlib\r\n\ndef f(df):\n    s = '") + line +
                                   QStringLiteral("'\n    df['n'] = len(s)\n    df['h'] = hashlib.md5(s.encode()).hexdigest()\n"
                                                  "    return df\n");
    ModalBoxDriver boxes;
    auto tab = code(mode);
    ValueEdit *editor = sql ? static_cast<ValueEdit *>(tab->code_sql_text_edit) : static_cast<ValueEdit *>(tab->code_python_text_edit);
    QTRY_VERIFY(editor->isVisible());
    editor->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(editor->window()));
    QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor));
    // Selecting everything first makes the paste replace the tab's sample; otherwise the sample
    // would stay in front of the pasted code.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QGuiApplication::clipboard()->setText(source);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    // The editor may still be taking in the long text when the key press returns, and
    // current_code() is to be compared once that has ended.
    QTRY_VERIFY(!editor->loading());
    QVERIFY(tab->current_code() == source);
    QVERIFY(fx.test_and_wait(*tab));
    QCOMPARE(boxes.count(), 0);
    // Python's len and SQL's length count code points, while QString::size() counts UTF-16 units.
    // The two agree for the texts used here, but the conversion keeps the check right for
    // characters beyond the 16-bit range too.
    const qsizetype points = line.toUcs4().size();
    QCOMPARE(tab->grid_feed->df.column("n").cell_text(0), QString::number(points));
    // Equal lengths could hide a changed character, so Python also returns a digest. s.encode()
    // gives UTF-8 by default, which is why the expected digest is taken over toUtf8().
    if (!sql)
        QCOMPARE(tab->grid_feed->df.column("h").cell_text(0),
                 QString::fromLatin1(QCryptographicHash::hash(line.toUtf8(), QCryptographicHash::Md5).toHex()));
}

// Goes through the ways Apply and Cancel can end, on one worksheet whose steps add up: a Python
// step, an SQL step on its result, two refusals, then the close question answered both ways.
void TstCodeTab::apply_and_cancel()
{
    ModalBoxDriver boxes;
    // Python: one RUN_CODE step that runs; the code tab goes.
    auto py = code();
    fx.set_code(*py, QStringLiteral("def f(df):\n    df['z'] = df['units'] + 1\n    return df\n"));
    QTest::mouseClick(py->apply_code_button, Qt::LeftButton);
    // Applying works in the background. Ready alone could be true before the step has begun, so
    // the new column is waited for as well.
    QTRY_VERIFY_WITH_TIMEOUT(ws->ready() && ws->wsm()->ws.df.has_column(QStringLiteral("z")), velmora_test::wait_ms());
    QCOMPARE(ws->wsm()->ws.step_list.last().step_type, StepType::RUN_CODE);
    QVERIFY(!ws->wsm()->ws.step_list.last().run_on_node);
    // A closed tab may be gone from the manager or still be listed with the kind DELETED, and both
    // count as closed.
    QVERIFY(!fx.tm->get_tab(py->tab_id) || fx.tm->get_tab(py->tab_id)->kind() == TabKind::DELETED);
    QCOMPARE(fx.tm->tab_holder()->currentWidget(), ws->tab_widget.data());
    // Once the test drops its own pointer, nothing may keep the tab alive. A forgotten reference
    // or a cycle of shared pointers would let this wait run out.
    std::weak_ptr<CodeTab> gone = py;
    py.reset();
    QTRY_VERIFY(gone.expired());

    // SQL: one RUN_SQL step over the tab's table name.
    auto sql = code(QStringLiteral("sql"));
    fx.set_code(*sql, QStringLiteral("SELECT region, units FROM \"sales\" WHERE units < 7"));
    // The toolbar's way to apply, where the Python part above used the button in the tab.
    sql->_on_apply_toolbar();
    // The table has region, units, price and z before this step and two columns after it, so the
    // count shows that the query has run. units < 7 drops one of the three rows.
    QTRY_VERIFY_WITH_TIMEOUT(ws->ready() && ws->wsm()->ws.df.num_cols() == 2, velmora_test::wait_ms());
    QCOMPARE(ws->wsm()->ws.step_list.last().step_type, StepType::RUN_SQL);
    QCOMPARE(ws->wsm()->ws.df.num_rows(), 2);
    QCOMPARE(boxes.count(), 0);

    // Set to the Cloud Worker of a worksheet without one: nothing is applied.
    CloudAppManagerFactory::get_singleton().set_region_list(
        {std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s"))});
    auto node = code();
    node->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
    const qsizetype steps = ws->wsm()->ws.step_list.size();
    QTest::mouseClick(node->apply_code_button, Qt::LeftButton);
    QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker needed"));
    QCOMPARE(ws->wsm()->ws.step_list.size(), steps);
    QCOMPARE(fx.tm->get_tab(node->tab_id), node.get());

    // A removed worksheet refuses the code; the code tab stays.
    node->engine_combo->setCurrentText(CodeTab::RUN_LOCAL);
    ws->is_hidden_tab = true;
    node->_on_apply_code();
    ws->is_hidden_tab = false;
    // This refusal is looked for in the fixture's list of errors, not among the boxes.
    QVERIFY(fx.errors.join(QLatin1Char('\n')).contains(QStringLiteral("Cannot apply code to removed worksheet tab")));
    QCOMPARE(fx.tm->get_tab(node->tab_id), node.get());

    // Cancel with unapplied edits asks "Code not Applied"; No keeps the tab, Yes (the default) closes it.
    fx.set_code(*node, QStringLiteral("def g(df):\n    return df\n"));
    fx.tm->tab_holder()->setCurrentWidget(node->tab_widget);
    // Earlier parts of the test have already brought up boxes, so the count is compared with this
    // starting value.
    const int before = boxes.count();
    boxes.push(ModalAction::press(QMessageBox::No));
    QTest::mouseClick(node->cancel_button, Qt::LeftButton);
    QCOMPARE(boxes.count(), before + 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code not Applied"));
    QCOMPARE(boxes.last().text,
             QStringLiteral("Your code is not applied to the worksheet.\nAre you sure you want to close it?"));
    QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
    QCOMPARE(fx.tm->get_tab(node->tab_id), node.get());
    boxes.push(ModalAction::enter());
    QTest::mouseClick(node->cancel_button, Qt::LeftButton);
    QVERIFY(!fx.tm->get_tab(node->tab_id) || fx.tm->get_tab(node->tab_id)->kind() == TabKind::DELETED);
}

// Cancel stops the test first and closes the tab afterwards. The loop would not end by itself, so
// the stop request has to reach the running Python code.
void TstCodeTab::cancel_during_test_waits_for_completion()
{
    // The edited code brings the close question once the task has ended; Enter takes its Yes.
    ModalBoxDriver boxes({ModalAction::enter()});
    auto tab = code();
    fx.set_code(*tab, QStringLiteral("def f(df):\n    while True:\n        pass\n"));
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    QVERIFY(tab->task_running());
    // Cancel stays enabled while the task runs.
    QVERIFY(tab->cancel_button->isEnabled() && !tab->test_code_button->isEnabled());
    QTest::mouseClick(tab->cancel_button, Qt::LeftButton);
    // Until the stopped task's completion has run, the worksheet stays held.
    QCOMPARE(ws->state(), TabState::PROCESSING);
    QVERIFY(QTest::qWaitFor([&]() { return !tab->task_running(); }, velmora_test::wait_ms()));
    // Polled, because the close follows the end of the task and need not be done when
    // task_running() turns false.
    QTRY_VERIFY_WITH_TIMEOUT(!fx.tm->get_tab(tab->tab_id) || fx.tm->get_tab(tab->tab_id)->kind() == TabKind::DELETED,
                             velmora_test::wait_ms());
    QVERIFY(ws->ready());
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Code not Applied"));
}

// Cancel during a test, then No to the close question: the tab stays, the worksheet is given
// back, and the console says what became of the test after its "Started testing code".
void TstCodeTab::cancel_during_test_answered_no()
{
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = code();
    fx.set_code(*tab, QStringLiteral("def f(df):\n    while True:\n        pass\n"));
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    QVERIFY(tab->task_running());
    QVERIFY(tab->console_text_edit->toPlainText().startsWith(QStringLiteral("Started testing code in the app at ")));
    QTest::mouseClick(tab->cancel_button, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&]() { return !tab->task_running(); }, velmora_test::wait_ms()));
    // The question may come a moment after the task has ended, so the count is waited for; the
    // checks on the tab make sense only after the No.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    QCOMPARE(boxes.last().title, QStringLiteral("Code not Applied"));
    QCOMPARE(fx.tm->get_tab(tab->tab_id), tab.get());
    QVERIFY(ws->ready());
    const QString console = tab->console_text_edit->toPlainText();
    // What happened, with no word of a close that did not come.
    QVERIFY2(console.startsWith(QStringLiteral("Testing code was stopped by Cancel at ")), qPrintable(console));
    QVERIFY2(!console.contains(QStringLiteral("closing")), qPrintable(console));
    QVERIFY2(console.contains(QStringLiteral("Started testing code in the app at ")), qPrintable(console));
    // The tab works on: the next test runs and its outcome shows.
    fx.set_code(*tab, QStringLiteral("def f(df):\n    return df\n"));
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!tab->task_running(), velmora_test::wait_ms());
    QVERIFY2(tab->console_text_edit->toPlainText().startsWith(QStringLiteral("Completed running code")),
             qPrintable(tab->console_text_edit->toPlainText()));
}

void TstCodeTab::closing_during_a_test_frees_the_worksheet_data() { endless_code_rows(); }

// Closing through the manager differs from Cancel: the worksheet is free as soon as the call
// returns, with no wait for the task's end. Then the worksheet is closed too, and its manager must
// not outlive it for long.
void TstCodeTab::closing_during_a_test_frees_the_worksheet()
{
    QFETCH(QString, body);
    ModalBoxDriver boxes;
    auto tab = code();
    fx.set_code(*tab, QStringLiteral("def f(df):\n") + body);
    QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
    QVERIFY(tab->task_running());
    // A weak pointer watches the worksheet's manager without keeping it alive.
    const std::weak_ptr<velmoracore::WorksheetManager> held = ws->wsm_ptr;
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    QVERIFY(ws->ready());
    // The test's own pointers to the tab, and to the worksheet below, have to go, or the manager
    // could not be freed whatever the application did.
    tab.reset();
    fx.tm->on_close_tab(ws.get(), -1, -1, false);
    ws.reset();
    // The stopped task is freed with what it held.
    QTRY_VERIFY_WITH_TIMEOUT(held.expired(), velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
}

// Without a selection the name goes into a comment: at the end of the last line if that already
// has one, otherwise on a new line. With a selection the name takes its place. Python gets quotes
// and a backslash before an apostrophe, and SQL gets the plain name.
void TstCodeTab::column_insertion_data()
{
    QTest::addColumn<bool>("sql");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("sel_start"); // -1: no selection
    QTest::addColumn<int>("sel_end");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("expected");
    QTest::newRow("py empty") << false << "" << -1 << -1 << "age" << "\n# 'age'";
    QTest::newRow("py new comment") << false << "x = 1" << -1 << -1 << "age" << "x = 1\n# 'age'";
    QTest::newRow("py comment line") << false << "x = 1\n# 'age'" << -1 << -1 << "city" << "x = 1\n# 'age', 'city'";
    QTest::newRow("py code then note") << false << "a\nb = 1  # note" << -1 << -1 << "c" << "a\nb = 1  # note, 'c'";
    QTest::newRow("py apostrophe") << false << "" << -1 << -1 << "it's" << "\n# 'it\\'s'";
    QTest::newRow("py number name") << false << "" << -1 << -1 << "2024" << "\n# '2024'";
    // Positions count from 0 and the end is exclusive: 3 to 6 in df[abc] selects abc. No quotes
    // stand next to it, so both are added.
    QTest::newRow("py bare selection") << false << "df[abc]" << 3 << 6 << "age" << "df['age']";
    QTest::newRow("py quoted selection") << false << "df['abc']" << 4 << 7 << "age" << "df['age']";
    QTest::newRow("py double quotes") << false << "x = \"abc\"" << 5 << 8 << "age" << "x = \"age\"";
    QTest::newRow("py mixed quotes") << false << "\"abc'" << 1 << 4 << "age" << "\"age'";
    // Each side is looked at by itself. The blank before the selection calls for an opening quote,
    // while the double quote after it is kept, so nothing is added there and the result has two
    // different quotes.
    QTest::newRow("py blank then quote") << false << " abc\"" << 1 << 4 << "age" << " 'age\"";
    QTest::newRow("py at start") << false << "abc" << 0 << 3 << "age" << "'age'";
    QTest::newRow("py apostrophe in quotes") << false << "df['abc']" << 4 << 7 << "it's" << "df['it\\'s']";
    QTest::newRow("sql comment") << true << "SELECT 1" << -1 << -1 << "age" << "SELECT 1\n-- age";
    QTest::newRow("sql list") << true << "SELECT 1\n-- age" << -1 << -1 << "my city" << "SELECT 1\n-- age, my city";
    QTest::newRow("sql selection") << true << "SELECT abc FROM t" << 7 << 10 << "age" << "SELECT age FROM t";
}

void TstCodeTab::column_insertion()
{
    QFETCH(bool, sql);
    QFETCH(QString, text);
    QFETCH(int, sel_start);
    QFETCH(int, sel_end);
    QFETCH(QString, column);
    QFETCH(QString, expected);
    // The wanted name is the second column, so its header section has the number 1, which the
    // signal below carries.
    ws->wsm()->ws.df = DataFrame::from_columns({"x", column}, {Column::from_int64({1}), Column::from_int64({2})});
    auto tab = code(sql ? QStringLiteral("sql") : QStringLiteral("python"));
    fx.set_code(*tab, text);
    QPlainTextEdit *editor = sql ? static_cast<QPlainTextEdit *>(tab->code_sql_text_edit)
                                 : static_cast<QPlainTextEdit *>(tab->code_python_text_edit);
    if (sel_start >= 0) {
        QTextCursor c = editor->textCursor();
        c.setPosition(sel_start);
        // KeepAnchor leaves the other end at sel_start, so the two calls make a selection; without
        // it the cursor would just move.
        c.setPosition(sel_end, QTextCursor::KeepAnchor);
        editor->setTextCursor(c);
    }
    // The header's signal is sent directly, which keeps these rows independent of the layout. The
    // real mouse is covered in result_header_mouse_clicks().
    Q_EMIT tab->code_result_table_view->horizontalHeader()->sectionDoubleClicked(1);
    QCOMPARE(tab->current_code(), expected);
    // Python names inserted as literals keep the code valid.
    if (!sql && sel_start < 0)
        QVERIFY(velmoracore::SnippetHelper::get_snippet_meta(
                    {}, QStringLiteral("def f(df):\n    return df\n") + expected).last_func_name == "f");
}

// The mouse on the result's header: a click selects the column, a double click writes its
// name into the code.
void TstCodeTab::result_header_mouse_clicks()
{
    ws->wsm()->ws.df = DataFrame::from_columns({"x", "age"}, {Column::from_int64({1}), Column::from_int64({2})});
    auto tab = code();
    // Emptied, so that the final comparison sees nothing but the inserted text.
    fx.set_code(*tab, QString());
    QTableView *tv = tab->code_result_table_view;
    // The section's position is known only once the table is visible and has its two columns.
    QTRY_VERIFY(tv->isVisible() && tv->model() && tv->model()->columnCount() == 2);
    QHeaderView *h = tv->horizontalHeader();
    // The middle of the second section: one that starts at x = 100 and is 80 wide would be clicked
    // at 140. The point is in the coordinates of the header's viewport, the widget that receives
    // the mouse.
    const QPoint at(h->sectionViewportPosition(1) + h->sectionSize(1) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(tv->selectionModel()->isColumnSelected(1));
    QVERIFY(!tv->selectionModel()->isColumnSelected(0));
    QTest::mouseDClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // One name is inserted, so the single click before and the double click together count as one
    // request.
    QCOMPARE(tab->current_code(), QStringLiteral("\n# 'age'"));
}

// Opens tabs in the three modes and checks which actions and widgets they offer, then how the AI
// pane opens and is remembered, and last what a locked tab leaves enabled.
void TstCodeTab::visibility_and_actions()
{
    auto names = [](const CodeTab &t) {
        QStringList out;
        for (const auto &a : t.tab_action_list)
            out << a->name;
        return out;
    };
    // Set before the tabs are opened: the snippet action is there only with this preference on,
    // and even then not for the SQL and AI tabs.
    preferences_store_glbl().preview__view_preview_features(true);
    preferences_store_glbl().gpt__advanced_on(false);
    auto py = code();
    QCOMPARE(names(*py), (QStringList{"code_menu", "test", "apply", "cancel", "save_as_snippet"}));
    QCOMPARE(py->tab_action_list[1]->text, QStringLiteral("Test Code"));
    QCOMPARE(py->tab_action_list[1]->shortcut, QStringLiteral("Shift+F10"));
    QCOMPARE(py->tab_action_list[4]->shortcut, QStringLiteral("Ctrl+S"));
    // isVisibleTo asks whether the widget would show if its tab did. That works for a tab that is
    // not the current one, where isVisible() would be false.
    QVERIFY(py->code_python_text_edit->isVisibleTo(py->tab_widget) &&
            !py->code_sql_text_edit->isVisibleTo(py->tab_widget) && !py->gpt_text_edit->isVisibleTo(py->tab_widget));
    QCOMPARE(py->rows_label->text(), QStringLiteral("rows.   Data engine:"));
    QCOMPARE(py->comment_text, QStringLiteral("#"));
    QCOMPARE(py->get_main_frame_actions_to_hide(),
             (QStringList{"copy", "paste", "save", "save_as", "save_toolbar", "rename", "export_data", "apply_steps"}));

    auto sql = code(QStringLiteral("sql"));
    QCOMPARE(names(*sql), (QStringList{"code_menu", "test", "apply", "cancel"}));
    QCOMPARE(sql->tab_action_list[0]->text, QStringLiteral("SQL"));
    QCOMPARE(sql->comment_text, QStringLiteral("--"));
    QVERIFY(sql->code_sql_text_edit->isVisibleTo(sql->tab_widget) &&
            !sql->code_python_text_edit->isVisibleTo(sql->tab_widget));

    // The AI mode: the pane closed shows only the table, the request and the button.
    auto ai = code(QStringLiteral("gpt"));
    QCOMPARE(names(*ai), (QStringList{"code_menu", "test", "apply", "cancel"}));
    QCOMPARE(ai->tab_action_list[2]->text, QStringLiteral("Appy GPT"));
    auto shown = [&](QWidget *w) { return w->isVisibleTo(ai->tab_widget); };
    QVERIFY(shown(ai->gpt_text_edit) && shown(ai->advanced_button) && shown(ai->code_result_table_view));
    QVERIFY(!shown(ai->code_python_text_edit) && !shown(ai->test_code_group_widget) && !shown(ai->console_text_edit));
    QCOMPARE(ai->advanced_button->arrowType(), Qt::RightArrow);
    QTest::mouseClick(ai->advanced_button, Qt::LeftButton);
    QCOMPARE(ai->advanced_button->arrowType(), Qt::DownArrow);
    // The click has stored the new state, which the next AI tab takes over when it opens.
    QVERIFY(preferences_store_glbl().gpt__advanced_on());
    QVERIFY(shown(ai->code_python_text_edit) && shown(ai->gpt_engine_combo) && shown(ai->console_text_edit));
    // Switching the target language to SQL (the names are SQL friendly: no question).
    ai->gpt_engine_combo->setCurrentText(CodeTab::GPT_SQL);
    // The tab stays an AI tab while its language changes, so is_gpt holds along with is_sql().
    QVERIFY(ai->is_sql() && !ai->is_python && ai->is_gpt);
    QVERIFY(shown(ai->code_sql_text_edit) && !shown(ai->code_python_text_edit));
    QCOMPARE(ai->comment_text, QStringLiteral("--"));
    QCOMPARE(ai->code_err_icon_resource, QStringLiteral(":/rc/img/toolbar/sql.png"));
    // A new AI tab opens with the pane open, as stored; others are unchanged by it.
    auto ai2 = code(QStringLiteral("gpt"));
    QCOMPARE(ai2->advanced_button->arrowType(), Qt::DownArrow);
    QTest::mouseClick(ai2->advanced_button, Qt::LeftButton);
    QVERIFY(!preferences_store_glbl().gpt__advanced_on());
    QCOMPARE(ai->advanced_button->arrowType(), Qt::DownArrow);

    preferences_store_glbl().preview__view_preview_features(false);
    // A tab opened after the preference was turned off has no snippet action.
    QCOMPARE(names(*code()), (QStringList{"code_menu", "test", "apply", "cancel"}));

    // Locked: every action but Cancel follows the lock.
    py->_set_yourself_and_parent_enabled(false);
    for (const auto &a : py->tab_action_list)
        if (a->toolbar_action)
            QCOMPARE(a->toolbar_action->isEnabled(), a->name == CodeTab::ACTION_CANCEL);
    QVERIFY(!ws->ready());
    py->_set_yourself_and_parent_enabled(true);
    QVERIFY(ws->ready());
}

// Follows a snippet from the suggested file name to the file's content, then a second save to the
// same place, and then two refusals that must leave no remembered path.
void TstCodeTab::save_as_snippet()
{
    preferences_store_glbl().preview__view_preview_features(true);
    ModalBoxDriver boxes;
    auto tab = code();
    // The function's name has letters outside ASCII. It has to survive as the suggested file name
    // and in the UTF-8 file that is read back below.
    const QString code_text = QString::fromUtf8("def größe_verdoppeln(df):\n    \"\"\"Größe\n\n    Doppelt.\n    \"\"\"\n"
                                                "    return df\n");
    fx.set_code(*tab, code_text);
    QStringList asked;
    QString answer = QDir(AppDef::USER_SNIPPET_PATH()).filePath(QStringLiteral("mine.py"));
    // Replaces the file dialog. The lambda refers to answer and asked themselves, so changing
    // answer later changes what the chooser returns.
    tab->save_file_chooser = [&](const QString &caption, const QString &start, const QString &filter) {
        asked << caption << start << filter;
        return answer;
    };
    tab->_on_save_as_snippet();
    QCOMPARE(asked, (QStringList{"Save Snippet File",
                                 QDir(AppDef::USER_SNIPPET_PATH()).filePath(QString::fromUtf8("größe_verdoppeln.py")),
                                 "Snippet Python File (*.py);;"}));
    QCOMPARE(boxes.last().text, QStringLiteral("Saved snippet to:\n\n") + answer);
    QCOMPARE(tab->last_saved_snippet_location, std::optional<QString>(answer));
    const auto meta = velmoracore::SnippetHelper::get_snippet_meta(answer);
    QCOMPARE(meta.last_func_name, QString::fromUtf8("größe_verdoppeln"));
    // A later save writes again without asking.
    asked.clear();
    fx.set_code(*tab, code_text + QStringLiteral("\n# more\n"));
    tab->_on_save_as_snippet();
    QVERIFY(asked.isEmpty());
    QFile f(answer);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The comparison is with the whole file, so the second save must have replaced the first text
    // and not added to it.
    QCOMPARE(QString::fromUtf8(f.readAll()), code_text + QStringLiteral("\n# more\n"));

    // No function: refused, nothing written.
    auto other = code();
    fx.set_code(*other, QStringLiteral("x = 1\n"));
    other->save_file_chooser = [&](const QString &, const QString &, const QString &) { return answer; };
    other->_on_save_as_snippet();
    QCOMPARE(boxes.last().text, QStringLiteral("Could not locate a funtion. E.g. def my_snippet(df, ..):"));
    QVERIFY(!other->last_saved_snippet_location);

    // An unwritable folder: the error box with the reason, no remembered path, the code kept.
    fx.set_code(*other, QStringLiteral("def f(df):\n    return df\n"));
    // The folders on this path do not exist, so the file cannot be created. The chooser of this
    // tab picks up the new value through its reference.
    answer = fx.dir.filePath(QStringLiteral("no/such/folder/f.py"));
    other->_on_save_as_snippet();
    QVERIFY2(boxes.last().text.startsWith(QStringLiteral("Could not save the snippet to:")), qPrintable(boxes.last().text));
    QVERIFY(!other->last_saved_snippet_location);
    QCOMPARE(other->current_code(), QStringLiteral("def f(df):\n    return df\n"));
}

// Defines main() with a QApplication made before the test object runs, which the widgets need.
QTEST_MAIN(TstCodeTab)
#include "tst_code_tab.moc"
