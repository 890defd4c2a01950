/*
 * Overlay class; its protected constructor and destructor leave building and deleting it to a
 * deriving wrapper.
 */
#pragma once
#include "shellext/CTesselShellIcon.h"

// The in progress overlay.
class CTesselShellIcon2 : public CTesselShellIcon {
public:
    static HRESULT UpdateRegistry(bool registering);

protected:
    CTesselShellIcon2();
    ~CTesselShellIcon2() = default;
};
