// The lines of a CSV battery log as the battery driver writes it: a header that names the
// columns, then one line per gauge cycle. Fields are found by column name and read as
// numbers or times of day; every fault names its line ("line 7: SPS BatteryVoltage: \"12x\"
// is not a valid value"), so that a damaged log is reported, never half understood.
//
// The lines come from a LineSource: text in memory, or a file read once as a stream (a
// regular file, a FIFO, a pipe, standard input as "-"). Either way no line may be longer
// than kLongestLogLine bytes, so that no input, however large, is held whole in memory.
//
//   sim::pic::LogLines log(text);
//   int voltage = -1;
//   if (!log.ReadHeader() || !log.Require("SPS BatteryVoltage", &voltage)) Fail(log.Error());
//   for (uint32_t mv = 0; log.Next();)
//       if (!log.Number(voltage, 0xFFFF, &mv)) Fail(log.Error());
//   if (!log.Error().empty()) Fail(log.Error());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::pic {

// A log line is well under 400 bytes and its header 342; anything longer is not a log.
constexpr size_t kLongestLogLine = 4096;

// Where the lines come from, one at a time.
class LineSource {
  public:
    virtual ~LineSource() = default;
    // The next line without its line break; false at the end, or on a fault, which
    // Error() then tells (without a line number).
    virtual bool NextLine(std::string* line) = 0;
    const std::string& Error() const { return error_; }

  protected:
    std::string error_;
};

// Lines of text in memory. With `partial_tail`, a last line that does not end in a line
// break yet (a line being written) is left out.
class TextLineSource : public LineSource {
  public:
    explicit TextLineSource(std::string_view text, bool partial_tail = false);
    bool NextLine(std::string* line) override;

  private:
    std::string_view text_;
    size_t begin_ = 0;
};

// Lines of a file read once, front to back, as a stream: "-" is standard input. The file
// is opened without waiting (a FIFO without a writer yet does not hold the open), and
// every wait for more input asks `stop` ten times a second, so a stop request ends the
// reading at any moment.
class FileLineSource : public LineSource {
  public:
    FileLineSource(const std::string& path, std::function<bool()> stop = nullptr,
                   bool partial_tail = false);
    ~FileLineSource() override;
    FileLineSource(const FileLineSource&) = delete;
    FileLineSource& operator=(const FileLineSource&) = delete;
    // False when the file did not open; Error() tells why.
    bool Opened() const { return fd_ >= 0; }
    // True when the reading ended because `stop` asked.
    bool Stopped() const { return stopped_; }
    bool NextLine(std::string* line) override;

  private:
    bool Fill();

    int fd_ = -1;
    bool owned_ = false;
    bool ended_ = false;
    bool stopped_ = false;
    bool partial_tail_ = false;
    std::function<bool()> stop_;
    std::string buffer_;
    size_t begin_ = 0;
};

class LogLines {
  public:
    // Over text in memory (see TextLineSource).
    explicit LogLines(std::string_view text, bool partial_tail = false);
    // Over a source the caller keeps alive.
    explicit LogLines(LineSource& source) : source_(&source) {}

    // Reads the first line that is not blank as the header (a UTF-8 byte-order mark
    // before it is dropped); false (with the error) when there is none or it holds a zero
    // byte.
    bool ReadHeader();
    // The next line that is not blank, split into its fields; false at the end of the text
    // and on a fault (a zero byte, another number of fields than the header has, a line
    // too long), which Error() then tells.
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

    std::unique_ptr<TextLineSource> own_source_;
    LineSource* source_;
    std::string current_;
    int line_ = 0;
    std::vector<std::string> header_;
    std::vector<std::string_view> fields_;
    std::string error_;
};

}  // namespace sim::pic
