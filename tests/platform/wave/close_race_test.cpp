// A wave-out closed on one thread while another thread keeps calling it, in real time (the
// threads on the host scheduler), against the wave test driver. A call that found the
// wave-out before the close answers as the driver answers for the stream, open or closed,
// and a call after it finds no wave-out; none talks through a device handle the close has
// already given back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/regfile.h"

namespace {

const WAVEFORMATEX kMono16{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
constexpr int kCloses = 50;

TEST(WaveCloseRaceTest, CallsBesideTheCloseAreAnsweredForAnOpenOrAClosedStream) {
    ce::clock::UseRealTime();
    ce::registry::UseMemoryHive();
    std::string error;
    ASSERT_TRUE(ce::registry::ImportRegFile(WAVE_TEST_DRIVER_REG, &error)) << error;
    ASSERT_EQ(ce::devices::Boot().size(), 1u);

    int wrong = 0;
    MMRESULT first_wrong = MMSYSERR_NOERROR;
    for (int n = 0; n < kCloses; ++n) {
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(waveOutOpen(&wave, 0, &kMono16, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        std::atomic<bool> calling{false};
        MMRESULT last = MMSYSERR_NOERROR;
        DWORD volume = 0;
        // Calls until the wave-out is gone: every answer before that is the stream's.
        std::thread caller([&] {
            for (;;) {
                last = waveOutGetVolume(wave, &volume);
                calling.store(true);
                if (last == MMSYSERR_INVALHANDLE) return;
                if (last != MMSYSERR_NOERROR) {
                    if (wrong++ == 0) first_wrong = last;
                    return;
                }
            }
        });
        while (!calling.load()) std::this_thread::yield();
        EXPECT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        caller.join();
    }
    EXPECT_EQ(wrong, 0) << "first answer " << first_wrong;
    ce::devices::Shutdown();
}

}  // namespace
