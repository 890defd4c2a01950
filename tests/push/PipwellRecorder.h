#pragma once
#include "push/PipwellTraceClient.h"

#include <QList>
#include <functional>
#include <memory>

// What a push client heard, shared with the test so it outlives the client
// the service deletes.
struct PipwellHeard {
    QList<QByteArray> lines; // every callback's diagnostic line, without its new line
    User ownUser;            // of the last accepted subscription
    QList<User> users;       // of the last USER or WHO reply
    bool clientDeleted = false;
    int linesAfterDelete = 0;

    QList<QByteArray> take()
    {
        QList<QByteArray> out;
        out.swap(lines);
        return out;
    }
};

// The tests' client: it records every callback with the program's own
// diagnostic line format, and may run a hook on each.
class PipwellRecorder : public PipwellTraceClient {
public:
    explicit PipwellRecorder(std::shared_ptr<PipwellHeard> heard) : heard(std::move(heard)) {}
    ~PipwellRecorder() override { heard->clientDeleted = true; }

    void onReqUser(const User& own, const Channel& channel, const QList<User>& users) override
    {
        heard->ownUser = own;
        heard->users = users;
        PipwellTraceClient::onReqUser(own, channel, users);
    }
    void onReqWho(const QList<User>& users) override
    {
        heard->users = users;
        PipwellTraceClient::onReqWho(users);
    }

    std::function<void(const QByteArray& line)> hook;

protected:
    void writeLine(const QByteArray& line) override
    {
        heard->lines.append(line.chopped(1));
        if (hook)
            hook(line.chopped(1));
    }

private:
    std::shared_ptr<PipwellHeard> heard;
};
