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
#include "sim/audio/ac97_codec.h"
#include "sim/board/board.h"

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

WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate);
// Little-endian bytes of 16-bit samples.
std::vector<uint8_t> Bytes16(const std::vector<int16_t>& samples);

// One client buffer and its header.
struct Buffer {
    std::vector<uint8_t> data;
    WAVEHDR header{};
};

// One callback the driver made, with the virtual time it came.
struct Call {
    UINT message;
    DWORD_PTR instance;
    DWORD_PTR param1;
    Nanos time;
};

class SonicBayTest : public ::testing::Test {
  protected:
    SonicBayTest();
    ~SonicBayTest() override;

    // .reg text ("[HKEY_LOCAL_MACHINE\\...]" sections) applied to the hive; before Boot.
    void AddReg(std::string_view reg_text);
    // Builds the board, boots the device manager and opens "WAV1:". False when SonicBay did
    // not come up. `board_setup` changes the board's description first.
    bool Boot(std::function<void(sim::BoardDescription&)> board_setup = {});
    // Runs `arm` right before the next Boot hands over to the device manager.
    void ArmBeforeBoot(std::function<void()> arm) { before_boot_ = std::move(arm); }
    // Closes "WAV1:" and shuts the device manager down (WAV_Deinit, unload).
    void Shutdown();

    // DeviceIoControl on "WAV1:"; *error receives the last error it left.
    BOOL Ioctl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
               DWORD* returned = nullptr, DWORD* error = nullptr);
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

    // An entry point of the loaded SonicBay library.
    void* Entry(const char* name);
    template <class F>
    F EntryAs(const char* name) {
        return reinterpret_cast<F>(Entry(name));
    }

    void RunFor(Nanos duration) { clock.RunFor(duration); }
    bool RunUntil(const std::function<bool()>& condition, Nanos limit) {
        return clock.RunUntil(condition, limit);
    }

    ce::clock::VirtualTimeScope clock;
    std::unique_ptr<sim::Board> board;
    HANDLE wav = INVALID_HANDLE_VALUE;
    std::deque<Buffer> buffers;
    std::vector<Call> calls;
    // Runs inside each callback, after it was recorded.
    std::function<void(const Call&)> on_call;

  private:
    static void Callback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR param2);
    std::deque<DWORD_PTR> locations_;
    std::function<void()> before_boot_;
    void* library_ = nullptr;
    bool booted_ = false;
};

}  // namespace sonicbay_test
