#include "app/SyncHashChecker.h"

#include "app/AppLog.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"
#include "platform/CrashHandler.h"
#include "platform/FileSystem.h"
#include "platform/RegularFileReader.h"
#include "platform/ThreadPriority.h"
#include "sync/SyncRules.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QScopeGuard>
#include <cerrno>

namespace {

constexpr qint64 largestHashed = 4294967296LL; // 4 GiB

std::atomic<int> walks{0};

} // namespace

SyncHashChecker::SyncHashChecker(QObject* parent) : QThread(parent)
{
    moveToThread(this);
}

SyncHashChecker::~SyncHashChecker() = default;

bool SyncHashChecker::stop(int waitMs)
{
    if (!isRunning())
        return wait(QDeadlineTimer(waitMs)); // it may be past its last step
    if (!stopRequested)
        qCWarning(lcApp, "stop check hash");
    stopRequested = true;
    hasher.cancel();
    if (wait(QDeadlineTimer(waitMs)))
        return true;
    if (waitMs > 0)
        qCWarning(lcApp, "hash checker still running after %d ms", waitMs);
    return false;
}

int SyncHashChecker::walking()
{
    return walks;
}

void SyncHashChecker::run()
{
    ++walks;
    const auto walked = qScopeGuard([] { --walks; });
    CrashHandler::protectThread();
    lowerCurrentThreadPriority(QThread::IdlePriority);
    qCDebug(lcApp, "hash checker begin");
    skipped = false;
    inLink = false;
    foundChanges = false;
    checkFolder(QStringLiteral("/"));
    qCDebug(lcApp, "hash checker finished");
}

void SyncHashChecker::checkFolder(const QString& relative)
{
    const QString folder = joinPath(rootPath, relative);
    // Each entry with whether it is a folder (a link to one counts), as the
    // walk found it: a second look would only cost.
    QList<std::pair<DiskEntry, bool>> entries;
    {
        QList<FileSystem::Listed> names;
        // A folder that cannot be listed has nothing to check this time.
        FileSystem::instance()->listFolder(folder, &names);
        for (const FileSystem::Listed& name : std::as_const(names)) {
            if (stopRequested)
                break;
            const DiskEntry entry(folder, name);
            // What the listing tells of a plain file or folder is enough;
            // only a link, or what it leaves open, is looked at on disk.
            const FileSystem::Attributes facts = listedFacts(entry);
            if (facts.link && checkSymLink(entry))
                continue;
            // A FIFO or device is nothing to hash: reading it could block,
            // and counting it as skipped would rerun the whole check.
            if (isOtherKind(facts) || isIgnoredName(entry.fileName(), facts.directory))
                continue;
            if (!facts.directory && entry.size() > largestHashed)
                continue;
            entries.append({entry, facts.directory});
        }
    }
    if (stopRequested) {
        qCDebug(lcApp, "check hash failed: stop");
        return;
    }

    LocalDatabase* db = LocalDatabase::instance();
    for (const auto& [entry, dir] : std::as_const(entries)) {
        if (stopRequested) {
            qCDebug(lcApp, "check hash failed: stop");
            return;
        }
        const QString child = joinPath(relative, entry.fileName());
        SyncItem item;
        if (!db->getItemByPath(diskId, child, dir, item))
            continue;
        if (dir) {
            if (item.status == StatusDeleted)
                continue;
            const bool link = entry.isSymLink();
            if (link) {
                inLink = true;
                emit symLink(entry.filePath());
            }
            checkFolder(child);
            if (link)
                inLink = false;
            continue;
        }
        if (item.status != StatusSynced || entry.size() != item.size)
            continue;
        // Hashed from the descriptor the in-use look opened: one open a file.
        qint64 openedSize = 0;
        errno = 0;
        const int opened = FileSystem::instance()->openUnused(entry.filePath(), &openedSize);
        // One this user may not read no later look reads either: only a
        // file in use is worth the next round.
        if (opened < 0 && errno == EACCES)
            continue;
        RegularFileReader file(opened, openedSize);
        if (!file.isOpen()) {
            skipped = true;
            continue;
        }
        const QString hash = hasher.hashHex(file, -1, 5);
        if (hash.isEmpty()) {
            if (stopRequested) {
                qCDebug(lcApp, "check hash failed: stop hash");
                return;
            }
            skipped = true;
            continue;
        }
        if (hash.compare(item.hash, Qt::CaseInsensitive) != 0 && markChanged(child, item.size, item.hash)) {
            qCWarning(lcApp, "check found changed file: %s", child.toUtf8().constData());
            foundChanges = true;
        }
    }
}

bool SyncHashChecker::markChanged(const QString& path, qint64 size, const QString& hash)
{
    LocalDatabase* db = LocalDatabase::instance();
    QMutexLocker lock(&db->mutex);
    SyncItem now;
    if (!db->getItemByPath(diskId, path, false, now) || now.status != StatusSynced || now.size != size
        || now.hash.compare(hash, Qt::CaseInsensitive) != 0)
        return false;
    now.status = StatusUploadPending;
    return db->saveItem(diskId, now);
}

bool SyncHashChecker::checkSymLink(const DiskEntry& entry)
{
    const LinkVerdict verdict = checkLink(entry, inLink);
    if (verdict == LinkVerdict::Follow)
        return false;
    qCDebug(lcApp, linkRefusalFormat(verdict), entry.filePath().toUtf8().constData());
    return true;
}
