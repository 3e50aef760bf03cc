// The power-fail service: interrupt 34 tells that main power is failing. After the
// debounce the service checks the power-good line (GPIO 14) and ignores repeats within
// 2000 ms; for a real failure it switches the board outputs to a safe state, hands the HAL
// the power-fail record, asks the power-button driver (or the power manager) to suspend,
// waits until the status poll thread has seen the resume, and puts the outputs back.
//
// Board registers: A0 (offset 0 of the block at 0x100000A0; bits 15, 10, 8 are saved and
// restored, bit 0 is the audio amplifier and stays off), W10 (0x10000010, bit 0 saved and
// restored), C0 and C10 (offsets 0 and 0x10 of the block at 0x100000C0, switched for the
// suspend and left so). GPIO 46 is driven high and back low if it was low; GPIO 26 and
// GPIO 116 are driven high and stay so.
#include "battery/board/board.h"
#include "battery/board/board_threads.h"
#include "battery/frame/driver.h"
#include "battery/gauge/gauge.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hal.h"
#include "ce/interrupts.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "ce/power.h"

namespace {

constexpr DWORD kPowerFailInterrupt = 34;
constexpr DWORD kButtonOpenAttempts = 60;
constexpr DWORD kButtonRetryMs = 1000;
constexpr DWORD kRepeatWindowMs = 2000;
constexpr DWORD kSuspendPollMs = 5;
constexpr DWORD kPowerButtonSuspend = 1;
// HAL requests that take the power-fail record (FILE_DEVICE_HAL, functions 4078 and 4080).
constexpr DWORD kHalPowerFailMx = 0x01013FB8;
constexpr DWORD kHalPowerFailOther = 0x01013FC0;

// Board register bits.
constexpr ULONG kA0Saved15 = 1u << 15;
constexpr ULONG kA0Saved10 = 1u << 10;
constexpr ULONG kA0Saved8 = 1u << 8;
constexpr ULONG kA0SafeMask = 0x8501;  // bits 15, 10, 8 and the amplifier bit 0
constexpr ULONG kW10Saved0 = 1u << 0;
constexpr ULONG kW10SafeMask = 0xFE;
constexpr ULONG kC0Bit4 = 1u << 4;
constexpr ULONG kC0Bit3 = 1u << 3;
constexpr ULONG kC10Bit0 = 1u << 0;
constexpr ULONG kC10Offset = 0x10;

// The request record for the HAL: eleven 32-bit words.
struct PowerFailRecordWords {
    DWORD word[11];
};
static_assert(sizeof(PowerFailRecordWords) == 44);
constexpr PowerFailRecordWords kPowerFailRecord{{0, 0, 0, 0, 1, 2, 16, 1, 1, 0, 115}};

// What the event changed and puts back after the resume.
struct SavedOutputs {
    bool a0_bit15;
    bool a0_bit8;
    bool a0_bit10;
    bool w10_bit0;
    bool gpio46_low;
};

ULONG ReadReg(volatile ULONG* window, ULONG offset = 0) {
    return READ_REGISTER_ULONG(window + offset / sizeof(ULONG));
}

void WriteReg(volatile ULONG* window, ULONG value, ULONG offset = 0) {
    WRITE_REGISTER_ULONG(window + offset / sizeof(ULONG), value);
}

void SetBits(volatile ULONG* window, ULONG bits, ULONG offset = 0) {
    WriteReg(window, ReadReg(window, offset) | bits, offset);
}

void ClearBits(volatile ULONG* window, ULONG bits, ULONG offset = 0) {
    WriteReg(window, ReadReg(window, offset) & ~bits, offset);
}

// Waits `ms` like Sleep; true when the driver is shutting down instead.
bool StopRequestedWithin(DWORD ms) {
    return WaitForSingleObject(ServicesStopEvent, ms) == WAIT_OBJECT_0;
}

// Safe state of the board outputs for the suspend, in this order.
SavedOutputs MakeOutputsSafe() {
    SavedOutputs saved{};
    const ULONG a0 = ReadReg(BoardRegsA0);
    saved.a0_bit15 = (a0 & kA0Saved15) != 0;
    saved.a0_bit8 = (a0 & kA0Saved8) != 0;
    saved.a0_bit10 = (a0 & kA0Saved10) != 0;
    WriteReg(BoardRegsA0, a0 & ~kA0SafeMask);
    const ULONG w10 = ReadReg(BoardRegs10);
    saved.w10_bit0 = (w10 & kW10Saved0) != 0;
    WriteReg(BoardRegs10, w10 & kW10SafeMask);
    saved.gpio46_low = (ReadGpioRegister(pxa27x::gpio::kGPLR1) & pxa27x::gpio::kGpio46) == 0;
    WriteGpioRegister(pxa27x::gpio::kGPSR1, pxa27x::gpio::kGpio46);
    SuspendPending.store(1);
    ClearBits(BoardRegsC0, kC0Bit4);
    SetBits(BoardRegsC0, kC10Bit0, kC10Offset);
    WriteGpioRegister(pxa27x::gpio::kGPSR0, pxa27x::gpio::kGpio26);
    WriteGpioRegister(pxa27x::gpio::kGPSR3, pxa27x::gpio::kGpio116);
    ClearBits(BoardRegsC0, kC0Bit3);
    return saved;
}

void RestoreOutputs(const SavedOutputs& saved) {
    if (saved.a0_bit15) SetBits(BoardRegsA0, kA0Saved15);
    if (saved.a0_bit8) SetBits(BoardRegsA0, kA0Saved8);
    if (saved.a0_bit10) SetBits(BoardRegsA0, kA0Saved10);
    if (saved.w10_bit0) SetBits(BoardRegs10, kW10Saved0);
    if (saved.gpio46_low) WriteGpioRegister(pxa27x::gpio::kGPCR1, pxa27x::gpio::kGpio46);
}

void RequestSuspend(HANDLE power_button) {
    if (power_button != INVALID_HANDLE_VALUE)
        DeviceIoControl(power_button, kPowerButtonSuspend, nullptr, 0, nullptr, 0, nullptr, nullptr);
    else
        PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
}

}  // namespace

DWORD PowerFailThread(LPVOID) {
    HANDLE interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interrupt_event) return 0;
    if (!InterruptInitialize(kPowerFailInterrupt, interrupt_event, nullptr, 0)) {
        CloseHandle(interrupt_event);
        return 0;
    }
    PowerFailRecordWords record = kPowerFailRecord;

    // The power-button driver may come up after this driver: a minute of attempts.
    HANDLE power_button = INVALID_HANDLE_VALUE;
    bool stopping = false;
    for (DWORD attempt = 0; attempt < kButtonOpenAttempts && power_button == INVALID_HANDLE_VALUE;
         ++attempt) {
        if (StopRequestedWithin(kButtonRetryMs)) {
            stopping = true;
            break;
        }
        power_button = CreateFileW(u"PWB1:", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    }
    DWORD last_handled = 0;

    const HANDLE waits[] = {interrupt_event, ServicesStopEvent};
    while (!stopping) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
        Gauge.PfiIrq.store(1);
        if (StopRequestedWithin(PowerFail.DebounceMs)) break;
        const bool power_good =
            (ReadGpioRegister(pxa27x::gpio::kGPLR0) & pxa27x::gpio::kPowerGoodLine) != 0;
        // The unsigned difference is the time since the last handled event, also across a
        // wrap of the tick count. The stored tick starts at 0, so the first 2000 ms after
        // boot are ignored.
        const DWORD now = GetTickCount();
        if (now - last_handled > kRepeatWindowMs && !power_good) {
            const SavedOutputs saved = MakeOutputsSafe();
            DWORD returned = 0;
            KernelIoControl(Gauge.MxBoard.load() ? kHalPowerFailMx : kHalPowerFailOther, &record,
                            sizeof record, nullptr, 0, &returned);
            // A suspend already under way (the power key's) resumes on its own; the outputs
            // stay safe until a suspend begun after this request has resumed as well.
            LONG downs_before = PowerDowns.load();
            RequestSuspend(power_button);
            last_handled = now;
            Gauge.PfiCriticalSuspend.store(1);
            // The device suspends during this wait; the status poll thread clears the flag
            // once it runs again after the resume.
            while (SuspendPending.load() == 1 || ResumedDowns.load() - downs_before <= 0) {
                if (StopRequestedWithin(kSuspendPollMs)) {
                    stopping = true;
                    break;
                }
                // The power manager takes a request made while its key suspend is under
                // way as part of that suspend: once that one has resumed with no suspend
                // begun since, the request is made again. (The power-button driver starts
                // a suspend of its own for each request.)
                if (power_button == INVALID_HANDLE_VALUE && SuspendPending.load() == 0 &&
                    PowerDowns.load() - downs_before <= 0) {
                    SuspendPending.store(1);
                    downs_before = PowerDowns.load();
                    RequestSuspend(power_button);
                }
            }
            if (stopping) break;
            RestoreOutputs(saved);
        }
        // Re-armed only now: no second power-fail interrupt while one is handled.
        InterruptDone(kPowerFailInterrupt);
    }
    InterruptDisable(kPowerFailInterrupt);
    if (power_button != INVALID_HANDLE_VALUE) CloseHandle(power_button);
    CloseHandle(interrupt_event);
    return 0;
}
