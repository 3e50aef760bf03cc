// The AC'97 controller and codec through the registers a driver uses: the CAR semaphore,
// writes and their command done, the two-read protocol, the link's clock, reset and
// shut-off, codec ready timing, and each fault switch.
#include <gtest/gtest.h>

#include "sim/audio/ac97_codec.h"
#include "sim/audio/pxa27x_ac97.h"
#include "tests/sim/audio/audio_fixture.h"

namespace audio_test {
namespace {

namespace ac97 = sim::pxa27x::ac97;
using sim::audio::CodecFault;

class Ac97Test : public AudioBoardTest {
  protected:
    sim::audio::Ac97Controller& Model() { return board->Ac97(); }
};

TEST(CodecRegistersTest, DefaultsWritableBitsAndVariableRate) {
    sim::audio::Ac97Codec codec;
    EXPECT_EQ(codec.ReadRegister(0x02), 0x8000);
    EXPECT_EQ(codec.ReadRegister(0x26), 0x000F);  // everything powered and ready
    EXPECT_EQ(codec.ReadRegister(0x2C), 48000);
    EXPECT_EQ(codec.ReadRegister(0x3E), 0xFFFF);
    EXPECT_EQ(codec.ReadRegister(0x60), 0);  // a register the codec does not have
    struct Case {
        uint32_t reg;
        uint16_t write;
        uint16_t reads;
    };
    const Case cases[] = {
        {0x2C, 22050, 48000},     // variable rate is off: the rate is fixed
        {0x2A, 0xFFFF, 0x0031},   // only VRA and the slot bits are writable
        {0x2C, 22050, 22050},
        {0x2C, 22000, 22050},     // a rate the DAC lacks goes to the nearest
        {0x26, 0x4F00, 0x4F00},   // status bits are not written; sections powered down
        {0x26, 0x0000, 0x000F},
        {0x28, 0x0000, 0x0801},   // read only
        {0x1C, 0x5B55, 0x5B55},   // vendor register: all bits
        {0x02, 0x8080, 0x8080},
        {0x2A, 0x0000, 0x0000},
        {0x2C, 44100, 48000},     // variable rate off again: 48000
        {0x03, 0x1234, 0x0000},   // odd numbers are no registers
    };
    for (const Case& c : cases) {
        codec.WriteRegister(c.reg, c.write, Nanos(0));
        EXPECT_EQ(codec.ReadRegister(c.reg), c.reads) << std::hex << c.reg << " " << c.write;
    }
    codec.WriteRegister(0x00, 0, Nanos(0));  // a register reset
    EXPECT_EQ(codec.ReadRegister(0x02), 0x8000);
    EXPECT_EQ(codec.Writes().size(), std::size(cases) + 1);  // every write is logged
}

TEST_F(Ac97Test, CarIsTakenByTheReadThatFindsItFreeAndFreedByZeroOrByTheAccess) {
    ASSERT_TRUE(ResetCodec());
    EXPECT_EQ(Ac97(ac97::kCAR), 0u);  // free: this read takes it
    EXPECT_EQ(Ac97(ac97::kCAR), ac97::kCarAccessInProgress);
    SetAc97(ac97::kCAR, 0);
    EXPECT_EQ(Ac97(ac97::kCAR), 0u);
    // A completed write gives the semaphore back by itself.
    SetAc97(ac97::kPrimaryAudioSlots + 2 * 0x18, 0x0808);
    EXPECT_EQ(Ac97(ac97::kCAR), ac97::kCarAccessInProgress);
    DelayMicro(25);
    EXPECT_EQ(Ac97(ac97::kCAR), 0u);
}

TEST_F(Ac97Test, AWriteReachesTheCodecOneFrameLaterWithCommandDone) {
    ASSERT_TRUE(ResetCodec());
    ASSERT_TRUE(TakeAccess());
    SetAc97(ac97::kGSR, ac97::kGsrCommandDone);
    const Nanos sent = clock.Now();
    SetAc97(ac97::kPrimaryAudioSlots + 2 * 0x2A, 0x0001);
    EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrCommandDone);
    EXPECT_TRUE(Model().CodecWrites().empty());
    for (int i = 0; i < 10; ++i) DelayMicro(1);  // 2 us of timer reads each: not yet a frame
    EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrCommandDone);
    DelayMicro(1);
    EXPECT_TRUE(Ac97(ac97::kGSR) & ac97::kGsrCommandDone);
    const auto writes = Model().CodecWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (sim::audio::Ac97Codec::Write{0x2A, 0x0001, sent + ac97::kLinkFrame}));
    // The driver's wait: one delay is 2 us of timer reads, so the answer is at the 11th.
    int spins = 0;
    EXPECT_EQ(CodecWrite(0x2C, 32000, &spins), 0u);
    EXPECT_EQ(spins, 11);
    EXPECT_EQ(Model().DacRate(), 32000u);
}

TEST_F(Ac97Test, AReadAnswersStaleFirstAndTheValueFollowsWithinTwoFrames) {
    ASSERT_TRUE(ResetCodec());
    ASSERT_EQ(CodecWrite(0x18, 0x0A0A), 0u);
    uint16_t value = 0;
    ASSERT_EQ(CodecRead(0x26, &value), 0u);  // leaves 0x26's value in the latch
    EXPECT_EQ(value, 0x000F);

    ASSERT_TRUE(TakeAccess());
    SetAc97(ac97::kGSR, ac97::kGsrStatusDone | ac97::kGsrReadTimedOut);
    const Nanos asked = clock.Now();
    EXPECT_EQ(Ac97(ac97::kPrimaryAudioSlots + 2 * 0x18), 0x000Fu);  // stale: 0x26's
    while (!(Ac97(ac97::kGSR) & ac97::kGsrStatusDone)) DelayMicro(1);
    const Nanos answered = clock.Now() - asked;
    EXPECT_GT(answered, ac97::kLinkFrame - 1ns);
    EXPECT_LE(answered, 2 * ac97::kLinkFrame + 2us);
    SetAc97(ac97::kGSR, ac97::kGsrStatusDone);
    EXPECT_EQ(Ac97(ac97::kPrimaryAudioSlots + 2 * 0x18), 0x0A0Au);
    EXPECT_EQ(Ac97(ac97::kCAR), 0u);  // the read gave the semaphore back
}

TEST_F(Ac97Test, NothingCompletesWhileTheClockIsOffOrTheLinkIsInResetOrShutOff) {
    struct Case {
        const char* what;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"clock off", [this] { SetClock(false); }},
        {"cold reset", [this] { SetAc97Bits(ac97::kGCR, 0, ac97::kGcrColdReset); }},
        {"shut off", [this] { SetAc97Bits(ac97::kGCR, ac97::kGcrLinkOff, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ResetCodec());
        Model().ClearCodecWrites();
        c.stop();
        EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrPrimaryReady);
        EXPECT_EQ(CodecWrite(0x18, 0x0101), 2u);
        uint16_t value = 0;
        SetAc97(ac97::kCAR, 0);
        EXPECT_EQ(CodecRead(0x18, &value), 2u);
        EXPECT_TRUE(Model().CodecWrites().empty());
    }
}

TEST_F(Ac97Test, ColdResetRestoresDefaultsAndReadyComesItsDelayAfterTheWarmReset) {
    ASSERT_TRUE(ResetCodec());
    ASSERT_EQ(CodecWrite(0x02, 0x0000), 0u);
    EXPECT_EQ(Model().CodecRegister(0x02), 0x0000);
    // Ready 1.2 ms after the warm reset: the 1 ms delay, then 100 delays of 2 us.
    Model().SetReadyDelay(1200us);
    int spins = 0;
    ASSERT_TRUE(ResetCodec(&spins));
    EXPECT_EQ(spins, 100);
    EXPECT_EQ(Model().CodecRegister(0x02), 0x8000);  // back to its default
    // A codec taken through its reset line without a warm reset never reports ready.
    Model().SetReadyDelay(0us);
    SetResetLine(false);
    DelayMicro(100);
    SetResetLine(true);
    DelayMilli(2);
    EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrPrimaryReady);
    SetAc97Bits(ac97::kGCR, ac97::kGcrWarmReset, 0);
    EXPECT_EQ(Ac97(ac97::kGCR) & ac97::kGcrWarmReset, 0u);  // it clears itself
    EXPECT_TRUE(Ac97(ac97::kGSR) & ac97::kGsrPrimaryReady);
}

TEST_F(Ac97Test, ShutOffReportsDoneOneFrameLaterAndAColdResetBringsTheLinkBack) {
    ASSERT_TRUE(ResetCodec());
    SetAc97Bits(ac97::kGCR, ac97::kGcrLinkOff, 0);
    EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrLinkOffDone);
    DelayMicro(25);
    EXPECT_TRUE(Ac97(ac97::kGSR) & ac97::kGsrLinkOffDone);
    EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrPrimaryReady);
    ASSERT_TRUE(ResetCodec());  // the power-up sequence leaves bit 3 alone
    EXPECT_EQ(Ac97(ac97::kGCR) & ac97::kGcrLinkOff, 0u);
    EXPECT_EQ(CodecWrite(0x18, 0x0202), 0u);
}

TEST_F(Ac97Test, EachFaultSwitchForAllAccessesOrTheNth) {
    struct Case {
        const char* what;
        CodecFault fault;
        unsigned nth;
        // The accesses made after the fault is set: writes to 0x18, then reads of 0x18.
        std::vector<DWORD> write_results;
        std::vector<DWORD> read_results;
    };
    const Case cases[] = {
        {"semaphore always busy", CodecFault::kSemaphoreStuck, 0, {2, 2}, {2}},
        // The second access leaves CAR set; every later one finds it taken.
        {"semaphore kept by the 2nd", CodecFault::kSemaphoreStuck, 2, {0, 0, 2}, {2}},
        {"no command done", CodecFault::kNoCommandDone, 0, {2, 2}, {0}},
        {"no command done for the 2nd", CodecFault::kNoCommandDone, 2, {0, 2, 0}, {}},
        {"reads time out", CodecFault::kReadTimeout, 0, {0}, {2, 2}},
        // Each read of the driver's protocol makes two slot reads: the 3rd slot read is
        // the first of the second protocol read.
        {"3rd slot read times out", CodecFault::kReadTimeout, 3, {}, {0, 2, 0}},
        {"reads return all ones", CodecFault::kReadAllOnes, 0, {}, {2, 2}},
        {"1st slot read returns all ones", CodecFault::kReadAllOnes, 1, {}, {2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ResetCodec());
        SetAc97(ac97::kCAR, 0);
        Model().SetFault(c.fault, c.nth);
        for (size_t i = 0; i < c.write_results.size(); ++i)
            EXPECT_EQ(CodecWrite(0x18, static_cast<uint16_t>(0x0100 + i)), c.write_results[i])
                << "write " << i;
        for (size_t i = 0; i < c.read_results.size(); ++i) {
            uint16_t value = 0;
            EXPECT_EQ(CodecRead(0x18, &value), c.read_results[i]) << "read " << i;
        }
        Model().ClearFault(c.fault);
    }
}

TEST_F(Ac97Test, ResetAndShutOffFaults) {
    Model().SetFault(CodecFault::kNeverReady);
    EXPECT_FALSE(ResetCodec());
    Model().SetFault(CodecFault::kNeverReady, 2);  // the next reset works, the one after not
    EXPECT_TRUE(ResetCodec());
    EXPECT_FALSE(ResetCodec());
    Model().ClearFault(CodecFault::kNeverReady);
    ASSERT_TRUE(ResetCodec());
    Model().SetFault(CodecFault::kNoShutOffDone);
    SetAc97Bits(ac97::kGCR, ac97::kGcrLinkOff, 0);
    DelayMilli(1);
    EXPECT_FALSE(Ac97(ac97::kGSR) & ac97::kGsrLinkOffDone);
}

}  // namespace
}  // namespace audio_test
