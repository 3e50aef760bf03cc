// A stand-in for SonicBay's hardware half, so that the stream half runs without the
// board: the contract of audio/hardware/audio_hardware.h defined over an in-memory DMA
// buffer. The DMA engine is driven by hand: DmaStart primes both halves as the driver's
// does, and PumpHalf does what the DMA interrupt thread does at the end of one half, so
// every frame "played" can be read back. The amplifier calls only count.
//
//   HardwareDouble hw;                          // sets Hardware, OutputRate 44100
//   ... open a stream and write a header through DispatchWaveMessage ...
//   hw.PumpHalf();                              // half 0 played, refilled
//   std::vector<int16_t> out = hw.Played();     // interleaved stereo samples
#pragma once

#include <cstdint>
#include <vector>

#include "audio/hardware/audio_hardware.h"

namespace sonicbay_test {

class HardwareDouble {
  public:
    explicit HardwareDouble(DWORD output_rate = 44100);
    ~HardwareDouble();
    HardwareDouble(const HardwareDouble&) = delete;
    HardwareDouble& operator=(const HardwareDouble&) = delete;

    sonicbay::AudioHardware& hw() { return *hardware_; }
    sonicbay::HardwareOutputDevice& device() { return hardware_->device; }

    // Sets OutputRate and RateReciprocal as control code 4 does, then RecomputeAllSteps.
    void SetOutputRate(DWORD rate);

    // The end of the half the DMA engine plays now: that half counts as played and is
    // refilled, as the DMA interrupt thread does. Stops the engine after two empty fills.
    void PumpHalf();
    // Pumps until the engine stops (at most `limit` halves); returns the halves pumped.
    int PumpUntilStopped(int limit = 10000);
    bool Running() const { return hardware_->dmaRunning != 0; }

    // Every played half, in play order, as interleaved 16-bit stereo samples.
    const std::vector<int16_t>& Played() const { return played_; }
    void ClearPlayed() { played_.clear(); }

    int dma_starts = 0;
    int amp_applies = 0;

  private:
    sonicbay::AudioHardware* hardware_;
    std::vector<int16_t> played_;
};

// Counts kept by the double's amplifier calls (reset by each HardwareDouble).
extern int g_stream_opened_calls;
extern int g_stream_closed_calls;

}  // namespace sonicbay_test
