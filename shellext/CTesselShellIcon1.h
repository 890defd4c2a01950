/*
 * Overlay class; its protected constructor and destructor leave building and deleting it to a
 * deriving wrapper.
 */
#pragma once
#include "shellext/CTesselShellIcon.h"

// The synced overlay.
class CTesselShellIcon1 : public CTesselShellIcon {
public:
    static HRESULT UpdateRegistry(bool registering);

protected:
    CTesselShellIcon1();
    ~CTesselShellIcon1() = default;
};
