/*
 * Runs the stream half's output into a static two-half buffer in memory and keeps what was played.
 * DmaStart primes both halves through DmaFillHalf, which has the device mix its streams; PumpHalf
 * then saves the half due next, refills it and turns to the other. A half's byte count of 0 means
 * that nothing was mixed, and two such halves stop the engine. The constructor resets the shared
 * counters and installs the global Hardware, so only one HardwareDouble can be in use at a time.
 */
#include "hardware_double.h"

#include <cstring>

#include "audio/wave/output_stream.h"
#include "ce/kernel.h"

namespace sonicbay {

namespace {
sonicbay_test::HardwareDouble* g_double = nullptr;
BYTE g_dma_buffer[2 * kDmaHalfBytes];
}  // namespace

AudioHardware::AudioHardware() {
    InitializeCriticalSection(&deviceLock);
    halfVirt[0] = g_dma_buffer;
    halfVirt[1] = g_dma_buffer + kDmaHalfBytes;
}

DWORD AudioHardware::DmaFillHalf(DWORD half) {
    BYTE* start = halfVirt[half];
    BYTE* last = device.MixAll(start, start + kDmaHalfBytes);
    halfBytes[half] = static_cast<DWORD>(last - start);
    // The mix may end early, and the rest of the half still holds samples from its last use, which
    // would be played again.
    std::memset(last, 0, start + kDmaHalfBytes - last);
    return halfBytes[half];
}

void AudioHardware::DmaStart() {
    if (g_double) ++g_double->dma_starts;
    if (dmaRunning) return;
    dmaRunning = 1;
    halfBytes[0] = halfBytes[1] = 0;
    nextHalf = 0;
    DmaFillHalf(0);
    DmaFillHalf(1);
    if (halfBytes[0] == 0 && halfBytes[1] == 0) dmaRunning = 0;
}

void AudioHardware::DmaStop() {
    dmaRunning = 0;
}

void HardwareOutputDevice::StreamOpened() {
    ++sonicbay_test::g_stream_opened_calls;
    OpenStreamCount += 1;
}

void HardwareOutputDevice::StreamClosed() {
    ++sonicbay_test::g_stream_closed_calls;
    OpenStreamCount -= 1;
}

void AmpApply() {
    if (g_double) ++g_double->amp_applies;
}
void AmpTryOn() {}
void AmpTryOff() {}

}  // namespace sonicbay

namespace sonicbay_test {

int g_stream_opened_calls = 0;
int g_stream_closed_calls = 0;

using namespace sonicbay;

HardwareDouble::HardwareDouble(DWORD output_rate) {
    g_stream_opened_calls = g_stream_closed_calls = 0;
    AmpOn = 0;
    VolumeMuted = 0;
    PreparedHeaderCount = 0;
    OpenStreamCount = 0;
    std::memset(g_dma_buffer, 0, sizeof g_dma_buffer);
    hardware_ = new AudioHardware;
    Hardware = hardware_;
    g_double = this;
    SetOutputRate(output_rate);
}

HardwareDouble::~HardwareDouble() {
    // Streams a test left open go with the device.
    StreamLink& list = hardware_->device.streams;
    while (list.next != &list) {
        auto* stream = static_cast<OutputStream*>(list.next);
        // Unlinking moves list.next on to the following stream; without it the loop would go back
        // to a deleted one.
        hardware_->device.UnlinkStream(stream);
        delete stream;
    }
    DeleteCriticalSection(&hardware_->deviceLock);
    g_double = nullptr;
    Hardware = nullptr;
    delete hardware_;
}

void HardwareDouble::SetOutputRate(DWORD rate) {
    OutputRate = rate;
    RateReciprocal = static_cast<DWORD>((uint64_t{1} << 32) / rate + 1);
    hardware_->device.RecomputeAllSteps();
}

void HardwareDouble::PumpHalf() {
    EnterCriticalSection(&hardware_->deviceLock);
    if (hardware_->dmaRunning) {
        const DWORD half = hardware_->nextHalf;
        const auto* samples = reinterpret_cast<const int16_t*>(hardware_->halfVirt[half]);
        // Copied before the refill overwrites it, and in full, so the silence after the last mixed
        // frame counts as played too.
        played_.insert(played_.end(), samples, samples + kDmaHalfBytes / 2);
        hardware_->DmaFillHalf(half);
        hardware_->nextHalf = 1 - half;
        // One empty half is not enough to stop, since the other may still hold sound that has not
        // been played.
        if (hardware_->halfBytes[0] == 0 && hardware_->halfBytes[1] == 0) hardware_->DmaStop();
    }
    LeaveCriticalSection(&hardware_->deviceLock);
}

int HardwareDouble::PumpUntilStopped(int limit) {
    int pumped = 0;
    // The limit ends the loop for a stream that never runs dry, such as one in an endless loop.
    while (Running() && pumped < limit) {
        PumpHalf();
        ++pumped;
    }
    return pumped;
}

}  // namespace sonicbay_test
