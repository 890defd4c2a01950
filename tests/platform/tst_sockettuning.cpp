#include "platform/SocketTuning.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

bool noDelay(const QAbstractSocket& socket)
{
    int on = 0;
    socklen_t size = sizeof(on);
    return ::getsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

} // namespace

class TestSocketTuning : public QObject {
    Q_OBJECT

private slots:
    // Only this process's connections to the named remote port change; the
    // accepting side of the same connection (its remote port is another)
    // and a connection elsewhere keep what they had.
    void onlyConnectionsToThatPort()
    {
        QTcpServer first;
        QTcpServer second;
        QVERIFY(first.listen(QHostAddress::LocalHost));
        QVERIFY(second.listen(QHostAddress::LocalHost));
        QTcpSocket toFirst;
        QTcpSocket toSecond;
        toFirst.connectToHost(QHostAddress::LocalHost, first.serverPort());
        toSecond.connectToHost(QHostAddress::LocalHost, second.serverPort());
        QVERIFY(toFirst.waitForConnected(OutcomeWaitMs));
        QVERIFY(toSecond.waitForConnected(OutcomeWaitMs));
        QVERIFY(first.waitForNewConnection(OutcomeWaitMs));
        std::unique_ptr<QTcpSocket> accepted(first.nextPendingConnection());
        QVERIFY(accepted);
        QVERIFY(!noDelay(toFirst));
        QVERIFY(!noDelay(toSecond));
        QVERIFY(!noDelay(*accepted));

        sendWithoutDelay(first.serverPort());
        QVERIFY(noDelay(toFirst));
        QVERIFY(!noDelay(toSecond));
        QVERIFY(!noDelay(*accepted));

        sendWithoutDelay(0); // a port no connection has: nothing happens
        QVERIFY(!noDelay(toSecond));
    }
};

QTEST_GUILESS_MAIN(TestSocketTuning)
#include "tst_sockettuning.moc"
