#pragma once
#include "support/QtTestDefaults.h"

#include <QProcess>
#include <QStringList>

// Drives another process's windows on the test's X screen; returns what the
// tool printed.
inline QString xdotool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(OutcomeWaitMs);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}
