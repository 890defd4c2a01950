#pragma once
// A runtime folder of the current test's own (instance marker, command
// channel): XDG_RUNTIME_DIR points at a fresh private folder, which started
// processes inherit.
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <sys/stat.h>

inline void useFreshRuntimeFolder()
{
    static int counter = 0;
    const QString folder = testTempDir() + QStringLiteral("/runtime%1").arg(++counter);
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
}

// Puts what a runtime file's name must never be taken for at path: a FIFO
// (entry "fifo"), an empty folder ("folder"), or else a link to linkTarget.
inline void plantOddEntry(const QString& path, const QString& entry, const QString& linkTarget)
{
    const QByteArray native = QFile::encodeName(path);
    if (entry == QLatin1String("fifo"))
        QCOMPARE(mkfifo(native.constData(), 0600), 0);
    else if (entry == QLatin1String("folder"))
        QCOMPARE(mkdir(native.constData(), 0700), 0);
    else
        QVERIFY(QFile::link(linkTarget, path));
}
