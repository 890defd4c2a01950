// The status server in a process of its own, over a given database:
//   status_server_helper <database file> <disk id> <sync folder>
// prints "serving" once the folder is published and serves until killed.
#include "app/IPCThread.h"
#include "data/LocalDatabase.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QStringList arguments = app.arguments();
    LocalDatabase::reopenForTests(arguments.at(1));
    IPCThread server;
    if (!server.setRoot(arguments.at(2), arguments.at(3)))
        return 1;
    server.start();
    std::printf("serving\n");
    std::fflush(stdout);
    server.wait();
    return 0;
}
