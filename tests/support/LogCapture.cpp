/*
 * Gathers every Qt message while a LogCapture lives, using file-level lists shared by all
 * instances and guarded by one mutex. The constructor installs capture and keeps the earlier
 * handler, which the destructor puts back. Text and type go into two parallel lists at the same
 * index, and nothing clears them except clear.
 */
#include "support/LogCapture.h"

#include <QtGlobal>

namespace {

QMutex captureMutex;
QStringList captured;
QList<QtMsgType> capturedTypes;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        QMutexLocker locker(&captureMutex);
        captured << text;
        capturedTypes << type;
    }
    // This runs after the lock is released. Only debug lines stop here.
    if (type != QtDebugMsg && previousHandler)
        previousHandler(type, context, text);
}

} // namespace

LogCapture::LogCapture()
{
    previousHandler = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::lines() const
{
    QMutexLocker locker(&captureMutex);
    return captured;
}

QStringList LogCapture::lines(QtMsgType type) const
{
    QMutexLocker locker(&captureMutex);
    QStringList picked;
    for (int i = 0; i < captured.size(); ++i) {
        if (capturedTypes.at(i) == type)
            picked << captured.at(i);
    }
    return picked;
}

bool LogCapture::contains(const QString& line) const
{
    // Needs an exact whole-line match, whereas mentions matches a substring.
    return lines().contains(line);
}

bool LogCapture::mentions(const QString& text) const
{
    for (const QString& line : lines()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker locker(&captureMutex);
    captured.clear();
    capturedTypes.clear();
}
