#include "shellext/CTesselShellModule.h"

CTesselShellModule& CTesselShellModule::instance()
{
    static CTesselShellModule module;
    return module;
}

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

HRESULT CTesselShellModule::DllCanUnloadNow()
{
    return lockCount.load() == 0 ? S_OK : S_FALSE;
}

HRESULT CTesselShellModule::DllGetClassObject(REFCLSID, REFIID, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CTesselShellModule::DllRegisterServer()
{
    return E_NOTIMPL;
}

HRESULT CTesselShellModule::DllUnregisterServer()
{
    return E_NOTIMPL;
}
