#pragma once
#include <cstdint>
#include <string>

namespace ShellCalls {

// The system's default locale identifier.
inline constexpr std::uint32_t SystemDefaultLocale = 0x0800;

// A thread's locale: kept per thread and used by nothing on this system
// (texts are UTF-16 throughout), so registration's save and restore of it
// have no effect but stay visible.
std::uint32_t threadLocale();
void setThreadLocale(std::uint32_t locale);

// The file manager's reload of its overlay identifiers: only counted, for
// hosts to check when registration asks for it.
void reloadIconOverlays();
int iconOverlayReloads();

// The absolute path of the loaded library or program that holds address
// (UTF-8); empty when it cannot be told.
std::string modulePath(const void* address);

// Where the extension's few log lines go: standard error unless a host sets
// a sink (null restores standard error).
using LogSink = void (*)(const std::string& line);
void setLogSink(LogSink sink);
void log(const std::string& line);

} // namespace ShellCalls
