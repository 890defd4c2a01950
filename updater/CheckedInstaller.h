#pragma once
#include <QByteArray>
#include <QString>

// The downloaded installer as it is run. The download stays a plain file in
// the data folder, where any process of the user may write it; what runs is
// a copy in an unnamed memory file (memfd) sealed against every write,
// shrink and growth before it is checked, and executed through the very
// descriptor that was checked. A process that reaches the copy through
// /proc/<pid>/fd, root included, may reopen it but never change a byte, so
// what runs is what was checked. Holes stay holes; the pages it holds are
// the system's swappable shared memory, never this process's heap.
class CheckedInstaller {
public:
    CheckedInstaller() = default;
    ~CheckedInstaller();
    CheckedInstaller(const CheckedInstaller&) = delete;
    CheckedInstaller& operator=(const CheckedInstaller&) = delete;

    // Copies the file open on download into a sealed memory file and checks
    // the copy's signature against publicKey; true when it holds.
    bool take(int download, const QByteArray& publicKey);

    // What a started process executes to run the checked copy, once
    // passDescriptor() ran in it.
    QString program() const;
    // For the started process between its fork and its exec: keeps the
    // copy's descriptor open across the exec. Async-signal-safe.
    void passDescriptor() const;

private:
    int fd = -1;
};
