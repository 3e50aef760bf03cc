// Binding system interrupts to events, delivery, holding while not re-armed, re-arming.
#include <gtest/gtest.h>

#include "ce/clock.h"
#include "ce/interrupts.h"
#include "ce/kernel.h"

namespace {

constexpr DWORD kIrq = 34;

// The fixture's event is auto-reset, so a true result clears it. Each call therefore asks whether
// there was a delivery since the last successful check.
bool Signalled(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Gives each test a fresh auto-reset event already bound to kIrq, and so armed for one delivery.
class InterruptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(InterruptInitialize(kIrq, event, nullptr, 0));
    }
    void TearDown() override {
        // Bindings outlive a test, so they are dropped before the event is closed; otherwise one
        // would still refer to a closed handle.
        ce::interrupts::Reset();
        CloseHandle(event);
    }
    HANDLE event = nullptr;
};

TEST_F(InterruptTest, OneDeliveryUntilDoneAndRaisesMeanwhileAreHeldAsOne) {
    EXPECT_TRUE(ce::interrupts::IsBound(kIrq));
    ce::interrupts::Raise(kIrq);
    EXPECT_TRUE(Signalled(event));

    // Not re-armed: further raises are held, and count once.
    ce::interrupts::Raise(kIrq);
    ce::interrupts::Raise(kIrq);
    EXPECT_FALSE(Signalled(event));
    EXPECT_TRUE(ce::interrupts::IsHeld(kIrq));

    // With a raise held, this call delivers it and leaves the interrupt unarmed. Only a call that
    // finds nothing held arms it again, so the raise below is held too.
    InterruptDone(kIrq);  // delivers the held one; still not armed
    EXPECT_TRUE(Signalled(event));
    EXPECT_FALSE(ce::interrupts::IsHeld(kIrq));
    ce::interrupts::Raise(kIrq);
    EXPECT_FALSE(Signalled(event));

    InterruptDone(kIrq);  // delivers the held one
    EXPECT_TRUE(Signalled(event));
    InterruptDone(kIrq);  // nothing held: armed again
    ce::interrupts::Raise(kIrq);
    EXPECT_TRUE(Signalled(event));

    EXPECT_EQ(ce::interrupts::DoneCount(kIrq), 3);
    // The four are the first raise, the held ones released by the first two InterruptDone calls,
    // and the last raise after re-arming.
    EXPECT_EQ(ce::interrupts::DeliveredCount(kIrq), 4);
}

TEST_F(InterruptTest, BindingRulesAndUnboundInterrupts) {
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_FALSE(InterruptInitialize(kIrq, other, nullptr, 0));  // bound already
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(InterruptInitialize(46, nullptr, nullptr, 0));
    EXPECT_FALSE(InterruptInitialize(46, reinterpret_cast<HANDLE>(0x1234), nullptr, 0));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE named_mutex = CreateMutexW(nullptr, FALSE, u"power_fail_event");
    // Live handles of other kinds are refused as well, whether the object is named or not.
    for (HANDLE not_an_event : {mutex, named_mutex, GetCurrentThread()}) {
        SetLastError(0);
        EXPECT_FALSE(InterruptInitialize(46, not_an_event, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    CloseHandle(named_mutex);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Either reset mode is accepted; what matters is that the handle is an event.
    EXPECT_TRUE(InterruptInitialize(47, manual, nullptr, 0));
    InterruptDisable(47);
    CloseHandle(manual);

    // A raise with nobody bound is dropped; InterruptDone on it does nothing.
    ce::interrupts::Raise(46);
    InterruptDone(46);
    ASSERT_TRUE(InterruptInitialize(46, other, nullptr, 0));
    // Binding after the raise finds no signal, so the raise was dropped and not kept for a later
    // binder.
    EXPECT_FALSE(Signalled(other));

    // Disabling unbinds; the number can be bound again.
    InterruptDisable(kIrq);
    ce::interrupts::Raise(kIrq);
    EXPECT_FALSE(Signalled(event));
    EXPECT_TRUE(InterruptInitialize(kIrq, event, nullptr, 0));
    CloseHandle(other);
    CloseHandle(mutex);
}

TEST_F(InterruptTest, AWaitingThreadWakesAtEachDelivery) {
    ce::clock::VirtualTimeScope clock;
    struct Shared {
        HANDLE event;
        int handled = 0;
    } shared{event};
    // The lambda captures nothing, so its state travels through the parameter. It points at a
    // local, so the test must see the thread end before returning.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            for (int i = 0; i < 2; ++i) {
                WaitForSingleObject(s->event, INFINITE);
                ++s->handled;
                Sleep(100);  // busy with the interrupt
                InterruptDone(kIrq);
            }
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Lets the thread reach its wait before the first raise.
    clock.RunFor(std::chrono::milliseconds(10));
    ce::interrupts::Raise(kIrq);
    clock.RunFor(std::chrono::milliseconds(10));
    ce::interrupts::Raise(kIrq);  // while the thread is busy: held
    clock.RunFor(std::chrono::milliseconds(10));
    // About 20 ms after the first raise the thread is still in its 100 ms sleep, so the second one
    // has not been handled.
    EXPECT_EQ(shared.handled, 1);
    // The thread's first InterruptDone, near 110 ms, releases the held raise. The second round
    // ends near 210 ms, well within this timeout.
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(shared.handled, 2);
    CloseHandle(thread);
}

}  // namespace
