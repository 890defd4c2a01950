#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QSslSocket>

// What a push peer's socket receives within ms, split after each LF (an
// unfinished tail dropped).
inline QList<QByteArray> pushLinesWithin(QSslSocket* socket, int ms)
{
    QByteArray got;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms) {
        socket->waitForReadyRead(int(qMax<qint64>(1, ms - waited.elapsed())));
        got += socket->readAll();
    }
    QList<QByteArray> out = got.split('\n');
    out.removeLast();
    return out;
}
