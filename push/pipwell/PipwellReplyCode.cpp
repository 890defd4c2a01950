/*
 * Defines each reply code as a three-byte string. Duplicate and MsgOverCount hold the same bytes,
 * 511, so the code alone does not tell them apart; the command at the front of the queue reads it
 * for its own request. Codes 500 to 504 are taken by PipwellError before any command sees them.
 */
#include "push/pipwell/PipwellReplyCode.h"

const QByteArray PipwellReplyCode::Done = QByteArrayLiteral("200");
const QByteArray PipwellReplyCode::UserListFollows = QByteArrayLiteral("210");
const QByteArray PipwellReplyCode::UserListItem = QByteArrayLiteral("211");
const QByteArray PipwellReplyCode::TempServerError = QByteArrayLiteral("411");
const QByteArray PipwellReplyCode::OverCount = QByteArrayLiteral("412");
const QByteArray PipwellReplyCode::Duplicate = QByteArrayLiteral("511");
const QByteArray PipwellReplyCode::ChannelKeyWrong = QByteArrayLiteral("513");
const QByteArray PipwellReplyCode::UserKeyWrong = QByteArrayLiteral("514");
const QByteArray PipwellReplyCode::Kicked = QByteArrayLiteral("515");
const QByteArray PipwellReplyCode::MsgOverCount = QByteArrayLiteral("511");
const QByteArray PipwellReplyCode::ServerError = QByteArrayLiteral("500");
const QByteArray PipwellReplyCode::ProtocolError = QByteArrayLiteral("501");
const QByteArray PipwellReplyCode::NoChannel = QByteArrayLiteral("502");
const QByteArray PipwellReplyCode::NoUser = QByteArrayLiteral("503");
const QByteArray PipwellReplyCode::NoAuth = QByteArrayLiteral("504");
