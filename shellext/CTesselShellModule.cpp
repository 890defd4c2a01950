/*
 * Serves the library's COM classes from one process-wide module object that attach builds and
 * detach deletes; every caller reaches it through instance(). A class request walks the object
 * map, matches the class id and lazily builds one shared factory per entry under a mutex, and the
 * destructor hands each built factory its destroy call. Registration runs the module script, then
 * each entry's script in map order, then writes approval values and reloads overlays.
 * Unregistration runs the entry scripts in that same order, then the module script, then removes
 * approvals. The lock count decides whether the library may unload.
 */
#include "shellext/CTesselShellModule.h"

#include "shellext/CTesselContextMenu.h"
#include "shellext/CTesselShellIcon1.h"
#include "shellext/CTesselShellIcon2.h"
#include "shellext/CTesselShellIcon3.h"
#include "shellext/ComClassFactory.h"
#include "shellext/ComGuard.h"
#include "shellext/ComObject.h"
#include "shellext/ModuleResources.h"
#include "shellext/ShellClassIds.h"
#include "shellext/shellcalls/ModuleCalls.h"

#include <mutex>
#include <new>

namespace {

// Under the local machine root it holds one string value per approved class, named by the class id
// text and set to the project name.
constexpr const char* ApprovalKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// The class objects' order is the order of registration and unregistration.
CTesselShellModule::ObjectMapEntry objectMapEntries[] = {
    {&CLSID_TesselContextMenu, &CTesselContextMenu::UpdateRegistry, &ComObject<CTesselContextMenu>::create, nullptr},
    {&CLSID_TesselShellIcon1, &CTesselShellIcon1::UpdateRegistry, &ComObject<CTesselShellIcon1>::create, nullptr},
    {&CLSID_TesselShellIcon2, &CTesselShellIcon2::UpdateRegistry, &ComObject<CTesselShellIcon2>::create, nullptr},
    {&CLSID_TesselShellIcon3, &CTesselShellIcon3::UpdateRegistry, &ComObject<CTesselShellIcon3>::create, nullptr},
};

// Approval values go in this order: the overlays, then the menu.
const CLSID* const approvedClasses[] = {&CLSID_TesselShellIcon1, &CLSID_TesselShellIcon2, &CLSID_TesselShellIcon3,
                                        &CLSID_TesselContextMenu};

// Null until attach runs and again after detach; instance() dereferences it without a check.
CTesselShellModule* module = nullptr;
// Guards only the lazy factory creation in getClassObject, so two first requests for one class
// cannot both build a factory.
std::mutex factoryMutex;

// Keeps the thread locale at the system default for the scripts, as
// registration expects, and puts the caller's back.
class SystemLocale {
public:
    // The caller's locale is saved before the switch, so the destructor restores it on every
    // return path, including a failed script.
    SystemLocale()
        : saved(ShellCalls::threadLocale())
    {
        ShellCalls::setThreadLocale(ShellCalls::SystemDefaultLocale);
    }
    ~SystemLocale() { ShellCalls::setThreadLocale(saved); }

private:
    const std::uint32_t saved;
};

} // namespace

// The map is the static table itself, so built factories stay cached in it; the count is the table
// length, four entries.
CTesselShellModule::CTesselShellModule()
    : objectMap(objectMapEntries)
    , objectCount(sizeof objectMapEntries / sizeof objectMapEntries[0])
{
}

// Only factories that were built get destroy; each entry is nulled because the static table
// outlives this module object.
CTesselShellModule::~CTesselShellModule()
{
    for (std::size_t i = 0; i < objectCount; ++i) {
        if (objectMap[i].factory)
            objectMap[i].factory->destroy();
        objectMap[i].factory = nullptr;
    }
}

CTesselShellModule& CTesselShellModule::instance()
{
    return *module;
}

void CTesselShellModule::attach()
{
    module = new CTesselShellModule;
}

void CTesselShellModule::detach()
{
    delete module;
    module = nullptr;
}

// Atomic, so objects and factories on different threads can lock at once; the new count is
// returned.
LONG CTesselShellModule::Lock()
{
    return ++lockCount;
}

LONG CTesselShellModule::Unlock()
{
    return --lockCount;
}

LONG CTesselShellModule::GetLockCount() const
{
    return lockCount.load();
}

// S_OK only at zero, for example after two Lock and two Unlock calls; any live object, held
// factory or LockServer(TRUE) keeps it at S_FALSE.
HRESULT CTesselShellModule::DllCanUnloadNow()
{
    return lockCount.load() == 0 ? S_OK : S_FALSE;
}

HRESULT CTesselShellModule::DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    // The guard turns a failed factory allocation into E_OUTOFMEMORY, so it never reaches the host
    // as an exception.
    return comGuarded([&] { return getClassObject(clsid, iid, object); });
}

HRESULT CTesselShellModule::getClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    // The out pointer is cleared first, so a caller sees null on every failure after this check.
    if (!object)
        return E_POINTER;
    *object = nullptr;
    for (std::size_t i = 0; i < objectCount; ++i) {
        ObjectMapEntry& entry = objectMap[i];
        if (*entry.clsid != clsid)
            continue;
        // The lock is taken only after a match; an unknown class id never touches the mutex and
        // ends in CLASS_E_CLASSNOTAVAILABLE.
        std::lock_guard<std::mutex> lock(factoryMutex);
        if (!entry.factory)
            entry.factory = new ComClassFactory(entry.createInstance);
        // A successful query adds the caller's reference, taking the factory count to 2 and
        // locking the module; an unsupported iid leaves the factory cached with only the module's
        // reference.
        return entry.factory->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Every script gets %APPID% replaced by the app id text from ShellClassIds.h.
void CTesselShellModule::AddCommonRGSReplacements(RegistryScript::Replacements& replacements) const
{
    replacements.emplace_back("APPID", ShellAppIdText);
}

HRESULT CTesselShellModule::UpdateRegistryFromResource(int scriptId, bool registering)
{
    const RegistryScript* script = ModuleResources::registryScript(scriptId);
    if (!script)
        return E_UNEXPECTED;
    // The address of attach lies in this library's code, so the path found is the library's own
    // file, which fills %MODULE% in the server entries.
    const std::string path = ShellCalls::modulePath(reinterpret_cast<const void*>(&CTesselShellModule::attach));
    if (path.empty())
        return E_UNEXPECTED;
    RegistryScript::Replacements replacements{{"MODULE", path}};
    AddCommonRGSReplacements(replacements);
    return script->apply(registering, replacements);
}

// The loop stops at the first failure, leaving keys from earlier scripts written.
HRESULT CTesselShellModule::RegisterServer()
{
    SystemLocale locale;
    HRESULT hr = UpdateRegistryFromResource(ModuleResources::ModuleScript, true);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < objectCount; ++i)
        hr = objectMap[i].updateRegistry(true);
    return hr;
}

HRESULT CTesselShellModule::UnregisterServer()
{
    SystemLocale locale;
    HRESULT hr = S_OK;
    // Classes go in the same order as registration, not reversed; the module script runs last and
    // is skipped once any class fails.
    for (std::size_t i = 0; SUCCEEDED(hr) && i < objectCount; ++i)
        hr = objectMap[i].updateRegistry(false);
    if (SUCCEEDED(hr))
        hr = UpdateRegistryFromResource(ModuleResources::ModuleScript, false);
    return hr;
}

HRESULT CTesselShellModule::DllRegisterServer()
{
    return comGuarded([&] {
        const HRESULT hr = RegisterServer();
        // Overlays are reloaded even when registration fails, but approvals are then not written.
        if (FAILED(hr)) {
            ShellCalls::reloadIconOverlays();
            return hr;
        }
        // An approval failure returns without reloading overlays, although every script already
        // succeeded.
        const HRESULT approval = writeApprovals();
        if (FAILED(approval))
            return approval;
        ShellCalls::reloadIconOverlays();
        return hr;
    });
}

// The approval key is on every system the file manager runs on; our store
// starts empty, so opening it for writing makes it when missing.
HRESULT CTesselShellModule::writeApprovals()
{
    using Root = RegistryStore::Root;
    // The key must be writable and then be created or opened; either refusal gives E_ACCESSDENIED
    // before any value is written.
    if (!RegistryStore::isWritable(Root::LocalMachine, ApprovalKey)
        || !RegistryStore::createKey(Root::LocalMachine, ApprovalKey))
        return E_ACCESSDENIED;
    // Values go in approvedClasses order; a refusal midway leaves the earlier values written and
    // returns E_ACCESSDENIED.
    for (const CLSID* clsid : approvedClasses) {
        if (!RegistryStore::setString(Root::LocalMachine, ApprovalKey, clsid->toString(),
                                      ModuleResources::ProjectName))
            return E_ACCESSDENIED;
    }
    return S_OK;
}

void CTesselShellModule::removeApprovals()
{
    using Root = RegistryStore::Root;
    // A missing or read-only key makes removal a silent no-op, since this method reports no
    // result.
    if (!RegistryStore::keyExists(Root::LocalMachine, ApprovalKey)
        || !RegistryStore::isWritable(Root::LocalMachine, ApprovalKey))
        return;
    // A value that is missing or cannot go is left.
    for (const CLSID* clsid : approvedClasses)
        RegistryStore::deleteValue(Root::LocalMachine, ApprovalKey, clsid->toString());
}

HRESULT CTesselShellModule::DllUnregisterServer()
{
    return comGuarded([&] {
        const HRESULT hr = UnregisterServer();
        // Approvals are removed only after every script succeeded, and their removal cannot change
        // the result.
        if (FAILED(hr))
            return hr;
        removeApprovals();
        return hr;
    });
}
