#include "platform/posix/RegistryStore.h"

#include "platform/posix/LockTries.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Root = RegistryStore::Root;
using Value = RegistryStore::Value;

// Orders names without regard to ASCII letter case, so a map finds a name
// however its letters are cased without a folded copy of it.
struct FoldLess {
    using is_transparent = void;
    static unsigned char lower(char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c; }
    bool operator()(std::string_view a, std::string_view b) const
    {
        const size_t n = std::min(a.size(), b.size());
        size_t i = 0;
        // Equal stretches are passed eight bytes at a time.
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::uint64_t y;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y)
                break;
        }
        for (; i < n; ++i) {
            const unsigned char x = lower(a[i]);
            const unsigned char y = lower(b[i]);
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

// A key: its values and the keys below it, each by its name as first
// written. Parents are nodes on the way down, so a path costs its own
// length and nothing per parent.
struct Key {
    std::map<std::string, Value, FoldLess> values;
    std::map<std::string, Key, FoldLess> children;
};

// The root's keys are the children of a node that is no key itself.
using Tree = Key;

// What a reader takes on: a longer line, a deeper key or a bigger file is
// damage, not data (any process of the user can write the user's file).
constexpr size_t maxLineBytes = 64 * 1024;
constexpr size_t maxKeyDepth = 512;
constexpr size_t maxFileBytes = 16 * 1024 * 1024;

void toStderr(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::mutex hookMutex;
RegistryStore::WarningSink warningSink = toStderr;

void warn(const std::string& text)
{
    RegistryStore::WarningSink sink;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        sink = warningSink;
    }
    sink(text);
}

std::string fold(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// "\\a\\\\b\\" and "a\\b" are one key.
std::string normalKey(const std::string& key)
{
    std::string out;
    for (const char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += c;
    }
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

bool isAtOrBelow(const std::string& folded, const std::string& top)
{
    return folded == top || (folded.size() > top.size() && folded.compare(0, top.size(), top) == 0
                             && folded[top.size()] == '\\');
}

// The refused key travels in the environment, so every copy of the store in
// the process sees it: the program's, and the one a loaded extension links
// in (which hides its symbols), and so do started processes.
std::string refusalVariable(Root root)
{
    switch (root) {
    case Root::CurrentUser:
        return "NIMBREL_REGISTRY_REFUSE_HKCU";
    case Root::LocalMachine:
        return "NIMBREL_REGISTRY_REFUSE_HKLM";
    case Root::ClassesRoot:
        break;
    }
    return "NIMBREL_REGISTRY_REFUSE_HKCR";
}

// Deleting a parent would take the refused key along; writing into a parent
// leaves it alone.
bool refused(Root root, const std::string& foldedKey, bool deleting)
{
    const char* key = std::getenv(refusalVariable(root).c_str());
    if (!key || !*key)
        return false;
    const std::string top = key;
    return isAtOrBelow(foldedKey, top) || (deleting && isAtOrBelow(top, foldedKey));
}

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string registryFolder(Root root)
{
    std::string base;
    if (root == Root::CurrentUser) {
        base = absoluteEnv("XDG_CONFIG_HOME");
        if (base.empty())
            base = absoluteEnv("HOME") + "/.config";
    } else {
        const char* dirs = std::getenv("XDG_CONFIG_DIRS");
        std::string list = dirs ? dirs : "";
        base = list.substr(0, list.find(':'));
        if (base.empty() || base[0] != '/')
            base = "/etc/xdg";
    }
    return base + "/Velko/registry";
}

const char* fileName(Root root)
{
    switch (root) {
    case Root::CurrentUser:
        return "HKCU";
    case Root::LocalMachine:
        return "HKLM";
    case Root::ClassesRoot:
        break;
    }
    return "HKCR";
}

// Per-user values stay private; the machine's are read by every user.
mode_t fileMode(Root root)
{
    return root == Root::CurrentUser ? 0600 : 0644;
}

bool makeFolders(const std::string& path, mode_t mode)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// ---- the file format: one line per value, "key TAB name TAB type TAB data",
// type "S" text, "D" number, "K" a key without values; "\" escapes the
// separators inside fields.

std::string escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool unescape(std::string_view text, std::string& out)
{
    size_t slash = text.find('\\');
    out.assign(text.substr(0, slash));
    while (slash != std::string_view::npos) {
        if (slash + 1 == text.size())
            return false;
        switch (text[slash + 1]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
        const size_t from = slash + 2;
        slash = text.find('\\', from);
        out.append(text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    }
    return true;
}

// Calls f(part) for each part of a key path, "\" between parts, empty
// parts left out; the number of parts.
template <typename F>
size_t forEachPart(std::string_view path, F f)
{
    size_t parts = 0;
    while (!path.empty()) {
        const size_t slash = path.find('\\');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            ++parts;
            f(part);
        }
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

size_t depthOf(std::string_view path)
{
    return forEachPart(path, [](std::string_view) {});
}

// The entry of map for name, made when missing.
template <typename Map>
typename Map::mapped_type& entry(Map& map, std::string_view name)
{
    auto it = map.lower_bound(name);
    if (it == map.end() || map.key_comp()(name, it->first))
        it = map.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
    return it->second;
}

// The key of a path, made with its parents when missing.
Key& keyFor(Tree& tree, std::string_view path)
{
    Key* key = &tree;
    forEachPart(path, [&](std::string_view part) { key = &entry(key->children, part); });
    return *key;
}

// The key of a path, or null; a path without parts is the root.
template <typename K>
K* findKey(K& tree, std::string_view path)
{
    K* key = &tree;
    forEachPart(path, [&](std::string_view part) {
        if (!key)
            return;
        const auto it = key->children.find(part);
        key = it == key->children.end() ? nullptr : &it->second;
    });
    return key;
}

// text unescaped: a view of text itself when it has nothing escaped, else
// of scratch.
bool unescaped(std::string_view text, std::string& scratch, std::string_view& out)
{
    if (text.find('\\') == std::string_view::npos) {
        out = text;
        return true;
    }
    if (!unescape(text, scratch))
        return false;
    out = scratch;
    return true;
}

// A key field of the file unescaped into out: false when it is damaged,
// has no part or more parts than a key may, found as soon as the part past
// the limit starts.
bool unescapeKey(std::string_view text, std::string& out)
{
    out.clear();
    size_t parts = 0;
    bool inPart = false;
    const auto partGoesOn = [&] {
        if (!inPart && ++parts > maxKeyDepth)
            return false;
        inPart = true;
        return true;
    };
    for (size_t at = 0; at < text.size();) {
        const size_t slash = text.find('\\', at);
        const size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > at) {
            if (!partGoesOn())
                return false;
            out.append(text.substr(at, end - at));
        }
        if (slash == std::string_view::npos)
            break;
        if (slash + 1 == text.size())
            return false;
        const char escaped = text[slash + 1];
        if (escaped == '\\') {
            out += '\\';
            inPart = false;
        } else if (escaped == 't' || escaped == 'n' || escaped == 'r') {
            if (!partGoesOn())
                return false;
            out += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : '\r';
        } else {
            return false;
        }
        at = slash + 2;
    }
    return parts > 0;
}

struct Scratch {
    std::string key;
    std::string name;
    std::string data;
};

// Whether the key path lies at or below top, part by part, without regard to
// letter case; empty parts count for nothing on either side.
bool isWithin(std::string_view path, std::string_view top)
{
    const auto nextPart = [](std::string_view& rest) {
        for (;;) {
            const size_t slash = rest.find('\\');
            const std::string_view part = rest.substr(0, slash);
            rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
            if (!part.empty() || rest.empty())
                return part;
        }
    };
    const FoldLess less;
    while (!top.empty()) {
        const std::string_view want = nextPart(top);
        if (want.empty())
            break;
        const std::string_view have = nextPart(path);
        if (have.size() != want.size() || less(have, want) || less(want, have))
            return false;
    }
    return true;
}

// Reads one line into tree. Every line is checked in full, so damage counts
// the same however much is kept; only keys at or below within (all of them
// when it is empty) are kept: a look-up needs no more of the file than that.
bool parseLine(std::string_view line, Tree& tree, Scratch& scratch, std::string_view within)
{
    if (line.size() > maxLineBytes)
        return false;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    const size_t tab3 = tab2 == std::string_view::npos ? tab2 : line.find('\t', tab2 + 1);
    if (tab3 == std::string_view::npos)
        return false;
    const std::string_view type = line.substr(tab2 + 1, tab3 - tab2 - 1);
    std::string_view name;
    std::string_view data;
    if (type.size() != 1 || !unescapeKey(line.substr(0, tab1), scratch.key)
        || !unescaped(line.substr(tab1 + 1, tab2 - tab1 - 1), scratch.name, name)
        || !unescaped(line.substr(tab3 + 1), scratch.data, data))
        return false;
    const std::string_view path = scratch.key;
    Value value;
    switch (type[0]) {
    case 'K':
        if (isWithin(path, within))
            keyFor(tree, path);
        return true;
    case 'S':
        break;
    case 'D': {
        const std::string digits(data);
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
        if (digits.empty() || *end || errno || n > 0xFFFFFFFFull)
            return false;
        value.type = RegistryStore::Type::Dword;
        value.number = std::uint32_t(n);
        break;
    }
    default:
        return false;
    }
    if (!isWithin(path, within))
        return true;
    if (value.type == RegistryStore::Type::String)
        value.text = std::string(data);
    entry(keyFor(tree, path).values, name) = std::move(value);
    return true;
}

// The lines of a root file's text into tree (those at or below within); the
// number of damaged ones. What lies past the size cap counts as one damaged
// line, the line it cuts as another.
size_t parseText(std::string_view text, Tree& tree, std::string_view within = {})
{
    size_t damaged = 0;
    Scratch scratch;
    if (text.size() > maxFileBytes) {
        text = text.substr(0, maxFileBytes);
        ++damaged;
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its end was cut short.
        if (end == std::string_view::npos || !parseLine(text.substr(start, end - start), tree, scratch, within))
            ++damaged;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return damaged;
}

// The root's keys, those at or below within alone when it is given.
Tree readTree(Root root, std::string_view within = {})
{
    Tree tree;
    const std::string path = RegistryStore::filePath(root);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            warn("registry: cannot read " + path + ": " + std::strerror(errno));
        return tree;
    }
    std::string text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        text.reserve(size_t(std::min<off_t>(st.st_size, off_t(maxFileBytes))));
    char buffer[8192];
    while (text.size() <= maxFileBytes) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    const size_t damaged = parseText(text, tree, within);
    if (damaged)
        warn("registry: " + std::to_string(damaged) + " damaged lines skipped in " + path);
    return tree;
}

// A key with neither values nor keys below it needs a line of its own;
// parents come back with their children. path is the key's escaped path;
// it grows and shrinks back on the way down, so a deep key costs its
// length, not its length for each parent.
void serializeKey(const Key& key, std::string& path, std::string& out)
{
    if (key.values.empty() && key.children.empty())
        out.append(path).append("\t\tK\t\n");
    for (const auto& v : key.values) {
        out.append(path).append(1, '\t').append(escape(v.first)).append(1, '\t');
        if (v.second.type == RegistryStore::Type::Dword)
            out.append("D\t").append(std::to_string(v.second.number)).append(1, '\n');
        else
            out.append("S\t").append(escape(v.second.text)).append(1, '\n');
    }
    const size_t length = path.size();
    for (const auto& child : key.children) {
        path.append("\\\\").append(escape(child.first));
        serializeKey(child.second, path, out);
        path.resize(length);
    }
}

std::string serialize(const Tree& tree)
{
    std::string out;
    std::string path;
    for (const auto& child : tree.children) {
        path = escape(child.first);
        serializeKey(child.second, path, out);
    }
    return out;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The root's lock, as a descriptor to close; -1 (warned) when it cannot be
// had within the limit.
int takeLock(Root root)
{
    const std::string folder = registryFolder(root);
    if (!makeFolders(folder, root == Root::CurrentUser ? 0700 : 0755)) {
        warn("registry: cannot make " + folder + ": " + std::strerror(errno));
        return -1;
    }
    const std::string path = folder + '/' + fileName(root);
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode(root));
    if (lock < 0) {
        warn("registry: cannot lock " + path + ": " + std::strerror(errno));
        return -1;
    }
    // Held for a moment by a live process; one stopped holding it must not
    // hold every later change, the program's start among them.
    const int locked = flockWithin(lock, RegistryStore::LockWaitMs);
    if (locked != 0) {
        warn("registry: cannot lock " + path + ": " + std::strerror(locked));
        close(lock);
        return -1;
    }
    return lock;
}

// Runs change on the root's current contents under its lock and writes the
// result back when change says so.
bool changeTree(Root root, const std::string& key, const std::function<bool(Tree&)>& change, bool deleting = false)
{
    if (refused(root, fold(key), deleting))
        return false;
    const int lock = takeLock(root);
    if (lock < 0)
        return false;
    const std::string path = registryFolder(root) + '/' + fileName(root);
    bool ok = false;
    Tree tree = readTree(root);
    if (change(tree)) {
        const std::string temporary = path + ".tmp";
        const int fd =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, fileMode(root));
        ok = fd >= 0 && writeAll(fd, serialize(tree)) && fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok) {
            warn("registry: cannot write " + path + ": " + std::strerror(errno));
            unlink(temporary.c_str());
        }
    }
    close(lock); // releases the lock
    return ok;
}

bool setValue(Root root, const std::string& rawKey, const std::string& name, const Value& value)
{
    const std::string key = normalKey(rawKey);
    // What could not be read back is never written.
    if (key.empty() || depthOf(key) > maxKeyDepth)
        return false;
    return changeTree(root, key, [&](Tree& tree) {
        entry(keyFor(tree, key).values, name) = value;
        return true;
    });
}

} // namespace

std::string RegistryStore::filePath(Root root)
{
    return registryFolder(root) + '/' + fileName(root);
}

bool RegistryStore::keyExists(Root root, const std::string& key)
{
    const std::string path = normalKey(key);
    const Tree tree = readTree(root, path);
    return !path.empty() && findKey(tree, path);
}

bool RegistryStore::readValue(Root root, const std::string& key, const std::string& name, Value& out)
{
    const std::string path = normalKey(key);
    const Tree tree = readTree(root, path);
    const Key* found = path.empty() ? nullptr : findKey(tree, path);
    if (!found)
        return false;
    const auto value = found->values.find(name);
    if (value == found->values.end())
        return false;
    out = value->second;
    return true;
}

std::vector<std::string> RegistryStore::subKeys(Root root, const std::string& key)
{
    const std::string path = normalKey(key);
    const Tree tree = readTree(root, path);
    const Key* parent = findKey(tree, path);
    std::vector<std::string> out;
    if (parent) {
        for (const auto& child : parent->children)
            out.push_back(child.first);
    }
    return out;
}

std::vector<std::string> RegistryStore::valueNames(Root root, const std::string& key)
{
    const std::string path = normalKey(key);
    const Tree tree = readTree(root, path);
    const Key* found = path.empty() ? nullptr : findKey(tree, path);
    std::vector<std::string> out;
    if (found) {
        for (const auto& v : found->values)
            out.push_back(v.first);
    }
    return out;
}

bool RegistryStore::setString(Root root, const std::string& key, const std::string& name, const std::string& text)
{
    Value value;
    value.text = text;
    return setValue(root, key, name, value);
}

bool RegistryStore::setDword(Root root, const std::string& key, const std::string& name, std::uint32_t number)
{
    Value value;
    value.type = Type::Dword;
    value.number = number;
    return setValue(root, key, name, value);
}

bool RegistryStore::createKey(Root root, const std::string& rawKey)
{
    const std::string key = normalKey(rawKey);
    if (key.empty() || depthOf(key) > maxKeyDepth)
        return false;
    return changeTree(root, key, [&](Tree& tree) {
        keyFor(tree, key);
        return true;
    });
}

bool RegistryStore::deleteValue(Root root, const std::string& rawKey, const std::string& name)
{
    const std::string key = normalKey(rawKey);
    return changeTree(root, key, [&](Tree& tree) {
        Key* found = key.empty() ? nullptr : findKey(tree, key);
        return found && found->values.erase(name) > 0;
    });
}

bool RegistryStore::deleteKey(Root root, const std::string& rawKey)
{
    const std::string key = normalKey(rawKey);
    if (key.empty())
        return false;
    const size_t slash = key.rfind('\\');
    const std::string parentPath = slash == std::string::npos ? std::string() : key.substr(0, slash);
    return changeTree(root, key, [&](Tree& tree) {
        Key* parent = findKey(tree, parentPath);
        return parent && parent->children.erase(key.substr(slash + 1)) > 0;
    }, true);
}

std::size_t RegistryStore::damagedLines(const std::string& text)
{
    Tree tree;
    return parseText(text, tree);
}

void RegistryStore::setWarningSink(WarningSink sink)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    warningSink = sink ? sink : toStderr;
}

bool RegistryStore::isWritable(Root root, const std::string& key)
{
    return !refused(root, fold(normalKey(key)), false);
}

void RegistryStore::refuseWritesTo(Root root, const std::string& key)
{
    if (key.empty())
        unsetenv(refusalVariable(root).c_str());
    else
        setenv(refusalVariable(root).c_str(), fold(normalKey(key)).c_str(), 1);
}

bool RegistryStore::canChange(Root root)
{
    const int lock = takeLock(root);
    if (lock < 0)
        return false;
    close(lock);
    return true;
}
