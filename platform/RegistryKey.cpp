/*
 * Adapts RegistryStore to Qt types for one key: the path is turned into UTF-8 once at
 * construction, names and text on each call, and every method passes straight through to the store
 * with the root and path. The first key built in the process sends the store's warnings to the
 * platform log category.
 */
#include "platform/RegistryKey.h"

#include "platform/PlatformLog.h"

#include <QtGlobal>
#include <mutex>

namespace {

void toLog(const std::string& text)
{
    qCWarning(lcPlatform, "%s", text.c_str());
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

} // namespace

RegistryKey::RegistryKey(Root rootKey, const QString& keyPath) : root(rootKey), path(utf8(keyPath))
{
    // call_once registers the sink only once, even when keys are built on several threads at the
    // same moment.
    static std::once_flag once;
    std::call_once(once, [] { RegistryStore::setWarningSink(toLog); });
}

bool RegistryKey::exists() const
{
    return RegistryStore::keyExists(root, path);
}

QVariant RegistryKey::value(const QString& name) const
{
    RegistryStore::Value v;
    if (!RegistryStore::readValue(root, path, utf8(name), v))
        return QVariant();
    // A Dword comes back as quint32; any other type is returned as its text.
    if (v.type == RegistryStore::Type::Dword)
        return QVariant::fromValue(quint32(v.number));
    return QString::fromStdString(v.text);
}

QStringList RegistryKey::subKeys() const
{
    QStringList out;
    for (const std::string& name : RegistryStore::subKeys(root, path))
        out << QString::fromStdString(name);
    return out;
}

bool RegistryKey::create()
{
    return RegistryStore::createKey(root, path);
}

bool RegistryKey::setValue(const QString& name, const QString& text)
{
    return RegistryStore::setString(root, path, utf8(name), utf8(text));
}

bool RegistryKey::setValue(const QString& name, quint32 number)
{
    return RegistryStore::setDword(root, path, utf8(name), number);
}

bool RegistryKey::removeValue(const QString& name)
{
    return RegistryStore::deleteValue(root, path, utf8(name));
}

bool RegistryKey::remove()
{
    return RegistryStore::deleteKey(root, path);
}
