/*
 * Holds the process-wide settings in one instance, built on first use. Construction fills defaults
 * from ConfigKeys, lets default.cfg replace or add defaults, then loads saved values from the
 * local database. value() looks in the saved values before the defaults. value, setValue, save,
 * saveValue and load each hold the one mutex for their whole run.
 */
#include "data/ConfigStore.h"

#include "data/LocalDatabase.h"
#include "data/PathUtils.h"

const ConfigKey ConfigKeys[19] = {
    {"DeleteOnUnsync", "false"},
    {"AutoRun", "true"},
    {"IPSecurity", "true"},
    {"ShowNotification", "true"},
    {"VelkoId", ""},
    {"SyncState", "false"},
    {"AppPath", ""},
    {"FirstRun", "false"},
    {"Server", "disk.velko.example"},
    {"SyncServer", "sync.velko.example"},
    {"UploadServer", "up.velko.example"},
    {"DownloadServer", "down.velko.example"},
    {"GUID", ""},
    {"TimeUserLog", "0"},
    {"TimeUserSyncLog", "0"},
    {"LogLevel", "1"},
    {"TermsOfUse", "false"},
    {"SorvexCookies", ""},
    {"LastNotiId", ""},
};

ConfigStore* ConfigStore::instance()
{
    // A function-local static, so the first caller builds it exactly once even when several
    // threads race.
    static ConfigStore store;
    return &store;
}

ConfigStore::ConfigStore()
{
    for (const ConfigKey& entry : ConfigKeys)
        defaults.insert(QString::fromLatin1(entry.key), QString::fromLatin1(entry.defaultValue));
    loadDefaultsFile();
    load();
}

QString ConfigStore::value(const QString& key)
{
    QMutexLocker locker(&mutex);
    auto saved = values.constFind(key);
    if (saved != values.cend())
        return *saved;
    // A key with no default gives the empty QString.
    return defaults.value(key);
}

void ConfigStore::setValue(const QString& key, const QString& value)
{
    QMutexLocker locker(&mutex);
    values.insert(key, value);
}

bool ConfigStore::save()
{
    QMutexLocker locker(&mutex);
    // Writes every saved value, including ones unchanged since load.
    return LocalDatabase::instance()->saveConfig(values);
}

bool ConfigStore::saveValue(const QString& key, const QString& value)
{
    QMutexLocker locker(&mutex);
    if (!LocalDatabase::instance()->saveConfig({{key, value}}))
        return false;
    values.insert(key, value);
    return true;
}

bool ConfigStore::load()
{
    QMutexLocker locker(&mutex);
    return LocalDatabase::instance()->loadConfig(values);
}

bool ConfigStore::loadDefaultsFile()
{
    QString text;
    // A missing or unreadable file leaves the built-in defaults untouched.
    if (!readTextFile(joinPath(dataDirectory(), QStringLiteral("default.cfg")), text))
        return false;
    QMutexLocker locker(&mutex);
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        // Trimming also drops the carriage return of CRLF lines. A later line for the same key
        // overrides an earlier one.
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        // Blanks around "=" belong to the key and the value.
        defaults.insert(line.left(eq), line.mid(eq + 1));
    }
    return true;
}
