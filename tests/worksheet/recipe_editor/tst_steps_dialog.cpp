// The steps dialog over real steps, snippet metadata and the data-preparation commands,
// with every box and editor answered by the modal driver.
#include "worksheet/recipe_editor/steps_dialog.h"

#include "app/bootstrap/uncaught_exc_hook.h"
#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"
#include "app/common_visuals/vmr_highlighter.h"
#include "app/common_visuals/vmr_python_highlighter.h"
#include "app/common_visuals/vmr_sql_highlighter.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/sampling_settings.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "core/conn/vmr_conn.h"
#include "core/data/code/python_literal.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "support/modal_box_driver.h"
#include "worksheet/prep_prompts/flex_edit_dialog.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QtTest>

using namespace velmoracore;

namespace velmora {

// Reaches the dialog's private operations that have no button of their own.
struct StepsDialogProbe {
    // Numbers the name of the step at position id, counting from one: position 9 gives a text
    // starting with "10) ".
    static QString step_text(const StepList &steps, int id) { return StepsDialog::_get_step_text(steps, id); }
    static QString snippet_code(const Step &s) { return StepsDialog::_get_snippet_params_as_code(s); }
    // Returns a new mapping and leaves writing it into a step to the caller, so the parsing can be
    // tested without a dialog.
    static QVariant updated_params(const QVariant &params, const QString &text)
    {
        return StepsDialog::_get_updated_snippet_params_dict(params, text);
    }
};

} // namespace velmora

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalBoxDriver;

namespace {

// The configuration is held in its dictionary form here. A parameter can hold a ConnConfPtr object
// instead, which copy_is_independent() and the data source tests cover.
Step load_step(const QString &path)
{
    return Step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant(LocalFileConnConf(path).to_dict())}});
}
Step filter_step(const QString &expr) { return Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, expr}}); }
// No value leaves the UDF parameter out altogether, while an empty list stores it empty. The
// difference matters: the editor offers its UDF button as soon as the parameter exists.
Step formula_step(const QString &expr, std::optional<QStringList> udfs = std::nullopt)
{
    Step s(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "total"}, {StepParam::FORMULA_EXPRESSION, expr}});
    if (udfs)
        s.step_params.insert(StepParam::UDF_DEF_CODE_LIST, *udfs);
    return s;
}
// Code and SQL are stored encoded, so tests have to pass a stored block through decode_code_block
// before they compare it with plain text.
Step code_step(const QString &code) { return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block(code)}}); }
Step sql_step(const QString &sql, const QString &table)
{
    return Step(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, encode_code_block(sql)}, {StepParam::TABLE_NAME, table}});
}
Step sort_step() { return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"a"}}, {StepParam::ASCENDING_LIST, QVariantList{true}}}); }

// The first line of the docstring becomes the heading of the parameter editor. The parameters
// cover the four declared types, so one snippet exercises text, integer, float and bool.
const QString kSnippet = QStringLiteral(
    "def scale(df, text, n, x, flag):\n"
    "    \"\"\"Scale a column\n\n    Multiplies.\n\n"
    "    :param text: Text | type=STR | a text\n"
    "    :param n: Count | type=INT | a count\n"
    "    :param x: Factor | type=FLOAT | a factor\n"
    "    :param flag: Flag | type=BOOL | a flag\n"
    "    \"\"\"\n    return df\n");

// The entries are ordered, and both the generated text and the comparison in snippet_params() rely
// on that order.
QVariant snippet_table()
{
    return make_step_table({{"text", "a"}, {"n", 1}, {"x", 2.5}, {"flag", true}});
}
Step snippet_step()
{
    return Step(StepType::RUN_SNIPPET, {{StepParam::SNIPPET_PATH, "/snips/scale.py"},
                                        {StepParam::CODE_BLOCK, encode_code_block(kSnippet)},
                                        {StepParam::SNIPPET_PARAMS, snippet_table()}});
}

// load, sort, filter, code, SQL
StepList five_steps()
{
    // Tests refer to these positions by number: 0 is the loading step, 1 can't be edited, 2 to 4
    // open a text editor.
    return {load_step("/data/sales.csv"), sort_step(), filter_step("col[a] > 1"), code_step("def f(df):\n    return df\n"),
            sql_step("SELECT * FROM sales", "sales")};
}

QStringList row_texts(const StepsDialog &d)
{
    QStringList out;
    for (int i = 0; i < d.ui.stepsListWidget->count(); ++i)
        out << d.ui.stepsListWidget->item(i)->text();
    return out;
}

// Makes the row both current and selected. The dialog treats the two differently, since removing
// needs a selection and editing goes by the remembered position.
void select_row(StepsDialog &d, int row) { d.ui.stepsListWidget->setCurrentRow(row, QItemSelectionModel::ClearAndSelect); }

// Asks for red and strike-through together. A struck row that is edited afterwards turns green, so
// this returns false for it although its font is still struck through.
bool struck(const StepsDialog &d, int row)
{
    const QListWidgetItem *it = d.ui.stepsListWidget->item(row);
    return it->font().strikeOut() && it->foreground().color() == QColor("red");
}

QString colour(const StepsDialog &d, int row) { return d.ui.stepsListWidget->item(row)->foreground().color().name(); }

// Answers the next step editor: records what it showed, then types text and accepts, or rejects.
struct EditorSeen {
    QString title;
    QString text;
    QString highlighter;
    bool formula_mode = false;
    // Starts on a mode other than NoWrap, so a NoWrap seen in a test was really read from the
    // editor.
    QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere;
    bool udf_button = false;
    QString udf_button_text;
    QSize size;
};

// Without type_text the editor is rejected, with it the text is put in and the editor accepted.
// The returned action keeps the raw pointer seen, so the EditorSeen must live until the editor has
// been answered.
DialogAction answer_editor(std::optional<QString> type_text, EditorSeen *seen = nullptr,
                           std::function<void(FlexEditDialog *)> extra = {})
{
    auto before = [type_text, seen, extra](QDialog *d) {
        auto *e = qobject_cast<FlexEditDialog *>(d);
        // A failing check in here leaves this function alone; the test goes on and is merely
        // marked as failed.
        QVERIFY(e);
        QPlainTextEdit *edit = e->ui.mainPlainTextEdit;
        // Recorded before extra runs and before any text is put in, so it shows the editor as the
        // dialog set it up.
        if (seen) {
            seen->title = e->windowTitle();
            seen->text = edit->toPlainText();
            // The highlighter is found through a property of the edit. Its class name includes the
            // namespace, which is why the expected values read "velmora::...".
            QObject *h = edit->property("highlighter").value<QObject *>();
            seen->highlighter = h ? QString::fromLatin1(h->metaObject()->className()) : QString();
            if (auto *vh = qobject_cast<VMRHighlighter *>(h))
                seen->formula_mode = vh->vmr_formula_mode;
            seen->wrap = edit->wordWrapMode();
            // isHidden() reports an explicit hide of this button and doesn't depend on its window
            // being on screen, unlike isVisible().
            seen->udf_button = !e->ui.firstPushButton->isHidden();
            seen->udf_button_text = e->ui.firstPushButton->text();
            seen->size = e->size();
        }
        if (extra)
            extra(e);
        if (type_text)
            edit->setPlainText(*type_text);
    };
    // The callback acts on the open editor first; accepting or rejecting follows.
    return type_text ? DialogAction::accept(QStringLiteral("FlexEditDialog"), before)
                     : DialogAction::reject(QStringLiteral("FlexEditDialog"), before);
}

} // namespace

// Most tests queue answers on the driver and then click a button, because the click doesn't return
// until the modal editor or box is closed. The dialog's public fields are compared afterwards.
// Exceptions thrown in button handlers end up in hook_boxes and log records in logs.
class TestStepsDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void copy_is_independent();
    void ok_drops_struck_rows_and_calls_back();
    void cancel_calls_nothing();
    void modes_data();
    void modes();
    void empty_and_single_lists();

    void row_texts_and_selection();
    void icons_data();
    void icons();
    void edit_button_per_type_data();
    void edit_button_per_type();

    void striking_out_data();
    void striking_out();
    void remove_all();

    void snippet_heading();
    void snippet_params_data();
    void snippet_params();
    void snippet_errors();
    void snippet_text_refused_reopens_editor();

    void editor_setup_data();
    void editor_setup();
    void unchanged_text_writes_nothing();
    void code_round_trips_non_ascii();
    void a_step_from_a_long_value_opens_whole_data();
    void a_step_from_a_long_value_opens_whole();
    void sql_table_name_rule_data();
    void sql_table_name_rule();
    void edit_without_selection_and_struck_row();
    void failures_reach_the_hook();

    void dp_mode_errors_button();
    void dp_mode_edit_box();
    void dp_strikes_cleared_by_application();
    void dp_bad_arguments_reported();

    void udf_viewer();

    void data_source_data();
    void data_source();
    void data_source_keeps_credentials();
    void data_source_model_answer_is_refused();

private:
    // Renewed for every test, so neither queued answers nor recorded boxes carry over to the next
    // one.
    std::unique_ptr<ModalBoxDriver> driver;
    // Messages of exceptions that reached the hook; a test that expects none checks that it is
    // empty.
    QStringList hook_boxes;
    // Filled by a sink that listens for the whole run, including while a dialog is being built.
    // Tests that look at records clear it right before the step they examine.
    QList<LogRecord> logs;
    int sink = -1;
};

void TestStepsDialog::initTestCase()
{
    // Replaces the hook's modal error box, which would otherwise wait for an answer in the middle
    // of a test. The hook and the sink are installed once and capture this, so init() just empties
    // the lists.
    qt_exception_hook().show_error_box = [this](QWidget *, const QString &msg, const QString &) { hook_boxes << msg; };
    sink = log_manager_glbl().add_sink([this](const LogRecord &r) { logs << r; });
}

void TestStepsDialog::init()
{
    driver = std::make_unique<ModalBoxDriver>();
    hook_boxes.clear();
    logs.clear();
}

// QtTest runs this after a failed test too. The picker goes first, because the tests install
// functions that refer to their own local variables. An answer left in the queue means that an
// expected dialog never opened, so that fails the test.
void TestStepsDialog::cleanup()
{
    set_exp2_picker({});
    QCOMPARE(driver->pending_dialog_actions(), 0);
    driver.reset();
}

// --- frame and result

void TestStepsDialog::copy_is_independent()
{
    StepList original = five_steps();
    // A configuration object held in a parameter is cloned, not shared.
    auto conf = std::make_shared<LocalFileConnConf>("/data/a.csv");
    // Replaces the dictionary by the object form. Copying a list of steps copies the pointer
    // alone, so without a clone the dialog and its opener would share one configuration.
    original[0].step_params.insert(StepParam::CONN_CONF, QVariant::fromValue(ConnConfPtr(conf)));
    // A cheap copy for the comparison at the end; it shares the configuration object with
    // original.
    const StepList before = original;
    StepsDialog d(nullptr, original);
    ConnConfPtr copied = d.updated_step_list[0].step_params.value(StepParam::CONN_CONF).value<ConnConfPtr>();
    QVERIFY(copied && copied.get() != conf.get());
    // Writing through the dialog's pointer makes any sharing visible: the path in conf would
    // change as well.
    std::static_pointer_cast<LocalFileConnConf>(copied)->file_path = "/changed.csv";
    QCOMPARE(conf->file_path, QStringLiteral("/data/a.csv"));

    // An edit of step 3 must reach the dialog's own list and leave the opener's list as it was.
    select_row(d, 3);
    driver->push_dialog(answer_editor(QStringLiteral("def g(df):\n    return df\n")));
    d.ui.viewEditStepPushButton->click();
    QVERIFY(d.change_made);
    QCOMPARE(original.size(), before.size());
    // Starts at 1 because step 0 was already checked through conf.
    for (int i = 1; i < original.size(); ++i)
        QVERIFY(original[i] == before[i]);
}

void TestStepsDialog::ok_drops_struck_rows_and_calls_back()
{
    StepList steps{load_step("/d.csv"), sort_step(), filter_step("col[a] > 1"), code_step("x = 1"), sql_step("SELECT 1 FROM t", "t")};
    int calls = 0;
    // Starts at -1, which is neither Accepted nor Rejected, so a callback that came too early or
    // not at all would show.
    int result_at_call = -1;
    StepList at_call;
    // The callback runs after the dialog has its result and after the struck steps are gone, so
    // the opener can read updated_step_list straight away.
    StepsDialog d(nullptr, steps, {.on_ok = [&](StepsDialog *dlg) {
                                       ++calls;
                                       result_at_call = dlg->result();
                                       at_call = dlg->updated_step_list;
                                   },
                                   .tab_id = 7});
    QCOMPARE(d.parent_tab_id, std::optional<int>(7));
    // Striking row 1 moves the selection to row 2, so row 3 has to be selected by hand.
    select_row(d, 1);
    d.ui.removeStep->click();
    select_row(d, 3);
    d.ui.removeStep->click();
    // Holds positions in the list as it was before OK. Dropping them one by one from the front
    // would shift the later ones.
    QCOMPARE(d.removed_step_id_list, QList<int>({1, 3}));
    d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(calls, 1);
    QCOMPARE(result_at_call, int(QDialog::Accepted));
    QCOMPARE(at_call.size(), 3);
    // With 1 and 3 struck out of five, the steps 0, 2 and 4 remain, in their old order.
    QVERIFY(at_call[0] == steps[0] && at_call[1] == steps[2] && at_call[2] == steps[4]);
    QVERIFY(d.change_made);
    // Striking out other steps doesn't count as a change of the data source, which has this flag
    // of its own.
    QVERIFY(!d.load_step_changed);

    // OK without a change still calls back, with nothing marked.
    StepsDialog plain(nullptr, steps, {.on_ok = [&](StepsDialog *) { ++calls; }});
    // An opener can't take the callback as a sign that something changed; it has to look at the
    // two flags.
    plain.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(calls, 2);
    QVERIFY(!plain.change_made && !plain.load_step_changed);
    QCOMPARE(plain.updated_step_list.size(), 5);
    QVERIFY(!plain.parent_tab_id);
}

void TestStepsDialog::cancel_calls_nothing()
{
    int calls = 0;
    StepsDialog d(nullptr, five_steps(), {.on_ok = [&](StepsDialog *) { ++calls; }});
    select_row(d, 1);
    d.ui.removeStep->click();
    // exec() blocks, so the click is queued first and arrives once the dialog's own event loop is
    // running.
    QTimer::singleShot(0, &d, [&] { d.ui.buttonBox->button(QDialogButtonBox::Cancel)->click(); });
    QCOMPARE(d.exec(), int(QDialog::Rejected));
    QCOMPARE(calls, 0);
    // The struck step is still in the list, since steps are dropped at OK and not when they are
    // struck.
    QCOMPARE(d.updated_step_list.size(), 5);
}

void TestStepsDialog::modes_data()
{
    QTest::addColumn<QString>("dp_content");
    QTest::addColumn<QString>("dp_errors");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("remove_all_shown");
    QTest::addColumn<bool>("edit_dp_shown");
    QTest::addColumn<bool>("errors_shown");
    // An empty dp_content means list mode and any other text means data preparation mode, whatever
    // steps are passed along.
    QTest::newRow("list mode") << "" << "" << "Steps" << true << false << false;
    // What an import found that no command expresses is shown in both modes.
    QTest::newRow("list mode with import notes") << "" << "warned" << "Steps" << true << false << true;
    QTest::newRow("data prep, clean, import notes") << "RENAME \"a\" \"b\"" << "import warnings"
                                                    << "Detected Data Prep steps for Sales" << false << true << true;
    QTest::newRow("data prep, clean") << "RENAME \"a\" \"b\"" << "" << "Detected Data Prep steps for Sales" << false
                                      << true << false;
    // A command that can't be read brings up the errors button by itself, without notes from an
    // import.
    QTest::newRow("data prep, bad command") << "NOPE" << "" << "Detected Data Prep steps for Sales" << false << true << true;
}

void TestStepsDialog::modes()
{
    QFETCH(QString, dp_content);
    QFETCH(QString, dp_errors);
    QFETCH(QString, title);
    QFETCH(bool, remove_all_shown);
    QFETCH(bool, edit_dp_shown);
    QFETCH(bool, errors_shown);
    StepsDialog d(nullptr, five_steps(), {.tab_name = "Sales", .dp_content = dp_content, .dp_error_and_warning = dp_errors});
    QCOMPARE(d.windowTitle(), title);
    QCOMPARE(!d.ui.removeAllSteps->isHidden(), remove_all_shown);
    QCOMPARE(!d.ui.editDPPushButton->isHidden(), edit_dp_shown);
    QCOMPARE(!d.ui.showDPErrorsPushButton->isHidden(), errors_shown);
    // In data preparation mode the steps are new to the worksheet, so the dialog counts as changed
    // before anything is clicked.
    QCOMPARE(d.change_made, !dp_content.isEmpty());
    // The buttons of the other mode are not wired: clicking them does nothing.
    const QList<int> removed_before = d.removed_step_id_list;
    // click() also works on a hidden button, so this tests the wiring and not just the visibility.
    if (!remove_all_shown) {
        d.ui.removeAllSteps->click();
        QCOMPARE(d.removed_step_id_list, removed_before);
    }
    // In list mode a press of the hidden edit button must open nothing; the number of recorded
    // dialogs below would reveal it.
    if (!edit_dp_shown) {
        d.ui.editDPPushButton->click();
        QString shown;
        // Queued just when a report is expected to open, because an unused answer would fail
        // cleanup().
        if (errors_shown)
            driver->push_dialog(DialogAction::accept("QInputDialog", [&](QDialog *dlg) {
                shown = qobject_cast<QInputDialog *>(dlg)->textValue();
            }));
        d.ui.showDPErrorsPushButton->click();
        QCOMPARE(driver->dialog_records().size(), errors_shown ? 1 : 0);
        QCOMPARE(shown, errors_shown ? dp_errors : QString());
        QCOMPARE(d.dp_errors, dp_errors);
    } else {
        // The list is the steps of the commands, not the worksheet's.
        QCOMPARE(d.updated_step_list.size(), dp_content == "NOPE" ? 0 : 1);
        // The import's notes come first in the report.
        QVERIFY(d.dp_errors.startsWith(dp_errors));
    }
}

void TestStepsDialog::empty_and_single_lists()
{
    StepsDialog empty(nullptr, {});
    // -1 stands for no step at all. The edit button stays enabled on an empty list, so its handler
    // has to cope with that value.
    QCOMPARE(empty.selected_step_id, -1);
    QVERIFY(!empty.ui.stepsListWidget->currentItem());
    QVERIFY(empty.ui.viewEditStepPushButton->isEnabled());
    empty.ui.viewEditStepPushButton->click(); // nothing to show
    QCOMPARE(driver->dialog_records().size(), 0);

    StepsDialog one(nullptr, {sort_step()});
    QCOMPARE(one.selected_step_id, 0);
    QCOMPARE(one.ui.stepsListWidget->currentRow(), 0);

    StepsDialog five(nullptr, five_steps());
    // The dialog opens on the last step, here position 4 of five.
    QCOMPARE(five.selected_step_id, 4);
    QCOMPARE(five.ui.stepsListWidget->currentRow(), 4);
    QVERIFY(five.ui.stepsListWidget->item(4)->isSelected());
}

// --- list display

void TestStepsDialog::row_texts_and_selection()
{
    StepList steps;
    // Nine steps in front give the tenth a number of two digits, and its filter brings parentheses
    // of its own. Reading a fixed number of characters or cutting at the last ")" would give a
    // wrong position.
    for (int i = 0; i < 9; ++i)
        steps << sort_step();
    steps << filter_step("(col[a] > 1)");
    StepsDialog d(nullptr, steps);
    const QStringList rows = row_texts(d);
    QCOMPARE(rows.first(), "1) " + sort_step().get_friendly_name());
    QCOMPARE(rows[9], "10) " + steps[9].get_friendly_name());
    QVERIFY(rows[9].count(')') > 1);
    QCOMPARE(StepsDialogProbe::step_text(steps, 9), rows[9]);
    // The position comes from the number, whatever ")" the name holds.
    QCOMPARE(d.selected_step_id, 9);
    select_row(d, 2);
    QCOMPARE(d.selected_step_id, 2);
    select_row(d, 9);
    QCOMPARE(d.selected_step_id, 9);
    // Emptying the list reports no current row, which keeps the position.
    d.ui.stepsListWidget->setCurrentItem(nullptr);
    // The remembered position outlives the list's current row, which is what lets a step be edited
    // again after its row was deselected.
    QCOMPARE(d.selected_step_id, 9);
}

void TestStepsDialog::icons_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("icon");  // a catalogue icon, or "conn:KIND" for a connection kind's image
    QTest::addColumn<QString>("log");   // "level:text" expected, or empty
    auto simple = [](StepType t) { return Step(t); };
    const QList<std::pair<StepType, QString>> table{
        {StepType::JOIN, "join_icon"}, {StepType::DELETE_COLUMNS, "delete_columns_icon"},
        {StepType::RENAME_COLUMN, "rename_columns_icon"}, {StepType::RENAME_COLUMNS, "rename_columns_icon"},
        {StepType::CHANGE_COLUMN_TYPE, "convert_column_type_icon"}, {StepType::RUN_FILTER, "filter_column_icon"},
        {StepType::RUN_FORMULA, "formula_icon"}, {StepType::ONE_HOT, "one_hot_icon"},
        {StepType::CATEGORICAL_MAP, "categorical_map_icon"}, {StepType::SPLIT_COLUMN, "split_column_icon"},
        {StepType::HANDLE_MISSING, "missing_icon"}, {StepType::NODE_HANDLE_MISSING_INFER, "missing_icon"},
        {StepType::UPDATE_VALUES, "change_value_icon"}, {StepType::RUN_CODE, "code_icon"},
        {StepType::RUN_SNIPPET, "snippets_icon"}, {StepType::SORT, "sort_column_icon"},
        {StepType::GROUP_BY, "groupby_columns_icon"}, {StepType::TIME_SAMPLE, "time_sample_icon"},
        {StepType::NODE_PREDICT, "predict_icon"}, {StepType::PREDICT_API, "predict_icon"},
        {StepType::NODE_MODEL_BUILD, "model_icon"}, {StepType::RUN_SQL, "sql_icon"}, {StepType::SAVE, "save_icon"}};
    // The type's name doubles as the name of the test row, so a failure tells which step type has
    // the wrong icon.
    for (const auto &[t, icon] : table)
        QTest::newRow(qPrintable(step_type_name(t))) << simple(t) << icon << "";
    QTest::newRow("load .csv") << load_step("/d/a.csv") << "table_mini_icon" << "";
    QTest::newRow("load .part") << load_step("/d/a.part") << "table_mini_icon" << "";
    QTest::newRow("load .parquet") << load_step("/d/a.parquet") << "table_mini_icon" << "";
    QTest::newRow("load .xlsx") << load_step("/d/a.xlsx") << "xl_mini_icon" << "";
    // The ending is compared with its letter case. ".CSV" therefore misses the table icon and gets
    // the image of the local file connection, as does the unlisted ".xls".
    QTest::newRow("load .CSV") << load_step("/d/a.CSV") << "conn:LOCAL_FILE" << "";
    QTest::newRow("load .xls") << load_step("/d/a.xls") << "conn:LOCAL_FILE" << "";
    QTest::newRow("load from S3") << Step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant(ConnConf(VMRConn::S3).to_dict())}})
                                  << "conn:S3" << "";
    // Without a configuration there is nothing to pick an icon by; the step gets the general icon
    // and a warning is logged.
    QTest::newRow("load without configuration") << Step(StepType::LOAD) << "steps_icon" << "WARNING:Could not set icon for step";
    // A value outside the enumeration stands for a type that the icon table doesn't know. It falls
    // back to the same general icon but is logged as an error.
    QTest::newRow("unknown type") << Step(static_cast<StepType>(999)) << "steps_icon"
                                  << "ERROR:Icon for step " + step_type_name(static_cast<StepType>(999)) + " is not defined";
}

void TestStepsDialog::icons()
{
    QFETCH(Step, step);
    QFETCH(QString, icon);
    QFETCH(QString, log);
    // Built without steps, so the call below is the one that asks for an icon.
    StepsDialog d(nullptr, {});
    logs.clear();
    const QIcon got = d._get_icon(step);
    IconManager &ic = icons_glbl();
    if (icon.startsWith("conn:")) {
        // Cutting off the five characters of "conn:" leaves the name of the connection kind.
        const VMRConn kind = *vmr_conn_from_string(icon.mid(5));
        const QImage want = QPixmap(*VMRConnIcons::get_icon_path(kind)).toImage();
        QVERIFY(!want.isNull());
        // An icon made from an image file has a cache key of its own, so pixels are compared here,
        // at the same size and in the same format.
        QCOMPARE(got.pixmap(want.size()).toImage().convertToFormat(want.format()), want);
    } else {
        // The save icon is read from a member, the others are looked up by name.
        const QIcon want = icon == "save_icon" ? ic.save_icon : ic.lazy_icon_by_name(icon);
        QCOMPARE(got.cacheKey(), want.cacheKey());
    }
    if (log.isEmpty()) {
        QCOMPARE(logs.size(), 0);
    } else {
        QCOMPARE(logs.size(), 1);
        QCOMPARE(log_level_name(logs[0].level) + ":" + logs[0].text, log);
        // The warning carries details and the error doesn't.
        QCOMPARE(logs[0].details.has_value(), logs[0].level == LogLevel::WARNING);
    }
}

void TestStepsDialog::edit_button_per_type_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("load") << load_step("/a.csv") << true;
    QTest::newRow("filter") << filter_step("col[a] > 1") << true;
    QTest::newRow("formula") << formula_step("col[a] + 1") << true;
    QTest::newRow("code") << code_step("x = 1") << true;
    QTest::newRow("snippet") << snippet_step() << true;
    QTest::newRow("sql") << sql_step("SELECT 1 FROM t", "t") << true;
    QTest::newRow("sort") << sort_step() << false;
    QTest::newRow("join") << Step(StepType::JOIN) << false;
}

void TestStepsDialog::edit_button_per_type()
{
    QFETCH(Step, step);
    QFETCH(bool, enabled);
    // The step under test sits between two others, so selecting row 1 is a real change from the
    // last row, where the dialog starts.
    StepsDialog d(nullptr, {sort_step(), step, filter_step("col[b] > 2")});
    select_row(d, 1);
    QCOMPARE(d.ui.viewEditStepPushButton->isEnabled(), enabled);
    // Going to a sort step has to disable the button again, which shows that the state follows the
    // selection in both directions.
    select_row(d, 0);
    QVERIFY(!d.ui.viewEditStepPushButton->isEnabled());
}

// --- striking out

void TestStepsDialog::striking_out_data()
{
    QTest::addColumn<bool>("first_is_load");
    // Each press: "R<row>" selects the row then presses, "P" presses with the selection as it is,
    // "C<row>" makes the row current without selecting it, "X" clears the selection.
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QList<int>>("removed");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("change_made");
    // Clearing the selection keeps the current row, so this shows that being current isn't enough
    // for a step to be removed.
    QTest::newRow("no selection") << true << QStringList{"X", "P"} << QList<int>{} << QStringList{"Please select a step to remove."} << false;
    QTest::newRow("current but unselected") << true << QStringList{"C2", "P"} << QList<int>{}
                                            << QStringList{"Please select a step to remove."} << false;
    // The loading step at the top is refused with a message and doesn't count as a change.
    QTest::newRow("load step at row 0") << true << QStringList{"R0"} << QList<int>{}
                                        << QStringList{"Cannot remove data loading step."} << false;
    // The top position isn't protected as such: a step of another type there can be struck.
    QTest::newRow("other first step") << false << QStringList{"R0"} << QList<int>{0} << QStringList{} << true;
    // Struck in the order 3, 2, 1, the positions are still kept sorted.
    QTest::newRow("3, 2, 1") << true << QStringList{"R3", "R2", "R1"} << QList<int>{1, 2, 3} << QStringList{} << true;
    // A second press on a struck row adds nothing: a position appears once, and the row stays
    // struck.
    QTest::newRow("twice the same") << true << QStringList{"R2", "R2"} << QList<int>{2} << QStringList{} << true;
    // Each press moves the selection to the next row, so three presses from row 1 strike 1, 2 and
    // 3.
    QTest::newRow("pressing on moves down") << true << QStringList{"R1", "P", "P"} << QList<int>{1, 2, 3} << QStringList{} << true;
    // After the last row there is nothing to move to. The selection is empty, so the next press
    // asks for a step.
    QTest::newRow("last row, then again") << true << QStringList{"R4", "P"} << QList<int>{4}
                                          << QStringList{"Please select a step to remove."} << true;
}

void TestStepsDialog::striking_out()
{
    QFETCH(bool, first_is_load);
    QFETCH(QStringList, script);
    QFETCH(QList<int>, removed);
    QFETCH(QStringList, boxes);
    QFETCH(bool, change_made);
    StepList steps = five_steps();
    if (!first_is_load)
        steps[0] = sort_step();
    StepsDialog d(nullptr, steps);
    QListWidget *list = d.ui.stepsListWidget;
    // "R" and "P" both end in a press of the button; "X" and "C" just arrange the list for a press
    // that follows.
    for (const QString &op : script) {
        if (op == "X")
            list->clearSelection();
        else if (op.startsWith('C'))
            list->setCurrentRow(op.mid(1).toInt(), QItemSelectionModel::Clear);
        else if (op.startsWith('R'))
            select_row(d, op.mid(1).toInt());
        if (op == "P" || op.startsWith('R'))
            d.ui.removeStep->click();
    }
    QCOMPARE(d.removed_step_id_list, removed);
    QStringList shown;
    // These are message boxes, recorded apart from the dialogs that the driver answers.
    for (const auto &r : driver->records())
        shown << r.text;
    QCOMPARE(shown, boxes);
    QCOMPARE(d.change_made, change_made);
    // Every row is compared, so a strike on a wrong row is caught as well as a missing one.
    for (int i = 0; i < list->count(); ++i)
        QCOMPARE(struck(d, i), removed.contains(i));
    // With the last row struck, the list has no current row any more, yet the remembered position
    // stays on that row.
    if (script.last() == "P" && removed.contains(4)) {
        QVERIFY(!list->currentItem());
        QCOMPARE(d.selected_step_id, 4);
    }
    // Striking is a mark on the row; the step itself is dropped at OK.
    QCOMPARE(d.updated_step_list.size(), 5);
}

void TestStepsDialog::remove_all()
{
    StepsDialog d(nullptr, five_steps());
    select_row(d, 2);
    // One row is struck beforehand to show that striking the rest doesn't enter it a second time.
    d.ui.removeStep->click();
    d.ui.removeAllSteps->click();
    QCOMPARE(d.removed_step_id_list, QList<int>({1, 2, 3, 4}));
    d.ui.removeAllSteps->click();
    QCOMPARE(d.removed_step_id_list, QList<int>({1, 2, 3, 4}));
    // The loading step at position 0 is passed over without a message, unlike the single removal,
    // which opens a box.
    QVERIFY(!struck(d, 0));
    for (int i = 1; i < 5; ++i)
        QVERIFY(struck(d, i));
    // Rebuilt rows: numbered names, no icons, nothing selected or current.
    QCOMPARE(row_texts(d).first(), StepsDialogProbe::step_text(d.updated_step_list, 0));
    QVERIFY(d.ui.stepsListWidget->item(0)->icon().isNull());
    QVERIFY(d.ui.stepsListWidget->selectedItems().isEmpty());
    QVERIFY(d.change_made);
    QCOMPARE(d.updated_step_list.size(), 5);

    StepList no_load = five_steps();
    // Without a loading step at the top nothing is exempt, so position 0 is struck along with the
    // others.
    no_load[0] = sort_step();
    no_load[2] = load_step("/elsewhere.csv"); // a loading step elsewhere is struck like any
    StepsDialog d2(nullptr, no_load);
    d2.ui.removeAllSteps->click();
    QCOMPARE(d2.removed_step_id_list, QList<int>({0, 1, 2, 3, 4}));

    StepsDialog empty(nullptr, {});
    // Even with no step to strike, the press marks the dialog as changed.
    empty.ui.removeAllSteps->click();
    QVERIFY(empty.removed_step_id_list.isEmpty());
    QCOMPARE(empty.ui.stepsListWidget->count(), 0);
    QVERIFY(empty.change_made);
    QCOMPARE(driver->count(), 0);
}

// --- snippet parameters

void TestStepsDialog::snippet_heading()
{
    // Values are written as Python literals, so the bool true appears as True and the text gets
    // its quotes.
    const QString text = StepsDialogProbe::snippet_code(snippet_step());
    QCOMPARE(text, QStringLiteral("# Update snippet parameters for Scale a column\n\n"
                                  "text = 'a'\nn = 1\nx = 2.5\nflag = True\n"));
    // Read back unchanged, the assigner's own text changes nothing.
    QCOMPARE(StepsDialogProbe::updated_params(snippet_table(), text), snippet_table());
}

// Pins which lines of the edited text count: assignments at the top level, to one plain name that
// is already a parameter, with a simple constant on the right. Whatever else is valid Python is
// passed over without an error.
void TestStepsDialog::snippet_params_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected"); // the whole mapping after reading the text
    // Replaces one value and keeps the order of the entries. An integer read from the text is
    // expected as a 64-bit number, hence the LL, because snippet_params() compares types too.
    auto with = [](const QString &name, const QVariant &v) {
        StepTableEntries e = step_table_entries(snippet_table());
        for (auto &kv : e)
            if (kv.first == name)
                kv.second = v;
        return make_step_table(e);
    };
    const QVariant same = snippet_table();
    // None can't clear a parameter; the old value stays.
    QTest::newRow("None") << "n = None" << same;
    // Values that count as false are real values and have to be written, so a test for truth would
    // be wrong where these are taken over.
    QTest::newRow("zero, empty text, False") << "n = 0\ntext = ''\nflag = False"
                                             << make_step_table({{"text", ""}, {"n", 0LL}, {"x", 2.5}, {"flag", false}});
    // In Python's syntax a sign is an operator applied to a number, so "-5" is an expression and
    // no constant, and the old value stays.
    QTest::newRow("signed number") << "n = -5\nx = +1.0" << same;
    // Parentheses leave no trace in the parsed expression, so the number counts.
    QTest::newRow("parenthesised number") << "n = (42)" << with("n", 42LL);
    QTest::newRow("list") << "text = ['a']" << same;
    QTest::newRow("dict") << "text = {'a': 1}" << same;
    QTest::newRow("f-string") << "text = f'{n}'" << same;
    QTest::newRow("call") << "text = str(1)" << same;
    QTest::newRow("name") << "text = n" << same;
    // Python joins adjacent strings while parsing, so the two count as the one constant "abcd".
    QTest::newRow("adjacent strings") << "text = 'ab' \"cd\"" << with("text", "abcd");
    // The declared type of a parameter isn't enforced: a text replaces the integer.
    QTest::newRow("text over a number") << "n = 'many'" << with("n", "many");
    // The length is given because the first byte is zero and would otherwise end the C string at
    // once.
    QTest::newRow("bytes") << "text = b'\\x00A'" << with("text", QByteArray("\0A", 2));
    // Complex numbers and the ellipsis have no plain QVariant type and are kept as a PyValue.
    QTest::newRow("imaginary") << "x = 2j" << with("x", QVariant::fromValue(parse_python_literal("2j")));
    QTest::newRow("ellipsis") << "x = ..." << with("x", QVariant::fromValue(parse_python_literal("...")));
    // An assignment with several targets is passed over as a whole, as are the tuple, the
    // annotated and the augmented form.
    QTest::newRow("chained") << "n = x = 3" << same;
    QTest::newRow("tuple target") << "n, x = 3, 4" << same;
    QTest::newRow("annotated") << "n: int = 3" << same;
    QTest::newRow("augmented") << "n += 3" << same;
    QTest::newRow("inside if") << "if True:\n    n = 3\n" << same;
    QTest::newRow("unknown name") << "other = 3" << same;
    // Assignments are applied from top to bottom, so the last one wins.
    QTest::newRow("two assignments") << "n = 3\nn = 4" << with("n", 4LL);
    QTest::newRow("comments only") << "# n = 3\n  # x = 1" << same;
    QTest::newRow("empty") << "" << same;
    // The text is parsed and never executed. The import and the call are passed over, and the
    // assignment after them still counts.
    QTest::newRow("statements do not run") << "import os\nos.remove('/')\nn = 9" << with("n", 9LL);
}

void TestStepsDialog::snippet_params()
{
    QFETCH(QString, text);
    QFETCH(QVariant, expected);
    const QVariant got = StepsDialogProbe::updated_params(snippet_table(), text);
    const StepTableEntries g = step_table_entries(got), e = step_table_entries(expected);
    QCOMPARE(g.size(), e.size());
    for (int i = 0; i < g.size(); ++i) {
        QCOMPARE(g[i].first, e[i].first);
        // QVariant can treat numbers of different types as equal, so 1 and 1.0 would pass without
        // this separate check of the type.
        QCOMPARE(g[i].second.metaType(), e[i].second.metaType());
        // Values of this type are compared with their own operator, not through QVariant.
        if (g[i].second.metaType() == QMetaType::fromType<PyValue>())
            QVERIFY(g[i].second.value<PyValue>() == e[i].second.value<PyValue>());
        else
            QCOMPARE(g[i].second, e[i].second);
    }
}

void TestStepsDialog::snippet_errors()
{
    Step no_params = snippet_step();
    // The parameters have to be there for the text to be built; without them an error is raised
    // instead of an empty text.
    no_params.step_params.remove(StepParam::SNIPPET_PARAMS);
    try {
        StepsDialogProbe::snippet_code(no_params);
        QFAIL("no error");
    } catch (const VMRError &e) {
        QCOMPARE(e.kind(), QStringLiteral("AssertionError"));
    }
    Step bad_code = snippet_step();
    // The asterisk isn't part of the Base64 alphabet, so decoding has to fail.
    bad_code.step_params.insert(StepParam::CODE_BLOCK, "not*base64");
    QVERIFY_THROWS_EXCEPTION(ValueError, StepsDialogProbe::snippet_code(bad_code));
}

void TestStepsDialog::snippet_text_refused_reopens_editor()
{
    StepsDialog d(nullptr, {snippet_step()});
    EditorSeen first, second;
    // Two answers are queued because a refused text opens the editor again: the first types the
    // unclosed string, the second looks at what is offered next and cancels.
    driver->push_dialog(answer_editor(QStringLiteral("n = 'unclosed\n"), &first));
    driver->push_dialog(answer_editor(std::nullopt, &second));
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(first.title, QStringLiteral("Edit Snippet Parameters"));
    QVERIFY(first.text.startsWith("# Update snippet parameters for Scale a column\n\n"));
    // One message box appears between the two editors, and it names the position of the syntax
    // error.
    QCOMPARE(driver->count(), 1);
    QVERIFY(driver->last().text.startsWith("The snippet parameters are not valid Python:\n"));
    QVERIFY(driver->last().text.contains("(line 1, column"));
    // The second editor starts from the refused text and not from the stored parameters, so the
    // user's typing isn't lost.
    QCOMPARE(second.text, QStringLiteral("n = 'unclosed\n"));
    QCOMPARE(d.updated_step_list[0].step_params.value(StepParam::SNIPPET_PARAMS), snippet_table());
    QVERIFY(!d.change_made);
    // The refusal is handled inside the dialog and never reaches the exception hook.
    QVERIFY(hook_boxes.isEmpty());

    // An accepted text writes the parsed values.
    driver->push_dialog(answer_editor(QStringLiteral("n = 7\nx = 0.5\n")));
    d.ui.viewEditStepPushButton->click();
    // The lines for text and flag were deleted in the editor, and both keep their old values: a
    // missing line is no removal.
    QCOMPARE(d.updated_step_list[0].step_params.value(StepParam::SNIPPET_PARAMS),
             make_step_table({{"text", "a"}, {"n", 7}, {"x", 0.5}, {"flag", true}}));
    QVERIFY(d.change_made);
}

// --- editing

void TestStepsDialog::editor_setup_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("highlighter");
    QTest::addColumn<bool>("formula_mode");
    QTest::addColumn<bool>("no_wrap");
    QTest::addColumn<bool>("udf_button");
    QTest::addColumn<QString>("udf_codes");
    QTest::newRow("filter") << filter_step("col[a] > 1") << "Edit Filter Step" << "col[a] > 1" << "velmora::VMRHighlighter"
                            << false << false << false << "";
    QTest::newRow("formula without UDFs") << formula_step("col[a] + 1") << "Edit Formula Step" << "col[a] + 1"
                                          << "velmora::VMRHighlighter" << true << false << false << "";
    // Each function is followed by an empty line, the last one too, so the joined code ends in two
    // line breaks.
    QTest::newRow("formula with UDFs") << formula_step("UDF_f(col[a])", QStringList{"def f(x):\n    return x", "def g(y):\n    return y"})
                                       << "Edit Formula Step" << "UDF_f(col[a])" << "velmora::VMRHighlighter" << true << false << true
                                       << "def f(x):\n    return x\n\ndef g(y):\n    return y\n\n";
    // An empty list still brings up the button, with no code behind it; the condition is that the
    // parameter exists.
    QTest::newRow("formula with an empty UDF list") << formula_step("col[a]", QStringList{}) << "Edit Formula Step" << "col[a]"
                                                    << "velmora::VMRHighlighter" << true << false << true << "";
    // Code, SQL and snippet parameters turn line wrapping off, while filters and formulas wrap.
    QTest::newRow("code") << code_step("x = 1\n") << "Edit Code Step" << "x = 1\n" << "velmora::VMRPythonHighlighter" << false
                          << true << false << "";
    QTest::newRow("sql") << sql_step("SELECT * FROM t", "t") << "Edit SQL Step" << "SELECT * FROM t"
                         << "velmora::VMRSQLHighlighter" << false << true << false << "";
    QTest::newRow("snippet") << snippet_step() << "Edit Snippet Parameters"
                             << StepsDialogProbe::snippet_code(snippet_step()) << "velmora::VMRPythonHighlighter" << false << true
                             << false << "";
}

void TestStepsDialog::editor_setup()
{
    QFETCH(Step, step);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, highlighter);
    QFETCH(bool, formula_mode);
    QFETCH(bool, no_wrap);
    QFETCH(bool, udf_button);
    QFETCH(QString, udf_codes);
    StepsDialog d(nullptr, {step});
    // Plants a value as if left from an earlier step; opening a formula has to replace it, even by
    // an empty text.
    d.udf_codes = "stale";
    EditorSeen seen;
    driver->push_dialog(answer_editor(std::nullopt, &seen));
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.highlighter, highlighter);
    QCOMPARE(seen.formula_mode, formula_mode);
    // Compared as a yes or no, so the test doesn't depend on which wrapping mode the other editors
    // use.
    QCOMPARE(seen.wrap == QTextOption::NoWrap, no_wrap);
    QCOMPARE(seen.udf_button, udf_button);
    if (udf_button)
        QCOMPARE(seen.udf_button_text, QStringLiteral("View UDF code"));
    QCOMPARE(seen.size, QSize(600, 400));
    // Other step types make no promise about this field, so it is checked for formulas only.
    if (step.step_type == StepType::RUN_FORMULA)
        QCOMPARE(d.udf_codes, udf_codes);
    // The editor was cancelled, so opening and closing it must leave both the flag and the step
    // alone.
    QVERIFY(!d.change_made);
    QVERIFY(d.updated_step_list[0] == step);
}

void TestStepsDialog::unchanged_text_writes_nothing()
{
    StepsDialog d(nullptr, five_steps());
    select_row(d, 2);
    // Types the text the step already has and accepts it. The dialog compares the texts, so
    // accepting alone is no change.
    driver->push_dialog(answer_editor(QStringLiteral("col[a] > 1")));
    d.ui.viewEditStepPushButton->click();
    QVERIFY(!d.change_made);
    // The neighbouring row was never touched and supplies the colour of a plain row.
    QCOMPARE(colour(d, 2), colour(d, 1));
    QVERIFY(d.ui.stepsListWidget->item(2)->isSelected());

    driver->push_dialog(answer_editor(QStringLiteral("col[a] > 2")));
    d.ui.viewEditStepPushButton->click();
    QVERIFY(d.change_made);
    QCOMPARE(d.updated_step_list[2].step_params.value(StepParam::FILTER_EXPRESSION).toString(), QStringLiteral("col[a] > 2"));
    // Green marks an edited row, and the text is rebuilt since the step's name depends on its
    // expression.
    QCOMPARE(colour(d, 2), QColor("green").name());
    QCOMPARE(d.ui.stepsListWidget->item(2)->text(), "3) " + d.updated_step_list[2].get_friendly_name());
    // Deselected but still current: the same step opens again, with the stored text.
    QVERIFY(!d.ui.stepsListWidget->item(2)->isSelected());
    QCOMPARE(d.ui.stepsListWidget->currentRow(), 2);
    EditorSeen seen;
    driver->push_dialog(answer_editor(std::nullopt, &seen));
    d.ui.viewEditStepPushButton->click();
    // Editing goes by the remembered position, so it works although the row is no longer selected.
    QCOMPARE(seen.text, QStringLiteral("col[a] > 2"));
}

void TestStepsDialog::code_round_trips_non_ascii()
{
    const QString original = QStringLiteral("# Größe 📈\nx = 'é'\n");
    StepsDialog d(nullptr, {code_step(original)});
    EditorSeen seen;
    // Mixes characters beyond ASCII, one beyond 16 bits, a Windows line break and a tab, which the
    // encoding has to carry through unharmed.
    const QString edited = QStringLiteral("# 大小 📉\r\nx = 'ü'\t\n");
    driver->push_dialog(answer_editor(edited, &seen));
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(seen.text, original);
    const QString stored = d.updated_step_list[0].step_params.value(StepParam::CODE_BLOCK).toString();
    // QPlainTextEdit turns the Windows line break into a plain one. The expected text is therefore
    // sent through such a widget before it is compared.
    QCOMPARE(stored, encode_code_block(QPlainTextEdit(edited).toPlainText()));
    QCOMPARE(decode_code_block(stored), QPlainTextEdit(edited).toPlainText());
}

void TestStepsDialog::a_step_from_a_long_value_opens_whole_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("whole");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    // The different last letter makes a text that was cut short easy to notice.
    const QString letters = QString(199'999, QLatin1Char('a')) + QLatin1Char('b');
    QString keycaps;
    // A keycap is one visible character made of three code units, so 30,000 of them take 90,000
    // units.
    for (int i = 0; i < 30'000; ++i)
        keycaps += QStringLiteral("1\uFE0F\u20E3");
    for (const auto &[name, value] : {std::pair{"200,000 letters", letters}, std::pair{"30,000 keycaps", keycaps}}) {
        const QString filter = QStringLiteral("col[txt] == '%1'").arg(value);
        // The filter is stored as plain text, so here the typed text and the stored one are the
        // same.
        QTest::addRow("filter on %s", name) << filter_step(filter) << filter << "col[n] > 1" << "col[n] > 1";
        const QString sql = QStringLiteral("SELECT * FROM t\nWHERE txt = '%1'").arg(value);
        // The new statement still contains the table name t, without which the dialog would refuse
        // it. What is stored is the encoded form.
        QTest::addRow("SQL on %s", name) << sql_step(sql, "t") << sql << "SELECT 1 FROM t" << encode_code_block("SELECT 1 FROM t");
    }
}

// A step made from a long value opens whole and editable, its lines laid out in bounded blocks:
// OK keeps the step as it was, a key typed at its end is kept with the whole of it, and the
// value erased whole gives room to a new text typed in.
void TestStepsDialog::a_step_from_a_long_value_opens_whole()
{
    QFETCH(Step, step);
    QFETCH(QString, whole);
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    // Filters and SQL keep their text under different parameters; the rest of the test is the same
    // for both.
    const StepParam key = step.step_type == StepType::RUN_FILTER ? StepParam::FILTER_EXPRESSION : StepParam::CODE_BLOCK;
    StepsDialog d(nullptr, {step});
    d.show();
    // Real mouse and key events follow, which need a window that is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QPushButton *edit_button = d.ui.viewEditStepPushButton;
    const auto opened_whole = [&whole](ValueEdit *edit) {
        // The text may still be loading after the editor has opened, so this lets events run until
        // it is all there.
        QTRY_VERIFY(!edit->loading());
        QVERIFY(!edit->isReadOnly());
        QVERIFY(edit->value() == whole);
        int widest = 0;
        // Looks for the longest block of the document. A block's length includes its separator,
        // which is why one more than CHUNK_CHARS is allowed.
        for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
            widest = std::max(widest, b.length());
        QVERIFY2(widest <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest)));
    };
    // First round: the editor is accepted untouched. Splitting the text into blocks must not count
    // as an edit.
    driver->push_dialog(DialogAction::accept(QStringLiteral("FlexEditDialog"), [&](QDialog *e) {
        opened_whole(static_cast<FlexEditDialog *>(e)->ui.mainPlainTextEdit);
    }));
    QTest::mouseClick(edit_button, Qt::LeftButton);
    QVERIFY(!d.change_made);
    QVERIFY(d.updated_step_list[0] == step);

    // Second round, for the filter: text typed at the very end has to be stored together with
    // everything before it.
    if (step.step_type == StepType::RUN_FILTER) {
        driver->push_dialog(DialogAction::accept(QStringLiteral("FlexEditDialog"), [&](QDialog *e) {
            ValueEdit *edit = static_cast<FlexEditDialog *>(e)->ui.mainPlainTextEdit;
            opened_whole(edit);
            // Keys are sent to the widget that has the focus, so the window has to be active
            // first, and focus may arrive later.
            edit->activateWindow();
            QTRY_COMPARE(QApplication::focusWidget(), edit);
            // Jumps to the end of the document; the typed text would otherwise land at the
            // cursor's first position.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" or col[n] > 1"));
        }));
        QTest::mouseClick(edit_button, Qt::LeftButton);
        QVERIFY(d.change_made);
        QVERIFY(d.updated_step_list[0].step_params.value(key).toString() == whole + QStringLiteral(" or col[n] > 1"));
    }

    driver->push_dialog(DialogAction::accept(QStringLiteral("FlexEditDialog"), [&](QDialog *e) {
        ValueEdit *edit = static_cast<FlexEditDialog *>(e)->ui.mainPlainTextEdit;
        // Third round. Selecting everything while the text is still loading would leave the part
        // that arrives later, so the test waits first.
        QTRY_VERIFY(!edit->loading());
        edit->activateWindow();
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        // Typed key by key, not set in one go, so any cap on the length applies and must see the
        // space that was freed.
        QTest::keyClicks(QApplication::focusWidget(), typed);
    }));
    QTest::mouseClick(edit_button, Qt::LeftButton);
    QVERIFY(d.change_made);
    QCOMPARE(d.updated_step_list[0].step_params.value(key).toString(), stored);
}

// The rule pinned here is a plain text search for the table name with its letter case. It knows
// nothing of SQL, so a match inside a longer name or a comment is enough.
void TestStepsDialog::sql_table_name_rule_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("edited");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("same name") << "sales" << "SELECT a FROM sales" << true;
    QTest::newRow("inside a longer name") << "sales" << "SELECT a FROM sales_2024" << true;
    QTest::newRow("inside a comment") << "sales" << "SELECT 1 -- sales" << true;
    QTest::newRow("other letter case") << "sales" << "SELECT a FROM SALES" << false;
    // An empty text is contained in any text, so a step without a table name accepts every
    // statement.
    QTest::newRow("empty table name") << "" << "SELECT 1" << true;
}

void TestStepsDialog::sql_table_name_rule()
{
    QFETCH(QString, table);
    QFETCH(QString, edited);
    QFETCH(bool, accepted);
    StepsDialog d(nullptr, {sql_step("SELECT * FROM " + table, table)});
    EditorSeen reopened;
    driver->push_dialog(answer_editor(edited));
    // A refused statement opens the editor again, which needs an answer of its own; an accepted
    // one doesn't.
    if (!accepted)
        driver->push_dialog(answer_editor(std::nullopt, &reopened));
    d.ui.viewEditStepPushButton->click();
    const StepParams &p = d.updated_step_list[0].step_params;
    QCOMPARE(p.value(StepParam::TABLE_NAME).toString(), table);
    // A refusal must not mark the dialog as changed, and the old statement stays stored.
    QCOMPARE(d.change_made, accepted);
    if (accepted) {
        QCOMPARE(decode_code_block(p.value(StepParam::CODE_BLOCK).toString()), edited);
        QCOMPARE(driver->count(), 0);
    } else {
        QCOMPARE(decode_code_block(p.value(StepParam::CODE_BLOCK).toString()), "SELECT * FROM " + table);
        QCOMPARE(driver->count(), 1);
        QCOMPARE(driver->last().text, "Could not find table name\n" + table +
                                          "\nin the updated SQL statement.\n\nPlease continue using the table name when you "
                                          "first authored the SQL statement");
        // As with refused snippet parameters, the second editor offers the text that was just
        // typed.
        QCOMPARE(reopened.text, edited);
    }
}

void TestStepsDialog::edit_without_selection_and_struck_row()
{
    StepsDialog d(nullptr, five_steps());
    select_row(d, 3);
    d.ui.removeStep->click(); // strikes 3, moves to 4
    select_row(d, 3);
    // Removes the selection and keeps the position, so the edit below has to go by
    // selected_step_id.
    d.ui.stepsListWidget->clearSelection();
    QCOMPARE(d.selected_step_id, 3);
    driver->push_dialog(answer_editor(QStringLiteral("y = 2\n")));
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(decode_code_block(d.updated_step_list[3].step_params.value(StepParam::CODE_BLOCK).toString()), QStringLiteral("y = 2\n"));
    // The row of the position is refreshed: green, still struck through, still dropped at OK.
    QListWidgetItem *row = d.ui.stepsListWidget->item(3);
    QCOMPARE(row->foreground().color(), QColor("green"));
    // An edit doesn't take back the strike; the font is left alone and only the colour changes.
    QVERIFY(row->font().strikeOut());
    d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(d.updated_step_list.size(), 4);
    // With step 3 dropped, the SQL step moves up from position 4 to 3. The edit of the struck step
    // is lost with it.
    QCOMPARE(d.updated_step_list[3].step_type, StepType::RUN_SQL);
}

void TestStepsDialog::failures_reach_the_hook()
{
    // A code block that is not Base64 fails inside the button's handler.
    Step bad = code_step("x");
    // These letters aren't part of the Base64 alphabet, so opening the editor fails while the
    // block is decoded.
    bad.step_params.insert(StepParam::CODE_BLOCK, QStringLiteral("éé"));
    StepsDialog d(nullptr, {bad});
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(hook_boxes.size(), 1);
    QVERIFY2(hook_boxes[0].startsWith("ValueError: "), qPrintable(hook_boxes[0]));
    // After a failure the dialog must still be usable, not left disabled.
    QVERIFY(d.isEnabled());
}

// --- data-preparation mode

void TestStepsDialog::dp_mode_errors_button()
{
    // The first command is good and the second isn't, and there is a note from the import as well,
    // so the report has to combine two sources.
    StepsDialog d(nullptr, five_steps(), {.tab_name = "T", .dp_content = "RENAME \"a\" \"b\"\nFOO", .dp_error_and_warning = "w"});
    QVERIFY(!d.ui.showDPErrorsPushButton->isHidden());
    const QString report = d.dp_errors;
    // The note comes first, followed by the command errors with their line numbers counted from
    // one.
    QVERIFY2(report.startsWith("w\nLine 2: unknown command 'FOO'"), qPrintable(report));
    // A bad command is skipped and doesn't discard the good one before it.
    QCOMPARE(d.updated_step_list.size(), 1);
    QString label;
    QSize size;
    // Starts as a text that isn't expected, so an empty result proves that the callback ran and
    // found no label on the cancel button.
    QString cancel_text = "unset";
    driver->push_dialog(DialogAction::accept("QInputDialog", [&](QDialog *dlg) {
        auto *box = qobject_cast<QInputDialog *>(dlg);
        label = box->labelText();
        size = box->size();
        cancel_text = box->cancelButtonText();
        QCOMPARE(box->windowTitle(), QStringLiteral("Excel Data Prep Errors"));
        QCOMPARE(box->textValue(), report);
        QVERIFY(box->testOption(QInputDialog::UsePlainTextEditForTextInput));
        // The box is used for display; what is typed into it must not reach dp_errors, which is
        // compared at the end.
        box->setTextValue("typed over");
    }));
    d.ui.showDPErrorsPushButton->click();
    QCOMPARE(label, QStringLiteral("Following errors happened while processing changes:"));
    QCOMPARE(size, QSize(500, 300));
    QCOMPARE(cancel_text, QString());
    QCOMPARE(d.dp_errors, report);
}

void TestStepsDialog::dp_mode_edit_box()
{
    StepsDialog d(nullptr, five_steps(), {.tab_name = "T", .dp_content = "BAD"});
    QVERIFY(!d.ui.showDPErrorsPushButton->isHidden());
    QCOMPARE(d.updated_step_list.size(), 0);

    // Cancelled: nothing changes.
    driver->push_dialog(DialogAction::text("DELETE \"x\"", false));
    // Even when a text was put in, a cancelled box must leave both the commands and the steps as
    // they were.
    d.ui.editDPPushButton->click();
    QCOMPARE(d.dp_content, QStringLiteral("BAD"));
    QCOMPARE(d.updated_step_list.size(), 0);

    // Accepted with a good text: applied, the errors button hides.
    QString label, start;
    QSize size;
    driver->push_dialog(DialogAction::accept("QInputDialog", [&](QDialog *dlg) {
        auto *box = qobject_cast<QInputDialog *>(dlg);
        label = box->labelText();
        start = box->textValue();
        size = box->size();
        QCOMPARE(box->windowTitle(), QStringLiteral("Excel Data Prep"));
        // Two good commands replace the bad one, so two steps are expected and no report remains.
        box->setTextValue("DELETE \"x\"\nRENAME \"a\" \"b\"");
    }));
    d.ui.editDPPushButton->click();
    QCOMPARE(label, QStringLiteral("You can manually edit Data Prep (.dp) commands that has been detected:"));
    QCOMPARE(start, QStringLiteral("BAD"));
    QCOMPARE(size, QSize(600, 500));
    QCOMPARE(d.updated_step_list.size(), 2);
    QCOMPARE(d.dp_errors, QString());
    // The button follows the newest report, so it disappears when the errors do.
    QVERIFY(d.ui.showDPErrorsPushButton->isHidden());
    QCOMPARE(d.ui.stepsListWidget->count(), 2);

    // Opened again, it starts from the accepted text; accepted unchanged, it applies again.
    d.change_made = false;
    driver->push_dialog(DialogAction::accept("QInputDialog", [&](QDialog *dlg) { start = qobject_cast<QInputDialog *>(dlg)->textValue(); }));
    d.ui.editDPPushButton->click();
    QCOMPARE(start, QStringLiteral("DELETE \"x\"\nRENAME \"a\" \"b\""));
    // Unlike in the step editors, an unchanged text counts as a change here, since accepting runs
    // all commands again.
    QVERIFY(d.change_made);

    // Accepted empty: no steps, still in data-prep mode.
    driver->push_dialog(DialogAction::text(""));
    d.ui.editDPPushButton->click();
    QCOMPARE(d.dp_content, QString());
    QCOMPARE(d.updated_step_list.size(), 0);
    // The mode is settled when the dialog is built. Emptying the commands later doesn't bring back
    // list mode, although an empty dp_content would have selected it at the start.
    QVERIFY(!d.ui.editDPPushButton->isHidden());
    QVERIFY(d.ui.removeAllSteps->isHidden());
}

void TestStepsDialog::dp_strikes_cleared_by_application()
{
    // The steps come from the three commands, so the list that is passed in can be empty.
    StepsDialog d(nullptr, {}, {.dp_content = "DELETE \"a\"\nDELETE \"b\"\nDELETE \"c\""});
    select_row(d, 1);
    d.ui.removeStep->click();
    QCOMPARE(d.removed_step_id_list, QList<int>({1}));
    // A single edit since the last application is dropped by the next one.
    const auto [steps, errors] = WorksheetManager::process_dp_commands(d.dp_content);
    // Accepts the box without touching its text; the same commands are then applied from scratch.
    driver->push_dialog(DialogAction::accept("QInputDialog"));
    d.ui.editDPPushButton->click();
    // The strikes refer to positions in the old list and would hit unrelated steps if they
    // outlived it.
    QVERIFY(d.removed_step_id_list.isEmpty());
    for (int i = 0; i < 3; ++i)
        QVERIFY(!struck(d, i));
    d.updated_step_list[0].step_params.insert(StepParam::COLUMN_LIST, QStringList{"zz"});
    // The steps were built by a separate run of the commands, so changing the dialog's copy must
    // not show up in them.
    QCOMPARE(steps[0].step_params.value(StepParam::COLUMN_LIST).toStringList(), QStringList{"a"});
    d.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    // All three steps survive OK, which shows that the cleared strike has no late effect.
    QCOMPARE(d.updated_step_list.size(), 3);
}

void TestStepsDialog::dp_bad_arguments_reported()
{
    // Bad commands are no failure of the dialog: they end up in its report.
    StepsDialog d(nullptr, {}, {.dp_content = "DELETE 1 2"});
    // With no notes from an import, the report starts directly with the first error.
    QCOMPARE(d.dp_errors, QStringLiteral("Line 1: the column must be a text in double quotes"));
}

// --- the UDF code viewer

void TestStepsDialog::udf_viewer()
{
    // The comment of 300 characters makes a line much wider than the viewer.
    const QStringList udfs{"def f(x):\n    return x  # " + QString(300, 'x'), "def g(y):\n    return y"};
    StepsDialog d(nullptr, {formula_step("UDF_f(col[a])", udfs)});
    struct Seen {
        QString title, text;
        bool read_only = false, no_wrap = false, spares_hidden = false, triple = false;
        QStringList buttons;
        QSize size;
    };
    // One entry per opened viewer, so the first and the second opening can be held to the same
    // expectations.
    QList<Seen> viewers;
    auto look = [&](QDialog *dlg) {
        auto *v = qobject_cast<FlexEditDialog *>(dlg);
        ValueEdit *e = v->ui.mainPlainTextEdit;
        Seen s;
        // The Close button is recognised by its role and entered under a fixed name, because its
        // label can vary with platform and language. Any other button would show up under its own
        // text.
        for (QAbstractButton *b : v->ui.buttonBox->buttons())
            s.buttons << (v->ui.buttonBox->standardButton(b) == QDialogButtonBox::Close ? QStringLiteral("Close") : b->text());
        auto *ph = qobject_cast<VMRPythonHighlighter *>(e->property("highlighter").value<QObject *>());
        // Types into the viewer before its text is read; if it weren't read-only, the extra
        // letters would appear in the comparison.
        QTest::keyClicks(e, "typed");
        s.title = v->windowTitle();
        s.text = e->value();
        s.read_only = e->isReadOnly();
        s.no_wrap = e->wordWrapMode() == QTextOption::NoWrap;
        s.spares_hidden = v->ui.firstPushButton->isHidden() && v->ui.secondPushButton->isHidden();
        s.triple = ph && ph->highlight_triple_string;
        s.size = v->size();
        viewers << s;
    };
    QString editor_text_after;
    QList<bool> closed;
    // The click that opens the editor doesn't return before the editor is closed. This function is
    // queued beforehand and runs from the editor's event loop, where it can press the UDF button.
    QTimer::singleShot(0, this, [&] {
        auto *editor = qobject_cast<FlexEditDialog *>(QApplication::activeModalWidget());
        QVERIFY(editor);
        QCOMPARE(editor->ui.firstPushButton->text(), QStringLiteral("View UDF code"));
        // First viewer closed with Close, the second with Escape.
        driver->push_dialog(DialogAction::reject("FlexEditDialog", [&](QDialog *v) {
            look(v);
            qobject_cast<FlexEditDialog *>(v)->ui.buttonBox->button(QDialogButtonBox::Close)->click();
            // Read inside the callback, so it shows that the Close button itself closed the
            // viewer, before the driver rejects it.
            closed << !v->isVisible();
        }));
        // Opens a second modal dialog on top of the editor and returns when that one is closed.
        editor->ui.firstPushButton->click();
        driver->push_dialog(DialogAction::reject("FlexEditDialog", [&](QDialog *v) {
            look(v);
            QTest::keyClick(v, Qt::Key_Escape);
            closed << !v->isVisible();
        }));
        editor->ui.firstPushButton->click();
        // The letters typed into the viewers must not have landed in the formula.
        editor_text_after = editor->ui.mainPlainTextEdit->value();
        // Without this the editor would stay open and the click that started it would never
        // return.
        editor->reject();
    });
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(viewers.size(), 2);
    QCOMPARE(closed, QList<bool>({true, true}));
    const QString expected = udfs[0] + "\n\n" + udfs[1] + "\n\n";
    for (const Seen &s : viewers) {
        QCOMPARE(s.title, QStringLiteral("User Defined Function (UDF) code"));
        QCOMPARE(s.text, expected);
        QVERIFY(s.read_only && s.no_wrap && s.spares_hidden && s.triple);
        QCOMPARE(s.buttons, QStringList{"Close"});
        QCOMPARE(s.size, QSize(600, 400));
    }
    QCOMPARE(editor_text_after, QStringLiteral("UDF_f(col[a])"));
    QCOMPARE(d.udf_codes, expected);
    QVERIFY(!d.change_made);

    // An empty list gives an empty viewer.
    d.udf_codes.clear();
    driver->push_dialog(DialogAction::reject("FlexEditDialog", look));
    // Called directly, with no editor open and the field emptied, so it shows just what udf_codes
    // holds.
    d._on_display_udf_code();
    QCOMPARE(viewers.last().text, QString());
}



// --- the loading step's data source, through a test picker that answers a chosen result

void TestStepsDialog::data_source_data()
{
    // Position 0 is the loading step of the worksheet itself; row 2 stands for a loading step
    // further down, which the dialog handles differently.
    QTest::addColumn<int>("load_row");   // where the loading step sits
    QTest::addColumn<QString>("answer"); // "cancel", "same", "none" (no configuration), "other"
    QTest::newRow("cancelled") << 0 << "cancel";
    QTest::newRow("no configuration") << 0 << "none";
    QTest::newRow("same configuration") << 0 << "same";
    QTest::newRow("another source at position 0") << 0 << "other";
    QTest::newRow("another source elsewhere") << 2 << "other";
}

void TestStepsDialog::data_source()
{
    QFETCH(int, load_row);
    QFETCH(QString, answer);
    StepList steps = five_steps();
    if (load_row != 0)
        steps[load_row] = load_step("/data/second.csv");
    // Kept in its stored form, for the comparisons after the click.
    const QVariant stored = steps[load_row].step_params.value(StepParam::CONN_CONF);
    auto node = std::make_shared<CloudNode>();
    auto sampling = std::make_shared<SamplingSettings>();
    auto other = std::make_shared<LocalFileConnConf>("/data/new.xlsx");
    QList<std::pair<Explore2Mode, QString>> asked;
    QWidget *asked_parent = nullptr;
    // Stands in for the source browser and records how it was asked. It refers to local variables
    // of this test, so cleanup() removes it.
    set_exp2_picker([&](QWidget *parent, const Explore2Task &task) -> Explore2ResultBasePtr {
        asked << std::make_pair(task.mode, task.ok_button_text);
        asked_parent = parent;
        // A null result stands for a cancelled browser, which differs from a result that holds no
        // configuration.
        if (answer == "cancel")
            return nullptr;
        // For "same" a clone is returned, an equal configuration in a different object, so the
        // dialog has to compare contents and not pointers.
        ConnConfPtr conf = answer == "same" ? ConnConfFactory::create_or_get(stored)->clone()
                         : answer == "none" ? ConnConfPtr()
                                            : ConnConfPtr(other);
        return std::make_shared<Explore2Result>(conf, std::make_shared<LocalRegion>(), node, nullptr, sampling);
    });
    StepsDialog d(nullptr, steps);
    select_row(d, load_row);
    // Selecting the row and building the dialog may log too, so the first record afterwards
    // belongs to the click.
    logs.clear();
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].first, Explore2Mode::SELECT_PATH);
    QCOMPARE(asked[0].second, QStringLiteral("Select"));
    QCOMPARE(asked_parent, &d);
    QVERIFY(!logs.isEmpty());
    // Compared letter for letter, including the small d.
    QCOMPARE(logs[0].text, QStringLiteral("LOAd_STEP_WILL_CHANGE"));
    QVERIFY(hook_boxes.isEmpty());
    QListWidgetItem *row = d.ui.stepsListWidget->item(load_row);
    const QVariant now = d.updated_step_list[load_row].step_params.value(StepParam::CONN_CONF);
    // Cancelled, empty and equal answers all end the same way: nothing is written, no flag is set
    // and the row keeps its colour.
    if (answer != "other") {
        QCOMPARE(now, stored);
        QVERIFY(!d.load_step_changed && !d.change_made);
        QVERIFY(!d.load_step_new_node && !d.sampling_settings);
        QVERIFY(row->foreground().color() != QColor("green"));
        return;
    }
    // A copy of the chosen configuration, not the picker's object.
    const ConnConfPtr now_conf = now.value<ConnConfPtr>();
    // Equal in content but a different pointer, so later changes to the picker's object can't
    // reach the step.
    QVERIFY(now_conf && now_conf != other && now_conf->equals(*other));
    // Only the worksheet's own loading step (position 0) moves the worksheet.
    QCOMPARE(d.load_step_changed, load_row == 0);
    // The two flags exclude each other here. A new source at position 0 is reported through
    // load_step_changed, a new source further down is an ordinary change of the steps.
    QCOMPARE(d.change_made, load_row != 0);
    // The chosen node and the sampling settings are handed on for position 0 only; a loading step
    // elsewhere takes just the configuration.
    QCOMPARE(d.load_step_new_node == node, load_row == 0);
    QCOMPARE(d.sampling_settings == sampling, load_row == 0);
    QCOMPARE(row->foreground().color(), QColor("green"));
    QCOMPARE(row->text(), StepsDialogProbe::step_text(d.updated_step_list, load_row));
    // The new file ends in .xlsx, so the icon has to change along with the text.
    QCOMPARE(row->icon().cacheKey(), icons_glbl().xl_mini_icon().cacheKey());
    // The row stays selected here, whereas accepting a changed text deselects it.
    QVERIFY(row->isSelected());
    // The opener's steps keep their source.
    QCOMPARE(steps[load_row].step_params.value(StepParam::CONN_CONF), stored);
}

void TestStepsDialog::data_source_keeps_credentials()
{
    // The worksheet needs the keys to load the new source; the dictionary form has none.
    auto s3 = std::make_shared<S3ConnConf>("bucket/data/");
    s3->aws_access_key_id = "AKIA1";
    s3->aws_secret_access_key = "secret-key";
    s3->aws_session_token = "token";
    s3->s3_keys = QStringList{"bucket/data/a.csv"};
    set_exp2_picker([&](QWidget *, const Explore2Task &) -> Explore2ResultBasePtr {
        return std::make_shared<Explore2Result>(s3, std::make_shared<LocalRegion>(), nullptr, nullptr, nullptr);
    });
    StepsDialog d(nullptr, five_steps());
    select_row(d, 0);
    d.ui.viewEditStepPushButton->click();
    QVERIFY(hook_boxes.isEmpty());
    QVERIFY(d.load_step_changed);
    // Works for either form a step may hold, so the test reads the configuration the way other
    // code would.
    const ConnConfPtr stored = ConnConfFactory::create_or_get(d.updated_step_list[0].step_params.value(StepParam::CONN_CONF));
    auto *got = dynamic_cast<S3ConnConf *>(stored.get());
    // The step holds its own copy, and the next lines check that the copy carries the credentials
    // over.
    QVERIFY(got && got != s3.get());
    QCOMPARE(got->aws_secret_access_key, QStringLiteral("secret-key"));
    QCOMPARE(got->aws_session_token, QStringLiteral("token"));
    // The icon is chosen from the stored object form too, not just from a dictionary.
    QVERIFY(!d.ui.stepsListWidget->item(0)->icon().isNull());
}

void TestStepsDialog::data_source_model_answer_is_refused()
{
    // Answers with a model result, a type that has no place in a loading step.
    set_exp2_picker([](QWidget *, const Explore2Task &) -> Explore2ResultBasePtr {
        return std::make_shared<Explore2ModelResult>(std::make_shared<K8sRegion>());
    });
    StepsDialog d(nullptr, five_steps());
    const QVariant stored = d.updated_step_list[0].step_params.value(StepParam::CONN_CONF);
    select_row(d, 0);
    d.ui.viewEditStepPushButton->click();
    // The handler throws, so the failure arrives at the hook as one message and the step keeps its
    // source.
    QCOMPARE(hook_boxes.size(), 1);
    QVERIFY(hook_boxes[0].startsWith("InternalError: "));
    QCOMPARE(d.updated_step_list[0].step_params.value(StepParam::CONN_CONF), stored);
    QVERIFY(!d.load_step_changed);
    // With no picker at all, the failure is reported the same way.
    set_exp2_picker({});
    d.ui.viewEditStepPushButton->click();
    QCOMPARE(hook_boxes.size(), 2);
    QVERIFY(hook_boxes[1].startsWith("NotImplementedError: "));
}

// The tests need widgets, focus and an event loop, all of which depend on the application object
// created here.
QTEST_MAIN(TestStepsDialog)
#include "tst_steps_dialog.moc"
