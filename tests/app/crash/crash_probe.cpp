// A program that sets the crash hook up as Nimbrel does, then faults on
// request:  crash_probe <fault> <reporter name> [<file to hold locked>]
// Before faulting it holds a locked file and a socket, both inheritable, as a
// real program may.
#include "app/CrashHook.h"
#include "data/PathUtils.h"
#include "NimbrelVersion.h"
#include "platform/CrashHandler.h"
#include "platform/posix/MappingGuard.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Base {
    Base() { callIt(); }
    virtual ~Base() = default;
    virtual int value() = 0;
    void callIt() { value(); }
};

struct Derived : Base {
    int value() override { return 1; }
};

// Deep enough on any stack; volatile keeps each frame's array.
int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    return depth < 1 << 30 ? recurse(depth + 1) + frame[0] : 0;
}

class OverflowingThread : public QThread {
protected:
    void run() override
    {
        CrashHandler::protectThread();
        recurse(0);
    }
};

// A shared object's guard, as the status server sets one up: a mapping of
// a file of its own, registered.
void guardAMapping()
{
    char name[] = "/tmp/crash_probe_guard_XXXXXX";
    const int file = mkstemp(name);
    if (file < 0 || ftruncate(file, 4096) != 0)
        std::exit(3);
    unlink(name);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (page == MAP_FAILED || MappingGuard::watch(page, 4096, PROT_READ | PROT_WRITE) < 0)
        std::exit(3);
}

// A bus error no guard covers: a mapping past the end of a file cut short.
void touchPastTheEnd()
{
    char name[] = "/tmp/crash_probe_bus_XXXXXX";
    const int file = mkstemp(name);
    if (file < 0 || ftruncate(file, 4096) != 0)
        std::exit(3);
    unlink(name);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (page == MAP_FAILED || ftruncate(file, 0) != 0)
        std::exit(3);
    *static_cast<volatile int*>(page) = 1;
}

void holdInheritable(const char* lockPath)
{
    const int file = open(lockPath, O_RDWR | O_CREAT, 0600);
    if (file < 0 || flock(file, LOCK_EX) != 0)
        std::exit(3);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 1) != 0)
        std::exit(3);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QByteArray fault = argv[1];
    if (argc > 3)
        holdInheritable(argv[3]);
    if (fault == "bus, guard set up first")
        guardAMapping();
    installCrashHook(dataDirectory(), QString::fromLocal8Bit(argv[2]), QStringLiteral("Nimbrel"),
                     QStringLiteral(NIMBREL_VERSION));

    if (fault == "protnone") {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (fault.startsWith("bus")) {
        if (fault == "bus, guard set up after the hook")
            guardAMapping();
        touchPastTheEnd();
    } else if (fault == "abort") {
        std::abort();
    } else if (fault == "purevirtual") {
        Derived derived;
    } else if (fault == "overflow") {
        return recurse(0);
    } else if (fault == "threadoverflow") {
        OverflowingThread thread;
        thread.start();
        thread.wait();
    }
    return 0;
}
