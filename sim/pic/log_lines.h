// The lines of a CSV battery log as the battery driver writes it: a header that names the
// columns, then one line per gauge cycle. Fields are found by column name and read as
// numbers or times of day; every fault names its line ("line 7: SPS BatteryVoltage: \"12x\"
// is not a valid value"), so that a damaged log is reported, never half understood.
//
//   sim::pic::LogLines log(text);
//   int voltage = -1;
//   if (!log.ReadHeader() || !log.Require("SPS BatteryVoltage", &voltage)) Fail(log.Error());
//   for (uint32_t mv = 0; log.Next();)
//       if (!log.Number(voltage, 0xFFFF, &mv)) Fail(log.Error());
//   if (!log.Error().empty()) Fail(log.Error());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::pic {

class LogLines {
  public:
    explicit LogLines(std::string_view text) : text_(text) {}

    // Reads the first line that is not blank as the header; false (with the error) when
    // there is none or it holds a zero byte.
    bool ReadHeader();
    // The next line that is not blank, split into its fields; false at the end of the text
    // and on a fault (a zero byte, another number of fields than the header has), which
    // Error() then tells.
    bool Next();

    // The index of a column, -1 when the header has none.
    int Column(std::string_view name) const;
    // The same, with the error "no column \"NAME\" in the header" when it is missing.
    bool Require(const char* name, int* index);

    std::string_view Field(int index) const { return fields_[static_cast<size_t>(index)]; }
    // A decimal number, or hexadecimal after "0x", from 0 to `max`.
    bool Number(int index, uint32_t max, uint32_t* value);
    // A decimal number, with a sign, from `min` to `max`.
    bool Signed(int index, long min, long max, long* value);
    // "H:M:S" as the log writes it ("%2d:%2d:%2d", so " 9: 0: 5"), in seconds of the day.
    bool TimeOfDay(int index, int* seconds);
    // Sets the error for the current line.
    bool Fail(const std::string& message);

    // The current line's number, from 1.
    int Line() const { return line_; }
    size_t HeaderSize() const { return header_.size(); }
    // "line N: ...", or empty.
    const std::string& Error() const { return error_; }

  private:
    bool NextLine(std::string_view* line);
    bool BadValue(int index);

    std::string_view text_;
    size_t begin_ = 0;
    int line_ = 0;
    std::vector<std::string> header_;
    std::vector<std::string_view> fields_;
    std::string error_;
};

}  // namespace sim::pic
