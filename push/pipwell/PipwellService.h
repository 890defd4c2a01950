#pragma once
#include <QByteArray>
#include <QList>
#include <deque>
#include <memory>

class CommandFactory;
class ICommand;
class IPipwellClient;
class IPipwellLock;
class IPipwellSocket;
class NotifyFactory;
class PipwellError;

// One push connection as the application sees it: it opens and closes the
// connection, writes requests, keeps those waiting for their replies in
// order, and turns every line that arrives into a callback of the client.
// Requests and lines are handled on the thread that owns the socket; the
// lock covers making a request only. One service serves one connection;
// the application builds a new one to connect again.
class PipwellService {
public:
    // Takes ownership of all three.
    PipwellService(IPipwellClient* client, IPipwellSocket* socket, IPipwellLock* lock);
    virtual ~PipwellService();
    PipwellService(const PipwellService&) = delete;
    PipwellService& operator=(const PipwellService&) = delete;

    bool connectToServer(const QByteArray& host, int port);
    void disconnectFromServer();
    bool isConnected();

    // Makes and writes one request from its word and arguments. Tokens that
    // form no request are dropped without a word.
    void sendCommand(const QList<QByteArray>& tokens);
    void reqUser(const QByteArray& user, const QByteArray& userKey, const QByteArray& channel,
                 const QByteArray& channelKey, const QByteArray& nickname, const QByteArray& profile);
    void reqPing();
    void reqMsg(const QByteArray& arg1, const QByteArray& arg2, const QByteArray& arg3);
    void reqSet(const QByteArray& key, const QList<QByteArray>& values);
    void reqGet(const QByteArray& key);
    void reqWho(const QByteArray& name);
    void reqKick(const QByteArray& name, bool flag);
    void reqDelNMsg(const QList<QByteArray>& ids);
    void reqPerm(const QByteArray& arg1, const QByteArray& arg2);
    void reqReport(const QByteArray& arg1, const QByteArray& arg2);

    // Called by the transport.
    // Already trimmed; valid only during the call, so nothing keeps it.
    void onLine(const QByteArray& line);
    void onSocketDisconnected();
    void onSocketError(int code);

private:
    void onNotify(const QByteArray& line); // the whole line, ":" first
    void onResponse(const QByteArray& line);

    std::unique_ptr<IPipwellClient> client;
    std::unique_ptr<IPipwellSocket> socket;
    std::unique_ptr<IPipwellLock> lock;
    std::unique_ptr<CommandFactory> commandFactory;
    std::unique_ptr<NotifyFactory> notifyFactory;
    std::unique_ptr<PipwellError> errorDecoder;
    std::deque<std::unique_ptr<ICommand>> pending; // oldest first
};
