/*
 * Small process services: a per-thread locale value, a counter of overlay reload requests, a
 * module path lookup through dladdr, and log lines sent to an atomic sink or to standard error.
 */
#include "shellext/shellcalls/ModuleCalls.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace ShellCalls {

namespace {
// Because this is thread_local, each thread starts from the default, and a set changes only the
// calling thread.
thread_local std::uint32_t currentLocale = SystemDefaultLocale;
std::atomic<int> overlayReloads{0};
std::atomic<LogSink> logSink{nullptr};
} // namespace

std::uint32_t threadLocale()
{
    return currentLocale;
}

void setThreadLocale(std::uint32_t locale)
{
    currentLocale = locale;
}

void reloadIconOverlays()
{
    ++overlayReloads;
}

int iconOverlayReloads()
{
    return overlayReloads;
}

std::string modulePath(const void* address)
{
    Dl_info info = {};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return std::string();
    char resolved[PATH_MAX];
    // realpath resolves relative names and symbolic links; any failure gives an empty path.
    if (!realpath(info.dli_fname, resolved))
        return std::string();
    return resolved;
}

void setLogSink(LogSink sink)
{
    logSink = sink;
}

void log(const std::string& line)
{
    // The sink is read once, so a concurrent setLogSink cannot change it between the test and the
    // call.
    if (LogSink sink = logSink)
        sink(line);
    else
        std::fprintf(stderr, "NimbrelShell: %s\n", line.c_str());
}

} // namespace ShellCalls
