#pragma once
#include <csignal>
#include <cstddef>

// Shared mappings of files that any process of the user can cut short.
// Touching a page past a file's new end raises SIGBUS; for a registered
// range the process-wide handler maps zero pages over the whole range
// instead, marks it broken and lets the access go on. The holder then looks
// at broken() after its accesses, treats what it read or wrote as lost, and
// opens the object again. Any other SIGBUS (a fault elsewhere, one sent by a
// process, the kernel's notice of a memory error) meets what it would have
// met without us: the handler that was there before (the crash hook, the
// sanitizer's), or the default, which ends the process.
//
// Qt-free and async-signal-safe where it runs inside the handler.
namespace MappingGuard {

// Registers a mapping; a slot number, or -1 when every slot is taken (the
// caller then must not touch the mapping).
int watch(void* base, std::size_t size, int protection);
// Ends the guard of a slot; before the range is unmapped. Waits (bounded)
// for a handler still mapping over the range; false when one stayed, and
// the range must then be left mapped.
bool forget(int slot);
// Whether a fault was caught in the slot's range since it was registered.
bool broken(int slot);

// For a library being unloaded: puts back the handler that was there
// before, when ours is still the one installed (the code it points to goes
// with the library).
void release();

// For a SIGBUS handler installed after ours (the crash hook): true when
// the fault lay in a registered range and was dealt with, so the handler
// returns at once.
bool takeFault(int sig, const siginfo_t* info);

} // namespace MappingGuard
