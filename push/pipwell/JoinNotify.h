/*
 * Declares the JOIN notification; the factory builds it only from lines with exactly five
 * arguments, unescaping the second and reading the last as the flag.
 */
#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// JOIN: a user joined the channel.
class JoinNotify : public INotify {
public:
    JoinNotify(IPipwellClient* client, int number, const QByteArray& source, const QByteArray& nickname,
        const QByteArray& arg3, const QByteArray& arg4, bool flag);
    void execute() override;

private:
    int m_number;
    QByteArray m_source;
    QByteArray m_nickname;
    QByteArray m_arg3;
    QByteArray m_arg4;
    bool m_flag;
};
