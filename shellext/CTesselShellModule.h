#pragma once
// The library's module: its lock count, its object map with the cached class
// objects, and its registration. Built when the library is loaded and gone
// when it is unloaded (ModuleHooks.cpp).
#include "shellext/RegistryScript.h"
#include "shellext/com/IClassFactory.h"

#include <atomic>
#include <string>

class ComClassFactory;

class CTesselShellModule {
public:
    // One class the library serves, in the order of registration.
    struct ObjectMapEntry {
        const CLSID* clsid;
        HRESULT (*updateRegistry)(bool registering);
        HRESULT (*createInstance)(IUnknown* outer, REFIID iid, void** object);
        ComClassFactory* factory; // made on first demand
    };

    static CTesselShellModule& instance();
    // The load and unload hooks.
    static void attach();
    static void detach();

    LONG Lock();
    LONG Unlock();
    LONG GetLockCount() const;

    HRESULT DllCanUnloadNow();
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT DllRegisterServer();
    HRESULT DllUnregisterServer();

    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    // Runs the script with this id with the module's replacements.
    HRESULT UpdateRegistryFromResource(int scriptId, bool registering);
    void AddCommonRGSReplacements(RegistryScript::Replacements& replacements) const;

private:
    CTesselShellModule();
    ~CTesselShellModule();
    CTesselShellModule(const CTesselShellModule&) = delete;
    CTesselShellModule& operator=(const CTesselShellModule&) = delete;

    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT writeApprovals();
    void removeApprovals();

    std::atomic<LONG> lockCount{0};
    ObjectMapEntry* objectMap;
    std::size_t objectCount;
};
