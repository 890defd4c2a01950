/*
 * Applies a script's key table to the registry store. Registering walks the keys forward, deleting
 * Forced keys first and then writing values; unregistering walks backwards and removes only what
 * each mark allows. Path and value texts have their %NAME% tokens expanded first. A refused change
 * stops the walk and gives E_ACCESSDENIED when the key is not writable, else E_FAIL.
 */
#include "shellext/RegistryScript.h"

#include <algorithm>

namespace {

// Replacements apply in list order over the whole text, and each search resumes after the inserted
// value, so a value holding its own token is not expanded again; "%MODULE%\x" becomes the path
// followed by "\x".
std::string expand(const std::string& text, const RegistryScript::Replacements& replacements)
{
    std::string out = text;
    for (const auto& r : replacements) {
        const std::string token = "%" + r.first + "%";
        for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + r.second.size()))
            out.replace(at, token.size(), r.second);
    }
    return out;
}

HRESULT failureOf(RegistryStore::Root root, const std::string& path)
{
    return RegistryStore::isWritable(root, path) ? E_FAIL : E_ACCESSDENIED;
}

} // namespace

RegistryScript::RegistryScript(std::vector<Key> keys)
    : table(std::move(keys))
{
}

HRESULT RegistryScript::apply(bool registering, const Replacements& replacements) const
{
    if (registering) {
        for (const Key& key : table) {
            const HRESULT hr = registerKey(key, replacements);
            if (FAILED(hr))
                return hr;
        }
    } else {
        for (auto it = table.rbegin(); it != table.rend(); ++it) {
            const HRESULT hr = unregisterKey(*it, replacements);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

HRESULT RegistryScript::registerKey(const Key& key, const Replacements& replacements) const
{
    const std::string path = expand(key.path, replacements);
    const bool exists = RegistryStore::keyExists(key.root, path);
    if (key.mark == Mark::Forced && exists && !RegistryStore::deleteKey(key.root, path))
        return failureOf(key.root, path);
    // A kept key that is there is only opened.
    const bool create = !(key.mark == Mark::Kept && exists);
    // Keys with values depend on setString alone; createKey runs only for a key without values.
    if (create && key.values.empty() && !RegistryStore::createKey(key.root, path))
        return failureOf(key.root, path);
    for (const Value& value : key.values) {
        if (!RegistryStore::setString(key.root, path, value.name, expand(value.text, replacements)))
            return failureOf(key.root, path);
    }
    return S_OK;
}

HRESULT RegistryScript::unregisterKey(const Key& key, const Replacements& replacements) const
{
    // Kept keys and their values are never touched on removal.
    if (key.mark == Mark::Kept)
        return S_OK;
    const std::string path = expand(key.path, replacements);
    if (!RegistryStore::keyExists(key.root, path))
        return S_OK;
    // Plain keys lose only the values still present, then stay if any subkey remains; Forced keys
    // go straight to deleteKey with everything below.
    if (key.mark == Mark::Plain) {
        for (const Value& value : key.values) {
            RegistryStore::Value old;
            if (RegistryStore::readValue(key.root, path, value.name, old)
                && !RegistryStore::deleteValue(key.root, path, value.name))
                return failureOf(key.root, path);
        }
        // Someone else's key below keeps it.
        if (!RegistryStore::subKeys(key.root, path).empty())
            return S_OK;
    }
    if (!RegistryStore::deleteKey(key.root, path))
        return failureOf(key.root, path);
    return S_OK;
}
