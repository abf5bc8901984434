// The embedded Python runtime: frames to pandas and back, custom code steps, their errors,
// printed output, stopping, and user-defined functions in formulas and filters.

#include "core/base/vmr_error.h"
#include "core/data/code/code_text.h"
#include "core/data/code/python_runtime.h"
#include "core/data/data_prep_c.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"
#include "support/frame_compare.h"
#include "support/held_python_call.h"
#include "support/test_waits.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <functional>
#include <QScopeGuard>

#include <thread>

using namespace velmoracore;

namespace {

// Replaces the validity mask of a column taken by value: 1 marks a present value, 0 a missing one.
// The callers pass one entry per row; the value behind a 0 is a filler, such as the 0 in {1, 0, 3,
// 4}.
Column with_validity(Column c, std::vector<std::uint8_t> valid)
{
    ColumnData &d = c.mutable_data();
    d.validity.assign(valid.begin(), valid.end());
    return c;
}

// Every type the frame holds, each with a missing value.
DataFrame every_type_frame()
{
    const double nan = std::nan("");
    std::vector<Column> cols;
    cols.push_back(Column::from_int64({1, -2, 3, 4}));
    cols.push_back(with_validity(Column::from_int64({1, 0, 3, 4}), {1, 0, 1, 1}));
    cols.push_back(Column::from_values<std::uint8_t>(DType::UINT8, Buffer<std::uint8_t>{0, 7, 255, 1}));
    cols.push_back(Column::from_values<std::int32_t>(DType::INT32, Buffer<std::int32_t>{-5, 6, 7, 8}));
    // The negative zero is there on purpose: it equals 0.0 in a comparison, so only its printed
    // sign or its bits show whether it survived.
    cols.push_back(Column::from_values<float>(DType::FLOAT32, Buffer<float>{1.5f, float(nan), 2.25f, -0.0f}));
    cols.push_back(Column::from_double({0.1, nan, 1e300, -3.5}));
    cols.push_back(Column::from_bool({true, false, true, false}));
    cols.push_back(with_validity(Column::from_bool({true, false, false, true}), {1, 1, 0, 1}));
    // A null QString is a missing text and "" is a present, empty one; the two must stay apart on
    // the way through pandas. The quotes, the newline and the non-ASCII letter test the text
    // encoding.
    cols.push_back(Column::from_qstrings({QStringLiteral("a'b"), QString(), QStringLiteral("ü\n\"x\""), QStringLiteral("")}));
    cols.push_back(Column::from_datetime({1700000000000000000LL, NAT, 0, 86400000000123LL}));
    cols.push_back(Column::from_datetime({1700000000000000000LL, NAT, 0, 5}, QStringLiteral("Europe/Berlin")));
    cols.push_back(Column::from_timedelta({1000, NAT, -5, 86400000000000LL}));
    // The codes index the list of categories: 0 is "low", 1 is "high", and -1 means missing.
    cols.push_back(Column::from_category(Buffer<std::int32_t>{0, 1, -1, 0}, Column::from_strings({"low", "high"})));
    // Later code relies on this order as well as on the names: "text" is the ninth column, which
    // one code body reaches as df.iloc[:, 8].
    return DataFrame::from_columns({"i64", "i64_na", "u8", "i32", "f32", "f64", "b", "b_na", "text", "dt", "dt_tz", "td", "cat"},
                                   std::move(cols));
}

// The flag has to go with the encoded text, since it tells the step that CODE_BLOCK is not plain
// source.
Step code_step(const QString &code)
{
    return Step(StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, encode_code_block(code)},
                                               {StepParam::CODE_BLOCK_IS_ENCODED, true}});
}

// Runs the code as a step on a copy of the frame and gives the error message. The two outcomes
// that are wrong for failing code, success and a changed frame, come back as bracketed words, so a
// caller looking for a message fails with a readable reason.
QString run_error(const QString &code, const DataFrame &df, OPResult *out = nullptr)
{
    DataFrame d = df;
    const OPResult r = run_step(d, code_step(code), {});
    // Filled before the returns below, so the caller has the whole result whichever way the call
    // ends.
    if (out)
        *out = r;
    if (r.success)
        return QStringLiteral("<success>");
    // A failed step must leave its input as it was, so this is checked for each failing code.
    if (!d.equals(df))
        return QStringLiteral("<data changed>");
    return r.msg.value_or(QString());
}

// Runs Debian's python3 on a script and gives its standard output.
QByteArray run_python(const QString &script)
{
    // Only standard output is returned. A script that fails leaves it empty or cut short, which
    // shows up as a mismatch in the caller's comparison.
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
    p.waitForFinished(velmora_test::wait_ms());
    return p.readAllStandardOutput();
}

} // namespace

// The slots share one interpreter through PythonRuntime::instance(), so each must leave it usable:
// a stuck run, a changed warning filter or an attribute left on a module would reach the slots
// after it. A slot ending in _data fills the rows for the slot of the same name, which Qt then
// runs once per row.
class TestCodePython : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void round_trip_is_identity();
    void run_code_matches_pandas();
    void unread_columns_come_back_as_they_were();
    void unread_columns_come_back_as_they_were_data();
    void unread_columns_keep_their_values_at_any_row_count_data();
    void unread_columns_keep_their_values_at_any_row_count();
    void pandas_types_come_back_converted_data();
    void pandas_types_come_back_converted();
    void zones_named_before_reach_pandas_data();
    void zones_named_before_reach_pandas();
    void method_name_in_code_data();
    void method_name_in_code();
    void error_paths_data();
    void error_paths();
    void printed_output_per_run_and_thread();
    void warnings_as_errors_per_run();
    void stop_request_interrupts();
    void time_limit_ends_a_test_run();
    void held_interpreter_refuses_runs_until_it_ends();
    void literals_and_identifiers();
    void udf_store();
    void udf_calls_column_wise_and_row_by_row();
    void udf_endless_loop_is_stopped();
    void udf_arguments_are_never_written();
    void udf_arrays_of_every_allocation_road();
    void udf_row_by_row_equals_series_apply_data();
    void udf_row_by_row_equals_series_apply();
};

// Sends a frame to pandas and back, first directly and then through a code step that returns its
// argument, and compares types, values and row labels with what went in.
void TestCodePython::round_trip_is_identity()
{
    const DataFrame df = every_type_frame();
    // Collects remarks about values that could not keep their type. None may appear here, because
    // each type in the frame has a pandas counterpart.
    QStringList notes;
    COMPARE_FRAMES(python_round_trip(df, &notes), df);
    QVERIFY2(notes.isEmpty(), qPrintable(notes.join(';')));
    // Row labels other than 0..n-1 survive too, and a code step that returns df unchanged.
    DataFrame labelled = df;
    labelled.set_index(Column::from_int64({10, 20, 30, 40}));
    COMPARE_FRAMES(python_round_trip(labelled), labelled);
    DataFrame d = labelled;
    QVERIFY(run_step(d, code_step("def same(df):\n    return df\n"), {}).success);
    COMPARE_FRAMES(d, labelled);
    // The pandas types as pandas sees them.
    const CodeRunResult r = PythonRuntime::instance().run_df_function(
        "def f(df):\n    return pd.DataFrame({'t': [str(t) for t in df.dtypes]})\n", df);
    QStringList types;
    for (std::int64_t i = 0; i < r.df.num_rows(); ++i)
        types << r.df.cell_text(i, 0);
    // A missing value decides between int64 and Int64 and between bool and boolean. The float,
    // date-time, time-span and category columns keep their type, since NaN, NaT or code -1 can
    // stand for the missing value.
    QCOMPARE(types, QStringList({"int64", "Int64", "uint8", "int32", "float32", "float64", "bool", "boolean", "object",
                                 "datetime64[ns]", "datetime64[ns, Europe/Berlin]", "timedelta64[ns]", "category"}));
}

void TestCodePython::unread_columns_come_back_as_they_were_data()
{
    // Each line is indented by four spaces when the function is built, so a body is written from
    // column zero and nested blocks carry only their own indentation.
    QTest::addColumn<QString>("body");  // the lines of def f(df)
    // Columns left out of the list are not claimed to be copies; they are just not checked for
    // sharing.
    QTest::addColumn<QStringList>("own"); // result columns that must be the frame's own storage
    // Columns that the bodies using this list do not name, so their storage must come back
    // untouched in each of those rows.
    const QStringList others = {"i64_na", "u8", "i32", "f32", "b", "b_na", "dt", "dt_tz", "td", "cat"};
    // The column i64 is read here and still listed: reading alone must not cost a column its
    // storage.
    QTest::newRow("reads no text") << "df['n'] = df['i64'] * 2\nreturn df" << (others + QStringList{"i64", "text", "f64"});
    QTest::newRow("reads a text") << "df['u'] = df['text'].str.upper()\nreturn df" << (others + QStringList{"i64", "f64", "text"});
    QTest::newRow("changes a text") << "df['text'] = df['text'] + '!'\nreturn df" << others;
    // Both columns have a missing value in the second row, so both calls have something to fill;
    // text and f64 are therefore left out of the list.
    QTest::newRow("changes in place") << "df['text'].fillna('z', inplace=True)\ndf['f64'].fillna(0.5, inplace=True)\nreturn df"
                                      << (others + QStringList{"i64"});
    QTest::newRow("drops a text") << "del df['text']\nreturn df" << others;
    // Adding the column again puts it behind "cat", so the result must follow the order pandas
    // gives and not the order of the input.
    QTest::newRow("drops and adds it back last") << "del df['text']\ndf['text'] = 'q'\nreturn df" << others;
    // The frame has four rows, so the inner return is taken; the last line merely gives the
    // function a second way out.
    QTest::newRow("adds a text") << "df['s'] = 'x'\nif len(df) > 2:\n    return df\nreturn None" << (others + QStringList{"text"});
    QTest::newRow("a selection") << "return df[['cat', 'i64']]" << QStringList{};
    QTest::newRow("another frame") << "return pd.DataFrame({'a': [1, 2, 3, 4]})" << QStringList{};
    // The keyword text "k = 3" overrides the default of 1, so the first row gives 1 + 3 = 4.
    QTest::newRow("keyword parameter") << "df['k'] = df['i64'] + k\nreturn df" << (others + QStringList{"text", "f64"});
    // Every column sent: the ones it leaves as they were come back as the frame's own.
    QTest::newRow("reads everything, changes nothing") << "print(df.head(1))\nreturn df"
        << QStringList{"i64", "u8", "i32", "f32", "f64", "b", "text", "dt", "td"};
    // The keys are row labels, not positions: with labels 10, 20, 30 and 40, the text changes in
    // the second row and the integer in the third.
    QTest::newRow("changes cells in place") << "df.loc[20, 'text'] = 'changed'\ndf.loc[30, 'i64'] = 99\nreturn df"
                                            << QStringList{"f64", "u8", "dt"};
    // Code that reaches the frame any other way gets every column: the text it copies is real.
    for (const auto &[name, body] : std::initializer_list<std::pair<const char *, const char *>>{
             {"method call", "df['t2'] = df.head(4)['text']\nreturn df"},
             {"iloc", "df['t2'] = df.iloc[:, 8]\nreturn df"},
             {"a helper", "df['t2'] = _h(df)['text']\nreturn df"},
             {"a closure", "g = lambda: df\ndf['t2'] = g()['text']\nreturn df"},
             {"a variable key", "c = 'te' + 'xt'\ndf['t2'] = df[c]\nreturn df"},
             {"eval", "df['t2'] = eval('df')['text']\nreturn df"},
             {"locals", "df['t2'] = locals()['df']['text']\nreturn df"},
             {"rebound", "d = df\ndf['t2'] = d['text']\nreturn df"},
             {"a loop over the columns", "for c in df:\n    pass\ndf['t2'] = df[c]\nreturn df"},
             {"returned in a tuple", "x = (df,)\nreturn x[0].assign(t2=x[0]['text'])"},
             {"printed", "print(df)\ndf['t2'] = df['text']\nreturn df"}})
        QTest::newRow(name) << QString::fromUtf8(body) << QStringList{};
}

// Runs each body twice: once as it is, and once inside a wrapper that forces a full conversion
// both ways. Equal results show that leaving columns unsent is invisible to the code, and the
// storage check shows that the listed columns really were not rebuilt.
void TestCodePython::unread_columns_come_back_as_they_were()
{
    QFETCH(QString, body);
    QFETCH(QStringList, own);
    DataFrame df = every_type_frame();
    df.set_index(Column::from_int64({10, 20, 30, 40}));
    // The helper _h stands above f, and its leading underscore marks it as private, so f is the
    // function to run when no name is given.
    QString code = QStringLiteral("def _h(d):\n    return d\n\ndef f(df, k=1):\n");
    for (const QString &line : body.split('\n'))
        code += QStringLiteral("    ") + line + QLatin1Char('\n');
    // The reference: every column sent, and every column of the result a new array, so that
    // all of them are converted back.
    const QString ref = code + QStringLiteral("\ndef ref_(df, k=1):\n    return f(df, k=k).copy(deep=True)\n");
    PythonRuntime &py = PythonRuntime::instance();
    // The name must be given here, and the keyword text goes to ref_, which hands k on to f;
    // without that f would fall back to its default and the two results would differ.
    const DataFrame want = py.run_df_function(ref, df, QStringLiteral("ref_"), QStringLiteral("k = 3")).df;
    const CodeRunResult got = py.run_df_function(code, df, {}, QStringLiteral("k = 3"));
    COMPARE_FRAMES(got.df, want);
    QVERIFY(got.converted.isEmpty());
    // "_Unread" is what a placeholder would show when printed, so code that prints the frame must
    // not reveal one.
    QCOMPARE(got.output.contains("_Unread"), false);
    // Equal values are not enough: a column converted there and back would also compare equal, and
    // only shared storage rules that out.
    for (const QString &c : own)
        QVERIFY2(got.df.column(c).shares_storage_with(df.column(c)), qPrintable(c));
    if (QTest::currentDataTag() == QLatin1String("reads no text")) {
        // Without rows every column keeps its type too.
        const DataFrame none = df.head(0);
        const DataFrame empty = py.run_df_function(code, none, {}, QStringLiteral("k = 3")).df;
        // With no rows there are no values to infer a type from, so the types must be carried over
        // from the input; the new column n adds int64 at the end.
        QCOMPARE(empty.dtypes(), none.dtypes() + QStringList{"int64"});
    }
    // Nothing reached through the placeholders changed the frame the step read.
    COMPARE_FRAMES(df, [] {
        // Built from scratch and not copied from df beforehand: a copy could share storage with
        // df, and a write through it would then change both sides alike.
        DataFrame d = every_type_frame();
        d.set_index(Column::from_int64({10, 20, 30, 40}));
        return d;
    }());
}

void TestCodePython::unread_columns_keep_their_values_at_any_row_count_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("body");
    // These columns are exempt from the type and storage checks, whether the body reads, replaces
    // or just selects them; their values are still compared with the reference.
    QTest::addColumn<QStringList>("read");
    const QStringList reads_one{"i64"};
    // Zero rows is the empty case, one and two rows are shorter than the source frame, and 1000
    // rows repeat its four rows 250 times.
    for (int rows : {0, 1, 2, 1000}) {
        QTest::addRow("%d rows, the frame as it is", rows) << rows << "return df" << QStringList{};
        QTest::addRow("%d rows, one column read and one added", rows)
            << rows << "df['k2'] = df['i64'] * 2\nreturn df" << reads_one;
        QTest::addRow("%d rows, a read text changed", rows) << rows << "df['text'] = 'changed'\nreturn df" << QStringList{"text"};
        // Each result column is on the exempt list, so this row tests only the values of the
        // selection.
        QTest::addRow("%d rows, a selection", rows) << rows << "return df[['cat', 'u8', 'dt_tz']]" << QStringList{"cat", "u8", "dt_tz"};
        // Here nothing but the length is used, so whatever stands in for the unsent columns must
        // still report the right number of rows.
        QTest::addRow("%d rows, length only", rows) << rows << "df['n'] = len(df)\nreturn df" << QStringList{};
    }
}

// Checks the same rule as the test above, but over varying row counts and along two roads, the
// runtime called directly and the step executor.
void TestCodePython::unread_columns_keep_their_values_at_any_row_count()
{
    // Every kind of column, some read and some not; the unread ones cross as placeholders and
    // must come back as the engine's own columns whatever pandas did with their arrays.
    QFETCH(int, rows);
    QFETCH(QString, body);
    QFETCH(QStringList, read);
    const DataFrame four = every_type_frame();
    std::vector<std::int64_t> pick(static_cast<std::size_t>(rows));
    // Cycles through the source rows 0, 1, 2, 3, 0 and so on, so from two rows up each size
    // includes missing values.
    for (int r = 0; r < rows; ++r)
        pick[std::size_t(r)] = r % 4;
    const DataFrame df = four.take(pick);
    QString code = QStringLiteral("def f(df):\n");
    for (const QString &line : body.split('\n'))
        code += QStringLiteral("    ") + line + QLatin1Char('\n');
    // The reference: the same code with every column sent (it reaches the frame as a whole).
    const QString ref = code + QStringLiteral("\ndef ref_(df):\n    return f(df.copy(deep=False)).copy(deep=True)\n");
    PythonRuntime &py = PythonRuntime::instance();
    const DataFrame want = py.run_df_function(ref, df, QStringLiteral("ref_")).df;
    for (const QString &road : {QStringLiteral("run"), QStringLiteral("step")}) {
        DataFrame got = df;
        if (road == QLatin1String("run")) {
            got = py.run_df_function(code, df).df;
        } else {
            // The step works on its frame in place, so got is both the input and the result; it
            // starts as a copy of df on each road.
            const OPResult r = run_step(got, code_step(code), {});
            QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
        }
        COMPARE_FRAMES(got, want);
        for (const QString &c : got.columns()) {
            // Columns the code added have no counterpart in the input, and the exempt ones may
            // have been changed.
            if (!df.columns().contains(c) || read.contains(c))
                continue;
            QCOMPARE(got.column(c).dtype(), df.column(c).dtype());
            for (std::int64_t r = 0; r < got.num_rows(); ++r)
                QVERIFY2(!got.column(c).cell_text(r).contains(QStringLiteral("_Unread")), qPrintable(road + ": " + c));
            // A column without rows has no values to share, so storage is compared only when there
            // are some.
            if (rows > 0)
                QVERIFY2(got.column(c).shares_storage_with(df.column(c)), qPrintable(road + ": " + c));
        }
    }
}

void TestCodePython::run_code_matches_pandas()
{
    // The same code in Debian's python3 and in the step; values compared as pandas prints them.
    const QString code = QStringLiteral(
        "def add(df):\n"
        "    df['total'] = df['qty'] * df['price']\n"
        "    df['big'] = df['total'] > 5\n"
        "    df['upper'] = df['item'].str.upper()\n"
        "    df['day'] = pd.to_datetime(df['when']).dt.day\n"
        "    return df[df['qty'] > 1].sort_values('total', ascending=False)\n");
    // Ink has no price and box has no date, so total and day contain NaN and become float columns
    // before the filter runs. Ink (quantity 1) is then dropped, and the totals 17.5, 15.75, 8 and
    // 4.5 sort map, pad, box, pen, giving the row labels 4, 2, 3, 0.
    const QByteArray csv = "item,qty,price,when\npen,3,1.5,2024-01-02\nink,1,,2024-02-03\npad,7,2.25,2024-03-04\nbox,2,4.0,\nmap,5,3.5,2024-05-06\n";
    QTemporaryDir dir;
    QFile f(dir.filePath("in.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(csv);
    // Closed first, so that the buffered bytes are on disk before the worksheet and the Python
    // process read the file by name.
    f.close();
    WorksheetManager wsm;
    wsm.load(std::make_shared<LocalFileConnConf>(f.fileName()));
    const QList<OPResult> r = wsm.run_step_list({code_step(code)});
    QVERIFY2(r.first().success, qPrintable(r.first().msg.value_or("") + r.first().details.value_or("")));
    // The script prints one line of types, one line of row labels, and then one line per column.
    // Passing both values in a single arg call matters: text put in for %1 is not searched again
    // for place markers.
    const QByteArray ref = run_python(QStringLiteral("import pandas as pd\n%1\n"
                                                     "out = add(pd.read_csv(%2))\n"
                                                     "print('|'.join(str(t) for t in out.dtypes))\n"
                                                     "print('|'.join(str(i) for i in out.index))\n"
                                                     "for c in out.columns:\n    print('|'.join(str(v) for v in out[c]))\n")
                                          .arg(code, python_string_literal(f.fileName())));
    const QList<QByteArray> lines = ref.trimmed().split('\n');
    const DataFrame &out = wsm.ws.df;
    QCOMPARE(out.dtypes().join('|').toUtf8(), lines[0]);
    QStringList labels;
    for (std::int64_t i = 0; i < out.num_rows(); ++i)
        labels << out.row_label(i).to_string();
    QCOMPARE(labels.join('|').toUtf8(), lines[1]);
    for (int c = 0; c < out.num_cols(); ++c) {
        QStringList vals;
        // Missing values are written as "nan" because that is how Python's str() prints them in
        // the reference.
        for (std::int64_t i = 0; i < out.num_rows(); ++i)
            vals << out.column(c).scalar(i).to_string(QStringLiteral("nan"));
        // The columns start at the third line, after the types and the labels.
        QCOMPARE(vals.join('|').toUtf8(), lines[2 + c]);
    }
}

void TestCodePython::pandas_types_come_back_converted_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("first");
    // An empty note means that the value must come back without any remark about a conversion.
    QTest::addColumn<QString>("note");
    QTest::newRow("float16") << "pd.Series([1.5, None], dtype='float16')" << "float32" << "1.5" << "float16 as float32";
    // The note names the type as numpy does on this platform, where longdouble is float128; the
    // row depends on that.
    QTest::newRow("longdouble") << "pd.Series([2.5, 1], dtype=np.longdouble)" << "float64" << "2.5" << "float128 as float64";
    QTest::newRow("object of bools") << "pd.Series([True, None, False], dtype=object)" << "object" << "True" << "values other than text as text";
    QTest::newRow("object of lists") << "pd.Series([[1, 2], 'x', 3], dtype=object)" << "object" << "[1, 2]" << "values other than text as text";
    QTest::newRow("complex") << "pd.Series([1+2j, 3j])" << "object" << "(1+2j)" << "complex128 values as text";
    QTest::newRow("period") << "pd.Series(pd.period_range('2024-01', periods=2, freq='M'))" << "object" << "2024-01" << "period[M] values as text";
    QTest::newRow("interval") << "pd.Series(pd.interval_range(0, 2))" << "object" << "(0, 1]" << "interval[int64, right] values as text";
    // The nullable type comes back as plain int64 with the gap kept as missing, so nothing is lost
    // and no note is due.
    QTest::newRow("nullable Int64") << "pd.Series([1, None], dtype='Int64')" << "int64" << "1" << "";
    QTest::newRow("nullable boolean") << "pd.Series([True, None], dtype='boolean')" << "bool" << "True" << "";
    // The doubled backslash leaves the escape for Python to read. Half of a surrogate pair has no
    // UTF-8 form, so it arrives as a question mark.
    QTest::newRow("lone surrogate") << "pd.Series(['a\\ud800b', 'ü'])" << "object" << "a?b" << "";
    QTest::newRow("string dtype") << "pd.Series(['a', None], dtype='string')" << "object" << "a" << "";
    QTest::newRow("category of numbers") << "pd.Series([1, 2, 1], dtype='category')" << "object" << "1" << "category of int64 values as text";
    QTest::newRow("datetime utc") << "pd.Series(pd.to_datetime(['2024-01-02 03:04:05'], utc=True))" << "datetime64[ns, UTC]" << "2024-01-02 03:04:05+00:00" << "";
    // Zones whose str() neither pandas nor the engine reads back: named as both do.
    QTest::newRow("datetime texts with an offset") << "pd.Series(pd.to_datetime(['2024-01-02 03:04:05+05:30', None]))"
                                                   << "datetime64[ns, UTC+05:30]" << "2024-01-02 03:04:05+05:30" << "";
    // The offset is in seconds: -5400 is minus one and a half hours, hence UTC-01:30.
    QTest::newRow("dateutil offset") << "pd.Series(pd.to_datetime(['2024-01-02 03:04:05'])).dt.tz_localize(__import__('dateutil.tz').tz.tzoffset(None, -5400))"
                                     << "datetime64[ns, UTC-01:30]" << "2024-01-02 03:04:05-01:30" << "";
    // A July date is chosen because Paris is then at +02:00: a zone reduced to its winter offset
    // of +01:00 would show.
    QTest::newRow("dateutil zone file") << "pd.Series(pd.to_datetime(['2024-07-02 03:04:05'])).dt.tz_localize(__import__('dateutil.tz').tz.gettz('Europe/Paris'))"
                                        << "datetime64[ns, Europe/Paris]" << "2024-07-02 03:04:05+02:00" << "";
    QTest::newRow("dateutil utc") << "pd.Series(pd.to_datetime(['2024-07-02 03:04:05'])).dt.tz_localize(__import__('dateutil.tz').tz.tzutc())"
                                  << "datetime64[ns, UTC]" << "2024-07-02 03:04:05+00:00" << "";
}

void TestCodePython::pandas_types_come_back_converted()
{
    QFETCH(QString, expr);
    QFETCH(QString, dtype);
    QFETCH(QString, first);
    QFETCH(QString, note);
    // The input frame is empty because the code builds its own result; only the way back from
    // pandas is under test.
    const CodeRunResult r = PythonRuntime::instance().run_df_function(
        QStringLiteral("def f(df):\n    return pd.DataFrame({'c': %1})\n").arg(expr), DataFrame());
    QCOMPARE(r.df.dtypes(), QStringList{dtype});
    QCOMPARE(r.df.cell_text(0, 0), first);
    // A note is prefixed with the name of its column, which is "c" in each row.
    QCOMPARE(r.converted, note.isEmpty() ? QStringList() : QStringList{"c: " + note});
    // Rows with a None keep it in second place, which is the cell checked. The row count matters
    // as well: the dateutil offset expression contains the word None but makes a single value.
    if (r.df.num_rows() > 1 && expr.contains("None"))
        QVERIFY(r.df.column(0).is_na(1));
    // A zoned column goes to the next run's pandas and back as it is.
    if (dtype.startsWith(QLatin1String("datetime64[ns, "))) {
        // The second run shows that the zone name given to the result is one pandas can read, not
        // just one that looks right as text.
        const CodeRunResult again = PythonRuntime::instance().run_df_function(QStringLiteral("def f(df):\n    return df\n"), r.df);
        QCOMPARE(again.df.dtypes(), QStringList{dtype});
        QCOMPARE(again.df.cell_text(0, 0), first);
    }
}

void TestCodePython::zones_named_before_reach_pandas_data()
{
    QTest::addColumn<QString>("tz");
    QTest::addColumn<QString>("wall"); // pandas' wall time of the epoch in it
    // All rows show the moment 1970-01-01 00:00 UTC. This offset is in minutes, 330 being 5 h 30,
    // while the next one is in seconds: -5400 moves the clock back to 22:30 on the day before.
    QTest::newRow("pytz fixed offset") << "pytz.FixedOffset(330)" << "05:30 +0530";
    QTest::newRow("dateutil offset") << "tzoffset(None, -5400)" << "22:30 -0130";
    QTest::newRow("dateutil utc") << "tzutc()" << "00:00 +0000";
    QTest::newRow("dateutil zone file") << "tzfile('/usr/share/zoneinfo/Europe/Paris')" << "01:00 +0100";
}

// A column whose zone pandas' str() named once (a Parquet file kept it so) reaches a code step
// in its zone: pandas reads no such name.
void TestCodePython::zones_named_before_reach_pandas()
{
    QFETCH(QString, tz);
    QFETCH(QString, wall);
    const DataFrame in = DataFrame::from_columns({"c"}, {Column::from_datetime({0}, tz)});
    const CodeRunResult r = PythonRuntime::instance().run_df_function(
        QStringLiteral("def f(df):\n    return df.assign(w=df['c'].dt.strftime('%H:%M %z'))\n"), in);
    QCOMPARE(r.df.cell_text(0, 1), wall);
    // The column sent must also come back reading as it did before, so the zone is translated for
    // pandas without changing what the engine shows.
    QCOMPARE(r.df.cell_text(0, 0), in.cell_text(0, 0));
}

void TestCodePython::method_name_in_code_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("one") << "def f(df):\n    return df\n" << "f";
    // The last top-level function is the one to run, and it may call those above it.
    QTest::newRow("last wins") << "def a(df):\n    return df\n\ndef b(df):\n    return a(df)\n" << "b";
    // A leading underscore takes a function out of the choice even when it comes last.
    QTest::newRow("private skipped") << "def main(df):\n    return df\ndef _helper(x):\n    return x\n" << "main";
    QTest::newRow("nested not top") << "def outer(df):\n    def inner(x):\n        return x\n    return df\n" << "outer";
    QTest::newRow("none") << "x = 1\n" << "";
}

void TestCodePython::method_name_in_code()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QCOMPARE(Step::get_method_name_in_code(code), name);
    // Validity is a rule of its own, apart from finding the name: a leading underscore and a
    // leading digit are both refused.
    QVERIFY(Step::is_valid_method_name("run_me"));
    QVERIFY(!Step::is_valid_method_name("_hidden"));
    QVERIFY(!Step::is_valid_method_name("2x"));
}

void TestCodePython::error_paths_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // An empty text is contained in any text, so rows with no expected details accept whatever the
    // step reports there.
    QTest::addColumn<QString>("details");
    QTest::newRow("syntax error") << "def f(df):\n    return df[\n\nx = (" << "SyntaxError" << "line 4)";
    // Dividing a frame by zero raises nothing in pandas, so the first error is the unknown name.
    QTest::newRow("exception") << "def f(df):\n    x = 1\n    return df / 0 + undefined_name\n" << "NameError: name 'undefined_name' is not defined (line 3)" << "line 3)";
    QTest::newRow("no frame") << "def f(df):\n    print('hi')\n" << "returned NoneType, not a data frame" << "";
    QTest::newRow("duplicate columns") << "def f(df):\n    return pd.concat([df, df], axis=1)\n" << "two columns named 'a'" << "";
    // The exit must turn into an ordinary error of the run; if it got through, it would end the
    // whole process.
    QTest::newRow("system exit") << "import sys\ndef f(df):\n    sys.exit(3)\n" << "SystemExit: 3 (line 3)" << "line 3)";
    QTest::newRow("keyboard interrupt") << "def f(df):\n    raise KeyboardInterrupt()\n" << "KeyboardInterrupt (line 2)" << "line 2)";
    QTest::newRow("no function") << "x = 1\n" << "defines no function" << "";
}

// Sends each faulty code down two roads: as a step, which must report failure and keep its data,
// and directly to the runtime, which must throw. The last line proves that the interpreter still
// works after each kind of error.
void TestCodePython::error_paths()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, details);
    const DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1, 2})});
    OPResult r;
    const QString msg = run_error(code, df, &r);
    QVERIFY2(msg.contains(message), qPrintable(msg));
    QVERIFY2(r.details.value_or("").contains(details), qPrintable(r.details.value_or("")));
    try {
        PythonRuntime::instance().run_df_function(code, df);
        QFAIL("no error");
    } catch (const VMRError &) {
        // The project's error report names the failing line, as the editors need.
        const QString tb = Err::get_err_traceback();
        QVERIFY2(tb.contains(details), qPrintable(tb));
    }
    // The interpreter goes on.
    QCOMPARE(PythonRuntime::instance().exec_text("print(1 + 1)"), QStringLiteral("2\n"));
}

// Two threads print at the same time through one interpreter. Each result must hold its own lines
// complete and in order, so a line that strayed to the other run breaks both comparisons.
void TestCodePython::printed_output_per_run_and_thread()
{
    const DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1})});
    auto run = [&](const QString &tag, QString *out) {
        const QString code = QStringLiteral("import sys\ndef f(df):\n    for i in range(200):\n        print(%1, i)\n"
                                            "    sys.stderr.write('done\\n')\n    return df\n").arg(python_string_literal(tag));
        *out = PythonRuntime::instance().run_df_function(code, df).output;
    };
    QString a, b;
    // Each thread writes through a pointer to its own string; the strings are read only after both
    // joins.
    std::jthread t1(run, QStringLiteral("A"), &a);
    std::jthread t2(run, QStringLiteral("B"), &b);
    t1.join();
    t2.join();
    QString want_a, want_b;
    for (int i = 0; i < 200; ++i) {
        want_a += QStringLiteral("A %1\n").arg(i);
        want_b += QStringLiteral("B %1\n").arg(i);
    }
    // The text written to stderr is part of the same output and follows the printed lines.
    QCOMPARE(a, want_a + "done\n");
    QCOMPARE(b, want_b + "done\n");
    // The step's result carries what the code printed.
    DataFrame d = df;
    const OPResult r = run_step(d, code_step("def f(df):\n    print('seen')\n    return df\n"), {});
    QVERIFY(r.success);
    // After a success the details hold the printed text, whereas for failing code the same field
    // names the failing line.
    QCOMPARE(r.details.value_or(""), QStringLiteral("seen\n"));
}

// The strict run comes first, so a warning filter that outlived it would make the second, ordinary
// run fail.
void TestCodePython::warnings_as_errors_per_run()
{
    const QString code = QStringLiteral("import warnings\ndef f(df):\n    warnings.warn('careful')\n    return df\n");
    const DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1})});
    CodeRunOptions strict;
    strict.warnings_as_errors = true;
    try {
        PythonRuntime::instance().run_df_function(code, df, {}, {}, strict);
        QFAIL("the warning was not an error");
    } catch (const CodeError &e) {
        QVERIFY2(e.message().contains("UserWarning: careful (line 3)"), qPrintable(e.message()));
    }
    // Another run is not strict: the warning is printed output.
    const CodeRunResult r = PythonRuntime::instance().run_df_function(code, df);
    QVERIFY2(r.output.contains("careful"), qPrintable(r.output));
}

// Covers a stop request on two roads, a single step and the worksheet's replay of a step list, and
// then shows that the interpreter and a later run are unaffected.
void TestCodePython::stop_request_interrupts()
{
    const DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1, 2})});
    // A plain endless loop, and one that catches ordinary errors.
    for (const QString &loop : {QStringLiteral("    while True:\n        pass\n"),
                                QStringLiteral("    while True:\n        try:\n            x = sum(range(1000))\n        except Exception:\n            pass\n")}) {
        // Written by the stopper thread and read through the stop token while the step runs, hence
        // atomic.
        std::atomic<bool> stop{false};
        StepContext ctx;
        ctx.stop_token = [&] { return stop.load(); };
        DataFrame d = df;
        QElapsedTimer t;
        t.start();
        // Started before the step, because run_step keeps this thread busy until the code ends.
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
        // The second loop swallows anything derived from Exception and carries on, so the stop has
        // to arrive as something that clause does not catch.
        const OPResult r = run_step(d, code_step("def f(df):\n" + loop + "    return df\n"), ctx);
        stopper.join();
        QVERIFY(!r.success);
        QVERIFY2(r.msg.value_or("").contains("stopped"), qPrintable(r.msg.value_or("")));
        // Reaching the delay of the stopper proves that the loop was running until the request,
        // and that the step did not fail early for another reason.
        QVERIFY(t.elapsed() >= 200);
        COMPARE_FRAMES(d, df);
    }
    QCOMPARE(PythonRuntime::instance().exec_text("print('alive')"), QStringLiteral("alive\n"));
    // The worksheet's replay takes the task's stop request too: the endless step fails, the data stays.
    {
        std::atomic<bool> stop{false};
        WorksheetManager wsm;
        wsm.load(InMemoryConnConf::create(QStringLiteral("stop-test"), df));
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
        // The last argument is the stop check, which the worksheet has to pass on to the running
        // step.
        const QList<OPResult> r = wsm.run_step_list({code_step("def f(df):\n    while True:\n        pass\n")}, false,
                                                    [&] { return stop.load(); });
        stopper.join();
        QVERIFY(!r.first().success);
        COMPARE_FRAMES(wsm.ws.df, df);
    }
    // No stop arrives late: the next run on this thread runs to its end.
    DataFrame d = df;
    // Run without a stop check, and long enough for a leftover interruption from the runs above to
    // hit it.
    QVERIFY(run_step(d, code_step("def f(df):\n    s = 0\n    for i in range(200000):\n        s += i\n    return df\n"), {}).success);
}

// The limit alone ends this loop: no stop check is passed and nothing else interrupts it.
void TestCodePython::time_limit_ends_a_test_run()
{
    CodeRunOptions opt;
    opt.time_limit_s = 0.3;
    try {
        PythonRuntime::instance().run_df_function("def f(df):\n    while True:\n        pass\n", DataFrame(), {}, {}, opt);
        QFAIL("no time limit");
    } catch (const CodeError &e) {
        // The flag lets a caller recognise a run ended by its limit without reading the message.
        QVERIFY(e.stopped);
        QVERIFY2(e.message().contains("time limit"), qPrintable(e.message()));
    }
}

// One thread runs code that enters a call holding the interpreter lock, and its one-second limit
// passes. From then until the call is released, other requests must be refused with a message that
// says who holds Python and since when. After the release, service resumes.
void TestCodePython::held_interpreter_refuses_runs_until_it_ends()
{
    QTemporaryDir dir;
    // Files carry the signals because Python cannot be asked anything while it is held: the
    // blocking code creates "started", and the refused run would create "late".
    const QString started = dir.filePath(QStringLiteral("started")), late = dir.filePath(QStringLiteral("late"));
    const DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1, 2})});
    // The message gives the start time to the minute, and the clock may tick over in between. A
    // time is taken before and after the start, for example 10:59 and 11:00, and either is
    // accepted.
    const QString before = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
    // A call that keeps the interpreter lock until the test lets it go: no exception reaches it.
    velmoratest::HeldPythonCall hold;
    QVERIFY(hold.ok());
    // Written by the thread and read only after the join; it stays empty if the run ends without
    // an error.
    std::optional<CodeError> first_error;
    std::jthread first([&] {
        CodeRunOptions opt;
        opt.time_limit_s = 1.0;
        // The origin is repeated in the message that later callers get, so they learn which code
        // is in the way.
        opt.origin = QStringLiteral("the code tab of iris.csv");
        try {
            PythonRuntime::instance().run_df_function(
                QStringLiteral("def f(df):\n    open(%1, 'w').close()\n%2    return df\n")
                    .arg(python_string_literal(started), hold.statements()),
                df, {}, {}, opt);
        } catch (const CodeError &e) {
            first_error = e;
        }
    });
    // A failed check returns early: the held call is let go before the thread is joined.
    const auto let_go = qScopeGuard([&] { hold.release(); });
    // The file is created just before the blocking statements, so once it exists the code is known
    // to be running.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), velmora_test::wait_ms());
    const QString after_start = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
    auto is_held_message = [&](const QString &m) {
        for (const QString &at : {before, after_start})
            if (m == QStringLiteral("Python is still running code that passed its time limit (the code tab of iris.csv, started %1): "
                                    "it cannot be stopped from inside; restart the application to free it").arg(at))
                return true;
        return false;
    };
    // A run that asked while the call still had time waits, then is refused once the call
    // passes its limit; it never runs later.
    try {
        // Asked while the first run is still within its limit, so this call has to wait and is
        // then turned away.
        PythonRuntime::instance().exec_text(QStringLiteral("open(%1, 'w').close()").arg(python_string_literal(late)));
        QFAIL("a run was served while Python was held");
    } catch (const CodeError &e) {
        QVERIFY(e.held);
        QVERIFY2(is_held_message(e.message()), qPrintable(e.message()));
    }
    // This join returns while the call is still held: at the limit the caller gets its error,
    // although Python itself has not come free.
    first.join();
    QVERIFY(first_error && first_error->stopped);
    QVERIFY2(first_error->message().contains(QStringLiteral("time limit of 1 s")), qPrintable(first_error->message()));

    // Every later run is refused at once: a test run with its own limit, a step, a parse.
    {
        CodeRunOptions opt;
        opt.time_limit_s = 5.0;
        try {
            PythonRuntime::instance().run_df_function(QStringLiteral("def f(df):\n    return df\n"), df, {}, {}, opt);
            QFAIL("a test run was served while Python was held");
        } catch (const CodeError &e) {
            QVERIFY2(e.held && is_held_message(e.message()), qPrintable(e.message()));
        }
        DataFrame d = df;
        const OPResult r = run_step(d, code_step(QStringLiteral("def f(df):\n    return df\n")), {});
        QVERIFY(!r.success);
        const QString msg = r.msg.value_or(QString());
        // The step puts its own prefix in front. Taking the section from the first ": " onward
        // removes that prefix and keeps the later ": " inside the message.
        QVERIFY2(msg.startsWith(QStringLiteral("Custom Code failed: ")) && is_held_message(msg.section(QStringLiteral(": "), 1)),
                 qPrintable(msg));
        try {
            // Listing function names needs the interpreter as well, even though no user code is
            // run.
            PythonRuntime::instance().function_names(QStringLiteral("def g(df):\n    return df\n"));
            QFAIL("a parse was served while Python was held");
        } catch (const CodeError &e) {
            QVERIFY(e.held);
        }
    }
    // Once the call ends, runs are served again; the refused one never ran.
    hold.release();
    // Polled, because the held call needs a moment to leave Python after the release. The guard
    // above will call release again at the end of the slot, so a second release must do no harm.
    QTRY_VERIFY_WITH_TIMEOUT(!PythonRuntime::held_message(), velmora_test::wait_ms());
    QCOMPARE(PythonRuntime::instance().exec_text(QStringLiteral("print('served')")), QStringLiteral("served\n"));
    // Checked last, after another run has been served: a refused run that had merely been queued
    // would have created the file by now.
    QVERIFY(!QFile::exists(late));
}

void TestCodePython::literals_and_identifiers()
{
    // Holds both kinds of quote, a backslash, a newline and the Unicode line separator, the
    // characters that could end or split a literal.
    const QString tricky = QStringLiteral("it's a \\ back\nslash \"q\" \u2028end");
    const QString lit = python_string_literal(tricky);
    // The literal must stay on one line, or the code around it would gain lines and the line
    // numbers in its errors would shift.
    QVERIFY(!lit.contains('\n'));
    const CodeRunResult r = PythonRuntime::instance().run_df_function(
        QStringLiteral("def f(df):\n    return pd.DataFrame({'v': [%1, %2, repr(%3)]})\n")
            .arg(lit, python_literal(QVariantList{1, 2.5, true, QVariant(), "x'"}), python_literal(std::nan(""))),
        DataFrame());
    QCOMPARE(r.df.cell_text(0, 0), tricky);
    // The second cell is a Python list, so it arrives as text, which shows the form of each item:
    // integer, float, True, None and a quoted text.
    QCOMPARE(r.df.cell_text(1, 0), QStringLiteral("[1, 2.5, True, None, \"x'\"]"));
    // The code applies repr, so the cell is the word nan as text and not a missing value.
    QCOMPARE(r.df.cell_text(2, 0), QStringLiteral("nan"));
    QCOMPARE(sql_identifier(QStringLiteral("a\"b")), QStringLiteral("\"a\"\"b\""));
}

void TestCodePython::udf_store()
{
    const QString code = QStringLiteral("def udf_Double(x):\n    return x * 2\n");
    // An empty text means valid; otherwise the return value is the message to show.
    QCOMPARE(DataPrepC::validate_udf(code), QString());
    QVERIFY(DataPrepC::validate_udf("def udf_x(a):\n    return (a\n").contains("line 2)"));
    QVERIFY(!DataPrepC::validate_udf("def other(a):\n    return a\n").isEmpty());
    // Validation parses and never runs the code.
    QVERIFY(DataPrepC::validate_udf("import os\nos._exit(1)\ndef udf_y(a):\n    return a\n").isEmpty());
    QVERIFY_THROWS_EXCEPTION(ValueError, DataPrepC::save_udf("../evil", code));

    // Two objects are needed to show at the end that one deletion reaches both lists.
    DataPrepC a, b;
    DataPrepC::save_udf("UDF_Double", code);
    a.populate_arr_udf_related();
    b.populate_arr_udf_related();
    // Exactly one entry: the test counts on a store without other functions when it starts.
    QCOMPARE(a.arr_udf.size(), 1);
    QCOMPARE(a.arr_udf[0].name, QStringLiteral("UDF_DOUBLE"));
    QCOMPARE(a.arr_udf[0].arr_param.value(0).value(0), QStringLiteral("!x"));
    QCOMPARE(DataPrepC::get_udf_code("udf_double"), code);
    // The lookup ignores case and also takes the name with its opening bracket, as it stands in a
    // formula.
    QCOMPARE(DataPrepC::get_udf_code("UDF_DOUBLE("), code);
    QCOMPARE(DataPrepC::get_udf_code("udf_missing"), QString());
    // Saving another spelling replaces the function.
    DataPrepC::save_udf("udf_double", code);
    a.populate_arr_udf_related();
    QCOMPARE(a.arr_udf.size(), 1);

    const DataFrame df = DataFrame::from_columns({"n"}, {Column::from_int64({1, 2, 3})});
    // Index 2 is the third row, whose value is 3, so the result is 3 * 2 + 1 = 7.
    QCOMPARE(a.instant_eval("UDF_DOUBLE(col[n]) + 1", df, 2).toLongLong(), 7LL);
    DataFrame d = df;
    // The step carries no function code, so the formula has to find it in the store.
    QVERIFY(run_step(d, Step(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, "m"},
                                                               {StepParam::FORMULA_EXPRESSION, "udf_double(col[n])"}}), {}).success);
    QCOMPARE(d.column("m").value<std::int64_t>(2), 6);

    // Deleting removes it from the store and from every list at once.
    QVERIFY(DataPrepC::delete_udf("UDF_double"));
    // Neither list was filled again in between, so the deletion itself must have emptied them.
    QVERIFY(a.arr_udf.isEmpty());
    QVERIFY(b.arr_udf.isEmpty());
    QVERIFY(!DataPrepC::delete_udf("UDF_double"));
    QCOMPARE(DataPrepC::get_udf_code("udf_double"), QString());
}

void TestCodePython::udf_calls_column_wise_and_row_by_row()
{
    const DataFrame df = DataFrame::from_columns(
        {"n", "t"}, {Column::from_double({1.0, std::nan(""), 3.0}), Column::from_qstrings({"ab", "c", QString()})});
    // Column-wise: the function takes series (and counts its calls).
    const QString vec = QStringLiteral("calls = []\ndef udf_scale(x, k):\n    calls.append(1)\n    return x * k + len(calls) * 0\n");
    // Row by row: an if on the value refuses a series.
    const QString row = QStringLiteral("def udf_label(t):\n    if t is None:\n        return 'none'\n    return t.upper() if len(t) > 1 else t\n");
    expr::EvalOptions opt;
    opt.udf_code_list = {vec, row};
    // The formula spells the name in capitals while the code defines it in lower case; the two
    // must still meet.
    const Column a = expr::evaluate_formula(df, "UDF_SCALE(col[n], 10)", opt);
    QCOMPARE(a.dtype_name(), QStringLiteral("float64"));
    QCOMPARE(a.as_double(0), 10.0);
    QVERIFY(a.is_na(1));
    const Column b = expr::evaluate_formula(df, "udf_label(col[t])", opt);
    QCOMPARE(b.cell_text(0), QStringLiteral("AB"));
    QCOMPARE(b.cell_text(1), QStringLiteral("c"));
    // The missing text reaches the function as None, so the function can give it a value of its
    // own.
    QCOMPARE(b.cell_text(2), QStringLiteral("none"));
    // A filter with a user-defined function, its code carried by the step.
    DataFrame d = df;
    QVERIFY(run_step(d, Step(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, "UDF_SCALE(col[n], 1) > 2"},
                                                              {StepParam::UDF_DEF_CODE_LIST, QStringList{vec}}}), {}).success);
    // The values are 1, missing and 3; only 3 is above 2, since a missing value does not pass the
    // filter.
    QCOMPARE(d.num_rows(), 1);
    // An error in the function is the formula's error, with its line.
    opt.udf_code_list = {QStringLiteral("def udf_bad(x):\n    return x / undefined\n")};
    try {
        expr::evaluate_formula(df, "udf_bad(col[n])", opt);
        QFAIL("no error");
    } catch (const VMRError &e) {
        QVERIFY2(e.message().contains("line 2"), qPrintable(e.message()));
    }
}

// The loop sits in a function called from a formula, so the stop request has to get through the
// expression evaluator as well as the step.
void TestCodePython::udf_endless_loop_is_stopped()
{
    const DataFrame df = DataFrame::from_columns({"n"}, {Column::from_int64({1, 2})});
    std::atomic<bool> stop{false};
    StepContext ctx;
    ctx.stop_token = [&] { return stop.load(); };
    // The token is set first because it is passed on here: the function calls need it themselves,
    // as the loop runs inside one.
    ctx.eval.udf_call = python_udf_call(ctx.stop_token);
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    DataFrame d = df;
    const OPResult r = run_step(d, Step(StepType::RUN_FORMULA,
                                        StepParams{{StepParam::NEW_COLUMN_NAME, "m"},
                                                   {StepParam::FORMULA_EXPRESSION, "udf_spin(col[n])"},
                                                   {StepParam::UDF_DEF_CODE_LIST, QStringList{"def udf_spin(x):\n    while True:\n        pass\n"}}}),
                                ctx);
    stopper.join();
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or("").contains("stopped"), qPrintable(r.msg.value_or("")));
    // No half-made column m may remain after the stop.
    COMPARE_FRAMES(d, df);
}

void TestCodePython::udf_arguments_are_never_written()
{
    // Numbers and date-times reach the functions as read-only views of the worksheet's values;
    // a function that writes into its argument runs on a copy, and the worksheet stays as it was.
    auto frame = [] {
        return DataFrame::from_columns({"i", "f", "d"}, {Column::from_int64({-2, 5, -7, 0}),
                                                         Column::from_double({-1.5, std::nan(""), 2.5, -0.0}),
                                                         Column::from_datetime({0, 86400000000000LL * 400, NAT, 5})});
    };
    // Built once and used by all cases, then compared with a fresh frame after each, so a case
    // that writes into it is caught at once.
    const DataFrame df = frame();
    struct Case {
        const char *code, *formula, *want;
    };
    // The cases write through a mask, through the array behind the series and through an in-place
    // fill; the last two only read. Negative zero is not below zero, so clipping leaves it. The
    // year case uses 400 days after the epoch, which falls in 1971, and its missing date turns the
    // years into floats.
    const Case cases[] = {
        {"def udf_clip(x):\n    x[x < 0] = 0\n    return x\n", "udf_clip(col[i])", "0|5|0|0"},
        {"def udf_clip(x):\n    x[x < 0] = 0\n    return x\n", "udf_clip(col[f])", "0.0|nan|2.5|-0.0"},
        {"def udf_bump(x):\n    np.add(x.values, 1, out=x.values)\n    return x\n", "udf_bump(col[i])", "-1|6|-6|1"},
        {"def udf_fill(x):\n    x.fillna(9.0, inplace=True)\n    return x\n", "udf_fill(col[f])", "-1.5|9.0|2.5|-0.0"},
        {"def udf_same(x):\n    return x\n", "udf_same(col[f])", "-1.5|nan|2.5|-0.0"},
        {"def udf_year(d):\n    return d.dt.year\n", "udf_year(col[d])", "1970.0|1971.0|nan|1970.0"},
    };
    for (const Case &c : cases) {
        expr::EvalOptions opt;
        opt.udf_code_list = {QString::fromUtf8(c.code)};
        const Column out = expr::evaluate_formula(df, QString::fromUtf8(c.formula), opt);
        QStringList vals;
        for (std::int64_t r = 0; r < out.size(); ++r)
            vals << out.scalar(r).to_string(QStringLiteral("nan"));
        QCOMPARE(vals.join('|'), QString::fromUtf8(c.want));
        COMPARE_FRAMES(df, frame());
    }
}

void TestCodePython::udf_arrays_of_every_allocation_road()
{
    // Large enough that numpy's arrays take the engine's reused blocks: arrays made, grown from
    // a small one, zeroed, viewed through a slice, and kept past the call, twice over (the
    // second round gets blocks the first released, with their old bytes).
    const std::int64_t n = 300001;
    std::vector<double> v(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r)
        v[std::size_t(r)] = double(r % 1000) - 499.5;
    const DataFrame df = DataFrame::from_columns({"x"}, {Column::from_double(v)});
    struct Case {
        const char *code;
        std::function<QString(std::int64_t)> want;
    };
    // Expected numbers go through the engine's own formatting, so the comparison is about values
    // and not about how a float is printed.
    auto num = [](double d) { return Scalar::of_float(d).to_string(); };
    // Each case pairs the code with a rule for the expected text of row r. In the second, the
    // grown part of the array is zero, so only rows 0 to 9 gain their row number; the third
    // returns an array that is read backwards in memory.
    const Case cases[] = {
        {"def udf_f(x):\n    return x * 2\n", [&](std::int64_t r) { return num(v[std::size_t(r)] * 2); }},
        {"def udf_f(x):\n    a = np.arange(10.0)\n    a.resize(len(x), refcheck=False)\n    return x + a\n",
         [&](std::int64_t r) { return num(v[std::size_t(r)] + (r < 10 ? double(r) : 0.0)); }},
        {"def udf_f(x):\n    y = np.concatenate([x.values, x.values]) * 3\n    z = np.zeros(len(x))\n    z += y[len(x):]\n"
         "    return z[::-1].copy()[::-1]\n",
         [&](std::int64_t r) { return num(v[std::size_t(r)] * 3); }},
        {"def udf_f(x):\n    np._velmora_kept = x.values * 5\n    return pd.Series(np._velmora_kept[:len(x)])\n",
         [&](std::int64_t r) { return num(v[std::size_t(r)] * 5); }},
        {"def udf_f(x):\n    return 'high' if x > 0 else 'low'\n", [&](std::int64_t r) { return QString(v[std::size_t(r)] > 0 ? "high" : "low"); }},
    };
    for (int round = 0; round < 2; ++round)
        for (const Case &c : cases) {
            expr::EvalOptions opt;
            opt.udf_code_list = {QString::fromUtf8(c.code)};
            const Column out = expr::evaluate_formula(df, QStringLiteral("udf_f(col[x])"), opt);
            QCOMPARE(out.size(), n);
            // Checks the first rows one by one, which covers the ten special rows of the grown
            // array, and then takes wide steps to keep the loop short.
            for (std::int64_t r = 0; r < n; r += (r < 20 ? 1 : 997))
                QCOMPARE(out.scalar(r).to_string(), c.want(r));
            // The steps above miss the last row, where a wrong length or a cut block would show.
            QCOMPARE(out.scalar(n - 1).to_string(), c.want(n - 1));
        }
    // A result the code also keeps is copied into the column: changing it afterwards leaves the
    // column as it was.
    {
        expr::EvalOptions keep;
        keep.udf_code_list = {QStringLiteral("def udf_f(x):\n    np._velmora_result = (x * 7).values\n    return np._velmora_result\n")};
        const Column kept = expr::evaluate_formula(df, QStringLiteral("udf_f(col[x])"), keep);
        // Runs in the same interpreter as the formula, so it finds the array kept on the numpy
        // module and overwrites it.
        PythonRuntime::instance().run_df_function(
            "def f(df):\n    np._velmora_result[:] = 0\n    np._velmora_result = None\n    return df\n", df);
        QCOMPARE(kept.scalar(n - 1).to_string(), num(v[std::size_t(n - 1)] * 7));
        // Row 1 holds -498.5, so the column must still read -3489.5; zero would mean that it
        // shares memory with the overwritten array.
        QCOMPARE(kept.scalar(1).to_string(), num(v[1] * 7));
    }
    // The kept array is freed by the next call's assignment, outside any call: the blocks still
    // serve later arrays.
    PythonRuntime::instance().run_df_function("def f(df):\n    np._velmora_kept = None\n    return df\n", df);
    expr::EvalOptions opt;
    opt.udf_code_list = {QString::fromUtf8(cases[0].code)};
    QCOMPARE(expr::evaluate_formula(df, QStringLiteral("udf_f(col[x])"), opt).scalar(n - 1).to_string(), cases[0].want(n - 1));
}

void TestCodePython::udf_row_by_row_equals_series_apply_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("body");
    // Each body refuses a series (an if on the value), so the function runs row by row.
    QTest::newRow("texts") << "f" << "return 'high' if x > 500 else 'low'";
    // A NaN is the one float here that does not equal itself, so x == x filters it out before
    // int() would raise an error.
    QTest::newRow("integers, NaN as 0") << "f" << "return int(x) if x == x and x > 0 else 0";
    QTest::newRow("floats and None") << "f" << "return None if not x == x or x > 900 else x * 0.5";
    QTest::newRow("booleans") << "f" << "return bool(x > 250) if x == x else False";
    // Both branches give numpy objects, a 0-d array or a numpy float, and both must end up as the
    // plain floats that Series.apply gives.
    QTest::newRow("0-d arrays unboxed") << "f" << "return np.array(x * 2) if x > 100 else np.float64(x)";
    // Text, integers and floats meet in one result, so the type chosen for the column must match
    // the choice of pandas.
    QTest::newRow("mixed kinds") << "f" << "return 'big' if x > 990 else (1 if x > 500 else 2.5)";
    QTest::newRow("integer column") << "i" << "return x % 7 if x > 3 else -x";
    QTest::newRow("boolean column") << "b" << "return 'yes' if x else 'no'";
    // Returns the name of the argument's type, so handing over a numpy float where pandas passes a
    // Python one, or the reverse, is noticed.
    QTest::newRow("the values' own type") << "f" << "return type(x).__name__ if x > 10 else str(x)";
}

// Evaluates the function through a formula and through pandas' own Series.apply and demands the
// same type, the same texts and the same missing rows. The length makes sure that the seams
// between stretches of the loop are crossed.
void TestCodePython::udf_row_by_row_equals_series_apply()
{
    QFETCH(QString, column);
    QFETCH(QString, body);
    // Three stretches of the loop and a part of a fourth.
    const std::int64_t n = 3 * 65536 + 123;
    std::vector<double> f(static_cast<std::size_t>(n));
    std::vector<std::int64_t> i(static_cast<std::size_t>(n));
    std::vector<bool> b(static_cast<std::size_t>(n));
    std::uint64_t x = 99;
    for (std::int64_t r = 0; r < n; ++r) {
        // A fixed start value and unsigned arithmetic, which wraps by definition, give the same
        // data on each run, so a failing row can be found again.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // About one value in 31 is NaN; the others run from 0.00 to 999.99, so each threshold in
        // the bodies has values on both sides.
        f[std::size_t(r)] = (x >> 40) % 31 == 0 ? std::nan("") : double((x >> 20) % 100000) / 100.0;
        i[std::size_t(r)] = std::int64_t((x >> 24) % 1000) - 500;
        b[std::size_t(r)] = (x >> 50) & 1;
    }
    const DataFrame df = DataFrame::from_columns({"f", "i", "b"}, {Column::from_double(f), Column::from_int64(i), Column::from_bool(b)});
    // The body is put in for the place marker with its own text left as it is; the later arg call
    // applies only to the added function f, so a percent sign in the body is not read as a marker.
    const QString fn = QStringLiteral("def udf_g(x):\n    if x is None:\n        return 0\n    %1\n").arg(body);
    expr::EvalOptions opt;
    opt.udf_code_list = {fn};
    const Column got = expr::evaluate_formula(df, QStringLiteral("udf_g(col[%1])").arg(column), opt);
    // pandas' own Series.apply of the same function, in the same interpreter.
    const DataFrame want = PythonRuntime::instance()
                               .run_df_function(fn + QStringLiteral("def f(df):\n    df['r'] = df['%1'].apply(udf_g)\n    return df\n").arg(column), df)
                               .df;
    const Column &w = want.column(QStringLiteral("r"));
    // Compared before the values, because a column of another type could still print the same
    // texts.
    QCOMPARE(got.dtype_name(), w.dtype_name());
    QCOMPARE(got.size(), n);
    // The missing state is compared beside the text, since a missing cell and a real text could
    // read alike. The loop stops at the first difference and names its row.
    for (std::int64_t r = 0; r < n; ++r)
        if (got.cell_text(r) != w.cell_text(r) || got.is_na(r) != w.is_na(r))
            QFAIL(qPrintable(QStringLiteral("row %1: %2 against %3").arg(r).arg(got.cell_text(r), w.cell_text(r))));
}

// No display is needed. The include below has to follow the class, because Q_OBJECT is used in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestCodePython)
#include "tst_code_python.moc"
