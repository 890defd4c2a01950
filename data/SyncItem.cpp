#include "data/SyncItem.h"

#include "data/PathUtils.h"

SyncItem::SyncItem(const QString& name, bool isDir, const QString& hash, const QString& id,
                   const QString& parentId, qint64 size, int shareType, const QString& shareId,
                   int status, const QDateTime& modified, const QString& revision,
                   const QString& fullPath)
    : name(name)
    , isDir(isDir)
    , hash(hash)
    , id(id)
    , parentId(parentId)
    , size(size)
    , shareType(shareType)
    , shareId(shareId)
    , status(status)
    , modified(modified)
    , revision(revision)
    , fullPath(fullPath)
{
}

SyncItem::SyncItem(const QVariantMap& map)
{
    setFromMap(map);
}

SyncItem::SyncItem(const QVariantMap& map, const QString& fullPath)
    : fullPath(fullPath)
{
    setFromMap(map);
}

void SyncItem::setFromMap(const QVariantMap& map)
{
    name = map.value(QStringLiteral("name")).toString();
    isDir = map.value(QStringLiteral("isDir")).toBool();
    const QString extension = map.value(QStringLiteral("extension")).toString();
    if (!isDir && !extension.isEmpty())
        name += QLatin1Char('.') + extension;
    hash = map.value(QStringLiteral("hash")).toString();
    id = map.value(QStringLiteral("id")).toString();
    parentId = map.value(QStringLiteral("parentId")).toString();
    // The JSON reader keeps numbers as text; anything unreadable is 0.
    size = map.value(QStringLiteral("bytes")).toLongLong();
    if (map.value(QStringLiteral("shareRootYn")).toString().compare(QLatin1String("Y"), Qt::CaseInsensitive) == 0)
        shareType = parseShareType(map.value(QStringLiteral("shareyn")).toString());
    else
        shareType = 0;
    shareId = map.value(QStringLiteral("shareid")).toString();
    status = map.value(QStringLiteral("disable")).toBool() ? StatusBlocked : StatusUnknown;
    modified = QDateTime::fromString(map.value(QStringLiteral("modified")).toString(),
                                     QStringLiteral("yyyyMMddhhmmss"));
    revision = map.value(QStringLiteral("revision")).toString();
}

int parseShareType(const QString& text)
{
    if (text.compare(QLatin1String("F"), Qt::CaseInsensitive) == 0)
        return ShareOwn;
    if (text.compare(QLatin1String("T"), Qt::CaseInsensitive) == 0)
        return ShareJoined;
    return ShareNone;
}

char statusLetter(int status)
{
    static const char letters[] = "GTFDUI";
    if (status < 0 || status > 5)
        return 'X';
    return letters[status];
}

void indexServerEntries(const QVariantList& entries,
                        QMultiHash<CaseInsensitiveKey, SyncItem>& index,
                        const QString& parentPath)
{
    for (const QVariant& entry : entries) {
        SyncItem item(entry.toMap());
        if (item.id.isEmpty())
            continue;
        item.fullPath = joinPath(parentPath, item.name);
        index.insert(item.name, item);
    }
}
