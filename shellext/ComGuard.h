#pragma once
// Nothing thrown inside the library may reach a host: a call's body runs
// here, and what it throws turns into a result code.
#include "shellext/com/ComTypes.h"

#include <new>

template <typename F>
HRESULT comGuarded(F&& body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
