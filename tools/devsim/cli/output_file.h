// Writing what devsim produces to what the user named. "-" is standard output. A regular
// file (also when reached through a symbolic link, which stays a link) is replaced
// atomically: the text goes to a new file beside it, which is renamed over it, so a failed
// write leaves the old file whole; the old file's permissions are kept. Anything else at
// the path (a FIFO, a terminal, a device) is written to as a stream, never replaced.
//
//   std::string error;
//   if (!devsim::WriteOutput("hive.reg", text, &error)) Fail(error);
#pragma once

#include <string>
#include <string_view>

namespace devsim {

// False with the reason in *error ("cannot write \"x\": No space left on device").
bool WriteOutput(const std::string& target, std::string_view text, std::string* error);

}  // namespace devsim
