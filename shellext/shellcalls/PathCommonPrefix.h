#pragma once
#include <cstddef>
#include <string>

namespace ShellCalls {

// Room for a path with its zero unit in the extension's fixed buffers.
inline constexpr std::size_t MaxPathUnits = 260;

// The longest run of whole leading components two paths share ("\" between
// names, compared without regard to letter case), spelt as in `first`; a
// shared leading "\" alone gives "\". Copied with its zero unit into
// `prefix` (MaxPathUnits units) when given; the length, or 0 (nothing
// written) when nothing is shared or it would not fit. No drive letters and
// no network names: our paths start at the file system's root.
std::size_t pathCommonPrefix(const char16_t* first, const char16_t* second, char16_t* prefix);

// Equal without regard to letter case.
bool samePathIgnoringCase(const std::u16string& first, const std::u16string& second);

} // namespace ShellCalls
