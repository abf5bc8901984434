// The test run of a user-defined function in the embedded interpreter: the value's text, the
// test call's own errors, the source's errors with their line, a fresh namespace per run, the
// run's time limit and its warnings option.
#include "core/data/code/python_runtime.h"
#include "core/data/data_prep_c.h"

#include <QtTest>

using velmoracore::CodeError;
using velmoracore::CodeRunOptions;
using velmoracore::DataFrame;
using velmoracore::DataPrepC;
using velmoracore::PythonRuntime;

namespace {

// Shared by most rows of outcomes(). Its length matters: the row on the run's own names expects
// len(udf_code) to be 56, the count of these characters with the four line breaks, so an edit here
// changes that figure too.
const QString SINE = QStringLiteral("import math\n\ndef udf_my_sine(x):\n    return math.sin(x)\n");

} // namespace

// The slots drive the one shared PythonRuntime and pin down two ways for a run to fail. An error
// raised by the test call comes back as a result with test_failed set and the traceback in text.
// An error in the source itself, or a run that is halted, throws CodeError instead, and its
// stopped flag tells a halted run from a faulty source. As the interpreter is shared between
// slots, several of them run a second piece of code to show that nothing of the first run was left
// behind.
class TestUdfTestRun : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void outcomes_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("text"); // the whole text, or a part of a failure's traceback
        // The text is compared whole, so each digit of Python's shortest exact form of the sine of
        // 123 radians has to be there.
        QTest::newRow("value") << SINE << "udf_my_sine(123)" << false << "-0.45990349068959124";
        QTest::newRow("nothing returned") << "def udf_f():\n    pass\n" << "udf_f()" << false << "None";
        // Python's repr would put double quotes around this value because of the apostrophe. The
        // bare text shows that str is used.
        QTest::newRow("text as str") << "def udf_t():\n    return 'O\\'Brien'\n" << "udf_t()" << false << "O'Brien";
        // The call reads the names the run defines beside the function: the source's length, the
        // first three characters of this very call, "(le", and the third argument that outcomes()
        // passes.
        QTest::newRow("the run's own names") << SINE << "(len(udf_code), test_code[:3], udf_err)" << false
                                             << "(56, '(le', 'checked')";
        QTest::newRow("error inside the function") << SINE << "udf_my_sine('a')" << true << "TypeError";
        QTest::newRow("call that does not parse") << SINE << "udf_my_sine(" << true << "SyntaxError";
        QTest::newRow("unknown name") << SINE << "udf_other(1)" << true << "NameError: name 'udf_other'";
        QTest::newRow("no application object") << SINE << "self" << true << "NameError: name 'self'";
        // SystemExit does not derive from Python's Exception, so a handler for ordinary errors
        // would let it through. Raised by the call it must be an ordinary test failure; the same
        // exit at the source's top level throws, as source_errors_name_their_line() checks.
        QTest::newRow("exit request in the call") << "def udf_x():\n    raise SystemExit(3)\n" << "udf_x()" << true
                                                  << "SystemExit: 3";
        QTest::newRow("exit builtin in the call") << SINE << "exit(4)" << true << "SystemExit";
    }

    void outcomes()
    {
        QFETCH(QString, source);
        QFETCH(QString, call);
        QFETCH(bool, failed);
        QFETCH(QString, text);
        const auto out = PythonRuntime::instance().run_udf_test(source, call, QStringLiteral("checked"));
        QCOMPARE(out.test_failed, failed);
        // A traceback also holds frames and positions that are not the point here, so a failure is
        // searched for its telling part, while a value must match in full.
        if (failed)
            QVERIFY2(out.text.contains(text), qPrintable(out.text));
        else
            QCOMPARE(out.text, text);
    }

    void source_errors_name_their_line_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("message");
        QTest::newRow("top-level failure") << "x = 1\ny = 1 / 0\n" << 2 << "ZeroDivisionError: division by zero (line 2)";
        QTest::newRow("does not parse") << "def udf_f(:\n    pass\n" << 1 << "SyntaxError";
        QTest::newRow("exit at the top level") << "def udf_f():\n    return 1\nraise SystemExit(2)\n" << 3 << "SystemExit: 2";
    }

    void source_errors_name_their_line()
    {
        QFETCH(QString, source);
        QFETCH(int, line);
        QFETCH(QString, message);
        try {
            PythonRuntime::instance().run_udf_test(source, QStringLiteral("udf_f()"));
            // QFAIL records the failure and leaves the slot, so a run that returns normally cannot
            // pass by skipping the checks in the handler.
            QFAIL("no error");
        } catch (const CodeError &e) {
            QCOMPARE(e.line(), line);
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
            // The source failed by itself; stopped is kept for runs ended by the time limit or a
            // stop request.
            QVERIFY(!e.stopped);
        }
        // The interpreter goes on after an exit request.
        QCOMPARE(PythonRuntime::instance().run_udf_test(SINE, QStringLiteral("1 + 1")).text, QStringLiteral("2"));
    }

    void each_run_starts_afresh()
    {
        PythonRuntime &py = PythonRuntime::instance();
        // The function finds the global "kept" when the call runs, so source and call work in one
        // namespace. The next run must no longer see udf_a.
        QCOMPARE(py.run_udf_test(QStringLiteral("kept = 5\ndef udf_a():\n    return kept\n"), QStringLiteral("udf_a()")).text,
                 QStringLiteral("5"));
        const auto later = py.run_udf_test(QStringLiteral("def udf_b():\n    return 1\n"), QStringLiteral("udf_a()"));
        QVERIFY(later.test_failed);
        QVERIFY(later.text.contains(QStringLiteral("NameError")));
        // What the source prints and what the call prints are gathered in one output, in the order
        // they ran. The text is None because that is what print returns.
        const auto printed = py.run_udf_test(QStringLiteral("print('hello')\n"), QStringLiteral("print('bye')"));
        QCOMPARE(printed.text, QStringLiteral("None"));
        QCOMPARE(printed.output, QStringLiteral("hello\nbye\n"));
    }

    void endless_loop_ends_at_the_time_limit()
    {
        CodeRunOptions opt;
        opt.time_limit_s = 0.3;
        QElapsedTimer clock;
        clock.start();
        try {
            PythonRuntime::instance().run_udf_test(QStringLiteral("def udf_loop():\n    while True:\n        pass\n"),
                                                   QStringLiteral("udf_loop()"), {}, opt);
            QFAIL("no error");
        } catch (const CodeError &e) {
            QVERIFY(e.stopped);
        }
        // The lower bound shows that the loop really ran up to its limit and was not refused at
        // once. It sits 50 ms under the 300 ms limit to leave room for timer differences.
        QVERIFY(clock.elapsed() >= 250);
        // A stop request ends it as well, with no time limit set.
        opt = {};
        // Clearing the options first removes the time limit, so this token, which asks for a stop
        // whenever it is polled, is the one thing that can end the second loop.
        opt.stop_token = [] { return true; };
        try {
            PythonRuntime::instance().run_udf_test(QStringLiteral("def udf_loop():\n    while True:\n        pass\n"),
                                                   QStringLiteral("udf_loop()"), {}, opt);
            QFAIL("no error");
        } catch (const CodeError &e) {
            QVERIFY(e.stopped);
        }
    }

    void warnings_count_as_errors_for_that_run_only()
    {
        const QString source = QStringLiteral("import warnings\n\ndef udf_w():\n    warnings.warn('careful')\n    return 1\n");
        CodeRunOptions strict;
        strict.warnings_as_errors = true;
        // The strict run has to come first: the plain run of the same source after it would fail
        // too if the option stayed set in the interpreter. The warning is raised inside the call,
        // so it is a failed test and not a CodeError.
        const auto refused = PythonRuntime::instance().run_udf_test(source, QStringLiteral("udf_w()"), {}, strict);
        QVERIFY(refused.test_failed);
        QVERIFY2(refused.text.contains(QStringLiteral("UserWarning: careful")), qPrintable(refused.text));
        const auto taken = PythonRuntime::instance().run_udf_test(source, QStringLiteral("udf_w()"));
        QVERIFY(!taken.test_failed);
        QCOMPARE(taken.text, QStringLiteral("1"));
    }

    // A formula tested on one row hands the run's options to the functions it calls.
    void one_row_evaluation_takes_the_run_options()
    {
        // Rows count from 0, so row 1, used by the evaluations below, holds n = 2.
        const DataFrame df = DataFrame::from_columns({"n"}, {velmoracore::Column::from_int64({1, 2, 3})});
        const DataPrepC dpc;
        const QStringList loop{QStringLiteral("def udf_loop(x):\n    while True:\n        pass\n")};
        CodeRunOptions limited;
        limited.time_limit_s = 0.3;
        try {
            // The formula writes the name in capitals while the source defines udf_loop. The stop
            // can only come from the loop, so the name must have been matched regardless of case.
            dpc.instant_eval(QStringLiteral("UDF_LOOP(col[n])"), df, 1, loop, limited);
            QFAIL("no error");
        } catch (const CodeError &e) {
            QVERIFY(e.stopped);
        }
        const QStringList warn{
            QStringLiteral("import warnings\n\ndef udf_w(x):\n    warnings.warn('careful')\n    return x * 10\n")};
        CodeRunOptions strict;
        strict.warnings_as_errors = true;
        try {
            // Here the function's error arrives as a CodeError, unlike run_udf_test(), which
            // returns it in the result.
            dpc.instant_eval(QStringLiteral("udf_w(col[n])"), df, 1, warn, strict);
            QFAIL("no error");
        } catch (const CodeError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("UserWarning: careful")), qPrintable(e.message()));
        }
        // Without the strict options the same warning lets the function finish: 2 * 10 = 20.
        QCOMPARE(dpc.instant_eval(QStringLiteral("udf_w(col[n])"), df, 1, warn).toLongLong(), 20LL);
    }
};

QTEST_GUILESS_MAIN(TestUdfTestRun)
#include "tst_udf_test_run.moc"
