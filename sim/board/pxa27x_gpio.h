// The PXA27x GPIO block (developer's manual, "GPIO Controller"): pin level, direction,
// set and clear, rising and falling edge enables, edge status, and alternate functions
// of lines 0 to 120 in four banks of 32.
//
// The processor side is the register interface; the board side drives the lines that are
// inputs and observes the ones the processor drives.
//
//   auto gpio = std::make_shared<sim::pxa27x::Gpio>();
//   gpio->SetInput(9, false);          // the board pulls the AC-sense line low
//   bool high = gpio->Output(26);      // what GPSR0/GPCR0 last made of line 26
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ce/kobject.h"
#include "ce/mmio.h"

namespace sim::pxa27x {

namespace gpio {
// Banks 0 to 2 (lines 0-95): one register per bank, 4 bytes apart.
constexpr uint32_t kGPLR0 = 0x000;    // pin level (read only)
constexpr uint32_t kGPDR0 = 0x00C;    // direction, 1 = output
constexpr uint32_t kGPSR0 = 0x018;    // write 1 to drive a line high (write only)
constexpr uint32_t kGPCR0 = 0x024;    // write 1 to drive a line low (write only)
constexpr uint32_t kGRER0 = 0x030;    // rising-edge detect enable
constexpr uint32_t kGFER0 = 0x03C;    // falling-edge detect enable
constexpr uint32_t kGEDR0 = 0x048;    // edge detected, write 1 to clear
constexpr uint32_t kGAFR0_L = 0x054;  // alternate functions, 2 bits a line, lines 0-15
constexpr uint32_t kGAFR3_U = 0x070;  // ... up to lines 112-127
// Bank 3 (lines 96-120) sits apart.
constexpr uint32_t kGPLR3 = 0x100;
constexpr uint32_t kGPDR3 = 0x10C;
constexpr uint32_t kGPSR3 = 0x118;
constexpr uint32_t kGPCR3 = 0x124;
constexpr uint32_t kGRER3 = 0x130;
constexpr uint32_t kGFER3 = 0x13C;
constexpr uint32_t kGEDR3 = 0x148;
constexpr uint32_t kBlockBytes = 0x14C;

constexpr unsigned kLines = 121;
constexpr unsigned kBanks = 4;
constexpr uint32_t kBank3Lines = 0x01FFFFFF;  // lines 96-120
}  // namespace gpio

class Gpio : public ce::mmio::RegisterModel {
  public:
    Gpio();

    uint32_t Read32(uint32_t offset) override;
    void Write32(uint32_t offset, uint32_t value) override;

    // Board side. An input line reads the level the board drives; lines start high.
    void SetInput(unsigned line, bool high);
    // The level GPLR shows: the output latch for an output line, else the driven input.
    bool Level(unsigned line) const;
    // The output latch, as GPSR and GPCR left it (whether or not the line is an output).
    bool Output(unsigned line) const;
    bool IsOutput(unsigned line) const;
    bool EdgeDetected(unsigned line) const;
    unsigned AlternateFunction(unsigned line) const;
    // Called after each processor write that may have changed a line's level, direction
    // or function, outside the block's lock (the AC'97 unit watches its codec reset line).
    void SetChangeObserver(std::function<void()> observer);

  private:
    enum class Kind { kNone, kLevel, kDirection, kSet, kClear, kRising, kFalling, kEdge, kAlt };
    struct Decoded {
        Kind kind;
        unsigned index;  // bank, or GAFR register number
    };
    static Decoded Decode(uint32_t offset);
    uint32_t LevelOf(unsigned bank) const;
    // The bank's levels, for the timeline's waveform.
    void TraceLevels(unsigned bank) const;
    void WriteLocked(uint32_t offset, uint32_t value);
    // Applies `change` to the state of one bank and latches the edges it made.
    template <class F>
    void Change(unsigned bank, F change);

    mutable ce::kernel::HostMutex mutex_;
    std::function<void()> observer_;
    std::array<uint32_t, gpio::kBanks> latch_{};
    std::array<uint32_t, gpio::kBanks> input_{};
    std::array<uint32_t, gpio::kBanks> direction_{};
    std::array<uint32_t, gpio::kBanks> rising_{};
    std::array<uint32_t, gpio::kBanks> falling_{};
    std::array<uint32_t, gpio::kBanks> edge_{};
    std::array<uint32_t, 2 * gpio::kBanks> alternate_{};
};

}  // namespace sim::pxa27x
