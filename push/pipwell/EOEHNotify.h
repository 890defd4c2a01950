/*
 * Declares the EOEH notification; any arguments after the word are ignored.
 */
#pragma once
#include "push/pipwell/INotify.h"

// EOEH.
class EOEHNotify : public INotify {
public:
    explicit EOEHNotify(IPipwellClient* client);
    void execute() override;
};
