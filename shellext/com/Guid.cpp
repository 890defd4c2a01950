/*
 * Parses the braced text form of an identifier from 8-bit or 16-bit text, and writes that form
 * back. Both parse overloads share one template: it checks the length and the separator positions,
 * then reads each hex field into a local GUID. Out is assigned only after every field has been
 * read, so a failure at any step leaves it unchanged. toString formats upper-case digits with
 * snprintf, and toString16 widens that text.
 */
#include "shellext/com/Guid.h"

#include <cstdio>

namespace {

template <typename Char>
bool hexField(const Char* text, int from, int count, std::uint32_t& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        const Char c = text[from + i];
        int d;
        if (c >= '0' && c <= '9')
            d = int(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = int(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = int(c - 'A' + 10);
        else
            return false;
        // Each digit shifts in four more bits, so "1A" gives 0x1 and then 0x1A (26); eight digits
        // fill exactly 32 bits.
        value = value << 4 | std::uint32_t(d);
    }
    return true;
}

template <typename Char>
bool parseText(const Char* text, GUID& out)
{
    if (!text)
        return false;
    // Checking the length first keeps every read inside the text.
    for (int i = 0; i < 38; ++i) {
        if (text[i] == 0)
            return false;
    }
    if (text[38] != 0 || text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-'
        || text[37] != '}')
        return false;
    GUID g;
    std::uint32_t v;
    if (!hexField(text, 1, 8, v))
        return false;
    g.Data1 = v;
    if (!hexField(text, 10, 4, v))
        return false;
    g.Data2 = std::uint16_t(v);
    if (!hexField(text, 15, 4, v))
        return false;
    g.Data3 = std::uint16_t(v);
    for (int i = 0; i < 8; ++i) {
        // Data4 bytes 0 and 1 come from 20 and 22, before the last dash; bytes 2 to 7 come from
        // 25, 27 and so on up to 35.
        const int from = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
        if (!hexField(text, from, 2, v))
            return false;
        g.Data4[i] = std::uint8_t(v);
    }
    out = g;
    return true;
}

} // namespace

bool GUID::parse(const char* text, GUID& out)
{
    return parseText(text, out);
}

bool GUID::parse(const char16_t* text, GUID& out)
{
    return parseText(text, out);
}

std::string GUID::toString() const
{
    // 38 characters of the braced form plus the zero unit.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(Data1),
                  unsigned(Data2), unsigned(Data3), Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5],
                  Data4[6], Data4[7]);
    return text;
}

std::u16string GUID::toString16() const
{
    const std::string text = toString();
    // The formatted text holds only ASCII characters, so each byte widens to one UTF-16 unit.
    return std::u16string(text.begin(), text.end());
}
