/*
 * Turns SIGTERM into a loop event through a pipe. The handler sets a flag and writes one byte to
 * the nonblocking write end. A QSocketNotifier on the read end drains the pipe and emits
 * arrived(). The pipe and the previous handler are file-level state, so only the object that made
 * the pipe restores them and closes it.
 */
#include "platform/TerminationSignal.h"

#include "platform/PlatformLog.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakePipe[2] = {-1, -1};
volatile sig_atomic_t cameIn = 0;
struct sigaction previous;

void onTerminate(int)
{
    // errno is restored so the interrupted code never sees the write's errno.
    const int saved = errno;
    cameIn = 1;
    const char byte = 't';
    // On a full pipe the write fails without blocking; a byte already waiting wakes the notifier
    // anyway.
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignal::TerminationSignal(QObject* parent) : QObject(parent)
{
    // A pipe that is already open belongs to another object, so this one installs nothing.
    if (wakePipe[0] >= 0 || ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcPlatform, "SIGTERM stays fatal: no pipe (errno %d)", errno);
        return;
    }
    cameIn = 0;
    notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Reads until the pipe is empty, so several bytes lead to a single emit.
        while (::read(wakePipe[0], buffer, sizeof buffer) > 0) {
        }
        emit arrived();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action once the handler runs, so a second SIGTERM ends the
    // process; SA_RESTART resumes interrupted calls.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    installed = ::sigaction(SIGTERM, &action, &previous) == 0;
}

TerminationSignal::~TerminationSignal()
{
    if (installed)
        ::sigaction(SIGTERM, &previous, nullptr);
    if (!notifier)
        return; // the pipe, if any, is another object's
    delete notifier;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    // Reset so a later object can make its pipe again.
    wakePipe[0] = wakePipe[1] = -1;
}

bool TerminationSignal::hasArrived()
{
    return cameIn != 0;
}
