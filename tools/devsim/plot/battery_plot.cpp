// Reading battery logs back and drawing them with gnuplot.
#include "plot/battery_plot.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/pic/log_rows.h"

extern char** environ;

namespace devsim {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
// A day of an unknown calendar: 1 January 2000.
constexpr int64_t kUnknownCalendarStart = 946684800;

constexpr const char* kEventColumns[kLogEventCount] = {
    "Reboot", "Suspend", "PFI IRQ", "PFI Critical Suspend", "Low Batt", "Very Low Batt",
};
constexpr const char* kEventNames[kLogEventCount] = {
    "reboot", "suspend", "power-fail interrupt", "critical suspend", "low", "very low",
};
// Line colour of each event's marks.
constexpr const char* kEventColours[kLogEventCount] = {
    "#6a3d9a", "#1f78b4", "#e31a1c", "#b15928", "#ff7f00", "#a50026",
};

// Events of one kind beyond this many are marked, but not drawn as lines across the panels.
constexpr int kMostEventLines = 40;

constexpr int kFlagUnknown = 255;
constexpr int kPercentUnknown = 255;
constexpr int kAcOnline = 1;

int64_t DayStart(int year, unsigned month, unsigned day, bool* valid) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                              std::chrono::day(day)};
    *valid = date.ok();
    if (!*valid) return 0;
    return duration_cast<seconds>(sys_days(date).time_since_epoch()).count();
}

}  // namespace

const char* LogEventColumn(int index) {
    return index >= 0 && index < kLogEventCount ? kEventColumns[index] : "";
}

namespace {

// The lines of one log through the one reader of battery logs (sim/pic/log_rows.h): a line
// valid for the replay is valid here, and the other way round.
bool ReadDay(sim::pic::LineSource& source, int64_t day_start_s, LogDay* day, std::string* error) {
    using sim::pic::LogColumn;
    sim::pic::LogRowReader reader(source);
    if (!reader.ReadHeader()) {
        *error = reader.Error();
        if (error->find("no header line") != std::string::npos) *error += " (the file is empty)";
        return false;
    }
    for (LogColumn column : {LogColumn::kTime, LogColumn::kAcLineStatus, LogColumn::kBatteryFlag,
                             LogColumn::kBatteryLifePercent, LogColumn::kBatteryVoltage,
                             LogColumn::kBatteryCurrent, LogColumn::kBatteryTemperature})
        if (!reader.Require(column)) {
            *error = reader.Error() + " (is this a battery log?)";
            return false;
        }
    for (sim::pic::LogRow row; reader.Next(&row);) {
        LogPoint point;
        point.time_s = day_start_s + row.seconds_of_day.value_or(0);
        point.ac_online = row.ac_line_status == kAcOnline;
        point.voltage_mv = row.battery_voltage;
        point.current_ma = row.battery_current;
        point.temperature_tenths_c = row.battery_temperature;
        point.events = row.events;
        // A cycle without a valid reading (no packet, or one the gauge refused) carries
        // placeholders, not a measurement: the line is kept for its AC state and events.
        point.reading = row.battery_flag != kFlagUnknown && row.battery_flag != 0;
        point.percent = point.reading && row.battery_life_percent != kPercentUnknown
                            ? row.battery_life_percent
                            : -1;
        day->points.push_back(point);
    }
    if (!reader.Error().empty()) {
        *error = reader.Error();
        return false;
    }
    return true;
}

}  // namespace

bool ParseBatteryLog(std::string_view text, int64_t day_start_s, bool partial_tail, LogDay* day,
                     std::string* error) {
    sim::pic::TextLineSource source(text, partial_tail);
    return ReadDay(source, day_start_s, day, error);
}

bool DayFromLogName(const std::string& name, int64_t* day_start_s) {
    // ..._YYYY_MM_DD.csv
    const std::string stem = std::filesystem::path(name).filename().string();
    if (stem.size() < 15) return false;
    const std::string tail = stem.substr(stem.size() - 15);
    auto digits = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            if (!std::isdigit(static_cast<unsigned char>(tail[i]))) return false;
        return true;
    };
    std::string extension = tail.substr(11);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail[0] != '_' || !digits(1, 4) || tail[5] != '_' || !digits(6, 2) || tail[8] != '_' ||
        !digits(9, 2) || extension != ".csv")
        return false;
    bool valid = false;
    const int64_t start =
        DayStart(std::stoi(tail.substr(1, 4)), static_cast<unsigned>(std::stoi(tail.substr(6, 2))),
                 static_cast<unsigned>(std::stoi(tail.substr(9, 2))), &valid);
    if (!valid) return false;
    *day_start_s = start;
    return true;
}

bool ReadBatteryLog(const std::string& path, int index, bool partial_tail,
                    std::vector<LogDay>* days, std::string* error) {
    const std::string name = path == "-" ? std::string("standard input")
                                         : std::filesystem::path(path).filename().string();
    sim::pic::FileLineSource source(path, nullptr, partial_tail);
    if (!source.Opened()) {
        *error = path + ": " + source.Error();
        return false;
    }
    int64_t day_start = 0;
    if (!DayFromLogName(name, &day_start))
        day_start = days->empty() ? kUnknownCalendarStart + index * kSecondsPerDay
                                  : days->back().day_start_s + kSecondsPerDay;
    LogDay day;
    day.name = name;
    day.day_start_s = day_start;
    std::string message;
    if (!ReadDay(source, day_start, &day, &message)) {
        *error = name + ": " + message;
        return false;
    }
    days->push_back(std::move(day));
    return true;
}

bool PlotFormatOf(const std::string& path, PlotFormat* format) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".svg") {
        *format = PlotFormat::kSvg;
    } else if (extension == ".png") {
        *format = PlotFormat::kPng;
    } else {
        return false;
    }
    return true;
}

namespace {

// Text for a gnuplot single-quoted string: printable ASCII only (file names come from
// outside), quotes doubled.
std::string GnuplotString(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "''";
        else if (c >= ' ' && c <= '~' && c != '`')
            quoted += c;
        else
            quoted += '?';
    }
    return quoted + "'";
}

struct Span {
    int64_t from, to;
};

// The four panels and the scale each draws; a value beyond it is drawn at its edge and
// marked. The scales hold every reading a working pack gives, with room to spare.
constexpr int kPanels = 4;
constexpr int kCurrentPanel = 2;
struct Scale {
    double low, high;
};
constexpr Scale kScales[kPanels] = {
    {0, 100},         // percent: the driver may write up to 254 (255 is unknown)
    {0, 20000},       // mV
    {-20000, 20000},  // mA
    {-100, 200},      // degrees C
};
// The rows of the event marks in the top panel.
constexpr int kEventRow0 = 104;
constexpr int kEventRowStep = 4;
constexpr int kEventPoints[kLogEventCount] = {7, 5, 9, 11, 13, 15};

// The span each averaged current reading covers: a minute, or more over a long span, so
// that the count's flicker of one reading to the next does not draw a solid band.
int64_t CurrentWindow(int64_t first, int64_t last) {
    constexpr int64_t kShortest = 60;
    constexpr int64_t kPerPicture = 400;  // averages across the picture's width
    return std::max<int64_t>(kShortest, (last - first) / kPerPicture);
}

std::string WindowText(int64_t seconds) {
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + "-minute";
    return std::to_string(seconds) + " s";
}

// The current of each line as the mean of the readings within half the window before
// and after it; readings beyond the current's scale stay out of the means.
std::vector<double> AveragedCurrent(const std::vector<LogPoint>& points, int64_t window) {
    std::vector<double> averaged(points.size(), std::nan(""));
    auto usable = [&](const LogPoint& p) {
        return p.reading && p.current_ma >= kScales[kCurrentPanel].low &&
               p.current_ma <= kScales[kCurrentPanel].high;
    };
    size_t from = 0, to = 0;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const int64_t t = points[i].time_s;
        while (to < points.size() && points[to].time_s <= t + window / 2) {
            if (usable(points[to])) {
                sum += points[to].current_ma;
                ++count;
            }
            ++to;
        }
        while (from < to && points[from].time_s < t - window / 2) {
            if (usable(points[from])) {
                sum -= points[from].current_ma;
                --count;
            }
            ++from;
        }
        if (points[i].reading && count > 0)
            averaged[i] = sum / static_cast<double>(count);
        else if (points[i].reading)
            averaged[i] = points[i].current_ma;
    }
    return averaged;
}

// The marks of a panel's values drawn at the edge of its scale, when it has any.
std::string ClippedPlot(int panel, size_t count) {
    if (count == 0) return "";
    return ", \\\n     $clipped" + std::to_string(panel) +
           " using 1:2 with points pt 8 ps 1.2 lc rgb '#000000' title " +
           GnuplotString("beyond the scale, drawn at its edge (" + std::to_string(count) + ")");
}

// The logs joined: every line in time order, the span they cover and the picture's title.
struct JoinedLogs {
    std::vector<LogPoint> points;
    int64_t first = 0, last = 0;
    bool several_days = false;
    std::string title;
};

// The days in time order, each day's lines as written.
JoinedLogs Join(const std::vector<LogDay>& source) {
    std::vector<const LogDay*> days;
    for (const LogDay& day : source)
        if (!day.points.empty()) days.push_back(&day);
    std::stable_sort(days.begin(), days.end(), [](const LogDay* a, const LogDay* b) {
        return a->points.front().time_s < b->points.front().time_s;
    });
    JoinedLogs joined;
    std::vector<LogPoint>& points = joined.points;
    for (const LogDay* day : days)
        points.insert(points.end(), day->points.begin(), day->points.end());
    joined.first = points.empty() ? 0 : points.front().time_s;
    joined.last = joined.first;
    for (const LogPoint& p : points) joined.last = std::max(joined.last, p.time_s);
    if (joined.last == joined.first) joined.last = joined.first + 60;
    joined.several_days = joined.last / kSecondsPerDay != joined.first / kSecondsPerDay;
    if (days.size() == 1)
        joined.title = days.front()->name;
    else if (!days.empty())
        joined.title = days.front()->name + " to " + days.back()->name + " (" +
                       std::to_string(days.size()) + " logs)";
    return joined;
}

// The terminal, the time axis and the layout around the panels.
void WriteSettings(std::ostringstream& s, PlotFormat format, const JoinedLogs& logs) {
    if (format == PlotFormat::kSvg)
        s << "set terminal svg size 1100,900 dynamic font 'sans,11' background rgb 'white'\n";
    else
        s << "set terminal pngcairo size 1100,900 font 'sans,10' background rgb 'white'\n";
    s << "set output\n"
         "set encoding utf8\n"
         "set xdata time\n"
         "set timefmt '%s'\n"
      << "set format x " << (logs.several_days ? "\"%d %b\\n%H:%M\"" : "'%H:%M'") << "\n"
      << "set xrange ['" << logs.first << "':'" << logs.last << "']\n"
      << "set grid xtics ytics lc rgb '#dddddd'\n"
         "set key outside right top vertical noenhanced\n"
         "set lmargin 11\nset rmargin 26\n";
}

// Each panel's values drawn at the edge of its scale: their times and where they are drawn.
using Clipped = std::array<std::vector<std::pair<int64_t, double>>, kPanels>;

// The readings: time, percent, mV, mA (averaged), degrees C; a line without a reading
// is a gap. A value outside its panel's scale (a counter jump gives a current of
// millions of mA) is drawn at the scale's edge and marked there.
Clipped WriteReadings(std::ostringstream& s, const JoinedLogs& logs) {
    const std::vector<LogPoint>& points = logs.points;
    const std::vector<double> current =
        AveragedCurrent(points, CurrentWindow(logs.first, logs.last));
    Clipped clipped;
    s << "$readings << EOD\n";
    for (size_t i = 0; i < points.size(); ++i) {
        const LogPoint& p = points[i];
        if (!p.reading) {
            s << p.time_s << " NaN NaN NaN NaN\n";
            continue;
        }
        const double values[kPanels] = {p.percent < 0 ? std::nan("") : double(p.percent),
                                        double(p.voltage_mv), current[i],
                                        p.temperature_tenths_c / 10.0};
        s << p.time_s;
        for (int panel = 0; panel < kPanels; ++panel) {
            double value = values[panel];
            if (std::isnan(value)) {
                s << " NaN";
                continue;
            }
            const double raw = panel == kCurrentPanel ? double(p.current_ma) : value;
            if (raw < kScales[panel].low || raw > kScales[panel].high) {
                value = std::clamp(raw, kScales[panel].low, kScales[panel].high);
                clipped[panel].emplace_back(p.time_s, value);
            }
            char text[32];
            std::snprintf(text, sizeof text, " %.1f", value);
            s << text;
        }
        s << "\n";
    }
    s << "EOD\n";
    for (int panel = 0; panel < kPanels; ++panel) {
        s << "$clipped" << panel << " << EOD\n";
        for (const auto& [time, value] : clipped[panel]) s << time << ' ' << value << "\n";
        s << "EOD\n";
    }
    return clipped;
}

// How many lines carry each kind of event.
using EventCounts = std::array<int, kLogEventCount>;

// The events, one block each: their times.
EventCounts WriteEvents(std::ostringstream& s, const std::vector<LogPoint>& points) {
    EventCounts count{};
    for (int e = 0; e < kLogEventCount; ++e) {
        s << "$event" << e << " << EOD\n";
        for (const LogPoint& p : points)
            if (p.events & (1u << e)) {
                s << p.time_s << "\n";
                ++count[e];
            }
        s << "EOD\n";
    }
    return count;
}

// Periods on external power, shaded: from the first line online to the first line after
// it that is not (or the last line).
void WriteExternalPower(std::ostringstream& s, const std::vector<LogPoint>& points) {
    std::vector<Span> ac;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].ac_online) continue;
        size_t j = i;
        while (j + 1 < points.size() && points[j + 1].ac_online) ++j;
        const int64_t to = j + 1 < points.size() ? points[j + 1].time_s : points[j].time_s;
        ac.push_back({points[i].time_s, std::max(to, points[i].time_s + 1)});
        i = j;
    }
    int object = 1;
    for (const Span& span : ac)
        s << "set object " << object++ << " rect from '" << span.from << "', graph 0 to '"
          << span.to << "', graph 1 behind fc rgb '#ffe9a8' fs solid 0.7 noborder\n";
}

// Each event a dashed line across every panel, for the kinds that are rare enough to
// tell apart that way (a battery that stays critical suspends at every cycle); every
// event is a mark in the top panel.
void WriteEventLines(std::ostringstream& s, const std::vector<LogPoint>& points,
                     const EventCounts& count) {
    for (const LogPoint& p : points)
        for (int e = 0; e < kLogEventCount; ++e)
            if ((p.events & (1u << e)) && count[e] <= kMostEventLines)
                s << "set arrow from '" << p.time_s << "', graph 0 to '" << p.time_s
                  << "', graph 1 nohead dt 2 lw 1 lc rgb '" << kEventColours[e] << "'\n";
}

// The four panels, one below the other: percent (with the legend of the shading and of
// the events), voltage, current and temperature, the last with the time axis.
void WritePanels(std::ostringstream& s, const JoinedLogs& logs, const Clipped& clipped,
                 const EventCounts& count) {
    s << "set multiplot layout 4,1 title " << GnuplotString(logs.title) << " noenhanced\n"
      << "set tmargin 1\nset bmargin 1\n"
      << "set format x ''\n";
    // The top panel carries the legend of the shading and of the events.
    // Each kind of event marks a row of its own above the percent, so that events of the
    // same moment stand apart.
    s << "set ylabel 'charge (%)'\nset yrange [0:" << kEventRow0 + kEventRowStep * kLogEventCount
      << "]\nset ytics 0,20,100\n"
      << "plot $readings using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'percent', \\\n"
      << "     NaN with boxes fs solid 0.7 noborder lc rgb '#ffe9a8' title 'on external power'"
      << ClippedPlot(0, clipped[0].size());
    for (int e = 0; e < kLogEventCount; ++e)
        if (count[e] > 0)
            s << ", \\\n     $event" << e << " using 1:(" << kEventRow0 + kEventRowStep * e
              << ") with points pt " << kEventPoints[e] << " ps 0.9 lc rgb '" << kEventColours[e]
              << "' title "
              << GnuplotString(std::string(kEventNames[e]) +
                               (count[e] > 1 ? " (" + std::to_string(count[e]) + ")" : ""));
    s << "\n";
    s << "set ylabel 'voltage (mV)'\nset yrange [*:*]\nset ytics autofreq\n"
      << "plot $readings using 1:3 with lines lw 2 lc rgb '#2ca02c' title 'voltage'"
      << ClippedPlot(1, clipped[1].size()) << "\n";
    s << "set ylabel 'current (mA)'\n"
      << "plot $readings using 1:4 with lines lw 2 lc rgb '#d62728' title "
      << GnuplotString("current, " + WindowText(CurrentWindow(logs.first, logs.last)) + " average")
      << ClippedPlot(2, clipped[2].size()) << "\n";
    // Room below the last panel for its time axis (two lines a tick when days are joined)
    // and the axis' name.
    s << "set ylabel 'temperature (°C)'\nset bmargin " << (logs.several_days ? 5 : 3) << "\n"
      << "set format x " << (logs.several_days ? "\"%d %b\\n%H:%M\"" : "'%H:%M'") << "\n"
      << "set xlabel " << (logs.several_days ? "'local date and time'" : "'local time'") << "\n"
      << "plot $readings using 1:5 with lines lw 2 lc rgb '#9467bd' title 'temperature'"
      << ClippedPlot(3, clipped[3].size()) << "\n";
    s << "unset multiplot\n";
}

}  // namespace

std::string PlotScript(const std::vector<LogDay>& source, PlotFormat format) {
    const JoinedLogs logs = Join(source);
    std::ostringstream s;
    WriteSettings(s, format, logs);
    const Clipped clipped = WriteReadings(s, logs);
    const EventCounts count = WriteEvents(s, logs.points);
    WriteExternalPower(s, logs.points);
    WriteEventLines(s, logs.points, count);
    WritePanels(s, logs, clipped, count);
    return s.str();
}

namespace {

// Runs gnuplot on `script` (its standard input) and collects what it writes.
bool RunGnuplot(const std::string& script, std::string* out, std::string* err, int* status) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1]}) close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    char program[] = "gnuplot";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
        errno = spawned;
        return false;
    }
    // Feed the script and read both outputs at once, so that neither side can block the
    // other on a full pipe.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int in_fd = in_pipe[1];
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {out, err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polled[3];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) polled[count++] = {fds[i], POLLIN, 0};
        if (in_fd >= 0) polled[count++] = {in_fd, POLLOUT, 0};
        if (poll(polled, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (!polled[k].revents) continue;
            if (polled[k].fd == in_fd) {
                const ssize_t n = write(in_fd, script.data() + written, script.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) written = script.size();
                if (written >= script.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (polled[k].fd != fds[i]) continue;
                char buffer[65536];
                const ssize_t n = read(fds[i], buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(fds[i]);
                    fds[i] = -1;
                }
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

bool PlotBatteryLogs(const std::vector<LogDay>& days, PlotFormat format, std::string* image,
                     std::string* error) {
    size_t readings = 0;
    for (const LogDay& day : days)
        for (const LogPoint& p : day.points) readings += p.reading ? 1 : 0;
    if (readings == 0) {
        *error = "the logs hold no battery reading to plot";
        return false;
    }
    // A gnuplot that ends before it has read the whole script must not end this program:
    // SIGPIPE is held back on this thread while it writes, and taken if it came.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::string err;
    int status = 0;
    const bool ran = RunGnuplot(PlotScript(days, format), image, &err, &status);
    const int spawn_errno = errno;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&previous, SIGPIPE)) {
        const timespec now{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!ran) {
        *error = std::string("cannot run gnuplot: ") + std::strerror(spawn_errno) +
                 " (install it, e.g. apt-get install gnuplot-nox)";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        *error = "gnuplot is not installed (e.g. apt-get install gnuplot-nox)";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || image->empty()) {
        while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
        *error = "gnuplot failed" + (err.empty() ? std::string() : ": " + err);
        return false;
    }
    return true;
}

}  // namespace devsim
