// devsim plot: a picture of one or more battery logs (SVG or PNG), drawn by gnuplot.
//
//   devsim plot "devroot/Battery Logs/PMX01234_2008_03_07.csv" --out day.svg
//   devsim plot logs/*.csv --out week.png
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/output_file.h"
#include "plot/battery_plot.h"

namespace devsim {
namespace {

const char kNotes[] =
    "Draws charge percent, voltage, current and temperature over time, with the periods on\n"
    "external power shaded and the log's events (reboot, suspend, power-fail interrupt,\n"
    "critical suspend, low, very low) marked. Several logs are joined in time order; each\n"
    "file's day comes from its name (DEVICE_YYYY_MM_DD.csv). Needs gnuplot.\n";

struct PlotOptions {
    std::vector<std::string> logs;
    std::string out, format_name;
};

// Works in stages and stops at the first that fails: settle the format, read every log, draw into
// memory, write. No output is written unless the whole image was drawn. Returns 2 when no format
// can be settled, 1 when a later stage fails, 0 on success.
int RunPlot(const PlotOptions& options) {
    const std::string& out = options.out;
    const std::string& format_name = options.format_name;
    const std::vector<std::string>& logs = options.logs;
    PlotFormat format = PlotFormat::kSvg;
    // A given --format wins over the extension, so "day.png" with --format svg gets SVG data. The
    // option's parser lets only "svg" and "png" through, so whatever is not "png" here is svg.
    if (!format_name.empty()) {
        format = format_name == "png" ? PlotFormat::kPng : PlotFormat::kSvg;
    } else if (!PlotFormatOf(out, &format)) {
        std::fprintf(stderr,
                     "devsim plot: \"%s\" is neither .svg nor .png (or say --format svg|png)\n",
                     out.c_str());
        return 2;
    }

    std::vector<LogDay> days;
    std::string error;
    // The order of the arguments matters for a file whose name gives no day: it is taken as the
    // day after the log read before it. The false demands a whole last line, so a log cut off in
    // mid-line is an error.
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
    if (out != "-") {
        size_t lines = 0;
        // Counts every parsed line, including those without a valid gauge reading.
        for (const LogDay& day : days) lines += day.points.size();
        std::fprintf(stderr, "devsim plot: %zu lines of %zu log%s drawn in %s\n", lines,
                     days.size(), days.size() == 1 ? "" : "s", out.c_str());
    }
    return 0;
}

Runner DeclarePlot(CLI::App& app) {
    // The options are shared because the parser gets raw pointers into them; the copy held by the
    // returned runner keeps them alive after this function ends.
    auto options = std::make_shared<PlotOptions>();
    AddArguments(app, "LOG.csv", &options->logs, "the battery logs");
    AddName(app, "--out", "FILE", &options->out,
            "the picture: FILE.svg or FILE.png (\"-\" and --format for standard output)")
        ->required();
    AddParsed<std::string>(
        app, "--format", "svg|png", &options->format_name,
        [](const std::string& text, std::string* format, std::string* why) {
            // The match is exact: "PNG" is refused here, although a file extension may be in any
            // case.
            if (text != "svg" && text != "png") {
                *why = "takes svg or png, not \"" + text + "\"";
                return false;
            }
            *format = text;
            return true;
        },
        "the picture's kind when FILE does not end in .svg or .png");
    app.footer(kNotes);
    return [options](Context&) { return RunPlot(*options); };
}

const Command plot{"plot", "draws battery logs as a picture (SVG or PNG) with gnuplot",
                   DeclarePlot};

}  // namespace
}  // namespace devsim
