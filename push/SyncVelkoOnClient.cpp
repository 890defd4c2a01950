/*
 * Forwards four push callbacks to the owning listener after the base class has written their trace
 * line. Every trace line, including those of callbacks not overridden here, goes through the
 * owner's masking.
 */
#include "push/SyncVelkoOnClient.h"

#include "push/SyncVelkoOnThread.h"

SyncVelkoOnClient::SyncVelkoOnClient(SyncVelkoOnThread* owner) : owner(owner) {}

void SyncVelkoOnClient::writeLine(const QByteArray& line)
{
    // Masks with the owner's current login cookie before the base writes the line.
    PipwellTraceClient::writeLine(owner->masked(line));
}

void SyncVelkoOnClient::onSocketError(int code)
{
    PipwellTraceClient::onSocketError(code);
    owner->onServiceError(code);
}

void SyncVelkoOnClient::onSocketDisconnected()
{
    PipwellTraceClient::onSocketDisconnected();
    owner->onServiceDisconnected();
}

void SyncVelkoOnClient::onMsg(const QByteArray& source, const QByteArray& arg1, const QByteArray& text)
{
    PipwellTraceClient::onMsg(source, arg1, text);
    owner->onServiceMessage(source, arg1, text);
}

void SyncVelkoOnClient::onReqUser(const User& own, const Channel& channel, const QList<User>& users)
{
    PipwellTraceClient::onReqUser(own, channel, users);
    owner->onServiceConnected();
}
