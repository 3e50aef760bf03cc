// One seed of devsim soak from start to end: a device root of its own, the virtual clock
// under the seed's schedule and the device trace, a start-up fault now and then, the boot,
// the events drawn from the seed with the checks after each, and the quiet end (no suspend
// under way, streams closed, a last gauge cycle, the battery log checked).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/faults.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/process.h"
#include "ce/regfile.h"
#include "ce/trace.h"
#include "device/record_ranges.h"
#include "device/session.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "soak/soak_run.h"

namespace devsim::soak {

AudioLedger* g_ledger = nullptr;
std::atomic<bool> g_asleep{false};
PowerTimes g_power_times;
std::string g_current_replay;

namespace {

constexpr double kEventsPerDay = 400;
constexpr Nanos kDay = std::chrono::hours(24);

#ifndef DEVSIM_SOAK_SANITIZER
// A crash of the device under test (a driver that reads memory it freed, say) ends the soak
// with the seed's replay line, as a failed check does; the text is made before the seed
// runs, so the handler only writes it.
std::string g_crash_report;

void OnCrash(int signal) {
    if (!g_crash_report.empty()) {
        const ssize_t ignored = write(STDERR_FILENO, g_crash_report.data(), g_crash_report.size());
        (void)ignored;
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void CatchCrashes(const std::string& replay) {
    g_crash_report = "devsim soak: the run crashed\n  replay: " + replay + "\n";
    static const bool installed = [] {
        for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(signal, OnCrash);
        return true;
    }();
    (void)installed;
}
#endif

}  // namespace

// The schedule of one seed's run: random and pct take the soak's seed, so a seed names
// both its faults and its interleaving.
ce::clock::Schedule ScheduleFor(uint64_t seed, const SoakOptions& options, std::string* error) {
    std::string text = options.schedule;
    if (text == "random" || text == "pct")
        text += ":" + std::to_string(seed);
    else if (text.rfind("pct:", 0) == 0)
        text = "pct:" + std::to_string(seed) + text.substr(3);
    auto schedule = ce::clock::Schedule::Parse(text, error);
    return schedule ? *schedule : ce::clock::Schedule{};
}

// The options a replay command repeats besides the seeds.
std::string ReplayOptions(const SoakOptions& options) {
    char days[32];
    std::snprintf(days, sizeof days, "%g", options.days);
    std::string text = std::string(" --days ") + days;
    if (options.schedule != "fifo") text += " --schedule " + options.schedule;
    return text;
}

// The command that runs the same seeds again up to `seed`, in one process as this run did
// (a seed's run can depend on what the seeds before it left in the process); then the one
// seed alone.
std::string Replay(uint64_t seed, const SoakOptions& options) {
    char text[256];
    if (seed == options.first)
        std::snprintf(text, sizeof text, "devsim soak --seeds 1 --first %" PRIu64 "%s", seed,
                      ReplayOptions(options).c_str());
    else
        std::snprintf(text, sizeof text,
                      "devsim soak --seeds %" PRIu64 " --first %" PRIu64 "%s (this seed "
                      "alone: --seeds 1 --first %" PRIu64 ")",
                      seed - options.first + 1, options.first, ReplayOptions(options).c_str(), seed);
    return text;
}

// ---- The seed's run ---------------------------------------------------------------------

// ---- The seed's run ---------------------------------------------------------------------

bool SoakRun::SetUpRoot() {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) return Fail("no folder for the seed's device root: " + error.message());
    std::string pattern = (temp / "devsim-soak-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Fail("cannot make a device root for the seed");
    root_ = pattern;
    return true;
}

bool SoakRun::Boot(const std::string& fault) {
    ce::registry::UseMemoryHive();
    std::string error;
    if (!ce::registry::ImportRegText(PlatformRegText(), "platform.reg", &error))
        return Fail("the default registry: " + error);
    const std::string log_on =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
        "\"LogEnable\"=dword:00000001\n";
    if (!ce::registry::ImportRegText(log_on, "soak.reg", &error)) return Fail(error);
    ce::files::SetDeviceRoot(root_);
    CreateDirectoryW(u"Battery Logs", nullptr);
    ce::power::Reset();
    ce::process::ClearLaunches();

    sim::BoardDescription description;
    description.ac_present = ac_;
    for (const BootFault& f : kBootFaults)
        if (fault == f.name && f.region) description.failing_mappings.push_back(f.region);
    board_ = std::make_unique<sim::Board>(description);
    // The line the power-fail service drives high for a suspend reads low before it, so
    // the service puts it back low after the resume.
    board_->Gpio().SetInput(kSafeOutputsLine, false);
    sim::pic::PicConfig config;
    config.backend = sim::pic::Backend::kLine;
    config.pack.state_of_charge = static_cast<double>(random_.In(5, 100)) / 100.0;
    config.pack.external_power = ac_;
    sim::Board* board = board_.get();
    config.on_ac_change = [board](bool present) { board->SetAcPresent(present); };
    pic_ = sim::pic::Attach(config, &error);
    if (!pic_) return Fail("the microcontroller model: " + error);
    for (const BootFault& f : kBootFaults)
        if (fault == f.name && f.allocation) ce::faults::FailAllocation(f.allocation);

    booted_ = true;
    ResetAudioNotes();
    bool battery = false;
    audio_up_ = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot()) {
        if (driver.device_name == u"BAT1:") battery = true;
        if (driver.device_name == u"WAV1:") audio_up_ = true;
    }
    booted_at_ = ce::clock::Now();
    ce::faults::ClearKernelFaults();
    if (!battery) {
        if (fault.empty()) return Fail("CellWatch did not come up without a fault");
        return true;  // a start-up fault may keep it down; the caller boots again
    }
    bat_ = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (bat_ == INVALID_HANDLE_VALUE) return Fail("\"BAT1:\" is up but does not open");
    return true;
}

// "BAT1:" closed and the drivers unloaded; the board and its models stay.
void SoakRun::ShutDownDrivers() {
    if (bat_ != INVALID_HANDLE_VALUE) {
        CloseHandle(bat_);
        bat_ = INVALID_HANDLE_VALUE;
    }
    if (booted_) {
        ce::devices::Shutdown();
        booted_ = false;
    }
}

void SoakRun::TearDown() {
    ShutDownDrivers();
    hooks_.clear();  // the streams that called them are gone with the driver
    pic_.reset();
    board_.reset();
    ce::faults::ClearKernelFaults();
}

void SoakRun::ResetAudioNotes() {
    path_on_ = false;
    close_windows_.clear();
    streams_.clear();
    {
        std::lock_guard<std::mutex> lock(ledger_.mutex);
        ledger_.outstanding.clear();
    }
    opens_.clear();
    closes_.clear();
    off_calls_.clear();
    codec_holds_.clear();
    power_states_.clear();
    path_history_.clear();
    path_before_ = false;
    open_count_ = 0;
    d_state_ = D0;
    muted_ = false;
    safe_seen_ = false;
    safe_suspend_resumed_ = false;
    checked_until_ = sleep_checked_until_ = safe_seen_until_ = ce::clock::Now();
}

bool SoakRun::BatteryCode(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                          DWORD* returned) {
    DWORD count = 0;
    return DeviceIoControl(bat_, code, const_cast<void*>(in), in_size, out, out_size,
                           returned ? returned : &count, nullptr) != FALSE;
}

bool SoakRun::ReadStatus(bool refresh, SYSTEM_POWER_STATUS_EX2* status) {
    DWORD flag = refresh ? 1 : 0, count = 0;
    if (!BatteryCode(IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &flag, sizeof flag, status, sizeof *status,
                     &count) ||
        count != sizeof *status)
        return Fail(std::string("the status read") + (refresh ? " with refresh" : "") +
                    " failed (error " + std::to_string(GetLastError()) + ")");
    std::string why;
    if (!RecordInRanges(*status, &why)) return Fail("the status record: " + why);
    return true;
}

bool SoakRun::WaveCode(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    HANDLE wav = CreateFileW(u"WAV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (wav == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(wav, code, const_cast<void*>(in), in_size, out, out_size, &returned, nullptr);
    CloseHandle(wav);
    return ok != FALSE;
}

bool SoakRun::QuietForTearDown() {
    ce::power::SetSuspendOnRequest(false);
    return WaitAwake() || Fail("the device did not resume within an hour");
}

bool SoakRun::Restart(const std::function<void()>& before_down, const std::function<void()>& after_down) {
    if (!WaitAwake()) return Fail("the device did not resume within an hour");
    if (!CloseAllStreams()) return false;
    before_down();
    if (!QuietForTearDown()) return false;
    ShutDownDrivers();
    after_down();
    TearDown();
    if (!Boot("")) return false;
    if (bat_ == INVALID_HANDLE_VALUE) return Fail("\"BAT1:\" did not come back after a restart");
    return true;
}

bool SoakRun::CloseAllStreams() {
    for (ClientStream& s : streams_)
        if (!CloseStream(*this, s)) return false;
    streams_.clear();
    return true;
}

bool SoakRun::Run() {
    return StartSeed() && StartUp() && RunEvents() && EndSeed();
}

// The seed's device root, the virtual clock under its schedule, the device trace, and the
// power manager's reports of suspends; the seed's replay line for a crash.
bool SoakRun::StartSeed() {
    g_current_replay = Replay(seed_, options_);
#ifndef DEVSIM_SOAK_SANITIZER
    CatchCrashes(g_current_replay);
#endif
    by_kind_.assign(kEvents.size(), 0);
    if (!SetUpRoot()) return false;
    clock_ = std::make_unique<ce::clock::VirtualTimeScope>(schedule_);
    ce::trace::StartHash(keep_digests_);
    g_ledger = &ledger_;
    g_asleep = false;
    WatchSuspends();
    return true;
}

// Notes each suspend as the power manager's thread reports it: when the drivers were down,
// when their power-up began and the resume ended, and whether the board's outputs were
// safe at the two reports.
void SoakRun::WatchSuspends() {
    {
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        g_power_times.suspends.clear();
    }
    suspend_notes_.clear();
    ce::power::SetTransitionListener([this](ce::power::Transition t) {
        g_asleep = t == ce::power::Transition::kSuspending;
        const bool safe = board_ && board_->Gpio().Output(kSafeOutputsLine);
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        std::vector<SuspendNote>& notes = g_power_times.suspends;
        if (g_asleep) {
            notes.push_back({ce::clock::Now(), Nanos::max(), Nanos::max(), safe, false});
        } else if (!notes.empty() && notes.back().resumed == Nanos::max()) {
            // Asleep until the power-up began; the resume is over now.
            notes.back().wake = ce::power::LastWakeTime();
            notes.back().resumed = ce::clock::Now();
            notes.back().safe_at_resume = safe;
        }
    });
}

// External power as the seed draws it, and the boot: one seed in eight starts with a fault
// at start-up, then boots again without it.
bool SoakRun::StartUp() {
    ac_ = random_.Chance(3);
    if (random_.Chance(8)) {
        boot_fault_ = kBootFaults[random_.In(0, kBootFaults.size() - 1)].name;
        if (!Boot(boot_fault_)) return false;
        clock_->RunFor(seconds(3));
        if (!QuietForTearDown()) return false;
        TearDown();
    }
    return Boot("");
}

// The seed's stretch of device time: events drawn from the seed at random gaps, the checks
// before and after each.
bool SoakRun::RunEvents() {
    const Nanos end = ce::clock::Now() + std::chrono::duration_cast<Nanos>(kDay * options_.days);
    const double events = kEventsPerDay * options_.days;
    const int64_t mean_gap_ms = static_cast<int64_t>(
        std::chrono::duration_cast<milliseconds>(kDay * options_.days).count() / (events + 1));
    while (ce::clock::Now() < end) {
        const Nanos gap = milliseconds(random_.In(0, 2 * mean_gap_ms));
        clock_->RunFor(std::min(gap, end - ce::clock::Now()));
        if (!CheckAfterEvent()) return false;
        if (ce::clock::Now() >= end) break;
        if (!RunEvent()) return false;
    }
    return true;
}

bool SoakRun::RunEvent() {
    const size_t kind = DrawEvent(random_);
    const Event& event = kEvents[kind];
    ++by_kind_[kind];
    last_event_ = event.name;
    if (options_.trace) {
        std::fprintf(stderr, "%10.3f s  %s\n", std::chrono::duration<double>(ce::clock::Now()).count(),
                     event.name);
    }
    event.run(*this);
    ++events_;
    if (!why_.empty()) return false;
    return CheckAfterEvent();
}

// The quiet end: no suspend under way or to come, the streams closed, a last gauge cycle
// with its log line, the drivers down and the battery log checked; then the trace's
// figures, and the device root goes.
bool SoakRun::EndSeed() {
    last_event_ = "end of the run";
    pic().ClearFaults();
    // A suspend still running would go on into the next seed's device; from here on none
    // begins (a pack at its critical voltage asks again and again, and a suspend that
    // follows another at once leaves no moment awake to wait for).
    if (!QuietForTearDown()) return false;
    if (!CloseAllStreams()) return false;
    clock_->RunFor(seconds(10));  // a last gauge cycle with the log line
    if (!CheckAfterEvent()) return false;
    if (!QuietForTearDown()) return false;
    TearDown();
    ce::power::SetTransitionListener(nullptr);
    if (!CheckLogs()) return false;
    device_time_ = ce::clock::Now();
    g_ledger = nullptr;
    EndTrace();
    clock_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    return true;
}

void SoakRun::EndTrace() {
    trace_hash_ = ce::trace::Hash();
    trace_events_ = ce::trace::EventCount();
    digests_ = ce::trace::TakeDigests();
    ce::trace::StopHash();
    decisions_ = ce::clock::RecordedDecisions();
}

std::string SoakRun::Summary() const {
    char text[256];
    std::snprintf(text, sizeof text, "seed %" PRIu64 ": %d events, %d suspends, %d audio headers%s%s",
                  seed_, events_, suspends, headers, boot_fault_.empty() ? "" : ", start-up fault: ",
                  boot_fault_.c_str());
    return text;
}

}  // namespace devsim::soak
