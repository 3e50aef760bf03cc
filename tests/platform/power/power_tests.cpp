// The power manager: notification counts, the suspend that the suspend key requests (on
// its own thread, under the virtual clock), the order of the devices' power transitions
// and the power-on events.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/power.h"

namespace {

using namespace std::chrono_literals;

// A board device that notes its power transitions in a shared journal.
class JournalDevice : public ce::devices::StreamDevice {
  public:
    JournalDevice(std::string name, std::vector<std::string>* journal)
        : name_(std::move(name)), journal_(journal) {}
    void PowerDown() override { journal_->push_back(name_ + " down"); }
    void PowerUp() override { journal_->push_back(name_ + " up"); }

  private:
    std::string name_;
    std::vector<std::string>* journal_;
};

class PowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ce::power::Reset();
        ASSERT_TRUE(ce::devices::RegisterDevice(
            u"AAA1:", std::make_shared<JournalDevice>("AAA1", &journal_)));
        ASSERT_TRUE(ce::devices::RegisterDevice(
            u"BBB1:", std::make_shared<JournalDevice>("BBB1", &journal_)));
    }
    void TearDown() override {
        ce::devices::UnregisterDevice(u"AAA1:");
        ce::devices::UnregisterDevice(u"BBB1:");
    }

    std::vector<std::string> journal_;
};

TEST_F(PowerTest, NotificationsAreCounted) {
    EXPECT_TRUE(PowerPolicyNotify(PPN_POWERCHANGE, 0));
    EXPECT_TRUE(PowerPolicyNotify(PPN_POWERCHANGE, 0));
    EXPECT_TRUE(PowerPolicyNotify(PPN_REEVALUATESTATE, 0));
    ce::power::SetSuspendOnRequest(false);
    EXPECT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    EXPECT_EQ(ce::power::PowerChangeCount(), 2);
    EXPECT_EQ(ce::power::SuspendKeyCount(), 1);
    EXPECT_EQ(ce::power::SuspendCount(), 0);
    EXPECT_TRUE(journal_.empty());
    ce::power::Reset();
    EXPECT_EQ(ce::power::PowerChangeCount(), 0);
}

TEST_F(PowerTest, TheSuspendKeyRunsASuspendOnAnotherThreadWhileTheRequesterGoesOn) {
    ce::clock::VirtualTimeScope clock;
    HANDLE power_on = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CeSetPowerOnEvent(power_on));

    ASSERT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    // The requester is back before the device has even slept.
    EXPECT_EQ(ce::power::SuspendCount(), 0);
    EXPECT_EQ(clock.Now(), 0ns);
    ASSERT_TRUE(clock.RunUntil([] { return ce::power::SuspendCount() == 1; }, 10s));
    EXPECT_GE(clock.Now(), 1000ms);  // the time asleep passed on the platform clock
    EXPECT_EQ(journal_, (std::vector<std::string>{"BBB1 down", "AAA1 down", "AAA1 up", "BBB1 up"}));
    EXPECT_EQ(WaitForSingleObject(power_on, 0), WAIT_OBJECT_0);

    // An event is armed for one resume only.
    ce::power::Suspend();
    EXPECT_EQ(WaitForSingleObject(power_on, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ce::power::SuspendCount(), 2);
    CloseHandle(power_on);
}

TEST_F(PowerTest, AnArmedEventIsSignalledEvenWhenTheCallersHandleWasClosed) {
    ce::clock::VirtualTimeScope clock;
    HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"PowerTest/PowerOn");
    HANDLE second = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PowerTest/PowerOn");
    ASSERT_TRUE(CeSetPowerOnEvent(named));
    CloseHandle(named);
    ce::power::Suspend();
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    CloseHandle(second);

    EXPECT_FALSE(CeSetPowerOnEvent(reinterpret_cast<HANDLE>(0x4321)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PowerTest, WakeEndsTheSleepOfASuspendAndOnlyThatOne) {
    ce::clock::VirtualTimeScope clock;
    EXPECT_FALSE(ce::power::Wake());  // nothing is asleep: the next suspend sleeps in full
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { ce::power::SuspendFor(std::chrono::hours(1)); return 0; },
        nullptr, 0, nullptr);
    ASSERT_TRUE(clock.RunUntil([] { return ce::power::Asleep(); }, 1s));
    clock.RunFor(10min);
    EXPECT_TRUE(ce::power::Asleep());
    EXPECT_TRUE(ce::power::Wake());
    ASSERT_TRUE(clock.RunUntil([] { return ce::power::SuspendCount() == 1; }, 1s));
    EXPECT_FALSE(ce::power::Asleep());
    EXPECT_LT(clock.Now(), 11min);
    EXPECT_EQ(journal_, (std::vector<std::string>{"BBB1 down", "AAA1 down", "AAA1 up", "BBB1 up"}));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// Drivers go on running while the device sleeps here: a driver that presses the suspend
// key again and again (a critical battery every few gauge cycles) gets the one suspend
// in progress, not a row of full sleeps after it.
TEST_F(PowerTest, TheSuspendKeyPressedDuringItsSuspendAsksForThatSameSuspend) {
    ce::clock::VirtualTimeScope clock;
    ce::power::SetSuspendDuration(10min);
    ASSERT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    ASSERT_TRUE(clock.RunUntil([] { return ce::power::Asleep(); }, 1s));
    for (int i = 0; i < 5; ++i) {
        clock.RunFor(1min);
        ASSERT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    }
    ASSERT_TRUE(clock.RunUntil([] { return ce::power::SuspendCount() == 1; }, 10min));
    clock.RunFor(1h);
    EXPECT_EQ(ce::power::SuspendCount(), 1);
    EXPECT_FALSE(ce::power::Asleep());
    EXPECT_EQ(ce::power::SuspendKeyCount(), 6);

    // Once resumed, the key suspends again.
    ASSERT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    EXPECT_TRUE(clock.RunUntil([] { return ce::power::SuspendCount() == 2; }, 11min));
}

// What one device set up or armed does not reach the next one booted in the same process.
TEST_F(PowerTest, ResetPutsBackTheSleepTimeTheKeyAndDropsArmedEvents) {
    ce::clock::VirtualTimeScope clock;
    HANDLE power_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CeSetPowerOnEvent(power_on));
    ce::power::SetSuspendDuration(10min);
    ce::power::SetSuspendOnRequest(false);
    ce::power::Reset();

    ASSERT_TRUE(PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0));
    ASSERT_TRUE(clock.RunUntil([] { return ce::power::SuspendCount() == 1; }, 1h));
    EXPECT_EQ(clock.Now(), 1s);
    EXPECT_EQ(WaitForSingleObject(power_on, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(power_on);
}

}  // namespace
