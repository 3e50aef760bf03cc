// The PXA27x models on their own, through the register calls a driver makes: GPIO set,
// clear, level, direction, edges and alternate functions; the OS timer's rate under
// virtual time.
#include <gtest/gtest.h>

#include "ce/clock.h"
#include "ce/mmio.h"
#include "sim/board/board_map.h"
#include "sim/board/pxa27x_gpio.h"
#include "sim/board/pxa27x_timer.h"

namespace {

namespace gpio = sim::pxa27x::gpio;
namespace ostimer = sim::pxa27x::ostimer;

template <class Model>
class Mapped {
  public:
    Mapped(uint64_t physical, uint32_t size) : physical_(physical), size_(size) {
        EXPECT_TRUE(ce::mmio::AddRegion(physical, size, model, "model under test"));
        PHYSICAL_ADDRESS pa{};
        pa.QuadPart = static_cast<LONGLONG>(physical);
        base_ = static_cast<volatile ULONG*>(MmMapIoSpace(pa, size, FALSE));
        EXPECT_NE(base_, nullptr);
    }
    ~Mapped() {
        MmUnmapIoSpace(const_cast<ULONG*>(base_), size_);
        ce::mmio::RemoveRegion(physical_);
    }
    ULONG Read(uint32_t offset) { return READ_REGISTER_ULONG(base_ + offset / 4); }
    void Write(uint32_t offset, ULONG value) { WRITE_REGISTER_ULONG(base_ + offset / 4, value); }

    std::shared_ptr<Model> model = std::make_shared<Model>();

  private:
    uint64_t physical_;
    uint32_t size_;
    volatile ULONG* base_ = nullptr;
};

class GpioTest : public ::testing::Test {
  protected:
    Mapped<sim::pxa27x::Gpio> gpio{sim::board::kGpioBase, gpio::kBlockBytes};
};

TEST_F(GpioTest, SetAndClearRegistersChangeOnlyTheNamedLines) {
    struct Bank {
        uint32_t level, direction, set, clear;
        unsigned first_line;
    };
    const Bank banks[] = {
        {gpio::kGPLR0, gpio::kGPDR0, gpio::kGPSR0, gpio::kGPCR0, 0},
        {gpio::kGPLR0 + 4, gpio::kGPDR0 + 4, gpio::kGPSR0 + 4, gpio::kGPCR0 + 4, 32},
        {gpio::kGPLR0 + 8, gpio::kGPDR0 + 8, gpio::kGPSR0 + 8, gpio::kGPCR0 + 8, 64},
        {gpio::kGPLR3, gpio::kGPDR3, gpio::kGPSR3, gpio::kGPCR3, 96},
    };
    for (const Bank& b : banks) {
        gpio.Write(b.direction, 0xFFFFFFFF);  // all outputs
        gpio.Write(b.clear, 0xFFFFFFFF);
        gpio.Write(b.set, 0x00100001);
        gpio.Write(b.set, 0x00000100);
        gpio.Write(b.clear, 0x00000001);
        EXPECT_EQ(gpio.Read(b.level), 0x00100100u) << "bank at line " << b.first_line;
        EXPECT_TRUE(gpio.model->Output(b.first_line + 8));
        EXPECT_TRUE(gpio.model->Output(b.first_line + 20));
        EXPECT_FALSE(gpio.model->Output(b.first_line));
        EXPECT_EQ(gpio.Read(b.set), 0u);  // write-only
    }
    // Bank 3 ends at line 120.
    gpio.Write(gpio::kGPSR3, 0xFFFFFFFF);
    EXPECT_EQ(gpio.Read(gpio::kGPLR3), gpio::kBank3Lines);
    // Line 116 is GPSR3 bit 20; line 46 is GPSR1 bit 14.
    gpio.Write(gpio::kGPCR3, 0xFFFFFFFF);
    gpio.Write(gpio::kGPSR3, 0x00100000);
    gpio.Write(gpio::kGPSR0 + 4, 0x4000);
    EXPECT_TRUE(gpio.model->Output(116));
    EXPECT_TRUE(gpio.model->Output(46));
    EXPECT_FALSE(gpio.model->Output(115));
}

TEST_F(GpioTest, LevelShowsInputsFromTheBoardAndOutputsFromTheLatch) {
    gpio.model->SetInput(9, false);
    EXPECT_EQ(gpio.Read(gpio::kGPLR0) & (1u << 9), 0u);
    gpio.model->SetInput(9, true);
    EXPECT_NE(gpio.Read(gpio::kGPLR0) & (1u << 9), 0u);

    // Writing GPSR to an input line sets its latch but the level stays the board's.
    gpio.model->SetInput(14, false);
    gpio.Write(gpio::kGPSR0, 1u << 14);
    EXPECT_EQ(gpio.Read(gpio::kGPLR0) & (1u << 14), 0u);
    // Made an output, the line shows the latch; read-modify-write of GPDR keeps the rest.
    gpio.Write(gpio::kGPDR0, gpio.Read(gpio::kGPDR0) | (1u << 14) | (1u << 9));
    gpio.Write(gpio::kGPDR0, gpio.Read(gpio::kGPDR0) & ~(1u << 9));
    EXPECT_EQ(gpio.Read(gpio::kGPDR0), 1u << 14);
    EXPECT_NE(gpio.Read(gpio::kGPLR0) & (1u << 14), 0u);
    gpio.Write(gpio::kGPLR0, 0);  // read only
    EXPECT_NE(gpio.Read(gpio::kGPLR0) & (1u << 14), 0u);
}

TEST_F(GpioTest, EnabledEdgesLatchUntilClearedAndAlternateFunctionsArePerLine) {
    gpio.Write(gpio::kGFER0, 1u << 9);
    gpio.Write(gpio::kGRER3, 1u << 1);  // line 97
    gpio.model->SetInput(9, false);     // falling: detected
    gpio.model->SetInput(14, false);    // not enabled
    gpio.model->SetInput(9, true);      // rising on 9: not enabled, bit stays
    EXPECT_EQ(gpio.Read(gpio::kGEDR0), 1u << 9);
    gpio.Write(gpio::kGEDR0, 1u << 9);
    EXPECT_EQ(gpio.Read(gpio::kGEDR0), 0u);
    gpio.model->SetInput(97, false);
    gpio.model->SetInput(97, true);
    EXPECT_EQ(gpio.Read(gpio::kGEDR3), 1u << 1);

    // GAFR1_U holds lines 48-63, two bits each; GAFR3_L lines 96-111.
    gpio.Write(gpio::kGAFR0_L + 3 * 4, 0x2u << 2 * (49 - 48));
    gpio.Write(gpio::kGAFR0_L + 6 * 4, 0x1u);
    EXPECT_EQ(gpio.model->AlternateFunction(49), 2u);
    EXPECT_EQ(gpio.model->AlternateFunction(48), 0u);
    EXPECT_EQ(gpio.model->AlternateFunction(96), 1u);
    EXPECT_EQ(gpio.Read(gpio::kGAFR0_L + 3 * 4), 0x8u);
}

TEST(OsTimerTest, BusyWaitOnTheCounterEndsAndMovesVirtualTimeAtThreePointTwoFiveMegahertz) {
    ce::clock::VirtualTimeScope clock;
    Mapped<sim::pxa27x::OsTimer> timer{sim::board::kOsTimerBase, ostimer::kBlockBytes};
    clock.RunFor(std::chrono::milliseconds(2));
    EXPECT_EQ(timer.Read(ostimer::kOSCR0), 6500u + 3);  // 2 ms, plus the read's own 1 us

    for (const uint32_t ticks : {1u, 3250u, 325000u}) {
        const auto start_time = clock.Now();
        const uint32_t start = timer.Read(ostimer::kOSCR0);
        int reads = 0;
        while (timer.Read(ostimer::kOSCR0) - start < ticks) ++reads;
        const auto elapsed = clock.Now() - start_time;
        const auto expected = std::chrono::nanoseconds(uint64_t{ticks} * 1'000'000'000 / 3'250'000);
        EXPECT_GE(elapsed, expected) << ticks;
        EXPECT_LE(elapsed, expected + std::chrono::microseconds(2)) << ticks;
        EXPECT_GE(reads, static_cast<int>(ticks / 4)) << "each read costs about 3 ticks";
    }
    // Written, the counter goes on from the value written; it wraps at 32 bits.
    timer.Write(ostimer::kOSCR0, 0xFFFFFFF0u);
    clock.RunFor(std::chrono::microseconds(8));  // 26 ticks
    EXPECT_EQ(timer.model->Count(), 10u);
}

}  // namespace
