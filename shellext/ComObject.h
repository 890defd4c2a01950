#pragma once
// The reference counting and interface lookup every class of the library
// shares. T derives from its interfaces and answers interfaceFor(iid) with
// the matching one of them, or null; ComObject<T> adds the count, the
// module lock that keeps the library loaded while the object lives, and
// aggregation: created with an outer object, its interfaces hand AddRef,
// Release and QueryInterface to the outer one, and the outer one holds it
// through nonDelegating().
#include "shellext/CTesselShellModule.h"
#include "shellext/ComGuard.h"

#include <atomic>

template <class T>
class ComObject final : public T {
public:
    // The new object with one reference, as IUnknown (the non-delegating
    // one when aggregated) in out; E_OUTOFMEMORY when it cannot be built,
    // CLASS_E_NOAGGREGATION when an outer object asks for more than IUnknown.
    static HRESULT create(IUnknown* outer, REFIID iid, void** out)
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (outer && iid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        ComObject* object = nullptr;
        const HRESULT made = comGuarded([&] {
            object = new ComObject(outer);
            return S_OK;
        });
        if (FAILED(made))
            return made;
        IUnknown* inner = object->nonDelegating();
        inner->AddRef();
        const HRESULT hr = inner->QueryInterface(iid, out);
        inner->Release();
        return hr;
    }

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        return outer ? outer->QueryInterface(iid, out) : query(iid, out);
    }
    ULONG AddRef() override { return outer ? outer->AddRef() : ++count; }
    ULONG Release() override { return outer ? outer->Release() : release(); }

    IUnknown* nonDelegating() { return &inner; }

private:
    explicit ComObject(IUnknown* outerObject)
        : outer(outerObject)
    {
        inner.self = this;
        CTesselShellModule::instance().Lock();
    }
    ~ComObject() { CTesselShellModule::instance().Unlock(); }

    HRESULT query(REFIID iid, void** out)
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        IUnknown* found = nullptr;
        if (iid == IID_IUnknown)
            found = outer ? static_cast<IUnknown*>(&inner) : static_cast<IUnknown*>(T::interfaceFor(T::primaryIid));
        else
            found = static_cast<IUnknown*>(T::interfaceFor(iid));
        if (!found)
            return E_NOINTERFACE;
        found->AddRef();
        *out = found;
        return S_OK;
    }

    ULONG release()
    {
        const ULONG left = --count;
        if (left == 0)
            delete this;
        return left;
    }

    // The aggregated object's own identity, which only its outer object sees.
    struct Inner final : IUnknown {
        ComObject* self = nullptr;
        HRESULT QueryInterface(REFIID iid, void** out) override { return self->query(iid, out); }
        ULONG AddRef() override { return ++self->count; }
        ULONG Release() override { return self->release(); }
    };

    IUnknown* const outer;
    Inner inner;
    std::atomic<ULONG> count{0};
};
