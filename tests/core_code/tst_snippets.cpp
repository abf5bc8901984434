// Snippets: metadata of every system snippet, the parameter assigner, files that do not
// parse, and each system snippet run as a step against Debian's pandas running it directly.

#include "core/data/code/python_runtime.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/data_prep_c.h"
#include "core/data/io/csv_reader.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "support/test_waits.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoracore;

namespace {

// Points into the source tree, so the tests read the snippets as they stand there and a new one is
// covered by the metadata test at once.
const QString kRoot = QStringLiteral(VELMORA_SOURCE_DIR "/app/bootstrap/supporting_files/system_snippets");

// Creates missing parent folders, so "Cat/good.py" can be written straight into an empty folder,
// and replaces a file already there. The file is closed when f goes out of scope, so the returned
// path can be read at once.
QString write(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}

// Writes a frame as text: a line of dtypes, one of column names, one of row labels, then one line
// for each column. The result is compared as text with the output of snippet_reference.py, so a
// change of layout has to be made in both.
QByteArray frame_text(const DataFrame &out)
{
    QStringList lines;
    lines << out.dtypes().join('|') << out.columns().join('|');
    QStringList labels;
    // Labels are part of the text, so a snippet that drops rows must also leave the same index as
    // pandas.
    for (std::int64_t i = 0; i < out.num_rows(); ++i)
        labels << out.row_label(i).to_string();
    lines << labels.join('|');
    for (int c = 0; c < out.num_cols(); ++c) {
        QStringList vals;
        for (std::int64_t i = 0; i < out.num_rows(); ++i)
            vals << out.column(c).scalar(i).to_string(QStringLiteral("nan"));
        lines << vals.join('|');
    }
    return lines.join('\n').toUtf8();
}

} // namespace

// Metadata, parameter code and the running of a step are tested apart first; the data-driven test
// then puts them together and holds each result against pandas.
class TestSnippets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void metadata_of_every_system_snippet();
    void assigner_writes_escaped_literals();
    void unparsable_files_are_left_out();
    void snippet_step_reads_its_path();
    void system_snippets_match_pandas_data();
    void system_snippets_match_pandas();
};

void TestSnippets::metadata_of_every_system_snippet()
{
    // The second argument marks the snippets as system ones, which is checked on each below. The
    // result is a list of pairs: the category name and its snippets.
    const auto cats = SnippetHelper::generate_snippets_for_root_dir(kRoot, true);
    QStringList names;
    int count = 0;
    for (const auto &cat : cats) {
        names << cat.first;
        for (const SnippetMeta &m : cat.second) {
            ++count;
            // An empty function name is how a file that could not be read as a snippet shows
            // itself, so this catches a broken system snippet.
            QVERIFY2(!m.last_func_name.isEmpty(), qPrintable(m.snippet_path));
            QVERIFY2(!m.name_for_users.isEmpty() && !m.short_desc.isEmpty(), qPrintable(m.snippet_path));
            QVERIFY2(!m.params.isEmpty(), qPrintable(m.snippet_path));
            QCOMPARE(m.category, cat.first);
            QVERIFY(m.system_snippet);
            for (const SnippetParam &p : m.params)
                QVERIFY2(!p.name_for_users.isEmpty() && !p.docs.isEmpty(), qPrintable(m.snippet_path + ": " + p.name));
        }
    }
    // Categories are expected in alphabetical order, and a new one has to be added here.
    QCOMPARE(names, QStringList({"Analysis", "Data Cleaning", "Feature Engineering"}));
    // A lower bound, so snippets can be added without touching the test, while an empty or
    // half-read folder still fails.
    QVERIFY(count >= 15);
    // One snippet read field by field.
    const SnippetMeta m = SnippetHelper::get_snippet_meta(kRoot + "/Data Cleaning/clip_outliers.py");
    QCOMPARE(m.name_for_users, QStringLiteral("Clip outliers by quantile"));
    QCOMPARE(m.short_desc, QStringLiteral("Limits a numeric column to the range between two of its quantiles."));
    QVERIFY(m.long_desc.startsWith("Values below the lower quantile"));
    QCOMPARE(m.last_func_name, QStringLiteral("clip_outliers"));
    QCOMPARE(m.params.size(), 3);
    QCOMPARE(m.params[0].name, QStringLiteral("column"));
    QVERIFY(m.params[0].is_column);
    QCOMPARE(m.params[1].param_type, SnippetParamTypes::FLOAT);
    QCOMPARE(m.params[1].default_value.toDouble(), 0.01);
    const SnippetMeta dup = SnippetHelper::get_snippet_meta(kRoot + "/Data Cleaning/remove_duplicate_rows.py");
    QVERIFY(dup.params[0].is_list && dup.params[0].optional);
    // The choices are maps, each with its own "value" entry; "none" is the choice that the row
    // "remove duplicates, none kept" passes on.
    QCOMPARE(dup.params[1].enum_values.value().size(), 3);
    QCOMPARE(dup.params[1].enum_values->at(2).toMap().value("value").toString(), QStringLiteral("none"));
}

void TestSnippets::assigner_writes_escaped_literals()
{
    SnippetMeta meta;
    // Left out, def is an invalid QVariant, which stands for a parameter without a default.
    auto param = [](const QString &name, SnippetParamTypes t, QVariant def = {}) {
        SnippetParam p;
        p.name = name;
        p.param_type = t;
        p.default_value = def;
        return p;
    };
    // The order here sets the order of the written lines. The step below leaves out two of these:
    // unset has no default and gets no line, with_default falls back to 5.
    meta.params = {param("text", SnippetParamTypes::STR), param("n", SnippetParamTypes::INT), param("x", SnippetParamTypes::FLOAT),
                   param("flag", SnippetParamTypes::BOOL), param("day", SnippetParamTypes::DATE),
                   param("at", SnippetParamTypes::DATE_TIME), param("cols", SnippetParamTypes::STR),
                   param("unset", SnippetParamTypes::STR), param("with_default", SnippetParamTypes::INT, 5)};
    // Holds a single quote, a backslash, double quotes and a line break. The text is written in
    // single quotes, so all but the double quotes need an escape.
    const QString tricky = QStringLiteral("it's \\ a \"line\"\nbreak");
    // cols is declared as text but given a list, and has to come out as a Python list. extra is
    // not in the metadata: it is written after the declared parameters, its null value as None.
    const Step step(StepType::RUN_SNIPPET,
                    StepParams{{StepParam::SNIPPET_PARAMS,
                                make_step_table({{"text", tricky}, {"n", -3}, {"x", 2.5}, {"flag", true}, {"day", "2024-01-02"},
                                                 {"at", "2024-01-02 03:04:05"}, {"cols", QVariantList{"a'b", "c"}}, {"extra", QVariant()}})}});
    QCOMPARE(DataPrepC::get_snippet_params_assigner(step, meta),
             QStringLiteral("text = 'it\\'s \\\\ a \"line\"\\nbreak'\nn = -3\nx = 2.5\nflag = True\nday = '2024-01-02'\n"
                            "at = '2024-01-02 03:04:05'\ncols = ['a\\'b', 'c']\nwith_default = 5\nextra = None\n"));
    // These arguments give the form used inside a call: indented by eight spaces, no spaces around
    // the equals sign, and a comma after each value. The section call keeps the first two lines.
    QCOMPARE(DataPrepC::get_snippet_params_assigner(step, meta, 8, false, true).section('\n', 0, 1),
             QStringLiteral("        text='it\\'s \\\\ a \"line\"\\nbreak',\n        n=-3,"));
    // The values reach the function as they were.
    const QString code = "def f(df, text, n, x, flag, day, at, cols, with_default, extra):\n"
                         "    return pd.DataFrame({'v': [text, repr(n), repr(x), repr(flag), day, at, repr(cols), repr(with_default), repr(extra)]})\n";
    // repr makes types visible in the returned cells: a number comes back as -3, while the text
    // '-3' would keep its quotes.
    const CodeRunResult r = PythonRuntime::instance().run_df_function(code, DataFrame(), "f",
                                                                      DataPrepC::get_snippet_params_assigner(step, meta));
    QCOMPARE(r.df.cell_text(0, 0), tricky);
    QCOMPARE(r.df.cell_text(1, 0), QStringLiteral("-3"));
    // Written as 'a\'b' above but shown in double quotes, since Python's repr picks those for text
    // that holds a single quote.
    QCOMPARE(r.df.cell_text(6, 0), QStringLiteral("[\"a'b\", 'c']"));
    QCOMPARE(r.df.cell_text(8, 0), QStringLiteral("None"));
    // A parameter name that is not a Python name never reaches the code.
    const Step bad(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PARAMS, make_step_table({{"x = 1\nimport os\ny", 1}})}});
    QVERIFY_THROWS_EXCEPTION(ValueError, DataPrepC::get_snippet_params_assigner(bad, SnippetMeta()));
}

void TestSnippets::unparsable_files_are_left_out()
{
    QTemporaryDir dir;
    // The one file that should be listed. Its docstring shows the expected form: a title, a
    // description, then for each parameter a label, its options and a help text, parted by bars.
    write(dir.filePath("Cat/good.py"), "def good(df, n=1):\n    \"\"\"Good one\n\n    Works.\n\n    :param n: N | type=INT, default=1 | How many\n    \"\"\"\n    return df\n");
    // Each of the next four files fails in one way: a bracket left open, no function at all, a
    // type that is not known, and a documented parameter that the function does not take.
    write(dir.filePath("Cat/broken.py"), "def broken(df):\n    return df[\n");
    write(dir.filePath("Cat/no_function.py"), "x = 1\n");
    write(dir.filePath("Cat/bad_type.py"), "def f(df, n):\n    \"\"\"F\n\n    G\n\n    :param n: N | type=COMPLEX | h\n    \"\"\"\n    return df\n");
    write(dir.filePath("Cat/unknown_param.py"), "def f(df):\n    \"\"\"F\n\n    G\n\n    :param n: N | type=INT | h\n    \"\"\"\n    return df\n");
    const auto cats = SnippetHelper::generate_snippets_for_root_dir(dir.path(), false);
    // The category stays because of good.py, and the four other files add nothing to it.
    QCOMPARE(cats.size(), 1);
    QCOMPARE(cats[0].second.size(), 1);
    QCOMPARE(cats[0].second[0].last_func_name, QStringLiteral("good"));
    QCOMPARE(cats[0].second[0].params[0].default_value.toLongLong(), 1LL);
    const SnippetMeta broken = SnippetHelper::get_snippet_meta(dir.filePath("Cat/broken.py"));
    // Asked for one file, get_snippet_meta reports the error in the descriptions rather than
    // throwing, and leaves the function name empty. The list above leaves such files out, so this
    // is where the cause can be seen.
    QVERIFY(broken.last_func_name.isEmpty());
    QVERIFY2(broken.short_desc.contains("SyntaxError") && broken.short_desc.contains("line 2)"), qPrintable(broken.short_desc));
    QVERIFY(!broken.long_desc.isEmpty());
    QVERIFY(SnippetHelper::get_snippet_meta(dir.filePath("Cat/bad_type.py")).short_desc.contains("unknown type"));
    QVERIFY(SnippetHelper::get_snippet_meta(dir.filePath("Cat/unknown_param.py")).short_desc.contains("not a parameter"));
    // The second argument gives the code directly, without a file. Code that has no function is
    // not an error: the name is empty and so is the description.
    const SnippetMeta none = SnippetHelper::get_snippet_meta(QString(), "x = 1\n");
    QVERIFY(none.last_func_name.isEmpty() && none.short_desc.isEmpty());
    // Parsing never runs the code.
    QVERIFY(SnippetHelper::get_snippet_meta(QString(), "import os\nos._exit(3)\ndef f(df):\n    return df\n").last_func_name == "f");
}

void TestSnippets::snippet_step_reads_its_path()
{
    // Written below the home folder, because the checks that follow need a path that can be
    // shortened to start with ~.
    const QString path = write(QDir::home().filePath("velmora/snips/double.py"),
                               "def double(df, column, times=2):\n    \"\"\"Double\n\n    Multiplies.\n\n"
                               "    :param column: Column | type=FLOAT, column=true | c\n    :param times: Times | type=INT, default=2 | t\n    \"\"\"\n"
                               "    df[column] = df[column] * times\n    return df\n");
    // The short form is also what the metadata stores, and resolve_snippet_path turns it back into
    // the full path.
    QCOMPARE(SnippetHelper::get_sharing_friendly_path(path), QStringLiteral("~/velmora/snips/double.py"));
    QCOMPARE(SnippetHelper::get_snippet_meta(path).snippet_path, QStringLiteral("~/velmora/snips/double.py"));
    QCOMPARE(resolve_snippet_path("~/velmora/snips/double.py"), path);
    // A ~ stands for the home folder only at the start; elsewhere it is an ordinary character.
    QCOMPARE(resolve_snippet_path("/data/~/x.py"), QStringLiteral("/data/~/x.py"));
    const DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1, 2})});
    // run_step changes the frame it is given, so each run starts from a copy and df keeps the
    // values 1 and 2.
    DataFrame d = df;
    const OPResult r = run_step(d, Step(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PATH, "~/velmora/snips/double.py"},
                                                                          {StepParam::SNIPPET_PARAMS, make_step_table({{"column", "a"}})}}), {});
    QVERIFY2(r.success, qPrintable(r.msg.value_or("") + r.details.value_or("")));
    // times is not passed, so its default of 2 applies and the second row becomes 2 * 2 = 4.
    QCOMPARE(d.column("a").value<std::int64_t>(1), 4);
    // The code the step carries wins over the file.
    d = df;
    // The file multiplies by 2 and the carried code by 10, so 20 in the second row shows which one
    // ran. Without the fresh copy above, the 4 of the first run would give 40.
    QVERIFY(run_step(d, Step(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PATH, "~/velmora/snips/double.py"},
                                                               {StepParam::CODE_BLOCK, encode_code_block("def f(df, column, times=2):\n    df[column] = df[column] * 10\n    return df\n")},
                                                               {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                                               {StepParam::SNIPPET_PARAMS, make_step_table({{"column", "a"}})}}), {}).success);
    QCOMPARE(d.column("a").value<std::int64_t>(1), 20);
    // With no carried code and no such file, the step reports failure in its result instead of
    // throwing.
    QVERIFY(!run_step(d, Step(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PATH, "~/velmora/snips/none.py"}}), {}).success);
}

void TestSnippets::system_snippets_match_pandas_data()
{
    // The third column is a second check with a fixed expected result, so a snippet giving the
    // same wrong answer in both engines is still noticed. Rows count from 0 in the CSV text of the
    // test below, and cols= lists the column names that remain.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("check"); // column:row=value in the engine's result, or rows=N
    QTest::newRow("remove duplicates") << "Data Cleaning/remove_duplicate_rows.py" << R"({"columns": ["item"]})" << "rows=6";
    // Rows 0 and 7 are alike in every column and both go, so six of eight stay. The pen in row 6
    // differs and is kept.
    QTest::newRow("remove duplicates, none kept") << "Data Cleaning/remove_duplicate_rows.py" << R"({"keep": "none"})" << "rows=6";
    QTest::newRow("drop constant") << "Data Cleaning/drop_constant_columns.py" << R"({})" << "cols=item,qty,price,region,day,note";
    // Seven prices are present, so the 0.9 quantile lies at position 5.4 of the sorted values: 3.5
    // + 0.4 * (4.0 - 3.5) = 3.7, which replaces the 4.0 in row 3.
    QTest::newRow("clip outliers") << "Data Cleaning/clip_outliers.py" << R"({"column": "price", "lower": 0.1, "upper": 0.9})" << "price:3=3.7";
    QTest::newRow("fill forward") << "Data Cleaning/fill_forward.py" << R"({"columns": ["price", "region"]})" << "region:3=north";
    QTest::newRow("fill forward limit") << "Data Cleaning/fill_forward.py" << R"({"limit": 1})" << "qty:6=3.0";
    QTest::newRow("clean text") << "Data Cleaning/clean_text.py" << R"({"column": "note", "strip_punctuation": true})" << "note:0=big red pen";
    QTest::newRow("fill median") << "Data Cleaning/fill_missing_with_median.py" << R"({"columns": ["price", "qty"]})" << "price:1=1.5";
    // 2024-01-02 is a Tuesday, and Monday counts as 0. The result is 1.0 and not 1 because row 3
    // has no day, which makes the column float.
    QTest::newRow("date parts") << "Feature Engineering/date_parts.py" << R"({"column": "day", "parts": ["year", "month", "weekday"]})" << "day_weekday:0=1.0";
    // qty runs from 1 to 7, so two bins meet at 4. pandas lowers the first edge by 0.1 percent of
    // the range, 0.006, to take in the minimum.
    QTest::newRow("bin") << "Feature Engineering/bin_numeric_column.py" << R"({"column": "qty", "bins": 2})" << "qty_bin:0=(0.994, 4.0]";
    QTest::newRow("bin equal counts") << "Feature Engineering/bin_numeric_column.py" << R"({"column": "price", "bins": 2, "equal_counts": true, "new_column": "half"})" << "half:2=(1.5, 4.0]";
    QTest::newRow("normalise") << "Feature Engineering/normalise.py" << R"({"columns": ["qty", "price"]})" << "qty_norm:2=1.0";
    // Only the row count is fixed here; the values themselves rest on the comparison with pandas.
    QTest::newRow("standardise") << "Feature Engineering/standardise.py" << R"({"columns": ["qty"]})" << "rows=8";
    // Row 2 is in north, so its lag comes from row 0, the north row before it, and not from row 1,
    // which is in south.
    QTest::newRow("lag and lead") << "Feature Engineering/lag_and_lead.py" << R"({"column": "qty", "periods": 1, "group_column": "region"})" << "qty_lag1:2=3.0";
    // The price in row 1 is missing, so the window holds 2.25 alone, and a partly filled window
    // still gives a mean.
    QTest::newRow("rolling mean") << "Feature Engineering/rolling_mean.py" << R"({"column": "price", "window": 2})" << "price_mean2:2=2.25";
    // The doubled backslash is a JSON escape inside the raw string; the snippet gets a single one.
    QTest::newRow("extract regex") << "Feature Engineering/extract_with_regex.py" << R"({"column": "note", "pattern": "(\\d+) ?cm"})" << "note_extract:1=12";
    // In north, rows 0 and 7 tie at 1.5. Both take the better rank 2, not the average 2.5.
    QTest::newRow("rank in group") << "Analysis/rank_within_group.py" << R"({"group_column": "region", "value_column": "price"})" << "price_rank:0=2.0";
    // The quantities in north are 3, 7 and 3, with one missing, so row 0 holds 3 / 13 = 23.08
    // percent.
    QTest::newRow("percent of total") << "Analysis/percent_of_total.py" << R"({"column": "qty", "group_column": "region"})" << "qty_pct:0=23.08";
    // One row each for north, south and east; the row without a region belongs to no group.
    QTest::newRow("top n") << "Analysis/top_n_per_group.py" << R"({"group_column": "region", "value_column": "qty", "n": 1})" << "rows=3";
    // The end date counts as inside the range: the rows of 3 February, 4 March and 6 May stay, and
    // the row without a day goes.
    QTest::newRow("date range") << "Analysis/filter_by_date_range.py" << R"({"column": "day", "start": "2024-02-01", "end": "2024-05-06"})" << "rows=3";
    // Groups are sorted by name, so row 0 is east, whose only price is 3.5.
    QTest::newRow("summary") << "Analysis/summary_by_group.py" << R"({"group_columns": ["region"], "value_column": "price"})" << "mean:0=3.5";
}

void TestSnippets::system_snippets_match_pandas()
{
    QFETCH(QString, file);
    QFETCH(QString, params);
    QFETCH(QString, check);
    // The rows are built for the checks: the last repeats the first, price is missing in row 1,
    // qty in row 6, and region, day and note in row 3, while const never changes. Changing a value
    // or the order changes expected results in the data above.
    const QByteArray csv = "item,qty,price,region,day,note,const\n"
                           "pen,3,1.5,north,2024-01-02,\"  Big,  RED pen!\",1\n"
                           "ink,1,,south,2024-02-03,refill 12 cm,1\n"
                           "pad,7,2.25,north,2024-03-04,A4 pad,1\n"
                           "box,2,4.0,,,,1\n"
                           "map,5,3.5,east,2024-05-06,city map 30cm,1\n"
                           "cap,3,1.5,south,2024-06-07,Cap,1\n"
                           "pen,,0.5,north,2024-07-08,pen,1\n"
                           "pen,3,1.5,north,2024-01-02,\"  Big,  RED pen!\",1\n";
    QTemporaryDir dir;
    const QString csv_path = write(dir.filePath("in.csv"), csv);
    const QString path = kRoot + "/" + file;
    QProcess p;
    // Python gets the same snippet file, CSV and parameters as the step below, so a difference
    // comes from how the two sides run them.
    p.start("/usr/bin/python3", {VELMORA_TEST_SOURCE_DIR "/snippet_reference.py", path, csv_path, params});
    p.waitForFinished(velmora_test::wait_ms());
    // frame_text ends without a line break, so the one that closes the printed text is cut off
    // before comparing.
    const QByteArray ref = p.readAllStandardOutput().trimmed();
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());

    StepTableEntries entries;
    const QJsonObject o = QJsonDocument::fromJson(params.toUtf8()).object();
    // A QJsonObject goes through its keys in sorted order, not as written in the row, so
    // parameters have to be matched by name.
    for (auto it = o.begin(); it != o.end(); ++it)
        entries.append({it.key(), it.value().toVariant()});
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    DataFrame df = read_csv(csv_path);
    // The step carries the text of the file as well as its path, and carried code wins over the
    // file, as snippet_step_reads_its_path checks.
    const OPResult r = run_step(df, Step(StepType::RUN_SNIPPET, StepParams{{StepParam::SNIPPET_PATH, SnippetHelper::get_sharing_friendly_path(path)},
                                                                           {StepParam::CODE_BLOCK, encode_code_block(QString::fromUtf8(f.readAll()))},
                                                                           {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                                                           {StepParam::SNIPPET_PARAMS, make_step_table(entries)}}), {});
    QVERIFY2(r.success, qPrintable(r.msg.value_or("") + "\n" + r.details.value_or("")));
    // Compares the whole frame with pandas, dtypes and row labels included; the fixed check
    // follows only if this holds.
    QCOMPARE(QString::fromUtf8(frame_text(df)), QString::fromUtf8(ref));
    if (check.startsWith("rows=")) {
        QCOMPARE(df.num_rows(), check.mid(5).toLongLong());
    } else if (check.startsWith("cols=")) {
        QCOMPARE(df.columns().join(','), check.mid(5));
    } else {
        // For "price:3=3.7" this gives column price, row 3 and value 3.7. The value is all that
        // follows the first equals sign, so bins such as (0.994, 4.0] pass through unchanged.
        const QString col = check.section(':', 0, 0);
        const int row = check.section(':', 1).section('=', 0, 0).toInt();
        QCOMPARE(df.column(col).scalar(row).to_string(QStringLiteral("nan")), check.section('=', 1));
    }
}

QTEST_GUILESS_MAIN(TestSnippets)
#include "tst_snippets.moc"
