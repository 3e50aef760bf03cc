// What devsim run prints: lines stamped with the device time, and on a terminal one live
// line below them that the latest reading rewrites in place. Every line is flushed at
// once, so that a pipe sees it when it happens. When standard input is a terminal too,
// the live line stands above a line of its own for what the person types: a rewrite of
// the live line leaves that line alone, and a line that stays takes what was typed off
// the screen (not out of the terminal's line: Enter still sends it) instead of running on
// from it.
//
//   devsim::Console out(isatty(STDOUT_FILENO));
//   out.Stamped("external power plugged in");   // "[    3606.0 s] external power ..."
//   out.Live(DescribeStatus(status));           // terminal only; a pipe gets nothing
//   out.Settle(DescribeStatus(status));         // the percent changed: a line that stays
//   out.Plain("devsim: unknown command ...");
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "ce/clock.h"

namespace devsim {

class Console {
  public:
    // `out` is where the lines go: standard output, or standard error when standard output
    // carries data of its own (devsim play --line-out -).
    explicit Console(bool terminal, FILE* out = stdout);
    ~Console() { EndLive(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool Terminal() const { return terminal_; }
    // Also hands every stamped line, as printed, to `echo` (the front panel's event list).
    void SetEcho(std::function<void(const std::string& line)> echo) { echo_ = std::move(echo); }
    // A line that stays, after the device time: "[%9.1f s] text".
    void Stamped(const std::string& text);
    // The same after the device time `at`, for what happened before it is printed.
    void Stamped(const std::string& text, ce::clock::Nanos at);
    // A line that stays, as it is.
    void Plain(const std::string& text);
    // On a terminal, the live line (stamped) shows `text` until the next call; elsewhere
    // nothing is printed.
    void Live(const std::string& text);
    // A stamped line that stays, in place of the live line (which is gone until the next
    // Live): for a reading that is worth keeping.
    void Settle(const std::string& text);
    // Leaves the live line where it is and starts a fresh line below it.
    void EndLive();
    // The person entered `lines` lines at the terminal (each moved the cursor down one):
    // the next line that stays takes their echo off the screen too.
    void LinesEntered(size_t lines);
    // The last line of a run: "devsim: stopped after N s of device time".
    void Stopped();

  private:
    void ClearLive();
    void DrawLive();

    bool terminal_;
    FILE* out_;
    bool input_below_;   // typed input has a line of its own below the live line
    bool live_shown_ = false;
    size_t typed_lines_ = 0;  // lines entered below the live line since it was drawn
    std::function<void(const std::string&)> echo_;
    std::string live_;  // the stamped text of the live line, empty when there is none
};

// The device time now, in seconds.
double DeviceSeconds();
// The device time as devsim prints it: "[%9.1f s]", now or at `at`.
std::string DeviceTimeStamp();
std::string DeviceTimeStamp(ce::clock::Nanos at);

}  // namespace devsim
