#include "data/LocalDatabase.h"
#include <algorithm>

#include "data/CaseFoldCollation.h"
#include "data/DataLog.h"
#include "data/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlRecord>
#include <QThreadStorage>
#include <atomic>
#include <optional>

namespace {

// Qt binds a null text as SQL NULL, which no "=" test ever matches; every text
// column is meant to hold text.
QVariant boundValue(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString && value.toString().isNull())
        return QString::fromLatin1("");
    return value;
}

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

} // namespace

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

namespace {

// One thread's connection and the statements prepared on it. QThreadStorage
// deletes it on that thread when the thread ends (the main thread's when the
// application object goes), which is the only place Qt lets the connection be
// closed; its statements go first.
struct ThreadConnection {
    QString name;
    int generation;
    QSqlDatabase db;
    QHash<QByteArray, CachedSqlStatement*> statements;
    ~ThreadConnection()
    {
        qDeleteAll(statements);
        statements.clear();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
};

QThreadStorage<ThreadConnection*> threadConnections;
std::atomic<int> connectionCount{0};

// What an IGNORED row always is: a file the server blocks, with no id.
SyncItem ignoredItem()
{
    SyncItem item;
    item.status = StatusBlocked;
    return item;
}

const char* const fileByIdSql =
    "SELECT FILENAME AS NAME, FOLDERID AS PARENTID, 'N' AS ISFOLDER, HASHADDR, FILESIZE, '' AS SHAREYN, "
    "'' AS SHAREID, STATUS,  LASTDTTM, REVISIONID, FULLPATH FROM DISKFILE WHERE DISKID=? AND FILEID=?";
const char* const folderByIdSql =
    "SELECT FOLDERNAME AS NAME, PFOLDERID AS PARENTID, 'Y' AS ISFOLDER, '' AS HASHADDR , 0 AS FILESIZE, "
    "SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID, FULLPATH FROM FOLDER WHERE DISKID=? AND FOLDERID=?";
const char* const fileByPathSql =
    "SELECT FILEID AS ID, FILENAME AS NAME, FOLDERID AS PARENTID, 'N' AS ISFOLDER, HASHADDR, FILESIZE, "
    "'' AS SHAREYN, '' AS SHAREID, STATUS,  LASTDTTM, REVISIONID FROM DISKFILE WHERE DISKID=? AND FULLPATH=?";
const char* const folderByPathSql =
    "SELECT FOLDERID AS ID, FOLDERNAME AS NAME, PFOLDERID AS PARENTID, 'Y' AS ISFOLDER, '' AS HASHADDR , "
    "0 AS FILESIZE, SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID FROM FOLDER WHERE DISKID=? AND FULLPATH=?";

} // namespace

LocalDatabase* LocalDatabase::instance()
{
    static LocalDatabase database;
    return &database;
}

LocalDatabase::LocalDatabase()
{
    QMutexLocker locker(&mutex);
    if (open())
        createTables();
}

QString LocalDatabase::filePath() const
{
    if (!pathOverride.isEmpty())
        return pathOverride;
    return joinPath(dataDirectory(), QStringLiteral("nimbrel.sqlite"));
}

bool LocalDatabase::open()
{
    return connection().isOpen();
}

QSqlDatabase LocalDatabase::connection()
{
    ThreadConnection* current = threadConnections.localData();
    if (!current || current->generation != generation) {
        const QString name = QStringLiteral("nimbrel-db-%1").arg(++connectionCount);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        if (db.isValid())
            db.setDatabaseName(QDir::toNativeSeparators(filePath()));
        else
            qCWarning(lcData, "db error : addDatabase");
        current = new ThreadConnection{name, generation, db, {}};
        threadConnections.setLocalData(current); // drops a stale one, statements and all
    }
    if (current->db.isValid() && !current->db.isOpen())
        openConnection(current->db);
    return current->db;
}

bool LocalDatabase::openConnection(QSqlDatabase& db)
{
    // The file will hold the saved login and every synced name: make it
    // private before SQLite creates it with the default mode.
    QFile file(QDir::fromNativeSeparators(db.databaseName()));
    if (!file.exists())
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner);
    file.close();
    if (!db.open()) {
        logError(db.lastError(), QStringLiteral("open"));
        return false;
    }
    // Before any statement: the item tables cannot be read without it.
    if (!installCaseFoldCollation(db))
        qCWarning(lcData, "db error: collation %s not installed", caseFoldCollationName);
    // A pass writes one row at a time, each its own commit. With a write-ahead
    // log synced only at checkpoints a commit costs no flush to the disk: every
    // committed row still survives the program being killed, and the file is
    // never left damaged; only the last commits before a power loss or a
    // system crash may be rolled back, which the next pass takes for files
    // it has not seen yet. Where the log cannot be used the defaults stay.
    QSqlQuery setting(db);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
        if (!setting.exec(QString::fromLatin1(pragma)))
            logError(setting.lastError(), QString::fromLatin1(pragma));
    }
    return true;
}

namespace {

// The item tables. Names and paths compare as the file system's resolver
// folds them (CASEFOLD); hashes are hexadecimal, where NOCASE is enough.
struct ItemTable {
    const char* name;
    const char* columns;    // in stored order, for copying rows over
    const char* definition; // everything after the table's name
};
const ItemTable itemTables[] = {
    {"FOLDER", "DISKID,FOLDERID,PFOLDERID,FOLDERNAME,SHAREYN,SHAREID,STATUS,LASTDTTM,FULLPATH",
     "(DISKID,FOLDERID,PFOLDERID,FOLDERNAME COLLATE CASEFOLD,SHAREYN,SHAREID,STATUS NOT NULL,LASTDTTM NOT NULL,"
     "FULLPATH COLLATE CASEFOLD,PRIMARY KEY (DISKID, FOLDERID) ON CONFLICT REPLACE)"},
    {"DISKFILE", "DISKID,FILEID,FOLDERID,FILENAME,HASHADDR,FILESIZE,STATUS,LASTDTTM,REVISIONID,FULLPATH",
     "(DISKID,FILEID,FOLDERID,FILENAME COLLATE CASEFOLD,HASHADDR COLLATE NOCASE,FILESIZE INTEGER DEFAULT 0 NOT "
     "NULL,STATUS NOT NULL,LASTDTTM NOT NULL,REVISIONID,FULLPATH COLLATE CASEFOLD,PRIMARY KEY (DISKID, FILEID) "
     "ON CONFLICT REPLACE)"},
    {"IGNORED", "DISKID,FOLDERID,FILENAME,HASHADDR,FILESIZE,LASTDTTM,FULLPATH",
     "(DISKID,FOLDERID,FILENAME COLLATE CASEFOLD,HASHADDR COLLATE NOCASE,FILESIZE INTEGER DEFAULT 0 NOT NULL,"
     "LASTDTTM NOT NULL,FULLPATH COLLATE CASEFOLD, PRIMARY KEY (DISKID, FOLDERID, FILENAME) ON CONFLICT REPLACE)"},
};

const char* const indexStatements[] = {
    "CREATE INDEX IF NOT EXISTS index_FOLDER_FULLPATH ON FOLDER(FULLPATH)",
    "CREATE INDEX IF NOT EXISTS index_DISKFILE_FULLPATH ON DISKFILE(FULLPATH)",
    "CREATE INDEX IF NOT EXISTS index_IGNORED_FULLPATH ON IGNORED(FULLPATH)",
    // A folder's children are read by parent id once per folder in every
    // pass; without these each read walks every row of the disk. One
    // column each, so that no look-up by path or id is drawn away from
    // the index it uses now by a disk-id prefix.
    "CREATE INDEX IF NOT EXISTS index_DISKFILE_FOLDERID ON DISKFILE(FOLDERID)",
    "CREATE INDEX IF NOT EXISTS index_FOLDER_PFOLDERID ON FOLDER(PFOLDERID)",
};

// PRAGMA user_version of a file whose item tables use CASEFOLD; files made
// before it have 0 and NOCASE columns.
constexpr int caseFoldSchemaVersion = 1;

} // namespace

void LocalDatabase::createTables()
{
    QSqlQuery query = newQuery();
    runDirect(query, "CREATE TABLE IF NOT EXISTS DISKUSER (DISKID,VELKOID UNIQUE ON CONFLICT REPLACE,SYNCID,HISTID,"
                     "STATUS,PATH,PRIMARY KEY (DISKID) ON CONFLICT REPLACE)");
    for (const ItemTable& table : itemTables) {
        const QByteArray sql = QByteArray("CREATE TABLE IF NOT EXISTS ") + table.name + ' ' + table.definition;
        runDirect(query, sql.constData());
    }
    runDirect(query, "CREATE TABLE IF NOT EXISTS CONFIG (KEY UNIQUE ON CONFLICT REPLACE,VALUE)");
    for (const char* sql : indexStatements)
        runDirect(query, sql);
    upgradeSchema(query);
}

void LocalDatabase::upgradeSchema(QSqlQuery& query)
{
    if (!runDirect(query, "PRAGMA user_version") || !query.next())
        return;
    const int version = query.value(0).toInt();
    query.finish();
    if (version >= caseFoldSchemaVersion)
        return;
    // Tables made with NOCASE are rebuilt with CASEFOLD, rows and all, and
    // their indexes made anew (in a new file there are no rows to carry);
    // all or nothing, so a file is never left half converted. A failure
    // leaves the old tables, which still work as they did, and the next
    // start tries again.
    const bool upgraded = inTransaction([&] {
        for (const ItemTable& table : itemTables) {
            Statement exists;
            if (!run(exists, "SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                     {QString::fromLatin1(table.name)}))
                return false;
            const bool found = exists->next();
            exists.release();
            if (!found)
                continue; // made as it is now once it can be made
            const QByteArray name(table.name);
            const QByteArray next = name + "_CASEFOLD";
            const QByteArray columns(table.columns);
            const QList<QByteArray> steps = {
                "DROP TABLE IF EXISTS " + next,
                "CREATE TABLE " + next + ' ' + table.definition,
                "INSERT INTO " + next + " (" + columns + ") SELECT " + columns + " FROM " + name,
                "DROP TABLE " + name, // its indexes go with it
                "ALTER TABLE " + next + " RENAME TO " + name,
            };
            for (const QByteArray& sql : steps) {
                if (!runDirect(query, sql.constData()))
                    return false;
            }
            for (const char* sql : indexStatements) {
                if (QByteArray(sql).contains(" ON " + name + '(') && !runDirect(query, sql))
                    return false;
            }
        }
        const QByteArray setVersion = "PRAGMA user_version=" + QByteArray::number(caseFoldSchemaVersion);
        return runDirect(query, setVersion.constData());
    });
    if (!upgraded)
        qCWarning(lcData, "db error: item tables kept with their old collation");
}

QSqlQuery LocalDatabase::newQuery()
{
    QSqlQuery query(connection());
    query.setForwardOnly(true); // rows are read once, in order
    return query;
}

bool LocalDatabase::injectedFailure(Step step, const QString& sql)
{
    if (!failHook || !failHook(step, sql))
        return false;
    logError(QSqlError(QStringLiteral("injected failure"), QString(), QSqlError::StatementError,
                       QStringLiteral("1")),
             sql);
    return true;
}

bool LocalDatabase::runStep(Step step, QSqlQuery& query, const QString& sql, const std::function<bool()>& action)
{
    if (injectedFailure(step, sql))
        return false;
    if (action())
        return true;
    logError(query.lastError(), sql);
    return false;
}

bool LocalDatabase::prepare(QSqlQuery& query, const char* sql)
{
    const QString text = QString::fromUtf8(sql);
    return runStep(Step::Prepare, query, text, [&] { return query.prepare(text); });
}

bool LocalDatabase::exec(QSqlQuery& query)
{
    return runStep(Step::Execute, query, query.lastQuery(), [&] { return query.exec(); });
}

void LocalDatabase::Statement::release()
{
    if (query)
        query->finish(); // resets the statement: its read transaction ends here
    if (cached)
        cached->busy = false;
    query = nullptr;
    cached = nullptr;
    own.reset();
}

bool LocalDatabase::borrow(Statement& statement, const char* sql)
{
    statement.release();
    const QSqlDatabase db = connection();
    ThreadConnection* current = threadConnections.localData();
    const QByteArray key = QByteArray::fromRawData(sql, qsizetype(qstrlen(sql)));
    CachedSqlStatement* cached = current->statements.value(key);
    if (cached && !cached->busy) {
        if (injectedFailure(Step::Prepare, cached->text))
            return false;
        cached->busy = true;
        statement.cached = cached;
        statement.query = &cached->query;
        return true;
    }
    const bool keep = !cached;
    auto made = std::make_unique<CachedSqlStatement>(db, sql);
    QSqlQuery& query = made->query;
    if (!runStep(Step::Prepare, query, made->text, [&] { return query.prepare(made->text); }))
        return false;
    if (!keep) {
        // Its text is being read further up the call: this use has its own.
        statement.own = std::make_unique<QSqlQuery>(std::move(made->query));
        statement.query = statement.own.get();
        return true;
    }
    made->busy = true;
    statement.cached = made.get();
    statement.query = &made->query;
    current->statements.insert(QByteArray(sql), made.release());
    return true;
}

bool LocalDatabase::run(Statement& query, const char* sql, const QVariantList& values)
{
    if (!borrow(query, sql))
        return false;
    for (int i = 0; i < values.size(); ++i)
        query->bindValue(i, boundValue(values.at(i)));
    return exec(*query);
}

bool LocalDatabase::runDirect(QSqlQuery& query, const char* sql)
{
    const QString text = QString::fromUtf8(sql);
    return runStep(Step::Execute, query, text, [&] { return query.exec(text); });
}

void LocalDatabase::logError(const QSqlError& error, const QString& what)
{
    qCWarning(lcData, "db error: %s(%d) @ %s", error.text().toUtf8().constData(), error.nativeErrorCode().toInt(),
              what.toUtf8().constData());
}

bool LocalDatabase::loadConfig(QHash<QString, QString>& values)
{
    QMutexLocker locker(&mutex);
    QSqlQuery query = newQuery();
    if (!runDirect(query, "SELECT * FROM CONFIG"))
        return false;
    const QSqlRecord record = query.record();
    const int key = record.indexOf(QStringLiteral("KEY"));
    const int value = record.indexOf(QStringLiteral("VALUE"));
    while (query.next())
        values.insert(query.value(key).toString(), query.value(value).toString());
    return true;
}

bool LocalDatabase::saveConfig(const QHash<QString, QString>& values)
{
    QMutexLocker locker(&mutex);
    bool ok = true;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        Statement query;
        if (!run(query, "INSERT INTO CONFIG (KEY, VALUE) VALUES (?, ?)", {it.key(), it.value()}))
            ok = false;
    }
    return ok;
}

qint64 LocalDatabase::toStoredTime(const QDateTime& time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

QDateTime LocalDatabase::fromStoredTime(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

void LocalDatabase::setFailHook(FailHook hook)
{
    LocalDatabase* db = instance();
    QMutexLocker locker(&db->mutex);
    db->failHook = std::move(hook);
}

void LocalDatabase::reopenForTests(const QString& path)
{
    LocalDatabase* db = instance();
    QMutexLocker locker(&db->mutex);
    db->pathOverride = path;
    ++db->generation;
    if (db->open())
        db->createTables();
}

bool LocalDatabase::readItems(const char* sql, const QVariantList& values, const SyncItem& base,
                              const std::function<bool(SyncItem&)>& take)
{
    Statement query;
    if (!run(query, sql, values))
        return false;
    // The columns of a statement never change: looked up on its first run.
    std::optional<ItemColumns> local;
    std::optional<ItemColumns>& columnsOf = query.cached ? query.cached->columns : local;
    if (!columnsOf)
        columnsOf.emplace(query->record());
    const ItemColumns& columns = *columnsOf;
    while (query->next()) {
        SyncItem item = base;
        columns.read(*query, item);
        if (!take(item))
            break;
    }
    return true;
}

bool LocalDatabase::readItem(const char* sql, const QVariantList& values, const SyncItem& base, SyncItem& item,
                             bool requireId)
{
    bool found = false;
    const bool ran = readItems(sql, values, base, [&](SyncItem& row) {
        if (!requireId || !row.id.isEmpty()) {
            item = row;
            found = true;
        }
        return false; // only the first row counts
    });
    return ran && found;
}

bool LocalDatabase::readIndex(const char* sql, const QVariantList& values, const SyncItem& base, ItemIndex& index,
                              const QString* parentPath)
{
    return readItems(sql, values, base, [&](SyncItem& item) {
        if (!item.id.isEmpty()) {
            if (parentPath)
                item.fullPath = joinPath(*parentPath, item.name);
            index.insert(item.name, item);
        }
        return true;
    });
}

bool LocalDatabase::getUser(const QString& velkoId, QString& diskId, QString& syncId, QString& historyId,
                            QString& status, QString& path)
{
    QMutexLocker locker(&mutex);
    Statement query;
    if (!run(query, "SELECT DISKID, SYNCID, HISTID, STATUS, PATH FROM DISKUSER WHERE VELKOID=?", {velkoId}))
        return false;
    const QSqlRecord record = query->record();
    const int diskColumn = record.indexOf(QLatin1String("DISKID"));
    const int syncColumn = record.indexOf(QLatin1String("SYNCID"));
    const int historyColumn = record.indexOf(QLatin1String("HISTID"));
    const int statusColumn = record.indexOf(QLatin1String("STATUS"));
    const int pathColumn = record.indexOf(QLatin1String("PATH"));
    if (!query->next())
        return false;
    diskId = query->value(diskColumn).toString();
    syncId = query->value(syncColumn).toString();
    historyId = query->value(historyColumn).toString();
    status = query->value(statusColumn).toString();
    path = query->value(pathColumn).toString();
    return true;
}

bool LocalDatabase::addUser(const QString& diskId, const QString& velkoId, const QString& syncId,
                            const QString& path)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "INSERT INTO DISKUSER (DISKID, VELKOID, SYNCID, STATUS, PATH) VALUES (?, ?, ?, 'X', ?)",
               {diskId, velkoId, syncId, path});
}

bool LocalDatabase::setUserStatus(const QString& diskId, const QString& status)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "UPDATE DISKUSER SET STATUS=? WHERE DISKID=?", {status, diskId});
}

bool LocalDatabase::setUserPath(const QString& diskId, const QString& path)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "UPDATE DISKUSER SET PATH=? WHERE DISKID=?", {path, diskId});
}

bool LocalDatabase::setUserHistoryId(const QString& diskId, const QString& historyId)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "UPDATE DISKUSER SET HISTID=? WHERE DISKID=?", {historyId, diskId});
}

bool LocalDatabase::getIgnoredByPath(const QString& diskId, const QString& fullPath, SyncItem& item)
{
    QMutexLocker locker(&mutex);
    SyncItem base = ignoredItem();
    base.fullPath = fullPath; // the caller's spelling, not the stored one
    return readItem("SELECT FILENAME AS NAME, FOLDERID AS PARENTID, HASHADDR, FILESIZE, LASTDTTM FROM IGNORED "
                    "WHERE DISKID=? AND FULLPATH=?",
                    {diskId, fullPath}, base, item);
}

bool LocalDatabase::getIgnored(const QString& diskId, const QString& folderId, const QString& fileName,
                               SyncItem& item)
{
    QMutexLocker locker(&mutex);
    SyncItem base = ignoredItem();
    base.name = fileName;
    base.parentId = folderId;
    return readItem("SELECT HASHADDR, FILESIZE, LASTDTTM, FULLPATH FROM IGNORED WHERE DISKID=? AND FOLDERID=? "
                    "AND FILENAME=?",
                    {diskId, folderId, fileName}, base, item);
}

bool LocalDatabase::addIgnored(const QString& diskId, const SyncItem& item)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query,
               "INSERT INTO IGNORED (DISKID, FOLDERID, FILENAME, HASHADDR, FILESIZE, LASTDTTM, FULLPATH) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               {diskId, item.parentId, item.name, item.hash, item.size, toStoredTime(item.modified), item.fullPath});
}

bool LocalDatabase::removeIgnored(const QString& diskId, const QString& folderId, const QString& fileName)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "DELETE FROM IGNORED WHERE DISKID=? AND FOLDERID=? AND FILENAME=?",
               {diskId, folderId, fileName});
}

bool LocalDatabase::clearDisk(const QString& diskId)
{
    static const char* const statements[] = {
        "DELETE FROM DISKFILE WHERE DISKID=?",
        "DELETE FROM FOLDER WHERE DISKID=?",
        "DELETE FROM IGNORED WHERE DISKID=?",
    };
    QMutexLocker locker(&mutex);
    bool ok = true;
    for (const char* sql : statements) {
        Statement query;
        if (!run(query, sql, {diskId}))
            ok = false;
    }
    return ok;
}

bool LocalDatabase::hasFileOfSize(const QString& diskId, quint64 size)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "SELECT FILEID FROM DISKFILE WHERE DISKID=? AND FILESIZE=? LIMIT 1",
               {diskId, qint64(size)})
        && query->next();
}

bool LocalDatabase::findFilesByHash(const QString& diskId, const QString& hash, quint64 size, ItemIndex& index)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.hash = hash;
    base.size = qint64(size);
    return readIndex("SELECT FILEID AS ID, FILENAME AS NAME, FOLDERID AS PARENTID, STATUS,  LASTDTTM, REVISIONID, "
                     "FULLPATH FROM DISKFILE WHERE DISKID=? AND HASHADDR=? AND FILESIZE=? AND STATUS=?",
                     {diskId, hash, qint64(size), int(StatusSynced)}, base, index);
}

bool LocalDatabase::recentFiles(const QString& diskId, QStringList& paths, int limit)
{
    QMutexLocker locker(&mutex);
    Statement query;
    if (!run(query,
             "SELECT FULLPATH, LASTDTTM FROM DISKFILE WHERE DISKID=? AND STATUS=? ORDER BY LASTDTTM DESC LIMIT ?",
             {diskId, int(StatusSynced), limit}))
        return false;
    const int column = query->record().indexOf(QLatin1String("FULLPATH"));
    while (query->next())
        paths << query->value(column).toString();
    return true;
}

bool LocalDatabase::listChildren(const QString& diskId, const QString& folderId, ItemIndex& index)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.parentId = folderId;
    return readIndex("SELECT FILEID AS ID, FILENAME AS NAME, 'N' AS ISFOLDER, HASHADDR, FILESIZE, '' AS SHAREYN, "
                     "'' AS SHAREID, STATUS,  LASTDTTM, REVISIONID, FULLPATH FROM DISKFILE WHERE DISKID=? AND "
                     "FOLDERID=? UNION ALL SELECT FOLDERID AS ID, FOLDERNAME AS NAME, 'Y' AS ISFOLDER, "
                     "'' AS HASHADDR , 0 AS FILESIZE, SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID, "
                     "FULLPATH FROM FOLDER WHERE DISKID=? AND PFOLDERID=?",
                     {diskId, folderId, diskId, folderId}, base, index);
}

bool LocalDatabase::listChildrenByPath(const QString& diskId, const QString& path, ItemIndex& index)
{
    QMutexLocker locker(&mutex);
    return readIndex("SELECT FILEID AS ID, FILENAME AS NAME, FOLDERID AS PARENTID, 'N' AS ISFOLDER, HASHADDR, "
                     "FILESIZE, '' AS SHAREYN, '' AS SHAREID, STATUS,  LASTDTTM, REVISIONID FROM DISKFILE WHERE "
                     "DISKID=? AND FOLDERID IN (SELECT FOLDERID FROM FOLDER WHERE DISKID=? AND FULLPATH=?) "
                     "UNION ALL SELECT FOLDERID AS ID, FOLDERNAME AS NAME, PFOLDERID AS PARENTID, 'Y' AS ISFOLDER, "
                     "'' AS HASHADDR , 0 AS FILESIZE, SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID FROM "
                     "FOLDER WHERE DISKID=? AND PFOLDERID IN (SELECT FOLDERID FROM FOLDER WHERE DISKID=? AND "
                     "FULLPATH=?)",
                     {diskId, diskId, path, diskId, diskId, path}, SyncItem(), index, &path);
}

bool LocalDatabase::getItemById(const QString& diskId, const QString& id, bool isFolder, SyncItem& item)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.id = id;
    return readItem(isFolder ? folderByIdSql : fileByIdSql, {diskId, id}, base, item);
}

bool LocalDatabase::getItemByPath(const QString& diskId, const QString& path, bool isFolder, SyncItem& item)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.fullPath = path; // the caller's spelling, not the stored one
    return readItem(isFolder ? folderByPathSql : fileByPathSql, {diskId, path}, base, item, true);
}

bool LocalDatabase::saveItem(const QString& diskId, const SyncItem& item)
{
    QMutexLocker locker(&mutex);
    Statement query;
    const qint64 modified = toStoredTime(item.modified);
    if (item.isDir)
        return run(query,
                   "INSERT INTO FOLDER (DISKID, FOLDERID, PFOLDERID, FOLDERNAME, SHAREYN, SHAREID, STATUS, LASTDTTM, "
                   "FULLPATH) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {diskId, item.id, item.parentId, item.name, item.shareType, item.shareId, item.status, modified,
                    item.fullPath});
    return run(query,
               "INSERT INTO DISKFILE (DISKID, FILEID, FOLDERID, FILENAME, HASHADDR, FILESIZE, STATUS, LASTDTTM, "
               "REVISIONID, FULLPATH) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {diskId, item.id, item.parentId, item.name, item.hash, item.size, item.status, modified, item.revision,
                item.fullPath});
}

bool LocalDatabase::saveItemTree(const QString& diskId, const SyncItem& item)
{
    QMutexLocker locker(&mutex);
    if (!item.isDir)
        return saveItem(diskId, item);
    // A half-done re-path would leave the folder at its old path with its
    // children at new ones, and the next pass would take the folder for one
    // deleted on this side.
    QSet<QString> visited;
    return inTransaction([&] { return saveTree(diskId, item, visited); });
}

bool LocalDatabase::saveFileItems(const QString& diskId, const QList<SyncItem>& items)
{
    QMutexLocker locker(&mutex);
    // One commit for a folder's worth of rows instead of one a row.
    return inTransaction([&] {
        return std::all_of(items.cbegin(), items.cend(),
                           [&](const SyncItem& item) { return !item.isDir && saveItem(diskId, item); });
    });
}

bool LocalDatabase::inTransaction(const std::function<bool()>& work)
{
    // The caller holds the mutex: it keeps other threads' statements out of
    // the transaction (and off the file while it is locked).
    QSqlQuery query = newQuery();
    if (!runDirect(query, "BEGIN"))
        return false;
    if (work() && runDirect(query, "COMMIT"))
        return true;
    runDirect(query, "ROLLBACK");
    return false;
}

bool LocalDatabase::saveTree(const QString& diskId, const SyncItem& item, QSet<QString>& visited)
{
    if (!item.isDir)
        return saveItem(diskId, item);
    if (!enterFolder(item.id, visited))
        return false;
    ItemIndex children;
    if (!listChildren(diskId, item.id, children))
        return false;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        SyncItem child = it.value();
        child.fullPath = joinPath(item.fullPath, child.name);
        if (!saveTree(diskId, child, visited))
            return false;
    }
    return saveItem(diskId, item);
}

bool LocalDatabase::enterFolder(const QString& id, QSet<QString>& visited)
{
    // Parent ids come from the service: a folder listed as its own parent,
    // or any loop of them, would otherwise be walked without end.
    if (visited.contains(id)) {
        qCWarning(lcData, "db error: folder %s lies below itself", qUtf8Printable(id));
        return false;
    }
    visited.insert(id);
    return true;
}

bool LocalDatabase::deleteItem(const QString& diskId, const QString& id, bool isFolder)
{
    QMutexLocker locker(&mutex);
    if (!isFolder || id.isEmpty()) {
        // Below an empty id lies every row whose parent id is empty: search
        // nothing there.
        Statement query;
        return isFolder ? run(query, "DELETE FROM FOLDER WHERE DISKID=? AND FOLDERID=?", {diskId, id})
                        : run(query, "DELETE FROM DISKFILE WHERE DISKID=? AND FILEID=?", {diskId, id});
    }
    // A tree goes whole or not at all: rows left below a folder whose own
    // row is gone could never be reached to be deleted again.
    QSet<QString> visited;
    return inTransaction([&] { return deleteTree(diskId, id, visited); });
}

bool LocalDatabase::deleteTree(const QString& diskId, const QString& id, QSet<QString>& visited)
{
    if (!enterFolder(id, visited))
        return false;
    Statement query;
    if (!run(query, "DELETE FROM DISKFILE WHERE DISKID=? AND FOLDERID=?", {diskId, id}))
        return false;
    if (!run(query, "DELETE FROM IGNORED WHERE DISKID=? AND FOLDERID=?", {diskId, id}))
        return false;
    query.release(); // the folders below use the same statements
    ItemIndex children; // only folders are left below
    if (!listChildren(diskId, id, children))
        return false;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        if (!deleteTree(diskId, it.value().id, visited))
            return false;
    }
    return run(query, "DELETE FROM FOLDER WHERE DISKID=? AND FOLDERID=?", {diskId, id});
}

bool LocalDatabase::deleteByStatus(const QString& diskId, int status)
{
    QMutexLocker locker(&mutex);
    Statement query;
    bool ok = run(query, "DELETE FROM DISKFILE WHERE DISKID=? AND STATUS=?", {diskId, status});
    if (!run(query, "SELECT FOLDERID AS ID FROM FOLDER WHERE DISKID=? AND STATUS=?", {diskId, status}))
        return false;
    const int column = query->record().indexOf(QLatin1String("ID"));
    QStringList ids;
    while (query->next()) {
        const QString id = query->value(column).toString();
        if (!id.isEmpty())
            ids << id;
    }
    query.release();
    for (const QString& id : ids) {
        if (!deleteItem(diskId, id, true))
            ok = false;
    }
    return ok;
}
