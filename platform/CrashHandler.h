#pragma once
#include <QString>

#include <cstdint>

// What a caught fault tells the dump callback.
struct CrashException {
    std::uintptr_t address; // the faulting thread's instruction pointer
    unsigned code;          // the signal number
};

// The process's crash handler. Its first use installs handlers for the
// faults that end a program (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and an
// alternate signal stack for the calling thread. A caught fault writes a
// small text dump (signal, addresses, backtrace) into the dump folder, then
// calls the callback on the faulting thread. When the callback returns true
// the process ends with 128 + the signal number; when it returns false the
// signal's default action follows. One crashing thread wins; others wait for
// it, and a fault inside the handler itself is not caught again.
//
// Everything the handler needs is prepared here, at set-up: the handler
// allocates nothing and calls only async-signal-safe functions.
class CrashHandler {
public:
    // exception is null when the fault came without a context; context and
    // assertion are always null.
    using DumpCallback = bool (*)(const char* dumpFolder, const char* dumpId, void* context,
                                  const CrashException* exception, const void* assertion, bool succeeded);

    // The process's one handler; the first call installs it with callback.
    static CrashHandler& install(DumpCallback callback);
    ~CrashHandler();

    // Where dumps go; a relative path is taken relative to the application
    // folder. The folder is created when missing.
    void setDumpPath(const QString& path);
    // The reporter program; a relative name is taken relative to the
    // application folder.
    void setReporter(const QString& name);
    // UTF-8, fixed for the life of the process once set.
    static const char* reporterPath();
    static const char* dumpFolder();
    static const char* dumpId();

    // Gives the calling thread an alternate signal stack, so a stack
    // overflow on it is caught too; kept until the thread ends. Threads of
    // our own call it first thing in run().
    static void protectThread();

    // From inside the handler: starts path with argv, keeping only
    // descriptors 0 to 2, and waits up to 10 s until the program runs.
    // False with the errno in error when it could not be started.
    static bool startProgram(const char* path, char* const argv[], int* error);
    // From inside the handler: the message that a window would show, on the
    // standard error stream.
    static void reportFailure(const char* caption, const char* text);

    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

private:
    explicit CrashHandler(DumpCallback callback);
};
