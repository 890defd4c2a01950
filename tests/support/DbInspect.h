#pragma once
#include "data/SyncItem.h"

#include <QString>
#include <QStringList>

// Looks into a database file through a connection of the test's own, beside
// the store's connections, which knows the store's collation.

// Every row of one statement, its columns joined by "|" (NULL as "<null>").
QStringList sqlRows(const QString& file, const QString& sql);
// Runs one statement; false when it fails.
bool sqlExec(const QString& file, const QString& sql);

// The twelve fields of an item as texts (the time as milliseconds), for
// comparisons that show which field differs.
QStringList itemFields(const SyncItem& item);

// Collects the warnings of every thread while it lives; debug and info lines
// go on to the handler that was installed before.
class WarningLog {
public:
    WarningLog();
    ~WarningLog();
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;

    QStringList take();
};
