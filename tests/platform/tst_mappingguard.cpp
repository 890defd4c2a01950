// The guard of shared mappings against files cut short: signals that are
// none of its own meet what they would have met without it.
#include "platform/posix/MappingGuard.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

// The sanitizer must leave SIGBUS to the process's own action.
const char* const GuardAsanOptions = "handle_sigbus=0:allow_user_segv_handler=1:detect_leaks=0";

} // namespace

class TestMappingGuard : public QObject {
    Q_OBJECT

private slots:
    // A SIGBUS sent by a process, a memory-error notice naming an address in
    // a guarded range, an access fault outside every range: the action set
    // before the guard came gets it, or the process ends by SIGBUS when that
    // was the default; and where the process lives on, the guard still
    // holds for the next file cut short.
    void aSignalThatIsNoneOfTheGuards_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<int>("endedBy");
        const QString userCode = QString::number(SI_USER);
        const QString queueCode = QString::number(SI_QUEUE);
        const QString threadCode = QString::number(SI_TKILL);
        const QString noticeCode = QString::number(BUS_MCEERR_AO);
        QTest::newRow("a handler with details, sent by kill")
            << "siginfo" << "kill" << QStringList{"sending", "reached 1 code " + userCode, "survived"} << 0;
        QTest::newRow("a handler with details, sent by sigqueue")
            << "siginfo" << "sigqueue" << QStringList{"sending", "reached 1 code " + queueCode, "survived"} << 0;
        QTest::newRow("a handler with details, sent to the thread")
            << "siginfo" << "tgkill" << QStringList{"sending", "reached 1 code " + threadCode, "survived"} << 0;
        QTest::newRow("a handler with details, a memory-error notice in the range")
            << "siginfo" << "memory-error" << QStringList{"sending", "reached 1 code " + noticeCode, "survived"} << 0;
        QTest::newRow("a plain handler, sent by kill")
            << "plain" << "kill" << QStringList{"sending", "reached 1", "survived"} << 0;
        QTest::newRow("a plain handler, a memory-error notice in the range")
            << "plain" << "memory-error" << QStringList{"sending", "reached 1", "survived"} << 0;
        QTest::newRow("ignored, sent by kill") << "ignore" << "kill" << QStringList{"sending", "reached 0", "survived"} << 0;
        QTest::newRow("ignored, a memory-error notice in the range")
            << "ignore" << "memory-error" << QStringList{"sending", "reached 0", "survived"} << 0;
        QTest::newRow("ignored, a fault outside every range") << "ignore" << "outside" << QStringList{"sending"} << SIGBUS;
        QTest::newRow("the default, sent by kill") << "default" << "kill" << QStringList{"sending"} << SIGBUS;
        QTest::newRow("the default, sent by sigqueue") << "default" << "sigqueue" << QStringList{"sending"} << SIGBUS;
        QTest::newRow("the default, a memory-error notice in the range")
            << "default" << "memory-error" << QStringList{"sending"} << SIGBUS;
        QTest::newRow("the default, a fault outside every range")
            << "default" << "outside" << QStringList{"sending"} << SIGBUS;
    }
    void aSignalThatIsNoneOfTheGuards()
    {
        QFETCH(QString, previous);
        QFETCH(QString, signal);
        QFETCH(QStringList, said);
        QFETCH(int, endedBy);
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QLatin1String(GuardAsanOptions));
        helper.setProcessEnvironment(environment);
        helper.start(GUARD_HELPER, {previous, signal});
        QVERIFY(helper.waitForFinished(OutcomeWaitMs));
        QCOMPARE(QString::fromUtf8(helper.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), said);
        if (endedBy == 0) {
            QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
            QCOMPARE(helper.exitCode(), 0);
        } else {
            QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
            QCOMPARE(helper.exitCode(), endedBy);
        }
    }

};

QTEST_GUILESS_MAIN(TestMappingGuard)
#include "tst_mappingguard.moc"
