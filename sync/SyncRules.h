#pragma once
// Small rules of the engine that need none of its state: kept apart so each
// can be checked on its own.
#include <QDateTime>
#include "platform/FileSystem.h"

#include "platform/DiskEntry.h"
#include <QString>
#include <QVariantMap>

class SyncItem;

// Whether an absolute path lies strictly inside the folder root (absolute
// too), checked component by component after cleaning; ".." anywhere in the
// path refuses it.
bool isStrictlyInside(const QString& root, const QString& path);

// Whether the entry at path lies inside root on the disk itself: the real
// path of its parent (every link resolved) is root's real path or below it.
// The entry itself is not followed, so a link inside may go; nothing is
// reached through one, nor through a link standing for root's path.
bool isReallyInside(const QString& root, const QString& path);

// Whether a listing entry still is what a row recorded: the same revision,
// or the same 40-digit hash in any letter case.
bool sameServerContent(const SyncItem& entry, const SyncItem& row);

// Whether a file row stands for content that never wholly reached this PC:
// a download began and nothing synced the file since, or it failed. Such a
// row missing here is no deletion by the user: the file comes down again.
bool contentNeverArrived(const SyncItem& row);

// The name a conflict copy takes: the base (a folder's whole name, a file's
// name without its last suffix), "(" who "-" when ")", "(" number ")" from 2
// on, and a file's suffix. Who is made safe for a file name.
// The name always fits one path component (maxNameBytes in the file name
// encoding), and within room characters (none: -1) where cutting the base
// down to its first character can reach that; where it cannot, the copy is a
// long path whatever its name and the room is let go. Cuts take whole
// characters from the end: the base first, down to one; only for the byte
// limit then who, the suffix and the base's last.
QString conflictName(const QString& fileName, bool isDir, const QString& who, const QDateTime& when, int number = 1,
                     int room = -1);

// The hidden file in the same folder that a download replacing the file of
// this server id writes first: ".~" makes the sync pass over it.
QString downloadTempName(const QString& fileId);
// Whether a file name is one downloadTempName gives.
bool isDownloadTempName(const QString& name);

// Whether a metadata answer's status letter says the item is deleted on the
// service ("D") or gone for good ("X"), in any letter case.
bool isDeletedOnServer(const QVariantMap& meta);

// The engine's numbers for a history entry's action type, as the log shows
// them. The file and folder creations differ by their service text only.
enum HistoryAction {
    HistoryFileEF0 = 0, // a file new or changed
    HistoryFileEF1 = 1,
    HistoryFileEF2 = 2,
    HistoryFileMoved = 3,
    HistoryFileDeleted = 4,
    HistoryFileEF5 = 5,
    HistoryFileRenamed = 6,
    HistoryFolderED0 = 7, // a folder created
    HistoryFolderED5 = 8,
    HistoryFolderED2 = 9,
    HistoryFolderMoved = 10,
    HistoryFolderDeleted = 11,
    HistoryFolderRenamed = 12,
    HistoryRecycleBin = 13,
    HistoryShared = 14,
    HistoryShareJoined = 15,       // when it names this account's disk
    HistoryUnshared = 16,
    HistoryShareWithdrawn = 17,    // or its folder replaced
    HistoryDiskFolderRenamed = 18, // when it names this account's disk
    HistoryIgnored = 19,
    HistoryUnknown = 20,
};

// The action of a history entry's action type; HistoryUnknown for a type it
// does not know. Compared exactly: the service writes them in upper case.
int historyAction(const QString& acttype);

// The id a shared-folder marker holds. The marker is outside input: a link
// is not followed (it could show a file from anywhere), and text that cannot
// be an id comes back empty. False only when a plain marker file cannot be
// read.
bool readMarkerId(const DiskEntry& entry, QString& id);

// What a walk does with a listed entry that may be a link: Follow it (also
// anything that is no link), or refuse it for why: a folder link below a
// linked folder (Depth), one into its own parent chain (Recur), a folder link
// whose target is missing, a link or no folder (TargetDir), a file link whose
// target is missing, a link or not a regular file (TargetFile), one whose
// links lead round in a loop (Loop).
enum class LinkVerdict { Follow, Depth, Recur, TargetDir, TargetFile, Loop };
LinkVerdict checkLink(const DiskEntry& entry, bool insideLink);
// The log text of a refusal with one %s for the path ("invalid symbolic
// link(depth) %s"); null for Follow.
const char* linkRefusalFormat(LinkVerdict verdict);

// What a walk needs to know of an entry it listed. The listing itself tells a
// plain file or folder (no link) from the rest on most file systems; links,
// other kinds and entries the listing leaves open are looked at.
inline FileSystem::Attributes listedFacts(const DiskEntry& entry)
{
    return entry.kind();
}

// When the entry (a link's target) was last written, in UTC as the rows keep
// it; invalid when it is gone.
inline QDateTime modifiedUtc(const DiskEntry& entry)
{
    return entry.modifiedUtc();
}

// A FIFO, socket or device: nothing the service can hold, so the walks pass
// it over rather than fail on it (or block reading it) every time.
inline bool isOtherKind(const FileSystem::Attributes& facts)
{
    return facts.exists && !facts.directory && !facts.regular;
}
