#pragma once
#include "platform/posix/ShellIpcClient.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The extension's side of the status protocol: one instance per process
// serves every overlay and menu object. It knows the sync program's path,
// reads the sync folders the running program publishes, asks for the status
// of single items (cached briefly, since the file manager asks each overlay
// identifier about the same item in turn) and for their share state, and
// starts the program for the context menu.
//
// Paths are in the extension's form: "\" between names (the classes turn a
// host's "/" into "\" on entry); the requests carry them with "/" again.
// Every public operation runs under one process-wide critical section, which
// a request holds across its reply wait, so one request is in flight per
// process.
class CShellIpcClient {
public:
    // The process's instance, built on first use; it lives until the module
    // is unloaded (or DestroyInstance).
    static CShellIpcClient* GetInstance();
    // For the module's unload hook: destroys the instance if it was built.
    static void DestroyInstance();

    // Opens or creates the protocol's events, shell view and mutex and
    // reads the program's path from the machine-wide "run" value. Public so
    // tests can have instances of their own.
    CShellIpcClient();
    ~CShellIpcClient();
    CShellIpcClient(const CShellIpcClient&) = delete;
    CShellIpcClient& operator=(const CShellIpcClient&) = delete;

    // The program's path (a "/" path of this system); empty without the
    // "run" value.
    std::u16string GetProgramPath();
    // Whether the program publishes its sync folders now.
    bool IsProgramRunning();
    // Reloads the sync folders; true when at least one is known.
    bool LoadSyncRoots();

    // Each reloads the sync folders first; false without any.
    bool IsUnderSyncRoot(const std::u16string& path);
    bool IsSyncRoot(const std::u16string& path);
    // The part of path behind its sync folder, beginning with "\" (empty for
    // the folder itself).
    bool GetRelativePath(const std::u16string& path, std::u16string& relative);

    // The item's status letter; status is read as a preset ("F" turns a
    // request that got no usable answer into "F") and written.
    bool QueryFileStatus(const std::u16string& path, std::u16string& status);
    // The share letter ("S" shared), uncached.
    bool QueryShareState(const std::u16string& path, std::u16string& letter);

    // The two halves of one exchange. ReceiveReply: 1 with the reply in
    // text, -1 when none came in time, 0 on any other failure.
    bool SendRequest(const std::u16string& text);
    int ReceiveReply(std::u16string& text);

    // Starts the program with the switch and, when path is not empty, the
    // path with "/" between names, as separate arguments. Nothing without a
    // program path.
    void LaunchProgram(const std::u16string& switchText, const std::u16string& path);
    // Starts file with these arguments in directory; the outcome is not
    // looked at.
    void RunProgram(const std::string& file, const std::vector<std::string>& arguments,
                    const std::string& directory);

private:
    ShellIpcClient channel;
    std::u16string programPath;
    std::vector<std::u16string> roots;
    std::unordered_map<std::u16string, std::u16string> statusCache;
    std::uint32_t cacheStartTick = 0;
};
