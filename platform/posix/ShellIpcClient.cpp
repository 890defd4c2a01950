#include "platform/posix/ShellIpcClient.h"

#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/ShellIpc.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

// The published root view, kept mapped for the whole process: mapping and
// unmapping it for every look cost more than the rest of a request. A look
// is one lock probe on the kept file; once the program has let go of it (it
// stopped, or was killed and the kernel dropped its lock) the name is opened
// afresh, so a killed program reads as not syncing at once.
std::mutex rootLock;
std::shared_ptr<SharedSegment> rootView;
std::string rootFolder;

std::shared_ptr<SharedSegment> liveRootView()
{
    const std::string folder = runtimeFolder();
    std::lock_guard<std::mutex> hold(rootLock);
    if (rootView && folder == rootFolder && !rootView->broken() && rootView->heldByOthers())
        return rootView;
    rootView.reset();
    int error = 0;
    rootView = SharedSegment::attachForReading(ShellIpc::objectName(ShellIpc::RootMapping), ShellIpc::ViewBytes,
                                               error);
    rootFolder = folder;
    return rootView;
}

} // namespace

bool ShellIpcClient::open(int& error)
{
    using namespace ShellIpc;
    // Kept handles are looked at: one whose name was removed, or whose file
    // was cut short, is opened again, else the request would go where the
    // server no longer listens.
    if (!request || !request->stillNamed())
        request = SharedEvent::createOrOpen(objectName(RequestEvent), error);
    if (request && (!respond || !respond->stillNamed()))
        respond = SharedEvent::createOrOpen(objectName(RespondEvent), error);
    if (respond && (!mutex || !mutex->stillNamed())) {
        mutex = SharedSegment::createOrAttach(objectName(Mutex), sizeof(unsigned), error);
        if (mutex)
            mutex->keepNameWhenReleased();
    }
    if (mutex && (!shell || !shell->stillNamed())) {
        shell = SharedSegment::createOrAttach(objectName(ShellMapping), ViewBytes, error);
        if (shell)
            shell->keepNameWhenReleased();
    }
    doubtful = !(request && respond && mutex && shell);
    return !doubtful;
}

bool ShellIpcClient::anyBroken() const
{
    return (request && request->broken()) || (respond && respond->broken()) || (mutex && mutex->broken())
        || (shell && shell->broken());
}

// Names are looked at only after a failure: a removed or cut object shows
// as a request that times out or a use that breaks, and costs nothing else.
bool ShellIpcClient::ready()
{
    if (!doubtful && !anyBroken())
        return true;
    int error = 0;
    return open(error);
}

bool ShellIpcClient::isSyncing()
{
    return liveRootView() != nullptr;
}

bool ShellIpcClient::readRoots(std::vector<std::u16string>& roots)
{
    const std::shared_ptr<SharedSegment> root = liveRootView();
    return root && readRootsUnder(nullptr, *root, roots);
}

bool ShellIpcClient::loadRoots(std::vector<std::u16string>& roots)
{
    const std::shared_ptr<SharedSegment> root = liveRootView();
    if (!root || !ready())
        return false;
    if (readRootsUnder(mutex.get(), *root, roots))
        return true;
    doubtful = true;
    return false;
}

bool ShellIpcClient::readRootsUnder(SharedSegment* mutex, const SharedSegment& root, std::vector<std::u16string>& roots)
{
    using namespace ShellIpc;
    std::unique_ptr<SharedSegment> attached;
    if (!mutex) {
        int error = 0;
        attached = SharedSegment::attach(objectName(Mutex), sizeof(unsigned), error);
        if (!attached)
            return false;
        attached->keepNameWhenReleased();
        mutex = attached.get();
    }
    std::u16string units;
    std::u16string text;
    {
        SegmentLock hold(*mutex, RootListMutexWait);
        if (!hold.exclusive() || !loadView(root, units) || !readText(units.data(), units.size(), text))
            return false;
    }
    roots = rootsOf(text);
    return true;
}

bool ShellIpcClient::sendRequest(const std::u16string& text)
{
    if (!isSyncing() || text.size() >= ShellIpc::ViewUnits || !ready())
        return false;
    std::u16string units(ShellIpc::ViewUnits, u'\0');
    {
        SegmentLock hold(*mutex, ShellIpc::MutexWait);
        // The rest of the view is left as it is: the units are those read.
        if (!hold.exclusive() || !ShellIpc::loadView(*shell, units)
            || !ShellIpc::writeRequest(units.data(), units.size(), text) || !ShellIpc::storeView(*shell, units)) {
            doubtful = true;
            return false;
        }
    }
    asked = text;
    if (respond->reset() && request->set())
        return true;
    doubtful = true;
    return false;
}

int ShellIpcClient::receiveReply(std::u16string& reply)
{
    // An open that failed part way leaves handles empty.
    if (!request || !respond || !mutex || !shell || !isSyncing())
        return 0;
    const int received = awaitReply(reply);
    if (received != 1)
        doubtful = true;
    return received;
}

int ShellIpcClient::awaitReply(std::u16string& reply)
{
    // The server sets the respond event after it lets go of the mutex, so a
    // set for the request before ours can come after our reset: a wake that
    // finds our request still waiting sleeps again, within the same limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ShellIpc::ReplyWait);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int error = 0;
        const SharedEvent::Wait waited = respond->wait(int(std::max<long long>(0, left.count())), error);
        if (waited == SharedEvent::Wait::TimedOut)
            return -1;
        if (waited != SharedEvent::Wait::Signalled)
            return 0;
        respond->reset();
        SegmentLock hold(*mutex, ShellIpc::MutexWait);
        std::u16string units;
        if (!hold.exclusive() || !ShellIpc::loadView(*shell, units))
            return 0;
        if (!ShellIpc::isWaiting(units.data(), units.size(), asked))
            return ShellIpc::readText(units.data(), units.size(), reply) ? 1 : 0;
    }
}
