/*
 * Rejects null or any path holding a backslash and leaves the output unchanged; otherwise turns
 * each '/' into a backslash.
 */
#include "shellext/ShellPath.h"

#include <algorithm>

bool ShellPath::fromHost(const char16_t* hostPath, std::u16string& path)
{
    if (!hostPath)
        return false;
    std::u16string text(hostPath);
    if (text.find(u'\\') != std::u16string::npos)
        return false;
    std::replace(text.begin(), text.end(), u'/', u'\\');
    path = std::move(text);
    return true;
}
