#pragma once
// A registration script as a table: keys in order, parents before their
// children, each with its values and a mark that says what registration and
// unregistration do with it. "%NAME%" in a path or a text is replaced from
// the replacements the module hands over ("MODULE", "APPID").
#include "platform/posix/RegistryStore.h"
#include "shellext/com/ComTypes.h"

#include <string>
#include <utility>
#include <vector>

class RegistryScript {
public:
    enum class Mark {
        Plain, // created at registration, removed at unregistration unless
               // something not of ours is left below it
        Kept,  // created when missing, never removed
        Forced // deleted with everything below before it is written, and
               // removed with everything below
    };
    struct Value {
        const char* name; // "" is the key's default value
        const char* text;
    };
    struct Key {
        RegistryStore::Root root;
        std::string path;
        Mark mark;
        std::vector<Value> values;
    };
    using Replacements = std::vector<std::pair<std::string, std::string>>;

    explicit RegistryScript(std::vector<Key> keys);

    // Registration walks the keys in order, unregistration backwards; both
    // stop at the first failing change and give its code (E_ACCESSDENIED for
    // a key the store refuses). A missing key or value is no failure when
    // removing.
    HRESULT apply(bool registering, const Replacements& replacements) const;

    const std::vector<Key>& keys() const { return table; }

private:
    HRESULT registerKey(const Key& key, const Replacements& replacements) const;
    HRESULT unregisterKey(const Key& key, const Replacements& replacements) const;

    std::vector<Key> table;
};
