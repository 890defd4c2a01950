#include "support/QtTestDefaults.h"

#include "platform/ShellNotifyThread.h"
#include "support/TestTimeLimit.h"

#include <QMetaMethod>

#include <cstdio>
#include <vector>

namespace {

// The functions QtTest runs of the object, as it chooses them.
QByteArrayList testFunctions(const QMetaObject* meta)
{
    QByteArrayList out;
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        if (method.access() != QMetaMethod::Private || method.methodType() != QMetaMethod::Slot
            || method.parameterCount() != 0 || method.returnType() != QMetaType::Void || name.endsWith("_data")
            || name == "initTestCase" || name == "cleanupTestCase" || name == "init" || name == "cleanup")
            continue;
        out << name;
    }
    return out;
}

// A program split into several ctest entries (nimbrel_test_entries) runs
// in one of them every function the others do not name, which
// NIMBREL_TEST_EXCEPT lists: a function added later runs there. False when
// a name is not one of the program's functions or nothing is left.
bool exceptOtherEntries(const QMetaObject* meta, QByteArrayList& arguments)
{
    const QByteArrayList others = qgetenv("NIMBREL_TEST_EXCEPT").split(' ');
    const QByteArrayList all = testFunctions(meta);
    bool ok = true;
    for (const QByteArray& name : others) {
        if (!name.isEmpty() && !all.contains(name)) {
            fprintf(stderr, "NIMBREL_TEST_EXCEPT names %s, which is no test function of %s\n", name.constData(),
                    meta->className());
            ok = false;
        }
    }
    int left = 0;
    for (const QByteArray& name : all) {
        if (!others.contains(name)) {
            arguments << name;
            ++left;
        }
    }
    if (left == 0) {
        fprintf(stderr, "NIMBREL_TEST_EXCEPT leaves no test function of %s\n", meta->className());
        ok = false;
    }
    return ok;
}

} // namespace

int runTestObject(QObject* testObject, int argc, char** argv)
{
    // Declared first, it also bounds the clean-up.
    TestTimeLimit limit;
    QByteArrayList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << argv[i];
    if (qEnvironmentVariableIsSet("NIMBREL_TEST_EXCEPT")) {
        const bool ok = exceptOtherEntries(testObject->metaObject(), arguments);
        // Not for a test program this one starts.
        qunsetenv("NIMBREL_TEST_EXCEPT");
        if (!ok)
            return 1;
    }
    std::vector<char*> pointers;
    for (QByteArray& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    // qExec's own three steps.
    QTest::qInit(testObject, int(arguments.size()), pointers.data());
    TestTimeLimit::catchQtTestLimit();
    const int failed = QTest::qRun();
    ShellNotifyThread::instance()->stop();
    QTest::qCleanup();
    return failed;
}
