// The status protocol's texts on a view, its events and its mutex, in one
// process; the exchange between processes is tested with the server.
#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/SharedEvent.h"
#include "platform/posix/ShellIpc.h"
#include "support/RuntimeScope.h"

#include <QtTest>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace ShellIpc;

namespace {

std::u16string units(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

QString text(const std::u16string& units)
{
    return QString::fromUtf16(units.data(), qsizetype(units.size()));
}

// A view of exactly the mapping's size on the heap, so the sanitizer sees
// any unit read or written past it.
std::unique_ptr<char16_t[]> viewHolding(const QString& content)
{
    std::unique_ptr<char16_t[]> view(new char16_t[ViewUnits]);
    std::fill(view.get(), view.get() + ViewUnits, u'\0');
    writeText(view.get(), ViewUnits, units(content));
    return view;
}

} // namespace

class TestShellIpc : public QObject {
    Q_OBJECT

private slots:
    void init() { useFreshRuntimeFolder(); }

    void theServerReadsARequest_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("taken");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("share");
        QTest::newRow("status") << "/s/a.txt|F" << int(Taken::Request) << "/s/a.txt" << false;
        QTest::newRow("share") << "/s/a.txt|S" << int(Taken::Request) << "/s/a.txt" << true;
        QTest::newRow("lower-case s asks the status") << "/s/a|s" << int(Taken::Request) << "/s/a" << false;
        QTest::newRow("empty parts dropped") << "/s/a||S|" << int(Taken::Request) << "/s/a" << true;
        QTest::newRow("no bar") << "/s/a.txt" << int(Taken::Malformed) << "" << false;
        QTest::newRow("empty path") << "|F" << int(Taken::Malformed) << "" << false;
        QTest::newRow("three parts") << "/s/a|b|F" << int(Taken::Malformed) << "" << false;
        QTest::newRow("an escaped bar") << "/s/a\\|b|F" << int(Taken::Request) << "/s/a|b" << false;
        QTest::newRow("an escaped backslash") << "/s/a\\\\|S" << int(Taken::Request) << "/s/a\\" << true;
        QTest::newRow("a lone backslash stands") << "/s/a\\b|F" << int(Taken::Request) << "/s/a\\b" << false;
        QTest::newRow("nothing") << "" << int(Taken::Empty) << "" << false;
    }
    void theServerReadsARequest()
    {
        QFETCH(QString, request);
        QFETCH(int, taken);
        QFETCH(QString, path);
        QFETCH(bool, share);
        auto view = viewHolding(request);
        std::u16string read, asked;
        Kind kind = Kind::Status;
        QCOMPARE(int(takeRequest(view.get(), ViewUnits, read, asked, kind)), taken);
        // Whatever it was, it never reads back as an answer.
        QCOMPARE(view[0], u'\0');
        if (taken == int(Taken::Request)) {
            QCOMPARE(text(asked), path);
            QCOMPARE(kind == Kind::Share, share);
            QVERIFY(putReply(view.get(), ViewUnits, asked, 'G'));
            std::u16string reply, answer;
            QVERIFY(readText(view.get(), ViewUnits, reply));
            QCOMPARE(text(reply), text(escaped(asked)) + "|G");
            QVERIFY(answerOf(asked, reply, answer));
        }
    }

    // A view full of units without a zero: nothing is read or written past
    // it, and there is no answer.
    void aRequestWithoutItsEndIsMalformed()
    {
        std::unique_ptr<char16_t[]> view(new char16_t[ViewUnits]);
        for (std::size_t i = 0; i < ViewUnits; ++i)
            view[i] = i % 2 ? u'|' : u'F';
        std::u16string read, asked;
        Kind kind = Kind::Status;
        QCOMPARE(int(takeRequest(view.get(), ViewUnits, read, asked, kind)), int(Taken::Malformed));
        QVERIFY(asked.empty());
        QCOMPARE(view[0], u'\0');
        QCOMPARE(view[ViewUnits - 1], u'|');
        // The longest text that fits leaves room for its zero unit only.
        QVERIFY(!writeText(view.get(), ViewUnits, std::u16string(ViewUnits, u'a')));
        QVERIFY(writeText(view.get(), ViewUnits, std::u16string(ViewUnits - 1, u'a')));
        QCOMPARE(view[ViewUnits - 1], u'\0');
    }

    void theClientKeepsOnlyItsOwnAnswer_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("answer");
        QTest::newRow("own") << "/s/a.txt" << "/s/a.txt|G" << "G";
        QTest::newRow("other letter case") << "/S/A.TXT" << "/s/a.txt|S" << "S";
        QTest::newRow("Korean") << "/s/문서.txt" << "/s/문서.txt|T" << "T";
        QTest::newRow("another client's") << "/s/a.txt" << "/s/b.txt|G" << "";
        QTest::newRow("own request read back") << "/s/a.txt" << "/s/a.txt|" << "";
        QTest::newRow("cleared request") << "" << "" << "";
        QTest::newRow("cleared unanswered request") << "/s/a.txt" << "" << "";
        QTest::newRow("a bar in the path") << "/s/a|b" << "/s/a\\|b|G" << "G";
        QTest::newRow("a bar read as a split") << "/s/a|b" << "/s/a|b|G" << "";
    }
    void theClientKeepsOnlyItsOwnAnswer()
    {
        QFETCH(QString, asked);
        QFETCH(QString, reply);
        QFETCH(QString, answer);
        std::u16string got;
        QCOMPARE(answerOf(units(asked), units(reply), got), !answer.isEmpty());
        if (!answer.isEmpty())
            QCOMPARE(text(got), answer);
    }

    void theRootListNamesTheSyncFolders()
    {
        const std::u16string list = rootListText({u"/home/u/Nimbrel"});
        QCOMPARE(text(list), QStringLiteral("1|/home/u/Nimbrel"));
        QCOMPARE(rootsOf(list), std::vector<std::u16string>{u"/home/u/Nimbrel"});
        QVERIFY(rootsOf(u"0").empty());
    }

    // A reply of the same text as its request ("failed" to a status
    // request) is told from the request still waiting in the view.
    void aReplyLikeItsRequest()
    {
        auto view = viewHolding(QString());
        const std::u16string request = requestText(u"/s/a.txt", Kind::Status);
        QVERIFY(writeRequest(view.get(), ViewUnits, request));
        QVERIFY(isWaiting(view.get(), ViewUnits, request));
        QVERIFY(!isWaiting(view.get(), ViewUnits, requestText(u"/s/b.txt", Kind::Status)));
        std::u16string read, asked, reply;
        Kind kind = Kind::Share;
        QCOMPARE(int(takeRequest(view.get(), ViewUnits, read, asked, kind)), int(Taken::Request));
        QVERIFY(putReply(view.get(), ViewUnits, asked, 'F'));
        QVERIFY(readText(view.get(), ViewUnits, reply));
        QVERIFY(reply == request);
        QVERIFY(!isWaiting(view.get(), ViewUnits, request));
        // The longest request leaves no room for the mark.
        const std::u16string longest(ViewUnits - 1, u'a');
        QVERIFY(writeRequest(view.get(), ViewUnits, longest));
        QVERIFY(!isWaiting(view.get(), ViewUnits, longest));
    }

    // Any path crosses the texts whole, and an ordinary one as it stands.
    void pathsCrossTheTextsWhole_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("carried");
        QTest::newRow("ordinary") << "/home/u/Nimbrel 문서" << "/home/u/Nimbrel 문서";
        QTest::newRow("a bar") << "/home/u/a|b" << "/home/u/a\\|b";
        QTest::newRow("bars at the ends") << "|/x|" << "\\|/x\\|";
        QTest::newRow("a backslash before a bar") << "/x\\|y" << "/x\\\\\\|y";
        QTest::newRow("a trailing backslash") << "/x\\" << "/x\\\\";
    }
    void pathsCrossTheTextsWhole()
    {
        QFETCH(QString, path);
        QFETCH(QString, carried);
        QCOMPARE(text(escaped(units(path))), carried);
        const std::u16string list = rootListText({units(path), u"/second"});
        QCOMPARE(rootsOf(list), (std::vector<std::u16string>{units(path), u"/second"}));
        for (const Kind asked : {Kind::Status, Kind::Share}) {
            auto view = viewHolding(text(requestText(units(path), asked)));
            std::u16string read, got, reply, answer;
            Kind kind = Kind::Status;
            QCOMPARE(int(takeRequest(view.get(), ViewUnits, read, got, kind)), int(Taken::Request));
            QCOMPARE(text(got), path);
            QCOMPARE(int(kind), int(asked));
            QVERIFY(putReply(view.get(), ViewUnits, got, 'S'));
            QVERIFY(readText(view.get(), ViewUnits, reply));
            QVERIFY(answerOf(units(path), reply, answer));
            QCOMPARE(text(answer), QStringLiteral("S"));
        }
    }

    void textsCrossUtf8BothWays()
    {
        const QString sample = QStringLiteral("/s/문서/é \U0001F600.txt");
        QCOMPARE(text(fromUtf8(sample.toStdString())), sample);
        QCOMPARE(QString::fromStdString(toUtf8(units(sample))), sample);
    }

    // Manual reset: a set stays until reset; waits end signalled, timed out
    // after their limit, or woken by a set from another thread.
    void anEventStaysSetUntilReset()
    {
        int error = 0;
        auto event = SharedEvent::createOrOpen(ShellIpc::objectName(RequestEvent), error);
        auto same = SharedEvent::createOrOpen(ShellIpc::objectName(RequestEvent), error);
        QVERIFY(event && same);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(event->wait(150, error), SharedEvent::Wait::TimedOut);
        QVERIFY(clock.elapsed() >= 150);
        same->set();
        QCOMPARE(event->wait(0, error), SharedEvent::Wait::Signalled);
        QCOMPARE(event->wait(-1, error), SharedEvent::Wait::Signalled);
        event->reset();
        QVERIFY(!same->isSet());
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            same->set();
        });
        QCOMPARE(event->wait(-1, error), SharedEvent::Wait::Signalled);
        setter.join();

        // A waiter asleep when a set comes is released even when another
        // process resets the event before the waiter runs again.
        event->reset();
        std::promise<void> asleep;
        std::thread waiter([&] {
            int waitError = 0;
            asleep.set_value();
            QCOMPARE(event->wait(OutcomeWaitMs, waitError), SharedEvent::Wait::Signalled);
        });
        asleep.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        same->set();
        same->reset();
        waiter.join();
    }

    // An event's file cut short under its holders (a sleeper among them):
    // sets, looks and waits fail, none faults, the sleeper ends; the name no
    // longer leads to it, and opening it again gives a working one.
    void anEventCutShort()
    {
        int error = 0;
        auto event = SharedEvent::createOrOpen(ShellIpc::objectName(RequestEvent), error);
        QVERIFY(event);
        std::promise<SharedEvent::Wait> slept;
        std::thread sleeper([&] {
            int waitError = 0;
            slept.set_value(event->wait(3000, waitError));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string path = runtimeFolder() + '/' + ShellIpc::objectName(RequestEvent);
        QCOMPARE(truncate(path.c_str(), 0), 0);
        QVERIFY(!event->set());
        QVERIFY(!event->reset());
        QVERIFY(!event->isSet());
        QCOMPARE(event->wait(100, error), SharedEvent::Wait::Failed);
        QVERIFY(!event->stillNamed());
        sleeper.join();
        QVERIFY(slept.get_future().get() != SharedEvent::Wait::Signalled);

        auto fresh = SharedEvent::createOrOpen(ShellIpc::objectName(RequestEvent), error);
        QVERIFY(fresh && fresh->stillNamed());
        QVERIFY(fresh->set());
        QCOMPARE(fresh->wait(0, error), SharedEvent::Wait::Signalled);
    }

    // The mutex within a limit: while another thread holds it a limited
    // wait times out; once let go it is had.
    void theMutexIsHadWithinItsLimit()
    {
        int error = 0;
        auto mutex = SharedSegment::createOrAttach(ShellIpc::objectName(Mutex), sizeof(unsigned), error);
        QVERIFY(mutex);
        std::promise<void> held, letGo;
        std::thread holder([&] {
            SegmentLock hold(*mutex, -1);
            held.set_value();
            letGo.get_future().wait();
        });
        held.get_future().wait();
        QElapsedTimer clock;
        clock.start();
        const int whileHeld = mutex->lockWithin(200);
        const qint64 waited = clock.elapsed();
        letGo.set_value();
        holder.join();
        QCOMPARE(whileHeld, ETIMEDOUT);
        QVERIFY(waited >= 200);
        QCOMPARE(mutex->lockWithin(200), 0);
        mutex->unlock();
    }
};

QTEST_GUILESS_MAIN(TestShellIpc)
#include "tst_shellipc.moc"
