#pragma once
#include "data/BoundedPathList.h"

#include <QMetaType>
#include <QString>

#include <array>

// The outcome of one sync pass, handed by value across threads.
class SyncResult {
public:
    // The lists, by index; renames hold the old and the new path per change.
    enum List {
        FoldersAdded = 0,
        FilesAdded = 1,
        FolderRenames = 2,
        FileRenames = 3,
        FilesModified = 4,
        FoldersDeleted = 5,
        FilesDeleted = 6,
        LongFolders = 7, // folders with too long a path
        LongFiles = 8,   // files with too long a path
        BlockedFiles = 9,
        RefusedFolders = 10, // folders whose name the naming rules refuse
        RefusedFiles = 11,   // files whose name the naming rules refuse
        LargeFiles = 12,     // files of 4 GiB or more
        // Synced files renamed to a refused name: the old path, whose copy
        // on the service went with the old name.
        RefusedRenames = 13,
        // Entries the service sent that could not be made, written, moved,
        // renamed or put in place here: the trouble is on this PC, not the
        // service's.
        UnwritableFiles = 14,
        // Files this user may not read, left out of the pass: every one it
        // met, and of those the ones to tell of (not told before, or saved
        // or renamed since), as with the other reasons a file stays out.
        UnreadableFiles = 15,
        UnreadableToTell = 16,
        // Folders the engine could not look into (no permission, a volume
        // gone away, a failed listing), left out with all they hold and told
        // as unreadable files are.
        UnreadableFolders = 17,
        UnreadableFoldersToTell = 18,
        ListCount = 19,
    };

    SyncResult();

    // Resets the code and the lists; path and flag stay.
    void clear();
    void setError(int code, const QString& path, bool flag);
    void setCode(int code);

    // A path the list still keeps is not added, nor counted, again.
    void addLongNameFolder(const QString& path);
    void addLongNameFile(const QString& path);
    void addBlockedFile(const QString& path);
    void addRefusedNameFolder(const QString& path);
    void addRefusedNameFile(const QString& path);
    void addLargeFile(const QString& path);
    void addRefusedRename(const QString& oldPath);
    void addUnwritableFile(const QString& path);
    void addUnreadableFile(const QString& path, bool tell);
    void addUnreadableFolder(const QString& path, bool tell);
    // The failure's path is one the pass left out as unreadable (a file or
    // a folder).
    bool pathUnreadable() const;
    // The failure's path is one this PC could not write.
    bool pathUnwritable() const;

    int code = 0;
    QString path;
    bool flag = false; // path names a folder
    std::array<BoundedPathList, ListCount> lists;
};

Q_DECLARE_METATYPE(SyncResult)
