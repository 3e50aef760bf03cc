// Wave message dispatch: the result of every message row, handles that are not open
// streams, the result location, power-down, and caller records that cannot be read or
// written.
#include <sys/mman.h>

#include <cstring>

#include "ce/kernel.h"
#include "wave_fixture.h"

namespace sonicbay_test {
namespace {

using namespace sonicbay;

// Sends single messages to the driver's wave dispatcher and checks its two separate answers: the
// call's return value with the last error, and the wave result stored through the caller's
// pointer. Tests that only need the wave result use the fixture's Send; those about a dropped
// message, a null location or a fault build the record themselves. They then read the Hardware
// state and the global counters directly, to show that a refused message changed nothing. Streams
// are opened through the same dispatcher, so a test must open its streams before it sets the
// powered-down flag.
class DispatchTest : public WaveTest {};

// A page that cannot be read or written, for caller records that fault.
struct GuardPage {
    // PROT_NONE makes reads and writes both fault, so one page serves as a bad input record and as
    // a bad output location.
    GuardPage() {
        page = static_cast<BYTE*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~GuardPage() { munmap(page, 4096); }
    // Message parameters carry pointers as integers, hence the cast.
    DWORD_PTR address() const { return reinterpret_cast<DWORD_PTR>(page); }
    BYTE* page;
};

TEST_F(DispatchTest, DeviceMessagesAnswerTheirRowOfTheTable) {
    struct Row {
        UINT message;
        MMRESULT result;
    };
    // The first two results are device counts, not error codes; 8 is MMSYSERR_NOTSUPPORTED.
    const Row rows[] = {
        {WODM_GETNUMDEVS, 1}, {WIDM_GETNUMDEVS, 0}, {MM_WOM_FORCESPEAKER, MMSYSERR_NOERROR},
        // Unlisted messages, pitch among them.
        {0, 8}, {1, 8}, {2, 8}, {WODM_GETPITCH, 8}, {WODM_SETPITCH, 8}, {21, 8}, {23, 8},
        {49, 8}, {51, 8}, {55, 8}, {56, 8}, {1023, 8}, {1027, 8}, {0xFFFFFFFF, 8},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Send(row.message), row.result) << row.message;
        // The same answer must come back with parameters that are no valid pointers, so these rows
        // must not depend on them.
        EXPECT_EQ(Send(row.message, 0, 0x1234, 0x5678), row.result) << row.message;
    }
}

// Both messages answer "not supported" and still move the counter: two prepares make 2, then three
// unprepares take it through 0 to -1.
TEST_F(DispatchTest, PrepareAndUnprepareCountHeadersWithoutClamping) {
    EXPECT_EQ(Send(WODM_PREPARE), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(Send(WODM_PREPARE), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(PreparedHeaderCount.load(), 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(WODM_UNPREPARE), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(PreparedHeaderCount.load(), -1);
}

TEST_F(DispatchTest, StreamMessagesToAHandleThatIsNotAnOpenStreamAnswerInvalidHandle) {
    // Both streams are opened before this one is closed, so the live stream cannot be given the
    // closed one's address and make the stale handle valid again.
    const DWORD_PTR closed = Open(Pcm(1, 16, 22050));
    const DWORD_PTR open = Open(Pcm(2, 16, 44100));
    ASSERT_NE(closed, 0u);
    ASSERT_NE(open, 0u);
    ASSERT_EQ(Send(WODM_CLOSE, closed), MMSYSERR_NOERROR);
    const DWORD_PTR inside_open = open + 4;  // points into a live stream, is not one

    const UINT messages[] = {WODM_CLOSE,           WODM_WRITE,        WODM_PAUSE,
                             WODM_RESTART,         WODM_RESET,        WODM_GETPOS,
                             WODM_GETPLAYBACKRATE, WODM_SETPLAYBACKRATE, WODM_BREAKLOOP,
                             MM_WOM_SETSECONDARYGAINCLASS};
    for (UINT message : messages) {
        // The parameters are zero as well, so the handle has to be checked before they are used: a
        // write with a null header must answer for its handle, not fault.
        for (DWORD_PTR handle : {DWORD_PTR{0}, closed, inside_open, DWORD_PTR{0x10}})
            EXPECT_EQ(Send(message, handle, 0, 0), MMSYSERR_INVALHANDLE) << message;
    }
    // Messages that go to the device without a handle check a handle that is given.
    for (UINT message : {WODM_GETVOLUME, WODM_SETVOLUME, WODM_GETDEVCAPS, WODM_GETEXTDEVCAPS,
                         MM_WOM_SETSECONDARYGAINLIMIT})
        EXPECT_EQ(Send(message, closed, 0, 0), MMSYSERR_INVALHANDLE) << message;
    // The refused WODM_SETVOLUME carried volume 0, so a full volume here shows that it was turned
    // away before it took effect.
    EXPECT_EQ(Hardware->device.deviceVolume, kFullVolume);
    // Two opens less one close; the refused closes must not have counted down again.
    EXPECT_EQ(OpenStreamCount.load(), 1);
}

TEST_F(DispatchTest, OpenWithoutAHandleLocationIsRefusedAndOpensNothing) {
    const WAVEFORMATEX format = Pcm(2, 16, 44100);
    // The descriptor is complete, so the missing handle location is the only reason for a refusal.
    WAVEOPENDESC descriptor{nullptr, &format, 0, 0};
    EXPECT_EQ(Send(WODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&descriptor), 0),
              MMSYSERR_INVALPARAM);
    EXPECT_EQ(OpenStreamCount.load(), 0);
    // The stream list is circular: when it is empty, its head points to itself.
    EXPECT_EQ(Hardware->device.streams.next, &Hardware->device.streams);
    // A format query needs no location.
    EXPECT_EQ(Send(WODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&descriptor), WAVE_FORMAT_QUERY),
              MMSYSERR_NOERROR);
}

TEST_F(DispatchTest, ANullResultLocationStillCarriesTheMessageOut) {
    MMDRV_MESSAGE_PARAMS record{0, WODM_SETVOLUME, 0, 0x8000, 0};
    // A stale error is planted first, so that ERROR_SUCCESS below proves the dispatcher cleared
    // it.
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_TRUE(DispatchWaveMessage(&record, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(Hardware->device.deviceVolume, 0x8000u);
}

// A dropped message still returns TRUE; the caller can tell only from the result location, which
// keeps the value it had before the call.
TEST_F(DispatchTest, WhilePoweredDownAMessageIsDroppedWithoutAResult) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    Buffer& b = AddBuffer(Samples16({1, 2, 3, 4}));
    Hardware->poweredDown = 1;
    MMDRV_MESSAGE_PARAMS record{0, WODM_WRITE, s, reinterpret_cast<DWORD_PTR>(&b.header), 0};
    DWORD result = kNoResult;
    EXPECT_TRUE(DispatchWaveMessage(&record, &result));
    EXPECT_EQ(result, kNoResult);
    EXPECT_EQ(Stream(s)->queueHead, nullptr);
    // Neither queued nor done: the header was not touched and still belongs to the client.
    EXPECT_EQ(b.header.dwFlags, WHDR_PREPARED);
}

TEST_F(DispatchTest, VolumesOfTheDeviceAndOfAStream) {
    DWORD volume = 0;
    EXPECT_EQ(Send(WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0xFFFFu);

    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    EXPECT_EQ(Send(WODM_SETVOLUME, s, 0x12348000), MMSYSERR_NOERROR);
    EXPECT_EQ(Send(WODM_GETVOLUME, s, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0x12348000u);  // all 32 bits kept
    // The gain test below gets the same 5597 from a class limit of 0x8000, so the upper half,
    // 0x1234, is stored but does not enter the gain.
    EXPECT_EQ(Stream(s)->gain, 5597);
    EXPECT_EQ(Send(WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0xFFFFu);  // the device's own is untouched
}

// A stream's new volume settles for 5 ms with the device lock held, so the mixer waits for
// it; the device's volume takes no time.
TEST_F(DispatchTest, AStreamVolumeChangeHoldsTheLockFor5ms) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    // Written by the thread and read only after the wait for its end, so it needs no lock.
    struct Waiter {
        ce::clock::Nanos got_lock{};
    } waiter;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(1);  // into the settling time
            EnterCriticalSection(&Hardware->deviceLock);
            static_cast<Waiter*>(p)->got_lock = ce::clock::Now();
            LeaveCriticalSection(&Hardware->deviceLock);
            return 0;
        },
        &waiter, 0, nullptr);
    const ce::clock::Nanos before = clock.Now();
    EXPECT_EQ(Send(WODM_SETVOLUME, s, 0x8000), MMSYSERR_NOERROR);
    // An exact match is possible because the fixture's clock moves by the waits asked for, not by
    // the speed of the host.
    EXPECT_EQ(clock.Now() - before, std::chrono::milliseconds(5));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // The waiter asks for the lock about 1 ms in; were the lock free during the settling time, it
    // would get it then and not after 5 ms.
    EXPECT_GE(waiter.got_lock - before, std::chrono::milliseconds(5));

    const ce::clock::Nanos device_before = clock.Now();
    EXPECT_EQ(Send(WODM_SETVOLUME, 0, 0x8000), MMSYSERR_NOERROR);
    EXPECT_EQ(clock.Now(), device_before);
}

TEST_F(DispatchTest, GainClassesAndTheirLimitsTakeFourClasses) {
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    EXPECT_EQ(Send(MM_WOM_SETSECONDARYGAINCLASS, s, 3), MMSYSERR_NOERROR);
    EXPECT_EQ(Stream(s)->gainClass, 3u);
    // Classes run from 0 to 3, and a refused class leaves the earlier one in place.
    EXPECT_EQ(Send(MM_WOM_SETSECONDARYGAINCLASS, s, 4), MMSYSERR_ERROR);
    EXPECT_EQ(Stream(s)->gainClass, 3u);

    // The class is the first parameter and its limit the second. No stream is named, yet the open
    // stream of that class gets its new gain at once.
    EXPECT_EQ(Send(MM_WOM_SETSECONDARYGAINLIMIT, 0, 3, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(Stream(s)->gain, 0);  // limit 0 silences class 3
    // The handle is valid here, so the error can only come from the class number.
    EXPECT_EQ(Send(MM_WOM_SETSECONDARYGAINLIMIT, s, 4, 0x8000), MMSYSERR_ERROR);
    EXPECT_EQ(Send(MM_WOM_SETSECONDARYGAINLIMIT, s, 3, 0x8000), MMSYSERR_NOERROR);
    // The gain comes back from 0, so it is worked out afresh from the stored volume and the limit,
    // not scaled from the previous gain.
    EXPECT_EQ(Stream(s)->gain, 5597);
}

TEST_F(DispatchTest, CapabilitiesAreCopiedUpToTheSizeGiven) {
    // The 0xAA fill shows where copying stopped.
    std::vector<BYTE> caps(200, 0xAA);
    EXPECT_EQ(Send(WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(caps.data()), 10),
              MMSYSERR_NOERROR);
    // The name starts at byte 8, after two 2-byte ids and a 4-byte version, so a size of 10 holds
    // exactly one UTF-16 character.
    EXPECT_EQ(caps[8], 'A');  // the name's first character ends at byte 10
    EXPECT_EQ(caps[10], 0xAA);

    EXPECT_EQ(Send(WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(caps.data()), 200),
              MMSYSERR_NOERROR);
    // The whole record is 84 bytes: 8 before the name, 64 of name and 12 after it. A larger size
    // given by the caller must not copy more.
    EXPECT_EQ(caps[84], 0xAA);
    WAVEOUTCAPS woc;
    std::memcpy(&woc, caps.data(), sizeof woc);
    EXPECT_EQ(woc.wMid, 1);
    EXPECT_EQ(woc.wPid, 24);
    EXPECT_EQ(woc.vDriverVersion, 1u);
    EXPECT_EQ(std::u16string(woc.szPname), u"Audio Output");
    EXPECT_EQ(woc.szPname[31], 0);
    EXPECT_EQ(woc.dwFormats, 0x0FFFu);
    EXPECT_EQ(woc.wChannels, 1);
    EXPECT_EQ(woc.wReserved1, 0);
    EXPECT_EQ(woc.dwSupport, WAVECAPS_PLAYBACKRATE | WAVECAPS_VOLUME);

    std::vector<BYTE> ext(100, 0xAA);
    EXPECT_EQ(Send(WODM_GETEXTDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(ext.data()), 100),
              MMSYSERR_NOERROR);
    // The extended record is seven 4-byte values, 28 bytes.
    EXPECT_EQ(ext[28], 0xAA);
    WAVEOUTEXTCAPS x;
    std::memcpy(&x, ext.data(), sizeof x);
    const DWORD expected[7] = {0xFFFF, 0xFFFF, 0, 0, 0, 8000, 48000};
    EXPECT_EQ(std::memcmp(&x, expected, sizeof expected), 0);
}

// A fault on caller memory makes the call itself return FALSE with E_FAIL and leaves the result
// location unwritten, unlike a refusal, which returns TRUE with an error as its result.
TEST_F(DispatchTest, CallerRecordsThatCannotBeReadOrWrittenFailWithEFail) {
    GuardPage guard;
    const DWORD_PTR s = Open(Pcm(2, 16, 44100));
    Buffer& queued = AddBuffer(std::vector<uint8_t>(4096, 0));
    // Paused before the write, so the buffer is not played and is still queued when the end of the
    // test looks for it.
    ASSERT_EQ(Send(WODM_PAUSE, s), MMSYSERR_NOERROR);
    ASSERT_EQ(Write(s, queued), MMSYSERR_NOERROR);
    const WAVEFORMATEX format = Pcm(2, 16, 44100);
    // The descriptor itself can be read; the fault comes one step later, at the format it points
    // to.
    WAVEOPENDESC bad_format{nullptr, reinterpret_cast<LPCWAVEFORMATEX>(guard.page), 0, 0};
    DWORD_PTR location = 0;
    WAVEOPENDESC good{nullptr, &format, 0, 0};

    struct Case {
        const char* what;
        UINT message;
        DWORD_PTR user, param1, param2;
    };
    // The last case has a good descriptor and format, so it faults only when the new handle is
    // stored; the stream count below shows that no stream stays open after that.
    const Case cases[] = {
        {"header", WODM_WRITE, s, guard.address(), 0},
        {"position", WODM_GETPOS, s, guard.address(), 12},
        {"volume", WODM_GETVOLUME, 0, guard.address(), 0},
        {"playback rate", WODM_GETPLAYBACKRATE, s, guard.address(), 0},
        {"caps", WODM_GETDEVCAPS, 0, guard.address(), 84},
        {"ext caps", WODM_GETEXTDEVCAPS, 0, guard.address(), 28},
        {"open descriptor", WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location), guard.address(), 0},
        {"open format", WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location),
         reinterpret_cast<DWORD_PTR>(&bad_format), 0},
        {"handle location", WODM_OPEN, guard.address(), reinterpret_cast<DWORD_PTR>(&good), 0},
    };
    for (const Case& c : cases) {
        MMDRV_MESSAGE_PARAMS record{0, c.message, c.user, c.param1, c.param2};
        DWORD result = kNoResult;
        EXPECT_FALSE(DispatchWaveMessage(&record, &result)) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL)) << c.what;
        EXPECT_EQ(result, kNoResult) << c.what;
    }
    // The record itself, and the result location.
    EXPECT_FALSE(DispatchWaveMessage(reinterpret_cast<PMMDRV_MESSAGE_PARAMS>(guard.page), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL));
    // This message needs no caller memory, so the only fault is in storing its answer.
    MMDRV_MESSAGE_PARAMS record{0, WODM_GETNUMDEVS, 0, 0, 0};
    EXPECT_FALSE(DispatchWaveMessage(&record, reinterpret_cast<PDWORD>(guard.page)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL));

    // Nothing already stored was lost, no stream was opened, and the lock is free.
    EXPECT_EQ(Stream(s)->queueHead, &queued.header);
    EXPECT_EQ(Stream(s)->queueTail, &queued.header);
    EXPECT_EQ(OpenStreamCount.load(), 1);
    EXPECT_EQ(location, 0u);
    // A critical section lets its owner enter again, so a try on this thread would succeed even
    // with the lock left held; only another thread can tell.
    bool entered = false;
    auto body = [&]() -> DWORD {
        entered = TryEnterCriticalSection(&Hardware->deviceLock);
        if (entered) LeaveCriticalSection(&Hardware->deviceLock);
        return 0;
    };
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(body)*>(p))(); }, &body,
        0, nullptr);
    // The wait also keeps body and entered alive until the thread has finished with them.
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace sonicbay_test
