// devsim replay: boots CellWatch with its CSV log on and the microcontroller answering
// from a recorded battery log, one row per gauge cycle, with external power following each
// row's AC state. The device clock starts at the first row's recorded time (the date from
// the log's name "..._YYYY_MM_DD.csv", or --date), so the new log carries the days it
// replays; a day whose log is already in the device root is refused rather than mixed
// into. The replay runs on the virtual clock until the last row's cycle has written its
// line, shows its progress, and leaves the new log in the root's "Battery Logs". Every
// setting of the battery driver's key is put back afterwards, also when a signal stops
// the replay, which then removes its partial log.
//
//   devsim replay field_2008_03_07.csv
//   devsim --reg unit.reg replay field.csv --date 2008-03-07 --no-shell
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ce/clock.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/faults.h"
#include "cli/stop_signals.h"
#include "cli/timeline_output.h"
#include "device/saved_settings.h"
#include "device/session.h"
#include "replay/replay_engine.h"
#include "sim/board/board.h"
#include "sim/pic/trace.h"

namespace devsim {
namespace {

constexpr LPCWSTR kBatteryKey = u"Drivers\\BuiltIn\\Battery";
constexpr LPCWSTR kLogFolder = u"Battery Logs";
// The gauge's cycle period when the registry gives none it can use.
constexpr DWORD kDefaultPollIntervalMs = 5000;
constexpr DWORD kMinPollIntervalMs = 1000;
constexpr DWORD kMaxPollIntervalMs = 900000;

const char kNotes[] =
    "The log is read once, as a stream: a file, a FIFO, a pipe (<(...)) or \"-\" for\n"
    "standard input. The device clock starts at the first row's time on that day. A day\n"
    "whose log is already in DIR/Battery Logs is refused: move that file away or use\n"
    "another --root.\n";

struct Date {
    int year = 0, month = 0, day = 0;
};

struct ReplayOptions {
    std::string log_path;
    std::optional<Date> date;
    bool shell_ready = true;
};

bool ParseDate(const std::string& text, Date* date) {
    std::smatch match;
    static const std::regex kDate(R"((\d{4})-(\d{2})-(\d{2}))");
    if (!std::regex_match(text, match, kDate)) return false;
    *date = {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3])};
    SYSTEMTIME check{static_cast<WORD>(date->year), static_cast<WORD>(date->month), 0,
                     static_cast<WORD>(date->day), 0, 0, 0, 0};
    FILETIME ignored{};
    return SystemTimeToFileTime(&check, &ignored) != FALSE;
}

int RunReplay(Context& context, const ReplayOptions& options);

Runner DeclareReplay(CLI::App& app) {
    auto options = std::make_shared<ReplayOptions>();
    AddName(app, "LOG.csv", "LOG.csv|-", &options->log_path,
            "the battery log to replay, or - for standard input")
        ->required();
    AddParsed<std::optional<Date>>(
        app, "--date", "YYYY-MM-DD", &options->date,
        [](const std::string& text, std::optional<Date>* date, std::string* why) {
            Date day;
            if (!ParseDate(text, &day)) {
                *why = "needs a day such as 2008-03-07, not \"" + text + "\"";
                return false;
            }
            *date = day;
            return true;
        },
        "the day the log was recorded, when its name does not end in _YYYY_MM_DD.csv "
        "(without either, the day the file last changed)");
    app.add_flag_callback(
        "--no-shell", [options] { options->shell_ready = false; },
        "the shell never becomes ready, so the gauge asks nobody for the charge level");
    app.footer(kNotes);
    return [options](Context& context) { return RunReplay(context, *options); };
}

// The day a log was recorded: --date, the date in its name, or the day the file last
// changed (a daily log is written until its day ends). `source` says which.
Date RecordedDay(const ReplayOptions& options, std::string* source) {
    if (options.date) {
        *source = "--date";
        return *options.date;
    }
    std::smatch match;
    static const std::regex kNamed(R"(_(\d{4})_(\d{2})_(\d{2})\.csv$)", std::regex::icase);
    const std::string name = std::filesystem::path(options.log_path).filename().string();
    Date date;
    if (std::regex_search(name, match, kNamed) &&
        ParseDate(match[1].str() + "-" + match[2].str() + "-" + match[3].str(), &date)) {
        *source = "the file name";
        return date;
    }
    // A pipe or standard input was written just now; a file, when it last changed.
    struct stat st {};
    const bool file = options.log_path != "-" && stat(options.log_path.c_str(), &st) == 0 &&
                      S_ISREG(st.st_mode);
    *source = file ? "the day the file last changed; --date sets another"
                   : "today, the log being no file; --date sets another";
    std::time_t changed = file ? st.st_mtime : std::time(nullptr);
    std::tm local{};
    localtime_r(&changed, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::string DateText(const SYSTEMTIME& t, bool with_time) {
    char text[64];
    if (with_time)
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                      t.wHour, t.wMinute, t.wSecond);
    else
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
    return text;
}

// The cycle period the gauge will use, as its start-up reads it.
DWORD GaugePollInterval() {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBatteryKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return kDefaultPollIntervalMs;
    const LONG result =
        RegQueryValueExW(key, u"PollInterval", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                         &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || value < kMinPollIntervalMs || value > kMaxPollIntervalMs)
        return kDefaultPollIntervalMs;
    return value;
}

// The days from `start` over `duration_ms`, as "YYYY_MM_DD" the way the log names them.
std::vector<std::string> DaysCovered(const SYSTEMTIME& start, uint64_t duration_ms) {
    FILETIME first{};
    SystemTimeToFileTime(&start, &first);
    const uint64_t from = (uint64_t{first.dwHighDateTime} << 32) | first.dwLowDateTime;
    constexpr uint64_t kTicksPerDay = 24ull * 3600 * 10'000'000;
    std::vector<std::string> days;
    for (uint64_t t = from - from % kTicksPerDay; t <= from + duration_ms * 10'000;
         t += kTicksPerDay) {
        FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
        SYSTEMTIME day{};
        FileTimeToSystemTime(&ft, &day);
        char text[32];
        std::snprintf(text, sizeof text, "%04u_%02u_%02u", day.wYear, day.wMonth, day.wDay);
        days.push_back(text);
    }
    return days;
}

// The log the replay would append to on one of the days, when it is already there. The
// gauge names its log after the board's device id and the day.
std::optional<std::string> LogOfTheSameDay(const std::string& folder,
                                           const std::vector<std::string>& days) {
    const std::string device = sim::BoardDescription{}.device_id;
    std::error_code error;
    for (const std::string& day : days) {
        const std::filesystem::path log =
            std::filesystem::path(folder) / (device + "_" + day + ".csv");
        if (std::filesystem::exists(log, error)) return log.string();
    }
    return std::nullopt;
}

// How far the replay is: one line that rewrites itself on a terminal, at most ten times a
// second; elsewhere a line for each tenth of the rows, each flushed at once so that a pipe
// sees it when it happens.
class Progress {
  public:
    explicit Progress(size_t rows) : rows_(rows), terminal_(isatty(fileno(stdout)) != 0) {}
    void Show(size_t done) {
        if (terminal_) {
            const auto now = std::chrono::steady_clock::now();
            if (done < rows_ && now - last_drawn_ < std::chrono::milliseconds(100)) return;
            last_drawn_ = now;
            std::printf("\rreplay: %zu of %zu rows", done, rows_);
            if (done >= rows_) std::printf("\n");
        } else {
            const size_t tenth = rows_ ? done * 10 / rows_ : 10;
            if (tenth == shown_tenth_ && done < rows_) return;
            if (done >= rows_ && shown_all_) return;
            std::printf("replay: %zu of %zu rows\n", done, rows_);
            shown_tenth_ = tenth;
            shown_all_ = done >= rows_;
        }
        std::fflush(stdout);
    }
    void End() {
        if (terminal_) std::printf("\n");
        std::fflush(stdout);
    }
    // A line of its own between two progress lines.
    void Note(const std::string& text) {
        std::printf("%s%s\n", terminal_ ? "\r\033[K" : "", text.c_str());
        std::fflush(stdout);
    }

  private:
    size_t rows_;
    bool terminal_;
    size_t shown_tenth_ = 0;
    bool shown_all_ = false;
    std::chrono::steady_clock::time_point last_drawn_{};
};

int RunReplay(Context& context, const ReplayOptions& options) {

    // Signals stop the replay at any moment, also while it waits for the log to arrive.
    StopSignals stop;
    std::string error;
    bool stopped_reading = false;
    const std::optional<std::vector<sim::pic::TraceRow>> rows = sim::pic::LoadTrace(
        options.log_path, &error, [&stop] { return stop.Requested(); }, &stopped_reading);
    if (stopped_reading) {
        std::fprintf(stderr, "devsim replay: stopped by a signal while reading the log; nothing "
                             "was replayed\n");
        return 1;
    }
    if (!rows) {
        std::fprintf(stderr, "devsim replay: %s\n", error.c_str());
        return 1;
    }
    if (rows->empty()) {
        std::fprintf(stderr, "devsim replay: %s has no rows to replay\n",
                     options.log_path == "-" ? "standard input" : options.log_path.c_str());
        return 1;
    }

    TimelineOutput timeline(context.timeline, "replay");
    ce::clock::UseVirtualTime();
    Session session;
    if (!session.Open(context)) return 1;

    std::string day_source;
    const Date day = RecordedDay(options, &day_source);
    const int first_second = rows->front().seconds_of_day.value_or(0);
    const SYSTEMTIME start{static_cast<WORD>(day.year),       static_cast<WORD>(day.month), 0,
                           static_cast<WORD>(day.day),        static_cast<WORD>(first_second / 3600),
                           static_cast<WORD>(first_second / 60 % 60), static_cast<WORD>(first_second % 60),
                           0};
    const std::string folder = ce::files::HostPath(kLogFolder);
    const uint64_t duration_ms = rows->size() * uint64_t{GaugePollInterval()};
    if (const auto existing = LogOfTheSameDay(folder, DaysCovered(start, duration_ms))) {
        std::fprintf(stderr,
                     "devsim replay: \"%s\" already holds the battery log of a day this replay "
                     "covers; its rows would mix with the replayed ones. Move that file away, "
                     "or replay into another device root (--root DIR)\n",
                     existing->c_str());
        return 1;
    }

    // The battery driver's settings are the device's own: the replay changes them (the log
    // on, the saved charge, the firmware version) for its run only.
    SavedSettings battery(kBatteryKey);
    if (!battery.SaveAll() || !battery.SetDword(u"LogEnable", 1)) {
        std::fprintf(stderr, "devsim replay: cannot turn the battery log on in %s\n",
                     session.HivePath().c_str());
        return 1;
    }
    std::printf("devsim replay: %zu rows recorded from %s (the day from %s)\n", rows->size(),
                DateText(start, true).c_str(), day_source.c_str());
    std::fflush(stdout);

    ReplayPlan plan;
    plan.trace_rows = &*rows;
    plan.rows = rows->size();
    plan.first_row_ac = rows->front().ac_online;
    plan.shell_ready = options.shell_ready;
    plan.start = start;
    Progress progress(rows->size());
    plan.charge_level_asked = [&progress] {
        progress.Note(
            "devsim replay: the gauge does not know the charge level and asks for it; nobody "
            "answers in a replay, so the percent in the new log is not a measurement "
            "(--no-shell: the gauge asks nobody)");
    };
    progress.Show(0);
    const ReplayOutcome outcome = ReplayLog(
        plan, [&stop] { return stop.Requested(); }, [&progress](size_t n) { progress.Show(n); });
    const bool restored = battery.Restore();

    if (!outcome.booted || !outcome.error.empty()) {
        progress.End();
        std::fprintf(stderr, "devsim replay: %s\n", outcome.error.c_str());
        return 1;
    }
    if (outcome.stopped) {
        progress.End();
        // A partial log is no replay: it goes, so that the replay can simply run again.
        std::error_code ignored;
        for (const auto& [path, lines] : outcome.new_logs) std::filesystem::remove(path, ignored);
        std::fprintf(stderr,
                     "devsim replay: stopped by a signal after %zu of %zu rows; the partial log "
                     "was removed%s\n",
                     outcome.logged < rows->size() ? outcome.logged : rows->size(), rows->size(),
                     restored ? " and the device's settings are as they were" : "");
        return 1;
    }
    for (const auto& [path, lines] : outcome.new_logs) std::printf("%s: %zu lines\n", path.c_str(), lines);
    if (outcome.logged < rows->size()) {
        std::fprintf(stderr, "devsim replay: only %zu of %zu rows reached the log (%s)\n",
                     outcome.logged, rows->size(),
                     FaultCount() > 0 ? "the device could not write them, see above"
                                      : "is the PIC port overridden with --reg?");
        return 1;
    }
    return timeline.Finish() ? 0 : 1;
}

const Command replay{"replay", "replays a battery log through the microcontroller into a new log",
                     DeclareReplay, RunsDevice::kYes};

}  // namespace
}  // namespace devsim
