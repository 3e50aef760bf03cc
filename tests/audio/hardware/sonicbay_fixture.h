// A simulated handheld with SonicBay loaded, for the audio driver's tests. Everything runs
// under the virtual clock: an in-memory hive with the default device registry (without the
// battery driver) plus the test's own .reg text, the board with its AC'97 controller,
// codec, DMA controller and outputs, the device manager, and "WAV1:" opened the way the
// platform's wave layer opens it. Wave messages go to the driver in IOCTL_WAV_MESSAGE.
//
//   class AmpTest : public sonicbay_test::SonicBayTest {};
//   TEST_F(AmpTest, OpeningAStreamSwitchesTheSpeakerOn) {
//       ASSERT_TRUE(Boot());
//       DWORD_PTR stream = Open(Pcm(2, 16, 44100));
//       EXPECT_TRUE(board->AmplifierOn());
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "ce/mmsystem.h"
#include "tests/audio/client_buffers.h"
#include "sim/audio/ac97_codec.h"
#include "sim/board/board.h"
#include "tests/fixture/handheld_fixture.h"

namespace sonicbay_test {

using namespace std::chrono_literals;
using ce::clock::Nanos;

// SonicBay's own control codes.
constexpr DWORD kGetRate = 3;
constexpr DWORD kSetRate = 4;
constexpr DWORD kCodecRead = 20;
constexpr DWORD kCodecWrite = 21;
// Bring-up: WAV_Init's settle time, then the codec reset and programming.
constexpr Nanos kInitSettle = 1000ms;

// One callback the driver made, with the virtual time it came.
struct Call {
    UINT message;
    DWORD_PTR instance;
    DWORD_PTR param1;
    Nanos time;
};

// Another component holding "ACLINK_CONTROL": a thread that takes it, and gives it back
// when `release` is set or the holder goes. Returns once the lock is held.
struct AcLinkHolder {
    AcLinkHolder();
    ~AcLinkHolder();
    AcLinkHolder(const AcLinkHolder&) = delete;
    AcLinkHolder& operator=(const AcLinkHolder&) = delete;
    HANDLE held = nullptr;
    HANDLE release = nullptr;
    HANDLE thread = nullptr;
};

// AddReg, ArmBeforeBoot, Shutdown (WAV_Deinit, unload), Ioctl on "WAV1:" (`device`),
// Entry, RunFor and RunUntil come from handheld_test::DriverTest.
class SonicBayTest : public handheld_test::DriverTest {
  protected:
    explicit SonicBayTest(const ce::clock::Schedule& schedule = ce::clock::DefaultSchedule());
    ~SonicBayTest() override;

    // Builds the board, boots the device manager and opens "WAV1:". False when SonicBay did
    // not come up. `board_setup` changes the board's description first.
    bool Boot(std::function<void(sim::BoardDescription&)> board_setup = {});

    DWORD OutputRate();

    // ---- Wave messages through IOCTL_WAV_MESSAGE.
    MMRESULT Send(UINT message, DWORD_PTR user = 0, DWORD_PTR param1 = 0, DWORD_PTR param2 = 0);
    // Opens a stream with the recording callback; its handle, or 0 (the result in *result).
    DWORD_PTR Open(const WAVEFORMATEX& format, MMRESULT* result = nullptr);
    MMRESULT Close(DWORD_PTR stream) { return Send(WODM_CLOSE, stream); }
    // A buffer kept alive by the test; Prepare and Write send WODM_PREPARE and WODM_WRITE.
    Buffer& AddBuffer(std::vector<uint8_t> data);
    MMRESULT Prepare(DWORD_PTR stream, Buffer& buffer);
    MMRESULT Write(DWORD_PTR stream, Buffer& buffer);
    // Prepares and writes one buffer of `bytes` of a steady pattern.
    Buffer& Queue(DWORD_PTR stream, std::vector<uint8_t> data);
    int DoneCount() const;

    // ---- The board.
    std::vector<sim::audio::Ac97Codec::Write> CodecWrites();
    void ClearCodecWrites();
    // Accesses of every traced region since `from` (a sequence number), in order.
    std::vector<ce::mmio::Access> AccessesSince(uint64_t from, uint64_t region);

    std::unique_ptr<sim::Board> board;
    std::deque<Buffer> buffers;
    std::vector<Call> calls;
    // Runs inside each callback, after it was recorded.
    std::function<void(const Call&)> on_call;

  private:
    static void Callback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR param2);
    std::deque<DWORD_PTR> locations_;
};

}  // namespace sonicbay_test
