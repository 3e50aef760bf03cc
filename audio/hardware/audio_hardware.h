// SonicBay's one hardware context and the driver-wide values around it: the objects
// that the hardware half (entry points, bring-up, codec access, DMA engine, amplifier
// policy) and the stream half (wave messages, output device, streams, mixer) share.
//
// The hardware half defines everything declared here; the stream half uses it:
//
//   EnterCriticalSection(&Hardware->deviceLock);   // a wave message
//   Hardware->DmaStart();                           // StartOutput of the output device
//   OpenStreamCount += 1; AmpTryOn();               // StreamOpened
//   LeaveCriticalSection(&Hardware->deviceLock);
#pragma once

#include <atomic>

#include "audio/wave/output_device.h"
#include "ce/kernel.h"
#include "ce/shared_word.h"
#include "ce/types.h"

namespace sonicbay {

// Results of the codec and DMA routines.
constexpr DWORD kHwOk = 0;
constexpr DWORD kHwNoAnswer = 2;    // the controller or the codec did not answer in time
constexpr DWORD kHwBadRate = 3;     // a sample rate the codec is not given

// The DMA buffer: two halves of 1024 16-bit stereo frames.
constexpr DWORD kDmaHalfBytes = 4096;
constexpr DWORD kDmaHalfFrames = kDmaHalfBytes / 4;

class AudioHardware {
  public:
    // Builds the embedded output device (which reads "OverGain") and the device lock;
    // touches no hardware.
    AudioHardware();
    AudioHardware(const AudioHardware&) = delete;
    AudioHardware& operator=(const AudioHardware&) = delete;

    BOOL HardwareInit();
    void HardwarePowerDown();
    void HardwarePowerUp();

    // The codec lock "ACLINK_CONTROL" (3000 ms); inside the power callbacks it is not
    // taken and LockAcLink answers TRUE at once. *owned tells whether this call took the
    // mutex, and UnlockAcLink gives back exactly that: a power callback that begins or
    // ends between the two neither keeps the mutex held for ever nor releases it unowned.
    BOOL LockAcLink(bool* owned);
    void UnlockAcLink(bool owned);

    // DMA output engine. DmaStart and DmaFillHalf run with deviceLock held.
    BOOL DmaSetup();
    void DmaStart();
    void DmaStop();
    DWORD DmaFillHalf(DWORD half);

    // Fields, in the order the driver declares them.
    // Words that threads share without a lock are read and written whole through the
    // platform's interlocked calls.
    ce::SharedWord<DWORD> inPowerCallback{0};  // 1 while WAV_PowerUp / WAV_PowerDown run
    ce::SharedWord<DWORD> poweredDown{0};      // 1 from power-down until power-up has finished
    ce::SharedWord<LONG> powerState{0};        // device power state D0..D4 (IOCTL_POWER_SET)
    CRITICAL_SECTION deviceLock{};       // re-entrant; guards streams, mixer, DMA halves
    // Serialises the speaker path's decisions (AmpTryOn, AmpTryOff and the pending
    // turn-off of a close): a decision reads the counts and stores AmpOn in one step, so a
    // stream that opens meanwhile is decided after it. Taken after deviceLock, before the
    // codec lock.
    CRITICAL_SECTION ampLock{};
    HANDLE dmaController = nullptr;
    volatile ULONG* clockRegs = nullptr;
    volatile ULONG* boardReg = nullptr;
    HardwareOutputDevice device;
    BYTE* halfVirt[2] = {nullptr, nullptr};
    DWORD halfPhys[2] = {0, 0};
    ce::SharedWord<DWORD> dmaRunning{0};    // also stopped by the power-down callback
    DWORD halfBytes[2] = {0, 0};
    HANDLE dmaEvent = nullptr;
    DWORD nextHalf = 0;
    HANDLE aclinkMutex = nullptr;
    BYTE* descVirt[2] = {nullptr, nullptr};
    DWORD descPhys[2] = {0, 0};

    // Beyond the fields above: what lets the driver end its threads before it is
    // unloaded, and restart output after a resume.
    HANDLE dmaThread = nullptr;
    HANDLE ampThread = nullptr;
    ce::SharedWord<DWORD> stopping{0};          // the service threads end at their next wake
    ce::SharedWord<DWORD> restartOnResume{0};   // output ran when the power went down
    BYTE* buffer = nullptr;                  // the DMA buffer whose halves halfVirt names
    DWORD bufferPhys = 0;
};

// The single instance, created by the first WAV_Init; null until then.
extern AudioHardware* Hardware;

// Output sample rate in Hz and floor(2^32 / OutputRate) + 1; each changed by one aligned
// 32-bit store (control code 4 changes them without the device lock).
extern ce::SharedWord<DWORD> OutputRate;
extern ce::SharedWord<DWORD> RateReciprocal;

// Amplifier policy state: single 32-bit words read and written without a lock, through
// the platform's interlocked calls.
extern ce::SharedWord<LONG> AmpOn;
extern ce::SharedWord<LONG> VolumeMuted;          // written only by SetDeviceVolume
extern ce::SharedWord<LONG> PreparedHeaderCount;  // +1 WODM_PREPARE, -1 WODM_UNPREPARE
extern ce::SharedWord<LONG> OpenStreamCount;      // +1 StreamOpened, -1 StreamClosed

// Amplifier policy: writes the speaker path state to the codec and the board, and the
// turn-on and turn-off decisions.
void AmpApply();
void AmpTryOn();
void AmpTryOff();

// True when `rate` is one of the nine output rates the codec is given.
bool IsAllowedOutputRate(DWORD rate);

}  // namespace sonicbay
