// An audio driver for the tests of the platform's wave calls, until SonicBay itself boots:
// the stream half of SonicBay on the hardware double, behind the audio driver's entry
// points and its wave-message control code. The DMA engine moves when a test says so.
//
// Control codes besides IOCTL_WAV_MESSAGE: kPumpHalf plays one half (the end of a half, as
// the DMA interrupt thread sees it); kPumpUntilStopped plays until the engine stops;
// kPlayedSamples copies the samples played so far (16-bit, interleaved stereo) to the
// output buffer and gives their count in *returned; kLastMessage copies the last message
// record the driver was sent.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "audio/wave/wave_message.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/mmsystem.h"
#include "hardware_double.h"

namespace {

constexpr DWORD kPumpHalf = 0x100;
constexpr DWORD kPumpUntilStopped = 0x101;
constexpr DWORD kPlayedSamples = 0x102;
constexpr DWORD kLastMessage = 0x103;

sonicbay_test::HardwareDouble* g_hardware = nullptr;
// Messages come on any application thread.
ce::kernel::HostMutex g_last_lock;
MMDRV_MESSAGE_PARAMS g_last{};

}  // namespace

CE_EXPORT DWORD_PTR WAV_Init(LPCWSTR, LPCVOID) {
    if (!g_hardware) g_hardware = new sonicbay_test::HardwareDouble(44100);
    return 1;
}
CE_EXPORT BOOL WAV_Deinit(DWORD_PTR) {
    delete g_hardware;
    g_hardware = nullptr;
    return TRUE;
}
CE_EXPORT DWORD_PTR WAV_Open(DWORD_PTR, DWORD, DWORD) {
    return 2;
}
CE_EXPORT BOOL WAV_Close(DWORD_PTR) {
    return TRUE;
}
CE_EXPORT void WAV_PowerDown(DWORD_PTR) {}
CE_EXPORT void WAV_PowerUp(DWORD_PTR) {}

CE_EXPORT BOOL WAV_IOControl(DWORD_PTR, DWORD code, PBYTE in, DWORD, PBYTE out, DWORD out_size,
                             PDWORD returned) {
    switch (code) {
        case IOCTL_WAV_MESSAGE:
            if (in) {
                std::lock_guard lock(g_last_lock);
                std::memcpy(&g_last, in, sizeof g_last);
            }
            return sonicbay::DispatchWaveMessage(reinterpret_cast<PMMDRV_MESSAGE_PARAMS>(in),
                                                 reinterpret_cast<PDWORD>(out));
        case kPumpHalf:
            g_hardware->PumpHalf();
            return TRUE;
        case kPumpUntilStopped:
            g_hardware->PumpUntilStopped();
            return TRUE;
        case kPlayedSamples: {
            const auto& played = g_hardware->Played();
            const size_t n = std::min<size_t>(played.size(), out_size / 2);
            std::memcpy(out, played.data(), 2 * n);
            if (returned) *returned = static_cast<DWORD>(n);
            return TRUE;
        }
        case kLastMessage:
            if (out_size < sizeof g_last) return FALSE;
            {
                std::lock_guard lock(g_last_lock);
                std::memcpy(out, &g_last, sizeof g_last);
            }
            return TRUE;
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
}
