// devsim as a person meets it: a replay fed from a FIFO, a process substitution or standard
// input and stopped by a signal at any moment, the gauge's question for the charge level
// told by every command that runs the gauge, a soak that shows how far it is and stops
// cleanly on Ctrl-C, one exit status for a stop by a signal, and the small things.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::Result;

// True once process `pid` holds `path` open (the way /proc shows it).
bool HoldsOpen(pid_t pid, const std::string& path) {
    // Each entry in this folder is a symlink named after a descriptor number and pointing at the
    // opened file, so the match is on text: the path has to be absolute and spelled the way the
    // kernel reports it. If the folder cannot be opened, the error code leaves the loop empty and
    // the answer is false.
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code link_error;
        // A descriptor may be closed between the listing and this read. The link then reads as an
        // empty path, which matches nothing, instead of throwing.
        if (fs::read_symlink(entry.path(), link_error).string() == path) return true;
    }
    return false;
}

// Waits, without a clock, until `pid` holds `path` open; false when it never does (the
// process ended).
bool WaitUntilOpen(pid_t pid, const std::string& path) {
    // The bound is a number of tries, not a time, so how long it lasts depends on the machine.
    for (int tries = 0; tries < 2'000'000; ++tries) {
        if (HoldsOpen(pid, path)) return true;
        // Signal 0 delivers nothing; it only asks whether the pid still exists.
        if (kill(pid, 0) != 0) return false;
        std::this_thread::yield();
    }
    return false;
}

class DevsimPersonTest : public ::testing::Test {
  protected:
    Result Devsim(std::vector<std::string> args, const std::string& input = "") {
        // The root option goes in front of the command name, so a test passes only the command and
        // its own arguments.
        args.insert(args.begin(), {"--root", root_});
        return devsim_test::Run(args, input);
    }
    std::string LogEnable() {
        const std::string text = Devsim({"reg", "export"}).out;
        const size_t at = text.find("\"LogEnable\"=");
        // Returns the name together with its value, so a before and after comparison covers the
        // value's type as well as its digits. An absent value gives an empty string, and without a
        // following newline the count is still large enough to reach the end of the text.
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }

    // The order of these members matters: base_ refers into scratch_, and root_ is built from
    // base_.
    devsim_test::Scratch scratch_{"devsim_person"};
    const fs::path& base_ = scratch_.Path();
    const std::string root_ = (base_ / "root").string();
    // Twelve rows, which is the count the first test expects to see reported as "12 lines".
    const std::string log_text_ = devsim_test::LogText(12, 9 * 3600);
};

TEST_F(DevsimPersonTest, AReplayReadsItsLogOnceFromAFifoAPipeOrStandardInput) {
    const std::string log = (base_ / "day.csv").string();
    devsim_test::WriteText(log, log_text_);
    const std::string fifo = (base_ / "day.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A FIFO: the writer comes after the replay has opened it.
    devsim_test::Process from_fifo({"--root", root_, "replay", fifo, "--date", "2008-03-07"});
    // Opening a FIFO for writing blocks until a reader has it open, so no polling is needed before
    // the write.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, log_text_.data(), log_text_.size()), static_cast<ssize_t>(log_text_.size()));
    // Closing the only writer gives the replay its end of file. With the descriptor left open, the
    // replay would wait for more rows and Finish would wait for the replay.
    close(writer);
    const Result fifo_replay = from_fifo.Finish();
    EXPECT_EQ(fifo_replay.status, 0) << fifo_replay.err;
    // The --date value names the day file, here 2008-03-07. The two replays below take the 8th and
    // the 9th, so the three inputs do not share a day file in the one root.
    EXPECT_NE(fifo_replay.out.find("PMX01234_2008_03_07.csv: 12 lines"), std::string::npos)
        << fifo_replay.out;

    // A process substitution, and standard input.
    const Result substituted = devsim_test::Run(
        {"--root", root_, "replay", "--date", "2008-03-08"}, "",
        {"bash", "-c", "exec \"$0\" \"$@\" <(cat '" + log + "')"});
    // Inside the wrapper $0 is the program and "$@" its arguments; bash adds the substituted path
    // after them, so here the log comes behind --date.
    EXPECT_EQ(substituted.status, 0) << substituted.err;
    EXPECT_NE(substituted.out.find("PMX01234_2008_03_08.csv: 12 lines"), std::string::npos)
        << substituted.out;
    const Result piped = Devsim({"replay", "-", "--date", "2008-03-09"}, log_text_);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("PMX01234_2008_03_09.csv: 12 lines"), std::string::npos) << piped.out;
}

TEST_F(DevsimPersonTest, ASignalEndsAReplayAtAnyMomentAndLeavesTheDeviceAsItWas) {
    ASSERT_EQ(Devsim({"status"}).status, 0);
    const std::string before = LogEnable();
    // Waiting for a FIFO's writer.
    const std::string fifo = (base_ / "never.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    devsim_test::Process waiting({"--root", root_, "replay", fifo});
    // Nobody ever opens this FIFO for writing, and a plain blocking read-only open would not
    // return and would show no descriptor. The wait therefore succeeds only if the replay's open
    // returns without a writer.
    ASSERT_TRUE(WaitUntilOpen(waiting.Pid(), fifo));
    kill(waiting.Pid(), SIGINT);
    const Result stopped = waiting.Finish();
    EXPECT_EQ(stopped.status, 128 + SIGINT);
    EXPECT_NE(stopped.err.find("stopped by a signal while reading the log"), std::string::npos)
        << stopped.err;

    // In the middle of the replay.
    const std::string log = (base_ / "long_2008_03_07.csv").string();
    // With 20000 rows, the progress line at 2000 leaves 18000 to go, so the signal lands in the
    // middle.
    devsim_test::WriteText(log, devsim_test::LogText(20000, 0));
    devsim_test::Process running({"--root", root_, "replay", log});
    ASSERT_NE(running.ReadLineWith("replay: 2000 of 20000 rows"), "");
    kill(running.Pid(), SIGINT);
    const Result interrupted = running.Finish();
    EXPECT_EQ(interrupted.status, 128 + SIGINT);
    EXPECT_NE(interrupted.err.find("stopped by a signal after"), std::string::npos) << interrupted.err;
    EXPECT_EQ(LogEnable(), before);
    // Rows had already been replayed by then, yet no day file for the log's date may remain.
    EXPECT_FALSE(fs::exists(fs::path(root_) / "Battery Logs" / "PMX01234_2008_03_07.csv"));
}

TEST_F(DevsimPersonTest, EveryCommandThatRunsTheGaugeSaysItAsksForTheChargeLevel) {
    const Result run = Devsim({"run", "--virtual", "--for", "30s"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("the gauge does not know the charge level and asks for it"),
              std::string::npos)
        << run.out;
    const std::string log = (base_ / "day.csv").string();
    devsim_test::WriteText(log, log_text_);
    const Result replay = Devsim({"replay", log, "--date", "2008-03-07"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_NE(replay.out.find("the gauge does not know the charge level and asks for it"),
              std::string::npos)
        << replay.out;
    // No command so far has given this root a charge level, so the question is still due. Its
    // absence here comes from --no-shell, not from an earlier answer.
    const Result no_shell = Devsim({"replay", log, "--date", "2008-03-08", "--no-shell"});
    EXPECT_EQ(no_shell.status, 0) << no_shell.err;
    EXPECT_EQ(no_shell.out.find("asks for it"), std::string::npos) << "nobody is asked";

    // The front panel's server, where the build has one: it asks through the setup dialog.
    devsim_test::Process serve({"--root", root_, "serve", "--port", "0", "--virtual"});
    const std::string address = serve.ReadLineWith("the front panel is at");
    // An empty line means the server ended without giving an address. That is accepted only if it
    // says the build has no front panel, and the test then ends here.
    if (address.empty()) {
        EXPECT_NE(serve.Finish().err.find("built without the front panel"), std::string::npos);
        return;
    }
    EXPECT_NE(serve.ReadLineWith("the gauge does not know the charge level and asks for it"), "");
    kill(serve.Pid(), SIGTERM);
    EXPECT_EQ(serve.Finish().status, 128 + SIGTERM);
}

TEST_F(DevsimPersonTest, ASoakShowsItsProgressAndStopsAfterTheRunningSeedOnCtrlC) {
    devsim_test::Process soak({"soak", "--seeds", "500", "--first", "7", "--days", "0.005"});
    // On a pipe, a flushed line for each seed that passed.
    ASSERT_NE(soak.ReadLineWith("soak: seed 8 passed; 2 of 500 seeds passed"), "");
    kill(soak.Pid(), SIGINT);
    const Result r = soak.Finish();
    EXPECT_EQ(r.status, 128 + SIGINT);
    std::smatch match;
    // The captures are used below, so a missing match has to end the test here.
    ASSERT_TRUE(std::regex_search(r.out, match,
                                  std::regex(R"(stopped by a signal after seed (\d+): (\d+) seeds passed \(7 to (\d+)\))")))
        << r.out;
    const int last = std::stoi(match[1]), passed = std::stoi(match[2]);
    // For example, 3 seeds passed means 7, 8 and 9, so the last is 7 + 3 - 1 = 9. The command to
    // go on with must then ask for 497 seeds from seed 10.
    EXPECT_EQ(last, 7 + passed - 1);
    EXPECT_LT(passed, 500);
    EXPECT_NE(r.out.find("to go on from the next seed: devsim soak --seeds " +
                         std::to_string(500 - passed) + " --first " + std::to_string(last + 1) +
                         " --days 0.005"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("starts with a fault at start-up on purpose"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopping after the seed that runs"), std::string::npos) << r.err;
}

TEST_F(DevsimPersonTest, AStopBySignalEndsEveryCommandWith128PlusTheSignal) {
    ASSERT_EQ(Devsim({"status"}).status, 0);
    // Neither a duration nor a script is given, so the run is still going when the signal comes.
    devsim_test::Process run({"--root", root_, "run", "--virtual"});
    ASSERT_NE(run.ReadLineWith("battery on"), "");
    kill(run.Pid(), SIGINT);
    const Result r = run.Finish();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    // The status alone cannot show this: a process that dies of the signal is also reported as 128
    // plus its number. The closing line is printed only by a run that handled the stop.
    EXPECT_NE(r.out.find("stopped after"), std::string::npos) << "it ended cleanly";
    const Result help = devsim_test::Run({"--help"});
    EXPECT_NE(help.out.find("128 + N stopped by signal N"), std::string::npos) << help.out;
}

TEST_F(DevsimPersonTest, ResumeRightAfterSuspendWakesTheDevice) {
    // There is no wait between suspend and resume, so the resume comes at the earliest moment it
    // can. The later waits give the gauge virtual time to notice the external power.
    const Result r = Devsim({"run", "--virtual"}, "suspend\nresume\nwait 10s\nac on\nwait 6s\n");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.out.find("not asleep"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the power button wakes the device"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the device has resumed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AC online"), std::string::npos) << "awake: the gauge reads on" << r.out;
}

TEST_F(DevsimPersonTest, VersionAndThePicsNoteOnExternalPower) {
    const Result version = devsim_test::Run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Finding the text at position 0 makes this a test of how the output begins.
    EXPECT_EQ(version.out.rfind("devsim ", 0), 0u) << version.out;

    devsim_test::Process pic({"pic", "--pty", "--ac"});
    // Waiting for the terminal's path makes sure the command is up before it is stopped.
    ASSERT_NE(pic.ReadLineWith("/dev/"), "");
    kill(pic.Pid(), SIGTERM);
    const Result r = pic.Finish();
    EXPECT_NE(r.err.find("plug it in there too (\"ac on\" in devsim run)"), std::string::npos) << r.err;
}

}  // namespace
