#pragma once
// Private to the LocalDatabase implementation files.
#include "data/LocalDatabase.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <optional>

// Where the item columns of one SELECT are, looked up once per statement; a
// column the statement lacks is -1 and leaves its field as the caller set it.
struct ItemColumns {
    explicit ItemColumns(const QSqlRecord& record)
        : name(record.indexOf(QLatin1String("NAME")))
        , isFolder(record.indexOf(QLatin1String("ISFOLDER")))
        , hash(record.indexOf(QLatin1String("HASHADDR")))
        , id(record.indexOf(QLatin1String("ID")))
        , parentId(record.indexOf(QLatin1String("PARENTID")))
        , size(record.indexOf(QLatin1String("FILESIZE")))
        , shareType(record.indexOf(QLatin1String("SHAREYN")))
        , shareId(record.indexOf(QLatin1String("SHAREID")))
        , status(record.indexOf(QLatin1String("STATUS")))
        , modified(record.indexOf(QLatin1String("LASTDTTM")))
        , revision(record.indexOf(QLatin1String("REVISIONID")))
        , fullPath(record.indexOf(QLatin1String("FULLPATH")))
    {
    }

    void read(const QSqlQuery& query, SyncItem& item) const
    {
        const auto text = [&](int column, QString& field) {
            if (column >= 0)
                field = query.value(column).toString();
        };
        text(name, item.name);
        text(hash, item.hash);
        text(id, item.id);
        text(parentId, item.parentId);
        text(shareId, item.shareId);
        text(revision, item.revision);
        text(fullPath, item.fullPath);
        if (isFolder >= 0)
            item.isDir = query.value(isFolder).toString() == QLatin1String("Y");
        if (size >= 0)
            item.size = query.value(size).toLongLong();
        if (shareType >= 0)
            item.shareType = query.value(shareType).toInt();
        if (status >= 0)
            item.status = query.value(status).toInt();
        if (modified >= 0)
            item.modified = LocalDatabase::fromStoredTime(query.value(modified).toLongLong());
    }

    int name, isFolder, hash, id, parentId, size, shareType, shareId, status, modified, revision, fullPath;
};

struct CachedSqlStatement {
    CachedSqlStatement(const QSqlDatabase& db, const char* sql) : query(db), text(QString::fromUtf8(sql))
    {
        query.setForwardOnly(true); // rows are read once, in order
    }
    QSqlQuery query;
    QString text;
    bool busy = false;
    std::optional<ItemColumns> columns; // of an item SELECT, once it has run
};
