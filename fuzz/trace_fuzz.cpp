// Fuzz target for the reader of recorded battery logs that the microcontroller replays.
// Any input is either refused with a message that starts with "line N: ", or read into
// rows; the rows, written back as a log, read back into the same rows.
//
//   trace_fuzz fuzz/trace_corpus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/pic/trace.h"

namespace {

// The rows as a log with only the columns the reader takes, in another order than the
// battery driver writes them; the time of day when the rows have one.
std::string WriteBack(const std::vector<sim::pic::TraceRow>& rows) {
    const bool timed = !rows.empty() && rows.front().seconds_of_day.has_value();
    std::string text =
        "PIC Status,SPS ACLineStatus,PIC Ambient Temp,PIC Version,PIC Charge Cnt,"
        "PIC Discharge Cnt,PIC Batt Temp,PIC Lo Volt ADC,PIC Hi Volt ADC,Have Packet";
    text += timed ? ",Time\r\n" : "\r\n";
    for (const sim::pic::TraceRow& row : rows) {
        const sim::pic::Packet& p = row.packet;
        char line[160];
        std::snprintf(line, sizeof line, "0x%X,%d,%u,0x%X,%u,%u,%u,%u,%u,%d", p.Status,
                      row.ac_online ? 1 : 0, p.AmbientTempAdc, p.Version, p.ChargeCount,
                      p.DischargeCount, p.BattTempAdc, p.LoVoltAdc, p.HiVoltAdc,
                      row.have_packet ? 1 : 0);
        text += line;
        if (timed) {
            const int t = row.seconds_of_day.value_or(-1);
            std::snprintf(line, sizeof line, ",%2d:%2d:%2d", t / 3600, t / 60 % 60, t % 60);
            text += line;
        }
        text += "\r\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto rows = sim::pic::ParseTrace(text, &error);
    if (!rows) {
        if (error.rfind("line ", 0) != 0) __builtin_trap();
        return 0;
    }
    for (const sim::pic::TraceRow& row : *rows)
        if (row.line < 2) __builtin_trap();  // the header is line 1 at the earliest
    const auto again = sim::pic::ParseTrace(WriteBack(*rows), &error);
    if (!again || again->size() != rows->size()) __builtin_trap();
    for (size_t i = 0; i < rows->size(); ++i) {
        const sim::pic::TraceRow& a = (*rows)[i];
        const sim::pic::TraceRow& b = (*again)[i];
        if (a.have_packet != b.have_packet || a.ac_online != b.ac_online ||
            !(a.packet == b.packet) || a.seconds_of_day != b.seconds_of_day)
            __builtin_trap();
    }
    return 0;
}
