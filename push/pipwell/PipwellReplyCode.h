/*
 * Groups the reply codes by the request they answer: success and user-list codes, replies to USER,
 * the reply to MSG, and the 500 to 504 codes any request may get. They are QByteArrays so they
 * compare directly with a reply's first token.
 */
#pragma once
#include <QByteArray>

// Reply codes, compared as exact 3-byte strings.
struct PipwellReplyCode {
    static const QByteArray Done;            // 200
    static const QByteArray UserListFollows; // 210
    static const QByteArray UserListItem;    // 211
    // Replies to USER.
    static const QByteArray TempServerError; // 411
    static const QByteArray OverCount;       // 412
    static const QByteArray Duplicate;       // 511
    static const QByteArray ChannelKeyWrong; // 513
    static const QByteArray UserKeyWrong;    // 514
    static const QByteArray Kicked;          // 515
    // Reply to MSG.
    static const QByteArray MsgOverCount;    // 511
    // Replies to any request.
    static const QByteArray ServerError;     // 500
    static const QByteArray ProtocolError;   // 501
    static const QByteArray NoChannel;       // 502
    static const QByteArray NoUser;          // 503
    static const QByteArray NoAuth;          // 504
};
