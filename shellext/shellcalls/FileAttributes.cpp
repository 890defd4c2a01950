/*
 * Turns what stat reports for a path into the extension's attribute bits.
 */
#include "shellext/shellcalls/FileAttributes.h"

#include "platform/posix/ShellIpc.h"

#include <algorithm>
#include <sys/stat.h>

namespace ShellCalls {

std::uint32_t fileAttributes(const std::u16string& path)
{
    std::u16string native = path;
    // Backslashes become slashes before stat, so "\home\a" is looked up as "/home/a".
    std::replace(native.begin(), native.end(), u'\\', u'/');
    struct stat info = {};
    if (native.empty() || stat(ShellIpc::toUtf8(native).c_str(), &info) != 0)
        return InvalidAttributes;
    std::uint32_t attributes = 0;
    const std::size_t slash = native.find_last_of(u'/');
    const std::u16string name = slash == std::u16string::npos ? native : native.substr(slash + 1);
    // "." and ".." are not hidden, but ".git" is.
    if (!name.empty() && name[0] == u'.' && name != u"." && name != u"..")
        attributes |= AttributeHidden;
    if (S_ISDIR(info.st_mode))
        attributes |= AttributeDirectory;
    // A file that is neither hidden nor a directory gives AttributeNormal alone, never 0.
    return attributes ? attributes : AttributeNormal;
}

} // namespace ShellCalls
