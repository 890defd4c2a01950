// The status protocol's texts as any bytes: a shared view of exactly
// ViewBytes (any process of the user can write it) is read without a unit
// outside it, what one side writes the other reads back, and the UTF-8 and
// UTF-16 conversions agree with Qt's wherever the text is well formed.
#include "FuzzSupport.h"
#include "platform/posix/ShellIpc.h"

#include <QString>
#include <cstring>
#include <memory>

namespace {

using ShellIpc::ViewUnits;

// Exactly one view on the heap, so a read past it is caught.
struct HeapView {
    HeapView() : units(new char16_t[ViewUnits]) {}
    char16_t* data() { return units.get(); }
    std::unique_ptr<char16_t[]> units;
};

std::u16string toU16(const QString& text)
{
    return text.toStdU16String();
}

bool hasLoneSurrogate(const std::u16string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            ++i;
            continue;
        }
        if (u >= 0xd800 && u < 0xe000)
            return true;
    }
    return false;
}

void checkConversions(const QByteArray& bytes, const std::u16string& units)
{
    const std::string narrow(bytes.constData(), std::size_t(bytes.size()));
    const std::u16string wide = ShellIpc::fromUtf8(narrow);
    // Every unit of UTF-16 comes back from its UTF-8, lone surrogates too.
    FUZZ_CHECK(ShellIpc::fromUtf8(ShellIpc::toUtf8(wide)) == wide);
    FUZZ_CHECK(ShellIpc::fromUtf8(ShellIpc::toUtf8(units)) == units);
    // Well-formed text reads as Qt reads it.
    const QString qtText = QString::fromUtf8(bytes);
    if (qtText.toUtf8() == bytes) {
        FUZZ_CHECK(wide == toU16(qtText));
        FUZZ_CHECK(ShellIpc::toUtf8(wide) == narrow);
    }
    if (!hasLoneSurrogate(units)) {
        // Not fromUtf16: it takes a leading U+FEFF or U+FFFE as a byte order mark.
        const QByteArray qtBytes =
            QString(reinterpret_cast<const QChar*>(units.data()), qsizetype(units.size())).toUtf8();
        FUZZ_CHECK(ShellIpc::toUtf8(units) == std::string(qtBytes.constData(), std::size_t(qtBytes.size())));
    }
}

// A view filled from the input (repeated, so short inputs still make views
// without a zero unit), taken by the server.
void checkTakeRequest(const std::u16string& units)
{
    HeapView view;
    for (std::size_t i = 0; i < ViewUnits; ++i)
        view.data()[i] = units.empty() ? 0 : units[i % units.size()];
    const char16_t first = view.data()[0];
    std::u16string text;
    std::u16string path;
    ShellIpc::Kind kind = ShellIpc::Kind::Status;
    const ShellIpc::Taken taken = ShellIpc::takeRequest(view.data(), ViewUnits, text, path, kind);
    FUZZ_CHECK((taken == ShellIpc::Taken::Empty) == (first == 0));
    // A request left unanswered never reads as its own answer.
    FUZZ_CHECK(view.data()[0] == 0);
    if (taken == ShellIpc::Taken::Request) {
        FUZZ_CHECK(!path.empty() && path.size() < ViewUnits);
        FUZZ_CHECK(text.size() < ViewUnits);
    }
    std::u16string read;
    FUZZ_CHECK(!ShellIpc::readText(view.data(), 0, read));
}

// What the client writes the server takes, and what the server answers the
// client accepts as the answer to its own question.
void checkExchange(const std::u16string& path, char letter)
{
    // Bars and backslashes travel escaped; a zero unit ends any text.
    if (path.empty() || path.find(u'\0') != std::u16string::npos)
        return;
    for (const ShellIpc::Kind kind : {ShellIpc::Kind::Status, ShellIpc::Kind::Share}) {
        HeapView view;
        const std::u16string request = ShellIpc::requestText(path, kind);
        if (!ShellIpc::writeText(view.data(), ViewUnits, request)) {
            FUZZ_CHECK(request.size() >= ViewUnits);
            continue;
        }
        std::u16string text;
        std::u16string takenPath;
        ShellIpc::Kind takenKind = ShellIpc::Kind::Status;
        FUZZ_CHECK(ShellIpc::takeRequest(view.data(), ViewUnits, text, takenPath, takenKind)
                   == ShellIpc::Taken::Request);
        FUZZ_CHECK(takenPath == path && takenKind == kind);
        if (!ShellIpc::putReply(view.data(), ViewUnits, takenPath, letter))
            continue;
        std::u16string reply;
        FUZZ_CHECK(ShellIpc::readText(view.data(), ViewUnits, reply));
        std::u16string answer;
        FUZZ_CHECK(ShellIpc::answerOf(path, reply, answer));
        FUZZ_CHECK(answer == std::u16string(1, char16_t(letter)));
    }
}

// Whatever a reply holds, an answer is never empty and never taken for a
// path the reply does not name.
void checkAnswer(const std::u16string& asked, const std::u16string& reply)
{
    std::u16string answer;
    if (!ShellIpc::answerOf(asked, reply, answer))
        return;
    FUZZ_CHECK(!answer.empty());
    FUZZ_CHECK(reply.size() > asked.size());
}

void checkRoots(const std::u16string& units)
{
    std::vector<std::u16string> roots;
    std::size_t start = 0;
    while (start <= units.size()) {
        const std::size_t end = units.find(u'\n', start);
        roots.push_back(units.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos)
            break;
        start = end + 1;
    }
    bool plain = true;
    for (const std::u16string& root : roots)
        plain = plain && !root.empty();
    if (plain)
        FUZZ_CHECK(ShellIpc::rootsOf(ShellIpc::rootListText(roots)) == roots);
    // The input itself as a root list: no root is ever empty.
    for (const std::u16string& root : ShellIpc::rootsOf(units))
        FUZZ_CHECK(!root.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::inputBytes(data, size);
    // The same bytes as UTF-16 units, where any unit can be had.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);

    checkConversions(bytes, units);
    checkTakeRequest(units);
    const std::u16string decoded = ShellIpc::fromUtf8(std::string(bytes.constData(), std::size_t(bytes.size())));
    checkExchange(decoded, size > 0 ? char(data[0] % 2 ? 'S' : 'F') : 'F');
    checkExchange(units, 'N');
    const std::size_t cut = units.find(u'\n');
    if (cut != std::u16string::npos)
        checkAnswer(units.substr(0, cut), units.substr(cut + 1));
    checkAnswer(decoded, units);
    checkRoots(units);
    checkRoots(decoded);
    return 0;
}
