// devsim's commands. Each command lives in its own file and registers itself:
//
//   static devsim::Command install{"install", "[--oem TEXT | --oem-fails]",
//                                  "runs the battery patch installer", RunInstall,
//                                  "  --oem TEXT    the device identification string\n"};
#pragma once

#include <string>
#include <vector>

#include "timeline_output.h"

namespace devsim {

// What every command gets: the options common to all commands, already parsed.
struct Context {
    std::string root;                    // device root folder (hive, files, logs)
    std::vector<std::string> reg_files;  // applied before boot, in order
    std::string reg_journal;             // where each registry value write is told, or ""
    std::vector<std::string> args;       // the command's own arguments
    TimelineOptions timeline;            // --timeline, --timeline-last, --vcd (the commands
                                         // that run the device)
};

using Handler = int (*)(Context& context);

struct Command {
    Command(const char* name, const char* usage, const char* summary, Handler handler,
            const char* details = "");
    const char* name;
    const char* usage;    // the arguments, after "devsim NAME"
    const char* summary;  // one sentence for the command list
    Handler handler;
    const char* details;  // what "devsim NAME --help" adds: the options, one a line
};

const std::vector<const Command*>& Commands();

}  // namespace devsim
