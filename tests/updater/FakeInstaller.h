#pragma once
// A stand-in installer for the updater's tests.
#include <QByteArray>
#include <QFile>
#include <QString>

// A shell script that writes its arguments, a line each, into base + ".args"
// (the file appears once it has run; tests/support/RecordingProgram.h reads
// it), then runs tail. The updater starts what it checked from a descriptor,
// not from the downloaded file's name, so the record's place is fixed here
// rather than taken from the script's own path.
inline QByteArray fakeInstaller(const QString& base, const QByteArray& tail = "exit 0")
{
    const QByteArray record = "'" + QFile::encodeName(base) + ".args";
    return "#!/bin/sh\n: > " + record + ".tmp'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + record
           + ".tmp'; done\nmv " + record + ".tmp' " + record + "'\n" + tail + "\nexit 0\n";
}
