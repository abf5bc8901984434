// The filter and formula language: values, errors with positions, escaping, catalogue.

#include "core/data/data_frame.h"
#include "core/data/data_prep_c.h"
#include "core/data/expr/expr_eval.h"
#include "core/data/expr/expr_parser.h"
#include "core/net/vmr_docs_page_url.h"

#include <QDateTime>
#include <QThread>
#include <QTest>

#include <algorithm>
#include <random>

using namespace velmoracore;
using namespace velmoracore::expr;

namespace {

// a: ints, f: decimals with a gap, t: texts with a gap, "odd]name\\x": a name that needs
// escaping, d: date-times, b: booleans, big: an integer beyond 2^53.
DataFrame fixture()
{
    // Rows are told apart by position, and the gaps sit at different rows on purpose: f and t miss
    // row 1, d misses row 3. The value 0 in d is a real date, 1970-01-01 00:00, while NAT marks
    // the missing one. Row 0 of d is 2024-05-01 13:35:07 and row 2 is 2000-02-29, a leap day.
    // Changing any value here shifts the expected results in the filter, formula and error tables,
    // the one-row test and the deep-expression test.
    std::vector<Column> cols;
    cols.push_back(Column::from_int64({1, 2, 3, 4}));
    cols.push_back(Column::from_double({1.5, std::nan(""), -2.25, 10.0}));
    cols.push_back(Column::from_qstrings({QStringLiteral("apple"), QString(), QStringLiteral("O'Brien"), QStringLiteral("banana split")}));
    cols.push_back(Column::from_int64({7, 8, 9, 10}));
    cols.push_back(Column::from_datetime({1714570507LL * 1000000000LL, 0, 951782400LL * 1000000000LL, NAT}));
    cols.push_back(Column::from_bool({true, false, true, false}));
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: converted, it becomes
    // 9007199254740992. Any path that compares or adds through decimals therefore shows up as a
    // wrong match or a wrong last digit.
    cols.push_back(Column::from_int64({9007199254740993LL, 1, 2, 3}));
    return DataFrame::from_columns({QStringLiteral("a"), QStringLiteral("f"), QStringLiteral("t"), QStringLiteral("odd]name\\x"),
                                    QStringLiteral("d"), QStringLiteral("b"), QStringLiteral("big")},
                                   std::move(cols));
}

// Turns the keep flags into the indexes of the kept rows, written one after another: flags {0, 1,
// 1, 0} give "12", and no match gives an empty string. There is no separator, so the result can be
// read back only for frames of at most ten rows.
QString rows_kept(const std::vector<std::uint8_t> &keep)
{
    QString out;
    for (std::size_t i = 0; i < keep.size(); ++i)
        if (keep[i])
            out += QString::number(i);
    return out;
}

// Writes a column as one line, cells joined with '|'. A missing cell reads "NA" and an empty text
// reads as nothing between the bars, so "x||NA" holds an empty text and then a missing one. The
// texts include the cell format, which is why decimals are expected as "2.0" and whole numbers as
// "2".
QString column_text(const Column &c)
{
    QStringList parts;
    for (std::int64_t i = 0; i < c.size(); ++i)
        parts << (c.is_na(i) ? QStringLiteral("NA") : c.cell_text(i));
    return parts.join(QLatin1Char('|'));
}

} // namespace

// Qt Test finds the tests through the private slots and runs them in the order declared. A slot
// whose name ends in _data is not a test itself: it fills the table for the slot of the same name
// without the ending, which then runs once for each row.
class TstExpr : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void filter_data();
    void filter();
    void formula_data();
    void formula();
    void quantiles_of_long_columns_data();
    void quantiles_of_long_columns();
    void errors_data();
    void errors();
    void filter_compares_real_values();
    void dates_at_the_range_ends();
    void integer_literals_compare_exactly();
    void text_functions_count_characters_data();
    void text_functions_count_characters();
    void whole_numbers_of_every_type_as_text();
    void escaping_round_trip();
    void instant_eval_one_row();
    void large_frames_run_in_parallel();
    void deepest_expressions_fit_a_small_stack();
    void udf_calls_go_to_the_registered_runner();
    void catalogue_matches_evaluator();
    void catalogue_records_are_well_formed();
};

// Each row pairs a filter with the rows of fixture() it must keep, in the digit form rows_kept()
// writes.
void TstExpr::filter_data()
{
    // The column names and types must match the QFETCH calls in filter(), since the values are
    // looked up by name and checked by type at run time.
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("rows");
    QTest::newRow("int gt") << "col[a] > 2" << "23";
    QTest::newRow("spaces and newline") << "  col[a]\n>= 2 " << "123";
    // An ordering with a missing value is false, so row 1 drops out, but != in the next row is
    // true for it. The gap is thus kept by "col[f] != 1.5" although it holds no value.
    QTest::newRow("float missing never matches") << "col[f] < 100" << "023";
    QTest::newRow("float ne keeps missing") << "col[f] != 1.5" << "123";
    QTest::newRow("negative literal") << "col[f] == -2.25" << "2";
    QTest::newRow("leading dot") << "col[f] > .5" << "03";
    // Two minus signs are two negations, not a decrement as in C: --3 is 3, which row 2 holds.
    QTest::newRow("double minus") << "col[a] == --3" << "2";
    QTest::newRow("blank") << "col[t] == BLANK" << "1";
    QTest::newRow("not blank") << "col[t] != BLANK" << "023";
    QTest::newRow("blank float") << "col[f] == BLANK" << "1";
    QTest::newRow("blank date") << "col[d] == BLANK" << "3";
    QTest::newRow("text eq") << "col[t] == 'apple'" << "0";
    QTest::newRow("text double quotes") << "col[t] == \"apple\"" << "0";
    QTest::newRow("escaped quote in text") << "col[t] == 'O\\'Brien'" << "2";
    QTest::newRow("double quote holds single") << "col[t] == \"O'Brien\"" << "2";
    // Texts are ordered by character code, so the capital O of O'Brien comes before 'b'. "banana
    // split" starts with 'b' but is longer, so it sorts after it, and the missing text does not
    // match.
    QTest::newRow("text order") << "col[t] < 'b'" << "02";
    QTest::newRow("list membership") << "col[a] == [1, 3]" << "02";
    QTest::newRow("list not in") << "col[a] != [1, 3]" << "13";
    // BLANK inside a list matches the missing cells, so the result is row 0 for 'apple' and row 1
    // for the gap.
    QTest::newRow("text list with blank") << "col[t] == ['apple', BLANK]" << "01";
    // The first part keeps rows 1 and 2 (values 2 and 3) and "not col[b]" keeps rows 1 and 3,
    // which together give "123".
    QTest::newRow("and or not") << "(col[a] > 1 and col[a] < 4) or not col[b]" << "123";
    QTest::newRow("upper-case logic words") << "col[a] > 1 AND col[a] < 3" << "1";
    // AND, OR and NOT are also catalogue functions, called as AND(...) in the formula table. Here
    // the word stands between two conditions and must be read as an operator even though a
    // parenthesis follows it.
    QTest::newRow("and before a parenthesis") << "col[a] > 1 and (col[a] < 4)" << "12";
    QTest::newRow("or before a parenthesis") << "col[a] == 1 OR (col[a] == 4 and col[b] == False)" << "03";
    // A chain means that each neighbouring pair holds, as in Python: 1 < a and a <= 3. Read from
    // left to right as in C, the result of 1 < a would be compared with 3 instead.
    QTest::newRow("chained comparison") << "1 < col[a] <= 3" << "12";
    // col[a] + 1 is 2, 3, 4, 5. The pair "< 4" leaves rows 0 and 1, and the last pair, 4 != 3, is
    // true for every row.
    QTest::newRow("chained comparison of three") << "0 < col[a] + 1 < 4 != 3" << "01";
    // "not" binds more loosely than ==, so this is not (a == 1). The parenthesis after it covers
    // the column only and must not end the operand of "not" early.
    QTest::newRow("not negates the whole comparison") << "not (col[a]) == 1" << "123";
    QTest::newRow("not before a parenthesis") << "not (col[a] > 2) and not(col[f] == BLANK)" << "0";
    // The expression text is col[odd\]name\\x]: a backslash escapes the closing bracket and
    // another backslash. The next row has a single backslash before x, which escapes nothing there
    // and stays part of the name, so both spellings reach the same column.
    QTest::newRow("escaped column name") << "col[odd\\]name\\\\x] >= 9" << "23";
    QTest::newRow("lone backslash kept in a name") << "col[odd\\]name\\x] >= 9" << "23";
    QTest::newRow("bool literal") << "col[b] == True" << "02";
    QTest::newRow("startswith") << "col[t].startswith('ban')" << "3";
    QTest::newRow("endswith") << "col[t].endswith('e')" << "0";
    QTest::newRow("contains") << "col[t].contains(\"'\")" << "2";
    // A text compared with a date column is read as a date. Rows 1 and 2 are earlier than 2020 and
    // row 3 is missing, so only row 0 is left.
    QTest::newRow("date vs text") << "col[d] > '2020-01-01'" << "0";
    // The free form is read as 2000-03-01. Row 2 is the day before it, the leap day, and row 1 is
    // 1970.
    QTest::newRow("date free form") << "col[d] < 'March 1, 2000'" << "12";
    QTest::newRow("arithmetic") << "col[a] * 2 + 1 == 7" << "2";
    QTest::newRow("modulo") << "col[a] % 2 == 0" << "13";
    QTest::newRow("int beyond 2^53 exact") << "col[big] == 9007199254740993" << "0";
    // The literal is one less than the value in row 0. As decimals the two would be equal, so an
    // empty result shows that integers are compared as integers.
    QTest::newRow("int beyond 2^53 differs") << "col[big] == 9007199254740992" << "";
    QTest::newRow("text vs number is never equal") << "col[t] == 5" << "";
    QTest::newRow("function in filter") << "LEN(col[t]) > 5" << "23";
    // No column is called " a " with its spaces, so the name is tried again without them.
    QTest::newRow("trimmed name fallback") << "col[ a ] == 1" << "0";
}

void TstExpr::filter()
{
    QFETCH(QString, expr);
    QFETCH(QString, rows);
    QCOMPARE(rows_kept(evaluate_filter(fixture(), expr)), rows);
}

// Each row gives a formula, the type of the column it yields and the values in column_text() form.
// The type is checked as well because the text alone cannot tell some types apart, for instance
// when every cell reads "NA".
void TstExpr::formula_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("values");
    QTest::newRow("int plus int stays int") << "col[a] + 1" << "int64" << "2|3|4|5";
    QTest::newRow("division is decimal") << "col[a] / 2" << "float64" << "0.5|1.0|1.5|2.0";
    QTest::newRow("missing propagates") << "col[f] * 2" << "float64" << "3.0|NA|-4.5|20.0";
    QTest::newRow("text concatenation") << "col[t] + '!'" << "object" << "apple!|NA|O'Brien!|banana split!";
    QTest::newRow("constant broadcast") << "'x'" << "object" << "x|x|x|x";
    // The remainder takes the sign of the divisor, as in Python: the left side is -2, -1, 0, 1,
    // and -1 % 2 gives 1 where C++ gives -1. The MOD row shows it with a negative divisor: 1 mod
    // -3 is -2.
    QTest::newRow("python modulo sign") << "(col[a] - 3) % 2" << "int64" << "0|1|0|1";
    QTest::newRow("divide by zero") << "col[a] / 0" << "float64" << "inf|inf|inf|inf";
    // Row 0 is 1.5 + 1 = 2.5, a tie, and goes to the even 2.0 rather than 3.0. Row 2 is -1.25 and
    // gives -1.0.
    QTest::newRow("ROUND halves to even") << "ROUND(col[f] + 1, 0)" << "float64" << "2.0|NA|-1.0|11.0";
    QTest::newRow("ROUND digits") << "ROUND(2.675 * col[a], 1)" << "float64" << "2.7|5.4|8.0|10.7";
    // A gap forces decimals, because the whole-number result has no place for a missing value.
    // Without a gap, as in the CEIL row below, the same kind of rounding yields int64. FLOOR goes
    // downwards, so -2.25 becomes -3.0.
    QTest::newRow("FLOOR with gap is decimal") << "FLOOR(col[f])" << "float64" << "1.0|NA|-3.0|10.0";
    QTest::newRow("CEIL ints") << "CEIL(col[a] / 2)" << "int64" << "1|1|2|2";
    QTest::newRow("ABS") << "ABS(col[f])" << "float64" << "1.5|NA|2.25|10.0";
    QTest::newRow("POWER int") << "POWER(col[a], 2)" << "int64" << "1|4|9|16";
    QTest::newRow("SQRT negative missing") << "SQRT(col[f])" << "float64" << "1.224744871391589|NA|NA|3.1622776601683795";
    QTest::newRow("LOG base") << "LOG(8, 2)" << "float64" << "3.0|3.0|3.0|3.0";
    QTest::newRow("MOD") << "MOD(col[a], -3)" << "int64" << "-2|-1|0|-2";
    // With one argument SUM runs down the column and repeats the total in each row. With several,
    // as in the next row, it runs across them row by row and skips the missing ones, so row 1
    // gives 2.0 from the 2 alone.
    QTest::newRow("SUM column") << "SUM(col[a])" << "int64" << "10|10|10|10";
    QTest::newRow("SUM row-wise") << "SUM(col[a], col[f])" << "float64" << "2.5|2.0|0.75|14.0";
    // The mean is over the three values present: (1.5 - 2.25 + 10) / 3 = 9.25 / 3.
    QTest::newRow("AVG skips missing") << "AVG(col[f])" << "float64" << "3.0833333333333335|3.0833333333333335|3.0833333333333335|3.0833333333333335";
    QTest::newRow("COUNT") << "COUNT(col[t])" << "int64" << "3|3|3|3";
    QTest::newRow("MEDIAN") << "MEDIAN(col[a])" << "float64" << "2.5|2.5|2.5|2.5";
    // The squared distances from the mean 2.5 add up to 5. Divided by count - 1 = 3, that gives
    // the square root of 1.6667, about 1.291; dividing by 4 would give about 1.118.
    QTest::newRow("STD sample") << "STD(col[a])" << "float64" << "1.2909944487358056|1.2909944487358056|1.2909944487358056|1.2909944487358056";
    QTest::newRow("MIN int") << "MIN(col[a])" << "int64" << "1|1|1|1";
    QTest::newRow("MAX row-wise") << "MAX(col[a], 2.5)" << "float64" << "2.5|2.5|3.0|4.0";
    // The position is 0.25 * (4 - 1) = 0.75, three quarters of the way from the first value 1 to
    // the second value 2, hence 1.75.
    QTest::newRow("PERCENTILE") << "PERCENTILE(col[a], 0.25)" << "float64" << "1.75|1.75|1.75|1.75";
    // The gap stays missing in its own row but does not stop the running total: 1.5 - 2.25 =
    // -0.75, then 9.25.
    QTest::newRow("CUMSUM") << "CUMSUM(col[f])" << "float64" << "1.5|NA|-0.75|9.25";
    // CONCAT takes a missing text as empty, so row 1 still gives "-2". The + operator in the text
    // concatenation row gives a missing result instead.
    QTest::newRow("CONCAT with gap") << "CONCAT(col[t], '-', col[a])" << "object" << "apple-1|-2|O'Brien-3|banana split-4";
    QTest::newRow("LEFT") << "LEFT(col[t], 3)" << "object" << "app|NA|O'B|ban";
    QTest::newRow("RIGHT default one") << "RIGHT(col[t])" << "object" << "e|NA|n|t";
    QTest::newRow("MID from one") << "MID(col[t], 2, 3)" << "object" << "ppl|NA|'Br|ana";
    // The count is a whole number, but the missing text gives a missing count, which turns the
    // column into decimals.
    QTest::newRow("LEN") << "LEN(col[t])" << "float64" << "5.0|NA|7.0|12.0";
    QTest::newRow("UPPER") << "UPPER(col[t])" << "object" << "APPLE|NA|O'BRIEN|BANANA SPLIT";
    // A letter after an apostrophe starts a new word, which is why the B of O'Brien keeps its
    // capital.
    QTest::newRow("PROPER") << "PROPER(col[t])" << "object" << "Apple|NA|O'Brien|Banana Split";
    QTest::newRow("TRIM") << "TRIM('  x ')" << "object" << "x|x|x|x";
    QTest::newRow("SUBSTITUTE") << "SUBSTITUTE(col[t], 'a', '4')" << "object" << "4pple|NA|O'Brien|b4n4n4 split";
    QTest::newRow("REPLACE") << "REPLACE('abcdef', 2, 3, 'X')" << "object" << "aXef|aXef|aXef|aXef";
    // Positions count from 1, and 0 means not found. A missing text gives a missing position, so
    // the two cases stay apart.
    QTest::newRow("FIND") << "FIND(col[t], 'an')" << "float64" << "0.0|NA|0.0|2.0";
    // Only "banana split" has a second part. Asking for a part the text does not have gives a
    // missing value, not an empty text.
    QTest::newRow("SPLIT_PART") << "SPLIT_PART(col[t], ' ', 2)" << "object" << "NA|NA|NA|split";
    QTest::newRow("TEXT of number") << "TEXT(col[f])" << "object" << "1.5|NA|-2.25|10.0";
    QTest::newRow("VALUE") << "VALUE('12') + VALUE(' 2.5 ')" << "float64" << "14.5|14.5|14.5|14.5";
    QTest::newRow("VALUE of non-number") << "VALUE('abc')" << "float64" << "NA|NA|NA|NA";
    // A text "-0" is -0.0 among decimals and 0 among whole numbers, as to_numeric reads them.
    QTest::newRow("VALUE of -0 among decimals") << "VALUE(IF(col[a] > 2, ' -0', '1.5'))" << "float64" << "1.5|1.5|-0.0|-0.0";
    QTest::newRow("VALUE of -0 among wholes") << "VALUE(IF(col[a] > 2, '-0', '1'))" << "int64" << "1|1|0|0";
    QTest::newRow("YEAR") << "YEAR(col[d])" << "float64" << "2024.0|1970.0|2000.0|NA";
    // Three parts are packed into one number to check them together: row 0 is 5 * 10000 + 1 * 100
    // + 13 = 50113, that is month 5, day 1, hour 13.
    QTest::newRow("MONTH DAY HOUR") << "MONTH(col[d]) * 10000 + DAY(col[d]) * 100 + HOUR(col[d])" << "float64" << "50113.0|10100.0|22900.0|NA";
    QTest::newRow("WEEKDAY monday zero") << "WEEKDAY(DATE(2024, 5, 6))" << "int64" << "0|0|0|0";
    // 3 January 2021 is a Sunday and still belongs to ISO week 53 of 2020. A count from 1 January
    // would give a small number instead.
    QTest::newRow("WEEKNUM iso") << "WEEKNUM(DATE(2021, 1, 3))" << "int64" << "53|53|53|53";
    QTest::newRow("QUARTER") << "QUARTER('2024-11-30')" << "int64" << "4|4|4|4";
    QTest::newRow("DATE invalid is missing") << "DATE(2023, 2, 29)" << "float64" << "NA|NA|NA|NA";
    // January has 31 days and February 2024 has 29, which makes 60.
    QTest::newRow("DATEDIFF days") << "DATEDIFF('2024-01-01', '2024-03-01')" << "float64" << "60.0|60.0|60.0|60.0";
    QTest::newRow("DATEDIFF hours") << "DATEDIFF('2024-01-01 10:00', '2024-01-01 13:30', 'hours')" << "float64" << "3.5|3.5|3.5|3.5";
    // February 2024 has no day 31, so the result is cut back to its last day, the 29th, and does
    // not run over into March.
    QTest::newRow("DATEADD months clamps") << "TEXT(DATEADD('2024-01-31', 1, 'months'), 'yyyy-MM-dd')" << "object" << "2024-02-29|2024-02-29|2024-02-29|2024-02-29";
    QTest::newRow("DATEADD days") << "DATEADD(DATE(2024, 12, 31), 1)" << "datetime64[ns]" << "2025-01-01 00:00:00|2025-01-01 00:00:00|2025-01-01 00:00:00|2025-01-01 00:00:00";
    QTest::newRow("DATETIME free form") << "DATETIME('1 May 2024 1:45 PM')" << "datetime64[ns]" << "2024-05-01 13:45:00|2024-05-01 13:45:00|2024-05-01 13:45:00|2024-05-01 13:45:00";
    QTest::newRow("IF") << "IF(col[a] > 2, 'big', 'small')" << "object" << "small|small|big|big";
    // Rows where the condition is false have no value to take and become missing, so the integers
    // of col[a] turn into decimals.
    QTest::newRow("IF without else") << "IF(col[b], col[a])" << "float64" << "1.0|NA|3.0|NA";
    QTest::newRow("AND OR NOT XOR") << "AND(col[b], OR(col[a] == 1, col[a] == 3), NOT(False), XOR(True, False))" << "bool" << "True|False|True|False";
    QTest::newRow("ISBLANK") << "ISBLANK(col[f])" << "bool" << "False|True|False|False";
    QTest::newRow("ISNUMBER ISTEXT") << "AND(ISNUMBER(col[a]), ISTEXT(col[t]))" << "bool" << "True|False|True|True";
    QTest::newRow("COALESCE") << "COALESCE(col[t], 'none')" << "object" << "apple|none|O'Brien|banana split";
    QTest::newRow("IFBLANK") << "IFBLANK(col[f], 0)" << "float64" << "1.5|0.0|-2.25|10.0";
    QTest::newRow("BETWEEN") << "BETWEEN(col[a], 2, 3)" << "bool" << "False|True|True|False";
    QTest::newRow("ISIN") << "ISIN(col[t], 'apple', 'x')" << "bool" << "True|False|False|False";
    // The first value is 2^53 + 1 and lies just above the upper bound. Through decimals it would
    // round onto the bound and count as inside.
    QTest::newRow("BETWEEN exact past 2^53") << "BETWEEN(col[big], 9007199254740992, 9007199254740992)" << "bool" << "False|False|False|False";
    QTest::newRow("comparison as value") << "col[a] > 2" << "bool" << "False|False|True|True";
    QTest::newRow("exact big int") << "col[big] + 0" << "int64" << "9007199254740993|1|2|3";
    QTest::newRow("blank formula") << "BLANK" << "float64" << "NA|NA|NA|NA";
    QTest::newRow("function names any case") << "abs(-2)" << "int64" << "2|2|2|2";
}

// Compares the values before the type, so a wrong result shows its cells first.
void TstExpr::formula()
{
    QFETCH(QString, expr);
    QFETCH(QString, dtype);
    QFETCH(QString, values);
    const Column c = evaluate_formula(fixture(), expr);
    QCOMPARE(column_text(c), values);
    QCOMPARE(c.dtype_name(), dtype);
}

// Each row gives a failing expression and the whole message expected. Positions count from 1: in
// "col[pricee] > 1" the name starts at 5. An error at the end of the text points one past it, as
// with "(col[a] > 1", which has 11 characters and is reported at 12.
void TstExpr::errors_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown column") << "col[pricee] > 1" << "Unknown column 'pricee' at position 5";
    QTest::newRow("missing paren") << "(col[a] > 1" << "Expected ')' at position 12 to close '(' at position 1 but found the end of the expression";
    QTest::newRow("unclosed text") << "col[t] == 'abc" << "Text started at position 11 is not closed with '";
    QTest::newRow("unclosed column") << "col[abc > 1" << "Column name started at position 1 is not closed with ']'";
    QTest::newRow("single equals") << "col[a] = 1" << "Use '==' to compare, at position 8";
    QTest::newRow("bad character") << "col[a] > 1 # x" << "Unexpected character '#' at position 12";
    // The character takes two UTF-16 units in a QString. The message must hold both, as half of
    // the pair would not be readable text.
    QTest::newRow("bad character past U+FFFF") << QString::fromUtf8("col[a] > \U0001F600") << QString::fromUtf8("Unexpected character '\U0001F600' at position 10");
    QTest::newRow("trailing token") << "col[a] > 1 2" << "Unexpected '2' at position 12";
    QTest::newRow("ends early") << "col[a] >" << "The expression ends too early at position 9: a value is missing";
    QTest::newRow("empty") << "   " << "The expression is empty";
    QTest::newRow("unknown function") << "FOO(1)" << "Unknown function 'FOO' at position 1";
    QTest::newRow("wrong arg count") << "ROUND()" << "ROUND takes 1 to 2 value(s) but was given 0, at position 1";
    QTest::newRow("bare word") << "col[t] == apple" << "Unknown name 'apple' at position 11 (write columns as col[name] and texts in quotes)";
    // The text 'O' ends at the second quote, so the quote after Brien opens another text at
    // position 19 that is not closed. This error is reported even though F is no known function.
    QTest::newRow("unquoted O'Brien") << "F(col[a], 'O'Brien')" << "Text started at position 19 is not closed with '";
    QTest::newRow("malformed number") << "col[a] == 1.2.3" << "Malformed number '1.2.' at position 11";
    QTest::newRow("list with less than") << "col[a] < [1, 2]" << "A list can only be compared with == or != (at position 8)";
    QTest::newRow("text minus number") << "col[t] - 1" << "Cannot subtract a text and a number at position 8 (use the date and text functions for those)";
    QTest::newRow("order text with number") << "col[t] > 1" << "Cannot compare a text with a number using '>' at position 8";
    QTest::newRow("filter not a condition") << "col[a] + 1" << "The filter must be a condition such as col[price] > 10, but it gives a number";
    QTest::newRow("and on numbers") << "col[a] and col[b]" << "'and' needs conditions on both sides, but found a number at position 8";
    QTest::newRow("unknown method") << "col[t].lower()" << "Unknown method 'lower' at position 8 (use startswith, endswith or contains)";
    QTest::newRow("function type") << "ABS(col[t])" << "ABS needs a number, but was given a text (at position 1)";
    // The call is written UDF_double, while the message gives the name in upper case.
    QTest::newRow("udf not defined") << "UDF_double(col[a]) > 1" << "The user-defined function UDF_DOUBLE is not defined: save it or give its code";
    QTest::newRow("blank ordering") << "col[a] > BLANK" << "BLANK can only be compared with == or != (at position 8)";
    QTest::newRow("bad unit") << "DATEDIFF('2024-01-01', '2024-01-02', 'fortnights') > 1" << "DATEDIFF: unknown unit 'fortnights' at position 1 (use days, hours, minutes, seconds or weeks)";
    // Built as 1+1+1..., so operator number k stands at position 2 * k. The limit is 5000
    // operators, and number 5001 is at position 10002, the place in the message.
    QString chain = QStringLiteral("1");
    for (int i = 0; i < 6000; ++i)
        chain += QStringLiteral("+1");
    QTest::newRow("long operator chain") << chain << "The expression is too long at position 10002 (more than 5000 operators)";
    // 100 open parentheses are allowed and number 101 is refused. The depth error comes before the
    // one for the missing ')', although none of the 500 is closed.
    QTest::newRow("deep nesting") << QString(500, QLatin1Char('(')) + QStringLiteral("1") << "The expression is nested too deeply at position 101";
}

void TstExpr::errors()
{
    QFETCH(QString, expr);
    QFETCH(QString, message);
    // Built before the try block, so that only an error from the evaluation can satisfy the catch
    // below.
    const DataFrame df = fixture();
    try {
        evaluate_filter(df, expr);
        // Reached only when nothing was thrown. QFAIL marks the test as failed and leaves the
        // function; without it, an expression that wrongly evaluates would pass unnoticed.
        QFAIL("no error");
    } catch (const ExprError &e) {
        QCOMPARE(e.message(), message);
        // Every row expects the same kind, whether the error comes from reading the text, from the
        // types or from a missing function.
        QCOMPARE(e.kind(), QStringLiteral("ValueError"));
    }
}

void TstExpr::dates_at_the_range_ends()
{
    // NAT itself is the marker for a missing value, so NAT + 1 is the earliest date a column can
    // hold, and the largest int64 is the latest.
    const DataFrame df = DataFrame::from_columns(
        {QStringLiteral("d")}, {Column::from_datetime({NAT + 1, std::numeric_limits<std::int64_t>::max()})});
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("YEAR(col[d])"))), QStringLiteral("1677|2262"));
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("MONTH(col[d])"))), QStringLiteral("9|4"));
    // The earliest value falls early on 21 September 1677. Nanoseconds before 1970 are negative
    // and must be rounded down to a whole day; cutting towards zero would give the 22nd.
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("DAY(col[d])"))), QStringLiteral("21|11"));
    // A month either way leaves the range the column can hold.
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("DATEADD(col[d], 1, 'months')"))), QStringLiteral("NA|NA"));
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("DATEADD(col[d], -1, 'months')"))), QStringLiteral("NA|NA"));
}

void TstExpr::filter_compares_real_values()
{
    // The grid shows these rounded (0.3, 1.2346, 0.6667); a filter written from a cell's value
    // matches only that value, and the rounded text matches nothing.
    std::vector<Column> cols;
    // 0.1 + 0.2 is 0.30000000000000004 as a double, and 2.0 / 3.0 is 0.6666666666666666 in its
    // shortest exact form. Those are the texts the filters below use to hit the values.
    cols.push_back(Column::from_double({0.1 + 0.2, 1.23456789, 2.0 / 3.0}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("p")}, std::move(cols));
    QCOMPARE(rows_kept(evaluate_filter(df, QStringLiteral("col[p] == 0.30000000000000004"))), QStringLiteral("0"));
    QCOMPARE(rows_kept(evaluate_filter(df, QStringLiteral("col[p] == 0.3"))), QString());
    QCOMPARE(rows_kept(evaluate_filter(df, QStringLiteral("col[p] >= 1.23456789"))), QStringLiteral("1"));
    // 1.2346 is slightly above the stored 1.23456789, so even >= finds nothing.
    QCOMPARE(rows_kept(evaluate_filter(df, QStringLiteral("col[p] >= 1.2346"))), QString());
    QCOMPARE(rows_kept(evaluate_filter(df, QStringLiteral("col[p] == 0.6666666666666666"))), QStringLiteral("2"));
}

void TstExpr::integer_literals_compare_exactly()
{
    // Where pandas goes through decimals (int64 against a literal from 2^63 on), the engine
    // still compares the integers themselves.
    std::vector<Column> cols;
    // s holds both ends of int64 and -1; u starts with 2^63, one more than int64 can hold.
    // Compared as decimals, the largest int64 and 2^63 would be the same number.
    cols.push_back(Column::from_int64({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), -1}));
    cols.push_back(Column::from_values<std::uint64_t>(DType::UINT64, Buffer<std::uint64_t>{9223372036854775808ULL, 1, 0}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("s"), QStringLiteral("u")}, std::move(cols));
    // Each entry pairs a filter with the rows kept. In "col[u] == col[s] + 1" the right side is
    // -2^63 (wrapped), -2^63 + 1 and 0. Row 0 therefore compares 2^63 with -2^63, which share
    // their bits but not their value, and only row 2 matches with 0 == 0. Literals outside int64
    // are legal: nothing is below -2^63 - 1, and everything in s is below 2^63.
    const struct {
        const char *expr, *rows;
    } table[] = {
        {"col[s] == 9223372036854775808", ""},
        {"col[s] < 9223372036854775808", "012"},
        {"col[s] == 9223372036854775807", "0"},
        {"col[s] == -9223372036854775808", "1"},
        {"col[s] > -9223372036854775808", "02"},
        {"col[s] < -9223372036854775809", ""},
        {"col[u] == 9223372036854775808", "0"},
        {"col[u] == - -9223372036854775808", "0"},
        {"col[u] > col[s]", "012"},
        {"col[u] == col[s] + 1", "2"}, // same bits, different values in row 0
        {"col[s] + 1 == -9223372036854775808", "0"}, // int64 wraps as numpy does
    };
    // QVERIFY2 leaves the function at the first failure, and the message names the expression,
    // since all entries share this one line.
    for (const auto &row : table)
        QVERIFY2(rows_kept(evaluate_filter(df, QLatin1String(row.expr))) == QLatin1String(row.rows), row.expr);
    // The catalogue functions keep unsigned values exact where pandas does.
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("ABS(col[u])"))), QStringLiteral("9223372036854775808|1|0"));
    QCOMPARE(column_text(evaluate_formula(df, QStringLiteral("IF(True, col[u] % 2, 0)"))), QStringLiteral("0|1|0"));
}

void TstExpr::text_functions_count_characters_data()
{
    // Characters as Python counts them (the generated code's): a character past U+FFFF is one,
    // a combining mark is one of its own; a missing text gives a missing count (a decimal).
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("values");
    // t: an astral character alone, a combining mark and astral ones, an empty text, plain
    // text with a letter that upper-cases to two, a missing value, Deseret letters.
    QTest::newRow("LEN") << "LEN(col[t])" << "1.0|4.0|0.0|5.0|NA|5.0";
    QTest::newRow("LEFT one") << "LEFT(col[t], 1)" << "😀|e||G|NA|𐐨";
    QTest::newRow("LEFT three") << "LEFT(col[t], 3)" << "😀|e\u0301😀||Grö|NA|𐐨𐐨 ";
    QTest::newRow("LEFT past the end") << "LEFT(col[t], 9)" << "😀|e\u0301😀x||Größe|NA|𐐨𐐨 ab";
    // A count below zero gives an empty text rather than an error, while the missing text stays
    // missing.
    QTest::newRow("LEFT none") << "LEFT(col[t], -1)" << "||||NA|";
    QTest::newRow("RIGHT") << "RIGHT(col[t], 2)" << "😀|😀x||ße|NA|ab";
    QTest::newRow("RIGHT default one") << "RIGHT(col[t])" << "😀|x||e|NA|b";
    // In the second text, character 2 is the combining mark and character 3 the one past U+FFFF,
    // and both come back whole. The first text has only one character, so the result there is
    // empty.
    QTest::newRow("MID") << "MID(col[t], 2, 2)" << "|\u0301😀||rö|NA|𐐨 ";
    QTest::newRow("MID past the end") << "MID(col[t], 4, 9)" << "|x||ße|NA|ab";
    QTest::newRow("FIND astral") << "FIND(col[t], '😀')" << "1.0|3.0|0.0|0.0|NA|0.0";
    // The x is character 4 of the second text. Counted in UTF-16 units it would be at 5.
    QTest::newRow("FIND after astral") << "FIND(col[t], 'x')" << "0.0|4.0|0.0|0.0|NA|0.0";
    // An empty text is found at position 1 everywhere, even in the empty text.
    QTest::newRow("FIND empty") << "FIND(col[t], '')" << "1.0|1.0|1.0|1.0|NA|1.0";
    // A start just past the end appends: the one-character text gains "_" after it, and the empty
    // text becomes "_".
    QTest::newRow("REPLACE") << "REPLACE(col[t], 2, 1, '_')" << "😀_|e_😀x|_|G_öße|NA|𐐨_ ab";
    QTest::newRow("REPLACE astral") << "REPLACE(col[t], 1, 1, '')" << "|\u0301😀x||röße|NA|𐐨 ab";
    QTest::newRow("SUBSTITUTE") << "SUBSTITUTE(col[t], '😀', '-')" << "-|e\u0301-x||Größe|NA|𐐨𐐨 ab";
    QTest::newRow("REPT") << "REPT(col[t], 2)" << "😀😀|e\u0301😀xe\u0301😀x||GrößeGröße|NA|𐐨𐐨 ab𐐨𐐨 ab";
    QTest::newRow("UPPER") << "UPPER(col[t])" << "😀|E\u0301😀X||GRÖSSE|NA|𐐀𐐀 AB";
    QTest::newRow("LOWER") << "LOWER(col[t])" << "😀|e\u0301😀x||größe|NA|𐐨𐐨 ab";
    QTest::newRow("PROPER") << "PROPER(col[t])" << "😀|E\u0301😀X||Größe|NA|𐐀𐐨 Ab";
    // A capital sigma lowers to the final one where a cased letter stands before it and none
    // after it, past marks, apostrophes and points (as Python's lower()).
    QTest::newRow("LOWER final sigma") << "LOWER(CONCAT(col[t], 'Σ'))" << "😀σ|e\u0301😀xς|σ|größeς|σ|𐐨𐐨 abς";
    // Four cases in one text: the sigma before ".Α" is not final because a cased letter follows
    // the point; the one after the apostrophe is final; the lone one has no cased letter before it
    // and stays σ; the last is final although a mark follows it. The text is constant, so the same
    // result appears in all six rows.
    QTest::newRow("LOWER sigma past marks and points")
        << "LOWER('ΟΔΟΣ.Α ΣΑ’Σ Σ\u0301 ΑΣ\u0301')"
        << QStringList(6, QString::fromUtf8("οδοσ.α σα’ς σ\u0301 ας\u0301")).join(QLatin1Char('|'));
    // The last sigma touches whatever col[t] adds. Nothing, or a character that is no letter,
    // leaves it final, while a letter such as the e or the g makes it a middle one.
    QTest::newRow("PROPER final sigma") << "PROPER(CONCAT('ΟΔΟΣ ΣΑΣ', col[t]))"
                                        << "Οδος Σας😀|Οδος Σασe\u0301😀X|Οδος Σας|Οδος Σασgröße|Οδος Σας|Οδος Σασ𐐨𐐨 Ab";
    // The letter after the digit 2 stays small, but the one after the superscript two is
    // capitalised, so the two do not count alike as word characters.
    QTest::newRow("PROPER upper-cases to two") << "PROPER('ßa 2b ²c')" << "SSa 2b ²C|SSa 2b ²C|SSa 2b ²C|SSa 2b ²C|SSa 2b ²C|SSa 2b ²C";
    // The first text is nothing but the separator, so its second part exists and is empty. Texts
    // without the separator have no second part and give a missing value.
    QTest::newRow("SPLIT_PART") << "SPLIT_PART(col[t], '😀', 2)" << "|x|NA|NA|NA|NA";
    QTest::newRow("STARTSWITH") << "STARTSWITH(col[t], '😀')" << "True|False|False|False|False|False";
    // CONCAT has already turned the missing text into an empty one, so row 4 is empty here and not
    // missing.
    QTest::newRow("TRIM") << "TRIM(CONCAT(' ', col[t], ' '))" << "😀|e\u0301😀x||Größe||𐐨𐐨 ab";
}

void TstExpr::text_functions_count_characters()
{
    QFETCH(QString, expr);
    QFETCH(QString, values);
    // The empty literal and QString() are different rows: the first is an empty text, the second,
    // a null string, is the missing value. Swapping one for the other changes the expected values
    // of nearly every function.
    const DataFrame df = DataFrame::from_columns(
        {QStringLiteral("t")},
        {Column::from_qstrings({QString::fromUtf8("😀"), QString::fromUtf8("e\u0301😀x"), QStringLiteral(""), QString::fromUtf8("Größe"), QString(),
                                QString::fromUtf8("𐐨𐐨 ab")})});
    QCOMPARE(column_text(evaluate_formula(df, expr)), values);
}

void TstExpr::whole_numbers_of_every_type_as_text()
{
    // A whole number's text is its digits whatever its type: unsigned ones past the signed
    // 64 bits too (they are decimals only where a function computes with them).
    struct Kind {
        DType t;
        // The values in one common form: negative ones are stored as their 64-bit pattern and come
        // back when cast to the column's type, so std::uint64_t(-128) turns into -128 again as
        // int8.
        std::vector<std::uint64_t> bits;
        // What CONCAT(col[k], ';') must give. The expected results of TEXT and LEN are derived
        // from it further down.
        const char *text;
    };
    // Builds a column of the given type from exactly three values; the indexes are not checked, so
    // each entry of the table must have three. Types without a case of their own are built as
    // uint64.
    const auto col = [](DType t, const std::vector<std::uint64_t> &v) {
        switch (t) {
        case DType::INT8: return Column::from_values<std::int8_t>(t, Buffer<std::int8_t>{std::int8_t(v[0]), std::int8_t(v[1]), std::int8_t(v[2])});
        case DType::INT16: return Column::from_values<std::int16_t>(t, Buffer<std::int16_t>{std::int16_t(v[0]), std::int16_t(v[1]), std::int16_t(v[2])});
        case DType::INT32: return Column::from_values<std::int32_t>(t, Buffer<std::int32_t>{std::int32_t(v[0]), std::int32_t(v[1]), std::int32_t(v[2])});
        case DType::INT64: return Column::from_int64({std::int64_t(v[0]), std::int64_t(v[1]), std::int64_t(v[2])});
        case DType::UINT8: return Column::from_values<std::uint8_t>(t, Buffer<std::uint8_t>{std::uint8_t(v[0]), std::uint8_t(v[1]), std::uint8_t(v[2])});
        case DType::UINT16: return Column::from_values<std::uint16_t>(t, Buffer<std::uint16_t>{std::uint16_t(v[0]), std::uint16_t(v[1]), std::uint16_t(v[2])});
        case DType::UINT32: return Column::from_values<std::uint32_t>(t, Buffer<std::uint32_t>{std::uint32_t(v[0]), std::uint32_t(v[1]), std::uint32_t(v[2])});
        default: return Column::from_values<std::uint64_t>(t, Buffer<std::uint64_t>{v[0], v[1], v[2]});
        }
    };
    const std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
    // Each type is tried at its limits. UINT64 appears twice, once with values that fit into int64
    // and once with values beyond it, because the second kind cannot be handled through a signed
    // number.
    const Kind kinds[] = {
        {DType::INT8, {5, std::uint64_t(-128), 127}, "5;|-128;|127;"},
        {DType::INT16, {5, std::uint64_t(-32768), 0}, "5;|-32768;|0;"},
        {DType::INT32, {5, std::uint64_t(-2147483648LL), 2147483647}, "5;|-2147483648;|2147483647;"},
        {DType::INT64, {5, std::uint64_t(std::numeric_limits<std::int64_t>::min()), 9007199254740993ULL},
         "5;|-9223372036854775808;|9007199254740993;"},
        {DType::UINT8, {5, 255, 0}, "5;|255;|0;"},
        {DType::UINT16, {5, 65535, 0}, "5;|65535;|0;"},
        {DType::UINT32, {5, 4294967295ULL, 0}, "5;|4294967295;|0;"},
        {DType::UINT64, {5, 9223372036854775807ULL, 0}, "5;|9223372036854775807;|0;"},
        {DType::UINT64, {5, m, 9223372036854775808ULL}, "5;|18446744073709551615;|9223372036854775808;"},
    };
    for (const Kind &k : kinds) {
        // Not const, since the same column gets a gap further down, after the checks without one.
        Column c = col(k.t, k.bits);
        const DataFrame df = DataFrame::from_columns({QStringLiteral("k")}, {c});
        const QString what = dtype_name(k.t) + QLatin1Char(' ') + QLatin1String(k.text);
        QVERIFY2(column_text(evaluate_formula(df, QStringLiteral("CONCAT(col[k], ';')"))) == QLatin1String(k.text), qPrintable(what));
        QString tx = QLatin1String(k.text);
        tx.remove(QLatin1Char(';'));
        QVERIFY2(column_text(evaluate_formula(df, QStringLiteral("TEXT(col[k])"))) == tx, qPrintable(what));
        // LEN counts the minus sign too: "5|-128|127" gives "1|4|3". There is no missing value
        // here, so the counts are whole numbers without ".0".
        QStringList lens;
        for (const QString &p : tx.split(QLatin1Char('|')))
            lens << QString::number(p.size());
        QVERIFY2(column_text(evaluate_formula(df, QStringLiteral("LEN(col[k])"))) == lens.join(QLatin1Char('|')), qPrintable(what));
        // With a missing value: empty in CONCAT, as before.
        c.mutable_data().validity.assign({1, 0, 1});
        const DataFrame gap = DataFrame::from_columns({QStringLiteral("k")}, {c});
        QStringList parts = QString::fromLatin1(k.text).split(QLatin1Char('|'));
        // The middle value is now missing and adds nothing to the joined text, so only the ';'
        // remains.
        parts[1] = QStringLiteral(";");
        QVERIFY2(column_text(evaluate_formula(gap, QStringLiteral("CONCAT(col[k], ';')"))) == parts.join(QLatin1Char('|')),
                 qPrintable(what));
    }
    // A literal past the signed 64 bits, and decimals as before.
    const DataFrame one = DataFrame::from_columns({QStringLiteral("f")}, {Column::from_double({5.0})});
    QCOMPARE(column_text(evaluate_formula(one, QStringLiteral("CONCAT(18446744073709551615, '|', col[f])"))),
             QStringLiteral("18446744073709551615|5.0"));
    // A count beyond the signed 64 bits gives a missing value, not the whole text.
    QCOMPARE(column_text(evaluate_formula(one, QStringLiteral("LEFT('abc', 18446744073709551615)"))), QStringLiteral("NA"));
    // Functions that give one of their values: the digits in a text, unsigned values as they
    // are (pandas' fillna keeps them; np.where takes the 0 beside them as unsigned).
    const DataFrame u = DataFrame::from_columns(
        {QStringLiteral("u"), QStringLiteral("b")},
        {Column::from_values<std::uint64_t>(DType::UINT64, Buffer<std::uint64_t>{5, std::numeric_limits<std::uint64_t>::max(), 7}),
         Column::from_bool({true, true, false})});
    QCOMPARE(column_text(evaluate_formula(u, QStringLiteral("IF(col[b], col[u], 'x')"))), QStringLiteral("5|18446744073709551615|x"));
    // No row is missing, so the text 'x' is not needed and the column keeps its type. In the IF
    // above, row 2 does take the 'x', and the numbers become texts.
    const Column both = evaluate_formula(u, QStringLiteral("COALESCE(col[u], 'x')"));
    QCOMPARE(both.dtype_name(), QStringLiteral("uint64"));
    QCOMPARE(column_text(both), QStringLiteral("5|18446744073709551615|7"));
    const Column fits = evaluate_formula(u, QStringLiteral("IF(col[b], 0, col[u])"));
    QCOMPARE(fits.dtype_name(), QStringLiteral("uint64"));
    QCOMPARE(column_text(fits), QStringLiteral("0|0|7"));
    // Summed row by row with a gap: the row with nothing present is an unsigned 0 too.
    Column gap = Column::from_values<std::uint64_t>(DType::UINT64, Buffer<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 0, 7});
    // Marks row 1 as missing; the 0 stored there is no longer read as a value.
    gap.mutable_data().validity.assign({1, 0, 1});
    const Column sums = evaluate_formula(DataFrame::from_columns({QStringLiteral("g")}, {gap}), QStringLiteral("SUM(col[g], col[g])"));
    QCOMPARE(sums.dtype_name(), QStringLiteral("uint64"));
    // Row 0 adds the largest uint64 to itself and wraps around at 2^64, which gives 2^64 - 2. Row
    // 2 is 7 + 7.
    QCOMPARE(column_text(sums), QStringLiteral("18446744073709551614|0|14"));
}

void TstExpr::escaping_round_trip()
{
    // Every name or value written through the escaping helpers reads back as itself and as
    // one operand, whatever it holds.
    const QStringList nasty = {QStringLiteral("plain"), QStringLiteral("a]b"), QStringLiteral("back\\slash"),
                               QStringLiteral("]] and col[x] or True"), QStringLiteral("quote ' \" mix"),
                               QStringLiteral("ends with \\"), QStringLiteral("")};
    // The empty entry is tested as a value only; the column is then called "e".
    for (const QString &name : nasty) {
        std::vector<Column> cols;
        // Only row 0 holds the value. If a piece such as "or True" escaped from the quotes and
        // became part of the condition, row 1 would be kept as well.
        cols.push_back(Column::from_qstrings({name, QStringLiteral("other")}));
        const DataFrame df = DataFrame::from_columns({name.isEmpty() ? QStringLiteral("e") : name}, std::move(cols));
        const QString col = col_ref(name.isEmpty() ? QStringLiteral("e") : name);
        const QString text = col + QStringLiteral(" == ") + quote_text_literal(name);
        QVERIFY2(rows_kept(evaluate_filter(df, text)) == QStringLiteral("0"), qPrintable(text));
        const NodePtr root = parse(text);
        // One comparison at the root and one referenced column prove that the text was read as a
        // name and a value. The rows alone could come out right by chance for an expression with
        // extra parts.
        QCOMPARE(root->kind, NodeKind::Binary);
        QCOMPARE(referenced_columns(*root), QStringList{name.isEmpty() ? QStringLiteral("e") : name});
    }
}

void TstExpr::instant_eval_one_row()
{
    DataPrepC dpc;
    const DataFrame df = fixture();
    // The last argument is the row, counted from 0: row 2 of col[a] is 3, so the result is 30.
    QCOMPARE(dpc.instant_eval(QStringLiteral("col[a] * 10"), df, 2), QVariant(qlonglong(30)));
    QCOMPARE(dpc.instant_eval(QStringLiteral("UPPER(col[t])"), df, 0), QVariant(QStringLiteral("APPLE")));
    // A missing value comes back as a null QVariant.
    QVERIFY(dpc.instant_eval(QStringLiteral("col[f]"), df, 1).isNull());
    // whole-column functions give the same value as the formula over the frame
    QCOMPARE(dpc.instant_eval(QStringLiteral("col[a] - AVG(col[a])"), df, 0).toDouble(), -1.5);
    const QVariant d = dpc.instant_eval(QStringLiteral("DATE(2024, 5, 1)"), df, 0);
    // The date has no time part and must read as midnight UTC. Taken as local time, it would be
    // another moment on machines in other zones.
    QCOMPARE(d.toDateTime(), QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC));
    // The frame has rows 0 to 3, so row 4 is refused, even though the formula "1" reads no column
    // at all.
    QVERIFY_THROWS_EXCEPTION(IndexError, dpc.instant_eval(QStringLiteral("1"), df, 4));
    QVERIFY_THROWS_EXCEPTION(ExprError, dpc.instant_eval(QStringLiteral("col[zz]"), df, 0));
}

void TstExpr::large_frames_run_in_parallel()
{
    // Big enough for the parallel paths: same results, and errors raised on worker threads
    // reach the caller as the same plain errors.
    const std::int64_t n = 200000;
    std::vector<std::int64_t> a(n);
    QStringList t;
    for (std::int64_t i = 0; i < n; ++i) {
        a[std::size_t(i)] = i;
        // Every third row holds "x", starting at row 0. Together with the even numbers in col[a],
        // the filter below keeps the multiples of 6.
        t << (i % 3 == 0 ? QStringLiteral("x") : QStringLiteral("y"));
    }
    std::vector<Column> cols;
    cols.push_back(Column::from_int64(a));
    cols.push_back(Column::from_qstrings(t));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("a"), QStringLiteral("t")}, std::move(cols));
    const std::vector<std::uint8_t> keep = evaluate_filter(df, QStringLiteral("col[a] % 2 == 0 and col[t] == 'x'"));
    std::int64_t kept = 0;
    // Adds the flags themselves, so the sum is a count only as long as a kept row is marked with
    // 1.
    for (std::uint8_t k : keep)
        kept += k;
    // The multiples of 6 from 0 up to 199998 number 33334, and (200000 + 5) / 6 rounds up to the
    // same value.
    QCOMPARE(kept, (n + 5) / 6);
    const Column c = evaluate_formula(df, QStringLiteral("IF(col[t] == 'x', col[a] * 2, 0)"));
    // Row 199998 is a multiple of 3, so it takes the first branch and holds 2 * 199998. It lies
    // almost at the end, in the last stretch of rows.
    QCOMPARE(c.value<std::int64_t>(199998), 399996);
    try {
        evaluate_formula(df, QStringLiteral("ABS(col[t])"));
        QFAIL("no error");
    } catch (const ExprError &e) {
        QCOMPARE(e.message(), QStringLiteral("ABS needs a number, but was given a text (at position 1)"));
    }
    try {
        // Here the types are right and the value is wrong: a start of 0, where characters count
        // from 1. The error must carry the same plain message as on a small frame.
        evaluate_formula(df, QStringLiteral("MID(col[t], 0, 1)"));
        QFAIL("no error");
    } catch (const ExprError &e) {
        QCOMPARE(e.message(), QStringLiteral("MID counts characters from 1 (at position 1)"));
    }
}

void TstExpr::deepest_expressions_fit_a_small_stack()
{
    // For each shape, the largest size the parser accepts (found by trying) is parsed,
    // evaluated and freed on a thread with a 1 MB stack, as task threads may have.
    const auto repeat = [](const char *s, int n) { return QString(QLatin1String(s)).repeated(n); };
    // A shape builds an expression of any size n, and the search below looks for the largest n the
    // parser accepts.
    struct Shape {
        const char *name;
        std::function<QString(int)> make;
        // Chooses between evaluate_filter() and evaluate_formula() on the thread, since a filter
        // has to give a condition.
        bool filter;
    };
    const std::vector<Shape> shapes = {
        {"sum chain", [&](int n) { return QStringLiteral("col[a]") + repeat(" + col[a]", n); }, false},
        {"mixed chain", [&](int n) { return QStringLiteral("col[a]") + repeat(" * 2 - col[a]", n); }, false},
        {"or chain", [&](int n) { return QStringLiteral("col[b]") + repeat(" or col[a] > 3", n); }, true},
        {"comparison chain", [&](int n) { return QStringLiteral("0") + repeat(" < col[a]", n); }, true},
        {"long middle of a comparison chain",
         [&](int n) { return QStringLiteral("0 < col[a]") + repeat(" + col[a]", n) + QStringLiteral(" < 100000"); }, true},
        {"parentheses", [&](int n) { return repeat("(", n) + QStringLiteral("col[a]") + repeat(")", n) + QStringLiteral(" > 0"); }, true},
        {"right-nested sums", [&](int n) { return repeat("(col[a] + ", n) + QStringLiteral("col[a]") + repeat(")", n); }, false},
        {"nested calls", [&](int n) { return repeat("ABS(", n) + QStringLiteral("col[a]") + repeat(")", n); }, false},
        {"nested calls and signs", [&](int n) { return repeat("ABS(-", n) + QStringLiteral("col[a]") + repeat(")", n); }, false},
        {"signs", [&](int n) { return repeat("- ", n) + QStringLiteral("col[a]"); }, false},
        {"nots", [&](int n) { return repeat("not ", n) + QStringLiteral("col[b]"); }, true},
        {"methods", [&](int n) { return QStringLiteral("col[t]") + repeat(".startswith('a')", n); }, true},
        {"chains in nested parentheses",
         [&](int n) { return repeat("(col[a]", n) + repeat(" + col[a]", 50) + repeat(")", n); }, false},
    };
    // Only an ExprError counts as a refusal by the parser. Any other exception leaves the lambda
    // and fails the test.
    const auto accepted = [](const QString &text) {
        try {
            parse(text);
            return true;
        } catch (const ExprError &) {
            return false;
        }
    };
    std::vector<QString> deepest;
    for (const Shape &s : shapes) {
        // The search keeps lo accepted and hi refused. Doubling finds such a pair and halving
        // closes the gap: with a limit of 100 the pair is 64 and 128, then 96 is accepted and 112
        // refused, until lo is 100 and hi 101. It relies on each larger size being refused once
        // one is.
        int lo = 1, hi = 2;
        QVERIFY2(accepted(s.make(lo)), s.name);
        while (accepted(s.make(hi)) && hi < (1 << 16))
            lo = hi, hi *= 2;
        QVERIFY2(hi < (1 << 16), s.name); // every shape has a limit
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            (accepted(s.make(mid)) ? lo : hi) = mid;
        }
        deepest.push_back(s.make(lo));
    }
    // front() is the sum chain, so that shape must stay first in the list. The check at the end of
    // the test uses it too: row 0 of col[a] is 1, and the sum there equals the number of operands.
    QVERIFY(deepest.front().count(QLatin1Char('+')) >= 4999); // long chains stay allowed

    const DataFrame df = fixture();
    QStringList failures;
    // The lambda holds references to local variables of this function, which is sound only because
    // wait() below returns before they go out of scope.
    QThread *th = QThread::create([&] {
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            try {
                if (shapes[k].filter)
                    evaluate_filter(df, deepest[k]);
                else
                    evaluate_formula(df, deepest[k]);
                // Walks the tree once more, and the temporary tree is freed at the end of this
                // statement, still on the small stack. Freeing a deep tree can need as much stack
                // as evaluating it.
                referenced_columns(*parse(deepest[k]));
            } catch (const ExprError &) {
                // a type error is an answer too; only the stack is under test
            } catch (const std::exception &e) {
                // Failures are collected here and checked on the main thread after wait(), so the
                // list is not used by two threads at once. Running out of stack is no exception
                // and would end the whole test program instead.
                failures << QStringLiteral("%1: %2").arg(QLatin1String(shapes[k].name), QString::fromUtf8(e.what()));
            }
        }
    });
    // The stack size is taken when the thread starts, so it has to be set before start().
    th->setStackSize(1024 * 1024);
    th->start();
    QVERIFY(th->wait());
    delete th;
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    // The longest sum is still computed exactly.
    QCOMPARE(column_text(evaluate_formula(df, deepest.front())).section(QLatin1Char('|'), 0, 0),
             QString::number(deepest.front().count(QLatin1String("col[a]"))));
}

void TstExpr::udf_calls_go_to_the_registered_runner()
{
    QStringList seen;
    // The runner stands in for the real one and doubles its first argument, giving one value per
    // row. It is registered for the whole process and refers to the local list seen, so it must be
    // taken out again before this function ends.
    set_default_udf_call([&](const QString &name, const std::vector<Column> &args, std::int64_t rows, const QStringList &code) {
        seen << name << code;
        std::vector<double> out;
        for (std::int64_t r = 0; r < rows; ++r)
            out.push_back(args[0].as_double(r) * 2);
        return Column::from_double(out);
    });
    EvalOptions opt;
    opt.udf_code_list = {QStringLiteral("def udf_double(x): return x * 2")};
    // The runner returns 2, 4, 6, 8 as decimals, and the rest of the formula then works on that
    // column, adding 1.
    QCOMPARE(column_text(evaluate_formula(fixture(), QStringLiteral("UDF_double(col[a]) + 1"), opt)), QStringLiteral("3.0|5.0|7.0|9.0"));
    // Exactly two entries mean that the runner was called once for the whole column, not once per
    // row. The name arrives in lower case, as in the code's def line, although the formula writes
    // UDF_double.
    QCOMPARE(seen, (QStringList{QStringLiteral("udf_double"), QStringLiteral("def udf_double(x): return x * 2")}));
    set_default_udf_call({});
    // With no runner registered and no code given, the call must end in an ExprError.
    QVERIFY_THROWS_EXCEPTION(ExprError, evaluate_formula(fixture(), QStringLiteral("UDF_double(col[a])")));
}

void TstExpr::catalogue_matches_evaluator()
{
    QStringList catalogue;
    for (const VMRFunction &f : DataPrepC().arr_f)
        catalogue << f.name;
    // A set drops duplicates, so equal sizes mean that no function name is listed twice.
    QCOMPARE(catalogue.size(), QSet<QString>(catalogue.begin(), catalogue.end()).size());
    catalogue.sort();
    // Checks both directions at once: a function the evaluator lacks and one the catalogue lacks
    // both break the equality. The evaluator's names must come sorted, because only the catalogue
    // is sorted here.
    QCOMPARE(catalogue, evaluator_function_names());
    // A lower bound, as two lists that had both lost the same entries would still be equal.
    QVERIFY(catalogue.size() >= 75);
}

void TstExpr::catalogue_records_are_well_formed()
{
    const QStringList cats = {QStringLiteral("MATH"), QStringLiteral("TEXT"), QStringLiteral("STATISTICS"),
                              QStringLiteral("DATETIME"), QStringLiteral("LOGIC")};
    const QStringList types = {QStringLiteral("Any"), QStringLiteral("Integer"), QStringLiteral("Decimal"),
                               QStringLiteral("Text"), QStringLiteral("Boolean"), QStringLiteral("DateTime")};
    for (const VMRFunction &f : DataPrepC().arr_f) {
        QVERIFY2(cats.contains(f.category), qPrintable(f.name));
        QCOMPARE(f.name, f.name.toUpper());
        QVERIFY(!f.description.isEmpty());
        QVERIFY(f.help_url.startsWith(velmoracore::VMRDocsPageUrl::DOCS()));
        // Each link ends in the function's name in lower case, so the record for ABS must end in
        // "formulas#abs".
        QVERIFY(f.help_url.endsWith(QStringLiteral("formulas#") + f.name.toLower()));
        int repeatable = 0;
        for (const QStringList &p : f.arr_param) {
            // This must hold before the checks below, which read entries 0 and 1 of the parameter.
            QCOMPARE(p.size(), 3);
            bool typed = false;
            // The type entry may hold more than a bare type name, so it is enough that one of the
            // known names occurs in it.
            for (const QString &t : types)
                typed = typed || p.at(1).contains(t);
            QVERIFY2(typed, qPrintable(f.name + QLatin1Char(' ') + p.at(0)));
            // A leading '*' marks a parameter that may be repeated, and a function may have at
            // most one of them.
            repeatable += p.at(0).startsWith(QLatin1Char('*'));
        }
        QVERIFY(repeatable <= 1);
    }
    QVERIFY(DataPrepC::UDF_FORMULA_REGEX().match(QStringLiteral("1 + UDF_my_fn(col[a])")).hasMatch());
}

void TstExpr::quantiles_of_long_columns_data()
{
    // Past the few rows a quantile is found among directly, the values are partitioned first: in
    // order, reversed, of a few repeated values, all equal, with infinities, and drawn at random.
    QTest::addColumn<QString>("shape");
    for (const char *shape : {"increasing", "decreasing", "few values", "one value", "infinities", "random"})
        QTest::newRow(shape) << QString::fromLatin1(shape);
}

// Compares MEDIAN and PERCENTILE with a plain reference: sort all the values present and
// interpolate.
void TstExpr::quantiles_of_long_columns()
{
    QFETCH(QString, shape);
    constexpr std::int64_t n = 300001;
    std::vector<double> v(static_cast<std::size_t>(n));
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (std::int64_t i = 0; i < n; ++i) {
        double &x = v[std::size_t(i)];
        if (shape == QLatin1String("increasing"))
            x = double(i) * 0.5;
        else if (shape == QLatin1String("decreasing"))
            x = double(n - i);
        else if (shape == QLatin1String("few values"))
            x = double(random() % 3);
        else if (shape == QLatin1String("one value"))
            x = 4.25;
        else if (shape == QLatin1String("infinities"))
            x = i % 5 == 0 ? std::numeric_limits<double>::infinity() : i % 5 == 1 ? -std::numeric_limits<double>::infinity() : double(random() % 1000);
        else
            x = double(random() % 1000003) / 7.0;
    }
    std::vector<double> with_gaps = v;
    // Every eleventh value from index 3 on becomes missing, 27273 in all. That leaves 272728
    // values, an even count, so the median falls at position 136363.5, between two values.
    for (std::int64_t i = 3; i < n; i += 11)
        with_gaps[std::size_t(i)] = std::nan("");
    // The missing values must go before sorting: NaN compares false with everything, which breaks
    // the order std::sort depends on.
    std::vector<double> sorted;
    for (double x : with_gaps)
        if (!std::isnan(x))
            sorted.push_back(x);
    std::sort(sorted.begin(), sorted.end());
    // numpy's linear interpolation between the order statistics around q * (count - 1).
    auto expected = [&](double q) {
        const double pos = q * double(sorted.size() - 1);
        // For q = 1 the position is the last index, and without the min() hi would point one past
        // the end.
        const std::size_t lo = std::size_t(std::floor(pos)), hi = std::min(lo + 1, sorted.size() - 1);
        return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - double(lo));
    };
    const DataFrame df = DataFrame::from_columns({QStringLiteral("x")}, {Column::from_double(with_gaps)});
    const std::vector<std::pair<QString, double>> asked{{QStringLiteral("MEDIAN(col[x])"), 0.5},
                                                        {QStringLiteral("PERCENTILE(col[x], 0)"), 0.0},
                                                        {QStringLiteral("PERCENTILE(col[x], 0.1)"), 0.1},
                                                        {QStringLiteral("PERCENTILE(col[x], 0.75)"), 0.75},
                                                        {QStringLiteral("PERCENTILE(col[x], 1)"), 1.0}};
    for (const auto &[formula, q] : asked) {
        const Column c = evaluate_formula(df, formula);
        QCOMPARE(c.size(), n);
        // A quantile fills the whole column with one value, so a single row from the middle stands
        // for all of them.
        const double want = expected(q), got = c.as_double(n / 2);
        // The values must be exactly equal, with no tolerance. Between two equal infinities the
        // interpolation computes inf - inf, which is NaN, so both sides are then expected to be
        // NaN; as NaN is not equal to itself, that case is checked separately.
        QVERIFY2(got == want || (std::isnan(got) && std::isnan(want)),
                 qPrintable(QStringLiteral("%1: %2, expected %3").arg(formula).arg(got, 0, 'g', 17).arg(want, 0, 'g', 17)));
    }
}

// Makes a main() with a QCoreApplication, so the tests need no display. The include after it
// brings in the meta-object code that moc writes for a Q_OBJECT class declared in a .cpp file.
QTEST_GUILESS_MAIN(TstExpr)
#include "tst_expr.moc"
