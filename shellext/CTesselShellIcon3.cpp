/*
 * Builds the third overlay from its fixed overlay description, and registers or unregisters it by
 * running script 104 through the module.
 */
#include "shellext/CTesselShellIcon3.h"

#include "shellext/CTesselShellModule.h"
#include "shellext/ModuleResources.h"

namespace {
const CTesselShellIcon::Overlay failedOverlay{u"F", true, 1010};
} // namespace

CTesselShellIcon3::CTesselShellIcon3()
    : CTesselShellIcon(failedOverlay)
{
}

HRESULT CTesselShellIcon3::UpdateRegistry(bool registering)
{
    return CTesselShellModule::instance().UpdateRegistryFromResource(ModuleResources::ShellIcon3Script, registering);
}
