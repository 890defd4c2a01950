/*
 * Watches every folder below the added roots with inotify and turns kernel events into spaced-out
 * directoryChanged reports. addPath walks a root with watchTree, and each folder gets one watch
 * from watchOne. watchOf maps a path to its watch descriptor, and pathOf maps a descriptor back to
 * the first path that got it, so two paths to one folder share a watch. The socket notifier calls
 * readEvents, which hands each buffer to takeEvents. That keeps the watches in step as folders
 * come, go or change mode, and passes the folder concerned to changed, which works with the quiet
 * timer and flush to let out at most one report per interval.
 */
#include "platform/FileSystemWatcher.h"

#include "platform/FileSystem.h"
#include "platform/PlatformLog.h"

#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace {

// IN_ONLYDIR makes adding a watch fail where the path is not a folder; IN_DONT_FOLLOW is added per
// call in watchOne.
constexpr quint32 watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM
                              | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

QString childPath(const QString& folder, const QString& name)
{
    // Avoids a double slash when folder already ends in one: "/" and "a" give "/a".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool isBelow(const QString& path, const QString& folder)
{
    // True only for strict descendants: "/a/b" is below "/a" but "/ab" is not, because the
    // character after the prefix must be a slash unless the folder already ends in one.
    return path.size() > folder.size() && path.startsWith(folder)
           && (folder.endsWith(QLatin1Char('/')) || path.at(folder.size()) == QLatin1Char('/'));
}

} // namespace

FileSystemWatcher::FileSystemWatcher(QObject* parent) : QObject(parent)
{
    quiet.setSingleShot(true);
    // A report that comes within 100 ms of the previous one is held as pendingPath and sent by
    // flush when the timer fires.
    quiet.setInterval(100);
    connect(&quiet, &QTimer::timeout, this, &FileSystemWatcher::flush);
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without an inotify descriptor the watcher stays inert: addPath refuses every path and no
    // notifier is made.
    if (fd < 0) {
        qCWarning(lcPlatform, "file system watcher unavailable: %s", std::strerror(errno));
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &FileSystemWatcher::readEvents);
}

FileSystemWatcher::~FileSystemWatcher()
{
    delete notifier;
    if (fd >= 0)
        ::close(fd);
}

bool FileSystemWatcher::addPath(const QString& path)
{
    // Duplicate roots are refused, as is every path when the descriptor could not be made.
    if (path.isEmpty() || roots.contains(path) || fd < 0)
        return false;
    roots << path;
    watchTree(path, true);
    // Tells whether the root itself got a watch; folders below it may still lack one.
    return watchOf.contains(path);
}

bool FileSystemWatcher::removePath(const QString& path)
{
    if (!roots.removeOne(path))
        return false;
    unwatchTree(path);
    // A folder still below another added one keeps being watched.
    for (const QString& root : std::as_const(roots)) {
        if (isBelow(path, root) || isBelow(root, path))
            watchTree(root, true);
    }
    return true;
}

QStringList FileSystemWatcher::directories() const
{
    return roots;
}

void FileSystemWatcher::watchMissing()
{
    for (const QString& root : std::as_const(roots))
        watchTree(root, true);
}

int FileSystemWatcher::addWatch(const QByteArray& path, quint32 mask)
{
    return ::inotify_add_watch(fd, path.constData(), mask);
}

FileSystemWatcher::Watched FileSystemWatcher::watchOne(const QString& folder, bool followLink)
{
    if (watchOf.contains(folder))
        return Watched::Yes;
    // Only the top of a walk may follow a link; every folder below it is added with
    // IN_DONT_FOLLOW, so links inside are not entered.
    const int wd = addWatch(QFile::encodeName(folder), watchMask | (followLink ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
        // ENOSPC means the watch limit was reached; any other error just leaves this folder
        // unwatched and the walk goes on.
        if (errno != ENOSPC)
            return Watched::No;
        if (!limitLogged)
            qCWarning(lcPlatform, "file system watcher: watch limit reached at %s", folder.toUtf8().constData());
        limitLogged = true;
        // The folder is reported as changed so the owner looks at it even though its events will
        // not come; the warning is logged once per watcher.
        changed(folder);
        return Watched::LimitReached;
    }
    // One folder reached by two paths shares one watch; the first path names it.
    if (!pathOf.contains(wd))
        pathOf.insert(wd, folder);
    watchOf.insert(folder, wd);
    return Watched::Yes;
}

void FileSystemWatcher::watchTree(const QString& folder, bool followLink, bool newOnly)
{
    QStringList todo{folder};
    bool first = true;
    while (!todo.isEmpty()) {
        const QString dir = todo.takeLast();
        // With newOnly, a folder that was already watched below the starting one is not listed
        // again, while the starting one always is.
        const bool had = watchOf.contains(dir);
        const Watched watched = watchOne(dir, first && followLink);
        const bool top = std::exchange(first, false);
        if (watched == Watched::LimitReached)
            return; // keeps what it has
        if (watched == Watched::No || (newOnly && had && !top))
            continue;
        // Through the platform's looks, as every look into the sync folder.
        FileSystem* fs = FileSystem::instance();
        QList<FileSystem::Listed> entries;
        fs->listFolder(dir, &entries);
        for (const FileSystem::Listed& entry : std::as_const(entries)) {
            const QString child = childPath(dir, entry.name);
            bool isDir = entry.kind == FileSystem::Listed::Kind::Directory;
            // A listing that did not tell the kind costs one attribute look; a link to a folder
            // does not count as a folder, so links are not descended.
            if (entry.kind == FileSystem::Listed::Kind::Unknown) {
                const FileSystem::Attributes a = fs->attributes(child);
                isDir = a.directory && !a.link;
            }
            if (isDir)
                todo << child;
        }
    }
}

void FileSystemWatcher::unwatchTree(const QString& folder)
{
    QList<int> gone;
    for (auto it = watchOf.begin(); it != watchOf.end();) {
        // Every path at or below folder is collected first, since one descriptor may be watched
        // under several paths.
        if (it.key() == folder || isBelow(it.key(), folder)) {
            gone << it.value();
            it = watchOf.erase(it);
        } else {
            ++it;
        }
    }
    for (int wd : std::as_const(gone)) {
        // A descriptor leaves the kernel only when no remaining path maps to it; if its first path
        // is gone but another stays, pathOf is renamed to that one.
        const QString named = pathOf.value(wd);
        if (!named.isEmpty() && watchOf.value(named, -1) == wd)
            continue; // still watched under its first path
        const QString other = watchOf.key(wd);
        if (!other.isEmpty()) {
            pathOf.insert(wd, other);
            continue;
        }
        pathOf.remove(wd);
        ::inotify_rm_watch(fd, wd);
    }
}

void FileSystemWatcher::forget(int wd)
{
    // Runs on IN_IGNORED, when the kernel has already dropped the watch, so only the two maps are
    // cleared.
    pathOf.remove(wd);
    for (auto it = watchOf.begin(); it != watchOf.end();) {
        if (it.value() == wd)
            it = watchOf.erase(it);
        else
            ++it;
    }
}

void FileSystemWatcher::readEvents()
{
    // Aligned so event headers sit at their natural alignment; the descriptor is non-blocking, so
    // the loop ends once the queue is drained and read returns -1.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        takeEvents(buffer, got);
    }
}

void FileSystemWatcher::takeEvents(const char* data, qint64 size)
{
    qint64 at = 0;
    while (at + qint64(sizeof(inotify_event)) <= size) {
        inotify_event event;
        // Copied out so the header is read whatever its offset in a buffer; the name follows the
        // header, and the next event starts len bytes after it.
        std::memcpy(&event, data + at, sizeof event);
        const char* name = data + at + sizeof(inotify_event);
        at += qint64(sizeof(inotify_event)) + event.len;
        if (event.mask & IN_Q_OVERFLOW) {
            qCWarning(lcPlatform, "file system watcher: event queue overflow");
            // An overflow loses events of unknown folders, so the first root is reported; with no
            // roots the path is empty, and changed stores that as "/" if it has to defer it.
            changed(roots.value(0));
            continue;
        }
        const auto known = pathOf.constFind(event.wd);
        if (known == pathOf.constEnd())
            continue; // a folder moved out whose events were still queued
        const QString folder = *known;
        if (event.mask & IN_IGNORED) {
            forget(event.wd);
            continue;
        }
        // Only a folder coming or going, or one whose mode changed, needs its
        // path; a report names the folder the change happened in. A folder
        // this user could not read, or not enter, when it came has no watch
        // of its own or none below it: once its mode lets it, what is
        // missing is watched (one listing per change of mode; what was
        // watched stays as it is), so what changes in it from then on is
        // seen.
        if ((event.mask & IN_ISDIR) && event.len
            && (event.mask & (IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_ATTRIB))) {
            const QString path = childPath(folder, QFile::decodeName(name));
            if (event.mask & IN_MOVED_FROM)
                unwatchTree(path);
            else
                watchTree(path, false, (event.mask & IN_ATTRIB) != 0);
        }
        // Every event that reaches here, file events included, reports the folder it happened in.
        changed(folder);
    }
}

void FileSystemWatcher::changed(const QString& path)
{
    // Only the first path seen during the quiet time is kept: after a report of /x, changes in /a
    // and then /b within 100 ms give one later report of /a.
    if (quiet.isActive()) {
        if (pendingPath.isEmpty())
            pendingPath = path.isEmpty() ? QStringLiteral("/") : path;
        return;
    }
    quiet.start();
    emit directoryChanged(path);
}

void FileSystemWatcher::flush()
{
    if (pendingPath.isEmpty())
        return;
    const QString path = pendingPath;
    pendingPath.clear();
    // Restarting the timer keeps the same spacing after a deferred report as after an immediate
    // one.
    quiet.start();
    emit directoryChanged(path);
}
