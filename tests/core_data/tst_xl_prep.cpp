// The spreadsheet round trip's changes: the command text and the import of an edited workbook.
#include "core/data/data_prep_c.h"
#include "core/data/io/xlsx.h"
#include "core/data/worksheet_manager.h"
#include "core/data/xl_prep.h"
#include "support/frame_compare.h"
#include "support/test_waits.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmoracore;

namespace {

// The LL suffixes make the products 64-bit. A day is 8.64e13 ns, far beyond a 32-bit integer, and
// NS_2024 is about 1.7e18, which still fits the signed 64-bit limit of about 9.2e18.
constexpr std::int64_t NS_DAY = 86400LL * 1000000000LL;
constexpr std::int64_t NS_2024 = 1704067200LL * 1000000000LL; // 2024-01-01

// Values are chosen for the edits made on them: "Paris" stands in rows 0, 2 and 4, "Nice" only in
// row 3, 2.25 only in row 1, and "note" holds digits as texts. Changing the rows alters the cell
// addresses and old values that the expected messages spell out.
DataFrame sample_frame6()
{
    return DataFrame::from_columns(
        {"id", "city", "price", "flag", "when", "note"},
        {Column::from_int64({1, 2, 3, 4, 5, 6}),
         Column::from_strings({"Paris", "Lyon", "Paris", "Nice", "Paris", "Lyon"}),
         Column::from_double({1.5, 2.25, 3.0, 1.5, 10.125, 7.0}),
         Column::from_bool({true, false, true, false, true, false}),
         Column::from_datetime({NS_2024, NS_2024 + NS_DAY, NS_2024 + 2 * NS_DAY, NS_2024 + 3 * NS_DAY,
                                NS_2024 + 4 * NS_DAY, NS_2024 + 5 * NS_DAY}),
         Column::from_strings({"10", "20", "30", "40", "50", "60"})});
}

// Sets the current and the original frame to the same data, so each test starts from a worksheet
// without edits. The caller owns the manager and may change ws.df afterwards, as the "changed"
// case does.
std::unique_ptr<WorksheetManager> manager_over(const DataFrame &df)
{
    auto wsm = std::make_unique<WorksheetManager>();
    wsm->ws.df = df;
    wsm->ws.original_df = df;
    wsm->ws.ws_uuid = QStringLiteral("ws-1");
    return wsm;
}

// What a person does in the spreadsheet: the first sheet changed, the rest of the workbook kept.
void edit_workbook(const QString &path, const std::function<void(DataFrame &)> &edit)
{
    // Everything is read before the write at the end, because write_xlsx replaces the file at the
    // same path.
    DataFrame sheet = read_xlsx(path, QStringLiteral("Sheet1"));
    edit(sheet);
    const DataFrame meta = read_xlsx(path, xl_prep::META_SHEET);
    QList<XlsxSheet> more{{xl_prep::META_SHEET, &meta, true}};
    // Declared outside the try block because the sheet list keeps a pointer to it, which must stay
    // valid until write_xlsx has run.
    DataFrame rows;
    try {
        rows = read_xlsx(path, xl_prep::ROWS_SHEET);
        // Reached only if the read succeeded. A workbook without the rows sheet raises ValueError,
        // and the list then holds the meta sheet alone.
        more.append({xl_prep::ROWS_SHEET, &rows, true});
    } catch (const ValueError &) {
    }
    write_xlsx(sheet, path, more);
}

// Builds a new column with the type and time zone of c and puts v at the zero-based data row. With
// the header in sheet row 1, row 1 here is sheet row 3. A row outside the column gives back the
// same values.
Column with_cell(const Column &c, std::int64_t row, const Scalar &v)
{
    std::vector<Scalar> cells;
    for (std::int64_t r = 0; r < c.size(); ++r)
        cells.push_back(r == row ? v : c.scalar(r));
    return Column::from_scalars(c.dtype(), cells, c.tz());
}

// Each step runs on the result of the one before, so order counts: a REPLACE that names "town"
// works only after the RENAME that creates it. The frame passed in is left as it is.
DataFrame replay(const DataFrame &df, const StepList &steps)
{
    DataFrame out = df;
    for (const Step &s : steps)
        out = DataPrepC::run_step(out, s);
    return out;
}

} // namespace

// Two halves of one path are tested: command text parsed into steps, and an exported workbook,
// edited and imported, turned back into such command text. The round trip test joins them by
// parsing the import's own output and replaying it. Edits are made either through the project's
// own reader and writer or through openpyxl, which saves the file in its own way.
class TestXlPrep : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commands_data();
    void commands();
    void commands_keep_going_after_bad_lines();
    void round_trip_replays_the_edits();
    void many_cell_edits_are_counted();
    void random_sample_compares_its_own_rows();
    void unchanged_workbook_gives_no_changes();
    void edits_by_a_spreadsheet_program_data();
    void edits_by_a_spreadsheet_program();
    void refused_workbooks_data();
    void refused_workbooks();

private:
    // Shared by all tests and data rows and deleted with the test object. Tests use file names of
    // their own, and those run once per data row remove the workbook left by the row before.
    QTemporaryDir m_dir;
};

// Each row gives a command text, the steps expected from it as JSON, and the exact error report. A
// faulty line must give an error and no step.
void TestXlPrep::commands_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("steps_json");
    QTest::addColumn<QString>("report");
    QTest::newRow("empty") << "" << "[]" << "";
    QTest::newRow("comments and blanks") << "# detected\n\n   \n" << "[]" << "";
    QTest::newRow("rename") << R"(RENAME "a b" "c\"d")"
                            << R"([{"run_on_node":false,"step_params":{"FROM_COLUMN_NAME":"a b","TO_COLUMN_NAME":"c\"d"},"step_type":"RENAME_COLUMN"}])"
                            << "";
    QTest::newRow("delete, lower-case word") << R"(delete "a" "b")"
                                             << R"([{"run_on_node":false,"step_params":{"COLUMN_LIST":["a","b"]},"step_type":"DELETE_COLUMNS"}])"
                                             << "";
    QTest::newRow("convert") << R"(CONVERT "n" "Integer")"
                             << R"([{"run_on_node":false,"step_params":{"COLUMN_NAME":"n","COLUMN_TYPE":"Integer"},"step_type":"CHANGE_COLUMN_TYPE"}])"
                             << "";
    QTest::newRow("replace values of each kind")
        << "REPLACE \"c\" null 1.5\nREPLACE \"c\" 7 true\nREPLACE \"c\" \"\\u00e9t\\u00e9\" false"
        << R"([{"run_on_node":false,"step_params":{"COLUMN_NAME":"c","NEW_VALUE":1.5,"OLD_VALUE":null},"step_type":"UPDATE_VALUES"},)"
           R"({"run_on_node":false,"step_params":{"COLUMN_NAME":"c","NEW_VALUE":true,"OLD_VALUE":7},"step_type":"UPDATE_VALUES"},)"
           R"({"run_on_node":false,"step_params":{"COLUMN_NAME":"c","NEW_VALUE":false,"OLD_VALUE":"été"},"step_type":"UPDATE_VALUES"}])"
        << "";
    QTest::newRow("unknown command") << "SHUFFLE \"a\"" << "[]"
                                     << "Line 1: unknown command 'SHUFFLE'; the commands are RENAME, DELETE, CONVERT and REPLACE";
    QTest::newRow("bare word argument") << "\n\nRENAME a \"b\"" << "[]"
                                        << "Line 3: 'a' at column 8 is not a value (texts are written in double quotes)";
    QTest::newRow("unclosed text") << "DELETE \"a" << "[]" << "Line 1: the text beginning at column 8 is not closed";
    QTest::newRow("wrong count") << "RENAME \"a\"" << "[]"
                                 << "Line 1: RENAME takes 2 arguments (the column and its new name), not 1";
    // The number 3 is a well-formed value, so it gets past the reading of arguments and is refused
    // for its kind, unlike the bare word above.
    QTest::newRow("number as a name") << "DELETE 3" << "[]" << "Line 1: the column must be a text in double quotes";
    QTest::newRow("unknown type") << "CONVERT \"a\" \"Float\"" << "[]"
                                  << "Line 1: 'Float' is not a type; the types are Text, Integer, Decimal, Date Time, Boolean";
}

void TestXlPrep::commands()
{
    QFETCH(QString, text);
    QFETCH(QString, steps_json);
    QFETCH(QString, report);
    const auto [steps, errors] = WorksheetManager::process_dp_commands(text);
    QCOMPARE(errors, report);
    const StepList expected = steps_from_json(steps_json.toUtf8());
    // A mismatch ends the test here, which keeps the loop below from indexing past the end of the
    // expected list.
    QCOMPARE(steps.size(), expected.size());
    for (int i = 0; i < steps.size(); ++i)
        QVERIFY2(steps[i] == expected[i], steps_to_json({steps[i]}).constData());
}

void TestXlPrep::commands_keep_going_after_bad_lines()
{
    const auto [steps, errors] =
        WorksheetManager::process_dp_commands("RENAME \"a\" \"b\"\nBOGUS\r\nDELETE \"c\"\nREPLACE \"x\" 1\n");
    QCOMPARE(steps.size(), 2);
    QCOMPARE(steps[0].step_type, StepType::RENAME_COLUMN);
    QCOMPARE(steps[1].step_type, StepType::DELETE_COLUMNS);
    QCOMPARE(errors.split('\n').size(), 2);
    QVERIFY(errors.startsWith("Line 2: unknown command 'BOGUS'"));
    QVERIFY(errors.split('\n')[1].startsWith("Line 4: REPLACE takes 3 arguments"));
}

void TestXlPrep::round_trip_replays_the_edits()
{
    auto wsm = manager_over(sample_frame6());
    const QString path = m_dir.filePath("trip.xlsx");
    // The first four rows go out.
    QVERIFY(wsm->export_to_xl(path, "TOP", 4, true).success);
    // The edits mix those that can become a command with those that cannot, so one import has to
    // sort them. The last argument of the export above matters: the bare export in
    // refused_workbooks gives a file the import turns down.
    edit_workbook(path, [](DataFrame &s) {
        s.rename_column("city", "town");               // renamed
        s.drop_column("when");                         // deleted
        // True and false become 1 and 0, a real change of type, which is expected back as a
        // CONVERT.
        s.set_column("flag", Column::from_int64({1, 0, 1, 0})); // converted
        // No command and no note is expected for this column, since 10 and the text "10" count as
        // the same content.
        s.set_column("note", Column::from_int64({10, 20, 30, 40})); // the same texts, typed as numbers
        // "Paris" becomes "PARIS" everywhere; one price changed alone.
        s.set_column("town", Column::from_strings({"PARIS", "Lyon", "PARIS", "Nice"}));
        // Data row 1 of the third column is cell C3. A lone change like this is reported in words
        // and gives no command.
        s.set_column("price", with_cell(s.column("price"), 1, Scalar::of_float(99.0)));
    });
    const DataFrame before = wsm->ws.df;
    const auto res = wsm->import_from_xl(path);
    QVERIFY2(res.op_result.success, qPrintable(res.op_result.msg.value_or("")));
    // The order is part of the result: the REPLACE uses the new name "town", so it has to follow
    // the RENAME.
    QCOMPARE(res.changes, QStringLiteral("DELETE \"when\"\nRENAME \"city\" \"town\"\nREPLACE \"town\" \"Paris\" \"PARIS\"\n"
                                         "CONVERT \"flag\" \"Integer\"\n"));
    QCOMPARE(res.errors_and_warnings,
             QStringLiteral("Cell C3 of column 'price' was changed from '2.25' to '99.0'; a change of single cells "
                            "cannot be made a step and is left out."));
    // The import only describes the edits. The worksheet changes when the commands are run as
    // steps, not before.
    COMPARE_FRAMES(wsm->ws.df, before);

    const auto [steps, errors] = WorksheetManager::process_dp_commands(res.changes);
    QCOMPARE(errors, QString());
    // Replayed on the whole worksheet, the edits reach the rows that were not exported too.
    DataFrame expected = sample_frame6();
    expected.drop_column("when");
    expected.rename_column("city", "town");
    // Row 4 was not among the four exported rows, yet its "Paris" changes too, because the REPLACE
    // goes by value and not by row. The price stays 2.25 and "note" stays text, as no command came
    // out for them.
    expected.set_column("town", Column::from_strings({"PARIS", "Lyon", "PARIS", "Nice", "PARIS", "Lyon"}));
    expected.set_column("flag", Column::from_int64({1, 0, 1, 0, 1, 0}));
    COMPARE_FRAMES(replay(wsm->ws.df, steps), expected);
}

void TestXlPrep::many_cell_edits_are_counted()
{
    // Rows sorted in the sheet change nearly every cell: the first ones are named, the rest counted.
    std::vector<std::int64_t> ids(150);
    // Distinct values, so none repeats and no change can be read as a replacement throughout.
    // Reversed, row i holds 149 - i, which differs from i in all 150 rows.
    for (int i = 0; i < 150; ++i)
        ids[std::size_t(i)] = i;
    auto wsm = manager_over(DataFrame::from_columns({"id"}, {Column::from_int64(ids)}));
    const QString path = m_dir.filePath("sorted.xlsx");
    QVERIFY(wsm->export_to_xl(path, {}, std::nullopt, true).success);
    edit_workbook(path, [&](DataFrame &s) {
        std::vector<std::int64_t> desc(ids.rbegin(), ids.rend());
        s.set_column("id", Column::from_int64(desc));
    });
    const auto res = wsm->import_from_xl(path);
    QVERIFY(res.op_result.success);
    QCOMPARE(res.changes, QString());
    const QStringList notes = res.errors_and_warnings.split('\n');
    // 100 cells are named one by one and one closing line counts the other 50, which makes 101
    // lines.
    QCOMPARE(notes.size(), 101);
    QVERIFY(notes[0].startsWith("Cell A2 of column 'id' was changed from '0' to '149"));
    QCOMPARE(notes[100], QStringLiteral("50 more cells of column 'id' were changed; changes of single cells cannot "
                                        "be made steps and are left out."));
}

void TestXlPrep::random_sample_compares_its_own_rows()
{
    DataFrame df = sample_frame6();
    // "Paris" fills five of the six rows so that a draw of three can miss it at most once. A value
    // changed in a single cell would come back as a note, as "Nizza" does in the openpyxl cases,
    // and the expected REPLACE would fail at random.
    df.set_column("city", Column::from_strings({"Paris", "Paris", "Paris", "Lyon", "Paris", "Paris"}));
    auto wsm = manager_over(df);
    const QString path = m_dir.filePath("random.xlsx");
    QVERIFY(wsm->export_to_xl(path, "RANDOM", 3, true).success);
    QCOMPARE(read_xlsx(path, "Sheet1").num_rows(), 3);
    // At least two of the three rows hold "Paris": its change throughout is one command.
    edit_workbook(path, [&](DataFrame &s) {
        QStringList towns;
        for (std::int64_t r = 0; r < s.num_rows(); ++r) {
            const QString t = s.column("city").cell_text(r);
            towns << (t == "Paris" ? QStringLiteral("Rome") : t);
        }
        s.set_column("city", Column::from_qstrings(towns));
    });
    const auto res = wsm->import_from_xl(path);
    QVERIFY(res.op_result.success);
    // The ids differ from row to row, so pairing the sheet with worksheet rows other than the
    // sampled ones would show up here as notes on changed cells.
    QCOMPARE(res.errors_and_warnings, QString());
    QCOMPARE(res.changes, QStringLiteral("REPLACE \"city\" \"Paris\" \"Rome\"\n"));
}

void TestXlPrep::unchanged_workbook_gives_no_changes()
{
    // Every type the writer has, read back unchanged, compares equal.
    DataFrame df = sample_frame6();
    // NaN is not equal to itself under ==, so a plain comparison would report the first row as
    // changed. The other values test very small, very large and long decimals.
    df.set_column("gap", Column::from_double({std::nan(""), 1e-300, 123456789.123456789, -0.5, 1e300, 2.0}));
    df.set_column("empty", Column::from_strings({"", "x", "", "y", "", "z"}));
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Passing through one would turn it
    // into 9007199254740992 and appear as an edit.
    df.set_column("big", Column::from_int64({9007199254740993LL, 1, 2, 3, 4, 5}));
    // Names the reader would otherwise take for a number, a truth value or a missing cell.
    df.set_column("2024", Column::from_int64({1, 2, 3, 4, 5, 6}));
    // These texts look like missing values, a truth value and numbers. They must come back as the
    // same texts: "1.50" read as a number would return as 1.5.
    df.set_column("True", Column::from_strings({"NA", "null", "True", "1.50", "+3", "inf"}));
    auto wsm = manager_over(df);
    const QString path = m_dir.filePath("same.xlsx");
    QVERIFY(wsm->export_to_xl(path, {}, std::nullopt, true).success);
    const auto res = wsm->import_from_xl(path);
    QVERIFY(res.op_result.success);
    QCOMPARE(res.changes, QString());
    QCOMPARE(res.errors_and_warnings, QString());
}

// Sheet rows are the data row plus 2, for the header and counting from 1. So row=3 is data row 1,
// with the price 2.25 and the date 2024-01-02.
void TestXlPrep::edits_by_a_spreadsheet_program_data()
{
    // Python lines run on `ws`, the visible sheet as openpyxl loads it; `col` maps names to
    // column numbers.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("changes");
    QTest::addColumn<QString>("notes");
    QTest::newRow("one number") << "ws.cell(row=3, column=col['price'], value=99.5)" << ""
                                << "Cell C3 of column 'price' was changed from '2.25' to '99.5'; a change of single "
                                   "cells cannot be made a step and is left out.";
    // "Nice" occurs once, so this edit does change it everywhere, but one cell is not enough for a
    // REPLACE and it is reported as a cell.
    QTest::newRow("one text") << "ws.cell(row=5, column=col['city'], value='Nizza')" << ""
                              << "Cell B5 of column 'city' was changed from 'Nice' to 'Nizza'; a change of single "
                                 "cells cannot be made a step and is left out.";
    // Sheet rows 2, 4 and 6 are data rows 0, 2 and 4, which are all the rows that hold "Paris".
    QTest::newRow("a value everywhere") << "for r in (2, 4, 6): ws.cell(row=r, column=col['city'], value='PARIS')"
                                        << "REPLACE \"city\" \"Paris\" \"PARIS\"\n" << "";
    QTest::newRow("one date") << "import datetime\nws.cell(row=3, column=col['when'], value=datetime.datetime(2030, 1, 1))"
                              << "" << "Cell E3 of column 'when' was changed from '2024-01-02 00:00:00' to "
                                       "'2030-01-01 00:00:00'; a change of single cells cannot be made a step and is left out.";
    // The script fills col before the edit runs, so col['price'] still finds the column after its
    // header has changed. The note uses the new name.
    QTest::newRow("a cell of a renamed column")
        << "ws.cell(row=3, column=col['price'], value=99.5)\nws.cell(row=1, column=col['price'], value='cost')"
        << "RENAME \"price\" \"cost\"\n"
        << "Cell C3 of column 'cost' was changed from '2.25' to '99.5'; a change of single cells cannot be made a step "
           "and is left out.";
    // The column is deleted last because deleting shifts the columns to its right, while col keeps
    // the old numbers.
    QTest::newRow("a cell beside a renamed and a dropped column")
        << "ws.cell(row=3, column=col['price'], value=99.5)\n"
           "ws.cell(row=1, column=col['city'], value='town')\n"
           "ws.delete_cols(col['when'])"
        << "DELETE \"when\"\nRENAME \"city\" \"town\"\n"
        << "Cell C3 of column 'price' was changed from '2.25' to '99.5'; a change of single cells cannot be made a "
           "step and is left out.";
}

void TestXlPrep::edits_by_a_spreadsheet_program()
{
    QFETCH(QString, edit);
    QFETCH(QString, changes);
    QFETCH(QString, notes);
    auto wsm = manager_over(sample_frame6());
    const QString path = m_dir.filePath("openpyxl.xlsx");
    QFile::remove(path);
    QVERIFY(wsm->export_to_xl(path, {}, std::nullopt, true).success);
    const QString script = m_dir.filePath("edit.py");
    QFile f(script);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The visible sheet is looked up by its state and not by its position. The edit is placed
    // after ws and col are set and before the save, so it can use both.
    f.write(("import sys, openpyxl\nwb = openpyxl.load_workbook(sys.argv[1])\n"
             "ws = next(s for s in wb.worksheets if s.sheet_state == 'visible')\n"
             "col = {c.value: c.column for c in ws[1]}\n" + edit + "\nwb.save(sys.argv[1])\n")
                .toUtf8());
    // Closing writes out the buffered text. Without it Python could read an incomplete script.
    f.close();
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {script, path});
    // Also false if the process cannot start, so a machine without Python at this path fails the
    // test here. The edits need openpyxl as well; a failed import ends with a non-zero exit code
    // and its error text is shown below.
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const auto res = wsm->import_from_xl(path);
    QVERIFY2(res.op_result.success, qPrintable(res.op_result.msg.value_or("")));
    QCOMPARE(res.changes, changes);
    QCOMPARE(res.errors_and_warnings, notes);
}

// The kind selects how refused_workbooks spoils the file. Only the start of the message is
// compared, so further detail may follow it.
void TestXlPrep::refused_workbooks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message_start");
    QTest::newRow("plain export") << "plain" << "The workbook bad.xlsx was not written for the spreadsheet round trip";
    QTest::newRow("not a workbook") << "garbage" << "The workbook bad.xlsx cannot be read: ";
    QTest::newRow("cut short") << "truncated" << "The workbook bad.xlsx cannot be read: ";
    QTest::newRow("worksheet changed since") << "changed" << "The worksheet has changed since bad.xlsx was exported";
    QTest::newRow("list of rows out of order") << "rows" << "The workbook bad.xlsx cannot be read: its list of rows is damaged";
}

void TestXlPrep::refused_workbooks()
{
    QFETCH(QString, kind);
    QFETCH(QString, message_start);
    auto wsm = manager_over(sample_frame6());
    // The expected messages contain this file name, so the two have to be changed together.
    const QString path = m_dir.filePath("bad.xlsx");
    QFile::remove(path);
    if (kind == "plain") {
        QVERIFY(wsm->export_to_xl(path).success);
    } else if (kind == "garbage") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // These are the four bytes that open a zip entry, so a look at the start of the file alone
        // would take it for a workbook.
        f.write("PK\x03\x04 not really a zip");
    } else if (kind == "truncated") {
        QVERIFY(wsm->export_to_xl(path, {}, std::nullopt, true).success);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // A zip archive keeps its directory at the end, so half the file still starts correctly
        // but has lost the index of its parts.
        QVERIFY(f.resize(f.size() / 2));
    } else if (kind == "rows") {
        // Every row listed, but out of order: comparing as if in order would pair the sheet's
        // rows with the wrong worksheet rows.
        QVERIFY(wsm->export_to_xl(path, {}, std::nullopt, true).success);
        const DataFrame sheet = read_xlsx(path, QStringLiteral("Sheet1"));
        DataFrame meta = read_xlsx(path, xl_prep::META_SHEET);
        QStringList texts;
        std::vector<std::int64_t> numbers;
        for (std::int64_t r = 0; r < meta.num_rows(); ++r) {
            // Only the text of the "rows" item is changed, to go with the list of rows written
            // below. The other items are carried over, so that the refusal comes from the list and
            // not from other damaged details.
            const bool rows_item = meta.column("item").cell_text(r) == "rows";
            texts << (rows_item ? QStringLiteral("'list") : meta.column("text").cell_text(r));
            numbers.push_back(std::int64_t(meta.column("number").as_double(r)));
        }
        meta.set_column("text", Column::from_qstrings(texts));
        meta.set_column("number", Column::from_int64(numbers));
        // Each of the six rows is listed exactly once and within range, so checking the count, the
        // range or duplicates would find nothing. Only the order, 2 before 1, gives it away.
        const DataFrame rows = DataFrame::from_columns({"row"}, {Column::from_int64({0, 2, 1, 3, 4, 5})});
        write_xlsx(sheet, path, {{xl_prep::META_SHEET, &meta, true}, {xl_prep::ROWS_SHEET, &rows, true}});
    } else {
        QVERIFY(wsm->export_to_xl(path, {}, std::nullopt, true).success);
        // The workbook itself is good here. The worksheet loses a column after the export and no
        // longer matches what was written.
        wsm->ws.df.drop_column("note");
    }
    // Taken after the "changed" case has dropped its column, so the comparison at the end covers
    // only what the import does.
    const DataFrame before = wsm->ws.df;
    const auto res = wsm->import_from_xl(path);
    QVERIFY(!res.op_result.success);
    QVERIFY(res.op_result.error);
    QVERIFY2(res.op_result.msg.value_or("").startsWith(message_start), qPrintable(res.op_result.msg.value_or("")));
    // A refusal is complete: no partial command text is handed back and the worksheet keeps its
    // data.
    QCOMPARE(res.changes, QString());
    COMPARE_FRAMES(wsm->ws.df, before);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestXlPrep)
#include "tst_xl_prep.moc"
