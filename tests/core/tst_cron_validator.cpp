// The schedule interval checker: the presets and the five-field cron grammar it accepts,
// and the extensions and mistakes it refuses.
#include "core/base/cron_validator.h"

#include <QtTest>

using velmoracore::CronValidator;

// A single test driven by a table: Qt Test calls answers() once for each row that answers_data()
// adds, so a new accepted or refused text needs only a new row.
class TestCronValidator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("reason"); // a part of the refusal's reason
        // Each preset serves as both the row's name and its text. The match is exact: "@Daily" and
        // " @daily" are refused further down.
        for (const char *p : {"@once", "@hourly", "@daily", "@weekly", "@monthly", "@yearly"})
            QTest::newRow(p) << p << true << "";
        QTest::newRow("every 5 minutes") << "*/5 * * * *" << true << "";
        QTest::newRow("weekdays at 9") << "0 9 * * MON-FRI" << true << "";
        QTest::newRow("list") << "0 0 1,15 * *" << true << "";
        QTest::newRow("stepped range, lower-case names") << "5-10/2 * * jan sun" << true << "";
        // Sunday has two numbers, 0 and 7. The row with 8 below marks the first value past the
        // end.
        QTest::newRow("day of week 7") << "0 0 * * 7" << true << "";
        QTest::newRow("tabs and runs of blanks") << "0\t0  *\t \t* *" << true << "";
        // The first four fields stand at their highest value and the day of week at its lowest, so
        // a bound that is one too tight fails here.
        QTest::newRow("bounds") << "59 23 31 12 0" << true << "";
        // One field may mix a range, a stepped star and a plain number. DEC-dec shows that names
        // ignore case and that a range with equal ends does not count as running backwards.
        QTest::newRow("mixed list") << "0-5,*/15,30 * * DEC-dec,1 *" << true << "";

        QTest::newRow("question mark") << "0 0 ? * *" << false << "day of month: '?'";
        QTest::newRow("L") << "0 0 L * *" << false << "day of month: 'L'";
        QTest::newRow("W") << "0 0 15W * *" << false << "'15W'";
        QTest::newRow("hash") << "0 0 * * 1#2" << false << "day of week: '1#2'";
        QTest::newRow("H") << "H * * * *" << false << "minute: 'H'";
        QTest::newRow("six fields") << "0 0 0 * * *" << false << "6 fields";
        QTest::newRow("seven fields") << "0 0 0 * * * 2024" << false << "7 fields";
        QTest::newRow("four fields") << "0 0 * *" << false << "4 fields";
        QTest::newRow("minute 60") << "60 * * * *" << false << "minute: 60 is outside 0-59";
        QTest::newRow("hour 24") << "0 24 * * *" << false << "hour: 24 is outside 0-23";
        QTest::newRow("day 0") << "0 0 0 * *" << false << "day of month: 0 is outside 1-31";
        QTest::newRow("month 13") << "0 0 1 13 *" << false << "month: 13";
        QTest::newRow("day of week 8") << "0 0 * * 8" << false << "day of week: 8";
        QTest::newRow("reversed range") << "10-5 * * * *" << false << "runs backwards";
        QTest::newRow("reversed names") << "0 0 * * FRI-MON" << false << "runs backwards";
        QTest::newRow("step 0") << "*/0 * * * *" << false << "step '0'";
        QTest::newRow("step of a value") << "5/2 * * * *" << false << "a step follows only";
        QTest::newRow("empty item") << "1,,2 * * * *" << false << "empty item";
        // Only the field's name is expected in the reason, so the wording for a stray minus sign
        // may change without breaking this row.
        QTest::newRow("negative") << "-1 * * * *" << false << "minute";
        QTest::newRow("reboot") << "@reboot" << false << "not a preset";
        QTest::newRow("preset after a blank") << " @daily" << false << "blanks";
        QTest::newRow("preset in other case") << "@Daily" << false << "not a preset";
        QTest::newRow("trailing blank") << "* * * * * " << false << "blanks";
        QTest::newRow("empty") << "" << false << "blanks";
        // Taken as a blank, the line break would give five valid fields, so it has to be refused
        // as a character. The empty reason matches any message; answers() still demands that one
        // was written.
        QTest::newRow("line break") << "* * * *\n*" << false << "";
        // The digits amount to 1, which lies within 0-59, so the refusal comes from the length of
        // the number and not from its value.
        QTest::newRow("long number") << "0000000000001 * * * *" << false << "minute";
        QTest::newRow("month name in day field") << "0 0 JAN * *" << false << "day of month: 'JAN'";
    }

    void answers()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, reason);
        // A marker no refusal would produce: it shows that an accepted text leaves the caller's
        // string alone and that a refused one overwrites it.
        QString why = QStringLiteral("untouched");
        QCOMPARE(CronValidator::is_valid(text, &why), valid);
        if (valid)
            QCOMPARE(why, QStringLiteral("untouched"));
        else
            QVERIFY2(why != QStringLiteral("untouched") && why.contains(reason), qPrintable(why));
        // The reason is optional, and leaving it out must not change the verdict.
        QCOMPARE(CronValidator::is_valid(text), valid);
    }
};

QTEST_GUILESS_MAIN(TestCronValidator)
#include "tst_cron_validator.moc"
