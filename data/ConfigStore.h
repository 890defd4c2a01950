#pragma once
#include <QHash>
#include <QMutex>
#include <QString>

// A built-in setting and its default.
struct ConfigKey {
    const char* key;
    const char* defaultValue;
};
extern const ConfigKey ConfigKeys[19];

// The process-wide settings: a key's value is its saved value (CONFIG rows of
// the local database), else its default (built in, overridden by "default.cfg"
// in the data directory), else the empty text.
//
// Writers put values under `mutex` and call save() after releasing it;
// setValue() does the first half. `mutex` is not recursive and is taken before
// the database's lock, never after it.
class ConfigStore {
public:
    static ConfigStore* instance();

    QString value(const QString& key);
    void setValue(const QString& key, const QString& value);
    bool save();
    // Writes the one setting alone (a value written often costs no more
    // than itself) and takes it only once the database holds it: a failed
    // write leaves the value as it was, so nothing reads it as saved.
    bool saveValue(const QString& key, const QString& value);
    bool load();
    bool loadDefaultsFile();

    QHash<QString, QString> values;
    QHash<QString, QString> defaults;
    QMutex mutex;

private:
    ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;
};
