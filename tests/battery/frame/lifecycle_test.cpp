// Start-up and shut-down of CellWatch through the device manager: the ready event, the
// failure paths of Init, the plain entry points, and a shut-down that leaves no CellWatch
// thread behind, so that the library unloads and a later Init starts afresh.
#include <cstring>

#include "ce/faults.h"
#include "ce/interrupts.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "ce/power.h"
#include "ce/process.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

using InitFn = DWORD (*)(LPCWSTR, LPCVOID);
using DeinitFn = BOOL (*)(DWORD);
using PowerFn = void (*)(DWORD);

class LifecycleTest : public CellWatchTest {};

TEST_F(LifecycleTest, BootSignalsTheReadyEvent) {
    ASSERT_TRUE(Boot());
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/BatteryAPIsReady");
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    CloseHandle(ready);
}

TEST_F(LifecycleTest, WithoutTheReadyEventTheDriverDoesNotComeUp) {
    ce::devices::BootOptions options;
    options.create_battery_apis_ready = false;
    EXPECT_FALSE(Boot(options));
    EXPECT_FALSE(ce::devices::DeviceExists(u"BAT1:"));
}

// Each start-up failure leaves no driver, no mapped window and no thread behind: time can
// run on, interrupts can arrive and the shell can come up after the library was unloaded.
struct InitFault {
    const char* what;
    void (*arm)();
};
const InitFault kInitFaults[] = {
    // The device manager creates its two named events before Init.
    {"status event", [] { ce::faults::FailEventCreation(3); }},
    {"stop event", [] { ce::faults::FailEventCreation(4); }},
    // Threads in start-up order on an MX board: expansion relay (its failure is ignored
    // and the driver comes up), power-fail, gauge poll, shell-ready watcher, dialog host,
    // status poll.
    {"power-fail thread", [] { ce::faults::FailThreadCreation(2); }},
    {"gauge poll thread", [] { ce::faults::FailThreadCreation(3); }},
    {"shell-ready watcher", [] { ce::faults::FailThreadCreation(4); }},
    {"dialog host thread", [] { ce::faults::FailThreadCreation(5); }},
    {"status poll thread", [] { ce::faults::FailThreadCreation(6); }},
    // The snapshot buffers are the only local memory start-up allocates.
    {"published snapshot", [] { ce::faults::FailAllocation(1); }},
    {"staging snapshot", [] { ce::faults::FailAllocation(2); }},
    {"GPIO window", [] { ce::mmio::FailMapping(kGpioPhysical); }},
    {"shared page", [] { ce::mmio::FailMapping(kSharedPagePhysical); }},
};

TEST_F(LifecycleTest, EveryStartUpFailureUnwindsCompletely) {
    for (const InitFault& fault : kInitFaults) {
        SCOPED_TRACE(fault.what);
        setup = UnitSetup{};
        setup.shell_ready_at_boot = false;
        AddReg("[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n\"Enable\"=dword:1\n");
        // Boot builds the board first; the fault is armed by the hook below.
        ArmBeforeBoot(fault.arm);
        EXPECT_FALSE(Boot());
        ce::faults::ClearKernelFaults();
        EXPECT_FALSE(ce::devices::DeviceExists(u"BAT1:"));
        HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/BatteryAPIsReady");
        ASSERT_NE(ready, nullptr);
        EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);  // never signalled
        CloseHandle(ready);
        for (uint64_t window : {kGpioPhysical, kBoardRegsC0Physical, kBoardRegsA0Physical,
                                kBoardRegs10Physical, kSharedPagePhysical})
            EXPECT_EQ(ce::mmio::OpenWindows(window), 0) << std::hex << window;
        EXPECT_FALSE(ce::interrupts::IsBound(46));
        SignalShellReady();
        RunFor(30s);
        Shutdown();
    }
}

TEST_F(LifecycleTest, ExpansionRelayThatCannotStartDoesNotStopStartUp) {
    AddReg("[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n\"Enable\"=dword:1\n");
    ArmBeforeBoot([] { ce::faults::FailThreadCreation(1); });
    ASSERT_TRUE(Boot());
    RunFor(1s);
    EXPECT_FALSE(ce::interrupts::IsBound(46));
}

TEST_F(LifecycleTest, SecondInitWhileUpFailsAndChangesNothing) {
    ASSERT_TRUE(Boot());
    RunFor(6s);
    const SYSTEM_POWER_STATUS_EX2 before = ReadStatus(true);
    EXPECT_EQ(EntryAs<InitFn>("Init")(ActiveKey().c_str(), nullptr), 0u);
    RunFor(6s);
    const SYSTEM_POWER_STATUS_EX2 after = ReadStatus(true);
    EXPECT_EQ(after.BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
    EXPECT_EQ(after.BatteryLifePercent, before.BatteryLifePercent);
}

TEST_F(LifecycleTest, InitAfterDeinitRunsTheDriverAgain) {
    ASSERT_TRUE(Boot());
    RunFor(6s);
    ASSERT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_NIMH);

    EXPECT_TRUE(EntryAs<DeinitFn>("Deinit")(1));
    for (uint64_t window : {kGpioPhysical, kBoardRegsC0Physical, kBoardRegsA0Physical,
                            kBoardRegs10Physical, kSharedPagePhysical})
        EXPECT_EQ(ce::mmio::OpenWindows(window), 0) << std::hex << window;
    const int notifications = ce::power::PowerChangeCount();
    RunFor(30s);  // nothing of CellWatch runs any more
    EXPECT_EQ(ce::power::PowerChangeCount(), notifications);

    ASSERT_EQ(EntryAs<InitFn>("Init")(ActiveKey().c_str(), nullptr), 1u);
    RunFor(6s);
    const SYSTEM_POWER_STATUS_EX2 status = ReadStatus(true);
    EXPECT_EQ(status.BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
    EXPECT_GE(status.BatteryLifePercent, 1);
    EXPECT_GT(ce::power::PowerChangeCount(), notifications);
}

TEST_F(LifecycleTest, ShutdownWithTheShellNeverReadyLeavesNothingRunning) {
    setup.shell_ready_at_boot = false;
    AddReg("[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n\"Enable\"=dword:1\n");
    ASSERT_TRUE(Boot());
    RunFor(10s);
    Shutdown();
    EXPECT_FALSE(ce::interrupts::IsBound(46));
    ce::process::ClearLaunches();
    SignalShellReady();
    ce::interrupts::Raise(46);
    RunFor(60s);
    EXPECT_TRUE(ce::process::Launches().empty());
}

TEST_F(LifecycleTest, PlainEntryPoints) {
    ASSERT_TRUE(Boot());
    HANDLE second = CreateFileW(u"BAT1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);

    // Read and Write are not supported: nothing is transferred, last error 1.
    BYTE buffer[8] = {};
    DWORD count = 99;
    ReadFile(device, buffer, sizeof buffer, &count, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    count = 99;
    WriteFile(second, buffer, sizeof buffer, &count, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // Seek fails and leaves the last error alone.
    SetLastError(1234);
    EXPECT_EQ(SetFilePointer(device, 10, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 1234u);

    using OpenFn = DWORD (*)(DWORD, DWORD, DWORD);
    using CloseFn = BOOL (*)(DWORD);
    EXPECT_EQ(EntryAs<OpenFn>("Open")(1, GENERIC_READ, 0), 1u);
    EXPECT_EQ(EntryAs<OpenFn>("Open")(1, 0, 0), 1u);
    EXPECT_TRUE(EntryAs<CloseFn>("Close")(7));

    EXPECT_TRUE(CloseHandle(second));
    // Both opens reach the same driver: the first handle still answers.
    EXPECT_EQ(ReadStatus(false).BackupBatteryFlag, 255);
}

// CellWatch's threads in the order start-up creates them, each at the priority it runs at:
// the expansion relay (Priority256), the power-fail service (PFIpriority256), the gauge
// poll thread, the shell-ready watcher, the dialog host and the status poll thread
// (PollPriority256).
TEST_F(LifecycleTest, EveryThreadRunsAtItsPriority) {
    struct {
        const char* what;
        const char* reg;
        std::vector<int> priorities;
    } const cases[] = {
        {"defaults", "", {130, 25, 251, 255, CE_DEFAULT_THREAD_PRIORITY, 249}},
        {"from the registry",
         "[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n\"Priority256\"=dword:3c\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"PollPriority256\"=dword:64\n"
         "\"PFIpriority256\"=dword:28\n",
         {60, 40, 251, 255, CE_DEFAULT_THREAD_PRIORITY, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddReg("[-HKEY_LOCAL_MACHINE\\Tolvane]\n[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n"
               "\"Enable\"=dword:1\n");
        AddReg(c.reg);
        setup.shell_ready_at_boot = false;  // the watcher keeps running
        ASSERT_TRUE(Boot());
        RunFor(10ms);
        std::vector<int> priorities;
        for (const ce::kernel::ThreadSummary& t : ce::kernel::LiveThreads())
            if (t.label.rfind("CellWatch.so", 0) == 0) priorities.push_back(t.priority);
        EXPECT_EQ(priorities, c.priorities);
        Shutdown();
    }
}

TEST_F(LifecycleTest, PowerUpWhileDownDoesNothing) {
    ASSERT_TRUE(Boot());
    EntryAs<DeinitFn>("Deinit")(1);
    EntryAs<PowerFn>("PowerUp")(1);
    EntryAs<PowerFn>("PowerDown")(1);
    ce::power::Suspend();
    RunFor(5s);
    ASSERT_EQ(EntryAs<InitFn>("Init")(ActiveKey().c_str(), nullptr), 1u);
}

}  // namespace
}  // namespace cellwatch_test
