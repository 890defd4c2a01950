#include "data/LocalDatabase.h"

#include "data/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlRecord>
#include <QThreadStorage>
#include <atomic>

namespace {

// One thread's connection. QThreadStorage deletes it on that thread when the
// thread ends (the main thread's when the application object goes), which is
// the only place Qt lets the connection be closed.
struct ThreadConnection {
    QString name;
    int generation;
    ~ThreadConnection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

QThreadStorage<ThreadConnection*> threadConnections;
std::atomic<int> connectionCount{0};

// Qt binds a null text as SQL NULL, which no "=" test ever matches; every text
// column is meant to hold text.
QVariant boundValue(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString && value.toString().isNull())
        return QString::fromLatin1("");
    return value;
}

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
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            if (db.isValid())
                db.setDatabaseName(QDir::toNativeSeparators(filePath()));
            else
                qWarning("db error : addDatabase");
        }
        current = new ThreadConnection{name, generation};
        threadConnections.setLocalData(current); // drops a stale one
    }
    QSqlDatabase db = QSqlDatabase::database(current->name, false);
    if (db.isValid() && !db.isOpen())
        openConnection(db);
    return db;
}

bool LocalDatabase::openConnection(QSqlDatabase& db)
{
    // The file will hold the saved login and every synced name: make it
    // private before SQLite creates it with the default mode.
    QFile file(QDir::fromNativeSeparators(db.databaseName()));
    if (!file.exists())
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner);
    file.close();
    if (db.open())
        return true;
    logError(db.lastError(), QStringLiteral("open"));
    return false;
}

void LocalDatabase::createTables()
{
    static const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS DISKUSER (DISKID,VELKOID UNIQUE ON CONFLICT REPLACE,SYNCID,HISTID,STATUS,PATH,"
        "PRIMARY KEY (DISKID) ON CONFLICT REPLACE)",
        "CREATE TABLE IF NOT EXISTS FOLDER (DISKID,FOLDERID,PFOLDERID,FOLDERNAME COLLATE NOCASE,SHAREYN,SHAREID,"
        "STATUS NOT NULL,LASTDTTM NOT NULL,FULLPATH COLLATE NOCASE,PRIMARY KEY (DISKID, FOLDERID) ON CONFLICT REPLACE)",
        "CREATE TABLE IF NOT EXISTS DISKFILE (DISKID,FILEID,FOLDERID,FILENAME COLLATE NOCASE,HASHADDR COLLATE NOCASE,"
        "FILESIZE INTEGER DEFAULT 0 NOT NULL,STATUS NOT NULL,LASTDTTM NOT NULL,REVISIONID,FULLPATH COLLATE NOCASE,"
        "PRIMARY KEY (DISKID, FILEID) ON CONFLICT REPLACE)",
        "CREATE TABLE IF NOT EXISTS IGNORED (DISKID,FOLDERID,FILENAME COLLATE NOCASE,HASHADDR COLLATE NOCASE,"
        "FILESIZE INTEGER DEFAULT 0 NOT NULL,LASTDTTM NOT NULL,FULLPATH COLLATE NOCASE, "
        "PRIMARY KEY (DISKID, FOLDERID, FILENAME) ON CONFLICT REPLACE)",
        "CREATE TABLE IF NOT EXISTS CONFIG (KEY UNIQUE ON CONFLICT REPLACE,VALUE)",
        "CREATE INDEX IF NOT EXISTS index_FOLDER_FULLPATH ON FOLDER(FULLPATH)",
        "CREATE INDEX IF NOT EXISTS index_DISKFILE_FULLPATH ON DISKFILE(FULLPATH)",
        "CREATE INDEX IF NOT EXISTS index_IGNORED_FULLPATH ON IGNORED(FULLPATH)",
    };
    QSqlQuery query = newQuery();
    for (const char* sql : statements)
        runDirect(query, sql);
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

bool LocalDatabase::run(QSqlQuery& query, const char* sql, const QVariantList& values)
{
    if (!prepare(query, sql))
        return false;
    for (const QVariant& value : values)
        query.addBindValue(boundValue(value));
    return exec(query);
}

bool LocalDatabase::runDirect(QSqlQuery& query, const char* sql)
{
    const QString text = QString::fromUtf8(sql);
    return runStep(Step::Execute, query, text, [&] { return query.exec(text); });
}

void LocalDatabase::logError(const QSqlError& error, const QString& what)
{
    qWarning("db error: %s(%d) @ %s", error.text().toUtf8().constData(), error.nativeErrorCode().toInt(),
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
        QSqlQuery query = newQuery();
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
    return QDateTime::fromMSecsSinceEpoch(msecs);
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
