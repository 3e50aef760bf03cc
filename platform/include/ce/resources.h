// Resource libraries: a library is loaded by file name and its resources (dialog
// templates, string tables) are found by type and id.
//
// A resource library here is a shared library whose resources were compiled from a
// resource script by the resource compiler into its binary resource format (a .res
// image), and embedded as the exported byte array CeResourceImage of CeResourceImageSize
// bytes. LoadLibraryW maps "ChargeForm.dll" to ChargeForm.so in the driver folder, the
// same way the device manager finds drivers.
//
//   HMODULE form = LoadLibraryW(u"ChargeForm.dll");
//   HRSRC found = FindResourceW(form, MAKEINTRESOURCEW(201), RT_DIALOG);
//   const void* bytes = LoadResource(form, found);        // SizeofResource(form, found)
//   WCHAR text[256];
//   LoadStringW(form, 1, text, 256);
#pragma once

#include "ce/types.h"

using HRSRC = struct HRSRC__*;
using HGLOBAL = void*;

inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
    return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCWSTR name) {
    return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}
inline LPCWSTR const RT_DIALOG = MAKEINTRESOURCEW(5);
inline LPCWSTR const RT_STRING = MAKEINTRESOURCEW(6);

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Names of the embedded image in a resource library.
#define CE_RESOURCE_IMAGE_SYMBOL "CeResourceImage"
#define CE_RESOURCE_IMAGE_SIZE_SYMBOL "CeResourceImageSize"

// Loads the library (a second load of the same file counts up and returns the same
// module). Null with ERROR_MOD_NOT_FOUND when no such file is in the driver folder, with
// ERROR_BAD_EXE_FORMAT when its resource image is malformed.
CE_EXPORT HMODULE LoadLibraryW(LPCWSTR file_name);
CE_EXPORT BOOL FreeLibrary(HMODULE module);
// Finds a resource by name (a string or MAKEINTRESOURCEW) and type; string names compare
// without case. The first language found is taken.
CE_EXPORT HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's bytes, valid while the module is loaded.
CE_EXPORT HGLOBAL LoadResource(HMODULE module, HRSRC resource);
CE_EXPORT LPVOID LockResource(HGLOBAL loaded);
CE_EXPORT DWORD SizeofResource(HMODULE module, HRSRC resource);
// Copies string `id` of the module's string tables into `buffer`, cut to capacity - 1
// characters and terminated; returns the characters copied, 0 when there is no such
// string. A capacity of 0 stores a read-only pointer to the string in the buffer instead.
CE_EXPORT int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int capacity);
