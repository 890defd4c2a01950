#pragma once
#include "platform/posix/SharedEvent.h"
#include "platform/posix/SharedSegment.h"

#include <memory>
#include <string>
#include <vector>

// The asking side of the status protocol: sends one request to the sync
// program and receives its reply. The caller runs the two steps under a lock
// of its own, one request at a time per process, and picks its answer out of
// the reply with ShellIpc::answerOf.
//
// Qt-free: the file-manager extension and the tests' client program use it.
class ShellIpcClient {
public:
    // Opens or creates the two events, the mutex and the shell view (again,
    // for those whose names no longer lead to them); false (error holds
    // errno) when one of them cannot be had. The requests call it again
    // only after a failure, or once an object was found cut short.
    bool open(int& error);

    // Whether the sync program publishes its sync folders now. The root view
    // stays mapped for the process between calls; each call costs one lock
    // probe while the program keeps publishing.
    static bool isSyncing();
    // The published sync folders; false when not syncing or unreadable.
    static bool readRoots(std::vector<std::u16string>& roots);
    // The same under the mutex this client holds open, which spares opening
    // it again for each reading (the file manager reads them for every
    // question about an item).
    bool loadRoots(std::vector<std::u16string>& roots);

    // Writes the request text into the shell view and signals the server;
    // false when not syncing, the mutex is not had within a second, or the
    // text does not fit the view.
    bool sendRequest(const std::u16string& request);
    // 1 with the reply text; -1 when no answer came in time; 0 for any other
    // failure (not syncing any more, a failed wait, the mutex not had, no
    // text ending within the view).
    int receiveReply(std::u16string& reply);

private:
    static bool readRootsUnder(SharedSegment* mutex, const SharedSegment& root, std::vector<std::u16string>& roots);
    // The kept objects, opened again when a use failed or one broke.
    bool ready();
    bool anyBroken() const;
    int awaitReply(std::u16string& reply);

    std::unique_ptr<SharedEvent> request;
    std::unique_ptr<SharedEvent> respond;
    std::unique_ptr<SharedSegment> mutex;
    std::unique_ptr<SharedSegment> shell;
    std::u16string asked; // the last request sent
    bool doubtful = true;  // a use failed since the names were last looked at
};
