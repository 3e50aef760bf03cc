// The timeline of a run: the recorder on the booted handheld (both drivers on the board,
// under the virtual clock) and on made-up trace events, and devsim's --timeline and --vcd
// on the real program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/power.h"
#include "ce/trace.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board.h"
#include "tests/fixture/handheld_fixture.h"
#include "tests/tools/devsim/devsim_process.h"
#include "timeline/timeline.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What must hold of any timeline: it parses; every thread that has events is named; every
// span ends on the track where it began (complete spans, or begin and end pairs that
// balance); times never go back within a track. The failures, one a line.
std::string Violations(const json& timeline) {
    std::ostringstream out;
    if (!timeline.contains("traceEvents") || !timeline["traceEvents"].is_array())
        return "no traceEvents array\n";
    // Tracks are told apart by process and thread id together, since the same thread id may stand
    // under two processes.
    std::map<std::pair<int, uint64_t>, std::string> names;
    std::map<std::pair<int, uint64_t>, double> last;
    std::map<std::pair<int, uint64_t>, int> depth;
    // The names are gathered in a pass of their own, so a thread_name event may come after the
    // first events of its track.
    for (const json& e : timeline["traceEvents"]) {
        const std::string ph = e.value("ph", "");
        if (ph == "M" && e.value("name", "") == "thread_name")
            names[{e["pid"].get<int>(), e["tid"].get<uint64_t>()}] = e["args"]["name"];
    }
    for (const json& e : timeline["traceEvents"]) {
        const std::string ph = e.value("ph", "");
        // Metadata and counter samples are left out of the checks below: they need no track name
        // and may come in any order.
        if (ph == "M" || ph == "C") continue;
        const std::pair<int, uint64_t> track{e["pid"].get<int>(), e["tid"].get<uint64_t>()};
        const double ts = e["ts"].get<double>();
        if (names[track].empty()) out << "track " << track.second << " has no name\n";
        // Order is judged as the events stand in the file, and equal times pass. The count keeps a
        // track's first event from being compared with a zero that last[track] would make up.
        if (last.count(track) && ts < last[track])
            out << "time goes back on \"" << names[track] << "\" at " << ts << " us\n";
        last[track] = ts;
        if (ph == "X" && e["dur"].get<double>() < 0) out << "negative span at " << ts << "\n";
        if (ph == "B") ++depth[track];
        // The depth goes down before it is tested, so an end on a fresh track gives -1 and is told
        // at once. Unless a later begin makes up for it, the loop below tells the same track again
        // as leaving -1 spans open.
        if (ph == "E" && --depth[track] < 0) out << "an end without its begin at " << ts << "\n";
    }
    for (const auto& [track, d] : depth)
        if (d != 0) out << "\"" << names[track] << "\" leaves " << d << " spans open\n";
    return out.str();
}

// The spans of a track whose name holds `thread`.
std::vector<json> SpansOf(const json& timeline, const std::string& thread) {
    // The match is by part of the name, so "thread 7" would also pick up "thread 70", and several
    // threads may answer to one word. Ids are gathered from whichever process names them; the
    // spans below are kept only from process 1.
    std::set<uint64_t> tids;
    for (const json& e : timeline["traceEvents"])
        if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name" &&
            e["args"]["name"].get<std::string>().find(thread) != std::string::npos)
            tids.insert(e["tid"].get<uint64_t>());
    std::vector<json> spans;
    for (const json& e : timeline["traceEvents"])
        if (e.value("ph", "") == "X" && e["pid"] == 1 && tids.count(e["tid"].get<uint64_t>()))
            spans.push_back(e);
    return spans;
}

// A waveform's changes of one signal, as (time in ns, value) in file order.
std::vector<std::pair<int64_t, std::string>> Changes(const std::string& vcd,
                                                     const std::string& signal) {
    // The text is read twice: first the $var lines, to find the short code that stands for the
    // signal, then the changes, which carry only that code. If two $var lines have the same name
    // the later one counts, and an undeclared signal gives an empty list.
    std::istringstream in(vcd);
    std::string line, code;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string var, kind, width, id, name;
        if ((words >> var >> kind >> width >> id >> name) && var == "$var" && name == signal)
            code = id;
    }
    std::vector<std::pair<int64_t, std::string>> changes;
    if (code.empty()) return changes;
    // Reading to the end has left the stream failed, and seekg does nothing on a failed stream, so
    // its state is cleared first.
    in.clear();
    in.seekg(0);
    int64_t now = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            now = std::stoll(line.substr(1));
        } else if (line.size() == code.size() + 1 && line.substr(1) == code) {
            // A one-bit change is the value with the code right behind it: with code "!", the line
            // "1!" gives "1". A vector has a space between them, handled below: "b101 !" gives
            // "101", without the b.
            changes.push_back({now, line.substr(0, 1)});
        } else if (line[0] == 'b') {
            const size_t space = line.find(' ');
            if (space != std::string::npos && line.substr(space + 1) == code)
                changes.push_back({now, line.substr(1, space - 1)});
        }
    }
    return changes;
}

// A driver beside SonicBay that shares the AC-link ("ACLINK_CONTROL", as a touch screen on
// the same codec would) and powers its part down under the link lock.
class LinkSharer : public ce::devices::StreamDevice {
  public:
    // Opens the mutex without taking it (FALSE) and then waits for it as any other user of the
    // link does. The wait test below reckons with the 20 ms it is held, so the two numbers have to
    // change together.
    void PowerDown() override {
        HANDLE link = CreateMutexW(nullptr, FALSE, u"ACLINK_CONTROL");
        WaitForSingleObject(link, INFINITE);
        Sleep(20);  // its codec registers, on the link
        ReleaseMutex(link);
        CloseHandle(link);
    }
};

// Both drivers booted on the board, with a recorder that heard everything from before the
// boot.
class TimelineTest : public handheld_test::DriverTest {
  protected:
    TimelineTest() : DriverTest({u"WAV1:", u"SonicBay.dll", {}}) {}
    // The recorder stops first, so the shutdown is not in the timeline. The board is still alive
    // while Shutdown runs, because members are destroyed only after this body, the board before
    // the recorder. TCH1: is unregistered even after tests that did not register it.
    ~TimelineTest() override {
        recorder.Stop();
        Shutdown();
        ce::devices::UnregisterDevice(u"TCH1:");
    }
    // The recorder starts before the board is built and the driver booted, so the drivers' threads
    // are in it from their start. The calling thread gets the name by which SpansOf finds it
    // later.
    bool Boot() {
        ce::clock::SetThreadName("test client");
        recorder.Start();
        board = std::make_unique<sim::Board>();
        return BootDriver();
    }
    json Timeline() {
        recorder.Stop();
        return json::parse(recorder.Json());
    }

    devsim::timeline::Recorder recorder;
    std::unique_ptr<sim::Board> board;
};

TEST_F(TimelineTest, AWaitForTheLinkLockNamesTheLockItsHolderAndWhoWokeIt) {
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(ce::devices::RegisterDevice(u"TCH1:", std::make_shared<LinkSharer>()));
    ce::power::SetSuspendDuration(100ms);
    PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
    RunFor(1ms);  // the suspend's power callbacks have begun: TCH1: holds the link lock
    // A codec access from this thread meanwhile (master volume, control code 21).
    DWORD word = 0x02u << 16;
    // This call needs the link lock that TCH1: holds, so it blocks here, and this wait is the span
    // the test looks for.
    Ioctl(21, &word, sizeof word, nullptr, 0);
    RunFor(500ms);

    const json timeline = Timeline();
    EXPECT_EQ(Violations(timeline), "");
    bool found = false;
    for (const json& span : SpansOf(timeline, "test client")) {
        const std::string name = span["name"];
        if (name.find("mutex \"ACLINK_CONTROL\"") == std::string::npos) continue;
        found = true;
        EXPECT_NE(name.find("held by power manager suspend"), std::string::npos) << name;
        EXPECT_EQ(span["args"]["end"], "woken by power manager suspend");
        // Times are in microseconds: the lock is held for 20 ms and the client asks for it 1 ms
        // in, which leaves 19 ms, or 19000.
        EXPECT_NEAR(span["dur"].get<double>(), 19000, 1000) << "the rest of the 20 ms it held it";
    }
    EXPECT_TRUE(found) << recorder.Json();
    // The drivers' threads by the names their code gives them.
    for (const char* thread : {"GaugePollThread (CellWatch.so)", "StatusPollThread (CellWatch.so)",
                               "PowerFailThread (CellWatch.so)", "DialogHostThread (CellWatch.so)",
                               "DmaThread (SonicBay.so)", "AmpResumeThread (SonicBay.so)",
                               "dma controller", "power manager suspend"})
        EXPECT_FALSE(SpansOf(timeline, thread).empty()) << thread;
}

TEST_F(TimelineTest, APowerFailureDropsTheAmplifierBitAndTheSpeakerPathTogether) {
    ASSERT_TRUE(Boot());
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 22050, 22050 * 4, 4, 16, 0};
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // 22050 frames by 2 channels by 3 seconds is 132300 samples. The header points into this
    // vector, so it has to live until waveOutReset has given the buffer back.
    std::vector<int16_t> sound(22050 * 2 * 3, 3000);  // three seconds
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(sound.data());
    header.dwBufferLength = static_cast<DWORD>(sound.size() * sizeof(int16_t));
    ASSERT_EQ(waveOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_TRUE(RunUntil([&] { return board->Ac97().SpeakerPathOn(); }, 2s));
    RunFor(1500ms);  // the power-fail service handles a failure after two seconds of uptime
    ASSERT_TRUE(board->Ac97().SpeakerPathOn());
    board->RaisePowerFail(500ms);
    RunFor(3s);
    // The reset comes first because it hands the queued buffer back; a header still in the queue
    // cannot be unprepared.
    waveOutReset(out);
    waveOutUnprepareHeader(out, &header, sizeof header);
    waveOutClose(out);
    recorder.Stop();

    const std::string vcd = recorder.Vcd();
    const auto amplifier = Changes(vcd, "amplifier");
    const auto speaker = Changes(vcd, "speaker_path");
    // -1 means that no drop was found. The loop keeps the last change from 1 to 0; a start from x
    // to 0 does not count.
    int64_t dropped = -1;
    for (size_t i = 1; i < amplifier.size(); ++i)
        if (amplifier[i - 1].second == "1" && amplifier[i].second == "0") dropped = amplifier[i].first;
    ASSERT_GE(dropped, 0) << vcd;
    bool together = false;
    for (size_t i = 1; i < speaker.size(); ++i)
        if (speaker[i].first == dropped && speaker[i].second == "0") together = true;
    EXPECT_TRUE(together) << "the amplifier bit dropped at " << dropped << " ns\n" << vcd;
    // The speaker path is never on while the amplifier bit is off.
    std::string amp = "x", path = "x";
    std::vector<std::pair<int64_t, std::pair<int, std::string>>> all;
    for (const auto& [t, v] : amplifier) all.push_back({t, {0, v}});
    for (const auto& [t, v] : speaker) all.push_back({t, {1, v}});
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < all.size(); ++i) {
        (all[i].second.first == 0 ? amp : path) = all[i].second.second;
        // Both signals may change at one time, and what lies between the two entries is no state
        // the waveform shows. If both fall from 1 to 0 together, the amplifier's entry is applied
        // first and gives amplifier 0 with path 1; the pair is judged only after the path's entry.
        const bool last_at_this_time = i + 1 == all.size() || all[i + 1].first != all[i].first;
        if (last_at_this_time) {
            EXPECT_FALSE(path == "1" && amp != "1") << "at " << all[i].first;
        }
    }

    // GTKWave's converter reads it without complaint.
    if (std::system("command -v vcd2fst >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "vcd2fst (Debian's gtkwave) is not installed";
    devsim_test::Scratch scratch{"timeline_vcd"};
    const fs::path file = scratch.Path() / "board.vcd";
    // The unnamed stream is closed at the end of this statement, so the whole file is written out
    // before the converter opens it.
    std::ofstream(file) << vcd;
    const std::string command = "vcd2fst " + file.string() + " " +
                                (scratch.Path() / "board.fst").string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) said.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_TRUE(fs::exists(scratch.Path() / "board.fst"));
}

// ---- The recorder on made-up events ---------------------------------------------------

ce::trace::Event Made(ce::trace::Kind kind, int64_t ns, uint32_t thread, uint64_t a = 0,
                      uint64_t b = 0, std::string_view name = {}, std::string_view text = {}) {
    // The time goes into two fields. The name and text are views, not copies, so the caller's
    // strings have to live through the call that is given the event.
    ce::trace::Event e{kind, ns, 0, a, b, nullptr, 0, thread, ns, 0, name, text};
    return e;
}

// A thread that sleeps a millisecond at a time, woken by the clock, with a mark each time.
void SleepFor(devsim::timeline::Recorder& r, int64_t from_ns, int64_t to_ns, uint32_t thread = 7) {
    using ce::trace::Kind;
    // Each turn covers 1 ms, and its wake has the same time as the next turn's mark, so times do
    // not step back. From 0 to 5'000'000 there are five turns, and the last wake is at 5 ms.
    for (int64_t t = from_ns; t < to_ns; t += 1'000'000) {
        r.On(Made(Kind::kMark, t, thread, 0, 0, "debug output", "a line"));
        r.On(Made(Kind::kWaitBegin, t, thread, 0, 1'000'000, "Sleep"));
        r.On(Made(Kind::kWake, t + 1'000'000, thread, thread, 1));
    }
}

TEST(TimelineRecorderTest, TheFlightRecordersMemoryFollowsItsStretchNotTheRunsLength) {
    devsim::timeline::Recorder r(1s);
    r.On(Made(ce::trace::Kind::kThreadName, 0, 1, 7, 0, {}, "sleeper"));
    SleepFor(r, 0, 5'000'000'000);
    // After 5 s the 1 s stretch has been filled several times over, so this is the settled size.
    // Another 55 s may add no more than a tenth to it.
    const size_t items = r.Items(), bytes = r.Bytes();
    SleepFor(r, 5'000'000'000, 60'000'000'000);
    EXPECT_LE(r.Items(), items + items / 10);
    EXPECT_LE(r.Bytes(), bytes + bytes / 10);
    const json timeline = json::parse(r.Json());
    EXPECT_EQ(Violations(timeline), "");
    for (const json& e : timeline["traceEvents"])
        if (e["ph"] != "M") {
            // The run ends at 60 s, and 1 s before that is 59 s, or 59e6 in microseconds.
            EXPECT_GE(e["ts"].get<double>(), 59e6) << e;
        }
}

TEST(TimelineRecorderTest, ThreadsThatComeAndGoDoNotGrowTheFlightRecorder) {
    using ce::trace::Kind;
    devsim::timeline::Recorder r(1s);
    // A thread of its own every 10 ms, as seed after seed of a soak starts its device's
    // threads: each named, waiting on an object it names, woken, ended.
    const auto churn = [&](uint32_t first, uint32_t last) {
        // Worker n begins at n times 10 ms and ends 6 ms later, before the next one begins: worker
        // 2 lives from 20 to 26 ms.
        for (uint32_t id = first; id < last; ++id) {
            const int64_t t = int64_t{id} * 10'000'000;
            const std::string name = "worker " + std::to_string(id);
            const std::string object = "thread " + std::to_string(id + 1);
            r.On(Made(Kind::kThreadName, t, 1, id, 0, {}, name));
            r.On(Made(Kind::kWaitBegin, t, id, 0, 5'000'000, "WaitForSingleObject", object));
            r.On(Made(Kind::kWake, t + 5'000'000, id, id, 1));
            r.On(Made(Kind::kThreadEnd, t + 6'000'000, id, id));
        }
    };
    // The first 1998 threads fill 20 s and set the size; the next 38000 take the time up to 400 s
    // and may add no more than a quarter.
    churn(2, 2000);
    const size_t bytes = r.Bytes();
    churn(2000, 40000);
    EXPECT_LE(r.Bytes(), bytes + bytes / 4);
    const json timeline = json::parse(r.Json());
    EXPECT_EQ(Violations(timeline), "");
    // Worker 39999 waits at 399.99 s, inside the last second, while worker 2000 waited at 20 s.
    // The match by part of the name also takes in workers 20000 to 20009, around 200 s, which have
    // to be gone too.
    EXPECT_FALSE(SpansOf(timeline, "worker 39999").empty());
    EXPECT_TRUE(SpansOf(timeline, "worker 2000").empty());
}

TEST(TimelineRecorderTest, SpansStillOpenAreCutToTheStretchAndEndAtTheLatestMoment) {
    using ce::trace::Kind;
    devsim::timeline::Recorder r(1s);
    // Thread 7 waits without a timeout on a mutex held by thread 9, and no wake follows, so this
    // span is still open when the JSON is made.
    r.On(Made(Kind::kWaitBegin, 0, 7, 9, ce::trace::kNoTimeout, "WaitForSingleObject", "mutex \"M\""));
    r.On(Made(Kind::kThreadName, 0, 9, 9, 0, {}, "holder"));
    SleepFor(r, 0, 10'000'000'000, 9);  // the holder keeps time moving
    const json timeline = json::parse(r.Json());
    EXPECT_EQ(Violations(timeline), "");
    const std::vector<json> spans = SpansOf(timeline, "thread 7");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0]["name"], "WaitForSingleObject: mutex \"M\" held by thread 9");
    // Time ends at 10 s, so the 1 s stretch begins at 9 s: the span that began at 0 is cut to
    // start at 9e6 us and lasts 1e6.
    EXPECT_DOUBLE_EQ(spans[0]["ts"].get<double>(), 9e6);
    EXPECT_DOUBLE_EQ(spans[0]["dur"].get<double>(), 1e6);
}

TEST(TimelineRecorderTest, RunsOneAfterAnotherFollowEachOtherOnOneAxis) {
    using ce::trace::Kind;
    devsim::timeline::Recorder r;
    SleepFor(r, 0, 5'000'000);
    r.On(Made(Kind::kClockStart, 0, 1, 1));  // the next seed's clock starts again at zero
    SleepFor(r, 0, 5'000'000);
    const json timeline = json::parse(r.Json());
    // If the second run were not moved on, its times would go back from 5000 us to 0 on the same
    // track and be told here. Moved on, two runs of 5 ms end at 10000 us.
    EXPECT_EQ(Violations(timeline), "");
    EXPECT_DOUBLE_EQ(timeline["otherData"]["to_us"].get<double>(), 10000);
}

// ---- devsim --timeline and --vcd ---------------------------------------------------------

// A WAV file of a steady tone, 16-bit mono.
void WriteTone(const fs::path& path, uint32_t rate, double seconds) {
    const uint32_t frames = static_cast<uint32_t>(rate * seconds);
    std::vector<int16_t> samples(frames);
    // A sawtooth: 50 samples rising by 400 from -10000 to 9600, which at 22050 frames a second is
    // a tone of 441 Hz.
    for (uint32_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>((i % 50) * 400 - 10000);
    std::ofstream out(path, std::ios::binary);
    // Numbers go out in the machine's own byte order, which has to be little-endian for a WAV
    // file.
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // The size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and 8 of
    // the data chunk's head make 36, and then the samples. For 11025 frames it is 36 + 22050 =
    // 22086.
    u32(36 + frames * 2);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(frames * 2);
    out.write(reinterpret_cast<const char*>(samples.data()), frames * 2);
}

std::string ReadAll(const fs::path& path) {
    // A file that cannot be opened gives an empty string, which json::parse then rejects with an
    // exception.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DevsimTimelineTest, PlayWritesATimelineAndTheBoardsSignals) {
    devsim_test::Scratch scratch{"devsim_timeline"};
    const fs::path tone = scratch.Path() / "tone.wav";
    WriteTone(tone, 22050, 0.5);
    const fs::path json_file = scratch.Path() / "play.json";
    const fs::path vcd_file = scratch.Path() / "play.vcd";
    const devsim_test::Result r = devsim_test::Run(
        {"--root", (scratch.Path() / "root").string(), "play", "--virtual", "--timeline",
         json_file.string(), "--vcd", vcd_file.string(), tone.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("timeline in " + json_file.string()), std::string::npos) << r.out;

    const json timeline = json::parse(ReadAll(json_file));
    EXPECT_EQ(Violations(timeline), "");
    std::set<std::string> marks;
    for (const json& e : timeline["traceEvents"])
        if (e["ph"] == "i") marks.insert(e["name"].get<std::string>());
    for (const char* mark : {"wave message", "codec register write", "dma", "interrupt 25 raised",
                             "amplifier on", "pic packet", "pic answer"})
        EXPECT_TRUE(marks.count(mark)) << mark;
    bool level = false;
    // The tone peaks at 10000 of 32768, about 0.31 of full scale; the bar of 0.2 lies below that
    // and well above silence.
    for (const json& e : timeline["traceEvents"])
        if (e["ph"] == "C" && e["name"] == "line output level" && e["args"]["value"] > 0.2) level = true;
    EXPECT_TRUE(level);

    const std::string vcd = ReadAll(vcd_file);
    std::string speaker;  // its values in turn: off, on while it plays, off again
    for (const auto& [t, v] : Changes(vcd, "speaker_path")) speaker += v;
    EXPECT_EQ(speaker, "x010") << vcd;
    EXPECT_FALSE(Changes(vcd, "dma_run").empty());
}

TEST(DevsimTimelineTest, BadTimelineOptionsAreRefusedBeforeAnythingRuns) {
    devsim_test::Scratch scratch{"devsim_timeline_options"};
    const std::string root = (scratch.Path() / "root").string();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"run", "--virtual", "--timeline"}, "--timeline: 1 required FILE missing"},
        {{"run", "--virtual", "--timeline-last", "soon"}, "--timeline-last"},
        {{"soak", "--seeds", "1", "--timeline-last", "0s"}, "--timeline-last"},
        {{"replay", "x.csv", "--vcd"}, "--vcd: 1 required FILE missing"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--root", root};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const devsim_test::Result r = devsim_test::Run(args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A file that cannot be written is an error, after the run.
    const devsim_test::Result r =
        devsim_test::Run({"--root", root, "run", "--virtual", "--for", "2s", "--timeline",
                          (scratch.Path() / "no such folder" / "t.json").string()});
    // Status 1 and not 2: the option was well formed, and only the writing failed, because the
    // file's folder does not exist.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the timeline"), std::string::npos) << r.err;
}

TEST(DevsimTimelineTest, ASoakHashesTheSameWithATimeline) {
    devsim_test::Scratch scratch{"devsim_timeline_hash"};
    // Runs the same two seeds with --days 0.02 (28.8 minutes) and whatever options are added, and
    // returns only the lines that hold ", trace ". Other output may differ between the runs
    // without failing the comparison.
    const auto hashes = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"soak", "--seeds", "2", "--days", "0.02", "--verbose",
                                      "--schedule", "random"};
        args.insert(args.end(), more.begin(), more.end());
        const devsim_test::Result r = devsim_test::Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string lines;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);)
            if (line.find(", trace ") != std::string::npos) lines += line + "\n";
        return lines;
    };
    const std::string without = hashes({});
    // Two empty strings would be equal, so the comparison below means something only if at least
    // one line was found.
    EXPECT_NE(without, "");
    EXPECT_EQ(hashes({"--timeline", (scratch.Path() / "t.json").string(), "--vcd",
                      (scratch.Path() / "t.vcd").string()}),
              without);
}

TEST(DevsimTimelineTest, AFailingSoakSeedWritesItsTimelineBesideItsReplay) {
    devsim_test::Scratch scratch{"devsim_timeline_soak"};
    const fs::path json_file = scratch.Path() / "soak.json";
    // A seed fails when its device root cannot be made: TMPDIR points nowhere.
    const devsim_test::Result r = devsim_test::Run(
        {"soak", "--seeds", "1", "--days", "0.001", "--timeline-last", "10s", "--timeline",
         json_file.string()},
        "", {"env", "TMPDIR=" + (scratch.Path() / "missing").string()});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    const size_t replay = r.err.find("replay: devsim soak");
    const size_t written = r.err.find("timeline up to the failure: " + json_file.string());
    ASSERT_NE(replay, std::string::npos) << r.err;
    EXPECT_NE(written, std::string::npos) << r.err;
    EXPECT_EQ(Violations(json::parse(ReadAll(json_file))), "");
}

}  // namespace
