/*
 * Tests two kinds of desktop-integration file. One is INI-style profile strings, read and written
 * with readProfileString and writeProfileString. The other is GTK bookmark lines, handled by
 * addFileManagerBookmark and removeFileManagerBookmark. Each test writes a scratch file, calls the
 * functions, and compares the exact bytes left on disk. That shows which lines are rewritten,
 * which are kept byte for byte, and where new lines go.
 */
#include "platform/FileManagerBookmarks.h"
#include "platform/IniProfile.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

class TestDesktopFiles : public QObject {
    Q_OBJECT
private slots:
    void profileStringsKeepForeignLines()
    {
        const QString file = testTempDir() + "/desktop.ini";
        // CRLF line ends, a byte that is not UTF-8, a comment, another section.
        QVERIFY(writeFile(file, "; kept \xE9\r\n[Other]\r\nIconFile=elsewhere\r\n\r\n[.shellclassinfo]\r\n"
                         "  iconfile = \"C:\\App\\x.exe\" \r\nConfirmFileOp=0\r\n\r\n[Tail]\r\nx=1\r\n"));
        // Section and key match regardless of case, and the value comes back with its surrounding
        // spaces and quotes removed.
        QCOMPARE(readProfileString(file, ".ShellClassInfo", "IconFile"), QString("C:\\App\\x.exe"));
        QCOMPARE(readProfileString(file, ".ShellClassInfo", "InfoTip"), QString());
        QCOMPARE(readProfileString(file, "Missing", "IconFile"), QString());

        QVERIFY(writeProfileString(file, ".ShellClassInfo", "IconFile", "/opt/nimbrel/Nimbrel"));
        QVERIFY(writeProfileString(file, ".ShellClassInfo", "InfoTip", "tip"));
        QVERIFY(writeProfileString(file, "New", "Key", "v"));
        // The existing line is rewritten as the key was given, while the header keeps its own
        // case. The new key goes after the section's last line, before its blank line. The new
        // section is appended at the end, and CRLF endings are kept throughout.
        QCOMPARE(readFile(file),
                 QByteArray("; kept \xE9\r\n[Other]\r\nIconFile=elsewhere\r\n\r\n[.shellclassinfo]\r\n"
                            "IconFile=/opt/nimbrel/Nimbrel\r\nConfirmFileOp=0\r\nInfoTip=tip\r\n\r\n[Tail]\r\nx=1\r\n"
                            "[New]\r\nKey=v\r\n"));
    }

    void profileStringsCreateAndRoundTripText()
    {
        const QString file = testTempDir() + "/new/desktop.ini";
        QDir().mkpath(testTempDir() + "/new");
        const QString tip = QString::fromUtf8("Nimbrel 폴더입니다.");
        QVERIFY(writeProfileString(file, ".ShellClassInfo", "InfoTip", tip));
        QVERIFY(writeProfileString(file, ".ShellClassInfo", "IconIndex", "-1002"));
        // A file made from nothing gets LF line ends and UTF-8 text.
        QCOMPARE(readFile(file), QString("[.ShellClassInfo]\nInfoTip=" + tip + "\nIconIndex=-1002\n").toUtf8());
        QCOMPARE(readProfileString(file, ".SHELLCLASSINFO", "infotip"), tip);
        // A missing parent folder is not created, so the write fails.
        QVERIFY(!writeProfileString(testTempDir() + "/no/such/folder/desktop.ini", "S", "K", "V"));
    }

    void bookmarkLineIsAddedOnceAndRemoved()
    {
        const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                             + "/gtk-3.0/bookmarks";
        // Removing the bookmarks file below is only done once it is known to lie under
        // XDG_CONFIG_HOME.
        QVERIFY(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
        QFile::remove(file);
        QVERIFY(addFileManagerBookmark("Nimbrel", "/home/u/My Sync"));
        // The folder becomes a file URL with the space percent-encoded, followed by a space and
        // the label.
        QCOMPARE(readFile(file), QByteArray("file:///home/u/My%20Sync Nimbrel\n"));
        QVERIFY(removeFileManagerBookmark("Nimbrel"));
        // Nothing with the label is left, so a second removal reports false.
        QVERIFY(!removeFileManagerBookmark("Nimbrel"));

        const QByteArray others = "file:///home/u/Music\nfile:///home/u/Old Nimbrel\nsftp://host/x Work\n";
        QVERIFY(writeFile(file, others));
        // A line already carrying the label, even for another folder, makes adding refuse and
        // leaves the file as it was.
        QVERIFY(!addFileManagerBookmark("Nimbrel", "/home/u/New"));
        QCOMPARE(readFile(file), others);
        QVERIFY(removeFileManagerBookmark("Nimbrel"));
        // Only the labelled line is dropped; the other labels stay.
        QCOMPARE(readFile(file), QByteArray("file:///home/u/Music\nsftp://host/x Work\n"));
        QVERIFY(addFileManagerBookmark("Nimbrel", "/home/u/New"));
        QCOMPARE(readFile(file), QByteArray("file:///home/u/Music\nsftp://host/x Work\nfile:///home/u/New Nimbrel\n"));
    }
};

QTEST_GUILESS_MAIN(TestDesktopFiles)
#include "tst_desktopfiles.moc"
