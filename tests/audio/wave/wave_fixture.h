// The stream half of SonicBay on the hardware double, under the virtual clock: wave
// messages sent through DispatchWaveMessage as the driver's control code passes them,
// client buffers with their headers, and a record of every client callback.
//
//   class QueueTest : public sonicbay_test::WaveTest {};
//   TEST_F(QueueTest, PlaysOneBuffer) {
//       DWORD_PTR s = Open(Pcm(1, 16, 44100));
//       Buffer& b = AddBuffer(Samples16({100, 200}));
//       EXPECT_EQ(Write(s, b), MMSYSERR_NOERROR);
//       hw->PumpUntilStopped();
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/wave/output_stream.h"
#include "audio/wave/wave_message.h"
#include "ce/clock.h"
#include "ce/mmsystem.h"
#include "tests/audio/client_buffers.h"
#include "hardware_double.h"

namespace sonicbay_test {

// A result location left as it was: the message wrote no result.
constexpr MMRESULT kNoResult = 0xDEADBEEF;

// One callback the driver made.
struct Call {
    HWAVEOUT wave;
    UINT message;
    DWORD_PTR instance;
    DWORD_PTR param1;
    DWORD bytes_consumed;  // the stream's position when the call came (0 after close)
};

class WaveTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh stream half for the next case of a table: the device is built again (with
    // output_rate and over_gain as they are then), the buffers and the calls start empty.
    void Restart();

    // Sends one message through the dispatcher; the result written, or kNoResult.
    MMRESULT Send(UINT message, DWORD_PTR user = 0, DWORD_PTR param1 = 0, DWORD_PTR param2 = 0);
    // Opens a stream with the recording callback (or none); returns its handle, 0 when the
    // open failed (the result in *result).
    DWORD_PTR Open(const WAVEFORMATEX& format, bool with_callback = true,
                   MMRESULT* result = nullptr);
    // A prepared buffer whose header covers `data`, kept alive by the test.
    Buffer& AddBuffer(std::vector<uint8_t> data, DWORD flags = WHDR_PREPARED, DWORD loops = 0);
    MMRESULT Write(DWORD_PTR stream, Buffer& buffer);

    static sonicbay::OutputStream* Stream(DWORD_PTR handle) {
        return reinterpret_cast<sonicbay::OutputStream*>(handle);
    }
    // The MM_WOM_DONE calls so far, as indices into the buffers added.
    std::vector<int> DoneOrder() const;
    // Played output, left channel only.
    std::vector<int16_t> PlayedLeft() const;

    ce::clock::VirtualTimeScope clock;
    std::unique_ptr<HardwareDouble> hw;
    std::deque<Buffer> buffers;
    std::vector<Call> calls;
    // Runs inside each callback, after it was recorded.
    std::function<void(const Call&)> on_call;
    // Registry text applied before the device is built (the "OverGain" value).
    std::optional<LONG> over_gain;
    DWORD output_rate = 44100;

  private:
    static void Callback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR param2);
};

}  // namespace sonicbay_test
