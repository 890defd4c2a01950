/*
 * Tests the desktop-integration helpers on real scratch folders: folder looks stored in
 * desktop.ini, the file-manager bookmark, and opening URLs. A RecordingShellSink collects the
 * folder-change notices that ShellNotifyThread announces. After each change a test waits in
 * settle() for that thread to finish, then checks the recorded notices and the desktop.ini keys
 * read back through readProfileString. initTestCase sets the notifier's timings once, before any
 * test runs.
 */
#include "data/DesktopIntegration.h"
#include "platform/IniProfile.h"
#include "platform/ShellNotifyThread.h"
#include "support/RecordingShellSink.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"
#include "support/UrlCatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>
#include <sys/stat.h>

namespace {

// Returns the file's inode number, or 0 when stat fails. An unchanged number shows the file was
// rewritten in its own inode, not replaced by a new file.
quint64 inode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Reports are queued at once; the notifier's thread runs until it has
// announced them all.
void settle()
{
    // wait returns false if the thread is still running after five seconds, and that fails the
    // test.
    QVERIFY(ShellNotifyThread::instance()->wait(5000));
}

} // namespace

class TestDesktopIntegration : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { ShellNotifyThread::instance()->setTimings(5, 30); }

    // A look is written once with one notice, rewriting the same values is silent, another kind
    // changes only what differs, and clearing is a change only the first time.
    void desktopIniWrittenOnceAndNotifiedOnce()
    {
        const QString folder = freshDir("look");
        const QString ini = folder + "/desktop.ini";
        // A folder holding nothing but its look would not be worth a redraw.
        QVERIFY(QFile(folder + "/file.txt").open(QIODevice::WriteOnly));
        // The sink must exist before the first change, or that change's notice would be lost.
        RecordingShellSink sink;
        setFolderIcon(folder, 2);
        settle();
        QCOMPARE(sink.notices(), QStringList{folder});
        QCOMPARE(readProfileString(ini, ".ShellClassInfo", "IconFile"),
                 QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
        // Kind 2 is stored as IconIndex -1002.
        QCOMPARE(readProfileString(ini, ".ShellClassInfo", "IconIndex"), QString("-1002"));
        QCOMPARE(readProfileString(ini, ".ShellClassInfo", "InfoTip"), QString::fromUtf8("Nimbrel 폴더입니다."));

        const quint64 before = inode(ini);
        const QByteArray content = readFile(ini);
        sink.clear();
        // These are the very values kind 2 wrote, so no notice is expected and the file must keep
        // both its inode and its bytes.
        setFolderDesktopIni(folder, -1002, QString::fromUtf8("Nimbrel 폴더입니다."));
        settle();
        QCOMPARE(sink.notices(), QStringList());
        QCOMPARE(inode(ini), before);
        QCOMPARE(readFile(ini), content);

        // Another kind rewrites only what differs.
        setFolderIcon(folder, 1);
        settle();
        QCOMPARE(sink.notices(), QStringList{folder});
        // Kind 1 is stored as IconIndex -1004.
        QCOMPARE(readProfileString(ini, ".ShellClassInfo", "IconIndex"), QString("-1004"));

        // Removing it is a change; doing so again, or an unknown kind, is none.
        sink.clear();
        // Kind 0 deletes desktop.ini and announces the folder.
        setFolderIcon(folder, 0);
        settle();
        QVERIFY(!QFileInfo::exists(ini));
        QCOMPARE(sink.notices(), QStringList{folder});
        sink.clear();
        setFolderIcon(folder, 0);
        // Kind 7 is not a known kind and, like a second kind 0, must leave no notice.
        setFolderIcon(folder, 7);
        settle();
        QCOMPARE(sink.notices(), QStringList());
    }

    // Kind 0 on a folder that never had a look creates nothing and announces nothing.
    void plainLookOnAPlainFolderChangesNothing()
    {
        const QString folder = freshDir("plain");
        QVERIFY(QFile(folder + "/file.txt").open(QIODevice::WriteOnly));
        RecordingShellSink sink;
        setFolderIcon(folder, 0);
        settle();
        QCOMPARE(sink.notices(), QStringList());
        // QDir::Hidden is included so that a hidden desktop.ini would also be listed.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"file.txt"});
    }

    // The existing file is found under a different case of its name. New keys go at the end of its
    // own section, before [ViewState], and the other keys are kept as they were.
    void existingDesktopIniIsUpdatedInPlace()
    {
        const QString folder = freshDir("existing");
        const QString ini = folder + "/Desktop.INI";
        {
            QFile f(ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[.ShellClassInfo]\nConfirmFileOp=0\n[ViewState]\nMode=4\n");
        }
        setFolderDesktopIni(folder, -1004, "tip");
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"Desktop.INI"});
        QCOMPARE(readFile(ini), QString("[.ShellClassInfo]\nConfirmFileOp=0\nIconFile=%1\nIconIndex=-1004\n"
                                         "InfoTip=tip\n[ViewState]\nMode=4\n")
                                     .arg(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()))
                                     .toUtf8());
        // Lets the notifier finish here, so a notice from this test cannot reach a sink in a later
        // test.
        settle();
    }

    // The shortcut is created through a differently cased path, yet the bookmark line holds the
    // folder's real-case URL and the label. Removing succeeds once and then reports false.
    void linksShortcut()
    {
        const QString folder = freshDir("Sync Folder");
        const QString otherCase = testTempDir() + "/sync folder";
        const QString bookmarks =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/gtk-3.0/bookmarks";
        QVERIFY(createLinksShortcut(otherCase));
        QCOMPARE(readFile(bookmarks), QUrl::fromLocalFile(folder).toEncoded() + " Nimbrel\n");
        // A path that does not exist is refused.
        QVERIFY(!createLinksShortcut(folder + "/other"));
        QVERIFY(removeLinksShortcut());
        QCOMPARE(readFile(bookmarks), QByteArray());
        QVERIFY(!removeLinksShortcut());
    }

    void urlGoesToTheInstalledOpener()
    {
        QVERIFY(!openUrlInBrowser("https://www.example.test/"));
        UrlCatcher catcher;
        QVERIFY(openUrlInBrowser("www.example.test/disk?a=1"));
        QVERIFY(openUrlInBrowser("https://www.example.test/x y"));
        QCOMPARE(catcher.opened,
                 QList<QUrl>({QUrl("http://www.example.test/disk?a=1"), QUrl("https://www.example.test/x%20y")}));
    }
};

QTEST_GUILESS_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
