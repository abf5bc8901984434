// The spreadsheet round-trip dialog on its form: the starting sample, the sampling choices and
// the one-sheet limit, the export's row count and save dialog, and the import's choices.
#include "worksheet/prep_prompts/xl_prep_dialog.h"

#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"
#include "support/modal_box_driver.h"

#include <QDir>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::CoreDef;

namespace {

// The sample size at which the dialog stops preselecting the whole worksheet: this many rows still
// start on Save All, one more starts on Top.
constexpr qint64 DEFAULT = AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT;
// The number is spelled out here, so a change of the limit constant shows up as a failing
// comparison. The opening "An error occurred:" and its two line breaks take 20 characters, which
// sheet_limit() cuts off to get the dialog's own constant.
const QString LIMIT_MSG = QStringLiteral("An error occurred:\n\nExcel doesn't support more than 1048575 rows in a single "
                                         "sheet. \n\nPlease select a sampling technique and number of rows to export");

struct ChooserCall {
    QString caption, start, filter;
};

// Answers the file dialogs with answer and records how they were asked.
struct Choosers {
    // One list serves both the save and the open dialog, in the order they were asked; the caption
    // tells them apart.
    QList<ChooserCall> calls;
    // Left empty, it stands for a file dialog that was cancelled.
    QString answer;
    Choosers()
    {
        // The function captures this, so the object must stay in place, uncopied, for as long as
        // the hooks are installed.
        const auto chooser = [this](QWidget *, const QString &caption, const QString &start, const QString &filter) {
            calls << ChooserCall{caption, start, filter};
            return answer;
        };
        // The hooks are static members shared by all instances of the dialog, so one Choosers at a
        // time can be in charge.
        XLPrepDialog::save_file_chooser = chooser;
        XLPrepDialog::open_file_chooser = chooser;
    }
    // The static hooks would outlive this object and keep a dangling pointer to it, so both are
    // emptied again before the next test.
    ~Choosers()
    {
        XLPrepDialog::save_file_chooser = {};
        XLPrepDialog::open_file_chooser = {};
    }
};

// Returns the entries in display order, so a comparison also pins their order.
QStringList items_of(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

} // namespace

// Each test builds the dialog on the stack and drives its form widgets directly. Message boxes go
// to a ModalBoxDriver and file dialogs to Choosers, which are created before the click that would
// open them, as a real modal window would block the test.
class TestXLPrepDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Registers the icon resources explicitly, because the linker may leave out their registration
    // when they sit in a static library.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void construction_data()
    {
        // Here rows is the size of the worksheet and the other columns are the state expected
        // right after construction, before anything is clicked.
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("technique");
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("small") << qint64(3) << "Save All" << "ALL" << "3" << false;
        // The bound is inclusive: exactly the default sample still means Save All, with the field
        // showing the row count and locked.
        QTest::newRow("at the default sample") << DEFAULT << "Save All" << "ALL" << QString::number(DEFAULT) << false;
        QTest::newRow("one more") << DEFAULT + 1 << "Top" << "TOP" << QString::number(DEFAULT) << true;
        // An oversized worksheet starts on Top with the default sample, so the constructor never
        // runs into the sheet limit and construction() can expect no message box.
        QTest::newRow("past the sheet limit") << CoreDef::MAX_EXCEL_ROWS + 5 << "Top" << "TOP" << QString::number(DEFAULT) << true;
    }

    void construction()
    {
        QFETCH(qint64, rows);
        QFETCH(QString, choice);
        QFETCH(QString, technique);
        QFETCH(QString, field);
        QFETCH(bool, enabled);
        // Created before the dialog, so that a box opened from the constructor would be counted
        // too.
        ModalBoxDriver boxes;
        QWidget parent;
        XLPrepDialog d(&parent, QStringLiteral("sales"), rows, true);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(d.parentWidget(), &parent);
        QCOMPARE(d.objectName(), QStringLiteral("XLPrepDialog"));
        QCOMPARE(d.windowTitle(), QStringLiteral("Prepare data with Excel or Google Sheets"));
        // Equal cache keys mean that both icons share the same data, which spares a comparison of
        // pixels.
        QCOMPARE(d.windowIcon().cacheKey(), VMRDialog::icons().xl_prep_icon().cacheKey());
        QCOMPARE(items_of(d.ui.samplingTechniqueComboBox), QStringList({"Save All", "Top", "Random", "Bottom"}));
        QCOMPARE(d.ui.samplingTechniqueComboBox->currentText(), choice);
        QCOMPARE(d.sampling_technique, technique);
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), field);
        QCOMPARE(d.ui.numberofRowsLineEdit->isEnabled(), enabled);
        // Both stay empty until an export or import goes through, so an opener can tell from them
        // that nothing was chosen.
        QVERIFY(d.operation.isEmpty() && d.file_name.isEmpty());
        QCOMPARE(d.row_count, rows);
        QCOMPARE(d.tab_name, QStringLiteral("sales"));
        QVERIFY(d.has_webs_client);
        // The field is capped at the width of the row count plus two spare digits: for 3 rows that
        // is the width of "300".
        QCOMPARE(d.ui.numberofRowsLineEdit->maximumWidth(),
                 QFontMetrics(d.ui.numberofRowsLineEdit->font()).horizontalAdvance(QString::number(rows) + "00"));
        const QString padding = "padding-left: 10px; padding-right: 10px; padding-top: 5px; padding-bottom:5px;";
        QCOMPARE(d.ui.exportPushButton->styleSheet(), padding);
        QCOMPARE(d.ui.importPushButton->styleSheet(), padding);
        // An untouched copy of the form supplies the base fonts, so the test doesn't depend on the
        // platform's default size. The headings are expected one point larger than there and of
        // medium weight.
        QDialog plain;
        Ui_SpreadsheetRoundtripForm base;
        base.setupUi(&plain);
        for (QLabel *heading : {d.ui.label_10, d.ui.label_5, d.ui.label_9}) {
            QCOMPARE(heading->font().pointSize(), base.label_10->font().pointSize() + 1);
            QCOMPARE(heading->font().weight(), QFont::Medium);
        }
        // A label that is no heading must keep the weight the form gave it.
        QCOMPARE(d.ui.label_11->font().weight(), base.label_11->font().weight());
    }

    void sampling_moves()
    {
        XLPrepDialog d(nullptr, QStringLiteral("sales"), 40, true);
        QComboBox *choice = d.ui.samplingTechniqueComboBox;
        // Leaving Save All unlocks the field but keeps its number, here the 40 rows of the
        // worksheet.
        choice->setCurrentText(QStringLiteral("Bottom"));
        QCOMPARE(d.sampling_technique, QStringLiteral("BOTTOM"));
        QVERIFY(d.ui.numberofRowsLineEdit->isEnabled());
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), QStringLiteral("40"));
        // A typed number survives a move between Top, Random and Bottom. Going back to Save All
        // overwrites 12 with the full 40 and locks the field again.
        d.ui.numberofRowsLineEdit->setText(QStringLiteral("12"));
        choice->setCurrentText(QStringLiteral("Random"));
        QCOMPARE(d.sampling_technique, QStringLiteral("RANDOM"));
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), QStringLiteral("12"));
        choice->setCurrentText(QStringLiteral("Save All"));
        QCOMPARE(d.sampling_technique, QStringLiteral("ALL"));
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), QStringLiteral("40"));
        QVERIFY(!d.ui.numberofRowsLineEdit->isEnabled());

        // A choice outside the four is the caller's error; nothing moves.
        choice->blockSignals(true);
        // With signals blocked, adding and choosing the entry doesn't run the handler. The direct
        // call below then lets the exception arrive in this function instead of passing through
        // Qt's signal delivery, which doesn't support exceptions.
        choice->addItem(QStringLiteral("Middle"));
        choice->setCurrentText(QStringLiteral("Middle"));
        choice->blockSignals(false);
        try {
            d._on_sampling_technique_text_changed();
            QFAIL("no error");
        } catch (const velmoracore::SystemError &e) {
            // The message carries the upper-case form of the entry's text, so "Middle" is reported
            // as MIDDLE.
            QCOMPARE(e.message(), QStringLiteral("Unknown sampling technique MIDDLE"));
        }
        // The technique from before the failed call is kept, so the error must be raised before
        // any state is written.
        QCOMPARE(d.sampling_technique, QStringLiteral("ALL"));
        QVERIFY(!d.ui.numberofRowsLineEdit->isEnabled());
    }

    void sheet_limit_data()
    {
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<bool>("refused");
        QTest::newRow("one below the limit") << CoreDef::MAX_EXCEL_ROWS - 1 << false;
        // Saving the whole sheet is refused from the limit itself, 1048575 rows. A row count typed
        // for a sample is still accepted at that number, as export_rows_data() shows.
        QTest::newRow("at the limit") << CoreDef::MAX_EXCEL_ROWS << true;
    }

    // Worksheets of this size start on a sampled choice, so selecting Save All is a real change
    // and runs the handler that checks the limit.
    void sheet_limit()
    {
        QFETCH(qint64, rows);
        QFETCH(bool, refused);
        ModalBoxDriver boxes;
        XLPrepDialog d(nullptr, QStringLiteral("sales"), rows, true);
        d.ui.samplingTechniqueComboBox->setCurrentText(QStringLiteral("Save All"));
        if (!refused) {
            QCOMPARE(boxes.count(), 0);
            QCOMPARE(d.sampling_technique, QStringLiteral("ALL"));
            QCOMPARE(d.ui.numberofRowsLineEdit->text(), QString::number(rows));
            QVERIFY(!d.ui.numberofRowsLineEdit->isEnabled());
            return;
        }
        // The refusal moves the choice to Random from within the handler, which runs the handler
        // again. A count of one shows that this second pass opens no further box.
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, LIMIT_MSG);
        QCOMPARE(d.ui.samplingTechniqueComboBox->currentText(), QStringLiteral("Random"));
        QCOMPARE(d.sampling_technique, QStringLiteral("RANDOM"));
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), QString::number(DEFAULT));
        QVERIFY(d.ui.numberofRowsLineEdit->isEnabled());
        // Dropping the 20 characters of the introduction leaves exactly the class constant.
        QCOMPARE(XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR, LIMIT_MSG.mid(20));
    }

    void export_rows_data()
    {
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");   // the refusal; empty when the save dialog opens
        QTest::addColumn<QString>("field");     // the field afterwards
        QTest::addColumn<QString>("technique"); // sampling_technique afterwards
        const QString number = QStringLiteral("Please enter a number for rows.");
        // Ten rows past the limit leave room for a number that is over the sheet limit and yet
        // smaller than the worksheet.
        const qint64 big = CoreDef::MAX_EXCEL_ROWS + 10;
        QTest::newRow("empty") << qint64(50) << "" << number << "" << "TOP";
        // The whole text has to be a number; 12 is not picked out of "12a".
        QTest::newRow("letters after the number") << qint64(50) << "12a" << number << "12a" << "TOP";
        // Blanks and a plus sign are accepted, and the field keeps the text as it was typed.
        QTest::newRow("blanks around") << qint64(50) << " 7 " << "" << " 7 " << "TOP";
        QTest::newRow("sign") << qint64(50) << "+5" << "" << "+5" << "TOP";
        // Zero and negative numbers get the same message as text that is no number.
        QTest::newRow("zero") << qint64(50) << "0" << number << "0" << "TOP";
        QTest::newRow("negative") << qint64(50) << "-3" << number << "-3" << "TOP";
        // Asking for 80 of 50 rows means all of them: the choice moves to Save All, the field to
        // 50, and the export carries on.
        QTest::newRow("more than the worksheet") << qint64(50) << "80" << "" << "50" << "ALL";
        QTest::newRow("at the sheet limit") << big << QString::number(CoreDef::MAX_EXCEL_ROWS) << ""
                                            << QString::number(CoreDef::MAX_EXCEL_ROWS) << "TOP";
        // The limit plus one is less than this worksheet holds, so the typed number itself is
        // refused. The dialog falls back to Random with the default sample.
        QTest::newRow("past the sheet limit") << big << QString::number(CoreDef::MAX_EXCEL_ROWS + 1) << LIMIT_MSG
                                              << QString::number(DEFAULT) << "RANDOM";
        // The whole sheet is refused by the sampling choice itself, with one message.
        QTest::newRow("more than a worksheet past the limit") << big << QString::number(big + 1) << LIMIT_MSG
                                                              << QString::number(DEFAULT) << "RANDOM";
    }

    void export_rows()
    {
        QFETCH(qint64, rows);
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(QString, field);
        QFETCH(QString, technique);
        ModalBoxDriver boxes;
        // Declared before the dialog, so it is destroyed after it and the hooks stay valid for the
        // dialog's whole life.
        Choosers choosers;
        choosers.answer = QStringLiteral("/data/out/sales.xlsx");
        // The folder is global state that other tests change as well, so it is set here before the
        // dialog reads it.
        runtime_snapshot_glbl().last_used_folder = QStringLiteral("/data");
        XLPrepDialog d(nullptr, QStringLiteral("sales"), rows, true);
        // Chosen explicitly so that the field is unlocked and every row starts from the same
        // technique, whatever its row count.
        d.ui.samplingTechniqueComboBox->setCurrentText(QStringLiteral("Top"));
        d.ui.numberofRowsLineEdit->setText(typed);
        d.ui.exportPushButton->click();
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), field);
        QCOMPARE(d.sampling_technique, technique);
        // A refusal comes before the file dialog: no chooser call, nothing recorded, and the
        // dialog not accepted.
        if (!message.isEmpty()) {
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, message);
            QVERIFY(choosers.calls.isEmpty());
            QVERIFY(d.operation.isEmpty() && d.file_name.isEmpty());
            // Zero is QDialog::Rejected and also the value of a dialog that hasn't been finished.
            QCOMPARE(d.result(), 0);
            return;
        }
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(choosers.calls.size(), 1);
        QCOMPARE(choosers.calls.first().caption, QStringLiteral("Excel for Data Prep"));
        // The suggested path is made of the last used folder, the tab name and the .xlsx ending,
        // with the separators of the platform.
        QCOMPARE(choosers.calls.first().start, QDir::toNativeSeparators(QStringLiteral("/data/sales.xlsx")));
        QCOMPARE(choosers.calls.first().filter, QStringLiteral("Excel (*.xlsx)"));
        QCOMPARE(d.operation, QStringLiteral("export"));
        QCOMPARE(d.file_name, QStringLiteral("/data/out/sales.xlsx"));
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    // A cancelled file dialog leaves the form open and unchanged, so a second press can still
    // export. The dialog is told that there is no worker, which doesn't stand in the way of an
    // export.
    void export_cancelled_then_again()
    {
        Choosers choosers;
        XLPrepDialog d(nullptr, QStringLiteral("sales"), 5, false);
        d.ui.exportPushButton->click();
        QCOMPARE(choosers.calls.size(), 1);
        QVERIFY(d.operation.isEmpty() && d.file_name.isEmpty());
        QCOMPARE(d.result(), 0);
        choosers.answer = QStringLiteral("/tmp/x.xlsx");
        d.ui.exportPushButton->click();
        QCOMPARE(d.operation, QStringLiteral("export"));
        QCOMPARE(d.file_name, QStringLiteral("/tmp/x.xlsx"));
        QCOMPARE(d.sampling_technique, QStringLiteral("ALL"));
        QCOMPARE(d.ui.numberofRowsLineEdit->text(), QStringLiteral("5"));
    }

    void import_without_a_worker()
    {
        Choosers choosers;
        // The answers are used up in order: the first press of Import gets No, the second gets
        // Yes.
        ModalBoxDriver boxes({ModalAction::press(QMessageBox::No), ModalAction::press(QMessageBox::Yes)});
        XLPrepDialog d(nullptr, QStringLiteral("sales"), 5, false);
        d.ui.importPushButton->click();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker required"));
        QCOMPARE(boxes.last().text, QStringLiteral("This operation requires a Cloud Worker.\n\nWould you like to upload "
                                                   "your data to a Cloud Worker?"));
        QCOMPARE(boxes.last().buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        QVERIFY(!boxes.last().icon_pixmap.isNull());
        // No leaves the dialog as it was, ready for another press.
        QVERIFY(d.operation.isEmpty() && d.file_name.isEmpty());
        QCOMPARE(d.result(), 0);
        d.ui.importPushButton->click();
        // Yes ends the dialog with an operation of its own and no file name, so the opener must
        // not expect a path with every accepted result.
        QCOMPARE(d.operation, QStringLiteral("move_to_cloud"));
        QVERIFY(d.file_name.isEmpty());
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QVERIFY(choosers.calls.isEmpty());
    }

    void import_with_a_worker_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::newRow("workbook") << "/data/sales.xlsx";
        // Both file kinds give the same operation, "import"; the opener has to tell them apart by
        // the file name.
        QTest::newRow("changes file") << "/data/more/sales.dp";
        QTest::newRow("cancelled") << "";
    }

    void import_with_a_worker()
    {
        QFETCH(QString, chosen);
        ModalBoxDriver boxes;
        Choosers choosers;
        choosers.answer = chosen;
        runtime_snapshot_glbl().last_used_folder = QStringLiteral("/start");
        XLPrepDialog d(nullptr, QStringLiteral("sales"), 5, true);
        d.ui.importPushButton->click();
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(choosers.calls.size(), 1);
        QCOMPARE(choosers.calls.first().caption, QStringLiteral("Open Excel or Velmora AI Data Prep File"));
        // An import starts in the bare folder, whereas an export adds a suggested file name.
        QCOMPARE(choosers.calls.first().start, QStringLiteral("/start"));
        QCOMPARE(choosers.calls.first().filter, QStringLiteral("Excel or Velmora AI Data Prep files (*.xlsx *.dp)"));
        if (chosen.isEmpty()) {
            QVERIFY(d.operation.isEmpty() && d.file_name.isEmpty());
            // A cancelled choice must not move the remembered folder.
            QCOMPARE(runtime_snapshot_glbl().last_used_folder, QStringLiteral("/start"));
            QCOMPARE(d.result(), 0);
            return;
        }
        QCOMPARE(d.operation, QStringLiteral("import"));
        QCOMPARE(d.file_name, chosen);
        // The folder is the part before the last slash: "/data/more/sales.dp" leaves "/data/more".
        QCOMPARE(runtime_snapshot_glbl().last_used_folder, chosen.left(chosen.lastIndexOf(u'/')));
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(TestXLPrepDialog)
#include "tst_xl_prep_dialog.moc"
