#pragma once
// Small helpers that several of SyncManager's files share. Private to the
// engine: nothing outside sync/SyncManager*.cpp includes this.
#include "platform/FileSystem.h"

#include <QFileInfo>
#include <QScopedValueRollback>
#include <QString>
#include <QVariantMap>

namespace syncinternal {

inline const QString markerName = QStringLiteral(".nbinfo");

// What a walk needs to know of an entry it listed. The listing itself tells a
// plain file or folder (no link) from the rest on most file systems; links,
// other kinds and entries the listing leaves open go to the platform layer.
inline FileSystem::Attributes listedFacts(const QFileInfo& entry)
{
    if (!entry.isSymLink() && (entry.isDir() || entry.isFile())) {
        FileSystem::Attributes facts;
        facts.exists = true;
        facts.directory = entry.isDir();
        facts.regular = !facts.directory;
        return facts;
    }
    return FileSystem::instance()->attributes(entry.filePath());
}

// Whether the entry itself is there. A path whose folder is missing is not
// there either: before a rename or a create, nothing else may be assumed.
inline bool entryThere(const QString& path)
{
    return FileSystem::instance()->attributes(path).exists;
}

// A FIFO, socket or device: nothing the service can hold, so the walks pass
// it over rather than fail on it every pass.
inline bool isOtherKind(const FileSystem::Attributes& facts)
{
    return facts.exists && !facts.directory && !facts.regular;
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
