#pragma once

// Included before every source of a test (velmora_test): a test's main, whether made by
// QTEST_MAIN, QTEST_GUILESS_MAIN or QTEST_APPLESS_MAIN, ends the program's threads before it
// returns, as the application's and the worker's mains do, so that none runs while the
// static objects are destroyed. A test with a main of its own returns through
// velmoracore::end_threads too.

#include <QtTest/qtest.h>

#include "core/base/thread_stops.h"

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
