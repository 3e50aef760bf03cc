// Running a replay: it costs the same for every row. The new log is watched by reading only
// what was appended since the last look, once per gauge cycle, in the files that the
// replay made; older logs in the folder are never read.
#include "replay/replay_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "battery/gauge/gauge_control.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "device/gauge_timing.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"

namespace devsim {
namespace {

constexpr LPCWSTR kLogFolder = u"Battery Logs";
// A gauge cycle runs about 755 ms after each multiple of the poll interval and writes its
// line then; 1.5 s after the multiple its line is in, and the next cycle's is not.
constexpr DWORD kLookAfterMultipleMs = 1500;
// The most cycles between two looks at the log: a few seconds of host time at most.
constexpr uint64_t kCyclesPerLook = 64;
// Every row takes one gauge cycle; each gets a spare second before the replay counts as
// stuck.
constexpr DWORD kSpareMsPerRow = 1000;

// The lines that the gauge appends to the files of the log folder that were not there when
// the watch began: each file's first line is its header, every further one a reading.
class NewLogWatch {
  public:
    explicit NewLogWatch(std::string folder) : folder_(std::move(folder)) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, error))
            old_.insert(entry.path().string());
    }

    // Reads what was appended since the last look; the readings in the new files.
    size_t Look() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
            const std::string path = entry.path().string();
            if (old_.count(path) || !entry.is_regular_file(error)) continue;
            File& file = files_[path];
            const auto size = entry.file_size(error);
            if (error || size <= file.offset) continue;
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(file.offset));
            std::string text(static_cast<size_t>(size - file.offset), '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(in.gcount()));
            file.offset += text.size();
            for (char c : text) file.lines += c == '\n';
        }
        size_t readings = 0;
        for (const auto& [path, file] : files_) readings += Readings(file);
        return readings;
    }

    std::vector<std::pair<std::string, size_t>> Files() const {
        std::vector<std::pair<std::string, size_t>> files;
        for (const auto& [path, file] : files_) files.emplace_back(path, Readings(file));
        return files;
    }

  private:
    struct File {
        uint64_t offset = 0;
        size_t lines = 0;
    };
    static size_t Readings(const File& file) { return file.lines > 0 ? file.lines - 1 : 0; }

    std::string folder_;
    std::set<std::string> old_;
    std::map<std::string, File> files_;
};

}  // namespace

ReplayOutcome ReplayLog(const ReplayPlan& plan, const std::function<bool()>& stop,
                        const std::function<void(size_t logged)>& progress) {
    ReplayOutcome outcome;
    if (plan.start && !SetLocalTime(&*plan.start)) {
        outcome.error = "the first row's time is not a time the device clock can show";
        return outcome;
    }
    // With the folder in place the first gauge cycle already writes its line, so every
    // row of the replay has one.
    CreateDirectoryW(kLogFolder, nullptr);
    NewLogWatch watch(ce::files::HostPath(kLogFolder));

    sim::BoardDescription description;
    description.ac_present = plan.first_row_ac;
    description.shell_ready_after =
        plan.shell_ready ? std::optional<std::chrono::milliseconds>(0) : std::nullopt;
    sim::Board board(description);
    sim::pic::PicConfig pic_config;
    pic_config.backend = sim::pic::Backend::kLine;
    pic_config.trace_path = plan.trace_path;
    if (plan.trace_rows) pic_config.trace_rows = *plan.trace_rows;
    pic_config.on_ac_change = [&board](bool present) { board.SetAcPresent(present); };
    std::unique_ptr<sim::pic::Attachment> pic = sim::pic::Attach(pic_config, &outcome.error);
    if (!pic) return outcome;

    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
        outcome.booted = outcome.booted || driver.device_name == u"BAT1:";
    if (!outcome.booted) {
        outcome.error = "the battery driver did not come up";
        ce::devices::Shutdown();
        return outcome;
    }

    HANDLE bat =
        CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD poll_ms = GaugePollIntervalMs(bat);
    bool asked_told = false;
    const uint64_t limit_ms = (plan.rows + 2) * (uint64_t{poll_ms} + kSpareMsPerRow);
    for (uint64_t waited_ms = 0; outcome.logged < plan.rows && waited_ms < limit_ms;) {
        if (stop && stop()) {
            outcome.stopped = true;
            break;
        }
        // Each row takes one cycle: the log is looked at once every few cycles while many
        // rows are left (each look lists the folder and reads what was appended), and
        // after every cycle near the end.
        // A look also falls on each tenth of the rows, where progress is shown.
        const uint64_t left = plan.rows - outcome.logged;
        const uint64_t tenth = outcome.logged * 10 / plan.rows + 1;
        const uint64_t to_tenth = (tenth * plan.rows + 9) / 10 - outcome.logged;
        const DWORD cycles = static_cast<DWORD>(
            std::clamp<uint64_t>(std::min(left / 2, to_tenth), 1, kCyclesPerLook));
        const DWORD now = GetTickCount();
        const DWORD sleep_ms =
            TickAfterCycleStart(now, poll_ms, kLookAfterMultipleMs) - now + (cycles - 1) * poll_ms;
        Sleep(sleep_ms);
        waited_ms += sleep_ms;
        outcome.logged = watch.Look();
        GaugeStatusRecord gauge{};
        if (plan.charge_level_asked && !asked_told && bat != INVALID_HANDLE_VALUE &&
            DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &gauge, sizeof gauge, nullptr,
                            nullptr) &&
            (gauge.Flags & kStatusReadings) && !(gauge.Flags & kStatusCalibrated)) {
            asked_told = true;
            plan.charge_level_asked();
        }
        if (progress) progress(outcome.logged < plan.rows ? outcome.logged : plan.rows);
    }
    if (bat != INVALID_HANDLE_VALUE) CloseHandle(bat);
    ce::devices::Shutdown();
    pic.reset();
    outcome.logged = watch.Look();
    outcome.new_logs = watch.Files();
    return outcome;
}

}  // namespace devsim
