#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QNetworkReply;

// The blocking client of the service's JSON API. One short-lived object per
// use, on the thread that made it: each call sends its request, waits for the
// reply in a nested event loop and leaves the reply's network error and HTTP
// status in lastNetworkError and lastHttpStatus for the caller to read. Only
// HTTP 200 is success. Each operation has a builder (prefix "send") that
// writes the log line, sends the request and returns the reply.
//
// The implementation is split by concern:
//   SyncProtocol.cpp         set-up, sending, waiting for replies, reading JSON
//   SyncProtocolFiles.cpp    listings, metadata, folder and file changes, uploads
//   SyncProtocolAccount.cpp  account, version, host and devices
//   SyncProtocolHistory.cpp  history, shared folders, notices and open counts
// SyncProtocolInternal.h holds the helpers these files share.
class SyncProtocol : public QObject {
    Q_OBJECT
public:
    SyncProtocol();
    ~SyncProtocol() override;

    // Wait limit of every API reply.
    int timeoutMs;
    // The largest reply body taken, far beyond any listing page; a larger one
    // is cut off unread and its call fails (lastNetworkError then says
    // UnknownContentError).
    static constexpr qint64 maxReplyBytes = 16 * 1024 * 1024;
    QNetworkAccessManager apiManager;   // shares the session's cookie jar
    QNetworkAccessManager pingManager;  // fire-and-forget, no cookies
    bool wasInterrupted;
    // Of the last reply that was judged; both 0 from the start of every
    // request until its reply has been judged.
    int lastNetworkError;
    int lastHttpStatus;
    QByteArray lastBody;  // the raw body last read

    // The API host, possibly with the per-user prefix; set on the GUI thread
    // before other threads start using it.
    static QString serverHost;
    static QString hostPrefix;

    QString apiUrl(const QString& path) const;
    QNetworkReply* get(const QUrl& url);
    QNetworkReply* post(const QUrl& url, const QByteArray& body);
    bool waitReply(QNetworkReply* reply, bool deleteAfter);
    static bool parseJson(const QByteArray& body, QVariant& out);
    bool readVariant(QNetworkReply* reply, QVariant& out);
    bool readMap(QNetworkReply* reply, QVariantMap& out);

    // Listings and metadata.
    bool metaDataQueryFolder(const QString& folderId, const QString& to, const QString& length, QVariantMap& out,
                             bool async);
    QNetworkReply* sendMetaDataQueryFolder(const QString& folderId, const QString& to, const QString& length,
                                           bool async);
    bool metaDataQueryFile(const QString& fileId, QVariantMap& out, bool async);
    QNetworkReply* sendMetaDataQueryFile(const QString& fileId, bool async);

    // Folder and file changes.
    bool fileOpsCreateFolder(const QString& parentFolderId, const QString& name, QVariantMap& out);
    QNetworkReply* sendFileOpsCreateFolder(const QString& parentFolderId, const QString& name);
    bool folderRename(const QString& folderId, const QString& newName);
    QNetworkReply* sendFolderRename(const QString& folderId, const QString& newName);
    bool folderMove(const QString& targetFolderId, const QString& folderId);
    QNetworkReply* sendFolderMove(const QString& targetFolderId, const QString& folderId);
    bool fileMove(const QString& targetFolderId, const QString& fileId);
    QNetworkReply* sendFileMove(const QString& targetFolderId, const QString& fileId);
    bool fileRename(const QString& fileId, const QString& newName);
    QNetworkReply* sendFileRename(const QString& fileId, const QString& newName);
    bool fileCopy(const QString& fileId, const QString& targetFolderId, const QString& fileName, QVariantMap& out);
    QNetworkReply* sendFileCopy(const QString& fileId, const QString& targetFolderId, const QString& fileName);
    bool fileOpsMoveFolder(const QString& currentFolderId, const QString& targetFolderId, const QString& folderId);
    QNetworkReply* sendFileOpsMoveFolder(const QString& currentFolderId, const QString& targetFolderId,
                                         const QString& folderId);
    bool fileOpsMoveFile(const QString& targetFolderId, const QString& fileId);
    QNetworkReply* sendFileOpsMoveFile(const QString& targetFolderId, const QString& fileId);
    bool fileOpsCopyFolder(const QString& folderId, const QString& targetFolderId, QVariantMap& out);
    QNetworkReply* sendFileOpsCopyFolder(const QString& folderId, const QString& targetFolderId);
    bool fileOpsCopyFile(const QString& fileId, const QString& targetFolderId, QVariantMap& out);
    QNetworkReply* sendFileOpsCopyFile(const QString& fileId, const QString& targetFolderId);
    bool fileOpsCopy(const QString& folderId, const QString& targetFolderId, const QString& fileId,
                     QVariantMap& out);
    QNetworkReply* sendFileOpsCopy(const QString& folderId, const QString& targetFolderId, const QString& fileId);
    bool fileOpsDeleteFolder(const QString& folderId);
    bool fileOpsDeleteFile(const QString& fileId);
    QNetworkReply* sendFileOpsDelete(const QString& folderId, const QString& fileId);

    // Uploads.
    bool uploadPathQuery(QVariantMap& out);
    QNetworkReply* sendUploadPathQuery();
    bool uploadPathQueryForFile(const QString& fileName, const QString& folderId, QVariantMap& out);
    QNetworkReply* sendUploadPathQueryForFile(const QString& fileName, const QString& folderId);
    bool uploadComplete(int count, const QString& taskId, const QString& folderId, const QString& fileId);
    bool uploadCompleteEF1(int count, const QString& taskId, const QString& folderId, const QString& fileId);
    bool uploadCompleteFolder(int count, const QString& taskId, const QString& folderId);
    bool fileApiCheck(QVariantMap& out);
    QNetworkReply* sendFileApiCheck();

    // Account, version and host.
    bool accountInfo(QVariantMap& out);
    QNetworkReply* sendAccountInfo();
    bool versionInfo(QVariantMap& out);
    QNetworkReply* sendVersionInfo();
    // The per-user host prefix as text; empty when the service gives none
    // that can stand in a host name.
    bool infoHost(QVariant& out);
    QNetworkReply* sendInfoHost();

    // Devices.
    bool deviceAdd(const QString& name, QVariantMap& out);
    QNetworkReply* sendDeviceAdd(const QString& name);
    bool deviceUpdate(const QString& deviceId, const QString& name, const QString& status, QVariantMap& out);
    QNetworkReply* sendDeviceUpdate(const QString& deviceId, const QString& name, const QString& status);
    bool deviceInfo(const QString& deviceId, QVariantMap& out);
    QNetworkReply* sendDeviceInfo(const QString& deviceId);
    bool deviceFeed(const QString& deviceId);
    QNetworkReply* sendDeviceFeed(const QString& deviceId);

    // History.
    bool historyList(const QString& hmode, const QString& histid, int length, QVariantMap& out, bool async);
    QNetworkReply* sendHistoryList(const QString& hmode, const QString& histid, int length, bool async);
    bool historyCurrent(QString& out, const QString& histid, bool async);
    QNetworkReply* sendHistoryCurrent(const QString& histid, bool async);
    bool historyCurrentCheck(const QString& histid, QVariantMap& out);
    QNetworkReply* sendHistoryCurrentCheck(const QString& histid);
    bool historyCount(const QString& historyId, const QString& hmode, int& out, bool async);
    QNetworkReply* sendHistoryCount(const QString& historyId, const QString& hmode, bool async);
    bool historyTaskId(QVariant& out);
    QNetworkReply* sendHistoryTaskId();
    bool historyByFolder(const QString& id, const QString& folderId, const QString& hmode, QVariantList& out);
    QNetworkReply* sendHistoryByFolder(const QString& id, const QString& folderId, const QString& hmode);

    // Shared folders and notices.
    bool shareInfo(const QString& folderId, QVariantList& out);
    QNetworkReply* sendShareInfo(const QString& folderId);
    bool shareWithdraw(const QString& folderId, QVariantMap& out);
    QNetworkReply* sendShareWithdraw(const QString& folderId);
    bool shareDrop(const QString& folderId, bool deleteYn);
    QNetworkReply* sendShareDrop(const QString& folderId, bool deleteYn);
    bool notiCall(const QString& folderId, QVariantMap& out);
    QNetworkReply* sendNotiCall(const QString& folderId);
    // Not waited for; the reply goes when it finishes.
    void openCounter(int key, const QString& extra);

signals:
    void interrupted();
    void serviceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);

public slots:
    void interrupt();

private slots:
    void sslErrors(QNetworkReply*, QList<QSslError> errors);
    void onFinished(QNetworkReply* pReply);

private:
    // GET/POST of an API path whose query is already encoded.
    QNetworkReply* getApi(const QString& path);
    QNetworkReply* postApi(const QString& path, const QByteArray& body);
    bool deleteRule(QNetworkReply* reply, const QString& id, const QString& key);
    bool uploadCompleteCall(const QString& path);

    // True when waitReply reached the reply's end and judged it; false when
    // it gave up first (no reply, interrupt, time-out).
    bool replyJudged = false;
};
