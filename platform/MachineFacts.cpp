/*
 * Gathers machine characteristics from /proc, /sys and /etc files under a chosen root, and home,
 * host and user from the running system. SystemMachineFacts answers each MachineFacts getter by
 * reading one source and normalising what it finds, so that equal machines give equal text. The
 * file-scope current holds what instance() returns and setInstance() replaces, and it is built
 * with an empty root, so the real files are read. readUnder() makes a separate reader for another
 * root and leaves current as it is.
 */
#include "platform/MachineFacts.h"

#include "platform/ReplaceableInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// False only when the file cannot be opened; otherwise content holds the whole file.
bool readFile(const QString& path, QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    content = file.readAll();
    return true;
}

// Value of the first "key : value" line, as /proc files write them.
bool procField(const QByteArray& content, const QByteArray& key, QByteArray& value)
{
    // The key must equal the trimmed text before the first colon exactly, case included: "model
    // name\t: X" gives X. colon > 0 skips lines that begin with ':'.
    const QList<QByteArray> lines = content.split('\n');
    for (const QByteArray& line : lines) {
        const int colon = int(line.indexOf(':'));
        if (colon > 0 && line.left(colon).trimmed() == key) {
            value = line.mid(colon + 1).trimmed();
            return true;
        }
    }
    return false;
}

// Shell-style value of an os-release line: quotes removed, backslash escapes
// resolved.
QString osReleaseValue(const QByteArray& raw)
{
    // Single quotes are only stripped. Inside double quotes each backslash is dropped and the
    // character after it is kept as it is, so a\"b gives a"b. Unquoted values are kept as they
    // stand.
    QByteArray v = raw.trimmed();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const bool doubleQuoted = v.front() == '"';
        v = v.mid(1, v.size() - 2);
        if (doubleQuoted) {
            QByteArray out;
            for (int i = 0; i < v.size(); ++i) {
                if (v[i] == '\\' && i + 1 < v.size())
                    ++i;
                out += v[i];
            }
            v = out;
        }
    }
    return QString::fromUtf8(v);
}

// Empty when the file cannot be read; the trailing newline that sysfs writes is trimmed off.
QString sysfsText(const QString& path)
{
    QByteArray content;
    return readFile(path, content) ? QString::fromUtf8(content.trimmed()) : QString();
}

class SystemMachineFacts : public MachineFacts {
public:
    // root is put in front of absolute paths, so an empty root reads the running system's own
    // files.
    explicit SystemMachineFacts(const QString& root) : root(root) {}

    bool homePath(QString& path) override
    {
        path = QDir::homePath();
        return !path.isEmpty();
    }

    bool processorName(QString& name) override
    {
        QByteArray content, value;
        // procField takes the first "model name" line, which belongs to the first processor
        // listed.
        if (!readFile(root + QStringLiteral("/proc/cpuinfo"), content) ||
            !procField(content, "model name", value))
            return false;
        name = QString::fromUtf8(value);
        return true;
    }

    bool memoryGiB(quint64& gib) override
    {
        QByteArray content, value;
        if (!readFile(root + QStringLiteral("/proc/meminfo"), content) ||
            !procField(content, "MemTotal", value))
            return false;
        bool ok = false;
        // MemTotal reads like "16318508 kB". The first field is in KiB and must be a non-zero
        // number.
        const quint64 kib = value.split(' ').value(0).toULongLong(&ok);
        if (!ok || kib == 0)
            return false;
        const quint64 perGiB = quint64(1) << 20;
        // Rounds up to whole GiB of 1048576 KiB: 16318508 KiB gives (16318508 + 1048575) / 1048576
        // = 16.
        gib = (kib + perGiB - 1) / perGiB;
        return true;
    }

    bool networkAddresses(QStringList& addresses) override
    {
        addresses.clear();
        const QString base = root + QStringLiteral("/sys/class/net");
        // A missing directory gives no names, so the answer is an empty list and still true.
        const QStringList names = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
        for (const QString& name : names) {
            const QString dir = base + QLatin1Char('/') + name;
            // Virtual interfaces (loopback, bridges, tunnels, veth) have no
            // device behind them.
            if (!QFileInfo::exists(dir + QStringLiteral("/device")))
                continue;
            const QString address = sysfsText(dir + QStringLiteral("/address"));
            if (!address.isEmpty())
                addresses << address;
        }
        // Sorted so the order of the listing cannot change the result.
        std::sort(addresses.begin(), addresses.end());
        return true;
    }

    bool osRelease(QString& id, QString& versionId) override
    {
        QByteArray content;
        // Only root/etc/os-release is read.
        if (!readFile(root + QStringLiteral("/etc/os-release"), content))
            return false;
        id.clear();
        versionId.clear();
        const QList<QByteArray> lines = content.split('\n');
        for (const QByteArray& line : lines) {
            // Keys must start the line; a later duplicate replaces an earlier one. Success needs
            // ID alone.
            if (line.startsWith("ID="))
                id = osReleaseValue(line.mid(3));
            else if (line.startsWith("VERSION_ID="))
                versionId = osReleaseValue(line.mid(11));
        }
        return !id.isEmpty();
    }

    bool displayDevices(QStringList& devices) override
    {
        devices.clear();
        const QString base = root + QStringLiteral("/sys/class/drm");
        // Matches card0 or card12, but not connector entries such as card0-HDMI-A-1.
        static const QRegularExpression card(QStringLiteral("^card[0-9]+$"));
        const QStringList names = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
        for (const QString& name : names) {
            if (!card.match(name).hasMatch())
                continue;
            const QString device = base + QLatin1Char('/') + name + QStringLiteral("/device");
            // The subsystem link is resolved, and only devices whose bus resolves to a path ending
            // in /bus/pci are kept.
            const QString bus = QFileInfo(device + QStringLiteral("/subsystem")).canonicalFilePath();
            if (!bus.endsWith(QStringLiteral("/bus/pci")))
                continue;
            QString vendor = sysfsText(device + QStringLiteral("/vendor"));
            QString model = sysfsText(device + QStringLiteral("/device"));
            if (vendor.isEmpty() || model.isEmpty())
                continue;
            // Both ids lose "0x" and are lowercased, so 0x1A2B and 0x3C4D give "1a2b:3c4d".
            if (vendor.startsWith(QStringLiteral("0x")))
                vendor.remove(0, 2);
            if (model.startsWith(QStringLiteral("0x")))
                model.remove(0, 2);
            devices << vendor.toLower() + QLatin1Char(':') + model.toLower();
        }
        std::sort(devices.begin(), devices.end());
        return true;
    }

    bool hostName(QString& name) override
    {
        name = QSysInfo::machineHostName();
        return !name.isEmpty();
    }

    bool userName(QString& name) override
    {
        // sysconf() gives -1 when it sets no limit, and then 16384 bytes are used.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
        struct passwd entry;
        struct passwd* found = nullptr;
        // Looks up the effective user. A failed call or no entry for the uid gives false.
        if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return false;
        name = QString::fromLocal8Bit(found->pw_name);
        return !name.isEmpty();
    }

private:
    QString root;
};

ReplaceableInstance<MachineFacts, SystemMachineFacts> current{QString()};

} // namespace

MachineFacts* MachineFacts::instance()
{
    return current.get();
}

void MachineFacts::setInstance(MachineFacts* facts)
{
    current.set(facts);
}

std::unique_ptr<MachineFacts> MachineFacts::readUnder(const QString& root)
{
    return std::make_unique<SystemMachineFacts>(root);
}
