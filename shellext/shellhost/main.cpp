// A file manager's side of the extension, in a program: loads the library as
// one would (its four exports only) and, for one item (a path as the file
// manager has it, "/" between names):
//
//   nimbrel-shellhost [--module <library>] overlay <path>
//       "overlay <n> <name>": the first identifier (1 synced, 2 in progress,
//       3 failed) that claims the item, or "overlay 0 none"; then, for a
//       claiming one, "icon <file> <index>"
//   nimbrel-shellhost [--module <library>] menu <path>
//       "count <ids used>", then "item <offset> <text>" for each command of
//       the submenu
//   nimbrel-shellhost [--module <library>] run <path> <offset>
//       runs the command at that offset of the item's submenu: "result 0x..."
//   nimbrel-shellhost [--module <library>] bench <file of paths> [rounds]
//       asks the three identifiers in turn about each path of the file (a
//       line each), as a file manager draws a folder: "<items> <claimed>
//       <nanoseconds>" for the best round
//
// The library defaults to libNimbrelShell.so beside this program. Exit code
// 0, or 2 for a usage error and 3 when the library or a class is not had.
#include "platform/posix/ShellIpc.h"
#include "shellext/ShellClassIds.h"
#include "shellext/com/ComExports.h"
#include "shellext/com/IClassFactory.h"
#include "shellext/com/IContextMenu.h"
#include "shellext/com/IDataObject.h"
#include "shellext/com/IShellExtInit.h"
#include "shellext/com/IShellIconOverlayIdentifier.h"
#include "shellext/shellhost/HostSelection.h"
#include "shellext/shellcalls/DropList.h"
#include "shellext/shellcalls/FileAttributes.h"
#include "shellext/shellcalls/ModuleCalls.h"
#include "shellext/shellcalls/PathCommonPrefix.h"
#include "shellext/shellcalls/PopupMenu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ShellIpc::fromUtf8;
using ShellIpc::toUtf8;

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Module {
public:
    explicit Module(const std::string& path)
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            return;
        }
        getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    }
    ~Module()
    {
        if (handle && canUnloadNow && canUnloadNow() == S_OK)
            dlclose(handle);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // A new object of the class, asked for iid; null when not had.
    template <typename Interface>
    Interface* create(const CLSID& clsid, const IID& iid)
    {
        if (!getClassObject)
            return nullptr;
        IClassFactory* factory = nullptr;
        if (getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK || !factory)
            return nullptr;
        void* object = nullptr;
        const HRESULT created = factory->CreateInstance(nullptr, iid, &object);
        factory->Release();
        return created == S_OK ? static_cast<Interface*>(object) : nullptr;
    }

private:
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
};

struct Overlays {
    IShellIconOverlayIdentifier* identifiers[3] = {};

    explicit Overlays(Module& module)
    {
        const CLSID* classes[3] = {&CLSID_TesselShellIcon1, &CLSID_TesselShellIcon2, &CLSID_TesselShellIcon3};
        for (int i = 0; i < 3; ++i)
            identifiers[i] = module.create<IShellIconOverlayIdentifier>(*classes[i], IID_IShellIconOverlayIdentifier);
    }
    ~Overlays()
    {
        for (IShellIconOverlayIdentifier* identifier : identifiers) {
            if (identifier)
                identifier->Release();
        }
    }
    bool complete() const { return identifiers[0] && identifiers[1] && identifiers[2]; }

    // The first identifier (1 to 3) that claims the item, else 0; every one
    // is asked, as a file manager asks them all.
    // attributes as the file manager's listing gave them.
    int claimant(const std::u16string& path, DWORD attributes)
    {
        int first = 0;
        for (int i = 0; i < 3; ++i) {
            if (identifiers[i]->IsMemberOf(path.c_str(), attributes) == S_OK && first == 0)
                first = i + 1;
        }
        return first;
    }
};

int overlay(Module& module, const std::u16string& path)
{
    Overlays overlays(module);
    if (!overlays.complete())
        return 3;
    static const char* const names[] = {"none", "synced", "syncing", "failed"};
    const int claimant = overlays.claimant(path, ShellCalls::fileAttributes(path));
    say("overlay " + std::to_string(claimant) + " " + names[claimant]);
    if (claimant) {
        WCHAR file[ShellCalls::MaxPathUnits] = {};
        int index = 0;
        DWORD flags = 0;
        if (overlays.identifiers[claimant - 1]->GetOverlayInfo(file, int(ShellCalls::MaxPathUnits), &index, &flags)
            == S_OK)
            say("icon " + toUtf8(file) + " " + std::to_string(index));
    }
    return 0;
}

// Builds the item's menu; offset >= 0 runs that command afterwards.
int menu(Module& module, const std::u16string& path, int offset)
{
    IShellExtInit* init = module.create<IShellExtInit>(CLSID_TesselContextMenu, IID_IShellExtInit);
    if (!init)
        return 3;
    IContextMenu* contextMenu = nullptr;
    if (init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&contextMenu)) != S_OK) {
        init->Release();
        return 3;
    }
    HostSelection selection({path});
    const HRESULT initialized = init->Initialize(nullptr, &selection, nullptr);
    init->Release();
    if (initialized != S_OK) {
        say("initialize " + std::to_string(initialized));
        contextMenu->Release();
        return 0;
    }
    constexpr UINT firstId = 100;
    ShellCalls::PopupMenu* host = ShellCalls::PopupMenu::create();
    const HRESULT queried = contextMenu->QueryContextMenu(host, 0, firstId, firstId + 99, CMF_NORMAL);
    say("count " + std::to_string(queried & 0xFFFF));
    for (std::size_t i = 0; i < host->itemCount(); ++i) {
        const ShellCalls::PopupMenu* sub = host->item(i).subMenu.get();
        for (std::size_t k = 0; sub && k < sub->itemCount(); ++k)
            say("item " + std::to_string(sub->item(k).id - firstId) + " " + toUtf8(sub->item(k).text));
    }
    if (offset >= 0) {
        CMINVOKECOMMANDINFO info;
        info.lpVerb = MAKEINTRESOURCEA(UINT(offset));
        info.nShow = SW_SHOWNORMAL;
        char result[16];
        std::snprintf(result, sizeof result, "0x%08x", unsigned(contextMenu->InvokeCommand(&info)));
        say(std::string("result ") + result);
    }
    ShellCalls::PopupMenu::destroy(host);
    contextMenu->Release();
    return 0;
}

int bench(Module& module, const char* listFile, int rounds)
{
    std::vector<std::u16string> paths;
    std::ifstream list(listFile);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty())
            paths.push_back(fromUtf8(line));
    }
    Overlays overlays(module);
    if (!overlays.complete() || paths.empty())
        return 3;
    // The folder's listing, before any overlay is asked for.
    std::vector<DWORD> attributes;
    for (const std::u16string& path : paths)
        attributes.push_back(ShellCalls::fileAttributes(path));
    long long best = -1;
    int claimed = 0;
    for (int round = 0; round < rounds; ++round) {
        claimed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < paths.size(); ++i)
            claimed += overlays.claimant(paths[i], attributes[i]) != 0;
        const long long spent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        best = best < 0 ? spent : std::min(best, spent);
    }
    say(std::to_string(paths.size()) + " " + std::to_string(claimed) + " " + std::to_string(best));
    return 0;
}

const char usageText[] =
    "usage: nimbrel-shellhost [--module <library>] <command> <path> [arguments]\n"
    "Loads the shell extension as a file manager does and asks it about one item\n"
    "(a path as the file manager has it, \"/\" between names).\n"
    "\n"
    "  overlay <path>               \"overlay <n> <name>\": the overlay drawn on the\n"
    "                               item (1 synced, 2 syncing, 3 failed; 0 none),\n"
    "                               then \"icon <file> <index>\" for one drawn\n"
    "  menu <path>                  \"count <ids used>\", then \"item <offset> <text>\"\n"
    "                               for each command of the item's submenu\n"
    "  run <path> <offset>          runs that command of the submenu: \"result 0x...\"\n"
    "  bench <file of paths> [n]    asks the three overlays about each path of the\n"
    "                               file (a line each), n rounds: \"<items> <claimed>\n"
    "                               <nanoseconds>\" for the best round\n"
    "  --help                       this text\n"
    "\n"
    "The library defaults to libNimbrelShell.so beside this program. Exit code 0;\n"
    "2 for a wrong call; 3 when the library or a class is not had.\n";

// A wrong call says how to call, where a script's error output shows it.
int usage(bool asked)
{
    std::fputs(usageText, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

std::string besideThisProgram(const char* name)
{
    const std::string self = ShellCalls::modulePath(reinterpret_cast<const void*>(&besideThisProgram));
    const std::size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string(name) : self.substr(0, slash + 1) + name;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h"))
        return usage(true);
    std::string library = besideThisProgram("libNimbrelShell.so");
    if (args.size() >= 2 && args[0] == "--module") {
        library = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const std::string mode = args.empty() ? std::string() : args[0];
    const bool wellCalled = mode == "overlay" || mode == "menu" ? args.size() == 2
                            : mode == "run"                     ? args.size() == 3
                            : mode == "bench"                   ? args.size() == 2 || args.size() == 3
                                                                : false;
    // Told before the library loads: a wrong call needs none.
    if (!wellCalled)
        return usage(false);
    Module module(library);
    const std::u16string path = fromUtf8(args[1]);
    if (mode == "overlay")
        return overlay(module, path);
    if (mode == "menu")
        return menu(module, path, -1);
    if (mode == "run")
        return menu(module, path, std::atoi(args[2].c_str()));
    return bench(module, args[1].c_str(), args.size() == 3 ? std::max(1, std::atoi(args[2].c_str())) : 1);
}
