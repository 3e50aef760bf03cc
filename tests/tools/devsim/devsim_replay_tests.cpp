// devsim replay as a person runs it: the new log carries the recorded days, a day whose
// log is already there is refused instead of mixed into, progress reaches a pipe while the
// replay runs, and a replay stopped by SIGTERM leaves the device as it was and simply runs
// again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;

class DevsimReplayTest : public ::testing::Test {
  protected:
    // A recorded log named NAME of `rows` cycles 5 s apart from `first_second` of the day.
    std::string Log(const std::string& name, int rows, int first_second) {
        const std::string path = (base_ / name).string();
        devsim_test::WriteText(path, devsim_test::LogText(rows, first_second));
        return path;
    }
    devsim_test::Result Devsim(std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root_});
        return devsim_test::Run(args);
    }
    // The files of the root's log folder, each with its text.
    std::map<std::string, std::string> Logs() const {
        std::map<std::string, std::string> logs;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fs::path(root_) / "Battery Logs", error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            logs[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
        return logs;
    }

    devsim_test::Scratch scratch_{"devsim_replay"};
    const fs::path& base_ = scratch_.Path();
    const std::string root_ = (base_ / "root").string();
};

TEST_F(DevsimReplayTest, TheNewLogCarriesTheRecordedDaysAndAnExistingDayIsRefused) {
    const std::string log = Log("ABC_2008_03_07.csv", 3, 23 * 3600 + 59 * 60 + 50);
    const std::string hive_before = Devsim({"reg", "export"}).out;

    const devsim_test::Result first = Devsim({"replay", log});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("3 rows recorded from 2008-03-07 23:59:50"), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("PMX01234_2008_03_07.csv: 2 lines"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("PMX01234_2008_03_08.csv: 1 lines"), std::string::npos) << first.out;
    const auto logs = Logs();
    ASSERT_EQ(logs.size(), 2u);
    const std::string& day_one = logs.at("PMX01234_2008_03_07.csv");
    EXPECT_NE(day_one.find("\r\n23:59:50,1,"), std::string::npos) << day_one;
    EXPECT_NE(day_one.find("\r\n23:59:55,1,"), std::string::npos) << day_one;
    EXPECT_EQ(logs.at("PMX01234_2008_03_08.csv").find(" 0: 0: 0,1,"), 342u);  // after the 342-byte header
    EXPECT_EQ(Devsim({"reg", "export"}).out, hive_before) << "the device's settings are as before";

    // The same day again, and a log of another name for the second day: both refused.
    for (const std::string& again : {log, Log("field.csv", 2, 60)}) {
        const devsim_test::Result refused =
            Devsim({"replay", again, "--date", again == log ? "2008-03-07" : "2008-03-08"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("already holds the battery log of a day this replay covers"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(Logs(), logs) << "nothing was appended";
    }
}

TEST_F(DevsimReplayTest, AReplayStoppedBySigtermLeavesTheDeviceAsItWasAndRunsAgain) {
    const std::string log = Log("PMX01234_2008_03_07.csv", 10000, 0);
    const std::string hive_before = Devsim({"reg", "export"}).out;

    devsim_test::Process replay({"--root", root_, "replay", log});
    // Progress reaches the pipe while the replay runs.
    ASSERT_NE(replay.ReadLineWith("replay: 1000 of 10000 rows"), "");
    kill(replay.Pid(), SIGTERM);
    const devsim_test::Result stopped = replay.Finish();
    EXPECT_EQ(stopped.status, 128 + SIGTERM);
    EXPECT_NE(stopped.err.find("stopped by a signal after"), std::string::npos) << stopped.err;
    EXPECT_TRUE(Logs().empty()) << "the partial log was removed";
    EXPECT_EQ(Devsim({"reg", "export"}).out, hive_before) << "LogEnable and the rest as before";

    const devsim_test::Result again = Devsim({"replay", log});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("PMX01234_2008_03_07.csv: 10000 lines"), std::string::npos)
        << again.out;
    EXPECT_EQ(Devsim({"reg", "export"}).out, hive_before);
}

}  // namespace
