// An output stream's life: its allocation, open, close, pause and restart, its reference
// count and its callbacks to the client.
#include "audio/wave/output_stream.h"

#include <cstring>

#include "audio/hardware/audio_hardware.h"
#include "ce/kernel.h"

namespace sonicbay {
namespace {

// A new stream waits this long after its gain is set, before it joins the mix.
constexpr DWORD kOpenSettleMs = 5;

}  // namespace

void* OutputStream::operator new(size_t bytes) noexcept {
    return LocalAlloc(LMEM_FIXED, bytes);
}

void OutputStream::operator delete(void* block) noexcept {
    if (block) LocalFree(block);
}

MMRESULT OutputStream::OpenWave(OutputDevice* owner, const WAVEOPENDESC* descriptor, DWORD) {
    refCount = 1;
    device = owner;
    callback = descriptor->dwCallback;
    callbackInstance = descriptor->dwInstance;
    waveHandle = descriptor->hWave;
    running = 0;
    closed = false;

    // A PCM format has no extra bytes: its cbSize is not the client's to set.
    format = WAVEFORMATEX{};
    if (descriptor->lpFormat->wFormatTag == WAVE_FORMAT_PCM) {
        std::memcpy(&format, descriptor->lpFormat, kPcmWaveFormatBytes);
        format.cbSize = 0;
    } else {
        std::memcpy(&format, descriptor->lpFormat, sizeof format);
    }

    queueHead = currentHeader = queueTail = nullptr;
    readPtr = readEnd = readableEnd = nullptr;
    bytesConsumed = 0;
    loopsLeft = 0;
    gainClass = 0;
    volume = owner->initialStreamVolume;
    RecomputeGain();
    Sleep(kOpenSettleMs);
    owner->LinkStream(this);
    NotifyOpen();
    return MMSYSERR_NOERROR;
}

MMRESULT OutputStream::CloseWave() {
    if (queueHead != nullptr) return WAVERR_STILLPLAYING;
    // Closed before the client hears of it, so that a second close from the callback
    // finds no open stream.
    closed = true;
    NotifyClose();
    device->StreamClosed();
    return MMSYSERR_NOERROR;
}

MMRESULT OutputStream::Restart() {
    running = 1;
    if (currentHeader != nullptr) device->StartOutput();
    return MMSYSERR_NOERROR;
}

MMRESULT OutputStream::Pause() {
    running = 0;
    return MMSYSERR_NOERROR;
}

void OutputStream::Notify(UINT message, DWORD_PTR param1) {
    if (callback == 0) return;
    reinterpret_cast<WAVEOUTPROC>(callback)(static_cast<HWAVEOUT>(waveHandle), message,
                                            callbackInstance, param1, 0);
}

void OutputStream::NotifyDone(LPWAVEHDR header) {
    Notify(MM_WOM_DONE, reinterpret_cast<DWORD_PTR>(header));
}

void OutputStream::NotifyOpen() {
    Notify(MM_WOM_OPEN, 0);
}

void OutputStream::NotifyClose() {
    Notify(MM_WOM_CLOSE, 0);
}

LONG OutputStream::AddRef() {
    return ++refCount;
}

LONG OutputStream::Release() {
    const LONG count = --refCount;
    if (count == 0) {
        device->UnlinkStream(this);
        delete this;
    }
    return count;
}

DWORD OutputStream::SourceFrameBytes() const {
    return static_cast<DWORD>(format.nChannels) * (format.wBitsPerSample == 8 ? 1u : 2u);
}

MMRESULT ResamplingStream::OpenWave(OutputDevice* owner, const WAVEOPENDESC* descriptor,
                                    DWORD flags) {
    OutputStream::OpenWave(owner, descriptor, flags);
    SetPlaybackRate(kNormalPlaybackRate);
    prevLeft = prevRight = curLeft = curRight = 0;
    phase = kOpenPhase;
    Restart();
    return MMSYSERR_NOERROR;
}

}  // namespace sonicbay
