#include "app/LogHandler.h"

#include "NimbrelVersion.h"
#include "data/PathUtils.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QTextStream>
#include <atomic>

namespace {

std::atomic<int> logThreshold{1};
// One writer at a time, so lines of several threads never mix.
QMutex logMutex;
// Set while this thread is inside the handler: a message raised by the
// handler's own file work is dropped instead of deadlocking on logMutex.
thread_local bool insideHandler = false;

// The "LogLevel" rank of a type: Qt's own number, except that an info line
// ranks with the warnings. The program's routine lines are info lines; they
// are written, and labelled, as its warnings always were.
int rankOf(QtMsgType type)
{
    return type == QtInfoMsg ? int(QtWarningMsg) : int(type);
}

const char* labelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return " Debug: ";
    case QtInfoMsg:
    case QtWarningMsg:
        return " Info: ";
    case QtCriticalMsg:
        return " Critical: ";
    case QtFatalMsg:
        return " Fatal: ";
    default:
        return nullptr; // opened and closed, nothing written
    }
}

} // namespace

void setLogThreshold(int threshold)
{
    logThreshold = threshold;
}

void setLogThreshold(const QString& logLevel)
{
    setLogThreshold(logLevel.toInt(nullptr, 10));
}

QString logFilePath()
{
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    return joinPath(dataDirectory(), QStringLiteral("log_" NIMBREL_VERSION "_") + day + QStringLiteral(".txt"));
}

void logMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (rankOf(type) < logThreshold || insideHandler)
        return;
    insideHandler = true;
    {
        QMutexLocker locker(&logMutex);
        QFile file(logFilePath());
        if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            if (const char* label = labelOf(type)) {
                QTextStream stream(&file);
                stream << QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) << label << message << '\n';
            }
        }
    }
    insideHandler = false;
}
