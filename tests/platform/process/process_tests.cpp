// CreateProcessW: registered programs start on their own platform thread with their
// command line, under any of their names; unknown ones fail; every call is recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/process.h"

namespace {

using namespace std::chrono_literals;

// Checks CreateProcessW against a program registered with ce::process instead of a real
// executable. The fixture's program notes its command line and thread id in the fixture, sleeps
// five seconds and returns 7; the tests start it, wait on the process handle and then compare
// these notes with the launch record. The wait has to come before seen_ is read, because seen_ is
// a plain string written on the program's thread. SetUp empties the launch record so that counts
// start at zero, and TearDown unregisters the program because its callback holds the fixture's
// this pointer.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ce::process::ClearLaunches();
        ce::process::RegisterProgram(u"ctlpnl.exe", [this](const std::u16string& command_line) {
            seen_ = command_line;
            thread_ = GetCurrentThreadId();
            Sleep(5000);  // a program that stays up a while
            return DWORD{7};
        });
    }
    void TearDown() override { ce::process::UnregisterProgram(u"ctlpnl.exe"); }

    std::u16string seen_;
    std::atomic<DWORD> thread_{0};
};

TEST_F(ProcessTest, ARegisteredProgramRunsOnItsOwnThreadWithItsCommandLine) {
    ce::clock::VirtualTimeScope clock;
    char16_t command_line[] = u"cplmain,3,3";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(u"ctlpnl.exe", command_line, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, nullptr, &info));
    ASSERT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    // The process handle is signalled after the program has returned, so its 5000 ms sleep must
    // already show on the virtual clock here.
    EXPECT_GE(clock.Now(), 5000ms);
    EXPECT_EQ(seen_, u"cplmain,3,3");
    EXPECT_NE(thread_.load(), GetCurrentThreadId());
    EXPECT_EQ(info.dwThreadId, thread_.load());
    DWORD exit_code = 0;
    EXPECT_TRUE(GetExitCodeThread(info.hThread, &exit_code));
    EXPECT_EQ(exit_code, 7u);
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));

    const auto launches = ce::process::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].application, u"ctlpnl.exe");
    EXPECT_EQ(launches[0].command_line, u"cplmain,3,3");
    EXPECT_TRUE(launches[0].started);
}

TEST_F(ProcessTest, ProgramsAreFoundByAnyFormOfTheirNameAndUnknownOnesFail) {
    ce::clock::VirtualTimeScope clock;
    struct Case {
        const char16_t* application;
        const char16_t* command_line;
        bool starts;
        const char16_t* recorded_line;
    };
    // Path and letter case do not matter in the application name. When that name is null, the
    // first word of the command line picks the program, with or without quotes, and the rest is
    // what the program sees: "ctlpnl.exe cplmain,3,3" arrives as "cplmain,3,3".
    const Case cases[] = {
        {u"\\Windows\\CTLPNL.EXE", u"a", true, u"a"},
        {u"\\ctlpnl.exe", nullptr, true, u""},
        {nullptr, u"ctlpnl.exe cplmain,3,3", true, u"cplmain,3,3"},
        {nullptr, u"\"ctlpnl.exe\" x", true, u"x"},
        {u"notepad.exe", u"x", false, u"x"},
        {nullptr, nullptr, false, u""},
    };
    int started = 0;
    for (const Case& c : cases) {
        // CreateProcessW takes a writable command line, so the literal is copied first. A null
        // line becomes an empty string here but is still passed as null below.
        std::u16string line = c.command_line ? c.command_line : u"";
        PROCESS_INFORMATION info{};
        const BOOL ok =
            CreateProcessW(c.application, c.command_line ? line.data() : nullptr, nullptr, nullptr,
                           FALSE, 0, nullptr, nullptr, nullptr, &info);
        EXPECT_EQ(ok != FALSE, c.starts);
        if (!ok) {
            EXPECT_EQ(GetLastError(),
                      c.application ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
            continue;
        }
        ++started;
        // Without this wait the program could still be writing seen_ during the comparison, or
        // during the next row.
        WaitForSingleObject(info.hProcess, INFINITE);
        EXPECT_EQ(seen_, c.recorded_line);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
    // Every call is on record, the failed ones marked as such.
    const auto calls = ce::process::Launches();
    ASSERT_EQ(calls.size(), std::size(cases));
    int recorded_started = 0;
    for (const auto& call : calls) recorded_started += call.started;
    EXPECT_EQ(recorded_started, started);
    // Records keep call order, so index 4 is the fifth row of the table.
    EXPECT_EQ(calls[4].application, u"notepad.exe");
    EXPECT_FALSE(calls[4].started);
}

}  // namespace
