// Kernel calls of the device's operating system: handles, events, mutexes, critical
// sections, threads, waits, sleeps, the tick count, local time, local memory, the last
// error and kernel debug output.
//
// Every timed call runs on the one platform clock (ce/clock.h), which is real time for a
// person running the simulator and virtual time for tests.
//
//   HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, u"SYSTEM/BatteryAPIsReady");
//   if (WaitForSingleObject(ready, 750) == WAIT_TIMEOUT) { /* ... */ }
//   CloseHandle(ready);
#pragma once

#include "ce/types.h"

// ---- Handles -------------------------------------------------------------------------

CE_EXPORT BOOL CloseHandle(HANDLE handle);

// ---- Events ---------------------------------------------------------------------------

constexpr DWORD EVENT_PULSE = 1;
constexpr DWORD EVENT_RESET = 2;
constexpr DWORD EVENT_SET = 3;

// A name that exists already returns that event, with last error ERROR_ALREADY_EXISTS.
CE_EXPORT HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                              BOOL initial_state, LPCWSTR name);
// Opens an existing named event; null with ERROR_FILE_NOT_FOUND when there is none.
CE_EXPORT HANDLE OpenEventW(DWORD desired_access, BOOL inherit, LPCWSTR name);
CE_EXPORT BOOL EventModify(HANDLE event, DWORD function);
CE_EXPORT BOOL SetEvent(HANDLE event);
CE_EXPORT BOOL ResetEvent(HANDLE event);
CE_EXPORT BOOL PulseEvent(HANDLE event);

// ---- Mutexes --------------------------------------------------------------------------

CE_EXPORT HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
CE_EXPORT BOOL ReleaseMutex(HANDLE mutex);

// ---- Critical sections ----------------------------------------------------------------

// Re-entrant for its owner. The kernel keeps the state; the record only refers to it.
struct CRITICAL_SECTION {
    void* kernel_object;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

CE_EXPORT void InitializeCriticalSection(LPCRITICAL_SECTION section);
CE_EXPORT void EnterCriticalSection(LPCRITICAL_SECTION section);
CE_EXPORT BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
CE_EXPORT void LeaveCriticalSection(LPCRITICAL_SECTION section);
CE_EXPORT void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Threads --------------------------------------------------------------------------

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 259;
constexpr int THREAD_PRIORITY_NORMAL = 3;
// The priority a new thread gets on the 0 (most urgent) to 255 scale.
constexpr int CE_DEFAULT_THREAD_PRIORITY = 251;

CE_EXPORT HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, DWORD stack_size,
                              LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creation_flags,
                              LPDWORD thread_id);
// A pseudo-handle that always means the calling thread; closing it does nothing.
CE_EXPORT HANDLE GetCurrentThread();
CE_EXPORT DWORD GetCurrentThreadId();
CE_EXPORT BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
CE_EXPORT void ExitThread(DWORD exit_code);
CE_EXPORT BOOL CeSetThreadPriority(HANDLE thread, int priority);
CE_EXPORT int CeGetThreadPriority(HANDLE thread);
CE_EXPORT DWORD SetProcPermissions(DWORD permissions);
CE_EXPORT BOOL DisableThreadLibraryCalls(HMODULE module);

// ---- Interlocked calls ------------------------------------------------------------------
// Atomic operations on a 32-bit value or a pointer shared between threads without a lock,
// each a full barrier. Each returns the value as the call left it (Increment, Decrement)
// or as it found it (Exchange, CompareExchange, ExchangeAdd).

CE_EXPORT LONG InterlockedIncrement(LONG volatile* addend);
CE_EXPORT LONG InterlockedDecrement(LONG volatile* addend);
CE_EXPORT LONG InterlockedExchange(LONG volatile* target, LONG value);
CE_EXPORT LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);
CE_EXPORT LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange,
                                          LONG comperand);
CE_EXPORT PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
CE_EXPORT PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                                  PVOID comperand);

// ---- Waits and time -------------------------------------------------------------------

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

CE_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
// Returns WAIT_OBJECT_0 + index of the first signalled handle (wait_all is not supported).
CE_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                       DWORD timeout_ms);
CE_EXPORT void Sleep(DWORD ms);
// Milliseconds since boot, 32 bits, wrapping.
CE_EXPORT DWORD GetTickCount();

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(offsetof(SYSTEMTIME, wYear) == 0 && offsetof(SYSTEMTIME, wMonth) == 2 &&
              offsetof(SYSTEMTIME, wDayOfWeek) == 4 && offsetof(SYSTEMTIME, wDay) == 6 &&
              offsetof(SYSTEMTIME, wHour) == 8 && offsetof(SYSTEMTIME, wMinute) == 10 &&
              offsetof(SYSTEMTIME, wSecond) == 12 && offsetof(SYSTEMTIME, wMilliseconds) == 14);
using LPSYSTEMTIME = SYSTEMTIME*;

// 100-nanosecond intervals since 1 January 1601.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);
static_assert(offsetof(FILETIME, dwLowDateTime) == 0 && offsetof(FILETIME, dwHighDateTime) == 4);
using LPFILETIME = FILETIME*;

CE_EXPORT void GetLocalTime(LPSYSTEMTIME time);
CE_EXPORT BOOL SetLocalTime(const SYSTEMTIME* time);
CE_EXPORT void GetSystemTime(LPSYSTEMTIME time);
CE_EXPORT BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time);
CE_EXPORT BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time);

// ---- Local memory ---------------------------------------------------------------------

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

CE_EXPORT HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success, the block itself on failure (as on the target).
CE_EXPORT HLOCAL LocalFree(HLOCAL block);

// ---- Last error -----------------------------------------------------------------------

CE_EXPORT void SetLastError(DWORD error);
CE_EXPORT DWORD GetLastError();

// ---- Kernel debug output --------------------------------------------------------------

// Formats with %u %d %x %X %s (a wide string) %c and %%, with width and zero padding, and
// hands the text to the debug sink (ce/debug.h).
CE_EXPORT void NKDbgPrintfW(LPCWSTR format, ...);
