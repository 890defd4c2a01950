#include "app/StatusAnswers.h"

#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/ShareAncestry.h"
#include "platform/DiskEntry.h"
#include "sync/SyncRules.h"

#include <QFileInfo>

namespace {

// The one look an entry with a row needs: its kind and size.
void lookAtEntry(const QString& path, StatusLooks::Facts& facts)
{
    facts.attributes = FileSystem::instance()->attributes(path);
}

// An entry without a row: what the pass would leave out or refuse. A file
// this user may not read, and a folder that cannot be listed (not to be
// entered, a volume gone bad), the pass cannot look at. A link that leads
// nowhere or round in a loop, or one the sync does not follow, it refuses;
// a link whose target cannot be reached is one it cannot look at.
void lookAtNewEntry(const QString& path, StatusLooks::Facts& facts)
{
    FileSystem* fs = FileSystem::instance();
    const FileSystem::Attributes& a = facts.attributes = fs->attributes(path);
    if (a.link) {
        facts.refusedLink = a.cannotLook() ? FileSystem::isGone(a.error) || a.error == ELOOP
                                           : checkLink(DiskEntry(path), false) != LinkVerdict::Follow;
        if (facts.refusedLink || a.cannotLook())
            return;
    }
    if (a.cannotLook())
        return;
    if (a.regular) {
        facts.unreadable = fs->use(path) == FileSystem::Use::Unreadable;
    } else if (a.directory) {
        QList<FileSystem::Listed> unused;
        const int error = fs->listFolder(path, &unused);
        facts.unlisted = error != 0 && !FileSystem::isGone(error);
    }
}

} // namespace

StatusAnswers::StatusAnswers(const QString& diskId, const QString& rootPath)
    : diskId(diskId), rootPath(rootPath), looks(rootPath)
{
}

QString StatusAnswers::relativePath(const QString& path) const
{
    if (!path.startsWith(rootPath))
        return path;
    const QString relative = path.mid(rootPath.size());
    return relative.isEmpty() ? QStringLiteral("/") : relative;
}

char StatusAnswers::fileState(const QString& path)
{
    const QString relative = relativePath(path);
    const QString name = QFileInfo(path).fileName();
    StatusLooks::Facts facts;
    const StatusLooks::Outcome outcome = looks.look(path, lookAtEntry, facts);
    if (outcome != StatusLooks::Outcome::Looked)
        return notLookedAt(path, relative, name, outcome == StatusLooks::Outcome::NoLooker);
    const bool dir = facts.attributes.directory;
    SyncItem item;
    LocalDatabase* db = LocalDatabase::instance();
    // What the sync leaves out never turns synced: no overlay rather than one
    // that says it is on its way.
    if (isIgnoredName(name, dir) || db->getIgnoredByPath(diskId, relative, item)
        || (relative != path && isLeftOutOfSync(relative, path, dir, std::max<qint64>(facts.attributes.size, 0))))
        return 'I';
    if (db->getItemByPath(diskId, relative, dir, item))
        return statusLetter(item.status);
    if (relative == path)
        return statusLetter(StatusUnknown);
    if (looks.look(path, lookAtNewEntry, facts) != StatusLooks::Outcome::Looked)
        return statusLetter(StatusFailed);
    // A link it refuses is left out as the names above are.
    if (facts.refusedLink)
        return 'I';
    // Nor does what the pass cannot look at: it stays out, told as failed.
    if (facts.attributes.cannotLook() || facts.unreadable || facts.unlisted)
        return statusLetter(StatusFailed);
    return statusLetter(StatusUnknown);
}

// An entry whose look is held, or under one held: it cannot be looked at,
// whatever its row says, as the pass cannot look at it either. One that no
// held look holds, not looked at as every looker is held elsewhere, is told
// by its row as the last pass left it (a new one as new). What the sync
// leaves out by its name stays so.
char StatusAnswers::notLookedAt(const QString& path, const QString& relative, const QString& name, bool byRow)
{
    if (relative == path)
        return statusLetter(StatusUnknown);
    SyncItem item;
    LocalDatabase* db = LocalDatabase::instance();
    if (isIgnoredName(name, true) || db->getIgnoredByPath(diskId, relative, item))
        return 'I';
    if (!byRow)
        return statusLetter(StatusFailed);
    for (const bool dir : {false, true}) {
        if (db->getItemByPath(diskId, relative, dir, item))
            return isLeftOutOfSync(relative, path, dir, std::max<qint64>(item.size, 0)) ? 'I'
                                                                                       : statusLetter(item.status);
    }
    return statusLetter(StatusUnknown);
}

char StatusAnswers::shareState(const QString& path)
{
    const QString relative = relativePath(path);
    const QString name = QFileInfo(path).fileName();
    StatusLooks::Facts facts;
    SyncItem item;
    LocalDatabase* db = LocalDatabase::instance();
    // Held: a share is one of the folder or of the file of that path.
    if (looks.look(path, lookAtEntry, facts) != StatusLooks::Outcome::Looked) {
        if (isIgnoredName(name, true))
            return 'X';
        for (const bool dir : {true, false}) {
            if (db->getItemByPath(diskId, relative, dir, item) && (item.shareType != ShareNone || isInSharedFolder(item)))
                return 'S';
        }
        return 'X';
    }
    const bool dir = facts.attributes.directory;
    return !isIgnoredName(name, dir) && db->getItemByPath(diskId, relative, dir, item)
                   && (item.shareType != ShareNone || isInSharedFolder(item))
               ? 'S'
               : 'X';
}

// The one bounded walk: a damaged parent chain must not hold the server.
bool StatusAnswers::isInSharedFolder(const SyncItem& item)
{
    return isBelowShareRoot(diskId, item);
}
