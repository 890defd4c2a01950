/*
 * Builds the second overlay from its fixed overlay description, and registers or unregisters it by
 * running script 103 through the module.
 */
#include "shellext/CTesselShellIcon2.h"

#include "shellext/CTesselShellModule.h"
#include "shellext/ModuleResources.h"

namespace {
const CTesselShellIcon::Overlay inProgressOverlay{u"TXU", false, 1008};
} // namespace

CTesselShellIcon2::CTesselShellIcon2()
    : CTesselShellIcon(inProgressOverlay)
{
}

HRESULT CTesselShellIcon2::UpdateRegistry(bool registering)
{
    return CTesselShellModule::instance().UpdateRegistryFromResource(ModuleResources::ShellIcon2Script, registering);
}
