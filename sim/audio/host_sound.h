// The host's sound device, through libao: frames queued by the simulator are played by a
// host thread of its own, so that the platform's threads never wait for the device. A
// host without a sound device gives a clear error at Open, and nothing else changes.
//
//   std::string error;
//   auto player = sim::audio::HostPlayer::Open("", &error);   // the default device
//   if (!player) std::fprintf(stderr, "no sound: %s\n", error.c_str());
//   else player->Play(32000, samples, frames);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::audio {

class HostPlayer {
  public:
    // `driver`: "" for the host's default output, or a libao driver name ("pulse",
    // "alsa", "null" for one that discards what it is given). Null with a message in
    // *error when there is no such device.
    static std::unique_ptr<HostPlayer> Open(const std::string& driver, std::string* error);
    ~HostPlayer();
    HostPlayer(const HostPlayer&) = delete;
    HostPlayer& operator=(const HostPlayer&) = delete;

    // Queues interleaved stereo frames; never blocks. Frames beyond two seconds of queue
    // are dropped and counted.
    void Play(uint32_t rate_hz, const int16_t* samples, size_t frames);
    // Waits until the queue has been handed to the device.
    void Drain();
    uint64_t PlayedFrames() const;
    uint64_t DroppedFrames() const;
    // The last device error ("" when none).
    std::string Error() const;

  private:
    struct Chunk {
        uint32_t rate_hz;
        std::vector<int16_t> samples;
    };
    HostPlayer(int driver_id, void* device, uint32_t rate_hz);
    void Run();

    const int driver_id_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> queue_;
    size_t queued_frames_ = 0;
    bool busy_ = false;
    bool closing_ = false;
    void* device_;
    uint32_t device_rate_;
    uint64_t played_ = 0;
    uint64_t dropped_ = 0;
    std::string error_;
    std::thread thread_;
};

}  // namespace sim::audio
