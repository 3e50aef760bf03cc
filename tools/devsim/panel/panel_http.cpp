// Requests and answers of the front panel's server, parsed and written by the rules of
// HTTP/1.1 that a browser and a script rely on; anything ambiguous is refused rather than
// guessed at.
#include "panel/panel_http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <httplib.h>

namespace devsim::http {
namespace {

// A chunk's size line (with its extensions) and the trailer after the last chunk.
constexpr size_t kMaxChunkLine = 1024;
// Applies twice in BodyReader::Feed: to a single trailer line while it is gathered, and to the sum
// of all trailer lines.
constexpr size_t kMaxTrailerBytes = 8u << 10;
// Hex digits of a chunk size: 15 keep it far below 2^64.
constexpr size_t kMaxSizeDigits = 15;
// A Content-Length of more digits than this cannot be a body anyone sends.
constexpr size_t kMaxLengthDigits = 18;

// Accepts the characters of an HTTP token. ParseHead uses it for methods and header names, so
// "Host : x" is refused because of the space before the colon.
bool TokenChar(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// that text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Returns false so that a parser can set the status and the reason and leave in a single return
// statement.
bool Fail(int code, std::string message, int* status, std::string* why) {
    *status = code;
    *why = std::move(message);
    return false;
}

}  // namespace

// Compares exactly, and ParseHead stores names in lower case, so ask for "content-length". With
// duplicates the first one wins; the pointer holds only while `headers` is unchanged.
const std::string* Request::Find(std::string_view name) const {
    for (const Header& header : headers)
        if (header.name == name) return &header.value;
    return nullptr;
}

size_t Request::Count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const Header& h) { return h.name == name; }));
}

// The query is kept undecoded in the request and is split and decoded here on each call. A key
// given twice yields two values, a missing key an empty vector.
std::vector<std::string> Request::Param(const std::string& key) const {
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    std::vector<std::string> values;
    for (auto [at, end] = params.equal_range(key); at != end; ++at) values.push_back(at->second);
    return values;
}

// Reads every Connection header as a comma-separated list. "close" beats "keep-alive" wherever it
// stands; with neither, HTTP/1.1 stays open and HTTP/1.0 closes.
bool Request::KeepAlive() const {
    bool close = false, keep = false;
    for (const Header& header : headers) {
        if (header.name != "connection") continue;
        std::string_view rest = header.value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string token = Lower(Trim(rest.substr(0, comma)));
            close = close || token == "close";
            keep = keep || token == "keep-alive";
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (close) return false;
    return minor_version >= 1 || keep;
}

// Returns the index just past the empty line, or npos if more input is needed: "GET /
// HTTP/1.1\r\n\r\n" gives 18. When resuming after more bytes arrive, `from` must step back at
// least two bytes, since the earlier input may have ended in "\n\r".
size_t HeadEnd(std::string_view input, size_t from) {
    // A line end is "\r\n" or, from a lax client, "\n"; the head ends at an empty line.
    for (size_t at = input.find('\n', from); at != std::string_view::npos;
         at = input.find('\n', at + 1)) {
        if (at + 1 < input.size() && input[at + 1] == '\n') return at + 2;
        if (at + 2 < input.size() && input[at + 1] == '\r' && input[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

// On refusal `status` and `why` are set, and `request` may already be partly filled, so it is
// usable only after true.
bool ParseHead(std::string_view head, Request* request, int* status, std::string* why) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < head.size();) {
        size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    // Empty lines before the request line are allowed (a client's stray line end).
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    if (first == lines.size()) return Fail(400, "an empty request", status, why);
    // The extra one allows for the empty line that ends the head, which is also in `lines`.
    if (lines.size() - first - 1 > kMaxHeaderLines + 1)
        return Fail(431, "the request has more than " + std::to_string(kMaxHeaderLines) +
                             " header lines",
                    status, why);

    const std::string_view line = lines[first];
    const size_t space1 = line.find(' ');
    const size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    // Exactly two spaces are accepted, so a target with a raw space in it is refused instead of
    // being cut at a guess.
    if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos)
        return Fail(400, "the request line is not METHOD PATH HTTP/1.1", status, why);
    const std::string_view method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = line.substr(space2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(),
                                       [](char c) { return TokenChar(static_cast<unsigned char>(c)); }))
        return Fail(400, "the request's method is not a word", status, why);
    // The length is tested first, which keeps the fixed indexes below within the text.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(version[5]) ||
        version[6] != '.' || !std::isdigit(version[7]))
        return Fail(400, "the request line does not end in HTTP/1.1", status, why);
    if (version[5] != '1') return Fail(505, "this server speaks HTTP/1.1", status, why);
    // The cast lets bytes from 0x80 up pass, while spaces and control characters are refused. Full
    // URLs and "*" fail on the first character.
    if (target.empty() || target.front() != '/' ||
        std::any_of(target.begin(), target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; }))
        return Fail(400, "the request's path does not start with /", status, why);

    request->method = std::string(method);
    request->minor_version = version[7] - '0';
    const size_t question = target.find('?');
    // The target is split at "?" before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives path "/a?b" and query "x=1". The false leaves "+" as it is.
    request->path = httplib::detail::decode_url(std::string(target.substr(0, question)), false);
    request->query =
        question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
    request->headers.clear();
    for (size_t i = first + 1; i < lines.size(); ++i) {
        const std::string_view field = lines[i];
        if (field.empty()) break;
        if (field.front() == ' ' || field.front() == '\t')
            return Fail(400, "a header line continues the one before it", status, why);
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(field.begin(), field.begin() + static_cast<long>(colon),
                         [](char c) { return TokenChar(static_cast<unsigned char>(c)); }))
            return Fail(400, "a header line is not Name: value", status, why);
        const std::string_view value = Trim(field.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) {
                return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F;
            }))
            return Fail(400, "a header's value holds a control character", status, why);
        // Lower-casing here is what lets Find and Count compare names directly.
        request->headers.push_back({Lower(field.substr(0, colon)), std::string(value)});
    }
    return true;
}

// Works out how the body is delimited before any of it is read. With neither header it returns
// true and leaves the default framing.
bool BodyFraming(const Request& request, Framing* framing, int* status, std::string* why) {
    *framing = Framing{};
    const size_t codings = request.Count("transfer-encoding");
    const size_t lengths = request.Count("content-length");
    if (codings > 0) {
        // With both headers, two readers could disagree on where the body ends and the next
        // request begins.
        if (lengths > 0)
            return Fail(400, "a body is sent with Content-Length or in chunks, not both", status, why);
        if (codings > 1 || Lower(*request.Find("transfer-encoding")) != "chunked")
            return Fail(501, "a body is sent as it is or in chunks (Transfer-Encoding: chunked)",
                        status, why);
        if (request.minor_version == 0)
            return Fail(400, "an HTTP/1.0 request cannot send its body in chunks", status, why);
        framing->chunked = true;
        return true;
    }
    if (lengths == 0) return true;
    const std::string& text = *request.Find("content-length");
    // Repeated headers are refused even when they agree. At most 18 digits fit in 64 bits, so
    // std::stoull below cannot overflow.
    if (lengths > 1 || text.empty() || text.size() > kMaxLengthDigits ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return Fail(400, "Content-Length is not one number of bytes", status, why);
    framing->length = std::stoull(text);
    return true;
}

// A length of zero is done before any input arrives. A length over the limit is not refused here
// but by the first Feed.
BodyReader::BodyReader(Framing framing, size_t limit) : limit_(limit) {
    if (framing.chunked) {
        step_ = Step::kSize;
    } else {
        left_ = framing.length;
        step_ = left_ > 0 ? Step::kLength : Step::kDone;
    }
}

// Gathers one line in line_ across calls. True means a complete line without its line end; false
// means either failure, shown by step_, or that the input ran out. Callers must leave line_ empty
// before the next line starts.
bool BodyReader::Line(const char* data, size_t size, size_t* at, size_t most) {
    const char* end = static_cast<const char*>(std::memchr(data + *at, '\n', size - *at));
    const size_t take = end ? static_cast<size_t>(end - (data + *at)) : size - *at;
    // The limit counts a "\r" but not the "\n", and is checked before appending, so line_ never
    // grows past it.
    if (line_.size() + take > most) {
        step_ = Step::kFailed;
        return false;
    }
    line_.append(data + *at, take);
    *at += take;
    if (!end) return false;
    ++*at;  // the '\n'
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return true;
}

// Parses a hexadecimal size and skips any extension after ";": "1a;x=1" gives 1 * 16 + 10 = 26
// bytes.
void BodyReader::SizeLine() {
    size_t digits = 0;
    uint64_t size = 0;
    for (; digits < line_.size() && std::isxdigit(static_cast<unsigned char>(line_[digits])); ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line_[digits])));
        size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    const std::string_view rest = Trim(std::string_view(line_).substr(digits));
    line_.clear();
    // A longer run of digits may have wrapped `size`, but the digit count rejects it before the
    // value is used.
    if (digits == 0 || digits > kMaxSizeDigits || (!rest.empty() && rest.front() != ';')) {
        step_ = Step::kFailed;
        return;
    }
    if (size == 0) {
        step_ = Step::kTrailer;
        return;
    }
    // Subtracting avoids the overflow that received_ + size could bring; received_ never exceeds
    // limit_, so the difference cannot wrap.
    if (size > limit_ - received_) {
        step_ = Step::kFailed;
        failure_ = Result::kTooLarge;
        return;
    }
    left_ = size;
    step_ = Step::kData;
}

// Runs the state machine until the body ends, fails or needs more input. `used` tells how much was
// consumed; after kDone it can be less than `size`, and the remainder is not part of this body.
// Done and failed states persist over further calls.
BodyReader::Result BodyReader::Feed(const char* data, size_t size, size_t* used, std::string* body) {
    size_t at = 0;
    for (;;) {
        switch (step_) {
            case Step::kDone:
                *used = at;
                return Result::kDone;
            case Step::kFailed:
                *used = at;
                return failure_;
            case Step::kLength:
                // Checked before a byte is stored. On later calls left_ shrinks as received_
                // grows, so a length that passed once keeps passing.
                if (left_ > limit_ - received_) {
                    step_ = Step::kFailed;
                    failure_ = Result::kTooLarge;
                    break;
                }
                [[fallthrough]];
            case Step::kData: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, size - at));
                body->append(data + at, take);
                at += take;
                left_ -= take;
                received_ += take;
                if (left_ > 0) {
                    *used = at;
                    return Result::kMore;
                }
                // A body of known length ends here, while chunk data must still be followed by its
                // own line end.
                step_ = step_ == Step::kLength ? Step::kDone : Step::kDataEnd;
                break;
            }
            case Step::kSize:
                if (!Line(data, size, &at, kMaxChunkLine)) {
                    if (step_ == Step::kFailed) break;
                    *used = at;
                    return Result::kMore;
                }
                SizeLine();
                break;
            case Step::kDataEnd:
                // A limit of one leaves room for just the "\r" before the "\n"; any other byte
                // there fails the body.
                if (!Line(data, size, &at, 1)) {
                    if (step_ == Step::kFailed) break;
                    *used = at;
                    return Result::kMore;
                }
                if (!line_.empty()) step_ = Step::kFailed;
                else step_ = Step::kSize;
                break;
            case Step::kTrailer:
                if (!Line(data, size, &at, kMaxTrailerBytes)) {
                    if (step_ == Step::kFailed) break;
                    *used = at;
                    return Result::kMore;
                }
                if (line_.empty()) {
                    step_ = Step::kDone;
                } else {
                    // Trailer lines are counted and dropped, not added to the body or the headers.
                    trailer_bytes_ += line_.size();
                    line_.clear();
                    if (trailer_bytes_ > kMaxTrailerBytes) step_ = Step::kFailed;
                }
                break;
        }
    }
}

const char* Reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

// Adds no headers of its own, so whatever frames the body must be in the list. Status 204 with
// none gives "HTTP/1.1 204 No Content\r\n\r\n".
std::string AnswerHead(int status, const std::vector<Header>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const Header& header : headers) head += header.name + ": " + header.value + "\r\n";
    return head + "\r\n";
}

}  // namespace devsim::http
