/*
 * Hands a crash to a separate reporter program with nothing left to allocate at crash time.
 * installCrashHook and the two setters copy the product name, version and crash-server addresses
 * into fixed static buffers ahead of time. When the crash handler has written a dump,
 * onMinidumpWritten formats the fault's address and code into stack buffers and passes all of it
 * to launchCrashReporter. That function builds the reporter's argument vector inside the static
 * command-line buffer.
 */
#include "app/CrashHook.h"

#include "net/ServiceHosts.h"
#include "platform/CrashHandler.h"
#include "platform/SignalSafeText.h"

namespace {

constexpr std::size_t kTextSize = 1024;

// Each buffer is filled at set-up and only read by the crash callback.
char g_productName[kTextSize];
char g_version[kTextSize];
char g_checkUrl[kTextSize];
char g_uploadUrl[kTextSize];
// The reporter's arguments, one after the other, each terminated.
char g_commandLine[8192];
// 15 arguments plus the closing null pointer.
char* g_argv[16];

// Empties the buffer first, so a shorter second value leaves no tail of the first one.
void copyText(char* buffer, const QString& text)
{
    SignalSafeText out(buffer, kTextSize);
    out.clear();
    out.add(text.toUtf8().constData());
}

} // namespace

void installCrashHook(const QString& dumpPath, const QString& reporter, const QString& productName,
                      const QString& version)
{
    copyText(g_checkUrl, httpsUrl(crashHost(), QStringLiteral("/analyze/CheckServerState.do")));
    copyText(g_uploadUrl, httpsUrl(crashHost(), QStringLiteral("/analyze/CrashdumpFileUpload.do")));
    CrashHandler& handler = CrashHandler::install(onMinidumpWritten);
    handler.setDumpPath(dumpPath);
    handler.setReporter(reporter);
    setCrashReportProductName(productName);
    setCrashReportVersion(version);
}

void setCrashReportProductName(const QString& name)
{
    copyText(g_productName, name);
}

void setCrashReportVersion(const QString& version)
{
    copyText(g_version, version);
}

bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void* /*context*/, const CrashException* exception,
                       const void* /*assertion*/, bool /*succeeded*/)
{
    char address[32];
    char code[32];
    // A null exception gives 0 for both the address and the code.
    SignalSafeText(address, sizeof address).addHex(exception ? exception->address : 0);
    SignalSafeText(code, sizeof code).addHex(exception ? exception->code : 0);
    return launchCrashReporter(g_productName, g_version, address, code, dumpFolder, dumpId, g_checkUrl, g_uploadUrl,
                               CrashHandler::reporterPath());
}

bool launchCrashReporter(const char* productName, const char* version, const char* address, const char* code,
                         const char* dumpFolder, const char* dumpId, const char* checkUrl, const char* uploadUrl,
                         const char* reporterPath)
{
    SignalSafeText line(g_commandLine, sizeof g_commandLine);
    line.clear();
    // Each row holds up to four parts that are joined into one argument; parts a row does not name
    // are null pointers.
    const char* const pieces[][4] = {
        {reporterPath}, {"/V"}, {version},  {"/A"}, {address},  {"/E"}, {code},
        {"/D"},         {dumpFolder, "//", dumpId, ".dmp"},     {"/C"}, {checkUrl},
        {"/S"},         {uploadUrl}, {"/N"}, {productName},
    };
    std::size_t count = 0;
    for (const auto& piece : pieces) {
        // Each argument starts where the previous one's end mark left off, so every g_argv entry
        // points into g_commandLine.
        g_argv[count++] = g_commandLine + line.length();
        for (const char* part : piece)
            line.add(part);
        line.endPiece();
    }
    g_argv[count] = nullptr;

    int error = 0;
    if (CrashHandler::startProgram(reporterPath, g_argv, &error))
        return true;
    // When the start fails, a fixed message with the error number goes to reportFailure.
    char message[256];
    SignalSafeText text(message, sizeof message);
    text.add("알 수 없는 오류가 발생하여 프로그램을 종료 합니다.\n\nLast Error : ").addDecimal(error);
    CrashHandler::reportFailure("Nimbrel", message);
    return false;
}
