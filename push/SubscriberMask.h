#pragma once
#include <QByteArray>

// The subscriber ids of the push channel ("pc_" + login cookie + "_" + device
// id) carry the login session, and a server may echo them in any line. Every
// token of the form "pc_<x>_<y>" comes back as "pc_***_<y>" (<x> runs to the
// token's last "_"), and every other occurrence of cookie, when it is not
// empty, as "***". A token starts after any byte but a letter or digit and
// ends at a blank, a control byte, ":", "@" or ",".
QByteArray maskSubscriberIds(const QByteArray& text, const QByteArray& cookie);
