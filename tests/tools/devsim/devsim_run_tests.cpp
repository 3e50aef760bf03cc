// devsim run and status as a person runs them. Under --virtual a script on standard input
// sets the pace of device time, so what a person scripts ("after an hour, plug in the
// charger") happens at that device time. The run prints a line when what a person follows
// changes; a status without a reading is a failure that names the port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::Lines;

class DevsimRunTest : public ::testing::Test {
  protected:
    // Runs devsim on the test's root with `script` on standard input; the lines it printed
    // on standard output and standard error.
    std::vector<std::string> Run(const std::string& args, const std::string& script) {
        std::vector<std::string> words = {"--root", root_, "--reg",
                                          devsim_test::WriteBatteryOnlyReg(base_.string())};
        std::istringstream in(args);
        for (std::string word; in >> word;) words.push_back(word);
        const devsim_test::Result r = devsim_test::Run(words, script);
        status_ = r.status;
        err_ = r.err;
        std::vector<std::string> lines = Lines(r.out);
        for (const std::string& line : Lines(r.err)) lines.push_back(line);
        return lines;
    }

    // The device time in seconds at the start of a status line "[  3600.0 s] ...".
    static double TimeOf(const std::string& line) { return std::atof(line.c_str() + 1); }
    static bool IsReading(const std::string& line) {
        return line.find(" flag ") != std::string::npos;
    }
    // The part of a reading a person follows: percent, flag, chemistry and AC line.
    static std::string Notable(const std::string& line) {
        std::istringstream in(line.substr(line.find(']') + 1));
        std::string percent, flag_word, flag, rest, word;
        in >> percent >> flag_word >> flag;
        std::vector<std::string> words;
        while (in >> word) words.push_back(word);
        return percent + " " + flag + " " + words[words.size() - 3] + " " + words.back();
    }

    // A pty whose other end never answers: a microcontroller that is not there.
    std::string SilentTtyReg() {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        master_ = master;
        tty_ = ptsname(master);
        const std::string reg = (base_ / "tty.reg").string();
        std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\Platform\\Serial\\PIC1]\n"
                              "\"Backend\"=\"tty\"\n\"Port\"=\""
                           << tty_
                           << "\"\n\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                              "\"PollInterval\"=dword:000003e8\n";
        return reg;
    }
    ~DevsimRunTest() override {
        if (master_ >= 0) close(master_);
    }

    devsim_test::Scratch scratch_{"devsim_run"};
    const fs::path& base_ = scratch_.Path();
    const std::string root_ = (base_ / "root").string();
    int status_ = -1;
    std::string err_;
    int master_ = -1;
    std::string tty_;
};

TEST_F(DevsimRunTest, ScriptedRunPlugsInAtTheScriptedDeviceTimeAndTheGaugeFollows) {
    const auto lines =
        Run("run --virtual", "wait 6s\ncharge 80\nwait 1h\nac on\nwait 30m\nac off\nwait 1m\n");
    ASSERT_EQ(status_, 0);
    double given = -1, plugged = -1, unplugged = -1;
    bool charging_seen = false, discharging_at_80 = false;
    for (const std::string& line : lines) {
        if (line.find("charge level given: 80%") != std::string::npos) given = TimeOf(line);
        if (line.find("external power plugged in") != std::string::npos) plugged = TimeOf(line);
        if (line.find("external power unplugged") != std::string::npos) unplugged = TimeOf(line);
        if (plugged > 0 && unplugged < 0 && line.find("flag charging") != std::string::npos &&
            line.find("AC online") != std::string::npos)
            charging_seen = true;
        if (given > 0 && plugged < 0 && line.find(" 80%") != std::string::npos &&
            line.find("AC offline") != std::string::npos)
            discharging_at_80 = true;
    }
    EXPECT_DOUBLE_EQ(given, 6.0);
    EXPECT_DOUBLE_EQ(plugged, 3606.0);
    EXPECT_DOUBLE_EQ(unplugged, 5406.0);
    EXPECT_TRUE(discharging_at_80);
    EXPECT_TRUE(charging_seen);
    ASSERT_FALSE(lines.empty());
    // The run ends with the script, after its last wait.
    EXPECT_NE(lines.back().find("stopped after 5466.0 s of device time"), std::string::npos)
        << lines.back();
}

// With --charge-form 2 the gauge's question comes as the setup dialog, printed with its
// controls and answered with the same input; "charge" fills it in and confirms it.
TEST_F(DevsimRunTest, SetupDialogIsPrintedAndAnsweredOnStandardInput) {
    const auto lines = Run("run --virtual --charge-form 2",
                           "wait 3s\nclick 1002\nkey escape\nok\nwait 6s\n");
    ASSERT_EQ(status_, 0);
    auto find = [&](const std::string& text, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return lines.size();
    };
    const size_t shown = find("dialog \"Battery setup\"");
    ASSERT_LT(shown, lines.size());
    EXPECT_LT(find("1000  radio button        (*) \"Keep the saved charge\"", shown), lines.size());
    EXPECT_LT(find("1006  edit                [4000]  (disabled)", shown), lines.size());
    const size_t low = find("1002  radio button        (*)", shown + 1);
    EXPECT_LT(low, lines.size());
    const size_t closed = find("the dialog has closed", low);
    ASSERT_LT(closed, lines.size());
    EXPECT_LT(find(" 10%  flag", closed), lines.size());

    const auto shortcut = Run("run --virtual --charge-form 2", "wait 3s\ncharge 80\nwait 6s\n");
    bool entered = false, reading = false;
    for (const std::string& line : shortcut) {
        if (line.find("charge level entered in the setup dialog: 80%") != std::string::npos)
            entered = true;
        if (entered && IsReading(line) && line.find(" 80%") != std::string::npos) reading = true;
    }
    EXPECT_TRUE(entered);
    EXPECT_TRUE(reading);
}

// A capacity the dialog does not accept (6000 mAh, set through the control panel) makes
// the shortcut's OK answer with the message box: the shortcut says so instead of
// reporting the charge as entered, and works once the box is answered.
TEST_F(DevsimRunTest, ChargeShortcutRefusedByTheDialogSaysSo) {
    const std::string reg = (base_ / "capacity.reg").string();
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                          "\"Capacity\"=dword:00001770\n";
    const auto lines = Run("run --virtual --charge-form 2 --reg " + reg,
                           "wait 3s\ncharge 80\nok\ncharge 80\nwait 6s\n");
    ASSERT_EQ(status_, 1) << "the refused line fails the script";
    size_t refused = lines.size(), entered = lines.size(), box = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (refused == lines.size() &&
            lines[i].find("devsim: charge: the setup dialog did not take it: Please enter") !=
                std::string::npos)
            refused = i;
        if (box == lines.size() && lines[i].find("message box \"\"") != std::string::npos) box = i;
        if (entered == lines.size() &&
            lines[i].find("charge level entered in the setup dialog: 80%") != std::string::npos)
            entered = i;
    }
    ASSERT_LT(refused, lines.size());
    EXPECT_LT(box, refused);
    ASSERT_LT(entered, lines.size());
    EXPECT_GT(entered, refused);
}

TEST_F(DevsimRunTest, PowerFailSuspendsAndResumesAndAGlitchIsIgnored) {
    const auto lines = Run("run --virtual", "wait 3s\nglitch\nwait 3s\npowerfail\nwait 4s\n");
    ASSERT_EQ(status_, 0);
    double glitch = -1, fail = -1, suspended = -1, resumed = -1;
    int suspends = 0;
    for (const std::string& line : lines) {
        if (line.find("main power glitches") != std::string::npos) glitch = TimeOf(line);
        if (line.find("main power fails") != std::string::npos) fail = TimeOf(line);
        if (line.find("the device suspends") != std::string::npos) {
            suspended = TimeOf(line);
            ++suspends;
        }
        if (line.find("the device has resumed") != std::string::npos) resumed = TimeOf(line);
    }
    EXPECT_DOUBLE_EQ(glitch, 3.0);
    EXPECT_DOUBLE_EQ(fail, 6.0);
    EXPECT_EQ(suspends, 1);
    EXPECT_GE(suspended, fail);
    EXPECT_GT(resumed, suspended);
}

TEST_F(DevsimRunTest, ThePackTheMicrocontrollerAndSuspendAreDrivenFromTheScript) {
    const auto lines = Run("run --virtual",
                           "wait 6s\npack swap alkaline\npack charge 20\nwait 10s\npic silent\n"
                           "wait 10s\npic ok\nwait 10s\nsuspend\nwait 1m\nresume\nwait 2s\n"
                           "pack charge 101\nresume\n");
    ASSERT_EQ(status_, 1) << "two lines are refused";
    EXPECT_NE(err_.find("2 lines of the script on standard input failed"), std::string::npos) << err_;
    double suspended = -1, woken = -1, resumed = -1;
    bool alkaline = false, no_reading = false, refused = false, not_asleep = false;
    for (const std::string& line : lines) {
        if (IsReading(line) && line.find("alkaline") != std::string::npos) alkaline = true;
        if (line.find("no battery reading") != std::string::npos) no_reading = true;
        if (line.find("the device suspends") != std::string::npos) suspended = TimeOf(line);
        if (line.find("the power button wakes the device") != std::string::npos) woken = TimeOf(line);
        if (line.find("the device has resumed") != std::string::npos) resumed = TimeOf(line);
        if (line.find("devsim: pack: takes") != std::string::npos) refused = true;
        if (line.find("devsim: resume: the device is not asleep") != std::string::npos) not_asleep = true;
    }
    EXPECT_TRUE(alkaline) << "the gauge sees the new pack's chemistry";
    EXPECT_TRUE(no_reading) << "a silent microcontroller gives no reading";
    EXPECT_DOUBLE_EQ(suspended, 36.0);
    EXPECT_DOUBLE_EQ(woken, 96.0) << "asleep until resume, a minute later";
    EXPECT_GE(resumed, woken);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(not_asleep);
}

// A pack swap changes the pack and nothing of the board: the microcontroller's counters
// run on, so the calibrated gauge reads no jump in them (a NiMH pack for a NiMH one keeps
// its percent), and the device still draws what "pack load" set.
TEST_F(DevsimRunTest, APackSwapKeepsTheMicrocontrollersCountersAndTheLoad) {
    const auto lines = Run("run --virtual --every",
                           "wait 6s\ncharge 80\nwait 20s\npack load 1200\nwait 20s\n"
                           "pack swap nimh\nwait 30s\n");
    ASSERT_EQ(status_, 0) << err_;
    double swapped = -1;
    int after = 0;
    for (const std::string& line : lines) {
        if (line.find("the pack is swapped") != std::string::npos) swapped = TimeOf(line);
        if (swapped < 0 || !IsReading(line) || TimeOf(line) < swapped + 6) continue;
        ++after;
        std::istringstream in(line.substr(line.find(']') + 1));
        std::string percent, flag_word, flag, mv, mv_unit, ma;
        in >> percent >> flag_word >> flag >> mv >> mv_unit >> ma;
        EXPECT_GE(std::atoi(percent.c_str()), 75) << line;
        EXPECT_LE(std::atoi(ma.c_str()), -1000) << line;  // still about 1200 mA out
        EXPECT_GE(std::atoi(ma.c_str()), -1400) << line;
    }
    EXPECT_GE(after, 4);
}

TEST_F(DevsimRunTest, UnknownScriptLinesAreReportedAndQuitEndsTheRun) {
    const auto lines = Run("run --virtual --for 1h", "wait 10s\nfly away\nquit\nac on\n");
    ASSERT_EQ(status_, 1);
    bool reported = false, plugged = false;
    for (const std::string& line : lines) {
        if (line.find("unknown command \"fly away\"") != std::string::npos) reported = true;
        if (line.find("plugged in") != std::string::npos) plugged = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_FALSE(plugged);  // the lines after "quit" are never run
    EXPECT_NE(lines[lines.size() - 2].find("stopped after 10.0 s"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("1 line of the script on standard input failed"), std::string::npos)
        << lines.back();
}

// The current alternates between two readings (one counter count per poll): that alone
// prints nothing, while every change of the percent does; --every prints each cycle.
TEST_F(DevsimRunTest, ALineIsPrintedWhenThePercentFlagAcOrChemistryChangesOrForEveryCycle) {
    const auto quiet = Run("run --virtual", "wait 6s\ncharge 80\nwait 40m\n");
    ASSERT_EQ(status_, 0);
    std::vector<std::string> readings;
    for (const std::string& line : quiet)
        if (IsReading(line)) readings.push_back(line);
    // 80 % of a 4000 mAh pack at 250 mA: a percent about every 576 s, four in 40 minutes.
    ASSERT_GE(readings.size(), 5u);
    EXPECT_LE(readings.size(), 8u);
    for (size_t i = 1; i < readings.size(); ++i)
        EXPECT_NE(Notable(readings[i]), Notable(readings[i - 1])) << readings[i];

    const auto every = Run("run --virtual --every", "wait 60s\n");
    ASSERT_EQ(status_, 0);
    std::vector<double> times;
    for (const std::string& line : every)
        if (IsReading(line)) times.push_back(TimeOf(line));
    // The cycles at 0.755 s and every 5 s after, each read a second after its command.
    ASSERT_EQ(times.size(), 12u);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(times[i], 1.0 + 5.0 * i);
}

// What the README promises: --log writes the battery log of this run, and the device's own
// setting stays as it was.
TEST_F(DevsimRunTest, LogWritesTheBatteryLogForThisRunOnly) {
    Run("run --virtual --log", "wait 20s\n");
    ASSERT_EQ(status_, 0) << err_;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(fs::path(root_) / "Battery Logs"))
        logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    std::ifstream in(logs[0], std::ios::binary);
    std::vector<std::string> log_lines;
    for (std::string line; std::getline(in, line);) log_lines.push_back(line);
    ASSERT_EQ(log_lines.size(), 5u);  // the header and the cycles at 0.755, 5, 10 and 15 s
    EXPECT_EQ(log_lines[0].rfind("Time,Have Packet,", 0), 0u);

    const devsim_test::Result exported = devsim_test::Run({"--root", root_, "reg", "export"});
    EXPECT_NE(exported.out.find("\"LogEnable\"=dword:00000000"), std::string::npos)
        << exported.out;
    Run("run --virtual", "wait 20s\n");
    for (const auto& entry : fs::directory_iterator(fs::path(root_) / "Battery Logs"))
        EXPECT_EQ(fs::file_size(entry.path()), fs::file_size(logs[0])) << "no line added";
}

// A real-time run without --for ends with its standard input, as "quit" ends it.
TEST_F(DevsimRunTest, EndOfInputEndsARealTimeRun) {
    const auto lines = Run("run", "");
    EXPECT_EQ(status_, 0) << err_;
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("stopped after"), std::string::npos) << lines.back();
}

// A microcontroller that never answers (a pty with nobody on the other end): status fails
// and says which port did not answer, and run says so when no reading arrives.
TEST_F(DevsimRunTest, NoReadingIsAFailureThatNamesThePort) {
    const std::string reg = SilentTtyReg();
    const std::string port = "the microcontroller on \"PIC1:\" (host tty " + tty_ + ") did not answer";

    const devsim_test::Result status = devsim_test::Run({"--root", root_, "--reg", reg, "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_NE(status.err.find("no battery reading: " + port), std::string::npos) << status.err;

    const auto lines = Run("--reg " + reg + " run --for 4s", "");
    EXPECT_EQ(status_, 0) << err_;
    bool said = false;
    for (const std::string& line : lines)
        said = said || line.find("no battery reading: " + port) != std::string::npos;
    EXPECT_TRUE(said);

    // The virtual clock cannot drive a real line.
    Run("--reg " + reg + " run --virtual", "");
    EXPECT_EQ(status_, 1);
    EXPECT_NE(err_.find("answers in real time"), std::string::npos) << err_;
}

}  // namespace
