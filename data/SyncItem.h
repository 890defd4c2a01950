#pragma once
#include "data/CaseInsensitiveKey.h"

#include <QDateTime>
#include <QMultiHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// Values of SyncItem::status, stored as numbers in the database.
enum ItemStatus {
    StatusSynced = 0,
    StatusTransferring = 1,
    StatusFailed = 2,
    StatusDeleted = 3,
    StatusUploadPending = 4,
    StatusBlocked = 5,
    StatusRefused = 6,
    StatusUnknown = 7,
};

// Values of SyncItem::shareType, stored as numbers in the database.
enum ShareType {
    ShareNone = 0,   // no share root
    ShareOwn = 1,    // a folder this account shares
    ShareJoined = 2, // another account's shared folder this account joined
};

// One file or folder of the sync tree, as the server listing, the database
// and the engine see it. A plain value.
class SyncItem {
public:
    SyncItem() = default;
    SyncItem(const QString& name, bool isDir, const QString& hash, const QString& id,
             const QString& parentId, qint64 size, int shareType, const QString& shareId,
             int status, const QDateTime& modified, const QString& revision,
             const QString& fullPath);
    explicit SyncItem(const QVariantMap& map);
    SyncItem(const QVariantMap& map, const QString& fullPath);

    // Fills every field but fullPath from one entry of a server metadata answer.
    void setFromMap(const QVariantMap& map);

    QString name;
    bool isDir = false;
    QString hash;
    QString id;
    QString parentId;
    qint64 size = 0;
    int shareType = 0;
    QString shareId;
    int status = StatusUnknown;
    QDateTime modified;
    QString revision;
    QString fullPath;
};

// "F" -> 1 (shared by this account), "T" -> 2 (joined), anything else 0.
int parseShareType(const QString& text);
// A modification time as the service writes it, "yyyyMMddhhmmss" on this
// machine's local clock, as the instant it names (in UTC); invalid when it
// names none.
QDateTime parseServiceTime(const QString& text);

// One letter per status for the log and the shell overlays; 'X' when unknown.
char statusLetter(int status);

// Adds one page of a server folder listing to a name index. Entries are never
// replaced, so names differing only in case all stay; value() by name gives
// the entry added last. Entries without an id are skipped.
void indexServerEntries(const QVariantList& entries,
                        QMultiHash<CaseInsensitiveKey, SyncItem>& index,
                        const QString& parentPath);
