#pragma once
// The engine tests' own database: the signed-in tester's account row in a
// fresh database file, and the rows the tests store in it.
#include "data/LocalDatabase.h"
#include "data/SyncItem.h"
#include "net/VelkoSession.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QString>

namespace engine {

inline const QString userId = QStringLiteral("tester");
inline const QString disk = QStringLiteral("DISK-1");
inline const QString device = QStringLiteral("DEV-1");

// A database file of the test's own, empty but for the signed-in user's
// account row (when withUser) with status "G".
inline QString freshDatabase(const QString& rootPath, bool withUser = true, const QString& historyId = QString(),
                             const QString& diskId = disk, const QString& deviceId = device)
{
    static int counter = 0;
    const QString file = testTempDir() + QStringLiteral("/engine-%1.sqlite").arg(++counter);
    LocalDatabase::reopenForTests(file);
    VelkoSession::instance()->userId = userId;
    if (withUser) {
        LocalDatabase* db = LocalDatabase::instance();
        db->addUser(diskId, userId, deviceId, rootPath);
        db->setUserStatus(diskId, QStringLiteral("G"));
        if (!historyId.isEmpty())
            db->setUserHistoryId(diskId, historyId);
    }
    return file;
}

inline SyncItem folderItem(const QString& id, const QString& parentId, const QString& path, int shareType = 0)
{
    const QString name = path == QLatin1String("/") ? QString() : path.section(QLatin1Char('/'), -1);
    return SyncItem(name, true, QString(), id, parentId, 0, shareType, QString(), StatusSynced, QDateTime(),
                    QString(), path);
}

inline SyncItem fileItem(const QString& id, const QString& parentId, const QString& path, int status = StatusSynced)
{
    return SyncItem(path.section(QLatin1Char('/'), -1), false, QStringLiteral("ab"), id, parentId, 1, 0, QString(),
                    status, QDateTime(), QStringLiteral("r1"), path);
}

} // namespace engine
