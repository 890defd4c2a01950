#include "platform/posix/ShellIpcClient.h"

#include "platform/posix/SegmentLock.h"
#include "platform/posix/ShellIpc.h"

namespace {

char16_t* unitsOf(SharedSegment& view)
{
    return reinterpret_cast<char16_t*>(view.data());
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
    int error = 0;
    return SharedSegment::attachForReading(ShellIpc::objectName(ShellIpc::RootMapping), ShellIpc::ViewBytes, error)
        != nullptr;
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
    int error = 0;
    std::unique_ptr<SharedSegment> root = SharedSegment::attachForReading(objectName(RootMapping), ViewBytes, error);
    if (!root)
        return false;
    std::unique_ptr<SharedSegment> attached;
    if (!mutex) {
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
        if (!hold.held || !ShellIpc::writeText(unitsOf(*shell), ShellIpc::ViewUnits, text))
            return false;
    }
    respond->reset();
    request->set();
    return true;
}

int ShellIpcClient::receiveReply(std::u16string& reply)
{
    if (!shell || !isSyncing())
        return 0;
    int error = 0;
    const SharedEvent::Wait waited = respond->wait(ShellIpc::ReplyWait, error);
    if (waited == SharedEvent::Wait::TimedOut)
        return -1;
    if (waited != SharedEvent::Wait::Signalled)
        return 0;
    respond->reset();
    SegmentLock hold(*mutex, ShellIpc::MutexWait);
    return hold.held && ShellIpc::readText(unitsOf(*shell), ShellIpc::ViewUnits, reply) ? 1 : 0;
}
