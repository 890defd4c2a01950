/*
 * Defines the request words as byte strings; the factory compares a request's first token against
 * them byte for byte, and requests name themselves by them when a reply is unexpected.
 */
#include "push/pipwell/CommandWord.h"

const QByteArray CommandWord::USER = QByteArrayLiteral("USER");
const QByteArray CommandWord::MSG = QByteArrayLiteral("MSG");
const QByteArray CommandWord::PING = QByteArrayLiteral("PING");
const QByteArray CommandWord::SET = QByteArrayLiteral("SET");
const QByteArray CommandWord::GET = QByteArrayLiteral("GET");
const QByteArray CommandWord::WHO = QByteArrayLiteral("WHO");
const QByteArray CommandWord::KICK = QByteArrayLiteral("KICK");
const QByteArray CommandWord::DELNMSG = QByteArrayLiteral("DELNMSG");
const QByteArray CommandWord::PERM = QByteArrayLiteral("PERM");
const QByteArray CommandWord::REPORT = QByteArrayLiteral("REPORT");
