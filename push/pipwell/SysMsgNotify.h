#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// SYSMSG: a message from the server itself.
class SysMsgNotify : public INotify {
public:
    SysMsgNotify(IPipwellClient* client, const QByteArray& text);
    void execute() override;

private:
    QByteArray m_text;
};
