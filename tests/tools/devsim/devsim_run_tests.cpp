// devsim run under --virtual with a script on standard input: the script sets the pace of
// device time, so what a person scripts ("after an hour, plug in the charger") happens at
// that device time, and the battery status shows it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class DevsimRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/devsim_run.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { fs::remove_all(base_); }

    // Runs devsim with `script` on standard input; the lines it printed.
    std::vector<std::string> Run(const std::string& args, const std::string& script) {
        const fs::path script_file = base_ / "script.txt";
        std::ofstream(script_file) << script;
        const std::string command = std::string(DEVSIM_PATH) + " --root " +
                                    (base_ / "root").string() + " " + args + " < " +
                                    script_file.string() + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        status_ = pclose(pipe);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The device time in seconds at the start of a status line "[  3600.0 s] ...".
    static double TimeOf(const std::string& line) { return std::atof(line.c_str() + 1); }

    fs::path base_;
    int status_ = -1;
};

TEST_F(DevsimRunTest, ScriptedRunPlugsInAtTheScriptedDeviceTimeAndTheGaugeFollows) {
    const auto lines =
        Run("run --virtual", "wait 6s\ncharge 80\nwait 1h\nac on\nwait 30m\nac off\nwait 1m\n");
    ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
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

TEST_F(DevsimRunTest, UnknownScriptLinesAreReportedAndQuitEndsTheRun) {
    const auto lines = Run("run --virtual --for 1h", "wait 10s\nfly away\nquit\nac on\n");
    ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
    bool reported = false, plugged = false;
    for (const std::string& line : lines) {
        if (line.find("unknown command \"fly away\"") != std::string::npos) reported = true;
        if (line.find("plugged in") != std::string::npos) plugged = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_FALSE(plugged);  // the lines after "quit" are never run
    EXPECT_NE(lines.back().find("stopped after 10.0 s"), std::string::npos) << lines.back();
}

}  // namespace
