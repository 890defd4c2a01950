#include "app/ContextMenuHelper.h"

#include "app/AppLog.h"
#include "app/FolderWalk.h"
#include "app/SorvexLog.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "data/ShareAncestry.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"

#include <atomic>
#include <memory>

namespace {

// How long the GUI thread waits for the look at the item: a path under a
// mount that does not answer holds that look alone, and the program (a
// later "-close" included) goes on.
constexpr int LookWaitMs = 1000;

QString page(const char* fragment)
{
    return httpsUrl(webHost(), QStringLiteral("/disk/Index.velko")) + QLatin1String(fragment);
}

void openPage(const char* fragment)
{
    VelkoSession::webLoginUrl(page(fragment));
}

void click(const char* value)
{
    SorvexLog::click(QStringLiteral("menu"), QLatin1String(value), false);
}

} // namespace

ContextMenuHelper::ContextMenuHelper(QObject* parent) : QObject(parent) {}

bool ContextMenuHelper::takesOperand(const QString& word)
{
    static const char* const switches[] = {"-updateinfo", "-openweb", "-share", "-shareinfo",
                                           "-tomail",     "-tocafe",  "-toblog"};
    for (const char* name : switches) {
        if (word == QLatin1String(name))
            return true;
    }
    return false;
}

void ContextMenuHelper::handleArguments(const QString& word, const QString& operand)
{
    if (word == QLatin1String("-history")) {
        click("history");
        openPage("#ViewHistoryListCmd");
    } else if (word == QLatin1String("-updateinfo")) {
        QString url = page("#ViewHistoryListCmd:fileid=");
        if (!openUrlByRelativePath(url, operand, 0))
            openPage("#ViewHistoryListCmd");
    } else if (word == QLatin1String("-openweb")) {
        QString url = page("#ViewFileListCmd:folderid=");
        if (!openUrlByRelativePath(url, operand, 1))
            openPage("#ViewFileListCmd");
    } else if (word == QLatin1String("-share")) {
        QString url = page("#DirectShareCmd:type=S,folderid=");
        openUrlByRelativePath(url, operand, 2);
    } else if (word == QLatin1String("-shareinfo")) {
        QString url = page("#DirectShareCmd:type=M,folderid=");
        openUrlByRelativePath(url, operand, 3);
    }
    // "-tomail", "-tocafe", "-toblog" only use up their operand; anything
    // else is ignored.
}

bool ContextMenuHelper::openUrlByRelativePath(QString& url, QString relativePath, int type)
{
    LocalDatabase* db = LocalDatabase::instance();
    QString diskId, syncId, historyId, status, syncRoot;
    bool opened = false;
    if (db->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status, syncRoot)
        && !diskId.isEmpty()) {
        relativePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString path = joinPath(syncRoot, relativePath);
        auto isFolder = std::make_shared<std::atomic<bool>>(false);
        // An item that cannot be looked at in time is not looked up.
        const bool looked = FolderWalk::run(
            "the menu command's look", [path, isFolder] { *isFolder = isDirectoryPath(path); }, LookWaitMs);
        SyncItem item;
        if (looked && db->getItemByPath(diskId, relativePath, *isFolder, item)) {
            url += item.id;
            opened = VelkoSession::webLoginUrl(url);
            switch (type) {
            case 1:
                if (item.fullPath == QLatin1String("/"))
                    click("topfweb");
                else if (!item.isDir)
                    click("fileweb");
                else if (item.shareType != ShareNone || hasSharedAncestor(diskId, item))
                    click("shafweb");
                else
                    click("norfweb");
                break;
            case 2:
                click("share");
                break;
            case 3:
                click("shrsetting");
                break;
            default:
                break;
            }
        }
    }
    qCDebug(lcApp, "InvokeThread openUrlByRelativePath : %s(%d)", qUtf8Printable(url), int(opened));
    return opened;
}

bool ContextMenuHelper::hasSharedAncestor(const QString& diskId, const SyncItem& item)
{
    return isBelowShareRoot(diskId, item);
}
