#pragma once
#include "shellext/com/IDataObject.h"

// An item id list; the shell calls define what an id holds.
using ITEMIDLIST = ShellCalls::ItemIdList;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;

class IShellExtInit : public IUnknown {
public:
    // folder: the folder shown (its own menu); selection: the items chosen.
    virtual HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* selection, HKEY progIdKey) = 0;

protected:
    ~IShellExtInit() = default;
};

inline constexpr IID IID_IShellExtInit = GUID::fromText("{000214E8-0000-0000-C000-000000000046}");
