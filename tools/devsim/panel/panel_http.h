// HTTP/1.1 as the front panel's server speaks it: a request's head parsed once it has come
// whole, its body (by Content-Length or in chunks) taken as it arrives with the route's
// limit checked on every piece, and the bytes of an answer's head. Nothing here reads or
// writes a socket: the server's loop hands in what it read.
//
//   devsim::http::Request request;
//   int status = 0;
//   std::string why;
//   if (devsim::http::ParseHead(head_text, &request, &status, &why)) ...   // 400/431/505 else
//   devsim::http::BodyReader body(framing, 64 << 10);    // at most 64 KiB, chunked or not
//   size_t used = 0;
//   switch (body.Feed(data, size, &used, &request.body)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devsim::http {

struct Header {
    std::string name;  // lower case in a request; as written in an answer
    std::string value;
};

struct Request {
    std::string method;
    std::string path;   // decoded, without the query
    std::string query;  // after the '?', as sent
    int minor_version = 1;
    std::vector<Header> headers;
    std::string body;

    // The first header of that (lower-case) name, or nullptr; how many there are.
    const std::string* Find(std::string_view name) const;
    size_t Count(std::string_view name) const;
    // The decoded values of a query parameter, in their order.
    std::vector<std::string> Param(const std::string& key) const;
    // Whether the client keeps the connection for another request.
    bool KeepAlive() const;
};

// A request's head is at most this long, with at most this many header lines.
constexpr size_t kMaxHeadBytes = 16u << 10;
constexpr size_t kMaxHeaderLines = 100;

// Where the head ends in `input` (just past its empty line), searching from `from`;
// std::string_view::npos while it has not come whole.
size_t HeadEnd(std::string_view input, size_t from);

// Parses a whole head (up to and with its empty line). False with the status to answer
// (400 malformed, 431 too many lines, 505 not HTTP/1.x) and why.
bool ParseHead(std::string_view head, Request* request, int* status, std::string* why);

// How the body of a request comes: in chunks, or as Content-Length bytes (0: none).
struct Framing {
    bool chunked = false;
    uint64_t length = 0;
};
// False with the status to answer (400, or 501 for a transfer coding other than chunked)
// when the head's framing is malformed or ambiguous (both a length and chunks, a length
// given twice).
bool BodyFraming(const Request& request, Framing* framing, int* status, std::string* why);

// Takes a body as its bytes arrive and refuses it as soon as it passes its limit, however
// it is sent: a chunk is refused by its announced size, before its bytes come.
class BodyReader {
  public:
    enum class Result { kMore, kDone, kTooLarge, kBad };

    BodyReader() = default;
    BodyReader(Framing framing, size_t limit);
    // Takes what belongs to the body from the front of `data`: *used says how much (the
    // rest is the next request), its decoded bytes are appended to *body.
    Result Feed(const char* data, size_t size, size_t* used, std::string* body);
    uint64_t Received() const { return received_; }

  private:
    enum class Step { kLength, kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
    // Gathers a line of a chunked body; true once it has come whole (without its line end).
    bool Line(const char* data, size_t size, size_t* at, size_t most);
    void SizeLine();

    Step step_ = Step::kDone;
    Result failure_ = Result::kBad;  // once failed
    size_t limit_ = 0;
    uint64_t left_ = 0;      // of the length, or of the chunk
    uint64_t received_ = 0;  // decoded bytes so far
    std::string line_;
    size_t trailer_bytes_ = 0;
};

// "OK", "Not Found", ...
const char* Reason(int status);
// "HTTP/1.1 404 Not Found\r\nName: value\r\n...\r\n"
std::string AnswerHead(int status, const std::vector<Header>& headers);

}  // namespace devsim::http
