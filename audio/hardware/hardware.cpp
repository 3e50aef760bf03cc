// SonicBay's hardware context: the driver-wide values, the bring-up of the AC-link (the
// PXA27x GPIO alternate functions of lines 28 to 31 and the codec reset line 113, the
// AC'97 clock in CKEN), the codec lock "ACLINK_CONTROL", the power-down and power-up
// sequences of a suspend, and the release of everything at unload.
#include <new>

#include "audio/hardware/codec.h"
#include "audio/hardware/driver.h"
#include "audio/hardware/registers.h"
#include "audio/wave/output_stream.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "ce/power.h"
#include "ce/registry.h"

namespace sonicbay {

namespace {

constexpr DWORD kDefaultOutputRate = 32000;
constexpr DWORD kDefaultDmaPriority = 104;
constexpr DWORD kDefaultAmpPriority = 122;
// LockAcLink waits at most this long for the mutex, then reports failure to its caller.
constexpr DWORD kCodecLockTimeoutMs = 3000;
constexpr LPCWSTR kCodecLockName = u"ACLINK_CONTROL";
constexpr LPCWSTR kOutSamplingRate = u"OutSamplingRate";
constexpr LPCWSTR kDmaPriorityValue = u"OutputIntr_Priority256";
constexpr LPCWSTR kAmpPriorityValue = u"AudioAmpResume_Priority256";

// The mapping is uncached (the FALSE argument), so each register access reaches the device. A
// failed mapping gives null, which HardwareInit tests once for all windows. Unmap must later get
// the same byte count.
volatile ULONG* MapWindow(DWORD physical, ULONG bytes) {
    PHYSICAL_ADDRESS address{};
    address.QuadPart = physical;
    return static_cast<volatile ULONG*>(MmMapIoSpace(address, bytes, FALSE));
}

// Read-modify-write suits registers that read back their current state, such as GPDR and CKEN.
// GPSR acts only on the ones written to it, so the pin setup writes it directly.
void SetBits(volatile ULONG* reg, ULONG bits) {
    WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) | bits);
}
void ClearBits(volatile ULONG* reg, ULONG bits) {
    WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) & ~bits);
}
// Sets the two-bit alternate-function field of a GAFR register.
void SetFunction(volatile ULONG* gafr, unsigned shift, ULONG function) {
    // Two bits per line: the shift is twice the line's distance from the register's first line.
    // GPIO 29 in GAFR0_U gives (29 - 16) * 2 = 26, and GPIO 113 in GAFR3_U gives (113 - 112) * 2 =
    // 2.
    WRITE_REGISTER_ULONG(gafr, (READ_REGISTER_ULONG(gafr) & ~(3u << shift)) | (function << shift));
}

// The AC-link pins: GPIO 28 bit clock and 29 data in (inputs, function 1), 30 data out
// and 31 sync (outputs driven high, function 2), 113 the codec reset line (plain output,
// driven high).
void ConfigureAcLinkPins() {
    volatile ULONG* gafr0u = Register(GpioRegs, gpio::kGAFR0_U);
    volatile ULONG* gpdr0 = Register(GpioRegs, gpio::kGPDR0);
    volatile ULONG* gpsr0 = Register(GpioRegs, gpio::kGPSR0);
    SetFunction(gafr0u, 24, 1);
    ClearBits(gpdr0, 1u << 28);
    SetFunction(gafr0u, 26, 1);
    ClearBits(gpdr0, 1u << 29);
    WRITE_REGISTER_ULONG(gpsr0, 1u << 30);
    SetFunction(gafr0u, 28, 2);
    SetBits(gpdr0, 1u << 30);
    WRITE_REGISTER_ULONG(gpsr0, 1u << 31);
    SetFunction(gafr0u, 30, 2);
    SetBits(gpdr0, 1u << 31);
    WRITE_REGISTER_ULONG(Register(GpioRegs, gpio::kGPSR3), gpio::kCodecResetLine);
    SetFunction(Register(GpioRegs, gpio::kGAFR3_U), 2, 0);
    SetBits(Register(GpioRegs, gpio::kGPDR3), gpio::kCodecResetLine);
}

// Rounds 2^32 / rate up, so that StepFor can multiply instead of divide. At 32000 the quotient
// 134217.7 becomes 134218; a 32000 Hz stream with playback rate 0x10000 then gets step 32768,
// where the truncated 134217 would give 32767. The rate must not be zero, which the allowed-rate
// list ensures.
DWORD ReciprocalOf(DWORD rate) {
    return static_cast<DWORD>((uint64_t{1} << 32) / rate + 1);
}

// Takes the pointer by reference and clears it, so a window that was never mapped, or is already
// unmapped, is skipped.
void Unmap(volatile ULONG*& window, ULONG bytes) {
    if (window) MmUnmapIoSpace(const_cast<ULONG*>(window), bytes);
    window = nullptr;
}

void CloseAndClear(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// The caller sets the stop flag first; the event then wakes a thread that is blocked waiting for
// work. The wait has no timeout, so the caller must not hold a lock the thread may still need.
void EndThread(HANDLE& thread, HANDLE wake) {
    if (!thread) return;
    if (wake) SetEvent(wake);
    WaitForSingleObject(thread, INFINITE);
    CloseAndClear(thread);
}

}  // namespace

bool IsAllowedOutputRate(DWORD rate) {
    switch (rate) {
        case 8000:
        case 11025:
        case 12000:
        case 16000:
        case 22050:
        case 24000:
        case 32000:
        case 44100:
        case 48000:
            return true;
        default:
            return false;
    }
}

HKEY OpenDriverKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Writes *value only when the entry exists, is a REG_DWORD and has full size. Callers can
// therefore preload a default and ignore the result.
bool QueryDword(HKEY key, LPCWSTR name, DWORD* value) {
    DWORD data = 0, type = 0, size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return false;
    *value = data;
    return true;
}

AudioHardware::AudioHardware() {
    InitializeCriticalSection(&deviceLock);
    InitializeCriticalSection(&ampLock);
}

// A FALSE return leaves everything acquired so far in place. ReleaseHardware checks handles,
// windows and buffers for null, so it can take down a partial bring-up.
BOOL AudioHardware::HardwareInit() {
    inPowerCallback = 0;
    dmaRunning = 0;
    poweredDown = 0;
    powerState = D0;
    DWORD dma_priority = kDefaultDmaPriority;
    DWORD amp_priority = kDefaultAmpPriority;
    DWORD rate = kDefaultOutputRate;
    if (HKEY key = OpenDriverKey()) {
        DWORD value = 0;
        // A rate outside the list is ignored: 96000 in the registry leaves the default of 32000.
        if (QueryDword(key, kOutSamplingRate, &value) && IsAllowedOutputRate(value)) rate = value;
        QueryDword(key, kDmaPriorityValue, &dma_priority);
        QueryDword(key, kAmpPriorityValue, &amp_priority);
        RegCloseKey(key);
    }
    OutputRate = rate;
    RateReciprocal = ReciprocalOf(rate);

    // All five windows are asked for before any is tested.
    GpioRegs = MapWindow(window::kGpioBase, window::kGpioBytes);
    AcLinkRegs = MapWindow(window::kAc97Base, window::kAc97Bytes);
    TimerRegs = MapWindow(window::kOsTimerBase, window::kOsTimerBytes);
    clockRegs = MapWindow(window::kClockManagerBase, window::kClockManagerBytes);
    boardReg = MapWindow(window::kBoardRegBase, window::kBoardRegBytes);
    if (!GpioRegs || !AcLinkRegs || !TimerRegs || !clockRegs || !boardReg) return FALSE;

    SetBits(boardReg, kBoardAmplifierBit);
    ConfigureAcLinkPins();
    // The AC'97 controller needs its clock before CodecReset uses the link, and the pins are
    // already routed to it by then.
    SetBits(Register(clockRegs, clocks::kCKEN), clocks::kCkenAc97);
    if (CodecReset() != kHwOk) return FALSE;
    if (!DmaSetup()) return FALSE;

    // Without the mutex every LockAcLink fails; output still plays.
    aclinkMutex = CreateMutexW(nullptr, FALSE, kCodecLockName);

    dmaThread = CreateThread(nullptr, 0, DmaThread, this, 0, nullptr);
    if (!dmaThread) return FALSE;
    // On Windows CE a lower number is a higher priority, so by default the DMA thread (104)
    // preempts the amplifier thread (122).
    CeSetThreadPriority(dmaThread, static_cast<int>(dma_priority));
    // Both amplifier events are auto-reset and start unsignalled. They exist before their thread
    // is created, because it may run at once.
    AmpEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!AmpEvent) return FALSE;
    AmpCloseEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!AmpCloseEvent) return FALSE;
    ampThread = CreateThread(nullptr, 0, AmpResumeThread, this, 0, nullptr);
    if (!ampThread) return FALSE;
    CeSetThreadPriority(ampThread, static_cast<int>(amp_priority));
    return TRUE;
}

// Inside a power callback the call succeeds without taking the mutex, and *owned stays false.
// Callers pass that flag to UnlockAcLink, so a mutex that was not taken is not released.
BOOL AudioHardware::LockAcLink(bool* owned) {
    *owned = false;
    if (inPowerCallback.load()) return TRUE;
    if (!aclinkMutex) return FALSE;
    *owned = WaitForSingleObject(aclinkMutex, kCodecLockTimeoutMs) == WAIT_OBJECT_0;
    return *owned ? TRUE : FALSE;
}

void AudioHardware::UnlockAcLink(bool owned) {
    if (owned) ReleaseMutex(aclinkMutex);
}

void AudioHardware::HardwarePowerDown() {
    poweredDown = 1;
    if (dmaRunning.load()) {
        // Remembers that output was running, so that HardwarePowerUp knows to wake the DMA thread.
        restartOnResume = 1;
        DmaStop();
    }
    // The codec is reached through the AC'97 controller, so it is powered down while the
    // controller's clock still runs.
    CodecPowerDown();
    ClearBits(Register(clockRegs, clocks::kCKEN), clocks::kCkenAc97);
}

// Mirrors the power-down: clock first, then codec, then amplifier. poweredDown is cleared only
// after these, before the DMA thread is woken.
void AudioHardware::HardwarePowerUp() {
    SetBits(Register(clockRegs, clocks::kCKEN), clocks::kCkenAc97);
    CodecReset();
    AmpApply();
    poweredDown = 0;
    // Output that ran at power-down starts again, so queued buffers play on and their
    // done notifications come: the DMA thread primes both halves under the device lock.
    if (restartOnResume.load()) SetEvent(dmaEvent);
}

void ReleaseHardware() {
    AudioHardware* hw = Hardware;
    if (!hw) return;
    hw->stopping = 1;
    EndThread(hw->dmaThread, hw->dmaEvent);
    EndThread(hw->ampThread, AmpEvent);

    EnterCriticalSection(&hw->deviceLock);
    hw->DmaStop();
    StreamLink& list = hw->device.streams;
    while (list.next != &list) {
        auto* stream = static_cast<OutputStream*>(list.next);
        hw->device.UnlinkStream(stream);
        delete stream;
    }
    LeaveCriticalSection(&hw->deviceLock);

    DMA_ADAPTER_OBJECT adapter{sizeof(DMA_ADAPTER_OBJECT), Internal, 0};
    if (hw->buffer) {
        PHYSICAL_ADDRESS physical{};
        physical.QuadPart = hw->bufferPhys;
        HalFreeCommonBuffer(&adapter, 2 * kDmaHalfBytes, physical, hw->buffer, FALSE);
    }
    for (int i = 0; i < 2; ++i) {
        if (!hw->descVirt[i]) continue;
        PHYSICAL_ADDRESS physical{};
        physical.QuadPart = hw->descPhys[i];
        HalFreeCommonBuffer(&adapter, 32, physical, hw->descVirt[i], FALSE);
    }
    hw->dmaEvent = nullptr;  // the channel's event, kept for the next bring-up
    CloseAndClear(hw->aclinkMutex);
    CloseAndClear(AmpEvent);
    CloseAndClear(AmpCloseEvent);
    Unmap(GpioRegs, window::kGpioBytes);
    Unmap(AcLinkRegs, window::kAc97Bytes);
    Unmap(TimerRegs, window::kOsTimerBytes);
    Unmap(hw->clockRegs, window::kClockManagerBytes);
    Unmap(hw->boardReg, window::kBoardRegBytes);
    DeleteCriticalSection(&hw->deviceLock);
    DeleteCriticalSection(&hw->ampLock);

    Hardware = nullptr;
    hw->~AudioHardware();
    LocalFree(hw);

    OutputRate = 0;
    RateReciprocal = 0;
    CodecPowerShadow = 0xFFFF;
    AmpOn = 0;
    VolumeMuted = 0;
    PreparedHeaderCount = 0;
    OpenStreamCount = 0;
}

}  // namespace sonicbay
