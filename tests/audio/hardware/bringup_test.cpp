// SonicBay's bring-up on the board: the register accesses of HardwareInit in their order,
// its failures, the output rate from the registry, a second WAV_Init, and unloading after
// a bring-up that worked and after one that failed.
#include <algorithm>
#include <set>

#include "ce/faults.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board_map.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

using ce::mmio::Access;
namespace map = sim::board;

constexpr uint64_t kWindows[] = {map::kGpioBase, map::kAc97Base, map::kOsTimerBase,
                                 map::kClockManagerBase, map::kBoardRegsA0};

// Priorities of the driver's live threads (the DMA thread first, then the amplifier's).
std::vector<int> DriverThreadPriorities() {
    std::vector<int> out;
    for (const ce::kernel::ThreadSummary& t : ce::kernel::LiveThreads())
        if (t.label.find("SonicBay") != std::string::npos) out.push_back(t.priority);
    return out;
}

class BringUpTest : public SonicBayTest {
  protected:
    // Every traced access of the five windows, in the order they were made.
    std::vector<Access> InitAccesses() {
        std::vector<Access> all;
        for (uint64_t region : {map::kGpioBase, map::kClockManagerBase, map::kBoardRegsA0,
                                map::kAc97Base})
            for (const Access& a : board->Trace(region)) all.push_back(a);
        std::sort(all.begin(), all.end(),
                  [](const Access& a, const Access& b) { return a.sequence < b.sequence; });
        return all;
    }
    // Opens a stream, plays one buffer of `frames` stereo frames to its MM_WOM_DONE and
    // closes the stream again.
    void PlayOneBuffer(size_t frames, int16_t value) {
        calls.clear();
        DWORD_PTR s = Open(Pcm(2, 16, 32000));
        ASSERT_NE(s, 0u);
        Queue(s, Samples16(std::vector<int16_t>(2 * frames, value)));
        EXPECT_TRUE(RunUntil([&] { return DoneCount() == 1; }, 1s));
        EXPECT_EQ(Close(s), MMSYSERR_NOERROR);
    }
    void ClearBeforeBoot() {
        ArmBeforeBoot([this] {
            board->ClearTraces();
            ce::mmio::ClearMappingLog();
        });
    }
};

// One step of the pin and clock set-up: a read-modify-write of `mask` to `bits`, or a plain
// write of `bits` (mask 0).
struct Step {
    uint64_t address;
    uint32_t mask;
    uint32_t bits;
};
constexpr uint64_t G = map::kGpioBase;
constexpr Step kSteps[] = {
    {map::kBoardRegsA0, 1u << 0, 1u << 0},          // speaker amplifier bit
    {G + 0x58, 3u << 24, 1u << 24},                 // 1: GPIO 28 function 1
    {G + 0x0C, 1u << 28, 0},                        // 2: GPIO 28 input
    {G + 0x58, 3u << 26, 1u << 26},                 // 3: GPIO 29 function 1
    {G + 0x0C, 1u << 29, 0},                        // 4: GPIO 29 input
    {G + 0x18, 0, 0x40000000},                      // 5: GPIO 30 high
    {G + 0x58, 3u << 28, 2u << 28},                 // 6: GPIO 30 function 2
    {G + 0x0C, 1u << 30, 1u << 30},                 // 7: GPIO 30 output
    {G + 0x18, 0, 0x80000000},                      // 8: GPIO 31 high
    {G + 0x58, 3u << 30, 2u << 30},                 // 9: GPIO 31 function 2
    {G + 0x0C, 1u << 31, 1u << 31},                 // 10: GPIO 31 output
    {G + 0x118, 0, 0x00020000},                     // 11: GPIO 113 high
    {G + 0x70, 3u << 2, 0},                         // 12: GPIO 113 plain GPIO
    {G + 0x10C, 1u << 17, 1u << 17},                // 13: GPIO 113 output
    {map::kClockManagerBase + 0x04, 1u << 2, 1u << 2},  // CKEN: AC'97 clock on
};

TEST_F(BringUpTest, PinsClockAndCodecResetComeInTheirOrder) {
    ClearBeforeBoot();
    ASSERT_TRUE(Boot());
    const std::vector<Access> all = InitAccesses();
    size_t i = 0;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(testing::Message() << "step at 0x" << std::hex << step.address);
        ASSERT_LT(i + 1, all.size());
        uint32_t expected = step.bits;
        if (step.mask != 0) {
            ASSERT_EQ(all[i].kind, Access::Kind::kRead);
            ASSERT_EQ(all[i].address, step.address);
            expected = (all[i].value & ~step.mask) | step.bits;
            ++i;
        }
        EXPECT_EQ(all[i], (Access{Access::Kind::kWrite, step.address, expected, 4}));
        ++i;
    }
    // The codec reset follows: GCR's interrupt enables are cleared first.
    ASSERT_LT(i + 1, all.size());
    EXPECT_EQ(all[i].address, map::kAc97Base + 0x0C);
    EXPECT_EQ(all[i + 1].kind, Access::Kind::kWrite);
    EXPECT_EQ(all[i + 1].value & 0x000C0330u, 0u);
    EXPECT_TRUE(board->AmplifierOn());
}

TEST_F(BringUpTest, OneWindowThatFailsToMapFailsAfterAllFiveMappingsAndBeforeAnyAccess) {
    for (uint64_t failing : kWindows) {
        SCOPED_TRACE(testing::Message() << "failing window 0x" << std::hex << failing);
        ClearBeforeBoot();
        EXPECT_FALSE(Boot([&](sim::BoardDescription& d) { d.failing_mappings = {failing}; }));
        std::vector<uint64_t> mapped;
        for (const ce::mmio::MapEvent& e : ce::mmio::MappingLog())
            if (e.kind == ce::mmio::MapEvent::Kind::kMap) mapped.push_back(e.physical);
        EXPECT_EQ(mapped, std::vector<uint64_t>(std::begin(kWindows), std::end(kWindows)));
        EXPECT_TRUE(InitAccesses().empty());
        // The unload after the failure gave every window that did map back.
        for (uint64_t window : kWindows) EXPECT_EQ(ce::mmio::OpenWindows(window), 0);
    }
}

TEST_F(BringUpTest, CodecThatNeverGetsReadyFailsAfterPinsAndClockAndBeforeDma) {
    ClearBeforeBoot();
    EXPECT_FALSE(Boot([](sim::BoardDescription& d) { d.codec_ready_delay = Nanos::max() / 4; }));
    EXPECT_TRUE(CodecWrites().empty());
    EXPECT_FALSE(board->Trace(map::kGpioBase).empty());
    EXPECT_FALSE(board->Trace(map::kClockManagerBase).empty());
    for (const ce::mmio::MapEvent& e : ce::mmio::MappingLog())
        EXPECT_NE(e.physical, map::kDmaBase) << "the DMA library was started";
}

struct RateCase {
    const char* reg;  // the value line under the driver's key
    DWORD rate;
};
constexpr RateCase kRateCases[] = {
    {"\"OutSamplingRate\"=dword:0000ac44", 44100},
    {"\"OutSamplingRate\"=dword:0000bb80", 48000},
    {"\"OutSamplingRate\"=dword:00017700", 32000},  // 96000 is no output rate
    {"\"OutSamplingRate\"=-", 32000},               // missing
    {"\"OutSamplingRate\"=\"44100\"", 32000},       // not a REG_DWORD
};

TEST_F(BringUpTest, OutputRateComesFromTheRegistryOrDefaultsTo32000) {
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE(c.reg);
        AddReg(std::string("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SonicBay]\n") + c.reg + "\n");
        ASSERT_TRUE(Boot());
        EXPECT_EQ(OutputRate(), c.rate);
        // The codec got the rate in its programming.
        bool programmed = false;
        for (const auto& w : CodecWrites()) programmed |= w.reg == 0x2C && w.value == c.rate;
        EXPECT_TRUE(programmed);
        Shutdown();
    }
}

TEST_F(BringUpTest, ThreadsRunAtTheRegistrysPrioritiesOrTheDefaults) {
    ASSERT_TRUE(Boot());
    EXPECT_EQ(DriverThreadPriorities(), (std::vector<int>{104, 122}));
    Shutdown();
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SonicBay]\n"
           "\"OutputIntr_Priority256\"=dword:00000020\n"
           "\"AudioAmpResume_Priority256\"=dword:000000c8\n");
    ASSERT_TRUE(Boot());
    EXPECT_EQ(DriverThreadPriorities(), (std::vector<int>{32, 200}));
}

TEST_F(BringUpTest, InitSettlesForASecondAndASecondInitChangesNothing) {
    const Nanos start = clock.Now();
    ASSERT_TRUE(Boot());
    EXPECT_GE(clock.Now() - start, kInitSettle);
    ClearCodecWrites();
    auto init = EntryAs<DWORD_PTR (*)(LPCWSTR, LPCVOID)>("WAV_Init");
    ASSERT_NE(init, nullptr);
    const Nanos before = clock.Now();
    EXPECT_EQ(init(nullptr, nullptr), 1u);
    EXPECT_EQ(clock.Now() - before, kInitSettle);
    EXPECT_TRUE(CodecWrites().empty());
}

// Within one load, a WAV_Init after a failed bring-up finds the object the first one left
// and answers 1 after its settle time, without trying again; the driver still answers no
// control code, since nothing was brought up.
TEST_F(BringUpTest, ASecondInitAfterAFailedBringUpAnswers1WithoutTryingAgain) {
    ASSERT_TRUE(Boot());
    auto init = EntryAs<DWORD_PTR (*)(LPCWSTR, LPCVOID)>("WAV_Init");
    auto deinit = EntryAs<BOOL (*)(DWORD_PTR)>("WAV_Deinit");
    ASSERT_TRUE(init && deinit);
    EXPECT_TRUE(deinit(1));
    board->Ac97().SetFault(sim::audio::CodecFault::kNeverReady);
    EXPECT_EQ(init(nullptr, nullptr), 0u);
    board->ClearTraces();
    ce::mmio::ClearMappingLog();
    const Nanos before = clock.Now();
    EXPECT_EQ(init(nullptr, nullptr), 1u);
    EXPECT_EQ(clock.Now() - before, kInitSettle);
    EXPECT_TRUE(InitAccesses().empty());
    EXPECT_TRUE(ce::mmio::MappingLog().empty());
    DWORD rate = 0;
    EXPECT_FALSE(Ioctl(kGetRate, nullptr, 0, &rate, sizeof rate));
    board->Ac97().ClearFault(sim::audio::CodecFault::kNeverReady);
}

// The DMA library cannot take a channel back: a WAV_Deinit and WAV_Init in one load keep
// the channel (and its event) they had, so the bring-up never runs out of the 32 channels.
TEST_F(BringUpTest, ReInitsInOneLoadKeepTheirDmaChannel) {
    ASSERT_TRUE(Boot());
    auto init = EntryAs<DWORD_PTR (*)(LPCWSTR, LPCVOID)>("WAV_Init");
    auto deinit = EntryAs<BOOL (*)(DWORD_PTR)>("WAV_Deinit");
    ASSERT_TRUE(init && deinit);
    PlayOneBuffer(2048, 700);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(deinit(1));
        ASSERT_EQ(init(nullptr, nullptr), 1u) << "re-init " << i + 1;
    }
    PlayOneBuffer(2048, 700);
    // Both runs went through the one channel the first bring-up took.
    ASSERT_EQ(board->Dma().Runs().size(), 2u);
    std::set<uint32_t> channels;
    for (const auto& run : board->Dma().Runs()) channels.insert(run.channel);
    EXPECT_EQ(channels.size(), 1u);
}

TEST_F(BringUpTest, UnloadAfterInitAndAfterAFailedInitLeavesNothingRunning) {
    struct Failure {
        const char* what;
        std::function<void()> arm;
    };
    const Failure failures[] = {
        {"none", [] {}},
        // The DMA thread runs when the amplifier thread cannot be made.
        {"amplifier thread", [] { ce::faults::FailThreadCreation(2); }},
        {"amplifier event", [] { ce::faults::FailEventCreation(3); }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        ArmBeforeBoot(f.arm);
        const bool up = Boot();
        ce::faults::ClearKernelFaults();
        if (up) {
            DWORD_PTR s = Open(Pcm(2, 16, 32000));
            Queue(s, Samples16(std::vector<int16_t>(4096, 1000)));
            RunFor(50ms);
            Shutdown();
        }
        for (uint64_t window : kWindows) EXPECT_EQ(ce::mmio::OpenWindows(window), 0);
        EXPECT_TRUE(DriverThreadPriorities().empty()) << "a thread outlived its library";
        RunFor(1s);
        // A new load starts from scratch and plays.
        ASSERT_TRUE(Boot());
        PlayOneBuffer(1024, 500);
        Shutdown();
    }
}

}  // namespace
}  // namespace sonicbay_test
