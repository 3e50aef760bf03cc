// The replay of a recorded battery log on the simulated handheld, as devsim replay and the
// replay benchmark run it: the board, the microcontroller answering from the log one row
// per gauge cycle (external power following each row), the device manager with CellWatch,
// and a watch on the new log until the last row's cycle has written its line. The caller
// has set up the registry (with "LogEnable" on), the device root and the virtual clock.
//
//   devsim::ReplayPlan plan{.trace_path = "field.csv", .rows = 17280};   // or .trace_rows
//   devsim::ReplayOutcome outcome = devsim::ReplayLog(plan, [] { return false; }, nullptr);
//   // outcome.logged == 17280, outcome.new_logs names the files written
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ce/kernel.h"
#include "sim/pic/trace.h"

namespace devsim {

struct ReplayPlan {
    std::string trace_path;  // the recorded log, read by the microcontroller model
    // Or its rows, already read (a log from a pipe or standard input is read once).
    const std::vector<sim::pic::TraceRow>* trace_rows = nullptr;
    size_t rows = 0;  // its rows
    bool first_row_ac = false;
    bool shell_ready = true;  // the shell signals "Shell_Ready" at boot
    // The local time the device clock starts at: the first row's recorded time.
    std::optional<SYSTEMTIME> start;
    // Told once when the gauge asks for the charge level (it does not know it).
    std::function<void()> charge_level_asked;
};

struct ReplayOutcome {
    bool booted = false;   // "BAT1:" came up
    bool stopped = false;  // `stop` asked for the end before the last row was logged
    size_t logged = 0;     // lines in the new log files
    // The host paths of the files the replay made in "Battery Logs", with their lines.
    std::vector<std::pair<std::string, size_t>> new_logs;
    std::string error;  // why it did not run, when it did not
};

// Runs the replay to the last row's log line, or until `stop` returns true (asked once per
// gauge cycle). `progress`, when given, hears the lines logged so far after each cycle.
ReplayOutcome ReplayLog(const ReplayPlan& plan, const std::function<bool()>& stop,
                        const std::function<void(size_t logged)>& progress);

}  // namespace devsim
