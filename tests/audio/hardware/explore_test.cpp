// Interleavings of SonicBay's threads explored under pct schedules: each scenario runs
// under each of 32 seeds, a seed naming one interleaving of the threads that are runnable
// together, and checks what must hold in every one of them.
#include <chrono>

#include "ce/kobject.h"
#include "ce/power.h"
#include "sim/audio/pxa27x_ac97.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

constexpr uint64_t kSeeds = 32;

class ExploreTest : public testing::WithParamInterface<uint64_t>, public SonicBayTest {
  protected:
    ExploreTest() : SonicBayTest(handheld_test::Pct(GetParam())) {}
    void SetUp() override { ASSERT_TRUE(Boot()); }
    bool SpeakerOn() { return board->Ac97().SpeakerPathOn(); }
};

// A stream opens at the moment the amplifier thread takes a close's turn-off decision
// (the decision falls due 50 or 51 ms after the close, as the tick count rounds it).
// Whichever of the two goes first, the path ends on while the new stream is open.
TEST_P(ExploreTest, AStreamOpenedAsACloseTurnsThePathOffLeavesItOn) {
    for (int after_ms = 49; after_ms <= 52; ++after_ms) {
        SCOPED_TRACE(testing::Message() << "open " << after_ms << " ms after the close");
        const DWORD_PTR first = Open(Pcm(2, 16, 32000));
        ASSERT_NE(first, 0u);
        RunFor(5ms);
        Close(first);
        RunFor(std::chrono::milliseconds(after_ms));
        const DWORD_PTR second = Open(Pcm(2, 16, 32000));
        ASSERT_NE(second, 0u);
        RunFor(100ms);
        EXPECT_TRUE(SpeakerOn());
        Close(second);
        RunFor(100ms);
        EXPECT_FALSE(SpeakerOn());
    }
}

INSTANTIATE_TEST_SUITE_P(PctSeeds, ExploreTest, testing::Range<uint64_t>(1, kSeeds + 1));

}  // namespace
}  // namespace sonicbay_test
