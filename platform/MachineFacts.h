#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>

// Characteristics of this machine that survive reboots and kernel updates,
// used to bind stored secrets to the machine. Each getter returns false when
// its source cannot be read. Replaceable so tests can feed their own facts.
class MachineFacts {
public:
    virtual ~MachineFacts() = default;

    virtual bool homePath(QString& path) = 0;
    // "model name" of the first processor.
    virtual bool processorName(QString& name) = 0;
    // Total memory rounded up to whole GiB: the exact figure moves with
    // kernel builds, the installed amount does not.
    virtual bool memoryGiB(quint64& gib) = 0;
    // Addresses of physical interfaces only, sorted as text, so containers
    // and VPNs coming and going do not count. Empty is a valid answer.
    virtual bool networkAddresses(QStringList& addresses) = 0;
    // The distribution's ID and VERSION_ID (not the kernel release).
    virtual bool osRelease(QString& id, QString& versionId) = 0;
    // "vendor:device" of the display cards on the PCI bus, sorted as text.
    // Empty on a headless machine.
    virtual bool displayDevices(QStringList& devices) = 0;
    virtual bool hostName(QString& name) = 0;
    virtual bool userName(QString& name) = 0;

    static MachineFacts* instance();
    // Test seam: nullptr restores the system implementation.
    static void setInstance(MachineFacts* facts);
    // The system implementation with its /proc, /sys and /etc files looked up
    // under root instead of "/" (home, host and user still come from the
    // running system).
    static std::unique_ptr<MachineFacts> readUnder(const QString& root);
};
