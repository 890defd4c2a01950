// The stand-in cloud service as a program of its own, for manual runs and
// for benchmarks that measure the client apart from the service. It prints
// its port, its push server's port, the test CA the client must trust and
// the host settings as "key=value" lines, then "ready", and serves until it
// is ended.

#include "service/CloudService.h"
#include "support/TestTls.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <cstdio>

namespace {

// Copies a local folder into the account as it stands, without history.
int importTree(CloudModel& drive, CloudModel::Account account, const QString& root)
{
    int files = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        if (info.isDir()) {
            drive.makePath(account, rel);
            continue;
        }
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString parent = drive.makePath(account, QFileInfo(rel).path());
        drive.seedFile(account, parent, info.fileName(), file.readAll(), info.lastModified());
        ++files;
    }
    return files;
}

void seedSample(CloudModel& drive, CloudModel::Account me, CloudModel::Account friendAccount)
{
    const QString docs = drive.makePath(me, "/Documents");
    drive.seedFile(me, docs, "readme.txt", "Welcome to the stand-in drive.\n");
    drive.makePath(me, "/Photos");
    const QString team = drive.makePath(friendAccount, "/Team");
    drive.seedFile(friendAccount, team, "plan.txt", "Shared by a friend.\n");
    drive.share(friendAccount, team);
    drive.join(me, team, drive.account(me).rootId);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("The stand-in cloud service on 127.0.0.1.");
    parser.addHelpOption();
    parser.addOption({"port", "Port to listen on (0: a free one).", "port", "0"});
    parser.addOption({"login", "Login id of the seeded account.", "id", "tester"});
    parser.addOption({"password", "Its password.", "password", "secret"});
    parser.addOption({"seed", "Copy this local folder into the account.", "folder"});
    parser.addOption({"empty", "Start with an empty drive."});
    parser.process(app);

    CloudService service;
    CloudModel& drive = service.drive();
    const CloudModel::Account me = drive.addAccount(parser.value("login"), parser.value("password"));
    const CloudModel::Account friendAccount = drive.addAccount("friend", "secret", "A friend");
    if (parser.isSet("seed"))
        importTree(drive, me, parser.value("seed"));
    else if (!parser.isSet("empty"))
        seedSample(drive, me, friendAccount);

    if (!service.start(quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value("port")));
        return 1;
    }
    if (!service.startPush()) {
        std::fprintf(stderr, "cannot start the push server\n");
        return 1;
    }
    std::printf("port=%u\n", unsigned(service.port()));
    std::printf("push=%u\n", unsigned(service.push()->port()));
    std::printf("ca=%s\n", qPrintable(QDir(testCertificateDir()).filePath("ca.pem")));
    std::printf("login=%s\n", qPrintable(parser.value("login")));
    std::printf("%s", qPrintable(service.clientSettings()));
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
