// The stand-in cloud service as a program of its own, for manual runs, the
// run command, the scenario and the benchmarks. It prints its port, its push
// server's port, its control port, the test CA the client must trust and the
// host settings as "key=value" lines, then "ready", and serves until it is
// ended. Each change that writes history is pushed to the account's
// subscribers, as the real service does.

#include "service/CloudControl.h"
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

// What the run command shows: nested folders, Korean names, an empty file
// and a folder shared by a friend.
void seedDemo(CloudModel& drive, CloudModel::Account me, CloudModel::Account friendAccount)
{
    const QString docs = drive.makePath(me, "/Docs");
    drive.seedFile(me, docs, "a.txt", "The first file of the demo account.\n");
    drive.seedFile(me, docs, QString::fromUtf8("회의록.txt"), QString::fromUtf8("월요일 회의 메모\n").toUtf8());
    const QString deep = drive.makePath(me, QString::fromUtf8("/Docs/2026/보고서"));
    drive.seedFile(me, deep, QString::fromUtf8("연간 보고서.md"), "# Year report\n\nAll files in step.\n");
    drive.seedFile(me, deep, "empty.txt", QByteArray());
    const QString photos = drive.makePath(me, QString::fromUtf8("/사진/여행"));
    drive.seedFile(me, photos, "notes.txt", QByteArray(4096, 'p'));
    const QString shared = drive.makePath(friendAccount, QString::fromUtf8("/함께 쓰는 폴더"));
    drive.seedFile(friendAccount, shared, "plan.txt", "Shared by a friend.\n");
    drive.share(friendAccount, shared);
    drive.join(me, shared, drive.account(me).rootId);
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
    parser.addOption({"demo", "Start with the run command's demo drive."});
    parser.addOption({"no-push-history", "Push no \":s MSG HIST\" after changes."});
    parser.addOption({"control-port", "Control port (0: a free one).", "port", "0"});
    parser.process(app);

    CloudService service;
    CloudModel& drive = service.drive();
    const CloudModel::Account me = drive.addAccount(parser.value("login"), parser.value("password"));
    const CloudModel::Account friendAccount = drive.addAccount("friend", "secret", "A friend");
    if (parser.isSet("seed"))
        importTree(drive, me, parser.value("seed"));
    else if (parser.isSet("demo"))
        seedDemo(drive, me, friendAccount);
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
    service.setPushHistory(!parser.isSet("no-push-history"));
    CloudControl control(service, me);
    if (!control.listen(quint16(parser.value("control-port").toUInt()))) {
        std::fprintf(stderr, "cannot listen on the control port\n");
        return 1;
    }
    std::printf("port=%u\n", unsigned(service.port()));
    std::printf("push=%u\n", unsigned(service.push()->port()));
    std::printf("control=%u\n", unsigned(control.port()));
    std::printf("ca=%s\n", qPrintable(QDir(testCertificateDir()).filePath("ca.pem")));
    std::printf("login=%s\n", qPrintable(parser.value("login")));
    std::printf("%s", qPrintable(service.clientSettings()));
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
