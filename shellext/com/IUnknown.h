#pragma once
// The root of every interface. Interfaces are classes of pure virtual
// methods without a virtual destructor, so their table holds exactly the
// methods in declared order; objects end their own life in Release.
#include "shellext/com/Guid.h"

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = GUID::fromText("{00000000-0000-0000-C000-000000000046}");
