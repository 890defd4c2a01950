#pragma once
// Put in front of every test's sources (tests/CMakeLists.txt), so that what
// follows holds for every test, whichever of QtTest's macros it uses.
#include <QtTest/qtest.h>

// How long a test waits for an outcome that is due (a reply, a thread's or a
// process's end, a file appearing, the next bytes of a transfer): far longer
// than it takes even with AddressSanitizer on a machine loaded to three
// times its cores, so that only a fault waits it out. A verdict about data
// must never depend on the machine's speed.
constexpr int OutcomeWaitMs = 60000;

// QtTest's QTRY_ macros without a timeout wait that long too.
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, OutcomeWaitMs)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, OutcomeWaitMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, OutcomeWaitMs)

// QTest::qExec with the program's process-wide threads ended between the
// last test function and QtTest's clean-up, as the programs end them before
// their application object and log go: a thread still logging when QtTest
// takes its log down would write into a freed logger. Every test main runs
// its test object through it.
int runTestObject(QObject* testObject, int argc, char** argv);

#define NIMBREL_TEST_MAIN_WITH(TestObject, ...)                                                               \
  int main(int argc, char* argv[]) {                                                                          \
    QTest::Internal::callInitMain<TestObject>();                                                              \
    __VA_ARGS__                                                                                               \
    TestObject tc;                                                                                            \
    QTEST_SET_MAIN_SOURCE_PATH                                                                                \
    return runTestObject(&tc, argc, argv);                                                                    \
  }

#undef QTEST_MAIN
#define QTEST_MAIN(TestObject) NIMBREL_TEST_MAIN_WITH(TestObject, QTEST_MAIN_SETUP())
#undef QTEST_GUILESS_MAIN
#define QTEST_GUILESS_MAIN(TestObject) NIMBREL_TEST_MAIN_WITH(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
