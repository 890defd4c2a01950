/*
 * Implements the extension's client of the sync program's status protocol as one process-wide
 * instance behind one critical section. Each path query first reloads the published sync folders,
 * turned to backslashes, and matches the item by whole-root prefix or by equality ignoring case.
 * Status answers go into a short cache whose entries all expire together, a fixed window after the
 * cache was last found empty. A timed-out status request leaves "F" cached for the item. Requests
 * and the program launch carry paths with "/" again.
 */
#include "shellext/CShellIpcClient.h"

#include "platform/posix/RegistryStore.h"
#include "platform/posix/ShellIpc.h"
#include "shellext/shellcalls/CriticalSection.h"
#include "shellext/shellcalls/ModuleCalls.h"
#include "shellext/shellcalls/PathCommonPrefix.h"
#include "shellext/shellcalls/ProgramLauncher.h"
#include "shellext/shellcalls/TickCount.h"

#include <algorithm>
#include <memory>

namespace {

// Built when the module is loaded, gone when it is unloaded; declared before
// the instance so the instance goes first.
ShellCalls::CriticalSection clientSection;
// Created lazily by GetInstance and reset by DestroyInstance, both under clientSection.
std::unique_ptr<CShellIpcClient> instance;

// Cached statuses answer only while at most this many milliseconds have passed since
// cacheStartTick. The window is shared by all entries, not kept per entry.
constexpr std::uint32_t CacheWindowMs = 200;
// Initial bucket count for statusCache.
constexpr std::size_t CacheBuckets = 17;
// A "run" value of this many units or more is ignored, which leaves the program path empty.
constexpr std::size_t ProgramPathUnits = 260;

std::u16string withSlashes(std::u16string path)
{
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return path;
}

std::u16string withBackslashes(std::u16string path)
{
    std::replace(path.begin(), path.end(), u'/', u'\\');
    return path;
}

// The length of the common prefix of root and path when it is the whole
// root; 0 otherwise.
std::size_t rootPrefixLength(const std::u16string& root, const std::u16string& path)
{
    char16_t prefix[ShellCalls::MaxPathUnits];
    const std::size_t length = ShellCalls::pathCommonPrefix(root.c_str(), path.c_str(), prefix);
    // A shorter common prefix, such as a parent the two share, also yields 0. So a path beside a
    // root is not taken as under it.
    if (length == 0 || !ShellCalls::samePathIgnoringCase(std::u16string(prefix, length), root))
        return 0;
    return length;
}

} // namespace

CShellIpcClient* CShellIpcClient::GetInstance()
{
    // The same section guards every member call, so creation cannot race with use or with
    // DestroyInstance.
    ShellCalls::CriticalSection::Hold hold(clientSection);
    if (!instance)
        instance = std::make_unique<CShellIpcClient>();
    return instance.get();
}

void CShellIpcClient::DestroyInstance()
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    instance.reset();
}

CShellIpcClient::CShellIpcClient() : statusCache(CacheBuckets)
{
    // A failed open is only logged; construction goes on to the registry read.
    int error = 0;
    // Opened again when asked while it is not: a set-up that failed (a lock
    // held for a while) is not failed for the life of the file manager.
    if (!channel.open(error))
        ShellCalls::log("cannot open the status channel: errno " + std::to_string(error));
    RegistryStore::Value run;
    if (RegistryStore::readValue(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run", run)
        && run.type == RegistryStore::Type::String) {
        std::u16string path = ShellIpc::fromUtf8(run.text);
        // Up to the terminating zero of the 260-unit buffer it is read into.
        path = path.substr(0, path.find(u'\0'));
        if (path.size() < ProgramPathUnits)
            programPath = path;
    }
    // Starts the first cache window. If it is already stale at the first query, that query clears
    // the empty cache, and the window restarts when the answer is stored.
    cacheStartTick = ShellCalls::tickCount();
}

CShellIpcClient::~CShellIpcClient() = default;

std::u16string CShellIpcClient::GetProgramPath()
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    return programPath;
}

bool CShellIpcClient::IsProgramRunning()
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    return ShellIpcClient::isSyncing();
}

bool CShellIpcClient::LoadSyncRoots()
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    // Cleared before loading, so a failed load leaves no roots, and every query answers false
    // until a later load works.
    roots.clear();
    std::vector<std::u16string> published;
    if (!channel.loadRoots(published))
        return false;
    for (const std::u16string& root : published)
        roots.push_back(withBackslashes(root));
    return !roots.empty();
}

bool CShellIpcClient::IsUnderSyncRoot(const std::u16string& path)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    // LoadSyncRoots takes clientSection again while it is held here, so the section has to allow
    // nested holds by one thread.
    if (!LoadSyncRoots())
        return false;
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::u16string& root) { return rootPrefixLength(root, path) != 0; });
}

bool CShellIpcClient::IsSyncRoot(const std::u16string& path)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    if (!LoadSyncRoots())
        return false;
    // Only whole equality ignoring case counts, so an item inside a root is not itself a root.
    return std::any_of(roots.begin(), roots.end(), [&](const std::u16string& root) {
        return ShellCalls::samePathIgnoringCase(root, path);
    });
}

bool CShellIpcClient::GetRelativePath(const std::u16string& path, std::u16string& relative)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    if (!LoadSyncRoots())
        return false;
    // Roots are tried in published order, and the first whose whole text prefixes path wins. With
    // root "\S" and path "\S\a\b.txt", the prefix length 2 leaves "\a\b.txt".
    for (const std::u16string& root : roots) {
        if (const std::size_t length = rootPrefixLength(root, path)) {
            relative = path.substr(length);
            return true;
        }
    }
    return false;
}

bool CShellIpcClient::QueryFileStatus(const std::u16string& path, std::u16string& status)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    // Read before status is overwritten, because the caller's preset decides the failure path
    // below.
    const bool presetFailed = status == u"F";
    const std::uint32_t now = ShellCalls::tickCount();
    // The unsigned subtraction keeps the age right across tick wrap. A start of 0xFFFFFF00 and a
    // now of 0x10 give 0x110, which is 272 ms, so the cache is cleared.
    if (std::uint32_t(now - cacheStartTick) > CacheWindowMs) {
        statusCache.clear();
    } else {
        // Inside the window, a cached entry answers without any request.
        const auto cached = statusCache.find(path);
        if (cached != statusCache.end()) {
            status = cached->second;
            return true;
        }
    }
    const std::u16string asked = withSlashes(path);
    if (!SendRequest(ShellIpc::requestText(asked, ShellIpc::Kind::Status)))
        return false;
    std::u16string reply;
    const int received = ReceiveReply(reply);
    // A reply that cannot be read as the answer for this path returns false and caches nothing.
    if (received == 1) {
        std::u16string answer;
        // Read as sent: the reply's escapes are backslashes too.
        if (!ShellIpc::answerOf(asked, reply, answer))
            return false;
        status = answer;
    } else {
        if (received < 0) {
            // No answer in time: the item reads as failed for a window, so
            // the file manager does not stall on it again at once.
            statusCache.clear();
            cacheStartTick = ShellCalls::tickCount();
            statusCache[path] = u"F";
        }
        // Without an "F" preset the call fails. After a timeout, though, the "F" just cached still
        // answers later calls inside the window with true.
        if (!presetFailed)
            return false;
        status = u"F";
    }
    // An empty cache, just cleared or never filled, starts a new window at this entry. Otherwise
    // the entry joins the running window and expires with the others.
    if (statusCache.empty())
        cacheStartTick = ShellCalls::tickCount();
    statusCache[path] = status;
    return true;
}

bool CShellIpcClient::QueryShareState(const std::u16string& path, std::u16string& letter)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    // Share answers are never cached, so each call is a fresh exchange. A result other than 1, or
    // an unreadable reply, gives false.
    const std::u16string asked = withSlashes(path);
    if (!SendRequest(ShellIpc::requestText(asked, ShellIpc::Kind::Share)))
        return false;
    std::u16string reply;
    std::u16string answer;
    if (ReceiveReply(reply) != 1 || !ShellIpc::answerOf(asked, reply, answer))
        return false;
    letter = answer;
    return true;
}

bool CShellIpcClient::SendRequest(const std::u16string& text)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    // The channel itself looks for the published folders first.
    return channel.sendRequest(text);
}

int CShellIpcClient::ReceiveReply(std::u16string& text)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    return channel.receiveReply(text);
}

void CShellIpcClient::LaunchProgram(const std::u16string& switchText, const std::u16string& path)
{
    ShellCalls::CriticalSection::Hold hold(clientSection);
    if (programPath.empty())
        return;
    const std::string program = ShellIpc::toUtf8(programPath);
    const std::size_t slash = program.find_last_of('/');
    // The directory the program is started in is the text before the last "/", or empty for a bare
    // name.
    const std::string directory = slash == std::string::npos ? std::string() : program.substr(0, slash);
    std::vector<std::string> arguments;
    if (!switchText.empty())
        arguments.push_back(ShellIpc::toUtf8(switchText));
    // parameters serves only the log line; the program gets separate arguments. With switch
    // "-share" and path "\a\b", the arguments are "-share" and "/a/b", and the log shows -share
    // "/a/b".
    std::string parameters = arguments.empty() ? std::string() : arguments.front();
    if (!path.empty()) {
        arguments.push_back(ShellIpc::toUtf8(withSlashes(path)));
        parameters += " \"" + arguments.back() + "\"";
    }
    ShellCalls::log("launch " + program + " " + parameters);
    RunProgram(program, arguments, directory);
}

void CShellIpcClient::RunProgram(const std::string& file, const std::vector<std::string>& arguments,
                                 const std::string& directory)
{
    ShellCalls::launchProgram(file, arguments, directory);
}
