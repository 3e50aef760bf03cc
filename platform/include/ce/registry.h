// The registry: a hive of keys and typed values, stored in SQLite so that every write is
// durable when the call returns. Key and value names are case-insensitive and keep the
// case they were written with; a key path with or without a leading backslash names the
// same key. Initial content comes from .reg text files (ce/regfile.h).
//
//   HKEY key;
//   if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, 0, &key) ==
//       ERROR_SUCCESS) {
//       DWORD value = 0, type = 0, size = sizeof value;
//       RegQueryValueExW(key, u"Capacity", nullptr, &type, (BYTE*)&value, &size);
//       RegCloseKey(key);
//   }
#pragma once

#include "ce/kernel.h"
#include "ce/types.h"

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// All calls return an error number (ERROR_SUCCESS on success) and do not set the last error.
CE_EXPORT LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result);
// Creates the missing keys along the path; *disposition says whether it created or opened.
CE_EXPORT LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR class_name,
                               DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES security,
                               PHKEY result, LPDWORD disposition);
// A null data pointer returns the size; a buffer too small fails with ERROR_MORE_DATA and
// the size needed in *data_size. A null or empty name reads the default value.
CE_EXPORT LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD data_size);
CE_EXPORT LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD data_size);
CE_EXPORT LONG RegDeleteValueW(HKEY key, LPCWSTR value_name);
// Deletes a key and everything below it.
CE_EXPORT LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// Subkeys and values come in the order of their case-folded names; ERROR_NO_MORE_ITEMS past
// the last. *name_chars holds the buffer length in units, terminator included; it receives
// the name's length without the terminator, or on ERROR_MORE_DATA the buffer length needed.
CE_EXPORT LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                             LPDWORD reserved, LPWSTR class_name, LPDWORD class_chars,
                             FILETIME* last_write);
CE_EXPORT LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);
CE_EXPORT LONG RegCloseKey(HKEY key);
