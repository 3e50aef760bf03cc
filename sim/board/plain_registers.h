// A block of plain 32-bit registers that hold what was last written: the clock manager's
// registers and the board's own registers, whose effects lie outside the processor. The
// board side reads and sets words without going through (or adding to) the trace, and
// may watch the processor's writes (the AC'97 unit watches the clock enables).
//
//   auto regs = std::make_shared<sim::PlainRegisters>(64);
//   regs->SetWord(0x10, 0x1FF);         // the value the board starts with
//   bool on = regs->Word(0) & 1;
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ce/kobject.h"
#include "ce/mmio.h"

namespace sim {

class PlainRegisters : public ce::mmio::RegisterModel {
  public:
    explicit PlainRegisters(uint32_t size_bytes);

    uint32_t Read32(uint32_t offset) override;
    void Write32(uint32_t offset, uint32_t value) override;

    uint32_t Word(uint32_t offset) const;
    void SetWord(uint32_t offset, uint32_t value);
    // Called with the offset after each register write, outside the block's lock.
    void SetWriteObserver(std::function<void(uint32_t offset)> observer);

  private:
    mutable ce::kernel::HostMutex mutex_;
    std::function<void(uint32_t)> observer_;
    std::vector<uint32_t> words_;
};

// The PXA27x clock manager (developer's manual, "Clocks and Power Manager").
namespace pxa27x::clocks {
constexpr uint32_t kCCCR = 0x00;  // core clock configuration
constexpr uint32_t kCKEN = 0x04;  // clock enables, one bit per unit
constexpr uint32_t kOSCC = 0x08;  // oscillator configuration
constexpr uint32_t kCCSR = 0x0C;  // core clock status
constexpr uint32_t kBlockBytes = 0x10;
constexpr uint32_t kCkenAc97 = 1u << 2;  // the AC'97 controller's clock
}  // namespace pxa27x::clocks

}  // namespace sim
