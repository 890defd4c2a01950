#include "app/IPCThread.h"

#include "app/AppLog.h"
#include "app/StatusAnswers.h"
#include "platform/CrashHandler.h"
#include "platform/posix/FutexWait.h"
#include "platform/posix/MonotonicDeadline.h"
#include "platform/posix/RuntimeNameWatch.h"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/SharedEvent.h"
#include "platform/posix/SharedSegment.h"
#include "platform/posix/ShellIpc.h"

#include <cerrno>

namespace {

std::u16string toUnits(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

QString fromUnits(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

// Logs a set-up failure once while it lasts: set-up is tried again every
// round.
std::unique_ptr<SharedEvent> openEvent(const char* kind, bool quiet)
{
    int error = 0;
    std::unique_ptr<SharedEvent> event = SharedEvent::createOrOpen(ShellIpc::objectName(kind), error);
    if (!event && !quiet)
        qCWarning(lcApp, "IPC : CreateEvent 0x%08x", unsigned(error));
    return event;
}

} // namespace

IPCThread::IPCThread(QObject* parent) : QThread(parent)
{
    setUp();
}

IPCThread::~IPCThread() = default;

// Opens what is missing or no longer found by its name; true when all hold.
// The first failure of a run of them is logged, and ends the round's try:
// each waits for the runtime folder's lock.
bool IPCThread::setUp()
{
    // The clients' view is attached again at the next request.
    if (shellView && !shellView->stillNamed())
        shellView.reset();
    {
        QMutexLocker hold(&publishLock);
        // A root view lost to its name is made again and the list written
        // anew.
        if (rootMapping && !rootMapping->stillNamed()) {
            rootMapping.reset();
            pending = published;
        }
    }
    const bool quiet = setUpFailing;
    setUpFailing = true;
    const std::pair<std::unique_ptr<SharedEvent>*, const char*> events[] = {
        {&requestEvent, ShellIpc::RequestEvent}, {&respondEvent, ShellIpc::RespondEvent}, {&exitEvent, ShellIpc::ExitEvent}};
    for (const auto& [event, kind] : events) {
        if (*event && (*event)->stillNamed())
            continue;
        std::unique_ptr<SharedEvent> opened = openEvent(kind, quiet);
        QMutexLocker hold(&eventLock); // stop() sets them from another thread
        *event = std::move(opened);
        if (!*event)
            return false;
    }
    if (!(mutex && mutex->stillNamed())) {
        int error = 0;
        std::unique_ptr<SharedSegment> opened =
            SharedSegment::createOrAttach(ShellIpc::objectName(ShellIpc::Mutex), sizeof(unsigned), error);
        if (opened)
            opened->keepNameWhenReleased();
        else if (!quiet)
            qCWarning(lcApp, "IPC : CreateMutex 0x%08x", unsigned(error));
        QMutexLocker hold(&publishLock); // the publisher's
        mutex = std::move(opened);
        if (!mutex)
            return false;
    }
    setUpFailing = false;
    return true;
}

bool IPCThread::setRoot(const QString& diskId, const QString& rootPath)
{
    this->diskId = diskId;
    this->rootPath = rootPath;
    answers = std::make_unique<StatusAnswers>(diskId, rootPath);
    return SetRootPath(QStringList{rootPath}) || rootsPending();
}

bool IPCThread::SetRootPath(const QStringList& roots)
{
    std::vector<std::u16string> list;
    for (const QString& root : roots)
        list.push_back(toUnits(root));
    std::u16string text = ShellIpc::rootListText(list);
    text.resize(std::min(text.size(), ShellIpc::ViewUnits - 1));
    {
        QMutexLocker hold(&publishLock);
        pendingRoots = text;
        pending = true;
        published = true;
    }
    if (publishRoots())
        return true;
    // The server may wait without rounds: it is woken to take them up.
    FutexWait::poke(wake);
    return false;
}

// Writes the pending list, making the root view first when there is none;
// false (logged) when the view or the mutex is not had. The list then stays
// for the server's next round.
bool IPCThread::publishRoots()
{
    QMutexLocker hold(&publishLock);
    if (!pending)
        return true;
    if (!mutex)
        return false;
    // Made once per name: a second handle in its place would take the name
    // away with the first.
    if (!rootMapping) {
        int error = 0;
        rootMapping =
            SharedSegment::createOrAttach(ShellIpc::objectName(ShellIpc::RootMapping), ShellIpc::ViewBytes, error);
        if (!rootMapping) {
            qCWarning(lcApp, "SetRootPath failed: CreateFileMapping 0x%08x", unsigned(error));
            return false;
        }
    }
    const int result = mutex->lockWithin(ShellIpc::MutexWait);
    if (result != 0) {
        qCWarning(lcApp, "SetRootPath failed: WaitForSingleObject 0x%08x", unsigned(result));
        return false;
    }
    if (mutex->broken()) {
        mutex->unlock();
        qCWarning(lcApp, "SetRootPath failed: the mutex was cut short");
        return false;
    }
    std::u16string units(ShellIpc::ViewUnits, u'\0');
    const bool written = ShellIpc::writeText(units.data(), units.size(), pendingRoots)
        && ShellIpc::storeView(*rootMapping, units);
    mutex->unlock();
    if (!written) {
        qCWarning(lcApp, "SetRootPath failed: the root view was cut short");
        return false;
    }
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
    stopping = true;
    {
        QMutexLocker hold(&publishLock);
        rootMapping.reset();
        pending = false;
        published = false;
    }
    // The events tell a server of this object's objects in another place
    // too; the poke ends this thread's wait whatever became of them.
    {
        QMutexLocker hold(&eventLock);
        if (exitEvent)
            exitEvent->set();
        if (requestEvent)
            requestEvent->set();
    }
    FutexWait::poke(wake);
}

// A round's sleep that a stop ends at once.
void IPCThread::pause(std::uint32_t seen)
{
    const timespec deadline = monotonicDeadline(RoundMs);
    FutexWait::sleepOnPoke(wake, seen, &deadline);
}

void IPCThread::run()
{
    CrashHandler::protectThread();
    // The objects' names are looked at when the runtime folder has news
    // of them, or when a use failed; a server without the watch looks every
    // round.
    std::vector<std::string> names;
    for (const char* kind : {ShellIpc::RequestEvent, ShellIpc::RespondEvent, ShellIpc::ExitEvent, ShellIpc::Mutex,
                             ShellIpc::RootMapping, ShellIpc::ShellMapping})
        names.push_back(ShellIpc::objectName(kind));
    RuntimeNameWatch watch(names, [this] {
        namesChanged = true;
        FutexWait::poke(wake);
    });
    bool lookAtNames = true;
    bool watching = false;
    int failedWaits = 0;
    while (!stopping) {
        const std::uint32_t seen = wake.load();
        if (namesChanged.exchange(false) || lookAtNames) {
            // Armed before the look, so news during it is not lost.
            watching = watch.arm();
            if (!setUp()) {
                lookAtNames = true;
                pause(seen);
                continue;
            }
            lookAtNames = false;
        }
        if (exitEvent->isSet()) {
            exitEvent->reset();
            return;
        }
        publishRoots();
        if (requestEvent->isSet()) {
            requestEvent->reset();
            if (!serveRequest())
                lookAtNames = true;
            continue;
        }
        // A list still to publish is tried again each round.
        const bool round = !watching || rootsPending();
        int error = 0;
        switch (SharedEvent::waitEither(*requestEvent, *exitEvent, round ? RoundMs : -1, error, &wake, seen)) {
        case SharedEvent::Wait::Failed:
            qCWarning(lcApp, "IPC : WAIT_FAILED 0x%08x", unsigned(error));
            lookAtNames = true;
            // Made again at once; a wait that keeps failing waits a round.
            if (++failedWaits > 1)
                pause(seen);
            break;
        case SharedEvent::Wait::TimedOut:
            lookAtNames = true;
            failedWaits = 0;
            break;
        default:
            failedWaits = 0;
            break;
        }
    }
    // Ended by stop() before the loop saw the exit event: it is not left set
    // for the next server.
    if (exitEvent)
        exitEvent->reset();
}

// The respond event is set only once the request has been read: a client
// whose request was never read times out instead of reading its own request
// back as the answer. It is set after the mutex is let go, so the woken
// client does not wake only to sleep on the mutex. The answer is made with
// the mutex let go (its looks at the disk may wait), and written only over
// the very request it answers: one another client left meanwhile stays for
// the next round. False when an object failed under the request (its names
// are looked at then).
bool IPCThread::serveRequest()
{
    std::u16string asked;
    std::u16string path;
    ShellIpc::Kind kind = ShellIpc::Kind::Status;
    {
        SegmentLock hold(*mutex, ShellIpc::MutexWait);
        if (!hold.exclusive())
            return false;
        std::u16string units;
        if (!loadShellView(units))
            return false;
        asked = units;
        std::u16string text;
        switch (ShellIpc::takeRequest(units.data(), units.size(), text, path, kind)) {
        case ShellIpc::Taken::Empty:
            return respondEvent->set();
        case ShellIpc::Taken::Malformed:
            qCWarning(lcApp, "IPC error : \"%s\"", qUtf8Printable(fromUnits(text)));
            if (!ShellIpc::storeView(*shellView, units)) {
                shellView.reset();
                return false;
            }
            return respondEvent->set();
        case ShellIpc::Taken::Request:
            // The text, its zero unit and the asked mark behind it.
            asked.resize(std::min(asked.size(), text.size() + 2));
            break;
        }
    }
    char letter = 'X';
    if (kind == ShellIpc::Kind::Share)
        shareState(fromUnits(path), letter);
    else
        fileState(fromUnits(path), letter);
    {
        SegmentLock hold(*mutex, ShellIpc::MutexWait);
        if (!hold.exclusive())
            return false;
        std::u16string units;
        if (!loadShellView(units))
            return false;
        if (units.compare(0, asked.size(), asked) == 0) {
            // Taken as the reply goes in: its asked mark no longer says
            // the request waits.
            std::u16string text, again;
            ShellIpc::takeRequest(units.data(), units.size(), text, again, kind);
            ShellIpc::putReply(units.data(), units.size(), path, letter);
            if (!ShellIpc::storeView(*shellView, units)) {
                shellView.reset();
                return false;
            }
        }
    }
    return respondEvent->set();
}

// The view stays attached (our mark keeps its name alive for the clients)
// until its name leads elsewhere or it was cut short.
bool IPCThread::loadShellView(std::u16string& units)
{
    int error = 0;
    if (!shellView || shellView->broken()) {
        shellView = SharedSegment::attach(ShellIpc::objectName(ShellIpc::ShellMapping), ShellIpc::ViewBytes, error);
        if (shellView)
            shellView->keepNameWhenReleased();
    }
    if (!shellView || !ShellIpc::loadView(*shellView, units)) {
        qCWarning(lcApp, "IPC : OpenFileMapping 0x%08x", unsigned(error ? error : EINVAL));
        shellView.reset();
        return false;
    }
    return true;
}

void IPCThread::fileState(const QString& path, char& letter)
{
    if (answers)
        letter = answers->fileState(path);
}

void IPCThread::shareState(const QString& path, char& letter)
{
    if (answers)
        letter = answers->shareState(path);
}

bool IPCThread::isInSharedFolder(const SyncItem& item)
{
    return answers && answers->isInSharedFolder(item);
}
