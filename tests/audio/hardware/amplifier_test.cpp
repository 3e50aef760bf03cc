// The speaker path policy on the board: what the codec's write log, the board's amplifier
// bit and the speaker output show as streams open and close, headers are prepared, the
// device power state changes and the device volume goes to 0 and back.
#include "ce/power.h"
#include "sim/audio/pxa27x_ac97.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

using LogEntry = sim::audio::Ac97Codec::Write;

// The codec writes of the path switching on and off (times left out).
const std::vector<std::pair<uint32_t, uint16_t>> kOn = {{0x3E, 0xFE7F}, {0x02, 0x0000}};
const std::vector<std::pair<uint32_t, uint16_t>> kOff = {{0x02, 0x8080}, {0x3E, 0xFFFF}};
const std::vector<std::pair<uint32_t, uint16_t>> kNothing = {};

class AmplifierTest : public SonicBayTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Boot());
        ClearCodecWrites();
    }
    std::vector<std::pair<uint32_t, uint16_t>> Writes() {
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (const LogEntry& w : CodecWrites()) out.emplace_back(w.reg, w.value);
        return out;
    }
    // When the last codec write arrived.
    Nanos LastWriteAt() { return CodecWrites().empty() ? Nanos{-1} : CodecWrites().back().time; }
    void SetPowerState(LONG state) {
        ASSERT_TRUE(Ioctl(IOCTL_POWER_SET, nullptr, 0, &state, sizeof state));
    }
    void SetDeviceVolume(DWORD volume) {
        EXPECT_EQ(Send(WODM_SETVOLUME, 0, volume), MMSYSERR_NOERROR);
    }
    bool SpeakerOn() { return board->Ac97().SpeakerPathOn(); }
};

TEST_F(AmplifierTest, FirstStreamSwitchesThePathOnAndClosingTheLastSwitchesItOff50msLater) {
    board->RegsA0().Write32(0, 0);  // the battery driver's power-fail service clears the bit
    DWORD_PTR s = Open(Pcm(2, 16, 44100));
    EXPECT_EQ(Writes(), kOn);
    EXPECT_TRUE(board->AmplifierOn());
    EXPECT_TRUE(SpeakerOn());

    ClearCodecWrites();
    const Nanos closed_at = clock.Now();
    EXPECT_EQ(Close(s), MMSYSERR_NOERROR);
    EXPECT_EQ(Writes(), kNothing);
    RunFor(60ms);
    EXPECT_EQ(Writes(), kOff);
    // Written after the 50 ms, each seen by the codec one link frame later.
    EXPECT_GE(CodecWrites()[0].time - closed_at, 50ms);
    EXPECT_LT(LastWriteAt() - closed_at, 51ms);
    EXPECT_FALSE(SpeakerOn());
    EXPECT_TRUE(board->AmplifierOn());  // the off path leaves the board bit alone
}

TEST_F(AmplifierTest, PathStaysOffWhileTheDeviceIsInD3AndTheDecisionsAreNotMirrors) {
    SetPowerState(D3);
    DWORD_PTR first = Open(Pcm(1, 16, 22050));
    EXPECT_EQ(Writes(), kNothing);
    SetPowerState(D0);
    RunFor(1s);  // no header prepared: the resume thread does nothing
    EXPECT_EQ(Writes(), kNothing);
    Close(first);
    RunFor(60ms);

    // Two streams, one closes while no header is prepared: off after 50 ms, and it stays
    // off though a stream is still open.
    DWORD_PTR a = Open(Pcm(1, 16, 22050));
    DWORD_PTR b = Open(Pcm(1, 16, 22050));
    EXPECT_EQ(Writes(), kOn);
    ClearCodecWrites();
    Close(a);
    RunFor(60ms);
    EXPECT_EQ(Writes(), kOff);
    ClearCodecWrites();
    RunFor(1s);
    EXPECT_EQ(Writes(), kNothing);
    Close(b);
}

TEST_F(AmplifierTest, D3SwitchesOffAtOnceAndD0SwitchesOn250msLaterWithHeadersPrepared) {
    DWORD_PTR s = Open(Pcm(2, 16, 32000));
    Buffer& b = AddBuffer(Samples16(std::vector<int16_t>(64000, 300)));
    Prepare(s, b);
    Write(s, b);
    ClearCodecWrites();
    SetPowerState(D3);
    EXPECT_EQ(Writes(), kOff);
    ClearCodecWrites();
    const Nanos asked = clock.Now();
    SetPowerState(D0);
    EXPECT_EQ(Writes(), kNothing);
    RunFor(300ms);
    // The rate write of a refill may come between; only the path's writes count here.
    std::vector<std::pair<uint32_t, uint16_t>> path;
    Nanos on_at{};
    for (const LogEntry& w : CodecWrites())
        if (w.reg != 0x2C) {
            path.emplace_back(w.reg, w.value);
            on_at = w.time;
        }
    EXPECT_EQ(path, kOn);
    EXPECT_GE(on_at - asked, 250ms);
    EXPECT_LT(on_at - asked, 251ms);
    Close(s);
}

// A close's 50 ms and a D0 request's 250 ms run side by side, each from its own start: the
// last stream, closed 100 ms into the resume delay, switches the path off 50 ms later, and
// the resume switches it on again at 250 ms for the header still prepared.
TEST_F(AmplifierTest, CloseAndResumeDelaysEachRunFromTheirOwnStart) {
    DWORD_PTR s = Open(Pcm(2, 16, 32000));
    Buffer& b = AddBuffer(Samples16(std::vector<int16_t>(64, 300)));
    Prepare(s, b);
    ClearCodecWrites();
    const Nanos asked = clock.Now();
    SetPowerState(D0);
    RunFor(100ms);
    Close(s);
    const Nanos closed = clock.Now();
    RunFor(60ms);
    EXPECT_EQ(Writes(), kOff);
    EXPECT_GE(LastWriteAt() - closed, 50ms);
    EXPECT_LT(LastWriteAt() - closed, 51ms);
    ClearCodecWrites();
    RunFor(100ms);
    EXPECT_EQ(Writes(), kOn);
    // Counted in whole ticks across the close: never early, at most a tick late.
    EXPECT_GE(LastWriteAt() - asked, 250ms);
    EXPECT_LT(LastWriteAt() - asked, 252ms);
    ClearCodecWrites();
    RunFor(500ms);
    EXPECT_EQ(Writes(), kNothing);
}

// Every close gets its own 50 ms before the path may go off: a close within another
// close's delay moves the decision to 50 ms after itself.
TEST_F(AmplifierTest, EveryCloseGetsItsOwn50msBeforeThePathGoesOff) {
    DWORD_PTR a = Open(Pcm(2, 16, 32000));
    DWORD_PTR b = Open(Pcm(2, 16, 32000));
    ClearCodecWrites();
    Close(a);  // no header prepared: the path is to go off 50 ms on
    RunFor(40ms);
    Close(b);
    const Nanos closed = clock.Now();
    RunFor(45ms);  // past the first close's 50 ms
    EXPECT_EQ(Writes(), kNothing);
    RunFor(10ms);
    EXPECT_EQ(Writes(), kOff);
    EXPECT_GE(CodecWrites()[0].time - closed, 50ms);
}

// What that means for the stream closed last: a 200 ms stream closed from its last
// MM_WOM_DONE, 40 ms after another stream closed, reaches the speaker whole, the 40 ms of
// it still in the DMA buffer included.
TEST_F(AmplifierTest, AStreamClosedFromItsLastDoneWithinAnotherClosesDelayPlaysToItsEnd) {
    DWORD_PTR a = Open(Pcm(2, 16, 32000));
    DWORD_PTR b = Open(Pcm(2, 16, 32000));
    // Its header is one the driver did not count as prepared, so that no prepared header
    // keeps the path on (the close of `a` asks for the decision).
    Buffer& played = AddBuffer(Samples16(std::vector<int16_t>(2 * 6400, 1000)));
    played.header.dwFlags = WHDR_PREPARED;
    Nanos b_closed{-1};
    on_call = [&](const Call& call) {
        if (call.message == MM_WOM_DONE && call.param1 == reinterpret_cast<DWORD_PTR>(&played.header)) {
            EXPECT_EQ(Close(b), MMSYSERR_NOERROR);
            b_closed = clock.Now();
        }
    };
    ASSERT_EQ(Write(b, played), MMSYSERR_NOERROR);
    RunFor(120ms);
    Close(a);
    const Nanos a_closed = clock.Now();
    ASSERT_TRUE(RunUntil([&] { return b_closed >= Nanos{0}; }, 200ms));
    ASSERT_LT(b_closed - a_closed, 50ms);
    RunFor(100ms);
    EXPECT_FALSE(SpeakerOn());
    int loud_line = 0, loud_speaker = 0;
    for (const auto& f : board->LineOutput().Frames()) loud_line += f.left != 0;
    for (const auto& f : board->SpeakerOutput().Frames()) loud_speaker += f.left != 0;
    EXPECT_EQ(loud_line, 6400);
    EXPECT_EQ(loud_speaker, 6400);
}

// Today's behaviour: a stream that opens within a close's 50 ms keeps the path as it is.
TEST_F(AmplifierTest, AStreamOpenedWithinACloseDelayCancelsTheTurnOff) {
    DWORD_PTR a = Open(Pcm(2, 16, 32000));
    ClearCodecWrites();
    Close(a);
    RunFor(20ms);
    DWORD_PTR b = Open(Pcm(2, 16, 32000));
    RunFor(200ms);
    EXPECT_EQ(Writes(), kNothing);
    EXPECT_TRUE(SpeakerOn());
    Close(b);
    RunFor(60ms);
    EXPECT_EQ(Writes(), kOff);
}

// The path's codec writes take "ACLINK_CONTROL": while another component holds it, the
// switch-on waits for it and is written once it is given back.
TEST_F(AmplifierTest, ThePathsCodecWritesWaitForTheCodecLock) {
    auto holder = std::make_unique<AcLinkHolder>();
    DWORD_PTR stream = 0;
    std::function<void()> open = [&] { stream = Open(Pcm(2, 16, 32000)); };
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            (*static_cast<std::function<void()>*>(p))();
            return 0;
        },
        &open, 0, nullptr);
    RunFor(100ms);
    EXPECT_EQ(Writes(), kNothing);
    const Nanos released = clock.Now();
    holder.reset();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(Writes(), kOn);
    EXPECT_GE(CodecWrites()[0].time, released);
    Close(stream);
}

TEST_F(AmplifierTest, DeviceVolumeZeroMasksThePathWithoutChangingTheDecision) {
    DWORD_PTR s = Open(Pcm(2, 16, 32000));
    ClearCodecWrites();
    SetDeviceVolume(0);
    EXPECT_EQ(Writes(), kOff);
    EXPECT_FALSE(SpeakerOn());
    ClearCodecWrites();
    SetDeviceVolume(0x8000);
    EXPECT_EQ(Writes(), kOn);
    EXPECT_TRUE(SpeakerOn());
    Close(s);

    // A stream opened while muted writes nothing until the volume comes back.
    SetDeviceVolume(0);
    ClearCodecWrites();
    DWORD_PTR muted = Open(Pcm(2, 16, 32000));
    EXPECT_EQ(Writes(), kNothing);
    SetDeviceVolume(0xFFFF);
    EXPECT_EQ(Writes(), kOn);
    Close(muted);
}

TEST_F(AmplifierTest, SpeakerOutputFollowsThePath) {
    DWORD_PTR s = Open(Pcm(2, 16, 32000));
    Queue(s, Samples16(std::vector<int16_t>(2 * 3200, 1000)));  // 100 ms
    RunFor(20ms);
    SetPowerState(D3);  // the path goes off; mixing goes on
    RunFor(200ms);
    int loud_line = 0, loud_speaker = 0;
    for (const auto& f : board->LineOutput().Frames()) loud_line += f.left != 0;
    for (const auto& f : board->SpeakerOutput().Frames()) loud_speaker += f.left != 0;
    EXPECT_EQ(loud_line, 3200);
    EXPECT_GT(loud_speaker, 0);
    EXPECT_LT(loud_speaker, loud_line);
    Close(s);
}

}  // namespace
}  // namespace sonicbay_test
