// Starting programs: CreateProcessW finds a program registered with the platform under
// its application name (the simulator registers stand-ins such as "ctlpnl.exe") and
// records every call with its command line. An unknown application fails with
// ERROR_FILE_NOT_FOUND (and is recorded as not started). The
// program runs on a platform thread of its own; the process handle waits for its end.
//
//   PROCESS_INFORMATION info{};
//   CreateProcessW(u"ctlpnl.exe", u"cplmain,3,3", nullptr, nullptr, FALSE, 0, nullptr,
//                  nullptr, nullptr, &info);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ce/types.h"

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
// 16 bytes on the 32-bit device; the two handles widen it on a 64-bit host.
static_assert(offsetof(PROCESS_INFORMATION, hProcess) == 0);
static_assert(offsetof(PROCESS_INFORMATION, hThread) == sizeof(void*));
static_assert(offsetof(PROCESS_INFORMATION, dwProcessId) == 2 * sizeof(void*));
static_assert(offsetof(PROCESS_INFORMATION, dwThreadId) == 2 * sizeof(void*) + 4);
static_assert(sizeof(PROCESS_INFORMATION) == (sizeof(void*) == 4 ? 16 : 24));
struct STARTUPINFOW;

CE_EXPORT BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line,
                              LPSECURITY_ATTRIBUTES process_attributes,
                              LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                              DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                              STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_info);

namespace ce::process {

// A stand-in program: runs on its own platform thread with the command line; its
// result is the process's exit code.
using Program = std::function<DWORD(const std::u16string& command_line)>;
// Registers a program under its application name (matched case-insensitively, with or
// without a leading "\Windows\").
void RegisterProgram(const std::u16string& application, Program program);
void UnregisterProgram(const std::u16string& application);

struct Launch {
    std::u16string application;
    std::u16string command_line;
    bool started = false;  // false: no program of that name (the call failed)
};
// Every CreateProcessW call, in order, whether or not it started a program.
std::vector<Launch> Launches();
void ClearLaunches();

}  // namespace ce::process
