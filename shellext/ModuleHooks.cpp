// Loading and unloading the library: the loader runs these where a DLL
// would get its attach and detach calls.
#include "platform/posix/MappingGuard.h"
#include "shellext/CShellIpcClient.h"
#include "shellext/CTesselShellModule.h"

namespace {

__attribute__((constructor)) void attachLibrary()
{
    CTesselShellModule::attach();
}

// The status client goes before the module; its critical section, a static
// of its own file, goes after both.
__attribute__((destructor)) void detachLibrary()
{
    CShellIpcClient::DestroyInstance();
    CTesselShellModule::detach();
    // The bus-error handler's code goes with the library.
    MappingGuard::release();
}

} // namespace
