#pragma once
#include <QByteArray>
#include <QList>

class ICommand;
class IPipwellClient;

// Makes a request object from the tokens the application gives: word first,
// then the arguments.
class CommandFactory {
public:
    explicit CommandFactory(IPipwellClient* client) : client(client) {}
    virtual ~CommandFactory() = default;

    // A new request owned by the caller, or null: no tokens, an unknown word,
    // or tokens the request refuses. Nothing is reported and nothing thrown.
    ICommand* createCommand(const QList<QByteArray>& tokens) const;

private:
    IPipwellClient* client;
};
