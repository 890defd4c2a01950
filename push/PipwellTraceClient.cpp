/*
 * Turns each push callback into one text line and hands it to writeLine, which by default writes
 * it to the standard error stream. Every method builds its line with the local Line helper: the
 * callback's name, then each argument behind a colon, then a new line. Lists are reduced to their
 * size, and nothing inside a value is escaped, so a value holding a colon or a new line stands as
 * it is. An override of writeLine gets the finished line, new line included, and may change it
 * before it is written.
 */
#include "push/PipwellTraceClient.h"

#include <cstdio>

namespace {

// Builds one line: the name, then ":" and each value.
class Line {
public:
    // The name starts the text with no colon before it; every later piece is appended, so the
    // order of the << calls is the order of the fields.
    explicit Line(const char* name) : text(name) {}
    Line& operator<<(const QByteArray& value)
    {
        // The colon goes before each value, never after, so a line with no values is the bare
        // name; an empty value still adds its colon, leaving two in a row.
        text += ':' + value;
        return *this;
    }
    // Decimal digits, with a leading minus for negatives: -5 becomes ":-5".
    Line& operator<<(int value) { return *this << QByteArray::number(value); }
    Line& operator<<(bool value) { return *this << QByteArray(value ? "1" : "0"); }
    Line& raw(const QByteArray& bytes)
    {
        text += bytes;
        return *this;
    }
    // Appended without a value's colon: a count of 3 after "onReqWho" gives
    // "onReqWho::CONTAINER3".
    Line& container(qsizetype count) { return raw("::CONTAINER" + QByteArray::number(count)); }
    QByteArray done() const { return text + '\n'; }

private:
    QByteArray text;
};

} // namespace

void PipwellTraceClient::writeLine(const QByteArray& line)
{
    // Writes exactly the line's bytes, without a terminating zero; the result of fwrite is not
    // looked at, so a failed write goes unnoticed.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

void PipwellTraceClient::onSocketError(int code)
{
    writeLine((Line("onSocketError") << code).done());
}

void PipwellTraceClient::onSocketDisconnected()
{
    writeLine(Line("onSocketDisconnected").done());
}

void PipwellTraceClient::onKick(const QByteArray& source, const QByteArray& arg1, const QByteArray& arg2)
{
    writeLine((Line("onKick") << source << arg1 << arg2).done());
}

void PipwellTraceClient::onPart(int number, const QByteArray& source)
{
    writeLine((Line("onPart") << number << source).done());
}

void PipwellTraceClient::onSysmsg(const QByteArray& text)
{
    writeLine((Line("onSysmsg") << text).done());
}

void PipwellTraceClient::onJoin(int number, const QByteArray& source, const QByteArray& nickname,
                                const QByteArray& arg3, const QByteArray& arg4, bool flag)
{
    // The flag comes last as 1 or 0, so a join with the flag set ends in ":1".
    writeLine((Line("onJoin") << number << source << nickname << arg3 << arg4 << flag).done());
}

void PipwellTraceClient::onMsg(const QByteArray& source, const QByteArray& arg1, const QByteArray& text)
{
    writeLine((Line("onMsg") << source << arg1 << text).done());
}

void PipwellTraceClient::onSet(const QByteArray& user, const QByteArray& channel, const QByteArray& key,
                               const QByteArray& value)
{
    writeLine((Line("onSet") << user << channel << key << value).done());
}

void PipwellTraceClient::onNmsg(const QByteArray& source, int number, const QByteArray& arg2,
                                const QByteArray& text)
{
    writeLine((Line("onNmsg") << source << number << arg2 << text).done());
}

void PipwellTraceClient::onDelNmsg(const QByteArray& source, const QList<QByteArray>& args)
{
    // Only the size of args is logged: two of them give "onDelNmsg:<source>::CONTAINER2".
    writeLine((Line("onDelNmsg") << source).container(args.size()).done());
}

void PipwellTraceClient::onPerm(const QByteArray& user, const QByteArray& channel, const QByteArray& arg1,
                                const QByteArray& arg2, const QByteArray& arg3)
{
    writeLine((Line("onPerm") << user << channel << arg1 << arg2 << arg3).done());
}

void PipwellTraceClient::onReport(const QByteArray& user, const QByteArray& channel, const QByteArray& arg1,
                                  const QByteArray& arg2, const QByteArray& arg3, const QList<QByteArray>& rest)
{
    // Here the rest list is counted as a plain value, giving ":3" for three entries rather than a
    // CONTAINER mark.
    writeLine((Line("onReport") << user << channel << arg1 << arg2 << arg3 << int(rest.size())).done());
}

void PipwellTraceClient::onEOEH()
{
    writeLine(Line("onEOEH").done());
}

void PipwellTraceClient::onReqOpen(const QByteArray& text)
{
    writeLine((Line("onReqOpen") << text).done());
}

void PipwellTraceClient::onReqListCh(const QList<Channel>& channels)
{
    writeLine(Line("onReqListCh").container(channels.size()).done());
}

void PipwellTraceClient::onReqUser(const User&, const Channel& channel, const QList<User>& users)
{
    // The own user is left out and an empty field takes its place, so the line reads
    // "onReqUser::<channel text>::CONTAINER<n>".
    writeLine((Line("onReqUser") << QByteArray() << channel.text1()).container(users.size()).done());
}

void PipwellTraceClient::onReqWho(const QList<User>& users)
{
    writeLine(Line("onReqWho").container(users.size()).done());
}

void PipwellTraceClient::onReqPing()
{
    writeLine(Line("onReqPing").done());
}

void PipwellTraceClient::onReqMsg()
{
    writeLine(Line("onReqMsg").done());
}

void PipwellTraceClient::onReqSet(const QByteArray& key)
{
    writeLine((Line("onReqSet") << key).done());
}

void PipwellTraceClient::onReqGet(const QByteArray& key, const QByteArray& value1, const QByteArray& value2)
{
    // The second value is joined with a comma instead of a colon: key k and values a and b give
    // "onReqGet:k:a,b".
    writeLine((Line("onReqGet") << key << value1).raw(',' + value2).done());
}

void PipwellTraceClient::onReqDelNMsg()
{
    writeLine(Line("onReqDelNMsg").done());
}

void PipwellTraceClient::onReqKick()
{
    writeLine(Line("onReqKick").done());
}

void PipwellTraceClient::onReqPerm()
{
    writeLine(Line("onReqPerm").done());
}

void PipwellTraceClient::onReqReport()
{
    writeLine(Line("onReqReport").done());
}

void PipwellTraceClient::onNotInitCmd(const QByteArray& text)
{
    writeLine((Line("onNotInitCmd") << text).done());
}

void PipwellTraceClient::onNotInitNotify(const QByteArray& text)
{
    writeLine((Line("onNotInitNotify") << text).done());
}

void PipwellTraceClient::onNotExpectedResponseError(const QByteArray& word)
{
    writeLine((Line("onNotExpectedResponseError") << word).done());
}

void PipwellTraceClient::onNotExpectedServerError()
{
    writeLine(Line("onNotExpectedServerError").done());
}

void PipwellTraceClient::onProtocolError()
{
    writeLine(Line("onProtocolError").done());
}

void PipwellTraceClient::onNoChannel()
{
    writeLine(Line("onNoChannel").done());
}

void PipwellTraceClient::onNoUser()
{
    writeLine(Line("onNoUser").done());
}

void PipwellTraceClient::onNoAuth()
{
    writeLine(Line("onNoAuth").done());
}

// The request errors from here to the end carry no arguments, so each line is only the name, such
// as "onReqUserKicked".
void PipwellTraceClient::onReqUserTempServerError()
{
    writeLine(Line("onReqUserTempServerError").done());
}

void PipwellTraceClient::onReqUserOverCount()
{
    writeLine(Line("onReqUserOverCount").done());
}

void PipwellTraceClient::onReqUserDuplicate()
{
    writeLine(Line("onReqUserDuplicate").done());
}

void PipwellTraceClient::onReqUserNotMatchCHKey()
{
    writeLine(Line("onReqUserNotMatchCHKey").done());
}

void PipwellTraceClient::onReqUserNotMatchUserKey()
{
    writeLine(Line("onReqUserNotMatchUserKey").done());
}

void PipwellTraceClient::onReqUserKicked()
{
    writeLine(Line("onReqUserKicked").done());
}

void PipwellTraceClient::onReqMsgOverCount()
{
    writeLine(Line("onReqMsgOverCount").done());
}
