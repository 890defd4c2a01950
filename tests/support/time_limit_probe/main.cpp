// A test program that hangs in its second row on purpose, with a thread at
// work and a child process, for check_time_limit.sh. The child's process id
// goes to $NIMBREL_PROBE_PID_FILE.
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtTest>

class TimeLimitProbe : public QObject {
    Q_OBJECT

private slots:
    void passes() {}

    void hangs_data()
    {
        QTest::addColumn<bool>("hang");
        QTest::newRow("first") << false;
        QTest::newRow("second, which hangs") << true;
    }
    void hangs()
    {
        QFETCH(bool, hang);
        QThread worker;
        worker.start();
        auto* child = new QProcess;
        child->moveToThread(&worker);
        qint64 pid = 0;
        QMetaObject::invokeMethod(
            child,
            [child, &pid] {
                child->start(QStringLiteral("sleep"), {QStringLiteral("600")});
                if (child->waitForStarted(OutcomeWaitMs))
                    pid = child->processId();
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(pid > 0);
        QFile file(qEnvironmentVariable("NIMBREL_PROBE_PID_FILE"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(pid)) > 0);
        file.close();
        // What no machine brings about: only a time limit ends this.
        if (hang)
            QTRY_VERIFY_WITH_TIMEOUT(false, 600000);
        QMetaObject::invokeMethod(
            child,
            [child] {
                child->kill();
                child->waitForFinished(OutcomeWaitMs);
                delete child;
            },
            Qt::BlockingQueuedConnection);
        worker.quit();
        QVERIFY(worker.wait(OutcomeWaitMs));
    }
};

QTEST_GUILESS_MAIN(TimeLimitProbe)
#include "main.moc"
