/*
 * Runs single SQL statements against a database file through a short-lived connection that has the
 * store's case-folding collation installed, returning rows as "|"-joined text or a success flag.
 * The same file also formats sync items as field lists and captures warnings through a
 * process-wide Qt message handler. Each call adds, uses and removes a connection under one fixed
 * name, so two calls must not overlap. Captured warnings are kept in a mutex-guarded list and
 * drained by take().
 */
#include "support/DbInspect.h"

#include "data/CaseFoldCollation.h"

#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <utility>

namespace {

template <typename Body>
auto withConnection(const QString& file, Body body)
{
    const QString name = QStringLiteral("inspect");
    // This default value, an empty list or false, is what the caller gets when opening the file or
    // installing the collation fails.
    decltype(body(std::declval<QSqlDatabase&>())) result{};
    {
        // The inner scope destroys this handle before removeDatabase runs. Qt warns if a
        // connection is removed while a handle to it is still alive.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        // The store's tables compare names with a collation of its own.
        if (db.open() && installCaseFoldCollation(db))
            result = body(db);
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

QMutex warningsMutex;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg) {
        previousHandler(type, context, message);
        return;
    }
    // Every other message type is stored instead of being printed, whichever thread emits it.
    QMutexLocker locker(&warningsMutex);
    warnings << message;
}

} // namespace

QStringList sqlRows(const QString& file, const QString& sql)
{
    return withConnection(file, [&](QSqlDatabase& db) {
        QStringList rows;
        QSqlQuery query(db);
        query.exec(sql);
        while (query.next()) {
            QStringList columns;
            for (int i = 0; i < query.record().count(); ++i)
                columns << (query.isNull(i) ? QStringLiteral("<null>") : query.value(i).toString());
            rows << columns.join(QLatin1Char('|'));
        }
        return rows;
    });
}

bool sqlExec(const QString& file, const QString& sql)
{
    return withConnection(file, [&](QSqlDatabase& db) { return QSqlQuery(db).exec(sql); });
}

QStringList itemFields(const SyncItem& item)
{
    return {item.name,
            item.isDir ? QStringLiteral("dir") : QStringLiteral("file"),
            item.hash,
            item.id,
            item.parentId,
            QString::number(item.size),
            QString::number(item.shareType),
            item.shareId,
            QString::number(item.status),
            item.modified.isValid() ? QString::number(item.modified.toMSecsSinceEpoch()) : QStringLiteral("invalid"),
            item.revision,
            item.fullPath};
}

WarningLog::WarningLog()
{
    // previousHandler is a single global, so only one WarningLog should be alive at a time. The
    // destructor reinstates the saved handler.
    previousHandler = qInstallMessageHandler(collect);
}

WarningLog::~WarningLog()
{
    qInstallMessageHandler(previousHandler);
}

QStringList WarningLog::take()
{
    QMutexLocker locker(&warningsMutex);
    return std::exchange(warnings, {});
}
