/*
 * Finds the whole leading components two backslash paths share, and compares paths without regard
 * to letter case; both use sameUnit for each UTF-16 unit.
 */
#include "shellext/shellcalls/PathCommonPrefix.h"

#include <cwctype>

namespace ShellCalls {

namespace {

bool sameUnit(char16_t a, char16_t b)
{
    return a == b || std::towlower(std::wint_t(a)) == std::towlower(std::wint_t(b));
}

} // namespace

bool samePathIgnoringCase(const std::u16string& first, const std::u16string& second)
{
    if (first.size() != second.size())
        return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (!sameUnit(first[i], second[i]))
            return false;
    }
    return true;
}

std::size_t pathCommonPrefix(const char16_t* first, const char16_t* second, char16_t* prefix)
{
    if (!first || !second)
        return 0;
    // Walks both paths together; `shared` is where the last component both
    // ended together ends.
    std::size_t shared = 0;
    std::size_t i = 0;
    for (;; ++i) {
        const char16_t a = first[i];
        const char16_t b = second[i];
        const bool endA = a == 0 || a == u'\\';
        const bool endB = b == 0 || b == u'\\';
        if (endA && endB) {
            // A leading "\" alone is the root, shared as "\".
            shared = i == 0 && a == u'\\' && b == u'\\' ? 1 : i;
            // The walk stops when either path ends, so "\a" and "\a\b" share "\a".
            if (a == 0 || b == 0)
                break;
            continue;
        }
        // When one path ends a component where the other goes on, as with "\ab" and "\a\", the
        // walk stops without extending shared, which gives "\".
        if (endA || endB || !sameUnit(a, b))
            break;
    }
    // A length of MaxPathUnits or more would not leave room in prefix for the zero unit.
    if (shared == 0 || shared >= MaxPathUnits)
        return 0;
    if (prefix) {
        for (std::size_t k = 0; k < shared; ++k)
            prefix[k] = first[k];
        prefix[shared] = 0;
    }
    return shared;
}

} // namespace ShellCalls
