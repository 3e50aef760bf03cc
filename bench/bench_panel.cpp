// devsim serve's answers as a browser sees them, on the loopback: the device's state, and
// a command that goes through the device loop and back. devsim serve runs on the virtual
// clock standing still, so the device does no work of its own meanwhile.
//
// The load cases ask for the state on a new connection, as a page that opens does, while
// other clients hold connections the way slow or hostile ones do: a header line every 2 s
// and never the end of the request, connections that send nothing, and a flood of live
// panels that read nothing. worst_ms is the slowest answer of the run.
//
//   bench_panel                     (devsim from the same build)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/tools/devsim/devsim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A request that has no answer in this long counts as none.
constexpr time_t kAnswerLimitS = 40;

// One devsim serve for all the benchmarks, on a fresh root.
class Server {
  public:
    Server()
        : scratch_("bench_panel"),
          process_({"--root", (scratch_.Path() / "root").string(), "serve", "--port", "0",
                    "--virtual", "--speed", "0"}) {
        const std::string line = process_.ReadLineWith("the front panel is at");
        const size_t colon = line.rfind(':');
        const int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
        // The server prints a line for every command: its output is read all along, so
        // that it never waits for a full pipe.
        drain_ = std::thread([this] { process_.ReadLineWith("\x01 never printed"); });
        // Until the device's first report the state is a 503: the timing starts after it.
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (port > 0 && Clock::now() < give_up) {
            auto res = client.Get("/api/state");
            if (res && res->status == 200) {
                port_ = port;
                break;
            }
            std::this_thread::yield();
        }
        if (port_ == 0) std::fprintf(stderr, "bench_panel: devsim serve gave no state: %s\n", line.c_str());
    }
    ~Server() {
        kill(process_.Pid(), SIGTERM);
        drain_.join();
        process_.Finish();
    }
    // 0 when the server did not come up.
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

// Clients that hold connections to the server for as long as they live.
class SlowClients {
  public:
    enum class Kind { kHeaderLines, kIdle, kStreams };

    SlowClients(int port, Kind kind, int count) {
        // A thousand connections need more descriptors than a shell gives by default.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (fd >= 0) close(fd);
                break;
            }
            fds_.push_back(fd);
            if (kind == Kind::kHeaderLines) Send(fd, "GET /api/state HTTP/1.1\r\n" + host);
            if (kind == Kind::kStreams) Send(fd, "GET /api/events HTTP/1.1\r\n" + host + "\r\n");
        }
        if (kind == Kind::kHeaderLines)
            trickle_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                for (int line = 0;
                     !told_.wait_for(lock, std::chrono::seconds(2), [this] { return enough_; }); ++line)
                    for (int fd : fds_) Send(fd, "X-Line-" + std::to_string(line) + ": slow\r\n");
            });
    }
    ~SlowClients() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            enough_ = true;
        }
        told_.notify_all();
        if (trickle_.joinable()) trickle_.join();
        for (int fd : fds_) close(fd);
    }
    size_t Count() const { return fds_.size(); }

  private:
    static void Send(int fd, const std::string& text) {
        [[maybe_unused]] const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable told_;
    bool enough_ = false;
    std::thread trickle_;
};

void BM_GetState(benchmark::State& state) {
    if (TheServer().Port() == 0) return state.SkipWithError("devsim serve gave no state");
    httplib::Client client("127.0.0.1", TheServer().Port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as a browser sends
    for (auto _ : state) {
        auto res = client.Get("/api/state");
        if (!res || res->status != 200) {
            state.SkipWithError("no state");
            break;
        }
        benchmark::DoNotOptimize(res->body.data());
    }
}
BENCHMARK(BM_GetState)->UseRealTime();

void BM_CommandThroughTheDeviceLoop(benchmark::State& state) {
    if (TheServer().Port() == 0) return state.SkipWithError("devsim serve gave no state");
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
        if (!res || res->status != 200) {
            state.SkipWithError("the command failed");
            break;
        }
    }
}
BENCHMARK(BM_CommandThroughTheDeviceLoop)->UseRealTime();

// The state on a new connection for each request, beside range(0) clients of `kind`.
void BM_StateOnANewConnectionBeside(benchmark::State& state, SlowClients::Kind kind) {
    const int port = TheServer().Port();
    if (port == 0) return state.SkipWithError("devsim serve gave no state");
    SlowClients clients(port, kind, static_cast<int>(state.range(0)));
    if (clients.Count() != static_cast<size_t>(state.range(0)))
        return state.SkipWithError("cannot open that many connections");
    double worst_s = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(kAnswerLimitS, 0);
        client.set_read_timeout(kAnswerLimitS, 0);
        client.set_tcp_nodelay(true);
        auto res = client.Get("/api/state");
        if (!res || res->status != 200) {
            state.SkipWithError("no state within the limit");
            break;
        }
        worst_s = std::max(worst_s, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["worst_ms"] = worst_s * 1000;
}
BENCHMARK_CAPTURE(BM_StateOnANewConnectionBeside, idle, SlowClients::Kind::kIdle)
    ->Arg(0)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StateOnANewConnectionBeside, header_lines, SlowClients::Kind::kHeaderLines)
    ->Arg(30)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StateOnANewConnectionBeside, streams, SlowClients::Kind::kStreams)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
