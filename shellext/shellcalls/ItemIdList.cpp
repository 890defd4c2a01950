/*
 * Copies an item list's backing path into a caller's buffer.
 */
#include "shellext/shellcalls/ItemIdList.h"

namespace ShellCalls {

bool ItemIdList::pathOf(const ItemIdList* list, char16_t* buffer, unsigned capacity)
{
    // A path whose size equals capacity is refused because the zero unit would not fit.
    if (!list || !buffer || list->path.empty() || list->path.size() >= capacity)
        return false;
    list->path.copy(buffer, list->path.size());
    buffer[list->path.size()] = 0;
    return true;
}

} // namespace ShellCalls
