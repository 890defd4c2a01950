#pragma once
// The sync program's status server as the tests that ask it run one: on a
// sync folder of the test's own, stopped with a bounded wait.
#include "app/IPCThread.h"
#include "support/QtTestDefaults.h"

#include <QString>
#include <memory>

// Publishes root; the server answers requests once started. Null when the
// folder could not be published.
inline std::unique_ptr<IPCThread> startStatusServer(const QString& disk, const QString& root, bool answering = true)
{
    auto server = std::make_unique<IPCThread>();
    if (!server->setRoot(disk, root))
        return nullptr;
    if (answering)
        server->start();
    return server;
}

// Stops and drops the server, if there is one; false when its thread did not
// end within timeoutMs.
inline bool stopStatusServer(std::unique_ptr<IPCThread>& server, unsigned long timeoutMs = OutcomeWaitMs)
{
    if (!server)
        return true;
    server->stop();
    const bool ended = !server->isRunning() || server->wait(timeoutMs);
    server.reset();
    return ended;
}
