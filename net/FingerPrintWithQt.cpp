/*
 * Turns each machine characteristic that MachineFacts reports into one NUL-terminated text in the
 * caller's buffer. Each method reads its raw value, shapes it into a single string and hands the
 * success flag and string to putText, which does the failure code, the size check and the
 * truncating copy in one place.
 */
#include "net/FingerPrintWithQt.h"

#include "net/CredentialStore.h"
#include "platform/MachineFacts.h"

#include <QByteArray>
#include <QStringList>
#include <cstring>

namespace {

// On a failed read nothing is written to buf; with size 0 or less buf is left untouched but the
// call still succeeds. Longer text is cut to size - 1 bytes: size 8 and a 12-byte path copy 7
// bytes and the NUL.
int putText(char* buf, int size, bool ok, const QString& text)
{
    if (!ok)
        return CredentialFactorFailed;
    if (size <= 0)
        return CredentialDone;
    const QByteArray bytes = text.toUtf8();
    const int n = qMin(int(bytes.size()), size - 1);
    std::memcpy(buf, bytes.constData(), size_t(n));
    buf[n] = '\0';
    return CredentialDone;
}

} // namespace

bool FingerPrintWithQt::isAvailable()
{
    return true;
}

int FingerPrintWithQt::homePath(char* buf, int size)
{
    QString path;
    const bool ok = MachineFacts::instance()->homePath(path);
    return putText(buf, size, ok, path);
}

int FingerPrintWithQt::cpuName(char* buf, int size)
{
    QString name;
    const bool ok = MachineFacts::instance()->processorName(name);
    return putText(buf, size, ok, name);
}

int FingerPrintWithQt::memorySize(char* buf, int size)
{
    quint64 gib = 0;
    const bool ok = MachineFacts::instance()->memoryGiB(gib);
    // The shift turns GiB into bytes: 16 gives 17179869184.
    return putText(buf, size, ok, QString::number(gib << 30));
}

int FingerPrintWithQt::macAddresses(char* buf, int size)
{
    QStringList addresses;
    const bool ok = MachineFacts::instance()->networkAddresses(addresses);
    return putText(buf, size, ok, addresses.join(QString()));
}

int FingerPrintWithQt::osVersion(char* buf, int size)
{
    QString id, version;
    const bool ok = MachineFacts::instance()->osRelease(id, version);
    return putText(buf, size, ok, version.isEmpty() ? id : id + QLatin1Char(' ') + version);
}

int FingerPrintWithQt::displayAdapter(char* buf, int size)
{
    QStringList devices;
    const bool ok = MachineFacts::instance()->displayDevices(devices);
    return putText(buf, size, ok, devices.join(QLatin1Char(' ')));
}

int FingerPrintWithQt::computerAndUser(char* buf, int size)
{
    QString host, user;
    MachineFacts* facts = MachineFacts::instance();
    // Both reads must succeed; && skips userName when hostName fails.
    const bool ok = facts->hostName(host) && facts->userName(user);
    return putText(buf, size, ok, host + QLatin1Char(' ') + user);
}
