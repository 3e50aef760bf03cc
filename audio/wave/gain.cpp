// Stream gain and resampling step. A stream's volume, its gain class, the class limit and
// (for classes 0 and 1) the device volume become one gain multiplier through the
// attenuation table; the stream's rate, its playback rate and the output rate become the
// step. Both are computed once per change, never per sample.
#include <cstdint>

#include "audio/hardware/audio_hardware.h"
#include "audio/wave/output_device.h"
#include "audio/wave/output_stream.h"
#include "ce/caller.h"
#include "ce/kernel.h"

namespace sonicbay {
namespace {

// Gain classes below this one follow the device volume.
constexpr DWORD kFirstClassWithoutDeviceVolume = 2;

// A 16-bit volume scaled by another, rounded up: (a * b + 0xFFFF) >> 16.
DWORD ScaleVolume(DWORD a, DWORD b) {
    return ((a & 0xFFFF) * (b & 0xFFFF) + 0xFFFF) >> 16;
}

template <typename Visit>
void ForEachStream(StreamLink& list, Visit visit) {
    for (StreamLink* link = list.next; link != &list; link = link->next)
        visit(static_cast<OutputStream*>(link));
}

}  // namespace

LONG StepFor(DWORD samples_per_sec, DWORD playback_rate, DWORD rate_reciprocal) {
    // (rate * playback) is up to 64 bits and the product with the reciprocal up to 96:
    // split the first into halves, so that 64-bit arithmetic (also on a 32-bit target)
    // gives the exact value of the 96-bit product shifted right by 33.
    const uint64_t speed = uint64_t{samples_per_sec} * playback_rate;
    const uint64_t low = (speed & 0xFFFFFFFFu) * rate_reciprocal;
    const uint64_t high = (speed >> 32) * rate_reciprocal;
    const uint64_t step = (high + (low >> 32)) >> 1;
    if (step == 0) return kMinStep;
    return step > static_cast<uint64_t>(kMaxStep) ? kMaxStep : static_cast<LONG>(step);
}

LONG OutputStream::Attenuate(DWORD stream_volume) const {
    DWORD v = stream_volume & 0xFFFF;
    if (gainClass < kFirstClassWithoutDeviceVolume) v = ScaleVolume(device->deviceVolume, v);
    const DWORD g = ScaleVolume(device->gainClassLimit[gainClass], v);
    if (g == 0) return 0;
    return AttenuationTable[63 - (g >> 10)];
}

void OutputStream::RecomputeGain() {
    gain = Attenuate(volume);
    overGain = device->overGain;
}

void OutputStream::RecomputeStep() {
    step = StepFor(format.nSamplesPerSec, playbackRate, RateReciprocal.load());
}

MMRESULT OutputStream::GetPlaybackRate(PDWORD caller_destination) const {
    return ce::CopyToCaller(caller_destination, &playbackRate, sizeof playbackRate)
               ? MMSYSERR_NOERROR
               : kCallerFault;
}

MMRESULT ResamplingStream::SetPlaybackRate(DWORD rate) {
    playbackRate = rate;
    RecomputeStep();
    return MMSYSERR_NOERROR;
}

void OutputDevice::RecomputeAllGains() {
    ForEachStream(streams, [](OutputStream* stream) { stream->RecomputeGain(); });
}

void OutputDevice::RecomputeAllSteps() {
    EnterCriticalSection(&Hardware->deviceLock);
    ForEachStream(streams, [](OutputStream* stream) { stream->RecomputeStep(); });
    LeaveCriticalSection(&Hardware->deviceLock);
}

MMRESULT OutputDevice::SetDeviceVolume(DWORD new_volume) {
    deviceVolume = new_volume;
    if (new_volume != 0 && VolumeMuted.load() == 1) {
        VolumeMuted.store(0);
        AmpApply();
    } else if (new_volume == 0 && VolumeMuted.load() == 0) {
        VolumeMuted.store(1);
        AmpApply();
    }
    RecomputeAllGains();
    return MMSYSERR_NOERROR;
}

}  // namespace sonicbay
