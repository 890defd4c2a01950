#pragma once
#include "data/SyncItem.h"
#include "platform/FileSystem.h"

#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <memory>

class PinnedFolder;

// Unlinking's removal of the sync folder's content: only what that sync held,
// told by its rows as they stood when it was unlinked, and only while the disk
// still holds those very bytes (size and time as recorded, then the hash). A
// file the rows do not name or whose bytes they do not prove (changed, never
// synced, made after the unlink, not looked at, a link, a file with other
// names) stays, and so do the folders that hold it: a folder goes only once
// empty. Nothing outside the folder is reached: every folder is entered
// through a descriptor of the one above it, never through a link, and only
// while it is the folder the first look found there. The sync folder itself
// stays when a new set-up has chosen it meanwhile (claim()).
//
// Built where the unlink runs, so a set-up's claim made before run() starts
// counts; run() looks into the folder, on a thread of its own.
class UnlinkRemoval {
public:
    // rowsRead false: the rows could not be read, and nothing is removed.
    UnlinkRemoval(const QString& root, const QList<SyncItem>& files, const QList<SyncItem>& folders,
                  bool rowsRead = true);
    ~UnlinkRemoval();
    UnlinkRemoval(const UnlinkRemoval&) = delete;
    UnlinkRemoval& operator=(const UnlinkRemoval&) = delete;

    // False when something it would take could not go: worth a second run.
    bool run();

    // A set-up has chosen folder as its sync folder: every removal running
    // for it keeps the folder itself (and its look), or makes it again where
    // it had just gone. Called before the set-up looks whether it is there.
    static void claim(const QString& folder);

private:
    struct Claim {
        QString root;
        std::atomic<bool> claimed{false};
    };
    // Under the claims' mutex.
    static QList<std::weak_ptr<Claim>>& running();
    bool claimed() const { return m_claim->claimed.load(); }
    // Device and inode of each folder at its first look, by its case-folded
    // path relative to the sync folder.
    using Looked = QHash<QString, FileSystem::Identity>;
    // The folder at relative below root, entered step by step: 0, or the
    // errno (ELOOP where a link stands on the way, ESTALE where a folder is
    // not the one looked at).
    static int openBelow(const PinnedFolder& root, const QString& relative, const Looked& looked,
                         PinnedFolder* out);
    // Why the file name in folder, which the rows name, stays; null when its
    // bytes are proven the synced ones.
    static const char* whyKept(const SyncItem& file, const PinnedFolder& folder, const QString& name);
    // Removes the folder when it holds nothing but the program's own marks.
    static bool removeFolder(const PinnedFolder& root, const QString& relative, const Looked& looked);
    // Removes the program's own marks of a folder that holds nothing else;
    // false when it holds anything else.
    static bool removeMarks(const PinnedFolder& folder);

    const QString m_root;
    const QList<SyncItem> m_files;
    const QList<SyncItem> m_folders;
    const bool m_rowsRead;
    const std::shared_ptr<Claim> m_claim;
};
