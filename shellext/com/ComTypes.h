#pragma once
// The plain types, result codes and handles of our COM layer. Sizes follow
// the binary contract a host expects (HRESULT and DWORD 32 bits, WCHAR one
// UTF-16 unit), not the host machine's native types.
#include <cstdint>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using UINT_PTR = std::uintptr_t;
using USHORT = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = int;
using CHAR = char;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using CLIPFORMAT = std::uint16_t;

// Handles name what the shell calls (shellext/shellcalls), which the
// extension and its hosts share, make; the rest stay opaque.
namespace ShellCalls {
class PopupMenu;
class MenuBitmap;
class DropList;
class ItemIdList;
} // namespace ShellCalls

struct HWND__;
using HWND = HWND__*;
struct HKEY__;
using HKEY = HKEY__*;
using HMENU = ShellCalls::PopupMenu*;
using HBITMAP = ShellCalls::MenuBitmap*;
// Global memory holds one thing here: a drop list.
using HGLOBAL = ShellCalls::DropList*;
using HDROP = ShellCalls::DropList*;
using HANDLE = void*;

constexpr HRESULT MAKE_HRESULT(std::uint32_t severity, std::uint32_t facility, std::uint32_t code)
{
    return HRESULT((severity << 31) | (facility << 16) | (code & 0xFFFFu));
}

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}

constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

constexpr std::uint32_t SEVERITY_SUCCESS = 0;
constexpr std::uint32_t SEVERITY_ERROR = 1;
constexpr std::uint32_t FACILITY_NULL = 0;
constexpr std::uint32_t FACILITY_ITF = 4;
constexpr std::uint32_t FACILITY_WIN32 = 7;

// Win32 error numbers that reach a caller as results.
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_OUTOFMEMORY = 14;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;

constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t error)
{
    return error == 0 ? HRESULT(0) : MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, error);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_NULL, 0x4001);
constexpr HRESULT E_NOINTERFACE = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_NULL, 0x4002);
constexpr HRESULT E_POINTER = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_NULL, 0x4003);
constexpr HRESULT E_FAIL = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_NULL, 0x4005);
constexpr HRESULT E_UNEXPECTED = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_NULL, 0xFFFF);
constexpr HRESULT E_ACCESSDENIED = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
constexpr HRESULT E_OUTOFMEMORY = HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY);
constexpr HRESULT E_INVALIDARG = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
constexpr HRESULT CLASS_E_NOAGGREGATION = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0111);

static_assert(E_POINTER == HRESULT(0x80004003u), "published value");
static_assert(E_ACCESSDENIED == HRESULT(0x80070005u), "published value");
static_assert(E_OUTOFMEMORY == HRESULT(0x8007000Eu), "published value");
static_assert(E_INVALIDARG == HRESULT(0x80070057u), "published value");
static_assert(CLASS_E_NOAGGREGATION == HRESULT(0x80040110u), "published value");
static_assert(CLASS_E_CLASSNOTAVAILABLE == HRESULT(0x80040111u), "published value");
static_assert(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) == HRESULT(0x8007007Au), "published value");

// File attributes as the overlay identifiers receive them.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr int MAX_PATH = 260;
