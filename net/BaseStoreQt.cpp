/*
 * Keeps credential entries as settings values, turning raw bytes into hex text on write and back
 * into bytes on read, so that binary data survives as a plain string.
 */
#include "net/BaseStoreQt.h"

#include "data/ConfigStore.h"

#include <QByteArray>
#include <cstring>

bool BaseStoreQt::read(const char* name, unsigned char* buf, unsigned* len)
{
    if (!len)
        return false;
    // Characters that are not hex digits are skipped.
    const QByteArray bytes = QByteArray::fromHex(ConfigStore::instance()->value(QString::fromUtf8(name)).toLatin1());
    const unsigned count = unsigned(bytes.size());
    // This is the size query: a missing or empty entry reports zero and still succeeds.
    if (!buf) {
        *len = count;
        return true;
    }
    // A buffer that is too small leaves *len unchanged and returns false, so callers ask for the
    // size first.
    if (*len < count)
        return false;
    if (count > 0)
        memcpy(buf, bytes.constData(), count);
    *len = count;
    return true;
}

bool BaseStoreQt::write(const char* name, const char* data, int len)
{
    // A zero or negative len stores an empty text, which reads back as zero bytes.
    const QByteArray bytes = len > 0 ? QByteArray(data, len) : QByteArray();
    ConfigStore::instance()->setValue(QString::fromUtf8(name), QString::fromLatin1(bytes.toHex()));
    return true;
}
