#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QSslSocket>

// What a push peer's socket receives within ms, split after each LF (an
// unfinished tail dropped): for a test that nothing comes.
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

// The next count lines a push peer's socket receives, however long a loaded
// machine takes to bring them, and what else comes within quietMs after, so
// that a line too many shows as well as one missing.
inline QList<QByteArray> pushLines(QSslSocket* socket, int count, int quietMs = 300)
{
    QByteArray got = socket->readAll();
    QElapsedTimer waited;
    waited.start();
    while (got.count('\n') < count && waited.elapsed() < OutcomeWaitMs
           && socket->state() == QAbstractSocket::ConnectedState) {
        socket->waitForReadyRead(1000);
        got += socket->readAll();
    }
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < quietMs) {
        socket->waitForReadyRead(int(qMax<qint64>(1, quietMs - quiet.elapsed())));
        got += socket->readAll();
    }
    QList<QByteArray> out = got.split('\n');
    out.removeLast();
    return out;
}
