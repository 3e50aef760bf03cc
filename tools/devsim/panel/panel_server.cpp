// The front panel's web server: one loop over epoll holds every connection and reads,
// checks and answers requests as their bytes come, so that no client, however slow, holds
// a thread. Requests that may wait run on a small pool of threads and hand their answer
// back to the loop.
//
// A connection goes through these phases:
//
//   idle ──first byte──> head ──whole──> body ──whole──> answer (or busy on a thread, or
//    ^                                                   a live stream)
//    └──────────────────── answer sent (keep-alive) ────────┘
//
// and every phase has its bound: an idle connection is closed after kIdleTime, a head
// must come whole within kHeadTime of its first byte and the whole request within
// kRequestTime, and an answer or a stream the client takes nothing of for kStallTime is
// cut off. A request refused before its body was read is answered, its connection closed
// for writing, and what the client still sends is read away for a moment (so that the
// answer is not lost to a reset) before the connection closes.
#include "panel/panel_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/output_file.h"
#include "panel/panel_audio.h"
#include "panel/panel_files.h"
#include "panel/panel_http.h"
#include "panel/panel_hub.h"
#include "plot/battery_plot.h"

namespace devsim {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a command may wait for the device loop (a long step holds it).
constexpr auto kCommandWait = 30s;
// A live stream sends a comment this often when nothing happens, so that a browser that has
// gone is noticed.
constexpr auto kKeepAlive = 10s;
// A connection waits this long for its next request.
constexpr auto kIdleTime = 5s;
// A request's head must come whole within this of its first byte, and its body within
// kRequestTime: a client that sends a line now and then holds nothing for long.
constexpr auto kHeadTime = 10s;
constexpr auto kRequestTime = 60s;
// An answer or a stream that the client takes nothing of for this long is cut off.
constexpr auto kStallTime = 10s;
// After a refused body: how long what the client still sends is read away.
constexpr auto kLingerTime = 2s;
// How often the loop looks at the bounds.
constexpr auto kSweepEvery = 100ms;
// A connection serves this many requests, then closes.
constexpr int kRequestsPerConnection = 100;
// Threads for the requests that may wait, and how many such requests may wait for one.
constexpr size_t kWorkers = 4;
constexpr size_t kMostWaitingJobs = 64;
// A stream takes news only while less than this of it waits to be sent; a client that
// reads slower skips what the hub no longer keeps.
constexpr size_t kStreamBacklog = 64u << 10;
// What the loop reads or sends in one go.
constexpr size_t kPieceBytes = 64u << 10;
constexpr int kReadsPerTurn = 16;
// How many connections one turn of the loop accepts.
constexpr int kAcceptsPerTurn = 64;

// epoll's tags for the two descriptors that are not connections.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;

// A file descriptor that closes itself.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { Reset(); }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Bytes of request bodies in memory, counted against one budget for the whole server.
class HeldBytes {
  public:
    HeldBytes() = default;
    explicit HeldBytes(std::atomic<size_t>* total) : total_(total) {}
    HeldBytes(HeldBytes&& other) noexcept
        : total_(other.total_), held_(std::exchange(other.held_, 0)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        if (this != &other) {
            Release();
            total_ = other.total_;
            held_ = std::exchange(other.held_, 0);
        }
        return *this;
    }
    ~HeldBytes() { Release(); }
    // Holds at least `bytes`; false, holding what it held, when that would pass `budget`.
    bool Hold(size_t bytes, size_t budget) {
        if (bytes <= held_) return true;
        const size_t more = bytes - held_;
        size_t now = total_->load();
        do {
            if (now + more > budget) return false;
        } while (!total_->compare_exchange_weak(now, now + more));
        held_ = bytes;
        return true;
    }
    void Release() {
        if (total_ && held_) total_->fetch_sub(held_);
        held_ = 0;
    }

  private:
    std::atomic<size_t>* total_ = nullptr;
    size_t held_ = 0;
};

// What a route answers.
struct Answer {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
    std::vector<http::Header> headers;
    UniqueFd file;  // when open, the body is this file's bytes instead, read as they are sent
    uint64_t file_size = 0;
    bool close = false;  // the connection ends after it
};

Answer Json(std::string body, int status = 200) {
    Answer answer;
    answer.status = status;
    answer.type = "application/json";
    answer.body = std::move(body);
    return answer;
}

Answer Error(int status, const std::string& message) {
    return Json(json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace),
                status);
}

// "32 MiB", "64 KiB", "100 bytes"
std::string SizeText(size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// "127.0.0.1:8080" -> "127.0.0.1", "[::1]:8080" -> "::1", "localhost" -> "localhost".
std::string HostName(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    const size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string MediaType(const http::Request& request) {
    const std::string* header = request.Find("content-type");
    std::string type = header ? header->substr(0, header->find(';')) : std::string();
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
}

// Compares a secret in a time that does not tell how much of it matched.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The value of the cookie `name` in the request's Cookie headers, or "".
std::string CookieValue(const http::Request& request, const std::string& name) {
    for (const http::Header& header : request.headers) {
        if (header.name != "cookie") continue;
        std::string_view rest = header.value;
        while (!rest.empty()) {
            const size_t semicolon = rest.find(';');
            std::string_view pair = rest.substr(0, semicolon);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
                pair[name.size()] == '=')
                return std::string(pair.substr(name.size() + 1));
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        }
    }
    return "";
}

// Hands a command to the device loop and answers with what came of it: a refusal is the
// request's fault, a device that did not get to it (or is stopping) is not.
Answer Submit(PanelHub& hub, PanelHub::Command command) {
    std::string error;
    switch (hub.Submit(std::move(command), &error, kCommandWait)) {
        case PanelHub::Outcome::kDone:
            return Json(R"({"ok":true})");
        case PanelHub::Outcome::kRefused:
            return Error(400, error);
        case PanelHub::Outcome::kTimedOut:
        case PanelHub::Outcome::kStopping:
            break;
    }
    return Error(503, error);
}

// The logs in the folder, by name.
std::vector<std::string> LogNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error) && entry.path().extension() == ".csv")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A few threads for the requests that may wait. A job that finds every place taken is
// refused rather than queued without end.
class WorkerPool {
  public:
    WorkerPool(size_t threads, size_t most_waiting) : most_waiting_(most_waiting) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~WorkerPool() { Stop(); }

    bool Post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || jobs_.size() >= most_waiting_) return false;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }
    // Waits for the jobs that run; those that wait are dropped.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            ready_.notify_all();
        }
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    const size_t most_waiting_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// This machine's address for a browser elsewhere: its first non-loopback IPv4 address
// (an IPv6 one when it has none and `v6` allows), or 127.0.0.1.
std::string ThisMachinesAddress(bool v6) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string v4_found, v6_found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET && v4_found.empty()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) v4_found = text;
        } else if (entry->ifa_addr->sa_family == AF_INET6 && v6_found.empty()) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (!IN6_IS_ADDR_LINKLOCAL(&in->sin6_addr) &&
                inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text))
                v6_found = text;
        }
    }
    freeifaddrs(list);
    if (!v4_found.empty()) return v4_found;
    if (v6 && !v6_found.empty()) return v6_found;
    return "127.0.0.1";
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string NewPanelToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";  // no random source: the caller cannot serve away from loopback
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool CheckPanelToken(const std::string& token, std::string* why) {
    constexpr size_t kShortest = 16, kLongest = 128;
    if (token.size() < kShortest || token.size() > kLongest) {
        *why = "a token has " + std::to_string(kShortest) + " to " + std::to_string(kLongest) +
               " characters";
        return false;
    }
    for (unsigned char c : token)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~') {
            *why = "a token is made of letters, digits and - _ . ~";
            return false;
        }
    return true;
}

std::string PanelAddress(const std::string& listen, int port, const std::string& token) {
    std::string host = listen;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, listen.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY))
        host = ThisMachinesAddress(false);
    else if (inet_pton(AF_INET6, listen.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6))
        host = ThisMachinesAddress(true);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string address = "http://" + host + ":" + std::to_string(port) + "/";
    if (!token.empty()) address += "?token=" + token;
    return address;
}

class PanelServer::Loop {
  public:
    Loop(PanelHub& hub, PanelServerSettings settings);
    ~Loop();

    bool Bind(std::string* error);
    int Port() const { return port_; }
    void Start();
    void Stop();

  private:
    enum class Phase { kIdle, kHead, kBody, kBusy, kAnswer, kStream, kLinger };
    enum class Where { kLoop, kWorker, kStream };
    struct Route {
        std::string method;
        std::string path;
        size_t body_limit;  // the most body it takes
        std::string too_large;
        Where where;
        std::function<bool(const std::string&)> media;  // the content types it takes, or none
        std::string wrong_media;
        std::function<Answer(const http::Request&)> handle;
    };
    struct Connection {
        int fd = -1;
        uint64_t tag = 0;
        Phase phase = Phase::kIdle;
        Clock::time_point since;          // of the idle wait, or of the request's first byte
        Clock::time_point last_progress;  // of the answer being sent
        std::string in;                   // read and not yet parsed
        size_t scanned = 0;               // of `in`, for the head's end
        http::Request request;
        const Route* route = nullptr;
        http::BodyReader body;
        uint64_t body_length = 0;  // as announced, 0 for a chunked body
        HeldBytes held;
        bool keep_alive = true;
        bool head_only = false;  // a HEAD request
        int served = 0;
        std::string out;  // to send
        size_t out_done = 0;
        UniqueFd file;  // and after it, the rest of this file
        uint64_t file_left = 0;
        off_t file_offset = 0;
        bool close_after = false;   // once everything is sent
        bool linger_after = false;  // and read away what the client still sends
        bool peer_gone = false;     // the client has closed its side
        uint32_t watching = 0;      // epoll events asked for
        std::unique_ptr<PanelHub::Stream> stream;
        bool chunked_stream = true;
        bool starved = false;  // news waited for the backlog to go
        Clock::time_point stream_sent;
    };

    void Routes();
    void Run();
    void Wake();
    void Accept();
    bool Evict();
    void OnEvent(Connection& c, uint32_t events);
    void Read(Connection& c);
    void Advance(Connection& c);
    void OnHead(Connection& c);
    void OnRequest(Connection& c);
    std::optional<Answer> Admit(const http::Request& request) const;
    const Route* FindRoute(const std::string& method, const std::string& path) const;
    void Send(Connection& c, Answer answer);
    void Refuse(Connection& c, int status, const std::string& message, bool body_unread);
    void Flush(Connection& c);
    void Watch(Connection& c);
    void Close(Connection& c);
    void StartStream(Connection& c);
    void Pump(Connection& c);
    void AppendChunk(Connection& c, const std::string& text);
    void Finished();
    void Sweep(Clock::time_point now);
    static bool Reading(Phase phase) {
        return phase == Phase::kIdle || phase == Phase::kHead || phase == Phase::kBody ||
               phase == Phase::kLinger;
    }
    static size_t Pending(const Connection& c) { return c.out.size() - c.out_done + c.file_left; }

    // The routes' own work.
    Answer State();
    Answer Command(const http::Request& request);
    Answer PlaySound(const http::Request& request);
    Answer LineOutput();
    Answer Logs();
    Answer Timeline(const std::string& path);
    Answer Plot(const http::Request& request);

    PanelHub& hub_;
    const PanelServerSettings settings_;
    const bool loopback_;
    std::vector<Route> routes_;
    std::vector<http::Header> default_headers_;
    UniqueFd listen_, epoll_, wake_, spare_;
    int port_ = 0;
    std::string cookie_;  // "devsim_panel_PORT"
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> news_{false};
    std::atomic<unsigned> uploads_{0};
    std::atomic<size_t> held_total_{0};
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    size_t alive_ = 0;
    uint64_t next_tag_ = 2;
    std::vector<uint64_t> dead_;
    std::mutex finished_mutex_;
    std::vector<std::pair<uint64_t, Answer>> finished_;  // from the workers
    std::unique_ptr<WorkerPool> workers_;
};

PanelServer::Loop::Loop(PanelHub& hub, PanelServerSettings settings)
    : hub_(hub), settings_(std::move(settings)), loopback_(IsLoopbackAddress(settings_.address)) {
    // The page runs only its own files, and no other site may frame it.
    default_headers_ = {
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; style-src 'self' "
         "'unsafe-inline'; object-src 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
    };
    Routes();
}

PanelServer::Loop::~Loop() {
    Stop();
}

bool PanelServer::Loop::Bind(std::string* error) {
    const std::string where = settings_.address + ":" +
                              (settings_.port ? std::to_string(settings_.port) : std::string("any"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int looked_up = getaddrinfo(settings_.address.c_str(), std::to_string(settings_.port).c_str(),
                                      &hints, &found);
    if (looked_up != 0) {
        *error = "cannot listen on " + where + ": " + gai_strerror(looked_up);
        return false;
    }
    int why = 0;
    for (addrinfo* at = found; at && listen_.Get() < 0; at = at->ai_next) {
        UniqueFd fd(socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // Address reuse for a quick restart, but not port sharing: a second server on a
        // port that is taken must fail to bind, not share its connections.
        int yes = 1;
        if (fd.Get() >= 0) setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (fd.Get() >= 0 && bind(fd.Get(), at->ai_addr, at->ai_addrlen) == 0 &&
            listen(fd.Get(), SOMAXCONN) == 0)
            listen_ = std::move(fd);
        else
            why = errno;
    }
    freeaddrinfo(found);
    if (listen_.Get() < 0) {
        *error = "cannot listen on " + where + (why ? std::string(": ") + std::strerror(why) : "");
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    cookie_ = "devsim_panel_" + std::to_string(port_);

    epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // Kept for the moment the process runs out of descriptors: closing it lets one more
    // connection be accepted and closed at once, instead of waiting in the queue.
    spare_ = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (epoll_.Get() < 0 || wake_.Get() < 0) {
        *error = std::string("cannot serve: ") + std::strerror(errno);
        return false;
    }
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.u64 = kListenTag;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listen_.Get(), &listening);
    epoll_event waking{};
    waking.events = EPOLLIN;
    waking.data.u64 = kWakeTag;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &waking);
    return true;
}

void PanelServer::Loop::Start() {
    workers_ = std::make_unique<WorkerPool>(kWorkers, kMostWaitingJobs);
    hub_.SetNewsListener([this] {
        news_ = true;
        Wake();
    });
    thread_ = std::thread([this] { Run(); });
}

void PanelServer::Loop::Stop() {
    if (!thread_.joinable()) return;
    hub_.SetNewsListener(nullptr);
    stopping_ = true;
    Wake();
    thread_.join();
    workers_->Stop();
}

void PanelServer::Loop::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

void PanelServer::Loop::Routes() {
    const auto json_only = [](const std::string& type) { return type == "application/json"; };
    const auto sound = [](const std::string& type) {
        return type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave" ||
               type == "audio/vnd.wave" || type == "application/octet-stream";
    };
    const std::string no_body = "this request takes no body";
    for (size_t i = 0; i < kPanelFileCount; ++i) {
        const PanelFile* file = &kPanelFiles[i];
        routes_.push_back({"GET", file->path, 0, no_body, Where::kLoop, nullptr, "",
                           [file](const http::Request&) {
                               Answer answer;
                               answer.type = file->type;
                               if (answer.type.rfind("text/", 0) == 0) answer.type += "; charset=utf-8";
                               answer.body.assign(reinterpret_cast<const char*>(file->data), file->size);
                               answer.headers.push_back({"Cache-Control", "no-cache"});
                               return answer;
                           }});
    }
    // Browsers ask for an icon; the panel has none.
    routes_.push_back({"GET", "/favicon.ico", 0, no_body, Where::kLoop, nullptr, "",
                       [](const http::Request&) {
                           Answer answer;
                           answer.status = 204;
                           return answer;
                       }});
    routes_.push_back({"GET", "/api/state", 0, no_body, Where::kLoop, nullptr, "",
                       [this](const http::Request&) { return State(); }});
    routes_.push_back({"GET", "/api/events", 0, no_body, Where::kStream, nullptr, "", nullptr});
    routes_.push_back({"POST", "/api/command", settings_.max_json_bytes,
                       "the request is too large (at most " +
                           std::to_string(settings_.max_json_bytes) + " bytes)",
                       Where::kWorker, json_only, "a command is sent as application/json",
                       [this](const http::Request& r) { return Command(r); }});
    // POST /api/audio/play?name=NAME: the body is a sound file, played through SonicBay.
    routes_.push_back({"POST", "/api/audio/play", settings_.max_upload_bytes,
                       "the sound file is too large: the panel plays files of at most " +
                           SizeText(settings_.max_upload_bytes) + " (" +
                           std::to_string(settings_.max_upload_bytes) + " bytes)",
                       Where::kWorker, sound,
                       "a sound file is sent as audio/wav or application/octet-stream",
                       [this](const http::Request& r) { return PlaySound(r); }});
    // GET /api/audio/line.wav: the line output of the last playing that ended.
    routes_.push_back({"GET", "/api/audio/line.wav", 0, no_body, Where::kWorker, nullptr, "",
                       [this](const http::Request&) { return LineOutput(); }});
    routes_.push_back({"GET", "/api/logs", 0, no_body, Where::kWorker, nullptr, "",
                       [this](const http::Request&) { return Logs(); }});
    // The timeline of the last seconds: for the page, and as files to download.
    for (const char* path : {"/api/timeline", "/api/timeline.json", "/api/timeline.vcd"})
        routes_.push_back({"GET", path, 0, no_body, Where::kWorker, nullptr, "",
                           [this, path](const http::Request&) { return Timeline(path); }});
    // GET /api/plot?log=NAME[&log=NAME...][&format=svg|png]: the logs named, which must be
    // in "Battery Logs", drawn as one picture.
    routes_.push_back({"GET", "/api/plot", 0, no_body, Where::kWorker, nullptr, "",
                       [this](const http::Request& r) { return Plot(r); }});
}

const PanelServer::Loop::Route* PanelServer::Loop::FindRoute(const std::string& method,
                                                              const std::string& path) const {
    const bool head = method == "HEAD";
    for (const Route& route : routes_)
        if (route.path == path && (route.method == method ||
                                   (head && route.method == "GET" && route.where != Where::kStream)))
            return &route;
    return nullptr;
}

// ---- The loop ----------------------------------------------------------------------------

void PanelServer::Loop::Run() {
    epoll_event events[128];
    auto next_sweep = Clock::now() + kSweepEvery;
    while (!stopping_) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
        const int count = epoll_wait(epoll_.Get(), events, 128,
                                     static_cast<int>(std::max<long long>(0, wait.count())));
        for (int i = 0; i < count; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kListenTag) {
                Accept();
            } else if (tag == kWakeTag) {
                uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t n = read(wake_.Get(), &ignored, sizeof ignored);
            } else if (auto found = connections_.find(tag);
                       found != connections_.end() && found->second->fd >= 0) {
                OnEvent(*found->second, events[i].events);
            }
        }
        Finished();
        if (news_.exchange(false))
            for (auto& [tag, c] : connections_)
                if (c->fd >= 0 && c->phase == Phase::kStream) Pump(*c);
        const auto now = Clock::now();
        if (now >= next_sweep) {
            Sweep(now);
            next_sweep = now + kSweepEvery;
        }
        for (uint64_t tag : dead_) connections_.erase(tag);
        dead_.clear();
    }
    for (auto& [tag, c] : connections_)
        if (c->fd >= 0) Close(*c);
    connections_.clear();
}

void PanelServer::Loop::Accept() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        int fd = accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE) return;  // none waiting
            // Out of descriptors: give up the longest idle connection, or else take this one
            // in with the spare descriptor and close it at once.
            if (Evict()) {
                for (uint64_t tag : dead_) connections_.erase(tag);
                dead_.clear();
                continue;
            }
            spare_.Reset();
            const int refused = accept(listen_.Get(), nullptr, nullptr);
            if (refused >= 0) close(refused);
            spare_ = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
            continue;
        }
        if (alive_ >= settings_.max_connections && !Evict()) {
            close(fd);
            continue;
        }
        int yes = 1;
        // Each answer leaves at once: without this, an answer written in two pieces waits
        // for the client's delayed acknowledgement (some 40 ms a request).
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->tag = next_tag_++;
        c->since = Clock::now();
        c->held = HeldBytes(&held_total_);
        epoll_event event{};
        event.events = c->watching = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = c->tag;
        if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            continue;
        }
        ++alive_;
        connections_.emplace(c->tag, std::move(c));
    }
}

bool PanelServer::Loop::Evict() {
    // A connection that waits to close first, then the one idle or sending its request the
    // longest; never a stream, a request being served or an answer being sent.
    Connection* oldest = nullptr;
    auto rank = [](Phase phase) {
        return phase == Phase::kLinger ? 0 : phase == Phase::kIdle ? 1 : 2;
    };
    for (auto& [tag, c] : connections_) {
        if (c->fd < 0 || (c->phase != Phase::kLinger && c->phase != Phase::kIdle &&
                          c->phase != Phase::kHead && c->phase != Phase::kBody))
            continue;
        if (!oldest || rank(c->phase) < rank(oldest->phase) ||
            (rank(c->phase) == rank(oldest->phase) && c->since < oldest->since))
            oldest = c.get();
    }
    if (!oldest) return false;
    Close(*oldest);
    return true;
}

void PanelServer::Loop::OnEvent(Connection& c, uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) return Close(c);
    if ((events & EPOLLIN) && Reading(c.phase)) Read(c);
    if (c.fd < 0) return;
    if ((events & EPOLLRDHUP) && !Reading(c.phase)) {
        // The client has closed its side: a stream ends, an answer still goes out.
        if (c.phase == Phase::kStream) return Close(c);
        c.peer_gone = true;
        c.close_after = true;
        Watch(c);
    }
    if (events & EPOLLOUT) Flush(c);
    if (c.fd >= 0 && c.phase == Phase::kIdle && !c.in.empty()) Advance(c);
}

void PanelServer::Loop::Read(Connection& c) {
    char buffer[kPieceBytes];
    for (int i = 0; i < kReadsPerTurn && c.fd >= 0 && Reading(c.phase); ++i) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (c.phase == Phase::kLinger) continue;  // read away
            c.in.append(buffer, static_cast<size_t>(n));
            Advance(c);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The client has gone (or closed its side before its request was whole).
        return Close(c);
    }
}

void PanelServer::Loop::Advance(Connection& c) {
    for (;;) {
        if (c.fd < 0) return;
        switch (c.phase) {
            case Phase::kIdle:
                if (c.in.empty()) return;
                c.phase = Phase::kHead;
                c.since = Clock::now();
                c.scanned = 0;
                [[fallthrough]];
            case Phase::kHead: {
                const size_t end = http::HeadEnd(c.in, c.scanned > 3 ? c.scanned - 3 : 0);
                if (end == std::string::npos || end > http::kMaxHeadBytes) {
                    if (c.in.size() > http::kMaxHeadBytes)
                        return Refuse(c, 431, "the request's head is longer than " +
                                                  SizeText(http::kMaxHeadBytes), true);
                    c.scanned = c.in.size();
                    return;
                }
                c.request = http::Request();
                int status = 400;
                std::string why;
                const bool parsed = http::ParseHead(std::string_view(c.in).substr(0, end), &c.request,
                                                    &status, &why);
                c.in.erase(0, end);
                if (!parsed) return Refuse(c, status, why, true);
                OnHead(c);
                break;
            }
            case Phase::kBody: {
                // Room as the bytes come, up to the announced length and no further.
                std::string& body = c.request.body;
                if (body.size() + c.in.size() > body.capacity())
                    body.reserve(static_cast<size_t>(std::max<uint64_t>(
                        body.size() + c.in.size(),
                        c.body_length ? std::min<uint64_t>(c.body_length, 2 * body.capacity())
                                      : 2 * body.capacity())));
                size_t used = 0;
                const http::BodyReader::Result result =
                    c.body.Feed(c.in.data(), c.in.size(), &used, &c.request.body);
                c.in.erase(0, used);
                if (!c.held.Hold(c.request.body.capacity(), settings_.max_held_bytes))
                    return Refuse(c, 503, "the panel is taking in other files; send this one again "
                                          "in a moment", true);
                switch (result) {
                    case http::BodyReader::Result::kMore:
                        return;
                    case http::BodyReader::Result::kTooLarge:
                        return Refuse(c, 413, c.route->too_large, true);
                    case http::BodyReader::Result::kBad:
                        return Refuse(c, 400, "the body's chunks are malformed", true);
                    case http::BodyReader::Result::kDone:
                        OnRequest(c);
                        break;
                }
                break;
            }
            default:
                return;  // served, answered, streaming or closing: the next request waits
        }
    }
}

std::optional<Answer> PanelServer::Loop::Admit(const http::Request& request) const {
    // On the loopback only requests addressed to it by name are answered: a web page
    // elsewhere cannot make a browser drive the device (by a form, or a DNS name rebound to
    // this machine). Away from it the token does that: a page elsewhere does not have it,
    // and the browser does not send this server's cookie to another name.
    const std::string& host = *request.Find("host");
    if (loopback_ && !IsLoopbackAddress(HostName(host)))
        return Error(403, "this panel answers only requests to 127.0.0.1 or localhost, not \"" +
                              host + "\"");
    // A page of another origin cannot post to it; the panel's own origin is plain http.
    if (const std::string* origin = request.Find("origin"); origin && *origin != "http://" + host)
        return Error(403, "requests from another origin are refused");
    if (settings_.token.empty()) return std::nullopt;
    const std::vector<std::string> given = request.Param("token");
    const bool query_token = !given.empty() && SameSecret(given.front(), settings_.token);
    if (query_token && request.path == "/" && (request.method == "GET" || request.method == "HEAD")) {
        // The address printed: the browser keeps the token as this server's cookie and goes
        // on to the page without the token in its address.
        Answer answer;
        answer.status = 303;
        answer.headers = {{"Location", "/"},
                          {"Set-Cookie", cookie_ + "=" + settings_.token +
                                             "; Path=/; HttpOnly; SameSite=Strict"},
                          {"Cache-Control", "no-store"}};
        return answer;
    }
    if (query_token || SameSecret(CookieValue(request, cookie_), settings_.token))
        return std::nullopt;
    return Error(403, "this panel needs its token: open the address that devsim serve printed "
                      "(it ends in ?token=...)");
}

void PanelServer::Loop::OnHead(Connection& c) {
    const http::Request& r = c.request;
    c.keep_alive = r.KeepAlive();
    c.head_only = r.method == "HEAD";
    c.route = nullptr;
    // Checked before the body is read: a refused request never has its body taken in.
    const size_t hosts = r.Count("host");
    if (hosts != 1)
        return Refuse(c, 400,
                      hosts == 0 ? "the request does not name its host (Host)"
                                 : "the request names its host more than once",
                      true);
    if (std::optional<Answer> refusal = Admit(r)) {
        refusal->close = true;
        c.linger_after = true;
        return Send(c, std::move(*refusal));
    }
    http::Framing framing;
    int status = 400;
    std::string why;
    if (!http::BodyFraming(r, &framing, &status, &why)) return Refuse(c, status, why, true);
    const bool has_body = framing.chunked || framing.length > 0;
    c.route = FindRoute(r.method, r.path);
    if (!c.route) return Refuse(c, 404, "no such path: " + r.method + " " + r.path, has_body);
    if (c.route->media && !c.route->media(MediaType(r)))
        return Refuse(c, 415, c.route->wrong_media, has_body);
    if (!framing.chunked && framing.length > c.route->body_limit)
        return Refuse(c, 413, c.route->too_large, true);
    if (!has_body) return OnRequest(c);
    if (const std::string* expect = r.Find("expect")) {
        std::string lower = *expect;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (lower == "100-continue") {
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            Flush(c);
            if (c.fd < 0) return;
        }
    }
    // The body is held as it comes, not as it is announced: a client that says 32 MiB and
    // sends nothing holds nothing.
    c.body = http::BodyReader(framing, c.route->body_limit);
    c.body_length = framing.chunked ? 0 : framing.length;
    c.phase = Phase::kBody;
}

void PanelServer::Loop::OnRequest(Connection& c) {
    switch (c.route->where) {
        case Where::kLoop:
            return Send(c, c.route->handle(c.request));
        case Where::kStream:
            return StartStream(c);
        case Where::kWorker:
            break;
    }
    struct Job {
        http::Request request;
        HeldBytes held;
    };
    auto job = std::make_shared<Job>(Job{std::move(c.request), std::move(c.held)});
    c.held = HeldBytes(&held_total_);
    const Route* route = c.route;
    const uint64_t tag = c.tag;
    const bool posted = workers_->Post([this, job, route, tag] {
        Answer answer;
        try {
            answer = route->handle(job->request);
        } catch (...) {
            answer = Error(500, "the server failed on this request");
        }
        job->held.Release();
        job->request = http::Request();
        {
            std::lock_guard<std::mutex> lock(finished_mutex_);
            finished_.emplace_back(tag, std::move(answer));
        }
        Wake();
    });
    if (!posted) return Send(c, Error(503, "the panel is busy; try again in a moment"));
    c.phase = Phase::kBusy;
    Watch(c);
}

void PanelServer::Loop::Finished() {
    std::vector<std::pair<uint64_t, Answer>> done;
    {
        std::lock_guard<std::mutex> lock(finished_mutex_);
        done.swap(finished_);
    }
    for (auto& [tag, answer] : done) {
        auto found = connections_.find(tag);
        if (found == connections_.end() || found->second->fd < 0 ||
            found->second->phase != Phase::kBusy)
            continue;  // the client went away meanwhile
        Connection& c = *found->second;
        Send(c, std::move(answer));
        if (c.fd >= 0 && c.phase == Phase::kIdle && !c.in.empty()) Advance(c);
    }
}

void PanelServer::Loop::Refuse(Connection& c, int status, const std::string& message,
                               bool body_unread) {
    Answer answer = Error(status, message);
    // What the client still sends of this request cannot be told from a next request.
    answer.close = body_unread;
    c.linger_after = body_unread;
    Send(c, std::move(answer));
}

void PanelServer::Loop::Send(Connection& c, Answer answer) {
    c.request.body = std::string();
    c.held.Release();
    const bool close = answer.close || !c.keep_alive || ++c.served >= kRequestsPerConnection ||
                       c.peer_gone || stopping_;
    const uint64_t length = answer.file.Get() >= 0 ? answer.file_size : answer.body.size();
    std::vector<http::Header> headers;
    if (!answer.type.empty()) headers.push_back({"Content-Type", answer.type});
    if (answer.status != 204) headers.push_back({"Content-Length", std::to_string(length)});
    if (close)
        headers.push_back({"Connection", "close"});
    else if (c.request.minor_version == 0)
        headers.push_back({"Connection", "keep-alive"});
    headers.insert(headers.end(), default_headers_.begin(), default_headers_.end());
    headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
    c.out += http::AnswerHead(answer.status, headers);
    if (!c.head_only) {
        c.out += answer.body;
        if (answer.file.Get() >= 0) {
            c.file = std::move(answer.file);
            c.file_left = answer.file_size;
            c.file_offset = 0;
        }
    }
    c.phase = Phase::kAnswer;
    c.close_after = close;
    c.last_progress = Clock::now();
    Flush(c);
}

void PanelServer::Loop::Flush(Connection& c) {
    while (c.fd >= 0) {
        if (c.out_done < c.out.size()) {
            const ssize_t n = send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done,
                                   MSG_NOSIGNAL);
            if (n > 0) {
                c.out_done += static_cast<size_t>(n);
                c.last_progress = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Watch(c);
            return Close(c);  // the client has gone
        }
        c.out.clear();
        c.out_done = 0;
        if (c.file_left == 0) break;
        c.out.resize(static_cast<size_t>(std::min<uint64_t>(c.file_left, kPieceBytes)));
        const ssize_t n = pread(c.file.Get(), c.out.data(), c.out.size(), c.file_offset);
        if (n <= 0) return Close(c);  // the file shrank under the answer
        c.out.resize(static_cast<size_t>(n));
        c.file_offset += n;
        c.file_left -= static_cast<uint64_t>(n);
    }
    if (c.fd < 0) return;
    c.file.Reset();
    switch (c.phase) {
        case Phase::kAnswer:
            if (!c.close_after) {
                c.phase = Phase::kIdle;
                c.since = Clock::now();
                c.route = nullptr;
                return Watch(c);
            }
            if (!c.linger_after) return Close(c);
            shutdown(c.fd, SHUT_WR);
            c.phase = Phase::kLinger;
            c.since = Clock::now();
            c.in.clear();
            return Watch(c);
        case Phase::kStream:
            if (c.close_after) return Close(c);
            Watch(c);
            if (c.starved) Pump(c);
            return;
        default:
            return Watch(c);
    }
}

void PanelServer::Loop::Watch(Connection& c) {
    if (c.fd < 0) return;
    uint32_t want = 0;
    if (Reading(c.phase)) want |= EPOLLIN;
    if (!c.peer_gone) want |= EPOLLRDHUP;
    if (Pending(c) > 0) want |= EPOLLOUT;
    if (want == c.watching) return;
    epoll_event event{};
    event.events = want;
    event.data.u64 = c.tag;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, c.fd, &event);
    c.watching = want;
}

void PanelServer::Loop::Close(Connection& c) {
    if (c.fd < 0) return;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    if (c.stream) hub_.CloseStream();
    c.stream.reset();
    c.file.Reset();
    c.held.Release();
    --alive_;
    dead_.push_back(c.tag);
}

void PanelServer::Loop::StartStream(Connection& c) {
    if (!hub_.OpenStream(settings_.max_streams)) {
        // Refused at once and closed: a browser that is turned away holds nothing here.
        Answer answer = Error(503, "too many live panels are open (" +
                                       std::to_string(settings_.max_streams) + "); close one");
        answer.close = true;
        return Send(c, std::move(answer));
    }
    c.stream = std::make_unique<PanelHub::Stream>();
    c.chunked_stream = c.request.minor_version >= 1;
    std::vector<http::Header> headers = {{"Content-Type", "text/event-stream"},
                                         {"Cache-Control", "no-cache"}};
    if (c.chunked_stream)
        headers.push_back({"Transfer-Encoding", "chunked"});
    else
        headers.push_back({"Connection", "close"});
    headers.insert(headers.end(), default_headers_.begin(), default_headers_.end());
    c.out += http::AnswerHead(200, headers);
    c.phase = Phase::kStream;
    c.close_after = false;
    c.last_progress = c.stream_sent = Clock::now();
    Pump(c);
}

void PanelServer::Loop::AppendChunk(Connection& c, const std::string& text) {
    if (c.chunked_stream) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        c.out += size;
        c.out += text;
        c.out += "\r\n";
    } else {
        c.out += text;
    }
    c.stream_sent = Clock::now();
}

void PanelServer::Loop::Pump(Connection& c) {
    if (c.fd < 0 || c.phase != Phase::kStream || c.close_after) return;
    if (Pending(c) >= kStreamBacklog) {
        c.starved = true;
        return;
    }
    c.starved = false;
    if (Pending(c) == 0) c.last_progress = Clock::now();
    std::string text;
    if (!hub_.NextForStream(*c.stream, &text, 0ms)) {
        // The device has stopped: the stream ends.
        if (c.chunked_stream) c.out += "0\r\n\r\n";
        c.close_after = true;
    } else if (text.empty()) {
        return;
    } else {
        AppendChunk(c, text);
    }
    Flush(c);
}

void PanelServer::Loop::Sweep(Clock::time_point now) {
    // A request that has not come whole in `limit` since its first byte.
    auto late = [this, now](Connection& c, std::chrono::seconds limit, const char* what) {
        if (now - c.since >= limit)
            Refuse(c, 408, std::string(what) + " did not come whole within " +
                               std::to_string(limit.count()) + " s of its first byte", true);
    };
    for (auto& [tag, p] : connections_) {
        Connection& c = *p;
        if (c.fd < 0) continue;
        switch (c.phase) {
            case Phase::kIdle:
                if (now - c.since >= kIdleTime) Close(c);
                break;
            case Phase::kHead:
                late(c, kHeadTime, "the request's head");
                break;
            case Phase::kBody:
                late(c, kRequestTime, "the request");
                break;
            case Phase::kAnswer:
                if (Pending(c) > 0 && now - c.last_progress >= kStallTime) Close(c);
                break;
            case Phase::kStream:
                if (Pending(c) > 0) {
                    if (now - c.last_progress >= kStallTime) Close(c);
                } else if (now - c.stream_sent >= kKeepAlive) {
                    AppendChunk(c, ": still here\n\n");
                    Flush(c);
                }
                break;
            case Phase::kLinger:
                if (now - c.since >= kLingerTime) Close(c);
                break;
            case Phase::kBusy:
                break;
        }
    }
}

// ---- The routes --------------------------------------------------------------------------

Answer PanelServer::Loop::State() {
    std::string state = hub_.State();
    if (state.empty()) return Error(503, "the device has not reported yet");
    return Json(std::move(state));
}

Answer PanelServer::Loop::Command(const http::Request& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return Error(400, "the body is not well-formed JSON");
    if (!body.is_object() || !body.contains("command") || !body["command"].is_string() ||
        (body.contains("argument") && !body["argument"].is_string()))
        return Error(400,
                     "a command is {\"command\": NAME, \"argument\": TEXT}, e.g. "
                     "{\"command\": \"ac\", \"argument\": \"on\"}");
    return Submit(hub_, {body["command"].get<std::string>(), body.value("argument", std::string()), ""});
}

Answer PanelServer::Loop::PlaySound(const http::Request& request) {
    if (request.body.empty()) return Error(400, "the sound file is empty");
    const std::vector<std::string> names = request.Param("name");
    std::string name = names.empty() ? "sound.wav" : names.front();
    // The name is only for messages: printable, and short.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < ' ' || c == '"' || c == 0x7F) c = '_';
    if (name.size() > 100) name.resize(100);
    const std::string path = (std::filesystem::path(settings_.audio_folder) /
                              ("upload-" + std::to_string(++uploads_) + ".wav"))
                                 .string();
    std::string error;
    if (!WriteOutput(path, request.body, &error))
        return Error(500, "cannot keep the sound file: " + error);
    return Submit(hub_, {"play", name, path});
}

Answer PanelServer::Loop::LineOutput() {
    const std::string path = (std::filesystem::path(settings_.audio_folder) / kLineOutputFile).string();
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.Get() < 0 || fstat(file.Get(), &info) != 0)
        return Error(404, "no line output yet: play a sound file first, and let it end");
    Answer answer;
    answer.type = "audio/wav";
    answer.headers.push_back({"Content-Disposition", "attachment; filename=\"line-output.wav\""});
    answer.file = std::move(file);
    answer.file_size = static_cast<uint64_t>(info.st_size);
    return answer;
}

Answer PanelServer::Loop::Logs() {
    json logs = json::array();
    for (const std::string& name : LogNames(settings_.log_folder)) {
        std::error_code error;
        const auto bytes =
            std::filesystem::file_size(std::filesystem::path(settings_.log_folder) / name, error);
        logs.push_back({{"name", name}, {"bytes", error ? 0 : bytes}});
    }
    return Json(json{{"folder", "Battery Logs"}, {"logs", logs}}.dump());
}

// The timeline for the page (/api/timeline), or a file to download: the JSON for Perfetto's
// UI and the other trace viewers, the VCD for GTKWave and PulseView.
Answer PanelServer::Loop::Timeline(const std::string& path) {
    const bool vcd = path == "/api/timeline.vcd";
    const auto& source = vcd ? settings_.timeline_vcd : settings_.timeline_json;
    if (!source) return Error(404, "this device records no timeline");
    Answer answer = Json(source());
    if (vcd) answer.type = "text/plain; charset=utf-8";
    if (path != "/api/timeline")
        answer.headers.push_back({"Content-Disposition",
                                  vcd ? "attachment; filename=\"devsim-board.vcd\""
                                      : "attachment; filename=\"devsim-timeline.json\""});
    answer.headers.push_back({"Cache-Control", "no-store"});
    return answer;
}

Answer PanelServer::Loop::Plot(const http::Request& request) {
    const std::vector<std::string> names = request.Param("log");
    if (names.empty()) return Error(400, "name one or more logs: /api/plot?log=NAME.csv");
    const std::vector<std::string> formats = request.Param("format");
    const std::string format_name = formats.empty() ? "svg" : formats.front();
    if (format_name != "svg" && format_name != "png") return Error(400, "format is svg or png");
    const std::vector<std::string> known = LogNames(settings_.log_folder);
    std::vector<LogDay> days;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // Only a log of the folder, by its exact name: nothing else on the host.
        if (std::find(known.begin(), known.end(), name) == known.end())
            return Error(404, "no log \"" + name + "\" in \"Battery Logs\"");
        std::string error;
        // A log the gauge is still writing may end in half a line.
        const std::string path = (std::filesystem::path(settings_.log_folder) / name).string();
        if (!ReadBatteryLog(path, static_cast<int>(i), true, &days, &error)) return Error(422, error);
    }
    std::string image, error;
    const PlotFormat format = format_name == "png" ? PlotFormat::kPng : PlotFormat::kSvg;
    if (!PlotBatteryLogs(days, format, &image, &error)) return Error(422, error);
    Answer answer;
    answer.type = format == PlotFormat::kPng ? "image/png" : "image/svg+xml";
    answer.body = std::move(image);
    return answer;
}

// ---- The server's face -------------------------------------------------------------------

PanelServer::PanelServer(PanelHub& hub, PanelServerSettings settings)
    : loop_(std::make_unique<Loop>(hub, std::move(settings))) {}

PanelServer::~PanelServer() = default;

bool PanelServer::Bind(std::string* error) {
    return loop_->Bind(error);
}

int PanelServer::Port() const {
    return loop_->Port();
}

void PanelServer::Start() {
    loop_->Start();
}

void PanelServer::Stop() {
    loop_->Stop();
}

}  // namespace devsim
