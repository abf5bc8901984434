#pragma once

// Included before every source of a test (velmora_test): a test's main, whether made by
// QTEST_MAIN, QTEST_GUILESS_MAIN or QTEST_APPLESS_MAIN, ends the program's threads before it
// returns, as the application's and the worker's mains do, so that none runs while the
// static objects are destroyed. A test with a main of its own returns through
// velmoracore::end_threads too.

#include <QtTest/qtest.h>

#include "core/base/thread_stops.h"
#include "support/test_waits.h"

// QTRY_* without a time of their own wait until the test's limit is near, not Qt's five
// seconds, which a busy machine outlasts.
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#undef QTRY_COMPARE_EQ
#undef QTRY_COMPARE_NE
#undef QTRY_COMPARE_LT
#undef QTRY_COMPARE_LE
#undef QTRY_COMPARE_GT
#undef QTRY_COMPARE_GE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, velmora_test::wait_ms())
#define QTRY_VERIFY2(expr, message) QTRY_VERIFY2_WITH_TIMEOUT(expr, message, velmora_test::wait_ms())
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, velmora_test::wait_ms())
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, velmora_test::wait_ms())
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, velmora_test::wait_ms())
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, velmora_test::wait_ms())
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, velmora_test::wait_ms())
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, velmora_test::wait_ms())
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, velmora_test::wait_ms())
// A failed QTRY_* first waits twice its time again to say whether a longer time would have
// done; with the test's limit as the time that wait would only end in CTest's kill, and the
// failure's report would be lost.
#undef QTRY_TIMEOUT_DEBUG_IMPL
#define QTRY_TIMEOUT_DEBUG_IMPL(expr, timeoutValue, step)

// Qt's own wrapper, with the return going through end_threads.
#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                        \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TESTLIB_SELFCOVERAGE_START(#TestObject)                                                    \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                         \
        __VA_ARGS__                                                                                \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return velmoracore::end_threads(QTest::qExec(&tc, argc, argv));                            \
    }
