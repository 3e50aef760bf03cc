// devsim's command line: the common options, a subcommand for each devsim command with the
// options it declares, the help made from those declarations, and the usage errors.
#include "cli/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/duration.h"
#include "cli/timeline_output.h"

namespace devsim {

// Throws and does not return. A reason that begins with "needs ", "takes " or a quote reads on
// from the option's name ("--reg needs a value"); other reasons follow a colon. Thrown during the
// parse, the error is caught in RunCommandLine as a CLI::ParseError and becomes a usage message
// with status 2.
void Refuse(const std::string& name, const std::string& why) {
    const bool reads_on =
        why.rfind("needs ", 0) == 0 || why.rfind("takes ", 0) == 0 || why.rfind("\"", 0) == 0;
    throw CLI::ValidationError(name + (reads_on ? " " : ": ") + why);
}

// The function returned here writes *value and returns true, or writes *why and returns false,
// leaving *value as it was.
ParseValue<std::string> Name() {
    return [](const std::string& text, std::string* value, std::string* why) {
        if (text.empty()) {
            *why = "needs a value (an empty name is none)";
            return false;
        }
        *value = text;
        return true;
    };
}

ParseValue<long long> Duration(long long max_ms) {
    return [max_ms](const std::string& text, long long* ms, std::string* why) {
        return ParseDuration(text, max_ms, ms, why);
    };
}

// Reads decimal, or hexadecimal after 0x: "0x1F" is 31, and "010" is 10, not octal. Both bounds
// are allowed values.
ParseValue<long> WholeNumber(long min, long max, const std::string& says) {
    return [min, max, says](const std::string& text, long* value, std::string* why) {
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* digits = text.c_str() + (hex ? 2 : 0);
        char* end = nullptr;
        // strtol tells of an overflow through errno and does not clear it on success, so an old
        // error would refuse a good number.
        errno = 0;
        // strtol would skip a leading space and take a sign, so a text that starts with one, or is
        // empty, is not given to it. end then stays null and the test below refuses the text. For
        // the same reason a negative number cannot be entered, whatever min is.
        const long parsed = *digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' '
                                ? 0
                                : std::strtol(digits, &end, hex ? 16 : 10);
        if (!end || errno != 0 || *end != '\0' || parsed < min || parsed > max) {
            *why = "needs " + says + " from " + std::to_string(min) + " to " + std::to_string(max) +
                   ", not \"" + text + "\"";
            return false;
        }
        *value = parsed;
        return true;
    };
}

// Parse is handed why to fill in. Unlike Name, a refused text leaves *schedule empty, not as it
// was.
ParseValue<std::optional<ce::clock::Schedule>> ScheduleValue() {
    return [](const std::string& text, std::optional<ce::clock::Schedule>* schedule,
              std::string* why) {
        *schedule = ce::clock::Schedule::Parse(text, why);
        return schedule->has_value();
    };
}

ParseValue<std::optional<DWORD>> ChargeFormValue() {
    return [](const std::string& text, std::optional<DWORD>* form, std::string* why) {
        // At most nine digits are let through, so the largest number is 999999999: std::stoul
        // cannot throw on it, and it fits a 32-bit DWORD.
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            *why = "needs a number, e.g. 2 (not \"" + text + "\")";
            return false;
        }
        *form = static_cast<DWORD>(std::stoul(text));
        return true;
    };
}

// Returns 2, the status that the help gives for wrong usage, so a caller can simply return this
// call's result.
int UsageError(const std::string& command, const std::string& why) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", command.c_str(), why.c_str(), command.c_str());
    return 2;
}

namespace {

constexpr const char* kDefaultRoot = "devroot";
constexpr size_t kWidth = 88;
// The widest name, counted with its indent of two, that may set where the words of a list begin. A
// name of more than 20 characters does not push the column out for the others.
constexpr size_t kWidestName = 22;

constexpr const char* kExitStatus =
    "exit status: 0 done; 1 failed (also when output or a write of the device was lost);\n"
    "2 wrong usage or unusable input files; 128 + N stopped by signal N, after putting back\n"
    "what the command changed (130 for Ctrl-C, 143 for SIGTERM)\n";

// `text` broken into lines of at most kWidth columns, the first after `first` columns of
// something else, every other one indented by `indent`. A line break in the text stays.
std::string Wrap(const std::string& text, size_t first, size_t indent) {
    std::string out;
    size_t column = first;
    bool line_start = true;  // nothing of the text on this line yet
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '\n') {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            line_start = true;
            ++at;
            continue;
        }
        // Spaces are dropped here, and one is put back before a word that is not the first on its
        // line, so runs of spaces shrink to one.
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        // Only a space or a line break ends a word; kJoin does not, which is how the parts of a
        // usage stay whole.
        size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word: at column 80 a word of 7 characters just fits into
        // 88, and one of 8 moves down. A word wider than a line is not split, since no break is
        // made at the start of a line.
        if (!line_start && column + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_start = false;
        at = end;
    }
    return out;
}

// "devsim", "devsim run", "devsim reg export": the words that name an app.
std::string PathOf(const CLI::App* app) {
    if (!app->get_parent()) return app->get_name();
    return PathOf(app->get_parent()) + " " + app->get_name();
}

// An option that may be given again, each time with a value of its own (--reg).
bool Repeatable(const CLI::Option* option) {
    return option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

// An empty group is CLI11's way to hide an option from the help; --version is hidden like this.
bool Listed(const CLI::Option* option) {
    return !option->get_group().empty();
}

// "--for DURATION", "--virtual", "IN.wav...".
std::string OptionName(const CLI::Option* option) {
    // An argument is shown by its type name ("IN.wav"), not by the name it was declared with.
    if (!option->nonpositional()) {
        std::string name = option->get_type_name();
        if (option->get_items_expected_max() > 1) name += "...";
        return name;
    }
    std::string name = option->get_name(false, true);
    for (size_t comma; (comma = name.find(',')) != std::string::npos;) name.replace(comma, 1, ", ");
    if (option->get_expected_max() > 0 && !option->get_type_name().empty())
        name += " " + option->get_type_name();
    return name;
}

// Holds the words of one part of a usage together when it is wrapped.
constexpr char kJoin = '\x1f';

// The usage of an app's own options and arguments: "[--for DURATION] [--virtual] IN.wav...".
// The words of each part are joined by kJoin.
std::string Usage(const CLI::App* app) {
    std::string usage;
    const auto add = [&usage](std::string part) {
        std::replace(part.begin(), part.end(), ' ', kJoin);
        usage += (usage.empty() ? "" : " ") + part;
    };
    // Options come first and arguments after them, in two passes over the same list, whatever the
    // order of their declaration.
    for (const CLI::Option* option : app->get_options()) {
        if (!Listed(option) || !option->nonpositional() || option == app->get_help_ptr()) continue;
        std::string part = option->get_name();
        if (option->get_expected_max() > 0 && !option->get_type_name().empty())
            part += " " + option->get_type_name();
        if (option->get_required())
            add(part);
        else
            add("[" + part + "]" + (Repeatable(option) ? "..." : ""));
    }
    for (const CLI::Option* option : app->get_options()) {
        if (option->nonpositional()) continue;
        const std::string name = OptionName(option);
        add(option->get_required() ? name : "[" + name + "]");
    }
    // With a filter, get_subcommands looks through the declared subcommands; without one it gives
    // those the parse went into, as Selected uses it. COMMAND is added last, and HelpFormatter
    // counts on that when it cuts it off.
    const auto subcommands =
        app->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
    if (!subcommands.empty()) add("COMMAND");
    return usage;
}

std::string Spaced(std::string text) {
    std::replace(text.begin(), text.end(), kJoin, ' ');
    return text;
}

// A list under a heading: each entry's name, and its words beside it.
struct Entry {
    std::string name, words;
};

std::string List(const std::string& heading, const std::vector<Entry>& entries) {
    if (entries.empty()) return "";
    size_t column = 0;
    // For the names "run" and "install" the widest gives 7 + 2 = 9, and two more for the gap make
    // column 11; "  run" is then padded with six spaces.
    for (const Entry& e : entries)
        if (e.name.size() + 2 <= kWidestName) column = std::max(column, e.name.size() + 2);
    column += 2;
    std::string out = heading + ":\n";
    for (const Entry& e : entries) {
        std::string line = "  " + e.name;
        // A name that would leave no space before its words gets a line of its own, and the words
        // start on the next one at the same column.
        if (line.size() + 1 > column) {
            out += line + "\n" + std::string(column, ' ');
        } else {
            out += line + std::string(column - line.size(), ' ');
        }
        out += Wrap(e.words, column, column) + "\n";
    }
    return out;
}

// An app's options by group, in the order their groups first appear.
std::string Options(const CLI::App* app) {
    std::vector<std::string> groups;
    for (const CLI::Option* option : app->get_options())
        if (Listed(option) && option->nonpositional() && option != app->get_help_ptr() &&
            std::find(groups.begin(), groups.end(), option->get_group()) == groups.end())
            groups.push_back(option->get_group());
    std::string out;
    for (const std::string& group : groups) {
        std::vector<Entry> entries;
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_group() != group || !option->nonpositional() ||
                option == app->get_help_ptr())
                continue;
            std::string words = option->get_description();
            const std::string fallback = option->get_default_str();
            if (!fallback.empty() && option->get_expected_max() > 0)
                words += " (default \"" + fallback + "\")";
            entries.push_back({OptionName(option), words});
        }
        out += "\n" + List(group, entries);
    }
    return out;
}

std::string Arguments(const CLI::App* app) {
    std::vector<Entry> entries;
    for (const CLI::Option* option : app->get_options())
        if (!option->nonpositional() && !option->get_description().empty())
            entries.push_back({OptionName(option), option->get_description()});
    return entries.empty() ? "" : "\n" + List("arguments", entries);
}

std::string Subcommands(const CLI::App* app, const std::string& heading, bool with_usage) {
    std::vector<Entry> entries;
    for (const CLI::App* sub :
         app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        std::string words = sub->get_description();
        const std::string usage = Spaced(Usage(sub));
        if (with_usage && !usage.empty()) words = usage + "\n" + words;
        entries.push_back({sub->get_name(), words});
    }
    return entries.empty() ? "" : "\n" + List(heading, entries);
}

// The common options' heading.
std::string EveryCommand(std::string options) {
    // Finds the heading that List makes from the group name "options", which RunCommandLine sets;
    // 8 is the length of "options:". If that group is renamed, the text comes back unchanged.
    const size_t heading = options.find("options:");
    if (heading != std::string::npos) options.replace(heading, 8, "options for every command:");
    return options;
}

// devsim's own help and each command's, made from what the parser was told.
class HelpFormatter : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        const CLI::App* root = app;
        while (root->get_parent()) root = root->get_parent();
        const std::string common = Usage(root);
        if (app == root) {
            std::string out = "usage: devsim " + Spaced(common) +
                              " [ARGS]\n       devsim --version\n\n" + app->get_description() +
                              "\n";
            out += EveryCommand(Options(app));
            out += Subcommands(app, "commands (devsim COMMAND --help for one command's options)",
                               false);
            return out + "\n" + root->get_footer();
        }
        std::string path = PathOf(app);
        // The root's name at the front gives way to "devsim" and the common options, less the
        // COMMAND at their end: "devsim reg export" becomes "devsim", the common options and then
        // "reg export".
        path.replace(0, root->get_name().size(),
                     "devsim " + common.substr(0, common.rfind(" COMMAND")));
        const std::string usage = Usage(app);
        // Wrap has to see kJoin before Spaced turns it back into spaces, or a line could break
        // between an option and its value. The indent of 7 is the width of "usage: ".
        std::string out =
            Spaced(Wrap("usage: " + path + (usage.empty() ? "" : " " + usage), 0, 7)) + "\n\n" +
            Wrap(app->get_description(), 0, 0) + "\n";
        out += Arguments(app);
        out += Subcommands(app, "commands", true);
        out += Options(app);
        if (!app->get_footer().empty()) out += "\n" + app->get_footer();
        // A nested command also lists the options of the commands above it, the nearest first and
        // the common ones last.
        for (const CLI::App* up = app->get_parent(); up; up = up->get_parent())
            out += up == root ? EveryCommand(Options(up)) : Options(up);
        return out + "\n" + root->get_footer();
    }
};

// What the parser found that nothing declared: an unknown option, a stray word.
int Extras(const CLI::App& root, const CLI::App* command) {
    // The caller has to make sure that something is left over, since front() needs a list that is
    // not empty. A lone "-" counts as a word, not as an option.
    const std::vector<std::string> extras = root.remaining(true);
    const std::string& first = extras.front();
    const bool option = first.size() > 1 && first[0] == '-';
    if (!command)
        return UsageError("devsim", std::string(option ? "unknown option" : "unknown command") +
                                        " \"" + first + "\"");
    bool takes_arguments = false;
    for (const CLI::Option* o : command->get_options())
        if (!o->nonpositional()) takes_arguments = true;
    return UsageError(PathOf(command), option ? "unknown option \"" + first + "\""
                                       : takes_arguments
                                           ? "\"" + first + "\" is one argument too many"
                                           : "\"" + first + "\" is not an option");
}

// The command the parse went into, deepest first (reg export), or null.
CLI::App* Selected(CLI::App& app) {
    CLI::App* selected = nullptr;
    for (CLI::App* at = &app;;) {
        const std::vector<CLI::App*> subs = at->get_subcommands();
        if (subs.empty()) return selected;
        selected = at = subs.front();
    }
}

}  // namespace

int RunCommandLine(int argc, char** argv, const char* version) {
    CLI::App app("Boots the simulated handheld and runs it.", "devsim");
    // Subcommands copy the formatter, the option defaults and the settings for extras and
    // fallthrough when they are added, so all of these are set before the loop over Commands().
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "prints this help");
    // An option given twice counts as last given; an unknown one is told in devsim's words.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group("options");
    app.allow_extras();
    // The common options may also stand after the command's name.
    app.fallthrough();

    // The options write into this object during the parse and the command gets it by reference
    // afterwards, so it has to outlive both.
    Context context;
    context.root = kDefaultRoot;
    AddName(app, "--root", "DIR", &context.root, "device root folder: registry hive, files, logs")
        ->default_str(kDefaultRoot);
    // One file each time it is given, in order.
    app.add_option_function<std::vector<std::string>>(
           "--reg",
           [&context](const std::vector<std::string>& files) {
               // The callback gets the files of all --reg options as one list, and one empty name
               // refuses the whole list.
               for (const std::string& file : files)
                   if (file.empty()) Refuse("--reg", "needs a value (an empty name is none)");
               context.reg_files = files;
           },
           "a .reg file applied before boot; may be repeated")
        ->type_name("FILE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    AddName(app, "--reg-journal", "FILE", &context.reg_journal,
            "appends a line to FILE before and after each registry value the device writes "
            "(\"write KEY\\NAME TYPE:DATA\", then \"stored\" or \"failed N\"), each on its way "
            "to the file as it happens: after a killed run it tells what the hive last took");
    bool print_version = false;
    app.add_flag("--version", print_version, "prints devsim's version")->group("");

    std::vector<std::pair<CLI::App*, std::pair<const Command*, Runner>>> runners;
    for (const Command* command : Commands()) {
        CLI::App* sub = app.add_subcommand(command->name, command->summary);
        sub->group("commands");
        // The options are bound to storage that the runner may own, as in the example in
        // command.h, so the runner is kept from before the parse until the command has run.
        Runner runner = command->declare(*sub);
        if (command->runs_device == RunsDevice::kYes)
            DeclareTimelineOptions(*sub, &context.timeline);
        runners.push_back({sub, {command, std::move(runner)}});
    }
    // Set once the commands are there: they would take it as their own.
    app.footer(kExitStatus);
    // "devsim help [COMMAND]" is "devsim [COMMAND] --help".
    CLI::App* help = app.add_subcommand("help", "");
    help->group("");
    std::string help_on;
    help->add_option("command", help_on)->type_name("COMMAND");

    try {
        // CallForHelp is itself a ParseError, so its handler has to stand first, or --help would
        // end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // app.help() goes down to the command that was parsed, so "devsim run --help" prints the
        // help of run.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        const CLI::App* selected = Selected(app);
        return UsageError(selected ? PathOf(selected) : "devsim", e.what());
    }
    CLI::App* selected = Selected(app);
    // A command that takes whatever it is given (serve in a build without it) says itself.
    if (!app.remaining(true).empty() && !(selected && selected->get_prefix_command()))
        return Extras(app, selected);
    // Looked at only after the leftover words, so --version beside an unknown word is still a
    // usage error.
    if (print_version) {
        if (selected) return UsageError(PathOf(selected), "--version goes without a command");
        std::printf("devsim %s\n", version);
        return 0;
    }
    if (help->parsed()) {
        // The command named after "help" is parsed as a command of its own.
        for (CLI::App* sub : app.get_subcommands())
            if (sub != help) {
                std::fputs(sub->help().c_str(), stdout);
                return 0;
            }
        // The name of a real command was parsed as that command and returned above, so a word that
        // is left in help_on names none.
        if (!help_on.empty()) return UsageError("devsim", "unknown command \"" + help_on + "\"");
        // app.help() would go down into the parsed help command itself, so the formatter is called
        // directly for the root.
        std::fputs(app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal).c_str(),
                   stdout);
        return 0;
    }
    if (!selected) {
        std::fputs(app.help().c_str(), stdout);
        return 2;
    }
    // runners holds only the commands directly below the root, so "reg export" climbs to reg,
    // whose runner handles both.
    CLI::App* top = selected;
    while (top->get_parent() != &app) top = top->get_parent();
    for (const auto& [sub, runner] : runners) {
        if (sub != top) continue;
        const auto& [command, run] = runner;
        // The timeline's track of the command's own thread.
        if (command->runs_device == RunsDevice::kYes)
            ce::clock::SetThreadName(std::string("devsim ") + command->name);
        // Only running out of memory is turned into a message here; other exceptions leave this
        // function.
        try {
            return run(context);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "devsim %s: out of memory\n", command->name);
            return 1;
        }
    }
    // Reached only if no runner matches; each command added in the loop above was given one.
    return 1;
}

}  // namespace devsim
