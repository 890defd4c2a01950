#pragma once
// A host as a file manager is one: it loads the extension library and
// reaches it through its four exports only.
#include "shellext/com/ComExports.h"
#include "shellext/com/IClassFactory.h"

#include <QString>
#include <QtTest>
#include <dlfcn.h>
#include <utility>

// One reference to an interface, released when it goes.
template <class I>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }

    I* get() const { return p; }
    I* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    // For the out parameter of a call.
    void** out()
    {
        reset();
        return reinterpret_cast<void**>(&p);
    }
    void reset()
    {
        if (p)
            p->Release();
        p = nullptr;
    }

private:
    I* p = nullptr;
};

class ShellHost {
public:
    ~ShellHost() { close(); }

    bool open()
    {
        handle = dlopen(NIMBREL_SHELL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
        getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        registerServer = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<DllUnregisterServerFn>(dlsym(handle, "DllUnregisterServer"));
        return canUnloadNow && getClassObject && registerServer && unregisterServer;
    }

    // True when the library has left the process.
    bool close()
    {
        if (handle && dlclose(handle) != 0)
            return false;
        handle = nullptr;
        return !isLoaded();
    }

    static bool isLoaded()
    {
        void* again = dlopen(NIMBREL_SHELL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (!again)
            return false;
        dlclose(again);
        return true;
    }

    // A new object of the class through its class object; null (and a
    // failed check) when it cannot be made.
    template <class I>
    ComRef<I> create(REFCLSID clsid, REFIID iid)
    {
        ComRef<I> object;
        ComRef<IClassFactory> factory;
        if (getClassObject(clsid, IID_IClassFactory, factory.out()) == S_OK)
            factory->CreateInstance(nullptr, iid, object.out());
        return object;
    }

    DllCanUnloadNowFn canUnloadNow = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllRegisterServerFn registerServer = nullptr;
    DllUnregisterServerFn unregisterServer = nullptr;

private:
    void* handle = nullptr;
};
