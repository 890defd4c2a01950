/*
 * Forks a child that gives up root for user and group 65534, binds an abstract Unix socket under
 * name and optionally listens. It writes one byte through a pipe once ready and then sleeps until
 * killed. The parent sets bound only when that byte arrives. The destructor kills and reaps the
 * child.
 */
#pragma once
// Another local user's process (uid 65534) bound to an abstract socket name,
// listening or not, until the object goes. Needs root to change user.
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

class NameSquatter {
public:
    NameSquatter(const std::string& name, bool listening)
    {
        int ready[2];
        // If the pipe fails, pid stays -1 and bound stays false, and the destructor has nothing to
        // kill.
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The group is set first, because once the uid is no longer root the group can no
            // longer be changed.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            // The zeroed address leaves sun_path[0] as NUL, which makes the name abstract. The
            // length covers the family field, that NUL and the name bytes, with no terminator.
            if (bind(s, reinterpret_cast<sockaddr*>(&address),
                     socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()))
                    != 0
                || (listening && listen(s, 4) != 0))
                _exit(3);
            if (write(ready[1], "r", 1) != 1)
                _exit(4);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        // The parent's write end is already closed, so a child that exits early makes read return
        // 0 instead of blocking.
        bound = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~NameSquatter()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    NameSquatter(const NameSquatter&) = delete;
    NameSquatter& operator=(const NameSquatter&) = delete;

    bool bound = false;

private:
    pid_t pid = -1;
};
