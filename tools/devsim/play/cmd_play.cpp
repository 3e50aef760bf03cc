// devsim play: boots the handheld and plays sound files through SonicBay as an
// application plays them, one wave-out stream per file, all mixed together; shows the
// progress, and at the end what reached the codec and how the speaker path switched.
// Every file is read before the handheld boots, so a file that cannot be played stops
// the command before anything plays.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/stop_signals.h"
#include "cli/timeline_output.h"
#include "device/handheld.h"
#include "device/player.h"
#include "device/saved_settings.h"
#include "sim/audio/wav.h"
#include "sim/board/board.h"

namespace devsim {
namespace {

// Turns the command line into a PlayOptions, then runs one playback from start to finish.
// DeclarePlay ties each option to a field and returns a runner that hands the filled options to
// RunPlay. RunPlay works in a fixed order: read the files, boot the unit, keep the saved rate,
// configure the player, open the outputs, play, finish, restore, close and report. The Parse
// functions leave their target untouched on bad text and, apart from ParseNumber, give the reason
// in `why`.
constexpr const char16_t* kAudioKey = u"Drivers\\BuiltIn\\SonicBay";

// RunPlay's reading loop returns the status 2 promised here, so the two must change together.
const char kNotes[] =
    "Each file plays as a stream of its own, all of them mixed; 8- and 16-bit PCM WAV files\n"
    "play as they are, other files libsndfile reads (24-bit, float, FLAC, AIFF ...) are\n"
    "converted to 16-bit PCM first. A file that is missing, unreadable or unsupported ends\n"
    "the command with status 2 before anything plays.\n";

struct PlayOptions {
    bool virtual_time = false;
    bool listen = false;
    // An option that is not given leaves its setting empty, which differs from 0: RunPlay keeps
    // the saved rate only when output_rate_hz holds a value.
    PlaySettings settings;
    // An empty path means that the output was not asked for.
    std::string line_out, speaker_out;
    std::vector<std::string> inputs;
};

// A whole number, decimal or with 0x in hexadecimal, at most `max`.
bool ParseNumber(const std::string& text, unsigned long max, DWORD* value) {
    // strtoull accepts a sign and wraps a negative number round to a large unsigned one, so a
    // leading sign is refused first. Empty text has to be refused too: strtoull would return 0
    // with `end` at the terminator, which looks like a valid number.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text after the number fails here: "44100Hz" stops at the H. Callers pass a `max` of at most
    // 0xFFFFFFFF, so the cast to DWORD below loses nothing.
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = static_cast<DWORD>(v);
    return true;
}

using Setting = std::optional<DWORD>;

// Checks only that the text is a number that fits 32 bits, not that it is one of the rates listed
// in the option's help: 12345 parses and goes on to Player::Configure.
bool ParseRate(const std::string& text, Setting* rate, std::string* why) {
    DWORD value = 0;
    if (ParseNumber(text, 0xFFFFFFFFul, &value)) {
        *rate = value;
        return true;
    }
    *why = "needs a rate in Hz, e.g. --rate 44100, not \"" + text + "\"";
    return false;
}

// Serves both --volume and --stream-volume. The message spells out the limit as 65535, so it must
// follow any change to kMaxPlayVolume.
bool ParseVolume(const std::string& text, Setting* volume, std::string* why) {
    DWORD value = 0;
    if (ParseNumber(text, kMaxPlayVolume, &value)) {
        *volume = value;
        return true;
    }
    *why = "needs a volume from 0 to 65535 (0xFFFF), not \"" + text + "\"";
    return false;
}

// A speed factor as 16.16 fixed point: above 0 and below 65536.
bool ParsePlaybackRate(const std::string& text, Setting* value, std::string* why) {
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    // One is 65536 in this form: 1.5 becomes 98304 and 0.5 becomes 32768.
    const double fixed = std::round(x * 65536.0);
    // Written as !(x > 0) so that NaN, which fails every comparison, is refused as well. A tiny
    // positive speed can still round to 0, as 0.000005 does (about 0.33 before rounding), and
    // `fixed < 1` catches that.
    if (text.empty() || errno != 0 || *end != '\0' || !(x > 0) || x >= 65536 || fixed < 1) {
        *why = "needs a speed above 0, e.g. 1.5, not \"" + text + "\"";
        return false;
    }
    *value = static_cast<DWORD>(fixed);
    return true;
}

// Declared ahead because the lambda in DeclarePlay calls it before its definition.
int RunPlay(Context& context, const PlayOptions& options);

Runner DeclarePlay(CLI::App& app) {
    // The options are given addresses inside this object and fill them after this function has
    // returned. The returned runner shares ownership, so it has to be kept until parsing is over.
    auto o = std::make_shared<PlayOptions>();
    AddArguments(app, "IN.wav", &o->inputs, "the sound files, each a stream of its own");
    app.add_flag("--virtual", o->virtual_time, "run on a virtual clock, as fast as the device allows");
    AddParsed<Setting>(app, "--rate", "HZ", &o->settings.output_rate_hz, ParseRate,
                     "the output rate for this run (8000, 11025, 12000, 16000, 22050, 24000, "
                     "32000, 44100 or 48000); the device's saved rate stays as it was");
    AddParsed<Setting>(app, "--volume", "V", &o->settings.device_volume, ParseVolume,
                     "the device volume, 0 to 65535 (or 0x0 to 0xFFFF)");
    AddParsed<Setting>(app, "--stream-volume", "V", &o->settings.stream_volume, ParseVolume,
                     "each stream's volume, 0 to 65535");
    AddParsed<Setting>(app, "--playback-rate", "X", &o->settings.playback_rate, ParsePlaybackRate,
                     "each stream's speed, 1 for normal (0.5 half, 2 double)");
    app.add_option("--line-out", o->line_out,
                   "every frame that reached the codec, from the first transfer to the stop, as "
                   "16-bit stereo at the codec's rate; \"-\" is standard output (the messages "
                   "then go to standard error), a FIFO or a pipe gets the whole file at the end")
        ->type_name("FILE.wav");
    app.add_option("--speaker-out", o->speaker_out, "what the speaker played, the same way")
        ->type_name("FILE.wav");
    app.add_flag("--listen", o->listen, "play the speaker output on the host's sound device");
    app.footer(kNotes);
    return [o](Context& context) { return RunPlay(context, *o); };
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// Three decimals, where Seconds gives one, because path switches can lie close together: 1.25 s
// reads "1.250 s".
std::string DeviceSeconds(ce::clock::Nanos t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(t).count());
    return text;
}

std::string DescribeProgress(const PlayProgress& p) {
    return "playing " + std::to_string(p.streams) + (p.streams == 1 ? " stream: " : " streams: ") +
           Seconds(p.played_s) + " played, " + Seconds(p.left_s) + " left";
}

// Lists the switches in the order reported. With the path off before and two changes the result
// reads "speaker path: on at 0.250 s, off at 3.500 s"; with it on before, "on at the start, "
// comes first.
std::string DescribeSpeaker(const PlayReport& r) {
    std::string text = "speaker path: ";
    if (r.speaker_changes.empty()) return text + (r.speaker_on_before ? "on" : "off") + " throughout";
    if (r.speaker_on_before) text += "on at the start, ";
    for (size_t i = 0; i < r.speaker_changes.size(); ++i) {
        const auto& c = r.speaker_changes[i];
        text += (i ? ", " : "") + std::string(c.on ? "on" : "off") + " at " + DeviceSeconds(c.time);
    }
    return text;
}

// Returns 2 when a file, a setting or an output path cannot be used, and 1 when the device, the
// host sound or the run fails, when the run is interrupted, or when the timeline is not written.
int RunPlay(Context& context, const PlayOptions& options) {

    // Every file first: one that cannot play stops the command before anything plays.
    std::vector<sim::audio::PcmFile> files;
    // Held back until the console exists, since only then is it settled whether messages go to
    // standard output or standard error.
    std::vector<std::string> notes;
    for (const std::string& path : options.inputs) {
        sim::audio::PcmFile file;
        std::string error;
        struct stat st {};
        // A path that stat cannot read is not reported here; it falls through to ReadPcmFile,
        // whose error names the problem.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "devsim play: \"%s\" is a folder, not a sound file; nothing was "
                                 "played\n", path.c_str());
            return 2;
        }
        if (!sim::audio::ReadPcmFile(path, &file, &error)) {
            std::fprintf(stderr, "devsim play: %s; nothing was played\n", error.c_str());
            return 2;
        }
        // The file joins the list only at the end of the loop, so the size plus one is its number,
        // counted from 1.
        notes.push_back("stream " + std::to_string(files.size() + 1) + " \"" + path +
                        "\": " + DescribeSound(file));
        uint64_t declared = 0, present = 0;
        // A converted file is left out because its rate and frame size describe the 16-bit result,
        // not the bytes counted in the file. The frame size check also keeps the division below
        // away from zero.
        if (sim::audio::WavDataLengths(path, &declared, &present) && present < declared &&
            !file.converted && file.FrameBytes() > 0) {
            // At 44100 Hz with 4-byte frames this is 176400, so 1764000 declared bytes read as
            // 10.00 s and 882000 present bytes as 5.00 s.
            const double per_second = double(file.rate_hz) * double(file.FrameBytes());
            char text[256];
            std::snprintf(text, sizeof text,
                          "warning: \"%s\" is cut short: its header gives %llu bytes of sound "
                          "(%.2f s), the file holds %llu (%.2f s); the readable part plays",
                          path.c_str(), static_cast<unsigned long long>(declared),
                          double(declared) / per_second, static_cast<unsigned long long>(present),
                          double(present) / per_second);
            notes.push_back(text);
        }
        files.push_back(std::move(file));
    }

    StopSignals stop;
    TimelineOutput timeline(context.timeline, "play");
    LiveHandheld unit;
    if (!unit.Open(context, PackSetup{},
                   options.virtual_time ? ClockChoice::kVirtual : ClockChoice::kReal))
        return 1;
    // --rate is for this run only, as the other options are: the driver stores the rate it
    // is given, and the saved one is put back at the end.
    SavedSettings audio_settings(kAudioKey);
    // This must come before Configure hands over the new rate, as the old value would be
    // overwritten by then.
    if (options.settings.output_rate_hz && !audio_settings.Save(u"OutSamplingRate")) {
        std::fprintf(stderr, "devsim play: cannot keep the device's saved output rate; nothing "
                             "was played\n");
        return 1;
    }
    if (!unit.AudioUp()) {
        std::fprintf(stderr, "devsim play: %s; nothing was played\n", unit.AudioSummary().c_str());
        return 1;
    }
    sim::Board& board = *unit.Board();
    // The outputs go to files or the host as they play; a long run keeps nothing in memory.
    board.LineOutput().SetKeepFrames(false);
    board.SpeakerOutput().SetKeepFrames(false);

    // Declared after the unit, so on every return it is destroyed before the unit whose board it
    // uses.
    Player player(board);
    std::string error;
    // Comes before the outputs are opened, so refused settings leave no output file touched.
    if (!player.Configure(options.settings, &error)) {
        std::fprintf(stderr, "devsim play: %s; nothing was played\n", error.c_str());
        return 2;
    }
    if ((!options.line_out.empty() && !player.WriteLineOutput(options.line_out, &error)) ||
        (!options.speaker_out.empty() && !player.WriteSpeakerOutput(options.speaker_out, &error))) {
        std::fprintf(stderr, "devsim play: %s; nothing was played\n", error.c_str());
        return 2;
    }
    if (options.listen && !player.Listen(&error)) {
        std::fprintf(stderr, "devsim play: --listen: %s; nothing was played\n", error.c_str());
        return 1;
    }

    // With an output on standard output, the messages go to standard error.
    const bool data_on_stdout = options.line_out == "-" || options.speaker_out == "-";
    FILE* messages = data_on_stdout ? stderr : stdout;
    // The terminal test is made on the stream chosen for messages, so with sound piped from
    // standard output the live line still works on standard error.
    Console console(::isatty(::fileno(messages)) != 0, messages);
    console.Plain("devsim: " + unit.AudioSummary());
    for (const std::string& note : notes) console.Plain("devsim play: " + note);
    if (options.listen && options.virtual_time)
        console.Plain(
            "devsim play: note: --virtual plays faster than the host's sound device; it drops "
            "what is more than two seconds ahead");

    // The files are moved into the player and must not be used afterwards; their descriptions were
    // taken while reading.
    if (!player.Play(std::move(files), &error)) {
        std::fprintf(stderr, "devsim play: %s\n", error.c_str());
        player.Finish();
        return 1;
    }
    // On a terminal the progress line is rewritten in place; a pipe gets a line a second.
    constexpr DWORD kTickMs = 100;
    constexpr int kTicksPerLine = 10;
    // A stop request is noticed at the next turn, after at most one Sleep. Without a terminal,
    // lines appear at ticks 0, 10, 20 and so on.
    for (int tick = 0; !player.Finished() && !stop.Requested(); ++tick) {
        const std::string text = DescribeProgress(player.Progress());
        if (console.Terminal())
            console.Live(text);
        else if (tick % kTicksPerLine == 0)
            console.Stamped(text);
        Sleep(kTickMs);
    }
    console.EndLive();
    // Playback ends first, then the saved rate goes back, and only then is the unit closed. The
    // report is a value of its own, so it can be printed after the close.
    const PlayReport report = player.Finish();
    audio_settings.Restore();
    unit.Close();

    console.Plain(std::string("devsim play: ") + (report.interrupted ? "stopped" : "done") +
                  " after " + Seconds(std::chrono::duration<double>(report.ended - report.started).count()) +
                  " of device time, " + std::to_string(report.streams) +
                  (report.streams == 1 ? " stream" : " streams"));
    console.Plain("devsim play: " + std::to_string(report.frames) + " frames reached the codec at " +
                  std::to_string(report.output_rate_hz) + " Hz; " +
                  std::to_string(report.underruns) + " underruns, " +
                  std::to_string(report.repeats) + " repeats");
    console.Plain("devsim play: " + DescribeSpeaker(report));
    if (!options.line_out.empty()) console.Plain("devsim play: line output in " + options.line_out);
    if (!options.speaker_out.empty())
        console.Plain("devsim play: speaker output in " + options.speaker_out);
    // Finished before the output errors are looked at, so the timeline is completed even when an
    // output failed.
    const bool written = timeline.Finish();
    // The outputs are written while playing, so their errors are known only after Finish; they
    // fail the command although the sound has played.
    if (!report.output_errors.empty()) {
        std::fprintf(stderr, "devsim play: %s\n", report.output_errors.c_str());
        return 1;
    }
    return report.interrupted || !written ? 1 : 0;
}

const Command play{"play",
                   "boots the handheld and plays sound files through SonicBay, one stream a "
                   "file, mixed",
                   DeclarePlay, RunsDevice::kYes};

}  // namespace
}  // namespace devsim
