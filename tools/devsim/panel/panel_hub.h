// What devsim serve's device loop and its web server share: the device's latest state
// (as JSON text), the event list, the readings of the session, and the queue of commands
// that the page sends. The device loop publishes and takes commands; the server submits
// commands and streams what changed to each browser, told of news by its listener. Nothing
// here waits on the device: a slow browser only slows its own stream.
//
//   devsim::PanelHub hub;
//   hub.PublishState(state.dump());                       // device loop, every round
//   std::string error;
//   hub.Submit({"ac", "on", ""}, &error, std::chrono::seconds(30));   // a server thread
//   hub.SetNewsListener([&] { WakeTheServersLoop(); });          // the server, at its start
//   devsim::PanelHub::Stream stream;
//   std::string text;
//   if (hub.NextForStream(stream, &text, std::chrono::milliseconds(0))) Send(text);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace devsim {

// One reading of the session, for the page's chart.
struct PanelSample {
    double device_s = 0;
    int percent = -1;  // -1 when the gauge gave none
    int voltage_mv = 0;
    int current_ma = 0;
    double temperature_c = 0;
    bool ac_online = false;
};

class PanelHub {
  public:
    struct Command {
        std::string name;
        std::string argument;
        std::string payload;  // bytes that come with the command (a WAV file to play)
    };
    // What a browser's stream has seen so far.
    struct Stream {
        bool started = false;
        uint64_t state_version = 0;
        uint64_t next_event = 0;
        uint64_t next_sample = 0;
        uint64_t next_level = 0;
    };

    static constexpr size_t kEventsKept = 1000;
    static constexpr size_t kSamplesKept = 20000;
    static constexpr size_t kLevelsKept = 200;

    // ---- The device loop.
    void PublishState(std::string json);
    // A line of the event list, as printed in the server's output.
    void AddEvent(const std::string& line);
    void AddSample(const PanelSample& sample);
    // The audio outputs' peaks of one round, as JSON; a stream that starts gets only the
    // ones after it.
    void AddLevel(std::string json);
    // The next command the page sent, if one is waiting; `Finish` answers it.
    struct Taken {
        Command command;
        std::shared_ptr<std::promise<std::string>> answer;
    };
    bool TakeCommand(Taken* taken);
    // Waits on the host (not on the platform clock) until `deadline` or a command arrives.
    void WaitForCommand(std::chrono::steady_clock::time_point deadline);
    // Ends every stream and refuses further commands.
    void Stop();

    // ---- The server.
    // Queues a command and waits up to `wait` for the device loop's answer; apart from
    // kDone, *error says why (the command's own message, or that the device did not get to
    // it in time, or is stopping).
    enum class Outcome { kDone, kRefused, kTimedOut, kStopping };
    Outcome Submit(Command command, std::string* error, std::chrono::milliseconds wait);
    std::string State() const;
    // Waits up to `wait` for news for this stream and gives them as server-sent events
    // ("event: state", "event: line", "event: sample", "event: level", and at the start
    // "event: history");
    // an empty text after a wait without news. False once the hub has stopped.
    bool NextForStream(Stream& stream, std::string* text, std::chrono::milliseconds wait);
    // A place for one more live stream; false when `limit` are open already.
    bool OpenStream(size_t limit);
    void CloseStream();
    // Called whenever a stream may have news, and when the hub stops, so that a server
    // that serves its streams from one loop knows when to look (an empty function: none).
    // It runs with the hub's lock held: it must only wake that loop, never call the hub.
    void SetNewsListener(std::function<void()> listener);

  private:
    bool NewsFor(const Stream& stream) const;
    void Announce();  // with the lock held

    mutable std::mutex mutex_;
    std::condition_variable news_;
    std::condition_variable commands_arrived_;
    bool stopped_ = false;
    std::string state_;
    uint64_t state_version_ = 0;
    std::deque<std::string> events_;  // as JSON objects
    uint64_t events_added_ = 0;
    std::deque<PanelSample> samples_;
    uint64_t samples_added_ = 0;
    std::deque<std::string> levels_;
    uint64_t levels_added_ = 0;
    std::deque<Taken> commands_;
    size_t streams_ = 0;
    std::function<void()> news_listener_;
};

// The JSON array that a sample travels as: [time, percent, mV, mA, degrees C, AC 0 or 1].
std::string SampleJson(const PanelSample& sample);

}  // namespace devsim
