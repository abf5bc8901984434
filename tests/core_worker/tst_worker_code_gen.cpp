// Code generation on the real velmora-worker: the generated pandas and Dask code, the library's
// run() and the notebook, run by Debian's python3, give the frame the engine gives for the same
// steps; the engines and the scheduler that cannot run here are checked to compile and to carry
// the steps, the flow and the schedule; no generated file holds a secret.

#include "core/base/zip_archive.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/expr/expr_eval.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/json_io.h"
#include "core/data/io/xlsx.h"
#include "core/data/steps/predict_api.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"
#include "support/ascii_byte_utf16.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/s3rver_fixture.h"
#include "support/scripted_http_server.h"
#include "support/worker_fixture.h"
#include "worker/code_generator.h"
#include "worker/home_paths.h"
#include "worker/relational_source.h"
#include "support/test_waits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

using namespace velmoracore;
using velmoratest::DbServer;
using velmoratest::RecordedRequest;
using velmoratest::S3rverFixture;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;
using velmoratest::WorkerFixture;

namespace {

// An absolute path keeps the interpreter independent of PATH. initTestCase checks that it exists
// before a worker is started, and run_python starts its drivers with it. The notebook tests start
// their driver with it too, but the cells themselves run in the Jupyter kernel named python3 that
// the driver asks for.
const QString PYTHON = QStringLiteral("/usr/bin/python3");

// Turns a frame into {"columns", "rows"} with numbers as floats, for value-by-value checks.
const char *const DUMP_PY = R"PY(
import json
import numpy as np
import pandas as pd

def _cell(v):
    if v is None:
        return None
    try:
        if not isinstance(v, str) and pd.isna(v):
            return None
    except (TypeError, ValueError):
        pass
    if isinstance(v, bool) or type(v).__name__ == "bool_":
        return bool(v)
    if isinstance(v, (int, np.integer)) and abs(int(v)) > 2 ** 53:
        # Past what a double holds exactly: the digits.
        return str(int(v))
    if isinstance(v, (int, float)) or type(v).__module__ == "numpy":
        f = float(v)
        if f == 0 and str(f).startswith("-"):
            return "-0.0"  # a JSON reader may take -0.0 for 0: both sides write it as text
        # JSON has no infinities: both sides write them as text.
        return f if f not in (float("inf"), float("-inf")) else ("inf" if f > 0 else "-inf")
    return str(v)

def _type(t):
    # A column type as the engine names it: pandas' nullable types by their numpy names.
    if isinstance(t, pd.BooleanDtype):
        return "bool"
    if isinstance(t, pd.StringDtype):
        return "object"
    if isinstance(t, pd.api.extensions.ExtensionDtype) and getattr(t, "numpy_dtype", None) is not None \
            and not isinstance(t, pd.CategoricalDtype):
        return str(t.numpy_dtype)
    return str(t)

def dump(df, path):
    if hasattr(df, "compute"):
        df = df.compute()
    rows = [[_cell(v) for v in row] for row in df.itertuples(index=False, name=None)]
    with open(path, "w") as f:
        json.dump({"columns": [str(c) for c in df.columns], "types": [_type(t) for t in df.dtypes], "rows": rows}, f)
)PY";

// The C++ counterpart of dump() in DUMP_PY. The two must spell a cell alike, or frame_difference
// reports a difference that is not in the data, so a change to one needs the same change in the
// other. JSON numbers are doubles, hence the texts: an INT of 9007199254740993 becomes the text
// "9007199254740993", while 9007199254740992, which is 2^53, stays a number.
QJsonObject frame_json(const DataFrame &df)
{
    // The three arrays keep the frame's column order, and each entry of rows is itself an array in
    // that order. frame_difference reports cells by these positions, and the tests that look up a
    // single value index them the same way.
    QJsonArray cols, types, rows;
    for (int c = 0; c < df.num_cols(); ++c) {
        cols.append(df.col_name(c));
        types.append(df.column(c).dtype_name());
    }
    for (std::int64_t r = 0; r < df.num_rows(); ++r) {
        QJsonArray row;
        for (int c = 0; c < df.num_cols(); ++c) {
            // The order of the branches matters. A gap is taken out first, then minus zero, the
            // infinities and whole numbers beyond 2^53 in magnitude leave as text, before the
            // general number branch could lose a sign or round a digit. Dates, durations and
            // strings fall through to to_string(), which has to read as Python's str() of the same
            // cell for the frames to compare equal.
            const Scalar s = df.column(c).scalar(r);
            if (s.is_na())
                row.append(QJsonValue::Null);
            else if (s.kind() == Scalar::Kind::BOOL)
                row.append(s.as_bool());
            else if (s.kind() == Scalar::Kind::FLOAT && s.as_double() == 0 && std::signbit(s.as_double()))
                row.append(QStringLiteral("-0.0"));
            else if (std::isinf(s.as_double()) && s.kind() == Scalar::Kind::FLOAT)
                row.append(s.as_double() > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"));
            else if (s.kind() == Scalar::Kind::UINT && s.as_uint() > (std::uint64_t(1) << 53))
                row.append(QString::number(s.as_uint()));
            else if (s.kind() == Scalar::Kind::INT && (s.as_int() > (std::int64_t(1) << 53) || s.as_int() < -(std::int64_t(1) << 53)))
                row.append(QString::number(s.as_int()));
            else if (s.kind() == Scalar::Kind::INT || s.kind() == Scalar::Kind::UINT || s.kind() == Scalar::Kind::FLOAT)
                row.append(s.as_double());
            else
                row.append(s.to_string());
        }
        rows.append(row);
    }
    return {{QStringLiteral("columns"), cols}, {QStringLiteral("types"), types}, {QStringLiteral("rows"), rows}};
}

// Empty when equal, else the first difference; with types, the columns' types are compared too;
// with bits, each decimal to the bit (a sign of zero included), else to nine digits.
QString frame_difference(const QJsonObject &want, const QJsonObject &got, bool types = false, bool bits = false)
{
    // Column names are compared in every call, types just when asked for. The string_view makes
    // the test compare characters, where comparing two const char pointers would compare
    // addresses. Both entries are arrays, so the same columns in another order count as a
    // difference.
    for (const char *key : {"columns", "types"})
        if ((types || key == std::string_view("columns")) && want.value(key) != got.value(key))
            return QStringLiteral("%1 %2 against %3")
                .arg(QLatin1String(key),
                     QString::fromUtf8(QJsonDocument(want.value(key).toArray()).toJson(QJsonDocument::Compact)),
                     QString::fromUtf8(QJsonDocument(got.value(key).toArray()).toJson(QJsonDocument::Compact)));
    // The row counts are compared before any cell, so the loop below can index both arrays with
    // the same r. A dump that could not be read has no rows and no columns, and has already been
    // reported by the comparison of the column names.
    const QJsonArray a = want.value("rows").toArray(), b = got.value("rows").toArray();
    if (a.size() != b.size())
        return QStringLiteral("%1 rows against %2").arg(a.size()).arg(b.size());
    // The width is taken from the wanted row. The names were found equal above, so both sides have
    // that many columns. The first difference ends the search, which keeps the message short
    // enough to read in a test log.
    for (qsizetype r = 0; r < a.size(); ++r)
        for (qsizetype c = 0; c < a[r].toArray().size(); ++c) {
            // Both cells are copied into values of their own, because toArray() returns a
            // temporary array that is gone at the end of the statement.
            const QJsonValue x = a[r].toArray()[c], y = b[r].toArray()[c];
            const double dx = x.toDouble(), dy = y.toDouble();
            // Two numbers are equal within a relative 1e-9, but with an absolute floor for small
            // ones: a wanted 1000 may be off by 0.000001, a wanted 0.001 by 0.000000001. With
            // bits, memcmp asks for the same double. Anything else, a number beside a text
            // included, needs equal JSON values, so digits written as text for a wide whole number
            // do not match a rounded number.
            const bool same = x.isDouble() && y.isDouble()
                                  ? (bits ? std::memcmp(&dx, &dy, sizeof dx) == 0
                                          : std::fabs(dx - dy) <= 1e-9 * std::max(1.0, std::fabs(dx)))
                                  : x == y;
            // Numbers are printed with 17 significant digits, enough to tell any two different
            // doubles apart. Other kinds are wrapped in a one-element JSON array, so the text "1"
            // shows its quotes and cannot be mistaken for the number 1 in the message.
            if (!same)
                return QStringLiteral("row %1 column %2: %3 against %4")
                    .arg(r)
                    .arg(c)
                    .arg(x.isDouble() ? QString::number(dx, 'g', 17) : QString::fromUtf8(QJsonDocument(QJsonArray{x}).toJson(QJsonDocument::Compact)),
                     y.isDouble() ? QString::number(dy, 'g', 17) : QString::fromUtf8(QJsonDocument(QJsonArray{y}).toJson(QJsonDocument::Compact)));
        }
    return {};
}

// The text's UTF-16 code units with their mark, in either byte order.
QByteArray utf16_marked(const QString &text, bool big_endian)
{
    // U+FEFF in front becomes the byte-order mark: FF FE in little-endian order, FE FF in
    // big-endian order. Callers that need an unmarked file cut these two bytes off with mid(2).
    QByteArray out;
    const QString marked = QChar(0xFEFF) + text;
    for (const QChar c : marked) {
        // Each code unit is split into its two bytes, so U+00E9 gives 00 E9 in big-endian order
        // and E9 00 in little-endian order. A character past U+FFFF is two code units in the
        // QString. They are written one after the other in their own order, which is what UTF-16
        // asks for in both byte orders.
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out.append(big_endian ? hi : lo);
        out.append(big_endian ? lo : hi);
    }
    return out;
}

// Takes bytes, so that a test decides the encoding, the line ends and any NUL itself. An existing
// file is replaced. The folder must already exist, since QFile creates a file but no directories.
void write_text(const QString &path, const QByteArray &text)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
}

// What a Python run left behind. The code starts at -1 and also stays -1 for a process that
// crashed, so a check for 0 passes for a normal exit alone. The output holds standard output and
// standard error together, which is why a failing check can print it and show the traceback.
struct PyRun {
    int code = -1;
    QString output;
};

// Writes the dumper and the driver into dir and runs the driver there. Python puts the folder of
// the script at the front of sys.path, so the driver finds dumper.py beside it. The caller's
// arguments begin at sys.argv[1]. The two file names are fixed, so a second run in the same folder
// overwrites them and has to start after the first has ended.
PyRun run_python(const QString &script, const QStringList &args, const QString &dir, const QStringList &env = {})
{
    const QString path = QDir(dir).filePath(QStringLiteral("driver.py"));
    // The dumper is written anew for each run, as dir is usually a folder the worker has just
    // filled with generated code. notebook_difference relies on it as well: the cell it appends
    // executes dumper.py from this folder.
    write_text(QDir(dir).filePath(QStringLiteral("dumper.py")), DUMP_PY);
    // The import of dump goes in front of the script, so a driver can call dump() at once. It also
    // means a driver's text cannot begin with an import from __future__, which Python accepts at
    // the head of a module and nowhere else.
    write_text(path, "from dumper import dump\n" + script.toUtf8());
    QProcess p;
    // The run starts from the environment of the test process and adds the given entries, so PATH
    // and HOME stay as they are. Secrets are handed to generated code in this way, which lets a
    // test show that the code works without finding them in its files.
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Each entry is split at its first equals sign. "A=b=c" gives the name A and the value "b=c",
    // so a password or key that holds an equals sign arrives whole.
    for (const QString &kv : env)
        e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(dir);
    // Both streams are merged before the start, so tracebacks and warnings stand in the text that
    // the tests search and print on failure.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(PYTHON, QStringList{path} + args);
    p.waitForFinished(velmora_test::wait_ms());
    // A crashed interpreter is reported as -1, because its exit code says nothing. The output is
    // decoded as UTF-8, which fits the non-ASCII names and texts several tests print.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// A file that cannot be read, or that holds no JSON object, gives an empty object.
// frame_difference then reports its column names as different, so a driver that wrote nothing
// cannot pass for one that wrote an equal frame.
QJsonObject read_json_object(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Decodes the file as UTF-8. A file that does not exist reads as an empty text, so a check that
// something is contained fails on it, while a check that something is absent should go with a
// check that the file is there.
QString read_text(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// A short form that keeps the step lists below readable as tables. The parameters are taken by
// value and moved, so the nested initializer lists are built once and handed on.
Step step(StepType t, StepParams p)
{
    return Step(t, std::move(p));
}

// Every kind the code must reproduce, in an order where each one's result reaches the end: the
// sort decides the groups' first rows, the filled price reaches a kept row's total, the text ids
// come back as text.
StepList fixture_steps(const QString &regions_path)
{
    const QStringList none;
    // The twelve entries are counted elsewhere: notebook_validates_and_runs expects 12 step cells,
    // and other_engines_compile_and_carry_steps looks for step_1 to step_12. The eleven columns at
    // the end, ten from the SQL and share from the code, are counted by
    // model_section_for_a_finished_build. On the orders file the filter keeps ids 1 and 3 for
    // north, 4 and 7 for east and 8 for south, hence three groups.
    return {
        step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"region", "qty"}},
                              {StepParam::ASCENDING_LIST, QVariantList{true, false}}}),
        step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"},
                                        {StepParam::COLUMN_LIST, QStringList{"price"}}}),
        step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION,
                                     "(col[qty] > 1 and col[product] != 'plum') or col[region] == ['east']"}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "total"},
                                     {StepParam::FORMULA_EXPRESSION, "col[qty] * col[price] + 1"}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"},
                                     {StepParam::FORMULA_EXPRESSION, "UDF_twice(col[qty])"},
                                     {StepParam::UDF_DEF_CODE_LIST, QStringList{"def udf_twice(x):\n    return x * 2\n"}}}),
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "id"}, {StepParam::COLUMN_TYPE, "Text"}}),
        step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "product"}, {StepParam::COLUMN_PREFIX, "p"}}),
        step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "code"}, {StepParam::SPLIT_USING, "-"}}),
        step(StepType::GROUP_BY,
             {{StepParam::COLUMN_LIST, QStringList{"region"}},
              {StepParam::GROUP_BY_AGG_DICT,
               make_step_table({{"total", "sum"},
                                {"qty", QStringList{"mean", "max"}},
                                {"p_apple", "sum"},
                                {"code_1", "first"},
                                {"code_2", "first"},
                                {"twice", "sum"},
                                {"id", "first"}})}}),
        step(StepType::JOIN, {{StepParam::CONN_CONF, LocalFileConnConf(regions_path).to_dict()},
                              {StepParam::LEFT_KEY_COLUMN_NAME, "region"},
                              {StepParam::RIGHT_KEY_COLUMN_NAME, "region"},
                              {StepParam::JOIN_TECHNIQUE, "left"}}),
        step(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, encode_code_block("SELECT region, manager, total, qty_mean, "
                                                                           "qty_max, p_apple, code_1, code_2, twice, id "
                                                                           "FROM df ORDER BY total DESC")},
                                 {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
        step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block("def add_share(df):\n"
                                                                            "    df['share'] = df['total'] / df['total'].sum()\n"
                                                                            "    return df\n")},
                                  {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
    };
}

// The kinds the first list leaves out, on the same data: renames, a custom fill, changed values,
// category codes, an inner join on differently named keys with an overlapping column and the
// summary column, deleted columns, rows with a missing value deleted.
StepList other_steps(const QString &areas_path)
{
    // The steps lean on one another. Renaming price to cost and code to ref gives later steps
    // their column names, and turning south into sud lets those rows match the areas file. The
    // inner join leaves three north and three sud rows. Orders 3 and 6 have no price, so without
    // the fill of 0.25 the final delete would leave four rows instead of six.
    return {
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "day"}, {StepParam::COLUMN_TYPE, "Date Time"}}),
        step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, make_step_table({{"price", "cost"}, {"code", "ref"}})}}),
        step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "region"}, {StepParam::OLD_VALUE, "south"},
                                       {StepParam::NEW_VALUE, "sud"}}),
        step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "product"}, {StepParam::COLUMN_SUFFIX, "_code"}}),
        step(StepType::JOIN, {{StepParam::CONN_CONF, LocalFileConnConf(areas_path).to_dict()},
                              {StepParam::LEFT_KEY_COLUMN_NAME, "region"},
                              {StepParam::RIGHT_KEY_COLUMN_NAME, "area"},
                              {StepParam::JOIN_TECHNIQUE, "inner"},
                              {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "_r"},
                              {StepParam::JOIN_SUMMARY_COLUMN, true}}),
        step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"ref", "id"}}}),
        step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "custom"},
                                        {StepParam::COLUMN_LIST, QStringList{"cost"}},
                                        {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "0.25"}}),
        step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "delete"}}),
    };
}

// Weekly sums of a date column.
StepList time_steps()
{
    // The day column must be a date before it can be sampled. With the orders file the weeks
    // ending on 7, 14 and 28 January hold quantities of 8, 7 and 15. The week ending on 21 January
    // has no order, yet it counts among the four rows that initTestCase expects.
    return {
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "day"}, {StepParam::COLUMN_TYPE, "Date Time"}}),
        step(StepType::TIME_SAMPLE, {{StepParam::TIME_SAMPLE_DATE_COL, "day"}, {StepParam::TIME_SAMPLE_SUMMARY_COL, "qty"},
                                     {StepParam::TIME_SAMPLE_AGG_METHOD, "sum"}, {StepParam::TIME_SAMPLE_FREQUENCY, "W"}}),
    };
}

// One formula per use of a catalogue function, on columns with gaps: decimals (n), whole
// numbers (i), texts (t, s2, v), dates (d, and ds as text), truth values (b, and bg with gaps).
const char *const FUNCTIONS_CSV = "n,i,t,ds,d,b,s2,v\n"
                                  "1.5,3,alpha,2024-01-15 10:30:00,2024-01-15 10:30:00,True,a-b-c,12\n"
                                  ",-2,\"  Beta \",2023-12-31 23:59:59,2023-12-31 23:59:59,False,x, 3.5\n"
                                  "-2.25,0,,2024-02-29 00:00:00,2024-02-29 00:00:00,True,y-z,x\n"
                                  "4.0,7,gamma 2nd,,,False,,\n"
                                  "0.5,12,été,2024-07-04 08:05:03,2024-07-04 08:05:03,True,p-q-r,-7e1\n";

// The position in this list names the column a formula makes: entry 12 becomes f12, and the test
// turns that name back into the formula when a value differs. functions_give_the_engine_values
// fails when the evaluator knows a function that no entry here calls. NOW and TODAY are wrapped in
// YEAR because the engine and the generated code run at different moments.
const QStringList FUNCTION_FORMULAS = {
    "ABS(col[n])", "ABS(col[i])", "ROUND(col[n], 1)", "ROUND(col[i], -1)", "ROUND(col[n])", "FLOOR(col[n])",
    "CEIL(col[n])", "TRUNC(col[n])", "INT(col[n])", "POWER(col[i], 2)", "POWER(col[n], 0.5)", "SQRT(col[n])",
    "LOG(col[n])", "LOG(col[i], 2)", "LN(col[n])", "LOG10(col[i])", "EXP(col[n])", "MOD(col[i], 5)",
    "MOD(col[n], -1.5)", "SIGN(col[n])", "PI() * col[i]", "SIN(col[n])", "COS(col[i])", "TAN(col[n])",
    "DEGREES(col[n])", "RADIANS(col[i])",
    "SUM(col[n])", "SUM(col[i])", "SUM(col[n], col[i])", "AVG(col[n])", "AVG(col[b])", "MIN(col[i])", "MAX(col[n])",
    "MAX(col[i], col[n])", "COUNT(col[t])", "COUNT(col[n], col[t], col[v])", "MEDIAN(col[n])", "STD(col[n])",
    "VAR(col[i])", "PERCENTILE(col[n], 0.25)", "PERCENTILE(col[i], 0.9)", "ZSCORE(col[n])", "ZSCORE(col[i])",
    "CUMSUM(col[n])", "CUMSUM(col[i])",
    "CONCAT(col[t], '|', col[i], '|', col[n], '|', col[b], '|', col[d])", "LEFT(col[t], 3)", "RIGHT(col[t])",
    "RIGHT(col[t], 4)", "MID(col[t], 2, 3)", "LEN(col[t])", "LEN(col[n])", "UPPER(col[t])", "LOWER(col[t])",
    "PROPER(col[t])", "TRIM(col[t])", "LTRIM(col[t])", "RTRIM(col[t])", "SUBSTITUTE(col[t], 'a', 'A')",
    "REPLACE(col[t], 2, 2, '__')", "FIND(col[t], 'a')", "REPT(col[t], 2)", "SPLIT_PART(col[s2], '-', 2)",
    "TEXT(col[n])", "TEXT(col[i])", "TEXT(col[d], 'yyyy-MM-dd HH:mm')", "VALUE(col[v])", "VALUE(col[i])",
    "STARTSWITH(col[t], 'g')", "ENDSWITH(col[t], 'a')", "CONTAINS(col[t], 'et')",
    "DATE(2024, col[i] + 2, 1)", "DATETIME(col[ds])", "YEAR(col[d])", "MONTH(col[d])", "DAY(col[d])", "HOUR(col[d])",
    "MINUTE(col[d])", "SECOND(col[ds])", "WEEKDAY(col[d])", "WEEKNUM(col[d])", "QUARTER(col[d])", "DAYOFYEAR(col[d])",
    "DATEDIFF(col[d], '2024-03-01', 'hours')", "DATEDIFF(col[ds], col[d])", "DATEADD(col[d], col[i], 'months')",
    "DATEADD(col[d], 3)", "YEAR(NOW())", "YEAR(TODAY())",
    "IF(col[b], col[i], col[t])", "IF(col[bg], 'yes', 'no')", "IF(ISBLANK(col[n]), 0, col[n])", "AND(col[bg], col[b])",
    "OR(col[bg], col[b])", "XOR(col[bg], col[b])", "NOT(col[bg])", "ISBLANK(col[t])", "ISNUMBER(col[n])",
    "ISNUMBER(col[t])", "ISTEXT(col[t])", "COALESCE(col[n], col[i])", "IFBLANK(col[t], 'none')",
    "BETWEEN(col[n], -2, 2)", "BETWEEN(col[d], '2024-01-01', '2024-12-31')", "BETWEEN(col[t], 'a', 'h')",
    "ISIN(col[i], 3, 7, 'x')",
};

StepList function_steps()
{
    // Two columns are prepared before the formulas. d becomes a real date, while ds keeps the same
    // moments as text. bg takes the truth value of b wherever n has a value and is blank in the
    // second row, where n has a gap, which gives the logical functions a truth column with a gap.
    StepList out{
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "d"}, {StepParam::COLUMN_TYPE, "Date Time"}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "bg"},
                                     {StepParam::FORMULA_EXPRESSION, "IF(ISBLANK(col[n]), BLANK, col[b])"}}),
    };
    // Each formula gets a column of its own, so one differing function does not disturb the others
    // and the difference can be traced to it by name.
    for (qsizetype k = 0; k < FUNCTION_FORMULAS.size(); ++k)
        out << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("f%1").arg(k)},
                                            {StepParam::FORMULA_EXPRESSION, FUNCTION_FORMULAS[k]}});
    // A filter that reads a whole column, after which the running sums differ from the first ones.
    out << step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "ISBLANK(col[n]) or ISBLANK(col[t]) or col[i] > MEDIAN(col[i])"}})
        << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "after"}, {StepParam::FORMULA_EXPRESSION, "CUMSUM(col[i])"}})
        // A text method on a function's text result (Dask types it before any row is read).
        << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "up"}, {StepParam::FORMULA_EXPRESSION, "UPPER(col[t])"}})
        << step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "not col[up].startswith('E')"}});
    // Traced on the fixture: i is 3, -2, 0, 7, 12 and its median is 3, so the first filter drops
    // the first row alone. The second row stays because n is blank, the third because t is blank.
    // The new running sum is therefore -2, -2, 5, 17, where the first CUMSUM gave 3, 1, 1, 8, 20.
    return out;
}

// Texts with characters past U+FFFF, a combining mark, a letter that upper-cases to two and a
// gap (e: the same with the gap as an empty text); whole numbers of each kind the reader makes:
// signed, unsigned past the signed 64 bits, with a gap; truth values and decimals as before.
const char *const TEXTS_CSV = "t,i,u,ig,b,f\n"
                              "\xF0\x9F\x98\x80,5,5,1,True,5.0\n"
                              "e\xCC\x81\xF0\x9F\x98\x80x,-3,18446744073709551615,,False,2.5\n"
                              ",0,9223372036854775808,7,True,\n"
                              "Gr\xC3\xB6\xC3\x9F" "e,9007199254740993,0,-2,False,-1.0\n"
                              "\xF0\x90\x90\xA8\xF0\x90\x90\xA8 ab,-9223372036854775808,12,3,True,0.30000000000000004\n";

// The tests look a column up by the exact text of its formula, so an entry that is edited here
// must be edited there too. Some literals are split, as in "\x9F" followed by "a 2b": a
// hexadecimal escape in C++ takes in as many hex digits as follow it, so an a, b or c right after
// it would become part of the escape.
const QStringList TEXT_FORMULAS = {
    "LEN(col[t])", "LEN(col[e])", "LEFT(col[t])", "LEFT(col[t], 2)", "LEFT(col[e], 1)", "RIGHT(col[t], 2)",
    "RIGHT(col[e])", "MID(col[t], 2, 2)", "MID(col[t], 4, 9)", "MID(col[e], 1, 1)", "FIND(col[t], '\xF0\x9F\x98\x80')",
    "FIND(col[t], 'x')", "FIND(col[e], '')", "FIND(col[t], '\xCC\x81')", "SUBSTITUTE(col[t], '\xF0\x9F\x98\x80', '-')",
    "REPLACE(col[t], 2, 1, '_')", "REPLACE(col[e], 1, 1, '_')", "REPT(col[t], 2)", "UPPER(col[t])", "LOWER(col[t])",
    "PROPER(col[t])", "PROPER('\xC3\x9F" "a 2b \xC2\xB2" "c')", "TRIM(CONCAT(' ', col[t], ' '))", "LTRIM(CONCAT(' ', col[e]))",
    "RTRIM(CONCAT(col[t], ' '))", "SPLIT_PART(col[t], '\xF0\x9F\x98\x80', 2)", "TEXT(col[t])",
    "STARTSWITH(col[t], '\xF0\x9F\x98\x80')", "ENDSWITH(col[t], 'b')", "CONTAINS(col[t], '\xCC\x81')",
    "CONCAT(col[i], '|')", "CONCAT(col[u], '|')", "CONCAT(col[ig], '|')", "CONCAT(col[b], '|')", "CONCAT(col[f], '|')",
    "CONCAT(col[u], col[i], col[t])", "TEXT(col[u])", "LEN(col[u])", "LEFT(col[u], 3)", "RIGHT(col[u], 2)",
    "CONCAT(18446744073709551615, '|')", "LEFT('abc', col[u])", "CONCAT(col[i] + 1, '|')",
    // A word's last capital sigma lowers to a final sigma; only white space is trimmed, not the
    // separators U+001C to U+001F; a function's whole numbers with a gap stay whole numbers.
    "LOWER('\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3. \xCE\xA3')", "LOWER(CONCAT(col[t], '\xCE\xA3'))",
    "PROPER(CONCAT('\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 ', col[t], '\xCE\xA3'))",
    "TRIM(CONCAT('\x1F\xC2\xA0 ', col[t], '\xE2\x80\x83\x1C'))", "LTRIM(CONCAT('\xE3\x80\x80\x1E', col[e]))",
    "RTRIM(CONCAT(col[t], '\x1D\xE2\x80\xA8 '))", "TRIM(CONCAT('\t\xE2\x80\x8A', col[e], '\xC2\x85'))", "VALUE(CONCAT('\x1F', col[i]))",
    "TEXT(LEN(col[t]))", "CONCAT(LEN(col[e]), '|')", "TEXT(LEN(col[t]) + 1)", "TEXT(2 * LEN(col[t]))", "TEXT(-LEN(col[t]))", "TEXT(LEN(col[t]) % 2)",
    "TEXT(7 % LEN(col[t]))",
    "SUM(LEN(col[t]))", "MAX(LEN(col[t]))", "TEXT(LEN(col[t]) / 2)",
};

// Functions that give one of their values: the digits in a text, a decimal past the signed 64
// bits. (Whether a row's value is a text or a number here depends on other rows, which Dask's
// partitions do not see: they are run whole.)
const QStringList VALUE_FORMULAS = {
    "IF(col[b], col[u], 'no')", "IF(col[b], col[u], col[i])", "IF(col[b], 1, col[u])", "COALESCE(col[ig], col[u])",
    "COALESCE(col[u], 'x')", "IFBLANK(col[ig], col[u])", "CONCAT(IF(col[b], col[u], 0), '|')",
};

// Numeric functions of unsigned values past the signed 64 bits: exact and typed as pandas keeps
// them (SUM as numpy sums them, unsigned, where pandas' Series.sum reads its bits as int64),
// decimals where pandas promotes.
const QStringList WHOLE_FORMULAS = {
    "MOD(col[u], 7)", "ABS(col[u])", "SIGN(col[u])", "ROUND(col[u])", "ROUND(col[u], 1)", "SUM(col[u])", "MAX(col[u])",
    "MIN(col[u])", "CUMSUM(col[u])", "MOD(col[u], col[i])", "MOD(col[u], -7)", "POWER(col[u], 2)", "ABS(18446744073709551615)",
    "SIGN(18446744073709551615)", "MOD(18446744073709551615, 7)", "MOD(18446744073709551615, -7)", "POWER(18446744073709551615, 3)",
    "ABS(MIN(col[u]))",
    // To tens and beyond: decimals once a value is past int64, as the engine reads them there.
    "ROUND(col[u], -1)", "ROUND(18446744073709551615, -1)", "ROUND(col[u], -20)",
    // Several values picked or combined: numpy's common type, unsigned beside unsigned values,
    // truth values and literals that are not negative, decimals beside signed ones.
    "MAX(col[u], 7)", "MIN(col[u], col[u] - 1, True)", "SUM(col[u], col[u])", "SUM(col[u], 1)", "MAX(col[u], col[i])",
    "MIN(col[u], -1)", "SUM(col[u], col[f])", "MAX(18446744073709551615, 5)", "IF(col[b], col[u], 0)", "IF(col[b], col[u])",
    "IF(col[b], col[u], -1)", "IF(True, 18446744073709551615, 1)", "COALESCE(col[u], col[i])", "IFBLANK(col[ig], col[u])",
    "VALUE(col[u])", "MAX(col[i], col[i] - 1)", "MIN(col[i], 7, col[i])",
    // Compared exactly, past 2^53 too.
    "BETWEEN(col[u], 18446744073709551614, 18446744073709551614)", "ISIN(col[u], 18446744073709551614, -1)",
    "BETWEEN(col[i], 9007199254740992, 9007199254740992)", "ISIN(col[i], 9007199254740992)",
    // Texts of whole numbers read as to_numeric reads them: unsigned when one is past int64 and
    // none is negative, decimals beside a negative one, with a gap, or past 2^64.
    "VALUE(CONCAT(col[u]))", "VALUE(CONCAT(col[u])) + 1", "MOD(VALUE(CONCAT(col[u])), 7)", "VALUE('18446744073709551615')",
    "VALUE(CONCAT(col[i]))", "VALUE(IF(col[b], CONCAT(col[u]), '-1'))", "VALUE(IF(col[b], CONCAT(col[u]), BLANK))",
    "VALUE(CONCAT(col[u], '0'))", "VALUE(IF(col[b], ' -0', '1.5'))",
};

// Values past what their type holds: whole numbers ROUND and ABS make past int64 or uint64
// (decimals, told, where pandas gives the type's edge), roundings past 9.2e18 within int64 and
// uint64 (pandas' own), texts past a double's range (as Python's float() reads them, told).
const char *const EDGES_CSV = "i,t\n"
                              "9210000000000000001,1e400\n"
                              "9223372036854775807,-1e400\n"
                              "-9223372036854775808,1e-400\n"
                              "5,x\n";

// The position gives the column name, r0 onwards. The expected warnings in
// values_past_their_type_told_by_the_code name r0, r6, r7, r9 and r10 directly, so a formula
// inserted before the end shifts the names those messages must carry.
const QStringList EDGE_FORMULAS = {
    "ROUND(col[i], -1)", "ROUND(col[i], -7)", "ROUND(col[i], -13)", "ROUND(col[i], -17)", "ROUND(col[w], -1)",
    "ROUND(col[v], -1)", "ABS(col[i])", "VALUE(col[t])", "FLOOR(col[i] * 0.999)",
    "DATEADD(DATE(2024, 1, 1), IF(col[i] > 5, 100000, 1))", "DATE(IF(col[i] > 5, 2300, 2024), 2, 29)",
};

// The literal 18446744073709551615 makes the intermediate column unsigned. Multiplying by 0 clears
// its value and the sum then leaves 9210000000000000001 in each row of w, still unsigned. v takes
// its type from w in the same way. At the end tt swaps the text x, in the row where i is 5, for
// 2.5, so the change to Decimal meets texts of numbers alone.
StepList edge_steps()
{
    // w and v: unsigned columns all below 2^63, as numpy keeps a sum of unsigned values.
    StepList out{step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "w"},
                                              {StepParam::FORMULA_EXPRESSION, "IF(col[i] > 0, 18446744073709551615, 0) * 0 + 9210000000000000001"}}),
                 step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "v"},
                                              {StepParam::FORMULA_EXPRESSION, "IF(col[i] > 5, col[w] * 0 + 9223372036854775807, col[w] * 0 + 12)"}})};
    // The formulas come after w and v have been made, as two of them read these columns.
    for (qsizetype k = 0; k < EDGE_FORMULAS.size(); ++k)
        out << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("r%1").arg(k)},
                                            {StepParam::FORMULA_EXPRESSION, EDGE_FORMULAS[k]}});
    // The same texts converted to decimals.
    out << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "tt"}, {StepParam::FORMULA_EXPRESSION, "IF(col[i] == 5, '2.5', col[t])"}})
        << step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "tt"}, {StepParam::COLUMN_TYPE, "Decimal"}});
    return out;
}

// Shared by three worksheets over the same texts file, which differ in their formulas alone. The
// first step makes e, the text column with its gap turned into an empty text, and the formulas
// that read e depend on it coming first. The formulas then become x0, x1 and so on.
StepList text_steps(const QStringList &formulas)
{
    StepList out{step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "e"}, {StepParam::FORMULA_EXPRESSION, "CONCAT(col[t])"}})};
    for (qsizetype k = 0; k < formulas.size(); ++k)
        out << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("x%1").arg(k)},
                                            {StepParam::FORMULA_EXPRESSION, formulas[k]}});
    return out;
}

// Gaps in every column, some inside a run of values and some at its ends.
const char *const FILLS_CSV = "a,b,c,d,t,e\n"
                              "1.0,10,,3,x,p\n"
                              ",12,5,,,\n"
                              "3.5,,7,8,y,q\n"
                              "4.0,15,,,z,\n"
                              ",17,2,1,,r\n"
                              "6.5,,9,,w,\n"
                              "7.0,20,,6,,s\n"
                              ",22,4,,v,\n"
                              "9.5,25,1,2,u,t\n"
                              ",,,,,\n";

// Every way of filling gaps, each on columns of its own (the largest text too); the last
// row's gap the interpolation leaves is then deleted.
StepList fill_steps()
{
    // The custom value is put into the parameters only when one was given: a default-constructed
    // QVariant is not valid. The other techniques thus produce a step without that key, rather
    // than one with an empty value.
    const auto fill = [](const char *technique, const QStringList &columns, const QVariant &custom = {}) {
        StepParams p{{StepParam::HANDLE_MISSING_TECHNIQUE, QString::fromLatin1(technique)}, {StepParam::COLUMN_LIST, columns}};
        if (custom.isValid())
            p.insert(StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom);
        return step(StepType::HANDLE_MISSING, p);
    };
    // The delete has to come last. Just one of the ten fixture rows has a value in each column, so
    // deleting first would leave a single row and nothing to fill. After the fills the last row
    // alone still has a gap, in a, and nine rows remain, as initTestCase checks.
    return {fill("polynomial", {"a"}), fill("average", {"b"}), fill("minimum", {"c"}), fill("maximum", {"d", "t"}),
            fill("custom", {"e"}, "none"), fill("delete", {})};
}

// Column names that look like format placeholders or close a literal.
const QStringList HOSTILE_NAMES = {"%1", "x%2y", "{0}", "q\"uote", "back\\slash", "it's", "%3%1"};

StepList hostile_steps()
{
    // A name such as %1 would be replaced by a later argument if code were put together with
    // chained QString::arg calls, {0} by a format call, and a quote or backslash would end or bend
    // a Python literal. On the data, the filter drops the row marked drop, and the first halves of
    // a-b, a-e and c-f form the two groups the test expects.
    return {
        step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "%1"}, {StepParam::SPLIT_USING, "-"}}),
        step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"x%2y"}}, {StepParam::ASCENDING_LIST, QVariantList{false}}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "%2"}, {StepParam::FORMULA_EXPRESSION, "col[x%2y] * 2"}}),
        step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[%3%1] != 'drop'"}}),
        step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "q\"uote"}, {StepParam::OLD_VALUE, "a"},
                                       {StepParam::NEW_VALUE, "%1"}}),
        step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "back\\slash"}, {StepParam::COLUMN_SUFFIX, "%1"}}),
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "x%2y"}, {StepParam::COLUMN_TYPE, "Decimal"}}),
        step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "custom"},
                                        {StepParam::COLUMN_LIST, QStringList{"{0}"}},
                                        {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "%1"}}),
        step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "it's"}, {StepParam::COLUMN_PREFIX, "%2"}}),
        step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, make_step_table({{"{0}", "%1%2"}})}}),
        step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"%3%1"}}}),
        step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"%1_1"}},
                                  {StepParam::GROUP_BY_AGG_DICT, make_step_table({{"%2", "sum"}, {"%1%2", "first"}})}}),
    };
}

// Twenty rows whose first ten alone type column k otherwise: whole numbers, decimals, truth
// values and dates with a gap in row 13, and texts that begin as numbers.
// A workbook of one sheet whose cells are written as given (the <row> elements), as other
// tools write them: a number cell's text as it is, "2.0" or 20 digits.
QByteArray hand_workbook(const QString &rows_xml)
{
    // The folder is removed when this function returns, so the finished workbook is read into
    // memory and its bytes are what the caller gets. The tests later write these bytes into the
    // worker's home.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("hand.xlsx"));
    ZipWriter zw(file);
    zw.open();
    // Each part begins with this XML declaration. The two namespace texts are shared as well,
    // because a reader recognises a workbook, a sheet and their relationships by these exact
    // names.
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const QByteArray main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const QByteArray rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // The content types name the parts by their path inside the archive. The paths in the two
    // overrides must match the names given to the later add calls, or a reader does not recognise
    // those parts as a workbook and a worksheet.
    zw.add(QStringLiteral("[Content_Types].xml"),
           head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                  "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                  "<Override PartName=\"/xl/workbook.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                  "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>");
    // The package's own relationship is where a reader starts: it leads from the archive's root to
    // xl/workbook.xml.
    zw.add(QStringLiteral("_rels/.rels"),
           head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    // The sheet is tied to its file by the id rId1. That id is looked up in the workbook's
    // relationship part, whose target is relative to the xl folder, so worksheets/sheet1.xml there
    // means xl/worksheets/sheet1.xml in the archive.
    zw.add(QStringLiteral("xl/workbook.xml"), head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                                  "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    zw.add(QStringLiteral("xl/_rels/workbook.xml.rels"),
           head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
    // The rows go in as they are. The caller must therefore supply escaped XML with cell
    // references, and texts as inline strings, because this book has no part for shared strings.
    zw.add(QStringLiteral("xl/worksheets/sheet1.xml"),
           head + "<worksheet xmlns=\"" + main + "\"><sheetData>" + rows_xml.toUtf8() + "</sheetData></worksheet>");
    // The archive is completed before it is opened for reading.
    zw.commit();
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Gives the same twenty ids with a column k of the asked kind. The numeric text kind runs 1 to 14
// and then n15 to n20. The other four have an empty k in row 13: whole numbers 3, 6, 9 and so on,
// decimals that show a fraction from 15.25 on, truth values that are False at each third row, and
// days in February 2024.
QByteArray late_csv(const QString &kind)
{
    QByteArray out = "id,k\n";
    for (int r = 1; r <= 20; ++r) {
        // The numeric text is decided before the gap, so that kind has a text in row 13 and no gap
        // at all. A kind that is none of the named ones gives dates, which is how the date rows of
        // the test get theirs.
        QByteArray k;
        if (kind == QLatin1String("numeric text"))
            k = r < 15 ? QByteArray::number(r) : "n" + QByteArray::number(r);
        else if (r == 13)
            k = "";
        else if (kind == QLatin1String("whole"))
            k = QByteArray::number(r * 3);
        else if (kind == QLatin1String("decimal"))
            k = r < 15 ? QByteArray::number(r) : QByteArray::number(r + 0.25);
        else if (kind == QLatin1String("truth"))
            k = r % 3 ? "True" : "False";
        else
            k = "2024-02-" + QByteArray::number(r).rightJustified(2, '0');
        out += QByteArray::number(r) + ',' + k + '\n';
    }
    return out;
}

const char *const HOUSES_HEADER = "size,rooms,area,price\n";

// The price follows size, rooms and area in a straight line, with a small wobble from k % 7, so a
// linear model has something to learn. For k = 1 the size is 77, the rooms 2, the area south and
// the price 77000 + 10000 + 20000 + 333 = 107333.0. Nothing is random, so repeated runs train on
// the same rows.
QByteArray houses_csv()
{
    QByteArray out = HOUSES_HEADER;
    const char *areas[] = {"north", "south", "east"};
    for (int k = 0; k < 40; ++k) {
        const int size = 40 + (k * 37) % 120, rooms = 1 + k % 5;
        const double price = 1000.0 * size + 5000.0 * rooms + (k % 3) * 20000.0 + (k % 7) * 333.0;
        out += QByteArray::number(size) + ',' + QByteArray::number(rooms) + ',' + areas[k % 3] + ',' +
               QByteArray::number(price, 'f', 1) + '\n';
    }
    return out;
}

} // namespace

// Each comparison takes the same road. engine_sheet loads a source on the worker, runs the steps
// there and keeps the frame; generate asks for the code of that worksheet; library_difference or
// notebook_difference runs the code with Python and compares the two frames. Qt Test calls the
// slots in the order they are declared, initTestCase first, and several tests use worksheets left
// by earlier ones, so the order of the slots is part of the design.
class TstWorkerCodeGen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot once before the others and skips the tests when it fails, so the
    // tests may take the worker, the input files and the ten standing worksheets as given.
    void initTestCase();
    // A slot whose name ends in _data supplies the rows for the test slot of the same name. The
    // test is then called once per row and fetches the columns by name and type, so a renamed
    // column has to be renamed in both places.
    void library_gives_the_engine_frame_data();
    void library_gives_the_engine_frame();
    void notebook_validates_and_runs();
    void other_engines_compile_and_carry_steps_data();
    void other_engines_compile_and_carry_steps();
    void credentials_only_in_their_own_file();
    void names_stay_names();
    void model_section_for_a_finished_build();
    void refused_requests_data();
    void refused_requests();
    void functions_give_the_engine_values_data();
    void functions_give_the_engine_values();
    void text_functions_give_the_engine_values_data();
    void text_functions_give_the_engine_values();
    void values_past_their_type_told_by_the_code_data();
    void values_past_their_type_told_by_the_code();
    void sources_read_with_outside_secrets_data();
    void sources_read_with_outside_secrets();
    void prediction_applies_the_copied_model();
    void model_service_asked_as_the_engine_asks();
    void placeholder_names_compile_and_run();
    void main_says_what_it_writes_data();
    void main_says_what_it_writes();
    void table_export_keeps_times_and_every_character_data();
    void table_export_keeps_times_and_every_character();
    void generated_writes_tell_what_they_lose_data();
    void generated_writes_tell_what_they_lose();
    void unwritable_steps_refuse_the_export_data();
    void unwritable_steps_refuse_the_export();
    void texts_enter_docstrings_escaped_data();
    void texts_enter_docstrings_escaped();
    void code_that_does_not_compile_names_file_and_line();
    void dask_partitions_give_the_engine_frame_data();
    void dask_partitions_give_the_engine_frame();
    void dask_reads_late_types_as_the_engine_data();
    void dask_reads_late_types_as_the_engine();
    void moved_gaps_read_as_the_engine_data();
    void moved_gaps_read_as_the_engine();
    void files_read_with_the_engine_choices_data();
    void files_read_with_the_engine_choices();
    void utf16_of_ascii_bytes_read_by_the_generated_code_data();
    void utf16_of_ascii_bytes_read_by_the_generated_code();
    void zero_row_sources_keep_their_columns_data();
    void zero_row_sources_keep_their_columns();
    void excel_export_keeps_every_text_data();
    void excel_export_keeps_every_text();
    void future_import_exported_and_run_data();
    void future_import_exported_and_run();
    void exported_cells_written_as_the_application_writes_them_data();
    void exported_cells_written_as_the_application_writes_them();
    void zoned_times_exported_as_the_application_writes_them_data();
    void zoned_times_exported_as_the_application_writes_them();
    void code_types_the_file_it_reads_data();
    void code_types_the_file_it_reads();
    void one_column_file_read_on_every_road_data();
    void one_column_file_read_on_every_road();
    void s3_objects_read_with_the_engine_choices_data();
    void s3_objects_read_with_the_engine_choices();
    void dask_code_memory_does_not_grow_with_the_file();
    void dask_blocks_end_at_a_record_end_data();
    void dask_blocks_end_at_a_record_end();
    void dask_export_does_not_gather_the_frame_data();
    void dask_export_does_not_gather_the_frame();
    void whole_numbers_past_int64_keep_their_kind_data();
    void whole_numbers_past_int64_keep_their_kind();
    void fill_with_the_average_keeps_float32();
    void wide_whole_numbers_keep_their_values_data();
    void wide_whole_numbers_keep_their_values();
    void float32_summaries_stay_float32_data();
    void float32_summaries_stay_float32();
    void narrow_numbers_in_formulas_as_the_engine_data();
    void narrow_numbers_in_formulas_as_the_engine();
    void decimals_past_int64_are_refused_as_integers();
    void texts_to_numbers_as_the_engine_data();
    void texts_to_numbers_as_the_engine();
    void unknown_sql_instruction_is_told_data();
    void unknown_sql_instruction_is_told();

private:
    // Declared before the worksheets on purpose: members are destroyed in the reverse order of
    // their declaration, so the managers that talk to the worker go while the worker still exists.
    // It also owns the home folder in which the input files are written and the generated code
    // appears.
    WorkerFixture m_worker;
    // One worksheet on the worker per step list, and the frame the engine gave it.
    struct Sheet {
        // Owned here, and the one way to reach the worksheet on the worker. engine_sheet fills it
        // before the sheet enters the map, and drop_sheet uses it for the last request before it
        // is destroyed.
        std::unique_ptr<WorksheetManager> remote;
        // Taken once, right after the steps ran, in the form frame_json gives. Later changes to
        // the source file do not touch it, which the tests that rewrite a file rely on when they
        // compare a worksheet from before with one from after.
        QJsonObject engine_frame;
        QStringList warnings; // what the worker's run of the steps told
    };
    // Keyed by the worksheet's name in these tests. operator[] on an unknown name would add an
    // empty entry whose remote is null, so the helpers expect names that engine_sheet has filled.
    // Tests that can run in several rows ask with count() first and then reuse the sheet.
    std::map<QString, Sheet> m_sheets;
    // Borrowed from the entry named main and set once the standing worksheets exist. generate
    // falls back to it, so that entry must stay for the whole run.
    WorksheetManager *m_remote = nullptr; // the main list's
    // m_orders is the source of several worksheets, m_regions the right side of the main list's
    // join, and m_export the file to which generate directs main() unless a test says otherwise.
    // Tests remove m_export before a run, so finding it afterwards proves that this run wrote it.
    QString m_orders, m_regions, m_export;

    // Sends one request for code and gives back the answer, or null when the answer is not a
    // GenerateCodeResponse. A refusal reaches the caller through result, so callers check both
    // result.success and the pointer. The request names no steps: the worker takes them from the
    // worksheet that remote is connected to.
    std::shared_ptr<GenerateCodeResponse> generate(const QString &engine, const QStringList &templates,
                                                   const QString &export_name, OPResult *result = nullptr,
                                                   std::function<void(GenerateCodeRequest &)> adjust = {},
                                                   WorksheetManager *remote = nullptr)
    {
        // Most tests that only need some generated module use the main worksheet by leaving remote
        // out.
        if (!remote)
            remote = m_remote;
        // The defaults describe a complete export: a worksheet called main, a file to write, a
        // flow and a schedule. other_engines_compile_and_carry_steps finds these same values again
        // in the workflow, so they are part of what it checks and should be changed together with
        // it.
        GenerateCodeRequest req;
        req.engine = engine;
        req.template_list = templates;
        req.worksheet_name = QStringLiteral("main");
        req.app_user_name = QStringLiteral("tester");
        req.export_name = export_name;
        req.export_data_step_dict = Step(StepType::SAVE, {{StepParam::CONN_CONF, NodeFileConnConf(m_export).to_dict()}}).to_dict();
        req.dag_flow = QStringLiteral("side >> main");
        req.schedule_start_date_ts = 1767225600.0;
        req.schedule_interval = QStringLiteral("@hourly");
        // Runs last, so a test can replace or remove any default above, for instance reset the
        // export step or empty the flow.
        if (adjust)
            adjust(req);
        // The request goes to the worker over the sheet's own connection, and the call returns
        // when the answer is there.
        const APIResponsePtr resp = remote->api_manager->get_response(remote->webs_client, req);
        if (result)
            *result = resp->op_result;
        // A worker that fails may answer with another response type. The cast then gives null
        // instead of a response whose file list would be read by mistake.
        return std::dynamic_pointer_cast<GenerateCodeResponse>(resp);
    }
    // Loads a worksheet on the worker, runs the steps there and keeps the engine's frame; the
    // failure, if any.
    QString engine_sheet(const QString &name, const ConnConfPtr &conf, const StepList &steps)
    {
        // The sheet is built up locally and moved into the map at the very end. A failure on the
        // way therefore leaves no half-made entry behind, and an earlier sheet of the same name
        // stays as it was.
        Sheet sheet;
        sheet.remote = std::make_unique<WorksheetManager>(m_worker.node());
        // Loading comes first, because the steps run on the frame the worker holds. The failure
        // texts begin with the sheet's name, which tells the ten worksheets of initTestCase apart.
        const OPResult loaded = sheet.remote->load(conf);
        if (!loaded.success)
            return name + ": " + loaded.msg.value_or(QString()) + loaded.details.value_or(QString());
        const OPResult ran = sheet.remote->run_step_list_on_node(steps);
        if (!ran.success)
            return name + ": " + ran.msg.value_or(QString()) + ran.details.value_or(QString());
        // The result is fetched as a whole frame and turned into JSON at once. A successful answer
        // without a frame counts as a failure too.
        auto [df, got] = sheet.remote->api_manager->get_df(sheet.remote->webs_client, GetDFRequest());
        if (!got.success || !df)
            return name + ": " + got.msg.value_or(QString());
        sheet.engine_frame = frame_json(*df);
        sheet.warnings = ran.warnings;
        // A sheet of the same name is replaced here, together with its manager. The warnings kept
        // are those of running the steps, which is what the generated code must repeat.
        m_sheets[name] = std::move(sheet);
        return {};
    }
    // Generates the pandas or Dask library of a sheet, runs its run() (and main()) with the given
    // environment and answers the difference from the engine's frame ("" when equal): with types,
    // the columns' types too; before_run runs between generating and running, and the frame
    // compared is want_sheet's when given.
    QString library_difference(const QString &sheet, const QString &engine, const QString &export_name,
                               const QStringList &env = {}, std::function<void(GenerateCodeRequest &)> adjust = {},
                               QStringList *paths = nullptr, int block_bytes = 0, bool types = false,
                               const std::function<QString()> &before_run = {}, const QString &want_sheet = {},
                               bool bits = false)
    {
        // The module is made from the worksheet as it stands on the worker. An unknown sheet name
        // would give a null manager, for which generate would fall back to the main list.
        OPResult result;
        auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result, adjust, m_sheets[sheet].remote.get());
        // A refusal is returned as a text like any other difference, so a test needs a single
        // check on an empty result and still shows the reason.
        if (!result.success || !resp)
            return QStringLiteral("refused: ") + result.msg.value_or(QString()) + result.msgs.join(QStringLiteral(" "));
        if (paths)
            *paths = resp->generated_file_paths;
        // Both PANDAS and AUTO put their code into the pandas folder, so DASK is the one name that
        // needs another folder here. The frame is dumped beside the code, in a folder that belongs
        // to this export name.
        const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
        const QString out = QDir(folder).filePath(QStringLiteral("run.json"));
        // The hook sits between making the code and running it. A test uses it to rewrite the
        // source file, which shows that the code looks at the file it reads and does not repeat
        // what was true when it was generated.
        if (before_run)
            if (const QString why = before_run(); !why.isEmpty())
                return why;
        // block_bytes: Dask reads the files in blocks of this size, at least three of them.
        QStringList run_env = env;
        if (block_bytes)
            run_env << QStringLiteral("VELMORA_DASK_BLOCK_BYTES=%1").arg(block_bytes);
        // The driver imports the generated package by name, so its main.py runs as a module of
        // that package. When a block size is given, it first checks for at least three partitions,
        // because a comparison meant for many partitions would prove nothing on a file read whole.
        // Exiting with a text gives a non-zero code and shows the count.
        const PyRun py = run_python(QStringLiteral("import importlib, sys\nsys.path.insert(0, sys.argv[1])\n"
                                                   "m = importlib.import_module(sys.argv[2] + '.main')\n"
                                                   "if int(sys.argv[4]) and m.load().npartitions < 3:\n"
                                                   "    sys.exit('%d partitions' % m.load().npartitions)\n"
                                                   "dump(m.run(), sys.argv[3])\n"),
                                    {folder, export_name, out, QString::number(block_bytes)}, folder, run_env);
        if (py.code != 0)
            return QStringLiteral("the code failed: ") + py.output;
        // The wanted frame is normally the sheet's own. With want_sheet it is that of another
        // sheet, which the hook may just have made from the changed file.
        return frame_difference(m_sheets[want_sheet.isEmpty() ? sheet : want_sheet].engine_frame, read_json_object(out), types, bits);
    }
    // Generates a sheet's pandas or Dask notebook, validates it, runs it in Jupyter's kernel from
    // its folder and answers the difference from the engine's frame ("" when equal); block_bytes
    // and types as for the library.
    QString notebook_difference(const QString &sheet, const QString &export_name, int step_cells,
                                const QString &engine = QStringLiteral("PANDAS"), int block_bytes = 0, bool types = false)
    {
        // Takes the same road as the library, but through the file a user would open. The notebook
        // must stand on its own: it gets no environment beyond the block size.
        OPResult result;
        auto resp = generate(engine, {QStringLiteral("JUPYTER")}, export_name, &result, {}, m_sheets[sheet].remote.get());
        if (!result.success || !resp)
            return QStringLiteral("refused: ") + result.msg.value_or(QString());
        const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
        // The file name joins the export's name and the worksheet's, which generate sets to main.
        // The path must be among those the worker reports, not just present on disk.
        const QString path = QDir(folder).filePath(export_name + QStringLiteral("_main.ipynb"));
        if (!resp->generated_file_paths.contains(path))
            return QStringLiteral("no notebook among ") + resp->generated_file_paths.join(QStringLiteral(", "));
        const QString out = QDir(folder).filePath(QStringLiteral("nb.json"));
        // The driver validates the notebook, counts the code cells that carry a step's comment,
        // then appends cells of its own: one that checks the partitions when blocks are asked for,
        // and one that loads the dumper and writes df. The notebook is expected to leave its
        // result in that variable. The kernel starts in the notebook's folder, so relative paths
        // in it are resolved there.
        const PyRun py = run_python(
            QStringLiteral("import sys, nbformat\nfrom nbclient import NotebookClient\n"
                           "nb = nbformat.read(sys.argv[1], as_version=4)\nnbformat.validate(nb)\n"
                           "steps = [c for c in nb.cells if c.cell_type == 'code' and '# Step ' in c.source]\n"
                           "print('step cells', len(steps))\n"
                           "if int(sys.argv[4]):\n"
                           "    nb.cells.append(nbformat.v4.new_code_cell("
                           "'if df.npartitions < 3:\\n    raise ValueError(\"%d partitions\" % df.npartitions)\\n'))\n"
                           "nb.cells.append(nbformat.v4.new_code_cell("
                           "'exec(open(%r).read())\\ndump(df, %r)\\n' % (sys.argv[3] + '/dumper.py', sys.argv[2])))\n"
                           "NotebookClient(nb, timeout=600, kernel_name='python3', "
                           "resources={'metadata': {'path': sys.argv[3]}}).execute()\n"),
            {path, out, folder, QString::number(block_bytes)}, folder,
            block_bytes ? QStringList{QStringLiteral("VELMORA_DASK_BLOCK_BYTES=%1").arg(block_bytes)} : QStringList{});
        // An exception in a cell makes the client raise, so the driver ends with a non-zero code
        // and its output names the cell's error.
        if (py.code != 0)
            return QStringLiteral("the notebook failed: ") + py.output;
        if (!py.output.contains(QStringLiteral("step cells %1").arg(step_cells)))
            return py.output;
        return frame_difference(m_sheets[sheet].engine_frame, read_json_object(out), types);
    }
    // Ends a sheet's worker process (each worksheet holds one of the worker's few) and forgets it.
    void drop_sheet(const QString &name)
    {
        // Uses find, not operator[], so dropping a name that is unknown or already dropped does
        // nothing. Tests can therefore drop a sheet early and still leave a scope guard to do it
        // on the way out.
        const auto it = m_sheets.find(name);
        if (it == m_sheets.end())
            return;
        // The request travels over the sheet's own connection and must be sent before the entry is
        // erased, since erasing destroys that connection.
        it->second.remote->api_manager->get_op_result(it->second.remote->webs_client, KillWorkerRequest());
        m_sheets.erase(it);
    }
    // The worker writes below code in its home: one folder per export name, and in it one per
    // engine in lower case, such as pandas, dask or rapids_dask. Files that belong to the export
    // as a whole, like credentials.json, lie one level higher.
    QString engine_dir(const QString &export_name, const QString &engine) const
    {
        return QDir(m_worker.home()).filePath(QStringLiteral("code/%1/%2").arg(export_name, engine));
    }
};

void TstWorkerCodeGen::initTestCase()
{
    // Checked first, so a machine without the interpreter gives one clear message in place of a
    // failure in each test.
    QVERIFY2(QFile::exists(PYTHON), "Debian's python3 is needed");
    QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
    const QDir home(m_worker.home());
    // The sources lie in the worker's home, as the worker reads files by a path there. The
    // export's folder, out, is not made here.
    m_orders = home.filePath(QStringLiteral("orders.csv"));
    m_regions = home.filePath(QStringLiteral("regions.csv"));
    m_export = home.filePath(QStringLiteral("out/orders_by_region.csv"));
    // The rows are chosen for the steps: prices are missing in orders 3 and 6, each region occurs
    // at least twice, three products need encoding, each code splits at its dash, and the days
    // fall into four weeks of which one is empty.
    write_text(m_orders, "id,region,product,qty,price,code,day\n"
                         "1,north,apple,3,1.5,A-1,2024-01-01\n"
                         "2,south,pear,1,2.0,B-2,2024-01-03\n"
                         "3,north,pear,5,,A-3,2024-01-09\n"
                         "4,east,apple,2,4.25,C-1,2024-01-10\n"
                         "5,south,plum,7,0.5,B-9,2024-01-24\n"
                         "6,north,plum,4,,A-2,2024-01-02\n"
                         "7,east,pear,6,3.0,C-7,2024-01-25\n"
                         "8,south,apple,2,1.0,B-4,2024-01-28\n");
    // South is left out and west has no orders, so the left join must keep a group without a
    // manager and must not add a region. The name with a letter past ASCII passes through files,
    // JSON and Python on its way.
    write_text(m_regions, "region,manager\nnorth,Åsa\neast,Bo\nwest,Cy\n");
    const QString areas = home.filePath(QStringLiteral("areas.csv"));
    // The column is called area, so the join has keys of different names. It also has a qty, which
    // overlaps with the orders' and brings the suffix into play.
    write_text(areas, "area,manager,qty\nnorth,Åsa,10\nsud,Di,20\nwest,Cy,30\n");

    const QString functions = home.filePath(QStringLiteral("functions.csv"));
    write_text(functions, FUNCTIONS_CSV);
    const QString texts = home.filePath(QStringLiteral("texts.csv"));
    write_text(texts, TEXTS_CSV);
    const QString edges = home.filePath(QStringLiteral("edges.csv"));
    write_text(edges, EDGES_CSV);
    const QString fills = home.filePath(QStringLiteral("fills.csv"));
    write_text(fills, FILLS_CSV);
    const QString hostile = home.filePath(QStringLiteral("hostile.csv"));
    // Inside the header a quote is doubled, as CSV asks, so the third of the quoted names below is
    // q"uote once read. The third data row has the gap in the middle of a kept group, which the
    // custom fill must reach.
    write_text(hostile, "\"%1\",\"x%2y\",\"{0}\",\"q\"\"uote\",\"back\\slash\",\"it's\",\"%3%1\"\n"
                        "a-b,1.5,,a,k1,yes,keep\nc-d,2.5,z,b,k2,no,drop\na-e,,y,a,k1,yes,keep\nc-f,4.0,w,c,k3,no,keep\n");
    // These ten worksheets stay for the whole run, each with its own process on the worker. Tests
    // that need further ones make them under other names and mostly drop them again. The step
    // lists are built before the loop begins, after the files they join with have been written.
    for (const auto &[name, file, steps] : {std::tuple{QStringLiteral("main"), m_orders, fixture_steps(m_regions)},
                                            std::tuple{QStringLiteral("other"), m_orders, other_steps(areas)},
                                            std::tuple{QStringLiteral("time"), m_orders, time_steps()},
                                            std::tuple{QStringLiteral("functions"), functions, function_steps()},
                                            std::tuple{QStringLiteral("texts"), texts, text_steps(TEXT_FORMULAS)},
                                            std::tuple{QStringLiteral("values"), texts, text_steps(VALUE_FORMULAS)},
                                            std::tuple{QStringLiteral("wholes"), texts, text_steps(WHOLE_FORMULAS)},
                                            std::tuple{QStringLiteral("fills"), fills, fill_steps()},
                                            std::tuple{QStringLiteral("edges"), edges, edge_steps()},
                                            std::tuple{QStringLiteral("hostile"), hostile, hostile_steps()}}) {
        // A failure names the worksheet and carries the worker's message. It ends the set-up,
        // because the tests read these frames without asking again whether they exist.
        const QString why = engine_sheet(name, std::make_shared<NodeFileConnConf>(file), steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    // Set after the loop, when the entry has its final manager.
    m_remote = m_sheets["main"].remote.get();
    // The main list reaches the end with every group: south has no manager, east and north do.
    QCOMPARE(m_sheets["main"].engine_frame.value("rows").toArray().size(), 3);
    // The inner join keeps north and the renamed south; four weeks end on the Sundays from 7 to 28 January.
    QCOMPARE(m_sheets["other"].engine_frame.value("rows").toArray().size(), 6);
    // The empty week between the others must appear as a row, so a sampler that listed only weeks
    // with orders would give three here.
    QCOMPARE(m_sheets["time"].engine_frame.value("rows").toArray().size(), 4);
    // Every gap filled but the last row's, which is deleted.
    QCOMPARE(m_sheets["fills"].engine_frame.value("rows").toArray().size(), 9);
}

void TstWorkerCodeGen::library_gives_the_engine_frame_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("conn_in_files");
    QTest::newRow("pandas, connections in a file") << "main" << "PANDAS" << true;
    QTest::newRow("pandas, connections in the code") << "main" << "PANDAS" << false;
    QTest::newRow("dask") << "main" << "DASK" << true;
    QTest::newRow("auto is pandas") << "main" << "AUTO" << true;
    QTest::newRow("other kinds, pandas") << "other" << "PANDAS" << true;
    QTest::newRow("other kinds, dask") << "other" << "DASK" << true;
    QTest::newRow("time sample, pandas") << "time" << "PANDAS" << true;
    QTest::newRow("time sample, dask") << "time" << "DASK" << true;
    // The fills are compared for pandas here. For Dask they have rows of their own in
    // dask_partitions_give_the_engine_frame_data, where the file is cut into small blocks.
    QTest::newRow("fills, pandas") << "fills" << "PANDAS" << true;
}

void TstWorkerCodeGen::library_gives_the_engine_frame()
{
    QFETCH(QString, sheet);
    QFETCH(QString, engine);
    QFETCH(bool, conn_in_files);
    // Each row gets its own export name, for instance lib_main_PANDAS_1, so its files cannot be
    // mistaken for those of another row.
    const QString export_name = QStringLiteral("lib_%1_%2_%3").arg(sheet, engine).arg(conn_in_files);
    OPResult result;
    // The one request setting this test varies is whether the source's connection goes into a file
    // or into the module itself.
    auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                         [&](GenerateCodeRequest &r) { r.save_conn_in_files = conn_in_files; },
                         m_sheets[sheet].remote.get());
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    // AUTO is expected to choose pandas, and its files are looked for in that folder.
    const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
    const QString module = QDir(folder).filePath(QStringLiteral("%1/main.py").arg(export_name));
    // The worker must report the files it wrote. The application shows and fetches them by this
    // list, so a file that exists without being listed would be lost to the user.
    QVERIFY2(resp->generated_file_paths.contains(module), qPrintable(resp->generated_file_paths.join(", ")));
    QVERIFY(resp->generated_file_paths.contains(QDir(folder).filePath(export_name + "/__init__.py")));
    QVERIFY(resp->generated_file_paths.contains(QDir(folder).filePath("requirements.txt")));
    // The connection file exists exactly when it was asked for. Without it, the path of the orders
    // file has to stand in the module, as the code has no other way to find its source.
    QCOMPARE(QFile::exists(QDir(folder).filePath("connections/main.json")), conn_in_files);
    if (!conn_in_files)
        QVERIFY(read_text(module).contains(m_orders));

    // run() gives the engine's frame; main() also writes the export.
    QFile::remove(m_export);
    const QString out = QDir(folder).filePath(QStringLiteral("run.json"));
    // run() is called first and its frame dumped, then main() runs the steps once more and writes
    // the export. Both start from the source file, so a step that changed shared state would show
    // in the second pass.
    const PyRun py = run_python(QStringLiteral("import importlib, sys\nsys.path.insert(0, sys.argv[1])\n"
                                               "m = importlib.import_module(sys.argv[2] + '.main')\n"
                                               "dump(m.run(), sys.argv[3])\nm.main()\n"),
                                {folder, export_name, out}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // The types are compared as well, as pandas and the engine can agree on the values while one
    // holds whole numbers and the other decimals.
    const QString diff = frame_difference(m_sheets[sheet].engine_frame, read_json_object(out), true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // Only the main list ends in these columns. The text also shows that the export has a header
    // and no index column in front of it.
    if (sheet == QLatin1String("main"))
        QVERIFY(read_text(m_export).startsWith(QStringLiteral("region,manager,total,")));
}

void TstWorkerCodeGen::notebook_validates_and_runs()
{
    // All twelve steps of the main list must have a cell of their own, and the frame the notebook
    // leaves is compared with its types.
    const QString diff = notebook_difference(QStringLiteral("main"), QStringLiteral("nb"), 12, QStringLiteral("PANDAS"), 0, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::other_engines_compile_and_carry_steps_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("folder");
    // The folder is listed beside the engine because it is not simply the lower-case name in the
    // test's title. Dask appears here for its workflow file; its frames are compared in other
    // tests.
    QTest::newRow("spark") << "SPARK" << "spark";
    QTest::newRow("rapids") << "RAPIDS" << "rapids";
    QTest::newRow("dask_cudf") << "RAPIDS_DASK" << "rapids_dask";
    QTest::newRow("dask workflow") << "DASK" << "dask";
}

void TstWorkerCodeGen::other_engines_compile_and_carry_steps()
{
    QFETCH(QString, engine);
    QFETCH(QString, folder);
    const QString export_name = QStringLiteral("flow_") + folder;
    OPResult result;
    // The three templates are asked for at once, which also shows that they do not overwrite one
    // another in the shared folder.
    auto resp = generate(engine, {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")},
                         export_name, &result);
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString dir = engine_dir(export_name, folder);
    const QString workflow = QDir(dir).filePath(export_name + QStringLiteral("_workflow.py"));
    const QString module = QDir(dir).filePath(export_name + QStringLiteral("/main.py"));
    QVERIFY(resp->generated_file_paths.contains(workflow));
    // The notebook is named as the export is, as its folder is, and by its worksheet in a flow.
    QVERIFY(resp->generated_file_paths.contains(QDir(dir).filePath(export_name + QStringLiteral("_main.ipynb"))));

    // The driver receives the reported paths and compiles what it can without running it: modules
    // as files, notebooks cell by cell. That needs no import of the engines, so it works on a
    // machine that has none of them.
    const PyRun py = run_python(QStringLiteral("import sys, py_compile, nbformat\n"
                                               "for p in sys.argv[1:]:\n"
                                               "    if p.endswith('.py'):\n"
                                               "        py_compile.compile(p, doraise=True)\n"
                                               "    elif p.endswith('.ipynb'):\n"
                                               "        nb = nbformat.read(p, as_version=4)\n"
                                               "        nbformat.validate(nb)\n"
                                               "        for c in nb.cells:\n"
                                               "            if c.cell_type == 'code':\n"
                                               "                compile(c.source, p, 'exec')\n"
                                               "print('compiled', len(sys.argv) - 1)\n"),
                                resp->generated_file_paths, dir);
    QVERIFY2(py.code == 0, qPrintable(py.output));

    // The module must hold one function per step of the main list, under its number. The two
    // following checks look for the user's own code as written: the body of add_share with its
    // indentation, and the definition of udf_twice.
    const QString code = read_text(module);
    for (int n = 1; n <= 12; ++n)
        QVERIFY2(code.contains(QStringLiteral("def step_%1(df):").arg(n)), qPrintable(QString::number(n)));
    QVERIFY(code.contains(QStringLiteral("    df['share'] = df['total'] / df['total'].sum()")));
    QVERIFY(code.contains(QStringLiteral("def udf_twice(x):")));
    // The flow "side >> main" must give both worksheets in that order and the dependency between
    // their tasks. The start time is checked up to its third decimal, so whatever follows it in
    // the call is left open.
    const QString flow = read_text(workflow);
    QVERIFY2(flow.contains(QStringLiteral("WORKSHEETS = ['side', 'main']")), qPrintable(flow));
    QVERIFY(flow.contains(QStringLiteral("    tasks['side'] >> tasks['main']")));
    QVERIFY(flow.contains(QStringLiteral("SCHEDULE_INTERVAL = '@hourly'")));
    QVERIFY(flow.contains(QStringLiteral("datetime.fromtimestamp(1767225600.000")));
}

void TstWorkerCodeGen::credentials_only_in_their_own_file()
{
    const QString token = QStringLiteral("tok-7f3a-secret");
    // The same export is made without and with the wish to save credentials. The token is in the
    // request both times, so the first pass shows that it is not written merely because it was
    // sent.
    for (const bool asked : {false, true}) {
        const QString export_name = asked ? QStringLiteral("with_creds") : QStringLiteral("no_creds");
        OPResult result;
        auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW")}, export_name,
                             &result, [&](GenerateCodeRequest &r) {
                                 r.save_cloud_credentials = asked;
                                 r.params = {{"host_url", "https://console.example"}, {"email", "a@b.c"}, {"refresh_token", token}};
                             });
        QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
        // The search begins at the export's own folder, above the engine's, since credentials.json
        // lies there.
        const QString root = QDir(m_worker.home()).filePath(QStringLiteral("code/") + export_name);
        const QString creds = QDir(root).filePath(QStringLiteral("credentials.json"));
        // The files on disk are walked, not the reported ones, so a file the worker wrote without
        // reporting it is searched too.
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (f != creds)
                QVERIFY2(!read_text(f).contains(token), qPrintable(f));
        }
        // The credentials file is left out of the reported paths in both cases, as a caller may
        // fetch or show what is on that list.
        QVERIFY(!resp->generated_file_paths.contains(creds));
        QCOMPARE(QFile::exists(creds), asked);
        if (asked) {
            // The file must hold the token under its own key, and none of the read or write
            // permissions for the group or for others may be set. The mask leaves out the owner's
            // bits, which are free.
            QCOMPARE(read_json_object(creds).value("refresh_token").toString(), token);
            QCOMPARE(QFile::permissions(creds) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                     QFile::Permissions());
        }
    }
}

void TstWorkerCodeGen::names_stay_names()
{
    // A worksheet and an export named like code or a path: one folder in the export root, and
    // files that compile with the names only in literals and identifiers.
    OPResult result;
    // The export name tries to climb out of the folder and holds quotes and a space. The
    // worksheet's name would close a docstring, start a new line and import a module if it were
    // pasted into code.
    auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW")},
                         QStringLiteral("../up \"x\""), &result, [](GenerateCodeRequest &r) {
                             r.worksheet_name = QStringLiteral("ma\"\"\"in\nimport os");
                             // The default flow speaks of a worksheet called main, which this one
                             // is not, so the flow is emptied.
                             r.dag_flow = QString();
                         });
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString root = QDir(m_worker.home()).filePath(QStringLiteral("code/"));
    // Each reported path must lie in the one expected folder, where the export's name has become
    // _up__x_, and must not hold a quote or a line break.
    for (const QString &path : resp->generated_file_paths) {
        QVERIFY2(path.startsWith(root + QStringLiteral("_up__x_/pandas/")), qPrintable(path));
        QVERIFY2(!path.contains(QStringLiteral("\"")) && !path.contains(QStringLiteral("\n")), qPrintable(path));
    }
    // The worksheet's name becomes a module name with an underscore for each character an
    // identifier cannot hold: three for the quotes, one for the line break and one for the space,
    // which gives ma___in_import_os.
    QVERIFY(resp->generated_file_paths.contains(root + QStringLiteral("_up__x_/pandas/_up__x_/ma___in_import_os.py")));
    // Compiling shows that the odd names stayed inside literals and comments. A name that escaped
    // into the code would most likely give a syntax error here.
    const PyRun py = run_python(QStringLiteral("import sys, py_compile\nfor p in sys.argv[1:]:\n"
                                               "    if p.endswith('.py'):\n        py_compile.compile(p, doraise=True)\n"),
                                resp->generated_file_paths, root);
    QVERIFY2(py.code == 0, qPrintable(py.output));
}

void TstWorkerCodeGen::model_section_for_a_finished_build()
{
    // No model is trained in this test. The folder is empty until the driver puts a small pickled
    // class into it, so the request needs a plausible configuration and nothing more.
    const QString model_dir = QDir(m_worker.home()).filePath(QStringLiteral("models/m1"));
    QDir().mkpath(model_dir);
    for (const bool finished : {false, true}) {
        const QString export_name = finished ? QStringLiteral("model_done") : QStringLiteral("model_running");
        // The state decides everything: the same configuration is sent once as started and once as
        // completed, and the prediction function may appear for the completed one alone.
        QVariantMap conf{{"model_name", "m1"}, {"model_dir", model_dir}, {"target", "share"},
                         {"state", finished ? "COMPLETED" : "STARTED"}};
        OPResult result;
        auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                             [&](GenerateCodeRequest &r) {
                                 r.build_model_step_dict = Step(StepType::NODE_MODEL_BUILD, {{StepParam::MODEL_CONF, conf}}).to_dict();
                             });
        QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
        const QString folder = engine_dir(export_name, QStringLiteral("pandas"));
        // The unfinished build has no model to load, so the code must not offer predict(). The
        // rest of the module is generated for both.
        const QString code = read_text(QDir(folder).filePath(export_name + QStringLiteral("/main.py")));
        QCOMPARE(code.contains(QStringLiteral("def predict(df):")), finished);
        if (!finished)
            continue;
        // A model saved in its folder is reloaded and predicts on the prepared frame.
        const PyRun py = run_python(
            QStringLiteral("import importlib, os, pickle, sys\n"
                           "sys.path.insert(0, sys.argv[3])\n"
                           "open(os.path.join(sys.argv[3], 'tiny_model.py'), 'w').write("
                           "'class Model:\\n    def predict(self, x):\\n        return [len(x.columns)] * len(x)\\n')\n"
                           "import tiny_model\n"
                           "pickle.dump(tiny_model.Model(), open(os.path.join(sys.argv[3], 'model.pkl'), 'wb'))\n"
                           "sys.path.insert(0, sys.argv[1])\n"
                           "m = importlib.import_module(sys.argv[2] + '.main')\n"
                           "out = m.predict(m.run())\n"
                           "print('predicted', list(out['prediction']))\n"),
            {folder, export_name, model_dir}, folder);
        // The stub answers with the number of columns it was given, which makes the features
        // visible in the output: three rows, and one value for each. Its class lives in a module
        // written into the model's folder, and that folder is on the path so the pickle can find
        // the class again.
        QVERIFY2(py.code == 0, qPrintable(py.output));
        // Eleven columns after the steps; the target (share) is not a feature.
        QVERIFY2(py.output.contains(QStringLiteral("predicted [10, 10, 10]")), qPrintable(py.output));
    }
}

void TstWorkerCodeGen::refused_requests_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("templates");
    QTest::addColumn<QString>("flow");
    QTest::addColumn<QString>("message");
    // The message column holds a part of the expected answer. The flows are refused although they
    // look close to valid ones: the first starts with a correct chain, the other lacks one closing
    // bracket.
    QTest::newRow("unknown engine") << "POLARS" << QStringList{"JUPYTER"} << "" << "Unknown engine POLARS";
    QTest::newRow("no template") << "PANDAS" << QStringList{} << "" << "no known template";
    QTest::newRow("code in the flow") << "PANDAS" << QStringList{"AIRFLOW"} << "side >> main; import os"
                                      << "not a flow of worksheet names";
    QTest::newRow("unclosed bracket") << "PANDAS" << QStringList{"AIRFLOW"} << "[side, other >> main"
                                      << "not a flow of worksheet names";
}

void TstWorkerCodeGen::refused_requests()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, templates);
    QFETCH(QString, flow);
    QFETCH(QString, message);
    // A name of its own per row, so a file left by one row cannot be found by the check at the end
    // of another.
    const QString export_name = QStringLiteral("refused_") + QString::number(qHash(QTest::currentDataTag()));
    OPResult result;
    generate(engine, templates, export_name, &result, [&](GenerateCodeRequest &r) { r.dag_flow = flow; });
    QVERIFY(!result.success);
    // The reason may stand in the list of messages or in the single one, depending on where the
    // worker found the problem. Either place will do.
    QVERIFY2(result.msgs.join(" ").contains(message) || result.msg.value_or(QString()).contains(message),
             qPrintable(result.msgs.join(" ")));
    // A refusal has to come before the first file is written, so the notebook the request would
    // have made must not exist.
    QVERIFY(!QFileInfo::exists(QDir(m_worker.home()).filePath(QStringLiteral("code/") + export_name + "/pandas/" + export_name + "_main.ipynb")));
}

void TstWorkerCodeGen::functions_give_the_engine_values_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("pandas") << "PANDAS";
    QTest::newRow("dask") << "DASK";
}

void TstWorkerCodeGen::functions_give_the_engine_values()
{
    QFETCH(QString, engine);
    // Every function of the catalogue has a formula in the fixture.
    for (const QString &name : expr::evaluator_function_names())
        QVERIFY2(std::any_of(FUNCTION_FORMULAS.cbegin(), FUNCTION_FORMULAS.cend(),
                             [&](const QString &f) { return f.contains(name + QLatin1Char('(')); }),
                 qPrintable(name));
    // The types are compared too. Many functions give the same values as whole numbers and as
    // decimals, and that difference would otherwise go unseen.
    const QString diff = library_difference(QStringLiteral("functions"), engine, QStringLiteral("fns_") + engine.toLower(), {}, {},
                                            nullptr, 0, true);
    if (!diff.isEmpty()) {
        // Name the formula of a differing column.
        static const QRegularExpression col(QStringLiteral("column (\\d+)"));
        // frame_difference names a cell by its column number. That number leads to the column's
        // name in the engine's frame, and a name like f12 to entry 12 of the formulas. A
        // difference in the names or types carries no such number, and then the message goes out
        // without a formula.
        const auto m = col.match(diff);
        const QJsonArray cols = m_sheets["functions"].engine_frame.value("columns").toArray();
        const QString name = m.hasMatch() ? cols.at(m.captured(1).toInt()).toString() : QString();
        const int k = name.startsWith(QLatin1Char('f')) ? name.mid(1).toInt() : -1;
        QFAIL(qPrintable(diff + QStringLiteral(" (") + name + QStringLiteral(" = ") +
                         (k >= 0 && k < FUNCTION_FORMULAS.size() ? FUNCTION_FORMULAS[k] : QString()) + QLatin1Char(')')));
    }
}

void TstWorkerCodeGen::text_functions_give_the_engine_values_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("block_bytes");
    QTest::newRow("pandas") << "texts" << "PANDAS" << 0;
    QTest::newRow("dask") << "texts" << "DASK" << 0;
    // With blocks of 40 bytes the partitions hold very few rows, so types must come from the whole
    // file and not from what a partition happens to contain. The values sheet has no such row,
    // because the kind of its results depends on rows in other partitions.
    QTest::newRow("dask, a row or two a partition") << "texts" << "DASK" << 40;
    QTest::newRow("values, pandas") << "values" << "PANDAS" << 0;
    QTest::newRow("values, dask") << "values" << "DASK" << 0;
    QTest::newRow("wholes, pandas") << "wholes" << "PANDAS" << 0;
    QTest::newRow("wholes, dask") << "wholes" << "DASK" << 0;
}

void TstWorkerCodeGen::text_functions_give_the_engine_values()
{
    // Characters counted and cut alike, and whole numbers of every kind written as digits, in
    // the engine and in the generated code.
    QFETCH(QString, sheet);
    QFETCH(QString, engine);
    QFETCH(int, block_bytes);
    // The three sheets share the texts file and the naming scheme x0, x1 and so on, so the list
    // chosen here must be the one the sheet was built with in initTestCase.
    const QStringList &formulas = sheet == QLatin1String("texts")    ? TEXT_FORMULAS
                                  : sheet == QLatin1String("wholes") ? WHOLE_FORMULAS
                                                                     : VALUE_FORMULAS;
    const QJsonArray rows = m_sheets[sheet].engine_frame.value("rows").toArray();
    const QJsonArray cols = m_sheets[sheet].engine_frame.value("columns").toArray();
    // Finds a value by row and by the formula's exact text. A formula that is not in the list
    // gives the name x-1, which no column has; the search then runs to the end, and reading past
    // the array gives an undefined value that fails the comparison.
    const auto cell = [&](int row, const QString &formula) -> QJsonValue {
        const QJsonValue name(QStringLiteral("x%1").arg(formulas.indexOf(formula)));
        qsizetype c = 0;
        while (c < cols.size() && cols[c] != name)
            ++c;
        return rows[row].toArray().at(c); // a copy: the row array is a temporary
    };
    // The engine's own values, as Python counts characters.
    if (sheet == QLatin1String("texts")) {
        // These values pin down the engine itself. Without them the engine and the generated code
        // could be wrong in the same way and still agree. The first row's text is a single
        // character outside the 16-bit range, which counts as one although a QString stores it in
        // two units.
        QCOMPARE(cell(0, "LEN(col[t])").toDouble(), 1.0);
        QCOMPARE(cell(0, "LEFT(col[t])").toString(), QString::fromUtf8("\xF0\x9F\x98\x80"));
        // The unsigned and the small value come from the same column, so the digits must be kept
        // in full for one row without turning the 5 of another into 5.0.
        QCOMPARE(cell(1, "CONCAT(col[u], '|')").toString(), QStringLiteral("18446744073709551615|"));
        QCOMPARE(cell(0, "CONCAT(col[u], '|')").toString(), QStringLiteral("5|"));
        QCOMPARE(cell(4, "CONCAT(col[f], '|')").toString(), QStringLiteral("0.30000000000000004|"));
        QCOMPARE(cell(0, "LOWER('\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3. \xCE\xA3')").toString(),
                 QString::fromUtf8("\xCF\x83\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82. \xCF\x83"));
        QCOMPARE(cell(0, "TRIM(CONCAT('\x1F\xC2\xA0 ', col[t], '\xE2\x80\x83\x1C'))").toString(),
                 QString::fromUtf8("\x1F\xC2\xA0 \xF0\x9F\x98\x80\xE2\x80\x83\x1C"));
        // One character plus one is 2, written without a decimal point even though another row of
        // the column has a gap.
        QCOMPARE(cell(0, "TEXT(LEN(col[t]) + 1)").toString(), QStringLiteral("2"));
    } else if (sheet == QLatin1String("wholes")) {
        // Worked out: 2^3 leaves 1 when divided by 7, so 2^64 leaves 2 and 2^64 - 1 leaves 1. A
        // calculation through doubles would have started from 2^64 and given 2.
        QCOMPARE(cell(1, "MOD(col[u], 7)").toDouble(), 1.0);
        // Read as text because frame_json writes whole numbers past 2^53 as their digits. Rounded
        // to tens the value passes 2^64, so the next check expects a decimal and reads a number.
        QCOMPARE(cell(1, "ABS(col[u])").toString(), QStringLiteral("18446744073709551615"));
        QCOMPARE(cell(1, "ROUND(col[u], -1)").toDouble(), 18446744073709551616.0);
        QCOMPARE(cell(0, "VALUE(IF(col[b], ' -0', '1.5'))").toString(), QStringLiteral("-0.0"));
        QCOMPARE(cell(4, "ROUND(col[u], -1)").toDouble(), 10.0);
        QCOMPARE(cell(0, "MAX(col[u])").toString(), QStringLiteral("18446744073709551615"));
        // The column holds 5, 2^64 - 1, 2^63, 0 and 12. Their sum is 2^64 + 2^63 + 16, and the
        // part past 2^64 is lost, which leaves 2^63 + 16 = 9223372036854775824. The running sum in
        // the last row arrives at the same number.
        QCOMPARE(cell(0, "SUM(col[u])").toString(), QStringLiteral("9223372036854775824")); // unsigned, wrapped past 2^64
        QCOMPARE(cell(4, "CUMSUM(col[u])").toString(), QStringLiteral("9223372036854775824")); // wrapped past 2^64
        QCOMPARE(cell(1, "MAX(col[u], 7)").toString(), QStringLiteral("18446744073709551615"));
        // The result 0 is small enough to be a JSON number, and toString() of a number is empty.
        // Going through a QVariant gives the digits.
        QCOMPARE(cell(1, "SUM(col[u], 1)").toVariant().toString(), QStringLiteral("0")); // wrapped at 2^64
        QCOMPARE(cell(2, "IF(col[b], col[u], 0)").toString(), QStringLiteral("9223372036854775808"));
        // toBool is given true as its default, so a cell that is no truth value at all fails the
        // check rather than passing as false. The two numbers compared differ by 1 and are the
        // same double, so the answer false needs an exact comparison.
        QCOMPARE(cell(1, "BETWEEN(col[u], 18446744073709551614, 18446744073709551614)").toBool(true), false);
        QCOMPARE(cell(1, "ISIN(col[u], 18446744073709551614, -1)").toBool(true), false);
        QCOMPARE(cell(1, "VALUE(CONCAT(col[u]))").toString(), QStringLiteral("18446744073709551615"));
        QCOMPARE(cell(1, "VALUE(CONCAT(col[u])) + 1").toVariant().toString(), QStringLiteral("0")); // wrapped at 2^64
    } else {
        QCOMPARE(cell(2, "IF(col[b], col[u], 'no')").toString(), QStringLiteral("9223372036854775808"));
    }
    // The block size is part of the export's name, since the texts sheet is run with Dask both
    // whole and in small blocks.
    const QString diff = library_difference(sheet, engine, QStringLiteral("%1_%2_%3").arg(sheet, engine.toLower()).arg(block_bytes),
                                            {}, {}, nullptr, block_bytes, true);
    if (!diff.isEmpty()) {
        // As for the catalogue functions, the column number in the message is turned back into the
        // formula, here by names that start with x.
        static const QRegularExpression col(QStringLiteral("column (\\d+)"));
        const auto m = col.match(diff);
        const QString name = m.hasMatch() ? cols.at(m.captured(1).toInt()).toString() : QString();
        const int k = name.startsWith(QLatin1Char('x')) ? name.mid(1).toInt() : -1;
        QFAIL(qPrintable(diff + QStringLiteral(" (") + name + QStringLiteral(" = ") +
                         (k >= 0 && k < formulas.size() ? formulas[k] : QString()) + QLatin1Char(')')));
    }
}

void TstWorkerCodeGen::values_past_their_type_told_by_the_code_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("pandas") << "PANDAS";
    QTest::newRow("dask") << "DASK";
}

void TstWorkerCodeGen::values_past_their_type_told_by_the_code()
{
    // The engine's values, and what it tells, naming the column it makes: on the worker and in
    // the generated code, which gives the same values and warns the same words.
    QFETCH(QString, engine);
    // The engine's frame and the warnings of its run are both looked at in this test. The frame
    // alone would not show whether the user was told that a value had changed its kind.
    const QJsonArray rows = m_sheets["edges"].engine_frame.value("rows").toArray();
    const QJsonArray cols = m_sheets["edges"].engine_frame.value("columns").toArray();
    // Looks a value up by row and by its formula's exact text, through the names r0, r1 and so on
    // that edge_steps gives.
    const auto cell = [&](int row, const QString &formula) -> QJsonValue {
        const QJsonValue name(QStringLiteral("r%1").arg(EDGE_FORMULAS.indexOf(formula)));
        qsizetype c = 0;
        while (c < cols.size() && cols[c] != name)
            ++c;
        return rows[row].toArray().at(c);
    };
    // The first value rounds down to 9210000000000000000 and still fits int64. The second is the
    // largest int64; rounded up to tens it no longer fits, and so the column is given as decimals.
    QCOMPARE(cell(0, "ROUND(col[i], -1)").toDouble(), 9210000000000000000.0);
    QCOMPARE(cell(1, "ROUND(col[i], -1)").toDouble(), 9223372036854775808.0); // a decimal, not -2^63
    // The largest int64 rounded at 10^7 is 9223372036850000000. That is no double: just below 2^63
    // the doubles are 1024 apart, and the nearest one is 9223372036849999872. The expected digits
    // are those, as the rounding goes through a double.
    QCOMPARE(cell(1, "ROUND(col[i], -7)").toString(), QStringLiteral("9223372036849999872"));
    QCOMPARE(cell(2, "ROUND(col[i], -13)").toString(), QStringLiteral("-9223370000000000000"));
    QCOMPARE(cell(0, "ROUND(col[i], -17)").toString(), QStringLiteral("9200000000000000000"));
    QCOMPARE(cell(0, "ROUND(col[w], -1)").toString(), QStringLiteral("9210000000000000000"));
    QCOMPARE(cell(1, "ROUND(col[v], -1)").toString(), QStringLiteral("9223372036854775808")); // uint64 holds it
    QVERIFY(cell(0, "FLOOR(col[i] * 0.999)").isString()); // a whole number past 9.2e18, within int64
    // The texts are compared word for word, including the column, the count and the first value.
    // In the second one the value is the least int64, the one number of that type whose absolute
    // value the type cannot hold. In the third the two texts are 1e400 and -1e400, and the one
    // below the least is 1e-400.
    const QStringList told = {
        "Column 'r0': ROUND gives 1 whole number past what int64 holds (the first: 9223372036854775808): given as decimals, "
        "where pandas gives -9223372036854775808 for them",
        "Column 'r6': ABS gives 1 whole number past what int64 holds (the first: 9223372036854775808): given as decimals, "
        "where pandas gives -9223372036854775808 for them",
        "Column 'r7': VALUE: 2 texts past float64's range read as inf or -inf and 1 text of a value below float64's least "
        "read as 0.0, as Python's float() reads them, where no float64 holds the value (the first: '1e400')",
    };
    // The warnings of the worker are searched as one text, so their order and any further ones do
    // not matter here.
    const QString worker = m_sheets["edges"].warnings.join('\n');
    for (const QString &t : told)
        QVERIFY2(worker.contains(t), qPrintable(worker));
    const QString export_name = QStringLiteral("edges_") + engine.toLower();
    // This call generates the module that is run again further down to catch its warnings. The
    // frame is compared first, so a wrong value is reported before a missing warning.
    const QString diff = library_difference(QStringLiteral("edges"), engine, export_name, {}, {}, nullptr, 0, true);
    if (!diff.isEmpty()) {
        static const QRegularExpression col(QStringLiteral("column (\\d+)"));
        const auto m = col.match(diff);
        const QString name = m.hasMatch() ? cols.at(m.captured(1).toInt()).toString() : QString();
        const int k = name.startsWith(QLatin1Char('r')) ? name.mid(1).toInt() : -1;
        QFAIL(qPrintable(diff + QStringLiteral(" (") + name + QStringLiteral(" = ") +
                         (k >= 0 && k < EDGE_FORMULAS.size() ? EDGE_FORMULAS[k] : QString()) + QLatin1Char(')')));
    }
    // The generated code warns the same (Dask's partitions each for their own rows).
    const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
    // The filter is set to always, because Python shows a repeated warning from the same place
    // once by default. The compute() stays inside the block: Dask runs its partitions there, and
    // warnings given later would not be recorded.
    const PyRun py = run_python(QStringLiteral("import importlib, sys, warnings\nsys.path.insert(0, sys.argv[1])\n"
                                               "m = importlib.import_module(sys.argv[2] + '.main')\n"
                                               "with warnings.catch_warnings(record=True) as w:\n"
                                               "    warnings.simplefilter('always')\n"
                                               "    r = m.run()\n"
                                               "    r = r.compute() if hasattr(r, 'compute') else r\n"
                                               "for x in w:\n    print('told:', x.message)\n"),
                                {folder, export_name}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // The first two messages must be the same to the letter in the generated code. For the texts
    // the opening is enough, as the counts that follow may belong to a partition.
    QVERIFY2(py.output.contains(QStringLiteral("told: ") + told[0]), qPrintable(py.output));
    QVERIFY2(py.output.contains(QStringLiteral("told: ") + told[1]), qPrintable(py.output));
    QVERIFY2(py.output.contains(QStringLiteral("told: Column 'r7': VALUE: ")), qPrintable(py.output));
    // Two rows have an i above 5. Adding 100000 days to 2024 lands near the end of the 23rd
    // century, and the other formula asks for the year 2300. Nanosecond timestamps in 64 bits end
    // in 2262, so each of the two functions loses two dates.
    for (const QString &dates : {QStringLiteral("Column 'r9': DATEADD gives 2 dates past what datetime64[ns] holds"),
                                 QStringLiteral("Column 'r10': DATE gives 2 dates past what datetime64[ns] holds")}) {
        QVERIFY2(worker.contains(dates), qPrintable(worker));
        QVERIFY2(py.output.contains(QStringLiteral("told: ") + dates), qPrintable(py.output));
    }
    // The column tt holds the same three texts past the range and goes through a change of type,
    // not through VALUE. The counts must agree, but the message names no function.
    const QString decimals = QStringLiteral("Column 'tt': 2 texts past float64's range read as inf or -inf and 1 text of a "
                                            "value below float64's least read as 0.0");
    QVERIFY2(worker.contains(decimals), qPrintable(worker));
    QVERIFY2(py.output.contains(QStringLiteral("told: ") + decimals), qPrintable(py.output));
}

void TstWorkerCodeGen::sources_read_with_outside_secrets_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("S3 key, keys from the environment") << "s3";
    QTest::newRow("PostgreSQL query, password from the credentials file") << "postgresql";
    QTest::newRow("MariaDB query, password from the environment") << "mariadb";
    QTest::newRow("SQLite file in the worker's home") << "sqlite";
}

void TstWorkerCodeGen::sources_read_with_outside_secrets()
{
    QFETCH(QString, kind);
    // The same two steps run on each source. The data have a missing amount, so both the sorting
    // and the sum have to deal with a gap, and the share column would show a sum that counted it.
    const StepList steps{
        step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"amount"}}, {StepParam::ASCENDING_LIST, QVariantList{false}}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "share"},
                                     {StepParam::FORMULA_EXPRESSION, "col[amount] / SUM(col[amount])"}}),
    };
    // The branches below fill these in. secret is the text that must not appear in the generated
    // files, env hands it to the code from outside, and adjust is set for the one kind that takes
    // it from the credentials file.
    QString secret;
    QStringList env;
    std::function<void(GenerateCodeRequest &)> adjust;
    S3rverFixture s3;
    // The server object exists for each kind but is started only in the database branch. For the
    // sources without a server the choice of PostgreSQL has no effect.
    DbServer db(kind == QLatin1String("mariadb") ? DbServer::Kind::MariaDb : DbServer::Kind::Postgres);
    // The table holds the same four rows as the CSV object in the S3 branch, so the kinds can
    // share the expected number of rows.
    const QString table_sql = QStringLiteral("CREATE TABLE sales (id INTEGER, name VARCHAR(20), amount DOUBLE PRECISION);"
                                             "INSERT INTO sales VALUES (1, 'a', 2.5), (2, NULL, 7.0), (3, 'c', NULL), "
                                             "(4, 'd', 0.5);");
    // The condition keeps all four rows. The test for NULL is needed, since a comparison of NULL
    // with a text is not true in SQL and row 2 would be lost. ORDER BY makes the order certain,
    // which a cell-by-cell comparison depends on.
    const QString query = QStringLiteral("SELECT id, name, amount FROM sales WHERE name IS NULL OR name <> 'zz' ORDER BY id");
    if (kind == QLatin1String("s3")) {
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        QVERIFY(s3.put_objects({{"sales/2024.csv", "id,name,amount\n1,a,2.5\n2,,7.0\n3,c,\n4,d,0.5\n"}}));
        // The worker gets the keys in the connection, because it has to read the object itself.
        // The generated code gets them from the environment, under the names boto3 looks for.
        auto conf = std::make_shared<S3ConnConf>(S3rverFixture::BUCKET + "/");
        conf->s3_bucket = S3rverFixture::BUCKET;
        conf->endpoint_url = s3.url();
        conf->aws_access_key_id = S3rverFixture::KEY_ID;
        conf->aws_secret_access_key = secret = QStringLiteral("s3-secret-7c1d");
        conf->aws_region = S3rverFixture::REGION;
        conf->s3_keys = QStringList{S3rverFixture::BUCKET + "/sales/2024.csv"};
        const QString why = engine_sheet(kind, conf, steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Both halves of the key go into the environment, so the generated module can build its
        // client with nothing but the bucket, the address and the region in its own text.
        env = {"AWS_ACCESS_KEY_ID=" + S3rverFixture::KEY_ID, "AWS_SECRET_ACCESS_KEY=" + secret};
    } else if (kind == QLatin1String("sqlite")) {
        const QString file = QDir(m_worker.home()).filePath(QStringLiteral("shop.db"));
        QFile::remove(file); // a run before left its table there
        // The database is made with Python's own sqlite3 module. The column type is swapped for
        // REAL, the usual name for a decimal column in SQLite.
        const PyRun made = run_python(QStringLiteral("import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\n"
                                                     "con.executescript(sys.argv[2])\ncon.commit()\n"),
                                      {file, QString(table_sql).replace(QStringLiteral("DOUBLE PRECISION"), QStringLiteral("REAL"))},
                                      m_worker.home());
        QVERIFY2(made.code == 0, qPrintable(made.output));
        // Named as the worker names it: a path in its home.
        auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", "shop.db"}});
        conf->sql_query = query;
        const QString why = engine_sheet(kind, conf, steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // SQLite needs no password. A placeholder keeps the search through the files the same for
        // each kind, and no file is expected to contain it.
        secret = QStringLiteral("no secret");
    } else {
        if (!db.start())
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + db.error()));
        QVERIFY2(db.admin_sql(table_sql), qPrintable(db.error()));
        // The worker connects to the started server with the fixture's own user, over the loopback
        // address and the port the server chose.
        auto conf = ConnConfClassFactory::get_conn_conf_class(kind == QLatin1String("mariadb") ? VMRConn::MYSQL : VMRConn::POSTGRESQL)
                        ->create({{"host", "127.0.0.1"}, {"port", QString::number(db.port())}, {"database", DbServer::DATABASE},
                                  {"username", DbServer::USER}, {"password", DbServer::PASSWORD}});
        conf->sql_query = query;
        secret = DbServer::PASSWORD;
        const QString why = engine_sheet(kind, conf, steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        if (kind == QLatin1String("postgresql"))
            // The password travels only into the owner-only credentials file.
            adjust = [](GenerateCodeRequest &r) { r.save_cloud_credentials = true; };
        else
            env = {QStringLiteral("VELMORA_SOURCE_PASSWORD=") + secret};
    }
    // A source that dropped the rows with gaps would make the comparison below weaker without
    // failing it, so the number is checked first.
    QCOMPARE(m_sheets[kind].engine_frame.value("rows").toArray().size(), 4);
    QStringList paths;
    const QString export_name = QStringLiteral("source_") + kind;
    const QString diff = library_difference(kind, QStringLiteral("PANDAS"), export_name, env, adjust, &paths);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // The whole export folder is searched, the engine's part and the files beside it, since a
    // connection file may lie outside the module's package.
    const QString root = QDir(m_worker.home()).filePath(QStringLiteral("code/") + export_name);
    const QString creds = QDir(root).filePath(QStringLiteral("credentials.json"));
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        // The secret is looked for as a complete literal, in either kind of quotes. The same
        // letters inside a longer word or a path do not count. credentials.json is left out, as it
        // may hold the password when it was asked for.
        if (f != creds)
            QVERIFY2(!read_text(f).contains(QLatin1Char('"') + secret + QLatin1Char('"')) &&
                         !read_text(f).contains(QLatin1Char('\'') + secret + QLatin1Char('\'')),
                     qPrintable(f));
    }
    if (kind == QLatin1String("postgresql")) {
        // In the credentials file the source's password has its own place below connections, apart
        // from the cloud's entries. Group and others may not read the file.
        QCOMPARE(read_json_object(creds).value("connections").toObject().value("source").toObject().value("password").toString(),
                 secret);
        QCOMPARE(QFile::permissions(creds) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
    // The source's requirements are named.
    const QString reqs = read_text(QDir(root).filePath(QStringLiteral("pandas/requirements.txt")));
    // Each kind needs another client library, and requirements.txt must name it, or the code would
    // fail on import in a fresh environment.
    const QString needed = kind == QLatin1String("s3")           ? QStringLiteral("boto3")
                           : kind == QLatin1String("postgresql") ? QStringLiteral("psycopg2")
                           : kind == QLatin1String("mariadb")    ? QStringLiteral("PyMySQL")
                                                                 : QStringLiteral("SQLAlchemy");
    QVERIFY2(reqs.contains(needed), qPrintable(reqs));
}

void TstWorkerCodeGen::prediction_applies_the_copied_model()
{
    // The houses have their own worksheet without steps. The model is trained on that frame, and
    // the later worksheet predicts from a changed one.
    const QString houses = QDir(m_worker.home()).filePath(QStringLiteral("houses.csv"));
    write_text(houses, houses_csv());
    QString why = engine_sheet(QStringLiteral("houses"), std::make_shared<NodeFileConnConf>(houses), {});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // A reference to the manager that stays valid while the sheet named houses is in the map. Map
    // entries do not move when others are added, so making the predicted sheet below does not
    // disturb it.
    WorksheetManager &wsm = *m_sheets["houses"].remote;
    // Limited to one kind of model, which keeps the training short. The target is the price, so
    // the other three columns are the features, one of them a text.
    ModelConfig conf;
    conf.model_name = QStringLiteral("House prices");
    conf.problem_type = QStringLiteral("REGRESSION");
    conf.target = QStringLiteral("price");
    conf.limit_to_models = QStringLiteral("lr");
    CreateModelRequest start;
    start.model_config = conf;
    // The first request starts the build. It returns a configuration that carries the build's
    // state and, later, its folder; the following requests hand that configuration back.
    auto first = std::dynamic_pointer_cast<CreateModelResponse>(wsm.api_manager->get_response(wsm.webs_client, start, 600000));
    QVERIFY(first);
    ModelConfig c = first->model_config;
    // Asks again until the build has finished, has reported errors or the time for the test is
    // nearly used up. The last condition makes a build that hangs end in a failed check with a
    // message, not in a test killed from outside.
    while (c.state != ModelConfig::STATE_COMPLETED && !c.errors && !velmora_test::near_limit()) {
        QThread::msleep(200);
        CreateModelRequest check;
        // With status_check set, the same request type asks about the running build and does not
        // start another one. The answer replaces c, so the next question carries the newest state.
        check.model_config = c;
        check.status_check = true;
        auto r = std::dynamic_pointer_cast<CreateModelResponse>(wsm.api_manager->get_response(wsm.webs_client, check, 600000));
        QVERIFY(r);
        c = r->model_config;
    }
    // Both are needed: a completed state and the folder. The folder is optional in the
    // configuration and is dereferenced right after this check.
    QVERIFY2(c.state == ModelConfig::STATE_COMPLETED && c.model_dir, qPrintable(c.errors.value_or(QString())));
    const QString model_conf = *c.model_dir + QStringLiteral("/model_conf.json");

    // The worksheet's prediction, after a step that changes an input, as the worker ran it.
    why = engine_sheet(QStringLiteral("predicted"), std::make_shared<NodeFileConnConf>(houses),
                       {step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "size"},
                                                     {StepParam::FORMULA_EXPRESSION, "col[size] + 10"}}),
                        step(StepType::NODE_PREDICT, {{StepParam::MODEL_CONF_FILE, model_conf},
                                                      {StepParam::NEW_COLUMN_NAME, "predicted"}})});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // The prediction goes in as the last column. The formula before it changes size by 10, so code
    // that predicted from the raw file would give other numbers.
    QCOMPARE(m_sheets["predicted"].engine_frame.value("columns").toArray().last().toString(), QStringLiteral("predicted"));
    QStringList paths;
    // Both engines run the same worksheet. With Dask the model is applied to partitions, and the
    // numbers have to come out the same.
    for (const QString &engine : {QStringLiteral("PANDAS"), QStringLiteral("DASK")}) {
        const QString export_name = QStringLiteral("predict_") + engine.toLower();
        const QString diff = library_difference(QStringLiteral("predicted"), engine, export_name, {}, {}, &paths);
        QVERIFY2(diff.isEmpty(), qPrintable(engine + ": " + diff));
        // The model's folder is copied beside the code.
        const QString copied = QDir(engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas"))
                                   .filePath(QStringLiteral("models/") + QFileInfo(*c.model_dir).fileName());
        // The copies are compared with the originals by content. The code must use what lies
        // beside it, so that the export still works once the worker's own folder is gone.
        for (const char *name : {"model.pkl", "model_conf.json"})
            QCOMPARE(read_text(QDir(copied).filePath(QLatin1String(name))).toUtf8(),
                     read_text(QDir(*c.model_dir).filePath(QLatin1String(name))).toUtf8());
    }

    // The notebook finds the copy from its own folder.
    const QString nb = notebook_difference(QStringLiteral("predicted"), QStringLiteral("predict_nb"), 2);
    QVERIFY2(nb.isEmpty(), qPrintable(nb));

    // A model that is no longer on the worker refuses the export by its name, and nothing is written.
    const QString moved = *c.model_dir + QStringLiteral("_away");
    // The folder is moved away to look like a deleted model. It is moved back right after the
    // request and before the checks, so a failing check cannot leave the worker without it.
    QVERIFY(QDir().rename(*c.model_dir, moved));
    OPResult result;
    generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, QStringLiteral("predict_gone"), &result, {},
             m_sheets["predicted"].remote.get());
    QVERIFY(QDir().rename(moved, *c.model_dir));
    const QString said = result.msg.value_or(QString()) + result.msgs.join(QStringLiteral(" "));
    QVERIFY(!result.success);
    // The message has to name the model's file and the step's number, which is 2 as the formula
    // comes first. The export's folder must not exist at all, since the refusal comes before
    // anything is written.
    QVERIFY2(said.contains(model_conf) && said.contains(QStringLiteral("Step 2")), qPrintable(said));
    QVERIFY(!QFileInfo::exists(QDir(m_worker.home()).filePath(QStringLiteral("code/predict_gone"))));
}

namespace {

// Equal JSON, numbers compared as numbers (2 and 2.0 are the same answer).
bool same_json(const QJsonValue &a, const QJsonValue &b)
{
    // The generated code and the engine may write the same number differently, and one side may
    // put a decimal point where the other has none. Both are doubles after parsing and compare as
    // such.
    if (a.isDouble() && b.isDouble())
        return a.toDouble() == b.toDouble();
    // Arrays must have the same length and equal entries in the same order. The rows of a request
    // are sent in such arrays, so a changed row order is a difference.
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same_json(x[i], y[i]))
                return false;
        return true;
    }
    if (a.isObject() && b.isObject()) {
        // keys() of a QJsonObject comes back sorted, so the order in which the two senders wrote
        // the keys does not matter, while an additional or absent key does.
        const QJsonObject x = a.toObject(), y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (const QString &k : x.keys())
            if (!same_json(x.value(k), y.value(k)))
                return false;
        return true;
    }
    return a == b;
}

// Gives the body as the service would read it. A compressed body is unpacked first, because two
// compressors may produce different bytes for the same content, and the content is what the tests
// compare.
QJsonObject request_json(const RecordedRequest &r)
{
    return QJsonDocument::fromJson(r.header("content-encoding") == "lz4" ? lz4_unpack(r.body) : r.body).object();
}

} // namespace

void TstWorkerCodeGen::model_service_asked_as_the_engine_asks()
{
    // The service answers each row from its values: the quantity times ten, nothing for a row
    // without a price.
    ScriptedHttpServer host;
    QVERIFY(host.is_listening());
    // The handler answers by position: the list of columns puts qty first and price second in each
    // row. Order 1 with a quantity of 3 gets 30, while orders 3 and 6 have no price and get null.
    // The answers depend on the values sent, so a batch in the wrong order would show in the
    // frame.
    host.set_handler([](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
        QJsonArray out;
        for (const QJsonValue &row : request_json(r).value("data").toArray())
            out.append(row.toArray().at(1).isNull() ? QJsonValue() : QJsonValue(row.toArray().at(0).toDouble() * 10));
        return ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"predictions", out}}));
    });
    const QString token = QStringLiteral("tok-api-51c");
    // The model knows its inputs under other names than the worksheet, so the request must carry
    // q, p and prod. The batch size of 3 splits the eight rows into requests of 3, 3 and 2.
    const QString why = engine_sheet(
        QStringLiteral("api"), std::make_shared<NodeFileConnConf>(m_orders),
        {step(StepType::PREDICT_API, {{StepParam::PREDICT_API_URL, host.url_text() + "/models/m/predict"},
                                      {StepParam::PREDICT_API_TOKEN, token},
                                      {StepParam::COLUMN_LIST, QStringList{"qty", "price", "product"}},
                                      {StepParam::MODEL_COLUMN_LIST, QStringList{"q", "p", "prod"}},
                                      {StepParam::PREDICT_API_BATCH_SIZE, 3},
                                      {StepParam::COMPRESSION_ALGO, "lz4"},
                                      {StepParam::NEW_COLUMN_NAME, "score"}})});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // The recorded requests are copied before they are cleared. The generated code's own requests
    // then stand alone in the recorder and can be compared one by one.
    const QList<RecordedRequest> engine_asked = host.requests();
    QCOMPARE(engine_asked.size(), 3); // 8 rows in batches of 3
    host.clear_requests();

    QStringList paths;
    // The token reaches the code through an environment variable whose name belongs to the first
    // step. The comparison of the frames comes first, and the requests are looked at afterwards.
    const QString diff = library_difference(QStringLiteral("api"), QStringLiteral("PANDAS"), QStringLiteral("api_pandas"),
                                            {QStringLiteral("VELMORA_PREDICT_1_TOKEN=") + token}, {}, &paths);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    const QList<RecordedRequest> code_asked = host.requests();
    // The same number of requests means the same batches. Paths, the bearer token, the compression
    // and the unpacked bodies are then compared pair by pair, in the order in which they arrived.
    QCOMPARE(code_asked.size(), engine_asked.size());
    for (qsizetype k = 0; k < code_asked.size(); ++k) {
        QCOMPARE(code_asked[k].path, engine_asked[k].path);
        QCOMPARE(code_asked[k].header("authorization"), QByteArray("Bearer ") + token.toUtf8());
        QCOMPARE(code_asked[k].header("content-encoding"), QByteArray("lz4"));
        QVERIFY2(same_json(request_json(code_asked[k]), request_json(engine_asked[k])),
                 qPrintable(QJsonDocument(request_json(code_asked[k])).toJson(QJsonDocument::Compact) + " against " +
                            QJsonDocument(request_json(engine_asked[k])).toJson(QJsonDocument::Compact)));
    }
    // The worksheet's step holds the token, so it would be easy for it to slip into the generated
    // text. The reported files must not contain it.
    for (const QString &f : paths)
        QVERIFY2(!read_text(f).contains(token), qPrintable(f));
    // Without the token the code says where to give it.
    const QString folder = engine_dir(QStringLiteral("api_pandas"), QStringLiteral("pandas"));
    // The same module is run again without the variable. It has to stop, and its message has to
    // name the variable, as the user has no other hint where the token belongs.
    const PyRun py = run_python(QStringLiteral("import importlib, sys\nsys.path.insert(0, sys.argv[1])\n"
                                               "importlib.import_module('api_pandas.main').run()\n"),
                                {folder}, folder);
    QVERIFY(py.code != 0);
    QVERIFY2(py.output.contains(QStringLiteral("VELMORA_PREDICT_1_TOKEN")), qPrintable(py.output));
}

void TstWorkerCodeGen::placeholder_names_compile_and_run()
{
    // Names that look like placeholders, through every kind of step they can enter: each engine's
    // files compile, and the pandas library gives the engine's frame.
    QCOMPARE(m_sheets["hostile"].engine_frame.value("rows").toArray().size(), 2);
    // The types are not compared in this case. The point is that the odd names arrive as names,
    // and the values and column names show that.
    const QString diff = library_difference(QStringLiteral("hostile"), QStringLiteral("PANDAS"), QStringLiteral("hostile_run"));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QStringList all;
    // The other engines cannot run here, so their files are collected and compiled in one go. Each
    // engine has its own export name, and the paths gathered in all come from five different
    // folders.
    for (const QString engine : {"PANDAS", "DASK", "SPARK", "RAPIDS", "RAPIDS_DASK"}) {
        OPResult result;
        auto resp = generate(engine, {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")},
                             QStringLiteral("hostile_") + engine.toLower(), &result, {}, m_sheets["hostile"].remote.get());
        QVERIFY2(result.success && resp, qPrintable(engine + ": " + result.msg.value_or(QString())));
        all << resp->generated_file_paths;
    }
    // The driver counts the files it compiled. The test compares that count with the number of
    // modules and notebooks in the list, so a file skipped by the driver cannot go unnoticed.
    const PyRun py = run_python(QStringLiteral("import sys, py_compile, nbformat\n"
                                               "n = 0\n"
                                               "for p in sys.argv[1:]:\n"
                                               "    if p.endswith('.py'):\n"
                                               "        py_compile.compile(p, doraise=True)\n"
                                               "        n += 1\n"
                                               "    elif p.endswith('.ipynb'):\n"
                                               "        for c in nbformat.read(p, as_version=4).cells:\n"
                                               "            if c.cell_type == 'code':\n"
                                               "                compile(c.source, p, 'exec')\n"
                                               "        n += 1\n"
                                               "print('compiled', n)\n"),
                                all, QDir(m_worker.home()).filePath(QStringLiteral("code")));
    QVERIFY2(py.code == 0, qPrintable(py.output));
    QVERIFY2(py.output.contains(QStringLiteral("compiled %1").arg(all.filter(QRegularExpression("\\.(py|ipynb)$")).size())),
             qPrintable(py.output));
}

void TstWorkerCodeGen::main_says_what_it_writes_data()
{
    QTest::addColumn<QString>("export_kind");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("says");
    // The wording is the same for each kind the code can write. For the two others the sentence
    // also gives a reason, of which the rows hold just the beginning when a description of the
    // target follows.
    const QString writes = QStringLiteral("main() runs it and writes it where the worksheet last exported it");
    QTest::newRow("a file") << "file" << "PANDAS" << writes;
    QTest::newRow("an S3 key") << "s3" << "PANDAS" << writes;
    // The Dask code writes an S3 object's file partition by partition, then sends it.
    QTest::newRow("an S3 JSON key") << "s3 json" << "PANDAS" << writes;
    QTest::newRow("an S3 JSON key, dask") << "s3 json" << "DASK" << writes;
    QTest::newRow("a SQLite table") << "table" << "PANDAS" << writes;
    // The Dask code adds a table's rows partition by partition in one transaction.
    QTest::newRow("a SQLite table, dask") << "table" << "DASK" << writes;
    QTest::newRow("a PostgreSQL table, dask") << "postgresql" << "DASK" << writes;
    QTest::newRow("a MariaDB table, dask") << "mariadb" << "DASK" << writes;
    QTest::newRow("a kind the code cannot write") << "snowflake" << "PANDAS"
                                                  << "main() runs it and writes nothing (the worksheet's export, ";
    QTest::newRow("no export") << "none" << "PANDAS" << "main() runs it and writes nothing (the worksheet names no export)";
}

void TstWorkerCodeGen::main_says_what_it_writes()
{
    QFETCH(QString, export_kind);
    QFETCH(QString, engine);
    QFETCH(QString, says);
    // The export name holds both the kind and the engine. Spaces become underscores, as the name
    // is also used for the package that the driver imports.
    const QString export_name = QStringLiteral("main_%1_%2").arg(QString(export_kind).replace(' ', '_'), engine.toLower());
    const bool to_s3 = export_kind.startsWith(QLatin1String("s3"));
    // The key's ending decides the format, so the JSON kind differs from the CSV kind in nothing
    // but its name.
    const QString s3_key = export_kind == QLatin1String("s3 json") ? QStringLiteral("out/orders.json") : QStringLiteral("out/orders.csv");
    S3rverFixture s3;
    QStringList env;
    // The table's database is removed at the start, so the rows counted later were written by this
    // run.
    const QString db = QDir(m_worker.home()).filePath(QStringLiteral("exported.db"));
    QFile::remove(db);
    const bool on_server = export_kind == QLatin1String("postgresql") || export_kind == QLatin1String("mariadb");
    DbServer server(export_kind == QLatin1String("mariadb") ? DbServer::Kind::MariaDb : DbServer::Kind::Postgres);
    // The two server kinds need a password for the export, which has its own variable, apart from
    // the one a source would use.
    if (on_server) {
        if (!server.start())
            VELMORA_PEER_MISSING(qPrintable(export_kind + QStringLiteral(" could not start: ") + server.error()));
        env = {QStringLiteral("VELMORA_EXPORT_PASSWORD=") + DbServer::PASSWORD};
    }
    if (to_s3) {
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        env = {"AWS_ACCESS_KEY_ID=" + S3rverFixture::KEY_ID, "AWS_SECRET_ACCESS_KEY=" + S3rverFixture::SECRET};
    }
    OPResult result;
    auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result, [&](GenerateCodeRequest &r) {
        // Left null for the plain file. The request then keeps the export to m_export that
        // generate has put in.
        ConnConfPtr out;
        if (export_kind == QLatin1String("none")) {
            // Without an export step the module must still have a main(), which says that it
            // writes nothing.
            r.export_data_step_dict.reset();
        } else if (to_s3) {
            auto conf = std::make_shared<S3ConnConf>(S3rverFixture::BUCKET + "/");
            // The connection carries no keys. The generated code takes them from the environment
            // set above, so a passing run shows that it asks for them there.
            conf->endpoint_url = s3.url();
            conf->aws_region = S3rverFixture::REGION;
            conf->s3_keys = QStringList{S3rverFixture::BUCKET + "/" + s3_key};
            out = conf;
        } else if (export_kind == QLatin1String("table")) {
            auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", "exported.db"}});
            // A table name with a space has to be quoted in each statement the code sends. The
            // query at the end of the test quotes it in the same way.
            conf->target_table_name = QStringLiteral("by region");
            out = conf;
        } else if (on_server) {
            auto conf = ConnConfClassFactory::get_conn_conf_class(export_kind == QLatin1String("mariadb") ? VMRConn::MYSQL : VMRConn::POSTGRESQL)
                            ->create({{"host", "127.0.0.1"}, {"port", QString::number(server.port())}, {"database", DbServer::DATABASE},
                                      {"username", DbServer::USER}, {"password", DbServer::PASSWORD}});
            conf->target_table_name = QStringLiteral("by_region");
            out = conf;
        } else if (export_kind == QLatin1String("snowflake")) {
            auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::SNOWFLAKE)->create({{"account", "a"}});
            conf->target_table_name = QStringLiteral("t");
            out = conf;
        }
        if (out)
            r.export_data_step_dict = Step(StepType::SAVE, {{StepParam::CONN_CONF, out->to_dict()}}).to_dict();
    });
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, engine.toLower());
    const QString code = read_text(QDir(folder).filePath(export_name + QStringLiteral("/main.py")));
    // The sentence must stand both at the top of the module and in the docstring of main(). The
    // second begins with a capital, hence the M in front of the text without its first letter.
    QVERIFY2(code.contains(says), qPrintable(code.left(400)));
    // The docstring of main() says it too.
    QVERIFY2(code.contains(QStringLiteral("def main():\n    \"\"\"M") + says.mid(1)), qPrintable(code.right(600)));
    // Removed so that its existence afterwards can be read as a sign: the file must be there for
    // the file kind and must be absent for the others.
    QFile::remove(m_export);
    // main() runs in each case, also where it writes nothing, and must end without an error. For
    // the SQLite table the driver then asks the database itself for the number of rows and the
    // first region.
    const PyRun py = run_python(QStringLiteral("import importlib, sqlite3, sys\nsys.path.insert(0, sys.argv[1])\n"
                                               "importlib.import_module(sys.argv[2] + '.main').main()\n"
                                               "if sys.argv[3] == 'table':\n"
                                               "    con = sqlite3.connect(sys.argv[4])\n"
                                               "    print('rows', con.execute('select count(*), min(region) from \"by region\"')"
                                               ".fetchone())\n"),
                                {folder, export_name, export_kind, db}, folder, env);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    QCOMPARE(QFile::exists(m_export), export_kind == QLatin1String("file"));
    if (to_s3) {
        // The object is fetched from the store and not from a local copy. The CSV is recognised by
        // its header, the JSON by its three records, one per region.
        const std::optional<QByteArray> got = s3.get_object(s3_key);
        QVERIFY(got);
        if (export_kind == QLatin1String("s3"))
            QVERIFY2(got->startsWith("region,manager,total,"), got->constData());
        else
            QCOMPARE(QJsonDocument::fromJson(*got).array().size(), 3);
    }
    if (export_kind == QLatin1String("table"))
        QVERIFY2(py.output.contains(QStringLiteral("rows (3, 'east')")), qPrintable(py.output));
    if (on_server) {
        QString rows;
        // The count and the smallest region are joined into one text, since both databases know
        // concat and the answer then looks the same. Three rows and east are what the main list
        // ends with.
        QVERIFY2(server.admin_sql(QStringLiteral("SELECT concat(count(*), '/', min(region), '/') FROM by_region"), &rows),
                 qPrintable(server.error()));
        QVERIFY2(rows.contains(QStringLiteral("3/east/")), qPrintable(rows));
    }
}

void TstWorkerCodeGen::table_export_keeps_times_and_every_character_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("pandas") << "PANDAS";
    QTest::newRow("dask") << "DASK";
}

// The generated code's new MariaDB table holds what the application's would: microseconds (a
// DATETIME kept whole seconds), an emoji and a text past 64 KB (a TEXT in the database's
// character set refused them).
void TstWorkerCodeGen::table_export_keeps_times_and_every_character()
{
    QFETCH(QString, engine);
    // This server receives the export. The source is a plain file, so the worksheet itself does
    // not depend on the database.
    DbServer server(DbServer::Kind::MariaDb);
    if (!server.start())
        VELMORA_PEER_MISSING(qPrintable(QStringLiteral("MariaDB could not start: ") + server.error()));
    const QString sheet = QStringLiteral("table export edges");
    // The worksheet is made by the first row of the test and used again by the second. The server
    // is new for each, so the table edges does not exist when the code starts.
    if (!m_sheets.count(sheet)) {
        const QString path = QDir(m_worker.home()).filePath(QStringLiteral("table_edges.csv"));
        // The first text begins with an emoji, four bytes in UTF-8. The second is 40000 euro signs
        // of three bytes each, 120000 bytes together, which is well past the 65535 a TEXT column
        // holds. The dates have microseconds, one of them before 1970.
        QByteArray text = "id,t,d\n1,\xf0\x9f\x98\x80 x,2024-01-02 03:04:05.123456\n2,";
        for (int i = 0; i < 40000; ++i)
            text += "\xe2\x82\xac";
        text += ",1969-12-31 23:59:59.5\n";
        write_text(path, text);
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path),
                                         {step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "d"}, {StepParam::COLUMN_TYPE, "Date Time"}})});
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    const QString export_name = QStringLiteral("table_edges_%1").arg(engine.toLower());
    OPResult result;
    auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                         [&](GenerateCodeRequest &r) {
                             auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::MYSQL)
                                             ->create({{"host", "127.0.0.1"}, {"port", QString::number(server.port())},
                                                       {"database", DbServer::DATABASE}, {"username", DbServer::USER},
                                                       {"password", DbServer::PASSWORD}});
                             // The table does not exist yet, so the generated code has to choose
                             // the column types itself, and those are what this test is about.
                             conf->target_table_name = QStringLiteral("edges");
                             r.export_data_step_dict = Step(StepType::SAVE, {{StepParam::CONN_CONF, conf->to_dict()}}).to_dict();
                         },
                         m_sheets[sheet].remote.get());
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
    const PyRun py = run_python(QStringLiteral("import importlib, sys\nsys.path.insert(0, sys.argv[1])\n"
                                               "importlib.import_module(sys.argv[2] + '.main').main()\n"),
                                {folder, export_name}, folder, {QStringLiteral("VELMORA_EXPORT_PASSWORD=") + DbServer::PASSWORD});
    QVERIFY2(py.code == 0, qPrintable(py.output));
    QString rows;
    // The lengths are asked in characters and not in bytes. The first text is also returned as
    // hexadecimal bytes, so a client's character set cannot change it on the way back.
    QVERIFY2(server.admin_sql(QStringLiteral("SELECT id, d, char_length(t), if(id = 1, hex(t), '') FROM edges ORDER BY id"), &rows),
             qPrintable(server.error()));
    // The first text has 3 characters: the emoji F09F9880, a space 20 and an x 78. The second must
    // still have its 40000, and its half second is shown with six digits because the column keeps
    // microseconds.
    QCOMPARE(rows.trimmed(), QStringLiteral("1\t2024-01-02 03:04:05.123456\t3\tF09F98802078\n2\t1969-12-31 23:59:59.500000\t40000"));
}

namespace {

// Twenty rows (three blocks and more for Dask) whose steps give, when lossy, a column of every
// value some written file or table does not give back: texts "null" (t) and empty (e), an
// infinity (q), -0.0 (s), a date-time with nanoseconds (d) and durations (w). The clean file's
// steps give the same kinds of column without such values, and no durations.
// A control character in g (and e) is one a workbook writes as an escape, which pandas reads as its letters.
QByteArray losses_csv(bool lossy)
{
    // When lossy, t becomes null in rows 1, 5, 9, 13 and 17, g is empty in 5, 10, 15 and 20, the
    // divisor z is 0 in rows 7 and 14, s is -0.0 in row 11, and d has nanoseconds in row 3. Row 17
    // has half a second in both files, so a fraction as such must not bring a warning.
    QByteArray out = "t,g,n,z,s,d\n";
    for (int r = 1; r <= 20; ++r) {
        const QByteArray day = "2024-01-" + QByteArray::number(r).rightJustified(2, '0');
        out += (lossy && r % 4 == 1 ? "b," : "a,") + QByteArray(lossy && r % 5 == 0 ? "," : lossy && r == 2 ? "x\x01y," : "x,") + QByteArray::number(r) + ".5," +
               (lossy && r % 7 == 0 ? "0," : "1,") + (lossy && r == 11 ? "-0.0," : "0.5,") +
               (lossy && r == 3 ? day + " 03:04:05.123456789" : r == 17 ? day + " 10:00:00.5" : day + " 10:00:00") + '\n';
    }
    return out;
}

StepList losses_steps(bool durations)
{
    // The values are made by steps because a file cannot hold them all. The letter b turns into
    // the text null only after reading, CONCAT gives an empty text for a gap, and n divided by z
    // is infinite where z is 0. d must be a date before the durations can be taken from it.
    StepList out{
        step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "d"}, {StepParam::COLUMN_TYPE, "Date Time"}}),
        step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "t"}, {StepParam::OLD_VALUE, "b"}, {StepParam::NEW_VALUE, "null"}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "e"}, {StepParam::FORMULA_EXPRESSION, "CONCAT(col[g])"}}),
        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "q"}, {StepParam::FORMULA_EXPRESSION, "col[n] / col[z]"}}),
    };
    if (durations)
        out << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "w"}, {StepParam::FORMULA_EXPRESSION, "col[d] - DATE(2024, 1, 1)"}});
    return out;
}

} // namespace

void TstWorkerCodeGen::generated_writes_tell_what_they_lose_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("frame");
    // Each kind of target is tried with both engines. The three rows at the end use a frame
    // changed to suit their target, and the name of that frame tells the test which step to add.
    for (const char *engine : {"PANDAS", "DASK"}) {
        const QByteArray tag = QByteArray(engine).toLower();
        for (const char *kind : {"csv", "json", "xlsx", "sqlite", "postgresql"})
            QTest::addRow("%s, %s", kind, tag.constData()) << engine << kind << "every loss";
        // An S3 key is the file written, then sent.
        QTest::addRow("csv to S3, %s", tag.constData()) << engine << "s3" << "every loss";
        // A MariaDB column of numbers holds no infinity: the frame is written without one.
        QTest::addRow("mariadb, %s", tag.constData()) << engine << "mariadb" << "finite";
        // An array of no records holds no names.
        QTest::addRow("json of no rows, %s", tag.constData()) << engine << "json" << "no rows";
    }
}

// The generated code's writes tell, naming the column, what the file or table does not give
// back, in the words of the application's own export of the same frame, counted over Dask's
// partitions as over the whole frame; a frame without such values is written without a word.
// A server's table keeps of the times what it keeps of the application's.
void TstWorkerCodeGen::generated_writes_tell_what_they_lose()
{
    QFETCH(QString, engine);
    QFETCH(QString, kind);
    QFETCH(QString, frame);
    const QDir home(m_worker.home());
    // The name of the lossy sheet holds the kind of frame, while the clean one is the same for
    // each row. Both are dropped at the end of a row and made anew by the next.
    const QString lossy_sheet = QStringLiteral("write losses: ") + frame, clean_sheet = QStringLiteral("no write losses");
    const auto drop = qScopeGuard([&] {
        drop_sheet(lossy_sheet);
        drop_sheet(clean_sheet);
    });
    // The finite frame loses the column with the infinities again, because a MariaDB table would
    // refuse them. The frame without rows keeps its columns, as the filter asks for a negative n
    // and n starts at 1.5.
    StepList lossy_steps = losses_steps(true);
    if (frame == QLatin1String("finite"))
        lossy_steps << step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"q"}}});
    else if (frame == QLatin1String("no rows"))
        lossy_steps << step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] < 0"}});
    for (const auto &[name, lossy, steps] :
         {std::tuple{lossy_sheet, true, lossy_steps}, std::tuple{clean_sheet, false, losses_steps(false)}}) {
        const QString path = home.filePath(lossy ? QStringLiteral("write_losses.csv") : QStringLiteral("no_write_losses.csv"));
        // The source files are written again for each row of the test, so it does not matter which
        // row runs first.
        write_text(path, losses_csv(lossy));
        const QString why = engine_sheet(name, std::make_shared<NodeFileConnConf>(path), steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    // Three kinds write a table, and two of those need a server. SQLite is a file, for which a new
    // database is made for each run.
    const bool on_server = kind == QLatin1String("postgresql") || kind == QLatin1String("mariadb");
    const bool table = on_server || kind == QLatin1String("sqlite");
    DbServer server(kind == QLatin1String("mariadb") ? DbServer::Kind::MariaDb : DbServer::Kind::Postgres);
    if (on_server && !server.start())
        VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + server.error()));
    S3rverFixture s3;
    if (kind == QLatin1String("s3"))
        QVERIFY2(s3.start(), qPrintable(s3.error()));
    // The application's writer runs inside this process, so it needs to be told the worker's home
    // in order to resolve a database file named relative to it.
    const velmora::worker::HomePaths paths(m_worker.home());
    // Builds the connection for either writer. The name tells the two tables apart: the
    // application writes app_ and the generated code gen_, in the same database on a server and in
    // two files for SQLite.
    const auto table_conf = [&](const QString &name, const QString &database) {
        ConnConfPtr out = !on_server ? ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", database}})
                                     : ConnConfClassFactory::get_conn_conf_class(kind == QLatin1String("mariadb") ? VMRConn::MYSQL
                                                                                                                  : VMRConn::POSTGRESQL)
                                           ->create({{"host", "127.0.0.1"}, {"port", QString::number(server.port())},
                                                     {"database", DbServer::DATABASE}, {"username", DbServer::USER},
                                                     {"password", DbServer::PASSWORD}});
        std::static_pointer_cast<RelationalConnConf>(out)->target_table_name = name;
        return out;
    };
    const QString tag = QStringLiteral("%1_%2").arg(kind, engine.toLower());
    // The lossy frame must bring warnings and the clean one none. Without the second pass, code
    // that warned about everything would look right.
    for (const QString &name : {lossy_sheet, clean_sheet}) {
        const bool lossy = name != clean_sheet;
        const QString stem = QStringLiteral("%1_%2").arg(lossy ? QStringLiteral("lossy") : QStringLiteral("clean"), tag);
        // The frame is fetched as a whole, because the application's own writers and their warning
        // functions work on a DataFrame.
        auto [df, got] = m_sheets[name].remote->api_manager->get_df(m_sheets[name].remote->webs_client, GetDFRequest());
        QVERIFY(got.success && df);
        // What the application's own export of the frame says.
        QStringList want;
        ConnConfPtr target;
        if (table) {
            const QString database = QStringLiteral("losses_%1.db").arg(stem);
            QFile::remove(home.filePath(database));
            // The application writes into a database file that exists (an empty one is).
            write_text(home.filePath(QStringLiteral("app_") + database), {});
            try {
                // Writes the same frame with the application's code and keeps the warnings it
                // returns. They are the measure for the generated code, and the table it leaves is
                // compared with the other one later.
                const auto conf = std::static_pointer_cast<RelationalConnConf>(table_conf(QStringLiteral("app_") + stem, QStringLiteral("app_") + database));
                want = velmora::worker::RelationalSource(*conf, paths).write(*df, conf->target_table_name);
            } catch (const VMRError &e) {
                QFAIL(qPrintable(e.message()));
            }
            target = table_conf(QStringLiteral("gen_") + stem, database);
            // SQLite keeps the application's nanoseconds in their text; pandas' to_sql writes
            // Python's times, which hold microseconds.
            if (kind == QLatin1String("sqlite") && lossy) {
                // The expected list is in column order, so the sentence about d has to go in front
                // of the one about the durations in w. If there is none about w, it goes to the
                // end.
                const qsizetype at = want.indexOf(QRegularExpression(QStringLiteral("^Column 'w'.*")));
                want.insert(at < 0 ? want.size() : at,
                            QStringLiteral("Column 'd': 1 value loses its nanoseconds: pandas writes a table's times to the microsecond"));
            }
        } else if (kind == QLatin1String("s3")) {
            // For an S3 key the warnings are those of the CSV file, as the object is that file.
            want = csv_export_warnings(*df);
            auto conf = std::make_shared<S3ConnConf>(S3rverFixture::BUCKET + "/");
            conf->endpoint_url = s3.url();
            conf->aws_region = S3rverFixture::REGION;
            conf->s3_keys = QStringList{S3rverFixture::BUCKET + "/out/losses_" + stem + ".csv"};
            target = conf;
        } else {
            // For the file kinds the warnings come from the functions the application's export
            // uses, one per format. The format of the generated export is chosen by the file's
            // ending, which is the kind itself.
            want = kind == QLatin1String("csv") ? csv_export_warnings(*df) : kind == QLatin1String("json") ? json_export_warnings(*df)
                                                                                                            : xlsx_export_warnings(*df);
            const QString file = home.filePath(QStringLiteral("out/losses_%1.%2").arg(stem, kind));
            QFile::remove(file);
            target = std::make_shared<NodeFileConnConf>(file);
        }
        // Guards the fixture. If the lossy frame stopped holding a value that the format loses,
        // the comparison would be between two empty lists and prove nothing.
        if (lossy)
            QVERIFY2(!want.isEmpty(), "the fixture holds no value the export loses");
        else
            QVERIFY2(want.isEmpty(), qPrintable(want.join('\n')));
        const QString export_name = QStringLiteral("losses_") + stem;
        OPResult result;
        auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                             [&](GenerateCodeRequest &r) {
                                 r.export_data_step_dict = Step(StepType::SAVE, {{StepParam::CONN_CONF, target->to_dict()}}).to_dict();
                             },
                             m_sheets[name].remote.get());
        QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
        const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
        const QString told_path = QDir(folder).filePath(QStringLiteral("told.json"));
        // The warnings the generated code gives, each time it gives one.
        const PyRun py = run_python(QStringLiteral("import importlib, json, os, sys, warnings\nsys.path.insert(0, sys.argv[1])\n"
                                                   "m = importlib.import_module(sys.argv[2] + '.main')\n"
                                                   "if sys.argv[4] == 'DASK' and m.load().npartitions < 3:\n"
                                                   "    sys.exit('%d partitions' % m.load().npartitions)\n"
                                                   "folder = os.path.realpath(sys.argv[1]) + os.sep\n"
                                                   "with warnings.catch_warnings(record=True) as got:\n"
                                                   "    warnings.simplefilter('always')\n"
                                                   "    m.main()\n"
                                                   "json.dump([str(w.message) for w in got if w.category is UserWarning and "
                                                   "os.path.realpath(w.filename).startswith(folder)], open(sys.argv[3], 'w'))\n"),
                                    {folder, export_name, told_path, engine}, folder,
                                    {QStringLiteral("VELMORA_DASK_BLOCK_BYTES=200"), QStringLiteral("VELMORA_EXPORT_PASSWORD=") + DbServer::PASSWORD,
                                     "AWS_ACCESS_KEY_ID=" + S3rverFixture::KEY_ID, "AWS_SECRET_ACCESS_KEY=" + S3rverFixture::SECRET});
        QVERIFY2(py.code == 0, qPrintable(py.output));
        if (kind == QLatin1String("s3"))
            QVERIFY(s3.get_object(QStringLiteral("out/losses_") + stem + QStringLiteral(".csv")));
        // The lists must be equal, in their order and in how often each sentence occurs. A
        // sentence given once per partition would therefore fail, as the losses have to be counted
        // over the whole frame.
        QStringList told;
        for (const QJsonValue &v : QJsonDocument::fromJson(read_text(told_path).toUtf8()).array())
            told << v.toString();
        QVERIFY2(told == want, qPrintable(QStringLiteral("%1:\n%2\nagainst the application's\n%3").arg(name, told.join('\n'), want.join('\n'))));
        // PostgreSQL rounds the nanoseconds' text, where Python's datetime would have cut them;
        // MariaDB cuts it.
        if (on_server) {
            // The times of both tables are read back as one text each, ordered by n, which is
            // different in each row. Comparing the texts shows whether the two writers left the
            // same fractions.
            QString app, gen;
            const QString times = kind == QLatin1String("mariadb") ? QStringLiteral("SELECT group_concat(CAST(d AS CHAR) ORDER BY n) FROM %1")
                                                                   : QStringLiteral("SELECT string_agg(d::text, ',' ORDER BY n) FROM %1");
            QVERIFY2(server.admin_sql(times.arg(QStringLiteral("app_") + stem), &app) &&
                         server.admin_sql(times.arg(QStringLiteral("gen_") + stem), &gen),
                     qPrintable(server.error()));
            QCOMPARE(gen, app);
            if (lossy)
                QVERIFY2(app.contains(kind == QLatin1String("mariadb") ? QStringLiteral("2024-01-03 03:04:05.123456")
                                                                       : QStringLiteral("2024-01-03 03:04:05.123457")),
                         qPrintable(app));
        }
    }
}

void TstWorkerCodeGen::unwritable_steps_refuse_the_export_data()
{
    // Steps no engine here runs or that need what exported code does not hold: no code is
    // generated, and the answer names the step.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("inferred fill") << "infer" << "Step 2 (Infer Missing Values)";
    QTest::newRow("unknown function") << "function" << "NOSUCH";
    QTest::newRow("user function without its code") << "udf" << "UDF_NOWHERE";
    QTest::newRow("join of a source the code cannot read") << "join" << "Step 2 (";
}

void TstWorkerCodeGen::unwritable_steps_refuse_the_export()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    Step unwritable;
    if (kind == QLatin1String("infer")) {
        unwritable = step(StepType::NODE_HANDLE_MISSING_INFER, {});
    } else if (kind == QLatin1String("udf")) {
        // The formula calls two user functions and brings the code of one. The refusal must name
        // the other, written in capitals as the evaluator knows it.
        unwritable = step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "x"},
                                                  {StepParam::FORMULA_EXPRESSION, "UDF_twice(col[qty]) + UDF_nowhere(col[qty])"},
                                                  {StepParam::UDF_DEF_CODE_LIST, QStringList{"def udf_twice(x):\n    return x * 2\n"}}});
    } else if (kind == QLatin1String("function")) {
        unwritable = step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "x"},
                                                  {StepParam::FORMULA_EXPRESSION, "NOSUCH(col[qty])"}});
    } else {
        // A connection the exported code cannot read, used as the right side of a join. It is
        // never opened: the refusal comes while the code is being written.
        auto snow = ConnConfClassFactory::get_conn_conf_class(VMRConn::SNOWFLAKE)->create({{"account", "a"}, {"username", "u"}});
        unwritable = step(StepType::JOIN, {{StepParam::CONN_CONF, snow->to_dict()}, {StepParam::LEFT_KEY_COLUMN_NAME, "region"},
                                           {StepParam::RIGHT_KEY_COLUMN_NAME, "region"}, {StepParam::JOIN_TECHNIQUE, "left"}});
    }
    // generate_code is called directly, without a worker. The steps here could not have been run
    // on a worksheet first, so there would be no sheet from which to ask for the code.
    velmora::worker::CodeGenInput in;
    in.engine = QStringLiteral("PANDAS");
    in.template_list = {QStringLiteral("PYTHON_LIB"), QStringLiteral("JUPYTER")};
    in.worksheet_name = QStringLiteral("main");
    in.export_name = QStringLiteral("refused");
    in.export_folder = QDir(m_worker.home()).filePath(QStringLiteral("code/refused_step"));
    // The list begins with the load, as the worker's own lists do. The load is not counted as a
    // step in messages, so the sort is step 1 and the refused one step 2.
    in.steps = {step(StepType::LOAD, {{StepParam::CONN_CONF, NodeFileConnConf(m_orders).to_dict()}}),
                step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"qty"}}}), unwritable};
    // The refusal must be a ValueError whose message names the step or function and says that it
    // cannot be written as code. Reaching the end of the call is the failure here.
    try {
        const auto files = velmora::worker::generate_code(in);
        QFAIL(qPrintable(QStringLiteral("%1 files generated").arg(files.size())));
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(message) && e.message().contains(QStringLiteral("cannot be written as code")),
                 qPrintable(e.message()));
    }
}

void TstWorkerCodeGen::texts_enter_docstrings_escaped_data()
{
    // Exports the code names but does not write: their description enters the docstrings.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariantMap>("fields");
    QTest::newRow("SQL Server host with a backslash") << "mssql" << QVariantMap{{"host", "dbhost\\NEWSQL"}, {"database", "sales"}};
    QTest::newRow("database named with three quotes") << "postgresql" << QVariantMap{{"host", "h"}, {"database", "D\"\"\"B"}};
    QTest::newRow("quotes, tab and line separator")
        << "mysql" << QVariantMap{{"host", "h'''"}, {"database", QString("x\"\t\\\"\"") + QChar(0x2028) + "y"}};
}

void TstWorkerCodeGen::texts_enter_docstrings_escaped()
{
    QFETCH(QString, kind);
    QFETCH(QVariantMap, fields);
    // Each kind has another way to break a docstring: a backslash before N, which begins a named
    // character in Python, three quotes, and a mix of quotes, a tab, a backslash and a line
    // separator.
    const VMRConn type = kind == QLatin1String("mssql")   ? VMRConn::MSSQL
                         : kind == QLatin1String("mysql") ? VMRConn::MYSQL
                                                          : VMRConn::POSTGRESQL;
    auto out = ConnConfClassFactory::get_conn_conf_class(type)->create(fields);
    if (type == VMRConn::MSSQL)
        out->target_table_name = QStringLiteral("orders");
    // The description is taken from the connection itself, so the test keeps up with changes in
    // its wording. What counts is that Python reads it back unchanged.
    const QString desc = out->friendly_long_desc();
    const QString export_name = QStringLiteral("desc_") + kind;
    OPResult result;
    auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")},
                         export_name, &result, [&](GenerateCodeRequest &r) {
                             r.export_data_step_dict = Step(StepType::SAVE, {{StepParam::CONN_CONF, out->to_dict()}}).to_dict();
                         });
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    // Every file compiles, and the docstrings of the module and of main() read as the description.
    const PyRun py = run_python(QStringLiteral("import ast, sys, nbformat\n"
                                               "desc = sys.argv[1]\n"
                                               "for p in sys.argv[2:]:\n"
                                               "    if p.endswith('.ipynb'):\n"
                                               "        for c in nbformat.read(p, as_version=4).cells:\n"
                                               "            if c.cell_type == 'code':\n"
                                               "                compile(c.source, p, 'exec')\n"
                                               "    elif p.endswith('.py'):\n"
                                               "        tree = ast.parse(open(p, encoding='utf-8').read(), p)\n"
                                               "        compile(tree, p, 'exec')\n"
                                               "        if p.endswith('/main.py'):\n"
                                               "            main = [n for n in tree.body if getattr(n, 'name', '') == 'main']\n"
                                               "            for doc in [ast.get_docstring(tree, False), ast.get_docstring(main[0], False)]:\n"
                                               "                assert desc in doc, doc\n"
                                               "            print('described')\n"),
                                QStringList{desc} + resp->generated_file_paths, engine_dir(export_name, QStringLiteral("pandas")));
    // The driver prints its word after checking main.py. Asking for that word makes sure the file
    // was among those reported and the check really took place.
    QVERIFY2(py.code == 0 && py.output.contains(QStringLiteral("described")), qPrintable(py.output));
}

void TstWorkerCodeGen::code_that_does_not_compile_names_file_and_line()
{
    // A snippet changed after its step ran, into code that parses but does not compile (a return
    // outside a function): the worker answers a failure naming the file and the line, and
    // writes nothing.
    const QString snippet = QDir(m_worker.home()).filePath(QStringLiteral("snippets/add_one.py"));
    // The snippet lies in a folder of its own in the worker's home and is read by path, both when
    // the step runs and when the code is generated. That second reading is what this test makes
    // use of.
    QDir().mkpath(QFileInfo(snippet).absolutePath());
    const QByteArray good = "def add_one(df):\n    df['one'] = 1\n    return df\n";
    write_text(snippet, good);
    const QString why = engine_sheet(QStringLiteral("snippet"), std::make_shared<NodeFileConnConf>(m_orders),
                                     {step(StepType::RUN_SNIPPET, {{StepParam::SNIPPET_PATH, snippet}})});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    WorksheetManager *sheet = m_sheets["snippet"].remote.get();
    OPResult result;
    // The unchanged snippet is exported first. This shows that the later refusal comes from the
    // change, and it gives the module in which the position of the snippet's text can be looked
    // up.
    generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, QStringLiteral("snippet_ok"), &result, {}, sheet);
    QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
    const QStringList lines =
        read_text(engine_dir(QStringLiteral("snippet_ok"), QStringLiteral("pandas")) + QStringLiteral("/snippet_ok/main.py")).split('\n');
    QVERIFY(lines.contains(QStringLiteral("    df['one'] = 1")));
    // The snippet's last line, then two empty ones and the added line.
    const qsizetype added = lines.indexOf(QStringLiteral("    df['one'] = 1")) + 2 + 3;

    // The good text ends with a line end, so the two line ends before the added return make two
    // empty lines. The text parses, as return is a statement, and fails when it is compiled.
    write_text(snippet, good + "\n\nreturn df\n");
    const auto said = [](const OPResult &r) { return r.msg.value_or(QString()) + r.msgs.join(QLatin1Char(' ')); };
    for (const QString &tmpl : {QStringLiteral("PYTHON_LIB"), QStringLiteral("JUPYTER")}) {
        const QString export_name = QStringLiteral("snippet_bad_") + tmpl.toLower();
        const QString folder = engine_dir(export_name, QStringLiteral("pandas"));
        // The notebook's fourth cell is the step's: its comment, the snippet, then the added line.
        const QString where = tmpl == QLatin1String("JUPYTER")
                                  ? folder + QLatin1Char('/') + export_name + QStringLiteral("_main.ipynb does not compile: cell 4: "
                                                            "SyntaxError: 'return' outside function (line 7)")
                                  : folder + QStringLiteral("/%1/main.py does not compile: "
                                                            "SyntaxError: 'return' outside function (line %2)")
                                                 .arg(export_name)
                                                 .arg(added);
        generate(QStringLiteral("PANDAS"), {tmpl}, export_name, &result, {}, sheet);
        QVERIFY(!result.success);
        QVERIFY2(said(result).contains(QStringLiteral("The generated file ") + where), qPrintable(said(result)));
        // The folder itself must not exist, so the worker has to compile the texts before it
        // writes the first of them.
        QVERIFY(!QFileInfo::exists(folder));
    }
}

void TstWorkerCodeGen::dask_partitions_give_the_engine_frame_data()
{
    // Files cut into small blocks, as Dask cuts every CSV file past 64 MB: partitions that each
    // number their rows from 0, and whose own values alone would type a result otherwise (a
    // truth value without a gap, a function's result with no value, numbers where the column
    // holds texts, a text column read as numbers).
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<int>("block_bytes");
    // The second of each pair cuts so finely that some partitions are left with no complete row.
    // Those empty parts must carry the same types as the others. library_difference itself demands
    // at least three partitions.
    QTest::newRow("functions, three partitions") << "functions" << 80;
    QTest::newRow("functions, a row or none each") << "functions" << 30;
    QTest::newRow("fills, three partitions") << "fills" << 30;
    QTest::newRow("fills, a row or none each") << "fills" << 12;
}

void TstWorkerCodeGen::dask_partitions_give_the_engine_frame()
{
    QFETCH(QString, sheet);
    QFETCH(int, block_bytes);
    const QString diff = library_difference(sheet, QStringLiteral("DASK"), QStringLiteral("parts_%1_%2").arg(sheet).arg(block_bytes),
                                            {}, {}, nullptr, block_bytes, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::dask_reads_late_types_as_the_engine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("block_bytes");
    QTest::addColumn<bool>("notebook");
    // Each kind runs whole, in blocks of 20 bytes, and in such blocks through the notebook. The
    // first shows that the values are right at all, so a failure in the others points to the
    // partitions.
    for (const char *kind : {"whole", "decimal", "truth", "date", "numeric text"}) {
        QTest::addRow("%s, one partition", kind) << QString::fromLatin1(kind) << 0 << false;
        QTest::addRow("%s, several", kind) << QString::fromLatin1(kind) << 20 << false;
        QTest::addRow("%s, several, notebook", kind) << QString::fromLatin1(kind) << 20 << true;
    }
}

void TstWorkerCodeGen::dask_reads_late_types_as_the_engine()
{
    // The reader names the types the engine's reader found; a function that gives texts in
    // the first partitions and numbers in the last is one text column, as the engine's, already
    // for the next step that reads it, in the library and the notebook alike.
    QFETCH(QString, kind);
    QFETCH(int, block_bytes);
    QFETCH(bool, notebook);
    // The three rows of a kind share one worksheet, made by the first of them. The sheets are
    // kept, since the rows come one after another.
    const QString sheet = QStringLiteral("late ") + kind;
    const bool date = kind == QLatin1String("date");
    if (!m_sheets.count(sheet)) {
        const QString path = QDir(m_worker.home()).filePath(QStringLiteral("late_%1.csv").arg(kind).replace(' ', '_'));
        write_text(path, late_csv(kind));
        // pick is the text small up to id 12 and a number after it, so the first partitions hold
        // texts and the last hold nothing but numbers. flag compares pick with the text 15, which
        // succeeds only if pick has become a text column by then.
        StepList steps{step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "pick"},
                                                    {StepParam::FORMULA_EXPRESSION, "IF(col[id] > 12, col[id], 'small')"}}),
                       step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "flag"},
                                                    {StepParam::FORMULA_EXPRESSION, "IF(col[pick] == '15', 'yes', 'no')"}})};
        if (date)
            steps << step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "k"}, {StepParam::COLUMN_TYPE, "Date Time"}});
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Row 14 from 0 is id 15. After id and k the two new columns stand at positions 2 and 3:
        // pick as the text 15 and flag as yes. The engine itself is checked here before the
        // generated code is compared with it.
        const QJsonArray row14 = m_sheets[sheet].engine_frame.value("rows").toArray()[14].toArray();
        QCOMPARE(row14[2], QJsonValue("15"));
        QCOMPARE(row14[3], QJsonValue("yes"));
    }
    const QString export_name =
        QStringLiteral("late_%1_%2%3").arg(kind).arg(block_bytes).arg(notebook ? "_nb" : "").replace(' ', '_');
    // The notebook has one step cell per step, two of them, and a third for dates, which get a
    // change of type at the end.
    const QString diff = notebook ? notebook_difference(sheet, export_name, date ? 3 : 2, QStringLiteral("DASK"), block_bytes, true)
                                  : library_difference(sheet, QStringLiteral("DASK"), export_name, {}, {}, nullptr, block_bytes,
                                                       true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::moved_gaps_read_as_the_engine_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("block_bytes");
    QTest::newRow("pandas") << "PANDAS" << 0;
    QTest::newRow("dask, one partition") << "DASK" << 0;
    QTest::newRow("dask, several") << "DASK" << 40;
}

void TstWorkerCodeGen::moved_gaps_read_as_the_engine()
{
    // The code is generated while the whole numbers and the truth values have no gap and the
    // decimals have theirs in row 13; the file then has a blank id and truth value in data row
    // 2 and the decimals' gap in row 5. The code reads it as the engine reads the file now.
    QFETCH(QString, engine);
    QFETCH(int, block_bytes);
    const QString tag = engine.toLower() + QString::number(block_bytes);
    const QString path = QDir(m_worker.home()).filePath(QStringLiteral("moved_%1.csv").arg(tag));
    // Writes the twenty rows with the gaps where they are asked for. The first number places the
    // gap in id and t, the second the one in k. Rows count from 1, so 0 means no gap.
    const auto rows = [](int gap, int k_gap) {
        QByteArray out = "id,k,t\n";
        for (int r = 1; r <= 20; ++r)
            out += (r == gap ? QByteArray() : QByteArray::number(r)) + ',' + (r == k_gap ? QByteArray() : QByteArray::number(r * 3)) +
                   ',' + (r == gap ? QByteArray() : QByteArray(r % 3 ? "True" : "False")) + '\n';
        return out;
    };
    const StepList steps{step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "pick"},
                                                      {StepParam::FORMULA_EXPRESSION, "IF(col[id] > 12, col[id], 'small')"}}),
                         step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"},
                                                      {StepParam::FORMULA_EXPRESSION, "col[id] * 2"}})};
    write_text(path, rows(0, 13));
    const QString then = QStringLiteral("moved then ") + tag, now = QStringLiteral("moved now ") + tag;
    const auto drop = qScopeGuard([&] {
        drop_sheet(then);
        drop_sheet(now);
    });
    // This worksheet is what the code is generated from. The two checks after it make sure that
    // the engine saw whole numbers and truth values without gaps at that time.
    QString why = engine_sheet(then, std::make_shared<NodeFileConnConf>(path), steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(m_sheets[then].engine_frame.value("types").toArray()[0], QJsonValue("int64"));
    QCOMPARE(m_sheets[then].engine_frame.value("types").toArray()[2], QJsonValue("bool"));
    // Called after the code exists and before it runs. It rewrites the same path and loads the
    // file into a second worksheet, whose frame is then the wanted one.
    const auto move_gaps = [&]() -> QString {
        write_text(path, rows(2, 5));
        return engine_sheet(now, std::make_shared<NodeFileConnConf>(path), steps);
    };
    const QString diff = library_difference(then, engine, QStringLiteral("moved_") + tag, {}, {}, nullptr, block_bytes, true,
                                            move_gaps, now);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // With a blank id the engine now reads that column as decimals. The check shows that the file
    // really changed its types, without which the comparison above would say little.
    QCOMPARE(m_sheets[now].engine_frame.value("types").toArray()[0], QJsonValue("float64"));
}

void TstWorkerCodeGen::files_read_with_the_engine_choices_data()
{
    // Files whose plain read_csv differs from the engine's reader: a text column that looks
    // numeric for 300,000 rows (pandas reads it in chunks), a whole number past int64 with a gap
    // (decimals for the engine), a semicolon, Windows-1252 bytes (with one it leaves unassigned),
    // a tab-separated file, blank lines before the header, texts behind a UTF-8 or UTF-16 mark;
    // some of them joined to a worksheet.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("block_bytes");
    QTest::addColumn<bool>("joined");
    // The column reads as whole numbers for 299,999 rows and ends in a text. The engine then
    // treats the whole column as text, and the generated code must not keep numbers for the rows
    // it met before.
    QByteArray numeric = "id,code\n";
    for (int r = 1; r <= 300000; ++r)
        numeric += QByteArray::number(r) + ',' + (r < 300000 ? QByteArray::number(r * 7) : QByteArray("n300000")) + '\n';
    QByteArray texts_book;
    {
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("texts.xlsx"));
        // The application's own writer makes the book, so the cells are marked as texts. Among
        // them are leading zeros, an exponent, a sign and a truth word, each of which a reader
        // could be tempted to convert.
        write_xlsx(DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("code"), QStringLiteral("digits")},
                                           {Column::from_int64({1, 2, 3, 4, 5, 6}),
                                            Column::from_strings({"007", "1.50", "-0", "1e5", "+3", "TRUE"}),
                                            Column::from_strings({"1", "2", "3", "4", "5", "6"})}),
                   book);
        QFile f(book);
        f.open(QIODevice::ReadOnly);
        texts_book = f.readAll();
    }
    // A quoted field holds a line end and a character past U+FFFF, so the blocks, the encoding and
    // the quoting are tried together.
    const QString unicode = QStringLiteral("id;name\n1;caf\u00e9\n2;\"a\nb \U0001F600\"\n3;\u20ac \u00fc\n");
    const QString far_scripts = QStringLiteral("id;\u6240\u5728\u5730\r\n1;\u6771\u4eac\u90fd\u6e0b\u8c37\u533a\r\n2;\u5927\u962a\u5e9c\r\n"
                                               "3;\u0391\u0398\u0397\u039d\u0391\r\n4;\u041c\u043e\u0441\u043a\u0432\u0430\r\n");
    QByteArray blank_first = "\n  \nid,k\n";
    for (int r = 1; r <= 20; ++r)
        blank_first += QByteArray::number(r) + (r % 2 ? ",x\n" : ",y\n");
    // The joined rows further down pick entries from this list by position, so a new entry belongs
    // at the end or those positions have to be moved.
    const QList<std::pair<const char *, QByteArray>> files = {
        {"numeric_texts.csv", numeric},
        {"big_whole.csv", "id,big\n1,18446744073709551615\n2,\n3,5\n"},
        {"big_whole_no_gap.csv", "id,big\n1,18446744073709551615\n2,7\n3,5\n"},
        {"semicolon.csv", "id;k\n1;a,b\n2;c\n3;\n"},
        {"latin1.csv", "id,name\n1,\xC5sa\n2,J\xF6rg\n3,caf\xE9 \x80\x81\n"},
        {"tabs.tsv", "id\tk\n1\ta b\n2\tc;d\n"},
        {"blank_lines_first.csv", blank_first},
        // A byte-order mark decides the encoding.
        {"utf8_marked.csv", "\xEF\xBB\xBF" + unicode.toUtf8()},
        {"utf16_le.csv", utf16_marked(unicode, false)},
        {"utf16_be.csv", utf16_marked(unicode, true)},
        // Without a mark, its bytes show UTF-16.
        {"utf16_le_unmarked.csv", utf16_marked(unicode, false).mid(2)},
        {"utf16_be_unmarked.csv", utf16_marked(unicode, true).mid(2)},
        // Text past ASCII whose only NULs are its separators' and line ends'.
        {"utf16_le_unmarked_cjk.csv", utf16_marked(far_scripts, false).mid(2)},
        {"utf16_be_unmarked_cjk.csv", utf16_marked(far_scripts, true).mid(2)},
        // Texts holding NULs (in a label too), which read_csv would end at them.
        {"nul_texts.csv", QByteArray("id,na\0me\n1,a\0b\n2,c\0\n3,d\n", 24)},
        // A last line of one NUL: a row, as pandas reads it.
        {"nul_last_line.csv", QByteArray("k,id\na,1\nb,2\nc,3\n\0\n", 21)},
        {"nul_last_line_no_end.csv", QByteArray("k,id\na,1\nb,2\nc,3\n\0", 20)},
        // Text cells that look like numbers and truths stay texts.
        {"texts.xlsx", texts_book},
    };
    // The entry at position 9 is the big-endian file with its mark. It is kept here to be used
    // again as the right side of a join.
    const QByteArray utf16_be_text = files[9].second;
    // A small text also gets a row in several blocks, about a sixth of its size and at least four
    // bytes each. The long file is left out of that, as such blocks would still be one or many
    // thousand partitions of the same thing.
    for (const auto &[file, text] : files) {
        QTest::addRow("%s, pandas", file) << QString::fromLatin1(file) << text << "PANDAS" << 0 << false;
        QTest::addRow("%s, dask", file) << QString::fromLatin1(file) << text << "DASK" << 0 << false;
        if (text.size() < 1000)
            QTest::addRow("%s, dask, several", file) << QString::fromLatin1(file) << text << "DASK"
                                                     << int(std::max<qsizetype>(4, text.size() / 6)) << false;
    }
    // JSON that pandas' reader types apart from the engine's: texts of digits, a column named
    // like a date, whole decimals, truth values with a gap, an object of columns, nested values.
    const QList<std::pair<const char *, QByteArray>> json_files = {
        {"digit_texts.json", R"([{"id": 1, "k": "1"}, {"id": 2, "k": "2"}, {"id": 3, "k": "03"}])"},
        {"date_named.json", R"([{"id": 1, "modified": "2024-01-01"}, {"id": 2, "modified": "2024-01-02"}])"},
        {"whole_decimals.jsonl", "{\"id\": 1, \"k\": 1.0}\n{\"id\": 2, \"k\": 2.0}\n"},
        {"truths_gap.json", R"({"id": [1, 2, 3], "k": [true, null, false]})"},
        // Nested values kept as their own text.
        {"nested.json", R"([{"id": 1, "k": {"a":[1,2]}}, {"id": 2, "k": [ 3 ,4]}, {"id": 3, "k": "x"}])"},
        {"nested_lines.jsonl", "{\"id\": 1, \"k\": {\"a\":[1,2]}}\n{\"id\": 2, \"k\": [ 3 ,4]}\n"},
        // A key given twice: its last value.
        {"repeated_keys.json", R"([{"id": 1, "k": 4, "k": 5}, {"id": 2, "k": 6}, {"id": 3, "k": null, "k": 7}])"},
        {"repeated_kinds.json", R"([{"id": 1, "k": "x", "k": 5}, {"id": 2, "k": 6}, {"id": 3, "k": 7}])"},
        {"repeated_keys.jsonl", "{\"id\": 1, \"k\": \"a\", \"k\": \"b\"}\n{\"id\": 2, \"k\": \"c\"}\n"},
        {"repeated_columns.json", R"({"id": [1, 2, 3], "k": [1, 2, 3], "k": [7, 8, 9]})"},
        // Below the least double: zeros of their signs.
        {"tiny_exponents.json", R"([{"id": 1, "k": 1e-400}, {"id": 2, "k": -1e-400}, {"id": 3, "k": 2.5}])"},
        // Half a surrogate pair: U+FFFD in its place, in a name too; the escape after a high half kept.
        {"lone_surrogates.json", R"([{"id": 1, "k": "x\ud800y"}, {"id": 2, "k": "\ud800\u0041"}, {"id": 3, "k": "\ud83d\ude00\udc00"}])"},
        {"lone_surrogates.jsonl", "{\"id\": 1, \"k\\udc00\": \"a\\ud800\"}\n{\"id\": 2, \"k\\udc00\": null}\n"},
    };
    // JSON files are read by a road of their own, so they are tried with both engines but without
    // block sizes.
    for (const auto &[file, text] : json_files)
        for (const char *engine : {"PANDAS", "DASK"})
            QTest::addRow("%s, %s", file, engine) << QString::fromLatin1(file) << text << engine << 0 << false;
    for (const char *engine : {"PANDAS", "DASK"})
        QTest::addRow("digit_texts.json joined, %s", engine) << "digit_texts.json" << json_files[0].second << engine << 0 << true;
    const QByteArray truth_gap = "id,t\n1,True\n2,\n3,False\n";
    for (const auto &[file, text] : {std::pair{"big_whole.csv", files[1].second}, std::pair{"semicolon.csv", files[3].second},
                                     std::pair{"latin1.csv", files[4].second}, std::pair{"truth_gap.csv", truth_gap},
                                     std::pair{"utf16_be.csv", utf16_be_text}})
        for (const char *engine : {"PANDAS", "DASK"})
            QTest::addRow("%s joined, %s", file, engine) << QString::fromLatin1(file) << text << engine << 0 << true;
}

void TstWorkerCodeGen::files_read_with_the_engine_choices()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, engine);
    QFETCH(int, block_bytes);
    QFETCH(bool, joined);
    // The name holds the file and the way it is used, which keeps the joined case apart from the
    // plain one. The sheet is dropped after each row of the test.
    const QString sheet = QString::fromLatin1(joined ? "join " : "read ") + file;
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    {
        const QDir home(m_worker.home());
        const QString path = home.filePath(file);
        write_text(path, text);
        const QString left = home.filePath(QStringLiteral("left.csv"));
        // The left side has an id 4 that most of the files lack, so the join leaves gaps on the
        // right. Whole numbers and truth values must then change their types as the engine changes
        // them.
        write_text(left, "id,side\n1,a\n2,b\n3,c\n4,d\n");
        StepList steps;
        if (joined)
            steps << step(StepType::JOIN, {{StepParam::CONN_CONF, NodeFileConnConf(path).to_dict()},
                                           {StepParam::LEFT_KEY_COLUMN_NAME, "id"},
                                           {StepParam::RIGHT_KEY_COLUMN_NAME, "id"},
                                           {StepParam::JOIN_TECHNIQUE, "left"}});
        // The formula calculates with id. If the file's first column had been read as text, or the
        // separator not found, the step would fail or give something else.
        steps << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "n"}, {StepParam::FORMULA_EXPRESSION, "col[id] + 1"}});
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(joined ? left : path), steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Counts id, one more column and n for a plain file. A join adds side, and the workbook
        // has a third column of its own, which makes four. A file read as a single wide column is
        // caught here.
        QCOMPARE(m_sheets[sheet].engine_frame.value("columns").toArray().size(), joined || file.endsWith(".xlsx") ? 4 : 3);
    }
    // The export name is made from the file's name without its ending, the engine and the block
    // size. The types are compared, as many of these files differ from a plain read in the types
    // alone.
    const QString diff = library_difference(sheet, engine,
                                            QStringLiteral("%1_%2_%3%4")
                                                .arg(joined ? "join" : "read", file.section('.', 0, 0), engine.toLower())
                                                .arg(block_bytes),
                                            {}, {}, nullptr, block_bytes, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::zero_row_sources_keep_their_columns_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("types"); // the engine's, before the step's column
    // Two typed columns without rows. Written as a workbook they leave a header alone, so the
    // whole numbers' type is lost and the engine gives object for both.
    const DataFrame zero = DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("name")},
                                                   {Column::from_int64({}), Column::from_strings({})});
    QTemporaryDir dir;
    // Gives the bytes of a file written by the given function. The folder lives until the end of
    // this slot, and the bytes are kept in the test's rows after it has gone.
    const auto bytes_of = [&](const QString &name, const std::function<void(const QString &)> &write) {
        write(dir.filePath(name));
        QFile f(dir.filePath(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    const QByteArray book = bytes_of(QStringLiteral("z.xlsx"), [&](const QString &p) { write_xlsx(zero, p); });
    const QStringList two = {"id", "name"};
    // The expected types differ by source. A header says nothing about types, hence object. A
    // server reports them for an expression too. SQLite knows the declared type of a plain column,
    // but the expression x has none.
    for (const char *engine : {"PANDAS", "DASK"}) {
        QTest::addRow("csv header, %s", engine) << "header_only.csv" << QByteArray("id,name\n") << engine << two
                                                << QStringList{"object", "object"};
        QTest::addRow("workbook header, %s", engine) << "header_only.xlsx" << book << engine << two
                                                     << QStringList{"object", "object"};
        // A query of no rows: its columns typed as they were declared.
        QTest::addRow("sqlite query, %s", engine)
            << "zero_rows.db"
            << QByteArray("CREATE TABLE t (id INTEGER, name TEXT, price REAL, n NUMERIC(8,2), e BIGINT);"
                          "INSERT INTO t VALUES (1, 'a', 2.5, 3, 4);")
            << engine << QStringList{"id", "name", "price", "n", "e", "x"}
            << QStringList{"int64", "object", "float64", "float64", "object", "object"};
        QTest::addRow("postgresql query, %s", engine)
            << "postgresql"
            << QByteArray("CREATE TABLE t (id INTEGER, name VARCHAR(20), price DOUBLE PRECISION, n NUMERIC(8,2), e BIGINT);"
                          "INSERT INTO t VALUES (1, 'a', 2.5, 3, 4);")
            << engine << QStringList{"id", "name", "price", "n", "e", "x"}
            << QStringList{"int64", "object", "float64", "float64", "int64", "int64"};
        QTest::addRow("mariadb query, %s", engine)
            << "mariadb"
            << QByteArray("CREATE TABLE t (id INT, name VARCHAR(20), price DOUBLE, n DECIMAL(8,2), e BIGINT UNSIGNED);"
                          "INSERT INTO t VALUES (1, 'a', 2.5, 3, 4);")
            << engine << QStringList{"id", "name", "price", "n", "e", "x"}
            << QStringList{"int64", "object", "float64", "float64", "int64", "int64"};
    }
}

// A source of no rows loads its columns with their types, and the code reads them so: the
// step after the read keeps them and adds its own. (Parquet: tst_worker_sql, as this
// machine's pandas has no Parquet engine.)
void TstWorkerCodeGen::zero_row_sources_keep_their_columns()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, engine);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, types);
    // The data tag is part of the sheet's name, so the engine and the source are both in it. The
    // guard drops the sheet on each way out.
    const QString sheet = QStringLiteral("zero ") + QTest::currentDataTag();
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QString path = QDir(m_worker.home()).filePath(file);
    // The SQLite file would otherwise still hold the table that the other engine's row has made,
    // and CREATE TABLE would fail.
    QFile::remove(path);
    ConnConfPtr source = std::make_shared<NodeFileConnConf>(path);
    // The table has a single row with id 1, so asking for ids above 10 gives no rows while the
    // columns are known. The last one is an expression, which has no declared type.
    const QString query = QStringLiteral("SELECT id, name, price, n, e, id + 1 AS x FROM t WHERE id > 10");
    const bool on_server = file == QLatin1String("postgresql") || file == QLatin1String("mariadb");
    DbServer server(file == QLatin1String("mariadb") ? DbServer::Kind::MariaDb : DbServer::Kind::Postgres);
    QStringList env;
    if (on_server) {
        if (!server.start())
            VELMORA_PEER_MISSING(qPrintable(file + QStringLiteral(" could not start: ") + server.error()));
        QVERIFY2(server.admin_sql(QString::fromUtf8(bytes)), qPrintable(server.error()));
        auto conf = ConnConfClassFactory::get_conn_conf_class(file == QLatin1String("mariadb") ? VMRConn::MYSQL : VMRConn::POSTGRESQL)
                        ->create({{"host", "127.0.0.1"}, {"port", QString::number(server.port())}, {"database", DbServer::DATABASE},
                                  {"username", DbServer::USER}, {"password", DbServer::PASSWORD}});
        conf->sql_query = query;
        source = conf;
        env = {QStringLiteral("VELMORA_SOURCE_PASSWORD=") + DbServer::PASSWORD};
    } else if (file.endsWith(QLatin1String(".db"))) {
        // bytes: the database's statements.
        const PyRun made = run_python(QStringLiteral("import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\n"
                                                     "con.executescript(sys.argv[2])\ncon.commit()\n"),
                                      {path, QString::fromUtf8(bytes)}, m_worker.home());
        QVERIFY2(made.code == 0, qPrintable(made.output));
        auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", file}});
        conf->sql_query = query;
        source = conf;
    } else {
        write_text(path, bytes);
    }
    // The step copies a text column. It must give a column of type object although there is no
    // value from which to guess.
    const StepList steps{step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "tag"}, {StepParam::FORMULA_EXPRESSION, "col[name]"}})};
    const QString why = engine_sheet(sheet, source, steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QJsonObject frame = m_sheets[sheet].engine_frame;
    const QString seen = QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
    // The expected names and types get the step's column added at the end. The whole frame is
    // printed on failure, which is short as it has no rows.
    QVERIFY2(frame.value("columns").toArray() == QJsonArray::fromStringList(columns + QStringList{"tag"}), qPrintable(seen));
    QVERIFY2(frame.value("types").toArray() == QJsonArray::fromStringList(types + QStringList{"object"}), qPrintable(seen));
    QVERIFY2(frame.value("rows").toArray().isEmpty(), qPrintable(seen));
    // The same password variable is given as for a source with rows. For the files the environment
    // is empty.
    const QString diff = library_difference(sheet, engine, QStringLiteral("zero_%1_%2").arg(file.section('.', 0, 0), engine.toLower()),
                                            env, {}, nullptr, 0, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::excel_export_keeps_every_text_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("pandas") << "PANDAS";
    QTest::newRow("dask") << "DASK";
}

// The generated export writes a workbook that reads back as the worksheet's texts: a literal
// _xHHHH_, what XML cannot hold, and a text that looks like a formula stay as they are.
void TstWorkerCodeGen::excel_export_keeps_every_text()
{
    QFETCH(QString, engine);
    const QString sheet = QStringLiteral("excel texts");
    const QDir home(m_worker.home());
    // The fourth text is empty and becomes a gap in the file. The others look like a workbook's
    // escape, look like a formula, hold a character XML does not allow, and hold a control
    // character.
    const QStringList texts = {QStringLiteral("_x0041_"), QStringLiteral("=1+1"), QStringLiteral("a") + QChar(0xFFFE) + QStringLiteral("b"),
                               QString(), QStringLiteral("x") + QChar(0x01) + QStringLiteral("y")};
    if (!m_sheets.count(sheet)) {
        // None of the texts has a comma, a quote or a line end, so they can be written without
        // quoting.
        QByteArray csv = "id,t\n";
        for (qsizetype i = 0; i < texts.size(); ++i)
            csv += QByteArray::number(i + 1) + ',' + texts[i].toUtf8() + '\n';
        const QString path = home.filePath(QStringLiteral("excel_texts.csv"));
        write_text(path, csv);
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), {});
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    // The book has the engine in its name and is removed first, so the book read back comes from
    // this run.
    const QString book = home.filePath(QStringLiteral("out/texts_%1.xlsx").arg(engine.toLower()));
    QFile::remove(book);
    const QString export_name = QStringLiteral("excel_texts_") + engine.toLower();
    OPResult result;
    auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                         [&](GenerateCodeRequest &r) {
                             r.export_data_step_dict =
                                 Step(StepType::SAVE, {{StepParam::CONN_CONF, NodeFileConnConf(book).to_dict()}}).to_dict();
                         },
                         m_sheets[sheet].remote.get());
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
    const PyRun py = run_python(QStringLiteral("import importlib, sys\nsys.path.insert(0, sys.argv[1])\n"
                                               "importlib.import_module(sys.argv[2] + '.main').main()\n"),
                                {folder, export_name}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // The application's reader undoes the escapes a workbook needs. Each text must come back as it
    // was, which shows that the generated writer escaped neither too little nor too much.
    const DataFrame back = read_xlsx(book);
    QCOMPARE(back.columns(), (QStringList{QStringLiteral("id"), QStringLiteral("t")}));
    QCOMPARE(back.num_rows(), std::int64_t(texts.size()));
    for (qsizetype i = 0; i < texts.size(); ++i)
        QCOMPARE(back.cell_text(i, 1, QStringLiteral("<gap>")), texts[i].isEmpty() ? QStringLiteral("<gap>") : texts[i]);
}

void TstWorkerCodeGen::future_import_exported_and_run_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("tmpl");
    QTest::newRow("pandas") << "PANDAS" << "PYTHON_LIB";
    QTest::newRow("dask") << "DASK" << "PYTHON_LIB";
    QTest::newRow("notebook") << "PANDAS" << "JUPYTER";
}

void TstWorkerCodeGen::future_import_exported_and_run()
{
    // The annotation names nothing defined: only the future import lets the code run.
    QFETCH(QString, engine);
    QFETCH(QString, tmpl);
    const QString sheet = QStringLiteral("future");
    // The three rows of the test share this worksheet. Its code imports annotations from
    // __future__, and Python accepts such an import at the head of a module only, so the generator
    // has to lift it out of the step's function in the library and in the notebook.
    if (!m_sheets.count(sheet)) {
        const QString code = QStringLiteral("from __future__ import annotations\n\n"
                                            "def add_flag(df: pd.DataFrame) -> NotDefinedHere:\n"
                                            "    df['flag'] = df['qty'] > 2\n"
                                            "    return df\n");
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(m_orders),
                                         {step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block(code)},
                                                                    {StepParam::CODE_BLOCK_IS_ENCODED, true}})});
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    const QString export_name = QStringLiteral("future_") + engine.toLower() + QLatin1Char('_') + tmpl.toLower();
    // The single step gives a single step cell. The types are not compared, as the flag column
    // would be a truth column either way.
    const QString diff = tmpl == QLatin1String("JUPYTER") ? notebook_difference(sheet, export_name, 1)
                                                          : library_difference(sheet, engine, export_name);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::exported_cells_written_as_the_application_writes_them_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("one_column");
    QTest::newRow("workbook, pandas") << "PANDAS" << "xlsx" << false;
    QTest::newRow("workbook, dask") << "DASK" << "xlsx" << false;
    QTest::newRow("json, pandas") << "PANDAS" << "json" << false;
    QTest::newRow("json, dask") << "DASK" << "json" << false;
    QTest::newRow("csv, pandas") << "PANDAS" << "csv" << false;
    QTest::newRow("csv, dask") << "DASK" << "csv" << false;
    // One column with gaps, its name starting with a byte-order mark: a row of one empty field
    // is quoted, or a reader skips it, and so is that name.
    QTest::newRow("csv of one column, pandas") << "PANDAS" << "csv" << true;
    QTest::newRow("csv of one column, dask") << "DASK" << "csv" << true;
}

// Every kind of cell the application's writers write: texts with control characters, quotes,
// a slash, letters past ASCII and a literal _xHHHH_, numbers, infinities, gaps, truth values with
// and without a gap, whole numbers at int64's ends and on either side of 2^53, the largest
// uint64, doubles whose shortest text has 17 digits, a subnormal, -0.0, dates with a fraction
// of a second down to the microsecond and durations from them. The generated export's book
// reads as the application's own, through our reader and through openpyxl cell by cell; its
// JSON and CSV are the application's byte for byte.
void TstWorkerCodeGen::exported_cells_written_as_the_application_writes_them()
{
    QFETCH(QString, engine);
    QFETCH(QString, kind);
    QFETCH(bool, one_column);
    const QString sheet = one_column ? QStringLiteral("export one column") : QStringLiteral("export cells");
    const QDir home(m_worker.home());
    // The file gets a helper column k in front, so the odd name is not at the file's start when it
    // is read. Deleting k leaves a frame of one column. Two of three rows are gaps, which are the
    // rows a careless writer would turn into empty lines.
    if (one_column && !m_sheets.count(sheet)) {
        const QString path = home.filePath(QStringLiteral("export_one_column.csv"));
        // Long enough for Dask's three blocks; the name that is left starts with a byte-order
        // mark, which readers take for the encoding's at the start of a file unless quoted.
        QByteArray text = "k,\xef\xbb\xbfg\n";
        for (int r = 0; r < 200; ++r)
            text += r % 3 ? "key,\n" : "key,x\n";
        write_text(path, text);
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path),
                                         {step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"k"}}})});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // All 200 rows must be there before the export is looked at, as a reader could already
        // have skipped the ones without a value.
        QCOMPARE(m_sheets[sheet].engine_frame.value("rows").toArray().size(), 200);
    }
    if (!m_sheets.count(sheet)) {
        const QString path = home.filePath(QStringLiteral("export_cells.csv"));
        // One row for each group of hard cases. The controls, the carriage return and the line
        // separator are placed in the text columns, the ends of int64 and the numbers around 2^53
        // in i, and the unsigned ones in u.
        write_text(path, "t,c,n,z,g,b,bg,i,u,d\n"
                         "alpha,x\x01y,1.5,0,,True,True,9223372036854775807,18446744073709551615,2024-01-15 10:30:00\n"
                         "=1+1,a\x0b" "b,-2.5,0,4,False,,-9223372036854775808,5,2024-02-29 00:00:00\n"
                         "_x0041_,\"cr\rx\",3,1,,True,False,9007199254740992,7,2024-03-01 12:00:00.250\n"
                         ",tab\tin,1e300,2,0.5,False,True,9007199254740993,9007199254740993,\n"
                         "y,z,123456789.12345678,3,0.1,True,False,-9007199254740993,18446744073709551614,2024-02-28 23:59:59.500\n"
                         "w,\"a/b \xc3\x85sa \"\"q\"\" \\ \x7f\",0.30000000000000004,3,5e-324,False,True,-1,0,2024-01-15 10:30:00.123456\n"
                         "v,nl\xe2\x80\xa8x,1.8446744073709552e19,7,-0.0,True,,0,1,1969-12-31 23:59:59.000001\n");
        // The quotients bring in infinities of both signs, as z is 0 in the first two rows. The
        // durations are taken from the dates and so have gaps and fractions where the dates have
        // them.
        const StepList steps{
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "q"}, {StepParam::FORMULA_EXPRESSION, "col[n] / col[z]"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "d"}, {StepParam::COLUMN_TYPE, "Date Time"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "w"}, {StepParam::FORMULA_EXPRESSION, "col[d] - DATE(2024, 1, 1)"}})};
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), steps);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // The fixture is checked first: each type the writers know has to be there, and the first
        // two quotients must be the two infinities. Otherwise the byte comparison might pass
        // without touching them.
        const QJsonObject f = m_sheets[sheet].engine_frame;
        QCOMPARE(QJsonDocument(f.value("types").toArray()).toJson(QJsonDocument::Compact),
                 QByteArray(R"(["object","object","float64","int64","float64","bool","bool","int64","uint64","datetime64[ns]","float64","timedelta64[ns]"])"));
        QCOMPARE(f.value("rows").toArray()[0].toArray()[10], QJsonValue("inf"));
        QCOMPARE(f.value("rows").toArray()[1].toArray()[10], QJsonValue("-inf"));
    }
    // The frame is fetched so that the application's own writers can be run on it in this process.
    auto [df, got] = m_sheets[sheet].remote->api_manager->get_df(m_sheets[sheet].remote->webs_client, GetDFRequest());
    QVERIFY(got.success && df);
    // The placeholders are filled by one call, and the third stands before the second in the text,
    // so the file ends in its kind. The one-column case gets a name of its own.
    const QString book = home.filePath(QStringLiteral("out/cells_%1%3.%2").arg(engine.toLower(), kind, one_column ? "_one" : ""));
    QFile::remove(book);
    const QString export_name = QStringLiteral("export_cells_%1_%2%3").arg(engine.toLower(), kind, one_column ? "_one" : "");
    OPResult result;
    auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                         [&](GenerateCodeRequest &r) {
                             r.export_data_step_dict =
                                 Step(StepType::SAVE, {{StepParam::CONN_CONF, NodeFileConnConf(book).to_dict()}}).to_dict();
                         },
                         m_sheets[sheet].remote.get());
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
    // Dask writes its partitions in turn: the rows come in three or more.
    const PyRun py = run_python(QStringLiteral("import importlib, sys\nsys.path.insert(0, sys.argv[1])\n"
                                               "m = importlib.import_module(sys.argv[2] + '.main')\n"
                                               "if sys.argv[3] == 'DASK' and m.load().npartitions < 3:\n"
                                               "    sys.exit('%d partitions' % m.load().npartitions)\n"
                                               "m.main()\n"),
                                {folder, export_name, engine}, folder, {QStringLiteral("VELMORA_DASK_BLOCK_BYTES=200")});
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // For text formats the wanted bytes are made with the functions behind the application's
    // export. The spellings checked before that show that the difficult values are in the wanted
    // text at all.
    if (kind != QLatin1String("xlsx")) {
        const QByteArray want = kind == QLatin1String("json") ? to_json_records(*df) : to_csv_bytes(*df);
        if (kind == QLatin1String("json"))
            for (const char *spelled : {"0.30000000000000004", "1.8446744073709552e+19", "5e-324", "-0.0", "null",
                                        "18446744073709551615", "10:30:00.123456\"", "1969-12-31T23:59:59.000001\"", "\\u0001"})
                QVERIFY2(want.contains(spelled), spelled);
        QFile f(book);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray wrote = f.readAll();
        // The name must be in quotes, since a mark at the very start of the file would be taken
        // for the encoding's and vanish from the column's name.
        if (one_column)
            QVERIFY2(wrote.startsWith("\"\xef\xbb\xbfg\"\n"), wrote.left(40).constData());
        // Finds the first differing byte, so the message can show a short stretch of both files
        // around it.
        qsizetype at = 0;
        while (at < want.size() && at < wrote.size() && want[at] == wrote[at])
            ++at;
        QVERIFY2(wrote == want, qPrintable(QStringLiteral("at byte %1: %2 against %3")
                                               .arg(at)
                                               .arg(QString::fromUtf8(want.mid(std::max<qsizetype>(0, at - 40), 80)),
                                                    QString::fromUtf8(wrote.mid(std::max<qsizetype>(0, at - 40), 80)))));
        return;
    }
    const QString app_book = home.filePath(QStringLiteral("out/cells_app.xlsx"));
    QDir().mkpath(QFileInfo(app_book).path());
    // The application's book is written from the fetched frame. Two books are compared by their
    // content, as the archives themselves may differ in dates and compression.
    write_xlsx(*df, app_book);
    // A book the reader refuses is turned into an object with the reason, so the test reports it
    // as a message and is not ended by an exception.
    const auto read = [](const QString &path) {
        try {
            return frame_json(read_xlsx(path));
        } catch (const VMRError &e) {
            return QJsonObject{{QStringLiteral("refused"), e.message()}};
        }
    };
    // Both books go through the same reader. What that reader does to a value happens to both, so
    // a difference comes from the writers.
    const QJsonObject want = read(app_book), back = read(book);
    QVERIFY2(!back.contains("refused"), qPrintable(back.value("refused").toString()));
    const QString diff = frame_difference(want, back, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // openpyxl sees the same cells: kind, value, number format and the header's bold face.
    const PyRun cells = run_python(
        QStringLiteral("import sys\nfrom openpyxl import load_workbook\n"
                       "def cells(path):\n"
                       "    ws = load_workbook(path).worksheets[0]\n"
                       "    return [ws.title] + [(c.coordinate, c.data_type, c.value if isinstance(c.value, (str, bool, int, float)) "
                       "else str(c.value), c.number_format, bool(c.font.b)) for row in ws.iter_rows() for c in row "
                       "if c.value is not None]\n"
                       "a, b = cells(sys.argv[1]), cells(sys.argv[2])\n"
                       "for x, y in zip(a, b):\n"
                       "    if x != y:\n"
                       "        sys.exit('%r against %r' % (x, y))\n"
                       "if len(a) != len(b):\n"
                       "    sys.exit('%d cells against %d' % (len(a), len(b)))\n"),
        {app_book, book}, folder);
    QVERIFY2(cells.code == 0, qPrintable(cells.output));
}

// A zoned column (a Parquet file's, a step's): the generated writers put what the
// application's put, not the UTC time bare: CSV the wall time and offset, JSON the instant
// marked Z, a workbook the wall time with the same warning.
void TstWorkerCodeGen::zoned_times_exported_as_the_application_writes_them_data()
{
    QTest::addColumn<QString>("zone");  // the application's name of it
    QTest::addColumn<QString>("tz");    // the generated code's, as Python
    QTest::newRow("a zone") << "Europe/Paris" << "'Europe/Paris'";
    // pandas names the zone of texts with an offset pytz.FixedOffset(330).
    QTest::newRow("a fixed offset") << "UTC+05:30" << "__import__('pytz').FixedOffset(330)";
}

void TstWorkerCodeGen::zoned_times_exported_as_the_application_writes_them()
{
    QFETCH(QString, zone);
    QFETCH(QString, tz);
    // The moments are chosen for the writers: the epoch itself, one with nanoseconds, a gap, one
    // before 1970, and one a single nanosecond short of a whole second.
    const std::vector<std::int64_t> ns{0, 1500000000123456789LL, NAT, -2500000000000000000LL, 1711846800LL * 1000000000LL - 1};
    // The column is made directly from nanoseconds and a zone name. No file is read, as the
    // sources of these tests have no zoned column to offer.
    const DataFrame df = DataFrame::from_columns({QStringLiteral("z")}, {Column::from_datetime(ns, zone)});
    QStringList values;
    for (const std::int64_t v : ns)
        values << (v == NAT ? QStringLiteral("nat") : QString::number(v));
    const QString export_name = QStringLiteral("zoned_times");
    OPResult result;
    // Any module will do, for its writing functions are what is called. The steps of the main list
    // are not run.
    auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, export_name, &result);
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, QStringLiteral("pandas"));
    const QDir dir(folder);
    // The moments travel as text, so that no digit is lost, and are placed in the zone by pandas.
    // The three writing functions of the module then get the frame directly; those for CSV and
    // JSON take a list of parts, here a single one. The warnings are collected over all three.
    const PyRun py = run_python(QStringLiteral(
        "import importlib, sys, warnings\nimport pandas as pd\nsys.path.insert(0, sys.argv[1])\n"
        "m = importlib.import_module(sys.argv[2] + '.main')\n"
        "ns = [None if v == 'nat' else int(v) for v in sys.argv[3].split(',')]\n"
        "pdf = pd.DataFrame({'z': pd.Series(pd.to_datetime(ns)).dt.tz_localize('UTC').dt.tz_convert(eval(sys.argv[5]))})\n"
        "with warnings.catch_warnings(record=True) as told:\n"
        "    warnings.simplefilter('always')\n"
        "    m._vm_write_csv_parts([pdf], sys.argv[4] + '.csv')\n"
        "    m._vm_write_json_parts([pdf], sys.argv[4] + '.json')\n"
        "    m._vm_write_excel(pdf, sys.argv[4] + '.xlsx', 'Sheet1')\n"
        "print('\\n'.join(str(w.message) for w in told))\n"),
        {folder, export_name, values.join(QLatin1Char(',')), dir.filePath(QStringLiteral("zoned")), tz}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // Together the three writes may say exactly what the application says for a workbook. The CSV
    // and the JSON file hold the full time and must be silent.
    QCOMPARE(py.output.trimmed().split(QLatin1Char('\n')), xlsx_export_warnings(df));
    // The wanted bytes come from the application's functions for the same column, so the offset,
    // the Z and the fractions have to agree to the character.
    for (const auto &[ext, want] : {std::pair{"csv", to_csv_bytes(df)}, std::pair{"json", to_json_records(df)}}) {
        QFile f(dir.filePath(QStringLiteral("zoned.") + QLatin1String(ext)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), want);
    }
    const QString app_book = dir.filePath(QStringLiteral("zoned_app.xlsx"));
    write_xlsx(df, app_book);
    // The workbook cannot hold a zone or nanoseconds, so both books are read back and compared
    // with each other, not with the original column.
    const QString diff = frame_difference(frame_json(read_xlsx(app_book)), frame_json(read_xlsx(dir.filePath(QStringLiteral("zoned.xlsx")))), true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::code_types_the_file_it_reads_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("block_bytes");
    QTest::addColumn<bool>("joined");
    QTest::newRow("pandas") << "PANDAS" << 0 << false;
    QTest::newRow("dask, one partition") << "DASK" << 0 << false;
    QTest::newRow("dask, several") << "DASK" << 40 << false;
    QTest::newRow("joined, pandas") << "PANDAS" << 0 << true;
    QTest::newRow("joined, dask") << "DASK" << 0 << true;
}

void TstWorkerCodeGen::code_types_the_file_it_reads()
{
    // The code is made while id has a gap (decimals) and k holds whole numbers; the file then
    // loses the gap and gains a decimal late in k. The code types both from the rows it reads,
    // as the engine does now: "1#", not "1.0#", and the decimal read, not refused.
    QFETCH(QString, engine);
    QFETCH(int, block_bytes);
    QFETCH(bool, joined);
    // The tag becomes part of file and folder names, so anything but small letters is replaced by
    // an underscore.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "_");
    const QDir home(m_worker.home());
    const QString path = home.filePath(QStringLiteral("retyped_%1.csv").arg(tag));
    const QString left = home.filePath(QStringLiteral("retyped_left.csv"));
    // Then, id has a gap in row 3 and k holds multiples of 3. Now, the gap is gone and k is 17.5
    // in row 18. The change in k is late in the file, so a reader that types from the first rows
    // would miss it.
    const auto rows = [](bool then) {
        QByteArray out = "key,id,k\n";
        for (int r = 1; r <= 20; ++r)
            out += QByteArray::number(r) + ',' + (then && r == 3 ? QByteArray() : QByteArray::number(r)) + ',' +
                   (!then && r == 18 ? QByteArray("17.5") : QByteArray::number(r * 3)) + '\n';
        return out;
    };
    QByteArray left_rows = "key,side\n";
    for (int r = 1; r <= 20; ++r)
        left_rows += QByteArray::number(r) + (r % 2 ? ",a\n" : ",b\n");
    write_text(left, left_rows);
    StepList steps;
    if (joined)
        steps << step(StepType::JOIN, {{StepParam::CONN_CONF, NodeFileConnConf(path).to_dict()},
                                       {StepParam::LEFT_KEY_COLUMN_NAME, "key"},
                                       {StepParam::RIGHT_KEY_COLUMN_NAME, "key"},
                                       {StepParam::JOIN_TECHNIQUE, "left"}});
    // CONCAT shows the type of id in its text: a column of decimals gives 1.0# and one of whole
    // numbers gives 1#. The second formula calculates with k, which would be refused or cut if k
    // were forced to whole numbers.
    steps << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "tag"}, {StepParam::FORMULA_EXPRESSION, "CONCAT(col[id], '#')"}})
          << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"}, {StepParam::FORMULA_EXPRESSION, "col[k] * 2"}});
    write_text(path, rows(true));
    const QString then = QStringLiteral("retyped then ") + tag, now = QStringLiteral("retyped now ") + tag;
    const auto drop = qScopeGuard([&] {
        drop_sheet(then);
        drop_sheet(now);
    });
    // In the joined case the worksheet's source is the left file, and the file that changes is the
    // right side of the join. The code must then type that side anew as well.
    const ConnConfPtr source = std::make_shared<NodeFileConnConf>(joined ? left : path);
    QString why = engine_sheet(then, source, steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // A join puts side between the key and id, so id moves from position 1 to 2. k, tag and twice
    // follow it in both cases.
    const int id_col = joined ? 2 : 1;
    QCOMPARE(m_sheets[then].engine_frame.value("types").toArray()[id_col], QJsonValue("float64"));
    // Runs between generating and running: the file is rewritten and the engine reads it into the
    // second sheet, whose frame the code has to match.
    const auto change_file = [&]() -> QString {
        write_text(path, rows(false));
        return engine_sheet(now, source, steps);
    };
    const QString diff = library_difference(then, engine, QStringLiteral("retyped_") + tag, {}, {}, nullptr, block_bytes, true,
                                            change_file, now);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    const QJsonObject f = m_sheets[now].engine_frame;
    // The engine's own reading after the change: whole numbers for id, decimals for k, and the
    // text 1# in the first row. These are checked after the comparison, so they hold for the
    // generated code too.
    QCOMPARE(f.value("types").toArray()[id_col], QJsonValue("int64"));
    QCOMPARE(f.value("types").toArray()[id_col + 1], QJsonValue("float64"));
    QCOMPARE(f.value("rows").toArray()[0].toArray()[id_col + 2], QJsonValue("1#"));
}

void TstWorkerCodeGen::one_column_file_read_on_every_road_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("block_bytes");
    QTest::addColumn<bool>("joined");
    QTest::newRow("source, pandas") << "PANDAS" << 0 << false;
    QTest::newRow("source, dask") << "DASK" << 0 << false;
    QTest::newRow("source, dask, several") << "DASK" << 8 << false;
    QTest::newRow("joined, pandas") << "PANDAS" << 0 << true;
    QTest::newRow("joined, dask") << "DASK" << 0 << true;
}

// A file whose header holds no separator is one column: a comma in a later line is part of
// its field, quoted or not, as the engine reads it.
void TstWorkerCodeGen::one_column_file_read_on_every_road()
{
    QFETCH(QString, engine);
    QFETCH(int, block_bytes);
    QFETCH(bool, joined);
    const QDir home(m_worker.home());
    const QString path = home.filePath(QStringLiteral("one_column.csv"));
    // Two lines hold a comma, once bare and once inside quotes. Read with a comma as separator,
    // the bare one would give two fields where the header has one.
    write_text(path, "name\nAnn\nSmith, John\n\"Lee, Ann\"\nBo\n");
    const QString left = home.filePath(QStringLiteral("one_column_left.csv"));
    write_text(left, "name,side\nAnn,1\n\"Smith, John\",2\nCy,3\n\"Lee, Ann\",4\n");
    const QString sheet = QStringLiteral("one column ") + QTest::currentDataTag();
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    // For the join the same file is the right side. The summary column tells where a row was found
    // and is the only thing the join adds, since the right side has no column besides the key.
    StepList steps;
    if (joined)
        steps << step(StepType::JOIN, {{StepParam::CONN_CONF, NodeFileConnConf(path).to_dict()},
                                       {StepParam::LEFT_KEY_COLUMN_NAME, "name"},
                                       {StepParam::RIGHT_KEY_COLUMN_NAME, "name"},
                                       {StepParam::JOIN_TECHNIQUE, "left"},
                                       {StepParam::JOIN_SUMMARY_COLUMN, true}});
    steps << step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "shout"}, {StepParam::FORMULA_EXPRESSION, "CONCAT(col[name], '!')"}});
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(joined ? left : path), steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QJsonArray rows = m_sheets[sheet].engine_frame.value("rows").toArray();
    // The left file has four rows as well, so the count is the same on both roads. The second row
    // is the bare text with the comma, and in the join the last row, Lee, Ann, must have been
    // found on both sides.
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[1].toArray()[0], QJsonValue("Smith, John"));
    if (joined)
        QCOMPARE(rows[3].toArray()[2], QJsonValue("both"));
    const QString diff = library_difference(sheet, engine, QStringLiteral("one_column_") +
                                                               QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "_"),
                                            {}, {}, nullptr, block_bytes, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::utf16_of_ascii_bytes_read_by_the_generated_code_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("engine");
    for (const velmoratest::AsciiByteUtf16 &f : velmoratest::ascii_byte_utf16_files())
        for (const char *engine : {"PANDAS", "DASK"})
            QTest::addRow("%s, %s", f.name, engine) << f.bytes << f.text << engine;
    // A line of ASCII with a stray NUL, at either parity (a letter beside it), is that ASCII.
    for (const QByteArray &stray : {QByteArray("id,name\0xy", 10), QByteArray("id,nam\0x", 8)})
        for (const char *engine : {"PANDAS", "DASK"})
            QTest::addRow("ASCII with a stray NUL %s, %s", stray.toHex().constData(), engine) << stray << QString::fromLatin1(stray) << engine;
}

// Unmarked UTF-16 whose bytes are all printable ASCII but its line ends' NULs, and ASCII with a
// stray NUL: the engine's frame is the text's, and the generated pandas and Dask code read the
// file as the engine does.
void TstWorkerCodeGen::utf16_of_ascii_bytes_read_by_the_generated_code()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, engine);
    // The tag holds the bytes in hexadecimal or the file's name, so it is different for each row
    // and can serve as a file name once other characters are replaced.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
    const QString path = QDir(m_worker.home()).filePath(tag + QStringLiteral(".csv"));
    write_text(path, bytes);
    const QString sheet = QStringLiteral("ascii utf16 ") + tag;
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), {});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // The frame is the text's: its first line the labels, each later line a row.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The engine's frame is compared with the expected text first. The generated code is then
    // compared with a frame that is known to be right.
    const QJsonObject frame = m_sheets[sheet].engine_frame;
    QStringList labels;
    for (const QJsonValue &c : frame.value("columns").toArray())
        labels << c.toString();
    QCOMPARE(labels.join(QLatin1Char(',')), lines[0]);
    const QJsonArray rows = frame.value("rows").toArray();
    QCOMPARE(rows.size(), lines.size() - 1);
    // The first cell is compared with the whole line, which fits these files, as their later lines
    // hold a single field. The files with a stray NUL have a header line and no rows to compare.
    for (qsizetype r = 0; r < rows.size(); ++r)
        QCOMPARE(rows[r].toArray()[0].toString(), lines[r + 1]);
    const QString diff = library_difference(sheet, engine, QStringLiteral("ascii_utf16_") + tag, {}, {}, nullptr, 0, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::s3_objects_read_with_the_engine_choices_data()
{
    // Objects that pandas' own defaults read otherwise: semicolons (commas inside the fields),
    // one column with commas in its texts, Windows-1252 bytes, blank lines before the header.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("engine");
    const QByteArray semicolons = "id;name;n\n1;a,b;1.5\n2;c;\n3;d,e;2\n";
    QTest::newRow("semicolons, pandas") << semicolons << "PANDAS";
    QTest::newRow("semicolons, dask") << semicolons << "DASK";
    QTest::newRow("one column, pandas") << QByteArray("name\nAnn\nSmith, John\nBo\n") << "PANDAS";
    QTest::newRow("Windows-1252, pandas") << QByteArray("id,name\n1,J\xF6rg\n2,caf\xE9 \x80\n") << "PANDAS";
    QTest::newRow("blank lines first, pandas") << QByteArray("\n  \nid|k\n1|x\n2|y\n") << "PANDAS";
    // A header longer than 64 KiB: its separator lies past the first 64 KiB.
    const QByteArray long_header = QByteArray(70'000, 'n') + ";name\n1;a,b\n2;c\n";
    QTest::newRow("a header past 64 KiB, pandas") << long_header << "PANDAS";
    QTest::newRow("a header past 64 KiB, dask") << long_header << "DASK";
    // UTF-16 without a mark, mostly CJK: its only NULs are its separators' and line ends'.
    const QByteArray cjk = utf16_marked(QStringLiteral("id;\u6240\u5728\u5730\r\n1;\u6771\u4eac\u90fd\u6e0b\u8c37\u533a\r\n"
                                                       "2;\u5927\u962a\u5e9c\r\n3;\u041c\u043e\u0441\u043a\u0432\u0430\r\n"),
                                        true)
                               .mid(2);
    // The first two bytes, the mark, have been cut off, so the order of the bytes has to be found
    // from the text itself.
    QTest::newRow("UTF-16 big-endian without a mark, CJK, pandas") << cjk << "PANDAS";
    QTest::newRow("UTF-16 big-endian without a mark, CJK, dask") << cjk << "DASK";
    // Unmarked UTF-16 whose bytes are all printable ASCII but its line ends' NULs.
    for (const velmoratest::AsciiByteUtf16 &f : velmoratest::ascii_byte_utf16_files())
        if (f.text.count(QLatin1Char('\n')) >= 3)
            for (const char *engine : {"PANDAS", "DASK"})
                QTest::addRow("UTF-16 of ASCII bytes, %s, %s", f.name, engine) << f.bytes << engine;
}

void TstWorkerCodeGen::s3_objects_read_with_the_engine_choices()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, engine);
    S3rverFixture s3;
    QVERIFY2(s3.start(), qPrintable(s3.error()));
    QVERIFY(s3.put_objects({{"data/object.csv", text}}));
    // The worker reads with keys in the connection, and the generated code with the same keys from
    // the environment. The text is stored as it is, without a content type that could hint at its
    // encoding.
    auto conf = std::make_shared<S3ConnConf>(S3rverFixture::BUCKET + "/");
    conf->s3_bucket = S3rverFixture::BUCKET;
    conf->endpoint_url = s3.url();
    conf->aws_access_key_id = S3rverFixture::KEY_ID;
    conf->aws_secret_access_key = S3rverFixture::SECRET;
    conf->aws_region = S3rverFixture::REGION;
    conf->s3_keys = QStringList{S3rverFixture::BUCKET + "/data/object.csv"};
    const QString sheet = QStringLiteral("s3 ") + QTest::currentDataTag();
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QString why = engine_sheet(sheet, conf, {});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // At least two rows are wanted, so that the frame is more than a header. The data slot picks
    // its UTF-16 files by the same measure: three line ends make a header and two rows.
    QVERIFY(m_sheets[sheet].engine_frame.value("rows").toArray().size() >= 2);
    const QString diff = library_difference(
        sheet, engine, QStringLiteral("s3_") + QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "_"),
        {"AWS_ACCESS_KEY_ID=" + S3rverFixture::KEY_ID, "AWS_SECRET_ACCESS_KEY=" + S3rverFixture::SECRET}, {}, nullptr, 0, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

// The Dask code holds a few partitions, never the frame: on a file eight times as large its
// peak grows by less than a quarter of that file, while each step's result still has the
// engine's types in every partition (texts in the first partitions and numbers in the last,
// settled as one text column before the next step reads it).
void TstWorkerCodeGen::dask_code_memory_does_not_grow_with_the_file()
{
    const QDir home(m_worker.home());
    const QString path = home.filePath(QStringLiteral("large.csv"));
    // Wide rows of whole numbers: few rows for the formulas to walk, and a frame about as large
    // as its text.
    constexpr int WIDE = 20;
    // Writes whole rows until the next would pass the asked size, and gives their number, or -1 if
    // the file cannot be opened. Row r holds r, 3r and twenty times 100000000 + r. The text is
    // collected in pieces of about a megabyte, so the test itself does not hold the large file.
    const auto write_rows = [&](qint64 bytes) -> qint64 {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return -1;
        QByteArray head = "id,k";
        for (int j = 0; j < WIDE; ++j)
            head += ",c" + QByteArray::number(j);
        f.write(head + '\n');
        QByteArray chunk;
        qint64 r = 0;
        while (f.size() + chunk.size() < bytes) {
            ++r;
            const QByteArray v = ',' + QByteArray::number(100000000 + r);
            chunk += QByteArray::number(r) + ',' + QByteArray::number(r * 3) + v.repeated(WIDE) + '\n';
            if (chunk.size() > (1 << 20)) {
                f.write(chunk);
                chunk.clear();
            }
        }
        f.write(chunk);
        return r;
    };
    // Numbers from the small file's last rows on, texts before them.
    const auto steps_for = [](qint64 rows) {
        return StepList{step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "pick"},
                                                     {StepParam::FORMULA_EXPRESSION,
                                                      QStringLiteral("IF(col[id] > %1, col[id], 'small')").arg(rows - 5)}}),
                        step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "flag"},
                                                     {StepParam::FORMULA_EXPRESSION, "IF(col[pick] == 'small', 'no', 'yes')"}})};
    };
    constexpr qint64 MB = 1 << 20;
    // The small file is 32 MB, already more than four partitions of 4 MB, so its peak includes the
    // four threads at work.
    const qint64 small_rows = write_rows(32 * MB);
    QVERIFY(small_rows > 0);
    // The engine's frame of the small file, for its types; the code is made from it.
    const QString sheet = QStringLiteral("large");
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), steps_for(small_rows));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QJsonArray engine_types = m_sheets[sheet].engine_frame.value("types").toArray();
    // id, k and the twenty wide columns are int64, and the two made columns are texts. The same
    // line of types is later demanded of each partition.
    const QString want_types = QStringList(WIDE + 2, QStringLiteral("int64")).join(',') + QStringLiteral(",object,object");
    QCOMPARE(engine_types.size(), WIDE + 4);
    for (qsizetype c = 0; c < engine_types.size(); ++c)
        QCOMPARE(engine_types[c].toString(), want_types.section(',', int(c), int(c)));
    OPResult result;
    auto resp = generate(QStringLiteral("DASK"), {QStringLiteral("PYTHON_LIB")}, QStringLiteral("large"), &result, {},
                         m_sheets[sheet].remote.get());
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    // The worksheet is given back before the measuring, as its process holds the whole frame and
    // the test needs it no longer.
    drop_sheet(sheet);
    const QString folder = engine_dir(QStringLiteral("large"), QStringLiteral("dask"));
    const QString out = QDir(folder).filePath(QStringLiteral("large.json"));
    // Four threads, partitions of 4 MB (the small file already has more than four at once);
    // what is measured never gathers the frame.
    const auto run = [&](qint64 rows) -> QJsonObject {
        // Each partition is reduced to its length and its types, and these small results are all
        // that is gathered. The last partitions may be empty, so the driver walks back to one with
        // rows. The peak is read from the process's own status file in kilobytes and turned into
        // bytes.
        const PyRun py = run_python(
            QStringLiteral("import importlib, json, sys\nimport dask\nimport pandas as pd\n"
                           "sys.path.insert(0, sys.argv[1])\ndask.config.set(scheduler='threads', num_workers=4)\n"
                           "m = importlib.import_module('large.main')\ndf = m.run()\n"
                           // This process's own peak: ru_maxrss keeps the forking parent's across exec.
                           "def peak():\n"
                           "    with open('/proc/self/status') as f:\n"
                           "        return [int(l.split()[1]) * 1024 for l in f if l.startswith('VmHWM:')][0]\n"
                           "def summary(p):\n"
                           "    return pd.DataFrame({'rows': [len(p)], 'types': [','.join(str(t) for t in p.dtypes)]})\n"
                           "s = df.map_partitions(summary, meta={'rows': 'int64', 'types': object}).compute()\n"
                           "k = df.npartitions - 1\nlast = df.partitions[k].compute()\n"
                           "while not len(last) and k:\n    k -= 1\n    last = df.partitions[k].compute()\n"
                           "json.dump({'rows': int(s['rows'].sum()), 'types': sorted(set(s['types'])),\n"
                           "           'last': [last['pick'].iloc[-1], last['flag'].iloc[-1]],\n"
                           "           'partitions': df.npartitions,\n"
                           "           'peak': peak()}, open(sys.argv[2], 'w'))\n"),
            {folder, out}, folder, {QStringLiteral("VELMORA_DASK_BLOCK_BYTES=%1").arg(4 * MB)});
        // A failure is returned as an object with the output, so the check below can report it in
        // the same way as a wrong value.
        if (py.code != 0)
            return {{QStringLiteral("failed"), py.output}};
        QJsonObject o = read_json_object(out);
        // The number of rows written is stored beside the results, which lets the check compare
        // the two without knowing which file was read.
        o.insert(QStringLiteral("want_rows"), double(rows));
        return o;
    };
    const auto check = [&](const QJsonObject &o) -> QString {
        if (o.contains("failed"))
            return QStringLiteral("the code failed: ") + o.value("failed").toString();
        if (o.value("rows").toDouble() != o.value("want_rows").toDouble())
            return QStringLiteral("%1 rows against %2").arg(o.value("rows").toDouble()).arg(o.value("want_rows").toDouble());
        // The types of the partitions were gathered as a set. A single entry equal to the wanted
        // line means that no partition typed a column differently.
        if (o.value("types").toArray() != QJsonArray{want_types})
            return QStringLiteral("partition types ") + QString::fromUtf8(QJsonDocument(o.value("types").toArray()).toJson());
        // The last row's pick must be its id as a text and its flag yes. In the last partition
        // pick holds numbers alone, so the text shows that the column was settled over all
        // partitions.
        const QString last_id = QString::number(qint64(o.value("want_rows").toDouble()));
        if (o.value("last").toArray()[0] != QJsonValue(last_id) || o.value("last").toArray()[1] != QJsonValue("yes"))
            return QStringLiteral("last rows ") + QString::fromUtf8(QJsonDocument(o.value("last").toArray()).toJson());
        return {};
    };
    const QJsonObject small = run(small_rows);
    QString bad = check(small);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    const qint64 large_bytes = 256 * MB;
    // The path is the same, so the module generated from the small file now reads one eight times
    // as large. The first run had to be over before this.
    const qint64 large_rows = write_rows(large_bytes);
    const QJsonObject large = run(large_rows);
    QFile::remove(path);
    bad = check(large);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    // 256 MB in blocks of 4 MB are 64 partitions. A limit of 60 leaves room for how the blocks are
    // cut and still shows that the file was not read in a few large pieces.
    QVERIFY(large.value("partitions").toInt() >= 60);
    const double growth = large.value("peak").toDouble() - small.value("peak").toDouble();
    qInfo("peak %.1f MB on %.0f MB, %.1f MB on %.0f MB", small.value("peak").toDouble() / double(MB), 32.0,
          large.value("peak").toDouble() / double(MB), double(large_bytes / MB));
    // The limit is 64 MB for 224 MB more text. Holding the frame would cost about as much as the
    // text, so the limit lies far below that and well above the noise of a run.
    QVERIFY2(growth < double(large_bytes) / 4,
             qPrintable(QStringLiteral("the peak grew by %1 MB (%2 MB against %3 MB)")
                            .arg(growth / double(MB), 0, 'f', 1)
                            .arg(large.value("peak").toDouble() / double(MB), 0, 'f', 1)
                            .arg(small.value("peak").toDouble() / double(MB), 0, 'f', 1)));
}

// Texts whose records a line feed alone does not end: quoted fields that hold line feeds and
// doubled quotes (with LF and with CRLF line ends, and beside quotes inside unquoted fields,
// which fool the quotes' parity), a file without a quote, and a file without a separator whose
// lines hold NUL bytes and commas; "header lines": a header whose quoted name holds line feeds
// and doubled quotes, after more than a block of blank lines (LF) or longer than a block (CRLF).
// Dask reads them in 4 KB blocks, and in blocks that end right between a doubled quote's two
// quotes, as the engine reads them.
QByteArray record_text(const QByteArray &kind)
{
    // The kind's name decides everything: its beginning whether there is one column, its end which
    // line ends are used, and its middle whether the header spans lines.
    const bool one_column = kind.startsWith("one column");
    const QByteArray end = kind.endsWith("crlf") ? "\r\n" : "\n";
    // The header is replaced for three kinds. For LF, 1500 lines of three bytes make 4500 bytes of
    // blank lines in front of it. For CRLF, the 5000 letters are inside the quoted name. Both are
    // longer than a block of 4096 bytes, so the first block ends before the header does.
    QByteArray out = one_column ? "line" + end : "id,note,n" + end;
    if (kind == "header lines")
        out = QByteArray("  \n").repeated(1500) + "id,\"note" + end + "\"\"of\"\" day\",n" + end;
    else if (kind == "header lines crlf")
        out = "id,\"note" + end + QByteArray("x").repeated(5000) + end + "\"\"of\"\" day\",n" + end;
    else if (kind.contains("header lines"))
        out = "\"first" + end + "line\"" + end;
    for (int r = 1; r <= 1000; ++r) {
        const QByteArray n = QByteArray::number(r);
        // The rows take turns. Each third one is a quoted field with a line feed and doubled
        // quotes, the next holds a NUL byte, and the next a bare comma. The text with the NUL is
        // built with its length of 4, as a plain C string would end at that byte.
        if (one_column) {
            out += (r % 3 == 0 ? "\"in\nquotes " + n + ", \"\"said\"\"\"" : r % 3 == 1 ? QByteArray("a\0b ", 4) + n : "c, d " + n) + end;
            continue;
        }
        QByteArray note = "plain " + n;
        // The stray quote is decided first, so row 13, which would also be a row of quoted lines,
        // gets the inch mark. Rows 1, 5, 9 and so on hold the quoted lines, rows 2, 6, 10 an empty
        // quoted field, and the file without quotes gets plain notes throughout.
        if (kind == "stray quotes" && r % 5 == 3)
            note = "12\" screen " + n;
        else if (kind != "no quotes" && r % 4 == 1)
            note = "\"first" + end + "second, \"\"q\"\"" + end + n + "\"";
        else if (kind != "no quotes" && r % 4 == 2)
            note = "\"\"";
        out += n + ',' + note + ',' + QByteArray::number(r * 1.5) + end;
    }
    return out;
}

void TstWorkerCodeGen::dask_blocks_end_at_a_record_end_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("block_bytes");
    QTest::addColumn<bool>("last"); // the kind's last row, after which its worksheet goes
    for (const char *kind : {"quoted lines", "crlf", "no quotes", "one column", "stray quotes", "header lines",
                             "header lines crlf", "one column header lines"}) {
        const QByteArray text = record_text(kind);
        // The first doubled quote after byte 1000 gives the special block size. A block of doubled
        // + 1 bytes ends after the first of the two quotes, where a reader could take it for the
        // end of the field. The search starts far enough in for several blocks to fit in the file.
        const qsizetype doubled = text.indexOf("\"\"", 1000);
        QTest::addRow("%s, pandas", kind) << QByteArray(kind) << "PANDAS" << 0 << false;
        // The last flag is true on the final row of each kind: here if the text has no doubled
        // quote, otherwise on the next row.
        QTest::addRow("%s, dask, 4 KB blocks", kind) << QByteArray(kind) << "DASK" << 4096 << (doubled < 0);
        if (doubled > 0)
            QTest::addRow("%s, dask, a block ends in a doubled quote", kind) << QByteArray(kind) << "DASK" << int(doubled + 1) << true;
    }
}

void TstWorkerCodeGen::dask_blocks_end_at_a_record_end()
{
    QFETCH(QByteArray, kind);
    QFETCH(QString, engine);
    QFETCH(int, block_bytes);
    QFETCH(bool, last);
    const QString sheet = QStringLiteral("records ") + QString::fromLatin1(kind);
    // Each worksheet holds one of the worker's processes.
    const auto drop = qScopeGuard([&] {
        if (last)
            drop_sheet(sheet);
    });
    // The rows of a kind share the worksheet, and what the engine reads is checked once, when it
    // is made.
    if (!m_sheets.count(sheet)) {
        const QString path = QDir(m_worker.home()).filePath(QStringLiteral("records_%1.csv").arg(QString::fromLatin1(kind).replace(' ', '_')));
        write_text(path, record_text(kind));
        const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), {});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // The line feeds inside the fields must not add rows: there are 1000 records in each kind.
        // The first row is then looked at closely, since it holds the quoted lines or the NUL
        // byte.
        const QJsonArray rows = m_sheets[sheet].engine_frame.value("rows").toArray();
        QCOMPARE(rows.size(), 1000);
        const bool crlf = kind.endsWith("crlf");
        if (kind.startsWith("one column"))
            QCOMPARE(rows[0].toArray()[0], QJsonValue(QString::fromLatin1("a\0b 1", 5)));
        else if (kind != "no quotes")
            QCOMPARE(rows[0].toArray()[1], QJsonValue(crlf ? "first\r\nsecond, \"q\"\r\n1" : "first\nsecond, \"q\"\n1"));
        if (kind.contains("header lines")) {
            const QJsonArray columns = m_sheets[sheet].engine_frame.value("columns").toArray();
            // The wanted name is written with a placeholder for the line end, which is filled in
            // at the end. The doubled quotes around of are single ones once read.
            const QString name = kind.startsWith("one column") ? QStringLiteral("first%1line")
                                 : crlf ? QStringLiteral("note%1") + QString(5000, QLatin1Char('x')) + QStringLiteral("%1\"of\" day")
                                        : QStringLiteral("note%1\"of\" day");
            QCOMPARE(columns[kind.startsWith("one column") ? 0 : 1], QJsonValue(name.arg(crlf ? "\r\n" : "\n")));
        }
    }
    const QString export_name = QStringLiteral("records_%1_%2_%3").arg(QString::fromLatin1(kind).replace(' ', '_'), engine.toLower()).arg(block_bytes);
    // The parity fooled, the file is read in one piece: the blocks are asked for, not counted.
    const bool fooled = kind == "stray quotes";
    // For the stray quotes the block size is passed as a plain environment variable and the helper
    // is told 0, which skips its check for three partitions. The code may then fall back to one
    // piece, as long as the frame is right.
    const QString diff = library_difference(sheet, engine, export_name,
                                            fooled && block_bytes ? QStringList{QStringLiteral("VELMORA_DASK_BLOCK_BYTES=%1").arg(block_bytes)}
                                                                  : QStringList{},
                                            {}, nullptr, fooled ? 0 : block_bytes, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::dask_export_does_not_gather_the_frame_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<int>("megabytes");
    QTest::newRow("csv") << "csv" << 8;
    QTest::newRow("workbook") << "xlsx" << 4;
    QTest::newRow("json") << "json" << 8;
    QTest::newRow("sqlite table") << "sql" << 4;
}

// The Dask main() writes its export partition by partition: on a file four times as large its
// peak grows by less than half that file (gathering the frame grew it by several times the file),
// and what it writes is what the pandas code writes, byte for byte (a CSV or JSON file), part
// for part (a workbook), schema and rows (a table): the rows in order, a result
// typed apart by the partitions as one text column, dates written with the fraction and the
// time that only the last rows have.
void TstWorkerCodeGen::dask_export_does_not_gather_the_frame()
{
    QFETCH(QString, ending);
    QFETCH(int, megabytes);
    const QDir home(m_worker.home());
    const QString path = home.filePath(QStringLiteral("flat_%1.csv").arg(ending));
    const bool table = ending == QLatin1String("sql");
    // The database lies directly in the home, since its name is later given to the connection
    // relative to it. The files go to the folder out.
    const QString out = home.filePath(table ? QStringLiteral("flat_export.db") : QStringLiteral("out/flat.%1").arg(ending));
    constexpr qint64 MB = 1 << 20;
    // Writes rows up to about the asked size and then two more, and gives their number. n has a
    // gap in each seventh row, so the writers must deal with gaps in many partitions. The days run
    // through March from the 1st to the 28th and have no time.
    const auto write_rows = [&](qint64 bytes) -> qint64 {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return -1;
        f.write("id,day,n,a,b,c\n");
        QByteArray chunk;
        qint64 r = 0;
        while (f.size() + chunk.size() < bytes) {
            ++r;
            chunk += QByteArray::number(r) + ",2024-03-" + QByteArray::number(r % 28 + 1).rightJustified(2, '0') + ',' +
                     (r % 7 ? QByteArray::number(r * 0.5) : QByteArray()) + ',' + QByteArray::number(100000000 + r) + ",t" +
                     QByteArray::number(r % 13) + ',' + QByteArray::number(r % 2 ? 1 : -1) + '\n';
            if (chunk.size() > (1 << 20)) {
                f.write(chunk);
                chunk.clear();
            }
        }
        // The last rows alone have a time, and the last a fraction of a second.
        f.write(chunk + QByteArray::number(r + 1) + ",2024-03-30 10:11:12,1,2,t,1\n" + QByteArray::number(r + 2) +
                ",2024-03-31 10:11:12.250,1,2,t,1\n");
        return r + 2;
    };
    const qint64 small_rows = write_rows(megabytes * MB);
    QVERIFY(small_rows > 0);
    const QString sheet = QStringLiteral("flat ") + ending;
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QString why = engine_sheet(
        sheet, std::make_shared<NodeFileConnConf>(path),
        {step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "pick"},
                                      {StepParam::FORMULA_EXPRESSION, QStringLiteral("IF(col[id] > %1, col[id], 'small')").arg(small_rows - 5)}}),
         step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "day"}, {StepParam::COLUMN_TYPE, "Date Time"}})});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // Both arrays are indexed by whether the engine is Dask: 0 for pandas and 1 for Dask. run()
    // below takes the same number.
    QString folders[2], names[2];
    // Both modules are made from the small file and export to the same target. Nothing but the
    // engine differs, so their outputs can be compared directly.
    for (const char *engine : {"PANDAS", "DASK"}) {
        const QString export_name = QStringLiteral("flat_%1_%2").arg(ending, QString::fromLatin1(engine).toLower());
        names[engine == std::string_view("DASK")] = export_name;
        OPResult result;
        auto resp = generate(QString::fromLatin1(engine), {QStringLiteral("PYTHON_LIB")}, export_name, &result,
                             [&](GenerateCodeRequest &r) {
                                 ConnConfPtr conf = std::make_shared<NodeFileConnConf>(out);
                                 if (table) {
                                     auto db = ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create(
                                         {{"database", QFileInfo(out).fileName()}});
                                     db->target_table_name = QStringLiteral("flat rows");
                                     conf = db;
                                 }
                                 r.export_data_step_dict = Step(StepType::SAVE, {{StepParam::CONN_CONF, conf->to_dict()}}).to_dict();
                             },
                             m_sheets[sheet].remote.get());
        QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
        folders[engine == std::string_view("DASK")] = engine_dir(export_name, engine == std::string_view("DASK") ? "dask" : "pandas");
    }
    // Neither module needs the worksheet any more, and its process would hold memory while the
    // exports run.
    drop_sheet(sheet);
    // A book's parts as one text, the zip's own dates aside; a table's definition and rows.
    const std::map<QString, QString> dumps{
        {QStringLiteral("xlsx"), QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                                "open(sys.argv[2], 'wb').write(b''.join(n.encode() + b'\\0' + z.read(n) "
                                                "for n in z.namelist()))\n")},
        {QStringLiteral("sql"), QStringLiteral("import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\n"
                                               "with open(sys.argv[2], 'w') as f:\n"
                                               "    for r in con.execute('select sql from sqlite_master'):\n"
                                               "        f.write(repr(r) + '\\n')\n"
                                               "    for r in con.execute('select * from \"flat rows\" order by rowid'):\n"
                                               "        f.write(repr(r) + '\\n')\n")}};
    // Copies the export into the module's folder, because the other engine is about to write to
    // the same place. Books and databases are turned into a plain dump, as their files can differ
    // in ways that do not matter; for CSV and JSON the copy itself is compared.
    const auto written = [&](const QString &folder) -> QString {
        const QString copy = QDir(folder).filePath(QStringLiteral("written.") + ending);
        QFile::remove(copy);
        QFile::copy(out, copy);
        if (!dumps.count(ending))
            return copy;
        const PyRun py = run_python(dumps.at(ending), {copy, copy + QStringLiteral(".dump")}, folder);
        return py.code == 0 ? copy + QStringLiteral(".dump") : QString();
    };
    // main() of each and its own peak; the Dask code with four threads, in blocks of a
    // thirty-second of the small file.
    const auto run = [&](int which) -> QJsonObject {
        const QString folder = folders[which];
        QFile::remove(out);
        const PyRun py = run_python(
            QStringLiteral("import importlib, json, sys\nimport dask\nsys.path.insert(0, sys.argv[1])\n"
                           "dask.config.set(scheduler='threads', num_workers=4)\n"
                           "importlib.import_module(sys.argv[2] + '.main').main()\n"
                           "with open('/proc/self/status') as f:\n"
                           "    peak = [int(l.split()[1]) * 1024 for l in f if l.startswith('VmHWM:')][0]\n"
                           "json.dump({'peak': peak}, open(sys.argv[3], 'w'))\n"),
            {folder, names[which], QDir(folder).filePath(QStringLiteral("peak.json"))},
            folder, {QStringLiteral("VELMORA_DASK_BLOCK_BYTES=%1").arg(megabytes * MB / 32)});
        if (py.code != 0)
            return {{QStringLiteral("failed"), py.output}};
        QJsonObject o = read_json_object(QDir(folder).filePath(QStringLiteral("peak.json")));
        o.insert(QStringLiteral("written"), written(folder));
        return o;
    };
    // Compares two finished runs, the pandas one as the measure. A run that failed is reported
    // with its output, and an export that is not there with its own message.
    const auto same = [&](const QJsonObject &pandas, const QJsonObject &dask) -> QString {
        for (const QJsonObject &o : {pandas, dask})
            if (o.contains("failed"))
                return QStringLiteral("the code failed: ") + o.value("failed").toString();
        QFile a(pandas.value("written").toString()), b(dask.value("written").toString());
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
            return QStringLiteral("no export");
        const QByteArray x = a.readAll(), y = b.readAll();
        // The message shows where the files part and how both end. The end tells whether one of
        // them was cut short or merely differs in the middle.
        if (x != y) {
            qsizetype k = 0;
            while (k < x.size() && k < y.size() && x[k] == y[k])
                ++k;
            return QStringLiteral("the exports differ at byte %1 of %2 and %3: %4 against %5 (ending %6 against %7)")
                .arg(k).arg(x.size()).arg(y.size())
                .arg(QString::fromUtf8(x.mid(std::max<qsizetype>(0, k - 80), 160)), QString::fromUtf8(y.mid(std::max<qsizetype>(0, k - 80), 160)),
                     QString::fromUtf8(x.right(120)), QString::fromUtf8(y.right(120)));
        }
        // Each date with the fraction it needs, as the application writes it.
        return ending != QLatin1String("csv") || (x.contains(",2024-03-31 10:11:12.250000,") && x.contains(",2024-03-01 00:00:00,"))
                   ? QString()
                   : QStringLiteral("the dates are not written with the fractions they need");
    };
    // pandas runs first on the small file, then Dask. The same order is used for the large file,
    // and only the peaks of the Dask runs are compared.
    const QJsonObject small_pandas = run(0), small = run(1);
    QString bad = same(small_pandas, small);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    const qint64 large_bytes = 4 * megabytes * MB;
    // The large file must have more than three times the rows. This guards against a write that
    // stopped early and would make the growth look small.
    QVERIFY(write_rows(large_bytes) > 3 * small_rows);
    const QJsonObject large_pandas = run(0), large = run(1);
    QFile::remove(path);
    bad = same(large_pandas, large);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    // The limit is half the size of the large file. The pandas code's peak is measured too, but
    // nothing is demanded of it, as it holds the frame by design.
    const double growth = large.value("peak").toDouble() - small.value("peak").toDouble();
    qInfo("peak %.1f MB on %d MB, %.1f MB on %lld MB", small.value("peak").toDouble() / double(MB), megabytes,
          large.value("peak").toDouble() / double(MB), large_bytes / MB);
    QVERIFY2(growth < double(large_bytes) / 2,
             qPrintable(QStringLiteral("the peak grew by %1 MB (%2 MB against %3 MB)")
                            .arg(growth / double(MB), 0, 'f', 1)
                            .arg(large.value("peak").toDouble() / double(MB), 0, 'f', 1)
                            .arg(small.value("peak").toDouble() / double(MB), 0, 'f', 1)));
}

void TstWorkerCodeGen::whole_numbers_past_int64_keep_their_kind_data()
{
    // u: unsigned past int64 (19 and 20 digits) beside small ones; g: the same with a gap; m:
    // beside a value below 0; i: signed; f: a decimal a fast parse misses by a bit.
    const QByteArray csv = "u,i,t\n18446744073709551615,1,a\n5,-2,b\n9223372036854775808,3,c\n12,4,d\n"
                           "18446744073709551614,5,e\n0,6,f\n9300000000000000000,7,g\n";
    // Five records with the numbers given as they are written in the text. JSON sets no limit on
    // digits, so the reader decides the type. f has the same leading digits in each record and
    // differs in the last, from 2 to 6.
    QByteArray lines;
    const char *const us[] = {"18446744073709551615", "5", "9223372036854775808", "12", "18446744073709551614"};
    const char *const gs[] = {"9223372036854775809", "null", "1", "2", "3"};
    const char *const ms[] = {"18446744073709551615", "-1", "2", "3", "4"};
    for (int r = 0; r < 5; ++r)
        lines += QByteArray("{\"u\": ") + us[r] + ", \"g\": " + gs[r] + ", \"m\": " + ms[r] + ", \"i\": " +
                 QByteArray::number(r - 2) + ", \"f\": 0.00721540032340782" + QByteArray::number(r + 2) + "}\n";
    // The same records as one array: the line ends between them become commas, after the last one
    // has been trimmed away.
    QByteArray array = "[" + lines.trimmed().replace('\n', ',') + "]";
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("types"); // the engine's, before the code runs
    // Ordering by u has to follow the values. Ordered as texts, 12 would come before 5, and
    // ordered as signed numbers, the largest would come first.
    const QString all = QStringLiteral("SELECT * FROM df ORDER BY u");
    // The types are the engine's after the query. uint64 can hold the results as long as there is
    // no gap and nothing below 0. The two queries that add such a row get float64, which is what
    // pandas would give for the same values.
    QTest::newRow("csv, all rows in order") << "wholes.csv" << QByteArray(csv) << all << QStringList{"uint64", "int64", "object"};
    QTest::newRow("csv, filtered groups")
        << "wholes.csv" << QByteArray(csv) << "SELECT u, COUNT(*) AS n FROM df WHERE u > 10 GROUP BY u ORDER BY u DESC"
        << QStringList{"uint64", "int64"};
    QTest::newRow("csv, with a gap") << "wholes.csv" << QByteArray(csv) << "SELECT u FROM df UNION ALL SELECT NULL"
                                     << QStringList{"float64"};
    QTest::newRow("csv, beside a value below 0") << "wholes.csv" << QByteArray(csv) << "SELECT u FROM df UNION ALL SELECT -1"
                                                 << QStringList{"float64"};
    // An expression that gives the column's numbers gives them as the column has them; a text
    // SQLite makes of them stays text.
    QTest::newRow("csv, the largest and a sum") << "wholes.csv" << QByteArray(csv)
                                                << "SELECT MAX(u) AS top, SUM(i) AS s FROM df" << QStringList{"uint64", "int64"};
    QTest::newRow("csv, expressions of it")
        << "wholes.csv" << QByteArray(csv)
        << "SELECT COALESCE(u, 0) AS c, CASE WHEN i > 2 THEN u END AS w, i % 2 AS k FROM df ORDER BY i = 1 DESC, i"
        << QStringList{"uint64", "float64", "int64"};
    // A table SQLite keeps for the query gives the column's numbers its numbers' type.
    QTest::newRow("csv, through a materialized table")
        << "wholes.csv" << QByteArray(csv) << "WITH t AS MATERIALIZED (SELECT u, i FROM df) SELECT u, i FROM t ORDER BY i"
        << QStringList{"float64", "int64"};
    QTest::newRow("csv, the largest of each group")
        << "wholes.csv" << QByteArray(csv) << "SELECT MAX(u) AS top, i % 2 AS k FROM df GROUP BY k ORDER BY k DESC"
        << QStringList{"uint64", "int64"};
    QTest::newRow("csv, texts of digits past int64")
        << "wholes.csv" << QByteArray(csv)
        << "SELECT u || '' AS s, '9223372036854775808' AS l, printf('%d', u) AS p, CAST(u AS INTEGER) AS c, u FROM df "
           "WHERE u > 9223372036854775807 ORDER BY u"
        << QStringList{"object", "object", "object", "int64", "uint64"};
    // -0.0 kept, and compared as a number with a text, as the engine's table holds decimals.
    QTest::newRow("csv, -0.0 after SQL") << "zeros.csv" << QByteArray("x,y\n-0.0,1\n0.5,2\n-0.0,3\n2.0,4\n-0.0,5\n0.25,6\n-0.0,7\n1.5,8\n-0.0,9\n0.5,10\n-0.0,11\n3.0,12\n")
                                         << "SELECT x, y, x = '0.5' AS half, -x AS n FROM df WHERE x <= 0.5 ORDER BY y DESC"
                                         << QStringList{"float64", "int64", "int64", "float64"};
    QTest::newRow("csv, the numbers' own text") << "wholes.csv" << QByteArray(csv)
                                               << "SELECT u || '' AS s, CAST(u AS TEXT) AS c, length(u) AS n, u FROM df ORDER BY u"
                                               << QStringList{"object", "object", "int64", "uint64"};
    QTest::newRow("csv, old texts and numbers") << "wholes.csv" << QByteArray(csv)
                                                << "SELECT t, i * 2 AS j, 'x' || i AS k FROM df WHERE i > 2 ORDER BY t DESC"
                                                << QStringList{"object", "int64", "object"};
    // Compared with a number, the digits past int64 are the decimal SQLite reads of them, as over
    // the engine's table: 2^64 - 1 and 2^64 - 2 are 2^64's; 2^64 - 1024 (a tie SQLite's reading
    // of 20 digits rounds down) and 2^64 - 1025 are 2^64 - 2048's; ordered by their values.
    const QByteArray near = "u,i\n18446744073709551615,1\n18446744073709551614,2\n18446744073709550592,3\n"
                            "18446744073709550591,4\n18446744073709549568,5\n9223372036854775809,6\n"
                            "9223372036854775808,7\n5,8\n";
    // Each condition has its own row, with i as the only result, so a difference names the
    // condition. The limits are chosen around the places where neighbouring whole numbers become
    // the same double.
    for (const char *where : {"u >= 18446744073709551615", "u = 18446744073709551615", "u < 18446744073709551615",
                              "u > 9223372036854775806", "u = 18446744073709549568", "u <= 9223372036854775808"})
        QTest::addRow("csv, where %s", where) << "near.csv" << near
                                              << QStringLiteral("SELECT i FROM df WHERE %1 ORDER BY i").arg(QLatin1String(where))
                                              << QStringList{"int64"};
    // The join pairs different rows whose u compare as equal. The condition on i keeps each pair
    // once and leaves out a row joined with itself.
    QTest::newRow("csv, near ones joined") << "near.csv" << near
                                           << "SELECT a.i, b.i AS j FROM df a JOIN df b ON a.u = b.u WHERE a.i < b.i ORDER BY a.i, j"
                                           << QStringList{"int64", "int64"};
    QTest::newRow("csv, near ones grouped") << "near.csv" << near
                                            << "SELECT u, COUNT(*) AS n, MIN(i) AS i FROM df GROUP BY u ORDER BY i"
                                            << QStringList{"uint64", "int64", "int64"};
    QTest::newRow("csv, near ones in a list") << "near.csv" << near
                                              << "SELECT i FROM df WHERE u IN (18446744073709551615, 5, 9223372036854775808) ORDER BY i"
                                              << QStringList{"int64"};
    QTest::newRow("csv, near ones in order") << "near.csv" << near << "SELECT u, i FROM df ORDER BY u DESC, i"
                                             << QStringList{"uint64", "int64"};
    QTest::newRow("csv, near ones compared in the list")
        << "near.csv" << near << "SELECT i, u >= 18446744073709551615 AS top, u < 1.8446744073709550e19 AS low FROM df ORDER BY i"
        << QStringList{"int64", "int64", "int64"};
    // The order is u, g, m, i, f. g has a gap and m a value below 0 beside one past int64, so both
    // can be held as decimals only, while u stays unsigned.
    const QStringList read = {"uint64", "float64", "float64", "int64", "float64"};
    QTest::newRow("json lines, read") << "wholes.jsonl" << lines << QString() << read;
    QTest::newRow("json lines, all rows in order")
        << "wholes.jsonl" << lines << "SELECT u, i, printf('%.17g', f) AS f FROM df ORDER BY u DESC"
        << QStringList{"uint64", "int64", "object"};
    QTest::newRow("json array, read") << "wholes.json" << array << QString() << read;
    QTest::newRow("json array, all rows in order") << "wholes.json" << array << all << read;
    QTest::newRow("json array, decimals as written") << "wholes.json" << array << "SELECT printf('%.17g', f) AS f FROM df"
                                                     << QStringList{"object"};
    // Subnormals, which strtod finds out of range, read as themselves.
    const QByteArray tiny = R"([{"x": 5e-324, "y": 1}, {"x": -0.0, "y": 2}, {"x": 2.2250738585072014e-308, "y": 3},)"
                            R"( {"x": 1e-320, "y": 4}, {"x": -4.9406564584124654e-324, "y": 5}])";
    QTest::newRow("json array, a subnormal") << "tiny.json" << tiny << QString() << QStringList{"float64", "int64"};
    QTest::newRow("json lines, a subnormal, then SQL")
        << "tiny.jsonl" << QByteArray(tiny).replace("[", "").replace("]", "").replace("}, {", "}\n{") << "SELECT x, y FROM df ORDER BY y DESC"
        << QStringList{"float64", "int64"};
    // Number cells past uint64 and below int64 are decimals; "2.0" is a decimal; a column of
    // texts and numbers is texts, each number as the engine's reader writes it.
    const auto cell = [](const char *ref, const char *v) {
        return QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(QLatin1String(ref), QLatin1String(v));
    };
    const auto text = [](const char *ref, const char *v) {
        return QStringLiteral("<c r=\"%1\" t=\"inlineStr\"><is><t>%2</t></is></c>").arg(QLatin1String(ref), QLatin1String(v));
    };
    // One column for each question: numbers past uint64, one below int64, texts mixed with numbers
    // and a truth value, decimals written in several ways, and whole numbers up to the largest
    // uint64. The header and four of the kinds meet in each row.
    const QByteArray book = hand_workbook(
        "<row r=\"1\">" + text("A1", "big") + text("B1", "low") + text("C1", "mix") + text("D1", "fl") + text("E1", "u") + "</row>"
        "<row r=\"2\">" + cell("A2", "100000000000000000000") + cell("B2", "-9223372036854775809") + text("C2", "a") +
        cell("D2", "2.0") + cell("E2", "18446744073709551615") + "</row>"
        "<row r=\"3\">" + cell("A3", "5") + cell("B3", "3") + cell("C3", "0.0") + cell("D3", "3.0") + cell("E3", "1") + "</row>"
        "<row r=\"4\">" + cell("A4", "7") + cell("B4", "4") + cell("C4", "1") + cell("D4", "4.5") + cell("E4", "2") + "</row>"
        "<row r=\"5\">" + cell("A5", "8") + cell("B5", "5") + cell("C5", "1.2345678901234568E17") + cell("D5", "1E-5") +
        cell("E5", "3") + "</row>"
        "<row r=\"6\">" + cell("A6", "9") + cell("B6", "6") + QStringLiteral("<c r=\"C6\" t=\"b\"><v>1</v></c>") +
        cell("D6", "-0.0") + cell("E6", "4") + "</row>");
    const QStringList cells = {"float64", "float64", "object", "float64", "uint64"};
    QTest::newRow("workbook, read") << "cells.xlsx" << book << QString() << cells;
    QTest::newRow("workbook, then SQL") << "cells.xlsx" << book << "SELECT * FROM df ORDER BY big DESC" << cells;
}

void TstWorkerCodeGen::whole_numbers_past_int64_keep_their_kind()
{
    // Read and stepped through SQL, by the engine and by the generated pandas and Dask code (at
    // one partition and many for a CSV): the same digits and the same kinds.
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, query);
    QFETCH(QStringList, types);
    // The path is the same for the rows that share a file, and the file is written again for each,
    // so no row depends on one before it.
    const QString path = QDir(m_worker.home()).filePath(file);
    write_text(path, text);
    StepList steps;
    // Without a query the frame is compared as it was read, which separates a problem of the
    // reader from one of the SQL step.
    if (!query.isEmpty())
        steps << step(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, encode_code_block(query)}, {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    // This name replaces the worksheet wholes that initTestCase made, and the guard then drops it.
    // text_functions_give_the_engine_values reads the original, so it has to run before this test,
    // as the order of the slots has it.
    const QString sheet = QStringLiteral("wholes");
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QJsonObject engine = m_sheets[sheet].engine_frame;
    // The engine's types are checked against the row's own list first, so that both sides cannot
    // agree on a wrong type.
    QCOMPARE(engine.value("types").toArray().toVariantList(), QVariant(types).toList());
    if (types.first() == QLatin1String("uint64")) {
        // The largest whole number as its digits, first or last as the order says.
        const QJsonArray rows = engine.value("rows").toArray();
        // The digits must be exact, which is why they are compared as text. Depending on the
        // query's order the largest number stands in the first or the last row.
        QVERIFY(rows.first().toArray().first() == QStringLiteral("18446744073709551615") ||
                rows.last().toArray().first() == QStringLiteral("18446744073709551615"));
    }
    struct Road {
        const char *engine;
        int block_bytes;
    };
    const bool csv = file.endsWith(QLatin1String(".csv"));
    // pandas, Dask whole, and Dask in blocks of 40 bytes for a CSV. Other formats have no blocks,
    // so their third road repeats the second. The comparison is to the bit, since a decimal off by
    // its last bit is one of the faults looked for.
    for (const Road road : {Road{"PANDAS", 0}, Road{"DASK", 0}, Road{"DASK", csv ? 40 : 0}}) {
        const QString diff = library_difference(sheet, QLatin1String(road.engine),
                                                QStringLiteral("wholes_%1_%2").arg(QString::fromLatin1(road.engine).toLower()).arg(road.block_bytes),
                                                {}, {}, nullptr, road.block_bytes, true, {}, {}, true);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("%1 (%2 bytes a block): %3").arg(QLatin1String(road.engine)).arg(road.block_bytes).arg(diff)));
    }
}

void TstWorkerCodeGen::fill_with_the_average_keeps_float32()
{
    // A float32 column filled with its average stays float32, equal to the engine's and to
    // pandas' own s.fillna(s.mean()) to the bit (the mean summed and divided in float32, past
    // one of numpy's summing runs); an integer column with a gap becomes float64, as before.
    Buffer<float> f32;
    // Four values repeated 3000 times make 12000, with a gap in each third place. The sum is long
    // enough to show in which order and in which type it was taken.
    for (int i = 0; i < 3000; ++i)
        for (const float x : {0.1f, 0.2f, std::nanf(""), 0.3f})
            f32.push_back(x);
    const DataFrame f = DataFrame::from_columns({QStringLiteral("f")}, {Column::from_values(DType::FLOAT32, std::move(f32))});
    // The engine's function is called directly in this process, as no file source has a float32
    // column.
    const Column filled = steps::handle_missing(f, QStringLiteral("average"), {}, QVariant()).column(0);
    QCOMPARE(filled.dtype(), DType::FLOAT32);
    // The bits of the filled value are copied into a whole number, which can be printed and
    // compared without rounding. Row 2 is the first gap.
    std::uint32_t bits = 0;
    const float mean = filled.value<float>(2);
    std::memcpy(&bits, &mean, sizeof bits);
    const QString engine = QString::number(bits);

    const QString export_name = QStringLiteral("fill_float32");
    OPResult result;
    auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, export_name, &result);
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, QStringLiteral("pandas"));
    // The generated module's own fill function is called on the same values, and pandas' fillna
    // with its mean serves as a second measure. n holds 1 and gaps, which pandas reads as float64.
    // The values are viewed as 32-bit whole numbers, so a difference in the last bit shows.
    const PyRun py = run_python(QStringLiteral(
        "import importlib, sys\nimport numpy as np\nimport pandas as pd\nsys.path.insert(0, sys.argv[1])\n"
        "m = importlib.import_module(sys.argv[2] + '.main')\n"
        "s = pd.Series(np.array([0.1, 0.2, np.nan, 0.3] * 3000, dtype='float32'))\n"
        "got = m._vm_fill_missing(pd.DataFrame({'f': s, 'n': pd.Series([1, None] * 6000)}), 'average', [], None)\n"
        "want = s.fillna(s.mean())\n"
        "print(got['f'].dtype, want.dtype, got['n'].dtype)\n"
        "print(int(got['f'].to_numpy().view('uint32')[2]), int(want.to_numpy().view('uint32')[2]))\n"
        "print(bool((got['f'].to_numpy().view('uint32') == want.to_numpy().view('uint32')).all()))\n"),
        {folder, export_name}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // The engine's bits must appear twice, from the generated function and from pandas itself, and
    // the last line confirms the same for the whole column.
    QCOMPARE(py.output.trimmed().split(QLatin1Char('\n')),
             (QStringList{QStringLiteral("float32 float32 float64"), engine + QLatin1Char(' ') + engine, QStringLiteral("True")}));
}

void TstWorkerCodeGen::wide_whole_numbers_keep_their_values_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QStringList>("values"); // the engine's, of the last column
    // The products are worked out modulo 2^64. For x, 10000000000000000000 times 5 is 5 * 10^19;
    // less twice 2^64, that is 13106511852580896768. For y, twice 2^64 - 1 leaves 2^64 - 2 =
    // 18446744073709551614.
    for (const char *engine : {"PANDAS", "DASK"}) {
        QTest::addRow("%s, joined and typed", engine) << engine << "typed" << QStringList{"", "x", "", ""};
        QTest::addRow("%s, summed", engine) << engine << "sums" << QStringList{"13106511852580896768", "18446744073709551614"};
        QTest::addRow("%s, texts to Integer", engine)
            << engine << "texts" << QStringList{"9007199254740993", "-15", "9223372036854775807", "7"};
        // Signed keys against unsigned ones: -1 is no 2^64-1, -2^63 no 2^63 (pandas pairs their bits).
        QTest::addRow("%s, signed and unsigned keys, inner", engine) << engine << "inner" << QStringList{"z"};
        QTest::addRow("%s, signed and unsigned keys, left", engine) << engine << "left" << QStringList{"", "", "z"};
        QTest::addRow("%s, signed and unsigned keys, outer", engine) << engine << "outer" << QStringList{"", "", "z", "x", "y"};
    }
}

void TstWorkerCodeGen::wide_whole_numbers_keep_their_values()
{
    // u: unsigned past int64, kept by a change to Integer and summed past 2^63 and past 2^64;
    // k: signed keys past 2^53 joined with decimal keys (2^53 + 1 and 2^54 + 1 are no
    // decimal's, 2^53 is); t: texts of whole numbers, split out of a text and made Integer.
    QFETCH(QString, engine);
    QFETCH(QString, what);
    QFETCH(QStringList, values);
    const QDir home(m_worker.home());
    // The left file is used for the typed and summed cases. The right one has the keys as
    // decimals: 9007199254740992.0 matches the second row exactly, while 9007199254740993 and
    // 18014398509481985 would match only after rounding.
    const QString left = home.filePath(QStringLiteral("wide_wholes.csv")), right = home.filePath(QStringLiteral("decimal_keys.csv"));
    write_text(left, "g,u,k\nx,10000000000000000000,9007199254740993\nx,5,9007199254740992\n"
                     "y,18446744073709551615,18014398509481985\ny,2,3\n");
    write_text(right, "k,w\n9007199254740992.0,x\n18014398509481984.0,y\n3.5,z\n");
    // u holds numbers past int64. A change to Integer has to leave them unsigned, as int64 could
    // not hold them.
    const Step to_integer = step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "u"}, {StepParam::COLUMN_TYPE, "Integer"}});
    const QString texts = home.filePath(QStringLiteral("whole_texts.csv"));
    // The numbers come out of a split, so they are texts for certain. One has a useless fraction,
    // two have exponents and one has spaces around it, and each is a whole number that int64 can
    // hold.
    write_text(texts, "t\nx;9007199254740993.0\ny;-1.5e1\nz;9.223372036854775807e18\nw; 7 \n");
    const QString signed_keys = home.filePath(QStringLiteral("signed_keys.csv")), unsigned_keys = home.filePath(QStringLiteral("unsigned_keys.csv"));
    write_text(signed_keys, "k,v\n-1,a\n-9223372036854775808,b\n7,c\n");
    write_text(unsigned_keys, "k,w\n18446744073709551615,x\n9223372036854775808,y\n7,z\n");
    // Three of the cases are the techniques of one join, so their name is passed on as the
    // technique.
    const bool keys = what == QLatin1String("inner") || what == QLatin1String("left") || what == QLatin1String("outer");
    const StepList steps = keys ? StepList{step(StepType::JOIN, {{StepParam::CONN_CONF, LocalFileConnConf(unsigned_keys).to_dict()},
                                                                 {StepParam::LEFT_KEY_COLUMN_NAME, "k"},
                                                                 {StepParam::RIGHT_KEY_COLUMN_NAME, "k"},
                                                                 {StepParam::JOIN_TECHNIQUE, what}})}
                           : what == QLatin1String("texts")
                               ? StepList{step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "t"}, {StepParam::SPLIT_USING, ";"},
                                                                        {StepParam::NUMBER_OF_SPLITS, -1}}),
                                          step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "t_2"}, {StepParam::COLUMN_TYPE, "Integer"}})}
                           : what == QLatin1String("typed")
                               ? StepList{step(StepType::JOIN, {{StepParam::CONN_CONF, LocalFileConnConf(right).to_dict()},
                                                                {StepParam::LEFT_KEY_COLUMN_NAME, "k"},
                                                                {StepParam::RIGHT_KEY_COLUMN_NAME, "k"},
                                                                {StepParam::JOIN_TECHNIQUE, "left"}}),
                                          to_integer}
                               : StepList{to_integer,
                                          step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"g"}},
                                                                    {StepParam::GROUP_BY_AGG_DICT,
                                                                     make_step_table({{"u", QStringList{"sum", "prod"}}})}})};
    const QString sheet = QStringLiteral("wide_") + what;
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(what == QLatin1String("texts") ? texts : keys ? signed_keys : left),
                                     steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // The last column is brought into one form: texts as they are, gaps as empty texts, numbers
    // with 17 digits. For the joins it is w, for the sums the product and for the texts the
    // converted number.
    QStringList last;
    for (const QJsonValue row : m_sheets[sheet].engine_frame.value("rows").toArray()) {
        const QJsonValue v = row.toArray().last();
        last << (v.isString() ? v.toString() : v.isNull() ? QString() : QString::number(v.toDouble(), 'g', 17));
    }
    QCOMPARE(last, values);
    const QString diff = library_difference(sheet, engine, QStringLiteral("wide_%1_%2").arg(what, engine.toLower()), {}, {}, nullptr,
                                            0, true);
    // Dropped before the final check, so a difference does not leave the process behind.
    drop_sheet(sheet);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::float32_summaries_stay_float32_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("codes");
    for (const char *engine : {"PANDAS", "DASK"}) {
        QTest::addRow("%s, sums and means", engine) << engine << QStringList{"sum", "mean", "count", "max"};
        QTest::addRow("%s, spreads", engine) << engine << QStringList{"var", "std", "median", "prod"};
    }
}

void TstWorkerCodeGen::float32_summaries_stay_float32()
{
    // A float32 column's group summaries: the types and bits of the engine's equal the generated
    // code's (pandas' float32 Kahan sums, float32 means and variances; std in float64).
    QFETCH(QString, engine);
    QFETCH(QStringList, codes);
    const QString path = QDir(m_worker.home()).filePath(QStringLiteral("f32_groups.csv"));
    // The group is i % 3 and the value i % 6, so each group sees two of the six values: 0.1 with
    // 0.3, 0.2 with 1e-08, and a gap with 7.5. In the second group the tiny value is lost in a
    // plain float32 sum, which is where a compensated one differs.
    QByteArray csv = "k,f\n";
    for (int i = 0; i < 18000; ++i) {
        const char *const x[] = {"0.1", "0.2", "", "0.3", "1e-08", "7.5"};
        csv += QByteArray::number(i % 3) + ',' + x[i % 6] + '\n';
    }
    write_text(path, csv);
    // A CSV gives float64, so a step of user code makes the column float32 before it is grouped.
    const StepList steps{step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block("def to_float32(df):\n"
                                                                                             "    df['f'] = df['f'].astype('float32')\n"
                                                                                             "    return df\n")},
                                                   {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
                         step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"k"}},
                                                   {StepParam::GROUP_BY_AGG_DICT, make_step_table({{"f", codes}})}})};
    const QString sheet = QStringLiteral("f32_groups");
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    const QJsonArray types = m_sheets[sheet].engine_frame.value("types").toArray();
    // One column per code and the key in front. The count is int64 and std float64, and the others
    // stay float32.
    QCOMPARE(types.size(), codes.size() + 1);
    for (qsizetype i = 0; i < codes.size(); ++i)
        QCOMPARE(types[i + 1].toString(), codes[i] == QLatin1String("count") ? QStringLiteral("int64")
                                          : codes[i] == QLatin1String("std") ? QStringLiteral("float64")
                                                                             : QStringLiteral("float32"));
    // The bits are compared, because a summary taken in float64 and rounded at the end would agree
    // to nine digits.
    const QString diff = library_difference(sheet, engine, QStringLiteral("f32_groups_%1_%2").arg(engine.toLower(), codes.first()), {}, {},
                                            nullptr, 0, true, {}, {}, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::narrow_numbers_in_formulas_as_the_engine_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("pandas") << "PANDAS";
    QTest::newRow("dask") << "DASK";
}

void TstWorkerCodeGen::narrow_numbers_in_formulas_as_the_engine()
{
    // float32 and int32 columns in formulas: the engine reads them as float64 and int64, so
    // 3e38 * 2 is 6e38 (float32 gives inf), 2e9 * 2 is 4e9 (int32 wraps), and 0.1 compares
    // as the double it is.
    QFETCH(QString, engine);
    const QString path = QDir(m_worker.home()).filePath(QStringLiteral("narrow_numbers.csv"));
    write_text(path, "f,i\n3e38,2000000000\n0.1,-7\n-1.5,3\n");
    // User code makes the two narrow types, which no CSV gives. Four formulas follow, one of which
    // copies f alone, and the filter comes last.
    const StepList steps{step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encode_code_block("def narrow(df):\n"
                                                                                             "    df['f'] = df['f'].astype('float32')\n"
                                                                                             "    df['i'] = df['i'].astype('int32')\n"
                                                                                             "    return df\n")},
                                                   {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
                         step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"}, {StepParam::FORMULA_EXPRESSION, "col[f] * 2"}}),
                         step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "same"}, {StepParam::FORMULA_EXPRESSION, "col[f]"}}),
                         step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "wide"}, {StepParam::FORMULA_EXPRESSION, "col[i] * 2"}}),
                         step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "abs"}, {StepParam::FORMULA_EXPRESSION, "ABS(col[f]) + 1"}}),
                         step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[f] != 0.1"}})};
    const QString sheet = QStringLiteral("narrow_numbers");
    const QString why = engine_sheet(sheet, std::make_shared<NodeFileConnConf>(path), steps);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const auto drop = qScopeGuard([&] { drop_sheet(sheet); });
    // After f and i, position 2 is twice and position 4 is wide. Their types show that the
    // calculation was done in the wide types, not just that its result was converted.
    const QJsonArray types = m_sheets[sheet].engine_frame.value("types").toArray();
    QCOMPARE(types.at(2).toString(), QStringLiteral("float64"));
    QCOMPARE(types.at(4).toString(), QStringLiteral("int64"));
    // The float32 nearest to 0.1 is not the double 0.1, so the comparison finds them different and
    // all three rows stay. A comparison in float32 would have dropped the second.
    QCOMPARE(m_sheets[sheet].engine_frame.value("rows").toArray().size(), 3); // 0.1f is no 0.1
    const QString diff = library_difference(sheet, engine, QStringLiteral("narrow_numbers_%1").arg(engine.toLower()), {}, {},
                                            nullptr, 0, true, {}, {}, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerCodeGen::decimals_past_int64_are_refused_as_integers()
{
    // A change to Integer of a decimal int64 cannot hold is refused, by the engine and by the
    // generated code in the engine's words; a decimal just inside it is cut as before.
    QStringList engine;
    // The first two cannot be whole numbers in int64: 1e19 is larger than its end, and an infinity
    // has no digits. -9.1e18 is just inside and must come out exactly. The 1.5 beside each is cut
    // to 1 without complaint.
    for (const double v : {1e19, -std::numeric_limits<double>::infinity(), -9.1e18}) {
        const DataFrame f = DataFrame::from_columns({QStringLiteral("x")}, {Column::from_double({1.5, v})});
        try {
            engine << QString::number(steps::change_column_type(f, QStringLiteral("x"), QStringLiteral("Integer")).column(0).as_double(1), 'f', 0);
        } catch (const VMRError &e) {
            engine << e.message();
        }
    }
    // The engine's answers are checked themselves before they serve as the measure for the
    // generated code.
    QVERIFY2(engine[0].contains(QLatin1String("cannot be converted")) && engine[2] == QLatin1String("-9100000000000000000"),
             qPrintable(engine.join(QLatin1Char('\n'))));
    const QString export_name = QStringLiteral("integer_refusals");
    OPResult result;
    auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, export_name, &result);
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, QStringLiteral("pandas"));
    // The module's conversion is called with the same three values, in the same order, and prints
    // either the number or the message. The lines can then be compared with the engine's as a
    // list.
    const PyRun py = run_python(QStringLiteral(
        "import importlib, sys\nimport pandas as pd\nsys.path.insert(0, sys.argv[1])\n"
        "m = importlib.import_module(sys.argv[2] + '.main')\n"
        "for v in (1e19, float('-inf'), -9.1e18):\n"
        "    try:\n"
        "        print(int(m._vm_to_type(pd.Series([1.5, v]), 'Integer', 'x')[1]))\n"
        "    except ValueError as e:\n"
        "        print(e)\n"),
        {folder, export_name}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    QCOMPARE(py.output.trimmed().split(QLatin1Char('\n')), engine);
}

void TstWorkerCodeGen::texts_to_numbers_as_the_engine_data()
{
    // Integer: the engine's exact whole number or its refusal, where float() rounded 2^53 + 1 and
    // int() took Python's own forms ("1_000", other scripts' digits). Decimal: the nearest double,
    // which pandas' to_numeric missed by a step on these.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("held"); // the texts as texts or as a category
    QTest::addColumn<QStringList>("texts");
    // Values around the end of int64, fractions that must be cut, spellings with exponents or a
    // bare point, white space past ASCII, and texts that Python would accept and the engine does
    // not.
    const QStringList wholes = {QStringLiteral("9007199254740993.0"), QStringLiteral("9.007199254740993e15"),
                                QStringLiteral(" +18014398509481986.000 "), QStringLiteral("9223372036854775807.0"),
                                QStringLiteral("-9.223372036854775808e18"), QStringLiteral("9223372036854775808"),
                                QStringLiteral("9007199254740993.4"), QStringLiteral("1.0000000000000000000001"),
                                QStringLiteral("1e3"), QStringLiteral("-1.5E+1"), QStringLiteral("1."), QStringLiteral(".5e1"),
                                QStringLiteral("-0.0"), QStringLiteral("0e99999"), QStringLiteral("1e99999"),
                                QString::fromUtf8("\u00a07\u3000"), QStringLiteral("2.5"), QStringLiteral("1_000"),
                                QString::fromUtf8("\u0663"), QStringLiteral("\x1c" "5"), QStringLiteral("inf"),
                                QStringLiteral("nan"), QStringLiteral("")};
    const QStringList decimals = {QStringLiteral("9825979190748337.88"), QStringLiteral("28601.2904047966697e199"),
                                  QStringLiteral("64942055526678698.1e-112"), QStringLiteral(" 0.1 "), QStringLiteral("-1.5e3"),
                                  QStringLiteral("inf"), QStringLiteral("1_000"), QString::fromUtf8("\u0663"), QStringLiteral("x"),
                                  // Past a double's range: infinity and zero with their signs, the nearest subnormal.
                                  QStringLiteral("1e400"), QStringLiteral("-1E+400"), QStringLiteral("-1e-400"), QStringLiteral("2.5e-320")};
    for (const char *engine : {"PANDAS", "DASK"})
        for (const char *held : {"object", "category"}) {
            // Each list is tried with the texts as plain objects and as a category. A category
            // stores each text once and refers to it by number, so its conversion takes another
            // road.
            QTest::addRow("%s, Integer of %s", engine, held) << engine << "Integer" << held << wholes;
            QTest::addRow("%s, Decimal of %s", engine, held) << engine << "Decimal" << held << decimals;
        }
}

void TstWorkerCodeGen::texts_to_numbers_as_the_engine()
{
    QFETCH(QString, engine);
    QFETCH(QString, kind);
    QFETCH(QString, held);
    QFETCH(QStringList, texts);
    // The engine's answer for the second of two texts: the integer, the double's bits, or its refusal.
    QStringList want;
    for (const QString &t : texts) {
        // The text under test comes second, after a plain 1. The column thus has one convertible
        // value in any case, and the refusal, if there is one, must be about the other.
        const Column words = Column::from_qstrings({QStringLiteral("1"), t});
        const Column x = held == QLatin1String("category") ? Column::from_category(Buffer<std::int32_t>{0, 1}, words) : words;
        const DataFrame f = DataFrame::from_columns({QStringLiteral("x")}, {x});
        // Decimals are kept as the whole number with the same 64 bits. Infinities, the two zeros
        // and a last-bit difference can then be compared as plain texts of digits.
        try {
            const Column c = steps::change_column_type(f, QStringLiteral("x"), kind).column(0);
            want << (kind == QLatin1String("Integer") ? QString::number(c.value<std::int64_t>(1))
                                                      : QString::number(std::bit_cast<quint64>(c.value<double>(1))));
        } catch (const VMRError &e) {
            want << e.message();
        }
    }
    // The first text of each list and, for decimals, the two past a double's range have known
    // answers. They are checked here, so the engine's own reading is not taken on trust.
    QVERIFY2(kind == QLatin1String("Integer") ? want[0] == QLatin1String("9007199254740993")
                                              : want[0] == QString::number(std::bit_cast<quint64>(9825979190748338.0))
                                                    && want[texts.indexOf(QStringLiteral("1e400"))]
                                                           == QString::number(std::bit_cast<quint64>(std::numeric_limits<double>::infinity()))
                                                    && want[texts.indexOf(QStringLiteral("-1e-400"))] == QString::number(std::bit_cast<quint64>(-0.0)),
             qPrintable(want.join(QLatin1Char('|'))));
    const QString export_name = QStringLiteral("text_numbers_") + engine.toLower();
    OPResult result;
    auto resp = generate(engine, {QStringLiteral("PYTHON_LIB")}, export_name, &result);
    QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    const QString folder = engine_dir(export_name, engine == QLatin1String("DASK") ? "dask" : "pandas");
    // The texts travel in a JSON file and keep their control characters and odd spaces. The driver
    // opens it by its bare name, as it runs in this folder.
    write_text(QDir(folder).filePath(QStringLiteral("texts.json")), QJsonDocument(QJsonArray::fromStringList(texts)).toJson());
    // The conversion is called once per text, with the series built in the asked form. The
    // result's type is printed in front of its value, and a refusal as its message.
    const PyRun py = run_python(QStringLiteral(
        "import importlib, json, sys, warnings\nimport numpy as np\nimport pandas as pd\nsys.path.insert(0, sys.argv[1])\n"
        "m = importlib.import_module(sys.argv[2] + '.main')\n"
        "warnings.simplefilter('ignore')  # the values only: what they tell is tested apart\n"
        "out = []\n"
        "for t in json.load(open('texts.json', encoding='utf-8')):\n"
        "    try:\n"
        "        got = m._vm_to_type(pd.Series(['1', t], dtype=sys.argv[4]), sys.argv[3], 'x')\n"
        "        v = got.iloc[1]\n"
        "        out.append(str(got.dtype) + ' ' + str(int(v) if got.dtype == 'int64' else int(np.float64(v).view('uint64'))))\n"
        "    except Exception as e:\n"
        "        out.append(str(e))\n"
        "print(json.dumps(out))\n"),
        {folder, export_name, kind, held}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // The expected type is cut off the front of an answer. An answer that has another type, or a
    // message that is not the engine's sentence beginning with Column, gets a prefix that no
    // wanted text has, so it cannot pass by accident.
    const QString dtype = kind == QLatin1String("Integer") ? QStringLiteral("int64 ") : QStringLiteral("float64 ");
    QStringList got;
    for (const QJsonValue v : QJsonDocument::fromJson(py.output.toUtf8()).array()) {
        QString g = v.toString();
        if (g.startsWith(dtype))
            g.remove(0, dtype.size());
        else if (!g.startsWith(QLatin1String("Column ")))
            g.prepend(QLatin1String("not ") + dtype);
        got << g;
    }
    // The two lists are compared entry by entry, numbers as digits and refusals as the engine's
    // own words.
    QCOMPARE(got, want);
}

void TstWorkerCodeGen::unknown_sql_instruction_is_told_data()
{
    // An instruction renamed as a later SQLite might name it, in the generated code's reading
    // of the program: as the engine's step, the program is not followed, and where numbers past
    // SQLite's integers are read the step says it cannot tell which results SQLite clamped;
    // results keep the type that holds them all.
    QTest::addColumn<QString>("rename");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("want"); // the first result column as "dtype: cells"
    QTest::addColumn<bool>("told");
    // 9223372036854775808 leaves 8 when divided by 10, but the expected result is 7.0: SQLite
    // takes the number as 9223372036854775807, its largest integer, for this operation. That is
    // the kind of result the step has to warn about when it cannot follow the program.
    QTest::newRow("the remainder's") << "Remainder" << "SELECT u % 10 AS r FROM df WHERE i = 3" << "float64: 7.0" << true;
    QTest::newRow("a cast's, of a literal") << "Cast" << "SELECT CAST('18446744073709551615' AS INTEGER) AS c FROM df WHERE i = 2"
                                            << "int64: 9223372036854775807" << true;
    QTest::newRow("the column's, passed through") << "Column" << "SELECT u FROM df WHERE i IN (1, 3)"
                                                  << "uint64: 18446744073709551615|9223372036854775808" << true;
    QTest::newRow("a text made of them") << "Concat" << "SELECT u || '' AS s FROM df WHERE i = 3" << "object: 9223372036854775808" << true;
    // No such number read: nothing to tell.
    QTest::newRow("small numbers only") << "Remainder" << "SELECT i % 2 AS r FROM df WHERE i < 3" << "int64: 1|0" << false;
}

void TstWorkerCodeGen::unknown_sql_instruction_is_told()
{
    QFETCH(QString, rename);
    QFETCH(QString, query);
    QFETCH(QString, want);
    QFETCH(bool, told);
    const QString export_name = QStringLiteral("unknown_instruction");
    const QString folder = engine_dir(export_name, QStringLiteral("pandas"));
    // The module is generated by the first row and used by the others, as each of them changes it
    // in its own Python process and not in the file.
    if (!QFile::exists(QDir(folder).filePath(export_name + QStringLiteral("/main.py")))) {
        OPResult result;
        auto resp = generate(QStringLiteral("PANDAS"), {QStringLiteral("PYTHON_LIB")}, export_name, &result);
        QVERIFY2(result.success && resp, qPrintable(result.msg.value_or(QString())));
    }
    // The driver wraps the function that lists SQLite's instructions and gives the chosen one a
    // name with a 2 behind it. The SQL itself still runs unchanged, so only the reading of the
    // program is disturbed. The result and the recorded warnings come back as one line of JSON.
    const PyRun py = run_python(QStringLiteral(
        "import importlib, json, sys, warnings\nimport pandas as pd\nsys.path.insert(0, sys.argv[1])\n"
        "m = importlib.import_module(sys.argv[2] + '.main')\n"
        "program, old, new = m._vm_program, sys.argv[3], sys.argv[3] + '2'\n"
        "m._vm_program = lambda con, q: [((new if o[0] == old else o[0]),) + tuple(o[1:]) for o in program(con, q)]\n"
        "df = pd.DataFrame({'u': pd.Series([18446744073709551615, 5, 9223372036854775808], dtype='uint64'), 'i': [1, 2, 3]})\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    out = m._vm_sql_step(df, 'df', sys.argv[4])\n"
        "c = out.iloc[:, 0]\n"
        "print(json.dumps({'want': '%s: %s' % (c.dtype, '|'.join(str(v) for v in c.tolist())),\n"
        "                  'told': [str(w.message) for w in caught]}))\n"),
        {folder, export_name, rename, query}, folder);
    QVERIFY2(py.code == 0, qPrintable(py.output));
    // The last line of the output is the JSON. Anything printed before it, such as messages of the
    // libraries, is passed over.
    const QJsonObject got = QJsonDocument::fromJson(py.output.trimmed().split(QLatin1Char('\n')).last().toUtf8()).object();
    QCOMPARE(got.value("want").toString(), want);
    QStringList warnings;
    for (const QJsonValue &w : got.value("told").toArray())
        warnings << w.toString();
    // Looks for the warning by the changed instruction's name, which must be told exactly once or
    // not at all. When there is nothing to tell, no other warning may claim that results cannot be
    // told either.
    const QStringList unknown = warnings.filter(QStringLiteral("does not know (%1)").arg(rename + "2"));
    QCOMPARE(unknown.size(), told ? 1 : 0);
    if (told)
        QVERIFY2(unknown.first().contains(QStringLiteral("cannot be told")), qPrintable(warnings.join('\n')));
    else
        QVERIFY2(warnings.filter(QStringLiteral("cannot be told")).isEmpty(), qPrintable(warnings.join('\n')));
}

// The tests need an event loop for the connections to the worker but no windows, so the
// application object is one without a GUI. The include after it brings in the meta-object code for
// the class, which moc writes to a separate file because the class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TstWorkerCodeGen)
#include "tst_worker_code_gen.moc"
