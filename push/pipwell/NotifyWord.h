/*
 * Declares the words a notification line may name after its ':', as shared constants, so
 * notification text is matched against one copy of each.
 */
#pragma once
#include <QByteArray>

// The notification words, exact and case-sensitive.
struct NotifyWord {
    static const QByteArray JOIN;
    static const QByteArray PART;
    static const QByteArray KICK;
    static const QByteArray MSG;
    static const QByteArray SYSMSG;
    static const QByteArray SET;
    static const QByteArray NMSG;
    static const QByteArray DELNMSG;
    static const QByteArray EOEH;
    static const QByteArray PERM;
    static const QByteArray REPORT;
};
