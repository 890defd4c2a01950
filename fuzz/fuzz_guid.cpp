// Identifier texts as any bytes, narrow and UTF-16: only the exact braced
// form parses, a failed parse leaves its output alone, and what parses
// writes back as the same text in upper case.
#include "FuzzSupport.h"
#include "shellext/com/Guid.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

template <typename Char>
bool isBracedForm(const std::basic_string<Char>& text)
{
    if (text.size() != 38 || text[0] != '{' || text[37] != '}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const Char c = text[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex)
            return false;
    }
    return true;
}

template <typename Char>
std::basic_string<Char> upper(std::basic_string<Char> text)
{
    for (Char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = Char(c - 'a' + 'A');
    }
    return text;
}

std::string written(const GUID& guid, char)
{
    return guid.toString();
}

std::u16string written(const GUID& guid, char16_t)
{
    return guid.toString16();
}

// The text up to its first zero, in a buffer of exactly that size and the
// zero, so a read past the end is caught.
template <typename Char>
void check(const std::basic_string<Char>& input)
{
    const std::basic_string<Char> text = input.substr(0, input.find(Char(0)));
    std::unique_ptr<Char[]> buffer(new Char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), (text.size() + 1) * sizeof(Char));
    GUID sentinel;
    sentinel.Data1 = 0x5a5a5a5a;
    GUID parsed = sentinel;
    const bool ok = GUID::parse(buffer.get(), parsed);
    FUZZ_CHECK(ok == isBracedForm(text));
    if (!ok) {
        FUZZ_CHECK(parsed == sentinel);
        return;
    }
    const std::basic_string<Char> back = written(parsed, Char());
    FUZZ_CHECK(back == upper(text));
    GUID again;
    FUZZ_CHECK(GUID::parse(back.c_str(), again) && again == parsed);
    // Both text forms name the same identifier.
    FUZZ_CHECK(GUID::parse(parsed.toString().c_str(), again) && again == parsed);
    FUZZ_CHECK(GUID::parse(parsed.toString16().c_str(), again) && again == parsed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(std::string(reinterpret_cast<const char*>(data), size));
    std::u16string wide(size / 2, u'\0');
    std::memcpy(wide.data(), data, wide.size() * 2);
    check(wide);
    // A null text parses as nothing.
    GUID parsed;
    FUZZ_CHECK(!GUID::parse(static_cast<const char*>(nullptr), parsed));
    FUZZ_CHECK(!GUID::parse(static_cast<const char16_t*>(nullptr), parsed));
    return 0;
}
