/*
 * Builds and parses the text that requests and replies carry through shared char16_t views: fields
 * joined by bars, with bars and backslashes inside a field escaped. A request is the escaped path
 * and a kind letter, written NUL-terminated with AskedMark just past the terminator so its writer
 * can tell whether it still waits; takeRequest clears the view as it takes one. A reply is the
 * path and an answer letter, and a root list starts with its count. loadView and storeView move a
 * whole view through the guarded mapping, and the UTF-8 helpers convert to and from UTF-16.
 */
#include "platform/posix/ShellIpc.h"

#include "platform/posix/SharedSegment.h"

#include <algorithm>
#include <cwctype>

namespace ShellIpc {

std::string objectName(const char* kind)
{
    return std::string(kind) + Guid;
}

std::u16string escaped(const std::u16string& field)
{
    std::u16string text;
    text.reserve(field.size());
    for (const char16_t unit : field) {
        // For example, a|b\c becomes a\|b\\c, so fieldsOf can tell a bar inside a path from a
        // separator.
        if (unit == u'|' || unit == u'\\')
            text += u'\\';
        text += unit;
    }
    return text;
}

std::u16string requestText(const std::u16string& path, Kind kind)
{
    return escaped(path) + (kind == Kind::Share ? u"|S" : u"|F");
}

bool readText(const char16_t* view, std::size_t units, std::u16string& text)
{
    // On false, no NUL lies within units and text is left as it was.
    for (std::size_t length = 0; length < units; ++length) {
        if (view[length] == 0) {
            text.assign(view, length);
            return true;
        }
    }
    return false;
}

bool loadView(const SharedSegment& view, std::u16string& units)
{
    units.assign(ViewUnits, u'\0');
    // The string is sized first so copyOut has room; false also when the mapping met a file cut
    // short.
    return view.size() >= ViewBytes && view.copyOut(0, units.data(), ViewBytes);
}

bool storeView(SharedSegment& view, const std::u16string& units)
{
    return units.size() == ViewUnits && view.copyIn(0, units.data(), ViewBytes);
}

bool writeText(char16_t* view, std::size_t units, const std::u16string& text)
{
    // One unit stays free for the terminator: a view of 4 units holds at most 3.
    if (text.size() >= units)
        return false;
    text.copy(view, text.size());
    view[text.size()] = 0;
    return true;
}

bool writeRequest(char16_t* view, std::size_t units, const std::u16string& request)
{
    if (!writeText(view, units, request))
        return false;
    // The mark goes only where room remains; a request of units - 1 units gets none, and isWaiting
    // then reports it as not waiting.
    if (request.size() + 1 < units)
        view[request.size() + 1] = AskedMark;
    return true;
}

bool isWaiting(const char16_t* view, std::size_t units, const std::u16string& request)
{
    // A view that was taken or overwritten by a reply fails at least one of the mark, terminator
    // or text checks.
    return request.size() + 1 < units && view[request.size() + 1] == AskedMark && view[request.size()] == 0
        && request.compare(0, request.size(), view, request.size()) == 0;
}

namespace {

// Split at the bars that are not escaped, each field read back.
std::vector<std::u16string> fieldsOf(const std::u16string& text, bool keepEmpty)
{
    std::vector<std::u16string> fields;
    std::u16string field;
    const auto endField = [&] {
        if (keepEmpty || !field.empty())
            fields.push_back(field);
        field.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A backslash before any other unit is kept as it stands.
        if (unit == u'\\' && i + 1 < text.size() && (text[i + 1] == u'|' || text[i + 1] == u'\\'))
            field += text[++i];
        else if (unit == u'|')
            endField();
        else
            field += unit;
    }
    endField();
    return fields;
}

char32_t folded(char16_t unit)
{
    // Folded unit by unit, so surrogate halves only ever match themselves.
    return char32_t(std::towlower(std::wint_t(unit)));
}

bool equalIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && folded(a[i]) != folded(b[i]))
            return false;
    }
    return true;
}

} // namespace

Taken takeRequest(char16_t* view, std::size_t units, std::u16string& text, std::u16string& path, Kind& kind)
{
    // A first unit of 0 is how a taken view reads.
    if (units == 0 || view[0] == 0)
        return Taken::Empty;
    const bool terminated = readText(view, units, text);
    if (!terminated)
        text.assign(view, std::min<std::size_t>(units, 64)); // enough for the log
    // Cleared even when malformed, so the same bad text is not taken again.
    view[0] = 0;
    if (!terminated)
        return Taken::Malformed;
    if (text.size() + 1 < units)
        view[text.size() + 1] = 0;
    const std::vector<std::u16string> parts = fieldsOf(text, false);
    // Empty fields are dropped: |S yields one field and is Malformed, and any kind other than S
    // reads as Status.
    if (parts.size() != 2)
        return Taken::Malformed;
    path = parts[0];
    kind = parts[1] == u"S" ? Kind::Share : Kind::Status;
    return Taken::Request;
}

bool putReply(char16_t* view, std::size_t units, const std::u16string& path, char letter)
{
    return writeText(view, units, escaped(path) + u'|' + char16_t(letter));
}

std::u16string rootListText(const std::vector<std::u16string>& roots)
{
    const std::string count = std::to_string(roots.size());
    std::u16string text(count.begin(), count.end());
    for (const std::u16string& root : roots)
        text += u'|' + escaped(root);
    return text;
}

std::vector<std::u16string> rootsOf(const std::u16string& rootList)
{
    std::vector<std::u16string> fields = fieldsOf(rootList, false);
    // Only the count is dropped; it is not checked against the number of roots.
    if (!fields.empty())
        fields.erase(fields.begin()); // the count
    return fields;
}

bool answerOf(const std::u16string& askedPath, const std::u16string& reply, std::u16string& answer)
{
    // Empty fields are kept so positions hold; the path must match ignoring case, and fields past
    // the second are ignored.
    const std::vector<std::u16string> fields = fieldsOf(reply, true);
    if (fields.size() < 2 || fields[1].empty() || !equalIgnoringCase(fields[0], askedPath))
        return false;
    answer = fields[1];
    return true;
}

std::u16string fromUtf8(const std::string& text)
{
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // A continuation byte (0x80 to 0xbf) in lead position gives -1.
        const int extra = lead < 0x80 ? 0 : lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
        // A sequence running past the end, or a bad lead, becomes U+FFFD and only one byte is
        // skipped; continuation bytes are not checked.
        if (extra < 0 || i + std::size_t(extra) >= text.size()) {
            result += u'\xfffd';
            ++i;
            continue;
        }
        char32_t code = extra == 0 ? lead : lead & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3f);
        i += std::size_t(extra) + 1;
        // For example, U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            result += char16_t(0xd800 + (code >> 10));
            result += char16_t(0xdc00 + (code & 0x3ff));
        } else {
            result += char16_t(code);
        }
    }
    return result;
}

std::string toUtf8(const std::u16string& text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // Only a high half followed by a low half is joined; a lone half is encoded as three
        // bytes.
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000)
            code = 0x10000 + ((code - 0xd800) << 10) + (text[++i] - 0xdc00);
        if (code < 0x80) {
            result += char(code);
        } else if (code < 0x800) {
            result += char(0xc0 | (code >> 6));
            result += char(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            result += char(0xe0 | (code >> 12));
            result += char(0x80 | ((code >> 6) & 0x3f));
            result += char(0x80 | (code & 0x3f));
        } else {
            result += char(0xf0 | (code >> 18));
            result += char(0x80 | ((code >> 12) & 0x3f));
            result += char(0x80 | ((code >> 6) & 0x3f));
            result += char(0x80 | (code & 0x3f));
        }
    }
    return result;
}

} // namespace ShellIpc
