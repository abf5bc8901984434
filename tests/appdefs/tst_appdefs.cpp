/*
 * Pins down the exact text and scores that the shared string, number and option helpers produce,
 * mostly as literal input and output pairs. Tab name cleaning is data driven: one slot fills the
 * table and its partner of the same name runs once per row. The other slots call static helpers,
 * or formatter objects built on the spot, so no state passes between tests and their order is
 * free.
 */
#include "appdefs/app_def.h"
#include "appdefs/number_format_util.h"
#include "appdefs/text_util.h"
#include "appdefs/vmr_generic_util.h"
#include "core/base/version_number.h"

#include <QTest>

using namespace velmora;

class TstAppDefs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clean_tab_name_data()
    {
        // The cut falls at 60 UTF-16 units, and a user-visible character straddling it is dropped
        // whole, so several expected results are shorter than 60.
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("plain") << "Sales" << "Sales";
        QTest::newRow("blanks") << "  Sales \t 2024\n" << "Sales 2024";
        QTest::newRow("long") << QString(70, QLatin1Char('x')) << QString(60, QLatin1Char('x'));
        // The blank is the 60th unit; a plain cut would leave it trailing, so 59 remain.
        QTest::newRow("long with blank at cut") << QString(59, QLatin1Char('a')) + QStringLiteral(" bbbb") << QString(59, QLatin1Char('a'));
        QTest::newRow("keycap at cut") << QString(59, QLatin1Char('a')) + QStringLiteral("1\u20E3zz") << QString(59, QLatin1Char('a'));
        // A flag is two code points of two units each, here units 59 to 62. Cutting at 60 would
        // keep half the flag, so only the 58 letters stay.
        QTest::newRow("flag at cut") << QString(58, QLatin1Char('a')) + QStringLiteral("\U0001F1EB\U0001F1F7z") << QString(58, QLatin1Char('a'));
        // The accent is a separate unit at position 61. Its base letter at 60 would fit alone, but
        // goes with it, leaving 58 letters plus "b".
        QTest::newRow("combining mark at cut") << QString(58, QLatin1Char('a')) + QStringLiteral("be\u0301z") << QString(58, QLatin1Char('a')) + "b";
        QTest::newRow("surrogate at cut") << QString(59, QLatin1Char('a')) + QStringLiteral("\U0001F600zz") << QString(59, QLatin1Char('a'));
    }
    void clean_tab_name()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(TextUtil::clean_tab_name(in), out);
        // Cleaning must be idempotent: a name already cleaned passes through unchanged.
        QCOMPARE(TextUtil::clean_tab_name(TextUtil::clean_tab_name(in)), out);
    }

    void sizes_and_rows()
    {
        QCOMPARE(TextUtil::bytes_to_text(0), QStringLiteral("0 bytes"));
        QCOMPARE(TextUtil::bytes_to_text(1), QStringLiteral("1 byte"));
        QCOMPARE(TextUtil::bytes_to_text(1536), QStringLiteral("1.5 KB"));
        QCOMPARE(TextUtil::bytes_to_text(5 * 1024 * 1024), QStringLiteral("5 MB"));
        QCOMPARE(TextUtil::rows_to_text(1), QStringLiteral("1 row"));
        QCOMPARE(TextUtil::rows_to_text(1234567), QStringLiteral("1,234,567 rows"));
    }

    void number_formats()
    {
        // The first constructor argument selects the short form, the second the thousands
        // separators; both are off by default.
        NumberFormatUtil plain;
        NumberFormatUtil sep(false, true);
        NumberFormatUtil small(true);
        QCOMPARE(plain.format_int(1234567), QStringLiteral("1234567"));
        QCOMPARE(sep.format_int(-1234567), QStringLiteral("-1,234,567"));
        QCOMPARE(sep.format_float(1234.5), QStringLiteral("1,234.5"));
        QCOMPARE(plain.format_float(2.0), QStringLiteral("2.0"));
        // Negative zero keeps its sign, which a test such as value < 0 would lose.
        QCOMPARE(plain.format_float(-0.0), QStringLiteral("-0.0"));
        QCOMPARE(plain.format_float(0.0), QStringLiteral("0.0"));
        QCOMPARE(small.format_float(-0.0), QStringLiteral("-0"));
        QCOMPARE(plain.format_float(0.123456), QStringLiteral("0.1235"));
        // Four fixed decimals would show this as 0.0000, so tiny values switch to scientific
        // notation.
        QCOMPARE(plain.format_float(1e-7), QStringLiteral("1.0000e-07"));
        QCOMPARE(plain.format_float(std::nan("")), QStringLiteral("NaN"));
        QCOMPARE(small.format_int(2500000), QStringLiteral("2.5M"));
        QCOMPARE(small.format_float(3.14159), QStringLiteral("3.14"));
        QCOMPARE(plain.format_number(QVariant(qint64(7))), QStringLiteral("7"));
    }

    void fuzzy_search()
    {
        QCOMPARE(TextUtil::fuzzy_search(QStringLiteral("Price"), QStringLiteral("price")), 100);
        QVERIFY(TextUtil::fuzzy_search(QStringLiteral("pri"), QStringLiteral("price")) >= 90);
        QVERIFY(TextUtil::fuzzy_search(QStringLiteral("ice"), QStringLiteral("price")) >= 80);
        // Letters in order but with gaps still have to outrank a word sharing none, so only the
        // ordering is asserted, not a score.
        QVERIFY(TextUtil::fuzzy_search(QStringLiteral("prc"), QStringLiteral("price")) > TextUtil::fuzzy_search(QStringLiteral("xyz"), QStringLiteral("price")));
        QVERIFY(TextUtil::fuzzy_search_multi_word(QStringLiteral("sale price"), QStringLiteral("price_of_sale")) >= 90);
    }

    void aggregations_and_frequencies()
    {
        const QStringList opts = VMRGenericUtil::get_aggregation_gui_options();
        QVERIFY(opts.contains(QStringLiteral("Mean")));
        // Ties the two lists together: an option offered without a code text would return the same
        // empty string as an unknown name below.
        for (const QString &o : opts)
            QVERIFY(!VMRGenericUtil::aggregation_gui_to_code_text(o).isEmpty());
        QCOMPARE(VMRGenericUtil::aggregation_gui_to_code_text(QStringLiteral("Standard Deviation")), QStringLiteral("std"));
        QVERIFY(VMRGenericUtil::aggregation_gui_to_code_text(QStringLiteral("nope")).isEmpty());
        QVERIFY(!VMRGenericUtil::get_time_series_frequency_options().isEmpty());
        QVERIFY(AppDef::SYSTEM_SNIPPET_PATH() != AppDef::USER_SNIPPET_PATH());
        // The version every image check compares with must parse strictly.
        QVERIFY_THROWS_NO_EXCEPTION(velmoracore::VersionNumber::parse(AppDef::APP_VERSION()));
    }
};

QTEST_GUILESS_MAIN(TstAppDefs)
#include "tst_appdefs.moc"
