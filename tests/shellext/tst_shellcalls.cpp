// The calls the extension makes of its host and the system: menus built by
// position, the drop list and item ids, attributes, path prefixes, the tick,
// the module's own path and the launcher's refusals.
#include "shellext/shellcalls/DropList.h"
#include "shellext/shellcalls/FileAttributes.h"
#include "shellext/shellcalls/ItemIdList.h"
#include "shellext/shellcalls/MenuBitmap.h"
#include "shellext/shellcalls/ModuleCalls.h"
#include "shellext/shellcalls/PathCommonPrefix.h"
#include "shellext/shellcalls/PopupMenu.h"
#include "shellext/shellcalls/ProgramLauncher.h"
#include "shellext/shellcalls/TickCount.h"
#include "support/RecordingProgram.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QtTest>
#include <csignal>
#include <pthread.h>

using namespace ShellCalls;

namespace {

// Reinterprets Qt's own UTF-16 storage. size() counts code units, not characters, so the result
// has exactly as many units as the QString.
std::u16string units(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

// Takes the length from units.size(). When it is handed a char16_t buffer, the buffer first
// becomes a std::u16string read up to its first null, so a terminator written by the call under
// test decides what is compared.
QString text(const std::u16string& units)
{
    return QString::fromUtf16(units.data(), qsizetype(units.size()));
}

// The mask names which fields insertItem may read. The submenu bit is set only when a submenu is
// passed, and the label pointer is stored as given, so it must outlive the insert (string literals
// do).
MenuItemInfo entry(unsigned id, const char16_t* label, PopupMenu* subMenu = nullptr)
{
    MenuItemInfo info;
    info.mask = MenuItemId | MenuItemText | (subMenu ? unsigned(MenuItemSubMenu) : 0u);
    info.id = id;
    info.text = label;
    info.subMenu = subMenu;
    return info;
}

} // namespace

// Each slot drives one family of the extension's host and system calls directly, with no library
// loading, comparing results with literal expectations.
class TestShellCalls : public QObject {
    Q_OBJECT

private slots:
    // Items go in by position (past the end: appended); a submenu belongs to
    // the item that took it and goes with the host's menu.
    void menusByPosition()
    {
        // A baseline rather than zero, so menus other slots left alive do not upset the count
        // checks.
        const int before = PopupMenu::liveCount();
        PopupMenu* host = PopupMenu::create();
        QVERIFY(host->insertItem(0, entry(1, u"Open")));
        // Position 99 is past the end, so Properties is appended: host now reads Open, Properties.
        QVERIFY(host->insertItem(99, entry(3, u"Properties")));
        PopupMenu* sub = PopupMenu::create();
        QVERIFY(sub->insertItem(0, entry(11, u"second")));
        // Inserting at 0 twice reverses the order of insertion, so the submenu reads first,
        // second.
        QVERIFY(sub->insertItem(0, entry(10, u"first")));
        // Position 1 places the item between Open and Properties, and the host menu takes
        // ownership of sub here.
        QVERIFY(host->insertItem(1, entry(2, u"Nimbrel", sub)));
        QCOMPARE(PopupMenu::liveCount(), before + 2);

        QCOMPARE(host->itemCount(), std::size_t(3));
        QCOMPARE(text(host->item(0).text), QStringLiteral("Open"));
        QCOMPARE(text(host->item(1).text), QStringLiteral("Nimbrel"));
        QCOMPARE(host->item(1).id, 2u);
        QCOMPARE(host->item(1).subMenu.get(), sub);
        QCOMPARE(text(sub->item(0).text), QStringLiteral("first"));
        QCOMPARE(sub->item(1).id, 11u);
        QCOMPARE(text(host->item(2).text), QStringLiteral("Properties"));

        // A submenu has one owner; the owner alone destroys it.
        QVERIFY(!host->insertItem(0, entry(4, u"again", sub)));
        // An owned submenu cannot be destroyed on its own; it stays live until its owner goes.
        QVERIFY(!PopupMenu::destroy(sub));
        // Fields outside the mask stay unset.
        MenuItemInfo textOnly = entry(7, u"text only");
        // With only the text bit, the entry's id of 7 is ignored and the stored id reads 0.
        textOnly.mask = MenuItemText;
        QVERIFY(host->insertItem(3, textOnly));
        QCOMPARE(host->item(3).id, 0u);

        const unsigned char png[] = {0x89, 'P', 'N', 'G'};
        MenuBitmap* bitmap = MenuBitmap::create(png, sizeof png);
        QVERIFY(bitmap);
        // A bitmap needs at least one byte; any non-empty buffer is accepted here.
        QVERIFY(!MenuBitmap::create(png, 0));
        QVERIFY(host->setItemBitmaps(1, bitmap, nullptr));
        QCOMPARE(host->item(1).uncheckedBitmap, bitmap);
        QVERIFY(!host->item(1).checkedBitmap);
        // Items are 0 to 3 after the text-only insert, so index 4 is refused.
        QVERIFY(!host->setItemBitmaps(4, bitmap, nullptr));

        // Destroying the host also frees sub, which is why the count returns to the baseline
        // although sub was never destroyed directly.
        QVERIFY(PopupMenu::destroy(host));
        QCOMPARE(PopupMenu::liveCount(), before);
        // The bitmap is not owned by the menu; it is still alive after the menu goes and needs its
        // own destroy.
        QVERIFY(MenuBitmap::destroy(bitmap));
        QVERIFY(!PopupMenu::destroy(nullptr));
    }

    // Names are handed out whole or not at all.
    void dropListsAndItemIds()
    {
        // 1 + 258 = 259 units. The expectations below show 259 units fit MaxPathUnits with a
        // terminator and 260 do not.
        const std::u16string longest = u"/" + std::u16string(258, u'a');
        DropList drop({u"/home/u/first.txt", longest, longest + u"b"});
        QCOMPARE(drop.fileCount(), 3u);
        char16_t buffer[MaxPathUnits];
        // The return is the number of units copied, without the terminator: "/home/u/first.txt" is
        // 17.
        QCOMPARE(drop.queryFile(0, buffer, MaxPathUnits), 17u);
        QCOMPARE(text(buffer), QStringLiteral("/home/u/first.txt"));
        QCOMPARE(drop.queryFile(1, buffer, MaxPathUnits), 259u);
        // Sentinel: a refused query must leave the buffer untouched rather than write a cut-off
        // name.
        buffer[0] = u'?';
        // Index 2 is 260 units and is refused whole; index 3 is past the end of the list.
        QCOMPARE(drop.queryFile(2, buffer, MaxPathUnits), 0u);
        QCOMPARE(drop.queryFile(3, buffer, MaxPathUnits), 0u);
        QCOMPARE(buffer[0], u'?');
        QVERIFY(drop.lock());
        drop.refuseLocks(true);
        QVERIFY(!drop.lock());
        // Only the successful lock is counted; the refused one adds nothing.
        QCOMPARE(drop.lockCount(), 1);

        const ItemIdList folder(u"/home/u/Nimbrel");
        QVERIFY(ItemIdList::pathOf(&folder, buffer, MaxPathUnits));
        QCOMPARE(text(buffer), QStringLiteral("/home/u/Nimbrel"));
        const ItemIdList tooLong(longest + u"b");
        // The same 260-unit limit applies to item ids, and a null list is refused.
        QVERIFY(!ItemIdList::pathOf(&tooLong, buffer, MaxPathUnits));
        QVERIFY(!ItemIdList::pathOf(nullptr, buffer, MaxPathUnits));
    }

    void attributes()
    {
        const QString dir = testTempDir() + "/attributes";
        QVERIFY(QDir().mkpath(dir + "/folder"));
        QVERIFY(QDir().mkpath(dir + "/.hiddenfolder"));
        QFile plain(dir + "/plain.txt");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        QFile hidden(dir + "/.hidden");
        QVERIFY(hidden.open(QIODevice::WriteOnly));
        // The path is handed over with backslashes, the form these tests give fileAttributes.
        // Names starting with a dot come back hidden.
        const auto of = [&](const QString& name) { return fileAttributes(units(QString(dir + name).replace('/', '\\'))); };
        QCOMPARE(of("/folder"), AttributeDirectory);
        // Flags combine: a dot-named folder is both directory and hidden, while a plain file gets
        // only AttributeNormal.
        QCOMPARE(of("/.hiddenfolder"), AttributeDirectory | AttributeHidden);
        QCOMPARE(of("/plain.txt"), AttributeNormal);
        QCOMPARE(of("/.hidden"), AttributeHidden);
        QCOMPARE(of("/missing"), InvalidAttributes);
        QCOMPARE(fileAttributes(u""), InvalidAttributes);
    }

    void commonPrefixes_data()
    {
        // Comparison ignores letter case but the prefix keeps the first argument's spelling. Only
        // whole components count: "Nimbrel" and "Nimbrel2" stop at "D:\Sync". Two rooted paths
        // with nothing else in common share "\", while relative paths that differ in their first
        // name share nothing.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("letter case aside") << "D:\\Sync\\Nimbrel" << "D:\\sync\\nimbrel\\a.txt" << "D:\\Sync\\Nimbrel";
        QTest::newRow("whole names only") << "D:\\Sync\\Nimbrel" << "D:\\Sync\\Nimbrel2\\a.txt" << "D:\\Sync";
        QTest::newRow("equal") << "\\home\\u" << "\\HOME\\U" << "\\home\\u";
        QTest::newRow("the root alone") << "\\home" << "\\mnt" << "\\";
        QTest::newRow("nothing shared") << "a\\b" << "c\\b" << "";
        QTest::newRow("relative") << "a\\b\\c" << "a\\b\\d" << "a\\b";
        QTest::newRow("one empty") << "" << "\\a" << "";
        QTest::newRow("Korean names") << "\\홈\\문서" << "\\홈\\문서\\a" << "\\홈\\문서";
    }
    void commonPrefixes()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, prefix);
        // Pre-filled with '?' so a zero-length result can be checked without reading out.
        char16_t out[MaxPathUnits] = {u'?'};
        const std::size_t length = pathCommonPrefix(units(first).c_str(), units(second).c_str(), out);
        QCOMPARE(int(length), int(prefix.size()));
        QCOMPARE(text(length ? std::u16string(out) : std::u16string()), prefix);
        // With the arguments swapped and a null output, only the length is asked for. It must
        // match either way, even in the case-insensitive row, where the spelling would differ.
        QCOMPARE(int(pathCommonPrefix(units(second).c_str(), units(first).c_str(), nullptr)), int(prefix.size()));
    }

    // A prefix that would not fit the fixed buffer is none.
    void aPrefixTooLongForItsBuffer()
    {
        // 1 + MaxPathUnits units: the common prefix is the whole of deep, which cannot fit with
        // its terminator, so the call returns 0 and leaves out alone.
        const std::u16string deep = u"\\" + std::u16string(MaxPathUnits, u'd');
        char16_t out[MaxPathUnits] = {u'?'};
        QCOMPARE(pathCommonPrefix(deep.c_str(), (deep + u"\\x").c_str(), out), std::size_t(0));
        QCOMPARE(out[0], u'?');
    }

    void theTick()
    {
        const std::uint32_t real = tickCount();
        // 0xFFFFFF00 + 0x200 = 0x100000100, which wraps modulo 2^32 to 0x100. Unsigned subtraction
        // across the wrap still gives 0x200 back.
        overrideTickCount(0xFFFFFF00u);
        advanceTickCount(0x200);
        QCOMPARE(tickCount(), 0x100u);
        QCOMPARE(std::uint32_t(tickCount() - 0xFFFFFF00u), 0x200u);
        clearTickOverride();
        // Once the override is cleared the real tick resumes, within 60000 of the value read
        // before the override.
        QVERIFY(std::uint32_t(tickCount() - real) < 60000u);
    }

    void theModulesOwnPath()
    {
        // Any address inside the library yields the absolute path of the shared object holding it;
        // a null address yields an empty string.
        const QString path = QString::fromStdString(modulePath(reinterpret_cast<const void*>(&tickCount)));
        QVERIFY2(path.startsWith('/') && path.endsWith("/libNimbrelShellCalls.so"), qPrintable(path));
        QVERIFY(QFile::exists(path));
        QVERIFY(modulePath(nullptr).empty());
    }

    // Only an absolute program that exists, in a folder that exists, starts;
    // it starts with no signal blocked or ignored, whatever the caller's.
    void whatTheLauncherRefuses()
    {
        const QString program = testTempDir() + "/launcher/Nimbrel";
        // The shell reads its own masks with builtins alone: while it forks a
        // command, glibc blocks every signal in it for a moment, and a child
        // reading them then would see that.
        QVERIFY(writeRecordingProgram(program, 0,
                                      "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) printf '%s\\n' \"$l\";; "
                                      "esac; done < /proc/$$/status > \"$0.sig.tmp\" && mv \"$0.sig.tmp\" \"$0.sig\""));
        // Three refusals: a relative program path, a program that does not exist, and an existing
        // program in a working folder that does not exist. None of them may run it.
        QVERIFY(!launchProgram("launcher/Nimbrel", {}, ""));
        QVERIFY(!launchProgram((program + "-missing").toStdString(), {}, ""));
        QVERIFY(!launchProgram(program.toStdString(), {}, (program + "-nowhere").toStdString()));
        QVERIFY(!hasRun(program));
        sigset_t blocked;
        sigset_t before;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        // SIGTERM is blocked and SIGHUP ignored in the caller only around the launch, then
        // restored, so the child's /proc masks show whether the launcher resets what it inherits.
        pthread_sigmask(SIG_BLOCK, &blocked, &before);
        const auto previous = std::signal(SIGHUP, SIG_IGN);
        const bool launched = launchProgram(program.toStdString(), {"-dual"}, "");
        std::signal(SIGHUP, previous);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        QVERIFY(launched);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program + ".sig"), OutcomeWaitMs);
        QCOMPARE(recordedArguments(program), QStringList{"-dual"});
        QFile state(program + ".sig");
        QVERIFY(state.open(QIODevice::ReadOnly));
        // The two lines "SigBlk: hex" and "SigIgn: hex" simplify to four tokens, label then mask
        // twice. Index 1 is the blocked mask and index 3 the ignored one, in /proc order.
        const QStringList masks = QString::fromLatin1(state.readAll()).simplified().split(' ');
        QCOMPARE(masks.size(), 4);
        // Signal n is bit n-1 of the hex mask; for example SIGTERM, 15, is bit 14.
        const auto has = [](const QString& mask, int signal) { return (mask.toULongLong(nullptr, 16) >> (signal - 1)) & 1; };
        QVERIFY(!has(masks.at(1), SIGTERM));
        QVERIFY(!has(masks.at(3), SIGHUP));
    }
};

QTEST_GUILESS_MAIN(TestShellCalls)
#include "tst_shellcalls.moc"
