#include "data/LocalDatabase.h"
#include "data/LocalDatabaseInternal.h"

#include "data/CaseFoldCollation.h"
#include "data/DataLog.h"
#include "data/NewUploadSlot.h"
#include "data/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlRecord>
#include <QThreadStorage>
#include <atomic>

namespace {

// Qt binds a null text as SQL NULL, which no "=" test ever matches; every text
// column is meant to hold text.
QVariant boundValue(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString && value.toString().isNull())
        return QString::fromLatin1("");
    return value;
}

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

void LocalDatabase::noteChange(const QString& sql)
{
    if (!sql.trimmed().startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive))
        changes.fetch_add(1, std::memory_order_acq_rel);
}

bool LocalDatabase::exec(QSqlQuery& query)
{
    noteChange(query.lastQuery());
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
    noteChange(text);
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
