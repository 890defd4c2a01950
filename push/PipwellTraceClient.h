#pragma once
#include "push/pipwell/IPipwellClient.h"

// A push client that writes one diagnostic line per callback: the
// callback's name, then its arguments after ":" each (numbers in decimal,
// flags as 1 or 0, a list as "::CONTAINER" and its size). The subscription's
// line leaves out the own user's id, which carries the login cookie. Lines go
// to the standard error stream unless writeLine is overridden; a client
// that acts on some callbacks overrides them and calls these first.
class PipwellTraceClient : public IPipwellClient {
public:
    void onSocketError(int code) override;
    void onSocketDisconnected() override;
    void onKick(const QByteArray& source, const QByteArray& arg1, const QByteArray& arg2) override;
    void onPart(int number, const QByteArray& source) override;
    void onSysmsg(const QByteArray& text) override;
    void onJoin(int number, const QByteArray& source, const QByteArray& nickname, const QByteArray& arg3,
                const QByteArray& arg4, bool flag) override;
    void onMsg(const QByteArray& source, const QByteArray& arg1, const QByteArray& text) override;
    void onSet(const QByteArray& user, const QByteArray& channel, const QByteArray& key,
               const QByteArray& value) override;
    void onNmsg(const QByteArray& source, int number, const QByteArray& arg2, const QByteArray& text) override;
    void onDelNmsg(const QByteArray& source, const QList<QByteArray>& args) override;
    void onPerm(const QByteArray& user, const QByteArray& channel, const QByteArray& arg1, const QByteArray& arg2,
                const QByteArray& arg3) override;
    void onReport(const QByteArray& user, const QByteArray& channel, const QByteArray& arg1,
                  const QByteArray& arg2, const QByteArray& arg3, const QList<QByteArray>& rest) override;
    void onEOEH() override;
    void onReqOpen(const QByteArray& text) override;
    void onReqListCh(const QList<Channel>& channels) override;
    void onReqUser(const User& own, const Channel& channel, const QList<User>& users) override;
    void onReqWho(const QList<User>& users) override;
    void onReqPing() override;
    void onReqMsg() override;
    void onReqSet(const QByteArray& key) override;
    void onReqGet(const QByteArray& key, const QByteArray& value1, const QByteArray& value2) override;
    void onReqDelNMsg() override;
    void onReqKick() override;
    void onReqPerm() override;
    void onReqReport() override;
    void onNotInitCmd(const QByteArray& text) override;
    void onNotInitNotify(const QByteArray& text) override;
    void onNotExpectedResponseError(const QByteArray& word) override;
    void onNotExpectedServerError() override;
    void onProtocolError() override;
    void onNoChannel() override;
    void onNoUser() override;
    void onNoAuth() override;
    void onReqUserTempServerError() override;
    void onReqUserOverCount() override;
    void onReqUserDuplicate() override;
    void onReqUserNotMatchCHKey() override;
    void onReqUserNotMatchUserKey() override;
    void onReqUserKicked() override;
    void onReqMsgOverCount() override;

protected:
    // One line, ending in a new line.
    virtual void writeLine(const QByteArray& line);
};
