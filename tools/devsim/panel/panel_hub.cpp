// The meeting point of devsim serve's device loop and its web server.
#include "panel/panel_hub.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace devsim {

// A negative percent travels as null, so a reading without a gauge value stays apart from 0 %:
// device_s 12.5, percent -1, 3700 mV, -250 mA, 25.04 degrees and AC on give
// [12.500,null,3700,-250,25.0,1].
std::string SampleJson(const PanelSample& s) {
    char text[160];
    std::snprintf(text, sizeof text, "[%.3f,%s,%d,%d,%.1f,%d]", s.device_s,
                  s.percent < 0 ? "null" : std::to_string(s.percent).c_str(), s.voltage_mv,
                  s.current_ma, s.temperature_c, s.ac_online ? 1 : 0);
    return text;
}

void PanelHub::PublishState(std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unchanged text keeps its version, so publishing every round wakes no stream until something
    // differs.
    if (json == state_) return;
    state_ = std::move(json);
    ++state_version_;
    Announce();
}

void PanelHub::Announce() {
    news_.notify_all();
    if (news_listener_) news_listener_();
}

// Announce calls the listener under this same lock, so once this returns the old listener is
// neither running nor able to run again.
void PanelHub::SetNewsListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    news_listener_ = std::move(listener);
}

void PanelHub::AddEvent(const std::string& line) {
    nlohmann::json event = {{"line", line}};
    std::lock_guard<std::mutex> lock(mutex_);
    event["seq"] = events_added_;
    // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw on
    // them.
    events_.push_back(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Only the ring shrinks, never events_added_, so the oldest kept event's number is always
    // events_added_ - events_.size().
    if (events_.size() > kEventsKept) events_.pop_front();
    ++events_added_;
    Announce();
}

void PanelHub::AddSample(const PanelSample& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    if (samples_.size() > kSamplesKept) samples_.pop_front();
    ++samples_added_;
    Announce();
}

void PanelHub::AddLevel(std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_.push_back(std::move(json));
    if (levels_.size() > kLevelsKept) levels_.pop_front();
    ++levels_added_;
    Announce();
}

// Never waits. The taker sets the answer once: an empty string means done, other text is the
// refusal. Left unset, Submit runs into its timeout.
bool PanelHub::TakeCommand(Taken* taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.empty()) return false;
    *taken = std::move(commands_.front());
    commands_.pop_front();
    return true;
}

void PanelHub::WaitForCommand(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate catches a command queued, or a stop made, before the wait began.
    commands_arrived_.wait_until(lock, deadline, [this] { return !commands_.empty() || stopped_; });
}

namespace {
constexpr const char* kStopping = "the device is stopping";
bool IsStopping(const std::string& message) {
    return message == kStopping;
}
}  // namespace

void PanelHub::Stop() {
    std::deque<Taken> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Emptied under the lock that sets stopped_, so no Submit can queue a command behind this
        // swap and be left unanswered.
        left.swap(commands_);
        Announce();
        commands_arrived_.notify_all();
    }
    for (Taken& taken : left) taken.answer->set_value(kStopping);
}

PanelHub::Outcome PanelHub::Submit(Command command, std::string* error,
                                   std::chrono::milliseconds wait) {
    // Shared with the queue entry, since a Submit that times out returns while the device loop may
    // still set the value.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = answer->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            *error = kStopping;
            return Outcome::kStopping;
        }
        commands_.push_back({std::move(command), answer});
        commands_arrived_.notify_all();
    }
    // Waits without mutex_, which the device loop needs to take the command. After a timeout the
    // command can still run, so sending it again may do it twice.
    if (result.wait_for(wait) != std::future_status::ready) {
        *error = "the device did not get to the command in time (it is still queued)";
        return Outcome::kTimedOut;
    }
    *error = result.get();
    if (error->empty()) return Outcome::kDone;
    return IsStopping(*error) ? Outcome::kStopping : Outcome::kRefused;
}

std::string PanelHub::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Needs mutex_ held.
bool PanelHub::NewsFor(const Stream& stream) const {
    return !stream.started || stream.state_version != state_version_ ||
           stream.next_event < events_added_ || stream.next_sample < samples_added_ ||
           stream.next_level < levels_added_;
}

bool PanelHub::NextForStream(Stream& stream, std::string* text, std::chrono::milliseconds wait) {
    text->clear();
    std::unique_lock<std::mutex> lock(mutex_);
    news_.wait_for(lock, wait, [&] { return stopped_ || NewsFor(stream); });
    if (stopped_) return false;
    // The oldest event and sample still kept; a stream that fell further behind than the
    // rings go on from there.
    const uint64_t first_event = events_added_ - events_.size();
    // With 20005 samples added and 20000 kept this is 5: a stream whose next_sample is 3 resumes
    // at 5 and misses two.
    const uint64_t first_sample = samples_added_ - samples_.size();
    if (!stream.started) {
        std::string history = "[";
        for (size_t i = 0; i < samples_.size(); ++i)
            history += (i ? "," : "") + SampleJson(samples_[i]);
        *text += "event: history\ndata: " + history + "]\n\n";
        // The history already holds these samples, so the loop below must not repeat them.
        // next_event stays 0, so a new stream still gets the kept events, one by one.
        stream.next_sample = samples_added_;
        stream.next_level = levels_added_;
        stream.started = true;
    }
    // Only the latest state is sent; versions published in between are skipped.
    if (stream.state_version != state_version_ && !state_.empty()) {
        *text += "event: state\ndata: " + state_ + "\n\n";
        stream.state_version = state_version_;
    }
    for (uint64_t n = std::max(stream.next_event, first_event); n < events_added_; ++n)
        *text += "event: line\ndata: " + events_[n - first_event] + "\n\n";
    stream.next_event = events_added_;
    for (uint64_t n = std::max(stream.next_sample, first_sample); n < samples_added_; ++n)
        *text += "event: sample\ndata: " + SampleJson(samples_[n - first_sample]) + "\n\n";
    stream.next_sample = samples_added_;
    const uint64_t first_level = levels_added_ - levels_.size();
    for (uint64_t n = std::max(stream.next_level, first_level); n < levels_added_; ++n)
        *text += "event: level\ndata: " + levels_[n - first_level] + "\n\n";
    stream.next_level = levels_added_;
    return true;
}

bool PanelHub::OpenStream(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_ >= limit) return false;
    ++streams_;
    return true;
}

void PanelHub::CloseStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check keeps an unmatched close from wrapping the unsigned count, which would make
    // OpenStream refuse everyone.
    if (streams_ > 0) --streams_;
}

}  // namespace devsim
