#pragma once
#include "support/NothingLostOracle.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// One item of the drive as an account sees it.
struct CloudEntry {
    QString id;
    QString parentId; // in this account's view
    QString name;     // with extension
    QString path;     // "/a/b.txt" from this account's root; "/" for the root
    bool isDir = false;
    bool deleted = false;  // answers status "D" until purged
    bool disabled = false; // blocked by the service: never served
    QString hash;          // lower-case hex SHA-1; empty for folders
    QString revision;
    qint64 size = 0;
    QDateTime modified;
    int shareType = 0; // 0 none, 1 shared by this account, 2 joined by this account
    QString shareId;
};

// One stored content version. Every version ever stored is kept, also after
// its file was overwritten, deleted or purged.
struct CloudVersion {
    QString fileId;
    QString revision;
    QString name; // the file's name when this version was stored
    QString hash;
    qint64 size = 0;
    QByteArray content; // shared, never copied per version
    QDateTime stored;
};

// The outcome of one operation: status 200, or the HTTP status (API) or
// "X-CODE" (transfers) that the service answers for it.
struct CloudResult {
    int status = 200;
    QString id;       // the item made or changed (withdraw: the new folder id)
    QString revision; // uploads
    bool ok() const { return status == 200; }
    static CloudResult failed(int status)
    {
        CloudResult result;
        result.status = status;
        return result;
    }
};

// The in-memory drive behind the stand-in service: accounts and their
// devices, one tree of folders and files with every content version,
// shares between accounts, and each account's history. Every operation runs
// under one lock, so the HTTP front may serve from its own thread while a
// test acts as another device.
//
// Operations named after what a device does check what the service checks
// (unique names among live siblings without regard to case, quota, size
// limit, refused contents, blocked names, move and copy limits) and append
// the history entries that the change produces in every account that sees
// it. The seed operations check nothing and record nothing: they set up the
// state a client finds on its first look.
class CloudModel {
public:
    using Account = int;

    struct AccountInfo {
        QString loginId;
        QString password;
        QString diskId;
        QString rootId;
        QString name;
        QString status = QStringLiteral("Y");
        qint64 quota = qint64(10) << 30;
        int notiCount = 5;
        QString pushServer = QStringLiteral("127.0.0.1");
        int pushPort = 0;
        QString pushChannel = QStringLiteral("nimbrel");
        int loginCode = 200; // what a correct login answers (203 maintenance, 406 locked, ...)
    };
    struct Device {
        QString id;
        QString name;
        QString type;
        QString status = QStringLiteral("Y"); // "N": unregistered
    };
    struct Limits {
        qint64 maxFileSize = qint64(4) << 30; // uploads above it: 426
        int maxChildren = 0; // a move or copy into a fuller folder: 516; 0 no limit
        int maxDepth = 0;    // a move or copy deeper than this: 517; 0 no limit
    };
    struct HistoryEntry {
        qint64 id = 0;
        bool notice = false; // "NS" rather than "ES"
        QVariantMap fields;  // as served, "histid" included
    };
    // A file as the download server hands it out.
    struct Download {
        int status = 200;
        CloudVersion version;
        QDateTime modified;
    };
    enum class UploadMode { New, Overwrite, OverwriteUnchecked };

    CloudModel();

    // A file name as the service splits it: at its last dot, the extension
    // being what follows; no extension when nothing follows.
    static void splitFileName(const QString& name, QString& base, QString& extension);
    // Whether text matches a pattern in which '*' stands for any run of
    // characters, '/' included; letter case counts unless told otherwise.
    static bool wildcardMatch(const QString& pattern, const QString& text,
                              Qt::CaseSensitivity cs = Qt::CaseSensitive);

    // Accounts.
    Account addAccount(const QString& loginId, const QString& password,
                       const QString& name = QString());
    std::optional<Account> accountByLogin(const QString& loginId) const;
    AccountInfo account(Account account) const;
    int accountCount() const;
    void setAccount(Account account, const AccountInfo& info);
    qint64 usedBytes(Account account) const;
    QString currentHistoryId(Account account) const;
    // The push server's port in every account, those added later included.
    void setPushPort(int port);

    // Devices of an account.
    QString addDevice(Account account, const QString& name, const QString& type = QStringLiteral("W"));
    std::optional<Device> device(Account account, const QString& id) const;
    bool updateDevice(Account account, const Device& device);
    bool removeDevice(Account account, const QString& id);

    // Service-wide rules.
    Limits limits() const;
    void setLimits(const Limits& limits);
    void blockName(const QString& wildcard);  // uploads and folders of such names: 411
    void refuseContent(const QString& hash);  // uploads: 508; downloads: 508
    // The item is listed with this parent id, whatever holds it.
    void misstateParent(const QString& id, const QString& parentId);
    bool isBlockedName(const QString& name) const;
    bool asyncHistory() const;
    void setAsyncHistory(bool async);

    // Acting as a device of the account.
    CloudResult createFolder(Account account, const QString& parentId, const QString& name);
    CloudResult upload(Account account, const QString& folderId, const QString& name,
                       const QByteArray& content, UploadMode mode = UploadMode::New,
                       const QString& revision = QString(), const QString& hash = QString());
    CloudResult overwrite(Account account, const QString& fileId, const QByteArray& content);
    CloudResult rename(Account account, const QString& id, const QString& name);
    CloudResult move(Account account, const QString& id, const QString& targetFolderId);
    CloudResult copy(Account account, const QString& id, const QString& targetFolderId,
                     const QString& name = QString());
    CloudResult remove(Account account, const QString& id);
    CloudResult share(Account owner, const QString& folderId);
    CloudResult join(Account account, const QString& folderId, const QString& parentId);
    CloudResult withdraw(Account account, const QString& folderId);
    CloudResult drop(Account account, const QString& folderId, bool deleteToo);
    void addNotice(Account account, const QVariantMap& fields);
    // A sync-history entry as given, for entries no device operation makes:
    // "histid" is set; "taskyn" and "diskid" only when not given.
    void addHistory(Account account, const QVariantMap& fields);

    // Seeding and service-side changes (no checks, no history).
    QString seedFolder(Account account, const QString& parentId, const QString& name);
    QString seedFile(Account account, const QString& parentId, const QString& name,
                     const QByteArray& content, const QDateTime& modified = QDateTime());
    QString makePath(Account account, const QString& path); // folders made as needed
    void setDisabled(const QString& fileId, bool disabled);
    void purge(const QString& id = QString()); // one deleted item, or all of them: 404 from then on
    void forgetHistory(Account account);      // older history ids answer 518 from now on
    // The account gets a new, empty root folder; the old tree stays stored
    // but out of the account's view. Returns the new root's id.
    QString replaceRoot(Account account);
    // Lets go of the content of every version no file shows now (their
    // records stay): what a long run of big uploads would hold. Returns how
    // many were let go.
    int dropOldContent();

    // Reading.
    QString idAt(Account account, const QString& path) const; // exact name first, then any case
    std::optional<CloudEntry> entry(Account account, const QString& id) const;
    QList<CloudEntry> children(Account account, const QString& folderId) const; // live ones
    // A page of them: count (all when negative) from the first (from 0); total
    // takes how many there are.
    QList<CloudEntry> children(Account account, const QString& folderId, int first, int count,
                               int& total) const;
    QList<CloudEntry> snapshot(Account account) const; // the live tree, parents before children
    QList<TreeEntry> tree(Account account) const;      // the same for the oracle
    QList<CloudVersion> versions(const QString& fileId = QString()) const;
    QByteArray content(const QString& fileId) const;
    Download download(Account account, const QString& folderId, const QString& fileId,
                      const QString& revision) const;
    QList<HistoryEntry> history(Account account) const;
    // Entries of a mode after an id, oldest first; status 518 when the id is
    // older than what is kept, 400 when it is no history id. With a limit
    // (0 or more) out holds at most that many; total takes how many there are.
    int historyAfter(Account account, bool notice, const QString& afterId,
                     QList<HistoryEntry>& out, int limit = -1, int* total = nullptr) const;
    QStringList sharedFoldersIn(Account account, const QString& folderId) const;

private:
    struct Node {
        QString id;
        QString parentId;
        QString name;
        bool isDir = false;
        bool deleted = false;
        bool disabled = false;
        QDateTime modified;
        int version = -1;   // index into versions
        QString shareId;    // set while its owner shares the folder
        QStringList children;
        int deletedChildren = 0; // among children, until purged
        qint64 placed = 0;  // when it joined its parent: the order of the parent's children
        QMultiHash<QString, QString> named; // live children by case-folded name
    };
    struct Mount { // a foreign shared folder joined by an account
        Account account;
        QString folderId;
        QString parentId;
        QString name;
    };
    struct AccountData {
        AccountInfo info;
        QList<Device> devices;
        QList<HistoryEntry> history;
        QList<int> noticesUpTo;  // notices among history up to each entry
        qint64 historyFloor = 0; // ids below it are gone
        qint64 used = 0;         // bytes of its live files
    };

    QString newId(bool isDir);
    QString makeNode(const QString& parentId, const QString& name, bool isDir);
    void placeChild(const QString& id, const QString& parentId);
    void nameChild(const QString& id);
    void unnameChild(const QString& id);
    void storeContent(const QString& fileId, const QByteArray& content, const QString& hash,
                      const QDateTime& modified);
    void addUsage(const QString& id, qint64 bytes);
    const Node* node(const QString& id) const;
    const Node* liveNode(Account account, const QString& id) const;
    const Node* liveFolder(Account account, const QString& id) const;
    const Node* changeable(Account account, const QString& id, int& status) const;
    const Mount* mountOf(Account account, const QString& id) const;
    Mount* mountOf(Account account, const QString& id);
    QString viewParent(Account account, const QString& id) const;
    QString viewName(Account account, const QString& id) const;
    bool visible(Account account, const QString& id) const;
    QSet<Account> viewers(const QString& id) const;
    std::optional<Account> ownerOf(const QString& id) const;
    QString viewPath(Account account, const QString& id) const;
    QStringList viewChildren(Account account, const QString& folderId) const;
    QString liveChildNamed(Account account, const QString& folderId, const QString& name) const;
    bool inSubtree(const QString& id, const QString& ancestorId) const;
    int depth(Account account, const QString& id) const;
    int height(const QString& id) const;
    qint64 subtreeBytes(const QString& id) const;
    // A move keeps the item: its own name is no clash. A copy is a new item
    // beside its source, which its name must not match in any case.
    enum class Placing { Move, Copy };
    int placeCheck(Account account, const QString& id, const QString& targetId, const QString& name,
                   Placing placing) const;
    CloudEntry entryFor(Account account, const Node& n) const;
    QString copyTree(const QString& id, const QString& parentId, const QString& name);
    void markDeleted(const QString& id);
    void note(const QString& id, const QSet<Account>& before, const QString& acttype,
              const QVariantMap& extra = QVariantMap());
    void appendHistory(Account account, bool notice, QVariantMap fields);
    QVariantMap itemFields(Account account, const QString& id) const;

    mutable QRecursiveMutex mutex;
    QList<AccountData> accounts;
    QList<Mount> mounts;
    QHash<QString, Node> nodes;
    QList<CloudVersion> stored;
    QHash<QString, bool> refusedHashes;
    QStringList blockedNames;
    QHash<QString, QString> misstatedParents;
    Limits rules;
    bool async = false;
    int pushPort = 0;
    qint64 nextItem = 100000;
    qint64 nextPlacing = 0;
    qint64 nextRevision = 0;
    qint64 nextHistory = 1000000;
    qint64 nextShare = 5000;
};
