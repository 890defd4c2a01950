/*
 * Declares the notification for withdrawn numbered messages; the factory fills it with the source
 * and every token after the word.
 */
#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>
#include <QList>

// DELNMSG: numbered messages withdrawn.
class DelNMsgNotify : public INotify {
public:
    DelNMsgNotify(IPipwellClient* client, const QByteArray& source, const QList<QByteArray>& args);
    void execute() override;

private:
    QByteArray m_source;
    QList<QByteArray> m_args;
};
