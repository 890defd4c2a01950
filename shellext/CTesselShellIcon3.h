/*
 * Overlay class; its protected constructor and destructor leave building and deleting it to a
 * deriving wrapper.
 */
#pragma once
#include "shellext/CTesselShellIcon.h"

// The failed overlay.
class CTesselShellIcon3 : public CTesselShellIcon {
public:
    static HRESULT UpdateRegistry(bool registering);

protected:
    CTesselShellIcon3();
    ~CTesselShellIcon3() = default;
};
