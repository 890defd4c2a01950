#pragma once
#include "support/QtTestDefaults.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QSslSocket>

// The next count lines a push peer's socket receives, however long a loaded
// machine takes to bring them, and what else comes within quietMs after, so
// that a line too many shows as well as one missing; split after each LF (an
// unfinished tail dropped).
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

// What a push peer's socket receives within ms: for a test that nothing comes.
inline QList<QByteArray> pushLinesWithin(QSslSocket* socket, int ms)
{
    return pushLines(socket, 0, ms);
}
