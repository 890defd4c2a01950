// A process of its own on the command channel:
//   send <words...>  sends them; exits 0 when they were delivered, 1 when not
//   receive          runs the receiving end and prints each signal's name as
//                    it arrives; quits after "quitRequested" or when its
//                    standard input ends
//   hold             takes the command memory's lock, counts one delivery,
//                    prints "held" and stops itself (SIGSTOP) with the lock
//                    held, as a process of the user stopped in a debugger
#include "app/CommandChannel.h"
#include "app/InvokeThread.h"
#include "platform/posix/SharedSegment.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void print(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int hold()
{
    int error = 0;
    const std::unique_ptr<SharedSegment> segment =
        SharedSegment::attach(CommandChannel::MemoryKey, CommandChannel::SegmentSize, error);
    if (!segment || !segment->lock() || !segment->post(error))
        return 1;
    print("held");
    raise(SIGSTOP);
    segment->unlock();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0)
        return InvokeThread().sendArguments(app.arguments().mid(2)) ? 0 : 1;
    if (argc == 2 && std::strcmp(argv[1], "hold") == 0)
        return hold();
    if (argc == 2 && std::strcmp(argv[1], "receive") == 0) {
        InvokeThread receiver;
        QObject::connect(&receiver, &InvokeThread::showEnv, &app, [] { print("showEnv"); });
        QObject::connect(&receiver, &InvokeThread::showDuplicateToast, &app, [] { print("showDuplicateToast"); });
        QObject::connect(&receiver, &InvokeThread::quitRequested, &app, [&app] {
            print("quitRequested");
            app.quit();
        });
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&app, &input] {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) {
                input.setEnabled(false);
                app.quit();
            }
        });
        receiver.start();
        return app.exec();
    }
    return 2;
}
