#pragma once
#include <QDateTime>
#include <QHash>
#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <functional>

class QSqlError;

// The program's one SQLite store ("nimbrel.sqlite" in the data directory),
// shared by every thread. Each public operation holds `mutex` for its whole
// run, so statements run one at a time; each thread still talks to the file
// through a connection of its own, because Qt refuses to use a connection on
// a thread other than the one that made it. A thread's connection is opened on
// its first statement and closed when the thread ends.
class LocalDatabase {
public:
    static LocalDatabase* instance();

    // Guards every operation; recursive, because tree walks call other
    // operations while holding it.
    QRecursiveMutex mutex;

    // Adds and opens the calling thread's connection. The caller holds the mutex.
    bool open();
    void createTables();
    bool prepare(QSqlQuery& query, const char* sql);
    bool exec(QSqlQuery& query);

    bool loadConfig(QHash<QString, QString>& values);
    bool saveConfig(const QHash<QString, QString>& values);

    // LASTDTTM columns hold milliseconds since the epoch; an invalid time is 0.
    static qint64 toStoredTime(const QDateTime& time);
    static QDateTime fromStoredTime(qint64 msecs);

    // Test seam, compiled into every build but used only by tests: when set,
    // the hook is asked before each statement is prepared or executed, and a
    // true answer makes that step fail (and be logged) as if the driver had
    // refused it.
    enum class Step { Prepare, Execute };
    using FailHook = std::function<bool(Step step, const QString& sql)>;
    static void setFailHook(FailHook hook);

    // Test seam: drops every thread's connection (each reconnects on its next
    // statement) and opens `path`, or the usual file when empty, creating the
    // tables as a start does.
    static void reopenForTests(const QString& path = QString());

private:
    LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    QString filePath() const;
    // The calling thread's connection, added on first use and reopened when
    // closed. The caller holds the mutex.
    QSqlDatabase connection();
    bool openConnection(QSqlDatabase& db);
    // A query on the calling thread's connection. An operation declares its
    // QMutexLocker first, so the query is gone before the lock is released.
    QSqlQuery newQuery();
    bool injectedFailure(Step step, const QString& sql);
    // Asks the test seam, then runs the step; a failure is logged against `sql`.
    bool runStep(Step step, QSqlQuery& query, const QString& sql, const std::function<bool()>& action);
    // One statement of the usual pattern on the calling thread's connection:
    // prepare, bind in placeholder order (texts as QString, STATUS and SHAREYN
    // as int, sizes and times as qint64), execute; a failing step is logged.
    // Rows are read through `query` before the caller releases the mutex.
    bool run(QSqlQuery& query, const char* sql, const QVariantList& values = {});
    // A fixed statement executed without preparing.
    bool runDirect(QSqlQuery& query, const char* sql);
    static void logError(const QSqlError& error, const QString& what);

    FailHook failHook;
    QString pathOverride;
    int generation = 0;
};
