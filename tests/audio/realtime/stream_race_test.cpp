// SonicBay in real time: "WAV1:" booted by the device manager on the simulated handheld with
// the platform clock in real time, so that the driver's DMA and amplifier threads run on the
// host scheduler against the test's threads, where ThreadSanitizer sees what they share.
// Client threads open streams of the four formats and play headers through them (plain
// ones, loops of one and of two headers played a few times or for ever, headers written
// again from the done callback on whichever thread returned them), pause and restart,
// break loops, read the position, reset and close. Beside them one thread changes the
// device volume, stream volumes, gain classes and limits, playback rates and the output
// rate; one suspends and resumes the device through the power manager and sets its power
// state; one reads and writes codec registers through the driver's control codes.
//
// Every thread makes a fixed number of rounds, and nothing checked depends on how they
// interleave: every header a write took comes back exactly once, every call answers in
// full or is refused (a message sent while the device is powered down is dropped, and the
// client sends it again), and the device shuts down with its DMA stopped and its memory
// given back. Data races are the sanitizers' to report (the tsan preset runs this with
// every thread at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/power.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board.h"
#include "tests/audio/client_buffers.h"
#include "tests/audio/hardware/sonicbay_fixture.h"
#include "tests/fixture/real_time_handheld.h"

namespace sonicbay_test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr int kClientRounds = 8;
constexpr int kControlRounds = 12;
constexpr int kSuspends = 3;
constexpr int kCodecWrites = 12;
constexpr int kHeaders = 4;
constexpr DWORD kHeaderFrames = 64;
// Writes a streaming client makes from its done callback in one round.
constexpr int kRewrites = 4;
// A header that plays back by itself comes back well within this (a DMA half is 21 ms).
constexpr auto kPlaybackLimit = 10s;

using Tally = handheld_test::CallTally;

// Counts one wave call's answer: `allowed` ones are answers, MMSYSERR_NOTENABLED (a message
// the driver dropped while the device was powered down) a refusal.
bool Check(Tally& tally, const char* call, MMRESULT result, std::initializer_list<MMRESULT> allowed) {
    if (result == MMSYSERR_NOTENABLED) {
        tally.refused.fetch_add(1);
        return false;
    }
    if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
        tally.Wrong(std::string(call) + " answered " + std::to_string(result));
        return false;
    }
    tally.answered.fetch_add(1);
    return true;
}

// Rounds the clients have finished. The power and codec threads spread their work over the
// clients' rounds, so that suspends and codec writes come while streams play, however fast
// the host runs the threads.
struct Progress {
    std::atomic<int> rounds{0};
    void RoundDone() {
        rounds.fetch_add(1);
        rounds.notify_all();
    }
    void WaitForRounds(int n) {
        for (int now = rounds.load(); now < n; now = rounds.load()) rounds.wait(now);
    }
};
constexpr int kAllRounds = kClients * kClientRounds;

// Sends a wave call again while it is refused: the driver drops messages only while the
// device is powered down, and every suspend of the scenario ends. The last answer.
template <class Call>
MMRESULT UntilAnswered(Tally& tally, const char* name, Call call,
                       std::initializer_list<MMRESULT> allowed = {MMSYSERR_NOERROR}) {
    for (;;) {
        const MMRESULT result = call();
        if (result != MMSYSERR_NOTENABLED) {
            Check(tally, name, result, allowed);
            return result;
        }
        tally.refused.fetch_add(1);
        std::this_thread::yield();
    }
}

// One application stream, opened and closed again in every round, and the count of its
// headers the driver holds: +1 before each write (its done callback may come before the
// write returns), -1 for a write that was not taken, -1 at each done callback. A done
// callback for a header it does not hold is a header returned twice.
struct Client {
    WAVEFORMATEX format{};
    std::array<std::vector<uint8_t>, kHeaders> data;
    std::array<WAVEHDR, kHeaders> headers{};
    std::array<std::atomic<int>, kHeaders> held{};
    std::atomic<int> rewrites_left{0};
    std::atomic<HWAVEOUT> open{nullptr};  // the stream of this round, for the control thread
    std::atomic<long> taken{0};           // writes the driver took
    std::atomic<long> returned{0};        // done callbacks
    std::atomic<long> strays{0};          // done callbacks for a header it did not hold
    Tally* tally = nullptr;

    int IndexOf(const WAVEHDR* header) const {
        for (int i = 0; i < kHeaders; ++i)
            if (header == &headers[i]) return i;
        return -1;
    }
    bool AllReturned() const {
        return std::all_of(held.begin(), held.end(), [](const auto& n) { return n.load() == 0; });
    }
    // One write of header i; true when the driver took it.
    bool Write(HWAVEOUT wave, int i) {
        held[i].fetch_add(1);
        const MMRESULT result = waveOutWrite(wave, &headers[i], sizeof(WAVEHDR));
        if (result == MMSYSERR_NOERROR) {
            taken.fetch_add(1);
            tally->answered.fetch_add(1);
            return true;
        }
        held[i].fetch_sub(1);
        Check(*tally, "waveOutWrite", result, {});
        return false;
    }
};

void ClientCallback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR) {
    if (message != MM_WOM_DONE) return;
    Client& c = *reinterpret_cast<Client*>(instance);
    const int i = c.IndexOf(reinterpret_cast<const WAVEHDR*>(param1));
    if (i < 0 || c.held[i].fetch_sub(1) <= 0) {
        c.strays.fetch_add(1);
        return;
    }
    c.returned.fetch_add(1);
    // A streaming client queues the header again at once, from inside the driver: on the
    // DMA thread after a refill, or on its own thread within a reset or a break.
    if (c.rewrites_left.fetch_sub(1) > 0) c.Write(wave, i);
}

WAVEFORMATEX FormatOf(int client) {
    switch (client % 4) {
        case 0:
            return Pcm(1, 8, 11025);
        case 1:
            return Pcm(1, 16, 22050);
        case 2:
            return Pcm(2, 8, 44100);
        default:
            return Pcm(2, 16, 48000);
    }
}

// The loops of a round's headers: none; headers 1 and 2 a loop played three times; header
// 2 alone for ever; headers 0 to 3 for ever.
void MarkLoops(Client& c, int round) {
    for (WAVEHDR& h : c.headers) {
        h.dwFlags &= WHDR_PREPARED;
        h.dwLoops = 0;
    }
    switch (round % 4) {
        case 1:
            c.headers[1].dwFlags |= WHDR_BEGINLOOP;
            c.headers[1].dwLoops = 3;
            c.headers[2].dwFlags |= WHDR_ENDLOOP;
            break;
        case 2:
            c.headers[2].dwFlags |= WHDR_BEGINLOOP | WHDR_ENDLOOP;
            c.headers[2].dwLoops = 0xFFFFFFFF;
            break;
        case 3:
            c.headers[0].dwFlags |= WHDR_BEGINLOOP;
            c.headers[0].dwLoops = 0xFFFFFFFF;
            c.headers[3].dwFlags |= WHDR_ENDLOOP;
            break;
        default:
            break;
    }
}

void PlayRound(Client& c, int round) {
    Tally& tally = *c.tally;
    HWAVEOUT wave = nullptr;
    UntilAnswered(tally, "waveOutOpen", [&] {
        return waveOutOpen(&wave, 0, &c.format, reinterpret_cast<DWORD_PTR>(&ClientCallback),
                           reinterpret_cast<DWORD_PTR>(&c), CALLBACK_FUNCTION);
    });
    if (!wave) return;
    c.open.store(wave);
    for (WAVEHDR& h : c.headers) {
        h.dwFlags = 0;
        UntilAnswered(tally, "waveOutPrepareHeader",
                      [&] { return waveOutPrepareHeader(wave, &h, sizeof h); });
    }
    MarkLoops(c, round);

    const bool paused = round % 3 == 1;
    if (paused) UntilAnswered(tally, "waveOutPause", [&] { return waveOutPause(wave); });
    c.rewrites_left.store(round % 2 == 0 ? kRewrites : 0);
    for (int i = 0; i < kHeaders; ++i) {
        while (!c.Write(wave, i)) std::this_thread::yield();
    }
    MMTIME position{};
    position.wType = TIME_BYTES;
    if (UntilAnswered(tally, "waveOutGetPosition", [&] {
            return waveOutGetPosition(wave, &position, sizeof position);
        }) == MMSYSERR_NOERROR &&
        position.wType != TIME_BYTES)
        tally.Wrong("waveOutGetPosition changed the unit asked for");
    if (paused) UntilAnswered(tally, "waveOutRestart", [&] { return waveOutRestart(wave); });
    if (round % 4 != 0)
        UntilAnswered(tally, "waveOutBreakLoop", [&] { return waveOutBreakLoop(wave); });
    if (round % 4 == 0 || round % 4 == 1) {
        // Nothing loops for ever: the DMA thread plays every header back (the rewrites
        // included, which come back before the budget runs out).
        const auto limit = std::chrono::steady_clock::now() + kPlaybackLimit;
        while ((c.rewrites_left.load() > 0 || !c.AllReturned()) &&
               std::chrono::steady_clock::now() < limit)
            Sleep(1);
        if (!c.AllReturned()) tally.Wrong("headers did not play back");
    }

    // The round ends with a reset, which returns every header still held (no more rewrites
    // from here on), and the close.
    c.rewrites_left.store(0);
    UntilAnswered(tally, "waveOutReset", [&] { return waveOutReset(wave); });
    if (!c.AllReturned()) tally.Wrong("a reset left headers queued");
    for (WAVEHDR& h : c.headers) {
        UntilAnswered(tally, "waveOutUnprepareHeader",
                      [&] { return waveOutUnprepareHeader(wave, &h, sizeof h); });
        if ((h.dwFlags & (WHDR_DONE | WHDR_INQUEUE)) != WHDR_DONE)
            tally.Wrong("a header came back without WHDR_DONE, or still queued");
    }
    c.open.store(nullptr);
    UntilAnswered(tally, "waveOutClose", [&] { return waveOutClose(wave); });
}

// Device and stream settings, round by round, while the clients play.
void ChangeSettings(HANDLE device, std::array<Client, kClients>& clients, Tally& tally) {
    constexpr DWORD kDeviceVolumes[] = {0xFFFF, 0, 0x8000, 0x12340000, 0x2000};
    constexpr DWORD kStreamVolumes[] = {0x8000, 0xFFFF, 0, 0x4000};
    constexpr DWORD kPlaybackRates[] = {0x10000, 0x8000, 0x20000, 0x18000};
    constexpr DWORD kOutputRates[] = {48000, 44100, 32000, 22050};
    const std::initializer_list<MMRESULT> kStreamAnswers = {MMSYSERR_NOERROR, MMSYSERR_INVALHANDLE};
    for (int n = 0; n < kControlRounds; ++n) {
        UntilAnswered(tally, "waveOutSetVolume (device)", [&] {
            return waveOutSetVolume(nullptr, kDeviceVolumes[n % std::size(kDeviceVolumes)]);
        });
        UntilAnswered(tally, "waveOutMessage (gain limit)", [&] {
            return waveOutMessage(nullptr, MM_WOM_SETSECONDARYGAINLIMIT, n % 4,
                                  n % 3 == 0 ? 0x8000 : 0xFFFF);
        });
        // A stream closes whenever its client likes: a handle gone meanwhile is refused.
        if (HWAVEOUT wave = clients[n % kClients].open.load()) {
            UntilAnswered(tally, "waveOutSetVolume (stream)",
                          [&] { return waveOutSetVolume(wave, kStreamVolumes[n % 4]); },
                          kStreamAnswers);
            UntilAnswered(tally, "waveOutSetPlaybackRate",
                          [&] { return waveOutSetPlaybackRate(wave, kPlaybackRates[n % 4]); },
                          kStreamAnswers);
            UntilAnswered(tally, "waveOutMessage (gain class)",
                          [&] { return waveOutMessage(wave, MM_WOM_SETSECONDARYGAINCLASS, n % 4, 0); },
                          kStreamAnswers);
            DWORD rate = 0;
            if (UntilAnswered(tally, "waveOutGetPlaybackRate",
                              [&] { return waveOutGetPlaybackRate(wave, &rate); },
                              kStreamAnswers) == MMSYSERR_NOERROR &&
                std::find(std::begin(kPlaybackRates), std::end(kPlaybackRates), rate) ==
                    std::end(kPlaybackRates))
                tally.Wrong("a playback rate that was never set: " + std::to_string(rate));
        }
        DWORD rate = kOutputRates[n % std::size(kOutputRates)];
        if (!DeviceIoControl(device, kSetRate, &rate, sizeof rate, nullptr, 0, nullptr, nullptr))
            tally.Wrong("control code 4 refused an allowed rate");
        DWORD now = 0, count = 0;
        if (!DeviceIoControl(device, kGetRate, nullptr, 0, &now, sizeof now, &count, nullptr) ||
            count != sizeof now ||
            std::find(std::begin(kOutputRates), std::end(kOutputRates), now) == std::end(kOutputRates))
            tally.Wrong("control code 3 answered " + std::to_string(now));
    }
}

// Suspends through the power manager (every driver's PowerDown, a short sleep, every
// PowerUp), spread over the clients' rounds, with device power states requested after
// each. They begin once the codec's registers have been read: a read while the AC-link is
// down waits out its whole bound (about 92 ms) holding the codec lock, and every output
// start waits behind it with the device lock held.
void CyclePower(HANDLE device, std::latch& codec_read, Progress& progress, Tally& tally) {
    constexpr LONG kStates[] = {D3, D0, D2, D0};
    codec_read.wait();
    for (int n = 0; n < kSuspends; ++n) {
        progress.WaitForRounds((n + 1) * kAllRounds / (kSuspends + 1));
        ce::power::SuspendFor(2ms);
        for (LONG state : kStates) {
            LONG io = state;
            DWORD count = 0;
            if (!DeviceIoControl(device, IOCTL_POWER_SET, nullptr, 0, &io, sizeof io, &count,
                                 nullptr) ||
                io != state || count != sizeof io)
                tally.Wrong("IOCTL_POWER_SET " + std::to_string(state));
        }
    }
}

// Codec registers through control codes 20 and 21, which take the codec lock (or find it
// a no-op inside a power callback): reads beside the streams' output starts and the
// amplifier's writes, then writes spread over the clients' rounds, beside the suspends
// too. A read answers a value, or fails and leaves the caller's buffer as it was; 0xFFFF
// is never a value read.
void AccessCodec(HANDLE device, std::latch& codec_read, Progress& progress, Tally& tally) {
    constexpr BYTE kRegisters[] = {0x02, 0x3E, 0x2C, 0x26, 0x18};
    for (BYTE reg : kRegisters) {
        WORD value = 0xFFFF;
        const BOOL ok =
            DeviceIoControl(device, kCodecRead, &reg, sizeof reg, &value, sizeof value, nullptr, nullptr);
        if (ok != (value != 0xFFFF)) tally.Wrong("control code 20 answered in part");
    }
    codec_read.count_down();
    for (int n = 0; n < kCodecWrites; ++n) {
        progress.WaitForRounds(n * kAllRounds / kCodecWrites);
        DWORD word = 0x00180000u | (n % 2 ? 0x0808 : 0x1010);  // PCM-out volume
        DeviceIoControl(device, kCodecWrite, &word, sizeof word, nullptr, 0, nullptr, nullptr);
    }
}

TEST(StreamRaceTest, StreamsPlayAgainstTheDmaThreadSettingsPowerAndCodecAccesses) {
    handheld_test::RealTimeHandheld unit({u"WAV1:", u"SonicBay.dll", {u"Drivers\\BuiltIn\\Battery"}});
    auto board = std::make_unique<sim::Board>();
    ASSERT_TRUE(unit.Boot());

    Tally tally;
    std::array<Client, kClients> clients;
    for (int k = 0; k < kClients; ++k) {
        Client& c = clients[k];
        c.tally = &tally;
        c.format = FormatOf(k);
        for (int i = 0; i < kHeaders; ++i) {
            // A ramp in the stream's own format: 128 is the 8-bit zero.
            c.data[i].assign(kHeaderFrames * c.format.nBlockAlign, 0);
            for (size_t b = 0; b < c.data[i].size(); ++b)
                c.data[i][b] = static_cast<uint8_t>(128 + (b * 7 + i * 31) % 64);
            c.headers[i].lpData = reinterpret_cast<LPSTR>(c.data[i].data());
            c.headers[i].dwBufferLength = static_cast<DWORD>(c.data[i].size());
        }
    }

    Progress progress;
    std::vector<std::thread> threads;
    for (Client& c : clients)
        threads.emplace_back([&c, &progress] {
            for (int round = 0; round < kClientRounds; ++round) {
                PlayRound(c, round);
                progress.RoundDone();
            }
        });
    threads.emplace_back([&] { ChangeSettings(unit.device, clients, tally); });
    std::latch codec_read(1);
    threads.emplace_back([&] { CyclePower(unit.device, codec_read, progress, tally); });
    threads.emplace_back([&] { AccessCodec(unit.device, codec_read, progress, tally); });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(tally.wrong.load(), 0) << tally.FirstWrong();
    EXPECT_FALSE(ce::power::Asleep());
    EXPECT_EQ(ce::power::SuspendCount(), kSuspends);
    for (int k = 0; k < kClients; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        const Client& c = clients[k];
        EXPECT_EQ(c.strays.load(), 0);
        EXPECT_TRUE(c.AllReturned());
        // Every round's own writes, and whatever the callbacks wrote again.
        EXPECT_GE(c.taken.load(), kClientRounds * kHeaders);
        EXPECT_EQ(c.returned.load(), c.taken.load());
    }

    // WAV_Deinit ends the driver's threads and stops the DMA; the driver gives back all its
    // memory before it is unloaded.
    unit.Shutdown();
    EXPECT_TRUE(ce::devices::LoadedDrivers().empty());
    for (const sim::audio::DmaRun& run : board->Dma().Runs())
        EXPECT_NE(run.ended, ce::kernel::kNever) << "channel " << run.channel;
}

}  // namespace
}  // namespace sonicbay_test
