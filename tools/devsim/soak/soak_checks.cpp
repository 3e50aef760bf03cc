// What devsim soak checks after every event: a status read without refresh does not wait
// for the gauge and its record is in its ranges, every audio header comes back once, the
// speaker path follows its policy, "ACLINK_CONTROL" is held only inside a codec access and
// the codec's speaker settings agree, and the power-fail service keeps the board's outputs
// safe until its own suspend has resumed; at the end of a seed, the battery log's lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "device/record_ranges.h"
#include "sim/board/board.h"
#include "soak/soak_run.h"

namespace devsim::soak {

bool SoakRun::CheckAfterEvent() {
    // The outputs keep every frame played for tests that read them back; the soak reads
    // none, and a day of sound would hold gigabytes.
    board_->LineOutput().Clear();
    board_->SpeakerOutput().Clear();
    SYSTEM_POWER_STATUS_EX2 status{};
    DWORD refresh = 0, count = 0;
    const Nanos before = ce::clock::Now();
    if (!DeviceIoControl(bat_, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, sizeof refresh,
                         &status, sizeof status, &count, nullptr) ||
        count != sizeof status)
        return Fail("the status read failed (error " + std::to_string(GetLastError()) + ")");
    if (ce::clock::Now() != before) return Fail("the status read without refresh waited");
    std::string why;
    if (!RecordInRanges(status, &why)) return Fail("the status record: " + why);
    if (!CheckSafeOutputs()) return false;
    if (audio_up_ && (!CheckSpeakerPath() || !CheckLinkLock())) return false;
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    if (!ledger_.fault.empty()) return Fail(ledger_.fault);
    return true;
}

// The speaker path against its policy, from the history of its changes and the soak's own
// calls. Where the device slept (from a second before the drivers were down to the end of
// their resume) or main power failed (until the suspend it asked for has resumed), the
// path may change as the power callbacks and the power-fail service switch it. Elsewhere:
//  - it stays on for 50 ms after each close that found it on;
//  - it goes off only at a close's turn-off decision (50 ms after a close, with no stream
//    opened since), in D3 or D4, or at a device volume of 0;
//  - it is on when an open returns (awake, D0 to D2, device volume above 0), whatever a
//    close's decision due at that moment did;
//  - it is off 50 ms after a close that left no stream open, unless one opened meanwhile;
//  - it is off while the device sleeps and while it is in D3 or D4.
namespace {

// A device time as the checks' messages give it: "318.746 s".
std::string At(Nanos t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(t).count());
    return text;
}

}  // namespace

bool SoakRun::CheckSpeakerPath() {
    sim::audio::Ac97Controller& ac97 = board_->Ac97();
    std::vector<sim::audio::SpeakerChange> changes = ac97.SpeakerChanges();
    ac97.ClearSpeakerChanges();
    // The bring-up's own switching is not the policy's.
    std::erase_if(changes, [&](const sim::audio::SpeakerChange& c) { return c.time <= booted_at_; });
    path_history_.insert(path_history_.end(), changes.begin(), changes.end());
    const Nanos now = ce::clock::Now();
    if (!CheckCloseWindows(changes, now) || !CheckPathAsleep(changes, now) ||
        !CheckPathChanges(changes) || !CheckOpensTurnOn(now) || !CheckClosesTurnOff(now) ||
        !CheckPathInD3(now) || !CheckPathIdle(now))
        return false;
    ForgetOldPathNotes(now);
    return true;
}

bool SoakRun::PathOnAt(Nanos t) const {
    bool on = path_before_;
    for (const auto& c : path_history_)
        if (c.time <= t) on = c.on;
    return on;
}

bool SoakRun::SleptBetween(Nanos from, Nanos to) const {
    for (const SuspendNote& n : suspend_notes_)
        if (n.down >= from && n.down <= to) return true;
    return false;
}

LONG SoakRun::PowerStateAt(Nanos t) const {
    LONG state = D0;
    for (const auto& [time, s] : power_states_)
        if (time <= t) state = s;
    return state;
}

Nanos SoakRun::DecisionLandsBy(Nanos due) const {
    for (const Span& hold : codec_holds_)
        if (due >= hold.started && due <= hold.ended) due = hold.ended;
    return due + kDecisionSlack;
}

// Each close that found the path on keeps it on for its 50 ms.
bool SoakRun::CheckCloseWindows(const std::vector<sim::audio::SpeakerChange>& changes, Nanos now) {
    std::vector<Nanos> still_running;
    for (Nanos started : close_windows_) {
        if (PathOnAt(started)) {
            for (const auto& c : changes) {
                if (c.on || c.time <= started || c.time >= started + kCloseSettle) continue;
                if (SleptBetween(started, c.time) || Disturbed(started, c.time)) break;
                char after[32];
                std::snprintf(after, sizeof after, "%.1f ms",
                              std::chrono::duration<double, std::milli>(c.time - started).count());
                return Fail(std::string("the speaker path went off ") + after +
                            " after a close that began at " + At(started) +
                            " (each close keeps it on for 50 ms)");
            }
        }
        if (started + kCloseSettle > now) still_running.push_back(started);
    }
    close_windows_.swap(still_running);
    return true;
}

// Asleep: off from the power-down on, never on until the power-up.
bool SoakRun::CheckPathAsleep(const std::vector<sim::audio::SpeakerChange>& changes, Nanos now) {
    for (const SuspendNote& n : suspend_notes_) {
        if (n.down > now) continue;
        if (n.down > sleep_checked_until_ && PathOnAt(n.down + kPathLatency))
            return Fail("the speaker path was still on when the device had gone to sleep at " +
                        At(n.down));
        for (const auto& c : changes)
            if (c.on && c.time > n.down + kPathLatency && c.time < n.wake)
                return Fail("the speaker path came on at " + At(c.time) + " while the device slept");
    }
    for (const SuspendNote& n : suspend_notes_)
        if (n.down <= now) sleep_checked_until_ = std::max(sleep_checked_until_, n.down);
    return true;
}

// Each change has its reason: never on in D3 or D4; off only in a call that may switch it
// off at once, or at a close's decision that no open has followed.
bool SoakRun::CheckPathChanges(const std::vector<sim::audio::SpeakerChange>& changes) {
    for (const auto& c : changes) {
        if (Disturbed(c.time, c.time)) continue;
        if (c.on) {
            if (PowerStateAt(c.time - kPathLatency) >= D3 && PowerStateAt(c.time) >= D3)
                return Fail("the speaker path came on at " + At(c.time) + " in D" +
                            std::to_string(PowerStateAt(c.time)));
            continue;
        }
        bool explained = false;
        for (const Span& call : off_calls_)
            if (c.time >= call.started && c.time <= call.ended + kPathLatency) explained = true;
        for (const CloseNote& close : closes_) {
            if (explained) break;
            if (c.time < close.started + kCloseSettle ||
                c.time > DecisionLandsBy(close.ended + kCloseSettle))
                continue;
            bool reopened = false;
            for (const OpenNote& open : opens_)
                if (open.started >= close.ended && open.ended + kPathLatency < c.time) reopened = true;
            if (!reopened) explained = true;
        }
        if (!explained)
            return Fail("the speaker path went off at " + At(c.time) +
                        " with no close 50 ms before it that no open has followed, no D3 or D4 "
                        "and no device volume of 0");
    }
    return true;
}

// On when an open returns.
bool SoakRun::CheckOpensTurnOn(Nanos now) {
    for (OpenNote& open : opens_) {
        if (open.checked || open.ended + kPathLatency > now) continue;
        open.checked = true;
        if (!open.turns_on || Disturbed(open.started, open.ended + kPathLatency)) continue;
        if (!PathOnAt(open.ended))
            return Fail("the speaker path is off at " + At(open.ended) +
                        " when a stream's open returned (it began at " + At(open.started) + ")");
    }
    return true;
}

// Off 50 ms after a close that left no stream open.
bool SoakRun::CheckClosesTurnOff(Nanos now) {
    for (CloseNote& close : closes_) {
        const Nanos due = DecisionLandsBy(close.ended + kCloseSettle);
        if (close.checked || due > now) continue;
        close.checked = true;
        if (close.open_after != 0 || Disturbed(close.started, due)) continue;
        bool reopened = false;
        for (const OpenNote& open : opens_)
            if (open.started >= close.ended && open.started <= due) reopened = true;
        if (!reopened && PathOnAt(due))
            return Fail("the speaker path is still on at " + At(due) + ", 50 ms after the close at " +
                        At(close.ended) + " left no stream open");
    }
    return true;
}

// In D3 or D4: off once the call that set it has returned.
bool SoakRun::CheckPathInD3(Nanos now) {
    for (const auto& [time, state] : power_states_)
        if (state >= D3 && time > checked_until_ && time <= now && PathOnAt(time + kPathLatency) &&
            !Disturbed(time, time + kPathLatency) && PowerStateAt(time + kPathLatency) >= D3)
            return Fail("the speaker path is on in D" + std::to_string(state) + " at " +
                        At(time + kPathLatency));
    return true;
}

// Off once no stream is open and the last close's 50 ms are over.
bool SoakRun::CheckPathIdle(Nanos now) {
    path_on_ = PathOnAt(now);
    asleep_ = g_asleep.load();
    if (!asleep_ && open_count_ == 0 && path_on_ && now > last_close_end_ + kCloseSettle + kPathLatency &&
        !Disturbed(last_close_end_, now))
        return Fail("the speaker path is on with no stream open, " + At(now - last_close_end_) +
                    " after the last close");
    return true;
}

// What the next checks may still look at: the last few seconds.
void SoakRun::ForgetOldPathNotes(Nanos now) {
    const Nanos keep = std::min(checked_until_, now) - std::chrono::seconds(5);
    checked_until_ = now;
    auto old = [&](Nanos t) { return t < keep; };
    std::vector<sim::audio::SpeakerChange> kept;
    for (const auto& c : path_history_) {
        if (old(c.time))
            path_before_ = c.on;
        else
            kept.push_back(c);
    }
    path_history_.swap(kept);
    std::erase_if(opens_, [&](const OpenNote& o) { return o.checked && old(o.ended); });
    std::erase_if(closes_, [&](const CloseNote& c) { return c.checked && old(c.ended); });
    std::erase_if(off_calls_, [&](const Span& c) { return old(c.ended); });
    std::erase_if(codec_holds_, [&](const Span& c) { return old(c.ended); });
    std::erase_if(power_fails_, [&](Nanos t) { return old(t + kPowerFailWindow + std::chrono::hours(2)); });
    std::erase_if(suspend_notes_, [&](const SuspendNote& n) {
        return n.resumed != Nanos::max() && old(n.resumed + std::chrono::hours(2));
    });
    if (power_states_.size() > 1) {
        // The state in force before `keep` stays as the first entry.
        size_t first = 0;
        while (first + 1 < power_states_.size() && old(power_states_[first + 1].first)) ++first;
        power_states_.erase(power_states_.begin(), power_states_.begin() + static_cast<long>(first));
    }
}

void SoakRun::TakeSuspendNotes() {
    std::lock_guard<std::mutex> lock(g_power_times.mutex);
    for (const SuspendNote& note : g_power_times.suspends) {
        auto same = std::find_if(suspend_notes_.begin(), suspend_notes_.end(),
                                 [&](const SuspendNote& n) { return n.down == note.down; });
        if (same == suspend_notes_.end())
            suspend_notes_.push_back(note);
        else
            *same = note;
    }
    // A suspend still under way is reported again when it resumes.
    std::erase_if(g_power_times.suspends, [](const SuspendNote& n) { return n.resumed != Nanos::max(); });
}

bool SoakRun::Disturbed(Nanos from, Nanos to) {
    TakeSuspendNotes();
    auto end_of = [](const SuspendNote& n) {
        return n.resumed == Nanos::max() ? Nanos::max() : n.resumed + kPathLatency;
    };
    for (const SuspendNote& n : suspend_notes_)
        if (n.down - kPowerDownLead <= to && end_of(n) >= from) return true;
    // A power failure: until the first suspend that began after it has resumed, or for
    // kPowerFailWindow when none began by then.
    for (Nanos raised : power_fails_) {
        Nanos until = raised + kPowerFailWindow;
        for (const SuspendNote& n : suspend_notes_)
            if (n.down >= raised && n.down <= raised + kPowerFailWindow) {
                until = std::max(until, end_of(n));
                break;
            }
        if (raised <= to && until >= from) return true;
    }
    return false;
}

// The power-fail service's safe outputs (GPIO 46 high) are put back only once a suspend
// that began with them safe has resumed: a suspend already under way when main power
// failed is not the one the service asked for. (A resume's report comes after the
// drivers' PowerUp, during which the service may put them back already.)
bool SoakRun::CheckSafeOutputs() {
    TakeSuspendNotes();
    // The outputs as the power manager's reports and this check saw them, in time order.
    struct Sample {
        Nanos time;
        bool safe;
        bool resume_of_safe_suspend;
    };
    std::vector<Sample> samples;
    for (const SuspendNote& n : suspend_notes_) {
        if (n.down > safe_seen_until_) samples.push_back({n.down, n.safe_at_down, false});
        if (n.resumed != Nanos::max() && n.resumed > safe_seen_until_)
            samples.push_back({n.resumed, n.safe_at_resume, n.safe_at_down});
    }
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.time < b.time; });
    samples.push_back({ce::clock::Now(), board_->Gpio().Output(kSafeOutputsLine), false});
    for (const Sample& s : samples) {
        if (s.resume_of_safe_suspend && safe_seen_) safe_suspend_resumed_ = true;
        if (s.safe && !safe_seen_) {
            safe_seen_ = true;
            safe_suspend_resumed_ = false;
        } else if (!s.safe && safe_seen_) {
            safe_seen_ = false;
            if (!safe_suspend_resumed_)
                return Fail("the board's outputs were put back after main power failed before a "
                            "suspend that began with them safe had resumed");
        }
        safe_seen_until_ = s.time;
    }
    return true;
}

// "ACLINK_CONTROL" is held only inside a codec access: its holder may spin on the timer or
// sleep through a reset's hold, never wait on anything else, it is a live thread, and it
// is not the soak's own (which makes no codec access while it checks). With the lock free
// no codec access is under way, and the speaker path's two codec settings agree: the
// master volume and the speaker stages are both on or both off (a change of the path
// writes both; one left behind means an access of another thread took its place).
bool SoakRun::CheckLinkLock() {
    const ce::kernel::MutexHolder holder = ce::kernel::NamedMutexHolder(u"ACLINK_CONTROL");
    if (holder.owner == 0) {
        const Nanos now = ce::clock::Now();
        if (g_asleep.load() || ce::power::Asleep() || Disturbed(now, now)) return true;
        sim::audio::Ac97Controller& ac97 = board_->Ac97();
        const uint16_t master = ac97.CodecRegister(kCodecMasterVolume);
        const uint16_t stages = ac97.CodecRegister(kCodecVendorPower2);
        const bool master_on = (master & kCodecMasterMute) == 0;
        const bool stages_on = (stages & kCodecSpeakerStagesOff) == 0;
        if (master_on != stages_on) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the codec's master volume (0x%04X) and speaker stages (0x%04X) disagree "
                          "with no codec access under way: a write of a speaker path change was lost",
                          master, stages);
            return Fail(text);
        }
        return true;
    }
    if (holder.owner == GetCurrentThreadId())
        return Fail("\"ACLINK_CONTROL\" is held by the soak's own thread, which is in no codec "
                    "access (a codec access left it held)");
    if (holder.ended)
        return Fail("\"ACLINK_CONTROL\" is held by thread " + std::to_string(holder.owner) +
                    ", which has ended");
    if (holder.waits_in.empty() || holder.waits_in == "a timer spin" || holder.waits_in == "Sleep")
        return true;
    return Fail("\"ACLINK_CONTROL\" is held by " + holder.owner_name + " while it waits in " +
                holder.waits_in + " (the lock is for one codec access)");
}

// The log's files: the exact header, then lines of 25 values in the line format, their
// times in order within each file.
bool SoakRun::CheckLogs() {
    static const std::string kHeader =
        "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
        "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,"
        "SPS BatteryFlag,SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,"
        "SPS BatteryTemperature,SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,"
        "PFI Critical Suspend,Low Batt,Very Low Batt";
    std::error_code error;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/Battery Logs", error)) {
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = entry.path().filename().string();
        if (text.compare(0, kHeader.size() + 2, kHeader + "\r\n") != 0)
            return Fail(name + ": the header is not the log's header");
        int last_second = -1;
        size_t pos = kHeader.size() + 2, line_number = 1;
        while (pos < text.size()) {
            ++line_number;
            const size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) return Fail(name + ": a line without its CR LF");
            const std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            int h = 0, m = 0, s = 0, consumed = 0;
            if (std::sscanf(line.c_str(), "%2d:%2d:%2d,%n", &h, &m, &s, &consumed) != 3 ||
                consumed != 9 || h > 23 || m > 59 || s > 59)
                return Fail(name + " line " + std::to_string(line_number) + ": the time");
            int fields = 1;
            for (size_t i = 9; i < line.size(); ++i) {
                const char c = line[i];
                if (c == ',') ++fields;
                else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != 'x' && c != '-')
                    return Fail(name + " line " + std::to_string(line_number) + ": not a number");
            }
            if (fields != 22)  // after the time
                return Fail(name + " line " + std::to_string(line_number) + ": " +
                            std::to_string(fields + 1) + " columns");
            const int second = h * 3600 + m * 60 + s;
            if (second < last_second)
                return Fail(name + " line " + std::to_string(line_number) + ": earlier than the line before");
            last_second = second;
        }
    }
    if (files == 0) return Fail("no battery log was written");
    return true;
}

}  // namespace devsim::soak
