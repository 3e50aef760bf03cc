// File hives: a write survives the process being killed right after the call returns,
// and files that are not hives are refused without losing the hive in use.
#include "ce/hive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/regfile.h"
#include "registry_test_util.h"

namespace {

namespace fs = std::filesystem;

// Tests hives kept in a SQLite file: what one process or session writes must be there when the
// file is opened again, and a file of another kind must not displace the hive in use. Each test
// works in its own temporary directory, created in SetUp and removed in TearDown. The registry has
// one current hive for the whole process, so both ends of a test switch to a memory hive, which
// leaves no test running on another's file.
class HiveFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ce::registry::UseMemoryHive();
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/hive_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Leaves the file hive before its directory is deleted.
        ce::registry::UseMemoryHive();
        // The error_code overload keeps remove_all from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(HiveFileTest, AWriteSurvivesAKillRightAfterTheCallReturns) {
    const std::string path = Path("registry.db");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child writes and dies at once: no destructor, no close, no checkpoint.
        if (!ce::registry::OpenHive(path)) _exit(2);
        // The child reports by exit code, since a failed assertion in it would not reach the
        // parent: 2 for the open, 3 for the key, 4 for the value, 5 if the kill did not end it.
        // _exit also skips the exit handlers copied from the parent.
        HKEY key = regtest::CreateKey(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
        if (key == nullptr) _exit(3);
        if (regtest::SetDword(key, u"Charge", 123456) != ERROR_SUCCESS) _exit(4);
        kill(getpid(), SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    std::string error;
    ASSERT_TRUE(ce::registry::OpenHive(path, &error)) << error;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, 0, &key),
              ERROR_SUCCESS);
    const regtest::Read read = regtest::Get(key, u"Charge");
    ASSERT_EQ(read.rc, ERROR_SUCCESS);
    EXPECT_EQ(read.type, REG_DWORD);
    DWORD charge = 0;
    ASSERT_EQ(read.data.size(), sizeof charge);
    std::memcpy(&charge, read.data.data(), sizeof charge);
    EXPECT_EQ(charge, 123456u);
    RegCloseKey(key);
}

TEST_F(HiveFileTest, AReopenedHiveHoldsWhatWasWritten) {
    const std::string path = Path("registry.db");
    ASSERT_TRUE(ce::registry::OpenHive(path));
    std::string error;
    ASSERT_TRUE(ce::registry::ImportRegText(
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
        "\"Dll\"=\"CellWatch.dll\"\n\"Capacity\"=dword:00000fa0\n\"Blob\"=hex:01,02\n",
        "boot.reg", &error))
        << error;
    const std::string exported = ce::registry::ExportRegText();
    // The export was taken before this call, so a failed delete that changed anything would show
    // as a difference after reopening.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery\\Missing"),
              ERROR_FILE_NOT_FOUND);
    // Closing first means the second export has to come from the file.
    ce::registry::CloseHive();

    ASSERT_TRUE(ce::registry::OpenHive(path, &error)) << error;
    EXPECT_EQ(ce::registry::ExportRegText(), exported);
}

TEST_F(HiveFileTest, FilesThatAreNotHivesAreRefusedAndTheCurrentHiveStays) {
    HKEY key = regtest::CreateKey(HKEY_LOCAL_MACHINE, u"Current");
    ASSERT_EQ(regtest::SetDword(key, u"Kept", 1), ERROR_SUCCESS);

    const std::string text_file = Path("notes.txt");
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // OpenHive looks at it.
    std::ofstream(text_file) << "this is not a database, only some text that is long enough "
                                "to fill a page header and more of it to be sure.\n";
    const std::string other_db = Path("other.db");
    sqlite3* db = nullptr;
    // A valid SQLite database with a foreign table: the file format alone must not be enough to
    // pass as a hive.
    ASSERT_EQ(sqlite3_open(other_db.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE songs(title TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    for (const std::string& path :
         {text_file, other_db, Path("missing/dir/registry.db"), dir_.string()}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(ce::registry::OpenHive(path, &error));
        // rfind with position 0 matches at the start only, so this asks whether the message begins
        // with the path.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_EQ(regtest::Get(key, u"Kept").rc, ERROR_SUCCESS) << "the hive in use stays";
    }
    RegCloseKey(key);
}

}  // namespace
