#pragma once
#include "shellext/com/IUnknown.h"

class IClassFactory : public IUnknown {
public:
    // outer is the controlling object when the new one is aggregated.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    // Holds the module in memory while lock is true.
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr IID IID_IClassFactory = GUID::fromText("{00000001-0000-0000-C000-000000000046}");
