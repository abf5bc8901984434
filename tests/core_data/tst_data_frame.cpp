// Data frame: shared storage and copy-on-write, missing values, row selection with labels,
// type names, conversions and the text forms of values.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/large_buffers.h"
#include "core/data/value_format.h"
#include "support/test_waits.h"

#include <QtTest>

#include <cmath>

using namespace velmoracore;

// Checks the data frame layer by building small columns and frames in memory and comparing sizes,
// storage identity and cell text. Frames share column storage until one is changed, and the
// labels, missing marks and types of rows must survive selection, building, joining and casting.
// Text checks run in both directions, from names or date text to values and back. The last test
// works on the process-wide pool of released large buffers, so its steps depend on their order.
class TestDataFrame : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void copies_share_until_changed();
    void missing_values();
    void take_keeps_row_labels();
    void builder_and_concat();
    // Qt Test runs a slot named like a test plus _data first, then calls that test once for each
    // row it added.
    void cast_data();
    void cast();
    void dtype_names();
    void value_text_data();
    void value_text();
    void datetime_text_and_parse();
    void datetimes_at_the_range_ends_data();
    void datetimes_at_the_range_ends();
    void length_mismatch_refused();
    void large_buffers_reused_then_returned();
};

void TestDataFrame::copies_share_until_changed() {
    DataFrame a = DataFrame::from_columns({"x", "s"}, {Column::from_int64({1, 2, 3}), Column::from_strings({"a", "b", "c"})});
    DataFrame b = a;
    QVERIFY(b.column(0).shares_storage_with(a.column(0)));
    // Asking for a mutable column is what splits the storage: column 0 of b gets its own copy
    // before the write, while column 1, not yet asked for, stays shared. Row 1 then reads 2 in a
    // and 20 in b.
    b.mutable_column(0).mutable_values<std::int64_t>()[1] = 20;
    QVERIFY(!b.column(0).shares_storage_with(a.column(0)));
    QVERIFY(b.column(1).shares_storage_with(a.column(1)));
    QCOMPARE(a.cell_text(1, 0), QStringLiteral("2"));
    QCOMPARE(b.cell_text(1, 0), QStringLiteral("20"));
    b.mutable_column(1).set_na(0);
    QVERIFY(!a.column(1).is_na(0));
    QVERIFY(b.column(1).is_na(0));
}

void TestDataFrame::missing_values() {
    // Each kind of column marks a missing value its own way: a float by NaN, a text by a 0 in the
    // validity list, a date-time by NAT. The date-time 0 is the epoch, a real value.
    const Column f = Column::from_double({1.0, std::nan(""), 3.0});
    const Column t = Column::from_strings({"", "x"}, {1, 0});
    const Column d = Column::from_datetime({0, NAT});
    QVERIFY(!f.is_na(0) && f.is_na(1));
    QCOMPARE(f.null_count(), 1);
    QVERIFY(!t.is_na(0)); // an empty text is a value
    QVERIFY(t.is_na(1));
    QVERIFY(d.is_na(1));
    // The second argument of cell_text is the text shown for a missing cell.
    QCOMPARE(d.cell_text(1, QStringLiteral("-")), QStringLiteral("-"));
    QCOMPARE(f.scalar(1).to_string(), QStringLiteral("nan"));
    QVERIFY(DataFrame().empty());
    // A frame with a column but no rows counts as empty too.
    QVERIFY(DataFrame::from_columns({"a"}, {Column::from_int64({})}).empty());

    // Long columns are counted in pieces: every kind of missing value, one at each end too.
    const std::int64_t n = 300007;
    std::vector<double> fv(static_cast<std::size_t>(n), 1.0);
    std::vector<std::int64_t> dv(static_cast<std::size_t>(n), 5), iv(static_cast<std::size_t>(n), 5);
    std::vector<std::uint8_t> valid(static_cast<std::size_t>(n), 1);
    Buffer<std::int32_t> codes(static_cast<std::size_t>(n));
    std::int64_t want = 0;
    for (std::int64_t r = 0; r < n; ++r) {
        // Neither end falls on the pattern, as 0 % 7 and 300006 % 7 are both 0, so the ends are
        // named separately. The pattern gives 42858 rows (3, 10, up to 300002), and with both ends
        // want becomes 42860.
        const bool na = r == 0 || r == n - 1 || r % 7 == 3;
        want += na;
        if (na) {
            fv[std::size_t(r)] = std::nan("");
            dv[std::size_t(r)] = NAT;
            valid[std::size_t(r)] = 0;
        }
        // A category row holds an index into the dictionary: -1 means missing and 0 points to "a".
        codes[std::size_t(r)] = na ? -1 : 0;
    }
    QCOMPARE(Column::from_double(fv).null_count(), want);
    QCOMPARE(Column::from_datetime(dv).null_count(), want);
    QCOMPARE(Column::from_int64(iv, valid).null_count(), want);
    // The same numbers without a validity list have no missing rows, so the count above came from
    // the list and not from the values.
    QCOMPARE(Column::from_int64(iv).null_count(), 0);
    QCOMPARE(Column::from_category(std::move(codes), Column::from_strings({"a"})).null_count(), want);
}

void TestDataFrame::take_keeps_row_labels() {
    const DataFrame df = DataFrame::from_columns({"v", "s"}, {Column::from_int64({10, 11, 12, 13}), Column::from_strings({"a", "b", "c", "d"})});
    // Rows come out in the order asked for: new row 0 is old row 3 ("d") and new row 1 is old row
    // 1. The labels stay 3 and 1, and a further tail(1) still shows label 1, not a new 0.
    const std::vector<std::int64_t> rows{3, 1};
    const DataFrame t = df.take(rows);
    QCOMPARE(t.num_rows(), 2);
    QCOMPARE(t.cell_text(0, 1), QStringLiteral("d"));
    QCOMPARE(t.row_label(0).as_int(), 3);
    const DataFrame tt = t.tail(1);
    QCOMPARE(tt.row_label(0).as_int(), 1);
    QVERIFY(df.head(4).equals(df));
    QVERIFY(df.slice(0, 2).equals(df.head(2)));
    // A row index of -1 takes no source row and yields a missing one.
    const std::vector<std::int64_t> with_gap{0, -1};
    QVERIFY(df.take(with_gap).column(0).is_na(1));
    QCOMPARE(df.select({"s"}).num_cols(), 1);
    QVERIFY_THROWS_EXCEPTION(KeyError, df.select({"zz"}));
}

void TestDataFrame::builder_and_concat() {
    ColumnBuilder b(DType::INT64);
    b.append_int(1);
    b.append_null();
    // A text scalar is converted to the builder's type, so "3" is stored as the integer 3.
    b.append(Scalar::of_text("3"));
    const Column c = b.finish();
    QCOMPARE(c.size(), 3);
    QVERIFY(c.is_na(1));
    QCOMPARE(c.value<std::int64_t>(2), 3);
    ColumnBuilder cat(DType::CATEGORY);
    // The repeated "x" reuses its dictionary entry, so four rows, one of them null, leave a
    // dictionary of two.
    for (const char *s : {"x", "y", "x"})
        cat.append_text(s);
    cat.append_null();
    const Column k = cat.finish();
    QCOMPARE(k.dictionary().size(), 2);
    QCOMPARE(k.cell_text(2), QStringLiteral("x"));
    QVERIFY(k.is_na(3));
    // Joining int64 with float64 widens the result to float64.
    const Column j = Column::concat({Column::from_int64({1}), Column::from_double({2.5})});
    QCOMPARE(j.dtype_name(), QStringLiteral("float64"));
    // The second part's rows follow the first part's two, so its missing row 0 lands at 2 and
    // "def" at 3. The first part has no validity list, yet its rows must count as present in the
    // joined one.
    const Column s = Column::concat({Column::from_strings({"ab", "c"}), Column::from_strings({"", "def"}, {0, 1})});
    QCOMPARE(s.cell_text(3), QStringLiteral("def"));
    QVERIFY(s.is_na(2));
}

void TestDataFrame::cast_data() {
    QTest::addColumn<QString>("from_text");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("expected"); // empty: ValueError
    QTest::newRow("text to int") << "42" << "int64" << "42";
    QTest::newRow("text to float") << "2.5" << "float64" << "2.5";
    // The trailing Z is accepted although the target type has no zone, and the result shows no
    // offset.
    QTest::newRow("text to date-time") << "2024-02-29T10:11:12Z" << "datetime64[ns]" << "2024-02-29 10:11:12";
    QTest::newRow("not a number") << "abc" << "int64" << "";
    // 2023 is not a leap year, so this well-formed text names no day; the row for 2024 shows that
    // February 29 itself is accepted.
    QTest::newRow("not a date") << "2023-02-29" << "datetime64[ns]" << "";
}

void TestDataFrame::cast() {
    QFETCH(QString, from_text);
    QFETCH(QString, to);
    QFETCH(QString, expected);
    const Column c = Column::from_qstrings({from_text});
    // The optional is dereferenced unchecked, so each row's type name must be one that
    // dtype_from_name knows.
    const DType t = *dtype_from_name(to);
    if (expected.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(ValueError, c.cast(t));
        return;
    }
    const Column r = c.cast(t);
    QCOMPARE(r.dtype_name(), to);
    QCOMPARE(r.cell_text(0), expected);
}

void TestDataFrame::dtype_names() {
    QString tz;
    // The zone is not part of the DType; it comes back through the second argument.
    QCOMPARE(dtype_from_name("datetime64[ns, UTC]", &tz), std::optional<DType>(DType::DATETIME));
    QCOMPARE(tz, QStringLiteral("UTC"));
    QCOMPARE(Column::from_datetime({0}, "UTC").dtype_name(), QStringLiteral("datetime64[ns, UTC]"));
    // Each name must survive the trip to a DType and back unchanged.
    for (const char *n : {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32",
                          "float64", "bool", "object", "timedelta64[ns]", "category", "datetime64[ns]"})
        QCOMPARE(dtype_name(*dtype_from_name(n)), QString::fromLatin1(n));
    QVERIFY(!dtype_from_name("decimal"));
}

void TestDataFrame::value_text_data() {
    QTest::addColumn<double>("v");
    QTest::addColumn<QString>("text"); // as Python's repr writes it
    QTest::newRow("whole") << 2.0 << "2.0";
    QTest::newRow("tenth") << 0.1 << "0.1";
    // The form changes to an exponent from 1e16 upward and below 1e-4, which is why rows stand on
    // both sides of each limit. The exponent has a sign and at least two digits, as in 1e-05.
    QTest::newRow("1e16") << 1e16 << "1e+16";
    QTest::newRow("below 1e16") << 1234567890123456.0 << "1234567890123456.0";
    QTest::newRow("1e-4") << 0.0001 << "0.0001";
    QTest::newRow("1e-5") << 0.00001 << "1e-05";
    QTest::newRow("negative") << -1.5e-7 << "-1.5e-07";
    QTest::newRow("large") << 1.7976931348623157e308 << "1.7976931348623157e+308";
    QTest::newRow("inf") << qInf() << "inf";
}

void TestDataFrame::value_text() {
    QFETCH(double, v);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(format_double_py(v)), text);
}

void TestDataFrame::datetime_text_and_parse() {
    std::int64_t ns = 0;
    QVERIFY(parse_datetime_ns("1969-12-31 23:59:59.5", &ns));
    // Half a second before the epoch is -500000000 ns. Writing it back must borrow from the
    // second, giving 59.5 of the previous minute, and a fraction is written with six digits here.
    QCOMPARE(ns, std::int64_t(-500000000));
    QCOMPARE(QString::fromStdString(format_datetime_ns(ns)), QStringLiteral("1969-12-31 23:59:59.500000"));
    // The offset is subtracted, so 01:00 at +01:00 is stored as midnight UTC.
    QVERIFY(parse_datetime_ns("2024-01-01T01:00:00+01:00", &ns));
    QCOMPARE(QString::fromStdString(format_datetime_ns(ns)), QStringLiteral("2024-01-01 00:00:00"));
    // 93784 seconds are 86400 for the day, 7200 for two hours, 180 for three minutes and 4 left
    // over.
    QCOMPARE(QString::fromStdString(format_timedelta_ns(93784000000000)), QStringLiteral("1 days 02:03:04"));
    QVERIFY(!parse_datetime_ns("2024-13-01", &ns));
}

void TestDataFrame::datetimes_at_the_range_ends_data() {
    QTest::addColumn<qint64>("ns");
    QTest::addColumn<QString>("tz");
    QTest::addColumn<QString>("text");
    // NAT is the lowest int64 and stands for a missing time, so the earliest usable instants lie
    // just above it.
    const qint64 lo = NAT + 5, hi = std::numeric_limits<std::int64_t>::max();
    // Where the wall time would leave the range, the instant is shown in UTC.
    QTest::newRow("earliest, west of UTC") << lo << "America/New_York" << "1677-09-21 00:12:43.145224197+00:00";
    QTest::newRow("latest, east of UTC") << hi << "Asia/Tokyo" << "2262-04-11 23:47:16.854775807+00:00";
    // Offsets are whole minutes, the wall time from the same offset, as pandas shows them.
    QTest::newRow("earliest, east of UTC") << lo << "Asia/Tokyo" << "1677-09-21 09:31:43.145224197+09:19";
    // Ten hours back is 13:47:16 UTC, and adding nine hours still stays an hour inside the range,
    // so the local time is shown.
    QTest::newRow("ten hours before the end") << hi - 36000'000000000LL << "Asia/Tokyo"
                                            << "2262-04-11 22:47:16.854775807+09:00";
}

void TestDataFrame::datetimes_at_the_range_ends() {
    QFETCH(qint64, ns);
    QFETCH(QString, tz);
    QFETCH(QString, text);
    const Column c = Column::from_datetime({ns}, tz);
    QCOMPARE(c.cell_text(0, QStringLiteral("NaT")), text);
    // The local form rounds toward the past, as it does for every time before 1970.
    const QDateTime local = Scalar::of_datetime(ns).to_variant().toDateTime();
    // For the earliest row, -9223372036854.775803 ms must become -9223372036855; plain integer
    // division would cut it to -9223372036854.
    QCOMPARE(local.toMSecsSinceEpoch(), floor_div(ns, 1000000));
}

void TestDataFrame::length_mismatch_refused() {
    DataFrame df = DataFrame::from_columns({"a"}, {Column::from_int64({1, 2})});
    QVERIFY_THROWS_EXCEPTION(ValueError, df.set_column("b", Column::from_int64({1})));
    // Lengths must agree when a frame is built as well, and a column of no rows does not pass as a
    // filler.
    QVERIFY_THROWS_EXCEPTION(ValueError, DataFrame::from_columns({"a", "b"}, {Column::from_int64({1}), Column::from_int64({})}));
    df.set_column("a", Column::from_int64({5, 6, 7})); // the only column may change length
    QCOMPARE(df.num_rows(), 3);
}

void TestDataFrame::large_buffers_reused_then_returned() {
    // Blocks kept from earlier tests would disturb the byte counts and the address comparison
    // below, so the pool is emptied first.
    large_buffers_release_kept();
    const std::size_t n = 3 * 1000 * 1000; // 24 MB of int64
    const std::int64_t *first = nullptr;
    {
        Buffer<std::int64_t> a(n);
        a[0] = 7;
        a[n - 1] = 9;
        // The address outlives its buffer but is only compared, never read through.
        first = a.data();
    }
    QVERIFY(large_buffers_kept_bytes() >= n * sizeof(std::int64_t));
    {
        // A column of the same length takes the released block; a small one never does.
        Buffer<std::int64_t> small(100);
        // Ten elements fewer still falls in the same size class, so the same address comes back
        // and the pool's count drops to 0.
        Buffer<std::int64_t> b(n - 10);
        QCOMPARE(b.data(), first);
        QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
        b[n - 11] = 1;
    }
    {
        // Another size class is not served by it.
        Buffer<std::int64_t> c(n / 2);
        QVERIFY(c.data() != first);
        c[0] = 1;
    }
    QVERIFY(large_buffers_kept_bytes() > 0);
    // Unused blocks go back to the system after a few seconds without any further call.
    QTRY_COMPARE_WITH_TIMEOUT(large_buffers_kept_bytes(), std::size_t(0), velmora_test::wait_ms());
    {
        Buffer<double> d(n);
        d[0] = 1.5;
    }
    // An explicit release empties the pool at once, without the delay awaited above.
    large_buffers_release_kept();
    QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
}

// The tests need no window system, so a QCoreApplication is enough; it also supplies the event
// loop for the timed wait.
QTEST_GUILESS_MAIN(TestDataFrame)
#include "tst_data_frame.moc"
