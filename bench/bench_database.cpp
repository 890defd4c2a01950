// Item store speed, with statements as the store runs them (each prepared
// anew, each write its own commit, SQLite's default settings):
//  1. recording 100,000 files with saveItem;
//  2. 100,000 getItemByPath look-ups of those files, in a shuffled order.
// Prints both times and the rows per second; there is no goal yet.
// Usage: bench_database [folder for the scratch database, default the temp folder]

#include "data/LocalDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>

namespace {

constexpr int itemCount = 100000;
constexpr int filesPerFolder = 100;
const QString diskId = QStringLiteral("bench-disk");

// A tree of folders holding 100 files each, as a sync folder would.
SyncItem benchFile(int i)
{
    const QString folder = QStringLiteral("folder%1").arg(i / filesPerFolder, 4, 10, QLatin1Char('0'));
    const QString name = QStringLiteral("document %1.txt").arg(i, 6, 10, QLatin1Char('0'));
    const QString hash = QStringLiteral("%1").arg(quint64(i) * 0x9E3779B97F4A7C15ull, 40, 16, QLatin1Char('0'));
    return SyncItem(name, false, hash, QStringLiteral("file-%1").arg(i), folder, 1000 + i, 0, QString(),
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
    std::printf("%-34s %9.3f s  %10.0f rows/s  %8.1f us/row\n", what, seconds, itemCount / seconds,
                seconds * 1e6 / itemCount);
}

} // namespace

int main(int argc, char** argv)
{
    // The store lives in the data directory: point it at a scratch folder
    // before the first use opens the file.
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

    QList<SyncItem> items;
    items.reserve(itemCount);
    for (int i = 0; i < itemCount; ++i)
        items << benchFile(i);

    QElapsedTimer timer;
    timer.start();
    for (const SyncItem& item : std::as_const(items)) {
        if (!db->saveItem(diskId, item)) {
            std::fprintf(stderr, "saveItem failed\n");
            return 1;
        }
    }
    report("saveItem, 100k files:", timer.nsecsElapsed());

    std::vector<int> order(itemCount);
    for (int i = 0; i < itemCount; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    timer.restart();
    int found = 0;
    for (int i : order) {
        SyncItem item;
        if (db->getItemByPath(diskId, items[i].fullPath, false, item) && item.id == items[i].id)
            ++found;
    }
    report("getItemByPath, 100k look-ups:", timer.nsecsElapsed());
    if (found != itemCount) {
        std::fprintf(stderr, "only %d of %d look-ups found their row\n", found, itemCount);
        return 1;
    }
    return 0;
}
