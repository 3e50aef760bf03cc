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

// A stream closes at the moment the amplifier thread takes the turn-off decision of the
// close before it (a stream opened and closed again within that close's 50 ms). Whichever
// goes first, the second close gets its own 50 ms: the path is still on 40 ms after it.
TEST_P(ExploreTest, ACloseAsTheCloseBeforeItTurnsThePathOffGetsItsOwn50ms) {
    for (int after_ms = 43; after_ms <= 47; ++after_ms) {
        SCOPED_TRACE(testing::Message() << "reopened " << after_ms << " ms after the close");
        const DWORD_PTR first = Open(Pcm(2, 16, 32000));
        ASSERT_NE(first, 0u);
        RunFor(5ms);
        Close(first);
        RunFor(std::chrono::milliseconds(after_ms));
        const DWORD_PTR second = Open(Pcm(2, 16, 32000));  // returns 5 ms later
        ASSERT_NE(second, 0u);
        Close(second);
        RunFor(40ms);
        EXPECT_TRUE(SpeakerOn());
        RunFor(100ms);
        EXPECT_FALSE(SpeakerOn());
    }
}

// Codec accesses through the control codes on another thread while the device suspends:
// an access that took "ACLINK_CONTROL" before the power callback began and ends inside it
// gives the lock back, so that after the resume nobody holds it and the next access gets
// it at once.
TEST_P(ExploreTest, CodecAccessesAcrossAPowerCallbackLeaveTheCodecLockFree) {
    struct Writer {
        HANDLE device;
        int writes;
    };
    for (int head_start_us : {0, 10, 30, 60, 120}) {
        SCOPED_TRACE(testing::Message() << "the writer starts " << head_start_us
                                        << " us before the suspend");
        Writer w{device, 6};
        HANDLE writer = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* w = static_cast<Writer*>(p);
                for (int i = 0; i < w->writes; ++i) {
                    DWORD word = 0x005A0000u | static_cast<DWORD>(i);
                    DeviceIoControl(w->device, kCodecWrite, &word, 4, nullptr, 0, nullptr, nullptr);
                }
                return 0;
            },
            &w, 0, nullptr);
        ASSERT_NE(writer, nullptr);
        RunFor(std::chrono::microseconds(head_start_us));
        ce::power::SetSuspendDuration(10ms);
        ce::power::Suspend();
        WaitForSingleObject(writer, INFINITE);
        CloseHandle(writer);
        EXPECT_EQ(ce::kernel::NamedMutexHolder(u"ACLINK_CONTROL").owner, 0u);
        DWORD word = 0x00020000;
        const ce::clock::Nanos start = clock.Now();
        EXPECT_TRUE(Ioctl(kCodecWrite, &word, 4, nullptr, 0));
        EXPECT_LT(clock.Now() - start, 1ms);
    }
}

INSTANTIATE_TEST_SUITE_P(PctSeeds, ExploreTest, testing::Range<uint64_t>(1, kSeeds + 1));

}  // namespace
}  // namespace sonicbay_test
