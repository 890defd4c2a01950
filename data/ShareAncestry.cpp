/*
 * Walks parent ids upward, one database lookup at a time: true at the first parent with a share
 * type, false at an empty parent id, a parent not found, a repeated id or 256 levels; only the
 * last two are logged.
 */
#include "data/ShareAncestry.h"

#include "data/DataLog.h"
#include "data/LocalDatabase.h"

#include <QSet>

namespace {

// A parent chain longer than any real tree means a damaged database.
constexpr int maxFolderDepth = 256;

} // namespace

bool isBelowShareRoot(const QString& diskId, const SyncItem& item)
{
    LocalDatabase* db = LocalDatabase::instance();
    QSet<QString> seen;
    QString parentId = item.parentId;
    for (int depth = 0; depth < maxFolderDepth; ++depth) {
        if (parentId.isEmpty())
            return false;
        if (seen.contains(parentId))
            break;
        seen.insert(parentId);
        SyncItem parent;
        if (!db->getItemById(diskId, parentId, true, parent))
            return false;
        if (parent.shareType != ShareNone)
            return true;
        parentId = parent.parentId;
    }
    qCInfo(lcData, "shared folder check: broken parent chain above %s", qUtf8Printable(item.fullPath));
    return false;
}
