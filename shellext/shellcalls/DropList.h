#pragma once
#include <string>
#include <vector>

namespace ShellCalls {

// The list of dropped or selected files behind the host's data object: the
// host fills it with its paths as they stand ("/" between names) and hands it
// out as the object's file-drop data; the extension locks it and reads names
// out of it (and turns them into its own form).
class DropList {
public:
    explicit DropList(std::vector<std::u16string> files) : files(std::move(files)) {}

    unsigned fileCount() const { return unsigned(files.size()); }
    // Copies file `index` with its zero unit into buffer (capacity units)
    // and gives its length. 0, nothing written, when there is no such file
    // or it does not fit whole: a name is never cut.
    unsigned queryFile(unsigned index, char16_t* buffer, unsigned capacity) const;

    // The memory lock around reading; a host can make it fail.
    bool lock();
    void unlock();
    void refuseLocks(bool refuse) { lockRefused = refuse; }
    int lockCount() const { return locks; }
    int unlockCount() const { return unlocks; }

private:
    std::vector<std::u16string> files;
    bool lockRefused = false;
    int locks = 0;
    int unlocks = 0;
};

} // namespace ShellCalls
