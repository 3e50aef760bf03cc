// The device root and the files devsim writes, as a person meets them: one devsim at a
// time on a root, a read-only root that can still be looked at, and an export that writes
// into a FIFO, a device or through a symbolic link instead of replacing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;

class DevsimRootTest : public ::testing::Test {
  protected:
    devsim_test::Result Devsim(std::vector<std::string> args, const std::string& input = "",
                               const std::vector<std::string>& prefix = {}) {
        args.insert(args.begin(), {"--root", root_});
        return devsim_test::Run(args, input, prefix);
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    devsim_test::Scratch scratch_{"devsim_root"};
    const fs::path& base_ = scratch_.Path();
    const std::string root_ = (base_ / "root").string();
};

TEST_F(DevsimRootTest, ASecondDevsimOnTheSameRootIsRefusedWithTheFirstOnesProcessId) {
    const std::string log = (base_ / "field.csv").string();
    std::ofstream(log) << "Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,"
                          "PIC Discharge Cnt,PIC Charge Cnt,PIC Version,PIC Ambient Temp,"
                          "PIC Status,SPS ACLineStatus\n1,3030,3030,1700,100,100,263,2000,32,0\n";
    devsim_test::Process first({"--root", root_, "run", "--virtual", "--for", "100h"});
    ASSERT_NE(first.ReadLineWith("battery on \"BAT1:\""), "");

    for (const std::vector<std::string>& second :
         {std::vector<std::string>{"status"}, {"run", "--virtual"}, {"reg", "export"},
          {"replay", log}}) {
        SCOPED_TRACE(second[0]);
        const devsim_test::Result refused = Devsim(second);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("is in use by devsim process " + std::to_string(first.Pid())),
                  std::string::npos)
            << refused.err;
    }

    kill(first.Pid(), SIGTERM);
    const devsim_test::Result ended = first.Finish();
    EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
    EXPECT_NE(ended.out.find("stopped after"), std::string::npos);
    EXPECT_EQ(Devsim({"status"}).status, 0) << "the root is free again";
}

// A root that this process cannot write: as root, the test runs devsim as "nobody".
TEST_F(DevsimRootTest, AReadOnlyRootStillShowsItsStatusAndExportsWithoutBeingWritten) {
    ASSERT_EQ(Devsim({"install"}).status, 0);
    std::vector<std::string> as_reader;
    if (geteuid() == 0) {
        as_reader = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(base_, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        const devsim_test::Result probe = devsim_test::Run({"--help"}, "", as_reader);
        if (probe.status != 0)
            GTEST_SKIP() << "the user nobody cannot run devsim from this build folder: "
                         << probe.err;
    }
    // Files 0444, folders 0555.
    constexpr fs::perms kReadable =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    constexpr fs::perms kEnterable =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        fs::permissions(entry.path(), entry.is_directory() ? kReadable | kEnterable : kReadable);
    fs::permissions(root_, kReadable | kEnterable);
    auto listing = [&] {
        std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                            entry.last_write_time()};
        return files;
    };
    const auto before = listing();

    const devsim_test::Result status = Devsim({"status"}, "", as_reader);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("flag high"), std::string::npos) << status.out;
    const devsim_test::Result exported = Devsim({"reg", "export"}, "", as_reader);
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.out.find("\"PelloraBatteryPatch\"=dword:00000001"), std::string::npos);
    const devsim_test::Result run = Devsim({"run", "--virtual", "--for", "1s"}, "", as_reader);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("is read-only, and this command changes the device"),
              std::string::npos)
        << run.err;

    EXPECT_EQ(listing(), before) << "nothing in the root was written";
}

TEST_F(DevsimRootTest, AnExportWritesIntoAFifoADeviceOrThroughALinkWithoutReplacingIt) {
    const std::string reference = Devsim({"reg", "export"}).out;
    ASSERT_NE(reference.find("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]"),
              std::string::npos);

    // Standard output by name.
    EXPECT_EQ(Devsim({"reg", "export", "-"}).out, reference);

    // A FIFO: a reader gets the export, and the FIFO stays a FIFO.
    const fs::path fifo = base_ / "hive.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string through_fifo;
    std::thread reader([&] { through_fifo = Read(fifo); });
    const devsim_test::Result to_fifo = Devsim({"reg", "export", fifo.string()});
    reader.join();
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    EXPECT_EQ(through_fifo, reference);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    // A link to a file: the file it points to gets the export, with its permissions; the
    // link stays a link. A link to nothing yet makes the file it names.
    const fs::path target = base_ / "saved.reg";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = base_ / "latest.reg";
    fs::create_symlink("saved.reg", link);
    EXPECT_EQ(Devsim({"reg", "export", link.string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(target), reference);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const fs::path dangling = base_ / "next.reg";
    fs::create_symlink("made.reg", dangling);
    EXPECT_EQ(Devsim({"reg", "export", dangling.string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(Read(base_ / "made.reg"), reference);

    // A device that refuses the bytes: a clear failure, and the device stays what it is.
    const devsim_test::Result full = Devsim({"reg", "export", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("cannot write \"/dev/full\": No space left on device"),
              std::string::npos)
        << full.err;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    for (const auto& entry : fs::directory_iterator(base_))
        EXPECT_EQ(entry.path().filename().string().rfind(".devsim-", 0), std::string::npos)
            << "no temporary file is left behind";
}

}  // namespace
