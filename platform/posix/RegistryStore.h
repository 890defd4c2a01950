#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The settings the installation, the shell extension and the updater share:
// three roots of keys, each key with an unnamed default value and named
// values (text as UTF-8, or 32-bit numbers). Key paths use "\" between their
// parts; key and value names match without regard to letter case (ASCII).
//
// One file per root: the current user's in "$XDG_CONFIG_HOME/Velko/registry",
// the machine's and the classes' in "Velko/registry" under the first folder
// of $XDG_CONFIG_DIRS. Every change takes the root's lock, reads the file,
// and replaces it through a temporary file and a rename, so two processes
// changing one root at once both keep their values and a reader never sees
// half a file. A damaged file reads as the lines it still holds, with a
// warning: lines over 64 KiB, keys of more than 512 parts and whatever lies
// past the first 16 MiB count as damage.
class RegistryStore {
public:
    enum class Root { CurrentUser, LocalMachine, ClassesRoot };
    enum class Type { String, Dword };
    struct Value {
        Type type = Type::String;
        std::string text;
        std::uint32_t number = 0;
    };

    static std::string filePath(Root root);

    static bool keyExists(Root root, const std::string& key);
    // An empty name is the key's default value.
    static bool readValue(Root root, const std::string& key, const std::string& name, Value& out);
    static std::vector<std::string> subKeys(Root root, const std::string& key);
    // The names of the key's values as written ("" for the default value).
    static std::vector<std::string> valueNames(Root root, const std::string& key);

    // Setting a value creates its key and the key's parents; a key deeper
    // than a file may hold is refused.
    static bool setString(Root root, const std::string& key, const std::string& name, const std::string& text);
    static bool setDword(Root root, const std::string& key, const std::string& name, std::uint32_t number);
    static bool createKey(Root root, const std::string& key);
    // False when there was nothing to delete.
    static bool deleteValue(Root root, const std::string& key, const std::string& name);
    // The key with everything below it.
    static bool deleteKey(Root root, const std::string& key);

    // The number of damaged lines in text read as a root's file; for the
    // benchmark and the fuzz target.
    static std::size_t damagedLines(const std::string& text);

    // Where warnings go (stderr until set); the Qt side hands them to its log.
    using WarningSink = void (*)(const std::string& text);
    static void setWarningSink(WarningSink sink);

    // Whether the root's lock can be had within LockWaitMs (milliseconds):
    // a change waits no longer, and fails when it is not had.
    static bool canChange(Root root);
    static constexpr int LockWaitMs = 5000;

    // False while the test hook below refuses changes of the key.
    static bool isWritable(Root root, const std::string& key);

    // Test hook: every change of this key or anything below it fails, reads
    // still work. An empty key lifts the refusal. It holds for the whole
    // process (an extension's own copy of the store included) and the
    // processes it starts; set it while no other thread uses the store.
    static void refuseWritesTo(Root root, const std::string& key);
};
