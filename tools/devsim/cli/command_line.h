// devsim's command line, on CLI11: the helpers the commands declare their options with, the
// help made from those declarations, and the parse of a whole command line.
//
//   long long for_ms = -1;
//   devsim::AddParsed(app, "--for", "DURATION", &for_ms, devsim::Duration(max_ms),
//                     "run for this much device time, then stop");
//   devsim::AddText(app, "--out", "FILE", &out, "the picture");
//
// A value the parser refuses is a usage error (exit status 2) that names the option and says
// what is wrong with it: "devsim run: --for \"soon\" is not a duration".
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/types.h"

namespace devsim {

// Turns an option's text into its value; false with what is wrong in *why.
template <typename T>
using ParseValue = std::function<bool(const std::string& text, T* value, std::string* why)>;

// Stops the parse with what is wrong with an option's value. A reason that reads on from
// the option's name ("needs ...", "takes ...", a quoted value) follows it after a space:
// "--for \"soon\" is not a duration"; any other after a colon: "--schedule: unknown ...".
[[noreturn]] void Refuse(const std::string& name, const std::string& why);

// An option whose text `parse` turns into *value; a text it refuses stops the parse.
// Given more than once, the last one counts.
template <typename T>
CLI::Option* AddParsed(CLI::App& app, const std::string& name, const std::string& value_name,
                       T* value, ParseValue<T> parse, const std::string& help) {
    CLI::Option* option = app.add_option_function<std::string>(
        name,
        [name, value, parse](const std::string& text) {
            std::string why;
            if (!parse(text, value, &why)) Refuse(name, why);
        },
        help);
    option->type_name(value_name);
    return option;
}

// A name (a file, a folder, an address): any text but an empty one, which names nothing.
ParseValue<std::string> Name();
inline CLI::Option* AddName(CLI::App& app, const std::string& name, const std::string& value_name,
                            std::string* value, const std::string& help) {
    return AddParsed(app, name, value_name, value, Name(), help);
}

// The command's arguments after its options: one or more, `name` in the help (IN.wav...).
inline CLI::Option* AddArguments(CLI::App& app, const std::string& name,
                                 std::vector<std::string>* values, const std::string& help) {
    return app.add_option(name, *values, help)
        ->type_name(name)
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// A duration as ParseDuration reads it ("90s", "1h30m"), in ms, at most `max_ms`.
ParseValue<long long> Duration(long long max_ms);
// A whole number from `min` to `max`, decimal or after 0x hexadecimal; `says` tells what it
// is ("a volume", "a port") in the message for one out of range.
ParseValue<long> WholeNumber(long min, long max, const std::string& says);
// How the device's threads take turns (fifo, random:SEED, pct:SEED[:DEPTH], replay:FILE, free).
ParseValue<std::optional<ce::clock::Schedule>> ScheduleValue();
// The gauge's way of asking for the charge level (ChargeForm): a whole number.
ParseValue<std::optional<DWORD>> ChargeFormValue();

// A usage error found once the options are parsed (two that do not go together, say):
// prints "devsim COMMAND: why (see devsim COMMAND --help)" and returns exit status 2.
int UsageError(const std::string& command, const std::string& why);

// Parses devsim's whole command line and runs the command it names; returns the exit status.
// `version` is what --version prints.
int RunCommandLine(int argc, char** argv, const char* version);

}  // namespace devsim
