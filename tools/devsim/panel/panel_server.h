// devsim serve's web server: the front panel's page (built into devsim), the device's
// state as JSON and as a stream of server-sent events, the controls, the battery logs and
// their plots. It listens on 127.0.0.1 unless told another address. On the loopback it
// answers only requests that name the loopback as their host; away from it, only requests
// that carry the panel's secret token (so that no other web site can reach it through a
// browser, not even by a DNS name rebound to this machine). Every bad request gets a
// status and a JSON error; none of them reaches the device loop, which runs on without
// waiting for any browser.
//
// One loop serves every connection, so that slow or idle clients hold no thread: a
// request must come whole within a bound, each route's body limit is checked as the body
// arrives, and the live streams are written from the same loop. Requests that may wait
// (a command for the device loop, a plot, a file) run on a few threads of their own.
//
//   devsim::PanelServer server(hub, {.address = "127.0.0.1", .port = 0, .log_folder = dir});
//   std::string error;
//   if (!server.Bind(&error)) Fail(error);     // "cannot listen on 127.0.0.1:8080: ..."
//   server.Start();                            // serves on threads of its own
//   std::printf("%s\n", devsim::PanelAddress("127.0.0.1", server.Port(), "").c_str());
//   server.Stop();
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace devsim {

class PanelHub;

struct PanelServerSettings {
    std::string address = "127.0.0.1";
    int port = 0;                  // 0: any free port
    std::string log_folder;        // the device root's "Battery Logs", on the host
    std::string audio_folder;      // this run's own: sound files sent, the line output
    std::string token;             // when set, every request must carry it
    size_t max_streams = 12;       // live panels at once
    size_t max_upload_bytes = 32u << 20;  // a WAV file to play
    size_t max_json_bytes = 64u << 10;    // a command
    size_t max_held_bytes = 96u << 20;    // request bodies in memory at once, all together
    size_t max_connections = 512;  // past it, the longest idle connection is closed
    // The timeline of the last seconds as Chrome trace-event JSON, and the board's signals
    // as a VCD (GET /api/timeline, /api/timeline.json, /api/timeline.vcd); unset: none.
    std::function<std::string()> timeline_json;
    std::function<std::string()> timeline_vcd;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

// A new secret token for the panel: 32 hex digits from the system's random source.
std::string NewPanelToken();
// Whether a token given with --token can travel in an address and a cookie, and is long
// enough to be a secret; false with the reason.
bool CheckPanelToken(const std::string& token, std::string* why);
// The address to open in a browser: for a server on every address (0.0.0.0, ::) one of
// this machine's own addresses, with the token when there is one.
//   "http://127.0.0.1:8097/", "http://192.168.1.20:8097/?token=3f9c..."
std::string PanelAddress(const std::string& listen, int port, const std::string& token);

class PanelServer {
  public:
    PanelServer(PanelHub& hub, PanelServerSettings settings);
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    bool Bind(std::string* error);
    int Port() const;
    void Start();
    void Stop();

  private:
    class Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace devsim
