/*
 * Builds the library's five registration scripts once, as function-local statics on first lookup,
 * and returns them by id. The three overlay scripts share one builder. It writes the class key, an
 * in-process server entry with the module path and apartment threading, and a named child under
 * the overlay identifiers key whose default value is the class id.
 */
#include "shellext/ModuleResources.h"

namespace {

using Root = RegistryStore::Root;
using Mark = RegistryScript::Mark;

// Marked Kept in each script, so unregistration leaves this shared parent and removes only the
// named child.
constexpr const char* OverlayParent = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

// Scripts 102 to 104 differ in the class, its text and the overlay's name.
RegistryScript overlayScript(const char* clsid, const char* classText, const char* overlayKey)
{
    const std::string classKey = std::string("CLSID\\") + clsid;
    // Each Kept parent comes before the child written under it, and unregistration walks this list
    // backwards, so children go first.
    return RegistryScript({
        {Root::ClassesRoot, "CLSID", Mark::Kept, {}},
        {Root::ClassesRoot, classKey, Mark::Forced, {{"", classText}}},
        {Root::ClassesRoot, classKey + "\\InprocServer32", Mark::Plain,
         {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}},
        {Root::LocalMachine, OverlayParent, Mark::Kept, {}},
        {Root::LocalMachine, std::string(OverlayParent) + "\\" + overlayKey, Mark::Forced, {{"", clsid}}},
    });
}

} // namespace

const RegistryScript* ModuleResources::registryScript(int id)
{
    static const RegistryScript module({
        {Root::ClassesRoot, "AppID", Mark::Kept, {}},
        {Root::ClassesRoot, "AppID\\%APPID%", Mark::Plain, {{"", "NimbrelShell"}}},
        {Root::ClassesRoot, "AppID\\NimbrelShell.DLL", Mark::Plain, {{"AppID", "%APPID%"}}},
    });
    // The class id texts here must match the constants in ShellClassIds.h: registration writes
    // these strings, while class requests are matched against those constants.
    static const RegistryScript icon1 =
        overlayScript("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50}", "NimbrelShell", "0NimbrelShellIcon");
    static const RegistryScript icon2 =
        overlayScript("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E51}", "NimbrelShell Class", "1NimbrelShellIcon");
    static const RegistryScript icon3 =
        overlayScript("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E52}", "NimbrelShell Class", "2NimbrelShellIcon");
    static const RegistryScript contextMenu({
        {Root::ClassesRoot, "CLSID", Mark::Kept, {}},
        {Root::ClassesRoot, "CLSID\\{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E54}", Mark::Forced,
         {{"", "NimbrelShellContextMenu Class"}}},
        {Root::ClassesRoot, "CLSID\\{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E54}\\InprocServer32", Mark::Plain,
         {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}},
        {Root::ClassesRoot, "*\\ShellEx\\ContextMenuHandlers", Mark::Kept, {}},
        {Root::ClassesRoot, "*\\ShellEx\\ContextMenuHandlers\\NimbrelShell", Mark::Forced,
         {{"", "{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E54}"}}},
        {Root::ClassesRoot, "Directory\\ShellEx\\ContextMenuHandlers", Mark::Kept, {}},
        {Root::ClassesRoot, "Directory\\ShellEx\\ContextMenuHandlers\\NimbrelShell", Mark::Forced,
         {{"", "{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E54}"}}},
    });
    // Any id outside 101 to 105, the bitmap id 201 for one, gets null, which
    // UpdateRegistryFromResource turns into E_UNEXPECTED.
    switch (id) {
    case ModuleScript:
        return &module;
    case ShellIcon1Script:
        return &icon1;
    case ShellIcon2Script:
        return &icon2;
    case ShellIcon3Script:
        return &icon3;
    case ContextMenuScript:
        return &contextMenu;
    }
    return nullptr;
}
