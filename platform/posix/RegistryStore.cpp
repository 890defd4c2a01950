#include "platform/posix/RegistryStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Root = RegistryStore::Root;
using Value = RegistryStore::Value;

struct NamedValue {
    std::string name;
    Value value;
};

struct Key {
    std::string path; // as first written
    std::vector<NamedValue> values;
};

// By folded path, so the file is written in a stable order.
using Tree = std::map<std::string, Key>;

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

bool unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
    }
    return true;
}

Key& keyFor(Tree& tree, const std::string& path)
{
    // Parents exist with their children.
    for (size_t slash = path.find('\\'); slash != std::string::npos; slash = path.find('\\', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        tree.emplace(fold(parent), Key{parent, {}});
    }
    return tree.emplace(fold(path), Key{path, {}}).first->second;
}

bool parseLine(const std::string& line, Tree& tree)
{
    std::string fields[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t tab = i < 3 ? line.find('\t', start) : line.size();
        if (tab == std::string::npos)
            return false;
        if (!unescape(line.substr(start, tab - start), fields[i]))
            return false;
        start = tab + 1;
    }
    const std::string path = normalKey(fields[0]);
    if (path.empty() || fields[2].size() != 1)
        return false;
    Value value;
    switch (fields[2][0]) {
    case 'K':
        keyFor(tree, path);
        return true;
    case 'S':
        value.text = fields[3];
        break;
    case 'D': {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(fields[3].c_str(), &end, 10);
        if (fields[3].empty() || *end || errno || n > 0xFFFFFFFFull)
            return false;
        value.type = RegistryStore::Type::Dword;
        value.number = std::uint32_t(n);
        break;
    }
    default:
        return false;
    }
    Key& key = keyFor(tree, path);
    const std::string folded = fold(fields[1]);
    for (NamedValue& v : key.values) {
        if (fold(v.name) == folded) {
            v.value = value;
            return true;
        }
    }
    key.values.push_back({fields[1], value});
    return true;
}

Tree readTree(Root root)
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
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    int damaged = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its end was cut short.
        if (end == std::string::npos || !parseLine(text.substr(start, end - start), tree))
            ++damaged;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (damaged)
        warn("registry: " + std::to_string(damaged) + " damaged lines skipped in " + path);
    return tree;
}

std::string serialize(const Tree& tree)
{
    std::string out;
    for (const auto& entry : tree) {
        const Key& key = entry.second;
        const std::string path = escape(key.path);
        if (key.values.empty())
            out += path + "\t\tK\t\n";
        for (const NamedValue& v : key.values) {
            out += path + '\t' + escape(v.name) + '\t';
            if (v.value.type == RegistryStore::Type::Dword)
                out += "D\t" + std::to_string(v.value.number) + '\n';
            else
                out += "S\t" + escape(v.value.text) + '\n';
        }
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

// Runs change on the root's current contents under its lock and writes the
// result back when change says so.
bool changeTree(Root root, const std::string& key, const std::function<bool(Tree&)>& change, bool deleting = false)
{
    if (refused(root, fold(key), deleting))
        return false;
    const std::string folder = registryFolder(root);
    if (!makeFolders(folder, root == Root::CurrentUser ? 0700 : 0755)) {
        warn("registry: cannot make " + folder + ": " + std::strerror(errno));
        return false;
    }
    const std::string path = folder + '/' + fileName(root);
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode(root));
    if (lock < 0) {
        warn("registry: cannot lock " + path + ": " + std::strerror(errno));
        return false;
    }
    int locked;
    do {
        locked = flock(lock, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    bool ok = false;
    if (locked == 0) {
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
    }
    close(lock); // releases the lock
    return ok;
}

bool setValue(Root root, const std::string& rawKey, const std::string& name, const Value& value)
{
    const std::string key = normalKey(rawKey);
    if (key.empty())
        return false;
    return changeTree(root, key, [&](Tree& tree) {
        Key& k = keyFor(tree, key);
        const std::string folded = fold(name);
        for (NamedValue& v : k.values) {
            if (fold(v.name) == folded) {
                v.value = value;
                return true;
            }
        }
        k.values.push_back({name, value});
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
    const Tree tree = readTree(root);
    return tree.count(fold(normalKey(key))) > 0;
}

bool RegistryStore::readValue(Root root, const std::string& key, const std::string& name, Value& out)
{
    const Tree tree = readTree(root);
    const auto it = tree.find(fold(normalKey(key)));
    if (it == tree.end())
        return false;
    const std::string folded = fold(name);
    for (const NamedValue& v : it->second.values) {
        if (fold(v.name) == folded) {
            out = v.value;
            return true;
        }
    }
    return false;
}

std::vector<std::string> RegistryStore::subKeys(Root root, const std::string& key)
{
    const std::string parent = fold(normalKey(key));
    std::vector<std::string> out;
    for (const auto& entry : readTree(root)) {
        const std::string& folded = entry.first;
        const size_t from = parent.empty() ? 0 : parent.size() + 1;
        if (!parent.empty() && !(folded.size() > from && isAtOrBelow(folded, parent)))
            continue;
        if (folded.find('\\', from) == std::string::npos)
            out.push_back(entry.second.path.substr(from));
    }
    return out;
}

std::vector<std::string> RegistryStore::valueNames(Root root, const std::string& key)
{
    const Tree tree = readTree(root);
    const auto it = tree.find(fold(normalKey(key)));
    std::vector<std::string> out;
    if (it != tree.end()) {
        for (const NamedValue& v : it->second.values)
            out.push_back(v.name);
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
    if (key.empty())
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
        const auto it = tree.find(fold(key));
        if (it == tree.end())
            return false;
        std::vector<NamedValue>& values = it->second.values;
        const std::string folded = fold(name);
        for (auto v = values.begin(); v != values.end(); ++v) {
            if (fold(v->name) == folded) {
                values.erase(v);
                return true;
            }
        }
        return false;
    });
}

bool RegistryStore::deleteKey(Root root, const std::string& rawKey)
{
    const std::string key = normalKey(rawKey);
    if (key.empty())
        return false;
    const std::string top = fold(key);
    return changeTree(root, key, [&](Tree& tree) {
        bool any = false;
        // Not a range: "a b" sorts between "a" and "a\b".
        for (auto it = tree.lower_bound(top); it != tree.end();) {
            if (!isAtOrBelow(it->first, top)) {
                ++it;
                continue;
            }
            it = tree.erase(it);
            any = true;
        }
        return any;
    }, true);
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
