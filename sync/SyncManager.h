#pragma once
#include "data/CaseInsensitiveKey.h"
#include "data/FileHasher.h"
#include "data/SyncItem.h"
#include "data/SyncResult.h"
#include "net/SyncProtocol.h"
#include "sync/SyncResultCode.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>

class QFileInfo;

// The sync engine: the state of the signed-in account's synchronisation and
// the passes that keep the sync folder and the service in step. It lives on
// the sync scheduler's thread, which builds it, prepares it with init(), runs
// its passes one at a time and deletes it. stop() is the one entry point
// meant for another thread.
class SyncManager : public QObject {
    Q_OBJECT
public:
    explicit SyncManager(QObject* parent = nullptr);
    ~SyncManager() override;

    // Checks the account and this PC with the service and loads the account's
    // row; false leaves the reason in result.code.
    bool init();
    // Any thread. Ends the running step at its next check and interrupts the
    // server call or transfer in flight; the manager stays stopped for good.
    void stop();

    // Emits the server's notifications that arrived since the last call; the
    // first call only notes where the history stands. Any thread; a second
    // call waits for the one running.
    bool fetchNotifications();

    // The first database change of a pass announces itself once.
    void setModified();
    // op: 0 save, 1 save and redraw, 2 save with subtree, 3 that and redraw,
    // 4 delete; others write nothing. A failed write sets result code 9.
    void storeItem(SyncItem& item, unsigned op);
    void setItemStatus(SyncItem& item, int status);
    static bool isPathTooLong(const QFileInfo& info, bool isDir);

    // The shared-folder marker in a folder (absolute path); empty when none.
    QString readShareInfo(const QString& local);
    // Marker and look of the item's local folder follow its share type.
    bool saveShareInfo(const SyncItem& item);
    // Whether an ancestor of the item is a share root.
    bool isInSharedFolder(const SyncItem& item);
    // The folder row at a full path ("/a/b"); missing levels are created on
    // the server one at a time when create is set.
    bool getFolder(const QString& path, SyncItem& folder, bool create);
    // A local rename or move, announced as progress; never replaces a target.
    bool renameLocal(const QString& source, const QString& target);

    SyncProtocol protocol;
    QString rootFolderId;
    QString diskId;
    QString syncId;
    QString historyId; // empty: the next pass runs the full server pass
    QString rootPath;
    QString deviceName;
    QString notifyHistoryId;
    QString pushServer;
    int pushPort = 0;
    QString pushChannel;
    QDateTime accountInfoTime;
    // Set from another thread, polled by every step.
    std::atomic<bool> stopRequested{false};
    bool lastFullSyncOk = true;
    bool compareModifiedTime = false;
    int uploadsSinceNoti = 0;
    int notiCount = 5;
    bool insideSymbolicLink = false;
    bool inSharedFolder = false;
    bool firstPrepare = true;
    bool modifiedEmitted = false;
    bool asyncHistory = false;
    QHash<CaseInsensitiveKey, SyncItem> pendingNewFiles;
    FileHasher hasher;
    QString uploadHost;
    QString currentTransferPath;
    bool lastDownloadFatal = false;
    SyncResult result;
    bool lastUploadWasUpdate = false;

signals:
    void reset();
    void modified();
    void needToStop();
    void notify(QVariantMap history);
    void serviceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
    void progress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed);
    void restartRequest(int msec);

public slots:
    void onDownloadProgress(qint64 bytesGot, qint64 bytesTotal, int nSpeed);
    void onUploadProgress(qint64 bytesSent, qint64 bytesTotal, int nSpeed);

private:
    Q_DISABLE_COPY(SyncManager)

    // The local path of a full path, as the disk spells it.
    QString localPath(const QString& fullPath) const;
    // Ends a failed notification request; a rejected sign-in asks for a
    // restart.
    bool notificationsFailed(const SyncProtocol& client);

    // Keeps the sync thread's and the push thread's notification fetches
    // apart: notifyHistoryId is theirs alone.
    QMutex notifyMutex;
};
