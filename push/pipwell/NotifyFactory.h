#pragma once
#include <QByteArray>

class INotify;
class IPipwellClient;

// Reads the text of a notification line (after its ":"): source, word,
// arguments.
class NotifyFactory {
public:
    explicit NotifyFactory(IPipwellClient* client) : client(client) {}
    virtual ~NotifyFactory() = default;

    // A new notification owned by the caller, or null when the text has no
    // word, an unknown word or arguments that do not fit the word.
    INotify* createNotify(const QByteArray& text) const;

private:
    IPipwellClient* client;
};
