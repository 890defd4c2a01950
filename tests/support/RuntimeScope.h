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
