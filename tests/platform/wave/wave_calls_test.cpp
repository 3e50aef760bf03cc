// The platform's wave output calls as an application makes them, against the wave test
// driver that the device manager loads as "WAV1:": the message each call sends, the
// handles, the headers the platform prepares itself, callbacks by function and by event,
// and what a call answers without a driver.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/regfile.h"

namespace {

// Each test makes waveOut calls and then checks their effect by return code, by the last message
// record the driver received, and by the callbacks gathered in g_callbacks. The fixture ties these
// together: Boot imports the driver's registry settings, starts the devices and opens the driver
// with CreateFileW. LastMessage, PlayOut and Played talk to the driver through that handle, beside
// the wave calls under test. A test that needs a device must call Boot first, and one that needs a
// stream then opens it, mostly through OpenMono.
constexpr DWORD kPumpUntilStopped = 0x101;
// The three control codes here repeat values that wavetestdriver.cpp defines for itself, so a
// change must be made in both places. A code the driver does not know ends in its default case,
// which fails with ERROR_NOT_SUPPORTED.
constexpr DWORD kPlayedSamples = 0x102;
constexpr DWORD kLastMessage = 0x103;

struct Callback {
    HWAVEOUT wave;
    UINT message;
    DWORD_PTR instance, param1;
};
// Kept at file scope because the callback is a plain function with no fixture to reach. SetUp
// empties it so that counts start from zero in each test.
std::vector<Callback> g_callbacks;

void RecordCallback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    g_callbacks.push_back({wave, message, instance, param1});
}

// The derived fields must agree: one channel of 16 bits makes a block of 2 bytes, and 44100 blocks
// a second make 88200 bytes a second.
const WAVEFORMATEX kMono16{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};

class WaveCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ce::registry::UseMemoryHive();
        g_callbacks.clear();
    }
    // Runs after the test that never calls Boot as well, so it has to work with no driver loaded.
    void TearDown() override { ce::devices::Shutdown(); }

    // Kept apart from SetUp because one test needs the state before any driver is loaded.
    void Boot() {
        std::string error;
        ASSERT_TRUE(ce::registry::ImportRegFile(WAVE_TEST_DRIVER_REG, &error)) << error;
        ASSERT_EQ(ce::devices::Boot().size(), 1u);
        device = CreateFileW(u"WAV1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    // Uses EXPECT because ASSERT works only in functions returning void. The instance value comes
    // back unchanged in each callback, which lets a test recognise its own stream.
    HWAVEOUT OpenMono(DWORD_PTR instance = 0x1234) {
        HWAVEOUT w = nullptr;
        EXPECT_EQ(waveOutOpen(&w, 0, &kMono16, reinterpret_cast<DWORD_PTR>(&RecordCallback),
                              instance, CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return w;
    }
    // The driver stores a record before it dispatches the message, so a message it refuses is seen
    // here too. Reading the record uses another control code and does not overwrite it. A call
    // refused before it reaches the driver leaves the previous record in place.
    MMDRV_MESSAGE_PARAMS LastMessage() {
        MMDRV_MESSAGE_PARAMS record{};
        EXPECT_TRUE(DeviceIoControl(device, kLastMessage, nullptr, 0, &record, sizeof record,
                                    nullptr, nullptr));
        return record;
    }
    void PlayOut() { DeviceIoControl(device, kPumpUntilStopped, nullptr, 0, nullptr, 0, nullptr, nullptr); }
    // The driver reports the count in 16-bit samples, not bytes, so it can size the vector
    // directly. The buffer takes 65536 samples, or 32768 stereo frames; the driver copies no more
    // than fits.
    std::vector<int16_t> Played() {
        std::vector<int16_t> samples(1 << 16);
        DWORD count = 0;
        DeviceIoControl(device, kPlayedSamples, nullptr, 0, samples.data(),
                        static_cast<DWORD>(2 * samples.size()), &count, nullptr);
        samples.resize(count);
        return samples;
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the whole test,
    // shutdown included, runs inside the scope.
    ce::clock::VirtualTimeScope clock;
    HANDLE device = INVALID_HANDLE_VALUE;
};

TEST_F(WaveCallsTest, WithoutADriverThereIsNoDevice) {
    HWAVEOUT w = nullptr;
    WAVEOUTCAPS caps{};
    EXPECT_EQ(waveOutGetNumDevs(), 0u);
    EXPECT_EQ(waveOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutOpen(&w, 0, &kMono16, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(w, nullptr);
    DWORD volume = 0;
    // A null handle means a device here, and with none loaded the answer is MMSYSERR_NODRIVER,
    // unlike the bad device number the calls above report.
    EXPECT_EQ(waveOutGetVolume(nullptr, &volume), MMSYSERR_NODRIVER);
}

TEST_F(WaveCallsTest, TheDeviceCountAndCapabilities) {
    Boot();
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    WAVEOUTCAPS caps{};
    EXPECT_EQ(waveOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), u"Audio Output");
    EXPECT_EQ(caps.dwSupport, WAVECAPS_PLAYBACKRATE | WAVECAPS_VOLUME);
    EXPECT_EQ(waveOutGetDevCaps(WAVE_MAPPER, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutGetDevCaps(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutGetDevCaps(0, nullptr, sizeof caps), MMSYSERR_INVALPARAM);
    // The record still points at caps, which shows that the call with a null buffer was refused
    // without sending its own message.
    const MMDRV_MESSAGE_PARAMS m = LastMessage();
    EXPECT_EQ(m.uMsg, WODM_GETDEVCAPS);
    EXPECT_EQ(m.dwUser, 0u);
    EXPECT_EQ(m.dwParam1, reinterpret_cast<DWORD_PTR>(&caps));
    EXPECT_EQ(m.dwParam2, sizeof caps);
}

TEST_F(WaveCallsTest, OpenQueriesAFormatOrOpensAStreamWithItsCallback) {
    Boot();
    // A format query opens nothing, so it needs no place for a handle. The same null pointer
    // without WAVE_FORMAT_QUERY is a bad parameter, as checked below.
    EXPECT_EQ(waveOutOpen(nullptr, 0, &kMono16, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    WAVEFORMATEX bad = kMono16;
    bad.wBitsPerSample = 24;
    HWAVEOUT w = nullptr;
    EXPECT_EQ(waveOutOpen(&w, 0, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(&w, 0, nullptr, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &kMono16, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutOpen(&w, 0, &kMono16, 0, 0, CALLBACK_WINDOW), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutOpen(&w, 3, &kMono16, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_TRUE(g_callbacks.empty());

    w = OpenMono(0x77);
    ASSERT_NE(w, nullptr);
    // The open message must have arrived by the time waveOutOpen returns; nothing is pumped or
    // waited for in between.
    ASSERT_EQ(g_callbacks.size(), 1u);
    EXPECT_EQ(g_callbacks[0].wave, w);
    EXPECT_EQ(g_callbacks[0].message, MM_WOM_OPEN);
    EXPECT_EQ(g_callbacks[0].instance, 0x77u);
    const MMDRV_MESSAGE_PARAMS m = LastMessage();
    EXPECT_EQ(m.uMsg, WODM_OPEN);
    EXPECT_EQ(m.dwParam2, CALLBACK_FUNCTION);

    EXPECT_EQ(waveOutClose(w), MMSYSERR_NOERROR);
    EXPECT_EQ(g_callbacks.back().message, MM_WOM_CLOSE);
    // w keeps its old value after the close, so these two calls check that a stale handle is
    // recognised and refused.
    EXPECT_EQ(waveOutClose(w), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutPause(w), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveCallsTest, EachStreamCallSendsItsMessageWithTheDriversHandle) {
    Boot();
    const HWAVEOUT w = OpenMono();
    const DWORD_PTR stream = LastMessage().dwUser;  // where the driver put its handle...
    // In WODM_OPEN dwUser is the address where the driver stores its handle, while later messages
    // carry the handle's value. The record must therefore be read right after the open, before
    // another message replaces it.
    DWORD_PTR driver_handle = 0;
    std::memcpy(&driver_handle, reinterpret_cast<void*>(stream), sizeof driver_handle);
    ASSERT_NE(driver_handle, 0u);

    WAVEHDR header{};
    std::vector<int16_t> data(100, 1000);
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = 200;
    MMTIME time{TIME_BYTES, {}};
    DWORD value = 0;
    // The call is held as a function so that it runs inside the loop, just before its message is
    // checked, and not while the table is being built.
    struct Row {
        const char* call;
        std::function<MMRESULT()> run;
        UINT message;
        DWORD_PTR param1, param2;
    };
    const auto hdr = reinterpret_cast<DWORD_PTR>(&header);
    // The rows run in order against one stream and one header. Pause comes before write to hold
    // the buffer back, the header is prepared before it is written, and reset comes before
    // unprepare because a header that is still queued would give WAVERR_STILLPLAYING.
    const Row rows[] = {
        {"pause", [&] { return waveOutPause(w); }, WODM_PAUSE, 0, 0},
        {"prepare", [&] { return waveOutPrepareHeader(w, &header, sizeof header); }, WODM_PREPARE, hdr,
         sizeof header},
        {"write", [&] { return waveOutWrite(w, &header, sizeof header); }, WODM_WRITE, hdr, sizeof header},
        {"position", [&] { return waveOutGetPosition(w, &time, sizeof time); }, WODM_GETPOS,
         reinterpret_cast<DWORD_PTR>(&time), sizeof time},
        {"restart", [&] { return waveOutRestart(w); }, WODM_RESTART, 0, 0},
        {"break loop", [&] { return waveOutBreakLoop(w); }, WODM_BREAKLOOP, 0, 0},
        {"reset", [&] { return waveOutReset(w); }, WODM_RESET, 0, 0},
        {"set volume", [&] { return waveOutSetVolume(w, 0x8000); }, WODM_SETVOLUME, 0x8000, 0},
        {"get volume", [&] { return waveOutGetVolume(w, &value); }, WODM_GETVOLUME,
         reinterpret_cast<DWORD_PTR>(&value), 0},
        {"set rate", [&] { return waveOutSetPlaybackRate(w, 0x8000); }, WODM_SETPLAYBACKRATE, 0x8000, 0},
        {"get rate", [&] { return waveOutGetPlaybackRate(w, &value); }, WODM_GETPLAYBACKRATE,
         reinterpret_cast<DWORD_PTR>(&value), 0},
        {"gain class", [&] { return waveOutMessage(w, MM_WOM_SETSECONDARYGAINCLASS, 2, 0); },
         MM_WOM_SETSECONDARYGAINCLASS, 2, 0},
        {"gain limit", [&] { return waveOutMessage(w, MM_WOM_SETSECONDARYGAINLIMIT, 2, 0x4000); },
         MM_WOM_SETSECONDARYGAINLIMIT, 2, 0x4000},
        {"speaker", [&] { return waveOutMessage(w, MM_WOM_FORCESPEAKER, 1, 0); }, MM_WOM_FORCESPEAKER, 1, 0},
        {"unprepare", [&] { return waveOutUnprepareHeader(w, &header, sizeof header); }, WODM_UNPREPARE,
         hdr, sizeof header},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.run(), MMSYSERR_NOERROR) << row.call;
        const MMDRV_MESSAGE_PARAMS m = LastMessage();
        EXPECT_EQ(m.uMsg, row.message) << row.call;
        EXPECT_EQ(m.dwUser, driver_handle) << row.call;
        EXPECT_EQ(m.dwParam1, row.param1) << row.call;
        EXPECT_EQ(m.dwParam2, row.param2) << row.call;
    }
    EXPECT_EQ(value, 0x8000u);  // the playback rate read back
    // Closing through waveOutMessage is refused, and the stream must survive the attempt: the
    // proper close on the next line still succeeds.
    EXPECT_EQ(waveOutMessage(w, WODM_CLOSE, 0, 0), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutClose(w), MMSYSERR_NOERROR);
}

TEST_F(WaveCallsTest, ThePlatformPreparesHeadersAndPlaysThemToTheirDoneCallback) {
    Boot();
    const HWAVEOUT w = OpenMono();
    std::vector<int16_t> data(300, 1000);
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = 600;
    EXPECT_EQ(waveOutWrite(w, &header, sizeof header), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutPrepareHeader(w, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(header.dwFlags, WHDR_PREPARED);
    EXPECT_EQ(waveOutPrepareHeader(w, &header, sizeof header), MMSYSERR_NOERROR);  // no effect
    EXPECT_EQ(LastMessage().uMsg, WODM_PREPARE);
    // A size of 8 is smaller than a WAVEHDR, so the call is refused even though the header itself
    // is already prepared.
    EXPECT_EQ(waveOutPrepareHeader(w, &header, 8), MMSYSERR_INVALPARAM);

    // Pausing first keeps the written buffer queued, so both WAVERR_STILLPLAYING answers are
    // certain and do not depend on how far playback has come.
    EXPECT_EQ(waveOutPause(w), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(w, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(w, &header, sizeof header), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(w), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutRestart(w), MMSYSERR_NOERROR);
    PlayOut();
    ASSERT_EQ(g_callbacks.back().message, MM_WOM_DONE);
    EXPECT_EQ(g_callbacks.back().param1, reinterpret_cast<DWORD_PTR>(&header));
    EXPECT_EQ(header.dwFlags, WHDR_PREPARED | WHDR_DONE);
    const std::vector<int16_t> played = Played();
    // Mono input comes out as interleaved stereo, so 300 samples become 600 values. The last input
    // sample, number 299, lies at 598 for one channel and 599 for the other. More may have been
    // played, hence the lower bound.
    ASSERT_GE(played.size(), 2u * 300);
    EXPECT_EQ(played[2 * 299], 1000);
    EXPECT_EQ(played[2 * 299 + 1], 1000);

    MMTIME time{TIME_BYTES, {}};
    EXPECT_EQ(waveOutGetPosition(w, &time, sizeof time), MMSYSERR_NOERROR);
    // The position counts bytes of the stream's own format: 300 mono samples of 2 bytes are 600,
    // not the 1200 bytes of stereo output.
    EXPECT_EQ(time.u.cb, 600u);
    EXPECT_EQ(waveOutUnprepareHeader(w, &header, sizeof header), MMSYSERR_NOERROR);
    // Unpreparing clears only WHDR_PREPARED; the done mark stays in the header.
    EXPECT_EQ(header.dwFlags, WHDR_DONE);
    EXPECT_EQ(waveOutClose(w), MMSYSERR_NOERROR);
}

TEST_F(WaveCallsTest, AnEventCallbackIsSetAtEveryCallbackMessage) {
    Boot();
    // The event resets itself when a wait succeeds and starts unset. Each wait below therefore
    // proves a new signal, and its zero timeout proves that the signal came before the preceding
    // call returned.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWAVEOUT w = nullptr;
    ASSERT_EQ(waveOutOpen(&w, 0, &kMono16, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
              MMSYSERR_NOERROR);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // MM_WOM_OPEN
    std::vector<int16_t> data(50, 1);
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = 100;
    waveOutPrepareHeader(w, &header, sizeof header);
    waveOutWrite(w, &header, sizeof header);
    // No PlayOut comes before this wait: a short buffer on a running stream is expected to be done
    // already when waveOutWrite returns.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // MM_WOM_DONE
    EXPECT_EQ(waveOutClose(w), MMSYSERR_NOERROR);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // MM_WOM_CLOSE
    CloseHandle(event);
}

TEST_F(WaveCallsTest, DeviceNumbersNameTheDeviceWhereAHandleIsTaken) {
    Boot();
    DWORD volume = 0;
    EXPECT_EQ(waveOutGetVolume(nullptr, &volume), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0xFFFFu);
    EXPECT_EQ(waveOutSetVolume(nullptr, 0x8000), MMSYSERR_NOERROR);
    EXPECT_EQ(LastMessage().dwUser, 0u);
    // The volume set through the null handle is read back through WAVE_MAPPER, which shows that
    // both name the same device.
    EXPECT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(uintptr_t{WAVE_MAPPER}), &volume),
              MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0x8000u);
    EXPECT_EQ(waveOutMessage(nullptr, MM_WOM_SETSECONDARYGAINLIMIT, 4, 0), MMSYSERR_ERROR);
    // This value is neither a device number that exists nor a handle that an open returned, so it
    // must be refused as a handle.
    const auto made_up = reinterpret_cast<HWAVEOUT>(uintptr_t{0x4321});
    EXPECT_EQ(waveOutSetVolume(made_up, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutGetVolume(nullptr, nullptr), MMSYSERR_INVALPARAM);
}

TEST_F(WaveCallsTest, ACallerRecordTheDriverCannotReadIsABadParameter) {
    Boot();
    const HWAVEOUT w = OpenMono();
    // The address is not null, so a null check cannot catch it. The access itself has to fail and
    // come back as an error code, and the stream must still close normally afterwards.
    auto* gone = reinterpret_cast<LPWAVEHDR>(uintptr_t{0x10});  // never mapped
    EXPECT_EQ(waveOutWrite(w, gone, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutPrepareHeader(w, gone, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutGetPosition(w, reinterpret_cast<LPMMTIME>(uintptr_t{0x10}), sizeof(MMTIME)),
              MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutClose(w), MMSYSERR_NOERROR);
}

}  // namespace
