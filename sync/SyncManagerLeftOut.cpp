#include "sync/SyncManager.h"

#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "platform/CaseFold.h"
#include "platform/FileSystem.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"

#include <cerrno>

using namespace syncinternal;

namespace {

// The entries left out that are owed a full pass, a line each.
const QString leftOutLooksKey = QStringLiteral("LeftOutLooks");

} // namespace

// ---- Leaving out what cannot be looked at ----

void SyncManager::leaveOutUnlookable(const QString& absolute, bool isDir, int error)
{
    // Its folders do not say synced while it waits; nor does it.
    ++pass.failedFiles;
    if (underUnlookable(absolute))
        return;
    FileSystem* fs = FileSystem::instance();
    QString path = absolute;
    bool dir = isDir;
    // An entry whose own look is refused lies in a folder this user cannot
    // enter, and a child that cannot be looked at in a folder that cannot
    // be listed either is out with it: the folder is what stays out, told
    // once for all it holds. A folder is listed for this once a pass.
    for (;;) {
        const QString parent = DiskEntry(path).path();
        if (path == rootPath || parent == rootPath || !isStrictlyInside(rootPath, parent))
            break;
        const FileSystem::Attributes own = fs->attributes(path);
        int parentError = own.error == EACCES && !own.link ? EACCES : 0;
        if (parentError == 0 && !pass.listedWhole.contains(parent)) {
            QList<FileSystem::Listed> unused;
            parentError = fs->listFolder(parent, &unused);
            if (FileSystem::isGone(parentError))
                parentError = 0;
            else if (parentError == 0)
                pass.listedWhole.insert(parent);
        }
        if (parentError == 0)
            break;
        path = parent;
        dir = true;
        error = parentError;
        if (underUnlookable(path))
            return;
    }
    markUnlookable(path, error);
    const QString relative = path.mid(rootPath.size());
    if (dir && !relative.isEmpty()) {
        SyncItem row;
        if (LocalDatabase::instance()->getItemByPath(diskId, relative, true, row))
            setItemStatus(row, StatusFailed);
    }
    // Logged as its notice is told: once until it changes.
    reportLeftOutLocal(DiskEntry(path), dir, dir ? LeftOut::UnreadableFolder : LeftOut::Unreadable, error);
}

void SyncManager::markUnlookable(const QString& absolute, int error)
{
    pass.unlookable.insert(CaseInsensitiveKey(absolute), error);
    // Noted before the history id can move on past it: saved with the next
    // move of the history id, or before the pass's letter.
    noteLeftOut(absolute);
}

bool SyncManager::underUnlookable(const QString& absolute) const
{
    if (pass.unlookable.isEmpty())
        return false;
    QString path = absolute;
    while (!path.isEmpty()) {
        if (pass.unlookable.contains(CaseInsensitiveKey(path)))
            return true;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        path.truncate(slash);
    }
    return false;
}

bool SyncManager::holdsUnlookable(const QString& absolute)
{
    if (pass.unlookable.isEmpty())
        return false;
    // The folders above each entry left out, made once for as many
    // questions as come: asked for every deleted row, one scan each would
    // cost rows times entries.
    if (pass.unlookableAbove.madeOf != pass.unlookable.size()) {
        pass.unlookableAbove.folders.clear();
        for (auto it = pass.unlookable.cbegin(); it != pass.unlookable.cend(); ++it) {
            QString folder = caseFold(it.key().text());
            for (qsizetype slash = folder.lastIndexOf(QLatin1Char('/')); slash > 0;
                 slash = folder.lastIndexOf(QLatin1Char('/'))) {
                folder.truncate(slash);
                if (pass.unlookableAbove.folders.contains(folder))
                    break;
                pass.unlookableAbove.folders.insert(folder);
            }
        }
        pass.unlookableAbove.madeOf = pass.unlookable.size();
    }
    return pass.unlookableAbove.folders.contains(caseFold(absolute));
}

// ---- The note of what is owed a full pass ----

void SyncManager::readLeftOutNote()
{
    if (leftOutLooksRead)
        return;
    leftOutLooksRead = true;
    savedLeftOut = ConfigStore::instance()->value(leftOutLooksKey);
    const QString inside = rootPath + QLatin1Char('/');
    for (const QString& line : savedLeftOut.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        if (line.startsWith(QLatin1Char('/')) || bar < 0) {
            leftOutLooks.insert(line);
            continue;
        }
        bool ok = false;
        const quint64 device = line.left(bar).toULongLong(&ok);
        const QString path = line.mid(bar + 1);
        // Of another sync folder, or damaged: nothing to owe.
        if (ok && path.startsWith(inside))
            leftOutVolumes.insert(path, {path.mid(rootPath.size()), device});
    }
}

QString SyncManager::leftOutText() const
{
    // A line an entry: its path, or "<device>|<path>" for a folder whose
    // volume was away. Names hold no line break (the naming rules refuse
    // them), and a path begins with "/".
    QStringList lines(leftOutLooks.cbegin(), leftOutLooks.cend());
    for (auto it = leftOutVolumes.cbegin(); it != leftOutVolumes.cend(); ++it)
        lines << QString::number(it->device) + QLatin1Char('|') + it.key();
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

void SyncManager::noteLeftOut(const QString& absolute)
{
    const auto away = pass.volumesAway.constFind(absolute);
    if (away != pass.volumesAway.cend()) {
        const auto noted = leftOutVolumes.constFind(away.key());
        if (noted != leftOutVolumes.cend() && noted->device == away->device && noted->fullPath == away->fullPath)
            return;
        leftOutVolumes.insert(away.key(), *away);
    } else if (!leftOutLooks.contains(absolute)) {
        leftOutLooks.insert(absolute);
    } else {
        return;
    }
    leftOutUnsaved = true;
}

bool SyncManager::saveLeftOut()
{
    // Built and written only when something was noted since the last
    // write, and then only this one setting.
    if (!leftOutUnsaved)
        return true;
    const QString text = leftOutText();
    if (text != savedLeftOut) {
        if (!ConfigStore::instance()->saveValue(leftOutLooksKey, text)) {
            qCWarning(lcSync, "failed: save the entries left out");
            return false;
        }
        savedLeftOut = text;
    }
    leftOutUnsaved = false;
    return true;
}

bool SyncManager::saveHistoryId(const QString& id)
{
    // What was left out must be noted before the history moves past the
    // changes it missed: else a kill here would owe it nothing.
    if (!saveLeftOut()) {
        result.setCode(ResultDatabaseError);
        return false;
    }
    historyId = id;
    LocalDatabase::instance()->setUserHistoryId(diskId, historyId);
    return true;
}

void SyncManager::noteLeftOutOfFullPass()
{
    // Everything else was compared in full: only what this pass left out
    // still owes one. Written with the pass's end; until then the settings
    // keep the larger note, which costs at most one more full pass.
    leftOutLooks.clear();
    leftOutVolumes.clear();
    leftOutUnsaved = true;
    for (auto it = pass.unlookable.cbegin(); it != pass.unlookable.cend(); ++it)
        noteLeftOut(it.key().text());
    for (const QString& link : std::as_const(pass.deadLinksOwed))
        noteLeftOut(link);
}

bool SyncManager::lookedAgainAtLeftOut()
{
    // What changed there meanwhile was passed over with it: only a full
    // pass compares it all again, once any of it can be looked at.
    FileSystem* fs = FileSystem::instance();
    for (const QString& path : std::as_const(leftOutLooks)) {
        const FileSystem::Attributes facts = fs->attributes(path);
        if (facts.cannotLook())
            continue;
        QList<FileSystem::Listed> unused;
        if (!facts.exists || (facts.directory ? fs->listFolder(path, &unused) == 0
                                              : fs->use(path) != FileSystem::Use::Unreadable))
            return true;
    }
    // A volume away is back once its folder is on the volume it was synced
    // on, or holds its entries again (whatever the device says).
    for (auto it = leftOutVolumes.cbegin(); it != leftOutVolumes.cend(); ++it) {
        const FileSystem::Attributes facts = fs->attributes(it.key());
        if (facts.cannotLook())
            continue;
        SyncItem row;
        if (!facts.exists || !facts.directory || facts.device == it->device
            || !LocalDatabase::instance()->getItemByPath(diskId, it->fullPath, true, row)
            || !holdsNoneOfItsEntries(it.key(), row.id))
            return true;
    }
    return false;
}
