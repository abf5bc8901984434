// Step records and their dictionary form, the step executors' errors and edge cases, and
// replaying step lists through the worksheet manager.

#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include <atomic>
#include <cmath>
#include <map>
#include <numeric>

using namespace velmoracore;

// Lets a Step travel inside a QVariant, which QTest::addColumn<Step>() and QFETCH need for the
// data-driven tests below. The macro has to stand outside any namespace, name the type in full and
// come before the first use of Step as a metatype.
Q_DECLARE_METATYPE(velmoracore::Step)

namespace {

// The build has to define VELMORA_TEST_DATA_DIR as a string literal: the preprocessor joins it
// with "/steps" before QStringLiteral sees the two, which a variable could not do.
const QString kData = QStringLiteral(VELMORA_TEST_DATA_DIR "/steps");

// The table is read from disk on each call, so two callers get frames that do not depend on each
// other. The tests below rely on its content: a gap in age in the fifth row, Paris as the first
// city, red;blue as the first tags.
DataFrame people()
{
    return read_csv(kData + QStringLiteral("/people.csv"));
}

// One step of every kind with parameters of every value form.
StepList one_of_each()
{
    // The list follows the order of all_step_types(), which garbage_parameters_never_crash()
    // relies on when it picks a step by its type's position. steps_v1_fixture_keeps_loading()
    // compares the same list with the stored steps_v1.json, so changing a value or adding a
    // parameter here makes that comparison fail.
    StepList out;
    for (StepType t : all_step_types()) {
        Step s(t);
        switch (t) {
        case StepType::LOAD:
        case StepType::SAVE:
            s.step_params.insert(StepParam::CONN_CONF, QVariantMap{{QStringLiteral("conn_type"), QStringLiteral("LOCAL_FILE")},
                                                                   {QStringLiteral("file_path"), QStringLiteral("/tmp/a b.csv")}});
            break;
        case StepType::SORT:
            s.step_params = {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("a"), QStringLiteral("b")}},
                             {StepParam::ASCENDING_LIST, QVariantList{true, false}}};
            break;
        case StepType::RENAME_COLUMNS:
            // z comes before y, against the alphabet. A QVariantMap sorts its keys and would swap
            // the two, so a table that went through one on its way to the stored form would come
            // back in another order.
            s.step_params = {{StepParam::COLUMNS_DICT, make_step_table({{QStringLiteral("z"), QStringLiteral("a")},
                                                                        {QStringLiteral("y"), QStringLiteral("b")}})}};
            break;
        case StepType::RUN_FILTER:
            // Unescaped, the filter has a backslash before a bracket, another before a quote, and
            // a line break at its end. These are the characters JSON has to escape, so the text
            // tests that they come back as they were.
            s.step_params = {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[a\\]b] == 'x\\'y'\n")}};
            break;
        case StepType::RUN_FORMULA:
            s.step_params = {{StepParam::NEW_COLUMN_NAME, QStringLiteral(" spaced ")},
                             {StepParam::FORMULA_EXPRESSION, QStringLiteral("UDF_f(col[a])")},
                             {StepParam::UDF_DEF_CODE_LIST, QStringList{QStringLiteral("def udf_f(x):\n    return x")}}};
            break;
        case StepType::HANDLE_MISSING:
            s.step_params = {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("polynomial")},
                             {StepParam::COLUMN_LIST, QVariantList{}},
                             {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}};
            // This is the one step of the list that carries the flag. A reader that dropped it, or
            // that set it on all steps alike, would give a list unequal to this one.
            s.run_on_node = true;
            break;
        case StepType::UPDATE_VALUES:
            // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold: passed
            // through one it becomes 9007199254740992. The cast to qlonglong keeps it an integer
            // inside the QVariant, next to a new value that is a real decimal.
            s.step_params = {{StepParam::COLUMN_NAME, QStringLiteral("big")},
                             {StepParam::OLD_VALUE, qlonglong(9007199254740993LL)},
                             {StepParam::NEW_VALUE, 2.5}};
            break;
        case StepType::GROUP_BY:
            // The key column is named twice and has to stay so: a step is stored as it was
            // written, and merging duplicates on the way would make the lists differ. In the table
            // below, v stands before b for the same reason as the order in RENAME_COLUMNS.
            s.step_params = {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("k"), QStringLiteral("k")}},
                             {StepParam::GROUP_BY_AGG_DICT, make_step_table({{QStringLiteral("v"), QStringList{QStringLiteral("sum"), QStringLiteral("mean")}},
                                                                             {QStringLiteral("b"), QStringList{QStringLiteral("count")}}})}};
            break;
        case StepType::JOIN:
            s.step_params = {{StepParam::CONN_CONF, QVariantMap{{QStringLiteral("conn_type"), QStringLiteral("IN_MEMORY")}}},
                             {StepParam::RIGHT_WS_UUID, QStringLiteral("u-1")},
                             {StepParam::JOIN_TECHNIQUE, QStringLiteral("outer")},
                             {StepParam::JOIN_SUMMARY_COLUMN, true}};
            break;
        case StepType::RUN_SNIPPET:
            s.step_params = {{StepParam::SNIPPET_PATH, QStringLiteral("/s/x.py")},
                             {StepParam::CODE_BLOCK, encode_code_block(QStringLiteral("print('é')"))},
                             {StepParam::SNIPPET_PARAMS, make_step_table({{QStringLiteral("n"), 3}, {QStringLiteral("a"), QStringLiteral("t")}})}};
            break;
        case StepType::PREDICT_API:
            s.step_params = {{StepParam::PREDICT_API_URL, QStringLiteral("https://h/p")},
                             {StepParam::PREDICT_API_BATCH_SIZE, 1000},
                             {StepParam::COMPRESSION_ALGO, QStringLiteral("lz4")}};
            break;
        // Kinds without a case of their own get a column name with a letter outside ASCII, which
        // has to survive both stored forms. A kind added to all_step_types() lands here without a
        // change to the switch.
        default:
            s.step_params = {{StepParam::COLUMN_NAME, QStringLiteral("naïve")}};
            break;
        }
        out.append(s);
    }
    return out;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration. Where a slot has a partner
// ending in _data, the partner runs first and the slot then runs once per row it made, with QFETCH
// reading that row. A new test has to be declared here to be run at all.
class TstSteps : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void names_round_trip();
    void dictionary_round_trip();
    void json_keeps_exact_integers_and_order();
    void unknown_parameters_survive();
    void object_values_are_written_as_dictionaries();
    void bad_dictionaries_data();
    void bad_dictionaries();
    void steps_v1_fixture_keeps_loading();
    void code_block_encoding();
    void node_only_steps();
    void failed_step_keeps_frame_data();
    void failed_step_keeps_frame();
    void values_past_their_type_are_told_data();
    void values_past_their_type_are_told();
    void float32_results_pandas_gives_otherwise_are_told_data();
    void float32_results_pandas_gives_otherwise_are_told();
    void garbage_parameters_never_crash();
    void empty_frames_data();
    void empty_frames();
    void update_values_keeps_text_and_exact_integers();
    void texts_to_integer_are_exact_data();
    void texts_to_integer_are_exact();
    void untouched_columns_share_buffers();
    void sort_extremes();
    void float32_describe_as_pandas_data();
    void float32_describe_as_pandas();
    void sort_large_keeps_ties_and_texts();
    void join_large_keeps_pandas_order();
    void unsigned_and_extreme_integer_keys();
    void group_by_many_rows();
    void edge_cases();
    void sql_friendly_names();
    void infer_datetime_columns();
    void replay_equals_step_by_step();
    void failed_step_in_a_run();
    void stopped_run_keeps_the_steps_before_data();
    void stopped_run_keeps_the_steps_before();
    void cases_that_follow_pandas();
};

void TstSteps::names_round_trip()
{
    for (StepType t : all_step_types())
        QCOMPARE(step_type_from_name(step_type_name(t)), std::optional<StepType>(t));
    for (StepParam p : all_step_params())
        QCOMPARE(step_param_from_name(step_param_name(p)), std::optional<StepParam>(p));
    // Besides the bare name, the reader takes the form with the type's own name and a dot in
    // front. The match is on the whole name, so SORTED is refused although it begins with SORT.
    QCOMPARE(step_type_from_name(QStringLiteral("StepType.SORT")), std::optional<StepType>(StepType::SORT));
    QVERIFY(!step_type_from_name(QStringLiteral("SORTED")));
    QVERIFY(is_load_step(StepType::LOAD));
    QVERIFY(!is_load_step(StepType::SAVE));
}

void TstSteps::dictionary_round_trip()
{
    const StepList steps = one_of_each();
    QCOMPARE(steps.size(), all_step_types().size());
    const StepList back = get_steps_from_dict(QVariant(steps_to_dict(steps)));
    QCOMPARE(back.size(), steps.size());
    for (qsizetype i = 0; i < steps.size(); ++i) {
        // The lists are compared step by step instead of whole, so that a failure names the kind
        // of step that did not survive. The friendly name is asked of the step read back, which
        // shows that its parameters are still usable and not just equal.
        QVERIFY2(back[i] == steps[i], qPrintable(step_type_name(steps[i].step_type)));
        QVERIFY(!back[i].get_friendly_name().isEmpty());
    }
    // A map holding "step_list" reads the same.
    QCOMPARE(get_steps_from_dict(QVariantMap{{QStringLiteral("step_list"), steps_to_dict(steps)}}).size(), steps.size());
}

void TstSteps::json_keeps_exact_integers_and_order()
{
    // one_of_each() builds its list afresh for both sides, so the comparison cannot pass because
    // the two share their parameters. The loop after it looks at the facts a looser comparison
    // could miss: the digits of a large integer, the order of a table and the node flag.
    const StepList back = steps_from_json(steps_to_json(one_of_each()));
    QCOMPARE(back, one_of_each());
    for (const Step &s : back) {
        if (s.step_type == StepType::UPDATE_VALUES)
            QCOMPARE(s.step_params.value(StepParam::OLD_VALUE).toLongLong(), 9007199254740993LL);
        if (s.step_type == StepType::GROUP_BY) {
            const StepTableEntries t = step_table_entries(s.step_params.value(StepParam::GROUP_BY_AGG_DICT));
            QCOMPARE(t.size(), 2);
            QCOMPARE(t[0].first, QStringLiteral("v")); // table order survives
            QCOMPARE(t[1].first, QStringLiteral("b"));
        }
        if (s.step_type == StepType::HANDLE_MISSING)
            QVERIFY(s.run_on_node);
    }
}

void TstSteps::unknown_parameters_survive()
{
    QVariantMap d{{QStringLiteral("step_type"), QStringLiteral("SORT")},
                  {QStringLiteral("step_params"), QVariantMap{{QStringLiteral("COLUMN_LIST"), QVariantList{QStringLiteral("a")}},
                                                              {QStringLiteral("SOME_LATER_KEY"), 5}}}};
    const Step s = Step::from_dict(d);
    // A key that names no StepParam stays out of step_params, hence the size of 1, yet to_dict()
    // writes it back with its value 5. A step written with more parameters than this code knows
    // thus loses none of them when it is read and stored again.
    QCOMPARE(s.step_params.size(), 1);
    QCOMPARE(s.to_dict().value(QStringLiteral("step_params")).toMap().value(QStringLiteral("SOME_LATER_KEY")).toInt(), 5);
}

void TstSteps::object_values_are_written_as_dictionaries()
{
    // The parameter holds a shared pointer, and this converter, registered under the pointer's
    // metatype, gives its dictionary when the step is written. A null pointer becomes an invalid
    // QVariant, so the converter does not dereference it.
    register_step_value_to_dict(qMetaTypeId<ConnConfPtr>(), [](const QVariant &v) {
        const ConnConfPtr c = v.value<ConnConfPtr>();
        return c ? QVariant(c->to_dict()) : QVariant();
    });
    const ConnConfPtr conf = std::make_shared<LocalFileConnConf>(QStringLiteral("/data/x.csv"));
    const Step s(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(conf)}});
    const StepList back = steps_from_json(steps_to_json({s}));
    const QVariant stored = back[0].step_params.value(StepParam::CONN_CONF);
    // Reading does not turn the dictionary back into an object: the parameter stays a plain map,
    // and code that needs the connection asks ConnConfFactory for it. Code that reads CONN_CONF
    // therefore has to expect both forms, the pointer of a fresh step and the map of a stored one.
    QCOMPARE(stored.typeId(), QMetaType::QVariantMap);
    QVERIFY(ConnConfFactory::create_or_get(stored)->equals(*conf));
}

void TstSteps::bad_dictionaries_data()
{
    QTest::addColumn<QVariant>("input");
    QTest::addColumn<QString>("message");
    // A valid step for the front of the list. It moves the bad entry to index 1, and the messages
    // have to call that Step 2, since they count from 1. Where the bad entry stands alone the
    // message says Step 1.
    const QVariantMap good{{QStringLiteral("step_type"), QStringLiteral("SORT")}};
    QTest::newRow("not a list") << QVariant(QStringLiteral("x")) << "The step list is not a list";
    QTest::newRow("entry not a table") << QVariant(QVariantList{good, 3}) << "Step 2 is not a table";
    QTest::newRow("unknown type") << QVariant(QVariantList{good, QVariantMap{{QStringLiteral("step_type"), QStringLiteral("FOO")}}})
                                  << "Step 2: Unknown step type 'FOO'";
    QTest::newRow("no type") << QVariant(QVariantList{QVariantMap{}}) << "Step 1: A step has no step type";
    QTest::newRow("params not a table")
        << QVariant(QVariantList{QVariantMap{{QStringLiteral("step_type"), QStringLiteral("SORT")}, {QStringLiteral("step_params"), 1}}})
        << "Step 1: The parameters of a SORT step are not a table";
}

void TstSteps::bad_dictionaries()
{
    QFETCH(QVariant, input);
    QFETCH(QString, message);
    // The message is compared whole. If nothing is thrown, QFAIL fails the test; an exception that
    // is not a ValueError goes past this handler and Qt Test reports it, so the type of the error
    // is tested along with its text.
    try {
        get_steps_from_dict(input);
        QFAIL("no error");
    } catch (const ValueError &e) {
        QCOMPARE(e.message(), message);
    }
}

void TstSteps::steps_v1_fixture_keeps_loading()
{
    // Written by the first version of the step format; every later version must read it.
    QFile f(kData + QStringLiteral("/steps_v1.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const StepList steps = steps_from_json(f.readAll());
    // The file is fixed at 24 steps, while one_of_each() grows with all_step_types(). After a new
    // kind of step this count still holds, but the comparison of the whole lists two lines below
    // does not, as the file has no such step.
    QCOMPARE(steps.size(), 24);
    QCOMPARE(steps.first().step_type, StepType::LOAD);
    QCOMPARE(steps, one_of_each());
}

void TstSteps::code_block_encoding()
{
    const QString code = QStringLiteral("df['é'] = 1\nprint(\"ok\")");
    const QString enc = encode_code_block(code);
    // The code has a line break, double quotes and a letter outside ASCII, and its encoded form
    // has to be a single line. Decoding is more lenient than that: a break and a space put in
    // after the eighth character are passed over.
    QVERIFY(!enc.contains(QLatin1Char('\n')));
    QCOMPARE(decode_code_block(enc), code);
    QCOMPARE(decode_code_block(enc.left(8) + QStringLiteral("\n ") + enc.mid(8)), code); // other ASCII is skipped
    QVERIFY_THROWS_EXCEPTION(ValueError, decode_code_block(QStringLiteral("abc")));          // bad padding
    QVERIFY_THROWS_EXCEPTION(ValueError, decode_code_block(QStringLiteral("aé==")));         // not ASCII
    QVERIFY_THROWS_EXCEPTION(ValueError, decode_code_block(QStringLiteral("/w==")));         // 0xFF is not UTF-8
}

void TstSteps::node_only_steps()
{
    // Two things tie a step to the node: the flag given as third argument, as on the GROUP_BY
    // below, or the kind itself, as for NODE_PREDICT without a flag. One such step is enough,
    // wherever it stands in the list.
    QVERIFY(!has_node_only_step({Step(StepType::SORT), Step(StepType::RUN_FILTER)}));
    QVERIFY(has_node_only_step({Step(StepType::SORT), Step(StepType::GROUP_BY, {}, true)}));
    QVERIFY(has_node_only_step({Step(StepType::NODE_PREDICT)}));
}

void TstSteps::failed_step_keeps_frame_data()
{
    // Each row is a step that has to fail on the people table, with a part of the message
    // expected. The messages count rows and text positions from 1, unlike the indexes used in the
    // code of these tests.
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("message");
    auto S = [](StepType t, StepParams p) { return Step(t, std::move(p)); };
    const QString a = QStringLiteral("age");
    QTest::newRow("sort unknown column") << S(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("agee")}}, {StepParam::ASCENDING_LIST, QVariantList{true}}})
                                         << "Column 'agee' was not found";
    QTest::newRow("sort directions") << S(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{a}}, {StepParam::ASCENDING_LIST, QVariantList{}}})
                                     << "The sort needs one direction per column (1 columns, 0 directions)";
    // age exists and x does not. The step may not delete the columns it knows and then fail: the
    // frame is compared afterwards, and age has to be in it still.
    QTest::newRow("delete unknown") << S(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{a, QStringLiteral("x")}}})
                                    << "Column 'x' was not found";
    QTest::newRow("delete none") << S(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{}}}) << "No column was given to delete";
    QTest::newRow("rename onto existing") << S(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, a}, {StepParam::TO_COLUMN_NAME, QStringLiteral("id")}})
                                          << "Renaming would give two columns named 'id'";
    QTest::newRow("rename to empty") << S(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, a}, {StepParam::TO_COLUMN_NAME, QString()}})
                                     << "The new name of column 'age' is empty";
    QTest::newRow("missing parameter") << S(StepType::RUN_FILTER, {}) << "The RUN_FILTER step has no FILTER_EXPRESSION";
    // Position 5 is where the column's name begins, counted from 1: c, o, l and the bracket take
    // the first four places. The name is a misspelling of age, so the syntax is good and the
    // lookup is what fails.
    QTest::newRow("filter syntax") << S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[agee] > 1")}})
                                   << "Unknown column 'agee' at position 5";
    QTest::newRow("formula no name") << S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QString()}, {StepParam::FORMULA_EXPRESSION, QStringLiteral("1")}})
                                     << "The new column needs a name";
    QTest::newRow("unknown type") << S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, a}, {StepParam::COLUMN_TYPE, QStringLiteral("Money")}})
                                  << "Unknown column type 'Money' (use Text, Integer, Decimal, Date Time or Boolean)";
    // An integer column made from one with gaps would have nothing to put in them, so the change
    // is refused as a whole, and the message names the first row that stands in the way.
    QTest::newRow("integer with gaps") << S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, a}, {StepParam::COLUMN_TYPE, QStringLiteral("Integer")}})
                                       << "Column 'age' has missing values (row 5 is the first)";
    QTest::newRow("text to decimal") << S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("city")}, {StepParam::COLUMN_TYPE, QStringLiteral("Decimal")}})
                                     << "Column 'city': the value 'Paris' in row 1 cannot be converted to Decimal";
    QTest::newRow("text to date") << S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("tags")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}})
                                  << "Column 'tags': the value 'red;blue' in row 1 cannot be converted to a date";
    QTest::newRow("unknown technique") << S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("guess")}, {StepParam::COLUMN_LIST, QStringList{a}}})
                                       << "Unknown technique 'guess' for missing values";
    // age can be averaged and name cannot. As age comes first in the list, a step that filled its
    // columns one after another in the caller's frame would have changed age by the time it
    // refuses name.
    QTest::newRow("average of text") << S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")}, {StepParam::COLUMN_LIST, QStringList{a, QStringLiteral("name")}}})
                                     << "Column 'name' does not hold numbers, so its missing values cannot be replaced by the average";
    QTest::newRow("custom not a number") << S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("custom")}, {StepParam::COLUMN_LIST, QStringList{a}}, {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QStringLiteral("n/a")}})
                                         << "'n/a' is not a number, so it cannot fill the numeric column 'age'";
    QTest::newRow("split without separator") << S(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, QStringLiteral("tags")}, {StepParam::SPLIT_USING, QString()}, {StepParam::NUMBER_OF_SPLITS, -1}})
                                             << "Please give the text to split column 'tags' by";
    QTest::newRow("group unknown aggregation") << S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("city")}}, {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{a, QStringList{QStringLiteral("avg")}}}}})
                                               << "Unknown aggregation 'avg' for column 'age'";
    QTest::newRow("group mean of text") << S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("city")}}, {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{QStringLiteral("name"), QStringList{QStringLiteral("mean")}}}}})
                                        << "Cannot compute mean of column 'name': it does not hold numbers";
    QTest::newRow("group without keys") << S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{}}, {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{a, QStringList{QStringLiteral("sum")}}}}})
                                        << "Please select one or more columns to group by";
    QTest::newRow("time sample on text") << S(StepType::TIME_SAMPLE, {{StepParam::TIME_SAMPLE_DATE_COL, QStringLiteral("joined")}, {StepParam::TIME_SAMPLE_SUMMARY_COL, a}, {StepParam::TIME_SAMPLE_AGG_METHOD, QStringLiteral("sum")}, {StepParam::TIME_SAMPLE_FREQUENCY, QStringLiteral("D")}})
                                         << "Column 'joined' does not hold dates; convert it to Date Time first";
    // The test runs its steps with an empty context, which offers no load_join_frame, so the join
    // has no right-hand table to work on. garbage_parameters_never_crash() sets that function and
    // gets past this point.
    QTest::newRow("join without data") << S(StepType::JOIN, {{StepParam::JOIN_TECHNIQUE, QStringLiteral("left")}}) << "The data of the joined worksheet is not available";
    QTest::newRow("custom code") << S(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral("x"))}})
                                 << "SyntaxError: invalid syntax (line 1)";
    QTest::newRow("sql") << S(StepType::RUN_SQL, {}) << "The SQL step has no query";
    QTest::newRow("predict") << S(StepType::NODE_PREDICT, {}) << "NODE_PREDICT steps run only on a Cloud Worker";
}

void TstSteps::failed_step_keeps_frame()
{
    QFETCH(Step, step);
    QFETCH(QString, message);
    const DataFrame before = people();
    DataFrame df = before;
    const OPResult r = run_step(df, step, {});
    QVERIFY(!r.success);
    QVERIFY(r.error);
    // msg is an optional and is dereferenced without a check, so a failed result has to carry a
    // message, just as it has to have error set. contains() leaves room for words around the
    // expected part, unlike the exact comparison in bad_dictionaries().
    QVERIFY2(r.msg->contains(message), qPrintable(*r.msg));
    QVERIFY(df.equals(before));
}

// A value past what its type holds is told beside the step's result, naming its column, and is
// never replaced by the type's edge: a whole number ROUND or ABS makes past it is a decimal, a
// text past a double's range is infinity or zero as Python reads it; sums and products that wrap
// at 64 bits (as pandas' do) say so. The same steps within range are silent.
void TstSteps::values_past_their_type_are_told_data()
{
    // told is a part of the one warning expected. first is compared with row 0 of the column x, so
    // rows whose step makes no such column, like the groupings and the change to Decimal, have to
    // leave it empty.
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("told"); // empty: nothing
    QTest::addColumn<QString>("first"); // the result's first value, when given
    const auto formula = [](const char *f) {
        return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("x")}, {StepParam::FORMULA_EXPRESSION, QString::fromLatin1(f)}});
    };
    const auto group = [](const char *col, const char *code) {
        return Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("k")}},
                                      {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{QString::fromLatin1(col), QStringList{QString::fromLatin1(code)}}}}});
    };
    // The column big holds 2^64 - 1, 2^63 and 2, and small holds 2^63 - 1, 5 and 7. The first sum
    // does not fit in 64 bits. The second is 2^63 + 11: past int64 but inside uint64, so a check
    // against the signed limit would warn here for nothing.
    QTest::newRow("SUM past 2^64") << formula("SUM(col[big])") << "Column 'x': SUM of unsigned values passes 2^64" << "";
    QTest::newRow("SUM within") << formula("SUM(col[small])") << "" << "";
    QTest::newRow("CUMSUM past 2^64") << formula("CUMSUM(col[big])") << "CUMSUM of unsigned values passes 2^64" << "";
    // 2^64 - 1 ends in 15, and rounded to tens it passes the end of uint64; 2^63 and 2 round to
    // values that fit, so the count is 1. The nearest double to the rounded value is 2^64, which
    // is why the message says 18446744073709551616.
    QTest::newRow("ROUND to tens past 2^64")
        << formula("ROUND(col[big], -1)")
        << "Column 'x': ROUND gives 1 whole number past what uint64 holds (the first: 18446744073709551616): given as "
           "decimals, where pandas gives 0 for them"
        << "1.8446744073709552e+19";
    // The result for 2^63 - 1 is 2^63, which uint64 holds, so the column stays whole and nothing
    // is told. The next row starts from the same number in an int64 column, where 2^63 is one too
    // many, so it becomes a decimal with a warning.
    QTest::newRow("ROUND to tens within uint64") << formula("ROUND(col[small], -1)") << "" << "9223372036854775808";
    QTest::newRow("ROUND to tens past int64")
        << formula("ROUND(col[i], -1)")
        << "Column 'x': ROUND gives 1 whole number past what int64 holds (the first: 9223372036854775808): given as "
           "decimals, where pandas gives -9223372036854775808 for them"
        << "9.223372036854776e+18";
    // Rounded to ten millions, 2^63 - 1 goes down to 9223372036850000000, and the nearest double
    // to that is 9223372036849999872. Being close to the limit is no reason for a warning: the
    // value fits in int64 and is given as a whole number.
    QTest::newRow("ROUND past 9.2e18 within int64") << formula("ROUND(col[i], -7)") << "" << "9223372036849999872";
    // int64 reaches from -2^63 to 2^63 - 1, so the smallest value has no positive partner in the
    // type. The other two values, -5 and 5, are harmless, hence the count of 1.
    QTest::newRow("ABS of -2^63") << formula("ABS(col[least])") << "ABS gives 1 whole number past what int64 holds"
                                  << "9.223372036854776e+18";
    QTest::newRow("int64 SUM past it") << formula("SUM(col[i])") << "SUM of whole numbers passes what int64 holds" << "";
    QTest::newRow("int64 plus past it") << formula("col[i] + 1") << "'+' of whole numbers passes what int64 holds" << "";
    QTest::newRow("int64 times within") << formula("col[least] * 1") << "" << "-9223372036854775808";
    QTest::newRow("POWER past int64") << formula("POWER(col[i], 2)") << "POWER of whole numbers passes what int64 holds" << "";
    QTest::newRow("int64 CUMSUM past it") << formula("CUMSUM(col[i])") << "CUMSUM of whole numbers passes what int64 holds" << "";
    QTest::newRow("VALUE past a double")
        << formula("VALUE(col[t])")
        << "Column 'x': VALUE: 1 text past float64's range read as inf or -inf and 1 text of a value below float64's least "
           "read as 0.0, as Python's float() reads them, where no float64 holds the value (the first: '1e400')"
        << "inf";
    QTest::newRow("Decimal past a double")
        << Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("t")}, {StepParam::COLUMN_TYPE, QStringLiteral("Decimal")}})
        << "Column 't': 1 text past float64's range read as inf or -inf and 1 text of a value below" << "";
    // k is 1 in all three rows, so the year is 2300, and datetime64[ns] ends in 2262. The row
    // after it asks for month 13, which is no date in any type: that is not a value past the type
    // and has to stay silent.
    QTest::newRow("DATE past datetime64[ns]") << formula("DATE(col[k] + 2299, 1, 1)")
                                              << "Column 'x': DATE gives 3 dates past what datetime64[ns] holds" << "";
    QTest::newRow("DATE of no day") << formula("DATE(2024, col[k] + 12, 1)") << "" << "";
    // 100000 days are about 273 years, which carries the start past 2262; 300 years do so too in
    // the row below. The call with one year, two rows down, shows that DATEADD itself gives no
    // warning.
    QTest::newRow("DATEADD past datetime64[ns]") << formula("DATEADD(DATE(2024, 1, 1), col[k] * 100000)")
                                                 << "Column 'x': DATEADD gives 3 dates past what datetime64[ns] holds" << "";
    QTest::newRow("DATEADD of years past it") << formula("DATEADD(DATE(2024, 1, 1), col[k] * 300, 'years')")
                                              << "DATEADD gives 3 dates past" << "";
    QTest::newRow("DATEADD within") << formula("DATEADD(DATE(2024, 1, 1), col[k], 'years')") << "" << "2025-01-01 00:00:00";
    // All rows share the key 1, so a group's sum is the sum of the whole column, with the same
    // limits as the SUM rows above. values_past_their_type_are_told() runs these rows through
    // quick_pivot() as well.
    QTest::newRow("group sum past 2^64") << group("big", "sum") << "Column 'big': the sum of a group passes 2^64" << "";
    QTest::newRow("group product past 2^64") << group("big", "prod") << "Column 'big': the product of a group passes 2^64" << "";
    QTest::newRow("group sum past int64") << group("i", "sum") << "Column 'i': the sum of a group passes what int64 holds" << "";
    QTest::newRow("group sum within") << group("small", "sum") << "" << "";
}

void TstSteps::values_past_their_type_are_told()
{
    QFETCH(Step, step);
    QFETCH(QString, told);
    QFETCH(QString, first);
    Buffer<std::uint64_t> big(3), small(3);
    big[0] = 18446744073709551615ULL, big[1] = 9223372036854775808ULL, big[2] = 2;
    small[0] = 9223372036854775807ULL, small[1] = 5, small[2] = 7;
    DataFrame df = DataFrame::from_columns(
        {QStringLiteral("k"), QStringLiteral("big"), QStringLiteral("small"), QStringLiteral("i"), QStringLiteral("least"), QStringLiteral("t")},
        {Column::from_int64({1, 1, 1}), Column::from_values<std::uint64_t>(DType::UINT64, std::move(big)),
         Column::from_values<std::uint64_t>(DType::UINT64, std::move(small)),
         Column::from_int64({std::numeric_limits<std::int64_t>::max(), 9210000000000000001LL, 3}),
         Column::from_int64({std::numeric_limits<std::int64_t>::min(), -5, 5}),
         Column::from_strings(std::vector<std::string>{"1e400", "-1e-400", "2.5"})});
    // The quick pivot's sums (no step) tell the same.
    if (step.step_type == StepType::GROUP_BY) {
        // The grouping steps of this test name one column with one aggregation, so the first key
        // and its first entry are the whole table. The pivot knows the same operations under other
        // names: sum becomes Sum, and prod, the other code used here, becomes Product.
        const QString column = step.step_params.value(StepParam::GROUP_BY_AGG_DICT).toMap().firstKey();
        const QString method = step.step_params.value(StepParam::GROUP_BY_AGG_DICT).toMap().first().toStringList().first();
        const auto pv = steps::quick_pivot(df, column, {QStringLiteral("k")}, std::nullopt, method == QLatin1String("sum") ? QStringLiteral("Sum") : QStringLiteral("Product"));
        if (told.isEmpty())
            QVERIFY2(pv.warnings.isEmpty(), qPrintable(pv.warnings.join('\n')));
        else
            QVERIFY2(pv.warnings.size() == 1 && pv.warnings.first().contains(told), qPrintable(pv.warnings.join('\n')));
    }
    const OPResult r = run_step(df, step, {});
    QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    // With told empty, no warning of whatever kind may come; otherwise exactly one, so a step that
    // reports the same overflow twice, or once for each value, fails too.
    if (told.isEmpty())
        QVERIFY2(r.warnings.isEmpty(), qPrintable(r.warnings.join('\n')));
    else
        QVERIFY2(r.warnings.size() == 1 && r.warnings.first().contains(told), qPrintable(r.warnings.join('\n')));
    if (!first.isEmpty())
        QCOMPARE(df.column(QStringLiteral("x")).cell_text(0), first);
}

// A formula over a float32 column computes in float64; where pandas keeps float32 (numpy's rules:
// nothing wider takes part, a number's value decides its type) and a value is one float32 does
// not hold, the step says so, naming the column; where the values are float32's own, or numpy
// widens (a wider column, a number past float32 or a narrow integer), it says nothing.
void TstSteps::float32_results_pandas_gives_otherwise_are_told_data()
{
    // The columns, set up in the test, are f = 3e38, 1.5 and a gap, g = 1, 0.5 and 3, b = 2, 1 and
    // 1 as int8, d = 1, 2 and 3 as float64, and i = 2, 1 and 1 as int64. Most counts below come
    // from 3e38, which lies just under float32's limit of about 3.4e38.
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("told"); // empty: nothing
    QTest::newRow("past its range") << "col[f] * 2" << "Column 'f' is float32, which pandas keeps in this formula: the results "
                                                       "are float64, as the engine computes, and float32 does not hold 1 of "
                                                       "them: 1 past its range (pandas gives inf)";
    // 1.5 + 0.1 is 1.6, which has no exact float32, and that is the 1 counted. Adding 0.1 to 3e38
    // does not change the double, so that result is still a float32 value, and the gap counts as
    // neither.
    QTest::newRow("more digits") << "col[f] + 0.1" << "1 with more digits than it keeps (pandas gives them rounded to float32)";
    QTest::newRow("two float32 columns") << "col[f] * col[g] * 2" << "Columns 'f', 'g' are float32";
    // 3e38 * 2 passes float32's limit, as with the number 2 above. int8 fits in float32 without
    // loss, so numpy does not widen for it, whereas the int64 column three rows below makes the
    // result float64 and the warning pointless.
    QTest::newRow("a narrow integer keeps float32") << "col[f] * col[b]" << "1 past its range";
    // The results are 1, 0 and 5, which float32 holds exactly. A float32 column by itself is no
    // reason for a warning; a value has to differ between the two types.
    QTest::newRow("float32's own results") << "col[g] * 2 - 1" << "";
    QTest::newRow("a float64 column takes part") << "col[f] + col[d] * 2" << "";
    QTest::newRow("an int64 column takes part") << "col[f] * col[i]" << "";
    QTest::newRow("a condition") << "col[f] > 1" << "";
    QTest::newRow("no float32 column") << "col[d] * 1e300" << "";
    // numpy types a number beside a float32 column by its value: past float32 (or 3.4e38, its
    // bound), or a whole number past 16 bits, widens to float64, and pandas gives the engine's.
    QTest::newRow("times 1e300") << "col[f] * 1e300" << "";
    QTest::newRow("plus 1e39") << "col[f] + 1e39" << "";
    QTest::newRow("plus 16777217") << "col[f] + 16777217" << "";
    QTest::newRow("plus 65536") << "col[f] + 65536" << "";
    QTest::newRow("plus -32769") << "col[f] + -32769" << "";
    // -32768 and 65535 are the last whole numbers that fit in 16 bits, signed and unsigned, and
    // -32769 and 65536 above are the first that do not. The pairs pin both edges: moving either
    // limit by one makes one of these rows fail.
    QTest::newRow("a number of 16 bits keeps float32") << "col[f] * -32768" << "1 past its range";
    QTest::newRow("another keeps float32") << "col[f] * 65535" << "1 past its range";
    QTest::newRow("a number below 3.4e38 keeps float32") << "col[f] + 3.3e38" << "1 past its range";
    // Both factors fit in float32, but their product, 1e40, does not. The number has to be
    // computed before it is judged; looking at the factors alone would keep float32 and give a
    // warning.
    QTest::newRow("a computed number widens") << "col[f] * (1e20 * 1e20)" << "";
    // float32 inside, then wider: pandas' float32 step is where it differs.
    QTest::newRow("float32 inside a wider formula") << "col[f] * 2 + col[d]"
                                                    << "Column 'f' is float32, which pandas keeps in this formula where it "
                                                       "computes from them: the results are float64, as the engine computes, "
                                                       "and float32 does not hold 1 of those values: 1 past its range";
    // MAX(col[g]) is 3 and is treated as float32 like its column, so the formula gives 3e38 * 3 *
    // 2, which is past the range, and 1.5 * 3 * 2 = 9, which is not.
    QTest::newRow("a statistic of float32 keeps float32") << "col[f] * MAX(col[g]) * 2" << "1 past its range";
}

void TstSteps::float32_results_pandas_gives_otherwise_are_told()
{
    QFETCH(QString, formula);
    QFETCH(QString, told);
    Buffer<float> f(3), g(3);
    // The gap in the third row is a NaN. It stays NaN in float32 as in float64, so it may not be
    // counted as a value the narrower type does not hold.
    f[0] = 3e38f, f[1] = 1.5f, f[2] = std::numeric_limits<float>::quiet_NaN();
    g[0] = 1.0f, g[1] = 0.5f, g[2] = 3.0f;
    Buffer<std::int8_t> b(3);
    b[0] = 2, b[1] = 1, b[2] = 1;
    DataFrame df = DataFrame::from_columns({QStringLiteral("f"), QStringLiteral("g"), QStringLiteral("b"), QStringLiteral("d"), QStringLiteral("i")},
                                           {Column::from_values<float>(DType::FLOAT32, std::move(f)),
                                            Column::from_values<float>(DType::FLOAT32, std::move(g)),
                                            Column::from_values<std::int8_t>(DType::INT8, std::move(b)), Column::from_double({1, 2, 3}),
                                            Column::from_int64({2, 1, 1})});
    const OPResult r = run_step(df, Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("x")},
                                                                 {StepParam::FORMULA_EXPRESSION, formula}}), {});
    QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    // The engine's values are float64's, whatever it tells.
    QCOMPARE(df.column(QStringLiteral("x")).dtype(), formula.contains('>') ? DType::BOOL : DType::FLOAT64);
    // Warnings that do not speak of float32 are left aside, so a formula may give others without
    // failing here. Among those that do, there has to be exactly one, even when two float32
    // columns take part.
    const QStringList hits = r.warnings.filter(QStringLiteral("float32"));
    if (told.isEmpty())
        QVERIFY2(hits.isEmpty(), qPrintable(hits.join('\n')));
    else
        QVERIFY2(hits.size() == 1 && hits.first().contains(told), qPrintable(r.warnings.join('\n')));
}

void TstSteps::garbage_parameters_never_crash()
{
    // Every kind with every parameter set to values of the wrong form: a clear result, never
    // a crash or an exception, and the data unchanged when the step fails.
    const DataFrame before = people();
    // The values cover nothing, a negative number, the name of a real column, text that parses as
    // no expression, a list and a table with wrong content, and a number beyond all integer types.
    // The text age lets some steps get past the lookup of a column and further into their work.
    const QVariantList garbage = {QVariant(), -7, QStringLiteral("age"), QStringLiteral("]["), QVariantList{1, QVariant()},
                                  QVariantMap{{QStringLiteral("age"), 3}}, 1e300};
    StepContext ctx;
    // Gives the JOIN steps a right-hand table, so that they go on to their other parameters
    // instead of stopping at the missing data.
    ctx.load_join_frame = [](const Step &) { return people(); };
    for (StepType t : all_step_types())
        for (StepParam p : all_step_params())
            for (const QVariant &g : garbage) {
                // Starts from a valid step of the kind and spoils one parameter at a time,
                // including parameters the kind does not use. The rest stays valid, so the step
                // can get as far as the spoiled value. Every round builds its own step and frame,
                // so no damage carries over.
                Step s = one_of_each()[all_step_types().indexOf(t)];
                // A model service that refuses at once on this machine: no name to look up.
                if (t == StepType::PREDICT_API)
                    s.step_params.insert(StepParam::PREDICT_API_URL, QStringLiteral("https://127.0.0.1:1/p"));
                // This has to come after the URL above: when p is PREDICT_API_URL itself, the
                // garbage replaces the local address, and in the other order that case would not
                // be tested.
                s.step_params.insert(p, g);
                DataFrame df = before;
                const OPResult r = run_step(df, s, ctx);
                // Success is not ruled out, as garbage in a parameter the step ignores does no
                // harm. What is asked is that the result says one or the other, and that a failure
                // leaves the frame as it was.
                QVERIFY(r.is_decided());
                if (!r.success)
                    QVERIFY(df.equals(before));
            }
}

void TstSteps::empty_frames_data()
{
    // These steps fit the people table, and on it without rows they have to succeed: an average
    // over nothing, a list of categories without values and a change of type with nothing to
    // convert are no errors.
    QTest::addColumn<Step>("step");
    auto S = [](StepType t, StepParams p) { return Step(t, std::move(p)); };
    QTest::newRow("sort") << S(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("score"), QStringLiteral("name")}}, {StepParam::ASCENDING_LIST, QVariantList{true, false}}});
    QTest::newRow("filter") << S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[score] > 1 and col[name] == ['a']")}});
    // SUM gives a single value even for an empty column. It has to be spread over the rows of the
    // frame, of which there are none, and may not add one.
    QTest::newRow("formula") << S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("x")}, {StepParam::FORMULA_EXPRESSION, QStringLiteral("SUM(col[score]) + 1")}});
    QTest::newRow("type") << S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("name")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}});
    QTest::newRow("missing") << S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")}, {StepParam::COLUMN_LIST, QStringList{QStringLiteral("score")}}});
    QTest::newRow("categorical") << S(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, QStringLiteral("name")}, {StepParam::COLUMN_SUFFIX, QStringLiteral("_c")}});
    QTest::newRow("one hot") << S(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, QStringLiteral("name")}, {StepParam::COLUMN_PREFIX, QString()}});
    QTest::newRow("split") << S(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, QStringLiteral("name")}, {StepParam::SPLIT_USING, QStringLiteral(",")}});
    QTest::newRow("update") << S(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, QStringLiteral("name")}, {StepParam::OLD_VALUE, QStringLiteral("a")}, {StepParam::NEW_VALUE, 1}});
    QTest::newRow("group") << S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("name")}}, {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{QStringLiteral("score"), QStringList{QStringLiteral("mean"), QStringLiteral("median")}}}}});
}

void TstSteps::empty_frames()
{
    QFETCH(Step, step);
    // head(0) keeps the columns and their types and drops the rows, so the steps still find the
    // names they ask for. An empty DataFrame would fail on the lookup and not test the same thing.
    DataFrame df = people().head(0);
    const OPResult r = run_step(df, step, {});
    QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    QCOMPARE(df.num_rows(), 0);
}

void TstSteps::update_values_keeps_text_and_exact_integers()
{
    std::vector<Column> cols;
    cols.push_back(Column::from_qstrings({QStringLiteral("007"), QStringLiteral("x"), QStringLiteral("007")}));
    cols.push_back(Column::from_int64({9007199254740993LL, 1, 9007199254740993LL}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("code"), QStringLiteral("big")}, std::move(cols));
    // Text stays text on both sides: 008 is not read as the number 8, and 007 in the rows that do
    // not match keeps its zeros. A column turned into numbers and back would lose both.
    DataFrame a = steps::update_values(df, QStringLiteral("code"), QStringLiteral("x"), QStringLiteral("008"));
    QCOMPARE(a.column(0).dtype(), DType::OBJECT);
    QCOMPARE(a.column(0).cell_text(0), QStringLiteral("007"));
    QCOMPARE(a.column(0).cell_text(1), QStringLiteral("008"));
    a = steps::update_values(df, QStringLiteral("code"), QStringLiteral("007"), 7);
    QCOMPARE(a.column(0).dtype(), DType::OBJECT); // a number into a text column is written as text
    QCOMPARE(a.column(0).cell_text(2), QStringLiteral("7"));
    a = steps::update_values(df, QStringLiteral("big"), qlonglong(9007199254740993LL), qlonglong(9007199254740995LL));
    QCOMPARE(a.column(1).dtype(), DType::INT64);
    QCOMPARE(a.column(1).value<std::int64_t>(0), 9007199254740995LL);
    QCOMPARE(a.column(1).value<std::int64_t>(1), 1);
    // Whole numbers given as text or as 2.0 match and stay exact; the column stays integer.
    a = steps::update_values(df, QStringLiteral("big"), QStringLiteral("9007199254740993"), QStringLiteral("9007199254740995"));
    QCOMPARE(a.column(1).dtype(), DType::INT64);
    QCOMPARE(a.column(1).value<std::int64_t>(2), 9007199254740995LL);
    QCOMPARE(a.column(1).value<std::int64_t>(1), 1);
    // Compared as doubles, the text 9007199254740992 and the stored 9007199254740993 would be
    // equal, and two rows would change to 5. The match has to be made on integers, and then there
    // is none.
    a = steps::update_values(df, QStringLiteral("big"), QStringLiteral("9007199254740992"), 5);
    QVERIFY(a.equals(df)); // 2^53 is not 2^53 + 1
    // 1.0 matches the integer 1, and 2.0 is whole, so the column can stay int64. Were it to pass
    // through float64, the first row would come back as 9007199254740992, which the check of row 0
    // catches.
    a = steps::update_values(df, QStringLiteral("big"), 1.0, 2.0);
    QCOMPARE(a.column(1).dtype(), DType::INT64);
    QCOMPARE(a.column(1).value<std::int64_t>(0), 9007199254740993LL);
    QCOMPARE(a.column(1).value<std::int64_t>(1), 2);
    // 2.5 cannot be stored in an integer column, so the whole column becomes float64. That costs
    // the large values their last digit, which is why it may happen only when the new value calls
    // for it.
    a = steps::update_values(df, QStringLiteral("big"), 1, 2.5);
    QCOMPARE(a.column(1).dtype(), DType::FLOAT64);
    a = steps::update_values(df, QStringLiteral("big"), 1, QVariant());
    QCOMPARE(a.column(1).dtype(), DType::FLOAT64); // a missing value makes integers decimal
    QVERIFY(a.column(1).is_na(1));
    // Without a match the frame stays equal, type included, although the new value is a number and
    // the column holds text.
    QVERIFY(steps::update_values(df, QStringLiteral("code"), QStringLiteral("zzz"), 1).equals(df));
}

void TstSteps::texts_to_integer_are_exact_data()
{
    // The whole number a text writes, or "refused"; a double rounds past 2^53.
    QTest::addColumn<QString>("text");
    // want is the integer written out in digits, or the word refused, so one column of the table
    // serves both outcomes. It is compared as text, which shows a difference in the last digit
    // that a comparison of doubles would hide.
    QTest::addColumn<QString>("want");
    QTest::newRow("2^53 + 1 with a fraction of zeros") << "9007199254740993.0" << "9007199254740993";
    // The exponent moves the point 15 places to the right, exactly past the 15 digits after it, so
    // the text is a whole number. That has to be worked out on the digits: as a double this value
    // ends in 2.
    QTest::newRow("2^53 + 1 with an exponent") << "9.007199254740993e15" << "9007199254740993";
    // 2^54 + 2 also lies between two doubles, which are 4 apart from 2^54 on. The sign, the outer
    // spaces and the zeros after the point have to be passed over without touching the digits.
    QTest::newRow("2^54 + 2 written spaced, signed") << " +18014398509481986.000 " << "18014398509481986";
    QTest::newRow("int64's last, as a decimal") << "9223372036854775807.0" << "9223372036854775807";
    QTest::newRow("int64's first, with an exponent") << "-9.223372036854775808e18" << "-9223372036854775808";
    // int64 ends at 9223372036854775807, so this is one too many, and the row after it is one too
    // few at the other end. The two rows before show that the last values on both sides are still
    // accepted.
    QTest::newRow("just past int64") << "9223372036854775808.0" << "refused";
    QTest::newRow("past int64, whole") << "-9223372036854775809" << "refused";
    // Doubles near 2^53 are a whole unit or more apart, so as a double this text is a whole number
    // and would pass. Its digits show the fraction, and a change of type may not drop it unasked.
    QTest::newRow("a fraction a double loses") << "9007199254740993.4" << "refused";
    QTest::newRow("a fraction far down") << "1.0000000000000000000001" << "refused";
    // 15e-1 is 1.5: no point is written, but the exponent makes a fraction. The row with -1.5E+1
    // goes the other way, has a point and is the whole number -15.
    QTest::newRow("a fraction by its exponent") << "15e-1" << "refused";
    // As before.
    QTest::newRow("whole") << "42" << "42";
    QTest::newRow("exponent") << "1e3" << "1000";
    QTest::newRow("mantissa and exponent") << "-1.5E+1" << "-15";
    QTest::newRow("point only") << "1." << "1";
    QTest::newRow("no leading digit") << ".5e1" << "5";
    QTest::newRow("negative zero") << "-0.0" << "0";
    // Zero stays zero under any exponent, so the text is accepted, while 1e400 below is refused.
    // Writing out the digits an exponent asks for before looking at the mantissa would make this
    // 99999 zeros.
    QTest::newRow("zero, any exponent") << "0e99999" << "0";
    QTest::newRow("unicode spaces") << "\u00a07\u3000" << "7";
    QTest::newRow("fraction") << "2.5" << "refused";
    QTest::newRow("python's underscores") << "1_000" << "refused";
    QTest::newRow("group separator") << "1,000" << "refused";
    QTest::newRow("other digits") << "\u0663" << "refused";
    // The literal is in two parts because a hexadecimal escape takes as many digits as follow:
    // written as one, the 5 would become part of the escape and not be a character of its own.
    QTest::newRow("a control python strips") << "\x1c" "5" << "refused";
    QTest::newRow("infinity") << "inf" << "refused";
    QTest::newRow("not a number") << "nan" << "refused";
    QTest::newRow("hexadecimal") << "0x10" << "refused";
    QTest::newRow("empty") << "" << "refused";
    QTest::newRow("huge exponent") << "1e400" << "refused";
    QTest::newRow("exponent without digits") << "1e" << "refused";
}

void TstSteps::texts_to_integer_are_exact()
{
    QFETCH(QString, text);
    QFETCH(QString, want);
    // The text under test goes into the second row, below a value that converts without trouble.
    // Hence row 2 in the expected message, and index 1 where the converted value is read.
    const DataFrame f = DataFrame::from_columns({QStringLiteral("x")}, {Column::from_qstrings({QStringLiteral("1"), text})});
    QString got;
    try {
        const Column c = steps::change_column_type(f, QStringLiteral("x"), QStringLiteral("Integer")).column(0);
        QCOMPARE(c.dtype(), DType::INT64);
        got = QString::number(c.value<std::int64_t>(1));
    } catch (const VMRError &e) {
        // The message shows the value without its outer spaces, so the expected text is trimmed as
        // well. A refusal has to name the column, the value and the row; a refusal in other words
        // fails here, before got is set.
        QCOMPARE(e.message(), QStringLiteral("Column 'x': the value '%1' in row 2 cannot be converted to Integer").arg(text.trimmed()));
        got = QStringLiteral("refused");
    }
    QCOMPARE(got, want);
}

void TstSteps::untouched_columns_share_buffers()
{
    const DataFrame df = people();
    // Three kinds of step that leave most of the table alone: one adds a column, one renames a
    // column, one replaces a column. Equal values are not enough here: the untouched columns have
    // to use the same buffers as before, which keeps a step on a wide table from copying all of
    // it.
    const DataFrame f = steps::formula(df, QStringLiteral("x"), QStringLiteral("col[age] + 1"));
    const DataFrame r = steps::rename_columns(df, {{QStringLiteral("name"), QStringLiteral("who")}});
    const DataFrame t = steps::change_column_type(df, QStringLiteral("joined"), QStringLiteral("Date Time"));
    // A formula puts its new column after the others and a rename keeps the places, so both can be
    // compared by index. The converted frame is looked up by name, and joined is left out, as its
    // values are new.
    for (int i = 0; i < df.num_cols(); ++i) {
        QVERIFY(f.column(i).shares_storage_with(df.column(i)));
        QVERIFY(r.column(i).shares_storage_with(df.column(i)));
        if (df.col_name(i) != QLatin1String("joined"))
            QVERIFY(t.column(df.col_name(i)).shares_storage_with(df.column(i)));
    }
    // a formula that only names a column shares it too
    QVERIFY(steps::formula(df, QStringLiteral("y"), QStringLiteral("col[score]")).column(QStringLiteral("y")).shares_storage_with(df.column(QStringLiteral("score"))));
}

// pandas' describe of a float32 column: its mean summed and divided in float32, its deviation
// rounded to float32 before the root, quantiles differenced in float32, and of -0.0 and 0.0 the one
// numpy's reduce keeps (values from pandas 1.5.3).
void TstSteps::float32_describe_as_pandas_data()
{
    QTest::addColumn<std::vector<float>>("values");
    QTest::addColumn<std::vector<double>>("expected"); // count, mean, std, min, 25%, 50%, 75%, max
    // Six entries, 3000 times over, make 18000, of which 3000 are gaps, so the count is 15000. The
    // large number makes the rounding of a float32 sum visible. The expected values are in
    // hexadecimal notation, which states a double exactly, without a rounding on the way from
    // decimal.
    std::vector<float> many;
    for (int i = 0; i < 3000; ++i)
        for (const float x : {0.1f, 0.2f, std::nanf(""), 0.3f, 1e-8f, 7.5f})
            many.push_back(x);
    QTest::newRow("15,000 values and gaps") << many
        << std::vector<double>{15000, 0x1.9eb852p+0, 0x1.788cdap+1, 0x1.5798eep-27, 0x1.99999ap-4, 0x1.99999ap-3, 0x1.333334p-2, 7.5};
    // -0.0 ('-'), 0.0 ('+') and -1.5 ('m'): which zero is the maximum depends on numpy's
    // 16 float32 lanes.
    std::vector<float> zeros;
    // One character stands for one value: m is -1.5, the minus sign is -0.0 and the plus sign is
    // 0.0. The order of the characters matters, as the two zeros compare equal and their places
    // decide which of them is kept as the maximum; shortening or sorting the text changes what is
    // tested.
    for (const char ch : std::string("mm--mm+++m+mm+m+-m-m-++m++mm+-+-++m+++--mmm-+m-m+"))
        zeros.push_back(ch == 'm' ? -1.5f : ch == '-' ? -0.0f : 0.0f);
    QTest::newRow("zeros of both signs") << zeros
        << std::vector<double>{49, -0x1.29cbc2p-1, 0x1.7a13a8p-1, -1.5, -1.5, 0.0, 0.0, 0.0};
    // With a gap pandas rounds the quantiles to float32 ("preserve itemsize"); without, not.
    QTest::newRow("seven and a gap") << std::vector<float>{2.040919065475464f, -2.5556650161743164f, std::nanf(""), -0.5677695870399475f,
                                                          -0.4526492953300476f, -0.21559716761112213f, -2.019986152648926f}
        << std::vector<double>{6, -0x1.41c54p-1, 0x1.9c7cc6p+0, -0x1.472008p+1, -0x1.a82cb2p+0, -0x1.053a2cp-1, -0x1.1974f4p-2, 0x1.053cd6p+1};
    // The six values are those of the row above, which has a NaN among them. The expected numbers
    // differ in one place, the 75% quantile, whose last digits are f4 there and f3c here.
    QTest::newRow("the same without the gap") << std::vector<float>{2.040919065475464f, -2.5556650161743164f, -0.5677695870399475f,
                                                                   -0.4526492953300476f, -0.21559716761112213f, -2.019986152648926f}
        << std::vector<double>{6, -0x1.41c54p-1, 0x1.9c7cc6p+0, -0x1.472008p+1, -0x1.a82cb2p+0, -0x1.053a2cp-1, -0x1.1974f3cp-2, 0x1.053cd6p+1};
    QTest::newRow("three") << std::vector<float>{1e-8f, 1.0f, 0.1f}
        << std::vector<double>{3, 0.36666667461395264, 0.5507570505142212, 9.99999993922529e-09, 0.05000000447034836,
                               0.10000000149011612, 0.550000011920929, 1.0};
}

void TstSteps::float32_describe_as_pandas()
{
    QFETCH(std::vector<float>, values);
    QFETCH(std::vector<double>, expected);
    Buffer<float> b;
    for (const float x : values)
        b.push_back(x);
    const DataFrame d = steps::describe(DataFrame::from_columns({QStringLiteral("f")}, {Column::from_values(DType::FLOAT32, std::move(b))}));
    // The eight rows are compared with ==, without a tolerance, as the last bit is what this test
    // is about. == takes -0.0 and 0.0 for equal, so the sign bit is compared as well.
    for (std::int64_t r = 0; r < 8; ++r)
        QVERIFY2(d.column(0).as_double(r) == expected[std::size_t(r)]
                     && std::signbit(d.column(0).as_double(r)) == std::signbit(expected[std::size_t(r)]),
                 qPrintable(QStringLiteral("%1: %2 vs %3").arg(d.index()->cell_text(r)).arg(d.column(0).as_double(r), 0, 'g', 17).arg(expected[std::size_t(r)], 0, 'g', 17)));
}

void TstSteps::sort_extremes()
{
    // Infinities, signed zeros, integer extremes and missing values, both directions.
    std::vector<Column> cols;
    const double inf = std::numeric_limits<double>::infinity();
    cols.push_back(Column::from_double({0.0, std::nan(""), -0.0, inf, -inf, 1.5, std::nan(""), -2.0}));
    // The smallest int64 cannot be negated within the type, so a descending sort that flips the
    // sign of its keys would leave row 3 in the wrong place. Two pairs of equal values, 5 and -1,
    // show what happens to ties on the way.
    cols.push_back(Column::from_int64({0, std::numeric_limits<std::int64_t>::max(), -1, std::numeric_limits<std::int64_t>::min(), 5, 5, -1, 2}));
    // Each extreme before its neighbour: the largest code of a direction is no tie.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max(), bottom = std::numeric_limits<std::int64_t>::min();
    cols.push_back(Column::from_int64({top, top - 1, bottom, bottom + 1, 0, top, bottom + 1, bottom}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("f"), QStringLiteral("i"), QStringLiteral("j")}, std::move(cols));
    // Sorting keeps the label of each row, so the labels in their new order say where every row
    // went. Printing the values instead would not show whether two equal rows had changed places.
    auto order = [&](const QString &col, bool asc) {
        const DataFrame s = steps::sort(df, {col}, {asc});
        QStringList out;
        for (std::int64_t r = 0; r < s.num_rows(); ++r)
            out << s.row_label(r).to_string();
        return out.join(QLatin1Char(','));
    };
    // Row 4 is minus infinity and row 7 is -2. Rows 0 and 2 hold 0.0 and -0.0, which count as
    // equal and keep their order. The gaps, rows 1 and 6, come last.
    QCOMPARE(order(QStringLiteral("f"), true), QStringLiteral("4,7,0,2,5,3,1,6"));
    // Descending is not the ascending list read backwards: the zeros are still 0 before 2, and the
    // gaps are still at the end as 1 and 6. A sort that reversed its result would fail on both.
    QCOMPARE(order(QStringLiteral("f"), false), QStringLiteral("3,5,0,2,7,4,1,6"));
    QCOMPARE(order(QStringLiteral("i"), true), QStringLiteral("3,2,6,0,7,4,5,1"));
    QCOMPARE(order(QStringLiteral("i"), false), QStringLiteral("1,4,5,7,0,2,6,3"));
    QCOMPARE(order(QStringLiteral("j"), true), QStringLiteral("2,7,3,6,4,1,0,5"));
    QCOMPARE(order(QStringLiteral("j"), false), QStringLiteral("0,5,1,4,3,6,2,7"));
}

void TstSteps::sort_large_keeps_ties_and_texts()
{
    // Enough rows for the parallel paths: ties keep row order, missing values come last in
    // row order, and texts of every length follow their rows.
    const std::int64_t n = 200000;
    // With a spread of 1000 there are up to 1000 different keys, each shared by many rows. With a
    // spread of 1 the remainder is 0 throughout, so all rows that have a value hold -100 and
    // nothing but their first order tells them apart.
    for (int spread : {1000, 1}) {
        std::vector<double> f(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> valid(static_cast<std::size_t>(n));
        QStringList texts;
        for (std::int64_t r = 0; r < n; ++r) {
            // Rows 0, 7, 14 and so on have no value. For row 1 the value below is 7919 % 1000 *
            // 0.5 - 100 = 359.5; multiplying by 7919 scatters the keys, so the rows do not arrive
            // almost sorted.
            valid[std::size_t(r)] = r % 7 ? 1 : 0;
            f[std::size_t(r)] = valid[std::size_t(r)] ? double((r * 7919) % spread) * 0.5 - 100 : std::nan("");
            // Up to 39 repeated letters and then the row number: row 27 gives 27 times b followed
            // by 27. The lengths differ from row to row, and the number makes each text unique, so
            // a text that ended up at another row cannot go unnoticed.
            texts << QString(int(r % 40), QLatin1Char('a' + char(r % 26))) + QString::number(r);
        }
        std::vector<Column> cols;
        cols.push_back(Column::from_double(f));
        cols.push_back(Column::from_qstrings(texts));
        const DataFrame df = DataFrame::from_columns({QStringLiteral("f"), QStringLiteral("t")}, std::move(cols));
        for (bool asc : {true, false}) {
            std::vector<std::int64_t> want(static_cast<std::size_t>(n));
            std::iota(want.begin(), want.end(), 0);
            // The expected order comes from std::stable_sort over row numbers, in one thread. Rows
            // with a value go before rows without one in both directions, and two rows without one
            // are equal, so they stay in row order. NaN never reaches the comparison with <, which
            // would give no consistent order.
            std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
                if (!valid[std::size_t(a)] || !valid[std::size_t(b)])
                    return valid[std::size_t(a)] > valid[std::size_t(b)];
                return asc ? f[std::size_t(a)] < f[std::size_t(b)] : f[std::size_t(a)] > f[std::size_t(b)];
            });
            const DataFrame s = steps::sort(df, {QStringLiteral("f")}, {asc});
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t r = want[std::size_t(i)];
                if (s.row_label(i).to_string() != QString::number(r) || s.column(1).cell_text(i) != texts[qsizetype(r)])
                    QFAIL(qPrintable(QStringLiteral("spread %1 asc %2: row %3").arg(spread).arg(asc).arg(i)));
            }
        }
    }
}

void TstSteps::join_large_keeps_pandas_order()
{
    // Enough left rows for the parallel paths: keys in order of first appearance on the left,
    // left rows in order within a key, each with its right partners in right order; an outer
    // join keeps unmatched left rows in their key's place and ends with the right-only rows.
    const std::int64_t nl = 100000;
    std::vector<std::int64_t> lk(nl), lrow(nl), rk, rrow;
    for (std::int64_t r = 0; r < nl; ++r) {
        // The keys run from 0 to 1499 and do not come sorted: 0, 37, 74 and so on. r / 1000 shifts
        // the pattern by one each thousand rows; row 2000 has 74002 % 1500 = 502.
        lk[std::size_t(r)] = (r * 37 + r / 1000) % 1500;
        lrow[std::size_t(r)] = r;
    }
    for (std::int64_t k : {5, 1200}) { // a key twice on the right
        rk.push_back(k);
        rrow.push_back(std::int64_t(rk.size()) - 1);
    }
    for (std::int64_t k = 0; k < 1000; ++k) {
        // The even keys from 0 to 998 come by twice. In the second pass, from k = 990 on, 2000 is
        // added: k = 990 gives 980 + 2000 = 2980, which no left row has. So 0 to 978 are there
        // twice, 980 to 998 once, and 2980 to 2998 just on the right.
        rk.push_back(k * 2 % 1000 + (k >= 990 ? 2000 : 0)); // some keys only on the right
        rrow.push_back(std::int64_t(rk.size()) - 1);
    }
    std::vector<Column> lc, rc;
    lc.push_back(Column::from_int64(lk));
    lc.push_back(Column::from_int64(lrow));
    rc.push_back(Column::from_int64(rk));
    rc.push_back(Column::from_int64(rrow));
    const DataFrame left = DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("l")}, std::move(lc));
    const DataFrame right = DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("r")}, std::move(rc));
    for (const QString &how : {QStringLiteral("inner"), QStringLiteral("outer")}) {
        std::vector<std::int64_t> keys, wl, wr;
        // A std::map goes through its keys in sorted order, which is not the order the join has to
        // give. The vector keys therefore records each key when a left row first shows it, and the
        // maps serve to look up rows.
        std::map<std::int64_t, std::vector<std::int64_t>> lrows_of, rrows_of;
        for (std::int64_t r = 0; r < nl; ++r) {
            if (!lrows_of.count(lk[std::size_t(r)]))
                keys.push_back(lk[std::size_t(r)]);
            lrows_of[lk[std::size_t(r)]].push_back(r);
        }
        for (std::size_t r = 0; r < rk.size(); ++r)
            rrows_of[rk[r]].push_back(std::int64_t(r));
        for (std::int64_t k : keys)
            for (std::int64_t l : lrows_of[k]) {
                // Only an outer join keeps a left row without partners, and -1 marks the side that
                // is missing. The row is added here, among the rows of its own key, and not at the
                // end.
                if (rrows_of[k].empty() && how == QLatin1String("outer")) {
                    wl.push_back(l);
                    wr.push_back(-1);
                }
                for (std::int64_t r : rrows_of[k]) {
                    wl.push_back(l);
                    wr.push_back(r);
                }
            }
        if (how == QLatin1String("outer"))
            for (std::size_t r = 0; r < rk.size(); ++r)
                if (!lrows_of.count(rk[r])) {
                    wl.push_back(-1);
                    wr.push_back(std::int64_t(r));
                }
        const DataFrame j = steps::join(left, right, QStringLiteral("k"), QStringLiteral("k"), how, QString(), false);
        QCOMPARE(j.num_rows(), std::int64_t(wl.size()));
        for (std::int64_t i = 0; i < j.num_rows(); ++i) {
            // Column 1 holds left row numbers and column 2 right ones, so each joined row says
            // which pair it was made from. They are read as doubles because gaps can make an
            // integer column decimal; row numbers this small are exact in one.
            const bool ok = (wl[std::size_t(i)] < 0 ? j.column(1).is_na(i) : j.column(1).as_double(i) == double(wl[std::size_t(i)]))
                            && (wr[std::size_t(i)] < 0 ? j.column(2).is_na(i) : j.column(2).as_double(i) == double(wr[std::size_t(i)]));
            if (!ok)
                QFAIL(qPrintable(QStringLiteral("%1 join: row %2").arg(how).arg(i)));
        }
    }
}

void TstSteps::unsigned_and_extreme_integer_keys()
{
    // Unsigned values from 2^63 on (the CSV reader gives uint64 for them, as pandas does)
    // keep their order and exact values; a missing key never matches a real one.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    Buffer<std::uint64_t> u;
    for (std::uint64_t v : {top, std::uint64_t(1), std::uint64_t(1) << 63, std::uint64_t(0), top})
        u.push_back(v);
    std::vector<Column> cols;
    cols.push_back(Column::from_values<std::uint64_t>(DType::UINT64, std::move(u)));
    // The second list says which values are present: the 4 in row 3 is missing. The smallest int64
    // stands in row 0, where a join that used that number as a sign for a missing key would
    // confuse the two.
    cols.push_back(Column::from_int64({std::numeric_limits<std::int64_t>::min(), 2, 3, 4, 5}, {1, 1, 1, 0, 1}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("u"), QStringLiteral("i")}, std::move(cols));
    auto labels = [](const DataFrame &d) {
        QStringList out;
        for (std::int64_t r = 0; r < d.num_rows(); ++r)
            out << d.row_label(r).to_string();
        return out.join(QLatin1Char(','));
    };
    // The values of u are 2^64 - 1, 1, 2^63, 0 and 2^64 - 1 again. Read as signed, rows 0, 2 and 4
    // would be negative and come first; as unsigned they come last, in the order 2, 0, 4.
    QCOMPARE(labels(steps::sort(df, {QStringLiteral("u")}, {true})), QStringLiteral("3,1,2,0,4"));
    // Rows 0 and 4 tie on the first key, and the second decides: row 0 has the smallest int64 and
    // row 4 has 5, so ascending gives 0 before 4, although the first key goes downwards.
    QCOMPARE(labels(steps::sort(df, {QStringLiteral("u"), QStringLiteral("i")}, {false, true})), QStringLiteral("0,4,2,1,3"));
    const DataFrame g = steps::group_by(df, {QStringLiteral("u")}, {{QStringLiteral("i"), QStringLiteral("count")}});
    // The groups come in key order, 0, 1, 2^63 and 2^64 - 1, so the last has index 3. It takes in
    // rows 0 and 4, which gives the count of 2.
    QCOMPARE(g.column(0).cell_text(3), QStringLiteral("18446744073709551615"));
    QCOMPARE(g.column(1).value<std::int64_t>(3), 2);

    DataFrame c = steps::update_values(df, QStringLiteral("u"), QStringLiteral("18446744073709551615"), 7);
    QCOMPARE(c.column(0).dtype(), DType::UINT64);
    QCOMPARE(c.column(0).value<std::uint64_t>(0), 7u);
    QCOMPARE(c.column(0).value<std::uint64_t>(2), std::uint64_t(1) << 63);
    c = steps::update_values(df, QStringLiteral("i"), 2, 9);
    QVERIFY(c.column(1).is_na(3)); // a missing value stays missing
    QCOMPARE(c.column(1).value<std::int64_t>(1), 9);
    // Rows 0, 2 and 4 pass. A signed comparison would see them as negative and keep none.
    QCOMPARE(steps::filter(df, QStringLiteral("col[u] > 2")).num_rows(), 3);

    // Joins: u against itself matches exactly; the smallest int64 is not the missing key.
    const DataFrame self = steps::join(df, df, QStringLiteral("u"), QStringLiteral("u"), QStringLiteral("inner"), QString(), false);
    // 1, 2^63 and 0 each match themselves, which gives 3 rows; the two equal rows match 2 * 2 = 4
    // times.
    QCOMPARE(self.num_rows(), 7); // the two 2^64 - 1 rows match each other twice
    const DataFrame ints = steps::join(df, df.slice(0, 4), QStringLiteral("i"), QStringLiteral("i"), QStringLiteral("inner"), QString(), false);
    // The slice leaves out row 4, so 5 finds no partner. The other values match once each, and so
    // do the two missing keys, as in pandas, which makes 4 rows with one gap. If the missing key
    // also matched the smallest int64 there would be more.
    QCOMPARE(ints.num_rows(), 4);
    QCOMPARE(ints.column(QStringLiteral("i")).null_count(), 1);
}

void TstSteps::group_by_many_rows()
{
    // Enough rows for the parallel grouping, with and without missing keys: keys in order,
    // sums and first values exact.
    for (const bool gaps : {true, false}) {
        const std::int64_t n = 300000;
        std::vector<std::int64_t> key(n), val(n);
        std::vector<std::uint8_t> valid(n, 1);
        for (std::int64_t i = 0; i < n; ++i) {
            // 997 is a prime that does not divide 7919, so the remainders run through all 997
            // values, and the keys go from -300 to 696. Each turns up about 300 times, so leaving
            // out 300 rows in the round with gaps still leaves 997 groups.
            key[std::size_t(i)] = (i * 7919) % 997 - 300;
            val[std::size_t(i)] = i;
            if (gaps && i % 1000 == 1)
                valid[std::size_t(i)] = 0; // missing keys are left out
        }
        std::vector<Column> cols;
        cols.push_back(gaps ? Column::from_int64(key, valid) : Column::from_int64(key));
        cols.push_back(Column::from_int64(val));
        const DataFrame df = DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("v")}, std::move(cols));
        const DataFrame g = steps::group_by(df, {QStringLiteral("k")}, {{QStringLiteral("v"), QStringList{QStringLiteral("sum"), QStringLiteral("first")}}});
        QCOMPARE(g.num_rows(), 997);
        std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> expect; // key -> (sum, first)
        for (std::int64_t i = 0; i < n; ++i) {
            if (!valid[std::size_t(i)])
                continue;
            // try_emplace() stores (0, i) when a key is new and leaves an existing entry alone, so
            // second keeps the first row's value while first adds up. With gaps, row 1, whose key
            // is 640, is skipped, and that key's first value becomes 998, the next row that has
            // it.
            auto [it, fresh] = expect.try_emplace(key[std::size_t(i)], 0, i);
            it->second.first += i;
        }
        std::int64_t r = 0;
        // The map gives its keys in ascending order, so comparing row r with the r-th entry also
        // tests that the groups are sorted, negative keys first.
        for (const auto &[k, sf] : expect) {
            QCOMPARE(g.column(0).value<std::int64_t>(r), k);
            QCOMPARE(g.column(1).value<std::int64_t>(r), sf.first);
            QCOMPARE(g.column(2).value<std::int64_t>(r), sf.second);
            ++r;
        }
    }
}

void TstSteps::edge_cases()
{
    const DataFrame df = people();
    // Split with a limit keeps the rest in the last part.
    DataFrame s = steps::split_column(df, QStringLiteral("tags"), QStringLiteral(";"), 1);
    // The parts are placed directly after the column they come from, which stays in the table. A
    // limit of 1 means one cut, and so two parts.
    QCOMPARE(s.columns().mid(7, 3), (QStringList{QStringLiteral("tags"), QStringLiteral("tags_1"), QStringLiteral("tags_2")}));
    QCOMPARE(s.column(QStringLiteral("tags_2")).cell_text(2), QStringLiteral("green;blue"));
    // No limit (0, as for pandas, or -1) splits at every separator.
    QVERIFY(steps::split_column(df, QStringLiteral("tags"), QStringLiteral(";"), 0)
                .equals(steps::split_column(df, QStringLiteral("tags"), QStringLiteral(";"), -1)));
    // An empty suffix maps the column in place; an empty prefix uses the column's name.
    QCOMPARE(steps::categorical_map(df, QStringLiteral("city"), QString()).column(QStringLiteral("city")).dtype(), DType::INT8);
    QVERIFY(steps::one_hot(df, QStringLiteral("city"), QString()).has_column(QStringLiteral("city_Paris")));
    {
        std::vector<Column> oc;
        oc.push_back(Column::from_qstrings({QStringLiteral("a"), QStringLiteral("b")}));
        oc.push_back(Column::from_int64({1, 2}));
        // Splitting c into one column per value would make c_a for the value a, and the frame has
        // a c_a already. The step has to refuse, as it would otherwise replace that column or give
        // two of the same name.
        const DataFrame clash = DataFrame::from_columns({QStringLiteral("c"), QStringLiteral("c_a")}, std::move(oc));
        QVERIFY_THROWS_EXCEPTION(ValueError, steps::one_hot(clash, QStringLiteral("c"), QString()));
    }
    // Averages for all columns touch only the numeric ones.
    DataFrame m = steps::handle_missing(df, QStringLiteral("average"), {}, QVariant());
    QCOMPARE(m.column(QStringLiteral("score")).null_count(), 0);
    // An empty column list stands for the whole table. name holds text and has no average, so its
    // gap stays; named outright, the same column is an error, as failed_step_keeps_frame() shows.
    QCOMPARE(m.column(QStringLiteral("name")).null_count(), 1);
    {
        // A float32 column's average is pandas' (summed and divided in float32): 12,000 values
        // of 0.1, 0.2, a gap and 0.3 give 0.20000001788139343 in pandas, 0.2000000054637591 in doubles.
        Buffer<float> f32;
        for (int i = 0; i < 3000; ++i)
            for (const float x : {0.1f, 0.2f, std::nanf(""), 0.3f})
                f32.push_back(x);
        const DataFrame f = DataFrame::from_columns({QStringLiteral("f")}, {Column::from_values(DType::FLOAT32, std::move(f32))});
        const Column filled = steps::handle_missing(f, QStringLiteral("average"), {}, QVariant()).column(0);
        // and the column stays float32, as pandas' fillna keeps it.
        QCOMPARE(filled.dtype(), DType::FLOAT32);
        // Index 2 is the gap of the first group of four. The expected number is the float32
        // average; the one worked out in doubles and then rounded would be another float32, so the
        // test tells the two ways of adding apart.
        QCOMPARE(filled.value<float>(2), 0.20000001788139343f);
        QCOMPARE(filled.value<float>(0), 0.1f);
        QCOMPARE(filled.null_count(), 0);
    }
    // Polynomial interpolation: exact on a quadratic, ends stay missing.
    std::vector<Column> cols;
    // The known values are the squares of their own index: 1, 4, 16 and 36 stand at 1, 2, 4 and 6.
    // A quadratic through them gives 3 * 3 = 9 and 5 * 5 = 25 in the gaps. Indexes 0 and 7 have a
    // known value on one side only and are not extended.
    cols.push_back(Column::from_double({std::nan(""), 1, 4, std::nan(""), 16, std::nan(""), 36, std::nan("")}));
    const DataFrame q = DataFrame::from_columns({QStringLiteral("v")}, std::move(cols));
    const Column p = steps::handle_missing(q, QStringLiteral("polynomial"), {QStringLiteral("v")}, QVariant()).column(0);
    QVERIFY(p.is_na(0));
    QCOMPARE(p.as_double(3), 9.0);
    QCOMPARE(p.as_double(5), 25.0);
    QVERIFY(p.is_na(7));
    // Too few known values for a quadratic is an error naming the column (pandas fails too);
    // a column without any value stays as it is.
    std::vector<Column> few;
    few.push_back(Column::from_double({1, std::nan(""), 3}));
    few.push_back(Column::from_double({std::nan(""), std::nan(""), std::nan("")}));
    const DataFrame f = DataFrame::from_columns({QStringLiteral("two"), QStringLiteral("none")}, std::move(few));
    // A try block in place of QVERIFY_THROWS_EXCEPTION, because the message has to be looked at
    // too: it must name the column that could not be filled.
    try {
        steps::handle_missing(f, QStringLiteral("polynomial"), {QStringLiteral("two")}, QVariant());
        QFAIL("two known values were interpolated");
    } catch (const ValueError &e) {
        QVERIFY(e.message().contains(QStringLiteral("'two'")));
    }
    QVERIFY(steps::handle_missing(f, QStringLiteral("polynomial"), {QStringLiteral("none")}, QVariant()).column(1).equals(f.column(1)));
    // Quick pivot column naming.
    const auto pv = steps::quick_pivot(df, QStringLiteral("score"), {QStringLiteral("city")}, std::nullopt, QStringLiteral("Std. Dev."));
    // The new column is named after the method and the column it was made from, joined by "of".
    // Mode is no method of the pivot and is refused two lines below.
    QCOMPARE(pv.df.columns().last(), QStringLiteral("Std. Dev. of score"));
    QVERIFY(pv.summary.contains(QStringLiteral("score")));
    QVERIFY_THROWS_EXCEPTION(ValueError, steps::quick_pivot(df, QStringLiteral("score"), {QStringLiteral("city")}, std::nullopt, QStringLiteral("Mode")));
    // Describe without columns is an error; with rows of missing only it still answers.
    QVERIFY_THROWS_EXCEPTION(ValueError, steps::describe(DataFrame()));
    // Time sample of an empty frame gives an empty frame.
    DataFrame e = steps::change_column_type(read_csv(kData + QStringLiteral("/sales.csv")).head(0), QStringLiteral("when"), QStringLiteral("Date Time"));
    QCOMPARE(steps::time_sample(e, QStringLiteral("when"), QStringLiteral("amount"), QStringLiteral("sum"), QStringLiteral("M")).num_rows(), 0);
    // Joins: a text key against a number key is refused.
    QVERIFY_THROWS_EXCEPTION(ValueError, steps::join(df, df, QStringLiteral("name"), QStringLiteral("id"), QStringLiteral("inner"), QString(), false));
}

void TstSteps::sql_friendly_names()
{
    const QStringList a = {QStringLiteral("Order ID"), QStringLiteral("2023 sales"), QStringLiteral("café"),
                           QStringLiteral("net-profit"), QStringLiteral("Order_ID"), QStringLiteral("total_")};
    // café is not in this list, yet sql_friendly_renames() below does rename it, which is why that
    // gives four entries and this one three. The first function accepts letters outside ASCII, and
    // the second replaces them.
    QCOMPARE(steps::get_not_sql_friendly_cols(a), (QStringList{QStringLiteral("Order ID"), QStringLiteral("2023 sales"), QStringLiteral("net-profit")}));
    const StepTableEntries r = steps::sql_friendly_renames(a);
    QCOMPARE(r.size(), 4);
    // Order ID would become Order_ID, but another column of the list has that name already, so a
    // number is added, beginning with 2. The name in use keeps its column, although it comes later
    // in the list.
    QCOMPARE(r[0], (QPair<QString, QVariant>(QStringLiteral("Order ID"), QStringLiteral("Order_ID_2"))));
    QCOMPARE(r[1].second.toString(), QStringLiteral("_2023_sales"));
    QCOMPARE(r[2].second.toString(), QStringLiteral("caf_"));
    QCOMPARE(r[3].second.toString(), QStringLiteral("net_profit"));
    const StepTableEntries b = steps::sql_friendly_renames({QStringLiteral("a b"), QStringLiteral("a-b"), QStringLiteral("a_b")});
    // Both a b and a-b lead to a_b, which the third column holds. The names given out on the way
    // count as taken too: the first gets _2, so the second has to go on to _3.
    QCOMPARE(b[0].second.toString(), QStringLiteral("a_b_2"));
    QCOMPARE(b[1].second.toString(), QStringLiteral("a_b_3"));
    QCOMPARE(steps::get_not_sql_friendly_cols({QStringLiteral("0"), QStringLiteral("²x"), QStringLiteral("_")}),
             (QStringList{QStringLiteral("0"), QStringLiteral("²x")}));
    const StepTableEntries c = steps::sql_friendly_renames({QStringLiteral("0"), QStringLiteral("²x"), QStringLiteral("_")});
    QCOMPARE(c.size(), 2);
    // A name may not begin with a digit, so 0 gets an underscore in front, while the raised 2 of
    // the second name is replaced by one. The third name, a lone underscore, is good as it stands
    // and gives no entry.
    QCOMPARE(c[0].second.toString(), QStringLiteral("_0"));
    QCOMPARE(c[1].second.toString(), QStringLiteral("_x"));
}

void TstSteps::infer_datetime_columns()
{
    std::vector<Column> cols;
    cols.push_back(Column::from_qstrings({QStringLiteral("May 1, 2024"), QStringLiteral("not a date")}));
    cols.push_back(Column::from_qstrings({QStringLiteral("hello"), QStringLiteral("2024-01-01")}));
    cols.push_back(Column::from_qstrings({QString(), QStringLiteral("2024-01-01")}));
    cols.push_back(Column::from_qstrings({QStringLiteral("31.12.2023 23:59"), QStringLiteral("x")}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}, std::move(cols));
    // In these four columns the first row decides. a and d begin with a date and are named, though
    // their second value is none; b begins with a word and c with an empty entry, and the date
    // below does not help them.
    QCOMPARE(steps::infer_datetime_columns(df), (QStringList{QStringLiteral("a"), QStringLiteral("d")}));
}

namespace {

// Later tests pick steps from this list by index: 1 adds year, 5 renames name to who, 6 splits
// tags and 9 deletes tags. A step put in between would change what those tests run. The order
// matters here as well, as tags has to be split before it is deleted.
StepList ten_steps()
{
    const QVariantMap no_custom;
    return {
        Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("joined")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}),
        Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("year")}, {StepParam::FORMULA_EXPRESSION, QStringLiteral("YEAR(col[joined])")}}),
        Step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")}, {StepParam::COLUMN_LIST, QStringList{QStringLiteral("score")}}, {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}}),
        Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[city] != BLANK")}}),
        Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("score")}}, {StepParam::ASCENDING_LIST, QVariantList{false}}}),
        Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, QStringLiteral("name")}, {StepParam::TO_COLUMN_NAME, QStringLiteral("who")}}),
        Step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, QStringLiteral("tags")}, {StepParam::SPLIT_USING, QStringLiteral(";")}, {StepParam::NUMBER_OF_SPLITS, -1}}),
        Step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, QStringLiteral("city")}, {StepParam::COLUMN_SUFFIX, QStringLiteral("_i")}}),
        Step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, QStringLiteral("city")}, {StepParam::OLD_VALUE, QStringLiteral("Rome")}, {StepParam::NEW_VALUE, QStringLiteral("Roma")}}),
        Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("tags")}}}),
    };
}

// Loading leaves a LOAD step at the head of the worksheet's list, so the step counts in the tests
// below are one more than the number of steps run. Each call gives a manager of its own, owned by
// the caller.
std::unique_ptr<WorksheetManager> loaded()
{
    auto wsm = std::make_unique<WorksheetManager>();
    wsm->load(InMemoryConnConf::create(QStringLiteral("tst-steps-people"), people()));
    return wsm;
}

} // namespace

void TstSteps::replay_equals_step_by_step()
{
    const StepList list = ten_steps();
    auto one_by_one = loaded();
    std::vector<DataFrame> after;
    for (const Step &s : list) {
        const QList<OPResult> r = one_by_one->run_step_list({s});
        QCOMPARE(r.size(), 1);
        QVERIFY2(r[0].success, qPrintable(r[0].msg.value_or(QString())));
        // Keeps the frame as it stands after each step: after[8] is the table after nine steps,
        // which the undo further down has to reach again.
        after.push_back(one_by_one->ws.df);
    }
    QCOMPARE(one_by_one->ws.step_list.size(), 11); // load step + ten

    auto replay = loaded();
    // The second argument asks for a replay, which begins from the loaded data and not from the
    // current frame. The list is handed over without the load step, so ten results come back,
    // while the worksheet's own list has eleven entries again.
    const QList<OPResult> r = replay->run_step_list(one_by_one->ws.steps_without_load_step(), true);
    QCOMPARE(r.size(), 10);
    QVERIFY(replay->ws.df.equals(after.back()));
    QCOMPARE(replay->ws.step_list.size(), 11);
    QCOMPARE(replay->ws.step_list.first().step_type, StepType::LOAD);
    QCOMPARE(replay->ws.col_view_stat_list.size(), replay->ws.df.num_cols());

    // Undo: replaying the first nine gives the frame before the last step.
    replay->run_step_list(list.mid(0, 9), true);
    // The worksheet had ten steps before this call. Nine replayed steps replace them and are not
    // added to them, hence the count of 10 with the load step.
    QVERIFY(replay->ws.df.equals(after[8]));
    QCOMPARE(replay->ws.step_list.size(), 10);
    // Replay shares what no step changed with the loaded data.
    auto untouched = loaded();
    // One of the two steps adds year and the other renames name, so id is touched by neither. Its
    // buffer has to be the one of original_df still, which shows that a replay does not begin by
    // copying the loaded table.
    untouched->run_step_list({list[1], list[5]}, true);
    QVERIFY(untouched->ws.df.column(QStringLiteral("id")).shares_storage_with(untouched->ws.original_df->column(QStringLiteral("id"))));
}

void TstSteps::failed_step_in_a_run()
{
    auto wsm = loaded();
    const DataFrame before = wsm->ws.df;
    // The first step renames name to who, so the filter on name is good by itself but fails at
    // this place. The third step would succeed; it is there to show that it is not tried.
    const StepList list = {ten_steps()[5], Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[name] == 1")}}),
                           ten_steps()[9]};
    const QList<OPResult> r = wsm->run_step_list(list);
    QCOMPARE(r.size(), 3);
    QVERIFY(r[0].success);
    QVERIFY(!r[1].success);
    QVERIFY(r[1].msg->contains(QStringLiteral("Unknown column 'name' at position 5")));
    QVERIFY(!r[2].success);
    // The data and steps of the first step stay; nothing of the failed one or those after it.
    QVERIFY(wsm->ws.df.has_column(QStringLiteral("who")));
    // The third step would have deleted tags. That the column is still there shows that the run
    // ended at the failure, and the results still number three, one per step given.
    QVERIFY(wsm->ws.df.has_column(QStringLiteral("tags")));
    QCOMPARE(wsm->ws.step_list.size(), 2);
    QCOMPARE(wsm->ws.df.num_rows(), before.num_rows());
    // A step marked for the Cloud Worker does not run here.
    const QList<OPResult> n = wsm->run_step_list({Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("id")}}, {StepParam::ASCENDING_LIST, QVariantList{true}}}, true)});
    // The sort itself is valid, as id exists and has its direction. The flag alone makes it fail,
    // and the worksheet keeps its two steps.
    QVERIFY(!n[0].success);
    QCOMPARE(wsm->ws.step_list.size(), 2);
}

void TstSteps::stopped_run_keeps_the_steps_before_data()
{
    // stop_from: the call of the stop token from which it says stop (0: never); the run asks
    // before each step and as it ends. A code step polls it while it runs; the engine steps
    // here do not. ran: the results that succeed, a replay's loading step (which is not run
    // again) among them; a stopped replay keeps none of them. dropped: the step after those
    // ran, and is told stopped as it ended.
    QTest::addColumn<int>("stop_from");
    QTest::addColumn<bool>("endless_code_second");
    QTest::addColumn<bool>("replay");
    QTest::addColumn<int>("ran");
    QTest::addColumn<bool>("dropped");
    // keep_refused: the run's last look (a cancel that came after every step's own) says no.
    QTest::addColumn<bool>("keep_refused");
    // An engine step asks the token twice, so steps 1, 2 and 3 use the calls 1 and 2, 3 and 4, 5
    // and 6. An odd number in the first column thus stops between steps and an even one as a step
    // ends, where its result is thrown away.
    QTest::newRow("never stopped") << 0 << false << false << 3 << false << false;
    QTest::newRow("stopped before the first step") << 1 << false << false << 0 << false << false;
    QTest::newRow("stopped as the first step ran") << 2 << false << false << 0 << true << false;
    QTest::newRow("stopped after the first step") << 3 << false << false << 1 << false << false;
    // Call 3 lets the endless step begin, and call 4 comes from inside it. It fails with a message
    // about stopped code rather than the one for a dropped step, so dropped is false.
    QTest::newRow("stopped inside a code step") << 4 << true << false << 1 << false << false;
    QTest::newRow("stopped as the last step ran") << 6 << false << false << 2 << true << false;
    // No call of the token says stop, and the run's last question, whether to keep the outcome, is
    // answered with no. The first two steps stay, and the third is treated as if it had been
    // stopped as it ended.
    QTest::newRow("a cancel after the last step's look") << 0 << false << false << 2 << true << true;
    // In a replay the load step is the first result and asks nothing of the token. It counts as
    // ran, so the numbers here are one higher than in the same cases without a replay.
    QTest::newRow("a replay stopped before its first step") << 1 << false << true << 1 << false << false;
    QTest::newRow("a replay stopped as its first step ran") << 2 << false << true << 1 << true << false;
    QTest::newRow("a replay stopped after its first step") << 3 << false << true << 2 << false << false;
}

void TstSteps::stopped_run_keeps_the_steps_before()
{
    QFETCH(int, stop_from);
    QFETCH(bool, endless_code_second);
    QFETCH(bool, replay);
    QFETCH(int, ran);
    QFETCH(bool, dropped);
    QFETCH(bool, keep_refused);
    // The loop has no end of its own, so the test comes to an end only if the running code is
    // interrupted. A code step that asked the token just before and after its work would hang
    // here.
    const Step endless(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral("def f(df):\n    while True:\n        pass\n"))},
                                            {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    StepList list = {ten_steps()[5], endless_code_second ? endless : ten_steps()[6], ten_steps()[9]};
    auto wsm = loaded();
    if (replay) {
        // The list of a replay begins with the worksheet's load step. The step run next adds a
        // year column that the list does not have, so the worksheet before the replay differs from
        // what a finished or half-finished replay would leave.
        list.prepend(wsm->ws.step_list.first());
        // A step of its own, which the replay's list leaves out (as a sort over a sort does).
        QVERIFY(wsm->run_step_list({ten_steps()[1]}).first().success);
    }
    const Worksheet before = wsm->ws;
    std::atomic<int> calls{0};
    // The counter goes up by one per question, and from stop_from on the answer stays yes. With
    // stop_from 0 the condition ends before the counter, so the answer is always no. The second
    // function is the last look, asked whether the outcome may be kept.
    const QList<OPResult> r = wsm->run_step_list(list, replay, [&] { return stop_from > 0 && ++calls >= stop_from; },
                                                 [&] { return !keep_refused; });
    QCOMPARE(r.size(), list.size());
    for (int i = 0; i < list.size(); ++i) {
        const QString msg = r[i].msg.value_or(QString());
        // Without a replay the first ran steps succeed. With one, just the load step does, even
        // when others ran again: their work is given up with the replay, so their results may not
        // say success.
        QVERIFY2(r[i].success == (replay ? i == 0 : i < ran), qPrintable(QStringLiteral("step %1: %2").arg(i).arg(msg)));
        // The order of these branches matters, as several can hold for the same step. The stopped
        // code and the dropped step are both at i == ran and have messages of their own; what is
        // left from there on was not begun.
        if (replay && i > 0 && i < ran)
            QCOMPARE(msg, list[i].get_friendly_name() +
                              QStringLiteral(" ran again, but the run was stopped: the worksheet keeps its steps as they were before it"));
        else if (i == ran && endless_code_second)
            QVERIFY2(msg.contains(QStringLiteral("The code was stopped")), qPrintable(msg));
        else if (i == ran && dropped)
            QCOMPARE(msg, list[i].get_friendly_name() + QStringLiteral(" was stopped: nothing of it was kept"));
        else if (i >= ran)
            QCOMPARE(msg, list[i].get_friendly_name() + QStringLiteral(" was not run: the run was stopped"));
    }
    if (replay) {
        // A replay is one change: stopped, the worksheet is as it was before it.
        QVERIFY(wsm->ws.df.equals(before.df));
        QCOMPARE(wsm->ws.step_list, before.step_list);
        return;
    }
    // The data and steps of the steps that ran, as a run of those alone leaves them.
    auto alone = loaded();
    // The first ran steps are run by themselves on a fresh worksheet, which gives the state to
    // compare with. With ran 0 the list is empty, and what is compared is the loaded table.
    for (const OPResult &one : alone->run_step_list(list.mid(0, ran), replay))
        QVERIFY(one.success);
    QVERIFY(wsm->ws.df.equals(alone->ws.df));
    QCOMPARE(wsm->ws.step_list, alone->ws.step_list);
    QCOMPARE(wsm->ws.step_list.size(), replay ? ran : 1 + ran);
}

void TstSteps::cases_that_follow_pandas()
{
    // What Debian's pandas gives on each (worked out with it, noted beside each case).
    const DataFrame df = read_csv_bytes("k,v,start,end,when,n,x\n"
                                        "a,-0.0,2024-01-01,2024-01-03,2024-01-01 10:00:00,15,15.0\n"
                                        "a,-0.0,2024-01-01,2024-01-05,2024-01-02 11:00:00+02:00,25,25.0\n"
                                        "b,0.0,2024-01-02,,2024-01-03 12:00:00,1234,1234.5\n"
                                        "b,-0.0,2024-01-02,2024-01-02,2024-01-04 13:00:00,-15,-15.0\n"
                                        "b,-0.0,2024-01-02,2024-01-02,2024-01-05 14:00:00,5,5.0\n");
    // Runs one formula on df and gives back the new column. apply_step() returns a frame of its
    // own, so df stays as read and the cases do not build on each other.
    auto formula = [&](const QString &expr) {
        return apply_step(df, Step(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, QStringLiteral("out")},
                                                                     {StepParam::FORMULA_EXPRESSION, expr}}))
            .column("out");
    };

    // Texts with and without a zone: naive values, each the time its text shows.
    const Column when = steps::convert_column(df.column("when"), QStringLiteral("Date Time"), QStringLiteral("when"));
    QCOMPARE(when.dtype(), DType::DATETIME);
    QCOMPARE(when.tz(), QString());
    // This text has an offset of two hours and its neighbours have none. The clock time is kept as
    // written, 11:00, and not moved to 09:00, so that all rows mean the time a reader sees in the
    // file.
    QCOMPARE(when.scalar(1).to_string(), QStringLiteral("2024-01-02 11:00:00"));
    QCOMPARE(when.scalar(0).to_string(), QStringLiteral("2024-01-01 10:00:00"));
    // All with a zone: one zone, as before.
    const std::vector<std::int64_t> zoned{1};
    // Takes row 1 alone, the one text with an offset. With nothing beside it that lacks a zone,
    // the column gets UTC, whereas the same text in the full column above ended up without one.
    const Column utc = steps::convert_column(df.column("when").take(zoned), QStringLiteral("Date Time"), QStringLiteral("when"));
    QCOMPARE(utc.tz(), QStringLiteral("UTC"));

    // A date minus a date: a time difference (df.end - df.start), missing where one is.
    const DataFrame dated = apply_step(apply_step(df, Step(StepType::CHANGE_COLUMN_TYPE, StepParams{{StepParam::COLUMN_NAME, QStringLiteral("start")},
                                                                                                     {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}})),
                                       Step(StepType::CHANGE_COLUMN_TYPE, StepParams{{StepParam::COLUMN_NAME, QStringLiteral("end")},
                                                                                     {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}));
    const Column diff = apply_step(dated, Step(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, QStringLiteral("d")},
                                                                                  {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[end] - col[start]")}}))
                            .column("d");
    QCOMPARE(diff.dtype(), DType::TIMEDELTA);
    // A time difference is counted in nanoseconds: two days are 2 * 86400 seconds, times 10^9. Row
    // 2 has no end and so no difference, and row 3 has the same day twice, which gives 0 and not a
    // gap.
    QCOMPARE(diff.scalar(0).as_int(), std::int64_t(2) * 86400 * 1000000000LL);
    QCOMPARE(diff.scalar(1).as_int(), std::int64_t(4) * 86400 * 1000000000LL);
    QVERIFY(diff.is_na(2));
    QCOMPARE(diff.scalar(3).as_int(), std::int64_t(0));

    // ROUND to tens: whole numbers stay whole (n.round(-1) is int64), decimals stay decimal
    // (x.round(-1) is float64); halves to even.
    const Column rn = formula(QStringLiteral("ROUND(col[n], -1)"));
    QCOMPARE(rn.dtype(), DType::INT64);
    // 15 and 25 both give 20, as a half goes to the even ten: 1.5 tens become 2, and so do 2.5. In
    // the same way -15 gives -20 and 5 gives 0. Rounding halves upwards would give 30 for 25 and
    // 10 for 5.
    QCOMPARE(rn.values<std::int64_t>()[0], std::int64_t(20));
    QCOMPARE(rn.values<std::int64_t>()[1], std::int64_t(20));
    QCOMPARE(rn.values<std::int64_t>()[2], std::int64_t(1230));
    QCOMPARE(rn.values<std::int64_t>()[3], std::int64_t(-20));
    QCOMPARE(rn.values<std::int64_t>()[4], std::int64_t(0));
    const Column rx = formula(QStringLiteral("ROUND(col[x], -1)"));
    QCOMPARE(rx.dtype(), DType::FLOAT64);
    QCOMPARE(rx.values<double>()[2], 1230.0);

    // The median of each text key's group keeps the zero's sign pandas gives (a: -0.0 and
    // -0.0 give -0.0; b: 0.0, -0.0, -0.0 give -0.0).
    const DataFrame med = steps::group_by(df, {QStringLiteral("k")}, {{QStringLiteral("v"), QVariant(QStringList{QStringLiteral("median")})}});
    const auto m = med.column("v").values<double>();
    QCOMPARE(m.size(), std::size_t(2));
    // -0.0 == 0.0 is true, so the first half of the check says that the median is zero and the
    // sign bit says which one.
    QVERIFY(m[0] == 0.0 && std::signbit(m[0]));
    QVERIFY(m[1] == 0.0 && std::signbit(m[1]));
    const DataFrame other = read_csv_bytes("k,v\nb,-0.0\nb,0.0\nb,-0.0\nc,-0.0\nc,0.0\nc,-0.0\nc,0.0\n");
    const DataFrame med2 = steps::group_by(other, {QStringLiteral("k")}, {{QStringLiteral("v"), QVariant(QStringList{QStringLiteral("median")})}});
    const auto m2 = med2.column("v").values<double>();
    // Group b has one 0.0 and two -0.0 here, the same values as in df but in another order, and
    // its median is 0.0 where it was -0.0 above. The sign depends on the order of the rows, so
    // sorting equal zeros differently would break one of the two cases.
    QVERIFY(!std::signbit(m2[0]));
    QVERIFY(!std::signbit(m2[1]));
}

// Makes the main function, with an application object that needs no display. The .moc file named
// below it has to be included because the class with Q_OBJECT is declared in this source and not
// in a header.
QTEST_GUILESS_MAIN(TstSteps)
#include "tst_steps.moc"
