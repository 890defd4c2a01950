/*
 * Keeps a reference count that starts at 1 for the module and ties the module lock to outside
 * holders: the lock is taken when the count rises to 2 and dropped when it falls back to 1. For
 * example, two callers take it to 3, and the module stays locked once until both have released.
 */
#include "shellext/ComClassFactory.h"

#include "shellext/CTesselShellModule.h"

ComClassFactory::ComClassFactory(Creator create)
    : creator(create)
{
}

HRESULT ComClassFactory::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory)
        return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
}

ULONG ComClassFactory::AddRef()
{
    const ULONG now = ++count;
    // The first holder besides the module.
    if (now == 2)
        CTesselShellModule::instance().Lock();
    return now;
}

ULONG ComClassFactory::Release()
{
    const ULONG now = --count;
    // Release never frees the factory, because the count here never reaches 0.
    if (now == 1)
        CTesselShellModule::instance().Unlock();
    // The module's own reference goes only through destroy().
    return now;
}

HRESULT ComClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    return creator(outer, iid, object);
}

HRESULT ComClassFactory::LockServer(BOOL lock)
{
    if (lock)
        CTesselShellModule::instance().Lock();
    else
        CTesselShellModule::instance().Unlock();
    return S_OK;
}

void ComClassFactory::destroy()
{
    delete this;
}
