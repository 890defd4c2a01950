/*
 * Defines the byte strings behind the eleven notification words that NotifyWord declares. Each is
 * built with QByteArrayLiteral, so its bytes sit in static storage, and a match against a word is
 * exact and case-sensitive.
 */
#include "push/pipwell/NotifyWord.h"

const QByteArray NotifyWord::JOIN = QByteArrayLiteral("JOIN");
const QByteArray NotifyWord::PART = QByteArrayLiteral("PART");
const QByteArray NotifyWord::KICK = QByteArrayLiteral("KICK");
const QByteArray NotifyWord::MSG = QByteArrayLiteral("MSG");
const QByteArray NotifyWord::SYSMSG = QByteArrayLiteral("SYSMSG");
const QByteArray NotifyWord::SET = QByteArrayLiteral("SET");
const QByteArray NotifyWord::NMSG = QByteArrayLiteral("NMSG");
const QByteArray NotifyWord::DELNMSG = QByteArrayLiteral("DELNMSG");
const QByteArray NotifyWord::EOEH = QByteArrayLiteral("EOEH");
const QByteArray NotifyWord::PERM = QByteArrayLiteral("PERM");
const QByteArray NotifyWord::REPORT = QByteArrayLiteral("REPORT");
