/*
 * Tests logMessageHandler, which appends timestamped, labelled lines to logFilePath() and drops
 * messages below the level set by setLogThreshold. Each test starts with no log file and a
 * threshold of 1. The tests cover the level table, the installed handler, category loggers and
 * concurrent writers.
 */
#include "app/AppLog.h"
#include "app/LogHandler.h"
#include "data/DataLog.h"
#include "data/PathUtils.h"
#include "net/NetLog.h"
#include "platform/PlatformLog.h"
#include "support/TestSupport.h"

#include <QtTest>

namespace {

QString readLog()
{
    QString text;
    readTextFile(logFilePath(), text);
    return text;
}

// Matches the 12-character time of day at the start of each line, for example 09:05:07.123.
const QString timeOfDay = QStringLiteral(R"(\d\d:\d\d:\d\d\.\d\d\d)");

} // namespace

class TestLogHandler : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Removing the file lets each test tell whether a message opened it at all.
        QFile::remove(logFilePath());
        setLogThreshold(1);
    }
    // Restores the default threshold so that later tests in the same process start from it.
    void cleanupTestCase() { setLogThreshold(1); }

    void threshold_data()
    {
        QTest::addColumn<QString>("logLevel");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("label"); // empty: nothing written

        // Debug is level 0, warning and info are 1, and critical is 2. A threshold that is not a
        // number counts as 0.
        QTest::newRow("default drops debug") << "1" << int(QtDebugMsg) << false << "";
        QTest::newRow("warning is Info") << "1" << int(QtWarningMsg) << true << " Info: ";
        QTest::newRow("critical") << "1" << int(QtCriticalMsg) << true << " Critical: ";
        QTest::newRow("fatal") << "1" << int(QtFatalMsg) << true << " Fatal: ";
        QTest::newRow("0 writes debug") << "0" << int(QtDebugMsg) << true << " Debug: ";
        QTest::newRow("2 drops warning") << "2" << int(QtWarningMsg) << false << "";
        QTest::newRow("2 keeps critical") << "2" << int(QtCriticalMsg) << true << " Critical: ";
        QTest::newRow("no number counts as 0") << "abc" << int(QtDebugMsg) << true << " Debug: ";
        QTest::newRow("info is Info, like warning") << "1" << int(QtInfoMsg) << true << " Info: ";
        QTest::newRow("2 drops info") << "2" << int(QtInfoMsg) << false << "";
        // Type 7 is no QtMsgType: at threshold 1 the file is opened but gets no text, while at
        // threshold 8 it is not opened at all.
        QTest::newRow("other type: opened, nothing written") << "1" << 7 << true << "";
        QTest::newRow("other type below threshold") << "8" << 7 << false << "";
    }
    void threshold()
    {
        QFETCH(QString, logLevel);
        QFETCH(int, type);
        QFETCH(bool, opened);
        QFETCH(QString, label);
        setLogThreshold(logLevel);
        logMessageHandler(QtMsgType(type), QMessageLogContext(), "probe");
        QCOMPARE(QFile::exists(logFilePath()), opened);
        const QString text = readLog();
        if (label.isEmpty()) {
            QCOMPARE(text, QString());
        } else {
            // The whole file must be that single line: the time, the label, "probe" and the
            // newline that ends it.
            const QRegularExpression line("^" + timeOfDay + QRegularExpression::escape(label) + "probe\n$");
            QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
        }
    }

    void installedHandlerAppendsDatedLines()
    {
        QCOMPARE(logFilePath(), dataDirectory() + "/log_1.0.0.105_"
                                    + QDate::currentDate().toString("yyyyMMdd") + ".txt");
        // The previous handler is put back so that the test framework's own output is not sent to
        // the file.
        const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);
        qWarning("main start");
        qDebug("dropped");
        qWarning("db error: %s(%d) @ %s", "폴더", 19, "open");
        qInstallMessageHandler(previous);

        const QStringList lines = readLog().split('\n');
        // The trailing newline leaves an empty last element, so two written lines split into
        // three.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(QRegularExpression("^" + timeOfDay + " Info: main start$").match(lines[0]).hasMatch(),
                 qPrintable(lines[0]));
        QVERIFY2(lines[1].endsWith(QString::fromUtf8(" Info: db error: 폴더(19) @ open")), qPrintable(lines[1]));
        QCOMPARE(lines[2], QString());
    }

    // The layers log through categories of their own; their lines look like
    // any other, and "LogLevel" filters them the same way.
    void categoryLinesAsAnyOther()
    {
        const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);
        qCInfo(lcNet, "p: md %s, %s", "F1", "새 폴더");
        qCWarning(lcData, "db error : addDatabase");
        qCDebug(lcPlatform, "dropped at 1");
        // The threshold takes effect for the next message without the handler being installed
        // again.
        setLogThreshold(0);
        qCDebug(lcPlatform, "kept at 0");
        setLogThreshold(2);
        qCInfo(lcApp, "dropped at 2");
        qCWarning(lcNet, "dropped at 2 too");
        qInstallMessageHandler(previous);

        QStringList lines = readLog().split('\n');
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.size(), 3);
        const QStringList expected = {QString::fromUtf8(" Info: p: md F1, 새 폴더"), " Info: db error : addDatabase",
                                      " Debug: kept at 0"};
        for (int i = 0; i < 3; ++i) {
            const QRegularExpression line("^" + timeOfDay + QRegularExpression::escape(expected[i]) + "$");
            QVERIFY2(line.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        }
    }

    void linesOfSeveralThreadsStayWhole()
    {
        // Long lines, so that one line takes several writes to the file.
        static const int perThread = 10;
        // Three threads each write 10 lines of 40000 characters, each line made of one letter.
        static const int length = 40000;
        runOnThreads(3, [](int t) {
            const QString message(length, QChar('a' + t));
            for (int i = 0; i < perThread; ++i)
                logMessageHandler(QtWarningMsg, QMessageLogContext(), message);
        });

        QStringList lines = readLog().split('\n');
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.size(), 3 * perThread);
        const QRegularExpression start("^" + timeOfDay + " Info: ");
        for (const QString& line : lines) {
            QVERIFY(start.match(line).hasMatch());
            // 19 is the 12-character time plus " Info: ". A message made of one repeated character
            // shows that no other thread's text was mixed into the line.
            const QString message = line.mid(19);
            QVERIFY(message == QString(length, message.front()));
        }
    }
};

QTEST_GUILESS_MAIN(TestLogHandler)
#include "tst_loghandler.moc"
