/*
 * Declares the REPORT notification: five fixed fields plus a list of any further values, stored at
 * construction and handed to the client by execute.
 */
#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>
#include <QList>

// REPORT: a report with a list of further values.
class ReportNotify : public INotify {
public:
    ReportNotify(IPipwellClient* client, const QByteArray& user, const QByteArray& channel,
        const QByteArray& arg1, const QByteArray& arg2, const QByteArray& arg3,
        const QList<QByteArray>& rest);
    void execute() override;

private:
    QByteArray m_user;
    QByteArray m_channel;
    QByteArray m_arg1;
    QByteArray m_arg2;
    QByteArray m_arg3;
    QList<QByteArray> m_rest;
};
