#pragma once
#include <string>

namespace ShellCalls {

// An item identifier as the host gives a folder: backed by the host's path as
// it stands ("/" between names).
class ItemIdList {
public:
    explicit ItemIdList(std::u16string path) : path(std::move(path)) {}

    // The file-system path into buffer (capacity units, zero included);
    // false for a null list, an empty path or one that does not fit whole.
    static bool pathOf(const ItemIdList* list, char16_t* buffer, unsigned capacity);

private:
    std::u16string path;
};

} // namespace ShellCalls
