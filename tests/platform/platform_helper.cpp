// A second process for the platform tests:
//   hold <key> <lock> wait         takes the instance marker, says "held", sleeps until killed
//   hold <key> <lock> leave-child  takes it, starts a long-lived child, says its pid, exits
//   regset <prefix> <count> sets <count> values "<prefix><i>" under one key
//   segment <key> hold      creates a shared segment, says "held", sleeps until killed
//   segment <key> lock      attaches, takes the segment's lock and exits holding it
//   segment <key> post      attaches, posts once and exits at once
//   segment <key> read      attaches for reading; says "attached" or the errno value
#include "platform/posix/InstanceMarker.h"
#include "platform/posix/RegistryStore.h"
#include "platform/posix/SharedSegment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        InstanceMarker marker(argv[2], argv[3]);
        if (marker.acquire() != InstanceMarker::State::Created)
            return 2;
        if (std::strcmp(argv[4], "leave-child") == 0) {
            pid_t child = 0;
            char sleepPath[] = "/bin/sleep";
            char seconds[] = "60";
            char* childArgs[] = {sleepPath, seconds, nullptr};
            if (posix_spawn(&child, sleepPath, nullptr, nullptr, childArgs, environ) != 0)
                return 3;
            std::printf("%d\n", int(child));
            std::fflush(stdout);
            return 0;
        }
        std::printf("held\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    if (argc == 4 && std::strcmp(argv[1], "regset") == 0) {
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            const std::string name = argv[2] + std::to_string(i);
            if (!RegistryStore::setString(RegistryStore::Root::CurrentUser, "Software\\Velko\\Race", name, name))
                return 4;
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "segment") == 0) {
        int error = 0;
        const std::string mode = argv[3];
        if (mode == "hold") {
            auto segment = SharedSegment::create(argv[2], 64, error);
            if (!segment)
                return 2;
            std::printf("held\n");
            std::fflush(stdout);
            for (;;)
                pause();
        }
        if (mode == "read") {
            auto reader = SharedSegment::attachForReading(argv[2], 64, error);
            std::printf("%s\n", reader ? "attached" : std::to_string(error).c_str());
            return 0;
        }
        auto segment = SharedSegment::attach(argv[2], 64, error);
        if (!segment)
            return 2;
        // Ends as a crash would: still mapped, so the kernel sees the lock's owner die.
        if (mode == "lock")
            std::_Exit(segment->lock() ? 0 : 3);
        if (mode == "post")
            return segment->post(error) ? 0 : 3;
    }
    return 1;
}
