#pragma once
// A 128-bit class or interface identifier. Its text form is
// "{8-4-4-4-12}" in hexadecimal digits; letters are read in either case and
// written in upper case, as the registry keys carry them.
#include "shellext/com/ComTypes.h"

#include <string>

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    // A text that is not exactly of the braced form gives false and leaves
    // out untouched.
    static bool parse(const char* text, GUID& out);
    static bool parse(const char16_t* text, GUID& out);
    std::string toString() const;
    std::u16string toString16() const;

    // For identifiers written into the code: a malformed text does not compile.
    static constexpr GUID fromText(const char (&text)[39]);

    constexpr bool operator==(const GUID& other) const
    {
        if (Data1 != other.Data1 || Data2 != other.Data2 || Data3 != other.Data3)
            return false;
        for (int i = 0; i < 8; ++i) {
            if (Data4[i] != other.Data4[i])
                return false;
        }
        return true;
    }
    constexpr bool operator!=(const GUID& other) const { return !(*this == other); }

private:
    static constexpr int digit(char c)
    {
        return c >= '0' && c <= '9' ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : throw "not a hexadecimal digit";
    }
    static constexpr std::uint32_t hex(const char* text, int from, int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 4 | std::uint32_t(digit(text[from + i]));
        return value;
    }
};

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr GUID GUID::fromText(const char (&text)[39])
{
    if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' || text[37] != '}')
        throw "not a braced identifier";
    GUID g;
    g.Data1 = hex(text, 1, 8);
    g.Data2 = std::uint16_t(hex(text, 10, 4));
    g.Data3 = std::uint16_t(hex(text, 15, 4));
    g.Data4[0] = std::uint8_t(hex(text, 20, 2));
    g.Data4[1] = std::uint8_t(hex(text, 22, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = std::uint8_t(hex(text, 25 + 2 * i, 2));
    return g;
}
