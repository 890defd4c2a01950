#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

// The installer's address from the command line: the argument after the
// last "-url" (any letter case); empty when there is none. arguments[0] is
// the program.
QString installerAddress(const QStringList& arguments);

// The Ed25519 public key installers must be signed with, compiled in (never
// a setting: whatever could write it would choose which code runs). Empty
// when the build has none; every installer is then refused.
QByteArray expectedSigner();

// The update-history web page.
QString updateHistoryUrl();

// The largest installer downloaded, in bytes: a deployment value, 1 GiB
// unless the build sets another.
qint64 maxInstallerBytes();
