#pragma once
// A process stopped while it holds a file's lock (a debugger, a frozen
// program), as the program may find one at start; released by kill().
#include <QFile>
#include <QString>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

class StoppedHolder {
public:
    explicit StoppedHolder(const QString& path)
    {
        const int fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        pid = fork();
        if (pid == 0) {
            if (flock(fd, LOCK_EX) == 0)
                raise(SIGSTOP);
            _exit(1);
        }
        close(fd);
        int status = 0;
        stopped = pid > 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    }
    ~StoppedHolder() { kill(); }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;

    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    bool stopped = false;

private:
    pid_t pid = -1;
};
