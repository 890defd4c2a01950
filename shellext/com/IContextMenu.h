#pragma once
#include "shellext/com/IUnknown.h"

struct CMINVOKECOMMANDINFO {
    DWORD cbSize = sizeof(CMINVOKECOMMANDINFO);
    DWORD fMask = 0;
    HWND hwnd = nullptr;
    // A command offset in its low word (high bits zero), or a verb's text.
    LPCSTR lpVerb = nullptr;
    LPCSTR lpParameters = nullptr;
    LPCSTR lpDirectory = nullptr;
    int nShow = 0;
    DWORD dwHotKey = 0;
    HANDLE hIcon = nullptr;
};

// A verb that is an offset, not a text pointer.
inline bool IS_INTRESOURCE(const void* verb)
{
    return (std::uintptr_t(verb) >> 16) == 0;
}

inline UINT LOWORD(const void* verb)
{
    return UINT(std::uintptr_t(verb) & 0xFFFFu);
}

inline LPCSTR MAKEINTRESOURCEA(UINT offset)
{
    return reinterpret_cast<LPCSTR>(std::uintptr_t(offset & 0xFFFFu));
}

constexpr UINT CMF_NORMAL = 0x0;
constexpr UINT CMF_DEFAULTONLY = 0x1;
constexpr UINT CMF_EXPLORE = 0x4;

constexpr UINT GCS_VERBA = 0x0;
constexpr UINT GCS_HELPTEXTA = 0x1;
constexpr UINT GCS_VERBW = 0x4;
constexpr UINT GCS_HELPTEXTW = 0x5;

constexpr int SW_SHOWNORMAL = 1;

class IContextMenu : public IUnknown {
public:
    // Adds items at position with command ids from firstId up to lastId;
    // a success result's code is the number of ids used.
    virtual HRESULT QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT lastId, UINT flags) = 0;
    virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
    virtual HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, CHAR* name, UINT size) = 0;

protected:
    ~IContextMenu() = default;
};

inline constexpr IID IID_IContextMenu = GUID::fromText("{000214E4-0000-0000-C000-000000000046}");
