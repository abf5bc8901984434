/*
 * Drives the grid's table model the way a Qt view would, through index, data and headerData, and
 * compares the answers with literal texts, alignments, icons and fonts. Small helpers at the top
 * build the frames, worksheets and sort steps, and turn the model's variants into strings or ints.
 * A model is built either over a bare frame or over a worksheet; in the second case several tests
 * change the worksheet's column view list or step list and read the effect through the model.
 * Tests with a data slot run once per row it adds, with fresh local models, so no state passes
 * between rows.
 */
#include "worksheet/grid_feed/vmrtm.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/step.h"
#include "core/data/worksheet.h"

#include <QApplication>
#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace velmora;
using namespace velmoracore;

namespace {

// Builds a column from literals. T is spelled out by the callers and has to be the element type
// that belongs to t, for instance std::int16_t with DType::INT16. The validity list holds one
// entry per row, 1 for present and 0 for missing; left out, it becomes an empty mask and the rows
// count as present.
template <class T>
Column col_of(DType t, std::initializer_list<T> v, std::initializer_list<std::uint8_t> validity = {})
{
    Buffer<T> b(v.begin(), v.end());
    Buffer<std::uint8_t> m(validity.begin(), validity.end());
    return Column::from_values<T>(t, std::move(b), std::move(m));
}

// Two rows of every element type of the engine; row 1 holds the missing values.
DataFrame every_type_frame()
{
    // Nanoseconds since the epoch: 1704153600 s is midnight of 2024-01-02 UTC, and the remaining
    // 11045 s are 3 h, 4 min and 5 s.
    const std::int64_t ns = 1704164645LL * 1000000000LL; // 2024-01-02 03:04:05
    // The position in this list is the column number the tests use, so a new type belongs at the
    // end. Missing values take the form native to each type: a 0 in the validity mask for i64, NaN
    // for floats, NAT for times, a null QString for text and code -1 for the category. The i8 mask
    // is all ones, so its 0 is a real value.
    std::vector<Column> cols{
        col_of<std::int8_t>(DType::INT8, {-8, 0}, {1, 1}),
        col_of<std::int16_t>(DType::INT16, {-16, 1}),
        col_of<std::int32_t>(DType::INT32, {-32, 2}),
        Column::from_int64({-64, 7}, {1, 0}),
        col_of<std::uint8_t>(DType::UINT8, {8, 255}),
        col_of<std::uint16_t>(DType::UINT16, {16, 1}),
        col_of<std::uint32_t>(DType::UINT32, {32, 1}),
        col_of<std::uint64_t>(DType::UINT64, {std::numeric_limits<std::uint64_t>::max(), 1}),
        col_of<float>(DType::FLOAT32, {1.25f, std::nanf("")}),
        Column::from_double({1234.56789, std::nan("")}),
        Column::from_bool({true, false}),
        Column::from_datetime({ns, NAT}),
        Column::from_datetime({ns, NAT}, QStringLiteral("UTC")),
        Column::from_timedelta({86400LL * 1000000000LL, NAT}),
        Column::from_qstrings({QStringLiteral("<b>x</b>"), QString()}),
        Column::from_category(Buffer<std::int32_t>{0, -1}, Column::from_qstrings({QStringLiteral("red")})),
    };
    // The names run parallel to the columns above: "f64" is the tenth name and the tenth column,
    // which is why the lookups below expect 9.
    return DataFrame::from_columns({"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "b", "dt",
                                    "dtz", "td", "txt", "cat"},
                                   std::move(cols));
}

const int RIGHT = int(Qt::AlignVCenter | Qt::AlignRight);
const int LEFT = int(Qt::AlignVCenter | Qt::AlignLeft);

// An invalid variant turns into an empty string here, so a missing value, a hidden column and an
// unanswered request look alike. Tests that need to tell them apart call data() and look at
// isValid().
QString display(const VMRTM &m, int row, int col)
{
    return m.data(m.index(row, col), Qt::DisplayRole).toString();
}

// An unanswered request reads as 0, which equals neither LEFT nor RIGHT, so a missing alignment
// fails the comparison instead of passing as left.
int align(const VMRTM &m, int row, int col)
{
    return m.data(m.index(row, col), Qt::TextAlignmentRole).toInt();
}

// Like display(), this flattens an invalid variant to an empty string; checks that a header gives
// no answer at all go to headerData directly.
QString header(const VMRTM &m, int section, Qt::Orientation o = Qt::Horizontal, int role = Qt::DisplayRole)
{
    return m.headerData(section, o, role).toString();
}

// One right-aligned integer column, one left-aligned text column and one formatted float column,
// so a mix-up of columns shows in both text and alignment. The view list is reset after the frame
// is set, because the tests go on to change entries 0 to 2, one per frame column.
Worksheet three_col_ws()
{
    Worksheet ws;
    ws.df = DataFrame::from_columns({"a", "b", "c"}, {Column::from_int64({1, 2}), Column::from_qstrings({"x", "y"}),
                                                     Column::from_double({0.5, 1.5})});
    ws.reset_col_view_stat_list();
    return ws;
}

// With asc as nullopt the ASCENDING_LIST key is left out of the parameters altogether, which is a
// different case from a list that is present but of the wrong length.
Step sort_step(const QVariantList &cols, const std::optional<QVariantList> &asc)
{
    StepParams p{{StepParam::COLUMN_LIST, cols}};
    if (asc)
        p.insert(StepParam::ASCENDING_LIST, *asc);
    return Step(StepType::SORT, p);
}

// Hands out indexes the model would not make itself (a stale view's requests).
struct ProbeModel : VMRTM {
    using VMRTM::VMRTM;
    using QAbstractItemModel::createIndex;
};

} // namespace

// Qt Test calls the private slots by itself; a slot ending in _data fills the table that the slot
// of the same name then runs over, row by row.
class TestGridFeed : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cells_by_type_data();
    void cells_by_type();
    void construction();
    void reordered_and_hidden_columns();
    void formatter_failure_logged_once();
    void roles_and_counts();
    void header_arrows_data();
    void header_arrows();
    void header_icons_data();
    void header_icons();
    void header_columns_rows_and_hidden();
    void selected_header_without_rows();
};

// The col value is a position in every_type_frame(), and the one alignment is expected for both
// rows, since it follows the column's type and not the cell's content.
void TestGridFeed::cells_by_type_data()
{
    QTest::addColumn<int>("col");
    QTest::addColumn<QString>("row0");
    QTest::addColumn<QString>("row1");
    QTest::addColumn<int>("alignment");
    // The expected float text comes from a default formatter rather than a literal, so the row
    // keeps holding if the number format changes.
    NumberFormatUtil fmt;
    QTest::newRow("int8") << 0 << "-8" << "0" << RIGHT;
    QTest::newRow("int16") << 1 << "-16" << "1" << RIGHT;
    QTest::newRow("int32") << 2 << "-32" << "2" << RIGHT;
    QTest::newRow("int64 missing still right") << 3 << "-64" << "" << RIGHT;
    QTest::newRow("uint8") << 4 << "8" << "255" << RIGHT;
    QTest::newRow("uint16") << 5 << "16" << "1" << RIGHT;
    QTest::newRow("uint32") << 6 << "32" << "1" << RIGHT;
    // The largest 64-bit unsigned value, 2^64 - 1. Read as a signed integer it would show as -1,
    // and a double would round it to 2^64, so the text is right only if the value stays unsigned
    // to the end.
    QTest::newRow("uint64 max exact") << 7 << "18446744073709551615" << "1" << RIGHT;
    // Unlike float64, a float32 column goes past the number formatter and is left-aligned. 1.25 is
    // exact in binary, so the plain text has no stray digits.
    QTest::newRow("float32 plain, left") << 8 << "1.25" << "" << LEFT;
    QTest::newRow("float64 formatted") << 9 << fmt.format_float(1234.56789) << "" << RIGHT;
    QTest::newRow("bool") << 10 << "True" << "False" << LEFT;
    QTest::newRow("datetime") << 11 << "2024-01-02 03:04:05" << "" << LEFT;
    // As pandas shows a zoned time stamp: the offset after the time.
    QTest::newRow("datetime with zone") << 12 << "2024-01-02 03:04:05+00:00" << "" << LEFT;
    QTest::newRow("timedelta") << 13 << "1 days 00:00:00" << "" << LEFT;
    QTest::newRow("text with markup as is") << 14 << "<b>x</b>" << "" << LEFT;
    QTest::newRow("category") << 15 << "red" << "" << LEFT;
}

void TestGridFeed::cells_by_type()
{
    QFETCH(int, col);
    QFETCH(QString, row0);
    QFETCH(QString, row1);
    QFETCH(int, alignment);
    // No worksheet is given, so the frame's own column order is the view order and col can be used
    // as the view column directly.
    VMRTM m(nullptr, every_type_frame());
    QCOMPARE(display(m, 0, col), row0);
    QCOMPARE(display(m, 1, col), row1);
    QCOMPARE(align(m, 0, col), alignment);
    QCOMPARE(align(m, 1, col), alignment);
}

void TestGridFeed::construction()
{
    // A model needs a worksheet or a frame; with neither, the constructor throws instead of making
    // an empty model.
    QVERIFY_THROWS_EXCEPTION(AssertionError, VMRTM());
    Worksheet ws = three_col_ws();
    DataFrame other = DataFrame::from_columns({"z"}, {Column::from_int64({9})});
    // Given both, the worksheet wins: the counts and names below are those of its three columns,
    // not of the one-column frame "z".
    ProbeModel m(&ws, other);
    QCOMPARE(m.columnCount(), 3);
    QCOMPARE(header(m, 0), QStringLiteral("a"));
    // The model shares the worksheet's column buffers.
    QVERIFY(m.df.column(0).shares_storage_with(ws.df.column(0)));
    // After delete_() the object can still be called but answers as an empty table: counts of 0,
    // -1 for a name it knew before, and invalid variants.
    m.delete_();
    QCOMPARE(m.rowCount(), 0);
    QCOMPARE(m.columnCount(), 0);
    QCOMPARE(m.get_column_index(QStringLiteral("a")), -1);
    QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
    // A view not told of the delete asks for a stale cell: nothing is read.
    QVERIFY(!m.data(m.createIndex(1, 1), Qt::DisplayRole).isValid());
}

void TestGridFeed::reordered_and_hidden_columns()
{
    Worksheet ws = three_col_ws();
    // Frame columns 0, 1, 2 shown at view columns 2, 0, 1.
    ws.col_view_stat_list[0].view_index = 2;
    // Entries are in frame order and view_index says where a column is shown. View column 0
    // therefore looks for the entry with view_index 0, finds entry 1 and shows frame column 1,
    // "b".
    ws.col_view_stat_list[1].view_index = 0;
    ws.col_view_stat_list[2].view_index = 1;
    VMRTM m(&ws);
    QCOMPARE(display(m, 0, 0), QStringLiteral("x"));
    QCOMPARE(display(m, 0, 1), NumberFormatUtil().format_float(0.5));
    QCOMPARE(display(m, 0, 2), QStringLiteral("1"));
    QCOMPARE(align(m, 0, 0), LEFT);
    QCOMPARE(align(m, 0, 2), RIGHT);
    QCOMPARE(header(m, 0), QStringLiteral("b"));
    QCOMPARE(m.get_column_index(QStringLiteral("b")), 1); // a frame position, not a view column

    // The list is changed after the model was built and no reset is called; the model has to pick
    // up the worksheet's current state on the next request.
    ws.col_view_stat_list[1].is_hidden = true; // shown in view column 0
    QCOMPARE(display(m, 0, 0), QString());
    QCOMPARE(align(m, 0, 0), LEFT);
    QCOMPARE(display(m, 0, 1), NumberFormatUtil().format_float(0.5));
    // A hidden column gives up its name and icon, yet the alignment role is still answered.
    QCOMPARE(header(m, 0), QString());
    QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
    QCOMPARE(m.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));

    // Two entries claiming one view column: the first wins; an unclaimed column maps to itself.
    ws.col_view_stat_list[1].is_hidden = false;
    // The view indexes are now 2, 0, 0. View column 0 is claimed by entries 1 and 2 and goes to
    // entry 1; view column 1 is claimed by none and falls back to frame column 1. Both show "x".
    ws.col_view_stat_list[2].view_index = 0;
    QCOMPARE(display(m, 0, 0), QStringLiteral("x"));
    QCOMPARE(display(m, 0, 1), QStringLiteral("x"));
}

// One formatter exception turns number formatting off for that model. Cells read later show the
// plain number, and the error is logged a single time however often the view repaints.
void TestGridFeed::formatter_failure_logged_once()
{
    DataFrame df = DataFrame::from_columns({"f"}, {Column::from_double({1.5, 2.25, 3.5})});
    LogCapture log;
    VMRTM m(nullptr, df);
    int calls = 0;
    // Stands in for the model's formatter and counts its calls, which shows whether the model
    // still tries it after the failure.
    m.format_float = [&](double v) -> QString {
        ++calls;
        if (v == 2.25)
            throw std::runtime_error("boom");
        return QStringLiteral("fmt");
    };
    QCOMPARE(display(m, 0, 0), QStringLiteral("fmt"));
    QCOMPARE(display(m, 1, 0), QStringLiteral("2.25"));
    QCOMPARE(display(m, 2, 0), QStringLiteral("3.5"));
    QCOMPARE(display(m, 1, 0), QStringLiteral("2.25"));
    // The calls were for 1.5, which succeeded, and 2.25, which threw. Neither 3.5 nor the second
    // reading of 2.25 reached the formatter.
    QCOMPARE(calls, 2);
    QVERIFY(!m.format_numbers);
    QCOMPARE(log.count(QStringLiteral("Could not format number 2.25  Will skip formatting all numbers"),
                       LogLevel::ERROR),
             1);
    QCOMPARE(log.records(LogLevel::ERROR).size(), 1);
    // Another model formats again.
    VMRTM m2(nullptr, df);
    // The switch belongs to the model and not to the process, so one bad value does not change
    // other grids.
    QCOMPARE(display(m2, 1, 0), NumberFormatUtil().format_float(2.25));
}

void TestGridFeed::roles_and_counts()
{
    VMRTM m(nullptr, every_type_frame());
    QCOMPARE(m.rowCount(), 2);
    QCOMPARE(m.columnCount(), 16);
    // Roles the model has no answer for must yield an invalid variant, which lets the view use its
    // defaults; -1 stands for a role outside Qt's own set.
    for (int role : {int(Qt::ToolTipRole), int(Qt::BackgroundRole), int(Qt::FontRole), int(Qt::EditRole),
                     int(Qt::DecorationRole), -1})
        QVERIFY(!m.data(m.index(0, 0), role).isValid());
    QCOMPARE(m.get_column_index(QStringLiteral("f64")), 9);
    QCOMPARE(m.get_column_index(QStringLiteral("nope")), -1);

    // No rows: counts and no alignment; the columns are still found by name.
    ProbeModel empty(nullptr, every_type_frame().head(0));
    QCOMPARE(empty.rowCount(), 0);
    QCOMPARE(empty.columnCount(), 16);
    // Row 0 does not exist here, so index() would give an invalid index. The probe makes a
    // valid-looking one to reach the model's own check for a frame without rows.
    QVERIFY(!empty.data(empty.createIndex(0, 0), Qt::TextAlignmentRole).isValid());
    QCOMPARE(empty.get_column_index(QStringLiteral("i8")), 0);
    QCOMPARE(empty.get_column_index(QStringLiteral("f64")), 9);
    QCOMPARE(empty.get_column_index(QStringLiteral("nope")), -1);
}

void TestGridFeed::header_arrows_data()
{
    QTest::addColumn<StepList>("steps");
    QTest::addColumn<QStringList>("headers"); // of columns a, b, c
    // u marks an ascending column ("↓": values grow down it), d a descending one ("↑"), as
    // often as the column's place in the sort.
    const QString u = QStringLiteral("\u2193"), d = QStringLiteral("\u2191");
    const Step group_by(StepType::GROUP_BY);
    QTest::newRow("no sort step") << StepList{} << QStringList{"a", "b", "c"};
    QTest::newRow("ascending") << StepList{sort_step({"a"}, QVariantList{true})} << QStringList{u + "a", "b", "c"};
    QTest::newRow("descending") << StepList{sort_step({"a"}, QVariantList{false})} << QStringList{d + "a", "b", "c"};
    // The arrow's direction comes from the flag and the number of arrows from the place in the
    // list: a is first and ascending, b second and descending, c third and ascending.
    QTest::newRow("true false true")
        << StepList{sort_step({"a", "b", "c"}, QVariantList{true, false, true})}
        << QStringList{u + "a", d + d + "b", u + u + u + "c"};
    // The place counts in the sort list and not in the frame: c is sorted first and gets one
    // arrow, a second and gets two.
    QTest::newRow("order of the sort list")
        << StepList{sort_step({"c", "a"}, QVariantList{false, true})} << QStringList{u + u + "a", "b", d + "c"};
    QTest::newRow("flag list missing") << StepList{sort_step({"b", "a"}, std::nullopt)}
                                       << QStringList{u + u + "a", u + "b", "c"};
    // One flag for two columns: the list is dropped as a whole, so b shows as ascending although
    // the flag at its position says false.
    QTest::newRow("flag list mismatched") << StepList{sort_step({"b", "a"}, QVariantList{false})}
                                          << QStringList{u + u + "a", u + "b", "c"};
    // Only the last sort counts and it is not merged with earlier ones, so b loses its arrow.
    QTest::newRow("the later sort is in force")
        << StepList{Step(StepType::RUN_FILTER), sort_step({"b"}, QVariantList{false}),
                    sort_step({"a"}, QVariantList{true})}
        << QStringList{u + "a", "b", "c"};
    QTest::newRow("steps that keep the order keep the arrows")
        << StepList{sort_step({"b"}, QVariantList{false}), Step(StepType::RUN_FILTER), Step(StepType::RUN_FORMULA),
                    Step(StepType::CHANGE_COLUMN_TYPE)}
        << QStringList{"a", d + "b", "c"};
    QTest::newRow("a group by ends the sort") << StepList{sort_step({"b"}, QVariantList{false}), group_by}
                                              << QStringList{"a", "b", "c"};
    // These steps build a new result whose row order no longer follows the sort. The row names are
    // temporaries, which is fine because newRow copies the tag.
    for (const StepType t : {StepType::TIME_SAMPLE, StepType::JOIN, StepType::RUN_SQL, StepType::RUN_CODE})
        QTest::newRow(qPrintable(QStringLiteral("%1 ends the sort").arg(velmoracore::step_type_name(t))))
            << StepList{sort_step({"a"}, QVariantList{true}), Step(t)} << QStringList{"a", "b", "c"};
    QTest::newRow("a sort after a group by") << StepList{sort_step({"b"}, QVariantList{true}), group_by,
                                                         sort_step({"c"}, QVariantList{false})}
                                             << QStringList{"a", "b", d + "c"};
    // The first mention decides both place and direction: b gets the one ascending arrow, and the
    // second entry with its false flag adds nothing.
    QTest::newRow("column named twice")
        << StepList{sort_step({"b", "b"}, QVariantList{true, false})} << QStringList{"a", u + "b", "c"};
}

void TestGridFeed::header_arrows()
{
    QFETCH(StepList, steps);
    QFETCH(QStringList, headers);
    Worksheet ws = three_col_ws();
    ws.step_list = steps;
    VMRTM m(&ws);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(header(m, i), headers[i]);

    // Labels and list entries are compared as text: the number 3 matches "3".
    Worksheet ws3;
    ws3.df = DataFrame::from_columns({"3"}, {Column::from_int64({1})});
    ws3.reset_col_view_stat_list();
    // The list entry is an int variant while the column label is a string, so comparing the
    // variants by type would find no match and leave the header bare.
    ws3.step_list = {sort_step({3}, QVariantList{false})};
    VMRTM m3(&ws3);
    QCOMPARE(header(m3, 0), QStringLiteral("\u2191") + "3");
}

// Type names are matched with their case, so "Int64" gets no icon, while the date type is
// recognised with its unit and zone attached.
void TestGridFeed::header_icons_data()
{
    QTest::addColumn<QString>("type_str");
    QTest::addColumn<QString>("icon"); // the catalogue name, empty for none
    QTest::newRow("int64") << "int64" << "int_icon";
    QTest::newRow("uint8") << "uint8" << "int_icon";
    QTest::newRow("float32") << "float32" << "float_icon";
    QTest::newRow("bool") << "bool" << "bool_icon";
    QTest::newRow("boolean") << "boolean" << "bool_icon";
    QTest::newRow("datetime") << "datetime64[ns, UTC]" << "date_icon";
    QTest::newRow("object") << "object" << "txt_icon";
    QTest::newRow("category") << "category" << "";
    QTest::newRow("timedelta") << "timedelta64[ns]" << "";
    QTest::newRow("capitalised") << "Int64" << "";
}

void TestGridFeed::header_icons()
{
    QFETCH(QString, type_str);
    QFETCH(QString, icon);
    const QIcon got = VMRTM::type_icon(type_str);
    if (icon.isEmpty()) {
        QVERIFY(got.isNull());
    } else {
        // The pointer is checked first, so a name not in the catalogue fails the test instead of
        // crashing it. Icons are compared by cacheKey because QIcon has no equality operator and
        // copies of one icon share the key.
        const QIcon *want = icons_glbl().eager_icon_by_name(icon);
        QVERIFY(want);
        QCOMPARE(got.cacheKey(), want->cacheKey());
    }
}

void TestGridFeed::header_columns_rows_and_hidden()
{
    DataFrame df = every_type_frame();
    VMRTM m(nullptr, df);
    QCOMPARE(header(m, 9), QStringLiteral("f64"));
    QCOMPARE(m.headerData(9, Qt::Horizontal, Qt::DecorationRole).value<QIcon>().cacheKey(),
             icons_glbl().float_icon.cacheKey());
    QVERIFY(!m.headerData(15, Qt::Horizontal, Qt::DecorationRole).isValid()); // category
    QCOMPARE(header(m, 16), QString());                                       // past the columns
    // Without an index the row label is the zero-based row number; row 2 is one past the end and
    // reads empty.
    QCOMPARE(header(m, 1, Qt::Vertical), QStringLiteral("1"));
    QCOMPARE(header(m, 2, Qt::Vertical), QString());
    QVERIFY(!m.headerData(0, Qt::Vertical, Qt::DecorationRole).isValid());
    QVERIFY(!m.headerData(0, Qt::Vertical, Qt::TextAlignmentRole).isValid());
    QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());

    // The third argument switches the type icons off for the whole model, whatever the column
    // type.
    VMRTM no_icons(nullptr, df, false);
    for (int c = 0; c < 16; ++c)
        QVERIFY(!no_icons.headerData(c, Qt::Horizontal, Qt::DecorationRole).isValid());

    // Row labels of a frame with an index.
    DataFrame labelled = df;
    labelled.set_index(Column::from_qstrings({QStringLiteral("r1"), QStringLiteral("r2")}));
    VMRTM ml(nullptr, labelled);
    QCOMPARE(header(ml, 1, Qt::Vertical), QStringLiteral("r2"));

    // Columns without rows keep their names and icons; rows without columns read empty.
    VMRTM no_rows(nullptr, df.head(0));
    // Names and types belong to the columns, so a filter that leaves no rows still gives a full
    // header, while the vertical header has nothing to label.
    QCOMPARE(header(no_rows, 0), QStringLiteral("i8"));
    QCOMPARE(no_rows.headerData(0, Qt::Horizontal, Qt::DecorationRole).value<QIcon>().cacheKey(),
             icons_glbl().int_icon.cacheKey());
    QCOMPARE(no_rows.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
    QVERIFY(!no_rows.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    VMRTM nothing(nullptr, DataFrame());
    QVERIFY(!nothing.headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
}

// Without rows a selected column's header is drawn bold in the header's font; with rows the
// band shows the selection and headers keep their font.
void TestGridFeed::selected_header_without_rows()
{
    QFont font(QStringLiteral("Sans"), 13);
    for (const bool rows : {false, true}) {
        Worksheet ws = three_col_ws();
        if (!rows) {
            // The rows are cut and the view list rebuilt before the entries are changed, so the
            // flags set below land on the list the model reads.
            ws.df = ws.df.head(0);
            ws.reset_col_view_stat_list();
        }
        // Frame columns 0 and 1 swap places. The selected column 0 is thus found at section 1, and
        // a model that took the section for a frame position would make section 0 bold.
        ws.col_view_stat_list[0].view_index = 1;
        ws.col_view_stat_list[1].view_index = 0;
        ws.col_view_stat_list[0].is_selected = true;
        ws.col_view_stat_list[2].is_selected = true;
        // Selected and hidden at once: hidden takes precedence, and section 2 gets no font.
        ws.col_view_stat_list[2].is_hidden = true;
        VMRTM m(&ws);
        // The bold font is derived from header_font, so until that is set there is nothing to
        // derive it from, selected or not.
        QVERIFY(!m.headerData(1, Qt::Horizontal, Qt::FontRole).isValid()); // no header font given
        m.header_font = font;
        const QVariant selected = m.headerData(1, Qt::Horizontal, Qt::FontRole);
        QCOMPARE(selected.isValid(), !rows);
        if (!rows) {
            const QFont f = selected.value<QFont>();
            QVERIFY(f.bold());
            QCOMPARE(f.family(), font.family());
            QCOMPARE(f.pointSize(), 13);
        }
        QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::FontRole).isValid()); // not selected
        QVERIFY(!m.headerData(2, Qt::Horizontal, Qt::FontRole).isValid()); // hidden
        QVERIFY(!m.headerData(0, Qt::Vertical, Qt::FontRole).isValid());
    }
}

// Supplies a main() with a QApplication, which icons and fonts need. The moc file is included
// below because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestGridFeed)
#include "tst_grid_feed.moc"
