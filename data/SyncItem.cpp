/*
 * Builds SyncItem values from server metadata maps and turns the service's time and share fields
 * into the stored forms; indexServerEntries applies setFromMap to each entry of a listing page and
 * keys the result by name.
 */
#include "data/SyncItem.h"

#include "data/PathUtils.h"
#include "platform/LocalZone.h"

#include <algorithm>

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
    // Folders never get the extension added; a file named "a" with extension "txt" becomes
    // "a.txt".
    if (!isDir && !extension.isEmpty())
        name += QLatin1Char('.') + extension;
    hash = map.value(QStringLiteral("hash")).toString();
    id = map.value(QStringLiteral("id")).toString();
    parentId = map.value(QStringLiteral("parentId")).toString();
    // The JSON reader keeps numbers as text; anything unreadable is 0.
    size = map.value(QStringLiteral("bytes")).toLongLong();
    // shareyn is read only for a share root: an entry whose shareRootYn is anything but "Y" (in
    // any case) gets 0, whatever shareyn says.
    if (map.value(QStringLiteral("shareRootYn")).toString().compare(QLatin1String("Y"), Qt::CaseInsensitive) == 0)
        shareType = parseShareType(map.value(QStringLiteral("shareyn")).toString());
    else
        shareType = 0;
    shareId = map.value(QStringLiteral("shareid")).toString();
    // Only the disable flag decides here: a disabled entry is blocked, and anything else starts as
    // unknown.
    status = map.value(QStringLiteral("disable")).toBool() ? StatusBlocked : StatusUnknown;
    modified = parseServiceTime(map.value(QStringLiteral("modified")).toString());
    revision = map.value(QStringLiteral("revision")).toString();
}

QDateTime parseServiceTime(const QString& text)
{
    // The common form is read directly and its local time turned into an
    // instant in memory: Qt's parser converts each through mktime() several
    // times, and each looks at the zone's file again.
    const bool plain = text.size() == 14 && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (plain) {
        const auto field = [&text](int at, int length) { return QStringView(text).mid(at, length).toInt(); };
        const QDate date(field(0, 4), field(4, 2), field(6, 2));
        const QTime time(field(8, 2), field(10, 2), field(12, 2));
        qint64 msecs = 0;
        // When the zone gives no instant, the text falls through to Qt's parser below.
        if (LocalZone::toMSecsSinceEpoch(date, time, &msecs))
            return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    }
    // Near a change of the zone's offset, and any other form, Qt decides as
    // it always did (a time a change skipped names no instant).
    const QDateTime local = QDateTime::fromString(text, QStringLiteral("yyyyMMddhhmmss"));
    // An invalid parse is returned as it is, not converted.
    return local.isValid() ? local.toUTC() : local;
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
    // Only statuses 0 through 5 have a letter, so StatusRefused and StatusUnknown also give 'X'.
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
        // Each kept entry gets its full path under parentPath before insert, which adds it beside
        // any entry under the same key.
        if (item.id.isEmpty())
            continue;
        item.fullPath = joinPath(parentPath, item.name);
        index.insert(item.name, item);
    }
}
