// SQL steps: SQLite over the frame's columns in place, compared with Python's sqlite3 through
// pandas; the planner gives the same rows and types as SQLite; a query reaches only its table.

#include "core/base/vmr_error.h"
#include "core/data/code/sql_result_flow.h"
#include "core/data/code/sql_util.h"
#include "core/data/io/csv_reader.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "support/frame_compare.h"
#include "support/test_waits.h"

#include <QDir>
#include <QElapsedTimer>
#include <numeric>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace velmoracore;

namespace {

// The macro expands to a string literal that the compiler joins with the rest of the path. The
// same path goes to the Python script, so both sides load one file.
const QString kCsv = QStringLiteral(VELMORA_TEST_DATA_DIR "/code/sales.csv");

// Reads the file anew on a call, so a step that replaces its frame in one test cannot change what
// another test starts from. The day column is swapped for its parsed dates, so MIN(day), MAX(day)
// and a plain day column are compared as dates and not as the file's text.
DataFrame sales()
{
    DataFrame df = read_csv(kCsv);
    df.set_column("day", steps::parse_dates(df.column("day")));
    return df;
}

// Each query, and whether the planner takes it (the rest run in SQLite).
const QList<QPair<QString, bool>> kCases = {
    {"SELECT * FROM sales", true},
    {"SELECT item, qty FROM sales WHERE qty > 2", true},
    {"SELECT item, price FROM sales WHERE price IS NULL OR price < 2", true},
    {"SELECT item FROM sales WHERE NOT (qty >= 3) AND region != 'south'", true},
    {"SELECT item, qty FROM sales WHERE 3 < qty OR region IS NOT NULL", true},
    {"SELECT region, COUNT(*) AS n, SUM(qty) AS total, AVG(price) AS avg_price, MIN(item) AS first, MAX(qty) AS most FROM sales GROUP BY region", true},
    {"SELECT region, COUNT(price) AS n FROM sales GROUP BY region ORDER BY n DESC, region", true},
    {"SELECT flag, SUM(price), MIN(day), MAX(day) FROM sales GROUP BY flag", true},
    {"SELECT COUNT(*), SUM(price), AVG(qty) FROM sales", true},
    {"SELECT COUNT(*) AS n, SUM(qty) AS s FROM sales WHERE qty > 100", true},
    {"SELECT item, qty FROM sales ORDER BY qty, item DESC", true},
    {"SELECT item, qty FROM sales ORDER BY qty DESC LIMIT 3", true},
    {"SELECT item, price FROM sales ORDER BY 2 DESC, item", true},
    {"SELECT * FROM sales WHERE region = 'north' ORDER BY price LIMIT 2", true},
    {"SELECT flag, day FROM sales WHERE flag = 1", true},
    {"SELECT item FROM sales WHERE qty > 100", true},
    {"SELECT item, flag FROM sales ORDER BY flag DESC", true},
    {"SELECT item FROM sales WHERE region = 'north' OR region = 'east'", true},
    {"SELECT item FROM sales WHERE NOT (region = 'north' OR region = 'east') AND price > 1", true},
    {"SELECT item, price FROM sales WHERE price IS NOT NULL ORDER BY price, item LIMIT 4", true},
    {"SELECT region, qty FROM sales WHERE region IS NOT NULL ORDER BY region DESC", true},
    {"SELECT region, SUM(qty) AS s FROM sales GROUP BY region ORDER BY s", true},
    {"SELECT item, qty * 2 AS double_qty, price + 1 AS p1 FROM sales", false},
    {"SELECT s.item, t.n FROM sales s JOIN (SELECT region, COUNT(*) AS n FROM sales GROUP BY region) t ON s.region = t.region ORDER BY s.item, t.n", false},
    {"SELECT upper(item) AS u, coalesce(region, 'none') AS r, CASE WHEN qty > 2 THEN 'big' ELSE 'small' END AS size FROM sales", false},
    {"WITH x AS (SELECT item, qty FROM sales) SELECT item FROM x WHERE qty IS NOT NULL ORDER BY 1", false},
    {"SELECT DISTINCT region FROM sales ORDER BY region", false},
    {"SELECT item, qty || '' AS mixed FROM sales", false},
    {"SELECT item FROM sales WHERE qty > '2'", false},
    {"SELECT item, region FROM sales GROUP BY region", false},
};

// Keeps the order of kCases: Python answers with one entry per query, and the test pairs ref[i]
// with kCases[i] by position alone.
QStringList queries()
{
    QStringList q;
    for (const auto &c : kCases)
        q << c.first;
    return q;
}

// Runs Python once for the whole list, passing the queries as one compact JSON argument. If Python
// cannot start, runs out of time or prints something other than JSON, the parse yields an empty
// array, which the caller sees as a wrong count.
QJsonArray reference()
{
    QProcess p;
    p.start("/usr/bin/python3", {VELMORA_TEST_SOURCE_DIR "/sql_reference.py", kCsv,
                                 QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(queries())).toJson(QJsonDocument::Compact))});
    p.waitForFinished(velmora_test::wait_ms());
    return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
}

// Returns an empty string when the frame equals the reference, otherwise a text about the first
// difference found. Types, names and row count are settled before the cells, because the cell loop
// indexes both sides with the same row and column numbers. An entry that holds an error has no
// such lists, so callers look for "error" first.
QString compare_with(const DataFrame &got, const QJsonObject &ref)
{
    QStringList types;
    for (const QJsonValue &v : ref["dtypes"].toArray())
        types << v.toString();
    // Compares names and order of the types in one go. Equal lists also mean an equal number of
    // columns, which the cell loop relies on when it reads row[c].
    if (got.dtypes() != types)
        return QStringLiteral("types %1 vs %2").arg(got.dtypes().join(','), types.join(','));
    QStringList cols;
    for (const QJsonValue &v : ref["columns"].toArray())
        cols << v.toString();
    if (got.columns() != cols)
        return QStringLiteral("columns %1 vs %2").arg(got.columns().join(','), cols.join(','));
    const QJsonArray rows = ref["rows"].toArray();
    // Must pass before the loop below, which walks the reference's rows and reads the frame at
    // those same positions.
    if (got.num_rows() != rows.size())
        return QStringLiteral("rows %1 vs %2").arg(got.num_rows()).arg(rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        const QJsonArray row = rows[r].toArray();
        for (int c = 0; c < got.num_cols(); ++c) {
            const bool na = got.column(c).is_na(r);
            // Missing must agree in both directions: a null in the reference against a 0 in the
            // frame is a difference, and so is the reverse. Other cells are compared as text,
            // exactly and with no tolerance, so 5 and 5.0 differ, and so do two decimals whose
            // printed digits differ at the end.
            if (row[c].isNull() != na || (!na && got.cell_text(r, c) != row[c].toString()))
                return QStringLiteral("row %1 column %2: '%3' vs '%4'").arg(r).arg(got.col_name(c), got.cell_text(r, c), row[c].toString());
        }
    }
    return {};
}

// Numbers near 2^53, 2^63 and 2^64: id; x decimals; i whole numbers; u unsigned ones SQLite's
// integers hold; b unsigned ones past them; g an unsigned column with a gap, as the readers give
// it (decimals); f float32. Each value as exact text (null: missing).
struct EdgeColumn {
    const char *name;
    DType dtype;
    // Texts carry the digits unchanged both to C++ and through JSON to Python. As a double,
    // 18446744073709551615 would already have become 18446744073709551616 before a test saw it.
    std::vector<const char *> values;
};
// Position r across the lists makes row r of the frame, so the lists share one length, ten, and a
// new row needs an entry in each. A null pointer may stand only in a FLOAT64 or FLOAT32 column:
// the integer branches of edge_frame hand the text straight to strtoull or strtoll, which cannot
// take null.
const std::vector<EdgeColumn> kEdgeColumns = {
    {"id", DType::INT64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    {"x", DType::FLOAT64, {"9007199254740992", "9007199254740994", "9223372036854774784", "9223372036854775808", "18446744073709549568",
                           "18446744073709551616", "-9223372036854775808", nullptr, "0.5", "9223372036854775808"}},
    {"i", DType::INT64, {"9007199254740993", "9007199254740992", "9223372036854775807", "9223372036854775806", "-9223372036854775808",
                         "-9223372036854775807", "9223372036854774784", "0", "9007199254740993", "1"}},
    {"u", DType::UINT64, {"9007199254740993", "9223372036854775807", "9223372036854775806", "0", "9007199254740992",
                          "9223372036854774784", "9223372036854775807", "5", "1", "9007199254740993"}},
    {"b", DType::UINT64, {"9223372036854775807", "9223372036854775808", "9223372036854777856", "18446744073709551615",
                          "18446744073709549568", "9223372036854775809", "5", "0", "9223372036854775808", "18446744073709551614"}},
    {"g", DType::FLOAT64, {"9223372036854775808", nullptr, "18446744073709551616", "9223372036854775808", "3", "9007199254740992",
                           nullptr, "18446744073709549568", "7", "0"}},
    {"f", DType::FLOAT32, {"1.5", nullptr, "0.1", "16777216", "16777218", "-3", "3e38", "0.5", "7", "2.5"}},
};

// Turns the texts of kEdgeColumns into typed columns, with one branch for each storage type. The
// integers are parsed as integers and never pass through a double, which would turn
// 9007199254740993 into 9007199254740992.
DataFrame edge_frame()
{
    QStringList names;
    std::vector<Column> cols;
    for (const EdgeColumn &c : kEdgeColumns) {
        const std::size_t n = c.values.size();
        names << c.name;
        if (c.dtype == DType::FLOAT64 || c.dtype == DType::FLOAT32) {
            // Serves both decimal types. A null text becomes NaN, the gap in a decimal column.
            std::vector<double> d(n);
            for (std::size_t r = 0; r < n; ++r)
                d[r] = c.values[r] ? std::strtod(c.values[r], nullptr) : std::nan("");
            if (c.dtype == DType::FLOAT64) {
                cols.push_back(Column::from_double(std::move(d)));
            } else {
                Buffer<float> f(n);
                // The narrowing rounds to the nearest float32: 16777218 survives exactly, while
                // 0.1 becomes about 0.1000000015. That is why the row holding 0.1 does satisfy "f
                // > 0.1" when the column is compared as decimals. The largest value, 3e38, still
                // fits and stays finite.
                for (std::size_t r = 0; r < n; ++r)
                    f[r] = float(d[r]);
                cols.push_back(Column::from_values(DType::FLOAT32, std::move(f)));
            }
        } else if (c.dtype == DType::UINT64) {
            // Needs the unsigned parser: strtoll would stop at 9223372036854775807 for b's larger
            // numbers, and the column would lose the very values it is there to test.
            Buffer<std::uint64_t> u(n);
            for (std::size_t r = 0; r < n; ++r)
                u[r] = std::strtoull(c.values[r], nullptr, 10);
            cols.push_back(Column::from_values(DType::UINT64, std::move(u)));
        } else {
            // Takes what is left, the INT64 columns id and i. The smallest value,
            // -9223372036854775808, is still in range for strtoll.
            std::vector<std::int64_t> v(n);
            for (std::size_t r = 0; r < n; ++r)
                v[r] = std::strtoll(c.values[r], nullptr, 10);
            cols.push_back(Column::from_int64(v));
        }
    }
    // Names and columns were appended in the same pass of the loop, so they match by position.
    return DataFrame::from_columns(names, std::move(cols));
}

// Each case: its name, the query, and the references it equals. Plain SQLite holds b's numbers
// past int64 as the nearest decimals, which the step compares them as, but gives them back as
// decimals and groups those alike; the generated code holds them as their digits, as the step
// does, but compares them with numbers as texts (it says so).
enum EdgeRefs { BOTH, PLAIN, GENERATED };
// One row of the table below. The struct is filled by position, so a row that gives only a name
// and a query keeps the default and is held to both references.
struct EdgeCase {
    const char *name;
    const char *query;
    // PLAIN or GENERATED limits the case to one reference, for queries on b where the two are
    // known to answer differently.
    EdgeRefs refs = BOTH;
};
// Worked example for the first case: x holds 9223372036854775808 in rows 4 and 10, which is above
// 9223372036854775806, so ids 4, 5, 6 and 10 are wanted. Had the literal been made a decimal it
// would round to 9223372036854775808 itself, and rows 4 and 10 would be lost. The names become the
// tags of the data rows, so they need to be distinct.
const std::vector<EdgeCase> kEdgeCases = {
    // Decimals against whole literals: exactly, not the literal made a decimal.
    {"x > 2^63 - 2", "SELECT id FROM df WHERE x > 9223372036854775806"},
    {"x >= 2^63 - 1", "SELECT id FROM df WHERE x >= 9223372036854775807"},
    {"x < 2^63 - 1", "SELECT id FROM df WHERE x < 9223372036854775807"},
    {"x <= 2^63 - 1", "SELECT id FROM df WHERE x <= 9223372036854775807"},
    {"x = 2^63 - 1", "SELECT id FROM df WHERE x = 9223372036854775807"},
    {"x != 2^63 - 1", "SELECT id FROM df WHERE x != 9223372036854775807"},
    {"x = 2^53 + 1", "SELECT id FROM df WHERE x = 9007199254740993"},
    {"x > 2^53 + 1", "SELECT id FROM df WHERE x > 9007199254740993"},
    {"x < 2^53 + 1", "SELECT id FROM df WHERE x < 9007199254740993"},
    {"x <= 2^53", "SELECT id FROM df WHERE x <= 9007199254740992"},
    {"x = 2^63, a decimal literal", "SELECT id FROM df WHERE x = 9223372036854775808"},
    {"x above -2^63 + 1", "SELECT id FROM df WHERE x > -9223372036854775807"},
    {"x from -2^63", "SELECT id FROM df WHERE x >= -9223372036854775808"},
    {"literal first", "SELECT id FROM df WHERE 9223372036854775806 < x"},
    {"x, not", "SELECT id FROM df WHERE NOT x <= 9223372036854775806 OR x IS NULL"},
    {"x, and", "SELECT id FROM df WHERE x > 9007199254740993 AND x < 9223372036854775807"},
    {"x between", "SELECT id FROM df WHERE x BETWEEN 9007199254740993 AND 9223372036854775807"},
    {"x in", "SELECT id FROM df WHERE x IN (9007199254740993, 9223372036854775807, 9223372036854775808)"},
    // Whole numbers against decimal literals.
    {"i < 2^63 as a decimal", "SELECT id FROM df WHERE i < 9223372036854775807.0"},
    {"i >= 2^63 as a decimal", "SELECT id FROM df WHERE i >= 9223372036854775807.0"},
    {"i = 2^53 as a decimal", "SELECT id FROM df WHERE i = 9007199254740992.0"},
    {"i != 2^53 as a decimal", "SELECT id FROM df WHERE i != 9007199254740992.0"},
    {"i > 2^53 as a decimal", "SELECT id FROM df WHERE i > 9007199254740992.0"},
    {"i <= 2^53 as a decimal", "SELECT id FROM df WHERE i <= 9007199254740992.0"},
    {"i > a fraction", "SELECT id FROM df WHERE i > 0.5 AND i < 9223372036854775806.5"},
    {"i <= a fraction", "SELECT id FROM df WHERE i <= 0.5"},
    {"i = a fraction", "SELECT id FROM df WHERE i = 1.5 OR i != 0.5"},
    {"i below -2^63", "SELECT id FROM df WHERE i < -9223372036854775808.0"},
    {"i from -2^63 as a decimal", "SELECT id FROM df WHERE i >= -9223372036854775809.0"},
    {"i > 2^53", "SELECT id FROM df WHERE i > 9007199254740992"},
    {"u > 2^53", "SELECT id FROM df WHERE u > 9007199254740992"},
    {"u < 2^63 as a decimal", "SELECT id FROM df WHERE u < 9223372036854775807.0"},
    {"u = 2^53 as a decimal", "SELECT id FROM df WHERE u = 9007199254740992.0"},
    {"g > 2^63 - 2", "SELECT id FROM df WHERE g > 9223372036854775806"},
    {"g <= 2^64 - 1", "SELECT id FROM df WHERE g <= 18446744073709551615"},
    {"f = 2^24 + 1", "SELECT id FROM df WHERE f = 16777217"},
    {"f < 2^24 + 1", "SELECT id FROM df WHERE f < 16777217"},
    {"f > 0.1", "SELECT id FROM df WHERE f > 0.1"},
    {"b > 2^63 - 2", "SELECT id FROM df WHERE b > 9223372036854775806", PLAIN},
    {"b = 2^63", "SELECT id FROM df WHERE b = 9223372036854775808", PLAIN},
    {"b >= 2^64 - 1", "SELECT id FROM df WHERE b >= 18446744073709551615", PLAIN},
    {"b < 2^63", "SELECT id FROM df WHERE b < 9223372036854775808", PLAIN},
    {"b between", "SELECT id FROM df WHERE b BETWEEN 9223372036854775807 AND 9223372036854777856", PLAIN},
    {"b in", "SELECT id FROM df WHERE b IN (5, 9223372036854775807, 9223372036854775808)", PLAIN},
    {"in the select list", "SELECT id, x > 9223372036854775806 AS a, i < 9223372036854775807.0 AS b FROM df"},
    {"past int64, in the select list", "SELECT id, b > 9223372036854775806 AS a, b = 9223372036854775808 AS e FROM df", PLAIN},
    // Joins, sorts and groups.
    {"join decimals to whole numbers", "SELECT a.id AS l, c.id AS r FROM df a JOIN df c ON a.x = c.i ORDER BY l, r"},
    {"join decimals to unsigned", "SELECT a.id AS l, c.id AS r FROM df a JOIN df c ON a.x = c.u ORDER BY l, r"},
    {"join decimals to decimals", "SELECT a.id AS l, c.id AS r FROM df a JOIN df c ON a.g = c.x ORDER BY l, r"},
    {"join a fraction of them", "SELECT a.id AS l, c.id AS r FROM df a JOIN df c ON a.x < c.i AND c.i < 9223372036854775807 ORDER BY l, r"},
    {"join past int64", "SELECT a.id AS l, c.id AS r FROM df a JOIN df c ON a.b = c.u ORDER BY l, r"},
    {"sorted decimals", "SELECT id, x FROM df ORDER BY x, id"},
    {"sorted whole numbers", "SELECT id, i FROM df ORDER BY i DESC"},
    {"sorted by two", "SELECT id, x, i FROM df ORDER BY x DESC, i"},
    {"sorted unsigned", "SELECT id, u FROM df ORDER BY u, id"},
    {"sorted past int64", "SELECT id, b FROM df ORDER BY b DESC", GENERATED},
    {"grouped decimals", "SELECT x, COUNT(*) AS n FROM df GROUP BY x"},
    {"grouped whole numbers", "SELECT i, COUNT(*) AS n, MIN(x) AS lo, MAX(x) AS hi FROM df GROUP BY i"},
    {"grouped gapped", "SELECT g, COUNT(*) AS n, SUM(id) AS s FROM df GROUP BY g ORDER BY g DESC"},
    {"grouped unsigned", "SELECT u, COUNT(*) AS n FROM df GROUP BY u"},
    {"grouped past int64", "SELECT b, COUNT(*) AS n FROM df GROUP BY b", GENERATED},
    {"grouped and filtered", "SELECT i, COUNT(*) AS n FROM df WHERE x >= 9007199254740993 GROUP BY i ORDER BY n DESC, i"},
    {"aggregates of decimals", "SELECT MIN(x) AS lo, MAX(x) AS hi, AVG(x) AS m, SUM(x) AS s, COUNT(x) AS n FROM df"},
    {"aggregates of whole numbers", "SELECT MIN(i) AS lo, MAX(i) AS hi, AVG(i) AS m, COUNT(i) AS n FROM df"},
    {"a sum past int64", "SELECT SUM(i) AS s FROM df WHERE i > 0"},
    // Types of results.
    {"remainder of unsigned", "SELECT u % 10 AS r FROM df"},
    {"remainder past int64", "SELECT b % 10 AS r FROM df"},
    {"remainder of whole numbers", "SELECT i % 10 AS r, u / 2 AS h FROM df"},
    {"float32 passed through", "SELECT f FROM df"},
    {"float32 filled with the average", "SELECT COALESCE(f, (SELECT AVG(f) FROM df)) AS f FROM df"},
    {"float32 planned", "SELECT f, id FROM df WHERE f > 1 ORDER BY f"},
};

// Both references of every case, from one run of Python.
const QJsonArray &edge_reference()
{
    // The lambda runs on the first call only, and later data rows read the stored array. A failed
    // run is stored as well: the array stays empty and the size check fails for the data rows that
    // follow, without starting Python again.
    static const QJsonArray ref = [] {
        QJsonArray cols, queries;
        for (const EdgeColumn &c : kEdgeColumns) {
            // A missing value goes out as JSON null and the others as strings, so the script can
            // tell a gap from a number and gets the digits exactly.
            QJsonArray values;
            for (const char *v : c.values)
                values << (v ? QJsonValue(QString::fromLatin1(v)) : QJsonValue());
            cols << QJsonObject{{"name", c.name}, {"dtype", dtype_name(c.dtype)}, {"values", values}};
        }
        // The answer is read back by index, so the queries must leave in the order of kEdgeCases.
        for (const EdgeCase &c : kEdgeCases)
            queries << QString::fromLatin1(c.query);
        QProcess p;
        // Columns and queries travel together as one JSON argument, so Python works on the same
        // frame that edge_frame builds here.
        p.start("/usr/bin/python3", {VELMORA_TEST_SOURCE_DIR "/sql_numbers_reference.py", VELMORA_SOURCE_DIR "/worker/code_generator.cpp",
                                     QString::fromUtf8(QJsonDocument(QJsonObject{{"columns", cols}, {"queries", queries}}).toJson(QJsonDocument::Compact))});
        p.waitForFinished(velmora_test::wait_ms());
        const QByteArray err = p.readAllStandardError();
        // Python's own error text is only printed, not treated as a failure. It explains a wrong
        // reference count, which by itself would say no more than that two sizes differ.
        if (!err.isEmpty())
            qWarning("%s", err.constData());
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }();
    return ref;
}

} // namespace

// Qt Test runs the private slots, and a slot with a partner ending in _data runs once for each row
// that the partner adds. The tests enter the SQL code at different heights: plan_sql gives a frame
// or nothing, run_sql_in_sqlite leaves the planner out, run_sql throws on errors, and run_step
// reports through an OPResult with messages and warnings. A test about warnings or about the frame
// after a failure therefore goes through run_step, and one about roads or exceptions calls
// SQLUtil.
class TestCodeSql : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void queries_match_python_sqlite();
    void planner_matches_sqlite_across_blocks_data();
    void planner_matches_sqlite_across_blocks();
    void sql_step_and_errors_data();
    void sql_step_and_errors();
    void reaches_only_its_table_data();
    void reaches_only_its_table();
    void unsigned_past_int64_kept_data();
    void unsigned_past_int64_kept();
    void unsigned_past_double_is_told();
    void integer_range_is_told_data();
    void integer_range_is_told();
    void numbers_near_the_edges_data();
    void numbers_near_the_edges();
    void unknown_instruction_is_told_data();
    void unknown_instruction_is_told();
    void long_query_is_stopped();
    void replace_table_name_data();
    void replace_table_name();
};

// Holds three results together: SQLite over the frame, the planner's frame and Python's answer.
// Comparing the planner with Python through texts and then with SQLite as frames ties the three to
// one another.
void TestCodeSql::queries_match_python_sqlite()
{
    const QJsonArray ref = reference();
    // Comes first because the loop reads ref by index. An entry past the end would read as an
    // empty object with no "error" in it, and the trouble would show up later as a puzzling type
    // difference.
    QCOMPARE(ref.size(), kCases.size());
    const DataFrame df = sales();
    for (int i = 0; i < kCases.size(); ++i) {
        const QString &q = kCases[i].first;
        const QJsonObject r = ref[i].toObject();
        // A query that fails in Python is reported with Python's message here, as the entry then
        // has nothing to compare.
        QVERIFY2(!r.contains("error"), qPrintable(q + ": " + r["error"].toString()));
        const DataFrame in_sqlite = SQLUtil::run_sql_in_sqlite(df, q, "sales");
        const QString d1 = compare_with(in_sqlite, r);
        QVERIFY2(d1.isEmpty(), qPrintable(q + " (SQLite): " + d1));
        // The planner takes the simple shapes and gives SQLite's frame.
        const std::optional<DataFrame> planned = plan_sql(df, q, "sales");
        // Checks the flag both ways. A planner that declines a simple query fails here, and so
        // does one that begins to take a query marked false, such as the one with qty * 2.
        // Teaching the planner a new shape therefore means changing the flag in kCases.
        QVERIFY2(planned.has_value() == kCases[i].second, qPrintable(q));
        if (planned) {
            const QString d2 = compare_with(*planned, r);
            QVERIFY2(d2.isEmpty(), qPrintable(q + " (planned): " + d2));
            COMPARE_FRAMES(*planned, in_sqlite);
        }
    }
}

// The queries are built for the frame made in the test below, and their literals depend on its
// value ranges: f runs from 0 to 0.999 with gaps, i from 0 to 6, j from -700 to 799 with gaps, and
// id counts up from 0. Changing those ranges can quietly empty a case or make it keep every row.
void TestCodeSql::planner_matches_sqlite_across_blocks_data()
{
    QTest::addColumn<QString>("query");
    // The literals are 0, 2, 8, 16 and 19 bytes long. The column also holds near misses for the
    // longer ones, such as 'xbcdefgh', which differs from 'abcdefgh' in its first byte only.
    const QString in_texts = "(t = '' OR t = 'ab' OR t = 'abcdefgh' OR t = 'xbcdefghijklmnop' OR t = 'abcdefghijklmnopqrs')";
    QTest::newRow("number and texts of every length") << "SELECT * FROM big WHERE f > 0.25 AND " + in_texts;
    QTest::newRow("texts first, then the number") << "SELECT t, f, dt FROM big WHERE " + in_texts + " AND f <= 0.5";
    // A row with f below 0.1 is decided before the texts are read. Where f is missing the first
    // test is NULL, and the row is kept only if a text matches, since NULL OR true is true but
    // NULL OR false is NULL.
    QTest::newRow("or after a decided or") << "SELECT t, i FROM big WHERE f < 0.1 OR " + in_texts;
    // A missing t makes the whole OR NULL, and NOT leaves NULL as it is, so such rows are dropped.
    // Treating a missing text as simply "not equal" would wrongly keep them.
    QTest::newRow("not of an or, and a number") << "SELECT * FROM big WHERE NOT " + in_texts + " AND i >= 3";
    // 'nothing' is not among the categories, so it has no code to compare with and must match no
    // row, and in particular not those whose code is -1.
    QTest::newRow("category texts") << QStringLiteral("SELECT c, f FROM big WHERE f >= 0.5 AND (c = 'abcdefgh' OR c = 'ab' OR c = 'nothing')");
    // An AND at the top: false and NULL both drop a row; later tests read only the rows kept.
    QTest::newRow("and: != over NaN and NULL integers") << QStringLiteral("SELECT id, f, j FROM big WHERE f != 0.5 AND j != 5 AND i != 3");
    QTest::newRow("and: a null test, an or, an integer with NULLs")
        << QStringLiteral("SELECT id, j FROM big WHERE j IS NOT NULL AND (f < 0.2 OR t = 'ab') AND j != 0");
    // The first test still keeps rows and the second then removes them all, as f cannot be above
    // 0.5 and below 0.25. The empty result must still have SQLite's columns and types.
    QTest::newRow("and: none kept") << QStringLiteral("SELECT * FROM big WHERE f > 0.5 AND f < 0.25");
    // Both tests hold for each row, as i and id have no gaps and never go below 0.
    QTest::newRow("and: every row kept") << QStringLiteral("SELECT id, t FROM big WHERE i >= 0 AND id >= 0");
    // Where f is missing, i decides. With i = 2 the inner AND is NULL and the row is dropped; with
    // i = 3 the AND is false, NOT makes it true, and the row is kept although f is unknown.
    QTest::newRow("and: a not of an and") << QStringLiteral("SELECT id, i FROM big WHERE NOT (f > 0.5 AND i = 2) AND id < 150000");
    QTest::newRow("date-times, none kept") << QStringLiteral("SELECT dt FROM big WHERE f > 2");
    // The two halves together cover every row: the gaps through IS NULL and the numbers because f
    // stays below 1.
    QTest::newRow("date-times, all kept") << QStringLiteral("SELECT dt, t FROM big WHERE f IS NULL OR f <= 1");
    // Sums in row order, as SQLite adds, whatever the threads.
    QTest::newRow("group by a small integer") << QStringLiteral("SELECT i, SUM(f), AVG(f), COUNT(f), COUNT(*) FROM big GROUP BY i");
    // Many rows share a text and an i, so id, which never repeats, comes last to fix one order.
    // Without it two correct sorts could list equal rows differently and the comparison would
    // fail.
    QTest::newRow("sorted, then typed") << QStringLiteral("SELECT t, dt, c, i, id FROM big WHERE t IS NOT NULL ORDER BY t, i DESC, id");
    // LIMIT cuts a sorted list, so the order must be settled by id here too, or the 5000 rows
    // themselves could differ. In SQLite NULL sorts below other values, so gaps come last in c
    // DESC and first in dt.
    QTest::newRow("sorted by typed columns") << QStringLiteral("SELECT dt, c, id FROM big ORDER BY c DESC, dt, id LIMIT 5000");
    // Rows with no j form a group of their own, in which COUNT(j) is 0 while SUM(f) still adds up.
    QTest::newRow("group by an integer with NULLs")
        << QStringLiteral("SELECT j, SUM(f), AVG(f), MAX(f), COUNT(j) FROM big WHERE f > 0.1 GROUP BY j");
    // One key value in nine rows of ten: its part of the rows is most of them.
    QTest::newRow("group by a key one value holds")
        << QStringLiteral("SELECT s, SUM(f), COUNT(f), SUM(i), MIN(t), COUNT(*) FROM big GROUP BY s");
    // Text keys with sums of decimals: the thousandths in f mostly have no exact binary form, so
    // adding them in another order can change the last digits and make the frames differ.
    QTest::newRow("group by a text, float sums") << QStringLiteral("SELECT t, SUM(f), AVG(f), COUNT(f) FROM big GROUP BY t");
    // Each block's keys a narrow range, all of them a wide one; keys far apart inside blocks.
    QTest::newRow("group by a key narrow in each block") << QStringLiteral("SELECT id, SUM(f), COUNT(*) FROM big WHERE f > 0.5 GROUP BY id");
    QTest::newRow("group by a key wide in every block") << QStringLiteral("SELECT w, SUM(f), AVG(f), COUNT(*) FROM big GROUP BY w");
}

// Builds one large frame from a fixed sequence, then asks that the planner's frame equal SQLite's
// for the query at hand. No Python is needed, because queries_match_python_sqlite already ties
// SQLite's road to it on the small table.
void TestCodeSql::planner_matches_sqlite_across_blocks()
{
    QFETCH(QString, query);
    // 200,003 rows: the parallel loops' blocks, with a last block cut short.
    const std::int64_t n = 200003;
    // Pairs differ in the first byte ('abcdefgh' and 'xbcdefgh') or only in the last ('...qrs' and
    // '...qrt'), and lengths fall just below, on and just above 8 and 16. A comparison that looks
    // at part of a text would mix some of these up. The last entry starts with a character of two
    // bytes in UTF-8.
    const std::vector<std::string> texts = {"", "a", "ab", "abcdefg", "abcdefgh", "xbcdefgh", "abcdefghi",
                                            "abcdefghijklmnop", "xbcdefghijklmnop", "abcdefghijklmnopq",
                                            "abcdefghijklmnopqrs", "abcdefghijklmnopqrt", "ü-abcdefgh"};
    std::vector<std::string> t(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> t_valid(static_cast<std::size_t>(n), 1);
    std::vector<double> f(static_cast<std::size_t>(n));
    std::vector<std::int64_t> i(static_cast<std::size_t>(n)), j(static_cast<std::size_t>(n)), dt(static_cast<std::size_t>(n)),
        sk(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> j_valid(static_cast<std::size_t>(n), 1);
    std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
    std::iota(ids.begin(), ids.end(), std::int64_t(0));
    Buffer<std::int32_t> codes(static_cast<std::size_t>(n));
    std::uint64_t x = 12345;
    // The columns are cut from different bit ranges of one number x. dt counts nanoseconds: its
    // seconds run from -1000000000 to just under 3000000000, so the product stays near 3e18 at
    // most and fits a 64-bit integer.
    for (std::int64_t r = 0; r < n; ++r) {
        // Unsigned arithmetic wraps by definition, so the fixed start gives the same rows on every
        // run and platform, and a failing row can be found again. The columns take shifted bits,
        // as the lowest bits of such a sequence repeat quickly.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // There are 13 texts and the remainder is by 14, so k runs from 0 to 13. The values 0 to
        // 12 choose a text and 13 stands for a missing one.
        const std::size_t k = std::size_t(x >> 33) % (texts.size() + 1);
        if (k == texts.size())
            t_valid[std::size_t(r)] = 0;
        else
            t[std::size_t(r)] = texts[k];
        // Uses the same k as t, so the category column and the text column hold the same value in
        // a row; -1 is the code of a missing one.
        codes[std::size_t(r)] = k == texts.size() ? -1 : std::int32_t(k);
        // About one row in 17 is NaN. In C++ NaN != 0.5 is true, but in SQL a NULL compared with
        // anything is NULL and the row is dropped, so the queries with f != 0.5 catch a plain
        // floating-point test.
        f[std::size_t(r)] = (x >> 40) % 17 == 0 ? std::nan("") : double((x >> 20) % 1000) / 1000.0;
        i[std::size_t(r)] = std::int64_t((x >> 24) % 7);
        j[std::size_t(r)] = std::int64_t((x >> 28) % 1500) - 700;
        // About one row in 11 is marked missing while j keeps a number at that place. The mask
        // must win: a row whose hidden number passes "j != 5" is still dropped.
        j_valid[std::size_t(r)] = (x >> 52) % 11 != 0;
        // Every third row has its own large key and the others share 5, so any stretch of a few
        // rows already spans a wide range of keys.
        w[std::size_t(r)] = r % 3 == 0 ? r * 1000003 : 5;
        // Nine rows in ten share the key 7, and the rest spread from -2500 to 2499.
        sk[std::size_t(r)] = (x >> 36) % 10 == 0 ? std::int64_t((x >> 20) % 5000) - 2500 : 7;
        // Before and after 1970, some with microseconds, some missing.
        dt[std::size_t(r)] = (x >> 45) % 23 == 0 ? NAT : (std::int64_t((x >> 16) % 4000000000ULL) - 1000000000LL) * 1000000000LL
                                                             + ((x >> 50) % 3 == 0 ? std::int64_t((x >> 8) % 1000000) * 1000 : 0);
    }
    const DataFrame df = DataFrame::from_columns(
        {"t", "c", "f", "i", "j", "dt", "id", "s", "w"},
        {Column::from_strings(t, t_valid), Column::from_category(std::move(codes), Column::from_strings(texts)),
         Column::from_double(f), Column::from_int64(i), Column::from_int64(j, j_valid), Column::from_datetime(dt),
         Column::from_int64(ids), Column::from_int64(sk), Column::from_int64(w)});
    // The planner must take these queries. If it declined there would be nothing to compare, so
    // that is a failure and not a skip.
    const std::optional<DataFrame> planned = plan_sql(df, query, "big");
    QVERIFY2(planned.has_value(), qPrintable(query));
    COMPARE_FRAMES(*planned, SQLUtil::run_sql_in_sqlite(df, query, "big"));
}

// An empty message means that the step should succeed; otherwise it is a part of the error text to
// look for. SQLite itself would accept two result columns of one name, so that refusal is the
// step's own.
void TestCodeSql::sql_step_and_errors_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("message");
    QTest::newRow("ok") << "SELECT item FROM sales WHERE qty = 7" << "";
    QTest::newRow("unknown column") << "SELECT missing_col FROM sales" << "no such column: missing_col";
    QTest::newRow("unknown table") << "SELECT * FROM other" << "no such table: other";
    QTest::newRow("syntax") << "SELEC * FROM sales" << "syntax error";
    QTest::newRow("duplicate names") << "SELECT item, item FROM sales" << "two columns named 'item'";
    QTest::newRow("two statements") << "SELECT 1; SELECT 2" << "more than one statement";
}

// Goes through run_step, so a bad query comes back as success = false with a message, where a
// direct call to SQLUtil::run_sql throws.
void TestCodeSql::sql_step_and_errors()
{
    QFETCH(QString, query);
    QFETCH(QString, message);
    const DataFrame df = sales();
    // The step works on d, and df stays as it was for the comparison at the end.
    DataFrame d = df;
    const OPResult r = run_step(d, Step(StepType::RUN_SQL, StepParams{{StepParam::CODE_BLOCK, encode_code_block(query)},
                                                                       {StepParam::TABLE_NAME, "sales"}}), {});
    if (message.isEmpty()) {
        QVERIFY2(r.success, qPrintable(r.msg.value_or("")));
        // The step replaces the frame with the query's result: one row is left, the item whose qty
        // is 7.
        QCOMPARE(d.num_rows(), 1);
        QCOMPARE(d.cell_text(0, 0), QStringLiteral("pad"));
        return;
    }
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or("").contains(message), qPrintable(r.msg.value_or("")));
    // A failed step must leave its frame as it found it, with no half-written result.
    COMPARE_FRAMES(d, df);
}

// The wanted messages differ because the statements are turned away at different points. An ATTACH
// on its own is named as such, while the one after a SELECT is already refused for being a second
// statement.
void TestCodeSql::reaches_only_its_table_data()
{
    QTest::addColumn<QString>("query"); // %1: a folder of the test's own
    QTest::addColumn<QString>("message");
    QTest::newRow("attach") << "ATTACH DATABASE '%1/x.db' AS x" << "ATTACH and DETACH are not allowed";
    QTest::newRow("attach in select") << "SELECT * FROM sales; ATTACH '%1/y.db' AS y" << "more than one statement";
    QTest::newRow("load extension") << "SELECT load_extension('%1/evil.so')" << "not allowed";
    QTest::newRow("pragma") << "PRAGMA table_info(sales)" << "PRAGMA is not allowed";
    QTest::newRow("create") << "CREATE TABLE t(a)" << "only reads the worksheet's table";
    QTest::newRow("vacuum into") << "VACUUM INTO '%1/copy.db'" << "only reads the worksheet's table";
    QTest::newRow("delete") << "DELETE FROM sales" << "may not be modified";
}

void TestCodeSql::reaches_only_its_table()
{
    QFETCH(QString, query);
    QFETCH(QString, message);
    // A new empty folder for each data row. A query that managed to write x.db or copy.db would
    // leave it there, and the listing at the end would show it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    try {
        // The folder is filled in only where the query has a %1, because QString::arg warns when
        // there is no place for its argument.
        SQLUtil::run_sql(sales(), query.contains(QLatin1String("%1")) ? query.arg(dir.path()) : query, "sales");
        // Reached only if nothing was thrown, so a query that runs quietly fails the test even if
        // it changed nothing.
        QFAIL("the query ran");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    // Nothing was made beside the table.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The rows can be checked against the frame in the test: for i = 1 to 5, u is
// 18446744073709551615, 5, 9223372036854775808, 0 and 9300000000000000000. A result of u's numbers
// is uint64 if one of them is past int64, int64 if they all fit, and float64 once a gap or a
// negative number joins them.
void TestCodeSql::unsigned_past_int64_kept_data()
{
    // Each result column as "dtype: cells" (missing as NA).
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("want");
    // The order must be by value. Sorted as text, 18446744073709551615 would come before 5, and
    // 9300000000000000000 would come last.
    QTest::newRow("in order, 19 and 20 digits")
        << "SELECT u FROM df ORDER BY u"
        << QStringList{"uint64: 0|5|9223372036854775808|9300000000000000000|18446744073709551615"};
    QTest::newRow("filtered, down") << "SELECT u, i FROM df WHERE u > 3 ORDER BY u DESC"
                                    << QStringList{"uint64: 18446744073709551615|9300000000000000000|9223372036854775808|5",
                                                   "int64: 1|5|3|2"};
    // An expression that gives the column's numbers gives them as the column has them.
    QTest::newRow("largest, smallest, distinct")
        << "SELECT MAX(u) AS top, MIN(u) AS low, COUNT(DISTINCT u) AS n FROM df"
        << QStringList{"uint64: 18446744073709551615", "int64: 0", "int64: 5"};
    // i = 2 is filtered out, so four rows remain. COALESCE gives no gap and stays uint64. The CASE
    // gives nothing for i = 1, and that one gap turns the whole column into decimals.
    QTest::newRow("an expression of it") << "SELECT COALESCE(u, 0) AS c, CASE WHEN i > 2 THEN u END AS w FROM df WHERE i != 2"
                                         << QStringList{"uint64: 18446744073709551615|9223372036854775808|0|9300000000000000000",
                                                        "float64: NA|9.223372036854776e+18|0.0|9.3e+18"};
    // Odd i have u = 18446744073709551615, 9223372036854775808 and 9300000000000000000, and even i
    // have 5 and 0. In descending order by value the odd group comes first; by text, 5 would beat
    // 1844... and turn the two rows around.
    QTest::newRow("the largest of each group, sorted")
        << "SELECT i % 2 AS k, MAX(u) AS top, MIN(u) AS low FROM df GROUP BY k ORDER BY top DESC"
        << QStringList{"int64: 1|0", "uint64: 18446744073709551615|5", "uint64: 9223372036854775808|0"};
    QTest::newRow("an expression, through a sort") << "SELECT IFNULL(u, 1) AS c FROM df ORDER BY i DESC"
                                                   << QStringList{"uint64: 9300000000000000000|0|9223372036854775808|5|18446744073709551615"};
    QTest::newRow("an expression through a subquery")
        << "SELECT top FROM (SELECT MAX(u) AS top FROM df UNION ALL SELECT MIN(u) FROM df)"
        << QStringList{"uint64: 18446744073709551615|0"};
    QTest::newRow("a window's largest") << "SELECT MAX(u) OVER (PARTITION BY i % 2) AS top, i FROM df ORDER BY i"
                                        << QStringList{"uint64: 18446744073709551615|5|18446744073709551615|5|18446744073709551615",
                                                       "int64: 1|2|3|4|5"};
    QTest::newRow("a union's") << "SELECT MAX(u) AS top FROM df UNION SELECT MIN(u) FROM df"
                               << QStringList{"uint64: 0|18446744073709551615"};
    QTest::newRow("a common table used twice")
        << "WITH t AS MATERIALIZED (SELECT COALESCE(u, 0) AS c, i FROM df) SELECT a.c FROM t a JOIN t b ON a.i = b.i WHERE a.i > 2"
        << QStringList{"uint64: 9223372036854775808|0|9300000000000000000"};
    QTest::newRow("passed through a union") << "SELECT u FROM df WHERE i IN (1, 3) UNION SELECT u FROM df WHERE i = 1"
                                            << QStringList{"uint64: 9223372036854775808|18446744073709551615"};
    // The text in the expression settles the type, even where no row yields it: for i below 3
    // COALESCE never falls back to 'none', yet the column is object and 5 is a text.
    QTest::newRow("beside a text, text") << "SELECT COALESCE(u, 'none') AS c, CASE WHEN i = 1 THEN u ELSE 'x' END AS w FROM df WHERE i < 3"
                                         << QStringList{"object: 18446744073709551615|5", "object: 18446744073709551615|x"};
    // These digits look just like numbers of the unsigned column, but the query wrote them as
    // texts and they must stay texts.
    QTest::newRow("a text literal of its digits") << "SELECT '9223372036854775808' AS s, '18446744073709551615' AS t"
                                                  << QStringList{"object: 9223372036854775808", "object: 18446744073709551615"};
    QTest::newRow("its text, all past int64") << "SELECT u || '' AS s, CAST(u AS TEXT) AS c FROM df WHERE i IN (1, 3)"
                                              << QStringList{"object: 18446744073709551615|9223372036854775808",
                                                             "object: 18446744073709551615|9223372036854775808"};
    QTest::newRow("all past int64, passed through") << "SELECT u FROM df WHERE i IN (1, 3) UNION ALL SELECT u FROM df WHERE i = 5"
                                                    << QStringList{"uint64: 18446744073709551615|9223372036854775808|9300000000000000000"};
    QTest::newRow("through a common table") << "WITH t AS (SELECT u, i FROM df) SELECT u FROM t WHERE i > 2 ORDER BY u"
                                            << QStringList{"uint64: 0|9223372036854775808|9300000000000000000"};
    QTest::newRow("passed through a subquery")
        << "SELECT u FROM (SELECT u, i FROM df ORDER BY u DESC) WHERE i > 1"
        << QStringList{"uint64: 9300000000000000000|9223372036854775808|5|0"};
    // Functions and comparisons see each number's own text and value.
    QTest::newRow("texts") << "SELECT u || '' AS t, CAST(u AS TEXT) AS c, length(u) AS n, substr(u, 1, 4) AS head FROM df"
                           << QStringList{"object: 18446744073709551615|5|9223372036854775808|0|9300000000000000000",
                                          "object: 18446744073709551615|5|9223372036854775808|0|9300000000000000000",
                                          "int64: 20|1|19|1|19", "object: 1844|5|9223|0|9300"};
    // Row 1 of t has the same digits as row 1 of u. Only the column they come from tells them
    // apart, and t is text.
    QTest::newRow("a text column's digits") << "SELECT t FROM df WHERE i = 1"
                                            << QStringList{"object: 18446744073709551615"};
    QTest::newRow("equal to its literal") << "SELECT i FROM df WHERE u = 9223372036854775808" << QStringList{"int64: 3"};
    QTest::newRow("equal to its text") << "SELECT i FROM df WHERE u = '9300000000000000000'" << QStringList{"int64: 5"};
    QTest::newRow("not equal") << "SELECT i FROM df WHERE u != 9223372036854775808 ORDER BY i" << QStringList{"int64: 1|2|4|5"};
    // 1e19 lies between the larger values: 9223372036854775808 and 9300000000000000000 are below
    // it and 18446744073709551615 is above, so i = 3 and 5 remain.
    QTest::newRow("between numbers") << "SELECT i FROM df WHERE u > 9223372036854775807 AND u < 1e19 ORDER BY i"
                                     << QStringList{"int64: 3|5"};
    // Only i = 4 is left out, as its u is 0. Comparing an unsigned number with an integer column
    // must go by value in every row, large or small.
    QTest::newRow("against a column") << "SELECT i FROM df WHERE u > i ORDER BY i" << QStringList{"int64: 1|2|3|5"};
    QTest::newRow("in a list") << "SELECT i FROM df WHERE u IN (5, 9223372036854775808) ORDER BY i" << QStringList{"int64: 2|3"};
    // Dividing takes the number as a decimal, so the result is 4.611686018427388e+18 as float64
    // and not an unsigned integer.
    QTest::newRow("computed with") << "SELECT u / 2 AS half FROM df WHERE i = 3" << QStringList{"float64: 4.611686018427388e+18"};
    QTest::newRow("self join") << "SELECT a.i FROM df a JOIN df b ON a.u = b.u ORDER BY a.i" << QStringList{"int64: 1|2|3|4|5"};
    QTest::newRow("grouped") << "SELECT u, COUNT(*) AS n FROM df GROUP BY u HAVING u > 9223372036854775807 ORDER BY u"
                             << QStringList{"uint64: 9223372036854775808|9300000000000000000|18446744073709551615",
                                            "int64: 1|1|1"};
    // An added NULL makes the column float64, so 5 reads 5.0 and 18446744073709551615 shows as its
    // nearest decimal.
    QTest::newRow("with a gap") << "SELECT u FROM df WHERE i < 3 UNION ALL SELECT NULL"
                                << QStringList{"float64: 1.8446744073709552e+19|5.0|NA"};
    // No 64-bit integer type holds both -1 and 18446744073709551615, so the result falls back to
    // decimals.
    QTest::newRow("beside a value below 0") << "SELECT u FROM df WHERE i < 3 UNION ALL SELECT -1"
                                            << QStringList{"float64: 1.8446744073709552e+19|5.0|-1.0"};
    // The source column is unsigned, but the result's type follows the values it holds: 0 and 5
    // fit int64.
    QTest::newRow("small ones only") << "SELECT u FROM df WHERE u < 100 ORDER BY u" << QStringList{"int64: 0|5"};
}

// Writes a result column as its type, a colon and its cells, so a single comparison covers the
// number of columns, their types, the order of rows and the exact digits.
void TestCodeSql::unsigned_past_int64_kept()
{
    QFETCH(QString, query);
    QFETCH(QStringList, want);
    Buffer<std::uint64_t> u(5);
    const std::uint64_t values[] = {18446744073709551615ULL, 5, 9223372036854775808ULL, 0, 9300000000000000000ULL};
    std::copy(std::begin(values), std::end(values), u.begin());
    const DataFrame df = DataFrame::from_columns(
        {"u", "i", "t"}, {Column::from_values(DType::UINT64, std::move(u)), Column::from_int64({1, 2, 3, 4, 5}),
                          Column::from_strings({"18446744073709551615", "x", "9223372036854775808", "y", "z"})});
    const DataFrame out = SQLUtil::run_sql(df, query, QStringLiteral("df"));
    QStringList got;
    for (int c = 0; c < out.num_cols(); ++c) {
        QStringList cells;
        // A gap is written NA without asking for the cell's text, so it cannot be confused with a
        // text or number that happens to be there.
        for (std::int64_t r = 0; r < out.num_rows(); ++r)
            cells << (out.column(c).is_na(r) ? QStringLiteral("NA") : out.cell_text(r, c));
        got << out.column(c).dtype_name() + QStringLiteral(": ") + cells.join(QLatin1Char('|'));
    }
    QCOMPARE(got, want);
}

void TestCodeSql::unsigned_past_double_is_told()
{
    // SQLite computes and compares with 2^64 - 1 as the nearest decimal: the step names the result
    // column computed with it, and says a comparison with it may choose other rows; 2^63 it holds
    // exactly, and a column passed through or sorted is exact.
    const auto frame = [](std::uint64_t big) {
        Buffer<std::uint64_t> u(2);
        u[0] = 7;
        u[1] = big;
        return DataFrame::from_columns({"id", "u"}, {Column::from_int64({1, 2}), Column::from_values(DType::UINT64, std::move(u))});
    };
    // Takes the frame by reference because the step replaces it with the result, which the caller
    // can then read; it also means that a frame serves for one query only. An empty return means
    // success with no warning. A failure begins with "failed: ", so it never passes for a quiet
    // success.
    const auto run = [](DataFrame &df, const char *query) {
        const OPResult r = run_step(df, Step(StepType::RUN_SQL, StepParams{{StepParam::CODE_BLOCK, encode_code_block(query)},
                                                                          {StepParam::TABLE_NAME, "df"}}));
        return r.success ? r.warnings.join('\n') : QStringLiteral("failed: ") + r.msg.value_or("");
    };
    DataFrame inexact = frame(18446744073709551615ULL);
    // Passing u through and sorting by it involves no rounding, so no warning may appear and the
    // last cell keeps its full digits.
    QCOMPARE(run(inexact, "SELECT id, u FROM df ORDER BY u"), QString());
    QCOMPARE(inexact.cell_text(1, 1), QStringLiteral("18446744073709551615"));
    DataFrame again = frame(18446744073709551615ULL);
    // 18446744073709551615 has no exact double; the nearest is 18446744073709551616, printed
    // 1.8446744073709552e+19. The warning must name v, the column that holds the rounded number,
    // and not u, which comes through unchanged.
    const QString computed = run(again, "SELECT id, u + 0 AS v FROM df");
    QVERIFY2(computed.contains("Result column 'v'") && computed.contains("18446744073709551615 as 1.8446744073709552e+19")
                 && !computed.contains("'u'"),
             qPrintable(computed));
    DataFrame filtered = frame(18446744073709551615ULL);
    // The literal ends in 614 and the value in 615, but both round to the same decimal, so a
    // comparison of decimals finds them equal and may choose a row whose number is different.
    const QString compared = run(filtered, "SELECT id FROM df WHERE u = 18446744073709551614");
    QVERIFY2(compared.contains("column 'u'") && compared.contains("rows it chooses"), qPrintable(compared));
    // 9223372036854775808 is a power of two and exact as a double. Neither the addition nor the
    // comparison loses anything, so the step stays quiet.
    DataFrame exact = frame(9223372036854775808ULL);
    QCOMPARE(run(exact, "SELECT id, u + 0 AS v FROM df WHERE u = 9223372036854775808"), QString());
    QCOMPARE(exact.cell_text(0, 1), QStringLiteral("9.223372036854776e+18"));
}

// u holds 18446744073709551615, 5, 9223372036854775808, 0 and 9300000000000000000 for i = 1 to 5;
// x holds two large decimals at i = 1 and 3, 2.5 at i = 2, -1e19 at i = 4 and a gap at i = 5. The
// queries pick rows by i to decide whether an out-of-range number is read at all.
void TestCodeSql::integer_range_is_told_data()
{
    // SQLite's integers end at 2^63 - 1: a number past it (an unsigned one, a float from 2^63 on,
    // a literal) turned into an integer is 2^63 - 1 first, and the step names the result column
    // that holds it; a result of the unsigned column's digits that SQLite gives as text says so
    // too; a result that reads no such number, or gives it as it is, is quiet.
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("want"); // the first result column as "dtype: cells"
    QTest::addColumn<QString>("told"); // what the warning says of it, or empty for no warning
    const QString range = QStringLiteral("SQLite's largest integer");
    const QString text = QStringLiteral("gives as text");
    const QString decimal = QStringLiteral("nearest decimal");
    QTest::newRow("printf %d") << "SELECT printf('%d', u) AS p FROM df WHERE i IN (1, 3)"
                               << "object: 9223372036854775807|9223372036854775807" << range;
    QTest::newRow("cast as integer") << "SELECT CAST(u AS INTEGER) AS c FROM df WHERE i IN (1, 3)"
                                     << "int64: 9223372036854775807|9223372036854775807" << range;
    // The real remainder of 9223372036854775808 by 10 is 8. SQLite first brings the number down to
    // 9223372036854775807, which gives 7, and the warning is there to explain that digit.
    QTest::newRow("remainder") << "SELECT u % 10 AS r FROM df WHERE i = 3" << "float64: 7.0" << range;
    // 9223372036854775808 is even, so its lowest bit is 0. The 1 comes from the odd
    // 9223372036854775807 that SQLite puts in its place.
    QTest::newRow("bits") << "SELECT u & 1 AS b FROM df WHERE i = 3" << "int64: 1" << range;
    QTest::newRow("a place of substr") << "SELECT substr('abc', u) AS s FROM df WHERE i = 3" << "object: c" << range;
    QTest::newRow("float, printf %d") << "SELECT printf('%d', x) AS p FROM df WHERE i IN (1, 3)"
                                      << "object: 9223372036854775807|9223372036854775807" << range;
    QTest::newRow("float, cast as integer") << "SELECT CAST(x AS INTEGER) AS c FROM df WHERE i IN (1, 3)"
                                            << "int64: 9223372036854775807|9223372036854775807" << range;
    QTest::newRow("float, remainder") << "SELECT x % 10 AS r FROM df WHERE i IN (1, 3)" << "float64: 7.0|7.0" << range;
    // The range ends at the bottom as well: -1e19 becomes -9223372036854775808.
    QTest::newRow("float below -2^63") << "SELECT CAST(x AS INTEGER) AS c FROM df WHERE i = 4"
                                       << "int64: -9223372036854775808" << range;
    // The sort puts the rows in the order i = 3, 2, 1. Only c went through the cast, so the one
    // warning names c and not i, and 2.5 simply becomes 2.
    QTest::newRow("float, sorted first") << "SELECT CAST(x AS INTEGER) AS c, i FROM df WHERE i < 4 ORDER BY i DESC"
                                         << "int64: 9223372036854775807|2|9223372036854775807" << range;
    QTest::newRow("a literal's digits") << "SELECT CAST('18446744073709551615' AS INTEGER) AS c FROM df WHERE i = 2"
                                        << "int64: 9223372036854775807" << range;
    QTest::newRow("its text") << "SELECT u || '' AS s FROM df WHERE i IN (1, 3)"
                              << "object: 18446744073709551615|9223372036854775808" << text;
    QTest::newRow("its text, cast") << "SELECT CAST(u AS TEXT) AS s FROM df WHERE i = 3" << "object: 9223372036854775808" << text;
    QTest::newRow("computed, inexact") << "SELECT u * 1 AS m FROM df WHERE i = 1" << "float64: 1.8446744073709552e+19" << decimal;
    QTest::newRow("the largest") << "SELECT MAX(u) AS top FROM df" << "uint64: 18446744073709551615" << QString();
    // A table SQLite keeps for the query gives the column's numbers its numbers' type.
    QTest::newRow("through a materialized table, inexact") << "WITH t AS MATERIALIZED (SELECT u, i FROM df) SELECT u AS m FROM t WHERE i = 1"
                                                           << "float64: 1.8446744073709552e+19" << decimal;
    // The cell is 9223372036854775808, as in the next case, but here the kept table also holds
    // 18446744073709551615, which has no exact decimal, while there it holds the single row i = 3.
    // The wording that is wanted changes with what the table holds.
    QTest::newRow("through a materialized table") << "WITH t AS MATERIALIZED (SELECT u, i FROM df) SELECT u AS m FROM t WHERE i = 3"
                                                  << "float64: 9.223372036854776e+18" << decimal;
    QTest::newRow("through a materialized table, exact") << "WITH t AS MATERIALIZED (SELECT u FROM df WHERE i = 3) SELECT u AS m FROM t"
                                                         << "float64: 9.223372036854776e+18" << "as decimals";
    // An expression of the column has no collation of the column's: SQLite compares its digits.
    QTest::newRow("the largest of an expression") << "SELECT MAX(COALESCE(u, 0)) AS top FROM df"
                                                  << "uint64: 9300000000000000000" << "by their text";
    QTest::newRow("the smallest of two") << "SELECT MIN(IFNULL(u, 0), IFNULL(u, 1)) AS low FROM df WHERE i = 1"
                                         << "uint64: 18446744073709551615" << "by their text";
    // SQLite ranks any number below any text, so the plain 1 is the smallest whether u counts as a
    // number or as its digits. The answer is right either way and nothing needs telling.
    QTest::newRow("the smallest, beside a number") << "SELECT MIN(IFNULL(u, 0), i) AS low FROM df WHERE i = 1"
                                                   << "int64: 1" << QString();
    // Compared as digits, 1844... comes before 9223..., so the larger number is listed first. The
    // warning is about the order of the rows and names no result column.
    QTest::newRow("sorted by an expression") << "SELECT IFNULL(u, 0) AS s FROM df WHERE i IN (1, 3) ORDER BY s"
                                             << "uint64: 18446744073709551615|9223372036854775808" << "sorts";
    QTest::newRow("passed through") << "SELECT u FROM df WHERE i = 3" << "uint64: 9223372036854775808" << QString();
    QTest::newRow("rounded, exact") << "SELECT round(u) AS r FROM df WHERE i = 3" << "float64: 9.223372036854776e+18" << QString();
    QTest::newRow("float, rounded") << "SELECT round(x) AS r FROM df WHERE i = 1" << "float64: 1.8446744073709552e+19" << QString();
    QTest::newRow("a literal") << "SELECT '9223372036854775808' AS s FROM df WHERE i = 1" << "object: 9223372036854775808"
                               << QString();
    // Only the first result column is compared with the wanted text. The others are there to show
    // that u and x passed through, beside work on i, cause no warning.
    QTest::newRow("another column's remainder") << "SELECT i % 2 AS r, u, x, printf('%d', i) AS p FROM df"
                                                << "int64: 1|0|1|0|1" << QString();
    QTest::newRow("printf %s") << "SELECT printf('%s', u) AS p FROM df WHERE i = 3" << "object: 9223372036854775808" << text;
    // x holds large numbers in other rows, but the query reads only 2.5. The warning depends on
    // the numbers that are read, not on what the column could hold.
    QTest::newRow("cast, small numbers only") << "SELECT CAST(x AS INTEGER) AS c FROM df WHERE i = 2" << "int64: 2" << QString();
}

// Runs the step and checks both halves of its promise: the result that SQLite really gives, and
// the one warning that explains it, or none.
void TestCodeSql::integer_range_is_told()
{
    QFETCH(QString, query);
    QFETCH(QString, want);
    QFETCH(QString, told);
    Buffer<std::uint64_t> u(5);
    const std::uint64_t values[] = {18446744073709551615ULL, 5, 9223372036854775808ULL, 0, 9300000000000000000ULL};
    std::copy(std::begin(values), std::end(values), u.begin());
    // x: an unsigned column with a gap, as the readers give it (2^64 - 1 and 2^63 as decimals).
    DataFrame df = DataFrame::from_columns(
        {"u", "i", "x"}, {Column::from_values(DType::UINT64, std::move(u)), Column::from_int64({1, 2, 3, 4, 5}),
                          Column::from_double({18446744073709551615.0, 2.5, 9223372036854775808.0, -1e19, std::nan("")})});
    const OPResult r = run_step(df, Step(StepType::RUN_SQL, StepParams{{StepParam::CODE_BLOCK, encode_code_block(query)},
                                                                       {StepParam::TABLE_NAME, "df"}}));
    QVERIFY2(r.success, qPrintable(r.msg.value_or("")));
    QStringList cells;
    for (std::int64_t row = 0; row < df.num_rows(); ++row)
        cells << (df.column(0).is_na(row) ? QStringLiteral("NA") : df.cell_text(row, 0));
    // The step has put its result in df, so column 0 is now the query's first result column and no
    // longer u.
    QCOMPARE(df.column(0).dtype_name() + QStringLiteral(": ") + cells.join(QLatin1Char('|')), want);
    const QString all = r.warnings.join('\n');
    if (told.isEmpty()) {
        QVERIFY2(r.warnings.isEmpty(), qPrintable(all));
        return;
    }
    // One warning, of the result column it changed (or of the rows' order), never of the column
    // it was read from.
    QCOMPARE(r.warnings.size(), 1);
    // A warning about sorting speaks of the rows' order, so only the other kinds must name the
    // result column.
    QVERIFY2(all.contains(told) && (told == QLatin1String("sorts") || all.contains(QStringLiteral("Result column '%1'").arg(df.col_name(0)))),
             qPrintable(all));
    QVERIFY2(!all.contains(QLatin1String("'u'")) && !all.contains(QLatin1String("'x'")), qPrintable(all));
    // The step's result tells it too.
    QVERIFY2(r.msgs.contains(r.warnings.first()), qPrintable(r.msgs.join('\n')));
}

// Passes an index and not the case itself, which spares registering EdgeCase with Qt's type
// system. The same index finds the case's entry in the reference array.
void TestCodeSql::numbers_near_the_edges_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t k = 0; k < kEdgeCases.size(); ++k)
        QTest::newRow(kEdgeCases[k].name) << int(k);
}

// A query runs twice over a fresh edge frame, with the planner allowed and with it switched off,
// and each run is held to the references that apply. The planner may decline a query, and then
// both runs go through SQLite.
void TestCodeSql::numbers_near_the_edges()
{
    // The step (the planner where it takes the query) and SQLite over the frame's table give
    // plain SQLite's rows, values and types, and the generated pandas code's.
    QFETCH(int, index);
    const EdgeCase &c = kEdgeCases[std::size_t(index)];
    const QJsonArray &ref = edge_reference();
    QCOMPARE(ref.size(), qsizetype(kEdgeCases.size()));
    const QJsonObject plain = ref[index].toObject()["sqlite"].toObject();
    const QJsonObject generated = ref[index].toObject()["generated"].toObject();
    const DataFrame df = edge_frame();
    for (const bool planner : {true, false}) {
        SqlRunOptions opt;
        opt.allow_planner = planner;
        // After the try block either got holds a frame or error holds the message, and the checks
        // below tell success from failure by got alone.
        std::optional<DataFrame> got;
        QString error;
        try {
            got = SQLUtil::run_sql(df, c.query, "df", opt);
        } catch (const ValueError &e) {
            error = e.message();
        }
        for (const bool to_plain : {true, false}) {
            // BOTH skips nothing. With PLAIN the pass where to_plain is false is skipped, and with
            // GENERATED the one where it is true.
            if (c.refs != BOTH && to_plain != (c.refs == PLAIN))
                continue;
            const QJsonObject &r = to_plain ? plain : generated;
            const QString road = QString::fromLatin1(planner ? "step" : "SQLite") + (to_plain ? " vs plain SQLite" : " vs generated code");
            // Some queries are meant to fail: adding up i's large positive numbers overflows
            // SQLite's integer sum. The step must then refuse as well, and a frame would be wrong
            // here whatever it held.
            if (r.contains("error")) {
                // The same refusal (SQLite's own message).
                QVERIFY2(!got, qPrintable(road + ": ran, where it failed with " + r["error"].toString()));
                // The step puts its own prefix before SQLite's message. The prefix is cut off and
                // the rest looked for inside the reference's text, which may carry more words
                // around it.
                QVERIFY2(r["error"].toString().contains(error.section(QStringLiteral("SQL error: "), 1)),
                         qPrintable(road + ": " + error + " vs " + r["error"].toString()));
                continue;
            }
            QVERIFY2(got, qPrintable(road + ": " + error));
            const QString d = compare_with(*got, r);
            QVERIFY2(d.isEmpty(), qPrintable(road + ": " + d));
        }
    }
}

void TestCodeSql::unknown_instruction_is_told_data()
{
    // An instruction renamed as a later SQLite might name it: the program is not followed, and
    // where such numbers are read the step says it cannot tell which results SQLite clamped;
    // results keep the type that holds them all.
    QTest::addColumn<QString>("rename");
    // The queries keep to a frame of three rows, u = 18446744073709551615, 5 and
    // 9223372036854775808 for i = 1 to 3. The renamed words are names of SQLite's bytecode
    // instructions, so a case needs a query whose program really uses the one it renames.
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("want"); // the first result column as "dtype: cells"
    QTest::addColumn<bool>("told");
    QTest::newRow("the remainder's") << "Remainder" << "SELECT u % 10 AS r FROM df WHERE i = 3" << "float64: 7.0" << true;
    QTest::newRow("a cast's, of a literal") << "Cast" << "SELECT CAST('18446744073709551615' AS INTEGER) AS c FROM df WHERE i = 2"
                                            << "int64: 9223372036854775807" << true;
    // Nothing is computed here, but with the instruction that reads the column unknown the step
    // cannot be sure of that. It must still return uint64 with the exact digits.
    QTest::newRow("the column's, passed through") << "VColumn" << "SELECT u FROM df WHERE i IN (1, 3)"
                                                  << "uint64: 18446744073709551615|9223372036854775808" << true;
    QTest::newRow("a text made of them") << "Concat" << "SELECT u || '' AS s FROM df WHERE i = 3" << "object: 9223372036854775808" << true;
    // No such number read: nothing to tell.
    QTest::newRow("small numbers only") << "Remainder" << "SELECT i % 2 AS r FROM df WHERE i < 3" << "int64: 1|0" << false;
}

// Renames one instruction for the length of the test, runs the query and checks that the result is
// unchanged and that the warning names the instruction under its new name.
void TestCodeSql::unknown_instruction_is_told()
{
    QFETCH(QString, rename);
    QFETCH(QString, query);
    QFETCH(QString, want);
    QFETCH(bool, told);
    Buffer<std::uint64_t> u(3);
    const std::uint64_t values[] = {18446744073709551615ULL, 5, 9223372036854775808ULL};
    std::copy(std::begin(values), std::end(values), u.begin());
    DataFrame df = DataFrame::from_columns({"u", "i"}, {Column::from_values(DType::UINT64, std::move(u)), Column::from_int64({1, 2, 3})});
    sql_result_flow_rename_for_test(rename.toStdString(), rename.toStdString() + "2");
    // The renaming outlives the call that sets it. The guard undoes it on every way out, including
    // the early return of a failed check, so later tests do not run with an instruction missing.
    const auto reset = qScopeGuard([] { sql_result_flow_rename_for_test({}, {}); });
    const OPResult r = run_step(df, Step(StepType::RUN_SQL, StepParams{{StepParam::CODE_BLOCK, encode_code_block(query)},
                                                                       {StepParam::TABLE_NAME, "df"}}));
    QVERIFY2(r.success, qPrintable(r.msg.value_or("")));
    QStringList cells;
    for (std::int64_t row = 0; row < df.num_rows(); ++row)
        cells << df.cell_text(row, 0);
    QCOMPARE(df.column(0).dtype_name() + QStringLiteral(": ") + cells.join(QLatin1Char('|')), want);
    const QString all = r.warnings.join('\n');
    if (!told) {
        QVERIFY2(r.warnings.isEmpty(), qPrintable(all));
        return;
    }
    // That warning (a result column SQLite gave as text says so too), and the step's result tells it.
    const QStringList unknown = r.warnings.filter(QStringLiteral("does not know (%1)").arg(rename + "2"));
    // Other warnings may stand beside this one, for instance that a column was given as text, so
    // the count is of the filtered list and not of all warnings.
    QCOMPARE(unknown.size(), 1);
    QVERIFY2(unknown.first().contains("cannot be told"), qPrintable(all));
    QVERIFY2(r.msgs.contains(unknown.first()), qPrintable(r.msgs.join('\n')));
}

// Covers both ways to end a query that would never finish, a stop token and a time limit, and then
// checks that an ordinary query still runs.
void TestCodeSql::long_query_is_stopped()
{
    // Written by the helper thread and read by the query's thread through the token, so it has to
    // be atomic. The token holds a reference to it, so it must live until the query has ended.
    std::atomic<bool> stop{false};
    SqlRunOptions opt;
    opt.stop_token = [&] { return stop.load(); };
    // The delay lets the query get going first, so the stop has to reach SQLite in the middle of
    // its work. A jthread joins when it is destroyed, so leaving early through a failed check is
    // fine.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    QElapsedTimer t;
    t.start();
    // The recursion has no end condition, and max() needs the last row before it can give its
    // first. The query therefore returns nothing on its own, and a check made only between result
    // rows would never be reached.
    const QString endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";
    try {
        SQLUtil::run_sql(sales(), endless, "sales", opt);
        QFAIL("not stopped");
    } catch (const CodeError &e) {
        // The flag lets a caller tell a query that was stopped from one that failed.
        QVERIFY(e.stopped);
        QVERIFY2(e.message().contains("stopped"), qPrintable(e.message()));
    }
    stopper.join();
    QVERIFY(t.elapsed() >= 200);
    SqlRunOptions limited;
    // No stop token this time: the limit of 0.2 seconds alone must end the query, with the same
    // exception type.
    limited.time_limit_s = 0.2;
    QVERIFY_THROWS_EXCEPTION(CodeError, SQLUtil::run_sql(sales(), endless, "sales", limited));
    // A stopped query must not spoil the next one. The table has 7 rows.
    QCOMPARE(SQLUtil::run_sql(sales(), "SELECT count(*) AS n FROM sales", "sales").cell_text(0, 0), QStringLiteral("7"));
}

// The name that is replaced is df, the table name the SQL text uses; only the new name is passed
// in.
void TestCodeSql::replace_table_name_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole name") << "no such column: df.x in df" << "no such column: sales.x in sales";
    QTest::newRow("any case") << "FROM DF" << "FROM sales";
    // Letters, digits and the underscore continue a word, so df_1 and my_df are other names and
    // must be left alone.
    QTest::newRow("inside a longer word") << "dfx df_1 my_df pdf" << "dfx df_1 my_df pdf";
    // SQL has four kinds of quotes, and df stays as it is inside any of them. The doubled quote in
    // 'it''s df' does not end the text: taking it for the end would leave the state wrong for what
    // follows.
    QTest::newRow("inside quotes") << "'df' \"df\" `df` [df] 'it''s df'" << "'df' \"df\" `df` [df] 'it''s df'";
    QTest::newRow("beside punctuation") << "(df),df;" << "(sales),sales;";
}

void TestCodeSql::replace_table_name()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(SQLUtil::replace_table_name(text, "sales"), expected);
}

// The main function made here uses a QCoreApplication, so the tests need no display. The .moc file
// is included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestCodeSql)
#include "tst_code_sql.moc"
