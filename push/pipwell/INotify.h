#pragma once

class IPipwellClient;

// One notification read from a line: executed once, it makes its one callback.
class INotify {
public:
    virtual ~INotify() = default;
    virtual void execute() = 0;

protected:
    explicit INotify(IPipwellClient* client) : client(client) {}

    IPipwellClient* client;
};
