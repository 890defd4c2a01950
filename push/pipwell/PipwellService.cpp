/*
 * Links the client's requests to the socket and the socket's lines back to the client. A request
 * is built by CommandFactory, queued in pending and written while the lock is held. Each line not
 * starting with ':' answers the oldest pending command, after PipwellError has had the chance to
 * take it as a general error; a line starting with ':' becomes a notification from NotifyFactory
 * and runs at once. An int thrown by the socket becomes onSocketError, or is ignored when
 * disconnecting.
 */
#include "push/pipwell/PipwellService.h"

#include "push/pipwell/CommandFactory.h"
#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/ICommand.h"
#include "push/pipwell/INotify.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/IPipwellLock.h"
#include "push/pipwell/IPipwellSocket.h"
#include "push/pipwell/NotifyFactory.h"
#include "push/pipwell/PipwellError.h"
#include "push/pipwell/StringUtil.h"

namespace {

// Holds the lock for one scope; the destructor unlocks on every exit, a thrown exception included,
// and copying is barred so no lock is released twice.
class LockHolder {
public:
    explicit LockHolder(IPipwellLock* lock) : lock(lock) { lock->lock(); }
    ~LockHolder() { lock->unlock(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    IPipwellLock* lock;
};

} // namespace

PipwellService::PipwellService(IPipwellClient* client, IPipwellSocket* socket, IPipwellLock* lock)
    : client(client), socket(socket), lock(lock), commandFactory(new CommandFactory(client)),
      notifyFactory(new NotifyFactory(client)), errorDecoder(new PipwellError(client))
{
}

PipwellService::~PipwellService()
{
    // The client is still there to hear the disconnection.
    if (socket->isConnected())
        disconnectFromServer();
    client.reset();
    socket.reset();
    lock.reset();
    errorDecoder.reset();
    notifyFactory.reset();
    commandFactory.reset();
    pending.clear();
}

bool PipwellService::connectToServer(const QByteArray& host, int port)
{
    try {
        // Passes itself so the socket can deliver lines, disconnections and errors; an int thrown
        // while connecting is reported and the call returns false.
        return socket->connectToServer(host, port, this);
    } catch (int code) {
        client->onSocketError(code);
        return false;
    }
}

void PipwellService::disconnectFromServer()
{
    try {
        // An int thrown here is swallowed, so neither callers nor the destructor see it.
        socket->disconnectFromServer();
    } catch (int) {
    }
}

bool PipwellService::isConnected()
{
    return socket->isConnected();
}

void PipwellService::sendCommand(const QList<QByteArray>& tokens)
{
    LockHolder held(lock.get());
    // Null when the tokens form no request; nothing is queued or written then.
    std::unique_ptr<ICommand> command(commandFactory->createCommand(tokens));
    if (!command)
        return;
    // Queued before it is written, so pending keeps the order in which lines go out; if the write
    // throws, the command stays queued and the error goes to the client.
    pending.push_back(std::move(command));
    try {
        socket->sendLine(pending.back()->getLine());
    } catch (int code) {
        client->onSocketError(code);
    }
}

void PipwellService::reqUser(const QByteArray& user, const QByteArray& userKey, const QByteArray& channel,
                             const QByteArray& channelKey, const QByteArray& nickname, const QByteArray& profile)
{
    sendCommand({CommandWord::USER, user, userKey, channel, channelKey, nickname, profile});
}

void PipwellService::reqPing()
{
    sendCommand({CommandWord::PING});
}

void PipwellService::reqMsg(const QByteArray& arg1, const QByteArray& arg2, const QByteArray& arg3)
{
    sendCommand({CommandWord::MSG, arg1, arg2, arg3});
}

void PipwellService::reqSet(const QByteArray& key, const QList<QByteArray>& values)
{
    // The key comes first, then each value as its own token; SetCommand requires at least one
    // value.
    sendCommand(QList<QByteArray>{CommandWord::SET, key} + values);
}

void PipwellService::reqGet(const QByteArray& key)
{
    sendCommand({CommandWord::GET, key});
}

void PipwellService::reqWho(const QByteArray& name)
{
    sendCommand({CommandWord::WHO, name});
}

void PipwellService::reqKick(const QByteArray& name, bool flag)
{
    // The flag travels as the word TRUE or FALSE.
    sendCommand({CommandWord::KICK, name, flag ? QByteArray("TRUE") : QByteArray("FALSE")});
}

void PipwellService::reqDelNMsg(const QList<QByteArray>& ids)
{
    sendCommand(QList<QByteArray>{CommandWord::DELNMSG} + ids);
}

void PipwellService::reqPerm(const QByteArray& arg1, const QByteArray& arg2)
{
    sendCommand({CommandWord::PERM, arg1, arg2});
}

void PipwellService::reqReport(const QByteArray& arg1, const QByteArray& arg2)
{
    sendCommand({CommandWord::REPORT, arg1, arg2});
}

void PipwellService::onLine(const QByteArray& line)
{
    // An empty line has no ':' and is read as a reply.
    if (!line.isEmpty() && line.at(0) == ':')
        onNotify(line);
    else
        onResponse(line);
}

void PipwellService::onNotify(const QByteArray& line)
{
    // The text after ":" is read in place; the factory copies what it keeps.
    const QByteArray text = QByteArray::fromRawData(line.constData() + 1, line.size() - 1);
    // Example: ':PART 3 bob' gives the text 'PART 3 bob'. A line of only ':' gives empty text,
    // which has no word, so the client gets onNotInitNotify with a real copy, since the line lives
    // only for this call.
    const std::unique_ptr<INotify> notify(notifyFactory->createNotify(text));
    if (notify)
        notify->execute();
    else
        client->onNotInitNotify(QByteArray(line.constData() + 1, line.size() - 1));
}

void PipwellService::onResponse(const QByteArray& line)
{
    // A reply with no request waiting is reported as a protocol error and dropped.
    if (pending.empty()) {
        client->onProtocolError();
        return;
    }
    QList<QByteArray> tokens;
    // split always yields at least one token, so first() is defined: an empty line gives one empty
    // token, which is not three bytes long and is reported as PARSE_ERROR.
    StringUtil::instance()->split(line, ' ', tokens);
    // A general error ends the oldest request without its own onResponse running.
    if (errorDecoder->check(tokens.first())) {
        pending.pop_front();
        return;
    }
    const int result = pending.front()->onResponse(tokens);
    // MoreLines and StayFirst keep the command at the front for the next reply line; any other
    // result retires it.
    if (result != CommandResult::MoreLines && result != CommandResult::StayFirst)
        pending.pop_front();
}

void PipwellService::onSocketDisconnected()
{
    client->onSocketDisconnected();
}

void PipwellService::onSocketError(int code)
{
    client->onSocketError(code);
}
