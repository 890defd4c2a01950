#pragma once
#include <QByteArray>

class IPipwellClient;

// Decodes the replies that end any request: a code that is not three bytes
// long and "500" to "504".
class PipwellError {
public:
    explicit PipwellError(IPipwellClient* client) : client(client) {}
    virtual ~PipwellError() = default;

    // True after reporting a general error; false for any other code.
    bool check(const QByteArray& code) const;

private:
    IPipwellClient* client;
};
