// The library's four exports. Nothing thrown inside may leave through them.
#include "shellext/CTesselShellModule.h"
#include "shellext/com/ComExports.h"

// C linkage and default visibility keep these names unmangled and exported, so a host can find
// them by name.
#define NIMBREL_EXPORT extern "C" __attribute__((visibility("default")))

// Each export forwards to the module instance, which exists only between the load and unload
// hooks.
NIMBREL_EXPORT HRESULT DllCanUnloadNow()
{
    return CTesselShellModule::instance().DllCanUnloadNow();
}

NIMBREL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    return CTesselShellModule::instance().DllGetClassObject(clsid, iid, object);
}

NIMBREL_EXPORT HRESULT DllRegisterServer()
{
    return CTesselShellModule::instance().DllRegisterServer();
}

NIMBREL_EXPORT HRESULT DllUnregisterServer()
{
    return CTesselShellModule::instance().DllUnregisterServer();
}
