// devsim run's output.
#include "cli/console.h"

#include <chrono>
#include <unistd.h>

#include <cstdio>

#include "ce/clock.h"

namespace devsim {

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

Console::Console(bool terminal, FILE* out)
    : terminal_(terminal), out_(out), input_below_(terminal && ::isatty(STDIN_FILENO) != 0) {}

void Console::ClearLive() {
    // Carriage return and erase to the end of the line. With the input line below, what
    // was typed there goes from the screen first (it stays in the terminal's line, and
    // Enter still sends it), so that no output runs on from it; then the live line.
    if (input_below_) {
        // Each line typed and entered since moved the cursor a line further down.
        std::fputs("\r\033[K", out_);
        for (; typed_lines_ > 0; --typed_lines_) std::fputs("\033[A\r\033[K", out_);
        if (live_shown_) std::fputs("\033[A\r\033[K", out_);
    } else if (live_shown_) {
        std::fputs("\r\033[K", out_);
    }
    live_shown_ = false;
}

void Console::DrawLive() {
    if (!live_.empty()) {
        std::fputs(live_.c_str(), out_);
        if (input_below_) std::fputc('\n', out_);
        live_shown_ = true;
    }
    std::fflush(out_);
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
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    DrawLive();
}

void Console::Live(const std::string& text) {
    if (!terminal_) return;
    live_ = DeviceTimeStamp() + " " + text;
    if (input_below_ && live_shown_ && typed_lines_ == 0) {
        // Save the cursor (on the input line, after what was typed), rewrite the line
        // above (DECSC, up, erase, DECRC), and go back: what was typed stays.
        std::fputs("\0337\033[A\r\033[K", out_);
        std::fputs(live_.c_str(), out_);
        std::fputs("\0338", out_);
        std::fflush(out_);
        return;
    }
    ClearLive();
    DrawLive();
}

void Console::LinesEntered(size_t lines) {
    if (input_below_) typed_lines_ += lines;
}

void Console::Settle(const std::string& text) {
    ClearLive();
    live_.clear();
    Stamped(text);
}

void Console::EndLive() {
    if (live_.empty()) return;
    // With the input line below, the cursor is on a line of its own already.
    if (!input_below_) std::fputc('\n', out_);
    std::fflush(out_);
    live_.clear();
    live_shown_ = false;
}

}  // namespace devsim
