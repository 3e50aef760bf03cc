// devsim's commands. Each command lives in its own file and registers itself: its name, a
// sentence for the command list, and a function that declares its options on the command
// line's parser (CLI11), bound to where the parser puts their values, and returns what runs
// the command once they are parsed. The parser takes `--opt value` and `--opt=value`, and
// the help is made from the same declarations (see command_line.h for the option helpers).
//
//   devsim::Runner DeclareInstall(CLI::App& app) {
//       auto options = std::make_shared<InstallOptions>();
//       app.add_option("--oem", options->oem, "the device identification string");
//       return [options](devsim::Context& context) { return RunInstall(context, *options); };
//   }
//   const devsim::Command install{"install", "runs the battery patch installer", DeclareInstall};
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/timeline_output.h"

namespace CLI {
class App;
}

namespace devsim {

// What every command gets: the options common to all commands, already parsed.
struct Context {
    std::string root;                    // device root folder (hive, files, logs)
    std::vector<std::string> reg_files;  // applied before boot, in order
    std::string reg_journal;             // where each registry value write is told, or ""
    TimelineOptions timeline;            // --timeline, --timeline-last, --vcd (the commands
                                         // that run the device)
};

// Runs a command whose options were parsed; returns the exit status.
using Runner = std::function<int(Context& context)>;
// Declares a command's options and arguments on `app`; returns what runs the command.
using Declare = Runner (*)(CLI::App& app);

// Whether a command boots and runs the device, and so takes the timeline options.
enum class RunsDevice { kNo, kYes };

struct Command {
    Command(const char* name, const char* summary, Declare declare,
            RunsDevice runs_device = RunsDevice::kNo);
    const char* name;
    const char* summary;  // one sentence for the command list and the command's help
    Declare declare;
    RunsDevice runs_device;
};

const std::vector<const Command*>& Commands();

}  // namespace devsim
