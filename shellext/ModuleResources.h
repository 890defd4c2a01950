#pragma once
// What the library carries besides code: its registration scripts by id,
// the project name string and its version block.
#include "shellext/RegistryScript.h"

namespace ModuleResources {

constexpr int ModuleScript = 101;
constexpr int ShellIcon1Script = 102;
constexpr int ShellIcon2Script = 103;
constexpr int ShellIcon3Script = 104;
constexpr int ContextMenuScript = 105;
constexpr int MenuBitmap = 201;
constexpr int ProjectNameString = 100;

// String 100.
constexpr const char* ProjectName = "NimbrelShell";

// Version block 1.
struct VersionInfo {
    unsigned short fileVersion[4];
    unsigned short productVersion[4];
    const char* fileDescription;
    const char* originalFileName;
    unsigned short language;
    unsigned short codePage;
};
constexpr VersionInfo Version = {
    {1, 0, 0, 27}, {1, 0, 0, 27}, "Nimbrel Shell Extension", "NimbrelShell.dll", 0x0412, 949,
};

// The script with this id; null for an id the library does not carry.
const RegistryScript* registryScript(int id);

} // namespace ModuleResources
