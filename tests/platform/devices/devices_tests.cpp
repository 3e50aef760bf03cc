// The device manager with a real driver library: boot from a .reg file, the active keys,
// the calls that reach the driver through handles, a suspend and resume, shutdown and
// unloading; and the keys that cannot load (failing Init, missing library).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/debug.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/regfile.h"
#include "ce/registry.h"
#include "ce/strings.h"

namespace {

using ce::devices::LoadedDriver;

// Codes the test driver answers to. The first takes a DWORD and gives back that number plus one,
// the second holds its caller inside the driver until the "TST/Release" event is set, the third
// allocates as many bytes as its DWORD input says, and the last frees the blocks held so far. The
// driver must use the same values.
constexpr DWORD kCodeIncrement = 0x100;
constexpr DWORD kCodeWaitForRelease = 0x101;
constexpr DWORD kCodeKeepBlock = 0x102;
constexpr DWORD kCodeFreeBlocks = 0x103;

// A context in full, as the test driver prints it.
std::string Hex(DWORD_PTR value) {
    // Sixteen hex digits and the terminator fit a 64-bit value; the cast makes "%llx" right
    // whatever the width of DWORD_PTR.
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Returns a marker text instead of failing, so a comparison that goes wrong shows whether the key
// or the value was absent.
std::u16string ReadString(const char16_t* key_path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return u"<no key>";
    WCHAR text[128] = {};
    // The size offered leaves out the last WCHAR of a zeroed buffer, so the text ends in a null
    // even if the stored value has none. That leaves room for 127 characters; a longer value makes
    // the query fail and reads as "<no value>".
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? std::u16string(text) : u"<no value>";
}

// Any failure to open the key counts as its absence.
bool KeyExists(const char16_t* key_path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Creates the key if it is not there, so a test can also add a new driver key with it. A failed
// ASSERT returns from this helper only; the calling test goes on.
void SetDword(const char16_t* key_path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, 0, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

bool LibraryLoaded() {
    const std::string path = ce::devices::FindDriverLibrary(u"TestDriver.dll");
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking never
    // loads it. A handle obtained this way adds a reference, which dlclose must drop, or the
    // library would stay loaded after the manager lets go of it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// A fresh in-memory hive with testdriver.reg applied; every test shuts the manager down.
class DevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ce::registry::UseMemoryHive();
        std::string error;
        ASSERT_TRUE(ce::registry::ImportRegFile(TEST_DRIVER_REG, &error)) << error;
        // Stops here if the driver library was not built or found, since every boot below would
        // otherwise fail for a less obvious reason.
        ASSERT_FALSE(ce::devices::FindDriverLibrary(u"TestDriver.dll").empty());
        // The suspend test waits for a suspend count of exactly 1, so it cannot start from what an
        // earlier test left.
        ce::power::Reset();
    }
    void TearDown() override {
        // Runs after tests that have already shut the manager down too, so a second Shutdown must
        // do no harm. It comes before the blocks are taken because unloading is what records them;
        // taking them empties the list for the next test.
        ce::devices::Shutdown();
        ce::devices::TakeBlocksHeldAtUnload();
    }

    // Boots with standard error captured; returns what the device manager reported.
    std::string BootReporting(std::vector<LoadedDriver>* drivers) {
        // GoogleTest allows one capture of standard error at a time, so a caller must not have its
        // own open here.
        testing::internal::CaptureStderr();
        *drivers = ce::devices::Boot();
        return testing::internal::GetCapturedStderr();
    }

    // Collects the debug output of the driver for the whole test. Tests compare all of Lines(), so
    // they call Clear() just before the step they look at.
    ce::debug::Capture debug_;
};

TEST_F(DevicesTest, BootLoadsInOrderCreatesActiveKeysAndSkipsAMissingLibrary) {
    std::vector<LoadedDriver> drivers;
    const std::string report = BootReporting(&drivers);
    EXPECT_NE(report.find("Drivers\\BuiltIn\\Missing"), std::string::npos) << report;
    EXPECT_NE(report.find("Absent.dll"), std::string::npos) << report;

    // The key that failed to load is not in the list and holds no active key: the two drivers that
    // loaded have 01 and 02.
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].device_name, u"TST1:");
    EXPECT_EQ(drivers[0].builtin_key, u"Drivers\\BuiltIn\\Test");
    EXPECT_EQ(drivers[0].active_key, u"Drivers\\Active\\01");
    EXPECT_EQ(drivers[1].device_name, u"TSN1:");
    EXPECT_EQ(drivers[1].active_key, u"Drivers\\Active\\02");
    EXPECT_EQ(ReadString(u"Drivers\\Active\\01", u"Key"), u"Drivers\\BuiltIn\\Test");
    EXPECT_EQ(ReadString(u"Drivers\\Active\\01", u"Name"), u"TST1:");
    EXPECT_EQ(ReadString(u"Drivers\\Active\\02", u"Name"), u"TSN1:");

    // One attach for the library listed twice; prefixed and plain entries as the flags say.
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  "DllMain attach\r\n",
                                  "TST_Init Drivers\\Active\\01\r\n",
                                  "Init Drivers\\Active\\02\r\n",
                              }));
    EXPECT_TRUE(ce::devices::DeviceExists(u"tst1:"));
    EXPECT_FALSE(ce::devices::DeviceExists(u"ABS1:"));
}

TEST_F(DevicesTest, HandlesReachTheDriversEntryPoints) {
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    ASSERT_EQ(drivers.size(), 2u);
    const DWORD_PTR context = drivers[0].device_context;
    // Contexts use the whole pointer-sized word, up to its top bit (above 4 GiB on a
    // 64-bit host): each must reach the driver as it gave it.
    EXPECT_NE(context & (DWORD_PTR{1} << (8 * sizeof(DWORD_PTR) - 1)), 0u);

    // Three spellings of one device: as registered, in another case, and with the "\$device\"
    // prefix. All must open the same driver.
    for (const char16_t* name : {u"TST1:", u"tst1:", u"\\$device\\TST1:"}) {
        SCOPED_TRACE(ce::ToUtf8(name));
        debug_.Clear();
        HANDLE device =
            CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);

        DWORD in = 41, out = 0, returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, kCodeIncrement, &in, 4, &out, 4, &returned, nullptr));
        EXPECT_EQ(out, 42u);
        EXPECT_EQ(returned, 4u);
        // 0x200 is none of the driver's codes. The driver refuses it and sets the last error,
        // which must come back unchanged through the device manager.
        EXPECT_FALSE(DeviceIoControl(device, 0x200, nullptr, 0, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // the driver's own error

        char buffer[3] = {};
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(device, buffer, 3, &done, nullptr));
        EXPECT_EQ(std::string(buffer, done), "TTT");
        // The driver takes only two of the four bytes; the short count must reach the caller as
        // the driver gave it.
        EXPECT_TRUE(WriteFile(device, "abcd", 4, &done, nullptr));
        EXPECT_EQ(done, 2u);
        EXPECT_EQ(SetFilePointer(device, 9, nullptr, FILE_BEGIN), 9u);
        // The driver refuses a negative position, which shows that a failed seek is passed on too.
        // The last error is read at once, before another call can replace it.
        EXPECT_EQ(SetFilePointer(device, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

        EXPECT_TRUE(CloseHandle(device));
        // Open receives the context that Init returned, while Close receives the one that Open
        // returned, here one higher. The two lines would show it if the manager mixed them up.
        EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                      "TST_Open " + Hex(context) + "\r\n",
                                      "TST_Close " + Hex(context + 1) + "\r\n",
                                  }));
    }

    // The plain-named driver has no Read: the call fails instead of reaching anything.
    HANDLE naked = CreateFileW(u"TSN1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(naked, INVALID_HANDLE_VALUE);
    char byte = 0;
    DWORD done = 7;
    EXPECT_FALSE(ReadFile(naked, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(naked);

    // No driver or board device has this name, so the open fails as it would for a missing file.
    EXPECT_EQ(CreateFileW(u"XYZ9:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DevicesTest, ASuspendPowersDownInReverseThenUpInOrderAndSignalsThePowerOnEvent) {
    // Started before the boot, so that the 30 s suspend below passes in virtual time and not on
    // the host's clock.
    ce::clock::VirtualTimeScope clock;
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    ASSERT_EQ(drivers.size(), 2u);
    HANDLE power_on = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TST/PowerOn");
    ASSERT_NE(power_on, nullptr);
    // The event exists once the driver is up, and must not be signalled before a resume; otherwise
    // the wait after the suspend would prove nothing.
    EXPECT_EQ(WaitForSingleObject(power_on, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ce::power::SetSuspendDuration(std::chrono::seconds(30));
    debug_.Clear();
    const auto before = clock.Now();
    // The suspend is not taken as done when this returns: RunUntil moves the clock on until the
    // count reaches 1. Its limit of one minute leaves room for the 30 s asleep.
    ASSERT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    ASSERT_TRUE(
        clock.RunUntil([] { return ce::power::SuspendCount() == 1; }, std::chrono::minutes(1)));
    EXPECT_GE(clock.Now() - before, std::chrono::seconds(30));
    // The duration is a setting of the power manager and not of this test's clock, so the long one
    // is not left in place.
    ce::power::SetSuspendDuration(std::chrono::seconds(1));

    const std::string tst = Hex(drivers[0].device_context), tsn = Hex(drivers[1].device_context);
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  "PowerDown " + tsn + "\r\n",
                                  "TST_PowerDown " + tst + "\r\n",
                                  "TST_PowerUp " + tst + "\r\n",
                                  "PowerUp " + tsn + "\r\n",
                              }));
    // Armed twice during the resume, signalled once.
    EXPECT_EQ(WaitForSingleObject(power_on, 0), WAIT_OBJECT_0);
    // The wait above used up the signal, so a second one here would mean the event had been set
    // again.
    EXPECT_EQ(WaitForSingleObject(power_on, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(power_on);
    // The virtual clock ends with this function, before TearDown runs, so the manager is shut down
    // here while the clock it was booted under still holds.
    ce::devices::Shutdown();
}

TEST_F(DevicesTest, ShutdownDeinitsInReverseOrderAndUnloadsTheLibrary) {
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    ASSERT_EQ(drivers.size(), 2u);
    // Left open on purpose, to see below what a handle does once its driver is gone.
    HANDLE left_open = CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(left_open, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(LibraryLoaded());

    debug_.Clear();
    ce::devices::Shutdown();
    // The driver booted last goes first. Both entries share one library, so the detach comes once,
    // after the second Deinit.
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  "Deinit " + Hex(drivers[1].device_context) + "\r\n",
                                  "TST_Deinit " + Hex(drivers[0].device_context) + "\r\n",
                                  "DllMain detach\r\n",
                              }));
    EXPECT_FALSE(LibraryLoaded());
    EXPECT_FALSE(ce::devices::DeviceExists(u"TST1:"));
    EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
    EXPECT_TRUE(ce::devices::LoadedDrivers().empty());
    // A handle that outlived its driver fails instead of calling into the unloaded library.
    DWORD in = 1, out = 0;
    EXPECT_FALSE(DeviceIoControl(left_open, kCodeIncrement, &in, 4, &out, 4, nullptr, nullptr));
    EXPECT_FALSE(CloseHandle(left_open));
}

// The allocator knows which library asked for each block: what the driver still holds
// when it is unloaded is reported, and kept for the driver's tests to fail on; what it gave
// back, and what others hold, is not.
TEST_F(DevicesTest, BlocksADriverStillHoldsAtUnloadAreReported) {
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    ASSERT_EQ(drivers.size(), 2u);
    HLOCAL own = LocalAlloc(LMEM_FIXED, 16);  // the test's own block is not the driver's
    HANDLE device = CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Blocks of 24 and 40 bytes are kept and then both given back, after which one of 8 bytes is
    // kept. Only that last one is held at the unload: 1 block, 8 bytes.
    for (DWORD bytes : {24u, 40u, 8u}) {
        EXPECT_TRUE(DeviceIoControl(device, kCodeKeepBlock, &bytes, 4, nullptr, 0, nullptr, nullptr));
        if (bytes == 40u) {
            EXPECT_TRUE(DeviceIoControl(device, kCodeFreeBlocks, nullptr, 0, nullptr, 0, nullptr,
                                        nullptr));
        }
    }
    CloseHandle(device);
    testing::internal::CaptureStderr();
    // The report is written while the library is being unloaded, so the capture has to surround
    // this call.
    ce::devices::Shutdown();
    const std::string report = testing::internal::GetCapturedStderr();

    const std::vector<ce::devices::HeldBlock> held = ce::devices::TakeBlocksHeldAtUnload();
    ASSERT_EQ(held.size(), 1u) << report;
    EXPECT_EQ(held[0].bytes, 8u);
    EXPECT_NE(held[0].library.find("TestDriver"), std::string::npos) << held[0].library;
    EXPECT_NE(report.find("TestDriver"), std::string::npos) << report;
    EXPECT_NE(report.find("1 block of local memory (8 bytes)"), std::string::npos) << report;
    EXPECT_TRUE(ce::devices::TakeBlocksHeldAtUnload().empty()) << "told once";
    // Nothing else frees the block now that the driver is gone. The record gives its address as a
    // pointer to const, hence the cast.
    LocalFree(const_cast<void*>(held[0].address));
    LocalFree(own);
}

// Thread body that stays inside the driver until released. Its exit code is the call's own result,
// so the test can tell an answered call from a refused one after the thread has ended.
DWORD CallUntilReleased(LPVOID device) {
    return DeviceIoControl(static_cast<HANDLE>(device), kCodeWaitForRelease, nullptr, 0, nullptr, 0,
                           nullptr, nullptr);
}

// Thread body for a shutdown that is expected to block, leaving the test's own thread free to
// watch it.
DWORD ShutDown(LPVOID) {
    ce::devices::Shutdown();
    return 0;
}

// Callers hammer a driver while another thread shuts the device manager down, under each
// of 32 pct schedules: Deinit never comes while a call is inside the driver, and every call
// either answers or is refused.
class ShutdownExploreTest : public DevicesTest, public testing::WithParamInterface<uint64_t> {};

// Makes 20 calls and returns how many were answered. A refused call is not an error and is just
// not counted, so the result is 0 to 20; 0xBAD lies above that range and marks an answer that was
// not the input plus one.
DWORD CallMany(LPVOID device) {
    DWORD answered = 0;
    for (DWORD i = 0; i < 20; ++i) {
        DWORD input = i, output = 0, returned = 0;
        if (DeviceIoControl(static_cast<HANDLE>(device), kCodeIncrement, &input, sizeof input,
                            &output, sizeof output, &returned, nullptr)) {
            if (output != i + 1) return 0xBAD;
            ++answered;
        }
    }
    return answered;
}

TEST_P(ShutdownExploreTest, DeinitNeverComesWhileACallIsInside) {
    ce::clock::Schedule schedule = ce::clock::DefaultSchedule();
    // The seed matters only where the default schedule takes turns. Otherwise the default is kept,
    // and each of the instances runs under it.
    if (schedule.Turns()) schedule = ce::clock::Schedule::Of(ce::clock::Schedule::Kind::kPct, GetParam());
    ce::clock::VirtualTimeScope clock(schedule);
    // Virtual time the callers get before the shutdown begins, so that it meets them at different
    // points of their calls. Each pass boots the drivers anew, after the shutdown of the pass
    // before.
    for (int head_start_us : {0, 1, 5}) {
        std::vector<LoadedDriver> drivers;
        BootReporting(&drivers);
        ASSERT_EQ(drivers.size(), 2u);
        HANDLE device = CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        std::vector<HANDLE> callers;
        for (int i = 0; i < 3; ++i) callers.push_back(CreateThread(nullptr, 0, CallMany, device, 0, nullptr));
        clock.RunFor(std::chrono::microseconds(head_start_us));
        // Drops the lines of the boot and the open, so that the check at the end reads only what
        // was written from the shutdown on.
        debug_.Clear();
        ce::devices::Shutdown();
        for (HANDLE caller : callers) {
            // Every caller uses the one shared handle, so all of them must have ended before it is
            // closed.
            WaitForSingleObject(caller, INFINITE);
            DWORD answered = 0;
            GetExitCodeThread(caller, &answered);
            EXPECT_LE(answered, 20u) << "an answer was wrong";
            CloseHandle(caller);
        }
        CloseHandle(device);
        // The lines are searched for the words that tell of a call still inside the driver, not
        // compared as a whole.
        for (const std::string& line : debug_.Lines())
            EXPECT_EQ(line.find("calls are inside"), std::string::npos) << line;
    }
}

// The end of the range is excluded: the seeds are 1 to 32.
INSTANTIATE_TEST_SUITE_P(PctSeeds, ShutdownExploreTest, testing::Range<uint64_t>(1, 33));

// A shutdown that comes while a call is inside the driver refuses new calls, waits for
// that one to return, and only then calls the driver's Deinit (the driver would otherwise
// release what the call uses) and unloads the library.
TEST_F(DevicesTest, AShutdownDuringACallDeinitialisesTheDriverOnlyWhenTheCallReturns) {
    ce::clock::VirtualTimeScope clock;
    // Named events shared with the driver: it sets the first when the waiting call has arrived and
    // waits on the second before returning. Both reset themselves after one wait and start
    // unsignalled.
    HANDLE in_call = CreateEventW(nullptr, FALSE, FALSE, u"TST/InCall");
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, u"TST/Release");
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    ASSERT_EQ(drivers.size(), 2u);
    HANDLE device = CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    HANDLE caller = CreateThread(nullptr, 0, CallUntilReleased, device, 0, nullptr);
    ASSERT_NE(caller, nullptr);
    // Without this wait the shutdown could start before the call has entered the driver, and there
    // would be nothing to hold it up.
    ASSERT_EQ(WaitForSingleObject(in_call, INFINITE), WAIT_OBJECT_0);

    debug_.Clear();
    HANDLE shutdown = CreateThread(nullptr, 0, ShutDown, nullptr, 0, nullptr);
    // A minute of virtual time passes without the shutdown ending, which shows that it is blocked
    // and not merely slow.
    EXPECT_EQ(WaitForSingleObject(shutdown, 60000), static_cast<DWORD>(WAIT_TIMEOUT));
    // The plain driver, with no call inside it, went at once; the other waits.
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  "Deinit " + Hex(drivers[1].device_context) + "\r\n",
                              }));
    DWORD input = 1, output = 0, returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, kCodeIncrement, &input, sizeof input, &output,
                                 sizeof output, &returned, nullptr))
        << "a new call meanwhile is refused";
    // The blocked call will return into the library's code, so the library must stay loaded until
    // then.
    EXPECT_TRUE(LibraryLoaded());

    // Lets the call return, which in turn lets the shutdown go on; only now can both threads be
    // waited for without a limit.
    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(shutdown, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(caller, INFINITE), WAIT_OBJECT_0);
    DWORD answered = FALSE;
    GetExitCodeThread(caller, &answered);
    // The call that was inside is answered in full; the shutdown did not cut it short.
    EXPECT_EQ(answered, static_cast<DWORD>(TRUE));
    // Nothing was cleared since the shutdown began, so the plain driver's line from the earlier
    // check comes first again.
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  "Deinit " + Hex(drivers[1].device_context) + "\r\n",
                                  "TST_Deinit " + Hex(drivers[0].device_context) + "\r\n",
                                  "DllMain detach\r\n",
                              }));
    EXPECT_FALSE(LibraryLoaded());
    for (HANDLE handle : {caller, shutdown, in_call, release}) CloseHandle(handle);
    CloseHandle(device);
}

TEST_F(DevicesTest, AFailingInitUnloadsTheLibraryAndLeavesNoActiveKey) {
    // This key uses the same library. Were it to load, it would keep the library in the process,
    // and the detach expected below would not come.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Naked");
    SetDword(u"Drivers\\BuiltIn\\Test", u"FailInit", 1);
    std::vector<LoadedDriver> drivers;
    const std::string report = BootReporting(&drivers);
    EXPECT_TRUE(drivers.empty());
    EXPECT_NE(report.find("Drivers\\BuiltIn\\Test: TST_Init failed"), std::string::npos) << report;
    // Init is given the path of its active key, so that key is there before Init runs and has to
    // be removed again when Init fails.
    EXPECT_EQ(debug_.Lines(), (std::vector<std::string>{
                                  "DllMain attach\r\n",
                                  "TST_Init Drivers\\Active\\01\r\n",
                                  "DllMain detach\r\n",
                              }));
    EXPECT_FALSE(LibraryLoaded());
    EXPECT_FALSE(ce::devices::DeviceExists(u"TST1:"));
    EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
}

TEST_F(DevicesTest, KeysThatCannotLoadAreReportedAndSkipped) {
    SetDword(u"Drivers\\BuiltIn\\NoEntries", u"Order", 1);  // no Dll at all
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\WrongPrefix", 0, nullptr, 0,
                              0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t dll[] = u"TestDriver.dll";
    const char16_t prefix[] = u"XYZ";  // the library has no XYZ_Init
    // sizeof an array of char16_t counts the terminator, which a REG_SZ value should include.
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll), sizeof dll);
    RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(prefix), sizeof prefix);
    RegCloseKey(key);

    std::vector<LoadedDriver> drivers;
    const std::string report = BootReporting(&drivers);
    EXPECT_NE(report.find("Drivers\\BuiltIn\\NoEntries: no \"Dll\" value"), std::string::npos)
        << report;
    EXPECT_NE(report.find("Drivers\\BuiltIn\\WrongPrefix"), std::string::npos) << report;
    // The library is found but lacks the entry point its prefix asks for; the report names that
    // function, so the wrong prefix can be seen.
    EXPECT_NE(report.find("XYZ_Init"), std::string::npos) << report;
    EXPECT_EQ(drivers.size(), 2u);  // the good keys still load
}

TEST_F(DevicesTest, AKeyWithoutAnIndexTakesTheFirstFreeDeviceName) {
    // A board device holds "TST1:" already.
    ASSERT_TRUE(
        ce::devices::RegisterDevice(u"TST1:", std::make_shared<ce::devices::StreamDevice>()));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Test", 0, 0, &key),
              ERROR_SUCCESS);
    // With no index given, the manager tries the numbers in turn. "TST1:" is taken by the board,
    // so the driver becomes "TST2:".
    RegDeleteValueW(key, u"Index");
    RegCloseKey(key);
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].device_name, u"TST2:");
    // Booting again loads nothing twice.
    EXPECT_EQ(ce::devices::Boot().size(), 2u);
    ce::devices::Shutdown();
    EXPECT_TRUE(ce::devices::DeviceExists(u"TST1:"));  // the board's device stays
    // Shutdown leaves devices it did not load, as the line above shows, so TearDown would not
    // remove this one and later tests would find "TST1:" taken.
    ce::devices::UnregisterDevice(u"TST1:");
}

TEST_F(DevicesTest, OpenDeviceKeyOpensTheDriversOwnKey) {
    std::vector<LoadedDriver> drivers;
    BootReporting(&drivers);
    // Written under the built-in key after the boot and read back through a key opened by the
    // active path, which shows that the one leads to the other.
    SetDword(u"Drivers\\BuiltIn\\Test", u"Probe", 77);
    HKEY key = OpenDeviceKey(u"Drivers\\Active\\01");
    ASSERT_NE(key, nullptr);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(
        RegQueryValueExW(key, u"Probe", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 77u);
    RegCloseKey(key);
    EXPECT_EQ(OpenDeviceKey(u"Drivers\\Active\\42"), nullptr);
}

TEST(DriverLibraryNames, MapToSharedLibrariesInsideTheDriverFolders) {
    const std::string found = ce::devices::FindDriverLibrary(u"TestDriver.dll");
    ASSERT_FALSE(found.empty());
    // The folder where the library was found is then the only one searched, so the results below
    // do not depend on the default folders.
    const std::string dir = found.substr(0, found.rfind('/'));
    EXPECT_EQ(ce::devices::FindDriverLibrary(u"testdriver.DLL", {dir}),
              "");  // names keep their case
    // The extension is matched in any case and replaced by ".so", while the name before it must
    // match exactly.
    EXPECT_EQ(ce::devices::FindDriverLibrary(u"TestDriver.DLL", {dir}), dir + "/TestDriver.so");
    EXPECT_EQ(ce::devices::FindDriverLibrary(u"\\Windows\\TestDriver.dll", {dir}),
              dir + "/TestDriver.so");
    // A backslash path above is cut down to its last part, but one with forward slashes finds
    // nothing, so a name cannot lead out of the driver folder.
    EXPECT_EQ(ce::devices::FindDriverLibrary(u"../lib/TestDriver.dll", {dir}), "");
    EXPECT_EQ(ce::devices::FindDriverLibrary(u"Absent.dll", {dir}), "");
}

}  // namespace
