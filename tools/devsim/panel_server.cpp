// The front panel's web server, on cpp-httplib.
#include "panel_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "battery_plot.h"
#include "panel_files.h"
#include "output_file.h"
#include "panel_audio.h"
#include "panel_hub.h"

namespace devsim {
namespace {

using nlohmann::json;

// How long a command may wait for the device loop (a long step holds it).
constexpr auto kCommandWait = std::chrono::seconds(30);
// A live stream sends a comment this often when nothing happens, so that a browser that has
// gone is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(10);
// A client that sends its request slower than this, or does not take the answer, is cut off.
constexpr time_t kSocketTimeoutS = 5;
// Threads that serve requests; every live stream holds one.
constexpr size_t kServerThreads = 24;

void Error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json");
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

// The host and port of an Origin header ("http://127.0.0.1:8080" -> "127.0.0.1:8080").
std::string OriginHost(const std::string& origin) {
    const size_t scheme = origin.find("://");
    return scheme == std::string::npos ? origin : origin.substr(scheme + 3);
}

std::string MediaType(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
}

// Hands a command to the device loop and answers with what came of it: a refusal is the
// request's fault, a device that did not get to it (or is stopping) is not.
void Submit(PanelHub& hub, PanelHub::Command command, httplib::Response& res) {
    std::string error;
    switch (hub.Submit(std::move(command), &error, kCommandWait)) {
        case PanelHub::Outcome::kDone:
            res.set_content(R"({"ok":true})", "application/json");
            return;
        case PanelHub::Outcome::kRefused:
            return Error(res, 400, error);
        case PanelHub::Outcome::kTimedOut:
        case PanelHub::Outcome::kStopping:
            return Error(res, 503, error);
    }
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

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 &&
           (ntohl(v4.s_addr) >> 24) == 127;
}

PanelServer::PanelServer(PanelHub& hub, PanelServerSettings settings)
    : hub_(hub), settings_(std::move(settings)), server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_->set_read_timeout(kSocketTimeoutS, 0);
    server_->set_write_timeout(kSocketTimeoutS, 0);
    server_->set_keep_alive_timeout(kSocketTimeoutS);
    server_->set_keep_alive_max_count(100);
    // Each answer leaves at once: without this, an answer written in two pieces waits for
    // the client's delayed acknowledgement (some 40 ms a request).
    server_->set_tcp_nodelay(true);
    server_->set_payload_max_length(settings_.max_upload_bytes);
    // Address reuse for a quick restart, but not port sharing: a second server on a port
    // that is taken must fail to bind, not share its connections.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The page runs only its own files, and no other site may frame it.
    server_->set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; style-src 'self' "
         "'unsafe-inline'; object-src 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
    });
    Route();
}

PanelServer::~PanelServer() {
    Stop();
}

bool PanelServer::Bind(std::string* error) {
    if (settings_.address.find(':') != std::string::npos) server_->set_address_family(AF_INET6);
    errno = 0;
    if (settings_.port == 0) {
        port_ = server_->bind_to_any_port(settings_.address);
        if (port_ > 0) return true;
    } else if (server_->bind_to_port(settings_.address, settings_.port)) {
        port_ = settings_.port;
        return true;
    }
    const std::string where = settings_.address + ":" +
                              (settings_.port ? std::to_string(settings_.port) : std::string("any"));
    *error = "cannot listen on " + where +
             (errno ? std::string(": ") + std::strerror(errno) : std::string(" (is the port taken?)"));
    return false;
}

void PanelServer::Start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void PanelServer::Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

void PanelServer::Route() {
    httplib::Server& s = *server_;
    const bool loopback = IsLoopbackAddress(settings_.address);

    // Only requests addressed to this server by name are answered: a web page elsewhere
    // cannot make a browser drive the device (by a form, or a DNS name rebound to this
    // machine), and a page of another origin cannot post to it.
    s.set_pre_routing_handler([this, loopback](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (loopback && !IsLoopbackAddress(HostName(host))) {
            Error(res, 403, "this panel answers only requests to 127.0.0.1 or localhost, not \"" +
                                host + "\"");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && OriginHost(req.get_header_value("Origin")) != host) {
            Error(res, 403, "requests from another origin are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        (void)port_;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
            case 404:
                Error(res, 404, "no such path: " + req.method + " " + req.path);
                break;
            case 413:
                Error(res, 413, "the request is too large (at most " +
                                    std::to_string(settings_.max_upload_bytes) + " bytes)");
                break;
            case 400:
                Error(res, 400, "a malformed request");
                break;
            default:
                Error(res, res.status, "the request failed");
                break;
        }
        return httplib::Server::HandlerResponse::Handled;
    }));

    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Error(res, 500, "the server failed on this request");
    });

    for (size_t i = 0; i < kPanelFileCount; ++i) {
        const PanelFile* file = &kPanelFiles[i];
        s.Get(file->path, [file](const httplib::Request&, httplib::Response& res) {
            std::string type = file->type;
            if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
            res.set_content(reinterpret_cast<const char*>(file->data), file->size, type);
            res.set_header("Cache-Control", "no-cache");
        });
    }

    // Browsers ask for an icon; the panel has none.
    s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        const std::string state = hub_.State();
        if (state.empty()) return Error(res, 503, "the device has not reported yet");
        res.set_content(state, "application/json");
    });

    s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        if (!hub_.OpenStream(settings_.max_streams))
            return Error(res, 503,
                         "too many live panels are open (" + std::to_string(settings_.max_streams) +
                             "); close one");
        auto stream = std::make_shared<PanelHub::Stream>();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink& sink) {
                std::string text;
                if (!hub_.NextForStream(*stream, &text, kKeepAlive)) {
                    sink.done();
                    return false;
                }
                if (text.empty()) text = ": still here\n\n";
                return sink.write(text.data(), text.size());
            },
            [this](bool) { hub_.CloseStream(); });
    });

    s.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
        if (MediaType(req) != "application/json")
            return Error(res, 415, "a command is sent as application/json");
        if (req.body.size() > settings_.max_json_bytes)
            return Error(res, 413, "the request is too large (at most " +
                                       std::to_string(settings_.max_json_bytes) + " bytes)");
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded())
            return Error(res, 400, "the body is not well-formed JSON");
        if (!body.is_object() || !body.contains("command") || !body["command"].is_string() ||
            (body.contains("argument") && !body["argument"].is_string()))
            return Error(res, 400,
                         "a command is {\"command\": NAME, \"argument\": TEXT}, e.g. "
                         "{\"command\": \"ac\", \"argument\": \"on\"}");
        PanelHub::Command command{body["command"].get<std::string>(),
                                  body.value("argument", std::string()), ""};
        Submit(hub_, std::move(command), res);
    });

    // POST /api/audio/play?name=NAME: the body is a sound file, played through SonicBay.
    s.Post("/api/audio/play", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string type = MediaType(req);
        if (type != "audio/wav" && type != "audio/x-wav" && type != "audio/wave" &&
            type != "audio/vnd.wave" && type != "application/octet-stream")
            return Error(res, 415, "a sound file is sent as audio/wav or application/octet-stream");
        if (req.body.empty()) return Error(res, 400, "the sound file is empty");
        std::string name = req.has_param("name") ? req.get_param_value("name") : "sound.wav";
        // The name is only for messages: printable, and short.
        for (char& c : name)
            if (static_cast<unsigned char>(c) < ' ' || c == '"' || c == 0x7F) c = '_';
        if (name.size() > 100) name.resize(100);
        const std::string path = (std::filesystem::path(settings_.audio_folder) /
                                  ("upload-" + std::to_string(++uploads_) + ".wav"))
                                     .string();
        std::string error;
        if (!WriteOutput(path, req.body, &error))
            return Error(res, 500, "cannot keep the sound file: " + error);
        Submit(hub_, {"play", name, path}, res);
    });

    // GET /api/audio/line.wav: the line output of the last playing that ended.
    s.Get("/api/audio/line.wav", [this](const httplib::Request&, httplib::Response& res) {
        std::ifstream in(std::filesystem::path(settings_.audio_folder) / kLineOutputFile,
                         std::ios::binary);
        if (!in) return Error(res, 404, "no line output yet: play a sound file first, and let it end");
        std::ostringstream bytes;
        bytes << in.rdbuf();
        res.set_header("Content-Disposition", "attachment; filename=\"line-output.wav\"");
        res.set_content(bytes.str(), "audio/wav");
    });

    s.Get("/api/logs", [this](const httplib::Request&, httplib::Response& res) {
        json logs = json::array();
        for (const std::string& name : LogNames(settings_.log_folder)) {
            std::error_code error;
            const auto bytes =
                std::filesystem::file_size(std::filesystem::path(settings_.log_folder) / name, error);
            logs.push_back({{"name", name}, {"bytes", error ? 0 : bytes}});
        }
        res.set_content(json{{"folder", "Battery Logs"}, {"logs", logs}}.dump(), "application/json");
    });

    // GET /api/plot?log=NAME[&log=NAME...][&format=svg|png]: the logs named, which must be
    // in "Battery Logs", drawn as one picture.
    s.Get("/api/plot", [this](const httplib::Request& req, httplib::Response& res) {
        const size_t count = req.get_param_value_count("log");
        if (count == 0) return Error(res, 400, "name one or more logs: /api/plot?log=NAME.csv");
        const std::string format_name = req.has_param("format") ? req.get_param_value("format") : "svg";
        if (format_name != "svg" && format_name != "png")
            return Error(res, 400, "format is svg or png");
        const std::vector<std::string> known = LogNames(settings_.log_folder);
        std::vector<LogDay> days;
        for (size_t i = 0; i < count; ++i) {
            const std::string name = req.get_param_value("log", i);
            // Only a log of the folder, by its exact name: nothing else on the host.
            if (std::find(known.begin(), known.end(), name) == known.end())
                return Error(res, 404, "no log \"" + name + "\" in \"Battery Logs\"");
            std::string error;
            // A log the gauge is still writing may end in half a line.
            const std::string path = (std::filesystem::path(settings_.log_folder) / name).string();
            if (!ReadBatteryLog(path, static_cast<int>(i), true, &days, &error))
                return Error(res, 422, error);
        }
        std::string image, error;
        const PlotFormat format = format_name == "png" ? PlotFormat::kPng : PlotFormat::kSvg;
        if (!PlotBatteryLogs(days, format, &image, &error)) return Error(res, 422, error);
        res.set_content(image, format == PlotFormat::kPng ? "image/png" : "image/svg+xml");
    });
}

}  // namespace devsim
