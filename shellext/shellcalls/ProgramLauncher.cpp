/*
 * Starts a program with posix_spawn and reaps it on a detached thread. It builds argv, clears the
 * signal mask, resets signal handling to defaults, and optionally changes the working folder in
 * the child. It then spawns with the current environment and destroys the spawn objects before the
 * wait begins.
 */
#include "shellext/shellcalls/ProgramLauncher.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ShellCalls {

bool launchProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder)
{
    // posix_spawn does not search the path, so only absolute program paths are accepted.
    if (program.empty() || program[0] != '/')
        return false;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawn needs argv to end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    // The actions were already set up, so they are destroyed on this failure as well.
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The program starts as from a fresh session, not with whatever signals
    // the host's calling thread blocks or ignores.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The empty mask unblocks every signal, and the full default set returns every signal to its
    // default action; both take effect only with these flags set.
    bool ready = posix_spawnattr_setsigmask(&attributes, &none) == 0
        && posix_spawnattr_setsigdefault(&attributes, &all) == 0
        && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    if (ready && !workingFolder.empty())
        ready = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str()) == 0;
    pid_t child = -1;
    const bool started =
        ready && posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ) == 0;
    // Both objects are needed only during the posix_spawn call.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;
    try {
        // child is captured by value; creating the thread can throw std::system_error, which the
        // catch below absorbs.
        std::thread([child] {
            int status = 0;
            // The wait is retried when a signal interrupts it; any other error ends the loop.
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to wait with: the child stays a zombie until we end.
    }
    return true;
}

} // namespace ShellCalls
