#include "app/IPCThread.h"

#include "app/AppLog.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/ShareAncestry.h"
#include "platform/CrashHandler.h"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/SharedEvent.h"
#include "platform/posix/SharedSegment.h"
#include "platform/posix/ShellIpc.h"

#include <QFileInfo>

namespace {

std::u16string toUnits(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

QString fromUnits(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

char16_t* unitsOf(SharedSegment& view)
{
    return reinterpret_cast<char16_t*>(view.data());
}

std::unique_ptr<SharedEvent> openEvent(const char* kind)
{
    int error = 0;
    std::unique_ptr<SharedEvent> event = SharedEvent::createOrOpen(ShellIpc::objectName(kind), error);
    if (!event)
        qCWarning(lcApp, "IPC : CreateEvent 0x%08x", unsigned(error));
    return event;
}

} // namespace

IPCThread::IPCThread(QObject* parent) : QThread(parent)
{
    requestEvent = openEvent(ShellIpc::RequestEvent);
    respondEvent = openEvent(ShellIpc::RespondEvent);
    exitEvent = openEvent(ShellIpc::ExitEvent);
    int error = 0;
    mutex = SharedSegment::createOrAttach(ShellIpc::objectName(ShellIpc::Mutex), sizeof(unsigned), error);
    if (mutex)
        mutex->keepNameWhenReleased();
    else
        qCWarning(lcApp, "IPC : CreateMutex 0x%08x", unsigned(error));
}

IPCThread::~IPCThread() = default;

bool IPCThread::setRoot(const QString& diskId, const QString& rootPath)
{
    this->diskId = diskId;
    this->rootPath = rootPath;
    return SetRootPath(QStringList{rootPath}) || rootsPending();
}

bool IPCThread::SetRootPath(const QStringList& roots)
{
    if (!mutex || !requestEvent || !respondEvent || !exitEvent)
        return false;
    std::vector<std::u16string> list;
    for (const QString& root : roots)
        list.push_back(toUnits(root));
    std::u16string text = ShellIpc::rootListText(list);
    text.resize(std::min(text.size(), ShellIpc::ViewUnits - 1));
    {
        QMutexLocker hold(&publishLock);
        // Made once: a second handle in its place would take the name away
        // with the first.
        if (!rootMapping) {
            int error = 0;
            rootMapping = SharedSegment::createOrAttach(ShellIpc::objectName(ShellIpc::RootMapping),
                                                        ShellIpc::ViewBytes, error);
            if (!rootMapping) {
                qCWarning(lcApp, "SetRootPath failed: CreateFileMapping 0x%08x", unsigned(error));
                return false;
            }
        }
        pendingRoots = text;
        pending = true;
    }
    return publishRoots();
}

// Writes the pending list; false (logged) when the mutex is not had in time.
bool IPCThread::publishRoots()
{
    QMutexLocker hold(&publishLock);
    if (!pending || !rootMapping)
        return true;
    const int result = mutex->lockWithin(ShellIpc::MutexWait);
    if (result != 0) {
        qCWarning(lcApp, "SetRootPath failed: WaitForSingleObject 0x%08x", unsigned(result));
        return false;
    }
    ShellIpc::writeText(unitsOf(*rootMapping), ShellIpc::ViewUnits, pendingRoots);
    mutex->unlock();
    pending = false;
    return true;
}

bool IPCThread::rootsPending()
{
    QMutexLocker hold(&publishLock);
    return pending;
}

void IPCThread::stop()
{
    {
        QMutexLocker hold(&publishLock);
        rootMapping.reset();
        pending = false;
    }
    if (exitEvent)
        exitEvent->set();
    // A bare wake could fall between the loop's look at the exit event and
    // its sleep on the request event; a set request cannot be missed, and
    // the loop looks at the exit event first.
    if (requestEvent)
        requestEvent->set();
}

void IPCThread::run()
{
    CrashHandler::protectThread();
    if (!requestEvent || !exitEvent || !respondEvent || !mutex)
        return;
    for (;;) {
        if (exitEvent->isSet()) {
            exitEvent->reset();
            return;
        }
        // A list the mutex kept out is tried again each round; the rounds
        // are then bounded by the mutex's limit.
        const bool retry = rootsPending() && !publishRoots();
        if (requestEvent->isSet()) {
            requestEvent->reset();
            serveRequest();
            continue;
        }
        int error = 0;
        if (requestEvent->wait(retry ? ShellIpc::MutexWait : -1, error) == SharedEvent::Wait::Failed) {
            qCWarning(lcApp, "IPC : WAIT_FAILED 0x%08x", unsigned(error));
            return;
        }
    }
}

// The respond event is set only once the request has been read: a client
// whose request was never read times out instead of reading its own request
// back as the answer. It is set after the mutex is let go, so the woken
// client does not wake only to sleep on the mutex.
void IPCThread::serveRequest()
{
    {
        SegmentLock hold(*mutex, ShellIpc::MutexWait);
        if (!hold.held)
            return;
        int error = 0;
        // The view stays attached (our mark keeps its name alive for the
        // clients); only when it shows no request is the name looked at, in
        // case the request went into a newer view.
        if (!shellView || (unitsOf(*shellView)[0] == 0 && !shellView->stillNamed())) {
            shellView = SharedSegment::attach(ShellIpc::objectName(ShellIpc::ShellMapping), ShellIpc::ViewBytes, error);
            if (shellView)
                shellView->keepNameWhenReleased();
        }
        if (!shellView) {
            qCWarning(lcApp, "IPC : OpenFileMapping 0x%08x", unsigned(error));
            return;
        }
        answerRequest(*shellView);
    }
    respondEvent->set();
}

void IPCThread::answerRequest(SharedSegment& view)
{
    std::u16string text;
    std::u16string path;
    ShellIpc::Kind kind = ShellIpc::Kind::Status;
    switch (ShellIpc::takeRequest(unitsOf(view), ShellIpc::ViewUnits, text, path, kind)) {
    case ShellIpc::Taken::Empty:
        break;
    case ShellIpc::Taken::Malformed:
        qCWarning(lcApp, "IPC error : \"%s\"", qUtf8Printable(fromUnits(text)));
        break;
    case ShellIpc::Taken::Request: {
        char letter = 'X';
        if (kind == ShellIpc::Kind::Share)
            shareState(fromUnits(path), letter);
        else
            fileState(fromUnits(path), letter);
        ShellIpc::putReply(unitsOf(view), ShellIpc::ViewUnits, path, letter);
        break;
    }
    }
}

QString IPCThread::relativePath(const QString& path) const
{
    if (!path.startsWith(rootPath))
        return path;
    const QString relative = path.mid(rootPath.size());
    return relative.isEmpty() ? QStringLiteral("/") : relative;
}

void IPCThread::fileState(const QString& path, char& letter)
{
    const QString relative = relativePath(path);
    const QFileInfo info(path);
    const bool dir = isDirectory(info);
    SyncItem item;
    LocalDatabase* db = LocalDatabase::instance();
    // What the sync leaves out never turns synced: no overlay rather than one
    // that says it is on its way.
    if (isIgnoredName(info.fileName(), dir) || db->getIgnoredByPath(diskId, relative, item)
        || (relative != path && isLeftOutOfSync(relative, path, dir, info.size())))
        letter = 'I';
    else if (db->getItemByPath(diskId, relative, info.isDir(), item))
        letter = statusLetter(item.status);
    else
        letter = statusLetter(StatusUnknown);
}

void IPCThread::shareState(const QString& path, char& letter)
{
    const QString relative = relativePath(path);
    const QFileInfo info(path);
    SyncItem item;
    if (!isIgnoredName(info.fileName(), isDirectory(info))
        && LocalDatabase::instance()->getItemByPath(diskId, relative, info.isDir(), item)
        && (item.shareType != ShareNone || isInSharedFolder(item)))
        letter = 'S';
}

// The one bounded walk: a damaged parent chain must not hold the server.
bool IPCThread::isInSharedFolder(const SyncItem& item)
{
    return isBelowShareRoot(diskId, item);
}
