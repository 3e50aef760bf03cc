// devsim replay: boots CellWatch with its CSV log on and the microcontroller answering
// from a recorded battery log, one row per gauge cycle, with external power following each
// row's AC state. It runs on the virtual clock until the gauge cycle of the last row has
// written its log line, and leaves the new log in the device root's "Battery Logs" folder.
//
//   devsim replay field_2008_03_07.csv
//   devsim --reg unit.reg replay field.csv --no-shell
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/strings.h"
#include "command.h"
#include "session.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "sim/pic/trace.h"

namespace devsim {
namespace {

constexpr LPCWSTR kBatteryKey = u"Drivers\\BuiltIn\\Battery";
constexpr LPCWSTR kLogFolder = u"Battery Logs";
constexpr DWORD kDefaultPollIntervalMs = 5000;
// How often the command looks at the log while the device runs (device time).
constexpr DWORD kCheckEveryMs = 100;

const char kUsage[] = "LOG.csv [--no-shell]";

struct ReplayOptions {
    std::string log_path;
    bool shell_ready = true;
};

bool ParseOptions(const std::vector<std::string>& args, ReplayOptions* options) {
    for (const std::string& arg : args) {
        if (arg == "--no-shell") {
            options->shell_ready = false;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "devsim replay: unknown option \"%s\"\n", arg.c_str());
            return false;
        } else if (options->log_path.empty()) {
            options->log_path = arg;
        } else {
            std::fprintf(stderr, "devsim replay: one log at a time (\"%s\" is a second one)\n",
                         arg.c_str());
            return false;
        }
    }
    if (options->log_path.empty()) {
        std::fprintf(stderr, "usage: devsim replay %s\n", kUsage);
        return false;
    }
    return true;
}

bool WriteDword(LPCWSTR name, DWORD value) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBatteryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
        return false;
    const LONG result = RegSetValueExW(key, name, 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

std::optional<DWORD> ReadDword(LPCWSTR name) {
    HKEY key = nullptr;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBatteryKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    const LONG result =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || size != sizeof value) return std::nullopt;
    return value;
}

// Puts a value back the way it was before the replay (absent stays absent).
void RestoreDword(LPCWSTR name, const std::optional<DWORD>& value) {
    if (value) {
        WriteDword(name, *value);
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBatteryKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// Data lines (all lines but the headers) of every log file in the folder, by file.
std::map<std::string, size_t> CountLogLines(const std::string& folder) {
    std::map<std::string, size_t> counts;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error) || entry.path().extension() != ".csv") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        size_t lines = 0;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Time,", 0) != 0) ++lines;
        counts[entry.path().string()] = lines;
    }
    return counts;
}

size_t Total(const std::map<std::string, size_t>& counts) {
    size_t total = 0;
    for (const auto& [path, lines] : counts) total += lines;
    return total;
}

// Shows how far the replay is: one line that rewrites itself on a terminal, a line per
// tenth of the rows otherwise.
class Progress {
  public:
    explicit Progress(size_t rows) : rows_(rows), terminal_(isatty(fileno(stdout)) != 0) {}
    void Show(size_t done) {
        const size_t tenth = rows_ ? done * 10 / rows_ : 10;
        if (terminal_) {
            if (done == shown_) return;
            std::printf("\rreplay: %zu of %zu rows", done, rows_);
            if (done >= rows_) std::printf("\n");
            std::fflush(stdout);
        } else if (tenth != shown_tenth_ || (done >= rows_ && shown_ < rows_)) {
            std::printf("replay: %zu of %zu rows\n", done, rows_);
            shown_tenth_ = tenth;
        }
        shown_ = done;
    }

  private:
    size_t rows_;
    bool terminal_;
    size_t shown_ = 0;
    size_t shown_tenth_ = 0;
};

int RunReplay(Context& context) {
    ReplayOptions options;
    if (!ParseOptions(context.args, &options)) return 2;

    std::string error;
    const std::optional<std::vector<sim::pic::TraceRow>> rows =
        sim::pic::LoadTrace(options.log_path, &error);
    if (!rows) {
        std::fprintf(stderr, "devsim replay: %s\n", error.c_str());
        return 1;
    }
    if (rows->empty()) {
        std::fprintf(stderr, "devsim replay: %s has no rows to replay\n", options.log_path.c_str());
        return 1;
    }

    ce::clock::UseVirtualTime();
    Session session;
    if (!session.Open(context)) return 1;
    // The log is on for this run only; the device keeps its own setting.
    const std::optional<DWORD> log_enable = ReadDword(u"LogEnable");
    if (!WriteDword(u"LogEnable", 1)) {
        std::fprintf(stderr, "devsim replay: cannot turn the battery log on in %s\n",
                     session.HivePath().c_str());
        return 1;
    }
    // With the folder in place the first gauge cycle already writes its line, so every
    // row of the replay has one.
    CreateDirectoryW(kLogFolder, nullptr);
    const std::string folder = ce::files::HostPath(kLogFolder);
    const std::map<std::string, size_t> before = CountLogLines(folder);

    sim::BoardDescription description;
    description.ac_present = rows->front().ac_online;
    description.shell_ready_after =
        options.shell_ready ? std::optional<std::chrono::milliseconds>(0) : std::nullopt;
    sim::Board board(description);
    sim::pic::PicConfig pic_config;
    pic_config.backend = sim::pic::Backend::kLine;
    pic_config.trace_path = options.log_path;
    pic_config.on_ac_change = [&board](bool present) { board.SetAcPresent(present); };
    std::unique_ptr<sim::pic::Attachment> pic = sim::pic::Attach(pic_config, &error);
    if (!pic) {
        std::fprintf(stderr, "devsim replay: %s\n", error.c_str());
        return 1;
    }

    bool battery_up = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
        battery_up = battery_up || driver.device_name == u"BAT1:";
    if (!battery_up) {
        std::fprintf(stderr, "devsim replay: the battery driver did not come up\n");
        ce::devices::Shutdown();
        RestoreDword(u"LogEnable", log_enable);
        return 1;
    }

    // Every row takes one gauge cycle; give each a spare second before calling it stuck.
    const DWORD poll_ms = ReadDword(u"PollInterval").value_or(kDefaultPollIntervalMs);
    const uint64_t limit_ms = (rows->size() + 2) * (uint64_t{poll_ms} + 1000);
    Progress progress(rows->size());
    size_t written = 0;
    for (uint64_t waited_ms = 0; written < rows->size() && waited_ms < limit_ms;
         waited_ms += kCheckEveryMs) {
        Sleep(kCheckEveryMs);
        const size_t total = Total(CountLogLines(folder));
        written = total > Total(before) ? total - Total(before) : 0;
        progress.Show(written < rows->size() ? written : rows->size());
    }
    ce::devices::Shutdown();
    pic.reset();
    RestoreDword(u"LogEnable", log_enable);

    const std::map<std::string, size_t> after = CountLogLines(folder);
    for (const auto& [path, lines] : after) {
        const auto old = before.find(path);
        const size_t added = lines - (old == before.end() ? 0 : old->second);
        if (added) std::printf("%s: %zu lines\n", path.c_str(), added);
    }
    if (written < rows->size()) {
        std::fprintf(stderr,
                     "devsim replay: only %zu of %zu rows reached the log (is \"LogEnable\" "
                     "or the PIC port overridden?)\n",
                     written, rows->size());
        return 1;
    }
    return 0;
}

const Command replay{"replay", kUsage,
                     "replays a battery log through the microcontroller into a new log", RunReplay};

}  // namespace
}  // namespace devsim
