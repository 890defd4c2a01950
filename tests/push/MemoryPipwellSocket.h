#pragma once
#include "push/pipwell/IPipwellSocket.h"

#include <QList>

// A transport in memory: it keeps what the service writes, and a test feeds
// lines through the service's onLine. throwOnSend makes the next writes
// fail with that code.
class MemoryPipwellSocket : public IPipwellSocket {
public:
    struct State {
        QList<QByteArray> written;
        bool connected = false;
        int throwOnSend = 0;
        int disconnects = 0;
    };
    explicit MemoryPipwellSocket(State* state) : state(state) {}

    bool connectToServer(const QByteArray&, int, PipwellService*) override
    {
        state->connected = true;
        return true;
    }
    void disconnectFromServer() override
    {
        state->connected = false;
        ++state->disconnects;
    }
    bool isConnected() override { return state->connected; }
    void sendLine(const QByteArray& line) override
    {
        if (state->throwOnSend)
            throw state->throwOnSend;
        state->written.append(line);
    }
    QByteArray readLine() override { return QByteArray(); }

private:
    State* state;
};
