// The host program as the end-to-end tests use it: the module loaded by its
// exports, the real status server on a database of the test's own, and a
// recording program named by "run".
#include "app/IPCThread.h"
#include "data/LocalDatabase.h"
#include "platform/posix/RegistryStore.h"
#include "support/EngineDatabase.h"
#include "support/RecordingProgram.h"
#include "support/RuntimeScope.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

namespace {

using engine::disk;

QStringList host(const QStringList& arguments)
{
    QProcess process;
    process.start(SHELLHOST_PROGRAM, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {QStringLiteral("host ended badly: ") + process.readAllStandardError()};
    QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    lines << QStringLiteral("exit %1").arg(process.exitCode());
    return lines;
}

const QString quoted = QStringLiteral("x\" -remove \"1");

} // namespace

class TestShellHost : public QObject {
    Q_OBJECT

    QString root;
    QString program;
    std::unique_ptr<IPCThread> server;

private slots:
    void init()
    {
        useFreshRuntimeFolder();
        static int counter = 0;
        root = QDir(testTempDir()).filePath(QStringLiteral("Nimbrel%1").arg(++counter));
        QVERIFY(QDir().mkpath(root + "/Docs/Plan"));
        QVERIFY(QDir().mkpath(root + "/" + quoted));
        QVERIFY(QDir().mkpath(root + "/Shared"));
        for (const char* file : {"/Docs/a.txt", "/t.txt", "/f.txt"}) {
            QFile touch(root + QLatin1String(file));
            QVERIFY(touch.open(QIODevice::WriteOnly));
        }
        engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        db->saveItem(disk, engine::folderItem("r", "", "/"));
        db->saveItem(disk, engine::folderItem("d", "r", "/Docs"));
        db->saveItem(disk, engine::folderItem("p", "d", "/Docs/Plan"));
        db->saveItem(disk, engine::folderItem("q", "r", "/" + quoted));
        db->saveItem(disk, engine::folderItem("s", "r", "/Shared", ShareOwn));
        QVERIFY(db->saveFileItems(disk, {engine::fileItem("a", "d", "/Docs/a.txt"),
                                         engine::fileItem("t", "r", "/t.txt", StatusTransferring),
                                         engine::fileItem("f", "r", "/f.txt", StatusFailed)}));
        program = testTempDir() + QStringLiteral("/Apps %1/Nimbrel").arg(counter);
        QVERIFY(writeRecordingProgram(program, 0, "pwd > \"$0.cwd.tmp\" && mv \"$0.cwd.tmp\" \"$0.cwd\""));
        QVERIFY(RegistryStore::setString(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run",
                                         program.toStdString()));
        server = std::make_unique<IPCThread>();
        QVERIFY(server->setRoot(disk, root));
        server->start();
    }
    void cleanup()
    {
        server->stop();
        QVERIFY(server->wait(10000));
        server.reset();
    }

    void overlays_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("synced") << "/Docs/a.txt" << QStringList{"overlay 1 synced", "icon PROGRAM -1006", "exit 0"};
        QTest::newRow("transferring") << "/t.txt" << QStringList{"overlay 2 syncing", "icon PROGRAM -1008", "exit 0"};
        QTest::newRow("failed") << "/f.txt" << QStringList{"overlay 3 failed", "icon PROGRAM -1010", "exit 0"};
        QTest::newRow("outside") << "/../elsewhere.txt" << QStringList{"overlay 0 none", "exit 0"};
    }
    void overlays()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, lines);
        lines.replaceInStrings("PROGRAM", program);
        QCOMPARE(host({"overlay", QDir::cleanPath(root + path)}), lines);
    }

    void menus_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("the sync folder")
            << "" << QStringList{"count 4", "item 0 Nimbrel 가기", "item 1 히스토리", "item 2 환경설정", "exit 0"};
        QTest::newRow("a folder") << "/Docs/Plan" << QStringList{"count 3", "item 0 Nimbrel 가기", "item 1 공유하기", "exit 0"};
        QTest::newRow("shared") << "/Shared" << QStringList{"count 3", "item 0 Nimbrel 가기", "item 1 공유관리", "exit 0"};
        QTest::newRow("a file") << "/Docs/a.txt" << QStringList{"count 2", "item 0 Nimbrel 가기", "exit 0"};
    }
    void menus()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, lines);
        QCOMPARE(host({"menu", root + path}), lines);
    }

    // Commands start the program with the switch and the path as arguments
    // of their own: a name that closes a quote adds no switch.
    void commands_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("history") << "" << 1 << QStringList{"-history", "/"};
        QTest::newRow("share") << "/Docs/Plan" << 1 << QStringList{"-share", "/Docs/Plan"};
        QTest::newRow("a quote in the name") << "/" + quoted << 1 << QStringList{"-share", "/" + quoted};
        QTest::newRow("the file's folder on the web") << "/Docs/a.txt" << 0 << QStringList{"-openweb", "/Docs"};
    }
    void commands()
    {
        QFETCH(QString, path);
        QFETCH(int, offset);
        QFETCH(QStringList, arguments);
        QCOMPARE(host({"run", root + path, QString::number(offset)}).filter("result"),
                 QStringList{"result 0x00000000"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program + ".cwd"), 10000);
        QCOMPARE(recordedArguments(program), arguments);
        QFile cwd(program + ".cwd");
        QVERIFY(cwd.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(cwd.readAll()).trimmed(), QFileInfo(program).path());
    }

    void usage()
    {
        QCOMPARE(host({"overlay"}), QStringList{"exit 2"});
        QCOMPARE(host({"--module", "/nowhere/libNimbrelShell.so", "overlay", root}), QStringList{"exit 3"});
    }
};

QTEST_GUILESS_MAIN(TestShellHost)
#include "tst_shellhost.moc"
