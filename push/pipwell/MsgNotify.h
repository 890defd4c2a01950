#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// MSG: a message to the channel; the kind of message first.
class MsgNotify : public INotify {
public:
    MsgNotify(
        IPipwellClient* client, const QByteArray& source, const QByteArray& arg1, const QByteArray& text);
    void execute() override;

private:
    QByteArray m_source;
    QByteArray m_arg1;
    QByteArray m_text;
};
