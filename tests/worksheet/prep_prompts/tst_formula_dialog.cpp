// The formula builder: construction, the catalogue (fill, selection by record, search walk),
// parameter rows and type warnings, the call text and its insertion, tests on a row in
// background tasks (superseded runs, the time limit), OK, and the user-defined function editor
// over the real store in the test's HOME.
#include "worksheet/prep_prompts/formula_dialog.h"

#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"

#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/core_def.h"
#include "core/base/op_result.h"
#include "core/base/vmr_error.h"
#include "core/data/expr/expr_parser.h"
#include "support/form_probe.h"
#include "support/own_xvfb.h"
#include "support/ends_with_test.h"
#include "support/modal_box_driver.h"
#include "support/peer_missing.h"
#include "support/url_recorder.h"
#include "worksheet/prep_prompts/formula_eval_thread.h"
#include "support/test_waits.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QCompleter>
#include <QContextMenuEvent>
#include <QMenu>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>
#include <QClipboard>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::Column;
using velmoracore::DataFrame;
using velmoracore::DataPrepC;
using velmoracore::VMRFunction;


namespace velmora {

namespace {

// Builds a catalogue record without touching the real catalogue. Each inner list of params holds a
// marked name, a type and a description, in that order. The help address is left unset, so a test
// that needs one assigns it afterwards.
VMRFunction fn(const QString &cat, const QString &name, const QList<QStringList> &params = {},
               const QString &desc = QStringLiteral("d"), const QString &ret = QStringLiteral("Any"))
{
    VMRFunction f;
    f.category = cat;
    f.name = name;
    f.description = desc;
    f.return_type = ret;
    f.arr_param = params;
    return f;
}

// Reads the names in the order the tree shows them, which lets a test compare the order of filling
// as well as the content. Namesakes stay in the list as separate entries.
QStringList child_names(const QTreeWidgetItem *cat)
{
    QStringList out;
    for (int i = 0; i < cat->childCount(); ++i)
        out << cat->child(i)->text(0);
    return out;
}

// Matches on what the tree displays, so the category is its label ("STATISTICS", or "DATE TIME"
// where the record says "DATETIME") and the function name is upper case. Of two namesakes the
// first is returned. A missing row gives a null pointer, which callers check before using the
// result.
QTreeWidgetItem *row_named(QTreeWidget *tree, const QString &cat, const QString &name)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == cat)
            for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
                if (tree->topLevelItem(i)->child(j)->text(0) == name)
                    return tree->topLevelItem(i)->child(j);
    return nullptr;
}

// The start is never after the end, whichever way the selection was made. Without a selection both
// numbers are the cursor position, which is how an untouched cursor at 1 shows up as the pair 1
// and 1.
std::pair<int, int> selection(const VMRCodeTextEdit *e)
{
    return {e->textCursor().selectionStart(), e->textCursor().selectionEnd()};
}

} // namespace

// A run that ignores stop requests and ends after a while with a given value.
class SlowEval : public FormulaEvalThread {
public:
    // The parent owns the task as a QObject, so it needs no deletion by the test. With msec at 0
    // the run ends almost at once, which gives a fast run to set against a slow one in the same
    // slot.
    SlowEval(QObject *parent, unsigned long msec, const QString &v) : FormulaEvalThread(parent, Kind::EVAL), m_msec(msec), m_v(v) {}

protected:
    // The sleep is one uninterrupted block and the stop flag is never read, so a superseded run
    // still reaches its end and delivers a value. That late value is what the dialog has to drop.
    void _run() override
    {
        QThread::msleep(m_msec);
        value = m_v;
        op_result = velmoracore::OPResult::ok();
    }

private:
    unsigned long m_msec;
    QString m_v;
};

// Each test makes its own dialog and reads its widgets and working fields directly. Evaluations
// end in background tasks that report through the event loop, so their results are awaited with
// the QTRY macros; state that changes within the call itself is compared at once.
class TstFormulaDialog : public QObject {
    Q_OBJECT

    static DataFrame frame()
    {
        // Four rows, numbered 0 to 3. The validity list 1, 1, 0, 1 makes row 2 of column t a
        // missing value, not an empty text. The first value of d is 2024-01-02 00:00 UTC, given in
        // nanoseconds. The name "a]b" needs escaping inside col[...], and "Unit Price" holds a
        // blank that generated names drop. Many expected results below are computed from these
        // values.
        return DataFrame::from_columns({"i", "f", "t", "b", "d", "a]b", "Unit Price"},
                                       {Column::from_int64({1, 2, 3, 4}), Column::from_double({1.5, 2.5, 3.5, 4.0}),
                                        Column::from_strings({"a", "b", "", "O'Brien"}, {1, 1, 0, 1}),
                                        Column::from_bool({true, false, true, false}),
                                        Column::from_datetime({1704153600LL * 1000000000LL, 0, 0, 0}),
                                        Column::from_int64({10, 20, 30, 40}), Column::from_double({2.5, 3.0, 1.0, 0.5})});
    }

    static std::unique_ptr<FormulaDialog> make()
    {
        // The dialog gets no parent, so the unique_ptr is its sole owner. The live test's delay is
        // set to zero to keep the tests from waiting for it after an edit.
        auto d = std::make_unique<FormulaDialog>(nullptr, frame());
        d->live_test_delay_msec = 0;
        return d;
    }

    // As the catalogue's selection would, without a tree row.
    static void use(FormulaDialog &d, const VMRFunction &f)
    {
        // The function is assigned before the grid is built, because the grid builder takes no
        // argument and works from the current function. Calling this a second time replaces the
        // parameter rows of the first call, so pointers to old rows must not be kept across it.
        d.current_vmr_function = f;
        d.ui.addFunctionGroupBox->show();
        d._populate_add_function_grid();
    }

    // What a click on a row does.
    static void pick(FormulaDialog &d, QTreeWidgetItem *item)
    {
        // The old selection is cleared first, so exactly one row is selected when the handler
        // looks. The handler is then called directly, which makes it run against the final
        // selection even when the same row is picked twice in a row.
        d.ui.functionsTreeWidget->clearSelection();
        item->setSelected(true);
        d._on_function_selection_changed();
    }

    // Writes to the store on disk. The catalogue reads the store when it is filled, so a function
    // must be stored before make(), or _populate_function_tree() must be called afterwards, for
    // its row to appear.
    static void store(const QString &name, const QString &code) { DataPrepC::save_udf(name, code); }

    // Runs one row of this test in a copy of it on a virtual X display of its own, and fails
    // as the copy fails.
    static void run_on_own_display(const QString &row)
    {
        // A failed check in this helper returns from the helper alone, not from the test that
        // called it. The caller therefore returns straight after the call and does nothing more
        // with the row.
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            VELMORA_PEER_MISSING("Xvfb is not installed");
        QProcess xvfb;
        const QByteArray display = velmoratest::start_own_xvfb(xvfb);
        // The guard is declared after xvfb and before the copy. Locals are destroyed in reverse
        // order, so the copy goes first, then the server is stopped, then its process object is
        // destroyed. This also holds for the early returns below.
        const auto stop = qScopeGuard([&] {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        });
        if (display.isEmpty())
            VELMORA_PEER_MISSING("Xvfb gave no display");
        QProcess copy;
        velmoratest::end_with_this_process(copy);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables are needed: DISPLAY points to the new server, and the platform setting
        // overrides an offscreen one inherited from the environment. With xcb the clipboard has a
        // primary selection, so the copy runs the row itself and does not come back to this
        // helper.
        env.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        copy.setProcessEnvironment(env);
        // With the channels merged, one read yields the test log together with anything written to
        // standard error, and the failure message below can show both.
        copy.setProcessChannelMode(QProcess::MergedChannels);
        // The argument has the form "function:data tag", which Qt Test takes as a request to run
        // that single row. Renaming the test function or the tag means changing the string the
        // caller passes too.
        copy.start(QCoreApplication::applicationFilePath(), {row});
        QVERIFY(copy.waitForStarted(velmora_test::wait_ms()));
        // The copy may take longer than one wait, and waitForFinished() returns false when its
        // second is over, so the loop goes by the process state and not by that result.
        while (copy.state() == QProcess::Running)
            copy.waitForFinished(1000);
        const QString out = QString::fromLocal8Bit(copy.readAll());
        // The exit code alone is not enough, since it means nothing after a crash; the exit status
        // is checked first. The copy's whole output becomes the failure message.
        QVERIFY2(copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0, qPrintable(out));
        // The copy ran the row, not a skip of it.
        QVERIFY2(out.contains(QStringLiteral("PASS   : ")) && !out.contains(QStringLiteral("SKIP   : ")), qPrintable(out));
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row. Emptying the store
    // keeps a function saved by one row from appearing in the catalogue of the next, where several
    // tests count rows or expect an exact list.
    void init()
    {
        QDir(QDir(velmoracore::CoreDef::CONFIG_DIR()).filePath(QStringLiteral("udf"))).removeRecursively();
    }

    void construction()
    {
        auto d = make();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        // These three members are null once the dialog is built. The rows the dialog works with
        // are created per function and kept in arr_param_combo and its companion lists, which is
        // where the other tests look for them.
        QVERIFY(!d->ui.param1Label && !d->ui.param1ComboBox && !d->ui.paramTest1LineEdit);
        // The braces need one element type, so each widget is cast to QWidget. The object name as
        // message tells which widget failed, as the loop has a single check.
        for (QWidget *w : {(QWidget *)d->ui.searchFrame, (QWidget *)d->ui.functionsTreeWidget, (QWidget *)d->ui.finalFormulaGroupBox,
                           (QWidget *)d->ui.addUDFPushButton, (QWidget *)d->ui.okPushButton, (QWidget *)d->ui.cancelPushButton})
            QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
        for (QWidget *w : {(QWidget *)d->ui.addFunctionGroupBox, (QWidget *)d->ui.udfGroupBox, (QWidget *)d->ui.editUDFPushButton,
                           (QWidget *)d->ui.deleteUDFPushButton, (QWidget *)d->ui.testFormulaFrame, (QWidget *)d->ui.paramErrorLabel})
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
        // The resting text is one blank and not an empty string. Other tests rely on the
        // difference: a blank means that testing is off, while an empty text is the outcome of a
        // test with no function chosen.
        QCOMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" "));
        // Fourteen parts mean thirteen line breaks, so the label starts with the height of
        // fourteen lines.
        QCOMPARE(d->ui.udfTestResultLabel->text().split(u'\n').size(), 14);
        // Four rows: room for "40".
        const int width = QFontMetrics(d->ui.testFunctionUsingRowLineEdit->font()).horizontalAdvance(QStringLiteral("40"));
        QCOMPARE(d->ui.testFunctionUsingRowLineEdit->maximumWidth(), width);
        QCOMPARE(d->ui.testFormulaUsingRowLineEdit->maximumWidth(), width);
        QCOMPARE(d->udf_code_text_edit->parentWidget(), d->ui.codePlaceholderFrame);

        // The real catalogue: six rows in order with their icons, names upper-cased, one-line descriptions.
        QTreeWidget *tree = d->ui.functionsTreeWidget;
        const QStringList labels{"MATH", "TEXT", "STATISTICS", "DATE TIME", "LOGIC", "USER DEFINED (UDF)"};
        IconManager &icons = VMRDialog::icons();
        // Listed in the same order as the labels above, because both lists are indexed with the
        // tree's row number in the loop below.
        const QList<QIcon> images{icons.formula_math_icon(), icons.formula_text_icon(), icons.formula_statistics_icon(),
                                  icons.formula_datetime_icon(), icons.formula_logic_icon(), icons.formula_udf_icon()};
        QCOMPARE(tree->topLevelItemCount(), 6);
        QStringList shown;
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(tree->topLevelItem(i)->text(0), labels[i]);
            // QIcon has no equality operator, so both icons are drawn at 16 pixels and their
            // images compared. Two null icons would compare equal as well, which is why the next
            // check asks that the icon is not null.
            QCOMPARE(tree->topLevelItem(i)->icon(0).pixmap(16).toImage(), images[i].pixmap(16).toImage());
            QVERIFY(!images[i].isNull());
            QVERIFY(!tree->topLevelItem(i)->isExpanded());
            shown << child_names(tree->topLevelItem(i));
        }
        // The store was emptied before this test, so the user-defined category contributes no rows
        // and the tree's total must equal the number of built-in functions.
        QCOMPARE(shown.size(), DataPrepC::builtin_functions().size());
        // Both lists are sorted because the tree is walked category by category; what matters here
        // is that they hold the same names, not that they agree in order.
        QStringList listed = d->arr_function_name;
        listed.sort();
        shown.sort();
        QCOMPARE(listed, shown);
        const QTreeWidgetItem *sum = row_named(tree, "STATISTICS", "SUM");
        // A description with line breaks is shown on one line, with two blanks in place of each
        // break. The two blanks in "out  One column" are the trace of such a break in the real
        // description of SUM.
        QVERIFY(sum && !sum->text(1).contains(u'\n') && sum->text(1).contains(QStringLiteral("out  One column")));
        QVERIFY(!tree->isSortingEnabled());
    }

    void catalogue_fill_and_selection()
    {
        store("udf_b", "def udf_b(x):\n    return x\n");
        auto d = make();
        // Replaces the built-in records with four of its own, including two namesakes that differ
        // in their description alone. The user-defined part still comes from the store, so the
        // refill below mixes both sources.
        d->dpc.arr_f = {fn("MATH", "abs_low"), fn("TEXT", "TWICE", {}, "first"), fn("TEXT", "TWICE", {}, "second\nline"),
                        fn("DATETIME", "NOW")};
        d->_populate_function_tree();
        QTreeWidget *tree = d->ui.functionsTreeWidget;
        QCOMPARE(child_names(d->cat_math_tree_item), QStringList{"ABS_LOW"});
        QCOMPARE(child_names(d->cat_text_tree_item), (QStringList{"TWICE", "TWICE"}));
        QCOMPARE(d->cat_text_tree_item->child(1)->text(1), QStringLiteral("second  line"));
        QCOMPARE(child_names(d->cat_datetime_tree_item), QStringList{"NOW"});
        QCOMPARE(child_names(d->cat_udf_tree_item), QStringList{"UDF_B"});
        // The name list follows the order of the records, with the user-defined functions last,
        // and it keeps both namesakes.
        QCOMPARE(d->arr_function_name, (QStringList{"ABS_LOW", "TWICE", "TWICE", "NOW", "UDF_B"}));

        // Chosen by the record the row carries: a lower-case name and the second of two namesakes.
        pick(*d, d->cat_math_tree_item->child(0));
        // The record's own spelling is kept although the row displays ABS_LOW. A lookup by the
        // displayed text would miss this record, and would find the first of the two TWICE rows in
        // the next case.
        QCOMPARE(d->current_vmr_function->name, QStringLiteral("abs_low"));
        QVERIFY(!d->ui.addFunctionGroupBox->isHidden());
        QVERIFY(d->ui.editUDFPushButton->isHidden());
        pick(*d, d->cat_text_tree_item->child(1));
        QCOMPARE(d->current_vmr_function->description, QStringLiteral("second\nline"));
        QCOMPARE(d->ui.addFunctionGroupBox->title(), QStringLiteral("TWICE"));
        pick(*d, d->cat_datetime_tree_item->child(0));
        QCOMPARE(d->current_vmr_function->category, QStringLiteral("DATETIME"));
        // A category row hides the builder and keeps the chosen function.
        pick(*d, d->cat_text_tree_item);
        QVERIFY(d->ui.addFunctionGroupBox->isHidden());
        QCOMPARE(d->current_vmr_function->name, QStringLiteral("NOW"));
        pick(*d, d->cat_udf_tree_item->child(0));
        QVERIFY(!d->ui.editUDFPushButton->isHidden() && !d->ui.deleteUDFPushButton->isHidden());
        // A row whose record is gone: nothing stays chosen.
        d->dpc.arr_udf.clear();
        // The records were cleared without refilling the tree, so the row is still there but leads
        // to nothing. The chosen function becomes empty, unlike the case of a category row above,
        // which keeps the last one.
        pick(*d, d->cat_udf_tree_item->child(0));
        QVERIFY(!d->current_vmr_function);
        QVERIFY(d->ui.addFunctionGroupBox->isHidden() && d->ui.editUDFPushButton->isHidden() &&
                d->ui.deleteUDFPushButton->isHidden());
        tree->clearSelection();
        // With no row selected at all the handler must cope with an empty selection, and the
        // builder stays hidden.
        d->_on_function_selection_changed();
        QVERIFY(d->ui.addFunctionGroupBox->isHidden());
    }

    void unknown_category_data()
    {
        // Category codes are matched exactly, so "math" is not "MATH". "UDF" is a category of the
        // tree but is not accepted for a record in the built-in list.
        QTest::addColumn<QString>("category");
        QTest::newRow("lower-case code") << "math";
        QTest::newRow("UDF among the built-ins") << "UDF";
    }

    void unknown_category()
    {
        QFETCH(QString, category);
        auto d = make();
        d->dpc.arr_f = {fn(category, "X")};
        // The dialog is built outside the try block, so an error from filling the real catalogue
        // is not mistaken for the expected one. If the call returns normally, QFAIL ends the test.
        try {
            d->_populate_function_tree();
            QFAIL("no error");
        } catch (const velmoracore::ValueError &e) {
            QCOMPARE(e.message(), "Unknown function category " + category);
        }
    }

    void details_data()
    {
        QTest::addColumn<QList<QStringList>>("params");
        QTest::addColumn<QString>("ret");
        QTest::addColumn<QString>("expected");
        // The description "D\nx" keeps its own line break and is followed by two blanks and a new
        // line. "None" for the parameters ends the text without a line break, while each listed
        // parameter ends with one.
        QTest::newRow("none") << QList<QStringList>{} << "Decimal" << "D\nx  \nReturn Type: Decimal\n\nParameters:\nNone";
        QTest::newRow("required") << QList<QStringList>{{"!x", "Integer", "the x"}} << "Any"
                                  << "D\nx  \nReturn Type: Any\n\nParameters:\nx: the x (Integer)\n";
        QTest::newRow("optional") << QList<QStringList>{{"y", "Text", "the y"}} << "Any"
                                  << "D\nx  \nReturn Type: Any\n\nParameters:\ny: (optional) the y (Text)\n";
        // A leading "*" marks a repeatable parameter and the "!" after it a required one. Both
        // marks leave the name, "[1..n]" is added to show the repetition, and there is no
        // "(optional)".
        QTest::newRow("*! repeatable required") << QList<QStringList>{{"*!v", "Any", "vals"}} << "Any"
                                                << "D\nx  \nReturn Type: Any\n\nParameters:\nv[1..n]: vals (Any)\n";
        // The order of the marks matters. With "!" in front, the parameter is required but not
        // repeatable, and the "*" behind it stays as part of the name, giving "*v".
        QTest::newRow("!* required only") << QList<QStringList>{{"!*v", "Any", "vals"}} << "Any"
                                          << "D\nx  \nReturn Type: Any\n\nParameters:\n*v: vals (Any)\n";
        // An empty return type is written out as "None", so the line never ends in a bare colon.
        QTest::newRow("no return type") << QList<QStringList>{} << "" << "D\nx  \nReturn Type: None\n\nParameters:\nNone";
    }

    void details()
    {
        QFETCH(QList<QStringList>, params);
        QFETCH(QString, ret);
        QFETCH(QString, expected);
        QCOMPARE(FormulaDialog::_get_function_details(fn("MATH", "F", params, "D\nx", ret)), expected);
    }

    void search_walk_data()
    {
        // The scores are keyed by lower-case name or description. The expected numbers are a
        // category index and a function index within it, or -1 and -1 for no match.
        QTest::addColumn<QVariantMap>("scores");
        QTest::addColumn<int>("cat");
        QTest::addColumn<int>("func");
        // Rows: MATH aa (da), bb (db); TEXT cc (dc).
        QTest::newRow("name 0.55 beats description 0.62") << QVariantMap{{"aa", 0.55}, {"dc", 0.62}} << 0 << 0;
        // A name's score is raised before it competes with a description's. The last row of this
        // table puts the factor at 1.2, since 0.5 becomes equal to 0.6. Here 0.7 becomes 0.84 and
        // still loses to 0.9, while in the row above 0.55 becomes 0.66 and beats 0.62.
        QTest::newRow("description 0.9 beats name 0.7") << QVariantMap{{"aa", 0.7}, {"dc", 0.9}} << 1 << 0;
        // The name "aa" scores above 0.99, so the walk ends there and the equally good "cc" in the
        // next category is not considered.
        QTest::newRow("early stop above 0.99") << QVariantMap{{"aa", 1.0}, {"cc", 1.0}} << 0 << 0;
        // The floor of 0.6 applies to the score as it came, before a name is favoured. Raised by
        // the factor, 0.59 would be about 0.71 and would pass.
        QTest::newRow("both below 0.6") << QVariantMap{{"aa", 0.59}, {"db", 0.59}} << -1 << -1;
        QTest::newRow("0.6 counts") << QVariantMap{{"db", 0.6}} << 0 << 1;
        // With equal scores the match found first stays, so a later row must be strictly better to
        // replace it.
        QTest::newRow("equal names: the earlier") << QVariantMap{{"bb", 0.8}, {"cc", 0.8}} << 0 << 1;
        // 0.5 raised by the factor equals the description's 0.6, and in that tie the description
        // wins.
        QTest::newRow("weighted name equal to description") << QVariantMap{{"aa", 0.5}, {"dc", 0.6}} << 1 << 0;
    }

    void search_walk()
    {
        QFETCH(QVariantMap, scores);
        QFETCH(int, cat);
        QFETCH(int, func);
        auto d = make();
        d->dpc.arr_f = {fn("MATH", "AA", {}, "da"), fn("MATH", "BB", {}, "db"), fn("TEXT", "CC", {}, "dc")};
        d->_populate_function_tree();
        // The real scoring is replaced by a table lookup on the text the walk passes in. Its keys
        // are lower case although the records say "AA" and "BB", so the walk has to lower-case the
        // text first. Any text without an entry scores 0, and the search words themselves are
        // ignored.
        d->relevance = [scores](const QString &, const QString &text) { return scores.value(text, 0.0).toDouble(); };
        // Expanded beforehand so that the walk leaves a visible trace: whether it reached this
        // category can be told from its being collapsed afterwards.
        d->cat_text_tree_item->setExpanded(true);
        QCOMPARE(d->_find_closest_match_in_function_tree("xyz"), std::make_pair(cat, func));
        // An early stop leaves the later categories as they were; a full walk collapses them.
        QCOMPARE(d->cat_text_tree_item->isExpanded(), QTest::currentDataTag() == QLatin1String("early stop above 0.99"));

        // Through the field: a hit is selected, expanded and chosen; fewer than 3 characters do nothing.
        d->ui.searchLineEdit->setText("xyz");
        // A miss leaves nothing selected. No function was chosen before the search in this dialog,
        // so there is none after it either; search_real() covers a miss that follows a hit.
        if (cat < 0) {
            QVERIFY(d->ui.functionsTreeWidget->selectedItems().isEmpty());
            QVERIFY(!d->current_vmr_function);
            return;
        }
        QTreeWidgetItem *hit = d->ui.functionsTreeWidget->topLevelItem(cat)->child(func);
        QCOMPARE(d->ui.functionsTreeWidget->selectedItems(), QList<QTreeWidgetItem *>{hit});
        QVERIFY(hit->parent()->isExpanded());
        QCOMPARE(d->current_vmr_function->name, hit->text(0));
        // Two characters start no search and do not clear the previous one either, so the hit
        // stays selected.
        d->ui.searchLineEdit->setText("xy");
        QCOMPARE(d->ui.functionsTreeWidget->selectedItems(), QList<QTreeWidgetItem *>{hit});
    }

    void search_real()
    {
        // Uses the dialog's own scoring, first for an exact name and then for words that occur in
        // a description and not in a name.
        auto d = make();
        d->ui.searchLineEdit->setText("UPPER");
        QCOMPARE(d->current_vmr_function->name, QStringLiteral("UPPER"));
        QVERIFY(!d->ui.addFunctionGroupBox->isHidden());
        d->ui.searchLineEdit->setText("absolute value");
        QCOMPARE(d->current_vmr_function->name, QStringLiteral("ABS"));
        d->ui.searchLineEdit->setText("qqqqzzzz");
        QVERIFY(d->ui.functionsTreeWidget->selectedItems().isEmpty());
        // A miss clears the tree's selection but keeps the last chosen function, here ABS.
        QCOMPARE(d->current_vmr_function->name, QStringLiteral("ABS"));
    }

    void param_rows()
    {
        auto d = make();
        use(*d, fn("MATH", "F", {{"!a", "Integer", "A"}, {"b", "Text", "B"}, {"*c", "Any", "C"}}));
        // Reads one dynamic property from all rows in order. The combos carry the parameter's
        // name, type and, for repeatable ones, its marked name, so the call can be built from the
        // rows alone.
        const auto props = [&](const char *p) {
            QStringList out;
            for (QComboBox *c : d->arr_param_combo)
                out << c->property(p).toString();
            return out;
        };
        // The marks are gone from the names, and the repeatable parameter gets a running number.
        // In Dynamic_Param_Name it keeps its marked form "*c", while the other two rows hold an
        // empty text there.
        QCOMPARE(props("Param_Name"), (QStringList{"a", "b", "c 1"}));
        QCOMPARE(props("Param_Type"), (QStringList{"Integer", "Text", "Any"}));
        QCOMPARE(props("Dynamic_Param_Name"), (QStringList{"", "", "*c"}));
        QCOMPARE(d->arr_param_combo[0]->itemText(0), FormulaDialog::SELECT_OR_TYPE);
        QCOMPARE(d->arr_param_combo[1]->currentText(), FormulaDialog::SELECT_OR_TYPE_OPTIONAL);
        // The prompt is entry 0, followed by one entry per column of the frame: 1 + 7 = 8.
        QCOMPARE(d->arr_param_combo[0]->count(), 1 + int(frame().columns().size()));
        QCOMPARE(d->arr_param_label[1]->text(), QStringLiteral("b :"));
        QCOMPARE(d->arr_param_label[1]->toolTip(), QStringLiteral("B (Text)"));
        QVERIFY(d->arr_param_test_label[0]->isHidden());
        int row, col, rs, cs;
        d->ui.addFunctionGridLayout->getItemPosition(d->ui.addFunctionGridLayout->indexOf(d->arr_param_combo[2]), &row, &col, &rs, &cs);
        // Parameter rows begin at grid row 2, so the third one is in row 4; the combos stand in
        // column 1.
        QCOMPARE(std::make_pair(row, col), std::make_pair(4, 1));

        // The last repeatable row grows the grid; an earlier one does not.
        d->arr_param_combo[2]->setCurrentText("1");
        // Filling "c 1" adds "c 2". Changing "c 1" again below adds nothing, because it is no
        // longer the last repeatable row.
        QCOMPARE(props("Param_Name"), (QStringList{"a", "b", "c 1", "c 2"}));
        QCOMPARE(d->arr_param_combo[3]->objectName(), QStringLiteral("param_combo_3"));
        d->arr_param_combo[2]->setCurrentText("2");
        QCOMPARE(d->arr_param_combo.size(), 4);
        d->arr_param_combo[3]->setCurrentText("i");
        QCOMPARE(props("Param_Name").last(), QStringLiteral("c 3"));
        d->ui.addFunctionGridLayout->getItemPosition(d->ui.addFunctionGridLayout->indexOf(d->ui.testFunctionButtonsFrame), &row, &col, &rs, &cs);
        // Five parameter rows are there now, the three original ones and two added, filling grid
        // rows 2 to 6. The buttons move down to row 8 as rows are added, so they never share a
        // cell with a parameter.
        QCOMPARE(row, 3 + 2 + 3);

        // Markers: "*!" repeatable and required, "!*" required only, a later "*" removed too.
        use(*d, fn("MATH", "G", {{"*!c", "Any", ""}}));
        QCOMPARE(props("Param_Name"), QStringList{"c 1"});
        QCOMPARE(d->arr_param_combo[0]->itemText(0), FormulaDialog::SELECT_OR_TYPE);
        use(*d, fn("MATH", "H", {{"!*c", "Any", ""}}));
        // With the "!" first, the star is part of the name, there is no number, and the empty
        // dynamic name in the next check shows that this row will not multiply.
        QCOMPARE(props("Param_Name"), QStringList{"*c"});
        QCOMPARE(props("Dynamic_Param_Name"), QStringList{""});
        use(*d, fn("MATH", "K", {{"*a*b", "Any", ""}}));
        QCOMPARE(props("Param_Name"), QStringList{"ab 1"});
    }

    // What a click on a row leaves with the focus: the widget under the pointer is clicked, as
    // in the window, and the keys then go where the focus went.
    static QWidget *click_row(FormulaDialog &d, QComboBox *combo)
    {
        // childAt() finds the innermost visible child, which can be the combo's inner edit and not
        // the combo. The point is translated into the dialog for the search and back into the
        // found widget for the click. The dialog must be shown and laid out first, or there is no
        // child to find. The result can be null while the window has no focus, so some callers
        // keep a fallback.
        const QPoint at = combo->mapTo(&d, combo->rect().center());
        QWidget *under = d.childAt(at);
        QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(&d, at));
        return QApplication::focusWidget();
    }

    // Keys and a paste after a click on a row replace its prompt, and so does erasing; the
    // prompt never reaches the call.
    void typing_replaces_the_prompt()
    {
        auto d = make();
        use(*d, fn("TEXT", "F", {{"!a", "Text", "A"}, {"b", "Text", "B"}, {"c", "Integer", "C"}, {"d", "Text", "D"}}));
        d->show();
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        // A copy of the list is enough here, as none of the four parameters is repeatable and
        // typing adds no rows.
        const QList<QComboBox *> rows = d->arr_param_combo;

        QWidget *focus = click_row(*d, rows[0]);
        QVERIFY(focus);
        QTest::keyClicks(focus, "ab");
        QCOMPARE(rows[0]->currentText(), QStringLiteral("ab"));
        // Typing on extends the value; a key with Ctrl inserts nothing.
        QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(rows[0]->currentText(), QStringLiteral("ab"));

        QApplication::clipboard()->setText(QStringLiteral("xy"));
        focus = click_row(*d, rows[1]);
        QTest::keySequence(focus, QKeySequence::Paste);
        QCOMPARE(rows[1]->currentText(), QStringLiteral("xy"));

        // One Backspace removes the prompt as a whole and not just its last character; the typed 7
        // then stands alone.
        focus = click_row(*d, rows[2]);
        QTest::keyClick(focus, Qt::Key_Backspace);
        QCOMPARE(rows[2]->currentText(), QString());
        QTest::keyClicks(focus, "7");
        QCOMPARE(rows[2]->currentText(), QStringLiteral("7"));

        // The fourth row was not touched and still shows its prompt. It is optional and last, so
        // it leaves no argument in the call. The texts are quoted because they are texts, and the
        // 7 goes in bare as a number.
        d->_on_add_function();
        QCOMPARE(d->ui.formulaTextEdit->value(), QStringLiteral("F('ab', 'xy', 7)"));
    }

    // Every road text takes into a row showing its prompt replaces the prompt, and what is
    // typed stays as typed: a column is taken only when picked.
    void text_entering_a_prompt_row_data()
    {
        // The first column names the road the text takes. For values other than "menu", "middle"
        // and "pick" it is also the text that gets typed, so a new row may name any plain text
        // without a new branch.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("formula");
        QTest::newRow("context menu paste") << "menu" << "UPPER('CTX')";
        QTest::newRow("selection paste") << "middle" << "UPPER('PRIM')";
        QTest::newRow("a value starting as the prompt") << "Sales" << "UPPER('Sales')";
        QTest::newRow("a value starting as a column") << "a" << "UPPER('a')";
        // The column is written as col[...] because it was picked from the list. In the row above,
        // typing "a", the start of the column "a]b", stays a quoted text.
        QTest::newRow("a column picked from the matches") << "pick" << "UPPER(col[Unit Price])";
    }
    void text_entering_a_prompt_row()
    {
        QFETCH(QString, how);
        QFETCH(QString, formula);
        if (how == QLatin1String("middle") && !QApplication::clipboard()->supportsSelection()) {
            // The offscreen platform has no selection: the row runs in a copy of this test on
            // an X display of its own.
            run_on_own_display(QStringLiteral("text_entering_a_prompt_row:selection paste"));
            return;
        }
        auto d = make();
        use(*d, fn("TEXT", "UPPER", {{"!s", "Text", "S"}}));
        d->show();
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        // The pointer stays good for the whole test, since UPPER gets a single row that does not
        // multiply and the grid is not rebuilt.
        QComboBox *row = d->arr_param_combo[0];
        QWidget *focus = click_row(*d, row);
        QVERIFY(focus);
        if (how == QLatin1String("menu")) {
            QApplication::clipboard()->setText(QStringLiteral("CTX"));
            // What a right-click sends; the edit's menu opens as a popup.
            QContextMenuEvent menu_event(QContextMenuEvent::Mouse, focus->rect().center(), focus->mapToGlobal(focus->rect().center()));
            // The event is sent straight to the focused widget, with both its local and its global
            // position, because a simulated right click alone does not create a context menu
            // event.
            QApplication::sendEvent(focus, &menu_event);
            QMenu *menu = nullptr;
            QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
            QAction *paste = nullptr;
            // The action's text carries a mnemonic sign and may end with its shortcut, so the sign
            // is removed and just the start is compared. If several actions begin with "Paste",
            // the last one is used.
            for (QAction *a : menu->actions())
                if (a->text().remove(QLatin1Char('&')).startsWith(QLatin1String("Paste")))
                    paste = a;
            QVERIFY(paste && paste->isEnabled());
            paste->trigger();
            menu->close();
            // Pasted once the menu is gone.
            QTRY_COMPARE(row->currentText(), QStringLiteral("CTX"));
        } else if (how == QLatin1String("middle")) {
            // The middle button pastes from the primary selection and not from the ordinary
            // clipboard, so the text is put there.
            QApplication::clipboard()->setText(QStringLiteral("PRIM"), QClipboard::Selection);
            // At the row's place, on what is there (the focus may be the box, not its edit).
            const QPoint at = row->mapTo(d.get(), row->rect().center());
            QWidget *under = d->childAt(at);
            QTest::mouseClick(under, Qt::MiddleButton, {}, under->mapFrom(d.get(), at));
        } else if (how == QLatin1String("pick")) {
            // Matching ignores case: "unit" finds "Unit Price", the single column that fits. The
            // row goes on showing "unit" until a match is taken.
            QTest::keyClicks(focus, "unit");
            QAbstractItemView *matches = row->completer()->popup();
            QTRY_VERIFY(matches->isVisible());
            QCOMPARE(matches->model()->rowCount(), 1);
            QCOMPARE(row->currentText(), QStringLiteral("unit"));
            // Keys for the open list go to the list itself. Down marks its first entry and Return
            // takes it, which replaces the typed text by the column name.
            QTest::keyClick(matches, Qt::Key_Down);
            QTest::keyClick(matches, Qt::Key_Return);
        } else {
            QTest::keyClicks(focus, how);
            // Checked once while the list may be open and once more after it is closed, so neither
            // offering the matches nor dismissing them may alter the typed text.
            QCOMPARE(row->currentText(), how);
            // The matches are offered in a list; the row keeps what was typed.
            if (QWidget *popup = QApplication::activePopupWidget())
                QTest::keyClick(popup, Qt::Key_Escape);
            QCOMPARE(row->currentText(), how);
        }
        // Adding by a real click, not through the slot, also proves that no popup is left over to
        // swallow the mouse.
        QTest::mouseClick(d->ui.addFunctionPushButton, Qt::LeftButton);
        QCOMPARE(d->ui.formulaTextEdit->value(), formula);
    }

    // With four parameter rows on a screen 720 high, the function's details stay whole.
    void description_stays_readable()
    {
        auto d = make();
        // Four required parameters and a real sentence as description fill the space a small
        // screen offers, which puts the label under pressure from the layout.
        use(*d, fn("TEXT", "REPLACE",
                   {{"!text", "Text", "the text"}, {"!start", "Integer", "position, from 1"},
                    {"!count", "Integer", "how many characters"}, {"!new", "Text", "the replacement"}},
                   QStringLiteral("Replaces characters at a position by another text"), QStringLiteral("Text")));
        d->resize(800, 680); // the most the dialog takes of a 1100x720 screen
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QLabel *label = d->ui.functionDescriptionLabel;
        // heightForWidth() is the height the wrapped text needs at the label's present width, so a
        // smaller label would cut off lines. The width may still change while the layout settles
        // after show(), hence the repeated check.
        QTRY_VERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(QStringLiteral("%1 < %2").arg(label->height()).arg(label->heightForWidth(label->width()))));
        // Every row stays below the details, none over them.
        QVERIFY(d->arr_param_combo[0]->mapTo(d.get(), QPoint(0, 0)).y() >= label->mapTo(d.get(), QPoint(0, label->height())).y());
    }

    void fields_stay_when_a_function_opens_data()
    {
        QTest::addColumn<int>("height"); // 0: as the dialog opens on this screen
        QTest::newRow("as opened") << 0;
        QTest::newRow("the form's full height") << 827;
        QTest::newRow("a screen 720 high") << 680;
    }

    // Opening a category and clicking a function in it, then filling a repeatable row that
    // adds another, leaves the dialog its size and the final formula, the column name and
    // OK their places: a click there next and the keys after it land where the user aimed.
    void fields_stay_when_a_function_opens()
    {
        QFETCH(int, height);
        auto d = make();
        // Must come before show(): the dialog then opens at this size, and the reference positions
        // are taken from it.
        if (height)
            d->resize(800, height);
        d->show();
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QList<QWidget *> fields{d->ui.functionsTreeWidget, d->ui.addFunctionPushButton, d->ui.formulaTextEdit,
                                      d->ui.newColumnNameLineEdit, d->ui.okPushButton};
        // Pending events are handled first so that a layout change already requested is included.
        // The first rectangle is the dialog's own size; the others are in dialog coordinates, so a
        // window moved by the system does not count as a change.
        auto places = [&]() {
            QCoreApplication::processEvents();
            QList<QRect> out{QRect(QPoint(0, 0), d->size())};
            for (QWidget *w : fields)
                out << QRect(w->mapTo(d.get(), QPoint(0, 0)), w->size());
            return out;
        };
        const QList<QRect> before = places();

        // The function with the most parameters, as a user finds it in the tree.
        QTreeWidget *tree = d->ui.functionsTreeWidget;
        // The search goes through the tree and not the record list, so the row found is one that
        // can be clicked. On a tie the earlier row stays.
        QTreeWidgetItem *widest = nullptr;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j) {
                QTreeWidgetItem *item = tree->topLevelItem(i)->child(j);
                // Goes back from the displayed upper-case name to the record's parameter count. A
                // row that matches no built-in record counts as having none.
                const auto count = [&](QTreeWidgetItem *it) {
                    for (const VMRFunction &f : DataPrepC::builtin_functions())
                        if (f.name.toUpper() == it->text(0))
                            return int(f.arr_param.size());
                    return 0;
                };
                if (!widest || count(item) > count(widest))
                    widest = item;
            }
        QVERIFY(widest);
        QTreeWidgetItem *category = widest->parent();
        // The click selects the category and gives the tree the focus; the Right key then opens
        // it. The focus is awaited in between, since the key is sent to whatever widget has it.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(category).center());
        QTRY_COMPARE(QApplication::focusWidget(), tree);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QTRY_VERIFY(category->isExpanded());
        QCOMPARE(places(), before);
        // A row outside the viewport has a rectangle outside it too, and the click would miss.
        // Scrolling must therefore come before its rectangle is asked for.
        tree->scrollToItem(widest);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(widest).center());
        QTRY_VERIFY(d->ui.addFunctionGroupBox->isVisible());
        QCOMPARE(d->current_vmr_function->name.toUpper(), widest->text(0));
        QCOMPARE(places(), before);
        // The chosen function's rows are within the dialog, the first of them in view.
        QVERIFY(!d->arr_param_combo.isEmpty());
        // isVisible() is true even for a widget scrolled out of sight. The visible region is what
        // remains after clipping by its parents, so a height above zero means that some of the row
        // can be seen.
        QVERIFY(d->arr_param_combo[0]->visibleRegion().boundingRect().height() > 0);

        // Functions of one, three and two rows after it, each clicked in the catalogue: the
        // catalogue keeps its rows where they were, and the Add button is whole in the dialog.
        for (const auto &[cat, name] : {std::pair{"MATH", "ABS"}, std::pair{"TEXT", "SPLIT_PART"}, std::pair{"MATH", "ROUND"}}) {
            QTreeWidgetItem *item = row_named(tree, QString::fromLatin1(cat), QString::fromLatin1(name));
            QVERIFY2(item, name);
            item->parent()->setExpanded(true);
            tree->scrollToItem(item);
            QCoreApplication::processEvents();
            // Taken after scrolling and after the pending events, just before the click. Comparing
            // it with the rectangle afterwards shows whether choosing the function made the
            // catalogue scroll or shift.
            const QRect row = tree->visualItemRect(item);
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, row.center());
            QTRY_COMPARE(d->current_vmr_function->name.toUpper(), QString::fromLatin1(name));
            // The function's name is the message, because the same check runs for three functions
            // and a bare failure would not tell which one moved the fields.
            QVERIFY2(places() == before, name);
            QCOMPARE(tree->visualItemRect(item), row);
            QPushButton *add = d->ui.addFunctionPushButton;
            // The visible region must equal the button's full rectangle, so a button cut off at an
            // edge fails as well.
            QVERIFY2(add->isVisible() && add->visibleRegion().boundingRect() == add->rect(), name);
        }

        // A repeatable row filled adds a row; nothing moves either.
        use(*d, fn("MATH", "F", {{"!a", "Integer", "A"}, {"*c", "Any", "C"}}));
        QCOMPARE(places(), before);
        // last() is asked for anew in each round, because each fill appends the row that the next
        // round fills. Two rows at the start and six fills give the eight rows checked below.
        for (int k = 1; k <= 6; ++k)
            d->arr_param_combo.last()->setCurrentText(QString::number(k));
        QCOMPARE(d->arr_param_combo.size(), 8);
        QCOMPARE(places(), before);

        // The click on the final formula and the keys after it reach the final formula.
        QTest::mouseClick(d->ui.formulaTextEdit->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
        // Had the box moved or shrunk, this click would land on a neighbour, and the typed keys
        // would end up in the column name, which is checked to be empty.
        QTRY_COMPARE(QApplication::focusWidget(), d->ui.formulaTextEdit);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1 + 2"));
        QCOMPARE(d->ui.formulaTextEdit->value(), QStringLiteral("1 + 2"));
        QCOMPARE(d->ui.newColumnNameLineEdit->text(), QString());
    }

    // Long and emoji text pasted, as a user pastes after a click, into a parameter row, the final
    // formula and the column name, once and thirty times: a row and the name hold the whole
    // paste and paint a bounded start of it, the formula box takes every paste whole, laying its
    // line out in bounded blocks, and each paint of the builder stays bounded whatever the
    // characters.
    void long_pastes_data()
    {
        // Sizes count UTF-16 units, not visible characters. One unit of the keycap row is 2 long,
        // the emoji and Devanagari ones 4, and the ZWJ family 8, although the last shows as a
        // single sign.
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("times");
        for (const auto &[name, unit] : {std::pair{"emoji", QString::fromUtf8("é漢👍")},
                                         std::pair{"keycaps", QString::fromUtf8("1\u20E3")},
                                         std::pair{"ZWJ families", QString::fromUtf8("👨\u200D👩\u200D👧")},
                                         std::pair{"Devanagari conjuncts", QString::fromUtf8("क्षि")}}) {
            QTest::addRow("%s, 10 chars", name) << unit << 10 << 1;
            QTest::addRow("%s, 10,000 chars", name) << unit << 10'000 << 1;
            QTest::addRow("%s, 1,000,000 chars", name) << unit << 1'000'000 << 1;
            QTest::addRow("%s, 10,000 chars 30 times", name) << unit << 10'000 << 30;
        }
        // The line a user pasted from a JSON file, which the box refused.
        QTest::newRow("JSON line, 13,707 chars") << QString::fromUtf8("{\"name\": \"é漢\", \"tags\": [1, 2]}, ") << 13'707 << 1;
    }

    void long_pastes()
    {
        QFETCH(QString, unit);
        QFETCH(int, size);
        QFETCH(int, times);
        auto d = make();
        use(*d, fn("TEXT", "F", {{"!a", "Text", "A"}}));
        d->show();
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        // Whole units are added while they fit, so no character is cut in half. With a size of 10
        // the emoji row gets two units, 8 in all, and the keycap row five, exactly 10.
        QString text;
        while (text.size() + unit.size() <= size)
            text += unit;
        QApplication::clipboard()->setText(text);
        qint64 slowest = 0;
        // Sends the keys a user would press. With replace the field is selected first, so the
        // paste takes the place of what is there; without it the paste goes in at the cursor. A
        // failed check inside the lambda leaves the lambda alone.
        const auto paste = [&](QWidget *focused, bool replace) {
            QVERIFY(focused);
            if (replace)
                QTest::keyClick(focused, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(focused, Qt::Key_V, Qt::ControlModifier);
            QElapsedTimer paint;
            paint.start();
            // repaint() paints synchronously, so the timer covers a full paint and no waiting. The
            // slowest value is logged at the end and is not compared with a limit, as timing
            // varies between machines.
            d->repaint();
            slowest = std::max(slowest, paint.elapsed());
        };

        QWidget *row = click_row(*d, d->arr_param_combo[0]);
        // The first paste replaces the prompt and the following ones add to it, so the row ends up
        // with the text repeated as often as it was pasted.
        for (int i = 0; i < times; ++i)
            paste(QApplication::focusWidget() ? QApplication::focusWidget() : row, i == 0);
        // The lengths come first because a mismatch then prints two numbers. The contents are
        // compared with QVERIFY, which does not print a text of up to a million characters.
        QCOMPARE(d->arr_param_combo[0]->currentText().size(), text.size() * times);
        QVERIFY(d->arr_param_combo[0]->currentText() == text.repeated(times));

        // The box starts with a value, and Ctrl+A below selects it once before the loop. The first
        // paste overwrites it, the later ones follow at the cursor.
        d->ui.formulaTextEdit->set_value(QStringLiteral("1"));
        QTest::mouseClick(d->ui.formulaTextEdit->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        for (int i = 0; i < times; ++i)
            paste(QApplication::focusWidget(), false);
        // The box may still be taking in a long paste after the key event returns. Its value is
        // read once loading() is false.
        QTRY_VERIFY(!d->ui.formulaTextEdit->loading());
        QCOMPARE(d->ui.formulaTextEdit->value().size(), text.size() * times);
        QVERIFY(d->ui.formulaTextEdit->value() == text.repeated(times));
        // The formula is handed out without surrounding blanks. That matters for the JSON row,
        // whose unit ends in a blank, so the raw value and the formula differ by it.
        QVERIFY(d->get_formula_text() == text.repeated(times).trimmed());
        QVERIFY2(d->ui.formulaTextEdit->property("text_bound_word").toString().isEmpty(),
                 qPrintable(d->ui.formulaTextEdit->property("text_bound_word").toString()));
        int widest = 0;
        for (QTextBlock b = d->ui.formulaTextEdit->document()->begin(); b.isValid(); b = b.next())
            widest = std::max(widest, b.length());
        // length() of a text block includes its separator, hence the + 1. After pasting, a block
        // may reach twice the chunk size; an inserted call is held to a single chunk in
        // a_long_argument_is_added_whole().
        QVERIFY2(widest <= 2 * ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest)));

        QTest::mouseClick(d->ui.newColumnNameLineEdit, Qt::LeftButton);
        // The column name shows a bounded start when painted, but text() must return the whole
        // paste, which is what this comparison looks at.
        for (int i = 0; i < times; ++i)
            paste(QApplication::focusWidget(), i == 0);
        QVERIFY(d->ui.newColumnNameLineEdit->text() == text.repeated(times));
        qInfo("slowest repaint: %lld ms", slowest);
    }

    // A function added with a long argument from a row: the final formula holds the call whole
    // and lays out bounded blocks of its line (a 10,000-keycap line laid out whole held the
    // builder 1.3 s), and a second call, edits and OK keep it whole.
    void a_long_argument_is_added_whole_data()
    {
        // The erase column picks one of two endings for the test: empty the formula and type a new
        // one, or add to its end and press OK.
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("erase");
        QTest::newRow("emoji, erased") << QString::fromUtf8("é漢👍") << true;
        for (const auto &[name, unit] : {std::pair{"emoji", QString::fromUtf8("é漢👍")},
                                         std::pair{"keycaps", QString::fromUtf8("1\u20E3")},
                                         std::pair{"flags", QString::fromUtf8("🇫🇷")},
                                         std::pair{"ZWJ families", QString::fromUtf8("👨\u200D👩\u200D👧")}})
            QTest::addRow("%s", name) << unit << false;
    }

    void a_long_argument_is_added_whole()
    {
        QFETCH(QString, unit);
        QFETCH(bool, erase);
        auto d = make();
        // The real UPPER is used and not a made-up record, because the formula is evaluated on a
        // row here and has to be accepted by OK at the end.
        use(*d, *DataPrepC::find_function("UPPER"));
        d->show();
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QString text;
        while (text.size() + unit.size() <= 10'000)
            text += unit;
        QApplication::clipboard()->setText(text);
        QWidget *row = click_row(*d, d->arr_param_combo[0]);
        // The focus widget can be null when the window system has not activated the dialog, in
        // which case the key goes to the clicked row's widget.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : row, Qt::Key_V, Qt::ControlModifier);
        QVERIFY(d->arr_param_combo[0]->currentText() == text);
        // Tested on a row, the call and its value show a start in their labels, never the whole.
        QTest::mouseClick(d->ui.testFunctionCheckBox, Qt::LeftButton);
        QTRY_VERIFY(d->ui.testFunctionResultLabel->text().startsWith(QStringLiteral("UPPER(")));
        QTRY_VERIFY(!d->arr_param_test_label[0]->text().isEmpty());
        // Length is counted in clusters, the characters a reader sees, since a keycap or a family
        // takes several UTF-16 units. One cluster more than the shown maximum is allowed.
        QVERIFY2(TextBounds::clusters(d->ui.testFunctionResultLabel->text()) <= TextBounds::SHOWN_CLUSTERS + 1,
                 qPrintable(QString::number(d->ui.testFunctionResultLabel->text().size())));
        QVERIFY2(TextBounds::clusters(d->arr_param_test_label[0]->text()) <= TextBounds::SHOWN_CLUSTERS + 1,
                 qPrintable(QString::number(d->arr_param_test_label[0]->text().size())));
        // Testing is switched off again so that the time measured for adding holds no evaluation
        // of the long call.
        QTest::mouseClick(d->ui.testFunctionCheckBox, Qt::LeftButton);
        QElapsedTimer add;
        add.start();
        QTest::mouseClick(d->ui.addFunctionPushButton, Qt::LeftButton);
        d->repaint();
        qInfo("Add and a paint: %lld ms", add.elapsed());
        // Kept as the reference for the rest of the test: the later formulas are built from this
        // text, so any loss or change in the second call shows up.
        const QString once = d->get_formula_text();
        QVERIFY2(once.startsWith(QStringLiteral("UPPER(")) && once.contains(text), qPrintable(once.left(40)));
        // Walks the blocks the box lays out. They are pieces of one long formula line, and the
        // widest decides how much text is laid out at once.
        const auto widest_block = [&d] {
            int widest = 0;
            for (QTextBlock b = d->ui.formulaTextEdit->document()->begin(); b.isValid(); b = b.next())
                widest = std::max(widest, b.length());
            return widest;
        };
        QVERIFY2(widest_block() <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest_block())));

        // Adding a function hides the builder, so the function is chosen again before a second
        // call can be made. This also creates new rows, and the earlier combo pointers are no
        // longer good.
        use(*d, *DataPrepC::find_function("UPPER"));
        // The function's rows shown again are laid out before the click finds them.
        QTRY_VERIFY(d->arr_param_combo[0]->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::keyClick(click_row(*d, d->arr_param_combo[0]), Qt::Key_V, Qt::ControlModifier);
        QVERIFY(d->arr_param_combo[0]->currentText() == text);
        QTest::mouseClick(d->ui.addFunctionPushButton, Qt::LeftButton);
        // The value of the box has a line break after the plus sign when a call is added at the
        // end, as insertion_data() shows. The formula text handed out here joins the two calls
        // with " + " and no break.
        QCOMPARE(d->get_formula_text(), once + QStringLiteral(" + ") + once);
        QVERIFY2(widest_block() <= ValueEdit::CHUNK_CHARS + 1, qPrintable(QString::number(widest_block())));

        // Copy takes the whole formula; erasing all starts afresh; a key goes in where it is typed.
        QTest::mouseClick(d->ui.formulaTextEdit->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
        QCOMPARE(QApplication::focusWidget(), d->ui.formulaTextEdit);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        // The copy must hold the whole formula and none of the breaks between the laid-out blocks,
        // so it is compared with the box's logical text.
        QVERIFY(QApplication::clipboard()->text() == TextBounds::text_of(d->ui.formulaTextEdit));
        d->ui.formulaTextEdit->setProperty("text_bound_word", QVariant());
        if (erase) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
            QCOMPARE(d->get_formula_text(), QString());
            // Erasing a long formula must leave the box open for typing, which the new formula
            // below then confirms.
            QVERIFY(!d->ui.formulaTextEdit->isReadOnly());
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("LEN('a')"));
            QCOMPARE(d->get_formula_text(), QStringLiteral("LEN('a')"));
            return;
        }
        // Ctrl+End puts the cursor behind the last character of the whole formula, not just of the
        // block it is in, so the typed text must follow both calls.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" + 'z'"));
        QCOMPARE(d->get_formula_text(), once + QStringLiteral(" + ") + once + QStringLiteral(" + 'z'"));

        // The driver has to exist before the click, because a message box would block inside the
        // click until someone answers it. No box is expected, and the title and text of an
        // unexpected one become the failure message.
        ModalBoxDriver driver;
        QTest::mouseClick(d->ui.okPushButton, Qt::LeftButton);
        QVERIFY2(driver.count() == 0, qPrintable(driver.count() ? driver.last().title + ": " + driver.last().text : QString()));
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(d->get_formula_text(), once + QStringLiteral(" + ") + once + QStringLiteral(" + 'z'"));
    }

    // The warning line appears and disappears while the user is typing. If it took space from the
    // layout, the fields below it would jump under the pointer.
    void warnings_move_nothing()
    {
        auto d = make();
        use(*d, fn("MATH", "F", {{"!a", "Integer", "A"}, {"b", "Text", "B"}}));
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QList<QWidget *> fields{d->arr_param_combo[0], d->arr_param_combo[1], d->ui.addFunctionPushButton,
                                      d->ui.formulaTextEdit, d->ui.newColumnNameLineEdit, d->ui.okPushButton};
        // The pending events include the layout change that showing or hiding the warning may
        // request, so the positions are read after it has taken effect.
        auto places = [&]() {
            QCoreApplication::processEvents();
            QList<QRect> out;
            for (QWidget *w : fields)
                out << QRect(w->mapTo(d.get(), QPoint(0, 0)), w->size());
            return out;
        };
        const QList<QRect> before = places();
        d->arr_param_combo[0]->setCurrentText("a much longer text than an integer, so that the warning is long too");
        QVERIFY(d->ui.paramErrorLabel->isVisible());
        QCOMPARE(places(), before);
        // A value that fits the type hides the warning again. Going back to the prompt is
        // different and leaves it as it was, see type_warnings().
        d->arr_param_combo[0]->setCurrentText("12");
        QVERIFY(d->ui.paramErrorLabel->isHidden());
        QCOMPARE(places(), before);
    }

    void type_warnings_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("provided"); // empty: no warning
        // An integer is accepted where a decimal is expected, but not the other way round, as the
        // next row shows.
        QTest::newRow("int column for Decimal") << "i" << "Decimal" << "";
        // For number and date columns the storage type follows in brackets. Text and boolean
        // columns, and typed values, show the plain type name.
        QTest::newRow("float column for Integer") << "f" << "Integer" << "Decimal (float64)";
        QTest::newRow("text column for Integer") << "t" << "Integer" << "Text";
        QTest::newRow("bool column for Text") << "b" << "Text" << "Boolean";
        QTest::newRow("date column for Integer") << "d" << "Integer" << "Date Time (datetime64[ns])";
        QTest::newRow("any type") << "t" << "Any" << "";
        // Typed text is classified by how it reads, so 12 counts as an integer even in a text row,
        // and a warning is given.
        QTest::newRow("typed 12 for Text") << "12" << "Text" << "Integer";
        // Blanks around a typed number do not hinder its recognition, yet the sample below shows
        // the text as typed.
        QTest::newRow("typed 42 with blanks") << " 42 " << "Integer" << "";
        QTest::newRow("typed 42.0 for Integer") << "42.0" << "Integer" << "Decimal";
        // The expected type may be a list separated by commas; one fitting entry is enough.
        QTest::newRow("typed 1.5 for Integer, Decimal") << "1.5" << "Integer, Decimal" << "";
        QTest::newRow("typed abc for Integer") << "abc" << "Integer" << "Text";
        QTest::newRow("typed abc for Text") << "abc" << "Text" << "";
        QTest::newRow("typed true for Integer") << "true" << "Integer" << "Boolean";
        QTest::newRow("typed TRUE for Text") << "TRUE" << "Text" << "";
        QTest::newRow("typed date for Integer") << "2024-01-02" << "Integer" << "Date Time";
        QTest::newRow("typed date for DateTime") << "2024-01-02" << "DateTime" << "";
    }

    void type_warnings()
    {
        QFETCH(QString, choice);
        QFETCH(QString, expected);
        QFETCH(QString, provided);
        auto d = make();
        use(*d, fn("MATH", "F", {{"!p", expected, ""}}));
        d->arr_param_combo[0]->setCurrentText(choice);
        // An empty "provided" stands for no warning, so the line must be hidden exactly in those
        // rows.
        QCOMPARE(d->ui.paramErrorLabel->isHidden(), provided.isEmpty());
        if (!provided.isEmpty())
            QCOMPARE(d->ui.paramErrorLabel->text(), "Potential parameter type error: \n Parameter [p] expects [" + expected +
                                                         "] data type(s) but was provided [" + provided + "] \n Function might fail");
        // The sample of the row: the column's value on row 0, or the typed text.
        const int col = frame().columns().indexOf(choice);
        // indexOf() gives -1 for a value that is no column name, and the sample is then the typed
        // text itself. For column f the sample is the formatted value of row 0, 1.5.
        QCOMPARE(d->arr_param_test_label[0]->text(),
                 col < 0 ? choice : d->_get_val_formatted(frame().column(col).scalar(0).to_variant()));
        // Back to the prompt: the sample empties, the warning line stays as it was.
        const bool hidden = d->ui.paramErrorLabel->isHidden();
        d->arr_param_combo[0]->setCurrentIndex(0);
        QCOMPARE(d->arr_param_test_label[0]->text(), QString());
        QCOMPARE(d->ui.paramErrorLabel->isHidden(), hidden);
    }

    void call_one_param_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("name_part");
        QTest::addColumn<QString>("evaluates_to"); // empty: not evaluated
        // The argument keeps the column name as it is inside col[...]. The part for the proposed
        // name loses its blank, just as the decimal point goes from 2.5 and the apostrophe from
        // O'Brien further down.
        QTest::newRow("column") << "Unit Price" << "col[Unit Price]" << "_UnitPrice" << "";
        QTest::newRow("2.5") << "2.5" << "2.5" << "_25" << "";
        QTest::newRow("-1.5") << "-1.5" << "-1.5" << "_-15" << "";
        QTest::newRow("--3") << "--3" << "--3" << "_--3" << "";
        QTest::newRow(".5") << ".5" << ".5" << "_5" << "";
        // Two points make it no number, so it is passed as a quoted text. A plus sign and an
        // exponent have the same effect in the two rows that follow.
        QTest::newRow("1.2.3") << "1.2.3" << "'1.2.3'" << "_123" << "";
        QTest::newRow("+5") << "+5" << "'+5'" << "_+5" << "";
        QTest::newRow("1e5") << "1e5" << "'1e5'" << "_1e5" << "";
        QTest::newRow("TRUE") << "TRUE" << "True" << "_TRUE" << "";
        QTest::newRow("-true") << "-true" << "True" << "_-true" << "";
        QTest::newRow("tr.ue") << "tr.ue" << "True" << "_true" << "";
        // Quotes typed by the user are kept and not doubled, so the value is the text between
        // them.
        QTest::newRow("quoted by the user") << "'a b'" << "'a b'" << "_ab" << "a b";
        // The apostrophe gets a backslash inside the quotes. Evaluating the argument must give
        // back the text as typed, which proves that the escape is understood on the other side.
        QTest::newRow("O'Brien escaped") << "O'Brien" << "'O\\'Brien'" << "_OBrien" << "O'Brien";
        // Column names are matched with their case, so this is an ordinary text and not the column
        // "Unit Price".
        QTest::newRow("other case is text") << "unit price" << "'unit price'" << "_unitprice" << "";
        // The closing bracket in the name is escaped, since it would otherwise end the reference
        // after "a". Evaluated on row 0 it gives 10, the first value of that column.
        QTest::newRow("column a]b escaped") << "a]b" << "col[a\\]b]" << "_a]b" << "10";
    }

    void call_one_param()
    {
        QFETCH(QString, value);
        QFETCH(QString, arg);
        QFETCH(QString, name_part);
        QFETCH(QString, evaluates_to);
        auto d = make();
        use(*d, fn("MATH", "F", {{"!x", "Any", ""}}));
        d->arr_param_combo[0]->setCurrentText(value);
        const auto call = d->_build_function();
        QCOMPARE(call.function_code, "F(" + arg + ")");
        QCOMPARE(call.potential_formula_name, "F" + name_part);
        QVERIFY(call.all_required_params_entered);
        // Just the argument is evaluated, because F is a made-up function that cannot be run.
        if (!evaluates_to.isEmpty())
            QCOMPARE(d->_get_val_formatted(d->dpc.instant_eval(arg, d->df, 0)), evaluates_to);
    }

    void typed_expressions_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("arg");
        // The parameter's type decides how a typed value is read. Arithmetic is kept as an
        // expression in a number row and quoted in a text row, as the two rows with 1/3 show.
        QTest::newRow("columns into a number") << "Decimal" << "col[Unit Price] / col[i]" << "col[Unit Price] / col[i]";
        QTest::newRow("a call into a number") << "Integer, Decimal" << "ABS(col[f])" << "ABS(col[f])";
        QTest::newRow("arithmetic into a number") << "Decimal" << "1/3" << "1/3";
        QTest::newRow("arithmetic into a text") << "Text" << "1/3" << "'1/3'";
        // A function call on a column stays an expression even where a text is expected; plain
        // words are quoted whatever the type.
        QTest::newRow("a call into a text") << "Text" << "UPPER(col[t])" << "UPPER(col[t])";
        QTest::newRow("words into a text") << "Text" << "hello world" << "'hello world'";
        QTest::newRow("words into a number") << "Decimal" << "hello world" << "'hello world'";
        // The dashes could be read as two subtractions. The value is recognised as a date and
        // quoted, so it does not turn into a number.
        QTest::newRow("a date is no arithmetic") << "DateTime" << "2024-01-01" << "'2024-01-01'";
        // Text that does not parse as a whole expression is passed as a quoted text, not as a
        // broken piece of formula.
        QTest::newRow("unclosed column") << "Decimal" << "col[i" << "'col[i'";
    }

    // A value typed into a row that reads as an expression stays one; a text is quoted.
    void typed_expressions()
    {
        QFETCH(QString, type);
        QFETCH(QString, value);
        QFETCH(QString, arg);
        auto d = make();
        use(*d, fn("MATH", "F", {{"!x", type, ""}}));
        d->arr_param_combo[0]->setCurrentText(value);
        QCOMPARE(d->_build_function().function_code, "F(" + arg + ")");
    }

    // ROUND of an expression typed into its number row, as a user does it: the call keeps the
    // expression, and OK takes the formula.
    void expression_into_a_number_row()
    {
        auto d = make();
        d->show();
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QTreeWidgetItem *round = row_named(d->ui.functionsTreeWidget, QStringLiteral("MATH"), QStringLiteral("ROUND"));
        QVERIFY(round);
        // Chosen through its tree row, so the rows belong to the real ROUND with its real
        // parameter types, on which the reading of the typed text depends.
        pick(*d, round);
        QVERIFY(!d->arr_param_combo.isEmpty());
        // The click needs the row laid out and in view, which happens after the builder has
        // appeared.
        QTRY_VERIFY(!d->arr_param_combo[0]->visibleRegion().isEmpty());
        QWidget *focused = click_row(*d, d->arr_param_combo[0]);
        // Either the combo or its inner edit may hold the focus; keys sent to one of them reach
        // the edit.
        QVERIFY(focused == d->arr_param_combo[0] || focused == d->arr_param_combo[0]->lineEdit());
        QVERIFY(focused);
        QTest::keyClicks(focused, QStringLiteral("col[Unit Price] / col[i]"));
        if (QWidget *popup = QApplication::activePopupWidget())
            QTest::keyClick(popup, Qt::Key_Escape);
        QCOMPARE(d->arr_param_combo[0]->currentText(), QStringLiteral("col[Unit Price] / col[i]"));
        QTest::mouseClick(d->ui.addFunctionPushButton, Qt::LeftButton);
        // Just the start is compared, because ROUND has another parameter whose argument may
        // follow.
        QVERIFY2(d->get_formula_text().startsWith(QStringLiteral("ROUND(col[Unit Price] / col[i]")), qPrintable(d->get_formula_text()));
        ModalBoxDriver driver;
        QTest::mouseClick(d->ui.okPushButton, Qt::LeftButton);
        QVERIFY2(driver.count() == 0, qPrintable(driver.count() ? driver.last().title + ": " + driver.last().text : QString()));
        QCOMPARE(d->result(), int(QDialog::Accepted));
    }

    void call_whole_data()
    {
        QTest::addColumn<QList<QStringList>>("params");
        QTest::addColumn<QStringList>("values"); // set in row order; "<prompt>" keeps the prompt
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("complete");
        // Two required parameters and an optional one at the end, shared by the first three rows.
        const QList<QStringList> f{{"!a", "Any", ""}, {"!rate", "Any", ""}, {"c", "Any", ""}};
        QTest::newRow("example") << f << QStringList{"Unit Price", "2.5", "<prompt>"} << "F(col[Unit Price], 2.5)"
                                 << "F_UnitPrice_25" << true;
        // A required parameter without a value leaves its name between two markers in the call,
        // adds nothing to the proposed name and makes the call incomplete.
        QTest::newRow("missing rate") << f << QStringList{"Unit Price", "<prompt>", "<prompt>"}
                                      << "F(col[Unit Price], <?>rate<?>)" << "F_UnitPrice" << false;
        // An emptied row counts the same as one still showing its prompt.
        QTest::newRow("cleared required row") << f << QStringList{"Unit Price", "", "<prompt>"}
                                              << "F(col[Unit Price], <?>rate<?>)" << "F_UnitPrice" << false;
        const QList<QStringList> g{{"!a", "Any", ""}, {"b", "Any", ""}, {"!c", "Any", ""}};
        // The arguments go by position, so a skipped optional one must hold its place when a later
        // one is filled. It gets a marker too, but the call still counts as complete, because no
        // required value is missing.
        QTest::newRow("optional before a filled row") << g << QStringList{"1", "<prompt>", "3"} << "F(1, <?>b<?>, 3)"
                                                      << "F_1_3" << true;
        const QList<QStringList> h{{"!a", "Any", ""}, {"b", "Any", ""}};
        // Nothing follows the optional row, so no place has to be held and the argument is left
        // out.
        QTest::newRow("optional at the end") << h << QStringList{"1", "<prompt>"} << "F(1)" << "F_1" << true;
        const QList<QStringList> s{{"!a", "Any", ""}, {"*!v", "Any", ""}};
        // Two parameters take three values here: filling "v 1" adds "v 2", which takes the "i".
        // That in turn adds "v 3", which stays at its prompt and leaves nothing in the call.
        QTest::newRow("repeatable rows") << s << QStringList{"1", "2", "i"} << "F(1, 2, col[i])" << "F_1_2_i" << true;
        // The marker shows the numbered name of the row, "v 1", and not the parameter's name from
        // the record.
        QTest::newRow("repeatable first row missing") << s << QStringList{"1"} << "F(1, <?>v 1<?>)" << "F_1" << false;
        QTest::newRow("no parameters") << QList<QStringList>{} << QStringList{} << "F()" << "F" << true;
    }

    void call_whole()
    {
        QFETCH(QList<QStringList>, params);
        QFETCH(QStringList, values);
        QFETCH(QString, call);
        QFETCH(QString, name);
        QFETCH(bool, complete);
        auto d = make();
        use(*d, fn("MATH", "F", params));
        // The order matters: the row for a later value of a repeatable parameter comes into being
        // when the one before it is filled. There may be fewer values than rows, and the remaining
        // rows keep their prompt.
        for (int k = 0; k < values.size(); ++k)
            if (values[k] != QLatin1String("<prompt>"))
                d->arr_param_combo[k]->setCurrentText(values[k]);
        const auto built = d->_build_function();
        QCOMPARE(built.function_code, call);
        QCOMPARE(built.potential_formula_name, name);
        QCOMPARE(built.all_required_params_entered, complete);
    }

    void insertion_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << 0 << 0 << "F(1)";
        // Without a selection the new call goes to the end, joined by a plus sign and a line
        // break, so two calls never stand next to each other without an operator.
        QTest::newRow("at the end") << "A(2)" << 4 << 4 << "A(2) + \nF(1)";
        // Positions 7 to 11 cover "B(3)", and the call replaces exactly that; the plus sign before
        // it was already there.
        QTest::newRow("over a selection") << "A(2) + B(3)" << 7 << 11 << "A(2) + F(1)";
        // The markers start at 2 and 9 and "rate" lies between them, so position 6 is inside the
        // name. The call replaces the name together with both markers.
        QTest::newRow("inside a marked name") << "G(<?>rate<?>)" << 6 << 6 << "G(F(1))";
        QTest::newRow("between two marked names") << "G(<?>a<?>, <?>b<?>)" << 9 << 9 << "G(<?>aF(1)b<?>)";
        QTest::newRow("marker at position 0") << "<?>x<?> + 1" << 4 << 4 << "<?>x<?> + 1 + \nF(1)";
        // The cursor's place counts only within a selection or a marked name. Here it is in the
        // middle of A(2), and the call is still added at the end.
        QTest::newRow("cursor inside, no marker") << "A(2) + B(3)" << 2 << 2 << "A(2) + B(3) + \nF(1)";
    }

    void insertion()
    {
        QFETCH(QString, formula);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, expected);
        auto d = make();
        d->ui.formulaTextEdit->set_value(formula);
        // textCursor() returns a copy, so the changed cursor has to be set back. Moving with
        // KeepAnchor turns the stretch from start to end into a selection; with equal numbers it
        // is a plain cursor.
        QTextCursor c = d->ui.formulaTextEdit->textCursor();
        c.setPosition(start);
        c.setPosition(end, QTextCursor::KeepAnchor);
        d->ui.formulaTextEdit->setTextCursor(c);
        // The function is chosen after the cursor was placed, as a user would do it, so choosing
        // and filling it must leave the formula's cursor alone.
        use(*d, fn("MATH", "F", {{"!x", "Any", ""}}));
        d->arr_param_combo[0]->setCurrentText("1");
        d->_on_add_function();
        QCOMPARE(d->ui.formulaTextEdit->value(), expected);
        QVERIFY(d->ui.addFunctionGroupBox->isHidden());
        // A first function gives its name as it is. With a formula already there, the name is
        // appended to the field's text with an underscore, and since the field is empty here the
        // result begins with one.
        QCOMPARE(d->ui.newColumnNameLineEdit->text(), formula.isEmpty() ? QStringLiteral("F_1") : QStringLiteral("_F_1"));
    }

    // A proposed name is cut between characters: the name must not hold half of one.
    void generated_name_is_cut_between_characters_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("name");
        // The rows put the limit at 40 units. "F_" and 37 letters make 39, so the two halves of
        // the emoji would be units 40 and 41, and it is dropped whole.
        const QString x37(37, u'x');
        QTest::newRow("emoji straddles the cut") << x37 + QString::fromUtf8("\U0001F600y") << "F_" + x37;
        // The digit would be unit 40 and its enclosing mark unit 41. Keeping the digit alone would
        // change what the reader sees, so both go.
        QTest::newRow("keycap's mark past the cut") << x37 + QString::fromUtf8("1\u20E3") << "F_" + x37;
        // A flag consists of two letters of two units each. After 38 units the first would just
        // fit and the second would not, so neither is kept.
        QTest::newRow("flag across the cut") << x37.left(36) + QString::fromUtf8("\U0001F1EB\U0001F1F7") << "F_" + x37.left(36);
        // 2 + 36 + 2 is exactly 40: the emoji stays and the y after it is cut.
        QTest::newRow("emoji just fits") << x37.left(36) + QString::fromUtf8("\U0001F600y") << "F_" + x37.left(36) + QString::fromUtf8("\U0001F600");
    }
    void generated_name_is_cut_between_characters()
    {
        QFETCH(QString, value);
        QFETCH(QString, name);
        auto d = make();
        use(*d, fn("MATH", "F", {{"!x", "Any", ""}}));
        d->arr_param_combo[0]->setCurrentText(value);
        d->_on_add_function();
        QCOMPARE(d->ui.newColumnNameLineEdit->text(), name);
    }

    void generated_name_and_marker_colour()
    {
        auto d = make();
        use(*d, fn("MATH", "F", {{"!x", "Any", ""}}));
        d->arr_param_combo[0]->setCurrentText(QString(60, u'x'));
        d->_on_add_function();
        // Plain letters can be cut anywhere, so the name is filled to the limit.
        QCOMPARE(d->ui.newColumnNameLineEdit->text(),
                 ("F_" + QString(60, u'x')).left(AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME));
        // A name set by the dialog does not count as the user's. Typed keys do, and from then on
        // adding a function leaves the name alone.
        QVERIFY(!d->new_column_name_edited_by_user);
        d->ui.newColumnNameLineEdit->clear();
        QTest::keyClicks(d->ui.newColumnNameLineEdit, "mine");
        QVERIFY(d->new_column_name_edited_by_user);
        use(*d, fn("MATH", "F", {{"!x", "Any", ""}}));
        d->arr_param_combo[0]->setCurrentText("2");
        d->_on_add_function();
        QCOMPARE(d->ui.newColumnNameLineEdit->text(), QStringLiteral("mine"));

        // The marker the call writes is the one the formula's highlighter colours, at position 0 too.
        d->ui.formulaTextEdit->set_value("<?>a<?>");
        // A syntax highlighter stores its colours in the layout of the block and not in the text's
        // own formats, so this is where they have to be read.
        const auto formats = d->ui.formulaTextEdit->document()->firstBlock().layout()->formats();
        QVERIFY(std::any_of(formats.cbegin(), formats.cend(), [](const QTextLayout::FormatRange &r) {
            // The whole marked name is one range, 3 + 1 + 3 = 7 characters.
            return r.start == 0 && r.length == 7;
        }));
    }

    void function_test()
    {
        auto d = make();
        // No function chosen: an empty result.
        d->ui.testFunctionCheckBox->click();
        // The label changes from one blank to an empty text when the run ends, which is how the
        // test can tell that something happened.
        QTRY_COMPARE(d->ui.testFunctionResultLabel->text(), QString());
        d->ui.testFunctionCheckBox->click();
        QCOMPARE(d->ui.testFunctionCheckBox->text(), QStringLiteral("Test"));

        // Choosing the function and filling its row must start nothing while the check box is off;
        // the label still shows its blank.
        use(*d, *DataPrepC::find_function("ABS"));
        d->arr_param_combo[0]->setCurrentText("i");
        QCOMPARE(d->ui.testFunctionResultLabel->text(), QStringLiteral(" ")); // off: nothing evaluated
        d->ui.testFunctionCheckBox->click();
        QCOMPARE(d->ui.testFunctionCheckBox->text(), QStringLiteral("Test using row #"));
        QVERIFY(!d->ui.testFunctionDetailsFrame->isHidden() && !d->arr_param_test_label[0]->isHidden());
        // The label repeats the call and adds the value of row 0 of column i.
        QTRY_COMPARE(d->ui.testFunctionResultLabel->text(), QStringLiteral("ABS(col[i]) = 1"));
        d->ui.nextRowTestFuncToolButton->click();
        QCOMPARE(d->ui.testFunctionUsingRowLineEdit->text(), QStringLiteral("1"));
        // Moving to the next row starts a new evaluation, and the parameter's sample follows to
        // the same row.
        QTRY_COMPARE(d->ui.testFunctionResultLabel->text(), QStringLiteral("ABS(col[i]) = 2"));
        QCOMPARE(d->arr_param_test_label[0]->text(), QStringLiteral("2"));
        d->arr_param_combo[0]->setCurrentText("t");
        // ABS cannot take a text. On an error the call is followed by a line break and then by the
        // kind of error, a colon and its message.
        QTRY_VERIFY(d->ui.testFunctionResultLabel->text().startsWith(QStringLiteral("ABS(col[t]) =\n ")));
        QVERIFY(d->ui.testFunctionResultLabel->text().contains(QStringLiteral(": ")));
    }

    void row_fields()
    {
        auto d = make();
        use(*d, *DataPrepC::find_function("ABS"));
        d->arr_param_combo[0]->setCurrentText("i");
        d->ui.testFunctionCheckBox->click();
        d->ui.testFormulaCheckBox->click();
        // The formula is set after its check box was switched on, so this edit starts the first
        // evaluation: 1 * 2.
        d->ui.formulaTextEdit->set_value("col[i] * 2");
        QTRY_COMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" = 2"));
        const QString outside = QStringLiteral("IndexError: Enter a row number from 0 to 3");
        // The two labels report the same error differently: the function's repeats the call before
        // it, the formula's holds the error alone.
        struct Case {
            QString text;
            QString function_label;
            QString formula_label;
        };
        // An empty field and a number beyond the last row give the same message. Row 3 then shows
        // that both recover: ABS of 4, and 4 * 2.
        for (const Case &c : {Case{"", "ABS(col[i]) =\n " + outside, outside}, Case{"9", "ABS(col[i]) =\n " + outside, outside},
                              Case{"3", "ABS(col[i]) = 4", " = 8"}}) {
            // setText() goes past the field's input check, which is how values that cannot be
            // typed, or would be awkward to type, get in.
            d->ui.testFunctionUsingRowLineEdit->setText(c.text);
            d->ui.testFormulaUsingRowLineEdit->setText(c.text);
            QTRY_COMPARE(d->ui.testFunctionResultLabel->text(), c.function_label);
            QTRY_COMPARE(d->ui.testFormulaResultLabel->text(), c.formula_label);
        }
        // Digits only; stepping stays within the frame.
        QTest::keyClicks(d->ui.testFormulaUsingRowLineEdit, "a-");
        QCOMPARE(d->ui.testFormulaUsingRowLineEdit->text(), QStringLiteral("3"));
        // Both pairs of step buttons must behave alike, so one sequence runs over the function's
        // field and the formula's field.
        for (auto [field, prev, next] :
             {std::tuple{d->ui.testFunctionUsingRowLineEdit, d->ui.prevRowTestFuncToolButton, d->ui.nextRowTestFuncToolButton},
              std::tuple{d->ui.testFormulaUsingRowLineEdit, d->ui.prevRowTestFormulaToolButton, d->ui.nextRowTestFormulaToolButton}}) {
            field->setText("3");
            next->click();
            QCOMPARE(field->text(), QStringLiteral("3"));
            field->setText("0");
            prev->click();
            QCOMPARE(field->text(), QStringLiteral("0"));
            field->setText("9");
            next->click();
            // From a number beyond the frame, next changes nothing, while prev goes straight to
            // the last row, 3, and from there down one at a time.
            QCOMPARE(field->text(), QStringLiteral("9"));
            prev->click();
            QCOMPARE(field->text(), QStringLiteral("3"));
            prev->click();
            QCOMPARE(field->text(), QStringLiteral("2"));
        }
    }

    void formula_test()
    {
        // Stored before the dialog is made. Python's warnings module normally just prints; here
        // the warning has to turn into a failed evaluation.
        store("udf_warn", "import warnings\ndef udf_warn(x):\n    warnings.warn('careful')\n    return x\n");
        auto d = make();
        d->ui.formulaTextEdit->set_value("col[i] * 2");
        // The formula was set while testing is off, so the label keeps its blank.
        QCOMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" ")); // off
        d->ui.testFormulaCheckBox->click();
        QVERIFY(!d->ui.testFormulaFrame->isHidden());
        QCOMPARE(d->ui.testFormulaCheckBox->text(), QStringLiteral("Test using row #"));
        QTRY_COMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" = 2"));
        // Row 2 is the missing value of column t, which is shown as nothing after the equals sign
        // and not as an error.
        d->ui.testFormulaUsingRowLineEdit->setText("2");
        d->ui.formulaTextEdit->set_value("col[t]");
        QTRY_COMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" = ")); // a missing value
        d->ui.formulaTextEdit->set_value("col[nope] +");
        // A result begins with " =", an error does not. The previous label did, so this waits
        // until the new outcome has arrived.
        QTRY_VERIFY(!d->ui.testFormulaResultLabel->text().startsWith(QStringLiteral(" =")));
        QVERIFY(d->ui.testFormulaResultLabel->text().contains(QStringLiteral("Error: ")));
        // A warning fails the evaluation it is raised in, and only that one.
        d->ui.formulaTextEdit->set_value("UDF_WARN(col[i])");
        QTRY_VERIFY_WITH_TIMEOUT(d->ui.testFormulaResultLabel->text().startsWith(QStringLiteral("UserWarning: careful")), velmora_test::wait_ms());
        // The stored source of the called function was collected by the test run and is passed on
        // to the direct evaluation below, which needs it to know the function.
        QCOMPARE(d->arr_used_udf.size(), 1);
        // Evaluated on row 2, where i is 3. The value comes back although the same function warns
        // again, so the strict handling did not outlast the test run.
        QCOMPARE(d->dpc.instant_eval("UDF_WARN(col[i])", d->df, 2, d->arr_used_udf).toLongLong(), 3);
        d->ui.testFormulaCheckBox->click();
        QCOMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" "));
        QCOMPARE(d->ui.testFormulaCheckBox->text(), QStringLiteral("Test"));
    }

    void newer_edit_supersedes_older_run()
    {
        // The offset of 100 makes a leaked result recognisable: on row 0 it would show 101, while
        // the newer formula gives 2.
        store("udf_slow", "import time\ndef udf_slow(x):\n    time.sleep(2)\n    return x + 100\n");
        auto d = make();
        d->ui.testFormulaCheckBox->click();
        d->ui.formulaTextEdit->set_value("UDF_SLOW(col[i])");
        // The older run has to be under way before the next edit, or there would be nothing to
        // supersede.
        QTRY_VERIFY(d->m_formula_task);
        d->ui.formulaTextEdit->set_value("col[i] + 1");
        QTRY_COMPARE_WITH_TIMEOUT(d->ui.testFormulaResultLabel->text(), QStringLiteral(" = 2"), velmora_test::wait_ms());
        // Well past the older run's end: its outcome never shows.
        QTest::qWait(3000);
        QCOMPARE(d->ui.testFormulaResultLabel->text(), QStringLiteral(" = 2"));
    }

    void only_the_newest_run_is_shown()
    {
        auto d = make();
        QStringList shown;
        // A QPointer becomes null when its object is deleted, so the test can see that the dialog
        // frees the tasks without ever touching a dead one.
        QPointer<FormulaEvalThread> old_run = new SlowEval(d.get(), 1500, "old");
        // The slot is passed along with the task; starting a second task in the same slot is what
        // makes the first one outdated.
        d->_start_task(d->m_formula_task, old_run, [&](FormulaEvalThread *t) { shown << t->value.toString(); });
        QPointer<FormulaEvalThread> new_run = new SlowEval(d.get(), 0, "new");
        d->_start_task(d->m_formula_task, new_run, [&](FormulaEvalThread *t) { shown << t->value.toString(); });
        // The request is made as soon as the newer run starts. SlowEval ignores it, so the old
        // outcome still arrives and must be recognised by the dialog as outdated.
        QVERIFY(old_run->interruption_was_requested());
        QTRY_COMPARE(shown, QStringList{"new"});
        // The older run ends later; its outcome is dropped and both tasks are freed.
        while (!(old_run.isNull() && new_run.isNull()) && !velmora_test::near_limit()) {
            // Tasks are released with a deferred delete, which a plain round of event handling may
            // leave pending. Sending those events here lets the pointers become null.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QTest::qWait(20);
        }
        QVERIFY(old_run.isNull() && new_run.isNull());
        QCOMPARE(shown, QStringList{"new"});
        // The slot is empty again after the newest run, which is what other tests wait for when
        // they check that a task has ended.
        QVERIFY(!d->m_formula_task);
    }

    void endless_loop_ends_at_the_time_limit()
    {
        store("udf_spin", "def udf_spin(x):\n    while True:\n        pass\n");
        auto d = make();
        // Shortened so the test does not sit through the usual limit, yet long enough to type into
        // the dialog while the loop is running.
        d->udf_time_limit_s = 3.0;
        d->ui.testFormulaCheckBox->click();
        d->ui.formulaTextEdit->set_value("UDF_SPIN(1)");
        QTRY_VERIFY(d->m_formula_task);
        // The dialog answers while the function spins.
        QTest::keyClicks(d->ui.newColumnNameLineEdit, "abc");
        QCOMPARE(d->ui.newColumnNameLineEdit->text(), QStringLiteral("abc"));
        // The task is still there after the typing, so the keys were handled during the run and
        // not after it.
        QVERIFY(d->m_formula_task);
        QTRY_VERIFY_WITH_TIMEOUT(!d->m_formula_task, velmora_test::wait_ms());
        const QString shown = d->ui.testFormulaResultLabel->text();
        // The outcome has to be a message: neither blank nor a value, which would begin with " =".
        QVERIFY2(!shown.trimmed().isEmpty() && !shown.startsWith(QStringLiteral(" =")), qPrintable(shown));
    }

    void ok_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<bool>("choose_abs");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<int>>("answers"); // buttons for the questions, in order
        QTest::addColumn<int>("clicks");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("boxes"); // title or first words of each box shown
        const int yes = QMessageBox::Yes, no = QMessageBox::No;
        QTest::newRow("empty, nothing chosen") << "" << false << "n" << QList<int>{} << 1 << false << QStringList{"There is no formula"};
        // OK with an empty formula adds the chosen function by itself and takes its generated
        // name, so neither box about the formula or the name appears.
        QTest::newRow("empty, a function chosen") << "" << true << "" << QList<int>{} << 1 << true << QStringList{};
        QTest::newRow("blanks only") << " \n  " << false << "n" << QList<int>{} << 1 << false << QStringList{"There is no formula"};
        QTest::newRow("no name") << "1" << false << "" << QList<int>{} << 1 << false << QStringList{"Please enter a new column name"};
        // The user may keep a formula with a marked name. After Yes there is no second box,
        // although F is no known function.
        QTest::newRow("marker, Yes") << "F(<?>a<?>)" << false << "n" << QList<int>{yes} << 1 << true
                                     << QStringList{"Required parameter is missing"};
        QTest::newRow("marker, No") << "F(<?>a<?>)" << false << "n" << QList<int>{no} << 1 << false
                                    << QStringList{"Required parameter is missing"};
        QTest::newRow("overwrite, Yes") << "1" << false << "i" << QList<int>{yes} << 1 << true << QStringList{"Overwrite column"};
        // The first No keeps the dialog open, and the second click asks again; a refusal is not
        // remembered. The answers are used up in the order given.
        QTest::newRow("overwrite, No then OK again") << "1" << false << "i" << QList<int>{no, yes} << 2 << true
                                                     << QStringList{"Overwrite column", "Overwrite column"};
        // Column names are compared exactly, with case and blanks, so neither this name nor the
        // next one overwrites column i.
        QTest::newRow("other case is another column") << "1" << false << "I" << QList<int>{} << 1 << true << QStringList{};
        QTest::newRow("trailing blank is another column") << "1" << false << "i " << QList<int>{} << 1 << true << QStringList{};
        // The quotes make the argument a text, even though it looks like an expression on columns.
        // The formula is tried out before it is accepted, and the reason is shown.
        QTest::newRow("a text into ROUND is refused") << "ROUND('col[f] / col[i]')" << false << "n" << QList<int>{} << 1 << false
                                                      << QStringList{"The formula cannot run: ROUND needs a number, but was given a text"};
        QTest::newRow("a text column into ROUND is refused") << "ROUND(col[t])" << false << "n" << QList<int>{} << 1 << false
                                                             << QStringList{"The formula cannot run: ROUND needs a number, but was given a text"};
        QTest::newRow("an unknown column is refused") << "col[zz] + 1" << false << "n" << QList<int>{} << 1 << false
                                                      << QStringList{"The formula cannot run: "};
        QTest::newRow("columns into ROUND") << "ROUND(col[Unit Price] / col[i], 2)" << false << "n" << QList<int>{} << 1 << true
                                            << QStringList{};
    }

    void ok()
    {
        QFETCH(QString, formula);
        QFETCH(bool, choose_abs);
        QFETCH(QString, name);
        QFETCH(QList<int>, answers);
        QFETCH(int, clicks);
        QFETCH(bool, accepted);
        QFETCH(QStringList, boxes);
        auto d = make();
        // The function has to be chosen and filled before OK, since that is what an empty formula
        // falls back on.
        if (choose_abs) {
            use(*d, *DataPrepC::find_function("ABS"));
            d->arr_param_combo[0]->setCurrentText("i");
        }
        d->ui.formulaTextEdit->set_value(formula);
        d->ui.newColumnNameLineEdit->setText(name);
        // Created before the first click, because a box would otherwise block in it. Boxes with a
        // question take their answer from the queue; a plain message needs no entry there.
        ModalBoxDriver driver;
        for (int a : answers)
            driver.push(ModalAction::press(QMessageBox::StandardButton(a)));
        for (int k = 0; k < clicks; ++k)
            d->ui.okPushButton->click();
        QCOMPARE(d->result() == QDialog::Accepted, accepted);
        // The count is exact, so an extra box fails the test even if the expected ones were shown.
        QCOMPARE(driver.count(), int(boxes.size()));
        for (int k = 0; k < boxes.size(); ++k)
            QVERIFY2(driver.records()[k].title == boxes[k] || driver.records()[k].text.startsWith(boxes[k]),
                     qPrintable(driver.records()[k].title + " / " + driver.records()[k].text));
        if (choose_abs) {
            QCOMPARE(d->get_formula_text(), QStringLiteral("ABS(col[i])"));
            QCOMPARE(d->ui.newColumnNameLineEdit->text(), QStringLiteral("ABS_i"));
        }
        // The name goes through unchanged, including the trailing blank of "i ", which would be
        // lost if OK trimmed it.
        if (accepted && !choose_abs)
            QCOMPARE(d->ui.newColumnNameLineEdit->text(), name);
        // A refused formula leaves the builder with what was typed.
        if (!accepted && !formula.trimmed().isEmpty())
            QCOMPARE(d->ui.formulaTextEdit->value(), formula);
    }

    void used_udf_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<int>("copies");
        QTest::newRow("UDF_X") << "UDF_X(1)" << 1;
        QTest::newRow("udf_x in lower case") << "udf_x(1) + 2" << 1;
        // The source is collected once per call and not once per function, and the spelling of the
        // call does not matter.
        QTest::newRow("called twice") << "UDF_X(1) + UDF_x(2)" << 2;
        // An unknown function adds no source, and this formula is accepted all the same.
        QTest::newRow("unknown function") << "UDF_NONE(1)" << 0;
    }

    void used_udf()
    {
        QFETCH(QString, formula);
        QFETCH(int, copies);
        const QString code = "def udf_x(v):\n    return v\n";
        store("udf_x", code);
        auto d = make();
        d->ui.formulaTextEdit->set_value(formula);
        d->ui.newColumnNameLineEdit->setText("n");
        d->ui.okPushButton->click();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        // QStringList(copies, code) is a list holding the same source that many times, so the
        // comparison covers both the count and the content.
        QCOMPARE(d->arr_used_udf, QStringList(copies, code));
    }

    void udf_run_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("label"); // the whole text, or its start when it ends with "..."
        QTest::addColumn<QString>("selected"); // the selected line after a source error
        const QString t = FormulaDialog::UDF_TEMPLATE;
        // The template's function is a sine, and the argument is in radians.
        QTest::newRow("template") << t << "udf_my_sine(123)" << "-0.45990349068959124" << "";
        // The test call can see the source under the name udf_code. The number is the template's
        // length, so it changes when the template is edited.
        QTest::newRow("the source's length") << t << "len(udf_code)" << "248" << "";
        QTest::newRow("returns nothing") << "def udf_f():\n    pass" << "udf_f()" << "None" << "";
        // An empty call is caught with a hint. Two blanks are not empty: they are evaluated and
        // give an error, as the next row shows.
        QTest::newRow("empty test call") << t << ""
                                         << "Error: Please enter the name of your udf and the parameters to test with. "
                                            "\nSuch as: udf_abc(123)"
                                         << "";
        QTest::newRow("blank test call") << t << "  " << "Error in your test code: \n..." << "";
        QTest::newRow("self is not reachable") << t << "self" << "Error in your test code: \n..." << "";
        // The error names a line of the source, and that line is selected for the user. Errors of
        // the test call select nothing, since they have no line in the editor.
        QTest::newRow("syntax error") << "def udf_f():\n    return (\n" << "udf_f()" << "SyntaxError..." << "    return (";
        // An attempt to end the interpreter from within the source is reported like any other
        // error and does not end the program.
        QTest::newRow("SystemExit in the source") << "raise SystemExit(3)\ndef udf_f():\n    return 1" << "udf_f()"
                                                  << "SystemExit..." << "raise SystemExit(3)";
        // The source is turned down for its function's name, so the error belongs to no line and
        // nothing is selected.
        QTest::newRow("refused") << "def helper():\n    return 1" << "helper()"
                                 << "Error: The code defines no function whose name begins with UDF_" << "";
    }

    void udf_run()
    {
        QFETCH(QString, source);
        QFETCH(QString, call);
        QFETCH(QString, label);
        QFETCH(QString, selected);
        auto d = make();
        d->ui.addUDFPushButton->click();
        // The editor takes the place of the catalogue, and OK is hidden with it, so the dialog
        // cannot be accepted in the middle of editing a function.
        QVERIFY(!d->ui.udfGroupBox->isHidden() && d->ui.okPushButton->isHidden() && d->ui.functionsTreeWidget->isHidden());
        QCOMPARE(d->udf_code_text_edit->value(), FormulaDialog::UDF_TEMPLATE);
        d->udf_code_text_edit->set_value(source);
        d->ui.testUDFLineEdit->setText(call);
        d->ui.runUDFPushButton->click();
        // The button starts the task within the click, so an empty slot afterwards means that the
        // run is over and not that it has yet to begin.
        QTRY_VERIFY_WITH_TIMEOUT(!d->m_udf_task, velmora_test::wait_ms());
        const QString shown = d->ui.udfTestResultLabel->text();
        // The three dots belong to the table and not to the label, so they are cut off before the
        // comparison.
        if (label.endsWith(QLatin1String("...")))
            QVERIFY2(shown.startsWith(label.chopped(3)), qPrintable(shown));
        else
            QCOMPARE(shown, label);
        if (QTest::currentDataTag() == QLatin1String("self is not reachable"))
            QVERIFY(shown.contains(QStringLiteral("NameError")));
        QCOMPARE(d->udf_code_text_edit->textCursor().selectedText(), selected);
    }

    void highlight_error_data()
    {
        QTest::addColumn<QString>("details");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        // "l1\nl2\nl3\nl4": lines at 0-2, 3-5, 6-8, 9-11; the cursor starts at 1.
        QTest::newRow("middle line") << "Oops (line 2)" << 3 << 5;
        QTest::newRow("last line") << "(line 4)" << 9 << 11;
        QTest::newRow("beyond the text") << "line 9)" << 0 << 11;
        QTest::newRow("line 0") << "line 0)" << 0 << 11;
        // Without a usable number the cursor stays where it was, at 1. This also holds when
        // something other than digits stands before the parenthesis, or when there is none.
        QTest::newRow("no line") << "no number here" << 1 << 1;
        QTest::newRow("not a number") << "line 2, col 3)" << 1 << 1;
        QTest::newRow("no closing parenthesis") << "line 3" << 1 << 1;
    }

    void highlight_error()
    {
        QFETCH(QString, details);
        QFETCH(int, start);
        QFETCH(int, end);
        auto d = make();
        const QString code = "l1\nl2\nl3\nl4";
        d->udf_code_text_edit->set_value(code);
        QTextCursor c = d->udf_code_text_edit->textCursor();
        // Neither 0 nor the end, so an untouched cursor can be told from one that was moved to the
        // start of the text.
        c.setPosition(1);
        d->udf_code_text_edit->setTextCursor(c);
        d->_highlight_error(code, details);
        // The message is shown in every case, whether or not a line could be selected.
        QCOMPARE(d->ui.udfTestResultLabel->text(), details);
        QCOMPARE(selection(d->udf_code_text_edit), std::make_pair(start, end));
    }

    void refused_source_runs_nothing()
    {
        QTemporaryDir tmp;
        const QString marker = tmp.filePath("touched");
        // The first statement would create the file as soon as the source is executed, and the
        // function's name makes the source one that must be refused.
        const QString source = "open(r'" + marker + "', 'w').write('x')\ndef helper():\n    return 1\n";
        auto d = make();
        d->ui.addUDFPushButton->click();
        d->udf_code_text_edit->set_value(source);
        d->ui.runUDFPushButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!d->m_udf_task, velmora_test::wait_ms());
        QVERIFY(d->ui.udfTestResultLabel->text().startsWith(QStringLiteral("Error: ")));
        // Registering goes through the same check as running, so both buttons are tried on the
        // same source.
        d->ui.registerUDFPushButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!d->m_udf_task, velmora_test::wait_ms());
        QVERIFY(d->ui.udfTestResultLabel->text().startsWith(QStringLiteral("Error: ")));
        // The file is looked for after both attempts. Its absence shows that the name is checked
        // before any of the source is executed.
        QVERIFY(!QFile::exists(marker));
    }

    void register_udf()
    {
        auto d = make();
        ModalBoxDriver driver;
        // Saving is done in a task as well, and the message box appears before the slot is empty,
        // so one wait covers both.
        const auto registered = [&] {
            d->ui.registerUDFPushButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(!d->m_udf_task, velmora_test::wait_ms());
        };
        // New: saved, listed, back to the catalogue with edit and delete hidden.
        d->ui.addUDFPushButton->click();
        registered();
        QCOMPARE(driver.last().title, QStringLiteral("UDF Saved"));
        QCOMPARE(driver.last().text, QStringLiteral("UDF_MY_SINE() has been saved."));
        QCOMPARE(DataPrepC::get_udf_code("udf_my_sine"), FormulaDialog::UDF_TEMPLATE);
        QCOMPARE(child_names(d->cat_udf_tree_item), QStringList{"UDF_MY_SINE"});
        QVERIFY(d->ui.udfGroupBox->isHidden() && !d->ui.functionsTreeWidget->isHidden() && !d->ui.okPushButton->isHidden());
        QVERIFY(d->ui.editUDFPushButton->isHidden() && d->ui.deleteUDFPushButton->isHidden());

        // A new function under a stored name asks, No preselected; No keeps the store and the editor.
        const QString v2 = QString(FormulaDialog::UDF_TEMPLATE).replace("math.sin(", "math.cos(");
        d->ui.addUDFPushButton->click();
        d->udf_code_text_edit->set_value(v2);
        driver.push(ModalAction::press(QMessageBox::No));
        registered();
        QCOMPARE(driver.last().title, QStringLiteral("Overwrite UDF?"));
        QCOMPARE(driver.last().text, QStringLiteral("UDF_MY_SINE already exists.\nWould you like to overwrite?"));
        // The preselected button is the one that loses nothing, so a hasty Enter keeps the stored
        // function.
        QCOMPARE(driver.last().default_button, QMessageBox::No);
        QCOMPARE(DataPrepC::get_udf_code("udf_my_sine"), FormulaDialog::UDF_TEMPLATE);
        QVERIFY(!d->ui.udfGroupBox->isHidden());
        // The editor still holds the new source after No, so saving can be repeated without typing
        // it again.
        driver.push(ModalAction::press(QMessageBox::Yes));
        registered();
        QCOMPARE(DataPrepC::get_udf_code("udf_my_sine"), v2);

        // Editing under its own name asks nothing; taking another stored name asks.
        store("udf_other", "def udf_other(x):\n    return x\n");
        // The function was stored behind the dialog's back, so the catalogue has to be filled
        // again to know it.
        d->_populate_function_tree();
        pick(*d, d->cat_udf_tree_item->child(0));
        QCOMPARE(d->current_vmr_function->name, QStringLiteral("UDF_MY_SINE"));
        d->ui.editUDFPushButton->click();
        QVERIFY(d->edit_udf_mode);
        QCOMPARE(d->udf_code_text_edit->value(), v2);
        d->udf_code_text_edit->set_value(FormulaDialog::UDF_TEMPLATE);
        // A question would add a second box. Comparing the count shows that nothing but the
        // confirmation of saving appeared.
        const int before = driver.count();
        registered();
        QCOMPARE(driver.count(), before + 1);
        QCOMPARE(driver.last().title, QStringLiteral("UDF Saved"));
        pick(*d, d->cat_udf_tree_item->child(0));
        d->ui.editUDFPushButton->click();
        // The function being edited is udf_my_sine, so a source named udf_other would overwrite a
        // different one, and that is asked about even in edit mode.
        d->udf_code_text_edit->set_value("def udf_other(x):\n    return x * 3\n");
        driver.push(ModalAction::press(QMessageBox::No));
        registered();
        QCOMPARE(driver.last().title, QStringLiteral("Overwrite UDF?"));
        QCOMPARE(DataPrepC::get_udf_code("udf_other"), QStringLiteral("def udf_other(x):\n    return x\n"));

        // An upper-case letter in the name: refused with the lower-case example, nothing saved.
        d->udf_code_text_edit->set_value("def udf_Bad(x):\n    return x\n");
        registered();
        QCOMPARE(d->ui.udfTestResultLabel->text(), QStringLiteral("UDF name must bu all small letters. E.g. udf_bad"));
        // An unknown name gives an empty source, so an empty text here means that nothing was
        // saved under the lower-case name either.
        QCOMPARE(DataPrepC::get_udf_code("udf_bad"), QString());
    }

    void delete_udf()
    {
        store("udf_a", "def udf_a(x):\n    return x\n");
        store("udf_b", "def udf_b(x):\n    return x\n");
        auto d = make();
        ModalBoxDriver driver;
        // The rows follow the order of the names, so the first child is udf_a.
        pick(*d, d->cat_udf_tree_item->child(0));
        driver.push(ModalAction::press(QMessageBox::No));
        d->ui.deleteUDFPushButton->click();
        QCOMPARE(driver.last().title, QStringLiteral("Confirm deleting UDF"));
        QCOMPARE(driver.last().text,
                 QStringLiteral("Are you sure that you want to delete the below User Defined Function?\nUDF_A."));
        QVERIFY(!DataPrepC::get_udf_code("udf_a").isEmpty());

        driver.push(ModalAction::press(QMessageBox::Yes));
        // The row is still selected after the No, so the button works again without a new choice.
        d->ui.deleteUDFPushButton->click();
        // Two boxes were shown, the question and then the result; last() is the second.
        QCOMPARE(driver.last().text, QStringLiteral("UDF UDF_A() has been deleted"));
        QCOMPARE(DataPrepC::get_udf_code("udf_a"), QString());
        QCOMPARE(child_names(d->cat_udf_tree_item), QStringList{"UDF_B"});
        // With its record gone the function may not stay chosen, or the builder could add calls to
        // something that no longer exists.
        QVERIFY(!d->current_vmr_function);
        QVERIFY(d->ui.functionsTreeWidget->selectedItems().isEmpty());
        QVERIFY(d->ui.deleteUDFPushButton->isHidden() && d->ui.editUDFPushButton->isHidden() &&
                d->ui.addFunctionGroupBox->isHidden());

        // Gone from the store behind the dialog's back: an error box.
        pick(*d, d->cat_udf_tree_item->child(0));
        QVERIFY(!d->ui.deleteUDFPushButton->isHidden());
        // The store keeps one file per function. Removing it directly leaves the catalogue's
        // record in place, so the dialog finds out when it tries to delete.
        QVERIFY(QFile::remove(QDir(velmoracore::CoreDef::CONFIG_DIR()).filePath("udf/udf_b.py")));
        driver.push(ModalAction::press(QMessageBox::Yes));
        d->ui.deleteUDFPushButton->click();
        QCOMPARE(driver.last().title, QStringLiteral("Error"));
        QVERIFY(driver.last().text.startsWith(QStringLiteral("Could not delete UDF UDF_B().")));
    }

    void help_address()
    {
        // Takes the addresses the dialog wants opened, so no browser starts during the test.
        test::UrlRecorder browser;
        auto d = make();
        VMRFunction f = fn("MATH", "F");
        f.help_url = "https://docs.example/formulas/f";
        use(*d, f);
        QTest::mouseDClick(d->ui.functionDescriptionLabel, Qt::LeftButton);
        QCOMPARE(browser.opened, QStringList{"https://docs.example/formulas/f"});
        f.help_url.clear();
        // The dialog works on its own copy of the record, so the changed one has to be handed over
        // again.
        use(*d, f);
        QTest::mouseDClick(d->ui.functionDescriptionLabel, Qt::LeftButton);
        // Still the one address from before: a function without a help address opens nothing.
        QCOMPARE(browser.opened.size(), 1);
    }

    // A click on a row the catalogue shows only in part picks that row and leaves the list
    // where it was, so the next click lands where the pointer is; keys still bring the
    // current row into view.
    void a_click_on_a_partly_shown_row_keeps_the_list_still()
    {
        auto d = make();
        d->resize(900, 600);
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QTreeWidget *tree = d->ui.functionsTreeWidget;
        // All categories are opened to give the tree more rows than fit, since a row cut off at
        // the bottom is needed.
        tree->expandAll();
        QApplication::processEvents();
        QWidget *viewport = tree->viewport();
        // The first row cut by the viewport's bottom edge.
        QTreeWidgetItem *cut = nullptr;
        for (QTreeWidgetItemIterator it(tree); *it && !cut; ++it) {
            const QRect r = tree->visualItemRect(*it);
            // bottom() is the last pixel line of a row, and the last visible one is the height
            // less 1, so a bottom at or past the height means a cut row. Category rows are left
            // out through parent(), as the click should choose a function.
            if (r.top() < viewport->height() && r.bottom() >= viewport->height() && (*it)->parent())
                cut = *it;
        }
        if (!cut) {
            // Scroll by a part of a row so that one is cut.
            tree->verticalScrollBar()->setValue(tree->verticalScrollBar()->value() + 1);
            for (QTreeWidgetItemIterator it(tree); *it && !cut; ++it) {
                const QRect r = tree->visualItemRect(*it);
                if (r.top() < viewport->height() && r.bottom() >= viewport->height() && (*it)->parent())
                    cut = *it;
            }
        }
        QVERIFY(cut);
        const int before = tree->verticalScrollBar()->value();
        const QRect r = tree->visualItemRect(cut);
        // Half way between the row's top and the edge of the viewport, so the pointer is on the
        // visible part. With a height of 200 and a top of 190 that is 195.
        const QPoint at(r.left() + 20, (r.top() + viewport->height()) / 2);
        // A hand's click: the pointer moves a pixel while the button is down.
        QTest::mousePress(viewport, Qt::LeftButton, {}, at);
        QTest::mouseMove(viewport, at + QPoint(0, 1));
        // The button is held for a moment, long enough for a delayed scroll of the view to show
        // itself before the release.
        QTest::qWait(300);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at + QPoint(0, 1));
        QApplication::processEvents();
        QCOMPARE(tree->currentItem(), cut);
        // An item view usually scrolls a clicked row fully into view. Here the scroll bar must not
        // have moved at all.
        QCOMPARE(tree->verticalScrollBar()->value(), before);
        // Down moves to the next row and shows it whole.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTRY_VERIFY(tree->verticalScrollBar()->value() > before);
        // Moving by key still scrolls, and far enough that the new row lies completely inside the
        // viewport.
        QVERIFY(viewport->rect().contains(tree->visualItemRect(tree->currentItem())));
    }

    void cancel_and_ignore()
    {
        auto d = make();
        d->ui.addUDFPushButton->click();
        // Leaving the editor without saving brings back the catalogue and OK. The source in the
        // editor is still the template, as nothing was typed.
        d->ui.ignoreUDFPushButton->click();
        QVERIFY(d->ui.udfGroupBox->isHidden() && !d->ui.okPushButton->isHidden());
        QCOMPARE(d->udf_code_text_edit->value(), FormulaDialog::UDF_TEMPLATE);
        d->ui.cancelPushButton->click();
        QCOMPARE(d->result(), int(QDialog::Rejected));
    }
};

} // namespace velmora

// Creates the application object the widgets need and hands the command line to Qt Test, which
// run_on_own_display() depends on to run a single row. The include below it brings in the
// generated code for the class, which is needed because the class is declared in a source file and
// not in a header.
QTEST_MAIN(velmora::TstFormulaDialog)
#include "tst_formula_dialog.moc"
