// The events of devsim soak: the microcontroller's faults, external power, the pack, main
// power, suspends; programs polling the gauge's private codes and answering its charge
// question; the soak's audio client on "WAV1:" opening, writing, looping, resetting and
// closing streams, changing volumes, rates and power states, writing each buffer as one
// comes back or closing a stream from another's callback; codec reads, another driver
// holding the codec lock, drivers restarted under a caller, and sounds played as devsim
// play plays them. Each kind is one row of kEvents; adding a kind is adding a row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "battery/gauge/gauge_control.h"
#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/power.h"
#include "device/player.h"
#include "device/record_ranges.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "soak/soak_run.h"

namespace devsim::soak {

void AudioCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    if (message != MM_WOM_DONE || !g_ledger) return;
    {
        std::lock_guard<std::mutex> lock(g_ledger->mutex);
        auto* header = reinterpret_cast<WAVEHDR*>(param1);
        if (g_ledger->outstanding.erase(header) == 0 && g_ledger->fault.empty())
            g_ledger->fault = "a header came back that was not queued (twice, or never written)";
    }
    auto* hook = reinterpret_cast<CallbackHook*>(instance);
    if (!hook) return;
    if (hook->close_on_done && !hook->closed.load()) {
        hook->close_started = ce::clock::Now();
        hook->close_result = waveOutClose(hook->close_on_done);
        hook->close_ended = ce::clock::Now();
        hook->closed.store(true);
    }
    if (hook->event) SetEvent(hook->event);
}

namespace {

void PicSilence(SoakRun& run) {
    sim::pic::Faults faults;
    faults.silent = true;
    run.pic().SetFaults(faults);
}

void PicGarbage(SoakRun& run) {
    sim::pic::Faults faults;
    switch (run.random().In(0, 3)) {
        case 0: faults.wrong_lead = true; break;
        case 1: faults.wrong_checksum = true; break;
        case 2: faults.extra_bytes = static_cast<size_t>(run.random().In(1, 30)); break;
        default: faults.missing_bytes = static_cast<size_t>(run.random().In(1, 18)); break;
    }
    run.pic().SetFaults(faults);
}

void PicSplit(SoakRun& run) {
    sim::pic::Faults faults;
    for (int i = static_cast<int>(run.random().In(1, 4)); i > 0; --i)
        faults.chunks.push_back(static_cast<size_t>(run.random().In(1, 9)));
    faults.chunk_pause = milliseconds(run.random().In(0, 120));
    run.pic().SetFaults(faults);
}

void PicLate(SoakRun& run) {
    sim::pic::Faults faults;
    faults.chunks = {static_cast<size_t>(run.random().In(0, 2))};
    faults.chunk_pause = milliseconds(run.random().In(200, 2000));
    run.pic().SetFaults(faults);
}

void PicRecovers(SoakRun& run) {
    run.pic().ClearFaults();
}

void AcToggle(SoakRun& run) {
    run.SetAc(!run.ac());
}

void AcFlapping(SoakRun& run) {
    for (int i = static_cast<int>(run.random().In(2, 9)); i > 0; --i) {
        run.SetAc(!run.ac());
        Sleep(static_cast<DWORD>(run.random().In(1, 3000)));
    }
}

void PackSwap(SoakRun& run) {
    sim::pic::PackConfig pack;
    pack.chemistry = run.random().Chance(4) ? sim::pic::Chemistry::kAlkaline : sim::pic::Chemistry::kNiMH;
    pack.capacity_mah = static_cast<int>(run.random().In(1000, 5000));
    pack.state_of_charge = static_cast<double>(run.random().In(0, 100)) / 100.0;
    pack.external_power = run.ac();
    const bool out_for_a_while = run.random().Chance(2);
    // The pack changes; the load and the microcontroller's counters are the board's.
    run.pic().WithPack([&](sim::pic::BatteryPack& p) {
        sim::pic::PackConfig empty = pack;
        empty.fitted = !out_for_a_while;
        p.SwapPack(empty, ce::clock::Now());
    });
    if (out_for_a_while) {
        Sleep(static_cast<DWORD>(run.random().In(1000, 60000)));
        run.pic().WithPack([&](sim::pic::BatteryPack& p) { p.SwapPack(pack, ce::clock::Now()); });
    }
}

void PowerFailure(SoakRun& run) {
    run.board().RaisePowerFail(milliseconds(run.random().In(50, 4000)));
    run.NotePowerFail();
    ++run.suspends;
}

void PowerGlitch(SoakRun& run) {
    run.board().RaisePowerGlitch(milliseconds(run.random().In(1, 6)));
    run.NotePowerFail();
}

void SuspendAndResume(SoakRun& run) {
    ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 600000)));
    PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
    ++run.suspends;
}

// Opens a stream of a random format with the soak's callback (and `hook`); false when it
// did not open. Unless `common`, now and then at a rate far below the output's (7 Hz) or
// one the driver refuses.
bool OpenStream(SoakRun& run, ClientStream& stream, CallbackHook* hook = nullptr, bool common = false) {
    const WORD channels = static_cast<WORD>(run.random().In(1, 2));
    const WORD bits = run.random().Chance(2) ? 8 : 16;
    static constexpr DWORD kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 7, 96000};
    const DWORD rate = kRates[run.random().In(0, common ? 6 : 8)];
    const WORD align = static_cast<WORD>(channels * bits / 8);
    stream.format = WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
    const Nanos started = ce::clock::Now();
    if (run.Wave("waveOutOpen", [&] {
            return waveOutOpen(&stream.handle, 0, &stream.format,
                               reinterpret_cast<DWORD_PTR>(&AudioCallback),
                               reinterpret_cast<DWORD_PTR>(hook), CALLBACK_FUNCTION);
        }) != MMSYSERR_NOERROR)
        return false;
    run.NoteOpen(started, ce::clock::Now());
    return true;
}

void AudioOpen(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 4) return;
    ClientStream stream;
    if (OpenStream(run, stream)) run.streams().push_back(std::move(stream));
}

ClientStream* PickStream(SoakRun& run) {
    if (run.streams().empty()) return nullptr;
    return &run.streams()[static_cast<size_t>(run.random().In(0, run.streams().size() - 1))];
}

// Writes one header (or, with `loop`, a loop of two) to a stream, of up to `max_frames`
// frames each.
void WriteHeadersTo(SoakRun& run, ClientStream& s, bool loop, int64_t max_frames = 6000);
void WriteHeaders(SoakRun& run, bool loop) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) WriteHeadersTo(run, *s, loop);
}

void AudioWrite(SoakRun& run) {
    WriteHeaders(run, false);
}

void AudioLoop(SoakRun& run) {
    WriteHeaders(run, true);
}

void AudioReset(SoakRun& run) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) {
        if (run.random().Chance(2))
            run.WaveLocked("waveOutBreakLoop", [&] { return waveOutBreakLoop(s->handle); });
        else
            run.WaveLocked("waveOutReset", [&] { return waveOutReset(s->handle); });
    }
}

void AudioPause(SoakRun& run) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) {
        run.WaveLocked("waveOutPause", [&] { return waveOutPause(s->handle); });
        Sleep(static_cast<DWORD>(run.random().In(1, 2000)));
        run.Wave("waveOutRestart", [&] { return waveOutRestart(s->handle); });
    }
}

void AudioClose(SoakRun& run);
void AudioCloseTwo(SoakRun& run);
void AudioReopen(SoakRun& run);

// A sound played as devsim play plays a file: one stream of its own, its whole data
// queued paused and restarted, mixed with the soak's streams; it must play to its end
// and come back with every header unless the device suspends on the way.
void PlaySound(SoakRun& run) {
    if (!run.audio_up()) return;
    static constexpr uint32_t kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 12345};
    sim::audio::PcmFile file;
    file.rate_hz = kRates[run.random().In(0, std::size(kRates) - 1)];
    file.channels = static_cast<uint16_t>(run.random().In(1, 2));
    file.bits = run.random().Chance(2) ? 8 : 16;
    const uint64_t frames = file.rate_hz * static_cast<uint64_t>(run.random().In(1, 30)) / 20;
    file.data.resize(frames * file.FrameBytes());
    for (uint8_t& b : file.data) b = static_cast<uint8_t>(run.random().Next());
    const double seconds_long = static_cast<double>(frames) / file.rate_hz;

    Player player(run.board());
    std::string error;
    const Nanos open_started = ce::clock::Now();
    if (!player.Play({std::move(file)}, &error)) {
        if (!run.audio_up()) return;  // the device went to sleep under it
        run.Fail("a sound did not start playing: " + error);
        return;
    }
    run.NoteOpen(open_started, ce::clock::Now());
    const int suspends_before = ce::power::SuspendCount();
    const bool done = run.RunUntil([&] { return player.Finished(); },
                                   std::chrono::duration_cast<Nanos>(
                                       std::chrono::duration<double>(seconds_long)) + seconds(30));
    const bool slept = g_asleep.load() || ce::power::SuspendCount() != suspends_before;
    const PlayProgress progress = player.Progress();
    const Nanos close_started = ce::clock::Now();
    const PlayReport report = player.Finish();
    run.NoteClose(close_started, ce::clock::Now());
    if (slept) return;  // a suspend on the way drops wave messages; the sound may be cut
    if (!done) {
        run.Fail("a sound of " + std::to_string(seconds_long) + " s did not finish within 30 s of its end");
    } else if (progress.headers_done != progress.headers_total) {
        run.Fail("a played sound came back with " + std::to_string(progress.headers_done) + " of " +
                 std::to_string(progress.headers_total) + " headers");
    } else if (report.streams != 1 || report.interrupted) {
        run.Fail("a played sound was reported cut short");
    }
}


// ---- The gauge's private codes and readers ----------------------------------------------

// Whether the compact status (private code GAUGE_GET_STATUS) shows what the battery status
// record `r` holds, in every field it takes from that record.
bool CompactStatusShows(const GaugeStatusRecord& g, const SYSTEM_POWER_STATUS_EX2& r) {
    const bool alkaline = r.BatteryChemistry == BATTERY_CHEMISTRY_ALKALINE;
    if (((g.Flags & kStatusAlkaline) != 0) != alkaline) return false;
    if (((g.Flags & kStatusCharging) != 0) != (r.BatteryFlag == BATTERY_FLAG_CHARGING)) return false;
    if ((g.Flags & kStatusCalibrated) && g.Percent != r.BatteryLifePercent) return false;
    if (g.Flags & kStatusReadings) {
        if (g.Voltage != static_cast<WORD>(r.BatteryVoltage) ||
            g.AverageCurrent != static_cast<WORD>(r.BatteryAverageCurrent))
            return false;
        if (!alkaline && g.Temperature != static_cast<WORD>(r.BatteryTemperature)) return false;
    }
    return true;
}

std::string DescribeCompact(const GaugeStatusRecord& g) {
    char text[160];
    std::snprintf(text, sizeof text, "flags 0x%02X, %u %%, %u mV, %d mA, %d tenths of a degree",
                  g.Flags, g.Percent, g.Voltage, static_cast<int16_t>(g.AverageCurrent),
                  static_cast<int16_t>(g.Temperature));
    return text;
}

std::string DescribeRecord(const SYSTEM_POWER_STATUS_EX2& r) {
    char text[160];
    std::snprintf(text, sizeof text, "flag 0x%02X, chemistry 0x%02X, %u %%, %u mV, %d mA, %d tenths",
                  r.BatteryFlag, r.BatteryChemistry, r.BatteryLifePercent,
                  static_cast<unsigned>(r.BatteryVoltage), static_cast<int>(r.BatteryAverageCurrent),
                  static_cast<int>(r.BatteryTemperature));
    return text;
}

// A program polls the gauge through at least one gauge cycle, mostly while the
// microcontroller's answer comes late, its first bytes in time and the rest while the cycle
// reads (the cycle holds GaugeLock across its waits for the missing bytes, with the
// record saying "unknown" meanwhile): each compact status is the power-status record as
// a status read with refresh found it just before or just after, never one the cycle is
// halfway through; the other reading codes answer.
void GaugeReads(SoakRun& run) {
    if (!run.random().Chance(4)) {
        sim::pic::Faults faults;
        faults.chunks = {static_cast<size_t>(run.random().In(1, 12))};
        faults.chunk_pause = milliseconds(run.random().In(600, 950));
        run.pic().SetFaults(faults);
    }
    const Nanos until = ce::clock::Now() + milliseconds(run.random().In(5500, 7000));
    SYSTEM_POWER_STATUS_EX2 before{};
    if (!run.ReadStatus(true, &before)) return;
    while (ce::clock::Now() < until) {
        Sleep(static_cast<DWORD>(run.random().In(5, 40)));
        const int suspends_before = ce::power::SuspendCount();
        const Nanos asked = ce::clock::Now();
        GaugeStatusRecord compact{};
        if (!run.BatteryCode(GAUGE_GET_STATUS, nullptr, 0, &compact, sizeof compact)) {
            run.Fail("private code GAUGE_GET_STATUS failed (error " + std::to_string(GetLastError()) + ")");
            return;
        }
        SYSTEM_POWER_STATUS_EX2 after{};
        if (!run.ReadStatus(true, &after)) return;
        const bool calm = ce::power::SuspendCount() == suspends_before && !g_asleep.load() &&
                          !run.Disturbed(asked, ce::clock::Now());
        if (calm && !CompactStatusShows(compact, before) && !CompactStatusShows(compact, after)) {
            run.Fail("the compact status (" + DescribeCompact(compact) +
                     ") is neither the status record before it (" + DescribeRecord(before) +
                     ") nor the one after it (" + DescribeRecord(after) + ")");
            return;
        }
        before = after;
        static constexpr DWORD kReadCodes[] = {GAUGE_GET_VEHICLE, GAUGE_GET_PERCENT,
                                               GAUGE_GET_CAPACITY, GAUGE_GET_TEMPERATURE};
        const DWORD code = kReadCodes[run.random().In(0, std::size(kReadCodes) - 1)];
        BYTE answer[4] = {};
        if (!run.BatteryCode(code, nullptr, 0, answer, sizeof answer)) {
            run.Fail("private code " + std::to_string(code) + " failed (error " +
                     std::to_string(GetLastError()) + ")");
            return;
        }
    }
}

// The user answers the gauge's question for the charge level (private code
// GAUGE_SET_PERCENT), as the setup dialog does.
void ChargeAnswered(SoakRun& run) {
    const BYTE percent = static_cast<BYTE>(run.random().In(0, 110));
    if (!run.BatteryCode(GAUGE_SET_PERCENT, &percent, 1, nullptr, 0))
        run.Fail("private code GAUGE_SET_PERCENT failed (error " + std::to_string(GetLastError()) + ")");
}

// ---- Audio: settings, clients that react to their callbacks, power states, the codec ----

constexpr DWORD kCodeGetOutputRate = 3;  // SonicBay's control codes on "WAV1:"
constexpr DWORD kCodeSetOutputRate = 4;
constexpr DWORD kCodeCodecRead = 20;
constexpr DWORD kOutputRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr DWORD kPlaybackRates[] = {0x8000, 0xC000, 0x10000, 0x10000, 0x18000, 0x20000};

DWORD BothHalves(DWORD volume) {
    return volume | (volume << 16);
}

// A stream's volume or playback rate, the device volume (now and then 0, which mutes the
// speaker path) or the output rate (control code 4) changes.
void AudioSettings(SoakRun& run) {
    if (!run.audio_up()) return;
    ClientStream* s = PickStream(run);
    switch (run.random().In(0, 3)) {
        case 0:
            if (s) {
                const DWORD volume = BothHalves(static_cast<DWORD>(run.random().In(0, 0xFFFF)));
                run.WaveLocked("waveOutSetVolume", [&] { return waveOutSetVolume(s->handle, volume); });
            }
            break;
        case 1:
            if (s) {
                const DWORD rate = kPlaybackRates[run.random().In(0, std::size(kPlaybackRates) - 1)];
                run.WaveLocked("waveOutSetPlaybackRate",
                               [&] { return waveOutSetPlaybackRate(s->handle, rate); });
            }
            break;
        case 2: {
            const bool mute = run.random().Chance(6);
            const DWORD volume = mute ? 0 : BothHalves(static_cast<DWORD>(run.random().In(1, 0xFFFF)));
            const Nanos started = ce::clock::Now();
            if (run.Wave("waveOutSetVolume", [&] { return waveOutSetVolume(nullptr, volume); }) ==
                MMSYSERR_NOERROR)
                run.NoteDeviceVolume(started, ce::clock::Now(), mute);
            break;
        }
        default: {
            DWORD rate = kOutputRates[run.random().In(0, std::size(kOutputRates) - 1)];
            if (!SoakRun::WaveCode(kCodeSetOutputRate, &rate, sizeof rate, nullptr, 0)) {
                run.Fail("control code 4 refused the output rate " + std::to_string(rate));
                break;
            }
            DWORD now_rate = 0;
            if (!SoakRun::WaveCode(kCodeGetOutputRate, nullptr, 0, &now_rate, sizeof now_rate) ||
                now_rate != rate)
                run.Fail("control code 3 does not answer the output rate just set (" +
                         std::to_string(rate) + " Hz)");
            break;
        }
    }
}

// Another application's thread changes a stream's playback rate and volume while the
// soak's client closes that stream (both start at one moment): each change answers for an
// open stream or MMSYSERR_INVALHANDLE once it is closed.
struct SettingsCaller {
    HWAVEOUT handle = nullptr;
    HANDLE go = nullptr;
    std::vector<std::pair<DWORD, DWORD>> steps;  // playback rate, volume
    std::vector<std::pair<Nanos, Nanos>> calls;  // when each change began and returned
    std::string fault;
};

// Wave messages to "WAV1:" run one at a time, each with the device lock held throughout: a
// message that began while another thread's was under way returns after it.
bool OneAtATime(const std::vector<std::pair<Nanos, Nanos>>& mine,
                const std::vector<std::pair<Nanos, Nanos>>& theirs) {
    for (const auto& [a_from, a_to] : mine)
        for (const auto& [b_from, b_to] : theirs)
            if ((a_from > b_from && a_from < b_to && a_to < b_to) ||
                (b_from > a_from && b_from < a_to && b_to < a_to))
                return false;
    return true;
}

DWORD SettingsCallerThread(LPVOID parameter) {
    auto* caller = static_cast<SettingsCaller*>(parameter);
    ce::clock::SetThreadName("soak settings caller");
    WaitForSingleObject(caller->go, INFINITE);
    for (const auto& [rate, volume] : caller->steps) {
        for (int which = 0; which < 2; ++which) {
            const Nanos began = ce::clock::Now();
            const MMRESULT result = which == 0 ? waveOutSetPlaybackRate(caller->handle, rate)
                                               : waveOutSetVolume(caller->handle, volume);
            if (result == MMSYSERR_INVALHANDLE) return 0;
            caller->calls.emplace_back(began, ce::clock::Now());
            if (result != MMSYSERR_NOERROR && caller->fault.empty())
                caller->fault = "a stream's volume or rate change answered " + std::to_string(result);
        }
    }
    return 0;
}

void AudioSettingsAgainstClose(SoakRun& run) {
    if (!run.audio_up() || run.streams().empty()) return;
    const size_t i = static_cast<size_t>(run.random().In(0, run.streams().size() - 1));
    SettingsCaller caller;
    caller.handle = run.streams()[i].handle;
    for (int n = static_cast<int>(run.random().In(1, 20)); n > 0; --n)
        caller.steps.emplace_back(kPlaybackRates[run.random().In(0, std::size(kPlaybackRates) - 1)],
                                  BothHalves(static_cast<DWORD>(run.random().In(0, 0xFFFF))));
    caller.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = caller.go ? CreateThread(nullptr, 0, SettingsCallerThread, &caller, 0, nullptr) : nullptr;
    if (!thread) {
        if (caller.go) CloseHandle(caller.go);
        return;
    }
    Sleep(static_cast<DWORD>(run.random().In(0, 20)));
    SetEvent(caller.go);
    // The close, within the first volume change's 5 ms.
    Sleep(static_cast<DWORD>(run.random().In(1, 4)));
    ClientStream& s = run.streams()[i];
    std::vector<std::pair<Nanos, Nanos>> mine;
    auto timed = [&](auto call) {
        const Nanos began = ce::clock::Now();
        call();
        mine.emplace_back(began, ce::clock::Now());
    };
    const int suspends_before = ce::power::SuspendCount();
    const Nanos from = ce::clock::Now();
    timed([&] { run.WaveLocked("waveOutReset", [&] { return waveOutReset(s.handle); }); });
    CloseStream(run, s);
    run.streams().erase(run.streams().begin() + static_cast<long>(i));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(caller.go);
    if (!caller.fault.empty()) {
        run.Fail(caller.fault);
    } else if (ce::power::SuspendCount() == suspends_before && !run.Disturbed(from, ce::clock::Now()) &&
               !OneAtATime(mine, caller.calls)) {
        run.Fail("a wave message to a stream returned while another thread's message to it, "
                 "begun before it, was still under way (each message holds the device lock "
                 "throughout)");
    }
}

// A client that streams double-buffered: it keeps two buffers queued and writes the next
// as soon as one comes back (its callback sets an event, from inside the driver's mix),
// now and then resets the stream at that moment, and closes the stream at the moment its
// last buffer comes back.
void AudioDoubleBuffered(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 4) return;
    CallbackHook* hook = run.NewHook();
    hook->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!hook->event) return;
    ClientStream stream;
    if (!OpenStream(run, stream, hook, true)) return;
    WriteHeadersTo(run, stream, false, 1500);
    WriteHeadersTo(run, stream, false, 1500);
    for (int n = static_cast<int>(run.random().In(2, 10)); n > 0 && run.why().empty(); --n) {
        if (WaitForSingleObject(hook->event, 10000) != WAIT_OBJECT_0) {
            if (!run.audio_up()) break;  // the device went to sleep
            run.Fail("a double-buffered stream's buffer did not come back within 10 s");
            return;
        }
        if (!run.audio_up()) break;
        if (run.random().Chance(8))
            run.WaveLocked("waveOutReset", [&] { return waveOutReset(stream.handle); });
        WriteHeadersTo(run, stream, false, 1500);
    }
    if (run.audio_up() && run.why().empty()) WaitForSingleObject(hook->event, 10000);
    CloseStream(run, stream);
}

// A client closes another of its streams from a callback, when a buffer of the first comes
// back: the driver's mix is then between the two streams.
void AudioCloseFromCallback(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 3) return;
    CallbackHook* hook = run.NewHook();
    ClientStream first, second;
    if (!OpenStream(run, first, hook, true)) return;
    if (!OpenStream(run, second)) {
        CloseStream(run, first);
        return;
    }
    hook->close_on_done = second.handle;
    WriteHeadersTo(run, first, false, 3000);
    if (run.RunUntil([hook] { return hook->closed.load(); }, seconds(10))) {
        run.NoteClose(hook->close_started, hook->close_ended);
        if (hook->close_result != MMSYSERR_NOERROR)
            run.Fail("a stream closed from another stream's callback answered " +
                     std::to_string(hook->close_result));
    } else if (run.audio_up()) {
        run.Fail("a stream's buffer did not come back within 10 s");
    } else {
        hook->close_on_done = nullptr;  // the device went to sleep; the soak closes it
        CloseStream(run, second);
    }
    CloseStream(run, first);
}

// Another driver on the AC-link (a touch screen's, say) holds "ACLINK_CONTROL" for a
// sequence of its own while the speaker path changes (a close's turn-off decision falls
// due in it, or a stream opens): SonicBay's codec accesses wait for the lock, so none of
// its codec writes lands while the other holds it.
struct LinkHolder {
    DWORD hold_ms = 0;
    HANDLE taken = nullptr;
    Nanos held_from{};
    Nanos held_to{};
    bool held = false;
};

DWORD LinkHolderThread(LPVOID parameter) {
    auto* holder = static_cast<LinkHolder*>(parameter);
    ce::clock::SetThreadName("soak codec lock holder");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"ACLINK_CONTROL");
    if (mutex && WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0) {
        holder->held = true;
        holder->held_from = ce::clock::Now();
        SetEvent(holder->taken);
        Sleep(holder->hold_ms);
        holder->held_to = ce::clock::Now();
        ReleaseMutex(mutex);
    } else {
        SetEvent(holder->taken);
    }
    if (mutex) CloseHandle(mutex);
    return 0;
}

void OtherDriverHoldsCodecLock(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    LinkHolder holder;
    holder.hold_ms = static_cast<DWORD>(run.random().In(5, 200));
    holder.taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = holder.taken ? CreateThread(nullptr, 0, LinkHolderThread, &holder, 0, nullptr) : nullptr;
    if (!thread) {
        if (holder.taken) CloseHandle(holder.taken);
        return;
    }
    WaitForSingleObject(holder.taken, INFINITE);
    while (run.audio_up() && !run.streams().empty()) AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().In(0, 100)));
    AudioOpen(run);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(holder.taken);
    if (!holder.held) return;
    run.NoteCodecHold(holder.held_from, holder.held_to);
    if (run.Disturbed(holder.held_from, holder.held_to)) return;  // the power callbacks need no lock
    for (const sim::audio::Ac97Codec::Write& w : run.board().Ac97().CodecWrites()) {
        // A write made just before the hold reaches the codec one AC-link frame later.
        if (w.time > holder.held_from + std::chrono::microseconds(21) && w.time < holder.held_to) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "codec register 0x%02X was written at %.6f s while another driver held "
                          "\"ACLINK_CONTROL\" (from %.6f s to %.6f s)",
                          w.reg, std::chrono::duration<double>(w.time).count(),
                          std::chrono::duration<double>(holder.held_from).count(),
                          std::chrono::duration<double>(holder.held_to).count());
            run.Fail(text);
            return;
        }
    }
}

// The device power state of "WAV1:" set through IOCTL_POWER_SET; false when refused.
bool SetPowerState(SoakRun& run, LONG state) {
    LONG answer = state;
    const Nanos started = ce::clock::Now();
    if (!SoakRun::WaveCode(IOCTL_POWER_SET, nullptr, 0, &answer, sizeof answer))
        return run.Fail("IOCTL_POWER_SET to D" + std::to_string(state) + " was refused");
    run.NotePowerState(started, ce::clock::Now(), state);
    return true;
}

void CodecReads(SoakRun& run, int count, bool spaced);

// An application sets the device power state of "WAV1:": to D3 or D4 (the speaker path
// goes off) and back to D0 after a while, the path coming on again 250 ms later (when an
// application reads the codec now and then), or to D0 (through D1 or D2 now and then)
// while streams play, after which the last stream closes within the 250 ms the path waits
// after a D0 request: each of the two delays runs from its own start.
void AudioPowerStates(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    if (ClientStream* s = PickStream(run)) WriteHeadersTo(run, *s, false);
    if (run.random().Chance(2)) {
        if (!SetPowerState(run, run.random().Chance(2) ? D3 : D4)) return;
        Sleep(static_cast<DWORD>(run.random().In(0, 3000)));
        if (!run.audio_up() || !SetPowerState(run, D0)) return;
        if (run.random().Chance(2)) {
            Sleep(250);
            CodecReads(run, static_cast<int>(run.random().In(1, 6)), false);
        }
        return;
    }
    if (run.random().Chance(3) && !SetPowerState(run, run.random().Chance(2) ? D1 : D2)) return;
    if (!SetPowerState(run, D0)) return;
    Sleep(static_cast<DWORD>(run.random().In(0, 240)));
    while (run.audio_up() && !run.streams().empty()) AudioClose(run);
}

// `count` reads of codec registers through control code 20, each of which answers unless
// the device slept meanwhile; `spaced` puts a millisecond or two between them.
void CodecReads(SoakRun& run, int count, bool spaced) {
    // Registers that never read 0xFFFF, which the driver takes for a codec that did not
    // answer.
    static constexpr BYTE kRegisters[] = {0x02, 0x18, 0x26, 0x2C, 0x7C, 0x7E};
    for (int n = count; n > 0 && run.why().empty(); --n) {
        const BYTE reg = kRegisters[run.random().In(0, std::size(kRegisters) - 1)];
        const int suspends_before = ce::power::SuspendCount();
        const Nanos asked = ce::clock::Now();
        WORD value = 0;
        const bool answered = SoakRun::WaveCode(kCodeCodecRead, &reg, sizeof reg, &value, sizeof value);
        if (!answered && ce::power::SuspendCount() == suspends_before && !g_asleep.load() &&
            !ce::power::Asleep() && !run.Disturbed(asked, ce::clock::Now())) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "a codec read of register 0x%02X through control code 20 failed", reg);
            run.Fail(text);
            return;
        }
        if (spaced) Sleep(static_cast<DWORD>(run.random().In(0, 2)));
    }
}

// An application reads codec registers: now and then at the moment of a close's turn-off
// decision, when the amplifier thread writes the codec too, or as the device begins to
// suspend, when the power callbacks reach the codec without its lock.
void CodecReads(SoakRun& run) {
    if (!run.audio_up()) return;
    const int64_t kind = run.random().In(0, 2);
    if (kind == 1 && !run.streams().empty()) {
        while (run.audio_up() && !run.streams().empty()) AudioClose(run);
        Sleep(50);
    } else if (kind == 2) {
        ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 3000)));
        PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
        ++run.suspends;
    }
    CodecReads(run, static_cast<int>(run.random().In(1, 10)), kind == 2);
}

// Streams open at the very moment of a close's turn-off decision, again and again: the
// last stream closes, 50 ms later (when the amplifier thread decides and writes the codec,
// now and then while an application reads it) or sooner one opens, and closes in its
// turn, so that a close comes within another's 50 ms too. Whichever of the two goes
// first, the path is on once the open returns.
void AudioOpenAtTurnOff(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    for (int n = static_cast<int>(run.random().In(3, 8)); n > 0 && run.audio_up() && run.why().empty(); --n) {
        while (run.audio_up() && !run.streams().empty()) AudioClose(run);
        Sleep(static_cast<DWORD>(run.random().Chance(2) ? 50 : run.random().In(0, 49)));
        if (run.random().Chance(3)) CodecReads(run, static_cast<int>(run.random().In(1, 4)), false);
        AudioOpen(run);
        if (run.random().Chance(3)) WriteHeaders(run, false);
    }
}

// The drivers are unloaded and loaded again (a warm restart) while another application's
// thread reads the battery status (with refresh, so a read may wait for a gauge cycle) and
// the compact status: every call answers in full or is refused, and the unload waits for
// the calls inside the driver. ("WAV1:" is left alone: a handle kept across the unload
// keeps SonicBay's open block.)
struct DriverCaller {
    std::atomic<bool> stop{false};
    std::string fault;
    int answered = 0;
};

DWORD DriverCallerThread(LPVOID parameter) {
    auto* caller = static_cast<DriverCaller*>(parameter);
    ce::clock::SetThreadName("soak driver caller");
    HANDLE bat = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    bool bat_up = bat != INVALID_HANDLE_VALUE;
    while (!caller->stop.load() && bat_up) {
        if (bat_up) {
            SYSTEM_POWER_STATUS_EX2 status{};
            DWORD refresh = 1, count = 0;
            if (DeviceIoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, sizeof refresh,
                                &status, sizeof status, &count, nullptr)) {
                std::string why;
                if (count != sizeof status && caller->fault.empty())
                    caller->fault = "a status read during the restart answered " + std::to_string(count) + " bytes";
                else if (!RecordInRanges(status, &why) && caller->fault.empty())
                    caller->fault = "a status read during the restart: " + why;
                ++caller->answered;
            } else {
                bat_up = false;
            }
            GaugeStatusRecord compact{};
            if (bat_up && !DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &compact, sizeof compact,
                                           nullptr, nullptr))
                bat_up = false;
        }
        Sleep(1);
    }
    if (bat != INVALID_HANDLE_VALUE) CloseHandle(bat);
    return 0;
}

void RestartWithCallers(SoakRun& run) {
    DriverCaller caller;
    HANDLE thread = nullptr;
    const int64_t lead_ms = run.random().In(0, 30);
    run.Restart(
        [&] {
            thread = CreateThread(nullptr, 0, DriverCallerThread, &caller, 0, nullptr);
            Sleep(static_cast<DWORD>(lead_ms));
        },
        [&] {
            caller.stop.store(true);
            if (thread) {
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
            }
        });
    if (!caller.fault.empty()) run.Fail(caller.fault);
}

// Main power fails while a suspend of the power key is under way: the power-fail
// service's outputs stay safe until a suspend begun after its request has resumed, so they
// are not put back while the device sleeps before such a suspend has resumed (watched at
// every step of device time until they are put back).
void PowerFailsDuringSuspend(SoakRun& run) {
    ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 2000)));
    PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
    Sleep(static_cast<DWORD>(run.random().In(0, 10)));
    const Nanos failed = ce::clock::Now();
    run.board().RaisePowerFail(milliseconds(run.random().In(50, 400)));
    run.NotePowerFail();
    run.suspends += 2;
    bool seen_safe = false, put_back_early = false;
    run.RunUntil(
        [&] {
            const bool safe = run.board().Gpio().Output(kSafeOutputsLine);
            seen_safe = seen_safe || safe;
            if (!seen_safe || safe) return false;
            put_back_early = ce::power::Asleep() && !run.SafeSuspendResumedSince(failed);
            return true;
        },
        seconds(10));
    if (put_back_early)
        run.Fail("the power-fail service put the board's outputs back while the device slept, "
                 "before a suspend that began with them safe had resumed (the suspend under way "
                 "when main power failed had)");
}

constexpr Event kEventRows[] = {
    {"microcontroller silent", 3, PicSilence},
    {"microcontroller garbles", 3, PicGarbage},
    {"microcontroller answers in pieces", 3, PicSplit},
    {"microcontroller answers late", 2, PicLate},
    {"microcontroller answers well again", 8, PicRecovers},
    {"external power plugged or unplugged", 4, AcToggle},
    {"external power flapping", 2, AcFlapping},
    {"pack swapped", 1, PackSwap},
    {"main power fails", 1, PowerFailure},
    {"main power glitches", 2, PowerGlitch},
    {"suspend and resume", 2, SuspendAndResume},
    {"audio stream opened", 3, AudioOpen},
    {"audio buffer written", 8, AudioWrite},
    {"audio loop written", 2, AudioLoop},
    {"audio stream reset or loop broken", 2, AudioReset},
    {"audio stream paused and restarted", 1, AudioPause},
    {"audio stream closed", 2, AudioClose},
    {"two audio streams closed one after the other", 1, AudioCloseTwo},
    {"audio stream reopened after a close", 1, AudioReopen},
    {"sound played as devsim play plays it", 1, PlaySound},
    {"a program polls the gauge's private codes through a cycle", 2, GaugeReads},
    {"the charge level answered through the private code", 1, ChargeAnswered},
    {"a stream's volume or rate, the device volume or the output rate changed", 3, AudioSettings},
    {"another thread changes a stream's volume and rate while it closes", 2, AudioSettingsAgainstClose},
    {"a double-buffered client writes each buffer as one comes back", 2, AudioDoubleBuffered},
    {"a stream closed from another stream's callback", 1, AudioCloseFromCallback},
    {"the audio device's power state set", 2, AudioPowerStates},
    {"codec registers read by an application", 2, CodecReads},
    {"streams opened at the moment of a close's turn-off decision", 2, AudioOpenAtTurnOff},
    {"another driver holds the codec lock while the speaker path changes", 2, OtherDriverHoldsCodecLock},
    {"the drivers restarted while another thread calls them", 1, RestartWithCallers},
    {"main power fails while a suspend is under way", 1, PowerFailsDuringSuspend},
};

constexpr BootFault kBootFaultRows[] = {
    {"the GPIO window does not map", 0x40E00000, 0},
    {"the board registers at 0x100000A0 do not map", 0x100000A0, 0},
    {"the shared page does not map", 0xA00FF000, 0},
    {"the AC'97 controller does not map", 0x40500000, 0},
    {"an allocation at start-up fails", 0, 1},
};

void WriteHeadersTo(SoakRun& run, ClientStream& stream, bool loop, int64_t max_frames) {
    ClientStream* s = &stream;
    const int count = loop ? 2 : 1;
    bool endless = false;
    for (int i = 0; i < count; ++i) {
        auto h = std::make_unique<ClientHeader>();
        const size_t frames = static_cast<size_t>(run.random().In(0, max_frames));
        h->data.resize(frames * s->format.nBlockAlign);
        for (uint8_t& b : h->data) b = static_cast<uint8_t>(run.random().Next());
        h->header.lpData = reinterpret_cast<LPSTR>(h->data.data());
        h->header.dwBufferLength = static_cast<DWORD>(h->data.size());
        if (loop) {
            h->header.dwFlags = i == 0 ? WHDR_BEGINLOOP : WHDR_ENDLOOP;
            h->header.dwLoops = 0;
            if (i == 0) {
                endless = run.random().Chance(4);
                h->header.dwLoops = endless ? 0xFFFFFFFF : static_cast<DWORD>(run.random().In(2, 4));
            }
        }
        if (run.WaveLocked("waveOutPrepareHeader", [&] {
                return waveOutPrepareHeader(s->handle, &h->header, sizeof h->header);
            }) != MMSYSERR_NOERROR)
            return;
        {
            std::lock_guard<std::mutex> lock(g_ledger->mutex);
            g_ledger->outstanding.insert(&h->header);
        }
        if (run.Wave("waveOutWrite", [&] {
                return waveOutWrite(s->handle, &h->header, sizeof h->header);
            }) != MMSYSERR_NOERROR) {
            std::lock_guard<std::mutex> lock(g_ledger->mutex);
            g_ledger->outstanding.erase(&h->header);
        } else {
            ++h->written;
            ++run.headers;
        }
        s->headers.push_back(std::move(h));
    }
    // An endless loop plays until the client breaks it; the soak's client does so within
    // seconds, since every frame played costs the audio models host time.
    if (endless) {
        Sleep(static_cast<DWORD>(run.random().In(10, 5000)));
        run.WaveLocked("waveOutBreakLoop", [&] { return waveOutBreakLoop(s->handle); });
    }
}

// A wave message of the close, sent again once the device is awake when the driver
// dropped it (MMSYSERR_NOTENABLED, no answer): a suspend may begin between the soak's look
// at the power state and its message, and the driver drops messages while powered down.
template <class Call>
MMRESULT Answered(SoakRun& run, const char* what, Call call) {
    for (int attempt = 0;; ++attempt) {
        const MMRESULT result = run.WaveLocked(what, call);
        if (result != MMSYSERR_NOTENABLED || attempt == 20) return result;
        Sleep(100);
        if (!run.WaitAwake()) return result;
    }
}

}  // namespace

bool CloseStream(SoakRun& run, ClientStream& s) {
    if (!run.WaitAwake()) return run.Fail("the device did not resume within an hour");
    Answered(run, "waveOutReset", [&] { return waveOutReset(s.handle); });
    {
        std::lock_guard<std::mutex> lock(g_ledger->mutex);
        for (const auto& h : s.headers)
            if (g_ledger->outstanding.count(&h->header))
                return run.Fail("a header written to a stream was not back after its reset");
    }
    for (const auto& h : s.headers)
        Answered(run, "waveOutUnprepareHeader",
                 [&] { return waveOutUnprepareHeader(s.handle, &h->header, sizeof h->header); });
    Nanos close_started{};
    const MMRESULT closed = Answered(run, "waveOutClose", [&] {
        close_started = ce::clock::Now();
        return waveOutClose(s.handle);
    });
    if (closed != MMSYSERR_NOERROR)
        return run.Fail("a stream with no buffers queued did not close (" + std::to_string(closed) + ")");
    run.NoteClose(close_started, ce::clock::Now());
    return true;
}

namespace {

void AudioClose(SoakRun& run) {
    if (!run.audio_up() || run.streams().empty()) return;
    const size_t i = static_cast<size_t>(run.random().In(0, run.streams().size() - 1));
    CloseStream(run, run.streams()[i]);
    run.streams().erase(run.streams().begin() + static_cast<long>(i));
}

// Two streams close one after the other, the second within the first's 50 ms or just
// after them: each close must keep the speaker path on for its own 50 ms.
void AudioCloseTwo(SoakRun& run) {
    while (run.audio_up() && run.streams().size() < 2) {
        const size_t before = run.streams().size();
        AudioOpen(run);
        if (run.streams().size() == before) return;
        WriteHeaders(run, false);
    }
    if (!run.audio_up()) return;
    AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().In(0, 70)));
    AudioClose(run);
}

// The last stream closes and one opens within the close's 50 ms, at the very moment of
// its turn-off decision, or just after: the opening keeps the path on against the close's
// decision, with or without a buffer written at once. Now and then the new stream closes
// again within the first close's 50 ms, and gets its own 50 ms.
void AudioReopen(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    WriteHeaders(run, false);
    while (run.audio_up() && !run.streams().empty()) AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().Chance(3) ? 50 : run.random().In(0, 70)));
    AudioOpen(run);
    if (run.random().Chance(2)) WriteHeaders(run, false);
    if (run.random().Chance(3)) {
        Sleep(static_cast<DWORD>(run.random().In(0, 30)));
        AudioClose(run);
    }
}

}  // namespace

constinit const std::span<const Event> kEvents{kEventRows};
constinit const std::span<const BootFault> kBootFaults{kBootFaultRows};

size_t DrawEvent(Random& random) {
    int total = 0;
    for (const Event& e : kEvents) total += e.weight;
    int pick = static_cast<int>(random.In(0, total - 1));
    for (size_t i = 0; i < kEvents.size(); ++i) {
        if (pick < kEvents[i].weight) return i;
        pick -= kEvents[i].weight;
    }
    return 0;
}

}  // namespace devsim::soak
