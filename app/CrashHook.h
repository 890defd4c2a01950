#pragma once
#include <QString>

struct CrashException;

// The hand-off of a crash to the reporter program: set up once at start-up,
// after which a fault leaves a dump in the dump folder and starts the
// reporter with the dump, the fault and the crash server's addresses.

// Set-up: installs the crash handler with onMinidumpWritten as its callback,
// the dump folder, the reporter (relative names are taken relative to the
// application folder), the product name and the version; prepares the
// crash server's two addresses.
void installCrashHook(const QString& dumpPath, const QString& reporter, const QString& productName,
                      const QString& version);

// Each keeps at most 1023 bytes of UTF-8.
void setCrashReportProductName(const QString& name);
void setCrashReportVersion(const QString& version);

// The handler's callback, on the faulting thread: starts the reporter for
// this dump. True when it runs (the crash is dealt with).
bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void* context, const CrashException* exception,
                       const void* assertion, bool succeeded);

// Starts the reporter with [reporterPath, "/V", version, "/A", address, "/E",
// code, "/D", dumpFolder + "//" + dumpId + ".dmp", "/C", checkUrl, "/S",
// uploadUrl, "/N", productName]. When it cannot be started, says so with
// the error number on the standard error stream and returns false.
// Allocates nothing.
bool launchCrashReporter(const char* productName, const char* version, const char* address, const char* code,
                         const char* dumpFolder, const char* dumpId, const char* checkUrl, const char* uploadUrl,
                         const char* reporterPath);
