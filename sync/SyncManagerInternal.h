#pragma once
// Small helpers that several of SyncManager's files share. Private to the
// engine: nothing outside sync/SyncManager*.cpp includes this.
#include "platform/FileSystem.h"
#include "sync/SyncRules.h"

#include "platform/DiskEntry.h"
#include <QScopedValueRollback>
#include <QString>
#include <QVariantMap>
#include <cerrno>

namespace syncinternal {

inline const QString markerName = QStringLiteral(".nbinfo");

using ::isOtherKind;
using ::listedFacts;

// Whether the entry itself is there. A path whose folder is missing is not
// there either: before a rename or a create, nothing else may be assumed.
inline bool entryThere(const QString& path)
{
    return FileSystem::instance()->attributes(path).exists;
}

// The placeholder a pass made is still what it made: the same file, empty
// and unwritten. Anything else there is the user's.
inline bool placeholderUntouched(const QString& path, const FileSystem::Stamp& made)
{
    FileSystem::Stamp now;
    return made.size == 0 && FileSystem::instance()->stamp(path, &now) && now == made;
}

// A link that leads to nothing, or round in a loop, which no volume coming
// back mends: an entry of its own (in the way, or a refused link), not one
// out of reach.
inline bool isLinkToNothing(const DiskEntry& entry)
{
    return entry.isSymLink() && (FileSystem::isGone(entry.lookError()) || entry.lookError() == ELOOP);
}

// A link whose target is not there (deleted, moved, never made): it leads
// nowhere until one is made again. The link's own look tells it; a target
// that cannot be looked at is another matter.
inline bool leadsNowhere(const FileSystem::Attributes& facts)
{
    return facts.link && FileSystem::isGone(facts.error);
}
inline bool leadsNowhere(const DiskEntry& entry)
{
    return entry.isSymLink() && FileSystem::isGone(entry.lookError());
}

inline bool isSignInRejected(int httpStatus)
{
    return httpStatus == 401 || httpStatus == 402 || httpStatus == 407 || httpStatus == 410;
}

inline QString entryText(const QVariantMap& entry, const char* key)
{
    return entry.value(QLatin1String(key)).toString();
}

inline bool isMoveLimit(int httpStatus)
{
    return httpStatus == 516 || httpStatus == 517;
}

// Raises a flag of the pass for one step when raise is set (a folder reached
// through a link, say); the flag's earlier value comes back however the step
// ends.
class RaisedFlag {
public:
    RaisedFlag(bool& flag, bool raise) : rollback(flag, flag || raise) {}

private:
    QScopedValueRollback<bool> rollback;
};

} // namespace syncinternal
