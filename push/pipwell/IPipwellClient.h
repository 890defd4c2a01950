#pragma once
#include "push/pipwell/Channel.h"
#include "push/pipwell/User.h"

#include <QByteArray>
#include <QList>

// Everything that happens on a push connection reaches the application
// through these callbacks. The service owns its client and deletes it when
// the service is destroyed. Callbacks run on the socket's thread; one that
// runs while a request is written must not make a request (the lock is not
// recursive), and none may destroy the service.
class IPipwellClient {
public:
    virtual ~IPipwellClient() = default;

    // Transport.
    virtual void onSocketError(int code) = 0;
    virtual void onSocketDisconnected() = 0;
    // Notifications.
    virtual void onKick(const QByteArray& source, const QByteArray& arg1, const QByteArray& arg2) = 0;
    virtual void onPart(int number, const QByteArray& source) = 0;
    virtual void onSysmsg(const QByteArray& text) = 0;
    virtual void onJoin(int number, const QByteArray& source, const QByteArray& nickname,
                        const QByteArray& arg3, const QByteArray& arg4, bool flag) = 0;
    virtual void onMsg(const QByteArray& source, const QByteArray& arg1, const QByteArray& text) = 0;
    virtual void onSet(const QByteArray& user, const QByteArray& channel, const QByteArray& key,
                       const QByteArray& value) = 0;
    virtual void onNmsg(const QByteArray& source, int number, const QByteArray& arg2,
                        const QByteArray& text) = 0;
    virtual void onDelNmsg(const QByteArray& source, const QList<QByteArray>& args) = 0;
    virtual void onPerm(const QByteArray& user, const QByteArray& channel, const QByteArray& arg1,
                        const QByteArray& arg2, const QByteArray& arg3) = 0;
    virtual void onReport(const QByteArray& user, const QByteArray& channel, const QByteArray& arg1,
                          const QByteArray& arg2, const QByteArray& arg3,
                          const QList<QByteArray>& rest) = 0;
    virtual void onEOEH() = 0;
    // Requests that succeeded (the first two are never called).
    virtual void onReqOpen(const QByteArray& text) = 0;
    virtual void onReqListCh(const QList<Channel>& channels) = 0;
    virtual void onReqUser(const User& own, const Channel& channel, const QList<User>& users) = 0;
    virtual void onReqWho(const QList<User>& users) = 0;
    virtual void onReqPing() = 0;
    virtual void onReqMsg() = 0;
    virtual void onReqSet(const QByteArray& key) = 0;
    virtual void onReqGet(const QByteArray& key, const QByteArray& value1, const QByteArray& value2) = 0;
    virtual void onReqDelNMsg() = 0;
    virtual void onReqKick() = 0;
    virtual void onReqPerm() = 0;
    virtual void onReqReport() = 0;
    // Errors.
    virtual void onNotInitCmd(const QByteArray& text) = 0; // never called
    virtual void onNotInitNotify(const QByteArray& text) = 0;
    virtual void onNotExpectedResponseError(const QByteArray& word) = 0;
    virtual void onNotExpectedServerError() = 0;
    virtual void onProtocolError() = 0;
    virtual void onNoChannel() = 0;
    virtual void onNoUser() = 0;
    virtual void onNoAuth() = 0;
    virtual void onReqUserTempServerError() = 0;
    virtual void onReqUserOverCount() = 0;
    virtual void onReqUserDuplicate() = 0;
    virtual void onReqUserNotMatchCHKey() = 0;
    virtual void onReqUserNotMatchUserKey() = 0;
    virtual void onReqUserKicked() = 0;
    virtual void onReqMsgOverCount() = 0;
};
