// The power-fail service against a suspend that is already under way, explored under pct
// schedules: each seed names one interleaving of the suspend key's thread, the power-fail
// service, the status poll thread and the power manager.
#include "ce/power.h"
#include "sim/board/board.h"
#include "sim/board/pxa27x_gpio.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

constexpr uint64_t kSeeds = 32;
constexpr unsigned kSafeLine = 46;  // driven high while the outputs are in their safe state

class PowerFailExploreTest : public testing::WithParamInterface<uint64_t>, public CellWatchTest {
  protected:
    PowerFailExploreTest() : CellWatchTest(handheld_test::Pct(GetParam())) {}
    ~PowerFailExploreTest() override { ce::power::SetTransitionListener(nullptr); }

  public:
    void Advance(ce::clock::Nanos duration) { RunFor(duration); }
};

// Main power fails while a suspend of the power key is under way. That suspend's resume
// is not the end of the service's own: the outputs stay safe until a suspend begun after
// the failure (the one the service asked for) has begun with them safe and resumed. With
// the power-button driver each request is a suspend of its own; without it the power
// manager takes the request into the key's suspend, and the service asks again after it.
void PowerFailsDuringAKeySuspend(PowerFailExploreTest& test, sim::Board& board,
                                 std::vector<bool>& safe_when_suspending) {
    for (int after_ms = 0; after_ms < 10; ++after_ms) {
        SCOPED_TRACE(testing::Message() << "power fails " << after_ms << " ms after the key");
        safe_when_suspending.clear();
        ce::power::SetSuspendDuration(500ms);
        PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
        test.Advance(std::chrono::milliseconds(after_ms));
        board.RaisePowerFail(100ms);
        test.Advance(5s);
        ASSERT_EQ(safe_when_suspending.size(), 2u) << "the key's suspend and the service's";
        EXPECT_TRUE(safe_when_suspending.back()) << "the service's suspend began with the outputs safe";
        EXPECT_FALSE(board.Gpio().Output(kSafeLine)) << "and they were put back after it";
        test.Advance(3s);  // past the 2000 ms in which a repeat is ignored
    }
}

TEST_P(PowerFailExploreTest, ASuspendUnderWayWhenPowerFailsDoesNotEndTheServicesOwn) {
    for (bool power_button : {true, false}) {
        SCOPED_TRACE(power_button ? "with the power-button driver" : "through the power manager");
        setup.board = [power_button](sim::BoardDescription& d) { d.power_button_present = power_button; };
        ASSERT_TRUE(Boot());
        board->Gpio().SetInput(kSafeLine, false);
        // Past the first 2000 ms, which the service ignores, and without the power-button
        // driver past its minute of attempts to open it.
        RunFor(power_button ? 3s : 62s);
        std::vector<bool> safe_when_suspending;
        ce::power::SetTransitionListener([&](ce::power::Transition t) {
            if (t == ce::power::Transition::kSuspending)
                safe_when_suspending.push_back(board->Gpio().Output(kSafeLine));
        });
        PowerFailsDuringAKeySuspend(*this, *board, safe_when_suspending);
        ce::power::SetTransitionListener(nullptr);
        Shutdown();
    }
}

INSTANTIATE_TEST_SUITE_P(PctSeeds, PowerFailExploreTest, testing::Range<uint64_t>(1, kSeeds + 1));

}  // namespace
}  // namespace cellwatch_test
