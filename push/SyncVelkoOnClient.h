#pragma once
#include "push/PipwellTraceClient.h"

class SyncVelkoOnThread;

// The listener's side of a push connection: one diagnostic line per callback
// on the standard error stream, with every subscriber id masked, and the
// transport's news, messages and the accepted subscription passed on to the
// listener that made it, on the push thread.
class SyncVelkoOnClient : public PipwellTraceClient {
public:
    explicit SyncVelkoOnClient(SyncVelkoOnThread* owner);

    void onSocketError(int code) override;
    void onSocketDisconnected() override;
    void onMsg(const QByteArray& source, const QByteArray& arg1, const QByteArray& text) override;
    void onReqUser(const User& own, const Channel& channel, const QList<User>& users) override;

protected:
    void writeLine(const QByteArray& line) override;

private:
    SyncVelkoOnThread* owner; // not owned
};
