// Output device and streams: format acceptance and the stream class chosen, a new
// stream's state and its MM_WOM_OPEN, close, the open count on failures, "OverGain", and
// streams kept alive by their references while a callback closes them.
#include <typeinfo>

#include "ce/faults.h"
#include "ce/registry.h"
#include "wave_fixture.h"

namespace sonicbay_test {
namespace {

using namespace sonicbay;

// Sends open, write, reset and close messages to the output driver through the fixture and checks
// what they leave behind. A successful open yields a handle that the tests cast back to the stream
// object, so they can read its fields directly. The driver's list of streams, the open count and
// the recorded callbacks show whether a stream is still held. The later tests install on_call to
// close streams from inside a callback, then run the hardware double until output stops and check
// that the list and count are right.
class StreamTest : public WaveTest {};

TEST_F(StreamTest, FormatsOpenAsTheClassTheyNeedOrAreRefused) {
    struct Case {
        WAVEFORMATEX format;
        MMRESULT result;
        const std::type_info* cls;
    };
    // Apart from its tag this is an ordinary mono 16-bit format, so the tag alone must cause the
    // refusal.
    WAVEFORMATEX adpcm = Pcm(1, 16, 8000);
    adpcm.wFormatTag = 2;
    const Case cases[] = {
        {Pcm(1, 8, 8000), MMSYSERR_NOERROR, &typeid(Mono8Stream)},
        {Pcm(1, 16, 22050), MMSYSERR_NOERROR, &typeid(Mono16Stream)},
        {Pcm(2, 8, 11025), MMSYSERR_NOERROR, &typeid(Stereo8Stream)},
        {Pcm(2, 16, 44100), MMSYSERR_NOERROR, &typeid(Stereo16Stream)},
        {Pcm(1, 16, 7), MMSYSERR_NOERROR, &typeid(Mono16Stream)},
        {Pcm(2, 16, 64000), MMSYSERR_NOERROR, &typeid(Stereo16Stream)},
        {adpcm, WAVERR_BADFORMAT, nullptr},
        {Pcm(0, 16, 44100), WAVERR_BADFORMAT, nullptr},
        {Pcm(3, 16, 44100), WAVERR_BADFORMAT, nullptr},
        {Pcm(2, 24, 44100), WAVERR_BADFORMAT, nullptr},
        {Pcm(2, 16, 0), WAVERR_BADFORMAT, nullptr},
    };
    // Streams opened by earlier rows stay open, so the expected count accumulates: the six
    // accepted rows take it from 1 to 6, and the refused rows and the null format leave it at 6.
    LONG open = 0;
    for (const Case& c : cases) {
        MMRESULT result = kNoResult;
        const DWORD_PTR s = Open(c.format, true, &result);
        EXPECT_EQ(result, c.result) << c.format.nChannels << "x" << c.format.wBitsPerSample;
        if (c.cls) {
            ASSERT_NE(s, 0u);
            // typeid reports the dynamic class only for an expression naming a polymorphic object;
            // applied to the pointer it would give the static pointer type for every row.
            const OutputStream& stream = *Stream(s);
            EXPECT_EQ(typeid(stream), *c.cls);
            ++open;
        }
        EXPECT_EQ(OpenStreamCount.load(), open);
    }
    // No format at all.
    WAVEOPENDESC descriptor{nullptr, nullptr, 0, 0};
    DWORD_PTR location = 0;
    EXPECT_EQ(Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location),
                   reinterpret_cast<DWORD_PTR>(&descriptor)),
              WAVERR_BADFORMAT);
    EXPECT_EQ(OpenStreamCount.load(), open);
}

TEST_F(StreamTest, AFormatQueryCreatesNothing) {
    const WAVEFORMATEX format = Pcm(2, 16, 44100);
    DWORD_PTR location = 0;
    WAVEOPENDESC descriptor{nullptr, &format, 0, 0};
    EXPECT_EQ(Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location),
                   reinterpret_cast<DWORD_PTR>(&descriptor), WAVE_FORMAT_QUERY),
              MMSYSERR_NOERROR);
    EXPECT_EQ(location, 0u);
    EXPECT_EQ(OpenStreamCount.load(), 0);
    // A query ends before the opened hook runs, unlike a creation that fails for lack of memory,
    // which does reach it.
    EXPECT_EQ(g_stream_opened_calls, 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(StreamTest, ANewStreamIsRunningAtUnityWithItsOpenCallbackDeliveredFirst) {
    WAVEFORMATEX format = Pcm(2, 16, 22050);
    format.cbSize = 0x7777;  // not the client's to set for PCM
    const DWORD_PTR s = Open(format);
    ASSERT_NE(s, 0u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, MM_WOM_OPEN);
    EXPECT_EQ(calls[0].bytes_consumed, 0u);  // came before the handle was handed out

    const OutputStream& st = *Stream(s);
    // The single reference is the one the open itself holds; closing gives it up.
    EXPECT_EQ(st.refCount, 1);
    EXPECT_EQ(st.running, 1u);
    EXPECT_EQ(st.volume, 0xFFFFu);
    EXPECT_EQ(st.gainClass, 0u);
    EXPECT_EQ(st.gain, 65536);
    EXPECT_EQ(st.overGain, 16);
    EXPECT_EQ(st.playbackRate, 0x10000u);
    // The source runs at 22050 Hz against an output rate of 44100, so the step is half of 32768.
    EXPECT_EQ(st.step, 16384);
    EXPECT_EQ(st.phase, 0x200);
    // The OR is zero only if all four sample values are zero.
    EXPECT_EQ(st.prevLeft | st.prevRight | st.curLeft | st.curRight, 0);
    EXPECT_EQ(st.format.cbSize, 0);
    EXPECT_EQ(st.queueHead, nullptr);
    EXPECT_EQ(hw->dma_starts, 0);  // nothing to play yet
    // Time is virtual, so the comparison can be exact; any extra wait added to set-up or open
    // would show here.
    EXPECT_EQ(ce::clock::Now(), std::chrono::milliseconds(5));
}

TEST_F(StreamTest, CloseWaitsForAnEmptyQueueThenSaysGoodbyeAndFreesTheStream) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    // 40000 bytes are 20000 mono 16-bit frames, nearly half a second at 44100 Hz, and nothing
    // pumps the hardware before the close, so the buffer is still queued then.
    Buffer& b = AddBuffer(std::vector<uint8_t>(40000, 0));
    ASSERT_EQ(Write(s, b), MMSYSERR_NOERROR);
    // Drops the open callback, so that the refused close can be checked for silence and the later
    // indices start at the buffer's return.
    calls.clear();
    EXPECT_EQ(Send(WODM_CLOSE, s), WAVERR_STILLPLAYING);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(Stream(s)->running, 1u);
    EXPECT_EQ(g_stream_closed_calls, 0);

    EXPECT_EQ(Send(WODM_RESET, s), MMSYSERR_NOERROR);
    EXPECT_EQ(Send(WODM_CLOSE, s), MMSYSERR_NOERROR);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, MM_WOM_DONE);
    EXPECT_EQ(calls[1].message, MM_WOM_CLOSE);
    EXPECT_EQ(g_stream_closed_calls, 1);
    EXPECT_EQ(OpenStreamCount.load(), 0);
    // The list is circular: when it is empty, its head points to itself.
    EXPECT_EQ(hw->device().streams.next, &hw->device().streams);
}

TEST_F(StreamTest, AStreamWithoutACallbackMakesNoCalls) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100), false);
    ASSERT_NE(s, 0u);
    Buffer& b = AddBuffer(Samples16({1, 2, 3}));
    EXPECT_EQ(Write(s, b), MMSYSERR_NOERROR);
    hw->PumpUntilStopped();
    // Completion is still reported through the header flag, the only sign a client without a
    // callback gets here.
    EXPECT_EQ(b.header.dwFlags & WHDR_DONE, WHDR_DONE);
    EXPECT_EQ(Send(WODM_CLOSE, s), MMSYSERR_NOERROR);
    EXPECT_TRUE(calls.empty());
}

TEST_F(StreamTest, AFailedCreationGivesTheOpenCountBack) {
    ce::faults::FailAllocation(1);
    MMRESULT result = kNoResult;
    EXPECT_EQ(Open(Pcm(2, 16, 44100), true, &result), 0u);
    ce::faults::ClearKernelFaults();
    EXPECT_EQ(result, MMSYSERR_NOMEM);
    // The opened hook ran before the allocation failed, so the open count had to be taken back
    // rather than never raised.
    EXPECT_EQ(g_stream_opened_calls, 1);
    EXPECT_EQ(OpenStreamCount.load(), 0);
    EXPECT_TRUE(calls.empty());
}

// One row: the registry value, or nullopt for no value at all, and the gain the device should then
// hold.
struct OverGainCase {
    std::optional<LONG> registry;
    LONG over_gain;
};

class OverGainTest : public WaveTest, public ::testing::WithParamInterface<OverGainCase> {
  protected:
    void SetUp() override {
        // Must come before the base set-up, which builds the device and reads the value; set
        // afterwards, it would leave the device at the default.
        over_gain = GetParam().registry;
        WaveTest::SetUp();
    }
};

TEST_P(OverGainTest, IsReadOnceAndKeptWhereTheProductFits) {
    EXPECT_EQ(hw->device().overGain, GetParam().over_gain);
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    EXPECT_EQ(Stream(s)->overGain, GetParam().over_gain);
}

// Values are limited on both sides: 65536 becomes 65535 and -65536 becomes -65535, while 0 is kept
// as a real setting and not replaced by the default of 16.
INSTANTIATE_TEST_SUITE_P(Values, OverGainTest,
                         ::testing::Values(OverGainCase{std::nullopt, 16}, OverGainCase{32, 32},
                                           OverGainCase{0, 0}, OverGainCase{65535, 65535},
                                           OverGainCase{65536, 65535},
                                           OverGainCase{-65536, -65535},
                                           OverGainCase{0x7FFFFFFF, 65535}));

// "OverGain" is taken as the four bytes it holds whatever its registry type, only when it
// holds four, and only when the device is built: a later change reaches no stream.
TEST_F(StreamTest, OverGainIsReadOnceAtStartUpAsFourBytesOfAnyType) {
    auto store = [](DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        // A failed ASSERT returns from this lambda only; the test itself would carry on.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, kOverGainValue, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    };
    // The later value must differ from every expected gain, or a second read of the registry would
    // go unnoticed.
    const LONG binary = 40, later = 64;
    const WORD two_bytes = 40;
    struct Case {
        const char* what;
        DWORD type;
        const void* data;
        DWORD size;
        LONG over_gain;
    };
    // The string u"40" is two characters and a terminator, 6 bytes in all, so it fails the size
    // rule just as the two-byte value does.
    const Case cases[] = {
        {"four bytes of binary", REG_BINARY, &binary, sizeof binary, 40},
        {"two bytes of binary", REG_BINARY, &two_bytes, sizeof two_bytes, kUnityOverGain},
        {"a string", REG_SZ, u"40", 6, kUnityOverGain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();  // an empty hive
        store(c.type, c.data, c.size);
        hw.reset();  // the device is built again, on this hive: it reads the value now
        // The old double is destroyed on the line above first; assigning directly would construct
        // the new one while the old was still alive.
        hw = std::make_unique<HardwareDouble>(output_rate);
        EXPECT_EQ(hw->device().overGain, c.over_gain);
        // Written after the device is built but before the open, so a stream that read the
        // registry for itself would get 64.
        store(REG_DWORD, &later, sizeof later);
        const DWORD_PTR s = Open(Pcm(1, 16, 44100));
        EXPECT_EQ(Stream(s)->overGain, c.over_gain);
        EXPECT_EQ(hw->device().overGain, c.over_gain);
    }
}

TEST_F(StreamTest, AStreamClosedFromItsOwnDoneCallbackLivesUntilTheMixLetsGo) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    Buffer& a = AddBuffer(Samples16(std::vector<int16_t>(3000, 1000)));
    ASSERT_EQ(Write(s, a), MMSYSERR_NOERROR);
    MMRESULT close_result = kNoResult;
    bool linked_after_close = false;
    on_call = [&](const Call& call) {
        // The close below makes its own MM_WOM_CLOSE callback, which enters this lambda again;
        // without this test it would try to close once more.
        if (call.message != MM_WOM_DONE) return;
        close_result = Send(WODM_CLOSE, s);
        // Compares addresses to show that the closed stream is still in the list, because the mix
        // holds a reference while it makes the callback.
        linked_after_close = hw->device().streams.next == static_cast<StreamLink*>(Stream(s));
        // The handle is closed although the object lives on.
        EXPECT_EQ(Send(WODM_CLOSE, s), MMSYSERR_INVALHANDLE);
    };
    hw->PumpUntilStopped();
    EXPECT_EQ(close_result, MMSYSERR_NOERROR);
    EXPECT_TRUE(linked_after_close);
    EXPECT_EQ(OpenStreamCount.load(), 0);
    EXPECT_EQ(hw->device().streams.next, &hw->device().streams);
    // Source and output rates match, so 3000 samples fill frames 0 to 2999; frame 3000 is left
    // unchecked.
    EXPECT_EQ(PlayedLeft()[2999], 1000);
    EXPECT_EQ(PlayedLeft()[3001], 0);
}

TEST_F(StreamTest, AStreamClosedFromTheLastCallbackOfItsResetIsNotTouchedAfterwards) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    // Pausing first keeps both buffers queued, so the reset is what returns them and no DMA ever
    // starts.
    Send(WODM_PAUSE, s);
    Buffer& a = AddBuffer(Samples16(std::vector<int16_t>(100, 1)));
    Buffer& b = AddBuffer(Samples16(std::vector<int16_t>(100, 2)));
    Write(s, a);
    Write(s, b);
    MMRESULT close_result = kNoResult;
    on_call = [&](const Call& call) {
        // Runs once per returned buffer and overwrites the result, so the value checked below is
        // that of the second attempt.
        if (call.message == MM_WOM_DONE) close_result = Send(WODM_CLOSE, s);
    };
    EXPECT_EQ(Send(WODM_RESET, s), MMSYSERR_NOERROR);
    // Refused while b was still queued, done at b's return; the reset then let go last.
    EXPECT_EQ(close_result, MMSYSERR_NOERROR);
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1}));
    EXPECT_EQ(hw->device().streams.next, &hw->device().streams);
    EXPECT_EQ(hw->dma_starts, 0);
}

TEST_F(StreamTest, AStreamClosingAnotherFromItsCallbackDoesNotPullItFromUnderTheMix) {
    const DWORD_PTR first = Open(Pcm(1, 16, 44100));
    const DWORD_PTR second = Open(Pcm(1, 16, 44100));
    Buffer& a = AddBuffer(Samples16(std::vector<int16_t>(100, 1000)));
    Buffer& b = AddBuffer(Samples16(std::vector<int16_t>(100, 2000)));
    ASSERT_EQ(Send(WODM_PAUSE, first), MMSYSERR_NOERROR);
    ASSERT_EQ(Write(first, a), MMSYSERR_NOERROR);
    on_call = [&](const Call& call) {
        // Matching the header of a limits the close to that one return and ignores the close
        // callback of the second stream.
        if (call.message == MM_WOM_DONE && call.param1 == reinterpret_cast<DWORD_PTR>(&a.header)) {
            // The second stream has nothing queued: it closes and its open reference goes
            // while the mix holds the next one.
            EXPECT_EQ(Send(WODM_CLOSE, second), MMSYSERR_NOERROR);
        }
    };
    ASSERT_EQ(Send(WODM_RESTART, first), MMSYSERR_NOERROR);
    hw->PumpUntilStopped();
    EXPECT_EQ(OpenStreamCount.load(), 1);
    // With one stream left, the head's next and prev both point to it, which shows that the other
    // was unlinked in both directions.
    EXPECT_EQ(hw->device().streams.next, static_cast<StreamLink*>(Stream(first)));
    EXPECT_EQ(hw->device().streams.prev, static_cast<StreamLink*>(Stream(first)));
    (void)b;
}

}  // namespace
}  // namespace sonicbay_test
