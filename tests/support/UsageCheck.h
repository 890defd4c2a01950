#pragma once
// A tool says how to call it: asked (exit 0), on its output alone; on a
// wrong call (exit 2), on its error output alone, where a script shows it.
// QtTest checks: the caller's test fails on a miss.

#include <QProcess>
#include <QStringList>
#include <QtTest>

inline void checkUsage(const QString& program, const QStringList& arguments, int exitCode, const QString& firstLine,
                       const QStringList& mentions)
{
    QProcess process;
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const QString text = exitCode == 0 ? out : err;
    QCOMPARE((exitCode == 0 ? err : out), QString());
    QVERIFY2(text.startsWith(firstLine), qPrintable(text));
    for (const QString& mention : mentions)
        QVERIFY2(text.contains(mention), qPrintable(mention));
}
