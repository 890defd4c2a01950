/*
 * Drives PipwellService over the in-memory transport and a counting lock, feeding replies straight
 * into onLine and reading back the written lines and the client's diagnostic lines. Each test gets
 * a fresh service from init, connected first; cleanup destroys it and checks the lock is not left
 * held. The cases cover matching replies to pipelined requests, written arguments, failing writes
 * and destruction.
 */
#include "MemoryPipwellSocket.h"
#include "PipwellRecorder.h"
#include "push/pipwell/IPipwellLock.h"
#include "push/pipwell/PipwellService.h"

#include <QtTest>
#include <memory>

using Bytes = QList<QByteArray>;

namespace {

// Counts how the service takes its lock.
class CountingLock : public IPipwellLock {
public:
    explicit CountingLock(int* held) : held(held) {}
    void lock() override
    {
        // A second lock while one is held fails the running test; held lives in the test so
        // cleanup can check the balance after the lock is gone.
        QVERIFY2(*held == 0, "lock taken twice");
        ++*held;
        ++taken;
    }
    void unlock() override { --*held; }
    int taken = 0;

private:
    int* held;
};

} // namespace

// The service over a transport in memory: the order of requests and
// replies, what is written and what is not, failures while writing.
class TestPipwellService : public QObject {
    Q_OBJECT

    std::shared_ptr<PipwellHeard> heard;
    MemoryPipwellSocket::State wire;
    int held = 0;
    std::unique_ptr<PipwellService> service;

private slots:
    void init()
    {
        heard = std::make_shared<PipwellHeard>();
        // The socket keeps a pointer to this member, so it is reset in place and outlives each
        // service.
        wire = MemoryPipwellSocket::State();
        service = std::make_unique<PipwellService>(new PipwellRecorder(heard), new MemoryPipwellSocket(&wire),
                                                   new CountingLock(&held));
        QVERIFY(service->connectToServer("127.0.0.1", 1));
    }
    void cleanup()
    {
        service.reset();
        QCOMPARE(held, 0);
    }

    void pipelinedRequestsTakeTheirRepliesInOrder()
    {
        service->reqUser("pc_c_s", "", "DK1", "key", "disk", "disk_profile");
        service->reqPing();
        QCOMPARE(wire.written, (Bytes{"USER pc_c_s@DK1:key disk disk_profile\n", "PING\n"}));
        // Replies match requests in order: the 210 and 211 lines feed USER until "200 me n p q"
        // ends it, the ":S" line is a notification in between, the next 200 ends PING, and the
        // last finds no request left.
        for (const char* line : {"210 a b", ":S MSG HIST", "211 u1 n x y", "200 me n p q", "200", "200"})
            service->onLine(line);
        QCOMPARE(heard->take(),
                 (Bytes{"onMsg:S:HIST:", "onReqUser::::CONTAINER1", "onReqPing", "onProtocolError"}));
    }

    void generalErrorEndsTheFirstRequestOnly()
    {
        service->reqPing();
        service->reqPing();
        // 503 ends only the oldest ping, as onNoUser; the second ping still waits for a 200.
        service->onLine("503");
        QCOMPARE(heard->take(), Bytes{"onNoUser"});
        service->onLine("200");
        service->onLine("200");
        QCOMPARE(heard->take(), (Bytes{"onReqPing", "onProtocolError"}));
    }

    void requestsWithoutValuesWriteNothing()
    {
        service->reqSet("k", {});
        service->reqDelNMsg({});
        // Empty value lists neither write nor queue a request, so the next 200 answers nothing.
        QVERIFY(wire.written.isEmpty());
        service->onLine("200");
        QCOMPARE(heard->take(), Bytes{"onProtocolError"});
    }

    void requestOperationsWriteTheirLines()
    {
        service->reqKick("x", true);
        service->reqKick("y", false);
        service->reqSet("TITLE", {"a b", "c", "d"});
        service->reqMsg("a", "b", "c");
        service->reqGet("k");
        service->reqWho("a b");
        service->reqDelNMsg({"1", "2"});
        service->reqPerm("a", "b");
        service->reqReport("c", "d");
        // A space inside an argument is written as \s.
        QCOMPARE(wire.written, (Bytes{"KICK x TRUE\n", "KICK y FALSE\n", "SET TITLE a\\sb c d\n", "MSG a b c\n",
                                      "GET k\n", "WHO a\\sb\n", "DELNMSG 1 2\n", "PERM a b\n", "REPORT c d\n"}));
    }

    void failedWriteKeepsTheRequestQueued()
    {
        wire.throwOnSend = 7;
        service->reqPing();
        // The thrown code reaches the client as onSocketError, yet the ping stays queued and takes
        // the next 200.
        QCOMPARE(heard->take(), Bytes{"onSocketError:7"});
        wire.throwOnSend = 0;
        service->onLine("200");
        QCOMPARE(heard->take(), Bytes{"onReqPing"});
    }

    void lockCoversEveryRequestAndIsReleased()
    {
        service->reqPing();             // written
        service->sendCommand({"NOPE"}); // refused
        wire.throwOnSend = 3;
        service->reqPing(); // write fails
        // The refused command and the failed write must release the lock too.
        QCOMPARE(held, 0);
    }

    void destroyingDisconnectsAndDeletesTheClient()
    {
        service.reset();
        QCOMPARE(wire.disconnects, 1);
        QVERIFY(heard->clientDeleted);

        init();
        // An unconnected service is destroyed without disconnecting and without a word to the
        // client.
        wire.connected = false;
        service.reset();
        QCOMPARE(wire.disconnects, 0);
        QVERIFY(heard->lines.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPipwellService)
#include "tst_pipwellservice.moc"
