// devsim's data and output as a person meets them: a device root on a disk that fills, output
// sent to /dev/full, a run killed while it had settings changed for its run, input files
// without an end, and the one reader of battery logs that replay and plot share.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::Result;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Dword(const std::string& exported, const std::string& name) {
    const size_t at = exported.find("\"" + name + "\"=");
    return at == std::string::npos ? "" : exported.substr(at, exported.find('\n', at) - at);
}

class DevsimDataTest : public ::testing::Test {
  protected:
    Result Devsim(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--root", root_});
        return devsim_test::Run(args, input);
    }
    std::string Export() { return Devsim({"reg", "export"}).out; }
    std::vector<fs::path> LogFiles() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fs::path(root_) / "Battery Logs", error))
            files.push_back(entry.path());
        return files;
    }

    devsim_test::Scratch scratch_{"devsim_data"};
    const fs::path& base_ = scratch_.Path();
    std::string root_ = (base_ / "root").string();
};

// A small tmpfs as the device's disk, filled but for `room` bytes by a file beside the
// root. Mounting needs root (CI runs as root); elsewhere the test says why and skips.
class FullDiskTest : public DevsimDataTest {
  protected:
    void SetUp() override {
        disk_ = (base_ / "disk").string();
        fs::create_directory(disk_);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs as a small disk (" << std::strerror(errno)
                         << "): this test needs root";
        mounted_ = true;
        root_ = disk_ + "/root";
        filler_ = disk_ + "/filler";
    }
    void TearDown() override {
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }
    unsigned long long Free() const {
        struct statvfs fs {};
        statvfs(disk_.c_str(), &fs);
        return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    }
    // Fills the disk but for `room` bytes (all of it with 0).
    void Fill(unsigned long long room) {
        FILE* f = std::fopen(filler_.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        static const std::string kBlock(4096, 'x');
        while (Free() > room + kBlock.size() && std::fwrite(kBlock.data(), 1, kBlock.size(), f) == kBlock.size())
            std::fflush(f);
        if (room == 0)
            while (std::fwrite(kBlock.data(), 1, 1, f) == 1 && std::fflush(f) == 0) {
            }
        std::fclose(f);
    }

    std::string disk_, filler_;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, AFullDiskIsToldOnceNoLineIsCutAndTheNextStartPutsTheSettingsBack) {
    ASSERT_EQ(Devsim({"status"}).status, 0);
    const std::string before = Dword(Export(), "LogEnable");
    ASSERT_NE(before, "");
    // Two hours across midnight of recorded cycles (about 120 KB of log, and the hive's
    // writes) into 100 KB of room: the disk fills on the first day, and the second day's
    // file cannot get its header.
    const std::string log = (base_ / "field_2008_03_07.csv").string();
    devsim_test::WriteText(log, devsim_test::LogText(1440, 23 * 3600));
    Fill(100 * 1024);

    const Result full = Devsim({"replay", log});
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_EQ(Count(full.err, "devsim: the device could not write \"Battery Logs\\"), 1u)
        << full.err;
    EXPECT_NE(full.err.find("the disk is full"), std::string::npos) << full.err;
    EXPECT_EQ(Count(full.err, "CellWatch: battery log line lost"), 1u) << full.err;
    const std::vector<fs::path> files = LogFiles();
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string text = devsim_test::ReadText(file.string());
        ASSERT_GT(text.size(), std::string(devsim_test::kLogHeader).size()) << "no empty day file";
        EXPECT_EQ(text.rfind(devsim_test::kLogHeader, 0), 0u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "no line is cut";
        for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            ASSERT_EQ(Count(text.substr(at, end - at), ","), 22u) << text.substr(at, end - at);
    }

    // A boot on the still-full disk says so, instead of doubting the device image.
    Fill(0);
    const Result still = Devsim({"status"});
    EXPECT_EQ(still.status, 1);
    EXPECT_NE(still.err.find("is full"), std::string::npos) << still.err;
    EXPECT_EQ(still.err.find("CellWatch.so beside"), std::string::npos) << still.err;

    // With room again, the settings the replay changed are as they were before it.
    fs::remove(filler_);
    const Result again = Devsim({"status"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Dword(Export(), "LogEnable"), before);
}

// Output that does not arrive is a failure, also when the last write, the flush or the
// close is the one that fails.
TEST_F(DevsimDataTest, OutputToAFullDeviceFailsTheCommand) {
    ASSERT_EQ(Devsim({"status"}).status, 0);
    const std::string log = (base_ / "day_2008_03_07.csv").string();
    devsim_test::WriteText(log, devsim_test::LogText(3, 3600));
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"--root", root_, "status"}},
        {{"--root", root_, "run", "--virtual", "--for", "10s"}},
        {{"--root", root_, "replay", log, "--date", "2009-01-01"}},
        {{"soak", "--seeds", "1", "--days", "0.001"}},
        {{"--root", root_, "reg", "export"}},
        {{"--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result r =
            devsim_test::Run(c.args, "", {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("did not all reach standard output"), std::string::npos) << r.err;
    }
    const Result journal = Devsim({"--reg-journal", "/dev/full", "run", "--virtual", "--for", "10s"});
    EXPECT_EQ(journal.status, 1);
    EXPECT_EQ(Count(journal.err, "cannot write the registry journal \"/dev/full\": No space left"), 1u)
        << journal.err;
}

// SIGKILL gives a command no chance to put back what it changed for its run: the next
// command on the root does it, and says so.
TEST_F(DevsimDataTest, AKilledCommandsSettingsArePutBackByTheNextStart) {
    ASSERT_EQ(Devsim({"status"}).status, 0);
    const std::string before = Dword(Export(), "LogEnable");
    ASSERT_NE(before, "");
    const std::string log = (base_ / "long_2008_03_07.csv").string();
    devsim_test::WriteText(log, devsim_test::LogText(20000, 0));
    for (const std::vector<std::string>& killed :
         {std::vector<std::string>{"replay", log}, {"run", "--log", "--virtual"}}) {
        SCOPED_TRACE(killed[0]);
        std::vector<std::string> args = {"--root", root_};
        args.insert(args.end(), killed.begin(), killed.end());
        devsim_test::Process process(args);
        ASSERT_NE(process.ReadLineWith(killed[0] == "replay" ? "replay: 2000 of" : "battery on"), "");
        kill(process.Pid(), SIGKILL);
        EXPECT_EQ(process.Finish().status, 128 + SIGKILL);
        fs::remove_all(fs::path(root_) / "Battery Logs");

        const Result next = Devsim({"run", "--virtual", "--for", "30s"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_NE(next.err.find("did not put back the settings it had changed for its run; put "
                                "back now: Drivers\\BuiltIn\\Battery"),
                  std::string::npos)
            << next.err;
        EXPECT_TRUE(LogFiles().empty()) << "a plain run writes no battery log";
        EXPECT_EQ(Dword(Export(), "LogEnable"), before);
        EXPECT_EQ(Devsim({"status"}).err, "") << "told once";
    }
}

// An input without an end (or without a line break) is refused at its first line, before
// it fills memory.
TEST_F(DevsimDataTest, InputsAreReadWithABound) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"replay", "/dev/zero"}, "/dev/zero: line 1: longer than 4096 bytes"},
        {{"plot", "/dev/zero", "--out", (base_ / "zero.svg").string()}, "line 1: longer than 4096 bytes"},
        {{"reg", "import", "/dev/zero"}, "/dev/zero: larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Result r = Devsim(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Replay and plot read a log with one reader: a line is refused by both or taken by both.
TEST_F(DevsimDataTest, ReplayAndPlotAgreeOnEveryLine) {
    const std::string good = devsim_test::LogText(4, 3600);
    const size_t third = good.find("\r\n", good.find("\r\n", good.find("\r\n") + 2) + 2) + 2;
    const std::string row = good.substr(third, good.find("\r\n", third) - third);
    auto with_field = [&](int index, const std::string& value) {
        std::vector<std::string> fields;
        size_t at = 0;
        for (size_t comma; (comma = row.find(',', at)) != std::string::npos; at = comma + 1)
            fields.push_back(row.substr(at, comma - at));
        fields.push_back(row.substr(at));
        fields[static_cast<size_t>(index)] = value;
        std::string line;
        for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
        return good.substr(0, third) + line + good.substr(good.find("\r\n", third));
    };
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"a version that is no hex number", with_field(7, "0xZZ"), false},
        {"a packet word beyond 16 bits", with_field(2, "70000"), false},
        {"a negative ADC word", with_field(3, "-5"), false},
        {"an event that is neither 0 nor 1", with_field(22, "7"), false},
        {"a percent beyond a byte", with_field(12, "256"), false},
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" + good, true},
        {"a counter jump's current", with_field(14, "-5879340"), true},
        {"the largest voltage the driver prints", with_field(13, "2147483647"), true},
        {"a percent above 100", with_field(12, "150"), true},
    };
    const bool gnuplot =
        devsim_test::Run({}, "", {"sh", "-c", "command -v gnuplot >/dev/null"}).status == 0;
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = (base_ / "case_2008_03_07.csv").string();
        devsim_test::WriteText(log, c.text);
        fs::remove_all(root_);
        const Result replay = Devsim({"replay", log, "--date", "2008-03-0" + std::to_string(day++)});
        EXPECT_EQ(replay.status, c.valid ? 0 : 1) << replay.err;
        if (!c.valid) {
            EXPECT_NE(replay.err.find("line 4: "), std::string::npos) << replay.err;
        }
        if (!gnuplot) continue;
        const Result plot = Devsim({"plot", log, "--out", (base_ / "case.svg").string()});
        EXPECT_EQ(plot.status, c.valid ? 0 : 1) << plot.err;
        if (!c.valid) {
            EXPECT_NE(plot.err.find("line 4: "), std::string::npos) << plot.err;
        }
    }
}

// The --reg files of a command apply together: a later one that is refused leaves the
// earlier ones unapplied too.
TEST_F(DevsimDataTest, RegFilesApplyAllOrNone) {
    ASSERT_EQ(Devsim({"status"}).status, 0);
    const std::string before = Export();
    const std::string good = (base_ / "good.reg").string(), bad = (base_ / "bad.reg").string();
    devsim_test::WriteText(good, "Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                                 "\"LogEnable\"=dword:00000001\n");
    devsim_test::WriteText(bad, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n"
                                "\"Broken\"=dword:zz\n");
    const Result r = Devsim({"--reg", good, "--reg", bad, "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothing from the --reg files was applied"), std::string::npos) << r.err;
    EXPECT_EQ(Export(), before);
}

}  // namespace
