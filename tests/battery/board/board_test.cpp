// Board detection, the register windows, the expansion relay and the shell-ready watcher,
// seen from the simulated board while CellWatch runs on it.
#include <atomic>
#include <vector>

#include "ce/faults.h"
#include "ce/interrupts.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "ce/process.h"
#include "sim/board/board.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

constexpr uint64_t kAllWindows[] = {kGpioPhysical, kBoardRegsC0Physical, kBoardRegsA0Physical,
                                    kBoardRegs10Physical, kSharedPagePhysical};
// Each window with the size it is mapped and released with, in mapping order.
constexpr struct {
    uint64_t physical;
    uint32_t bytes;
} kWindowSizes[] = {{kGpioPhysical, 332},
                    {kBoardRegsC0Physical, 64},
                    {kBoardRegsA0Physical, 32},
                    {kBoardRegs10Physical, 4},
                    {kSharedPagePhysical, 288}};
constexpr uint32_t kGPDR0 = 0x00C;

class BoardTest : public CellWatchTest {};

// The revision word decides whether the board has the shared page, and so whether start-up
// needs it: with the shared page failing to map, only a board without one comes up.
TEST_F(BoardTest, RevisionFieldSelectsTheMxBoard) {
    struct {
        const char* what;
        DWORD word;
        bool fails;
        bool mx;
    } const cases[] = {
        {"field 6", 0x30, false, true},
        {"field 5", 0x28, false, false},
        {"bit 9 outside the field", 0x200, false, false},
        {"field 63", 0x1F8, false, true},
        {"request fails", 0x30, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setup.revision_word = c.word;
        setup.revision_fails = c.fails;
        ArmBeforeBoot([this] { board->FailMapping(kSharedPagePhysical); });
        EXPECT_EQ(Boot(), !c.mx);
        Shutdown();
    }
}

TEST_F(BoardTest, WindowsAreMappedWhileUpAndReleasedAtShutdown) {
    // Lines 0, 9 and 26 left as outputs before the driver starts (the reset value is all
    // inputs, which would hide a missing set-up). Start-up makes GPIO 9, the AC sense line,
    // an input by a 32-bit read-modify-write of GPDR0 and leaves the other lines alone.
    constexpr uint32_t kLeftAsOutputs = (1u << 26) | (1u << 9) | 1u;
    ArmBeforeBoot([this] { board->Gpio().Write32(kGPDR0, kLeftAsOutputs); });
    ASSERT_TRUE(Boot());
    for (uint64_t window : kAllWindows) EXPECT_EQ(ce::mmio::OpenWindows(window), 1) << window;
    EXPECT_EQ(board->Gpio().Read32(kGPDR0), kLeftAsOutputs & ~(1u << 9));
    const std::vector<ce::mmio::Access> gpio = board->Trace(kGpioPhysical);
    ASSERT_GE(gpio.size(), 2u);
    using Kind = ce::mmio::Access::Kind;
    EXPECT_EQ(gpio[0], (ce::mmio::Access{Kind::kRead, kGpioPhysical + kGPDR0, kLeftAsOutputs, 4}));
    EXPECT_EQ(gpio[1], (ce::mmio::Access{Kind::kWrite, kGpioPhysical + kGPDR0,
                                         kLeftAsOutputs & ~(1u << 9), 4}));
    // The gauge publishes the PIC firmware version (1.07) in the shared page.
    RunFor(1s);
    EXPECT_EQ(board->SharedPage()[0xFD], 1);
    EXPECT_EQ(board->SharedPage()[0xFE], 7);
    Shutdown();
    for (uint64_t window : kAllWindows) EXPECT_EQ(ce::mmio::OpenWindows(window), 0) << window;
}

TEST_F(BoardTest, OneMissingWindowReleasesTheOthers) {
    struct {
        const char* what;
        bool mx;
        uint64_t failing;
    } const cases[] = {
        {"not MX, one board register", false, kBoardRegs10Physical},
        {"MX, the shared page", true, kSharedPagePhysical},
        {"MX, the GPIO block", true, kGpioPhysical},
    };
    using Event = ce::mmio::MapEvent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setup.mx_board = c.mx;
        ArmBeforeBoot([this, &c] {
            board->FailMapping(c.failing);
            ce::mmio::ClearMappingLog();
        });
        EXPECT_FALSE(Boot());
        for (uint64_t window : kAllWindows) EXPECT_EQ(ce::mmio::OpenWindows(window), 0) << window;
        // Every window the board has is asked for in order, also after the failing one;
        // then each one mapped is released in the same order with the size it was mapped
        // with.
        std::vector<Event> expected;
        for (const auto& w : kWindowSizes)
            if (c.mx || w.physical != kSharedPagePhysical)
                expected.push_back(
                    {Event::Kind::kMap, w.physical, w.bytes, w.physical != c.failing});
        for (const auto& w : kWindowSizes)
            if ((c.mx || w.physical != kSharedPagePhysical) && w.physical != c.failing)
                expected.push_back({Event::Kind::kUnmap, w.physical, w.bytes, true});
        EXPECT_EQ(ce::mmio::MappingLog(), expected);
    }
}

// A platform thread that waits for one pulse of a named event.
struct PulseWaiter {
    explicit PulseWaiter(const char16_t* name) {
        event = CreateEventW(nullptr, FALSE, FALSE, name);
        thread = CreateThread(nullptr, 0, &PulseWaiter::Run, this, 0, nullptr);
    }
    ~PulseWaiter() {
        EventModify(event, EVENT_SET);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(event);
    }
    static DWORD Run(LPVOID self) {
        auto* waiter = static_cast<PulseWaiter*>(self);
        if (WaitForSingleObject(waiter->event, 60000) == WAIT_OBJECT_0) waiter->released = true;
        return 0;
    }
    HANDLE event;
    HANDLE thread;
    std::atomic<bool> released{false};
};

TEST_F(BoardTest, ExpansionRelayPulsesTheNamedEvent) {
    struct {
        const char* what;
        const char* reg;
        const char16_t* event;
    } const cases[] = {
        {"default name", "\"Enable\"=dword:1\n", u"EXP_IRQ_EVENT"},
        {"own name", "\"Enable\"=dword:1\n\"IntrEventName\"=\"SlotIrq\"\n", u"SlotIrq"},
        // "Slot" stored as a string without its terminator.
        {"unterminated name",
         "\"Enable\"=dword:1\n\"IntrEventName\"=hex(1):53,00,6c,00,6f,00,74,00\n", u"Slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddReg(std::string(
                   "[-HKEY_LOCAL_MACHINE\\Tolvane]\n[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n") +
               c.reg);
        ASSERT_TRUE(Boot());
        RunFor(100ms);
        ASSERT_TRUE(ce::interrupts::IsBound(46));
        auto waiter = std::make_unique<PulseWaiter>(c.event);
        RunFor(100ms);
        board->RaiseExpansion();
        RunFor(100ms);
        EXPECT_TRUE(waiter->released);
        EXPECT_EQ(ce::interrupts::DoneCount(46), 1);
        waiter.reset();
        Shutdown();
    }
}

// Handles the relay can no longer wait on (closed under it): the relay ends and releases
// the interrupt instead of spinning on a wait that fails at once.
TEST_F(BoardTest, ExpansionRelayEndsWhenItsWaitFails) {
    AddReg("[-HKEY_LOCAL_MACHINE\\Tolvane]\n[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n"
           "\"Enable\"=dword:1\n");
    ASSERT_TRUE(Boot());
    RunFor(100ms);
    ASSERT_TRUE(ce::interrupts::IsBound(46));
    auto relay = [] {
        for (const ce::kernel::ThreadSummary& t : ce::kernel::LiveThreads())
            if (t.label.rfind("CellWatch.so", 0) == 0) return t;  // the first one started
        return ce::kernel::ThreadSummary{};
    };
    const DWORD relay_id = relay().id;
    ASSERT_EQ(relay().priority, 130);
    ce::faults::FailWaitsOfThread(relay_id, 1000);
    board->RaiseExpansion();  // the relay pulses, acknowledges and waits again
    RunFor(100ms);
    EXPECT_NE(relay().id, relay_id) << "the relay still runs";
    EXPECT_FALSE(ce::interrupts::IsBound(46));
    ce::faults::ClearKernelFaults();
    Shutdown();
}

TEST_F(BoardTest, ExpansionRelayStaysOffUnlessEnabledOnAnMxBoard) {
    struct {
        const char* what;
        bool mx;
        const char* reg;
    } const cases[] = {
        {"no key", true, ""},
        {"Enable 0", true, "[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n\"Enable\"=dword:0\n"},
        {"not MX", false, "[HKEY_LOCAL_MACHINE\\Tolvane\\Expansion]\n\"Enable\"=dword:1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddReg("[-HKEY_LOCAL_MACHINE\\Tolvane]\n");
        AddReg(c.reg);
        setup.mx_board = c.mx;
        ASSERT_TRUE(Boot());
        RunFor(1s);
        EXPECT_FALSE(ce::interrupts::IsBound(46));
        Shutdown();
    }
}

// The gauge asks for a calibration (here: the control panel) only once the shell is ready.
TEST_F(BoardTest, CalibrationWaitsForTheShell) {
    setup.shell_ready_at_boot = false;
    ASSERT_TRUE(Boot());
    RunFor(60s);
    EXPECT_TRUE(ce::process::Launches().empty());
    SignalShellReady();
    ASSERT_TRUE(RunUntil([] { return !ce::process::Launches().empty(); }, 20s));
    EXPECT_EQ(ce::process::Launches().front().command_line, u"cplmain,3,3");
}

}  // namespace
}  // namespace cellwatch_test
