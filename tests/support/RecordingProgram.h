#pragma once
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtTest>

// A stand-in program at path: a shell script that writes each of its
// arguments on a line of path + ".args" (the file appears once it has run),
// then runs extra (shell text) and exits with exitCode.
inline bool writeRecordingProgram(const QString& path, int exitCode = 0, const QByteArray& extra = QByteArray())
{
    QDir().mkpath(QFileInfo(path).path());
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    script.write("#!/bin/sh\n: > \"$0.args.tmp\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args.tmp\"; done\n"
                 "mv \"$0.args.tmp\" \"$0.args\"\n");
    script.write(extra + "\nexit " + QByteArray::number(exitCode) + "\n");
    script.close();
    return script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
}

inline bool hasRun(const QString& path)
{
    return QFile::exists(path + QStringLiteral(".args"));
}

// What the recording program at path was started with.
inline QStringList recordedArguments(const QString& path)
{
    QFile file(path + QStringLiteral(".args"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeLast();
    return lines;
}
