// devsim plot: a picture of one or more battery logs (SVG or PNG), drawn by gnuplot.
//
//   devsim plot "devroot/Battery Logs/PMX01234_2008_03_07.csv" --out day.svg
//   devsim plot logs/*.csv --out week.png
#include <cstdio>
#include <string>
#include <vector>

#include "battery_plot.h"
#include "command.h"
#include "output_file.h"

namespace devsim {
namespace {

// Collects log paths and an output name, settles the picture's format, reads the logs into one
// list of LogDay, has PlotBatteryLogs render that list into memory, and writes the result. Each
// stage runs only if the one before succeeded, so the output is not touched until a complete
// picture exists. Status 2 means a bad command line, 1 a failure to read, draw or write.
const char kUsage[] = "LOG.csv [LOG.csv ...] --out FILE.svg|FILE.png";
const char kDetails[] =
    "Draws charge percent, voltage, current and temperature over time, with the periods on\n"
    "external power shaded and the log's events (reboot, suspend, power-fail interrupt,\n"
    "critical suspend, low, very low) marked. Several logs are joined in time order; each\n"
    "file's day comes from its name (DEVICE_YYYY_MM_DD.csv). Needs gnuplot.\n\n"
    "options:\n"
    "  --out FILE   the picture: FILE.svg or FILE.png (\"-\" and --format for standard output)\n"
    "  --format svg|png  the picture's kind when FILE does not end in .svg or .png\n";

int RunPlot(Context& context) {
    std::vector<std::string> logs;
    std::string out, format_name;
    const std::vector<std::string>& args = context.args;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--out" || arg == "--format") {
            // Refusing an empty value here lets the code below take an empty string to mean that
            // the option was not given.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                std::fprintf(stderr, "devsim plot: %s needs a value\n", arg.c_str());
                return 2;
            }
            (arg == "--out" ? out : format_name) = args[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not an option and is kept as a log path; as the value of --out it
            // never gets here, because the branch above consumes it.
            std::fprintf(stderr, "devsim plot: unknown option \"%s\" (see devsim plot --help)\n",
                         arg.c_str());
            return 2;
        } else {
            logs.push_back(arg);
        }
    }
    if (logs.empty() || out.empty()) {
        std::fprintf(stderr, "usage: devsim plot %s\n", kUsage);
        return 2;
    }
    PlotFormat format = PlotFormat::kSvg;
    // An explicit --format wins over the file's ending: "--out day.png --format svg" writes SVG
    // data into day.png. The ending is looked at only when --format is absent.
    if (!format_name.empty()) {
        if (format_name != "svg" && format_name != "png") {
            std::fprintf(stderr, "devsim plot: --format takes svg or png, not \"%s\"\n",
                         format_name.c_str());
            return 2;
        }
        format = format_name == "png" ? PlotFormat::kPng : PlotFormat::kSvg;
    } else if (!PlotFormatOf(out, &format)) {
        std::fprintf(stderr,
                     "devsim plot: \"%s\" is neither .svg nor .png (or say --format svg|png)\n",
                     out.c_str());
        return 2;
    }

    // All logs share this list, and the first one that cannot be read ends the command, so a
    // picture never silently leaves out a log that was named.
    std::vector<LogDay> days;
    std::string error;
    for (size_t i = 0; i < logs.size(); ++i)
        if (!ReadBatteryLog(logs[i], static_cast<int>(i), false, &days, &error)) {
            std::fprintf(stderr, "devsim plot: %s\n", error.c_str());
            return 1;
        }
    std::string image;
    if (!PlotBatteryLogs(days, format, &image, &error)) {
        std::fprintf(stderr, "devsim plot: %s\n", error.c_str());
        return 1;
    }
    if (!WriteOutput(out, image, &error)) {
        std::fprintf(stderr, "devsim plot: %s\n", error.c_str());
        return 1;
    }
    // The summary is skipped when the picture itself goes to standard output.
    if (out != "-") {
        size_t lines = 0;
        // Counts the points of every day in the list: days with 1440 and 720 points are reported
        // as 2160 lines of 2 logs.
        for (const LogDay& day : days) lines += day.points.size();
        std::fprintf(stderr, "devsim plot: %zu lines of %zu log%s drawn in %s\n", lines,
                     days.size(), days.size() == 1 ? "" : "s", out.c_str());
    }
    return 0;
}

const Command plot{"plot", kUsage, "draws battery logs as a picture (SVG or PNG) with gnuplot",
                   RunPlot, kDetails};

}  // namespace
}  // namespace devsim
