// A recorded battery log, read back for replay: the CSV file the battery driver writes
// each day (header line "Time,Have Packet,PIC Hi Volt ADC,..."), one row per gauge cycle
// with whether a packet came, the packet's eight words and the AC state of that cycle.
// Columns are found by name, so the other columns may be in any order or missing; a
// row is valid as for every reader of the log (sim/pic/log_rows.h).
//
//   std::string error;
//   auto trace = sim::pic::LoadTrace("ABC_2008_03_07.csv", &error);
//   if (!trace) std::fprintf(stderr, "%s\n", error.c_str());   // "...: line 7: ..."
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/pic/packet.h"

namespace sim::pic {

struct TraceRow {
    int line = 0;              // in the file, from 1 (the header)
    bool have_packet = false;  // "Have Packet"
    Packet packet{};           // the "PIC ..." columns
    bool ac_online = false;    // "SPS ACLineStatus" is 1
    // "Time", the local time of day of the cycle in seconds ("%2d:%2d:%2d", so " 9: 0: 5"),
    // when the log has that column.
    std::optional<int> seconds_of_day;
};

// Parses the log's text. On error: nullopt and a message that starts with "line N: ".
std::optional<std::vector<TraceRow>> ParseTrace(std::string_view text, std::string* error);
// Reads a file once, as a stream ("-" is standard input; a FIFO or a pipe works too), and
// parses it; messages start with the path. `stop`, when given, is asked while the reading
// waits for input; when it says stop, the reading ends with nullopt and *stopped set.
std::optional<std::vector<TraceRow>> LoadTrace(const std::string& path, std::string* error,
                                               const std::function<bool()>& stop = nullptr,
                                               bool* stopped = nullptr);

}  // namespace sim::pic
