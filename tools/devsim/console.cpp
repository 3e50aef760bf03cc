// devsim run's output.
#include "console.h"

#include <chrono>
#include <cstdio>

#include "ce/clock.h"

namespace devsim {

// Writes whole lines to standard output and keeps at most one live line below them. Stamped and
// Settle end in Plain, which erases the live line, writes the text and draws live_ again, so live_
// must match what stands on the screen. Only Live fills it, and only on a terminal, so a pipe gets
// no escape codes.
double DeviceSeconds() {
    return std::chrono::duration<double>(ce::clock::Now()).count();
}

std::string DeviceTimeStamp() {
    return DeviceTimeStamp(ce::clock::Now());
}

std::string DeviceTimeStamp(ce::clock::Nanos at) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%9.1f s]", std::chrono::duration<double>(at).count());
    return stamp;
}

void Console::Stopped() {
    char stopped[64];
    std::snprintf(stopped, sizeof stopped, "devsim: stopped after %.1f s of device time",
                  DeviceSeconds());
    Plain(stopped);
}

void Console::ClearLive() {
    // Carriage return and erase to the end of the line.
    if (!live_.empty()) std::fputs("\r\033[K", stdout);
}

void Console::DrawLive() {
    if (!live_.empty()) std::fputs(live_.c_str(), stdout);
    std::fflush(stdout);
}

void Console::Stamped(const std::string& text) {
    Stamped(text, ce::clock::Now());
}

void Console::Stamped(const std::string& text, ce::clock::Nanos at) {
    const std::string line = DeviceTimeStamp(at) + " " + text;
    Plain(line);
    if (echo_) echo_(line);
}

void Console::Plain(const std::string& text) {
    ClearLive();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    DrawLive();
}

void Console::Live(const std::string& text) {
    if (!terminal_) return;
    ClearLive();
    live_ = DeviceTimeStamp() + " " + text;
    DrawLive();
}

void Console::Settle(const std::string& text) {
    ClearLive();
    // Emptied before Stamped, or Plain would draw the old live text again below the new line.
    live_.clear();
    Stamped(text);
}

void Console::EndLive() {
    // Without a live line nothing is written, so the destructor adds no blank line after an
    // earlier EndLive.
    if (live_.empty()) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    live_.clear();
}

}  // namespace devsim
