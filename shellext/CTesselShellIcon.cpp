/*
 * Provides the shared membership test behind the overlay identifiers. An item under a sync folder
 * is claimed when the status client reports one of the overlay's letters. The overlay's picture is
 * taken from the sync program's own file.
 */
#include "shellext/CTesselShellIcon.h"

#include "shellext/CShellIpcClient.h"
#include "shellext/ComGuard.h"
#include "shellext/ShellPath.h"

namespace {

char16_t upper(char16_t c)
{
    // Only ASCII letters are raised, so each overlay's letters must be written in upper case; a
    // status "g" then matches "G".
    return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

// One letter, compared without regard to case.
bool isOneOf(const std::u16string& status, const char16_t* letters)
{
    // A status of any other length, empty included, never matches.
    if (status.size() != 1)
        return false;
    for (const char16_t* l = letters; *l; ++l) {
        if (upper(status[0]) == *l)
            return true;
    }
    return false;
}

} // namespace

CTesselShellIcon::CTesselShellIcon(const Overlay& config)
    : overlay(config)
    , client(CShellIpcClient::GetInstance())
{
}

IUnknown* CTesselShellIcon::interfaceFor(REFIID iid)
{
    return iid == IID_IShellIconOverlayIdentifier ? static_cast<IShellIconOverlayIdentifier*>(this) : nullptr;
}

HRESULT CTesselShellIcon::IsMemberOf(LPCWSTR hostPath, DWORD attributes)
{
    try {
        std::u16string path;
        // Items outside every sync folder, or whose names cannot be converted, are refused before
        // any status request.
        if (!ShellPath::fromHost(hostPath, path) || !client->IsUnderSyncRoot(path))
            return S_FALSE;
        std::u16string status;
        // A hidden item gets "H" rather than "F", so a failed query declines the item instead of
        // showing the failed overlay.
        if (overlay.presetFailed)
            status = attributes & FILE_ATTRIBUTE_HIDDEN ? u"H" : u"F";
        if (!client->QueryFileStatus(path, status))
            return S_FALSE;
        return isOneOf(status, overlay.letters) ? S_OK : S_FALSE;
    } catch (...) {
        return S_FALSE;
    }
}

HRESULT CTesselShellIcon::GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags)
{
    if (!iconFile || !index || !flags)
        return E_POINTER;
    return comGuarded([&] {
        const std::u16string program = client->GetProgramPath();
        // Nothing is written when the path and its zero do not fit.
        if (size < 0 || program.size() >= std::size_t(size))
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        // The path is copied with its terminator. The index is the negated icon id, which selects
        // an icon by resource id rather than by position.
        program.copy(iconFile, program.size());
        iconFile[program.size()] = 0;
        *index = -overlay.iconId;
        *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
        return S_OK;
    });
}

HRESULT CTesselShellIcon::GetPriority(int* priority)
{
    // Every overlay asks for priority 0, the highest.
    if (!priority)
        return E_POINTER;
    *priority = 0;
    return S_OK;
}
