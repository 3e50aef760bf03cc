// devsim's command line as a person meets it: help for every command, and a wrong option,
// argument or script line answered with what is wrong with it, never as an unknown command
// and never taken as something else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory of its own and a device root path inside it. The tests run
// devsim through devsim_test::Run and judge it by exit status and by what it wrote to each output
// stream.
class DevsimCliTest : public ::testing::Test {
  protected:
    // The order of these three members matters: base_ refers into scratch_ and root_ is built from
    // base_, and members are initialized in the order they are declared.
    devsim_test::Scratch scratch_{"devsim_cli"};
    const fs::path& base_ = scratch_.Path();
    // Only a path: the fixture does not create the directory, so a test can tell from its
    // existence whether devsim touched it.
    const std::string root_ = (base_ / "root").string();
};

TEST_F(DevsimCliTest, EveryCommandExplainsItselfWithHelp) {
    for (const char* command :
         {"run", "status", "replay", "install", "reg", "pic", "serve", "plot", "play"}) {
        SCOPED_TRACE(command);
        for (const char* help : {"--help", "-h"}) {
            const devsim_test::Result r = devsim_test::Run({command, help});
            EXPECT_EQ(r.status, 0) << r.err;
            // rfind with position 0 can match only at the very start, so this is a prefix test:
            // the usage line has to come first on standard output and name the common options
            // before the command.
            EXPECT_EQ(r.out.rfind(std::string("usage: devsim [--root DIR] [--reg FILE]... "
                                              "[--reg-journal FILE] ") +
                                      command,
                                  0),
                      0u)
                << r.out;
            EXPECT_NE(r.out.find("--root DIR"), std::string::npos) << r.out;
        }
    }
    // The help for run also has to cover its script: "ac on|off" is a script line, not an option.
    const devsim_test::Result run_help = devsim_test::Run({"run", "--help"});
    for (const char* option : {"--for DURATION", "--virtual", "--every", "--log", "ac on|off"})
        EXPECT_NE(run_help.out.find(option), std::string::npos) << option;
}

TEST_F(DevsimCliTest, AWrongOptionOrArgumentIsNamedWithWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--bogus"}, "devsim: unknown option \"--bogus\""},
        {{"run", "--bogus"}, "devsim run: unknown option \"--bogus\""},
        {{"run", "now"}, "\"now\" is not an option"},
        {{"run", "--for"}, "--for: 1 required DURATION missing"},
        {{"run", "--for", "soon"}, "\"soon\" is not a duration"},
        {{"run", "--for", "-5s"}, "\"-5s\" is negative"},
        // 2^64 ms and far more: once wrapped to 0 or to a few seconds.
        {{"run", "--for", "18446744073709551616ms"}, "longer than the device clock can count"},
        {{"run", "--for", "5124095576h"}, "longer than the device clock can count"},
        // A number without its unit is no longer taken as seconds; parts in the wrong order
        // are no duration.
        {{"run", "--for", "10"}, "\"10\" has no unit: say 10s, 10m or 10h"},
        {{"run", "--for", "30m1h"}, "\"30m1h\" is not a duration"},
        {{"--root", "", "status"}, "--root needs a value (an empty name is none)"},
        {{"install", "--oem"}, "devsim install: --oem: 1 required TEXT missing"},
        {{"status", "--bogus"}, "devsim status: unknown option \"--bogus\""},
        {{"pic", "--pty", "--loop"}, "--loop requires --trace"},
        {{"plot", "day.csv"}, "devsim plot: --out is required"},
        {{"plot", "day.csv", "--out", "day.gif"}, "\"day.gif\" is neither .svg nor .png"},
        {{"play"}, "devsim play: IN.wav is required"},
        {{"play", "--bogus", "a.wav"}, "devsim play: unknown option \"--bogus\""},
        {{"play", "--rate"}, "--rate: 1 required HZ missing"},
        {{"play", "--rate", "fast", "a.wav"}, "--rate needs a rate in Hz"},
        {{"play", "--stream-volume", "-1", "a.wav"}, "--stream-volume needs a volume from 0 to 65535"},
        {{"play", "--playback-rate", "1x", "a.wav"}, "--playback-rate needs a speed above 0"},
    };
    // The cases share one root_, so the check after the loop covers each command line that was
    // pointed at it.
    for (const Case& c : cases) {
        // back() needs a non-empty vector, so a case must have at least one argument. Several
        // cases share a last word, so the trace alone may not tell which one failed.
        SCOPED_TRACE(c.args.back());
        // The root goes in front of the case's own arguments. In the case with an empty --root the
        // option therefore appears twice, and the empty value is refused although a usable one
        // came before it.
        std::vector<std::string> args = {"--root", root_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const devsim_test::Result r = devsim_test::Run(args);
        // Status 2 means the command line was refused; a run that started but had failing script
        // lines ends with 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(root_)) << "a refused command touches no device root";
}

TEST_F(DevsimCliTest, AnOptionTakesItsValueAfterASpaceOrAnEqualsSign) {
    const std::string reg = devsim_test::WriteBatteryOnlyReg(base_.string());
    const devsim_test::Result joined = devsim_test::Run(
        {"--root=" + root_, "--reg=" + reg, "run", "--virtual", "--for=2s"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_NE(joined.out.find("stopped after 2.0 s of device time"), std::string::npos)
        << joined.out;
    // The common options also stand after the command's name, and the last one counts.
    const devsim_test::Result after =
        devsim_test::Run({"run", "--virtual", "--root", root_, "--reg", reg, "--for", "1s",
                          "--for", "3s"});
    EXPECT_EQ(after.status, 0) << after.err;
    // 3.0 s shows that the second --for replaced the first: keeping the first would give 1.0 s,
    // and adding them 4.0 s.
    EXPECT_NE(after.out.find("stopped after 3.0 s of device time"), std::string::npos)
        << after.out;
    // Both spellings must give the same message, with the option and its value quoted apart even
    // when they were joined by an equals sign.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--for=soon"}, {"run", "--for", "soon"}}) {
        const devsim_test::Result r = devsim_test::Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("devsim run: --for \"soon\" is not a duration"), std::string::npos)
            << r.err;
    }
}

TEST_F(DevsimCliTest, AWrongScriptLineIsAnsweredAndTheRunGoesOn) {
    // The text after the arguments is the script devsim reads on standard input. Its first eight
    // lines are refused and the last three are good. "quit now" must not end the run, or the good
    // lines would never be reached.
    const devsim_test::Result r =
        devsim_test::Run({"--root", root_, "--reg", devsim_test::WriteBatteryOnlyReg(base_.string()), "run",
                          "--virtual"},
            "wait -5s\nwait\nwait 3 s\nwait 10\nac maybe\ncharge 120\nquit now\nfly away\nac on\n"
            "wait 1.5s\nwait 8.5s\n");
    // The run goes on to the script's end, and fails for its seven wrong lines.
    EXPECT_EQ(r.status, 1) << r.err;
    // The total goes to standard error, while the answer to each line is looked for on standard
    // output below.
    EXPECT_NE(r.err.find("devsim run: 8 lines of the script on standard input failed"),
              std::string::npos)
        << r.err;
    // The last two texts come from the good lines: power is plugged in, and 1.5 s + 8.5 s makes
    // 10.0 s. A refused wait must add nothing; taking "wait 10" as seconds would give 20.0 s.
    for (const char* says : {
             "devsim: wait: \"-5s\" is negative",
             "devsim: wait: needs a duration",
             "devsim: wait: \"3 s\" is not a duration",
             "devsim: wait: \"10\" has no unit: say 10s, 10m or 10h",
             "devsim: ac: say \"ac on\"",
             "devsim: charge: takes a percent from 0 to 100",
             "devsim: quit: takes nothing after it",
             "devsim: unknown command \"fly away\" (ac on|off, charge PERCENT, wait DURATION",
             "external power plugged in",
             "stopped after 10.0 s of device time",
         })
        EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
}

}  // namespace
