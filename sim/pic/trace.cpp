// Reading the CSV battery log. Every malformed row is an error naming its line, so that a
// damaged log is reported rather than replayed half-understood.
#include "sim/pic/trace.h"

#include <fstream>
#include <sstream>

#include "sim/pic/log_lines.h"

namespace sim::pic {
namespace {

// Turns the CSV log text into one TraceRow per data row. LoadTrace reads the whole file and hands
// its text to ParseTrace, which looks up the column positions once from the header and then uses
// them for every row. The first failure ends the parse, and the rows read so far are dropped.
constexpr const char* kTime = "Time";
constexpr const char* kHavePacket = "Have Packet";
constexpr const char* kAcLineStatus = "SPS ACLineStatus";
// The packet's words in Packet order.
constexpr const char* kPacketColumns[8] = {
    "PIC Hi Volt ADC", "PIC Lo Volt ADC", "PIC Batt Temp",    "PIC Discharge Cnt",
    "PIC Charge Cnt",  "PIC Version",     "PIC Ambient Temp", "PIC Status",
};

}  // namespace

std::optional<std::vector<TraceRow>> ParseTrace(std::string_view text, std::string* error) {
    LogLines log(text);
    auto fail = [&]() {
        if (error) *error = log.Error();
        return std::nullopt;
    };
    int have_index = -1;
    int ac_index = -1;
    int packet_index[8];
    if (!log.ReadHeader() || !log.Require(kHavePacket, &have_index) ||
        !log.Require(kAcLineStatus, &ac_index))
        return fail();
    for (int w = 0; w < 8; ++w)
        if (!log.Require(kPacketColumns[w], &packet_index[w])) return fail();
    // Looked up without Require, so a log with no such column still parses and its rows keep
    // seconds_of_day empty.
    const int time_index = log.Column(kTime);

    std::vector<TraceRow> rows;
    while (log.Next()) {
        TraceRow row;
        row.line = log.Line();
        uint32_t value = 0;
        if (!log.Number(have_index, 1, &value)) return fail();
        row.have_packet = value == 1;
        // Any value the check lets through other than 1 counts as offline, so 0 and 255 both give
        // false.
        if (!log.Number(ac_index, 0xFF, &value)) return fail();
        row.ac_online = value == 1;
        WORD words[8];
        for (int w = 0; w < 8; ++w) {
            if (!log.Number(packet_index[w], 0xFFFF, &value)) return fail();
            words[w] = static_cast<WORD>(value);
        }
        // words[w] came from the column named by kPacketColumns[w], so that array's order must
        // match Packet's fields, whatever the order in the file.
        row.packet =
            Packet{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
        if (time_index >= 0) {
            int seconds = 0;
            if (!log.TimeOfDay(time_index, &seconds)) return fail();
            row.seconds_of_day = seconds;
        }
        rows.push_back(row);
    }
    // The loop also ends when Next() stops on an error; without this check a damaged log would
    // come back as a shorter, valid one.
    if (!log.Error().empty()) return fail();
    return rows;
}

std::optional<std::vector<TraceRow>> LoadTrace(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot open the file";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string message;
    // The temporary string outlives the call, and the rows keep no views into it.
    auto rows = ParseTrace(text.str(), &message);
    if (!rows && error) *error = path + ": " + message;
    return rows;
}

}  // namespace sim::pic
