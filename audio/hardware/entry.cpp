// SonicBay's stream-driver entry points: WAV_Init builds the one AudioHardware, WAV_Open
// and WAV_Close hand out 4-byte open handles, WAV_PowerDown and WAV_PowerUp run the power
// sequences, and WAV_IOControl answers the output-rate, codec-register, wave-message and
// power-management control codes. Every access to a caller's buffer is a guarded copy: a
// bad address ends the call with last error E_FAIL.
//
// WAV_Deinit ends the DMA and amplifier threads and releases everything the bring-up
// obtained, so that the library can be unloaded; the library's process detach does the
// same for a bring-up that failed (its WAV_Init returned 0 and the device manager unloads
// the library without a WAV_Deinit). The DMA channel, which the board's DMA library cannot
// take back, is kept for a WAV_Init that follows in the same load, and its event is closed
// at the process detach.
#include <new>

#include "audio/hardware/codec.h"
#include "audio/hardware/driver.h"
#include "audio/hardware/registers.h"
#include "audio/wave/wave_message.h"
#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/power.h"
#include "ce/registry.h"

namespace sonicbay {
namespace {

constexpr DWORD_PTR kDeviceContext = 1;
constexpr DWORD kInitSettleMs = 1000;

// Control codes of the driver's own.
constexpr DWORD IOCTL_GET_OUTPUT_RATE = 3;
constexpr DWORD IOCTL_SET_OUTPUT_RATE = 4;
constexpr DWORD IOCTL_CODEC_READ = 20;
constexpr DWORD IOCTL_CODEC_WRITE = 21;

// Whether HardwareInit finished; the control codes and power callbacks act only then.
bool HardwareReady = false;

// The answer of one control code: FALSE, TRUE, or a caller's buffer that faulted, which
// ends the call with E_FAIL as the device's access-violation guard does.
enum class Answer { kFalse, kTrue, kFault };

Answer Of(BOOL result) {
    return result ? Answer::kTrue : Answer::kFalse;
}

template <class T>
bool ReadCaller(const void* address, T* value) {
    return ce::CopyFromCaller(value, address, sizeof *value);
}

template <class T>
bool WriteCaller(void* address, const T& value) {
    return ce::CopyToCaller(address, &value, sizeof value);
}

POWER_CAPABILITIES Capabilities() {
    POWER_CAPABILITIES caps{};
    caps.DeviceDx = 0x1F;  // D0 to D4
    for (DWORD& power : caps.Power) power = 1;
    return caps;
}

Answer GetOutputRate(PBYTE out, DWORD out_size, PDWORD returned) {
    // The count is written first, whatever the buffers.
    if (returned && !WriteCaller<DWORD>(returned, sizeof(DWORD))) return Answer::kFault;
    if (!out || out_size != sizeof(DWORD)) return Answer::kFalse;
    if (!WriteCaller<DWORD>(out, OutputRate.load())) return Answer::kFault;
    return Answer::kTrue;
}

Answer SetOutputRate(PBYTE in, DWORD in_size) {
    if (!in || in_size != sizeof(DWORD)) return Answer::kFalse;
    DWORD rate = 0;
    if (!ReadCaller(in, &rate)) return Answer::kFault;
    if (!IsAllowedOutputRate(rate)) return Answer::kFalse;
    OutputRate = rate;
    RateReciprocal = static_cast<DWORD>((uint64_t{1} << 32) / rate + 1);
    Hardware->device.RecomputeAllSteps();
    // A key that cannot be opened leaves the rate in force for this boot only.
    if (HKEY key = OpenDriverKey()) {
        RegSetValueExW(key, u"OutSamplingRate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rate),
                       sizeof rate);
        RegCloseKey(key);
    }
    return Answer::kTrue;
}

Answer ReadCodecRegister(PBYTE in, DWORD in_size, PBYTE out, DWORD out_size) {
    if (!in || in_size == 0 || !out || out_size < sizeof(WORD)) return Answer::kFalse;
    BYTE reg = 0;
    if (!ReadCaller(in, &reg)) return Answer::kFault;
    bool owned = false;
    if (!Hardware->LockAcLink(&owned)) return Answer::kFalse;
    WORD value = 0;
    const DWORD result = CodecRead(reg, &value);
    Hardware->UnlockAcLink(owned);
    if (result != kHwOk) return Answer::kFalse;
    return WriteCaller<WORD>(out, value) ? Answer::kTrue : Answer::kFault;
}

Answer WriteCodecRegister(PBYTE in, DWORD in_size) {
    if (!in || in_size != sizeof(DWORD)) return Answer::kFalse;
    DWORD word = 0;
    if (!ReadCaller(in, &word)) return Answer::kFault;
    const DWORD reg = word >> 16;
    // Only registers whose slot lies in the controller's window are reached.
    if (reg > ac97::kLastReachableRegister) return Answer::kFalse;
    bool owned = false;
    if (!Hardware->LockAcLink(&owned)) return Answer::kFalse;
    const DWORD result = CodecWrite(reg, static_cast<WORD>(word & 0xFFFF));
    Hardware->UnlockAcLink(owned);
    return Of(result == kHwOk);
}

// The four power codes set the last error to 0 or ERROR_BAD_FORMAT and answer TRUE
// exactly for 0; the count goes to actualOut only on success.
Answer PowerCode(DWORD code, PBYTE out, DWORD out_size, PDWORD returned) {
    const DWORD needed = code == IOCTL_POWER_CAPABILITIES ? sizeof(POWER_CAPABILITIES) : sizeof(DWORD);
    if (!out || out_size < needed) {
        SetLastError(ERROR_BAD_FORMAT);
        return Answer::kFalse;
    }
    bool written = true;
    switch (code) {
        case IOCTL_POWER_CAPABILITIES:
            written = WriteCaller(out, Capabilities());
            break;
        case IOCTL_POWER_GET:
            written = WriteCaller<LONG>(out, Hardware->powerState.load());
            break;
        case IOCTL_POWER_SET: {
            // The platform passes the requested state in the output buffer.
            LONG requested = 0;
            if (!ReadCaller(out, &requested)) return Answer::kFault;
            if (SetPowerState(requested) != ERROR_SUCCESS) {
                SetLastError(ERROR_BAD_FORMAT);
                return Answer::kFalse;
            }
            written = WriteCaller<LONG>(out, Hardware->powerState.load());
            break;
        }
        default:  // IOCTL_POWER_QUERY
            written = WriteCaller<LONG>(out, PwrDeviceUnspecified);
            break;
    }
    if (!written || (returned && !WriteCaller<DWORD>(returned, needed))) return Answer::kFault;
    SetLastError(ERROR_SUCCESS);
    return Answer::kTrue;
}

Answer Control(DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size, PDWORD returned) {
    switch (code) {
        case IOCTL_GET_OUTPUT_RATE:
            return GetOutputRate(out, out_size, returned);
        case IOCTL_SET_OUTPUT_RATE:
            return SetOutputRate(in, in_size);
        case IOCTL_CODEC_READ:
            return ReadCodecRegister(in, in_size, out, out_size);
        case IOCTL_CODEC_WRITE:
            return WriteCodecRegister(in, in_size);
        case IOCTL_WAV_MESSAGE:
            // The dispatcher sets its own last error, E_FAIL for a record it could not read.
            return Of(DispatchWaveMessage(reinterpret_cast<PMMDRV_MESSAGE_PARAMS>(in),
                                          reinterpret_cast<PDWORD>(out)));
        case IOCTL_POWER_CAPABILITIES:
        case IOCTL_POWER_GET:
        case IOCTL_POWER_SET:
        case IOCTL_POWER_QUERY:
            return PowerCode(code, out, out_size, returned);
        default:
            return Answer::kFalse;
    }
}

}  // namespace

DWORD SetPowerState(LONG state) {
    switch (state) {
        case D0:
            Hardware->powerState = D0;
            EventModify(AmpEvent, EVENT_SET);
            return ERROR_SUCCESS;
        case D1:
        case D2:
            Hardware->powerState = state;
            return ERROR_SUCCESS;
        case D3:
        case D4:
            Hardware->powerState = state;
            AmpTryOff();
            return ERROR_SUCCESS;
        default:
            return ERROR_BAD_FORMAT;
    }
}

}  // namespace sonicbay

using namespace sonicbay;

CE_EXPORT DWORD_PTR WAV_Init(LPCWSTR active_key, LPCVOID bus_context) {
    (void)active_key;
    (void)bus_context;
    Sleep(kInitSettleMs);
    if (Hardware) return kDeviceContext;
    void* memory = LocalAlloc(LMEM_FIXED, sizeof(AudioHardware));
    if (!memory) return 0;
    Hardware = new (memory) AudioHardware;
    HardwareReady = Hardware->HardwareInit() == TRUE;
    return HardwareReady ? kDeviceContext : 0;
}

CE_EXPORT BOOL WAV_Deinit(DWORD_PTR device_context) {
    (void)device_context;
    HardwareReady = false;
    ReleaseHardware();
    return TRUE;
}

CE_EXPORT DWORD_PTR WAV_Open(DWORD_PTR device_context, DWORD access, DWORD share_mode) {
    (void)device_context;
    (void)access;
    (void)share_mode;
    auto* word = static_cast<DWORD*>(LocalAlloc(LMEM_FIXED, sizeof(DWORD)));
    if (!word) return 0;
    *word = 0;
    return reinterpret_cast<DWORD_PTR>(word);
}

CE_EXPORT BOOL WAV_Close(DWORD_PTR open_context) {
    LocalFree(reinterpret_cast<HLOCAL>(open_context));
    return TRUE;
}

CE_EXPORT void WAV_PowerDown(DWORD_PTR device_context) {
    (void)device_context;
    if (!Hardware || !HardwareReady) return;
    Hardware->inPowerCallback = 1;
    Hardware->HardwarePowerDown();
    Hardware->inPowerCallback = 0;
}

CE_EXPORT void WAV_PowerUp(DWORD_PTR device_context) {
    (void)device_context;
    if (!Hardware || !HardwareReady) return;
    Hardware->inPowerCallback = 1;
    Hardware->HardwarePowerUp();
    Hardware->inPowerCallback = 0;
}

CE_EXPORT BOOL WAV_IOControl(DWORD_PTR open_context, DWORD code, PBYTE in, DWORD in_size,
                             PBYTE out, DWORD out_size, PDWORD returned) {
    (void)open_context;
    SetLastError(ERROR_SUCCESS);
    // A bring-up that failed answers nothing: its windows and DMA may not exist.
    if (!Hardware || !HardwareReady) return FALSE;
    switch (Control(code, in, in_size, out, out_size, returned)) {
        case Answer::kTrue:
            return TRUE;
        case Answer::kFault:
            SetLastError(static_cast<DWORD>(E_FAIL));
            return FALSE;
        default:
            return FALSE;
    }
}

CE_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    if (reason == DLL_PROCESS_DETACH) {
        HardwareReady = false;
        ReleaseHardware();
        ForgetDmaChannel();
    }
    return TRUE;
}
