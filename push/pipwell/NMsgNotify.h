/*
 * Declares the NMSG notification; its text is the rest of the line after the second argument, with
 * its blanks kept.
 */
#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// NMSG: a numbered message.
class NMsgNotify : public INotify {
public:
    NMsgNotify(IPipwellClient* client, const QByteArray& source, int number, const QByteArray& arg2,
        const QByteArray& text);
    void execute() override;

private:
    QByteArray m_source;
    int m_number;
    QByteArray m_arg2;
    QByteArray m_text;
};
