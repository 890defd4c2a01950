/*
 * Manages the per-user autostart desktop entry. path places it under the generic configuration
 * folder. turnOn writes it through QSaveFile, so a failed write leaves any older file in place,
 * and turnOff removes it. execValue builds the Exec value so the program path survives both
 * escaping layers of the desktop entry format.
 */
#include "platform/AutoStartEntry.h"

#include "platform/PlatformLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QString AutoStartEntry::path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/Nimbrel.desktop");
}

bool AutoStartEntry::isOn()
{
    return QFileInfo::exists(path());
}

QString AutoStartEntry::execValue(const QString& program)
{
    QString quoted;
    for (QChar c : program) {
        // Inside double quotes, these four characters must be preceded by a backslash for Exec to
        // take them literally.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // A single % would start a field code such as %f.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    QString value;
    // This second layer is the escaping that every string value of the file gets. Example: /a$b
    // becomes "/a\$b", then "/a\\$b".
    for (QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': value += QLatin1String("\\\\"); break;
        case '\n': value += QLatin1String("\\n"); break;
        case '\t': value += QLatin1String("\\t"); break;
        case '\r': value += QLatin1String("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

bool AutoStartEntry::turnOn(const QString& program)
{
    const QString file = path();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(file).path()))
        return false;
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Nimbrel\nExec=%1\nTerminal=false\n")
                              .arg(execValue(QDir::toNativeSeparators(program)));
    out.write(entry.toUtf8());
    if (out.commit())
        return true;
    qCWarning(lcPlatform, "autostart entry not written: %s", qUtf8Printable(out.errorString()));
    return false;
}

bool AutoStartEntry::turnOff()
{
    // An entry that is already absent counts as success.
    return !isOn() || QFile::remove(path());
}
