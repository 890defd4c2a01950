/*
 * Copies file names out of the drop list and counts lock and unlock calls, so a host can check
 * that they pair up.
 */
#include "shellext/shellcalls/DropList.h"

namespace ShellCalls {

unsigned DropList::queryFile(unsigned index, char16_t* buffer, unsigned capacity) const
{
    if (index >= files.size() || !buffer)
        return 0;
    const std::u16string& file = files[index];
    // A size equal to capacity leaves no room for the zero unit, so it is refused.
    if (file.empty() || file.size() >= capacity)
        return 0;
    file.copy(buffer, file.size());
    buffer[file.size()] = 0;
    return unsigned(file.size());
}

bool DropList::lock()
{
    if (lockRefused)
        return false;
    ++locks;
    return true;
}

void DropList::unlock()
{
    ++unlocks;
}

} // namespace ShellCalls
