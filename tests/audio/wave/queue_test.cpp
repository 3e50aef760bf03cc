// The buffer queue: writing, returning in order, loops and their break, reset, pause,
// positions, a trailing partial frame, and client memory that cannot be read.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "audio/reference_mixer.h"
#include "ce/kernel.h"
#include "kernel/kernel_internal_util.h"
#include "wave_fixture.h"

namespace sonicbay_test {
namespace {

using namespace sonicbay;

class QueueTest : public WaveTest {
  protected:
    // A mono 16-bit stream at the output rate: output frame n is 63/64 of source frame
    // n - 2 and 1/64 of n - 1, so a buffer of one constant value plays as that value.
    DWORD_PTR OpenPlain() { return Open(Pcm(1, 16, 44100)); }
    Buffer& Constant(int16_t value, size_t frames, DWORD flags = WHDR_PREPARED, DWORD loops = 0) {
        return AddBuffer(Samples16(std::vector<int16_t>(frames, value)), flags, loops);
    }
    // The constant values played, each run once, in order (the frames between two
    // buffers are blends and are left out).
    std::vector<int16_t> PlayedRuns(const std::vector<int16_t>& values) const {
        std::vector<int16_t> runs;
        for (int16_t v : PlayedLeft()) {
            if (std::find(values.begin(), values.end(), v) == values.end()) continue;
            if (runs.empty() || runs.back() != v) runs.push_back(v);
        }
        return runs;
    }
    // Position of each MM_WOM_DONE, in source frames of the mono 16-bit stream.
    std::vector<DWORD> DoneFrames() const {
        std::vector<DWORD> at;
        for (const Call& c : calls)
            if (c.message == MM_WOM_DONE) at.push_back(c.bytes_consumed / 2);
        return at;
    }
};

TEST_F(QueueTest, WriteQueuesAPreparedHeaderOnce) {
    const DWORD_PTR s = OpenPlain();
    ASSERT_EQ(Send(WODM_PAUSE, s), MMSYSERR_NOERROR);
    Buffer& unprepared = Constant(1, 8, 0);
    unprepared.header.lpNext = reinterpret_cast<LPWAVEHDR>(0x1234);
    EXPECT_EQ(Write(s, unprepared), WAVERR_UNPREPARED);
    EXPECT_EQ(unprepared.header.dwFlags, 0u);
    EXPECT_EQ(unprepared.header.lpNext, reinterpret_cast<LPWAVEHDR>(0x1234));

    Buffer& b = Constant(1, 8, WHDR_PREPARED | WHDR_DONE);
    b.header.dwBytesRecorded = 99;
    b.header.lpNext = &unprepared.header;
    EXPECT_EQ(Write(s, b), MMSYSERR_NOERROR);
    EXPECT_EQ(b.header.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    EXPECT_EQ(b.header.lpNext, nullptr);
    EXPECT_EQ(b.header.dwBytesRecorded, 0u);

    Buffer& c = Constant(2, 8);
    EXPECT_EQ(Write(s, c), MMSYSERR_NOERROR);
    // Written again while queued: refused, and the queue is as it was.
    EXPECT_EQ(Write(s, b), WAVERR_STILLPLAYING);
    EXPECT_EQ(Write(s, c), WAVERR_STILLPLAYING);
    EXPECT_EQ(Stream(s)->queueHead, &b.header);
    EXPECT_EQ(b.header.lpNext, &c.header);
    EXPECT_EQ(c.header.lpNext, nullptr);
    EXPECT_EQ(Stream(s)->queueTail, &c.header);
}

// A client that reuses its one header without waiting for it to come back, and resets its
// flags itself, must not link the header to itself: the walk would never end.
TEST_F(QueueTest, AQueuedHeaderWhoseFlagsTheClientResetIsStillRefused) {
    const DWORD_PTR s = OpenPlain();
    ASSERT_EQ(Send(WODM_PAUSE, s), MMSYSERR_NOERROR);
    Buffer& first = Constant(1000, 100);
    Buffer& only = Constant(2000, 100);
    Write(s, first);
    Write(s, only);
    for (Buffer* b : {&first, &only}) {
        b->header.dwFlags = WHDR_PREPARED;
        EXPECT_EQ(Write(s, *b), WAVERR_STILLPLAYING);
    }
    EXPECT_EQ(first.header.lpNext, &only.header);
    EXPECT_EQ(only.header.lpNext, nullptr);
    ASSERT_EQ(Send(WODM_RESTART, s), MMSYSERR_NOERROR);
    EXPECT_LT(hw->PumpUntilStopped(), 10);
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1}));
}

TEST_F(QueueTest, HeadersReturnInOrderAndAnEmptyOneAtOnce) {
    const DWORD_PTR s = OpenPlain();
    ASSERT_EQ(Send(WODM_PAUSE, s), MMSYSERR_NOERROR);
    Write(s, Constant(100, 500));
    Buffer& empty = Constant(200, 0);
    empty.header.lpData = nullptr;  // no data at all: the walk must not stall on it
    Write(s, empty);
    Write(s, Constant(300, 500));
    Write(s, Constant(400, 500));
    ASSERT_EQ(Send(WODM_RESTART, s), MMSYSERR_NOERROR);
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(DoneFrames(), (std::vector<DWORD>{500, 500, 1000, 1500}));
    for (const Buffer& b : buffers) EXPECT_EQ(b.header.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(PlayedRuns({100, 300, 400}), (std::vector<int16_t>{100, 300, 400}));
    EXPECT_EQ(PlayedLeft()[502], 300);  // straight after the first, in the same half
    EXPECT_EQ(Stream(s)->queueHead, nullptr);
    EXPECT_EQ(Stream(s)->queueTail, nullptr);
}

TEST_F(QueueTest, LoopsPlayTheirPassesAndReturnTheirHeadersInTheLast) {
    struct HeaderPlan {
        int16_t value;
        DWORD flags;
        DWORD loops;
    };
    struct Case {
        const char* what;
        std::vector<HeaderPlan> headers;
        std::vector<int16_t> played;
        std::vector<DWORD> done_at;  // source frames played when each header comes back
    };
    constexpr DWORD B = WHDR_PREPARED | WHDR_BEGINLOOP, E = WHDR_PREPARED | WHDR_ENDLOOP,
                    P = WHDR_PREPARED;
    const Case cases[] = {
        {"three passes of H1 H2 H3, then H4",
         {{1000, B, 3}, {2000, P, 0}, {3000, E, 0}, {4000, P, 0}},
         {1000, 2000, 3000, 1000, 2000, 3000, 1000, 2000, 3000, 4000},
         {700, 800, 900, 1000}},
        {"one header with both flags plays twice",
         {{1000, B | E, 2}, {2000, P, 0}},
         {1000, 2000},  // the two passes of one value are one run
         {200, 300}},
        {"dwLoops 0 and 1 play once",
         {{1000, B, 0}, {2000, E, 0}, {3000, B | E, 1}},
         {1000, 2000, 3000},
         {100, 200, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        const DWORD_PTR s = OpenPlain();
        Send(WODM_PAUSE, s);
        std::vector<int16_t> values;
        for (const HeaderPlan& h : c.headers) {
            Write(s, Constant(h.value, 100, h.flags, h.loops));
            values.push_back(h.value);
        }
        Send(WODM_RESTART, s);
        hw->PumpUntilStopped();
        EXPECT_EQ(PlayedRuns(values), c.played);
        EXPECT_EQ(DoneFrames(), c.done_at);
        std::vector<int> in_order(c.headers.size());
        for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = static_cast<int>(i);
        EXPECT_EQ(DoneOrder(), in_order);
    }
}

TEST_F(QueueTest, BreakLoopEndsAnEndlessLoopAtTheCurrentHeader) {
    const DWORD_PTR s = OpenPlain();
    Send(WODM_PAUSE, s);
    Write(s, Constant(1000, 1000, WHDR_PREPARED | WHDR_BEGINLOOP, 0xFFFFFFFF));
    Write(s, Constant(2000, 1000));
    Write(s, Constant(3000, 1000, WHDR_PREPARED | WHDR_ENDLOOP));
    Write(s, Constant(4000, 1000));
    Send(WODM_RESTART, s);
    for (int i = 0; i < 20; ++i) hw->PumpHalf();  // the loop goes round and round
    EXPECT_TRUE(DoneOrder().empty());
    // Run on until H2 is current, H1 still queued before it.
    while (Stream(s)->currentHeader != &buffers[1].header) hw->PumpHalf();

    // Without a loop running, a break changes nothing: here it would return H1.
    const DWORD loops = Stream(s)->loopsLeft;
    Stream(s)->loopsLeft = 0;
    EXPECT_EQ(Send(WODM_BREAKLOOP, s), MMSYSERR_NOERROR);
    EXPECT_TRUE(DoneOrder().empty());
    EXPECT_EQ(Stream(s)->queueHead, &buffers[0].header);
    EXPECT_EQ(Stream(s)->loopsLeft, 0u);
    Stream(s)->loopsLeft = loops;

    EXPECT_EQ(Send(WODM_BREAKLOOP, s), MMSYSERR_NOERROR);
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0}));  // H1 at once
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1, 2, 3}));
    const std::vector<int16_t> runs = PlayedRuns({1000, 2000, 3000, 4000});
    EXPECT_EQ(std::vector<int16_t>(runs.end() - 3, runs.end()),
              (std::vector<int16_t>{2000, 3000, 4000}));
}

TEST_F(QueueTest, ResetReturnsEveryHeaderInOrderAndLeavesTheStreamRunning) {
    const DWORD_PTR s = OpenPlain();
    for (int i = 0; i < 4; ++i) Write(s, Constant(static_cast<int16_t>(100 * i), 5000));
    hw->PumpHalf();
    EXPECT_GT(Stream(s)->bytesConsumed, 0u);
    EXPECT_EQ(Send(WODM_RESET, s), MMSYSERR_NOERROR);
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1, 2, 3}));
    for (const Buffer& b : buffers) EXPECT_EQ(b.header.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(Stream(s)->running, 1u);
    EXPECT_EQ(Stream(s)->queueHead, nullptr);
    MMTIME t{TIME_BYTES, {}};
    EXPECT_EQ(Send(WODM_GETPOS, s, reinterpret_cast<DWORD_PTR>(&t), sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.cb, 0u);
}

TEST_F(QueueTest, ABufferRewrittenFromAResetCallbackPlaysAfterTheReset) {
    const DWORD_PTR s = OpenPlain();
    Send(WODM_PAUSE, s);
    // Longer than the two halves the restart mixes at once.
    Buffer& a = Constant(1000, 3000);
    Buffer& b = Constant(2000, 3000);
    Write(s, a);
    Write(s, b);
    bool rewriting = true;
    on_call = [&](const Call& call) {
        // A client that keeps its buffers going writes each one back as it returns.
        if (call.message == MM_WOM_DONE && rewriting) {
            EXPECT_EQ(Send(WODM_WRITE, s, call.param1), MMSYSERR_NOERROR);
        }
    };
    hw->dma_starts = 0;
    EXPECT_EQ(Send(WODM_RESET, s), MMSYSERR_NOERROR);
    // Each header queued at the reset came back once, and the reset ended.
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1}));
    rewriting = false;
    EXPECT_EQ(hw->dma_starts, 1);  // restarted with a current buffer
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(PlayedRuns({1000, 2000}), (std::vector<int16_t>{1000, 2000}));
}

// A header that begins a loop plays its passes however it became the head of the queue:
// on an idle stream, or written from a callback of a reset, behind the headers the reset
// still had to return.
TEST_F(QueueTest, ALoopWrittenFromAResetCallbackPlaysEveryPass) {
    constexpr DWORD BE = WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP;
    for (const bool from_reset : {false, true}) {
        SCOPED_TRACE(from_reset ? "written from a reset's callback" : "written to an idle stream");
        Restart();
        const DWORD_PTR s = OpenPlain();
        Buffer& loop = Constant(1000, 100, BE, 3);  // 200 bytes, three passes
        if (from_reset) {
            Send(WODM_PAUSE, s);
            Write(s, Constant(2000, 100));
            Write(s, Constant(3000, 100));
            on_call = [&](const Call& call) {
                if (call.message == MM_WOM_DONE && call.param1 == reinterpret_cast<DWORD_PTR>(
                                                                      &buffers[1].header)) {
                    EXPECT_EQ(Write(s, loop), MMSYSERR_NOERROR);
                }
            };
            EXPECT_EQ(Send(WODM_RESET, s), MMSYSERR_NOERROR);  // restarts with the loop
            on_call = nullptr;
        } else {
            EXPECT_EQ(Write(s, loop), MMSYSERR_NOERROR);
        }
        hw->PumpUntilStopped();
        ASSERT_EQ(DoneOrder(), from_reset ? (std::vector<int>{1, 2, 0}) : (std::vector<int>{0}));
        EXPECT_EQ(calls.back().bytes_consumed, 600u);  // counted from the reset
    }
}

TEST_F(QueueTest, APausedStreamKeepsItsPlaceAndContributesNothing) {
    const DWORD_PTR s = OpenPlain();
    std::vector<int16_t> ramp(6000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
    Write(s, AddBuffer(Samples16(ramp)));
    hw->PumpHalf();
    Send(WODM_PAUSE, s);
    const DWORD consumed = Stream(s)->bytesConsumed;
    const LPWAVEHDR head = Stream(s)->queueHead;
    hw->PumpUntilStopped();  // what was mixed plays out, then nothing more is
    EXPECT_EQ(Stream(s)->bytesConsumed, consumed);
    EXPECT_EQ(Stream(s)->queueHead, head);
    const size_t played_before = PlayedLeft().size();
    Send(WODM_RESTART, s);
    hw->PumpUntilStopped();
    // The ramp goes on from the same source frame: output frame n is 63/64 of source
    // frame n - 2 and 1/64 of n - 1, truncated, so it reads n - 2 throughout.
    const std::vector<int16_t> left = PlayedLeft();
    ASSERT_GT(left.size(), played_before + 1000);
    for (size_t n = 2; n < 6000; ++n) ASSERT_EQ(left[n], static_cast<int16_t>(n - 2)) << n;
}

TEST_F(QueueTest, PositionsInTheirThreeUnits) {
    const DWORD_PTR s = Open(Pcm(2, 16, 44100));
    struct Case {
        DWORD consumed;
        UINT type;
        UINT type_after;
        DWORD value;
    };
    const Case cases[] = {
        {88200, TIME_MS, TIME_MS, 500},
        {88200, TIME_SAMPLES, TIME_SAMPLES, 22050},
        {88200, TIME_BYTES, TIME_BYTES, 88200},
        {88200, TIME_SMPTE, TIME_BYTES, 88200},
        {88200, 0, TIME_BYTES, 88200},
        // Past 4 MB and 512 MB the products still fit.
        {5000000, TIME_MS, TIME_MS, 28344},
        {4000000000u, TIME_MS, TIME_MS, 22675736},
        {4000000000u, TIME_SAMPLES, TIME_SAMPLES, 1000000000},
    };
    for (const Case& c : cases) {
        Stream(s)->bytesConsumed = c.consumed;
        // The record may lie at any alignment.
        alignas(8) BYTE raw[1 + sizeof(MMTIME)] = {};
        std::memcpy(raw + 1, &c.type, sizeof c.type);
        EXPECT_EQ(Send(WODM_GETPOS, s, reinterpret_cast<DWORD_PTR>(raw + 1), 0), MMSYSERR_NOERROR);
        MMTIME t;
        std::memcpy(&t, raw + 1, sizeof t);
        EXPECT_EQ(t.wType, c.type_after) << c.type << " at " << c.consumed;
        EXPECT_EQ(t.u.cb, c.value) << c.type << " at " << c.consumed;
    }
    // No byte rate: milliseconds cannot be given, bytes are.
    Stream(s)->format.nAvgBytesPerSec = 0;
    Stream(s)->bytesConsumed = 1234;
    MMTIME t{TIME_MS, {}};
    Send(WODM_GETPOS, s, reinterpret_cast<DWORD_PTR>(&t), sizeof t);
    EXPECT_EQ(t.wType, TIME_BYTES);
    EXPECT_EQ(t.u.cb, 1234u);
}

// Memory laid out as the client's: `readable` bytes ending at a page that cannot be read.
class ClientPages {
  public:
    explicit ClientPages(size_t pages = 2) : pages_(pages) {
        base_ = static_cast<BYTE*>(
            mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + pages * 4096, 4096, PROT_NONE);
    }
    ~ClientPages() { munmap(base_, (pages_ + 1) * 4096); }
    BYTE* guard() const { return base_ + pages_ * 4096; }
    // A header the client writes at the end of its last page, covering `bytes` of `data`.
    LPWAVEHDR HeaderOnLastPage(LPSTR data, DWORD bytes, DWORD flags) const {
        auto* header = reinterpret_cast<LPWAVEHDR>(guard() - sizeof(WAVEHDR));
        std::memset(header, 0, sizeof *header);
        header->lpData = data;
        header->dwBufferLength = bytes;
        header->dwFlags = flags;
        return header;
    }
    // The client takes its last page back: what lies on it can no longer be read.
    void TakeBackLastPage() const { mprotect(guard() - 4096, 4096, PROT_NONE); }

  private:
    size_t pages_;
    BYTE* base_;
};

TEST_F(QueueTest, ATrailingPartialFrameIsNotReadPastTheEndOfTheData) {
    ClientPages pages;
    const DWORD_PTR s = Open(Pcm(2, 16, 44100));
    // Two whole frames and three bytes, ending where the unreadable page starts.
    BYTE* data = pages.guard() - 11;
    const int16_t frames[] = {1000, -1000, 2000, -2000};
    std::memcpy(data, frames, sizeof frames);
    Buffer& b = AddBuffer({});
    b.header.lpData = reinterpret_cast<LPSTR>(data);
    b.header.dwBufferLength = 11;
    EXPECT_EQ(Write(s, b), MMSYSERR_NOERROR);
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0}));
    EXPECT_EQ(Stream(s)->bytesConsumed, 8u);
}

TEST_F(QueueTest, DataThatCannotBeReadIsSkippedAndTheNextBufferPlaysInItsPlace) {
    ClientPages pages;
    const DWORD_PTR s = OpenPlain();
    Send(WODM_PAUSE, s);
    // A: 1500 frames of 1000, of which the last 48 lie on the unreadable page.
    constexpr size_t kReadable = 1500 - 48;
    BYTE* data = pages.guard() - 2 * kReadable;
    for (size_t i = 0; i < kReadable; ++i) std::memcpy(data + 2 * i, "\xE8\x03", 2);
    Buffer& a = AddBuffer({});
    a.header.lpData = reinterpret_cast<LPSTR>(data);
    a.header.dwBufferLength = 3000;
    Buffer& gone = AddBuffer({});  // B: nothing of it can be read
    gone.header.lpData = reinterpret_cast<LPSTR>(pages.guard());
    gone.header.dwBufferLength = 4000;
    Write(s, a);
    Write(s, gone);
    Write(s, Constant(3000, 200));
    Send(WODM_RESTART, s);
    hw->PumpUntilStopped();

    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1, 2}));
    for (const Buffer& b : buffers) EXPECT_EQ(b.header.dwFlags, WHDR_PREPARED | WHDR_DONE);
    // The first half renders from A. The call for the second half runs into the
    // unreadable page and is undone, so C plays from the start of the second half.
    const std::vector<int16_t> left = PlayedLeft();
    EXPECT_EQ(left[1023], 1000);
    EXPECT_EQ(left[1024 + 100], 3000);
    EXPECT_EQ(left[1024 + 300], 0);
    EXPECT_EQ(Stream(s)->bytesConsumed, 2 * 1023u + 400u);
}

// Found by the wave message fuzzer: an endless loop whose pass gives no frame spun in the
// mixer with the device lock held, so the write that started the output never returned.
TEST_F(QueueTest, ALoopThatPlaysNothingEndsAndTheBuffersAfterItPlay) {
    constexpr DWORD B = WHDR_PREPARED | WHDR_BEGINLOOP, E = WHDR_PREPARED | WHDR_ENDLOOP;
    ClientPages pages;
    struct Case {
        const char* what;
        bool unreadable_end;  // the loop's last header has data that cannot be read
    };
    for (const Case& c : {Case{"headers without data", false}, Case{"unreadable data", true}}) {
        SCOPED_TRACE(c.what);
        Restart();
        const DWORD_PTR s = OpenPlain();
        Send(WODM_PAUSE, s);
        Write(s, AddBuffer({}, B, 0xFFFFFFFF));
        Buffer& end = AddBuffer({}, E);
        if (c.unreadable_end) {
            end.header.lpData = reinterpret_cast<LPSTR>(pages.guard());
            end.header.dwBufferLength = 400;
        }
        Write(s, end);
        Write(s, Constant(3000, 200));
        Send(WODM_RESTART, s);  // starts the output: mixes at once
        hw->PumpUntilStopped();
        EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(PlayedLeft()[100], 3000);
    }
}

// Above the output rate a short loop's pass may read its frames without giving an output
// frame of its own (one source frame here, 1.5 read per output frame): such a pass still
// counts, and the loop plays all its passes.
TEST_F(QueueTest, AShortLoopAboveTheOutputRatePlaysEveryPass) {
    constexpr DWORD BE = WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP;
    hw->SetOutputRate(32000);
    const DWORD_PTR s = Open(Pcm(1, 16, 48000));
    ASSERT_EQ(Stream(s)->step, 49152);
    Send(WODM_PAUSE, s);
    Write(s, Constant(1000, 1, BE, 5));
    Write(s, Constant(2000, 100));
    Send(WODM_RESTART, s);
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1}));
    EXPECT_EQ(DoneFrames(), (std::vector<DWORD>{5, 105}));
}

// Found by the wave message fuzzer: the first header of a loop played out before the rest
// of the loop was written, and the next header written (with loop flags of its own) took
// its place at the head of the queue, so the first one never came back.
TEST_F(QueueTest, ALoopWrittenInPiecesGoesOnAndReturnsEveryHeader) {
    constexpr DWORD B = WHDR_PREPARED | WHDR_BEGINLOOP, E = WHDR_PREPARED | WHDR_ENDLOOP;
    const DWORD_PTR s = OpenPlain();
    Write(s, Constant(1000, 100, B, 2));
    hw->PumpUntilStopped();  // the loop's first pass has nowhere to go on to yet
    EXPECT_TRUE(DoneOrder().empty());
    Write(s, Constant(2000, 100, B | E, 0));
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1}));
    EXPECT_EQ(PlayedRuns({1000, 2000}), (std::vector<int16_t>{1000, 2000, 1000, 2000}));
    EXPECT_EQ(Send(WODM_CLOSE, s), MMSYSERR_NOERROR);
}

TEST_F(QueueTest, AQueuedHeaderTheClientTookBackEndsTheQueueWithoutAFault) {
    ClientPages pages(1);
    const DWORD_PTR s = OpenPlain();
    Send(WODM_PAUSE, s);
    Buffer& a = Constant(1000, 100);
    Write(s, a);
    // The second header lives in the client's page, which then goes away.
    LPWAVEHDR taken = pages.HeaderOnLastPage(a.header.lpData, 200, WHDR_PREPARED);
    EXPECT_EQ(Send(WODM_WRITE, s, reinterpret_cast<DWORD_PTR>(taken)), MMSYSERR_NOERROR);
    pages.TakeBackLastPage();
    Send(WODM_RESTART, s);
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0}));
    EXPECT_EQ(Stream(s)->queueHead, nullptr);
    // The stream goes on with the next buffer it is given.
    Buffer& c = Constant(2000, 100);
    EXPECT_EQ(Write(s, c), MMSYSERR_NOERROR);
    hw->PumpUntilStopped();
    EXPECT_EQ(DoneOrder(), (std::vector<int>{0, 1}));
}

TEST_F(QueueTest, ALoopEndedByAHeaderTheClientTookBackLeavesNoPassesForTheNextBuffer) {
    constexpr DWORD B = WHDR_PREPARED | WHDR_BEGINLOOP, E = WHDR_PREPARED | WHDR_ENDLOOP;
    ClientPages pages(1);
    const DWORD_PTR s = OpenPlain();
    Send(WODM_PAUSE, s);
    Buffer& first = Constant(1000, 100, B, 3);
    Write(s, first);
    LPWAVEHDR taken = pages.HeaderOnLastPage(first.header.lpData, 200, E);
    EXPECT_EQ(Send(WODM_WRITE, s, reinterpret_cast<DWORD_PTR>(taken)), MMSYSERR_NOERROR);
    pages.TakeBackLastPage();
    Send(WODM_RESTART, s);
    hw->PumpUntilStopped();
    ASSERT_EQ(Stream(s)->queueHead, nullptr);
    // A header that closes a loop of its own plays once: the lost loop's passes are gone.
    const DWORD before = Stream(s)->bytesConsumed;
    Buffer& next = Constant(2000, 100, E);
    EXPECT_EQ(Write(s, next), MMSYSERR_NOERROR);
    hw->PumpUntilStopped();
    ASSERT_EQ(DoneOrder(), (std::vector<int>{1}));
    EXPECT_EQ(calls.back().bytes_consumed - before, 200u);
}

// Far above the output rate one output frame steps over many passes of a short loop (at
// the highest rates some 32767 of a one-frame loop): the passes are counted, not walked
// one by one with the device lock held, and the output, the position, the phase and the
// headers returned are those of the passes played one after another.
TEST_F(QueueTest, ManyPassesOfAShortLoopInOneOutputFramePlayAsThePassesInTurn) {
    constexpr DWORD kForever = 0xFFFFFFFF;
    struct Case {
        const char* name;
        DWORD rate;
        std::vector<size_t> frames;  // of the loop's headers
        DWORD loops;
        size_t range;  // output frames mixed at a time, three times
    };
    const Case cases[] = {
        {"one frame, 3000 passes", 2'000'000, {1}, 3000, 700},
        {"three headers, one of them empty", 3'000'000, {2, 0, 3}, 700, 700},
        {"a few frames a pass, a few passes an output frame", 200'000, {2}, 501, 700},
        {"endless, one frame", 4'000'000, {1}, kForever, 700},
        {"endless, at the highest step", 0xFFFFFFFF, {1, 2}, kForever, 5},
    };
    constexpr size_t kRanges = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const DWORD_PTR s = Open(Pcm(1, 16, c.rate));
        ASSERT_NE(s, 0u);
        Send(WODM_PAUSE, s);
        ReferenceStream ref{1, 16, {}};
        std::vector<std::vector<uint8_t>> pass;
        int16_t value = 100;
        for (size_t h = 0; h < c.frames.size(); ++h) {
            std::vector<int16_t> samples;
            for (size_t f = 0; f < c.frames[h]; ++f) samples.push_back(value += 997);
            DWORD flags = WHDR_PREPARED;
            if (h == 0) flags |= WHDR_BEGINLOOP;
            if (h + 1 == c.frames.size()) flags |= WHDR_ENDLOOP;
            pass.push_back(Samples16(samples));
            ASSERT_EQ(Write(s, AddBuffer(pass.back(), flags, c.loops)), MMSYSERR_NOERROR);
        }
        const std::vector<uint8_t> tail = Samples16(std::vector<int16_t>(50, -3000));
        ASSERT_EQ(Write(s, AddBuffer(tail)), MMSYSERR_NOERROR);
        OutputStream& st = *Stream(s);
        // The passes the reference walks: all of them, or those the ranges reach.
        uint64_t frames_a_pass = 0;
        for (size_t f : c.frames) frames_a_pass += f;
        const uint64_t reach = (uint64_t{c.range} * kRanges + 1) * (uint64_t(st.step) / 0x8000 + 1);
        const uint64_t passes = c.loops == kForever ? reach / frames_a_pass + 2 : c.loops;
        for (uint64_t p = 0; p < passes; ++p)
            for (const auto& h : pass) ref.headers.push_back(h);
        if (c.loops != kForever) ref.headers.push_back(tail);

        st.running = 1;
        for (size_t range = 0; range < kRanges; ++range) {
            std::vector<int16_t> expected(2 * c.range, 0), got(2 * c.range, 0);
            const size_t mixed = ref.Fill(expected.data(), c.range, 0, st.step, st.gain, st.overGain);
            EnterCriticalSection(&Hardware->deviceLock);
            BYTE* start = reinterpret_cast<BYTE*>(got.data());
            BYTE* last = hw->device().MixAll(start, start + 4 * c.range);
            LeaveCriticalSection(&Hardware->deviceLock);
            ASSERT_EQ(static_cast<size_t>(last - start), 4 * mixed) << "range " << range;
            ASSERT_EQ(got, expected) << "range " << range;
            ASSERT_EQ(st.bytesConsumed, ref.consumed) << "range " << range;
            ASSERT_EQ(st.phase, ref.phase) << "range " << range;
            ASSERT_EQ(st.curLeft, ref.cur_l) << "range " << range;
            ASSERT_EQ(st.prevLeft, ref.prev_l) << "range " << range;
        }
        if (c.loops == kForever) {
            EXPECT_TRUE(DoneOrder().empty());
        } else {
            std::vector<int> all(c.frames.size() + 1);
            for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
            EXPECT_EQ(DoneOrder(), all);
        }
        EXPECT_EQ(Send(WODM_RESET, s), MMSYSERR_NOERROR);
        EXPECT_EQ(Send(WODM_CLOSE, s), MMSYSERR_NOERROR);
    }

    // The work of one mix is bounded by the output frames, not by the passes: a few header
    // reads and probes of the client's memory a frame, where walking each pass would make
    // some 65,000 a frame.
    Restart();
    {
        const DWORD_PTR s = Open(Pcm(1, 16, 0xFFFFFFFF));
        Send(WODM_PAUSE, s);
        ASSERT_EQ(Write(s, Constant(1000, 1, WHDR_PREPARED | WHDR_BEGINLOOP, kForever)),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(Write(s, Constant(2000, 1, WHDR_PREPARED | WHDR_ENDLOOP)), MMSYSERR_NOERROR);
        Stream(s)->running = 1;
        constexpr size_t kFrames = 64;
        std::vector<int16_t> got(2 * kFrames, 0);
        BYTE* start = reinterpret_cast<BYTE*>(got.data());
        EnterCriticalSection(&Hardware->deviceLock);
        const uint64_t before = ce::kernel::GuardedCopiesOnThisThread();
        ASSERT_EQ(hw->device().MixAll(start, start + 4 * kFrames), start + 4 * kFrames);
        const uint64_t copies = ce::kernel::GuardedCopiesOnThisThread() - before;
        LeaveCriticalSection(&Hardware->deviceLock);
        EXPECT_LE(copies, 16 * kFrames);
        EXPECT_GT(Stream(s)->bytesConsumed, 60'000u * kFrames);  // the passes were played
    }

    // A whole DMA half of a one-frame endless loop at the highest step: 1024 output frames
    // over some 67 million passes. The first frame is the silence before the first source
    // frame; every later one is the loop's frame.
    Restart();
    const DWORD_PTR s = Open(Pcm(1, 16, 0xFFFFFFFF));
    Send(WODM_PAUSE, s);
    ASSERT_EQ(Write(s, Constant(1000, 1, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, kForever)),
              MMSYSERR_NOERROR);
    OutputStream& st = *Stream(s);
    st.running = 1;
    constexpr int64_t kFrames = 1024;
    std::vector<int16_t> got(2 * kFrames, 0);
    EnterCriticalSection(&Hardware->deviceLock);
    BYTE* start = reinterpret_cast<BYTE*>(got.data());
    ASSERT_EQ(hw->device().MixAll(start, start + 4 * kFrames), start + 4 * kFrames);
    LeaveCriticalSection(&Hardware->deviceLock);
    const int64_t reads = (0x200 + (kFrames - 1) * int64_t{st.step}) / 0x8000;
    EXPECT_EQ(st.bytesConsumed, static_cast<DWORD>(2 * reads));
    EXPECT_EQ(st.phase, 0x200 + kFrames * int64_t{st.step} - reads * 0x8000);
    const int16_t loop_frame = static_cast<int16_t>(((1000 * st.gain) >> 16) * st.overGain >> 4);
    std::vector<int16_t> expected(2 * kFrames, loop_frame);
    expected[0] = expected[1] = 0;
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace sonicbay_test
