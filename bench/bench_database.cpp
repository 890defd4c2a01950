// Item store speed, with statements as the store runs them (each write its
// own commit):
//  1. recording 100,000 files with saveItem;
//  2. 100,000 getItemByPath look-ups of those files, in a shuffled order;
//  3. the same look-ups with the paths in upper case (ASCII);
//  4. to 6. the same three for 100,000 files whose folder and file names hold
//     Korean and accented letters, looked up as stored and in upper case.
// Names compare with the store's own case folding; a look-up that does not
// find its row is counted and printed. Prints the times and the rows per
// second; run it beside a build of an earlier version to compare.
// Then the collation alone: the same look-ups through one plain connection
// on two tables that differ only in their path column's collation, SQLite's
// built-in NOCASE (ASCII letters only) being the floor; printed as the ratio
// of ours to it.
// Usage: bench_database [--smoke] [folder for the scratch database, default the temp folder]
//   --smoke: 2,000 files of each kind.

#include "bench/BenchSmoke.h"
#include "data/CaseFoldCollation.h"
#include "data/LocalDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>

namespace {

int itemCount = 100000;
constexpr int filesPerFolder = 100;
const QString diskId = QStringLiteral("bench-disk");

// A tree of folders holding 100 files each, as a sync folder would.
SyncItem benchFile(int i, bool beyondAscii)
{
    const QString folder = QString::fromUtf8(beyondAscii ? "문서 Ordner-äöü %1" : "folder%1")
                               .arg(i / filesPerFolder, 4, 10, QLatin1Char('0'));
    const QString name = QString::fromUtf8(beyondAscii ? "Äpfel und Birnen 보고서 %1.txt" : "document %1.txt")
                             .arg(i, 6, 10, QLatin1Char('0'));
    const QString hash = QStringLiteral("%1").arg(quint64(i) * 0x9E3779B97F4A7C15ull, 40, 16, QLatin1Char('0'));
    return SyncItem(name, false, hash, QString::fromUtf8(beyondAscii ? "wide-%1" : "file-%1").arg(i), folder, 1000 + i, 0, QString(),
                    StatusSynced, QDateTime::fromMSecsSinceEpoch(1357000000000 + i * 1000ll),
                    QStringLiteral("rev-%1").arg(i), QStringLiteral("/") + folder + QLatin1Char('/') + name);
}

QString sqliteVersion()
{
    QString version;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("version"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("SELECT sqlite_version()")) && query.next())
            version = query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("version"));
    return version;
}

void report(const char* what, qint64 nsecs)
{
    const double seconds = nsecs / 1e9;
    std::printf("%-46s %9.3f s  %10.0f rows/s  %8.1f us/row\n", what, seconds, itemCount / seconds,
                seconds * 1e6 / itemCount);
}

// Times the look-up of every path (in the given order) by the path column of
// one table; returns the nanoseconds and counts the rows found.
qint64 timeLookups(QSqlDatabase& db, const QString& table, const QStringList& paths, int& found)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT ID FROM %1 WHERE FULLPATH=?").arg(table));
    QElapsedTimer timer;
    timer.start();
    found = 0;
    for (const QString& path : paths) {
        query.bindValue(0, path);
        if (query.exec() && query.next())
            ++found;
        query.finish();
    }
    return timer.nsecsElapsed();
}

bool compareCollations(const QString& folder, const QList<QPair<const char*, QStringList>>& sets)
{
    const QString name = QStringLiteral("collations");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(folder + QStringLiteral("/collations.sqlite"));
        if (!db.open() || !installCaseFoldCollation(db)) {
            std::fprintf(stderr, "cannot open the collation scratch file\n");
            return false;
        }
        QSqlQuery query(db);
        for (const char* collation : {"NOCASE", "CASEFOLD"}) {
            const QString table = QStringLiteral("T_%1").arg(QLatin1String(collation));
            ok = ok && query.exec(QStringLiteral("CREATE TABLE %1 (ID, FULLPATH COLLATE %2)").arg(table, collation))
                 && query.exec(QStringLiteral("CREATE INDEX I_%1 ON %1(FULLPATH)").arg(table))
                 && query.exec(QStringLiteral("BEGIN"));
            query.prepare(QStringLiteral("INSERT INTO %1 VALUES (?, ?)").arg(table));
            int id = 0;
            for (const auto& set : sets) {
                for (const QString& path : set.second) {
                    query.bindValue(0, ++id);
                    query.bindValue(1, path);
                    ok = ok && query.exec();
                }
            }
            ok = ok && query.exec(QStringLiteral("COMMIT"));
        }
        if (!ok) {
            std::fprintf(stderr, "cannot fill the collation tables\n");
            return false;
        }
        std::printf("\ncollation alone, %6d look-ups each NOCASE (floor)    CASEFOLD    ratio   found (NOCASE, CASEFOLD)\n", itemCount);
        for (const auto& set : sets) {
            for (const bool upper : {false, true}) {
                QStringList paths;
                for (const QString& path : set.second)
                    paths << (upper ? path.toUpper() : path);
                std::shuffle(paths.begin(), paths.end(), std::mt19937(54321));
                int foundFloor = 0;
                int foundOurs = 0;
                const qint64 floor = timeLookups(db, QStringLiteral("T_NOCASE"), paths, foundFloor);
                const qint64 ours = timeLookups(db, QStringLiteral("T_CASEFOLD"), paths, foundOurs);
                std::printf("%-36s %10.3f s %10.3f s %7.2f   %d, %d\n",
                            qPrintable(QStringLiteral("%1%2").arg(QLatin1String(set.first), upper ? ", upper" : "")),
                            floor / 1e9, ours / 1e9, double(ours) / double(floor), foundFloor, foundOurs);
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The store lives in the data directory: point it at a scratch folder
    // before the first use opens the file.
    if (takeSmokeFlag(argc, argv))
        itemCount = 2000;
    QTemporaryDir scratch(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/bench-db-XXXXXX")
                                   : QString());
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        return 1;
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path()));
    QCoreApplication app(argc, argv);
    LocalDatabase* db = LocalDatabase::instance();
    std::printf("database: %s/Velko/Nimbrel/nimbrel.sqlite (SQLite %s)\n", qPrintable(scratch.path()),
                qPrintable(sqliteVersion()));

    QList<QPair<const char*, QStringList>> pathSets;
    for (const bool beyondAscii : {false, true}) {
        const char* const kind = beyondAscii ? "Korean/accented" : "ASCII";
        QList<SyncItem> items;
        items.reserve(itemCount);
        for (int i = 0; i < itemCount; ++i)
            items << benchFile(i, beyondAscii);

        QElapsedTimer timer;
        timer.start();
        for (const SyncItem& item : std::as_const(items)) {
            if (!db->saveItem(diskId, item)) {
                std::fprintf(stderr, "saveItem failed\n");
                return 1;
            }
        }
        report(qPrintable(QStringLiteral("saveItem, %1 %2 files:").arg(itemCount).arg(kind)), timer.nsecsElapsed());

        std::vector<int> order(itemCount);
        for (int i = 0; i < itemCount; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(12345));
        for (const bool upper : {false, true}) {
            timer.restart();
            int found = 0;
            for (int i : order) {
                SyncItem item;
                const QString path = upper ? items[i].fullPath.toUpper() : items[i].fullPath;
                if (db->getItemByPath(diskId, path, false, item) && item.id == items[i].id)
                    ++found;
            }
            report(qPrintable(QStringLiteral("getItemByPath, %1 %2%3:").arg(itemCount).arg(kind, upper ? ", upper" : "")),
                   timer.nsecsElapsed());
            if (found != itemCount)
                std::printf("  only %d of %d look-ups found their row\n", found, itemCount);
        }
        QStringList paths;
        for (const SyncItem& item : std::as_const(items))
            paths << item.fullPath;
        pathSets.append({kind, paths});
    }
    return compareCollations(scratch.path(), pathSets) ? 0 : 1;
}
