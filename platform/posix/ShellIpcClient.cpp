#include "platform/posix/ShellIpcClient.h"

#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/ShellIpc.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

char16_t* unitsOf(SharedSegment& view)
{
    return reinterpret_cast<char16_t*>(view.data());
}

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
    if (rootView && folder == rootFolder && rootView->heldByOthers())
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
    request = SharedEvent::createOrOpen(objectName(RequestEvent), error);
    if (request)
        respond = SharedEvent::createOrOpen(objectName(RespondEvent), error);
    if (respond)
        mutex = SharedSegment::createOrAttach(objectName(Mutex), sizeof(unsigned), error);
    if (mutex) {
        mutex->keepNameWhenReleased();
        shell = SharedSegment::createOrAttach(objectName(ShellMapping), ViewBytes, error);
    }
    if (!shell)
        return false;
    shell->keepNameWhenReleased();
    return true;
}

bool ShellIpcClient::isSyncing()
{
    return liveRootView() != nullptr;
}

bool ShellIpcClient::readRoots(std::vector<std::u16string>& roots)
{
    return readRootsUnder(nullptr, roots);
}

bool ShellIpcClient::loadRoots(std::vector<std::u16string>& roots)
{
    return mutex && readRootsUnder(mutex.get(), roots);
}

bool ShellIpcClient::readRootsUnder(SharedSegment* mutex, std::vector<std::u16string>& roots)
{
    using namespace ShellIpc;
    const std::shared_ptr<SharedSegment> root = liveRootView();
    if (!root)
        return false;
    std::unique_ptr<SharedSegment> attached;
    if (!mutex) {
        int error = 0;
        attached = SharedSegment::attach(objectName(Mutex), sizeof(unsigned), error);
        if (!attached)
            return false;
        attached->keepNameWhenReleased();
        mutex = attached.get();
    }
    std::u16string text;
    {
        SegmentLock hold(*mutex, RootListMutexWait);
        if (!hold.held || !readText(reinterpret_cast<const char16_t*>(root->readOnlyData()), ViewUnits, text))
            return false;
    }
    roots = rootsOf(text);
    return true;
}

bool ShellIpcClient::sendRequest(const std::u16string& text)
{
    if (!shell || !isSyncing() || text.size() >= ShellIpc::ViewUnits)
        return false;
    {
        SegmentLock hold(*mutex, ShellIpc::MutexWait);
        if (!hold.held || !ShellIpc::writeRequest(unitsOf(*shell), ShellIpc::ViewUnits, text))
            return false;
    }
    asked = text;
    respond->reset();
    request->set();
    return true;
}

int ShellIpcClient::receiveReply(std::u16string& reply)
{
    if (!shell || !isSyncing())
        return 0;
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
        if (!hold.held)
            return 0;
        if (!ShellIpc::isWaiting(unitsOf(*shell), ShellIpc::ViewUnits, asked))
            return ShellIpc::readText(unitsOf(*shell), ShellIpc::ViewUnits, reply) ? 1 : 0;
    }
}
