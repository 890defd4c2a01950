#pragma once
// The sync program's side for the extension's tests: a sync folder on disk,
// its rows in a database of the test's own, and the real status server on
// them; "run" names a recording program that notes its arguments and the
// folder it was started in.
#include "data/LocalDatabase.h"
#include "platform/posix/RegistryStore.h"
#include "support/EngineDatabase.h"
#include "support/RecordingProgram.h"
#include "support/RuntimeScope.h"
#include "support/StatusServerRun.h"

#include <QDir>
#include <QFile>
#include <memory>

class StatusFixture {
public:
    // The tree: Docs/Plan (not shared), Docs/a.txt, b.txt, shared/one below
    // a shared folder, and a file per status letter.
    void setUp()
    {
        useFreshRuntimeFolder();
        static int counter = 0;
        base = QDir(testTempDir()).filePath(QStringLiteral("case%1").arg(++counter));
        root = base + "/Nimbrel";
        for (const char* folder : {"/Docs/Plan", "/shared/one", "/x\" -remove \"1", "/back\\slash"})
            QVERIFY(QDir().mkpath(root + folder));
        QVERIFY(QDir().mkpath(base + "/elsewhere"));
        for (const char* file : {"/Docs/a.txt", "/b.txt", "/g.txt", "/t.txt", "/f.txt", "/d.txt", "/u.txt",
                                 "/i.txt", "/new.txt", "/.hidden.txt", "/back\\slash.txt"})
            QVERIFY(touch(root + file));
        engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        using engine::disk;
        db->saveItem(disk, engine::folderItem("r", "", "/"));
        db->saveItem(disk, engine::folderItem("docs", "r", "/Docs"));
        db->saveItem(disk, engine::folderItem("plan", "docs", "/Docs/Plan"));
        db->saveItem(disk, engine::folderItem("sh", "r", "/shared", ShareOwn));
        db->saveItem(disk, engine::folderItem("one", "sh", "/shared/one"));
        db->saveItem(disk, engine::folderItem("x", "r", "/x\" -remove \"1"));
        QVERIFY(db->saveFileItems(disk, {engine::fileItem("a", "docs", "/Docs/a.txt"),
                                         engine::fileItem("b", "r", "/b.txt"),
                                         engine::fileItem("g", "r", "/g.txt", StatusSynced),
                                         engine::fileItem("t", "r", "/t.txt", StatusTransferring),
                                         engine::fileItem("f", "r", "/f.txt", StatusFailed),
                                         engine::fileItem("d", "r", "/d.txt", StatusDeleted),
                                         engine::fileItem("u", "r", "/u.txt", StatusUploadPending),
                                         engine::fileItem("i", "r", "/i.txt", StatusBlocked)}));
        program = base + "/app/Nimbrel";
        QVERIFY(writeRecordingProgram(program, 0, "pwd > \"$0.pwd.tmp\" && mv \"$0.pwd.tmp\" \"$0.pwd\""));
        QVERIFY(RegistryStore::setString(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run",
                                         program.toStdString()));
    }

    void tearDown() { QVERIFY(stopStatusServer(server)); }

    // Publishes the sync folder; answers requests when answering.
    void startServer(bool answering = true)
    {
        server = startStatusServer(engine::disk, root, answering);
        QVERIFY(server);
    }

    // What the recording program was started with and where; empty until
    // it has run.
    QStringList launched() const { return recordedArguments(program); }
    QString launchFolder() const
    {
        QFile file(program + ".pwd");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }
    bool hasLaunched() const { return QFile::exists(program + ".pwd"); }

    static bool touch(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    }

    QString base;
    QString root;
    QString program;
    std::unique_ptr<IPCThread> server;
};
