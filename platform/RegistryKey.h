#pragma once
#include "platform/posix/RegistryStore.h"

#include <QString>
#include <QStringList>
#include <QVariant>

// One key of the shared registry store, for Qt code: values come back as
// QString (text) or quint32 (number), an invalid QVariant when missing.
class RegistryKey {
public:
    using Root = RegistryStore::Root;

    RegistryKey(Root root, const QString& path);

    bool exists() const;
    // An empty name is the key's default value.
    QVariant value(const QString& name) const;
    QStringList subKeys() const;

    bool create();
    bool setValue(const QString& name, const QString& text);
    bool setValue(const QString& name, quint32 number);
    bool removeValue(const QString& name);
    bool remove(); // with everything below

private:
    Root root;
    std::string path;
};
