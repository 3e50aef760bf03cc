// A stream driver for the device manager's tests. Every entry point writes one debug
// line naming itself, so a test sees which entry was called, in which order. The
// prefixed entries (TST_Init...) and the plain ones (Init...) behave alike and say which
// they are. Init fails when the driver's key has "FailInit" = 1; PowerUp arms the event
// "TST/PowerOn" for the resume, as a real driver arms its status event.
//
// Device and open contexts use every bit of a pointer-sized value (above 4 GiB on a 64-bit
// host), and every entry point prints the one it was given, so a context cut on its way
// shows in the lines.
//
// Control codes: kCodeIncrement answers the 4-byte input plus one, and a Deinit that comes
// while such a call is inside says so in a line of its own; kCodeWaitForRelease
// signals the event "TST/InCall" and returns only once "TST/Release" is signalled;
// kCodeKeepBlock takes a block of local memory of the 4-byte input's size and keeps it,
// kCodeFreeBlocks gives every kept block back; any other code fails with
// ERROR_INVALID_PARAMETER.
#include <vector>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/registry.h"

namespace {

constexpr DWORD kCodeIncrement = 0x100;
constexpr DWORD kCodeWaitForRelease = 0x101;
constexpr DWORD kCodeKeepBlock = 0x102;
constexpr DWORD kCodeFreeBlocks = 0x103;
// The top bit of the pointer-sized word, and a step between device contexts that leaves
// room for the open contexts after each.
constexpr DWORD_PTR kTopBit = DWORD_PTR{1} << (8 * sizeof(DWORD_PTR) - 1);
constexpr DWORD_PTR kFirstDeviceContext = kTopBit | 0x5555'0000u;
constexpr DWORD_PTR kContextStep = 0x100;

HANDLE g_power_on = nullptr;
DWORD_PTR g_next_context = kFirstDeviceContext;
std::vector<HLOCAL> g_kept_blocks;

// A context as the lines show it, all of its bits.
unsigned long long Wide(DWORD_PTR context) {
    return static_cast<unsigned long long>(context);
}

DWORD_PTR DoInit(const char16_t* entry, LPCWSTR active_key) {
    NKDbgPrintfW(u"%s %s\r\n", entry, active_key);
    HKEY key = OpenDeviceKey(active_key);
    if (key == nullptr) return 0;
    DWORD fail = 0, type = 0, size = sizeof fail;
    RegQueryValueExW(key, u"FailInit", nullptr, &type, reinterpret_cast<BYTE*>(&fail), &size);
    RegCloseKey(key);
    if (fail) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    if (!g_power_on) g_power_on = CreateEventW(nullptr, FALSE, FALSE, u"TST/PowerOn");
    g_next_context += kContextStep;
    return g_next_context;
}

// The kCodeIncrement calls inside the prefixed driver ("TST1:") at this moment.
LONG volatile g_calls_inside = 0;

BOOL DoDeinit(const char16_t* entry, DWORD_PTR context, LONG calls_inside = 0) {
    NKDbgPrintfW(u"%s %llx\r\n", entry, Wide(context));
    if (calls_inside != 0)
        NKDbgPrintfW(u"%s while %d calls are inside\r\n", entry, static_cast<int>(calls_inside));
    return TRUE;
}

DWORD_PTR DoOpen(const char16_t* entry, DWORD_PTR context) {
    NKDbgPrintfW(u"%s %llx\r\n", entry, Wide(context));
    return context + 1;
}

// Stays inside the library until the test lets it go.
BOOL WaitForRelease() {
    HANDLE in_call = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TST/InCall");
    HANDLE release = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TST/Release");
    const bool ready = in_call != nullptr && release != nullptr;
    if (ready) {
        SetEvent(in_call);
        WaitForSingleObject(release, INFINITE);
    }
    if (in_call) CloseHandle(in_call);
    if (release) CloseHandle(release);
    return ready ? TRUE : FALSE;
}

BOOL DoIOControl(DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size, PDWORD returned) {
    if (code == kCodeWaitForRelease) return WaitForRelease();
    if (code == kCodeKeepBlock && in_size == 4) {
        HLOCAL block = LocalAlloc(LMEM_FIXED, *reinterpret_cast<DWORD*>(in));
        if (block) g_kept_blocks.push_back(block);
        return block != nullptr;
    }
    if (code == kCodeFreeBlocks) {
        for (HLOCAL block : g_kept_blocks) LocalFree(block);
        g_kept_blocks.clear();
        return TRUE;
    }
    if (code != kCodeIncrement || in_size != 4 || out_size != 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Counted while inside, with a moment in the middle where another thread may run.
    InterlockedIncrement(&g_calls_inside);
    Sleep(0);
    InterlockedDecrement(&g_calls_inside);
    const DWORD value = *reinterpret_cast<DWORD*>(in) + 1;
    *reinterpret_cast<DWORD*>(out) = value;
    if (returned) *returned = 4;
    return TRUE;
}

void DoPowerUp(const char16_t* entry, DWORD_PTR context) {
    NKDbgPrintfW(u"%s %llx\r\n", entry, Wide(context));
    if (g_power_on) CeSetPowerOnEvent(g_power_on);
}

}  // namespace

CE_EXPORT BOOL DllMain(HANDLE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) NKDbgPrintfW(u"DllMain attach\r\n");
    if (reason == DLL_PROCESS_DETACH) {
        NKDbgPrintfW(u"DllMain detach\r\n");
        if (g_power_on) CloseHandle(g_power_on);
        g_power_on = nullptr;
    }
    return TRUE;
}

CE_EXPORT DWORD_PTR TST_Init(LPCWSTR active_key, LPCVOID) {
    return DoInit(u"TST_Init", active_key);
}
CE_EXPORT BOOL TST_Deinit(DWORD_PTR context) {
    return DoDeinit(u"TST_Deinit", context, InterlockedCompareExchange(&g_calls_inside, 0, 0));
}
CE_EXPORT DWORD_PTR TST_Open(DWORD_PTR context, DWORD, DWORD) {
    return DoOpen(u"TST_Open", context);
}
CE_EXPORT BOOL TST_Close(DWORD_PTR open_context) {
    NKDbgPrintfW(u"TST_Close %llx\r\n", Wide(open_context));
    return TRUE;
}
CE_EXPORT DWORD TST_Read(DWORD_PTR, LPVOID buffer, DWORD count) {
    for (DWORD i = 0; i < count; ++i) static_cast<char*>(buffer)[i] = 'T';
    return count;
}
CE_EXPORT DWORD TST_Write(DWORD_PTR, LPCVOID, DWORD count) {
    return count / 2;
}
CE_EXPORT DWORD TST_Seek(DWORD_PTR, LONG distance, DWORD) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return distance < 0 ? static_cast<DWORD>(-1) : static_cast<DWORD>(distance);
}
CE_EXPORT BOOL TST_IOControl(DWORD_PTR, DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size,
                             PDWORD returned) {
    return DoIOControl(code, in, in_size, out, out_size, returned);
}
CE_EXPORT void TST_PowerDown(DWORD_PTR context) {
    NKDbgPrintfW(u"TST_PowerDown %llx\r\n", Wide(context));
}
CE_EXPORT void TST_PowerUp(DWORD_PTR context) {
    DoPowerUp(u"TST_PowerUp", context);
}

// The plain entries, for a key whose Flags ask for them.
CE_EXPORT DWORD_PTR Init(LPCWSTR active_key, LPCVOID) {
    return DoInit(u"Init", active_key);
}
CE_EXPORT BOOL Deinit(DWORD_PTR context) {
    return DoDeinit(u"Deinit", context);
}
CE_EXPORT DWORD_PTR Open(DWORD_PTR context, DWORD, DWORD) {
    return DoOpen(u"Open", context);
}
CE_EXPORT BOOL IOControl(DWORD_PTR, DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size,
                         PDWORD returned) {
    return DoIOControl(code, in, in_size, out, out_size, returned);
}
CE_EXPORT void PowerDown(DWORD_PTR context) {
    NKDbgPrintfW(u"PowerDown %llx\r\n", Wide(context));
}
CE_EXPORT void PowerUp(DWORD_PTR context) {
    DoPowerUp(u"PowerUp", context);
}
