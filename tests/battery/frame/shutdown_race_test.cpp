// Shutting CellWatch down while applications keep calling "BAT1:", in real time. Readers
// on several threads hammer the battery control codes and the private codes; a gauge
// cycle holds GaugeLock in a PIC read that the test holds open, so that readers wait
// inside the driver when the shutdown begins. Every call either answers in full or is
// refused, and none runs inside the driver while its Deinit releases the locks, the
// snapshot buffers and the gauge state (run under ThreadSanitizer and AddressSanitizer).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "battery/gauge/gauge_control.h"
#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/comm.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/regfile.h"
#include "ce/serial.h"
#include "sim/board/board.h"

namespace {

// "PIC1:" whose first read does not return until the test lets it: the gauge cycle that
// makes it holds GaugeLock all that time. Later reads find nothing.
class HeldPort : public ce::devices::StreamDevice {
  public:
    DWORD Read(DWORD_PTR, void*, DWORD) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!entered_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        return 0;
    }
    DWORD Write(DWORD_PTR, const void*, DWORD count) override { return count; }
    BOOL IOControl(DWORD_PTR, DWORD code, BYTE*, DWORD, BYTE* out, DWORD out_size,
                   DWORD* returned) override {
        if (code == ce::serial::IOCTL_SERIAL_GET_DCB && out && out_size >= sizeof(DCB)) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            std::memcpy(out, &dcb, sizeof dcb);
            if (returned) *returned = sizeof dcb;
        }
        return TRUE;
    }
    void WaitUntilEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

struct Reader {
    std::atomic<long> answered{0};
    std::atomic<long> refused{0};
    std::atomic<long> wrong{0};                // an answer that is not a whole, sane one
    std::atomic<bool> in_locking_call{false};  // inside a call that takes GaugeLock
};

// One of the calls an application makes, in turn: status reads with and without a
// refresh (the first takes GaugeLock, the second only the snapshot lock), code 3, which
// divides by the capacity, and code 10, which takes GaugeLock.
void CallOnce(HANDLE bat, long n, Reader& reader) {
    DWORD returned = 0;
    BOOL ok = FALSE;
    bool sane = true;
    switch (n % 4) {
        case 0:
        case 3: {
            DWORD refresh = n % 4 == 0 ? 1 : 0;
            if (refresh) reader.in_locking_call.store(true);
            SYSTEM_POWER_STATUS_EX2 status{};
            ok = DeviceIoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh,
                                 sizeof refresh, &status, sizeof status, &returned, nullptr);
            sane = returned == sizeof status && status.BackupBatteryFlag == 255 &&
                   status.BatteryLifeTime == BATTERY_LIFE_UNKNOWN;
            break;
        }
        case 1: {
            BYTE percent = 0;
            ok = DeviceIoControl(bat, GAUGE_GET_PERCENT, nullptr, 0, &percent, 1, &returned,
                                 nullptr);
            sane = returned == 1;
            break;
        }
        default: {
            reader.in_locking_call.store(true);
            GaugeStatusRecord record{};
            ok = DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &record, sizeof record,
                                 &returned, nullptr);
            sane = record.PollInterval == 5000;
            break;
        }
    }
    reader.in_locking_call.store(false);
    if (!ok)
        reader.refused.fetch_add(1);
    else if (!sane)
        reader.wrong.fetch_add(1);
    else
        reader.answered.fetch_add(1);
}

HANDLE OpenBattery() {
    return CreateFileW(u"BAT1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(ShutdownRaceTest, ReadersHammeringBat1DuringShutdownGetWholeAnswersOrRefusals) {
    ce::clock::UseRealTime();
    ce::registry::UseMemoryHive();
    std::string error;
    ASSERT_TRUE(ce::registry::ImportRegFile(CELLWATCH_PLATFORM_REG, &error)) << error;
    std::string root = (std::filesystem::temp_directory_path() / "cellwatch-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    ce::files::SetDeviceRoot(root);
    auto board = std::make_unique<sim::Board>();
    auto port = std::make_shared<HeldPort>();
    ASSERT_TRUE(ce::devices::RegisterDevice(u"PIC1:", port));
    bool up = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
        up = up || driver.device_name == u"BAT1:";
    ASSERT_TRUE(up);

    constexpr int kReaders = 8;
    std::vector<HANDLE> handles;
    for (int i = 0; i < kReaders; ++i) {
        handles.push_back(OpenBattery());
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    std::vector<Reader> readers(kReaders);
    std::atomic<bool> shut_down{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back([&, i] {
            for (long n = i; !shut_down.load(); ++n)
                CallOnce(handles[i], n, readers[i]);
            // Once the driver is down, a call is refused.
            const long refused = readers[i].refused.load();
            CallOnce(handles[i], i, readers[i]);
            if (readers[i].refused.load() != refused + 1) readers[i].wrong.fetch_add(1);
        });

    // The first gauge cycle holds GaugeLock in its read, and every reader comes to wait for
    // it in a call (none of those can end before the read does).
    port->WaitUntilEntered();
    for (const Reader& reader : readers)
        while (!reader.in_locking_call.load()) std::this_thread::yield();
    std::thread shutdown([] { ce::devices::Shutdown(); });
    // Once the device refuses new calls (a code that takes no lock), the shutdown is under
    // way; then the held read ends.
    HANDLE probe = OpenBattery();
    for (WORD capacity = 0; DeviceIoControl(probe, GAUGE_GET_CAPACITY, nullptr, 0, &capacity,
                                            sizeof capacity, nullptr, nullptr);)
        std::this_thread::yield();
    CloseHandle(probe);
    port->Release();
    shutdown.join();
    shut_down.store(true);
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < kReaders; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readers[i].wrong.load(), 0);
        EXPECT_GE(readers[i].answered.load(), 1);
        EXPECT_GE(readers[i].refused.load(), 1);
        CloseHandle(handles[i]);
    }
    ce::devices::UnregisterDevice(u"PIC1:");
    board.reset();
    std::filesystem::remove_all(root);
}

}  // namespace
