/*
 * Collects the outcome of a sync run: one error code with the path and flag that came with it, and
 * path lists by kind, each filled through addOnce so a path appears at most once per list.
 */
#include "data/SyncResult.h"

namespace {

void addOnce(BoundedPathList& list, const QString& path)
{
    // The contains check runs before add, so a repeated path never goes into the list a second
    // time.
    if (!list.paths.contains(path))
        list.add(path);
}

} // namespace

SyncResult::SyncResult()
    : lists{{BoundedPathList(10), BoundedPathList(10), BoundedPathList(20), BoundedPathList(20),
             BoundedPathList(10), BoundedPathList(10), BoundedPathList(10), BoundedPathList(10),
             BoundedPathList(10), BoundedPathList(10), BoundedPathList(10), BoundedPathList(10),
             BoundedPathList(10), BoundedPathList(10), BoundedPathList(10), BoundedPathList(10),
             BoundedPathList(10), BoundedPathList(10), BoundedPathList(10)}}
{
}

void SyncResult::clear()
{
    // Resets the code and empties the lists but leaves path and flag as they were.
    code = 0;
    for (BoundedPathList& list : lists)
        list.clear();
}

void SyncResult::setError(int code, const QString& path, bool flag)
{
    this->code = code;
    this->path = path;
    this->flag = flag;
}

void SyncResult::setCode(int code)
{
    // Unlike setError, drops the path and flag, so pathUnreadable and pathUnwritable answer false
    // afterwards.
    this->code = code;
    path.clear();
    flag = false;
}

void SyncResult::addLongNameFolder(const QString& path)
{
    addOnce(lists[LongFolders], path);
}

void SyncResult::addLongNameFile(const QString& path)
{
    addOnce(lists[LongFiles], path);
}

void SyncResult::addBlockedFile(const QString& path)
{
    addOnce(lists[BlockedFiles], path);
}

void SyncResult::addRefusedNameFolder(const QString& path)
{
    addOnce(lists[RefusedFolders], path);
}

void SyncResult::addRefusedNameFile(const QString& path)
{
    addOnce(lists[RefusedFiles], path);
}

void SyncResult::addLargeFile(const QString& path)
{
    addOnce(lists[LargeFiles], path);
}

void SyncResult::addRefusedRename(const QString& oldPath)
{
    addOnce(lists[RefusedRenames], oldPath);
}

void SyncResult::addUnwritableFile(const QString& path)
{
    addOnce(lists[UnwritableFiles], path);
}

void SyncResult::addUnreadableFile(const QString& path, bool tell)
{
    addOnce(lists[UnreadableFiles], path);
    // Every unreadable file goes in the first list; tell also puts it in the second.
    if (tell)
        addOnce(lists[UnreadableToTell], path);
}

void SyncResult::addUnreadableFolder(const QString& path, bool tell)
{
    addOnce(lists[UnreadableFolders], path);
    if (tell)
        addOnce(lists[UnreadableFoldersToTell], path);
}

bool SyncResult::pathUnreadable() const
{
    // Matches the path given to setError against the unreadable file and folder lists; with no
    // path, false.
    return !path.isEmpty()
           && (lists[UnreadableFiles].paths.contains(path) || lists[UnreadableFolders].paths.contains(path));
}

bool SyncResult::pathUnwritable() const
{
    return !path.isEmpty() && lists[UnwritableFiles].paths.contains(path);
}
