// CellWatch in real time: "BAT1:" booted by the device manager on the simulated handheld with
// the microcontroller on its in-process line and the platform clock in real time, so that
// the gauge poll thread, the status poll thread and the power-fail service run on the host
// scheduler against the test's threads, where ThreadSanitizer sees what they share. The
// gauge cycles at its shortest interval (1 s, the status poll too) and logs every cycle.
// Reader threads make the battery control codes and the gauge's private codes in turn
// (status reads with and without a refresh, the lifetime record, the levels, percent,
// capacity, vehicle mode, the saved charge, the temperature, the compact status, and at
// the end the special PIC command); beside them one thread moves the local clock and tells
// the driver as the system does, and one suspends and resumes the device and plugs and
// unplugs external power.
//
// The readers make a fixed number of calls, the power thread a fixed number of suspends,
// and all of them go on until the gauge has published a cycle's reading through the status
// poll thread, so that both of the driver's threads have run among them whatever the
// host's pace. Nothing checked depends on the interleaving: every call answers in full
// (the driver refuses nothing while it is up), every record read is a whole one, and the
// device shuts down and refuses every call from then on. Data races are the sanitizers'
// to report (the tsan preset runs this with every thread at once).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "battery/gauge/gauge_control.h"
#include "ce/battery.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "tests/fixture/real_time_handheld.h"

namespace cellwatch_test {
namespace {

using namespace std::chrono_literals;

constexpr int kReaders = 4;
// Calls each reader makes at least: forty rounds of its fourteen calls.
constexpr int kReaderCalls = 40 * 14;
constexpr int kClockChanges = 6;
constexpr int kSuspends = 3;
// The gauge publishes its first reading about 1.75 s after boot at the latest (its first
// cycle 750 ms after boot, the status poll's first refresh after 1 s); a gauge that has
// not within this has stopped.
constexpr auto kPublishLimit = 30s;

using Tally = handheld_test::CallTally;

// Whether the gauge has published a reading: the status poll thread told the power
// manager of a change in the snapshot (after its first notice at start), which takes a
// gauge cycle. Every thread goes on until then.
struct Published {
    std::atomic<bool> seen{false};
    bool Check() {
        if (!seen.load() && ce::power::PowerChangeCount() >= 2) seen.store(true);
        return seen.load();
    }
};

bool IoControl(HANDLE bat, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
               DWORD* returned = nullptr) {
    return DeviceIoControl(bat, code, in, in_size, out, out_size, returned, nullptr) != FALSE;
}

// A record as the gauge fills one: its fixed fields as they always are, the AC line known
// or unknown.
bool WholeStatus(const SYSTEM_POWER_STATUS_EX2& s) {
    return s.BatteryLifeTime == BATTERY_LIFE_UNKNOWN &&
           s.BatteryFullLifeTime == BATTERY_LIFE_UNKNOWN &&
           s.BackupBatteryFlag == BATTERY_FLAG_UNKNOWN &&
           s.BackupBatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN &&
           (s.ACLineStatus <= 1 || s.ACLineStatus == 0xFF);
}

// One call of an application's, chosen by n.
void CallOnce(HANDLE bat, int n, Tally& tally) {
    DWORD returned = 0;
    switch (n % 14) {
        case 0:
        case 1: {
            DWORD refresh = n % 14 == 0 ? 1 : 0;
            SYSTEM_POWER_STATUS_EX2 status{};
            const bool ok = IoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh,
                                      sizeof refresh, &status, sizeof status, &returned);
            tally.Count(ok && returned == sizeof status && WholeStatus(status),
                        refresh ? "status record, refreshed" : "status record");
            break;
        }
        case 2: {
            DWORD refresh = 1;
            SYSTEM_POWER_STATUS_EX status{};
            const bool ok = IoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX, &refresh,
                                      sizeof refresh, &status, sizeof status, &returned);
            tally.Count(ok && returned == sizeof status &&
                            status.BackupBatteryFlag == BATTERY_FLAG_UNKNOWN,
                        "short status record");
            break;
        }
        case 3: {
            BATTERY_LIFETIME_INFO info{};
            const bool ok = IoControl(bat, IOCTL_BATTERY_GETLIFETIMEINFO, nullptr, 0, &info,
                                      sizeof info, &returned);
            tally.Count(ok && returned == sizeof info && info.stLastChange.wMonth <= 12,
                        "lifetime record");
            break;
        }
        case 4: {
            DWORD levels = 0;
            const bool ok = IoControl(bat, IOCTL_BATTERY_GETLEVELS, nullptr, 0, &levels,
                                      sizeof levels, &returned);
            tally.Count(ok && levels == 3, "battery levels");
            break;
        }
        case 5: {
            GaugeStatusRecord record{};
            const bool ok = IoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &record, sizeof record);
            tally.Count(ok && record.PollInterval == 1000, "compact status");
            break;
        }
        case 6: {
            BYTE percent = 0xEE;
            const bool ok = IoControl(bat, GAUGE_GET_PERCENT, nullptr, 0, &percent, 1, &returned);
            tally.Count(ok && returned == 1, "percent");
            break;
        }
        case 7: {
            BYTE percent = static_cast<BYTE>(20 + n % 70);
            tally.Count(IoControl(bat, GAUGE_SET_PERCENT, &percent, 1, nullptr, 0), "set percent");
            break;
        }
        case 8: {
            WORD capacity = 0;
            const bool ok =
                IoControl(bat, GAUGE_GET_CAPACITY, nullptr, 0, &capacity, sizeof capacity, &returned);
            tally.Count(ok && returned == 2 && (capacity == 3000 || capacity == 4000), "capacity");
            break;
        }
        case 9: {
            DWORD capacity = n % 28 < 14 ? 3000 : 4000;
            tally.Count(IoControl(bat, GAUGE_SET_CAPACITY, &capacity, sizeof capacity, nullptr, 0),
                        "set capacity");
            break;
        }
        case 10: {
            BYTE vehicle = static_cast<BYTE>(n % 28 < 14);
            DWORD now = 0xEE;
            const bool ok = IoControl(bat, GAUGE_SET_VEHICLE, &vehicle, 1, nullptr, 0) &&
                            IoControl(bat, GAUGE_GET_VEHICLE, nullptr, 0, &now, sizeof now, &returned);
            tally.Count(ok && returned == 4 && (now & 0xFF) <= 1, "vehicle mode");
            break;
        }
        case 11:
            tally.Count(IoControl(bat, GAUGE_RESTORE_CHARGE, nullptr, 0, nullptr, 0), "restore charge");
            break;
        case 12: {
            LONG tenths = 0;
            tally.Count(IoControl(bat, GAUGE_GET_TEMPERATURE, nullptr, 0, &tenths, sizeof tenths,
                                  &returned) &&
                            returned == 4,
                        "temperature");
            break;
        }
        default:
            tally.Count(IoControl(bat, IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION, nullptr, 0,
                                  &returned, sizeof returned, &returned),
                        "change notification");
            break;
    }
}

// Moves the local clock (a day on, a few hours back, ...) and tells the driver the change,
// as the system's time-change notification does.
void MoveClock(HANDLE bat, Published& published, Tally& tally) {
    constexpr LONGLONG kHour = 36'000'000'000LL;  // in 100 ns
    constexpr LONGLONG kChanges[] = {24 * kHour, -3 * kHour, -20 * kHour, 5 * kHour, -6 * kHour};
    for (int n = 0; n < kClockChanges || !published.Check(); ++n) {
        const LONGLONG change = kChanges[n % std::size(kChanges)];
        SYSTEMTIME now{};
        GetLocalTime(&now);
        FILETIME file{};
        SystemTimeToFileTime(&now, &file);
        const ULONGLONG ticks =
            ((static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime) + change;
        file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        SYSTEMTIME moved{};
        FileTimeToSystemTime(&file, &moved);
        const bool set = SetLocalTime(&moved);
        LONGLONG in = change;
        DWORD forward = 1;
        tally.Count(set && IoControl(bat, IOCTL_BATTERY_POSTTIMECHANGE, &in, sizeof in, &forward,
                                     sizeof forward),
                    "time change");
        Sleep(5);
    }
}

// Suspends through the power manager (every driver's PowerDown, a short sleep, every
// PowerUp, the power-on events), spread over the readers' first rounds; external power
// plugged and unplugged after each, and on until the gauge has published. (A resume wakes
// the status poll thread, which starts its interval again: suspends until then would keep
// it from ever polling.)
void CyclePower(sim::pic::Attachment& pic, std::atomic<long>& calls, Published& published) {
    for (int n = 0; n < kSuspends; ++n) {
        const long due = (n + 1) * long{kReaders} * kReaderCalls / (kSuspends + 1);
        while (calls.load() < due) std::this_thread::yield();
        ce::power::SuspendFor(2ms);
        pic.SetExternalPower(n % 2 == 0);
    }
    for (int n = 0; !published.Check(); ++n) {
        pic.SetExternalPower(n % 2 == 0);
        Sleep(5);
    }
    pic.SetExternalPower(false);
}

TEST(GaugeRaceTest, ReadersPrivateCodesClockAndPowerChangesAgainstTheGaugeAndPollThreads) {
    handheld_test::RealTimeHandheld unit({u"BAT1:", u"CellWatch.dll", {u"Drivers\\BuiltIn\\SonicBay"}});
    // The shortest gauge interval; the status poll reads the same value.
    unit.AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"PollInterval\"=dword:3e8\n"
                "\"LogEnable\"=dword:1\n");
    std::string root = (std::filesystem::temp_directory_path() / "cellwatch-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    ce::files::SetDeviceRoot(root);
    SYSTEMTIME started{};
    GetLocalTime(&started);

    auto board = std::make_unique<sim::Board>();
    sim::pic::PicConfig config;
    config.backend = sim::pic::Backend::kLine;
    config.pack.state_of_charge = 0.5;
    sim::Board* unit_board = board.get();
    config.on_ac_change = [unit_board](bool present) { unit_board->SetAcPresent(present); };
    std::string error;
    std::unique_ptr<sim::pic::Attachment> pic = sim::pic::Attach(config, &error);
    ASSERT_NE(pic, nullptr) << error;
    ASSERT_TRUE(unit.Boot());

    Tally tally;
    Published published;
    std::vector<HANDLE> handles;
    for (int i = 0; i < kReaders; ++i) {
        handles.push_back(handheld_test::OpenDevice(u"BAT1:"));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back([&, i] {
            // Each reader starts elsewhere in the round of calls.
            for (int n = 0; n < kReaderCalls || !published.Check(); ++n) {
                CallOnce(handles[i], n + 3 * i, tally);
                calls.fetch_add(1);
            }
            // The special command once the gauge has read a packet: the PIC answers it
            // too, and a second frame on the line is no reading for the next cycle.
            tally.Count(IoControl(handles[i], GAUGE_SEND_COMMAND5, nullptr, 0, nullptr, 0),
                        "PIC command");
        });
    threads.emplace_back([&] { MoveClock(unit.device, published, tally); });
    threads.emplace_back([&] { CyclePower(*pic, calls, published); });
    const auto limit = std::chrono::steady_clock::now() + kPublishLimit;
    while (!published.Check() && std::chrono::steady_clock::now() < limit) Sleep(10);
    if (!published.Check()) {
        ADD_FAILURE() << "the gauge published no reading";
        published.seen.store(true);  // let the threads end
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(tally.wrong.load(), 0) << tally.FirstWrong();
    EXPECT_EQ(ce::power::SuspendCount(), kSuspends);
    EXPECT_FALSE(ce::power::Asleep());

    // Deinit stops the driver's threads; a handle kept across it is refused from then on.
    unit.Shutdown();
    EXPECT_TRUE(ce::devices::LoadedDrivers().empty());
    for (HANDLE bat : handles) {
        BYTE percent = 0;
        EXPECT_FALSE(IoControl(bat, GAUGE_GET_PERCENT, nullptr, 0, &percent, 1));
        CloseHandle(bat);
    }
    pic.reset();
    board.reset();
    SetLocalTime(&started);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace cellwatch_test
