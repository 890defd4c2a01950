#pragma once
#include "data/FileHasher.h"

#include "platform/DiskEntry.h"
#include <QString>
#include <QThread>
#include <atomic>

// Re-hashes, once, every file of the sync folder that the database holds as
// synced with its size unchanged, and marks those whose content differs as
// upload pending: the directory watcher misses a file rewritten in place, or
// a change behind a link. Folder links it may follow are reported through
// symLink so the scheduler can watch them. Runs after a good pass at idle
// priority; the scheduler stops it before every pass.
class SyncHashChecker : public QThread {
    Q_OBJECT
public:
    explicit SyncHashChecker(QObject* parent = nullptr);
    ~SyncHashChecker() override;

    // Ends a running check after the current hash chunk and waits for it
    // at most waitMs; false when it still runs then (held up in a look the
    // system does not return), when it must not be deleted: it ends by
    // itself once the look returns.
    static constexpr int StopWaitMs = 5000;
    bool stop(int waitMs = StopWaitMs);
    // How many checks are walking in this process, a check left running by
    // an earlier scheduler included.
    static int walking();

    QString diskId;
    QString rootPath;
    std::atomic<bool> stopRequested{false}; // never cleared
    bool skipped = false;      // a synced file was left out (in use, unreadable)
    bool inLink = false;       // the walk is below a linked folder
    bool foundChanges = false; // a changed file was marked
    FileHasher hasher;

signals:
    void symLink(QString sPath);

protected:
    void run() override;

private:
    void checkFolder(const QString& relative);
    bool checkSymLink(const DiskEntry& entry);
    // Marks the row upload pending only when it is still what the hash was
    // compared with: a pass may have rewritten it in the meantime.
    bool markChanged(const QString& path, qint64 size, const QString& hash);
};
