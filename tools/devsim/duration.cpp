// Parsing durations for devsim's options and script lines.
#include "duration.h"

#include <chrono>
#include <limits>

#include "ce/clock.h"

namespace devsim {

// Turns typed durations into milliseconds and bounds them by what the device clock has left. The
// limit is rounded down to whole milliseconds, so a duration that ParseDuration accepts under it
// can be added to the current time without overflow.
long long MaxDurationFromNow() {
    using namespace std::chrono;
    const ce::clock::Nanos left = ce::clock::Nanos::max() - ce::clock::Now();
    return duration_cast<milliseconds>(left).count();
}

bool ParseDuration(const std::string& text, long long max_ms, long long* milliseconds,
                   std::string* why) {
    auto refuse = [&](const std::string& reason) {
        *why = "\"" + text + "\" " + reason;
        return false;
    };
    constexpr const char* kForm = "is not a duration (a whole number with ms, s, m or h, e.g. 90s)";
    if (text.empty()) return refuse(kForm);
    if (text[0] == '-') return refuse("is negative: a duration is 0 or more (e.g. 90s)");
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return refuse(kForm);
    const std::string unit = text.substr(digits);
    long long scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1000;
    else if (unit == "ms")
        scale = 1;
    else if (unit == "m")
        scale = 60 * 1000;
    else if (unit == "h")
        scale = 60 * 60 * 1000;
    else
        return refuse(kForm);
    // Rounded down for the message: a limit of 5400000 ms reads as "at most 1h".
    const long long hours_max = max_ms / (60LL * 60 * 1000);
    const std::string too_long = "is longer than the device clock can count (at most " +
                                 std::to_string(hours_max) + "h)";
    long long value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = text[i] - '0';
        // Tested before the multiplication, because signed overflow is undefined.
        if (value > (std::numeric_limits<long long>::max() - digit) / 10) return refuse(too_long);
        value = value * 10 + digit;
    }
    // Dividing the limit keeps the product below from overflowing. For "90m" with a limit of
    // 3600000, 3600000 / 60000 is 60, so 90 is refused and *milliseconds stays untouched.
    if (value > max_ms / scale) return refuse(too_long);
    *milliseconds = value * scale;
    return true;
}

}  // namespace devsim
