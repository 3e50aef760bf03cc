// Files, folders and stream devices through one set of calls. A path that names a device
// ("BAT1:", "PIC1:") opens it through its driver; any other path is a file of the device's
// file system, which lives inside one device root folder on the host. Device paths use
// backslashes; a name without a leading separator resolves from the root; names match
// case-insensitively. A ".." component, a path that starts with "/" (a host path) and a
// symbolic link anywhere on the way fail with ERROR_ACCESS_DENIED, so nothing reaches
// outside the root. Last errors are the device's: ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS (CREATE_NEW), ERROR_ALREADY_EXISTS (left on a
// successful CREATE_ALWAYS or OPEN_ALWAYS of an existing file, and by CreateDirectoryW),
// ERROR_SHARING_VIOLATION (share modes between open handles, and DeleteFileW of an open
// file), ERROR_INVALID_NAME. ReadFile, WriteFile, SetFilePointer and CloseHandle also serve
// device handles (ce/devices.h).
//
//   HANDLE f = CreateFileW(u"\\Battery Logs\\log.csv", GENERIC_WRITE, 0, nullptr,
//                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
//   SetFilePointer(f, 0, nullptr, FILE_END);
//   WriteFile(f, line, length, &written, nullptr);
//   CloseHandle(f);
#pragma once

#include <functional>
#include <string>

#include "ce/types.h"

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

CE_EXPORT HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode,
                             LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                             DWORD flags_and_attributes, HANDLE template_file);
CE_EXPORT BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
                        LPOVERLAPPED overlapped);
CE_EXPORT BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                         LPOVERLAPPED overlapped);
CE_EXPORT DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
CE_EXPORT DWORD GetFileSize(HANDLE file, LPDWORD size_high);
CE_EXPORT BOOL FlushFileBuffers(HANDLE file);
// Ends the file at its current position: what lies after it goes.
CE_EXPORT BOOL SetEndOfFile(HANDLE file);
CE_EXPORT BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
CE_EXPORT BOOL DeleteFileW(LPCWSTR path);
CE_EXPORT DWORD GetFileAttributesW(LPCWSTR path);

namespace ce::files {

// The host folder that holds the device's file system (created if missing).
bool SetDeviceRoot(const std::string& host_folder);
std::string DeviceRoot();
// The host path a device path resolves to, or empty when it would leave the root.
std::string HostPath(LPCWSTR device_path);

// Hears each write (or flush) to a file of the device that failed: the file as the device
// named it, and the last error the call left (ERROR_DISK_FULL for a full disk). Called on
// the writing thread; an empty function removes it.
using WriteFailureListener = std::function<void(const std::string& device_path, DWORD error)>;
void SetWriteFailureListener(WriteFailureListener listener);

}  // namespace ce::files
