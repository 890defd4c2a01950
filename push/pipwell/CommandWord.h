/*
 * Names the ten request words shared by the factory's lookup and the requests' reports of
 * unexpected replies.
 */
#pragma once
#include <QByteArray>

// The request words, exact and case-sensitive.
struct CommandWord {
    static const QByteArray USER;
    static const QByteArray MSG;
    static const QByteArray PING;
    static const QByteArray SET;
    static const QByteArray GET;
    static const QByteArray WHO;
    static const QByteArray KICK;
    static const QByteArray DELNMSG;
    static const QByteArray PERM;
    static const QByteArray REPORT;
};
