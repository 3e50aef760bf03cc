// SonicBay's output device: the one device that every output stream plays through. It
// owns the list of open streams, the device volume, the over-gain and the four gain-class
// limits; it opens streams, mixes them into the DMA buffer and reports its capabilities.
//
// `OutputDevice` holds what every output device shares; `HardwareOutputDevice` is the one
// that `AudioHardware` embeds. Their virtual operations are declared in slot order. The
// hardware half of the driver defines `HardwareOutputDevice::StreamOpened` and
// `StreamClosed` (the amplifier policy); the stream half defines the rest.
//
//   EnterCriticalSection(&Hardware->deviceLock);
//   BYTE* last = Hardware->device.MixAll(half, half + kDmaHalfBytes);   // DmaFillHalf
//   LeaveCriticalSection(&Hardware->deviceLock);
#pragma once

#include "ce/mmsystem.h"
#include "ce/types.h"

namespace sonicbay {

class OutputStream;

// Volumes: only the low 16 bits count, 0xFFFF is full volume.
constexpr DWORD kFullVolume = 0xFFFF;
// Four gain classes (0 and 1 follow the device volume, 2 and 3 do not).
constexpr DWORD kGainClassCount = 4;
// Over-gain has four fraction bits: 16 is unity.
constexpr LONG kUnityOverGain = 16;
// "OverGain" is kept where the product with a scaled sample fits 32 bits.
constexpr LONG kMinOverGain = -65535;
constexpr LONG kMaxOverGain = 65535;

// Result of an operation that had to give up because a caller's record or buffer could not
// be read or written; the wave message then fails with E_FAIL. Never a platform code.
constexpr MMRESULT kCallerFault = 0xFFFFFFFFu;

// Membership in the device's circular stream list. The device's sentinel is a bare link;
// every other link is the first base of an OutputStream.
struct StreamLink {
    StreamLink* next = this;
    StreamLink* prev = this;
};

class OutputDevice {
  public:
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // ---- Virtual operations, in slot order ----
    // 0: PCM, 1 or 2 channels, 8 or 16 bits, any non-zero rate. `format` is the driver's
    // own copy of the client's record.
    virtual BOOL IsSupportedFormat(const WAVEFORMATEX* format);
    // 1, 2: copy the first min(size, record size) bytes of the record to the caller's
    // destination; 0, or kCallerFault when the destination cannot be written.
    virtual MMRESULT GetExtCaps(PVOID destination, DWORD size) = 0;
    virtual MMRESULT GetCaps(PVOID destination, DWORD size) = 0;
    // 3: start the output engine (it mixes at once when it was idle).
    virtual void StartOutput() = 0;
    // 4: a stream object of the class that the format selects, or null without memory.
    // `descriptor` is the driver's copy; its lpFormat points at the driver's copy of the
    // format.
    virtual OutputStream* CreateStream(const WAVEOPENDESC* descriptor) = 0;
    // 5, 6: the open-stream count and the amplifier policy.
    virtual void StreamOpened() = 0;
    virtual void StreamClosed() = 0;

    // ---- Streams ----
    // WODM_OPEN. `descriptor` and `handle_location` are the caller's addresses, read and
    // written through guarded copies. Returns 0, WAVERR_BADFORMAT, MMSYSERR_NOMEM,
    // MMSYSERR_ERROR, MMSYSERR_INVALPARAM (no handle location) or kCallerFault.
    MMRESULT OpenStream(const WAVEOPENDESC* descriptor, DWORD flags, DWORD_PTR handle_location);
    void LinkStream(OutputStream* stream);
    void UnlinkStream(OutputStream* stream);
    // The open stream whose handle (its address) is `handle`, or null; the handle is
    // compared, never followed.
    OutputStream* FindOpenStream(DWORD_PTR handle);

    // Renders every stream into the output range of 16-bit stereo frames; returns the end
    // of the furthest frame any stream wrote (start when none did).
    BYTE* MixAll(BYTE* start, BYTE* end);

    // ---- Gain and step ----
    void RecomputeAllGains();
    // Gives every stream the step for the current output rate. Takes the device lock for
    // the walk, so a stream closing at the same time is never touched after it is freed.
    void RecomputeAllSteps();
    MMRESULT SetDeviceVolume(DWORD volume);

    // ---- Fields, in order ----
    StreamLink streams;                       // oldest first
    DWORD deviceVolume = kFullVolume;         // all 32 bits kept, low 16 used
    LONG overGain = kUnityOverGain;           // from "OverGain"
    DWORD initialStreamVolume = kFullVolume;  // each new stream's volume
    DWORD gainClassLimit[kGainClassCount] = {kFullVolume, kFullVolume, kFullVolume, kFullVolume};

  protected:
    // Empty list, full volumes and limits, and "OverGain" from the driver's key (16 when
    // it cannot be read, clamped to kMinOverGain..kMaxOverGain).
    OutputDevice();
    ~OutputDevice() = default;
};

// The device that AudioHardware embeds: streams play through the DMA engine.
class HardwareOutputDevice final : public OutputDevice {
  public:
    HardwareOutputDevice() = default;
    ~HardwareOutputDevice() = default;

    BOOL IsSupportedFormat(const WAVEFORMATEX* format) override;
    MMRESULT GetExtCaps(PVOID destination, DWORD size) override;
    MMRESULT GetCaps(PVOID destination, DWORD size) override;
    void StartOutput() override;  // AudioHardware::DmaStart
    OutputStream* CreateStream(const WAVEOPENDESC* descriptor) override;
    // Defined by the hardware half: OpenStreamCount += 1 and AmpTryOn; OpenStreamCount -= 1
    // and the delayed AmpTryOff.
    void StreamOpened() override;
    void StreamClosed() override;
};

// Registry key of the driver's settings and the over-gain value in it.
inline constexpr const WCHAR* kDriverKey = u"Drivers\\BuiltIn\\SonicBay";
inline constexpr const WCHAR* kOverGainValue = u"OverGain";

}  // namespace sonicbay
