// Host playback through libao. libao is set up once per process and never shut down, since
// players may be opened and closed at any time. The device is opened at 48000 Hz to learn
// whether it is there at all and reopened whenever the frames change rate.
#include "sim/audio/host_sound.h"

#if CE_HAVE_AO
#include <ao/ao.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sim::audio {

#if CE_HAVE_AO

namespace {

// Hands queued stereo frames to libao from a worker thread. Open picks a live driver and opens the
// device, and the constructor starts Run, which takes chunks that Play has queued and plays them
// one at a time. mutex_ guards the queue, the flags, the counters and the last error; the device
// handle and its rate belong to the worker until the destructor has joined it. One condition
// variable serves both directions, waking the worker for a new chunk or closing and waking Drain
// when a chunk is finished. Without libao, Open fails and the other methods do nothing.
constexpr uint32_t kProbeRateHz = 48000;
constexpr size_t kQueueSeconds = 2;

// The sound libraries under libao (ALSA's among them) print their own lines on standard
// error while they look for a device; on a host without one that is noise before the
// clear error. Standard error is quiet while they look, and comes back as it was.
class QuietStandardError {
  public:
    QuietStandardError() {
        // Flushed before the switch, so text already buffered still reaches the real standard
        // error.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Redirects only if the old descriptor was saved; without the copy the destructor could
        // not bring it back.
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStandardError() {
        // Flushed while the redirection still holds, so lines buffered in the meantime go to
        // /dev/null too.
        std::fflush(stderr);
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor twice.
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    int saved_ = -1;
};

// A function-local static is initialised once even when several threads arrive together, and later
// calls pass straight through.
void InitialiseOnce() {
    static const bool done = [] {
        ao_initialize();
        return true;
    }();
    (void)done;
}

std::string DeviceError(int code) {
    switch (code) {
        case AO_ENODRIVER:
            return "no such sound driver";
        case AO_ENOTLIVE:
            return "the driver writes files, not to a sound device";
        case AO_EOPENDEVICE:
            return "the sound device cannot be opened";
        case AO_EBADOPTION:
            return "the sound driver refused its options";
        default:
            return "the sound device failed";
    }
}

ao_device* OpenDevice(int driver_id, uint32_t rate_hz, std::string* error) {
    ao_sample_format format{};
    format.bits = 16;
    format.channels = 2;
    format.rate = static_cast<int>(rate_hz);
    format.byte_format = AO_FMT_LITTLE;
    // The format's matrix field is a plain char pointer, so it gets a writable array, which lives
    // until the open call is over.
    char matrix[] = "L,R";
    format.matrix = matrix;
    ao_device* device = nullptr;
    int why = 0;
    {
        QuietStandardError quiet;
        device = ao_open_live(driver_id, &format, nullptr);
        // errno is read before quiet is destroyed, since the dup2 and close in its destructor may
        // overwrite it.
        why = errno;
    }
    if (!device && error) *error = DeviceError(why);
    return device;
}

}  // namespace

std::unique_ptr<HostPlayer> HostPlayer::Open(const std::string& driver, std::string* error) {
    {
        QuietStandardError quiet;
        InitialiseOnce();
    }
    const int id = driver.empty() ? ao_default_driver_id() : ao_driver_id(driver.c_str());
    if (id < 0) {
        if (error)
            *error = driver.empty() ? "the host has no sound device (no audio output driver answers)"
                                    : "no audio output driver named \"" + driver + "\"";
        return nullptr;
    }
    const ao_info* info = ao_driver_info(id);
    // libao also has drivers that write files; they are turned away here, before a device is
    // opened.
    if (!info || info->type != AO_TYPE_LIVE) {
        if (error)
            *error = std::string(driver.empty() ? "the host's default sound driver " : "") + "\"" +
                     (info ? info->short_name : driver) + "\" writes files, it is no sound device";
        return nullptr;
    }
    std::string why;
    ao_device* device = OpenDevice(id, kProbeRateHz, &why);
    if (!device) {
        if (error) *error = std::string(info->short_name) + ": " + why;
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<HostPlayer>(new HostPlayer(id, device, kProbeRateHz));
}

HostPlayer::HostPlayer(int driver_id, void* device, uint32_t rate_hz)
    : driver_id_(driver_id), device_(device), device_rate_(rate_hz) {
    // Started in the body, when the members Run uses have been initialised.
    thread_ = std::thread([this] { Run(); });
}

// closing_ is set under the lock so that the worker cannot miss it between testing its condition
// and going to sleep. Chunks still queued are discarded; call Drain first to hear them. The device
// is closed after the join, when the worker can no longer use it.
HostPlayer::~HostPlayer() {
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (device_) ao_close(static_cast<ao_device*>(device_));
}

void HostPlayer::Play(uint32_t rate_hz, const int16_t* samples, size_t frames) {
    if (frames == 0 || rate_hz == 0) return;
    {
        std::lock_guard guard(mutex_);
        // The limit is counted in frames at the arriving chunk's rate, and a chunk that does not
        // fit is dropped whole: at 48000 Hz the limit is 96000, so with 95000 queued a chunk of
        // 1024 is refused.
        if (queued_frames_ + frames > kQueueSeconds * rate_hz) {
            dropped_ += frames;
            return;
        }
        queue_.push_back({rate_hz, std::vector<int16_t>(samples, samples + 2 * frames)});
        queued_frames_ += frames;
    }
    changed_.notify_all();
}

void HostPlayer::Drain() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as the chunk being played has already left it; busy_ covers
    // that one.
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || closing_; });
}

uint64_t HostPlayer::PlayedFrames() const {
    std::lock_guard guard(mutex_);
    return played_;
}

uint64_t HostPlayer::DroppedFrames() const {
    std::lock_guard guard(mutex_);
    return dropped_;
}

std::string HostPlayer::Error() const {
    std::lock_guard guard(mutex_);
    return error_;
}

void HostPlayer::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        Chunk chunk = std::move(queue_.front());
        queue_.pop_front();
        const size_t frames = chunk.samples.size() / 2;
        queued_frames_ -= frames;
        // Set under the same lock as the pop, so Drain never sees an empty queue with the last
        // chunk unaccounted for.
        busy_ = true;
        lock.unlock();
        // The device is used by this thread only; the lock is not held while it plays.
        std::string why;
        // A null device means the last reopening failed, so the next chunk tries again even at the
        // same rate.
        if (chunk.rate_hz != device_rate_ || !device_) {
            if (device_) ao_close(static_cast<ao_device*>(device_));
            device_ = OpenDevice(driver_id_, chunk.rate_hz, &why);
            device_rate_ = chunk.rate_hz;
        }
        bool played = false;
        if (device_) {
            played = ao_play(static_cast<ao_device*>(device_),
                             reinterpret_cast<char*>(chunk.samples.data()),
                             static_cast<uint_32>(chunk.samples.size() * sizeof(int16_t))) != 0;
            if (!played) why = "the sound device stopped taking frames";
        }
        lock.lock();
        busy_ = false;
        // A chunk that could not be played counts as dropped. error_ keeps its text through later
        // successes.
        if (played)
            played_ += frames;
        else {
            dropped_ += frames;
            error_ = why;
        }
        changed_.notify_all();
    }
}

#else  // built without libao

std::unique_ptr<HostPlayer> HostPlayer::Open(const std::string&, std::string* error) {
    if (error) *error = "this build has no libao: the host's sound device cannot be used";
    return nullptr;
}
// Needed even though Open makes no player here: the owner's unique_ptr refers to this destructor.
HostPlayer::~HostPlayer() = default;
void HostPlayer::Play(uint32_t, const int16_t*, size_t) {}
void HostPlayer::Drain() {}
uint64_t HostPlayer::PlayedFrames() const {
    return 0;
}
uint64_t HostPlayer::DroppedFrames() const {
    return 0;
}
std::string HostPlayer::Error() const {
    return {};
}

#endif

}  // namespace sim::audio
