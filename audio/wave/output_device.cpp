// The output device: its construction from the registry, the format test, the
// capabilities records, the stream factory, stream open and the stream list, and the mix
// of all streams into one output range.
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

MMRESULT OutputDevice::OpenStream(const WAVEOPENDESC* caller_descriptor, DWORD flags,
                                  DWORD_PTR handle_location) {
    // The descriptor and the format may lie at any alignment in the caller's memory: both
    // are copied, and the stream is built from the copies.
    WAVEOPENDESC descriptor;
    if (!ce::CopyFromCaller(&descriptor, caller_descriptor, sizeof descriptor)) return kCallerFault;
    if (descriptor.lpFormat == nullptr) return WAVERR_BADFORMAT;
    WAVEFORMATEX format{};
    if (!ce::CopyFromCaller(&format, descriptor.lpFormat, kPcmWaveFormatBytes)) return kCallerFault;
    if (format.wFormatTag != WAVE_FORMAT_PCM &&
        !ce::CopyFromCaller(&format, descriptor.lpFormat, sizeof format))
        return kCallerFault;
    descriptor.lpFormat = &format;

    if (!IsSupportedFormat(&format)) return WAVERR_BADFORMAT;
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;

    // The new handle must have somewhere to go before anything is made.
    auto* location = reinterpret_cast<DWORD_PTR*>(handle_location);
    if (location == nullptr) return MMSYSERR_INVALPARAM;
    if (!ce::IsWritable(location, sizeof *location)) return kCallerFault;

    StreamOpened();
    OutputStream* stream = CreateStream(&descriptor);
    if (stream == nullptr) {
        StreamClosed();  // the count goes back: no stream was opened
        return MMSYSERR_NOMEM;
    }
    if (static_cast<LONG>(stream->OpenWave(this, &descriptor, flags)) < 0) {
        delete stream;
        StreamClosed();
        return MMSYSERR_ERROR;
    }
    const DWORD_PTR handle = reinterpret_cast<DWORD_PTR>(stream);
    if (!ce::CopyToCaller(location, &handle, sizeof handle)) {
        // The caller took its location back meanwhile: nobody could address this stream.
        stream->CloseWave();
        stream->Release();
        return kCallerFault;
    }
    return MMSYSERR_NOERROR;
}

void OutputDevice::LinkStream(OutputStream* stream) {
    StreamLink* tail = streams.prev;
    stream->prev = tail;
    stream->next = &streams;
    tail->next = stream;
    streams.prev = stream;
}

void OutputDevice::UnlinkStream(OutputStream* stream) {
    stream->prev->next = stream->next;
    stream->next->prev = stream->prev;
    stream->next = stream->prev = stream;
}

OutputStream* OutputDevice::FindOpenStream(DWORD_PTR handle) {
    for (StreamLink* link = streams.next; link != &streams; link = link->next) {
        auto* stream = static_cast<OutputStream*>(link);
        if (reinterpret_cast<DWORD_PTR>(stream) == handle) return stream->Closed() ? nullptr : stream;
    }
    return nullptr;
}

BYTE* OutputDevice::MixAll(BYTE* start, BYTE* end) {
    BYTE* mixed_end = start;
    // Each stream holds a reference while it fills, and so does the one after it: a
    // client callback may close either, and both stay valid until this walk lets go.
    StreamLink* link = streams.next;
    if (link != &streams) static_cast<OutputStream*>(link)->AddRef();
    while (link != &streams) {
        auto* stream = static_cast<OutputStream*>(link);
        StreamLink* following = stream->next;
        if (following != &streams) static_cast<OutputStream*>(following)->AddRef();
        BYTE* const filled = stream->FillFromQueue(start, end, mixed_end);
        stream->Release();
        if (filled > mixed_end) mixed_end = filled;
        link = following;
    }
    return mixed_end;
}

}  // namespace sonicbay
