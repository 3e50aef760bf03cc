// The board's audio path driven as a driver drives it: register windows mapped with
// MmMapIoSpace, every access through READ/WRITE_REGISTER_ULONG, delays spun on OSCR0, the
// codec reached through the AC'97 access semaphore and the command-done and two-read
// protocols, DMA memory from HalAllocateCommonBuffer and the DMA through Pellora_DMA.
// Everything runs under the virtual clock.
//
//   class RingTest : public audio_test::AudioBoardTest {};
//   TEST_F(RingTest, Plays) {
//       ASSERT_TRUE(BringUpCodec(32000));
//       Ring ring = MakeRing();
//       ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board.h"

namespace audio_test {

using namespace std::chrono_literals;
using ce::clock::Nanos;

constexpr DWORD kDcmdRing = 0x9023D000;  // the driver's command word: 4096 bytes, end irq
constexpr DWORD kPcdrPhysical = 0x40500040;
constexpr DWORD kHalfBytes = 4096;
constexpr DWORD kHalfFrames = 1024;

// Runs a lambda on a platform thread.
class PlatformThread {
  public:
    explicit PlatformThread(std::function<void()> body);
    ~PlatformThread();  // waits for the thread
    PlatformThread(const PlatformThread&) = delete;
    PlatformThread& operator=(const PlatformThread&) = delete;

  private:
    std::function<void()> body_;
    HANDLE thread_;
};

// A DMA buffer of two halves and two descriptors pointing at each other.
struct Ring {
    BYTE* descriptor[2] = {};
    DWORD descriptor_physical[2] = {};
    BYTE* buffer = nullptr;
    DWORD buffer_physical = 0;
    BYTE* Half(int h) const { return buffer + h * kHalfBytes; }
};

class AudioBoardTest : public ::testing::Test {
  protected:
    AudioBoardTest();
    ~AudioBoardTest() override;

    // ---- Registers.
    ULONG Ac97(uint32_t offset);
    void SetAc97(uint32_t offset, ULONG value);
    void SetAc97Bits(uint32_t offset, ULONG set, ULONG clear);
    void SetClock(bool on);              // CKEN bit 2
    void SetAmplifier(bool on);          // bit 0 of the board register at 0x100000A0
    void SetResetLine(bool high);        // GPIO 113 through GPSR3 / GPCR3
    void DelayMicro(unsigned n);         // 3 n OS-timer ticks
    void DelayMilli(unsigned n);         // 3250 n ticks

    // ---- The codec, as the driver reaches it. Each returns 0, or 2 when the controller
    // or the codec did not answer in time. `spins`, when given, counts the delays spent
    // waiting for the answer.
    bool TakeAccess();
    DWORD CodecWrite(uint32_t reg, uint16_t value, int* spins = nullptr);
    DWORD CodecRead(uint32_t reg, uint16_t* value);
    // The cold reset up to codec ready: false when it never came.
    bool ResetCodec(int* ready_spins = nullptr);
    // Reset, everything powered, variable rate at `rate_hz`, speaker path on.
    bool BringUpCodec(uint32_t rate_hz);

    // ---- DMA memory and the DMA library.
    BYTE* CommonBuffer(DWORD bytes, DWORD* physical);
    Ring MakeRing();
    void WriteDescriptor(BYTE* at, DWORD next, DWORD source, DWORD target, DWORD command);
    // GdeDmacInit and a channel; fails the test when either fails.
    void OpenDma();
    // Plays `frames` frames (one descriptor with the stop bit) and waits until they did.
    void PlayFrames(const std::vector<uint32_t>& frames);

    ce::clock::VirtualTimeScope clock;
    std::unique_ptr<sim::Board> board;
    HANDLE dmac = nullptr;
    DWORD channel = 255;
    HANDLE channel_event = nullptr;

  private:
    volatile ULONG* Map(uint64_t physical, ULONG bytes);
    volatile ULONG* ac97_ = nullptr;
    volatile ULONG* gpio_ = nullptr;
    volatile ULONG* timer_ = nullptr;
    volatile ULONG* clocks_ = nullptr;
    volatile ULONG* board_reg_ = nullptr;
};

}  // namespace audio_test
