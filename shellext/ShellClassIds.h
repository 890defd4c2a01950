/*
 * Class and app id texts turned into constants at compile time; the same texts are written by the
 * registration scripts and must stay identical.
 */
#pragma once
// The extension's identifiers as the registry names them.
#include "shellext/com/Guid.h"

inline constexpr const char* ShellAppIdText = "{2F8D6C13-74B0-4E25-9A1F-E06B3D57C248}";
inline constexpr CLSID CLSID_TesselShellIcon1 = GUID::fromText("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50}");
inline constexpr CLSID CLSID_TesselShellIcon2 = GUID::fromText("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E51}");
inline constexpr CLSID CLSID_TesselShellIcon3 = GUID::fromText("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E52}");
inline constexpr CLSID CLSID_TesselContextMenu = GUID::fromText("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E54}");
