/*
 * Small helpers for path strings, text files and version numbers; the existence and file-time
 * helpers ask FileSystem, and the free-space and drive helpers ask VolumeInfo. None keeps state
 * between calls.
 */
#include "data/PathUtils.h"

#include "NimbrelVersion.h"
#include "platform/FileSystem.h"
#include "platform/VolumeInfo.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

QString joinPath(const QString& a, const QString& b)
{
    QString result;
    // Exactly one '/' is left at the join, and trailing slashes go except a lone "/":
    // joinPath("/", "a/") gives "/a", and joinPath("/", "") gives "/".
    if (a.endsWith(QLatin1Char('/')))
        result = b.startsWith(QLatin1Char('/')) ? a.left(a.size() - 1) + b : a + b;
    else
        result = b.startsWith(QLatin1Char('/')) ? a + b : a + QLatin1Char('/') + b;
    while (result.size() >= 2 && result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

QString dataDirectory()
{
    const QString base = QDir::fromNativeSeparators(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString dir = joinPath(base, QStringLiteral("Velko/Nimbrel"));
    // Owner-only permissions are set only when the folder is created here; one that already exists
    // keeps its mode.
    if (!QFileInfo::exists(dir)) {
        QDir().mkpath(dir);
        // It will hold the saved login and every synced file name.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return dir;
}

QString userAgent()
{
    return QStringLiteral("Nimbrel/" NIMBREL_VERSION);
}

int compareVersions(const QString& a, const QString& b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    for (int i = 0; i < 4; ++i) {
        const int x = i < pa.size() ? pa[i].toInt() : 0;
        const int y = i < pb.size() ? pb[i].toInt() : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

bool readTextFile(const QString& path, QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    text = stream.readAll();
    return true;
}

bool writeTextFile(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    stream << text;
    stream.flush();
    // A full disk must not read as a file written.
    return stream.status() == QTextStream::Ok && file.flush() && file.error() == QFileDevice::NoError;
}

bool hasFreeSpace(QString path, qint64 bytes)
{
    qint64 free = 0;
    // A free-space figure that cannot be read counts as not enough.
    if (!VolumeInfo::instance()->freeBytes(path, &free))
        return false;
    return bytes <= free;
}

bool isFixedDrive(const QString& path)
{
    return VolumeInfo::instance()->isFixed(path);
}

bool pathExists(const QString& path)
{
    FileSystem* fs = FileSystem::instance();
    // Something there, or a look that failed: only "not there" is missing.
    if (fs->attributes(path).exists)
        return true;
    // Only "the file is missing from a folder that exists" counts as missing;
    // a missing parent reads as existing, as callers have always relied on.
    const FileSystem::Attributes parent = fs->attributes(QFileInfo(fs->resolve(path)).path());
    return !parent.exists || parent.cannotLook();
}

bool fileExists(const QFileInfo& info)
{
    return pathExists(info.filePath());
}

bool setFileModifiedTime(const QString& path, const QDateTime& time)
{
    // UTIME_OMIT leaves the access time alone; the modified time is set in whole seconds, and
    // symlinks are followed since no flag is passed.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time.toSecsSinceEpoch();
    times[1].tv_nsec = 0;
    const QString disk = FileSystem::instance()->resolve(path);
    return ::utimensat(AT_FDCWD, QFile::encodeName(disk).constData(), times, 0) == 0;
}

QString utf8ToString(const QString& text)
{
    return QString::fromUtf8(text.toLocal8Bit());
}

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}
