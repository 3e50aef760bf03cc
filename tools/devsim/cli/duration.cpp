// Parsing durations for devsim's options and script lines.
#include "cli/duration.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "ce/clock.h"

namespace devsim {

long long MaxDurationFromNow() {
    using namespace std::chrono;
    // The room left shrinks as the device clock runs, so a limit taken earlier can be too large
    // later.
    const ce::clock::Nanos left = ce::clock::Nanos::max() - ce::clock::Now();
    // The cast drops any part of a millisecond, so the answer does not exceed the nanoseconds
    // left.
    return duration_cast<milliseconds>(left).count();
}

namespace {

// The milliseconds of one unit, 0 for a text that is no unit.
long long UnitMs(const std::string& unit) {
    if (unit == "ms") return 1;
    if (unit == "s") return 1000;
    if (unit == "m") return 60 * 1000;
    if (unit == "h") return 60 * 60 * 1000;
    return 0;
}

}  // namespace

bool ParseDuration(const std::string& text, long long max_ms, long long* milliseconds,
                   std::string* why) {
    // Each failing path returns through here, which sets *why and leaves *milliseconds untouched.
    auto refuse = [&](const std::string& reason) {
        *why = "\"" + text + "\" " + reason;
        return false;
    };
    constexpr const char* kForm =
        "is not a duration (numbers with ms, s, m or h: 90s, 1h30m, 1.5h, 500ms)";
    if (text.empty()) return refuse(kForm);
    if (text[0] == '-') return refuse("is negative: a duration is 0 or more (e.g. 90s)");
    // Whole hours only, for the message: a limit of 5400000 ms reads as "at most 1h", though 1h30m
    // is still accepted.
    const long long hours_max = max_ms / (60LL * 60 * 1000);
    const std::string too_long = "is longer than the device clock can count (at most " +
                                 std::to_string(hours_max) + "h)";
    // Parts of a number and a unit each, larger units first: "1h30m", "2m30.5s".
    long double total_ms = 0;
    // Starting above every unit lets the first part use any of them. After that each unit must be
    // smaller than the last, so "1h30m" passes (3600000, then 60000) while "30m1h" and "1m1m" are
    // refused.
    long long last_unit = std::numeric_limits<long long>::max();
    for (size_t at = 0; at < text.size();) {
        const size_t number_begin = at;
        size_t digits = 0, points = 0;
        while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.')) {
            (text[at] == '.' ? points : digits) += 1;
            ++at;
        }
        // Refuses "." and "1.2.3s" but lets ".5h" through. The cap of 30 digits keeps the number
        // well within what a long double can hold.
        if (digits == 0 || points > 1 || digits > 30) return refuse(kForm);
        const std::string number = text.substr(number_begin, at - number_begin);
        const size_t unit_begin = at;
        while (at < text.size() && text[at] >= 'a' && text[at] <= 'z') ++at;
        const std::string unit = text.substr(unit_begin, at - unit_begin);
        // Text remains but is no lowercase letter, as in "5 s" or "5S". Only a number that ends
        // the text, like the 30 in "1h30", gets the hint about units below.
        if (unit.empty() && at < text.size()) return refuse(kForm);
        if (unit.empty())
            return refuse("has no unit: say " + number + "s, " + number + "m or " + number +
                          "h (or ms)");
        const long long unit_ms = UnitMs(unit);
        if (unit_ms == 0 || unit_ms >= last_unit) return refuse(kForm);
        last_unit = unit_ms;
        // Fractions stay exact enough until the end: "1.5h" adds 1.5 * 3600000 = 5400000.
        total_ms += std::strtold(number.c_str(), nullptr) * unit_ms;
        if (total_ms > static_cast<long double>(max_ms)) return refuse(too_long);
    }
    // Rounds the sum, not each part, to the nearest millisecond: "0.4ms" gives 0 and "0.5ms" gives
    // 1.
    const long double rounded = std::round(total_ms);
    if (rounded > static_cast<long double>(max_ms)) return refuse(too_long);
    *milliseconds = static_cast<long long>(rounded);
    return true;
}

}  // namespace devsim
