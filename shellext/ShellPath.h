#pragma once
// Paths from the host ("/" between names) in the form the extension's logic
// works with ("\" between names).
#include <string>

namespace ShellPath {

// False for a path that already holds "\": the sync never touches such
// names, and turning the "\" into a separator would name another item, so
// the item counts as outside every sync folder.
bool fromHost(const char16_t* hostPath, std::u16string& path);

} // namespace ShellPath
