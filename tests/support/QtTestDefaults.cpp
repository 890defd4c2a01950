#include "support/QtTestDefaults.h"

#include "platform/ShellNotifyThread.h"

int runTestObject(QObject* testObject, int argc, char** argv)
{
    // qExec's own three steps.
    QTest::qInit(testObject, argc, argv);
    const int failed = QTest::qRun();
    ShellNotifyThread::instance()->stop();
    QTest::qCleanup();
    return failed;
}
