#pragma once
// The class object of one class: made on first demand and kept by the
// module until the library goes. While anyone but the module holds it, it
// keeps the library loaded, as an object would.
#include "shellext/com/IClassFactory.h"

#include <atomic>

class ComClassFactory final : public IClassFactory {
public:
    using Creator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

    // Starts with the module's one reference.
    explicit ComClassFactory(Creator creator);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

    // The module's release when the library goes.
    void destroy();

private:
    ~ComClassFactory() = default;

    const Creator creator;
    std::atomic<ULONG> count{1};
};
