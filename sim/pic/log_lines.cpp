// Reading the lines and fields of a CSV battery log.
#include "sim/pic/log_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace sim::pic {
namespace {

// Reads a CSV log as numbered lines, named columns and checked values. A line source cuts raw
// lines from memory or a file descriptor; LogLines trims them, skips blank ones, splits them and
// parses single fields on request. ReadHeader has to come before Next, which compares each line's
// field count with the header's. The fields are views into the current line's buffer, so they hold
// only until the next line is read. Faults end up in one error string, where Fail puts the line
// number in front.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The carriage return is stripped here because lines are cut at the line feed alone, which
    // leaves it at the end of CRLF lines.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Each comma separates, as there is no quoting. "a,,b," gives four fields, the second and fourth
// of them empty.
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

bool ParseUnsigned(std::string_view text, uint32_t max, uint32_t* value) {
    int base = 10;
    // The prefix is removed because from_chars does not accept it in base 16. A bare "0x" stays
    // decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    // Parsing in 64 bits lets 4294967296 be seen as too large instead of being cut to 0. Being
    // unsigned, it also refuses a minus sign.
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    // The end check refuses trailing characters: "12x" parses as 12 but stops before the x.
    if (ec != std::errc() || end != text.data() + text.size() || parsed > max) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr int kStopPollMs = 100;
constexpr size_t kReadChunk = 64 * 1024;

std::string TooLong() {
    return "longer than " + std::to_string(kLongestLogLine) +
           " bytes, which no line of a battery log is";
}

}  // namespace

// Only a view is kept, so the caller's text must outlive the source. With a partial tail, "a\nb"
// shrinks to "a\n", and text without any line break becomes empty.
TextLineSource::TextLineSource(std::string_view text, bool partial_tail) : text_(text) {
    if (partial_tail) {
        const size_t last_break = text_.rfind('\n');
        text_ = text_.substr(0, last_break == std::string_view::npos ? 0 : last_break + 1);
    }
}

bool TextLineSource::NextLine(std::string* line) {
    if (begin_ >= text_.size()) return false;
    size_t end = text_.find('\n', begin_);
    if (end == std::string_view::npos) end = text_.size();
    if (end - begin_ > kLongestLogLine) {
        error_ = TooLong();
        return false;
    }
    line->assign(text_.substr(begin_, end - begin_));
    // After a last line without a break this lands one past the end, which the check at the top
    // allows for. Text that does end in a break yields no extra empty line.
    begin_ = end + 1;
    return true;
}

FileLineSource::FileLineSource(const std::string& path, std::function<bool()> stop,
                               bool partial_tail)
    : partial_tail_(partial_tail), stop_(std::move(stop)) {
    // Standard input is not owned, so the destructor leaves it open.
    if (path == "-") {
        fd_ = STDIN_FILENO;
        return;
    }
    // Without O_NONBLOCK the open of a FIFO waits for a writer, deaf to any stop.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        error_ = std::string("cannot open the file (") + std::strerror(errno) + ")";
        return;
    }
    // Non-blocking mode served only the open and is cleared again; from here on the poll in Fill
    // does the waiting.
    owned_ = true;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

FileLineSource::~FileLineSource() {
    if (owned_) ::close(fd_);
}

// Reads more of the file; false at its end, on a fault or on a stop.
bool FileLineSource::Fill() {
    if (ended_ || fd_ < 0) return false;
    for (;;) {
        // Asked before every poll and read, so a stop is noticed both on an idle stream and on one
        // that never pauses. Setting the error keeps NextLine from handing out a half-read line as
        // the last one.
        if (stop_ && stop_()) {
            stopped_ = true;
            error_ = "stopped";
            return false;
        }
        pollfd polled{fd_, POLLIN, 0};
        const int ready = ::poll(&polled, 1, kStopPollMs);
        if (ready < 0 && errno != EINTR) {
            error_ = std::string("cannot read the file (") + std::strerror(errno) + ")";
            return false;
        }
        // A timeout and an interrupted poll both go back to the stop check.
        if (ready <= 0) continue;
        char chunk[kReadChunk];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Opening a folder for reading succeeds, so it is the first read that reveals it.
            if (errno == EISDIR)
                error_ = "it is a folder, not a battery log";
            else
                error_ = std::string("cannot read the file (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0) {
            ended_ = true;
            return false;
        }
        // Lines already handed out were copied, so their bytes can go. NextLine calls only with at
        // most kLongestLogLine bytes unread, which bounds the buffer to that plus one chunk.
        buffer_.erase(0, begin_);
        begin_ = 0;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

bool FileLineSource::NextLine(std::string* line) {
    for (;;) {
        const size_t end = buffer_.find('\n', begin_);
        if (end != std::string::npos) {
            if (end - begin_ > kLongestLogLine) {
                error_ = TooLong();
                return false;
            }
            line->assign(buffer_, begin_, end - begin_);
            begin_ = end + 1;
            return true;
        }
        // Without this check, a stream that never sends a line break would grow the buffer without
        // limit.
        if (buffer_.size() - begin_ > kLongestLogLine) {
            error_ = TooLong();
            return false;
        }
        if (!Fill()) {
            if (!error_.empty() || begin_ >= buffer_.size() || partial_tail_) return false;
            // A last line without a line break.
            line->assign(buffer_, begin_, std::string::npos);
            begin_ = buffer_.size();
            return true;
        }
    }
}

LogLines::LogLines(std::string_view text, bool partial_tail)
    : own_source_(std::make_unique<TextLineSource>(text, partial_tail)),
      source_(own_source_.get()) {}

bool LogLines::Fail(const std::string& message) {
    error_ = "line " + std::to_string(line_) + ": " + message;
    return false;
}

bool LogLines::NextLine(std::string_view* line) {
    for (;;) {
        // Counted before reading, so a source's fault names the line that could not be delivered.
        // At a plain end the count is taken back and stays on the last line.
        ++line_;
        if (!source_->NextLine(&current_)) {
            if (!source_->Error().empty()) return Fail(source_->Error());
            --line_;
            return false;
        }
        *line = Trim(current_);
        // The mark is not a blank, so Trim leaves it in place and blanks behind it need a second
        // trim. A first line holding only the mark then counts as blank.
        if (line_ == 1 && line->substr(0, kUtf8Bom.size()) == kUtf8Bom)
            *line = Trim(line->substr(kUtf8Bom.size()));
        // Blank lines are skipped but counted, so reported numbers match the file.
        if (line->empty()) continue;
        if (line->find('\0') != std::string_view::npos) return Fail("a zero byte in the text");
        return true;
    }
}

bool LogLines::ReadHeader() {
    std::string_view line;
    if (!NextLine(&line)) {
        if (error_.empty()) {
            // Empty text leaves the count at 0, and the message should still name a line from 1
            // up.
            if (line_ == 0) line_ = 1;
            Fail("no header line");
        }
        return false;
    }
    // The names are copied into strings because the next line overwrites the buffer these views
    // point into.
    for (std::string_view field : SplitFields(line)) header_.emplace_back(field);
    return true;
}

bool LogLines::Next() {
    std::string_view line;
    if (!NextLine(&line)) return false;
    fields_ = SplitFields(line);
    if (fields_.size() != header_.size())
        return Fail(std::to_string(fields_.size()) + " fields where the header has " +
                    std::to_string(header_.size()));
    return true;
}

int LogLines::Column(std::string_view name) const {
    // The comparison is exact, and of two columns with the same name the first one wins.
    for (size_t i = 0; i < header_.size(); ++i)
        if (header_[i] == name) return static_cast<int>(i);
    return -1;
}

bool LogLines::Require(const char* name, int* index) {
    *index = Column(name);
    if (*index >= 0) return true;
    return Fail(std::string("no column \"") + name + "\" in the header");
}

bool LogLines::BadValue(int index) {
    return Fail(header_[static_cast<size_t>(index)] + ": \"" + std::string(Field(index)) +
                "\" is not a valid value");
}

bool LogLines::Number(int index, uint32_t max, uint32_t* value) {
    return ParseUnsigned(Field(index), max, value) || BadValue(index);
}

bool LogLines::Signed(int index, long min, long max, long* value) {
    const std::string_view text = Field(index);
    long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // A leading minus is accepted, but a plus or a "0x" prefix is not. The value is written only
    // after every check has passed.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed < min ||
        parsed > max)
        return BadValue(index);
    *value = parsed;
    return true;
}

bool LogLines::TimeOfDay(int index, int* seconds) {
    constexpr uint32_t kLargest[3] = {23, 59, 59};
    uint32_t parts[3] = {0, 0, 0};
    std::string_view text = Field(index);
    for (int i = 0; i < 3; ++i) {
        // The last part takes all that remains, so a fourth part as in "1:2:3:4" is refused. A
        // missing colon gives an empty part, which fails before the prefix is removed. " 9: 0: 5"
        // gives 9, 0 and 5, hence 32405 seconds.
        const size_t end = i < 2 ? text.find(':') : text.size();
        const std::string_view part =
            end == std::string_view::npos ? std::string_view() : Trim(text.substr(0, end));
        if (part.empty() || part.size() > 2 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            !ParseUnsigned(part, kLargest[i], &parts[i]))
            return Fail(header_[static_cast<size_t>(index)] + ": \"" + std::string(Field(index)) +
                        "\" is not a time of day (H:M:S)");
        text.remove_prefix(i < 2 ? end + 1 : end);
    }
    *seconds = static_cast<int>(parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

}  // namespace sim::pic
