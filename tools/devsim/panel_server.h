// devsim serve's web server: the front panel's page (built into devsim), the device's
// state as JSON and as a stream of server-sent events, the controls, the battery logs and
// their plots. It listens on 127.0.0.1 unless told another address, answers only requests
// that name this server as their host (so that no other web site can reach it through a
// browser), and answers every bad request with a status and a JSON error; none of them
// reaches the device loop, which runs on without waiting for any browser.
//
//   devsim::PanelServer server(hub, {.address = "127.0.0.1", .port = 0, .log_folder = dir});
//   std::string error;
//   if (!server.Bind(&error)) Fail(error);     // "127.0.0.1:8080: Address already in use"
//   server.Start();                            // serves on threads of its own
//   std::printf("http://127.0.0.1:%d/\n", server.Port());
//   server.Stop();
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace devsim {

class PanelHub;

struct PanelServerSettings {
    std::string address = "127.0.0.1";
    int port = 0;                  // 0: any free port
    std::string log_folder;        // the device root's "Battery Logs", on the host
    std::string audio_folder;      // this run's own: sound files sent, the line output
    size_t max_streams = 12;       // live panels at once
    size_t max_upload_bytes = 32u << 20;  // a WAV file to play
    size_t max_json_bytes = 64u << 10;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

class PanelServer {
  public:
    PanelServer(PanelHub& hub, PanelServerSettings settings);
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    bool Bind(std::string* error);
    int Port() const { return port_; }
    void Start();
    void Stop();

  private:
    void Route();

    PanelHub& hub_;
    PanelServerSettings settings_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<unsigned> uploads_{0};
};

}  // namespace devsim
