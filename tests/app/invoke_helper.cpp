// A process of its own on the command channel:
//   send <words...>  sends them; exits 0 when they were delivered, 1 when not
//   receive          runs the receiving end and prints each signal's name as
//                    it arrives; quits after "quitRequested"
#include "app/InvokeThread.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

namespace {

void print(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0)
        return InvokeThread().sendArguments(app.arguments().mid(2)) ? 0 : 1;
    if (argc == 2 && std::strcmp(argv[1], "receive") == 0) {
        InvokeThread receiver;
        QObject::connect(&receiver, &InvokeThread::showEnv, &app, [] { print("showEnv"); });
        QObject::connect(&receiver, &InvokeThread::showDuplicateToast, &app, [] { print("showDuplicateToast"); });
        QObject::connect(&receiver, &InvokeThread::quitRequested, &app, [&app] {
            print("quitRequested");
            app.quit();
        });
        receiver.start();
        return app.exec();
    }
    return 2;
}
