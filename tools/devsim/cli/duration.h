// Durations as a person types them for devsim: "90s", "10m", "1h", "500ms", parts from
// the largest unit down ("1h30m", "2m15s") and decimals ("1.5h"); a number without its
// unit is refused rather than guessed at.
//
//   long long ms = 0;
//   std::string why;
//   if (!devsim::ParseDuration("10m", devsim::MaxDurationFromNow(), &ms, &why)) Fail(why);
#pragma once

#include <string>

namespace devsim {

// The longest duration, in ms, that the device clock can still count from now.
long long MaxDurationFromNow();

// False with the reason in *why (a sentence about `text`) when the text is not a duration
// or is longer than `max_ms`.
bool ParseDuration(const std::string& text, long long max_ms, long long* milliseconds,
                   std::string* why);

}  // namespace devsim
