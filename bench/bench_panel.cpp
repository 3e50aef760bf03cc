// devsim serve's answers as a browser sees them, on the loopback: the device's state, and
// a command that goes through the device loop and back. devsim serve runs on the virtual
// clock standing still, so the device does no work of its own meanwhile.
//
//   bench_panel                     (devsim from the same build)
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/tools/devsim/devsim_process.h"

namespace {

// One devsim serve for all the benchmarks, on a fresh root.
class Server {
  public:
    Server()
        : scratch_("bench_panel"),
          process_({"--root", (scratch_.Path() / "root").string(), "serve", "--port", "0",
                    "--virtual", "--speed", "0"}) {
        const std::string line = process_.ReadLineWith("the front panel is at");
        const size_t colon = line.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
        // The server prints a line for every command: its output is read all along, so
        // that it never waits for a full pipe.
        drain_ = std::thread([this] { process_.ReadLineWith("\x01 never printed"); });
    }
    ~Server() {
        kill(process_.Pid(), SIGTERM);
        drain_.join();
        process_.Finish();
    }
    int Port() const { return port_; }

  private:
    devsim_test::Scratch scratch_;
    devsim_test::Process process_;
    int port_ = 0;
    std::thread drain_;
};

Server& TheServer() {
    static Server server;
    return server;
}

void BM_GetState(benchmark::State& state) {
    httplib::Client client("127.0.0.1", TheServer().Port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as a browser sends
    for (auto _ : state) {
        auto res = client.Get("/api/state");
        if (!res || res->status != 200) state.SkipWithError("no state");
        benchmark::DoNotOptimize(res->body.data());
    }
}
BENCHMARK(BM_GetState)->UseRealTime();

void BM_CommandThroughTheDeviceLoop(benchmark::State& state) {
    httplib::Client client("127.0.0.1", TheServer().Port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as a browser sends
    bool on = false;
    for (auto _ : state) {
        on = !on;
        auto res = client.Post("/api/command",
                               on ? R"({"command":"ac","argument":"on"})"
                                  : R"({"command":"ac","argument":"off"})",
                               "application/json");
        if (!res || res->status != 200) state.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_CommandThroughTheDeviceLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
