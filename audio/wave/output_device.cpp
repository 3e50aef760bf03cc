// The output device: its construction from the registry, the format test, the
// capabilities records and the stream factory.
#include "audio/wave/output_device.h"

#include <algorithm>
#include <cstring>

#include "audio/hardware/audio_hardware.h"
#include "audio/wave/output_stream.h"
#include "ce/caller.h"
#include "ce/registry.h"

namespace sonicbay {
namespace {

// Capabilities: maker 1, product 24, all twelve standard formats, one channel reported
// (stereo streams are accepted all the same), playback rate and volume.
constexpr WORD kMakerId = 1;
constexpr WORD kProductId = 24;
constexpr MMVERSION kDriverVersion = 1;
constexpr DWORD kStandardFormats = 0x0FFF;
constexpr DWORD kMaxHwStreams = 0xFFFF;
constexpr DWORD kMinSampleRate = 8000;
constexpr DWORD kMaxSampleRate = 48000;

WAVEOUTCAPS MakeCaps() {
    WAVEOUTCAPS caps{};
    caps.wMid = kMakerId;
    caps.wPid = kProductId;
    caps.vDriverVersion = kDriverVersion;
    constexpr char16_t kName[] = u"Audio Output";
    std::copy(std::begin(kName), std::end(kName), caps.szPname);
    caps.dwFormats = kStandardFormats;
    caps.wChannels = 1;
    caps.wReserved1 = 0;
    caps.dwSupport = WAVECAPS_PLAYBACKRATE | WAVECAPS_VOLUME;
    return caps;
}

constexpr WAVEOUTEXTCAPS kExtCaps{kMaxHwStreams, kMaxHwStreams, 0, 0, 0, kMinSampleRate,
                                  kMaxSampleRate};

// Copies the first min(size, sizeof record) bytes of `record` to the caller.
template <typename Record>
MMRESULT CopyRecordOut(PVOID destination, DWORD size, const Record& record) {
    const size_t bytes = std::min<size_t>(size, sizeof record);
    return ce::CopyToCaller(destination, &record, bytes) ? MMSYSERR_NOERROR : kCallerFault;
}

LONG ReadOverGain() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return kUnityOverGain;
    LONG value = kUnityOverGain;
    DWORD type = 0, size = sizeof value;
    const LONG read =
        RegQueryValueExW(key, kOverGainValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || size != sizeof value) return kUnityOverGain;
    return std::clamp(value, kMinOverGain, kMaxOverGain);
}

}  // namespace

OutputDevice::OutputDevice() : overGain(ReadOverGain()) {}

BOOL OutputDevice::IsSupportedFormat(const WAVEFORMATEX* format) {
    return format->wFormatTag == WAVE_FORMAT_PCM &&
           (format->nChannels == 1 || format->nChannels == 2) &&
           (format->wBitsPerSample == 8 || format->wBitsPerSample == 16) &&
           format->nSamplesPerSec != 0;
}

BOOL HardwareOutputDevice::IsSupportedFormat(const WAVEFORMATEX* format) {
    return OutputDevice::IsSupportedFormat(format);
}

MMRESULT HardwareOutputDevice::GetExtCaps(PVOID destination, DWORD size) {
    return CopyRecordOut(destination, size, kExtCaps);
}

MMRESULT HardwareOutputDevice::GetCaps(PVOID destination, DWORD size) {
    static const WAVEOUTCAPS caps = MakeCaps();
    return CopyRecordOut(destination, size, caps);
}

void HardwareOutputDevice::StartOutput() {
    Hardware->DmaStart();
}

OutputStream* HardwareOutputDevice::CreateStream(const WAVEOPENDESC* descriptor) {
    const WAVEFORMATEX* format = descriptor->lpFormat;
    if (format->nChannels == 1)
        return format->wBitsPerSample == 8 ? static_cast<OutputStream*>(new Mono8Stream)
                                           : new Mono16Stream;
    return format->wBitsPerSample == 8 ? static_cast<OutputStream*>(new Stereo8Stream)
                                       : new Stereo16Stream;
}

}  // namespace sonicbay
