#pragma once
#include "shellext/com/IUnknown.h"

class IShellIconOverlayIdentifier : public IUnknown {
public:
    // S_OK when the item at path shows this overlay, S_FALSE when not.
    virtual HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) = 0;
    // The icon file into iconFile (room for size units), the icon's index and
    // which of the two are set (ISIOI_*).
    virtual HRESULT GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) = 0;
    virtual HRESULT GetPriority(int* priority) = 0;

protected:
    ~IShellIconOverlayIdentifier() = default;
};

constexpr DWORD ISIOI_ICONFILE = 0x1;
constexpr DWORD ISIOI_ICONINDEX = 0x2;

inline constexpr IID IID_IShellIconOverlayIdentifier = GUID::fromText("{0C6C4200-C589-11D0-999A-00C04FD655E1}");
