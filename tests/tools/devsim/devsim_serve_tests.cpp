// devsim serve as a browser meets it, over HTTP on the loopback: bad requests of every kind
// get a status and a JSON error and never stop the device, bodies past their route's limit
// are refused as they arrive, slow, idle and surplus clients hold up nobody, two streams
// see the same device, the page's commands reach it, and away from loopback every request
// needs the panel's token. The device runs on the virtual clock standing still, so time
// moves only by the tests' steps.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A raw connection to the server, for requests no well-behaved client sends. A read that
// gets nothing for a minute gives up, so that a server that never answers fails the test
// instead of hanging it.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd_); }
    bool Connected() const { return connected_; }
    bool Send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What the server sends up to `text` (or until it closes).
    std::string ReadUntil(const std::string& text) {
        std::string got;
        char buffer[4096];
        for (ssize_t n; got.find(text) == std::string::npos &&
                        (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }
    // Everything up to the server's end of the connection ("" when it has ended).
    std::string ReadToEnd() { return ReadUntil(std::string(1, '\0') + "never sent"); }
    // One response: its head and as much body as its Content-Length says (the server may
    // keep the connection open after it).
    std::string ReadResponse() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
            const size_t head = text.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            const size_t length = text.find("Content-Length: ");
            if (length == std::string::npos || length > head) continue;
            const size_t body = std::strtoul(text.c_str() + length + 16, nullptr, 10);
            if (text.size() >= head + 4 + body) break;
        }
        return text;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class DevsimServeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new devsim_test::Scratch("devsim_serve");
        base_ = scratch_->Path();
        ASSERT_FALSE(base_.empty());
        server_ = new devsim_test::Process({"--root", (base_ / "root").string(), "serve", "--port",
                                            "0", "--virtual", "--speed", "0"});
        const std::string line = server_->ReadLineWith("the front panel is at");
        const size_t colon = line.rfind(':');
        ASSERT_NE(colon, std::string::npos) << line;
        port_ = std::atoi(line.c_str() + colon + 1);
        ASSERT_GT(port_, 0) << line;
        // Until the device's first report the state is a 503: the tests start after it.
        httplib::Client client("127.0.0.1", port_);
        client.set_keep_alive(true);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto res = client.Get("/api/state"); !res || res->status != 200; res = client.Get("/api/state"))
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no state from devsim serve";
    }
    static void TearDownTestSuite() {
        kill(server_->Pid(), SIGTERM);
        const devsim_test::Result ended = server_->Finish();
        EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
        EXPECT_NE(ended.out.find("devsim: stopped after"), std::string::npos) << ended.out;
        delete server_;
        delete scratch_;
    }

    // Each call makes a client with a connection of its own, so one test's requests do not depend
    // on another's connection. TCP_NODELAY keeps small requests from being held back to be merged
    // with later ones.
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        client.set_tcp_nodelay(true);
        return client;
    }
    // A failed read gives a null value, which DeviceMs() turns into -1.
    json State() const {
        auto res = Client().Get("/api/state");
        return res && res->status == 200 ? json::parse(res->body) : json();
    }
    // Sends a command as the page does; the status and the answer.
    std::pair<int, json> Command(const std::string& name, const std::string& argument = "") const {
        auto res = Client().Post("/api/command", json{{"command", name}, {"argument", argument}}.dump(),
                                 "application/json");
        // Status 0 stands for no HTTP answer at all. The parse below is told not to throw, so a
        // body that is not JSON comes back as a discarded value and the test can still report the
        // status.
        if (!res) return {0, json()};
        return {res->status, json::parse(res->body, nullptr, false)};
    }
    // Device time in whole milliseconds: the state gives seconds as a decimal, and a sum of
    // two such decimals need not equal a third one exactly (1.011419 + 60 < 61.011419).
    static long long DeviceMs(const json& state) {
        // Rounded to milliseconds, 1.011419 becomes 1011 and 61.011419 becomes 61011, so "before +
        // 60000" is met exactly.
        return std::llround(state["clock"]["device_s"].get<double>() * 1000);
    }
    // -1 can't be a device time, so a test that asserts its starting time is at least 0 also
    // learns that the server answers.
    long long DeviceMs() const {
        const json state = State();
        return state.is_null() ? -1 : DeviceMs(state);
    }
    // Waits (on the host, with a time-out) until the state says what `holds` wants.
    template <typename Condition>
    bool WaitForState(Condition holds) const {
        // One connection for all the reads: a new one each time would leave thousands of
        // closed sockets waiting out their time on a loaded machine.
        httplib::Client client = Client();
        client.set_keep_alive(true);
        // The steady clock is not moved by changes to the host's time, so the 30 seconds hold.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            auto res = client.Get("/api/state");
            // A read that fails counts as "not yet" and is tried again; only the time-out makes
            // the wait fail.
            if (res && res->status == 200 && holds(json::parse(res->body))) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // These are static because SetUpTestSuite is, and because googletest builds a new fixture
    // object for each test while the server has to outlive them all.
    static devsim_test::Scratch* scratch_;
    static fs::path base_;
    static devsim_test::Process* server_;
    static int port_;
};

devsim_test::Scratch* DevsimServeTest::scratch_ = nullptr;
fs::path DevsimServeTest::base_;
devsim_test::Process* DevsimServeTest::server_ = nullptr;
int DevsimServeTest::port_ = 0;

TEST_F(DevsimServeTest, BadRequestsGetAClearErrorAndTheDeviceRunsOn) {
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* says;
        const char* never = nullptr;  // and not this
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    auto post = [&](const std::string& path, const std::string& type, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
    };
    auto get = [&](const std::string& path, const std::string& headers = "") {
        return "GET " + path + " HTTP/1.1\r\n" + host + headers + "Connection: close\r\n\r\n";
    };
    const Case cases[] = {
        {"an unknown path", get("/no/such/page"), 404, "no such path: GET /no/such/page"},
        {"malformed JSON", post("/api/command", "application/json", "{\"command\": \"ac\""), 400,
         "not well-formed JSON"},
        {"JSON of the wrong shape", post("/api/command", "application/json", "[1, 2]"), 400,
         R"(a command is {\"command\": NAME)"},
        {"an unknown command", post("/api/command", "application/json", R"({"command":"fly"})"), 400,
         "unknown command \\\"fly\\\" (the panel's controls: ac on|off", "quit"},
        {"a sound file sent as a command", post("/api/command", "application/json", R"({"command":"play"})"),
         400, "unknown command \\\"play\\\""},
        {"a wrong argument", post("/api/command", "application/json",
                                  R"({"command":"pack","argument":"charge 140"})"),
         400, "pack: takes"},
        {"a control that would end the run",
         post("/api/command", "application/json", R"({"command":"quit"})"), 400,
         "not a control of the panel"},
        {"a form post from another page", post("/api/command", "text/plain", R"({"command":"ac"})"),
         415, "application/json"},
        {"a command larger than any command",
         post("/api/command", "application/json", std::string(70000, ' ')), 413, "too large"},
        {"a sound file larger than the panel plays, told before it is sent",
         "POST /api/audio/play HTTP/1.1\r\n" + host +
             "Content-Type: audio/wav\r\nContent-Length: 33554433\r\n\r\n",
         413, "the panel plays files of at most 32 MiB"},
        {"another site's name for this host",
         "GET /api/state HTTP/1.1\r\nHost: attacker.example:80\r\nConnection: close\r\n\r\n", 403,
         "only requests to 127.0.0.1"},
        {"a request from another origin", get("/api/state", "Origin: http://attacker.example\r\n"),
         403, "another origin"},
        {"the page's own address over https as its origin",
         get("/api/state", "Origin: https://127.0.0.1:" + std::to_string(port_) + "\r\n"), 403,
         "another origin"},
        {"a second Host header that names another site",
         get("/api/state", "Host: attacker.example\r\n"), 400, "names its host more than once"},
        {"no Host header", "GET /api/state HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
         "does not name its host"},
        {"a body both chunked and with a length",
         "POST /api/command HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 4\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n",
         400, "not both"},
        {"a log outside \"Battery Logs\"", get("/api/plot?log=..%2Fregistry.db"), 404,
         "no log \\\"../registry.db\\\""},
        {"a plot of nothing", get("/api/plot"), 400, "name one or more logs"},
    };
    const long long before = DeviceMs();
    ASSERT_GE(before, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port_);
        ASSERT_TRUE(client.Connected());
        client.Send(c.request);
        const std::string answer = client.ReadResponse();
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << answer;
        EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        if (c.never) {
            EXPECT_EQ(answer.find(c.never), std::string::npos) << answer;
        }
    }
    // The device took none of it and goes on.
    const auto [status, answer] = Command("step", "1m");
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_TRUE(WaitForState([&](const json& s) { return DeviceMs(s) >= before + 60000; }));
}

TEST_F(DevsimServeTest, ASlowClientHoldsUpNobody) {
    // One client sends half a request, another opens a stream and never reads it.
    RawClient slow(port_);
    ASSERT_TRUE(slow.Connected());
    // The head promises 100 bytes and only 6 follow, so this request stays unfinished until the
    // client is destroyed at the end of the test.
    slow.Send("POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"comm");
    RawClient deaf(port_);
    ASSERT_TRUE(deaf.Connected());
    deaf.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");

    const long long before = DeviceMs();
    // Three steps of 5 minutes make the 900000 ms awaited below, all while both clients hold their
    // connections.
    for (int i = 0; i < 3; ++i) {
        const auto [status, answer] = Command("step", "5m");
        ASSERT_EQ(status, 200) << answer.dump();
    }
    EXPECT_TRUE(WaitForState([&](const json& s) { return DeviceMs(s) >= before + 900000; }));
    auto page = Client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("devsim front panel"), std::string::npos);
}

TEST_F(DevsimServeTest, ABodyPastItsRoutesLimitIsRefusedAsItArrivesHoweverItIsSent) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string command = "POST /api/command HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
    const std::string sound =
        "POST /api/audio/play?name=long.wav HTTP/1.1\r\n" + host + "Content-Type: audio/wav\r\n";
    auto chunk = [](size_t bytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes);
        return size + std::string(bytes, 'x') + "\r\n";
    };
    struct Case {
        const char* what;
        std::string head;
        std::string chunk;  // sent `chunks` times after the head
        int chunks;
        const char* says;
    };
    // None of the bodies ends: an answer that comes, comes before the end of its body.
    const Case cases[] = {
        {"a command in chunks past 64 KiB", command + "Transfer-Encoding: chunked\r\n\r\n",
         chunk(32u << 10), 3, "at most 65536 bytes"},
        {"a command that says it is 31 MB, before any of it comes",
         command + "Content-Length: 31000000\r\n\r\n", "", 0, "at most 65536 bytes"},
        {"a sound file in chunks past 32 MiB", sound + "Transfer-Encoding: chunked\r\n\r\n",
         chunk(1u << 20), 33, "at most 32 MiB"},
        {"a sound file that says it is 500 MB", sound + "Content-Length: 500000000\r\n\r\n", "", 0,
         "at most 32 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port_);
        ASSERT_TRUE(client.Connected());
        client.Send(c.head);
        // Once refused, the server reads away the rest for a moment and closes: a send may
        // fail then, which is the client's own business.
        for (int i = 0; i < c.chunks; ++i) client.Send(c.chunk);
        const std::string answer = client.ReadResponse();
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer.substr(0, 400);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 400);
    }
    // Within its limit a chunked command goes through, its chunks split anywhere, with an
    // extension and a trailer.
    RawClient chunked(port_);
    ASSERT_TRUE(chunked.Connected());
    chunked.Send(command + "Transfer-Encoding: chunked\r\n\r\n11;part=1\r\n{\"command\":\"st");
    chunked.Send("ep\"\r\n12\r\n, \"argument\":\"1m\"}\r\n0\r\nX-Trailer: yes\r\n\r\n");
    const long long before = DeviceMs();
    ASSERT_GE(before, 0) << "the server has gone";
    const std::string stepped = chunked.ReadResponse();
    EXPECT_EQ(stepped.rfind("HTTP/1.1 200", 0), 0u) << stepped;
    EXPECT_TRUE(WaitForState([&](const json& s) { return DeviceMs(s) >= before + 60000; }));
}

TEST_F(DevsimServeTest, APanelClosedWhileItsStreamRunsStopsNothing) {
    // A browser tab follows the device and is closed; the server writes to it twice more
    // (the first write is answered with a reset, the second one fails).
    {
        RawClient tab(port_);
        ASSERT_TRUE(tab.Connected());
        tab.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
        // Waiting for the first event makes sure the stream is running before the block ends and
        // closes it. ReadUntil also returns when the server closes, hence the second search.
        ASSERT_NE(tab.ReadUntil("event: history").find("event: history"), std::string::npos);
    }
    // Each command gives the server something to send after the tab has gone. The last one leaves
    // external power off for the tests that run later on the same device.
    for (const char* line : {"on", "off", "on", "off"}) EXPECT_EQ(Command("ac", line).first, 200);
    const long long before = DeviceMs();
    ASSERT_GE(before, 0) << "the server has gone";
    EXPECT_EQ(Command("step", "1m").first, 200);
    EXPECT_TRUE(WaitForState([&](const json& s) { return DeviceMs(s) >= before + 60000; }));
}

TEST_F(DevsimServeTest, TwoStreamsSeeTheSameDeviceAndEveryControlAsAnEvent) {
    // Two panels follow the device; a command from one shows in both.
    struct Stream {
        std::string text;
        std::thread reader;
    };
    Stream streams[2];
    std::atomic<bool> stop{false};
    // Each reader thread writes only to its own stream's text, and the test reads the texts only
    // after the joins, so they need no lock.
    for (Stream& stream : streams) {
        stream.reader = std::thread([&stream, &stop] {
            httplib::Client client("127.0.0.1", port_);
            client.Get("/api/events", [&](const char* data, size_t length) {
                stream.text.append(data, length);
                // Returning false makes httplib end the request. That normally happens once the
                // plug-in line has arrived, which lets the join below return; the limit of 8 MiB
                // bounds a stream in which it does not come.
                return !stop.load() && stream.text.size() < (8u << 20) &&
                       stream.text.find("external power plugged in") == std::string::npos;
            });
        });
    }
    ASSERT_TRUE(WaitForState([](const json&) { return true; }));
    EXPECT_EQ(Command("ac", "on").first, 200);
    // Device time has to move before the gauge can take a new reading, and the state awaited below
    // comes from that reading.
    EXPECT_EQ(Command("step", "30s").first, 200);
    ASSERT_TRUE(WaitForState([](const json& s) { return s["battery"]["ac_line"] == "online"; }));
    for (Stream& stream : streams) stream.reader.join();
    stop = true;
    for (const Stream& stream : streams) {
        EXPECT_NE(stream.text.find("event: history"), std::string::npos);
        EXPECT_NE(stream.text.find("event: state"), std::string::npos);
        EXPECT_NE(stream.text.find("external power plugged in"), std::string::npos);
    }
    // The server's own output has the same line.
    EXPECT_NE(server_->ReadLineWith("external power plugged in"), "");
}

// The panel shows the load as "pack load" set it, and a pack swap leaves it so.
TEST_F(DevsimServeTest, ThePanelShowsTheLoadAsSetAcrossAPackSwap) {
    auto load_is = [](int ma) { return [ma](const json& state) { return state["pack"]["load_ma"] == ma; }; };
    ASSERT_EQ(Command("pack", "load 900").first, 200);
    EXPECT_TRUE(WaitForState(load_is(900))) << State()["pack"];
    ASSERT_EQ(Command("pack", "swap nimh").first, 200);
    EXPECT_TRUE(WaitForState([](const json& state) {
        return state["pack"]["chemistry"] == "NiMH" && state["pack"]["load_ma"] == 900;
    })) << State()["pack"];
    EXPECT_EQ(State()["pack"]["load_ma"], 900);
    EXPECT_EQ(Command("pack", "load 250").first, 200);
    EXPECT_TRUE(WaitForState(load_is(250)));
}

TEST_F(DevsimServeTest, TheBatteryLogIsListedAndPlotted) {
    EXPECT_EQ(Command("step", "10m").first, 200);
    // The null check comes first because "latest" may have no row yet; a row with a time shows
    // that the log has been written.
    ASSERT_TRUE(WaitForState([](const json& s) {
        return !s["log"]["latest"].is_null() && s["log"]["latest"].contains("time");
    }));
    auto list = Client().Get("/api/logs");
    ASSERT_TRUE(list);
    const json logs = json::parse(list->body)["logs"];
    // The whole suite shares one server run, so exactly one log is expected however many tests
    // came before.
    ASSERT_EQ(logs.size(), 1u) << list->body;
    // Plotting needs gnuplot on the host. The listing has been checked by now, so only the plot is
    // skipped without it.
    if (devsim_test::Run({}, "", {"sh", "-c", "command -v gnuplot >/dev/null"}).status != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    auto plot = Client().Get("/api/plot?log=" + logs[0]["name"].get<std::string>());
    ASSERT_TRUE(plot);
    EXPECT_EQ(plot->status, 200) << plot->body;
    EXPECT_EQ(plot->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_NE(plot->body.find("<svg"), std::string::npos);
}

// A server of its own for the test that fills it with slow clients and surplus streams.
class DevsimServeUnderLoad : public DevsimServeTest {};

TEST_F(DevsimServeUnderLoad, SlowIdleAndSurplusClientsLeaveThePageReachable) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // Clients that send their request a header line now and then and never end it.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 30; ++i) {
        slow.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(slow.back()->Connected());
        slow.back()->Send("GET /api/state HTTP/1.1\r\n" + host);
    }
    std::mutex mutex;
    std::condition_variable told;
    bool enough = false;
    std::thread trickle([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (int line = 0; !told.wait_for(lock, std::chrono::seconds(1), [&] { return enough; }); ++line)
            for (auto& client : slow) client->Send("X-Line-" + std::to_string(line) + ": slow\r\n");
    });
    struct StopTrickle {
        std::mutex& mutex;
        std::condition_variable& told;
        bool& enough;
        std::thread& trickle;
        ~StopTrickle() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                enough = true;
            }
            told.notify_all();
            trickle.join();
        }
    } stop_trickle{mutex, told, enough, trickle};
    // Connections that send nothing at all.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(idle.back()->Connected());
    }

    // The page is answered all along, on new connections as on a kept one.
    httplib::Client kept = Client();
    kept.set_keep_alive(true);
    for (int i = 0; i < 20; ++i) {
        auto res = i % 2 ? kept.Get("/api/state") : Client().Get("/api/state");
        ASSERT_TRUE(res) << "no answer to request " << i;
        ASSERT_EQ(res->status, 200) << res->body;
    }
    const auto [status, answer] = Command("step", "1m");
    EXPECT_EQ(status, 200) << answer.dump();

    // More live panels than the server keeps, none of them reading: those past the limit
    // are refused and closed at once, and the page is still answered.
    std::vector<std::unique_ptr<RawClient>> live;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        auto client = std::make_unique<RawClient>(port_);
        ASSERT_TRUE(client->Connected());
        client->Send("GET /api/events HTTP/1.1\r\n" + host + "\r\n");
        const std::string head = client->ReadUntil("\r\n\r\n");
        ASSERT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << "no answer to stream " << i;
        if (head.rfind("HTTP/1.1 200", 0) == 0) {
            live.push_back(std::move(client));
            continue;
        }
        const std::string whole = head + client->ReadToEnd();
        EXPECT_EQ(whole.rfind("HTTP/1.1 503", 0), 0u) << whole;
        EXPECT_NE(whole.find("Connection: close"), std::string::npos) << whole;
        EXPECT_NE(whole.find("too many live panels are open (12)"), std::string::npos) << whole;
        ++refused;
    }
    EXPECT_LE(live.size(), 12u);
    EXPECT_EQ(live.size() + static_cast<size_t>(refused), 40u);
    auto res = Client().Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // However often a slow client sends a line, its request is ended: a request has a
    // bound for the whole of it, not for each read.
    for (auto& client : slow) {
        const std::string ended = client->ReadResponse();
        EXPECT_EQ(ended.rfind("HTTP/1.1 408", 0), 0u) << ended;
        EXPECT_NE(ended.find("did not come whole"), std::string::npos) << ended;
    }
    // And the connections that said nothing have been closed.
    for (auto& client : idle) EXPECT_EQ(client->ReadToEnd(), "");
}

TEST(DevsimServeAwayFromLoopback, EveryRequestNeedsThePanelsTokenWhateverItsHost) {
    const devsim_test::Scratch scratch("devsim_serve_token");
    devsim_test::Process server({"--root", (scratch.Path() / "root").string(), "serve", "--port", "0",
                                 "--virtual", "--speed", "0", "--listen", "0.0.0.0"});
    // "devsim: the front panel is at http://HOST:PORT/?token=TOKEN ; Ctrl-C stops", with
    // one of this machine's addresses as HOST. The test reaches it on the loopback.
    const std::string line = server.ReadLineWith("the front panel is at");
    EXPECT_EQ(line.find("0.0.0.0"), std::string::npos) << line;
    const size_t query = line.find("/?token=");
    ASSERT_NE(query, std::string::npos) << line;
    const std::string token = line.substr(query + 8, line.find(' ', query) - query - 8);
    EXPECT_EQ(token.size(), 32u) << line;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    const int port = std::atoi(line.c_str() + line.rfind(':', query) + 1);
    ASSERT_GT(port, 0) << line;

    const std::string port_text = std::to_string(port);
    const std::string local = "Host: 127.0.0.1:" + port_text + "\r\n";
    // A DNS rebinding: a page of that site, its name now resolving to this machine.
    const std::string rebound = "Host: panel.attacker.example:" + port_text + "\r\n";
    const std::string cookie = "devsim_panel_" + port_text;
    auto get = [](const std::string& target, const std::string& headers) {
        return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    };
    auto ask = [port](const std::string& request) {
        RawClient client(port);
        client.Send(request);
        return client.ReadResponse();
    };
    const std::string command = R"({"command":"ac","argument":"on"})";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
        std::string says;
    };
    const Case cases[] = {
        {"no token", get("/api/state", local), "403", "needs its token"},
        {"a name rebound to this machine", get("/api/state", rebound), "403", "needs its token"},
        {"a rebound page posting to its own origin",
         "POST /api/command HTTP/1.1\r\n" + rebound + "Origin: http://panel.attacker.example:" +
             port_text + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(command.size()) + "\r\nConnection: close\r\n\r\n" + command,
         "403", "needs its token"},
        {"a wrong token", get("/api/state?token=" + std::string(32, '0'), local), "403",
         "needs its token"},
        {"a wrong cookie", get("/api/state", local + "Cookie: " + cookie + "=" + std::string(32, '0') + "\r\n"),
         "403", "needs its token"},
        {"the printed address", get("/?token=" + token, local), "303",
         "Set-Cookie: " + cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = ask(c.request);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        if (std::string(c.status) == "403") {
            EXPECT_EQ(answer.find(token), std::string::npos) << answer;
        }
    }
    // With the token, by the cookie or in the query, the panel is the device's.
    const std::string with_cookie = local + "Cookie: other=1; " + cookie + "=" + token + "\r\n";
    std::string state;
    for (int i = 0; i < 300 && state.rfind("HTTP/1.1 200", 0) != 0; ++i)
        state = ask(get("/api/state", with_cookie));
    EXPECT_EQ(state.rfind("HTTP/1.1 200", 0), 0u) << state;
    EXPECT_EQ(ask(get("/api/state?token=" + token, local)).rfind("HTTP/1.1 200", 0), 0u);
    const std::string plugged =
        ask("POST /api/command HTTP/1.1\r\n" + with_cookie + "Origin: http://127.0.0.1:" + port_text +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(command.size()) +
            "\r\nConnection: close\r\n\r\n" + command);
    EXPECT_EQ(plugged.rfind("HTTP/1.1 200", 0), 0u) << plugged;

    kill(server.Pid(), SIGTERM);
    const devsim_test::Result ended = server.Finish();
    EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
    EXPECT_NE(ended.err.find("every request must carry the panel's token"), std::string::npos)
        << ended.err;
    // The token is printed once, in the address.
    const std::string all = ended.out + ended.err;
    EXPECT_EQ(all.find(token, all.find(token) + 1), std::string::npos) << all;
}

TEST(DevsimServeAwayFromLoopback, AGivenTokenIsTheOneTheAddressCarries) {
    const devsim_test::Scratch scratch("devsim_serve_given_token");
    devsim_test::Process server({"--root", (scratch.Path() / "root").string(), "serve", "--port", "0",
                                 "--virtual", "--listen", "0.0.0.0", "--token",
                                 "my-own-panel-token-2026"});
    const std::string line = server.ReadLineWith("the front panel is at");
    EXPECT_NE(line.find("/?token=my-own-panel-token-2026 ; Ctrl-C stops"), std::string::npos) << line;
    kill(server.Pid(), SIGTERM);
    EXPECT_EQ(server.Finish().status, 128 + SIGTERM);
}

TEST(DevsimServeOptions, AWrongOptionIsNamedBeforeAnythingBoots) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--speed", "60"}, "--speed requires --virtual"},
        {{"--virtual", "--speed", "fast"}, "\"fast\" is not a speed"},
        {{"--virtual", "--speed", "-1"}, "\"-1\" is not a speed"},
        {{"--port", "70000"}, "--port takes a port from 0 to 65535"},
        {{"--port"}, "--port: 1 required N missing"},
        {{"--token", "secret"}, "--token: a token has 16 to 128 characters"},
        {{"--token", "a token with spaces in it"}, "--token: a token is made of letters, digits"},
        {{"--bogus"}, "unknown option \"--bogus\""},
    };
    const devsim_test::Scratch scratch("devsim_serve_options");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--root", (scratch.Path() / "root").string(), "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const devsim_test::Result r = devsim_test::Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(scratch.Path() / "root"));
}

TEST(DevsimServeOptions, APortInUseIsReportedBeforeTheDeviceBoots) {
    const devsim_test::Scratch scratch("devsim_serve_port");
    const fs::path& base = scratch.Path();
    httplib::Server taken;
    // The bound socket keeps the port for as long as "taken" lives, so it has to stay in scope
    // until devsim has tried the same port.
    const int port = taken.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const devsim_test::Result r = devsim_test::Run(
        {"--root", (base / "root").string(), "serve", "--virtual", "--port", std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(base / "root"));
}

}  // namespace
