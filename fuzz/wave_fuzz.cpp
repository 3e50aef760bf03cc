// Fuzz target for SonicBay's wave messages on the stream half of the driver, over the
// stand-in for its hardware half (the fastest way through the stream code: the DMA halves
// are played by hand between messages, on the client's own thread). The message sequence
// and what must hold after every message are in wave_sequence.h; here the queue is at
// rest between calls, so every header's queue flags are checked too, and the driver's
// count of open streams must be back at zero at the end. wave_booted_fuzz runs the same
// sequences on the booted driver.
//
//   wave_fuzz fuzz/wave_corpus
#include <memory>

#include "audio/wave/output_stream.h"
#include "audio/wave/wave_message.h"
#include "ce/clock.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "hardware_double.h"
#include "wave_sequence.h"

namespace {

class StandInTransport : public wave_fuzz::WaveTransport {
  public:
    explicit StandInTransport(sonicbay_test::HardwareDouble& hw) : hw_(hw) {}
    MMRESULT Send(UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) override {
        MMDRV_MESSAGE_PARAMS record{0, message, user, p1, p2};
        DWORD result = 0xDEADBEEF;
        if (!sonicbay::DispatchWaveMessage(&record, &result)) __builtin_trap();
        return result;
    }
    // Every call runs on this thread, so the lock is free when it has no owner at all
    // (this thread could enter it again even if it had kept it).
    bool LockIsFree() override { return ce::kernel::CriticalSectionOwner(&hw_.hw().deviceLock) == 0; }
    void Play(int halves) override {
        for (; halves > 0; --halves)
            if (hw_.Running()) hw_.PumpHalf();
    }
    bool QueueAtRest() const override { return true; }
    int OpenStreams() override { return static_cast<int>(sonicbay::OpenStreamCount.load()); }

  private:
    sonicbay_test::HardwareDouble& hw_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ce::clock::VirtualTimeScope* clock = [] {
        ce::registry::UseMemoryHive();
        return new ce::clock::VirtualTimeScope;
    }();
    (void)clock;
    sonicbay::OpenStreamCount = 0;
    sonicbay::PreparedHeaderCount = 0;
    // The output rate from the input's last byte, so the sequence reads from its start.
    static constexpr DWORD kRates[] = {44100, 48000, 8000, 22050};
    auto hw = std::make_unique<sonicbay_test::HardwareDouble>(size ? kRates[data[size - 1] % 4] : 44100);
    StandInTransport transport(*hw);
    auto sequence = std::make_unique<wave_fuzz::WaveSequence>(transport);
    sequence->Run(data, size ? size - 1 : 0);
    return 0;
}
