#pragma once
// The library's module: its lock count, its class objects and its
// registration.
#include "shellext/com/IClassFactory.h"

#include <atomic>

class CTesselShellModule {
public:
    static CTesselShellModule& instance();

    LONG Lock();
    LONG Unlock();
    LONG GetLockCount() const;

    HRESULT DllCanUnloadNow();
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT DllRegisterServer();
    HRESULT DllUnregisterServer();

private:
    std::atomic<LONG> lockCount{0};
};
