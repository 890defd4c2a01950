#pragma once
// What the three overlay identifiers share: each asks the status client for
// an item's status letter and claims the item when the letter is one of its
// own. They differ in their letters, their preset and their picture.
#include "shellext/com/IShellIconOverlayIdentifier.h"

class CShellIpcClient;

class CTesselShellIcon : public IShellIconOverlayIdentifier {
public:
    static constexpr const IID& primaryIid = IID_IShellIconOverlayIdentifier;

    HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) override;
    HRESULT GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) override;
    HRESULT GetPriority(int* priority) override;

    IUnknown* interfaceFor(REFIID iid);

    struct Overlay {
        const char16_t* letters; // each one a status that shows the overlay
        bool presetFailed;       // "F" preset, "H" for a hidden item
        int iconId;              // the icon group beside the program
    };

protected:
    explicit CTesselShellIcon(const Overlay& overlay);
    ~CTesselShellIcon() = default;

private:
    const Overlay& overlay;
    CShellIpcClient* const client;
};
