/*
 * Configures the overlay shown for status "G", with no failed preset and icon group 1006, and
 * registers it through the module's script.
 */
#include "shellext/CTesselShellIcon1.h"

#include "shellext/CTesselShellModule.h"
#include "shellext/ModuleResources.h"

namespace {
const CTesselShellIcon::Overlay syncedOverlay{u"G", false, 1006};
} // namespace

CTesselShellIcon1::CTesselShellIcon1()
    : CTesselShellIcon(syncedOverlay)
{
}

HRESULT CTesselShellIcon1::UpdateRegistry(bool registering)
{
    return CTesselShellModule::instance().UpdateRegistryFromResource(ModuleResources::ShellIcon1Script, registering);
}
