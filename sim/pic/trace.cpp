// Reading the CSV battery log for replay, through the one reader of battery logs. Every
// malformed row is an error naming its line, so that a damaged log is reported rather
// than replayed half-understood.
#include "sim/pic/trace.h"

#include "sim/pic/log_rows.h"

namespace sim::pic {
namespace {

std::optional<std::vector<TraceRow>> ReadTrace(LineSource& source, std::string* error) {
    LogRowReader reader(source);
    auto fail = [&]() {
        if (error) *error = reader.Error();
        return std::nullopt;
    };
    if (!reader.ReadHeader() || !reader.Require(LogColumn::kHavePacket) ||
        !reader.Require(LogColumn::kAcLineStatus))
        return fail();
    for (int c = static_cast<int>(LogColumn::kHiVoltAdc); c <= static_cast<int>(LogColumn::kStatus);
         ++c)
        if (!reader.Require(static_cast<LogColumn>(c))) return fail();
    std::vector<TraceRow> rows;
    for (LogRow row; reader.Next(&row);)
        rows.push_back(TraceRow{row.line, row.have_packet, row.packet, row.ac_line_status == 1,
                                row.seconds_of_day});
    if (!reader.Error().empty()) return fail();
    return rows;
}

}  // namespace

std::optional<std::vector<TraceRow>> ParseTrace(std::string_view text, std::string* error) {
    TextLineSource source(text);
    return ReadTrace(source, error);
}

std::optional<std::vector<TraceRow>> LoadTrace(const std::string& path, std::string* error,
                                               const std::function<bool()>& stop,
                                               bool* stopped) {
    FileLineSource source(path, stop);
    if (stopped) *stopped = false;
    if (!source.Opened()) {
        if (error) *error = path + ": " + source.Error();
        return std::nullopt;
    }
    std::string message;
    auto rows = ReadTrace(source, &message);
    if (stopped) *stopped = source.Stopped();
    if (!rows && error) *error = (path == "-" ? std::string("standard input") : path) + ": " + message;
    return rows;
}

}  // namespace sim::pic
