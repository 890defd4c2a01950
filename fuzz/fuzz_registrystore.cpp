// The registry file as any bytes (any process of the user can write it):
// every reading call keeps to what the file holds, a change keeps every other
// value as it was read, and a file the store wrote reads back as written.
// The store's folder is under this process's scratch folder.
#include "FuzzSupport.h"
#include "platform/posix/RegistryStore.h"

#include <QDir>
#include <QFileInfo>
#include <map>

namespace {

using Root = RegistryStore::Root;
using Type = RegistryStore::Type;
constexpr Root root = Root::CurrentUser;
// A file with more keys than this is only read, not walked value by value:
// every call reads the whole file again.
constexpr std::size_t WalkedKeys = 16;

// Names match without regard to ASCII letter case.
std::string fold(const std::string& text)
{
    return QByteArray::fromStdString(text).toLower().toStdString();
}

struct Stored {
    Type type;
    std::string text;
    std::uint32_t number;
    bool operator==(const Stored& other) const
    {
        return type == other.type && (type == Type::Dword ? number == other.number : text == other.text);
    }
};
// Keys by folded path, their values by folded name.
using Snapshot = std::map<std::string, std::map<std::string, Stored>>;

bool walk(const std::string& key, Snapshot& out, std::size_t limit)
{
    for (const std::string& child : RegistryStore::subKeys(root, key)) {
        FUZZ_CHECK(!child.empty() && child.find('\\') == std::string::npos);
        const std::string path = key.empty() ? child : key + '\\' + child;
        if (out.size() >= limit)
            return false;
        FUZZ_CHECK(RegistryStore::keyExists(root, path));
        std::map<std::string, Stored>& values = out[fold(path)];
        for (const std::string& name : RegistryStore::valueNames(root, path)) {
            RegistryStore::Value value;
            FUZZ_CHECK(RegistryStore::readValue(root, path, name, value));
            values[fold(name)] = {value.type, value.text, value.number};
        }
        if (!walk(path, out, limit))
            return false;
    }
    return true;
}

bool snapshot(Snapshot& out, std::size_t limit = WalkedKeys)
{
    out.clear();
    return walk(std::string(), out, limit);
}

struct Store {
    Store()
    {
        RegistryStore::setWarningSink([](const std::string&) {});
        const QString config = fuzz::scratchDir() + QStringLiteral("/config");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        qputenv("HOME", QFile::encodeName(fuzz::scratchDir()));
        file = QString::fromStdString(RegistryStore::filePath(root));
        FUZZ_CHECK(file.startsWith(config + QLatin1Char('/')));
        FUZZ_CHECK(QDir().mkpath(QFileInfo(file).path()));
    }
    QString file;
};

const Store& store()
{
    static const Store made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::inputBytes(data, size);
    fuzz::writeFile(store().file, bytes);

    // Reading: whatever the file holds.
    Snapshot before;
    const bool walked = snapshot(before);
    FUZZ_CHECK(!RegistryStore::keyExists(root, std::string()));

    // One number set: it and its parent appear, everything else stays.
    const std::string key = "Fuzz\\Round";
    const std::string name = "Trip";
    const std::uint32_t number = size ? std::uint32_t(data[0]) * 0x01010101u : 7;
    FUZZ_CHECK(RegistryStore::setDword(root, key, name, number));
    if (walked) {
        Snapshot expected = before;
        expected[fold("Fuzz")];
        expected[fold(key)][fold(name)] = {Type::Dword, std::string(), number};
        Snapshot after;
        FUZZ_CHECK(snapshot(after, WalkedKeys + 2));
        FUZZ_CHECK(after == expected);
    }
    // The store's own file reads back as it was written: the same change
    // again writes the same bytes.
    const QByteArray written = fuzz::readFile(store().file);
    FUZZ_CHECK(RegistryStore::setDword(root, key, name, number));
    FUZZ_CHECK(fuzz::readFile(store().file) == written);

    // Any text under any name comes back as it went in: separators, escapes
    // and all.
    const std::string text(bytes.constData(), std::size_t(bytes.size()));
    const std::string textName = text.substr(0, 8);
    FUZZ_CHECK(RegistryStore::setString(root, "Fuzz\\Text", textName, text));
    RegistryStore::Value value;
    FUZZ_CHECK(RegistryStore::readValue(root, "Fuzz\\Text", textName, value));
    FUZZ_CHECK(value.type == Type::String && value.text == text);
    int named = 0;
    for (const std::string& stored : RegistryStore::valueNames(root, "fuzz\\TEXT"))
        named += fold(stored) == fold(textName);
    FUZZ_CHECK(named == 1);
    return 0;
}
