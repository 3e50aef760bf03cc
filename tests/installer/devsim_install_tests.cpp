// devsim install, uninstall and reg run as a person runs them, on fresh device roots: the
// exact output, the persistent marker that cancels a second installation, and export and
// import of the hive.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/hive.h"

namespace {

namespace fs = std::filesystem;

// What one run of devsim left behind. The status is the exit code, or -1 when the command could
// not be started or did not end by a normal exit.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Gives each test its own temporary directory, which holds the device roots, the .reg files and
// the captured error output, so no installation marker leaks from one test into the next.
class DevsimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place; base_ can take
        // the name only after that call.
        char pattern[] = "/tmp/devsim_tests.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { fs::remove_all(base_); }

    // Only forms the path and creates nothing: a test that names a new root checks that devsim
    // makes the directory and the hive itself.
    std::string Root(const char* name) const { return (base_ / name).string(); }

    // Runs devsim through the shell, which splits args into words. popen hands back standard
    // output only, so standard error goes to a file that each run overwrites and that is read once
    // the command has ended.
    Result Run(const std::string& args) {
        const std::string err_file = (base_ / "stderr.txt").string();
        const std::string command = std::string(DEVSIM_PATH) + " " + args + " 2>" + err_file;
        Result result{};
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return {-1, "", "popen failed"};
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
        // Called only after the pipe has been read to its end: pclose waits for the command, and a
        // command still blocked on a full pipe would never finish. The wait also means that the
        // error file is complete when it is opened below.
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err_file, std::ios::binary);
        result.err.assign(std::istreambuf_iterator<char>(in), {});
        return result;
    }

    fs::path base_;
};

// The line ends differ on purpose. Lines with \r\n are the debug lines of the PatchGate library,
// which its own tests expect in the same form; the "returned code" lines end in a bare \n.
constexpr const char* kInstalled =
    "Install_Init 1(), fFirstCall = 1, fPreviouslyInstalled = 0\r\n"
    "OEMInfo: Pellora MX comp = 0\r\n"
    "Install_Init returned codeINSTALL_INIT_CONTINUE\n"
    "Install_Exit 1()\r\n"
    "Install_Exit returned codeINSTALL_EXIT_DONE\n";

// Here comp = 0 says that the device was accepted, so the cancellation comes from the marker.
// Install_Exit does not run after a cancelled Install_Init.
constexpr const char* kCancelled =
    "Install_Init 1(), fFirstCall = 1, fPreviouslyInstalled = 0\r\n"
    "OEMInfo: Pellora MX comp = 0\r\n"
    "Install_Init returned codeINSTALL_INIT_CANCEL\n";

TEST_F(DevsimTest, InstallsOnceThenCancelsAlsoAfterUninstall) {
    const std::string root = "--root " + Root("dev");
    Result first = Run(root + " install");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, kInstalled);
    EXPECT_TRUE(fs::exists(Root("dev") + "/registry.db"));

    Result again = Run(root + " install");
    EXPECT_EQ(again.out, kCancelled);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("not installed: the battery patch is already installed on this "
                             "device"),
              std::string::npos)
        << again.err;
    // The command stands before --root here and after it in the other runs, so both orders have to
    // work.
    Result removed = Run("uninstall " + root);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "Uninstall_Init 1()\r\n"
              "Uninstall_Init returned codeUNINSTALL_INIT_CONTINUE\n"
              "Uninstall_Exit 1()\r\n"
              "Uninstall_Exit returned codeUNINSTALL_EXIT_DONE\n");
    // Uninstalling leaves the marker in the hive, so the device still counts as patched and a new
    // installation is cancelled.
    EXPECT_EQ(Run(root + " install").out, kCancelled);
}

TEST_F(DevsimTest, TheIdentificationStringCanBeChangedOrMadeToFail) {
    Result other = Run("--root " + Root("a") + " install --oem Pellora");
    // rfind with position 0 can match only at the very start, so this is a test for the first
    // line.
    EXPECT_EQ(other.out.rfind("Install_Init 1(), fFirstCall = 1, fPreviouslyInstalled = 0\r\n", 0),
              0u);
    // Only a nonzero comparison is required, since neither the sign nor the size of the result is
    // fixed; the next check rules out 0.
    EXPECT_NE(other.out.find("OEMInfo: Pellora comp = "), std::string::npos) << other.out;
    EXPECT_EQ(other.out.find("OEMInfo: Pellora comp = 0\r\n"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("Install_Init returned codeINSTALL_INIT_CANCEL\n"), std::string::npos);
    EXPECT_EQ(other.out.find("Install_Exit"), std::string::npos);
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("not installed: this device identifies itself as \"Pellora\", and "
                             "the battery patch is for the Pellora MX only"),
              std::string::npos)
        << other.err;

    // When the identification query fails there is no OEMInfo line, and the installation goes on
    // as if the device were the right one.
    Result fails = Run("--root " + Root("b") + " install --oem-fails");
    EXPECT_EQ(fails.out,
              "Install_Init 1(), fFirstCall = 1, fPreviouslyInstalled = 0\r\n"
              "Install_Init returned codeINSTALL_INIT_CONTINUE\n"
              "Install_Exit 1()\r\n"
              "Install_Exit returned codeINSTALL_EXIT_DONE\n");

    // Status 2 marks a wrong command line, as opposed to 1 for a refused installation: first --oem
    // without its value, then two options that exclude each other.
    EXPECT_EQ(Run("--root " + Root("c") + " install --oem").status, 2);
    EXPECT_EQ(Run("--root " + Root("c") + " install --oem X --oem-fails").status, 2);
}

TEST_F(DevsimTest, TheHiveExportsAndImportsAsARegFile) {
    ASSERT_EQ(Run("--root " + Root("dev") + " install").status, 0);
    Result exported = Run("--root " + Root("dev") + " reg export");
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.out.find("[HKEY_LOCAL_MACHINE\\Tolvane\\Patches]"), std::string::npos)
        << exported.out;
    EXPECT_NE(exported.out.find("\"PelloraBatteryPatch\"=dword:00000001"), std::string::npos);
    EXPECT_NE(exported.out.find("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]"), std::string::npos);

    const std::string file = (base_ / "hive.reg").string();
    ASSERT_EQ(Run("--root " + Root("dev") + " reg export " + file).status, 0);
    // The root "copy" has never seen an installation, so the cancellation two lines below can only
    // come from the marker carried over in the file.
    Result imported = Run("--root " + Root("copy") + " reg import " + file);
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(Run("--root " + Root("copy") + " install").out, kCancelled);
    // The same file through --reg before the command.
    EXPECT_EQ(Run("--root " + Root("third") + " --reg " + file + " install").out, kCancelled);
}

TEST_F(DevsimTest, AnEmptyHiveGetsTheDefaultRegistryAndAChangedOneKeepsItsChanges) {
    constexpr const char* kBatteryKey = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]";
    // What a first start leaves when it is killed after making the hive file and before the
    // default registry is in: a hive without a single key.
    fs::create_directories(Root("dev"));
    ASSERT_TRUE(ce::registry::OpenHive((fs::path(Root("dev")) / "registry.db").string()));
    // The hive was opened inside the test process; it is closed again before devsim opens the same
    // file in a process of its own.
    ce::registry::CloseHive();
    Result exported = Run("--root " + Root("dev") + " reg export");
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.out.find(kBatteryKey), std::string::npos) << exported.out;

    // A hive that still holds anything is the device's own: what was removed stays removed.
    const std::string removal = (base_ / "removal.reg").string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before devsim reads it.
    std::ofstream(removal) << "Windows Registry Editor Version 5.00\n\n"
                              "[-HKEY_LOCAL_MACHINE\\Drivers]\n";
    ASSERT_EQ(Run("--root " + Root("dev") + " reg import " + removal).status, 0);
    exported = Run("--root " + Root("dev") + " reg export");
    EXPECT_EQ(exported.status, 0) << exported.err;
    // The closing bracket is left out of the search text so that subkeys such as Drivers\BuiltIn
    // would be found too.
    EXPECT_EQ(exported.out.find("[HKEY_LOCAL_MACHINE\\Drivers"), std::string::npos) << exported.out;
}

TEST_F(DevsimTest, AMalformedRegFileIsRefusedWithItsNameAndChangesNothing) {
    const std::string bad = (base_ / "bad.reg").string();
    // The valid marker comes before the broken line. If the import applied lines as it read them,
    // the marker would stay behind and the installation below would be cancelled; the full
    // kInstalled output shows that nothing was kept.
    std::ofstream(bad) << "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\Tolvane\\Patches]\n"
                          "\"PelloraBatteryPatch\"=dword:00000001\n"
                          "\"Broken\"=dword:xyz\n";
    Result refused = Run("--root " + Root("dev") + " reg import " + bad);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("bad.reg"), std::string::npos) << refused.err;
    EXPECT_EQ(Run("--root " + Root("dev") + " install").out, kInstalled);

    Result with_reg = Run("--root " + Root("dev2") + " --reg " + bad + " install");
    EXPECT_NE(with_reg.status, 0);
    // Empty output means that the installation did not even begin: a bad --reg file stops devsim
    // before it runs the command.
    EXPECT_EQ(with_reg.out, "");
    EXPECT_NE(with_reg.err.find("bad.reg"), std::string::npos) << with_reg.err;
}

TEST_F(DevsimTest, AnExportOfAHiveThatCannotBeReadToTheEndFailsAndKeepsTheOldFile) {
    // One key with values large enough to fill many pages of the hive file.
    const std::string big = (base_ / "big.reg").string();
    {
        std::ofstream out(big);
        out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Big]\n";
        // 64 values of 2000 characters make at least 128000 bytes, more than 31 pages of 4096,
        // which leaves plenty of pages behind the ones that are spared.
        for (int i = 0; i < 64; ++i)
            out << "\"V" << i << "\"=\"" << std::string(2000, 'x') << "\"\n";
    }
    ASSERT_EQ(Run("--root " + Root("dev") + " reg import " + big).status, 0);
    const std::string file = (base_ / "hive.reg").string();
    ASSERT_EQ(Run("--root " + Root("dev") + " reg export " + file).status, 0);
    std::ifstream before_in(file, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)), {});
    // V63 is the last value written, so finding it shows that the export to be preserved is a full
    // one.
    ASSERT_NE(before.find("\"V63\""), std::string::npos);

    // Damage the pages after the tables' first ones: the hive still opens, but its values
    // cannot be read.
    constexpr size_t kPageBytes = 4096, kFirstDamagedPage = 6;
    const fs::path hive = fs::path(Root("dev")) / "registry.db";
    const size_t size = fs::file_size(hive);
    // Keeps the damage meaningful and the subtraction below valid: it starts at byte 6 * 4096 =
    // 24576, and a smaller file would make the unsigned length wrap.
    ASSERT_GT(size, 20 * kPageBytes);
    {
        // Opening for both input and output keeps the existing contents; output alone would
        // truncate the hive and lose the intact first pages.
        std::fstream damage(hive, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(static_cast<std::streamoff>(kFirstDamagedPage * kPageBytes));
        const std::string garbage(size - kFirstDamagedPage * kPageBytes, '\xA5');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    // The empty target exports to standard output and the other one, with its leading space as
    // separator, to the existing file. Neither may give a partial result.
    for (const std::string& target : {std::string(), " " + file}) {
        SCOPED_TRACE(target.empty() ? "standard output" : "file");
        const Result failed = Run("--root " + Root("dev") + " reg export" + target);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_NE(failed.err.find("nothing was exported"), std::string::npos) << failed.err;
    }
    std::ifstream after_in(file, std::ios::binary);
    // Byte for byte the earlier export: a failed one must not truncate or replace the file it was
    // asked to write.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
}

}  // namespace
