// The player behind devsim play: streams through the platform's wave calls, progress
// from their positions, the report from the board's DMA controller and AC'97 model.
#include "device/player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <atomic>
#include <cstdio>
#include <deque>

#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board.h"

namespace devsim {

namespace {

// Plays PCM files through the wave API and reports what the simulated audio hardware did with
// them. Configure stores the settings that later streams use, and the output methods start
// recording or host playback. Play then opens its streams paused, queues all their data and
// restarts them together. The driver's callback counts finished headers, which Progress and
// Finished read alongside the stream positions and the DMA runs. Finish closes the streams,
// gathers the report, delivers the recordings and clears the state, so the player can be used
// again.
constexpr DWORD kGetOutputRate = 3;  // SonicBay's control codes on "WAV1:"
constexpr DWORD kSetOutputRate = 4;
// The rate is 16.16 fixed point: 0x10000 is 1.0, 0x8000 half speed and 0x20000 double speed.
constexpr DWORD kNormalPlaybackRate = 0x10000;
// The driver decides about the speaker path 50 ms after the last stream closed; the
// report waits a little longer so that the decision is in it.
constexpr DWORD kSpeakerOffWaitMs = 100;

// One control code on "WAV1:", through a handle opened for it.
bool WaveControl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size) {
    // The handle lives for this one call only, so no exit path leaves the device open.
    HANDLE wav = CreateFileW(u"WAV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (wav == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(wav, code, in, in_size, out, out_size, &returned, nullptr);
    CloseHandle(wav);
    return ok != FALSE;
}

std::string Result(const char* call, MMRESULT result) {
    return std::string(call) + " answered " + std::to_string(result);
}

}  // namespace

// Streams are allocated one by one on the heap, because the driver gets the address of each as
// callback data; growing the list of streams must not move them.
struct Player::Stream {
    HWAVEOUT wave = nullptr;
    WAVEFORMATEX format{};
    DWORD playback_rate = kNormalPlaybackRate;
    std::vector<uint8_t> data;
    std::deque<WAVEHDR> headers;  // the addresses stay put while the driver holds them
    // Atomic because the driver's thread adds to it while the player's thread reads it.
    std::atomic<size_t> done{0};
    bool closed = false;
    // Device seconds per source byte.
    double SecondsPerByte() const {
        // At 176400 bytes per second and rate 0x10000 this gives 1/176400 s per byte. At 0x20000
        // it is half that, since the data is used up twice as fast.
        return 65536.0 / (static_cast<double>(format.nAvgBytesPerSec) * playback_rate);
    }
};

Player::Player(sim::Board& board) : board_(board) {}

// Finishes whatever is still active, so that streams are closed and recordings completed even if
// the caller never asked for the report.
Player::~Player() {
    if (!streams_.empty() || line_out_ || speaker_out_ || listening_) Finish();
}

// The range checks come before the first device call, so a bad number changes nothing. The
// settings are stored only at the end: after a failure, later streams still use the earlier ones.
bool Player::Configure(const PlaySettings& settings, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    for (const auto& [value, name] : {std::pair{settings.device_volume, "device volume"},
                                      std::pair{settings.stream_volume, "stream volume"}})
        if (value && *value > kMaxPlayVolume)
            return fail(std::string("a ") + name + " of " + std::to_string(*value) +
                        " is out of range (0 to 65535, 0xFFFF is full)");
    if (settings.playback_rate && *settings.playback_rate == 0)
        return fail("a playback rate of 0 never advances through the data");
    if (settings.output_rate_hz) {
        // A local copy, since WaveControl takes its input through a non-const pointer.
        DWORD rate = *settings.output_rate_hz;
        if (!WaveControl(kSetOutputRate, &rate, sizeof rate, nullptr, 0))
            return fail("SonicBay refuses an output rate of " + std::to_string(rate) +
                        " Hz (it plays at 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
                        "44100 or 48000 Hz)");
    }
    if (settings.device_volume) {
        // A null handle addresses the device's own volume; the volume of each stream is set in
        // Open.
        const MMRESULT r = waveOutSetVolume(nullptr, *settings.device_volume);
        if (r != MMSYSERR_NOERROR) return fail(Result("setting the device volume", r));
    }
    settings_ = settings;
    return true;
}

namespace {

// Standard output, a FIFO, a pipe or a device: a WAV file is written with its lengths in
// its header at the end, so it is made as a file first and copied there whole.
bool IsStreamTarget(const std::string& path) {
    if (path == "-") return true;
    struct stat st {};
    // A path that does not exist yet is no stream target, so it is created as an ordinary file.
    // Directories are left out too, so that opening them as a file reports the error.
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Copies the file at `from` to `to` ("-": standard output) as a stream.
bool CopyToStream(const std::string& from, const std::string& to, std::string* error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = to == "-" ? STDOUT_FILENO : ::open(to.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // A read broken off by a signal has not failed; it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero bytes is the end of the file and means success; a negative count is a read
            // error.
            ok = n == 0;
            break;
        }
        // A pipe may take less than it is offered. If 65536 bytes were read and 4096 written, the
        // next write starts at offset 4096 with the remaining 61440. A write that takes nothing
        // ends the copy as a failure, so the loop cannot spin.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    // The message is made before the descriptors are closed, because close could overwrite errno.
    if (!ok) *error = "cannot write \"" + to + "\": " + std::strerror(errno);
    if (in >= 0) ::close(in);
    // Closing can still report a late write error, so its result counts, but only if no earlier
    // error is already recorded. Standard output belongs to the process and stays open.
    if (out >= 0 && out != STDOUT_FILENO && ::close(out) != 0 && ok) {
        *error = "cannot write \"" + to + "\": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

}  // namespace

// On success the copy record tells Finish what remains to be done: it is empty for a plain file,
// and holds the temporary file and the real target for a stream. On failure it is empty and no
// temporary file is left behind.
bool Player::StartOutput(sim::audio::AudioOutput& output, const std::string& path,
                         PendingCopy* copy, std::string* error) {
    *copy = PendingCopy{};
    std::string file = path;
    if (IsStreamTarget(path)) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "devsim-output-XXXXXX.wav").string();
        // mkstemps replaces the six X characters in place, and the 4 is the length of the ".wav"
        // suffix it must keep. The descriptor is not needed, since the recorder opens the file by
        // name.
        const int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0) {
            *error = "cannot make a file for the output to \"" + path + "\": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        file = pattern;
        *copy = PendingCopy{pattern, path};
    }
    if (!output.StartWavStream(file, error)) {
        if (!copy->temporary.empty()) ::unlink(copy->temporary.c_str());
        *copy = PendingCopy{};
        return false;
    }
    return true;
}

bool Player::WriteLineOutput(const std::string& path, std::string* error) {
    if (!StartOutput(board_.LineOutput(), path, &line_copy_, error)) return false;
    // Set only after a successful start, because Finish stops and delivers just the outputs marked
    // here.
    line_out_ = true;
    return true;
}

bool Player::WriteSpeakerOutput(const std::string& path, std::string* error) {
    if (!StartOutput(board_.SpeakerOutput(), path, &speaker_copy_, error)) return false;
    speaker_out_ = true;
    return true;
}

bool Player::Listen(std::string* error) {
    if (!board_.SpeakerOutput().StartHostPlayback("", error)) return false;
    listening_ = true;
    return true;
}

// The instance value is the Stream pointer that Open passed to waveOutOpen. Messages about opening
// and closing arrive here as well and are ignored.
void Player::Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    // On the driver's thread with its device lock held: count, nothing more.
    if (message == MM_WOM_DONE) reinterpret_cast<Stream*>(instance)->done.fetch_add(1);
}

// Leaves the stream paused with all its data queued. On an error the stream may be half set up,
// with some headers already written; Play then closes it.
bool Player::Open(sim::audio::PcmFile file, Stream* s, std::string* error) {
    // A frame of 4 bytes at 44100 Hz gives a block alignment of 4 and 176400 bytes per second.
    const WORD align = static_cast<WORD>(file.FrameBytes());
    s->format = WAVEFORMATEX{WAVE_FORMAT_PCM, file.channels, file.rate_hz, file.rate_hz * align,
                             align, file.bits, 0};
    // The samples move into the stream before any header points at them, and must not be resized
    // afterwards.
    s->data = std::move(file.data);
    auto fail = [&](const char* call, MMRESULT r) {
        if (error) *error = Result(call, r);
        return false;
    };
    MMRESULT r = waveOutOpen(&s->wave, 0, &s->format, reinterpret_cast<DWORD_PTR>(&Callback),
                             reinterpret_cast<DWORD_PTR>(s), CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
        // A null handle tells Close that there is nothing to close.
        s->wave = nullptr;
        return fail("waveOutOpen", r);
    }
    // Paused until every header is in, so that the stream never runs dry on the way.
    if ((r = waveOutPause(s->wave)) != MMSYSERR_NOERROR) return fail("waveOutPause", r);
    if (settings_.stream_volume &&
        (r = waveOutSetVolume(s->wave, *settings_.stream_volume)) != MMSYSERR_NOERROR)
        return fail("waveOutSetVolume", r);
    if (settings_.playback_rate) {
        if ((r = waveOutSetPlaybackRate(s->wave, *settings_.playback_rate)) != MMSYSERR_NOERROR)
            return fail("waveOutSetPlaybackRate", r);
        s->playback_rate = *settings_.playback_rate;
    }
    // Data of two and a half header sizes gives three headers, the last one half full. Empty data
    // gives none, and such a stream counts as finished at once.
    for (size_t at = 0; at < s->data.size(); at += kPlayHeaderBytes) {
        // The new header starts zeroed, so it carries no leftover flags into waveOutPrepareHeader.
        WAVEHDR& h = s->headers.emplace_back();
        h.lpData = reinterpret_cast<LPSTR>(s->data.data() + at);
        h.dwBufferLength = static_cast<DWORD>(std::min<size_t>(kPlayHeaderBytes, s->data.size() - at));
        if ((r = waveOutPrepareHeader(s->wave, &h, sizeof h)) != MMSYSERR_NOERROR)
            return fail("waveOutPrepareHeader", r);
        if ((r = waveOutWrite(s->wave, &h, sizeof h)) != MMSYSERR_NOERROR)
            return fail("waveOutWrite", r);
    }
    return true;
}

void Player::Close(Stream* s) {
    // Makes repeated calls harmless and skips a stream whose waveOutOpen failed.
    if (s->closed || !s->wave) return;
    // Headers still queued come back at once; then none is left and the close succeeds.
    if (s->done.load() < s->headers.size()) waveOutReset(s->wave);
    // Must follow the reset, since a header that is still queued cannot be unprepared. The sample
    // data stays in the stream until the stream itself is destroyed.
    for (WAVEHDR& h : s->headers) waveOutUnprepareHeader(s->wave, &h, sizeof h);
    waveOutClose(s->wave);
    s->closed = true;
}

// Works as a whole or not at all: if one file cannot be opened, the streams added by this call are
// closed and dropped, while those of earlier calls play on.
bool Player::Play(std::vector<sim::audio::PcmFile> files, std::string* error) {
    // Taken before anything starts, so that DMA runs caused by this call fall inside the report.
    // Later calls keep the first time until Finish clears it.
    if (!started_) started_ = ce::clock::Now();
    const size_t first = streams_.size();
    for (sim::audio::PcmFile& file : files) {
        Stream* s = streams_.emplace_back(std::make_unique<Stream>()).get();
        if (!Open(std::move(file), s, error)) {
            for (size_t i = first; i < streams_.size(); ++i) Close(streams_[i].get());
            streams_.resize(first);
            return false;
        }
    }
    // The first restart of an idle output starts the DMA, which mixes both its halves at
    // once: a second stream restarted after it would join two halves later. So an idle
    // output is started first by a stream of one silent frame, and the files' streams are
    // all restarted while it plays: each joins at the next refill, the same half for all.
    const bool together = streams_.size() - first > 1 && !DmaRunning();
    // A single stream has nothing to line up with, and on a running output the streams join at a
    // refill anyway. If the silent stream cannot be opened, the files still play, just without the
    // common start.
    HWAVEOUT starter = together ? StartSilence() : nullptr;
    for (size_t i = first; i < streams_.size(); ++i) waveOutRestart(streams_[i]->wave);
    // Stopped only after the restarts: ending it earlier could let the output go idle before the
    // streams have joined.
    if (starter) StopSilence(starter);
    return true;
}

// Looks at runs from any time, including those this player did not start, unlike DmaStopped, which
// ignores runs older than the first Play.
bool Player::DmaRunning() {
    for (const sim::audio::DmaRun& run : board_.Dma().Runs())
        if (run.ended == ce::kernel::kNever) return true;
    return false;
}

HWAVEOUT Player::StartSilence() {
    // Mono 16-bit at 8000 Hz: 2 bytes a frame, 16000 bytes a second.
    static const WAVEFORMATEX kFormat{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    HWAVEOUT wave = nullptr;
    if (waveOutOpen(&wave, 0, &kFormat, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return nullptr;
    // The header and its frame are members, not locals, because the driver keeps using them after
    // this method returns.
    silence_header_ = WAVEHDR{};
    silence_header_.lpData = reinterpret_cast<LPSTR>(silence_frame_);
    silence_header_.dwBufferLength = sizeof silence_frame_;
    if (waveOutPrepareHeader(wave, &silence_header_, sizeof silence_header_) != MMSYSERR_NOERROR ||
        waveOutWrite(wave, &silence_header_, sizeof silence_header_) != MMSYSERR_NOERROR) {
        waveOutClose(wave);
        return nullptr;
    }
    return wave;
}

// The same order as in Close: the reset hands the header back, and only then can it be unprepared
// and the stream closed.
void Player::StopSilence(HWAVEOUT wave) {
    waveOutReset(wave);
    waveOutUnprepareHeader(wave, &silence_header_, sizeof silence_header_);
    waveOutClose(wave);
}

// Streams play side by side, so header counts are added up but times take the longest. The two
// times may come from different streams: with files of 1 s and 5 s, after 2 s it reports 2 s
// played and 3 s left.
PlayProgress Player::Progress() {
    PlayProgress p;
    p.streams = streams_.size();
    for (const auto& s : streams_) {
        p.headers_total += s->headers.size();
        p.headers_done += std::min(s->done.load(), s->headers.size());
        MMTIME position{};
        position.wType = TIME_BYTES;
        // The default covers a closed stream and a failed position call: both count as fully
        // played.
        DWORD consumed = static_cast<DWORD>(s->data.size());
        // The driver may answer in another unit and says so by changing wType, so the type is
        // tested again before the byte count is used.
        if (!s->closed && waveOutGetPosition(s->wave, &position, sizeof position) == MMSYSERR_NOERROR &&
            position.wType == TIME_BYTES)
            consumed = std::min<DWORD>(position.u.cb, static_cast<DWORD>(s->data.size()));
        p.played_s = std::max(p.played_s, consumed * s->SecondsPerByte());
        p.left_s = std::max(p.left_s, (s->data.size() - consumed) * s->SecondsPerByte());
    }
    return p;
}

bool Player::DmaStopped() {
    // Before the first Play there is no run to wait for.
    if (!started_) return true;
    for (const sim::audio::DmaRun& run : board_.Dma().Runs())
        if (run.started >= *started_ && run.ended == ce::kernel::kNever) return false;
    return true;
}

bool Player::Finished() {
    for (const auto& s : streams_)
        if (s->done.load() < s->headers.size()) return false;
    // Returned headers alone do not mean silence, since the DMA can still be running after the
    // last one; playback is over when its runs have ended too.
    return DmaStopped();
}

PlayReport Player::Finish() {
    PlayReport report;
    report.streams = streams_.size();
    // Must be checked before the streams are closed, because the reset in Close returns the queued
    // headers and would make an interrupted stream look complete.
    for (const auto& s : streams_)
        if (s->done.load() < s->headers.size()) report.interrupted = true;
    const bool opened = !streams_.empty();
    for (const auto& s : streams_) Close(s.get());
    if (opened) Sleep(kSpeakerOffWaitMs);

    report.started = started_.value_or(ce::clock::Now());
    report.ended = report.started;
    for (const sim::audio::DmaRun& run : board_.Dma().Runs()) {
        // Runs from before the first Play belong to someone else and are left out of the totals.
        if (run.started < report.started) continue;
        ++report.dma_runs;
        report.frames += run.frames;
        report.underruns += run.underruns;
        report.repeats += run.repeats;
        // A run that is still going has no end time, so the present moment stands in for it.
        report.ended = std::max(report.ended, run.ended == ce::kernel::kNever ? ce::clock::Now() : run.ended);
    }
    for (const sim::audio::SpeakerChange& c : board_.Ac97().SpeakerChanges()) {
        if (c.time >= report.started)
            report.speaker_changes.push_back(c);
        else
            report.speaker_on_before = c.on;
    }
    // The result is not checked: the rate is extra information, and the report is returned without
    // it.
    WaveControl(kGetOutputRate, nullptr, 0, &report.output_rate_hz, sizeof report.output_rate_hz);

    for (auto [on, output, copy] :
         {std::tuple{line_out_, &board_.LineOutput(), &line_copy_},
          std::tuple{speaker_out_, &board_.SpeakerOutput(), &speaker_copy_}}) {
        if (!on) continue;
        // The WAV header gets its lengths when the stream stops, so this has to come before the
        // copy.
        output->StopWavStream();
        std::string why = output->StreamError();
        // A recording that already failed is not copied, so its own error is the one reported. The
        // temporary file is removed in either case.
        if (why.empty() && !copy->temporary.empty()) CopyToStream(copy->temporary, copy->target, &why);
        if (!copy->temporary.empty()) ::unlink(copy->temporary.c_str());
        *copy = PendingCopy{};
        // One output failing does not stop the other from being delivered; the messages are joined
        // with "; ".
        if (!why.empty()) report.output_errors += (report.output_errors.empty() ? "" : "; ") + why;
    }
    if (listening_) board_.SpeakerOutput().StopHostPlayback();
    line_out_ = speaker_out_ = listening_ = false;
    // Destroying the streams frees their headers and samples, which is possible only because Close
    // has already taken them back from the driver.
    streams_.clear();
    started_.reset();
    return report;
}

// The length is frames divided by the rate: 88200 frames at 44100 Hz print as 2.00 s. The source
// format is added only for converted files, where the numbers describe the result and not the
// original.
std::string DescribeSound(const sim::audio::PcmFile& file) {
    char text[96];
    std::snprintf(text, sizeof text, "%u Hz, %s, %u bits, %.2f s", file.rate_hz,
                  file.channels == 1 ? "mono" : "stereo", file.bits,
                  static_cast<double>(file.Frames()) / file.rate_hz);
    if (!file.converted) return text;
    return std::string(text) + " (" + file.source + ", converted to 16-bit PCM)";
}

}  // namespace devsim
