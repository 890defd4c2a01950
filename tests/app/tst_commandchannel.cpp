// The command channel inside one process: the message format and its walk,
// the receiving thread, and the menu commands' pages and usage clicks.
#include "ChannelFixture.h"

#include "app/ContextMenuHelper.h"
#include "app/FolderWalk.h"
#include "app/SeamTrace.h"
#include "data/LocalDatabase.h"
#include "platform/posix/RuntimeFolder.h"
#include "support/EngineDatabase.h"
#include "support/HungFolder.h"
#include "support/RuntimeScope.h"
#include "support/ThreadCount.h"
#include "support/UrlCatcher.h"

#include <QDir>
#include <QMutex>
#include <QScopeGuard>
#include <QThread>
#include <QUrlQuery>
#include <QtTest>
#include <cstring>
#include <memory>

using Commands = QList<CommandChannel::Command>;
Q_DECLARE_METATYPE(CommandChannel::Command)

namespace {

CommandChannel::Command cmd(const QString& word, const QString& operand = QString())
{
    return {word, operand};
}

// The browser and the statistics, as one trace, noting the thread of each call.
class Recorder : public UrlCatcher {
public:
    Recorder()
    {
        setSeamTracer([this](const QString& call) { note(call); });
    }
    ~Recorder() override { setSeamTracer(nullptr); }

    bool open(const QUrl& url) override
    {
        // The target the hand-off leads the browser to.
        note("open " + QUrlQuery(browserDestination(url)).queryItemValue("url", QUrl::FullyDecoded));
        return UrlCatcher::open(url);
    }
    void note(const QString& entry)
    {
        QMutexLocker locker(&mutex);
        trace << entry;
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    QStringList taken()
    {
        QMutexLocker locker(&mutex);
        QStringList out;
        out.swap(trace);
        return out;
    }

    QMutex mutex;
    QStringList trace;
    bool onGuiThread = true;
};

const QString Page = "https://www.velko.example/disk/Index.velko";

// The command channel's two ends in one process, with a folder that does
// not answer standing in for the file system; it answers again, and every
// look it held has returned, before the file system is put back.
struct HeldChannel {
    explicit HeldChannel(const QString& folder) : hung(folder) { FileSystem::setInstance(&hung); }
    HungFolder hung;
    const QScopeGuard<std::function<void()>> restored{[this] {
        hung.release();
        QTRY_COMPARE(FolderWalk::running(), 0);
        FileSystem::setInstance(nullptr);
    }};
    Recorder recorder;
    NotedReceiver receiver{[this](const QString& name) { recorder.note(name); }};
    InvokeThread sender;
};

} // namespace

class TestCommandChannel : public QObject {
    Q_OBJECT

private slots:
    void init() { useFreshRuntimeFolder(); }

    // Arguments as a second start sends them, written over an older message,
    // and the words the receiver acts on.
    void encodeAndWalk_data()
    {
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<Commands>("walked");
        const QString pad4089(4089, 'p'); // "-env", its 0 byte, this and its 0 byte: 4095 bytes
        QTest::newRow("plain words") << QStringList{"-env", "-dual"} << true << Commands{cmd("-env"), cmd("-dual")};
        QTest::newRow("4095 encoded bytes") << QStringList{"-env", pad4089} << true
                                            << Commands{cmd("-env"), cmd(pad4089)};
        QTest::newRow("4096 encoded bytes") << QStringList{"-env", pad4089 + "p"} << false << Commands{};
        QTest::newRow("-openweb last, older bytes behind")
            << QStringList{"-openweb"} << true << Commands{cmd("-openweb", "")};
        QTest::newRow("two operand switches")
            << QStringList{"-share", "\\A", "-openweb", "/B"} << true
            << Commands{cmd("-share", "\\A"), cmd("-openweb", "/B")};
        QTest::newRow("-history takes no operand")
            << QStringList{"-history", "/"} << true << Commands{cmd("-history"), cmd("/")};
        QTest::newRow("-tomail uses up its operand")
            << QStringList{"-tomail", "x", "-history"} << true << Commands{cmd("-tomail", "x"), cmd("-history")};
        QTest::newRow("nothing after -close")
            << QStringList{"-env", "-close", "-dual"} << true << Commands{cmd("-env"), cmd("-close")};
        QTest::newRow("-CLOSE is a word like any other")
            << QStringList{"-CLOSE", "-dual"} << true << Commands{cmd("-CLOSE"), cmd("-dual")};
        QTest::newRow("UTF-8 operand")
            << QStringList{"-openweb", "\\문서\\계획"} << true << Commands{cmd("-openweb", "\\문서\\계획")};
        const QString bom(QChar(0xFEFF));
        QTest::newRow("a leading U+FEFF is kept")
            << QStringList{"-share", bom + "/x", bom} << true << Commands{cmd("-share", bom + "/x"), cmd(bom)};
    }
    void encodeAndWalk()
    {
        QFETCH(QStringList, sent);
        QFETCH(bool, fits);
        QFETCH(Commands, walked);
        QByteArray block(CommandChannel::BlockSize, 'z');
        QByteArray older;
        QVERIFY(CommandChannel::encode({"-openweb", "/old", "-dual", "-env"}, older));
        std::memcpy(block.data(), older.constData(), size_t(older.size()));
        QByteArray message;
        QCOMPARE(CommandChannel::encode(sent, message), fits);
        if (fits) {
            QVERIFY(message.size() <= CommandChannel::BlockSize);
            std::memcpy(block.data(), message.constData(), size_t(message.size()));
            QCOMPARE(CommandChannel::read(block.constData()), walked);
        }
    }

    // Anyone of the user can write the block: one without its 0 bytes is
    // never read past its end (the sanitizer watches the exact-size buffer).
    void aBlockWithoutItsEnd_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<Commands>("walked");
        QTest::newRow("no 0 byte at all") << QByteArray() << Commands{};
        QTest::newRow("the last word cut off") << QByteArray("-env\0-dual\0", 11) << Commands{cmd("-env"), cmd("-dual")};
        QTest::newRow("a switch whose operand is cut off") << QByteArray("-env\0-openweb\0", 14) << Commands{cmd("-env")};
        QTest::newRow("a UTF-8 sequence cut short by its 0 byte")
            << QByteArray("\xc3\0-env\0", 7) << Commands{cmd(QString(QChar::ReplacementCharacter)), cmd("-env")};
    }
    void aBlockWithoutItsEnd()
    {
        QFETCH(QByteArray, head);
        QFETCH(Commands, walked);
        const std::unique_ptr<char[]> block(new char[CommandChannel::BlockSize]);
        std::memset(block.get(), 'a', CommandChannel::BlockSize);
        std::memcpy(block.get(), head.constData(), size_t(head.size()));
        QCOMPARE(CommandChannel::read(block.get()), walked);

        const char* cursor = block.get();
        int offset = 0;
        while (nextArgument(&cursor, &offset)) {
        }
        QCOMPARE(offset, head.size());
        QVERIFY(cursor == block.get() + head.size());
    }

    // The running instance's end: what it emits, in list order with the menu
    // commands, all on the GUI thread; what it refuses; how it ends.
    void theReceivingThread()
    {
        engine::freshDatabase(testTempDir() + "/nosuchroot", false);
        Recorder recorder;
        InvokeThread sender;
        QVERIFY(!sender.sendArguments({"-env"})); // nobody receives yet

        NotedReceiver receiver([&](const QString& name) { recorder.note(name); });
        QVERIFY(receiver.start());

        QVERIFY(sender.sendArguments({"-dual", "-history", "/", "-env", "-openweb", "\\nowhere"}));
        const QStringList inOrder{"showDuplicateToast", "SorvexLog::click menu history",
                                  "open " + Page + "#ViewHistoryListCmd", "showEnv",
                                  "open " + Page + "#ViewFileListCmd"};
        QTRY_COMPARE(recorder.trace, inOrder);
        recorder.taken();

        // One at a time: a message sent before the last was read replaces it.
        QVERIFY(sender.sendArguments({"-CLOSE", "-env"}));
        QTRY_COMPARE(recorder.trace, QStringList{"showEnv"});
        recorder.taken();
        QVERIFY(sender.sendArguments({"-dual", QString(4088, 'p')})); // 4095 bytes
        QTRY_COMPARE(recorder.trace, QStringList{"showDuplicateToast"});
        recorder.taken();
        QVERIFY(!sender.sendArguments({"-dual", QString(4089, 'p')})); // 4096 bytes

        QVERIFY(sender.sendArguments({"-close", "-env"}));
        QTRY_COMPARE(recorder.trace, QStringList{"quitRequested"});
        QVERIFY(receiver.thread.wait(OutcomeWaitMs));
        QVERIFY(!sender.sendArguments({"-env"}));
        QVERIFY(recorder.onGuiThread);
    }

    // The trailer behind the channel's bytes written over under a running
    // receiver, by a write or through a mapping: a sender's attach is
    // refused until the receiver, hearing of it, makes its channel again,
    // and the message sent then arrives.
    void theChannelWrittenOver_data()
    {
        QTest::addColumn<bool>("mapped");
        QTest::newRow("by a write") << false;
        QTest::newRow("through a mapping") << true;
    }
    void theChannelWrittenOver()
    {
        QFETCH(bool, mapped);
        NotedReceiver receiver;
        QVERIFY(receiver.start());
        QVERIFY(writeOverTrailer(runtimeFolder() + '/' + CommandChannel::MemoryKey, mapped));
        InvokeThread sender;
        QVERIFY(sender.sendArguments({"-env"}));
        QTRY_COMPARE(receiver.noted, QStringList{"showEnv"});
    }

    // Destroying a receiver that waits ends its thread and takes the channel.
    void destroyingTheReceiverStopsIt()
    {
        {
            NotedReceiver receiver;
            QVERIFY(receiver.start());
        }
        QVERIFY(!channelUp());
        InvokeThread neverStarted;
        QVERIFY(!neverStarted.sendArguments({"-env"}));
    }

    // Each menu command against a database of the signed-in user: the page
    // the browser is led to, signed in, and the usage click.
    void pagesAndClicks_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("operand");
        QTest::addColumn<QStringList>("trace");
        const auto opens = [](const QString& fragment) { return "open " + Page + fragment; };
        const auto clicks = [](const QString& value) { return "SorvexLog::click menu " + value; };
        QTest::newRow("-openweb the sync folder")
            << "-openweb" << "\\" << QStringList{opens("#ViewFileListCmd:folderid=ROOT"), clicks("topfweb")};
        QTest::newRow("-openweb a share root")
            << "-openweb" << "\\Team" << QStringList{opens("#ViewFileListCmd:folderid=fS"), clicks("shafweb")};
        QTest::newRow("-openweb below a share root")
            << "-openweb" << "\\Team\\Below" << QStringList{opens("#ViewFileListCmd:folderid=fB"), clicks("shafweb")};
        QTest::newRow("-openweb a plain folder")
            << "-openweb" << "/Plain" << QStringList{opens("#ViewFileListCmd:folderid=fP"), clicks("norfweb")};
        QTest::newRow("-openweb a file")
            << "-openweb" << "\\Plain\\a.txt" << QStringList{opens("#ViewFileListCmd:folderid=f1"), clicks("fileweb")};
        QTest::newRow("-openweb below a looping parent chain")
            << "-openweb" << "\\Loop" << QStringList{opens("#ViewFileListCmd:folderid=fLoop"), clicks("norfweb")};
        QTest::newRow("-openweb unknown") << "-openweb" << "\\nowhere" << QStringList{opens("#ViewFileListCmd")};
        QTest::newRow("-openweb empty") << "-openweb" << "" << QStringList{opens("#ViewFileListCmd")};
        QTest::newRow("-updateinfo a file")
            << "-updateinfo" << "\\Plain\\a.txt" << QStringList{opens("#ViewHistoryListCmd:fileid=f1")};
        QTest::newRow("-updateinfo unknown") << "-updateinfo" << "\\nowhere" << QStringList{opens("#ViewHistoryListCmd")};
        QTest::newRow("-share a folder")
            << "-share" << "\\Plain" << QStringList{opens("#DirectShareCmd:type=S,folderid=fP"), clicks("share")};
        QTest::newRow("-share unknown") << "-share" << "\\nowhere" << QStringList{};
        QTest::newRow("-shareinfo a share root")
            << "-shareinfo" << "\\Team" << QStringList{opens("#DirectShareCmd:type=M,folderid=fS"), clicks("shrsetting")};
        QTest::newRow("-shareinfo unknown") << "-shareinfo" << "\\nowhere" << QStringList{};
        QTest::newRow("-history") << "-history" << "" << QStringList{clicks("history"), opens("#ViewHistoryListCmd")};
        QTest::newRow("-tomail") << "-tomail" << "\\Plain" << QStringList{};
        QTest::newRow("-CLOSE") << "-CLOSE" << "" << QStringList{};
    }
    void pagesAndClicks()
    {
        QFETCH(QString, word);
        QFETCH(QString, operand);
        QFETCH(QStringList, trace);
        const QString root = testTempDir() + "/sync";
        for (const char* folder : {"Team/Below", "Plain", "Loop"})
            QVERIFY(QDir().mkpath(root + '/' + folder));
        QFile file(root + "/Plain/a.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        using engine::folderItem;
        for (const SyncItem& row :
             {folderItem("ROOT", "", "/"), folderItem("fS", "ROOT", "/Team", 1), folderItem("fB", "fS", "/Team/Below"),
              folderItem("fP", "ROOT", "/Plain"), engine::fileItem("f1", "fP", "/Plain/a.txt"),
              folderItem("fL1", "fL2", "/L1"), folderItem("fL2", "fL1", "/L1/L2"),
              folderItem("fLoop", "fL2", "/Loop")})
            QVERIFY(db->saveItem(engine::disk, row));

        Recorder recorder;
        ContextMenuHelper().handleArguments(word, operand);
        QCOMPARE(recorder.trace, trace);
    }

    // A menu command about a path under a mount that does not answer holds
    // only its look: the command falls back to the general page within a
    // bound, and a "-close" after it still reaches the GUI thread.
    void aMenuCommandHeldInALook()
    {
        const QString root = testTempDir() + "/heldmenu";
        QVERIFY(QDir().mkpath(root + "/Hung"));
        engine::freshDatabase(root);
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, engine::folderItem("fH", "", "/Hung")));
        HeldChannel channel(root + "/Hung");
        HungFolder& hung = channel.hung;
        Recorder& recorder = channel.recorder;
        NotedReceiver& receiver = channel.receiver;
        InvokeThread& sender = channel.sender;
        QVERIFY(receiver.start());

        QVERIFY(sender.sendArguments({"-openweb", "\\Hung"}));
        QTRY_COMPARE(recorder.trace, QStringList{"open " + Page + "#ViewFileListCmd"});
        QCOMPARE(hung.held(), 1);
        QVERIFY(sender.sendArguments({"-close"}));
        QTRY_COMPARE(recorder.trace, QStringList({"open " + Page + "#ViewFileListCmd", "quitRequested"}));
        QVERIFY(receiver.thread.wait(OutcomeWaitMs));
    }

    // Menu commands about paths under a mount that does not answer, one
    // after another, then the settings and a quit: the GUI thread never
    // waits for their looks, so neither is held behind them; a command
    // about a path whose look is held, or a path under it, is answered at
    // once as one not found, with no new look, and each held path holds one
    // look at most.
    void manyMenuCommandsHeldInALook()
    {
        const QString root = testTempDir() + "/heldmenus";
        QVERIFY(QDir().mkpath(root + "/Hung/deep"));
        engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->saveItem(engine::disk, engine::folderItem("fH", "", "/Hung")));
        QVERIFY(db->saveItem(engine::disk, engine::folderItem("fD", "fH", "/Hung/deep")));
        HeldChannel channel(root + "/Hung");
        HungFolder& hung = channel.hung;
        Recorder& recorder = channel.recorder;
        NotedReceiver& receiver = channel.receiver;
        InvokeThread& sender = channel.sender;
        QVERIFY(receiver.start());

        const QStringList held{"\\Hung\\deep", "/Hung/f.txt", "\\Hung\\deep\\x.txt", "\\Hung\\f.txt"};
        for (int i = 0; i < 20; ++i)
            QVERIFY(sender.sendArguments({"-openweb", held.at(i % held.size())}));
        QVERIFY(sender.sendArguments({"-env"}));
        QVERIFY(sender.sendArguments({"-close"}));
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.trace.contains("quitRequested"), OutcomeWaitMs);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(recorder.trace.contains("showEnv"));
        QVERIFY(receiver.thread.wait(OutcomeWaitMs));

        // Every command answered, as not found: the general page.
        const QString general = "open " + Page + "#ViewFileListCmd";
        QTRY_COMPARE_WITH_TIMEOUT(recorder.trace.count(general), 20, OutcomeWaitMs);
        QCOMPARE(recorder.trace.size(), 22);
        // "/Hung/deep" and "/Hung/f.txt"; the rest lie under them.
        QVERIFY2(hung.held() <= 2, qPrintable(QString::number(hung.held())));
        QVERIFY(FolderWalk::running() <= 2);
    }

    // Menu commands about many entries of one folder that does not answer
    // (a hung mount), each a path of its own: once looks at two of them are
    // held, the folder counts as held, so the rest are answered at once as
    // items not found, with no look and no wait of their own.
    void menuCommandsAboutAHeldFolder_data()
    {
        QTest::addColumn<QString>("hung");    // under the sync folder; "" the sync folder itself
        QTest::addColumn<QString>("pattern"); // the command's operand, %1 its number
        QTest::newRow("its files") << "/Hung" << "\\Hung\\f%1.txt";
        QTest::newRow("files in its folders") << "/Hung" << "/Hung/d%1/f.txt";
        QTest::newRow("the sync folder itself") << "" << "\\f%1.txt";
    }
    void menuCommandsAboutAHeldFolder()
    {
        QFETCH(QString, hung);
        QFETCH(QString, pattern);
        const QString root = testTempDir() + "/heldfolder";
        QVERIFY(QDir().mkpath(root + "/Hung"));
        engine::freshDatabase(root);
        HeldChannel channel(root + hung);
        HungFolder& held = channel.hung;
        Recorder& recorder = channel.recorder;
        NotedReceiver& receiver = channel.receiver;
        InvokeThread& sender = channel.sender;
        QVERIFY(receiver.start());
        const int threadsBefore = threadsNow();

        constexpr int commands = 40;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < commands; ++i)
            QVERIFY(sender.sendArguments({"-openweb", pattern.arg(i, 2, 10, QLatin1Char('0'))}));
        const QString general = "open " + Page + "#ViewFileListCmd";
        QTRY_COMPARE_WITH_TIMEOUT(recorder.trace.count(general), commands, 60000);
        // Two looks waited for, a second each, and the rest at once: far
        // within a second's wait for each (room left for a loaded machine).
        QVERIFY2(clock.elapsed() < commands / 4 * 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(recorder.trace.size(), commands);
        QVERIFY2(held.held() <= 2, qPrintable(QString::number(held.held())));
        QVERIFY2(threadsNow() - threadsBefore <= 2,
                 qPrintable(QStringLiteral("%1 -> %2").arg(threadsBefore).arg(threadsNow())));

        // "-env" and "-close" after them are not held behind them.
        QVERIFY(sender.sendArguments({"-env"}));
        QVERIFY(sender.sendArguments({"-close"}));
        QTRY_VERIFY(recorder.trace.contains("quitRequested"));
        QVERIFY(recorder.trace.contains("showEnv"));
        QVERIFY(receiver.thread.wait(OutcomeWaitMs));
    }

    // What the browser gets: the login hand-off, the target percent-encoded.
    void theHandOffAddress()
    {
        engine::freshDatabase(testTempDir() + "/nosuchroot", false);
        Recorder recorder;
        ContextMenuHelper().handleArguments("-history", QString());
        QCOMPARE(recorder.opened.size(), 1);
        QCOMPARE(recorder.opened.at(0).toEncoded(),
                 "https://login.velko.example/accounts/cookielogin.do"
                 "?url=https%3A%2F%2Fwww.velko.example%2Fdisk%2FIndex.velko%23ViewHistoryListCmd"
                 "&TS=&HTS=&RZ_CU=&PROF=&ALID=");
    }
};

QTEST_GUILESS_MAIN(TestCommandChannel)
#include "tst_commandchannel.moc"
