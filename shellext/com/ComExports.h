#pragma once
// The four functions a COM in-process server exports, as a host looks them
// up by name.
#include "shellext/com/IUnknown.h"

extern "C" {
using DllCanUnloadNowFn = HRESULT (*)();
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
}
