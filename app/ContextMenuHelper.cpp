#include "app/ContextMenuHelper.h"

#include "app/AppLog.h"
#include "app/FolderWalk.h"
#include "app/SorvexLog.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/PathNesting.h"
#include "data/PathUtils.h"
#include "data/ShareAncestry.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"

#include <QMutex>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

namespace {

// How long a command waits for the look at its item: a path under a mount
// that does not answer holds that look alone, and the command goes on as
// one about an item not found.
constexpr int LookWaitMs = 1000;

// The looks that have not returned, one entry per look, shared by the look
// threads (which take theirs out as they return).
struct RunningLook {
    QString path;
    QString top; // the sync folder it lies in
};
QMutex runningLock;
QList<RunningLook> runningLooks;

// Whether a look at path would be held: one at path or a folder above it has
// not returned, or looks at two entries of one folder (within the sync
// folder) have not, which tells that the hang lies in that folder, and path
// lies in it. One is looked at after another only once that one returned or
// its bound passed, so such looks are held: a hung folder holds two looks
// however many of its entries the commands name.
bool underRunningLook(const QString& path)
{
    QMutexLocker lock(&runningLock);
    for (qsizetype i = 0; i < runningLooks.size(); ++i) {
        const RunningLook& one = runningLooks.at(i);
        if (isAtOrUnder(path, one.path))
            return true;
        for (qsizetype j = i + 1; j < runningLooks.size(); ++j) {
            const RunningLook& other = runningLooks.at(j);
            const QString folder = deepestSharedFolder(one.path, other.path);
            if (!folder.isEmpty() && isAtOrUnder(folder, one.top) && isAtOrUnder(folder, other.top)
                && isAtOrUnder(path, folder))
                return true;
        }
    }
    return false;
}

// The look at one item of the sync folder top, on a thread of its own:
// registered while it runs.
std::function<void()> lookAt(const QString& path, const QString& top, std::shared_ptr<std::atomic<int>> found)
{
    {
        QMutexLocker lock(&runningLock);
        runningLooks.append({path, top});
    }
    return [path, found] {
        const bool folder = isDirectoryPath(path);
        *found = folder ? 1 : 0;
        QMutexLocker lock(&runningLock);
        for (qsizetype i = 0; i < runningLooks.size(); ++i) {
            if (runningLooks.at(i).path == path) {
                runningLooks.removeAt(i);
                break;
            }
        }
    };
}

const char* const LookName = "the menu command's look";

// The item's path on disk and the sync folder, with the signed-in user's
// disk; false when the database has no such user.
bool itemPath(const QString& relativePath, QString& diskId, QString& path, QString& syncRoot)
{
    QString syncId, historyId, status;
    if (!LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status,
                                            syncRoot)
        || diskId.isEmpty())
        return false;
    path = joinPath(syncRoot, QString(relativePath).replace(QLatin1Char('\\'), QLatin1Char('/')));
    return true;
}

// Whether a command carries an item's path that is looked at.
bool looksAtItem(const QString& word)
{
    return word == QLatin1String("-updateinfo") || word == QLatin1String("-openweb")
           || word == QLatin1String("-share") || word == QLatin1String("-shareinfo");
}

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

ContextMenuHelper::~ContextMenuHelper() = default;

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
    carryOut(word, operand, Found::NotYet);
}

void ContextMenuHelper::queue(const QString& word, const QString& operand)
{
    pending << Command{word, operand};
    next();
}

// Carries out the queued commands in order until one must wait for its look.
void ContextMenuHelper::next()
{
    while (!waiting && !pending.isEmpty()) {
        const Command& command = pending.first();
        QString diskId, path, top;
        if (!looksAtItem(command.word) || !itemPath(command.operand, diskId, path, top)) {
            const Command taken = pending.takeFirst();
            carryOut(taken.word, taken.operand, Found::Unreachable);
            continue;
        }
        if (underRunningLook(path)) {
            qCDebug(lcApp, "InvokeThread the look at %s is held", qUtf8Printable(path));
            const Command taken = pending.takeFirst();
            carryOut(taken.word, taken.operand, Found::Unreachable);
            continue;
        }
        waiting = true;
        const quint64 mine = ++ticket;
        auto found = std::make_shared<std::atomic<int>>(-1);
        FolderWalk::start(LookName, lookAt(path, top, found), this,
                          [this, mine, found] { looked(mine, *found == 1 ? Found::Folder : Found::File); });
        QTimer::singleShot(LookWaitMs, this, [this, mine] {
            if (!waiting || mine != ticket)
                return;
            qCWarning(lcApp, "%s did not end within %d ms: held in a look; left running", LookName, LookWaitMs);
            looked(mine, Found::Unreachable);
        });
        return;
    }
}

void ContextMenuHelper::looked(quint64 lookTicket, Found found)
{
    if (!waiting || lookTicket != ticket)
        return;
    waiting = false;
    const Command taken = pending.takeFirst();
    carryOut(taken.word, taken.operand, found);
    next();
}

void ContextMenuHelper::carryOut(const QString& word, const QString& operand, Found found)
{
    if (word == QLatin1String("-history")) {
        click("history");
        openPage("#ViewHistoryListCmd");
    } else if (word == QLatin1String("-updateinfo")) {
        QString url = page("#ViewHistoryListCmd:fileid=");
        if (!openUrl(url, operand, 0, found))
            openPage("#ViewHistoryListCmd");
    } else if (word == QLatin1String("-openweb")) {
        QString url = page("#ViewFileListCmd:folderid=");
        if (!openUrl(url, operand, 1, found))
            openPage("#ViewFileListCmd");
    } else if (word == QLatin1String("-share")) {
        QString url = page("#DirectShareCmd:type=S,folderid=");
        openUrl(url, operand, 2, found);
    } else if (word == QLatin1String("-shareinfo")) {
        QString url = page("#DirectShareCmd:type=M,folderid=");
        openUrl(url, operand, 3, found);
    }
    // "-tomail", "-tocafe", "-toblog" only use up their operand; anything
    // else is ignored.
}

bool ContextMenuHelper::openUrlByRelativePath(QString& url, QString relativePath, int type)
{
    return openUrl(url, relativePath, type, Found::NotYet);
}

// found: what the look at the item found, or NotYet to look now, waiting a
// bounded time.
bool ContextMenuHelper::openUrl(QString& url, QString relativePath, int type, Found found)
{
    LocalDatabase* db = LocalDatabase::instance();
    QString diskId, path, top;
    bool opened = false;
    if (itemPath(relativePath, diskId, path, top)) {
        relativePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (found == Found::NotYet) {
            found = Found::Unreachable;
            // One held already: no second look beside it.
            if (!underRunningLook(path)) {
                auto looked = std::make_shared<std::atomic<int>>(-1);
                if (FolderWalk::run(LookName, lookAt(path, top, looked), LookWaitMs))
                    found = *looked == 1 ? Found::Folder : Found::File;
            }
        }
        SyncItem item;
        // An item that cannot be looked at in time is not looked up.
        if (found != Found::Unreachable && db->getItemByPath(diskId, relativePath, found == Found::Folder, item)) {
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
