#pragma once
#include <QByteArray>
#include <QString>

// The downloaded installer as it is run. The download stays a plain file in
// the data folder, where any process of the user may write it; what runs is
// a copy in an unnamed file (O_TMPFILE) that only this process holds,
// verified through the very descriptor that is then executed, so nothing
// written to the download after the check changes what runs. The copy lives
// on disk, not in memory, whatever the installer's size.
class CheckedInstaller {
public:
    CheckedInstaller() = default;
    ~CheckedInstaller();
    CheckedInstaller(const CheckedInstaller&) = delete;
    CheckedInstaller& operator=(const CheckedInstaller&) = delete;

    // Copies the file open on download into an unnamed file in folder and
    // checks the copy's signature against publicKey; true when it holds.
    bool take(int download, const QString& folder, const QByteArray& publicKey);

    // What a started process executes to run the checked copy, once
    // passDescriptor() ran in it.
    QString program() const;
    // For the started process between its fork and its exec: keeps the
    // copy's descriptor open across the exec. Async-signal-safe.
    void passDescriptor() const;

private:
    int fd = -1;
};
