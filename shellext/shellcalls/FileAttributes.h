#pragma once
#include <cstdint>
#include <string>

namespace ShellCalls {

inline constexpr std::uint32_t AttributeHidden = 0x02;
inline constexpr std::uint32_t AttributeDirectory = 0x10;
inline constexpr std::uint32_t AttributeNormal = 0x80;
inline constexpr std::uint32_t InvalidAttributes = 0xFFFFFFFF;

// The attributes of the item at path (in the extension's form, "\" between
// names) from stat: the directory bit for a folder, hidden for a name with a
// leading ".", normal for a plain visible file; InvalidAttributes (every bit
// set) when stat fails.
std::uint32_t fileAttributes(const std::u16string& path);

} // namespace ShellCalls
