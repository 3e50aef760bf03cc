// Reading the CSV battery log. Every malformed row is an error naming its line, so that a
// damaged log is reported rather than replayed half-understood.
#include "sim/pic/trace.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace sim::pic {
namespace {

constexpr const char* kTime = "Time";
constexpr const char* kHavePacket = "Have Packet";
constexpr const char* kAcLineStatus = "SPS ACLineStatus";
// The packet's words in Packet order.
constexpr const char* kPacketColumns[8] = {
    "PIC Hi Volt ADC", "PIC Lo Volt ADC", "PIC Batt Temp",    "PIC Discharge Cnt",
    "PIC Charge Cnt",  "PIC Version",     "PIC Ambient Temp", "PIC Status",
};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t begin = 0;
    for (;;) {
        const size_t comma = line.find(',', begin);
        fields.push_back(Trim(line.substr(begin, comma - begin)));
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
    return fields;
}

// A decimal number, or hexadecimal after "0x", no larger than `max`.
bool ParseNumber(std::string_view text, uint32_t max, uint32_t* value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    if (ec != std::errc() || end != text.data() + text.size() || parsed > max) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// "H:M:S", each part one or two decimal digits with spaces allowed around it: the log
// writes the time with "%2d:%2d:%2d" (" 9: 0: 5").
bool ParseTimeOfDay(std::string_view text, int* seconds) {
    constexpr uint32_t kLargest[3] = {23, 59, 59};
    uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? text.find(':') : text.size();
        if (end == std::string_view::npos) return false;
        const std::string_view part = Trim(text.substr(0, end));
        if (part.empty() || part.size() > 2 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            !ParseNumber(part, kLargest[i], &parts[i]))
            return false;
        text.remove_prefix(i < 2 ? end + 1 : end);
    }
    *seconds = static_cast<int>(parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

std::string LinePrefix(int line) {
    return "line " + std::to_string(line) + ": ";
}

}  // namespace

std::optional<std::vector<TraceRow>> ParseTrace(std::string_view text, std::string* error) {
    auto fail = [&](int line, const std::string& message) {
        if (error) *error = LinePrefix(line) + message;
        return std::nullopt;
    };
    std::vector<TraceRow> rows;
    std::vector<std::string> header;
    int have_index = -1;
    int ac_index = -1;
    int time_index = -1;
    int packet_index[8];
    int line_number = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(begin, end - begin));
        begin = end + 1;
        ++line_number;
        if (line.empty()) continue;
        if (line.find('\0') != std::string_view::npos)
            return fail(line_number, "a zero byte in the text");
        const std::vector<std::string_view> fields = SplitFields(line);

        if (header.empty()) {
            for (std::string_view field : fields) header.emplace_back(field);
            auto find = [&](const char* name) {
                for (size_t i = 0; i < header.size(); ++i)
                    if (header[i] == name) return static_cast<int>(i);
                return -1;
            };
            have_index = find(kHavePacket);
            time_index = find(kTime);
            ac_index = find(kAcLineStatus);
            if (have_index < 0) return fail(line_number, "no column \"Have Packet\" in the header");
            if (ac_index < 0)
                return fail(line_number, "no column \"SPS ACLineStatus\" in the header");
            for (int w = 0; w < 8; ++w) {
                packet_index[w] = find(kPacketColumns[w]);
                if (packet_index[w] < 0)
                    return fail(line_number, std::string("no column \"") + kPacketColumns[w] +
                                                 "\" in the header");
            }
            continue;
        }

        if (fields.size() != header.size())
            return fail(line_number, std::to_string(fields.size()) +
                                         " fields where the header has " +
                                         std::to_string(header.size()));
        TraceRow row;
        row.line = line_number;
        uint32_t value = 0;
        auto number = [&](int index, uint32_t max) {
            return ParseNumber(fields[static_cast<size_t>(index)], max, &value);
        };
        auto bad = [&](int index) {
            return fail(line_number, header[static_cast<size_t>(index)] + ": \"" +
                                         std::string(fields[static_cast<size_t>(index)]) +
                                         "\" is not a valid value");
        };
        if (!number(have_index, 1)) return bad(have_index);
        row.have_packet = value == 1;
        if (!number(ac_index, 0xFF)) return bad(ac_index);
        row.ac_online = value == 1;
        WORD words[8];
        for (int w = 0; w < 8; ++w) {
            if (!number(packet_index[w], 0xFFFF)) return bad(packet_index[w]);
            words[w] = static_cast<WORD>(value);
        }
        row.packet =
            Packet{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
        if (time_index >= 0) {
            int seconds = 0;
            if (!ParseTimeOfDay(fields[static_cast<size_t>(time_index)], &seconds))
                return fail(line_number, "Time: \"" +
                                             std::string(fields[static_cast<size_t>(time_index)]) +
                                             "\" is not a time of day (H:M:S)");
            row.seconds_of_day = seconds;
        }
        rows.push_back(row);
    }
    if (header.empty()) return fail(line_number == 0 ? 1 : line_number, "no header line");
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
    auto rows = ParseTrace(text.str(), &message);
    if (!rows && error) *error = path + ": " + message;
    return rows;
}

}  // namespace sim::pic
