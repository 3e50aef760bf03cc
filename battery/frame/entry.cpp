// CellWatch's stream-driver entry points and its start-up and shut-down. Init opens the
// ready event, creates the two locks and runs StartServices, which brings up the board
// services and the gauge in a fixed order; then it sets up the status snapshot and its
// poll thread and signals that the battery interface is ready. Deinit (and a failing Init)
// stop every thread CellWatch started before anything those threads use is released, so
// that the library can be unloaded and a later Init starts from scratch.
#include <atomic>
#include <cstring>

// devices.h uses LPOVERLAPPED from files.h.
#include "ce/files.h"

#include "battery/board/board.h"
#include "battery/board/board_threads.h"
#include "battery/dialog/setup_dialog.h"
#include "battery/frame/driver.h"
#include "battery/frame/frame_state.h"
#include "battery/frame/time_accounting.h"
#include "battery/gauge/gauge.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/registry.h"
#include "ce/window.h"

ce::SharedWord<LONG> SuspendPending{0};
ce::SharedWord<LONG> PowerDowns{0};
ce::SharedWord<LONG> ResumedDowns{0};
ce::SharedWord<LONG> DownsAtPowerUp{0};
HANDLE ServicesStopEvent = nullptr;

std::atomic<HANDLE> StatusEvent{nullptr};
HANDLE StatusThread = nullptr;
ce::SharedWord<LONG> StatusThreadExit{0};
StatusPollParamsRecord StatusPollParams{};
DWORD SnapshotSize = kPowerStatusBytes;
BYTE* PublishedSnapshot = nullptr;
BYTE* StagingSnapshot = nullptr;
CRITICAL_SECTION SnapshotLock{};
std::atomic<PrivateHandlerFn> PrivateHandler{nullptr};

namespace {

constexpr DWORD kDeviceContext = 1;
constexpr LPCWSTR kBatteryApisReady = u"SYSTEM/BatteryAPIsReady";
constexpr LPCWSTR kUserActivityEvent = u"PowerManager/ActivityTimer/UserActivity";
constexpr int kGaugePollPriority = 251;
constexpr int kShellWatcherPriority = 255;

bool LocksInitialised = false;

// Threads of the board services that StartServices started, joined at shut-down.
struct ServiceThreads {
    HANDLE expansion_relay;
    HANDLE power_fail;
    HANDLE shell_ready;
    HANDLE dialog_host;
    DWORD dialog_host_id;
};
ServiceThreads Threads{};

HANDLE StartThread(LPTHREAD_START_ROUTINE routine) {
    return CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
}

void JoinThread(HANDLE& thread) {
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
}

BOOL StartServices() {
    DetectBoard();
    if (Gauge.MxBoard.load())
        Threads.expansion_relay = StartThread(ExpansionRelayThread);  // may fail: no relay
    if (!MapRegisterWindows()) return FALSE;
    Threads.power_fail = StartThread(PowerFailThread);
    if (!Threads.power_fail) return FALSE;
    Gauge.UserActivityEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, kUserActivityEvent);
    ConfigureAcSenseInput();
    InitPowerStatusRecord();
    OpenPicPort();
    LoadGaugeSettings(Threads.power_fail);
    HANDLE gauge_thread = CreateGaugePollThread();
    if (!gauge_thread) return FALSE;
    // The handle stays the gauge's: StopGaugePollThread waits on it and closes it.
    CeSetThreadPriority(gauge_thread, kGaugePollPriority);
    PrivateHandler.store(&GaugeControl);
    Threads.shell_ready = StartThread(ShellReadyWatcher);
    if (!Threads.shell_ready) return FALSE;
    CeSetThreadPriority(Threads.shell_ready, kShellWatcherPriority);
    Gauge.DialogRequestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!Gauge.DialogRequestEvent) return FALSE;
    Threads.dialog_host =
        CreateThread(nullptr, 0, DialogHostThread, nullptr, 0, &Threads.dialog_host_id);
    return Threads.dialog_host ? TRUE : FALSE;
}

void StopStatusThread() {
    if (!StatusThread) return;
    StatusThreadExit.store(1);
    EventModify(StatusEvent.load(), EVENT_SET);
    JoinThread(StatusThread);
}

// Ends every thread that StartServices started, then releases what they used. Safe after
// a StartServices that stopped half-way.
void StopServices() {
    PrivateHandler.store(nullptr);
    if (ServicesStopEvent) EventModify(ServicesStopEvent, EVENT_SET);
    // An open setup dialog ends with its loop; the thread then sees the stop request.
    if (Threads.dialog_host) PostThreadMessageW(Threads.dialog_host_id, WM_QUIT, 0, 0);
    StopGaugePollThread();
    JoinThread(Threads.expansion_relay);
    JoinThread(Threads.power_fail);
    JoinThread(Threads.shell_ready);
    JoinThread(Threads.dialog_host);
    CloseGaugeResources();
    UnmapRegisterWindows();
    if (ServicesStopEvent) {
        CloseHandle(ServicesStopEvent);
        ServicesStopEvent = nullptr;
    }
}

void FreeSnapshots() {
    if (PublishedSnapshot) {
        LocalFree(PublishedSnapshot);
        PublishedSnapshot = nullptr;
    }
    if (StagingSnapshot) {
        LocalFree(StagingSnapshot);
        StagingSnapshot = nullptr;
    }
}

void CloseStatusEvent() {
    if (HANDLE event = StatusEvent.exchange(nullptr)) CloseHandle(event);
}

void DeleteLocks() {
    if (!LocksInitialised) return;
    DeleteCriticalSection(&GaugeLock);
    DeleteCriticalSection(&SnapshotLock);
    LocksInitialised = false;
}

// A value of the driver's own key counts only when it is a 4-byte REG_DWORD.
bool QueryDword(HKEY key, LPCWSTR name, DWORD* value) {
    DWORD data = 0, type = 0, size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return false;
    *value = data;
    return true;
}

void ReadPollSettings(LPCWSTR active_key) {
    HKEY key = OpenDeviceKey(active_key);
    if (!key) return;
    DWORD value = 0;
    if (QueryDword(key, u"PollPriority256", &value))
        StatusPollParams.StatusPollPriority = static_cast<int>(value);
    // An interval of 0 would turn the poll thread into a busy loop, and INFINITE would stop
    // it polling: both keep the default. (The gauge ignores them too, and keeps them stored.)
    if (QueryDword(key, u"PollInterval", &value) && value != 0 && value != INFINITE)
        StatusPollParams.StatusPollInterval = value;
    if (QueryDword(key, u"PddBufferSize", &value) && value > kPowerStatusBytes)
        SnapshotSize = value;
    RegCloseKey(key);
}

DWORD RefuseTransfer() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
}

DWORD FailInit(HANDLE ready) {
    FreeSnapshots();
    StopStatusThread();
    StopServices();
    CloseStatusEvent();
    DeleteLocks();
    CloseHandle(ready);
    return 0;
}

}  // namespace

CE_EXPORT DWORD_PTR Init(LPCWSTR active_key, LPCVOID bus_context) {
    (void)bus_context;
    if (StatusEvent.load()) return 0;  // already up: change nothing

    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, kBatteryApisReady);
    if (!ready) return 0;

    InitializeCriticalSection(&GaugeLock);
    InitializeCriticalSection(&SnapshotLock);
    LocksInitialised = true;

    PrivateHandler.store(nullptr);
    SnapshotSize = kPowerStatusBytes;
    PublishedSnapshot = nullptr;
    StagingSnapshot = nullptr;
    StatusThreadExit.store(0);
    SuspendPending.store(0);
    PowerDowns.store(0);
    ResumedDowns.store(0);
    DownsAtPowerUp.store(0);
    Threads = ServiceThreads{};
    ResetTimeAccounting();
    ResetSnapshotTracking();

    HANDLE status_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!status_event) return FailInit(ready);
    StatusEvent.store(status_event);
    ServicesStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ServicesStopEvent) return FailInit(ready);

    if (!StartServices()) return FailInit(ready);

    StatusPollParams.StatusPollInterval = kDefaultStatusPollIntervalMs;
    StatusPollParams.StatusPollPriority = kDefaultStatusPollPriority;
    std::memset(StatusPollParams.LastSnapshot, 0xFF, sizeof StatusPollParams.LastSnapshot);
    ReadPollSettings(active_key);

    PublishedSnapshot = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, SnapshotSize));
    if (!PublishedSnapshot) return FailInit(ready);
    StagingSnapshot = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, SnapshotSize));
    if (!StagingSnapshot) return FailInit(ready);

    ReadStatusSnapshot(StatusPollParams.LastSnapshot, kPowerStatusBytes, TRUE);

    StatusThread = CreateThread(nullptr, 0, StatusPollThread, &StatusPollParams, 0, nullptr);
    if (!StatusThread) return FailInit(ready);

    EventModify(ready, EVENT_SET);
    CloseHandle(ready);
    return kDeviceContext;
}

CE_EXPORT BOOL Deinit(DWORD_PTR device_context) {
    (void)device_context;
    // The status poll thread first: it takes GaugeLock and reads the gauge's record.
    StopStatusThread();
    StopServices();
    CloseStatusEvent();
    FreeSnapshots();
    DeleteLocks();
    return TRUE;
}

CE_EXPORT DWORD_PTR Open(DWORD_PTR device_context, DWORD access, DWORD share_mode) {
    (void)access;
    (void)share_mode;
    return device_context;
}

CE_EXPORT BOOL Close(DWORD_PTR open_context) {
    (void)open_context;
    return TRUE;
}

// "BAT1:" transfers no data: the battery is read through IOControl only.
CE_EXPORT DWORD Read(DWORD_PTR, LPVOID, DWORD) {
    return RefuseTransfer();
}

CE_EXPORT DWORD Write(DWORD_PTR, LPCVOID, DWORD) {
    return RefuseTransfer();
}

CE_EXPORT DWORD Seek(DWORD_PTR open_context, LONG distance, DWORD method) {
    (void)open_context;
    (void)distance;
    (void)method;
    return static_cast<DWORD>(-1);
}

CE_EXPORT void PowerUp(DWORD_PTR device_context) {
    (void)device_context;
    DownsAtPowerUp.store(PowerDowns.load());
    if (HANDLE event = StatusEvent.load()) CeSetPowerOnEvent(event);
}

CE_EXPORT void PowerDown(DWORD_PTR device_context) {
    (void)device_context;
    PowerDowns += 1;
}

CE_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
