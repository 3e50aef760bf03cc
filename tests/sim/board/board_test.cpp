// The board as the drivers meet it: HAL requests, register windows, GPIO lines and
// interrupts, the in-process devices, the "Shell_Ready" event and the control panel.
#include <gtest/gtest.h>

#include <cstring>

#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hal.h"
#include "ce/interrupts.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "ce/power.h"
#include "ce/process.h"
#include "sim/board/board.h"

namespace {

using namespace std::chrono_literals;
namespace board = sim::board;

// Asks MmMapIoSpace for an uncached window (the FALSE) and passes a null result straight back, so
// each caller decides whether null is the expected outcome. A window obtained here is released
// with MmUnmapIoSpace and the same size.
PVOID Map(uint64_t physical, ULONG size) {
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(physical);
    return MmMapIoSpace(pa, size, FALSE);
}

// Opens only what is already registered (OPEN_EXISTING), so an absent device gives
// INVALID_HANDLE_VALUE. That value is not null, which is why callers compare against it by name.
HANDLE Open(const char16_t* device) {
    return CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Polls with a zero timeout, so it never blocks. On an auto-reset event a true result also
// consumes the signal, so asking twice after one delivery gives true, then false; a manual-reset
// event keeps answering true.
bool Signalled(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Puts each test on virtual time: delays pass only as the test lets them, through calls such as
// clock.RunFor. Each test builds its own boards as locals, usually after filling in a
// BoardDescription, because the description is read when the board is constructed.
class BoardTest : public ::testing::Test {
  protected:
    // Suspend counts live in ce::power, outside any board, so without this reset one test's
    // suspends would be counted in the next.
    void SetUp() override { ce::power::Reset(); }
    // Declared first, so the board goes before the clock.
    ce::clock::VirtualTimeScope clock;
};

// ---- HAL ------------------------------------------------------------------------------

TEST_F(BoardTest, BoardRevisionComesFromTheDescriptionAndCanFail) {
    // An empty revision leaves the answer to mx_board; a set one overrides it, so the third case
    // expects 0x1F8 although its board is MX.
    struct Case {
        const char* what;
        bool mx;
        std::optional<DWORD> revision;
        DWORD expected;
    };
    const Case cases[] = {
        {"MX board", true, std::nullopt, 0x30},
        {"older board", false, std::nullopt, 0x28},
        {"chosen word", true, 0x1F8, 0x1F8},
    };
    for (const Case& c : cases) {
        sim::BoardDescription d;
        d.mx_board = c.mx;
        d.board_revision = c.revision;
        sim::Board b(d);
        DWORD revision = 0;
        EXPECT_TRUE(KernelIoControl(board::kHalBoardRevision, nullptr, 0, &revision,
                                    sizeof revision, nullptr))
            << c.what;
        EXPECT_EQ(revision, c.expected) << c.what;
    }

    sim::Board b;
    DWORD revision = 0, returned = 0;
    // The answer is a 4-byte DWORD, so a 2-byte buffer has to be refused rather than filled in
    // part.
    EXPECT_FALSE(KernelIoControl(board::kHalBoardRevision, nullptr, 0, &revision, 2, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    b.SetBoardRevisionFails(true);
    EXPECT_FALSE(KernelIoControl(board::kHalBoardRevision, nullptr, 0, &revision, 4, &returned));
    b.SetBoardRevisionFails(false);
    // Address 16 is not usable memory. The call must report a bad parameter instead of faulting,
    // and the failure switch is turned off first so that the refusal can only come from the
    // pointer.
    EXPECT_FALSE(KernelIoControl(board::kHalBoardRevision, nullptr, 0, reinterpret_cast<void*>(16),
                                 4, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A good request after the three failures shows that none of them stuck, and that the returned
    // length is the full 4 bytes.
    EXPECT_TRUE(KernelIoControl(board::kHalBoardRevision, nullptr, 0, &revision, 4, &returned));
    EXPECT_EQ(returned, 4u);
}

TEST_F(BoardTest, DeviceIdCarriesItsTextInBytesEightToFifteen) {
    sim::BoardDescription d;
    // Ten characters go in but bytes 8 to 15 hold eight, so "IJ" is cut off and no terminator
    // follows the "H".
    d.device_id = "ABCDEFGHIJ";  // longer than the answer holds
    sim::Board b(d);
    uint8_t answer[16];
    // Filling with 0xEE first proves that the call itself writes the eight leading zeros, since
    // untouched bytes would still read 0xEE.
    std::memset(answer, 0xEE, sizeof answer);
    ASSERT_TRUE(KernelIoControl(board::kHalDeviceId, nullptr, 0, answer, sizeof answer, nullptr));
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(std::memcmp(answer, expected, 16), 0);

    // The answer needs all 16 bytes, so a buffer one byte short fails.
    EXPECT_FALSE(KernelIoControl(board::kHalDeviceId, nullptr, 0, answer, 15, nullptr));
    b.SetDeviceIdFails(true);
    EXPECT_FALSE(KernelIoControl(board::kHalDeviceId, nullptr, 0, answer, 16, nullptr));
}

TEST_F(BoardTest, PowerFailRecordsAreKeptWithTheirBytesAndTheIdentificationIsSet) {
    sim::Board b;
    // Eleven 32-bit words make the 44 bytes that the recorded copy is compared against below.
    uint32_t record[11] = {0, 0, 0, 0, 1, 2, 16, 1, 1, 0, 115};
    // Starts at a value the call would not produce, so the 0 checked afterwards must have been
    // written by the call.
    DWORD returned = 99;
    EXPECT_TRUE(
        KernelIoControl(board::kHalPowerFailMx, record, sizeof record, nullptr, 0, &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(KernelIoControl(board::kHalPowerFail, record, sizeof record, nullptr, 0, nullptr));
    // The input pointer is unreadable, so the request fails, yet it is still recorded. That is why
    // three records are expected below and the last one has no bytes.
    EXPECT_FALSE(KernelIoControl(board::kHalPowerFail, reinterpret_cast<void*>(16), 44, nullptr, 0,
                                 nullptr));
    // Records come back in call order with the code each request used, so the MX and the older
    // request can be told apart.
    const auto records = b.PowerFailRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].code, board::kHalPowerFailMx);
    ASSERT_EQ(records[0].bytes.size(), 44u);
    EXPECT_EQ(std::memcmp(records[0].bytes.data(), record, 44), 0);
    EXPECT_EQ(records[1].code, board::kHalPowerFail);
    EXPECT_TRUE(records[2].bytes.empty());

    char16_t text[256] = {};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETOEMINFO, 256, text, 0));
    EXPECT_EQ(std::u16string(text), u"Pellora MX");
}

TEST_F(BoardTest, IdentificationStringComesFromTheDescription) {
    struct Case {
        std::u16string text;
        bool fails;
    };
    // An empty text is still a successful answer; only identification_fails makes the call return
    // FALSE, whatever the text is.
    for (const Case& c : {Case{u"Pellora MX2", false}, Case{u"", false}, Case{u"x", true}}) {
        sim::BoardDescription d;
        d.identification = c.text;
        d.identification_fails = c.fails;
        sim::Board b(d);
        // The leading '?' would survive a call that reported success without writing anything, and
        // the comparison would then fail.
        char16_t text[256] = {u'?'};
        EXPECT_EQ(SystemParametersInfoW(SPI_GETOEMINFO, 256, text, 0), c.fails ? FALSE : TRUE);
        if (!c.fails) {
            EXPECT_EQ(std::u16string(text), c.text);
        }
    }
}

// ---- Register windows -----------------------------------------------------------------

TEST_F(BoardTest, EveryWindowTheDriversUseMapsAndTheSharedPageIsMemoryOnMxOnly) {
    struct Window {
        uint64_t physical;
        ULONG size;
    };
    // Each entry is a base and a size that must map as one request, on both kinds of board.
    const Window windows[] = {
        {board::kGpioBase, board::kGpioBytes},
        {board::kBoardRegsC0, 64},
        {board::kBoardRegsA0, 32},
        {board::kBoardRegs10, 4},
        {board::kOsTimerBase, board::kOsTimerBytes},
        {board::kClockManagerBase, 0x10},
    };
    for (bool mx : {true, false}) {
        sim::BoardDescription d;
        d.mx_board = mx;
        sim::Board b(d);
        for (const Window& w : windows) {
            PVOID p = Map(w.physical, w.size);
            EXPECT_NE(p, nullptr) << std::hex << w.physical;
            MmUnmapIoSpace(p, w.size);
        }
        // Only the MX board has this page. On the older one the mapping gives null and so does
        // SharedPage(), so code using either must check first.
        auto* page = static_cast<uint8_t*>(Map(board::kSharedPage, board::kSharedPageBytes));
        if (!mx) {
            EXPECT_EQ(page, nullptr);
            EXPECT_EQ(b.SharedPage(), nullptr);
            continue;
        }
        ASSERT_NE(page, nullptr);
        // The bytes are stored with plain assignments, not register calls, and must appear through
        // SharedPage(): both pointers reach the same memory.
        page[253] = 1;  // the firmware version, written directly
        page[254] = 7;
        EXPECT_EQ(b.SharedPage()[253], 1);
        EXPECT_EQ(b.SharedPage()[254], 7);
        MmUnmapIoSpace(page, board::kSharedPageBytes);
    }
}

TEST_F(BoardTest, AMappingMadeToFailGivesNullWhileTheOthersStillMap) {
    sim::BoardDescription d;
    // The address only has to lie inside the region. Naming offset 0x10 makes a mapping that
    // starts at the page's base fail too.
    d.failing_mappings = {board::kSharedPage + 0x10};
    sim::Board b(d);
    EXPECT_EQ(Map(board::kSharedPage, board::kSharedPageBytes), nullptr);
    // The same failure can be switched on after the board is built; the result is asserted because
    // the call reports whether it took effect.
    ASSERT_TRUE(b.FailMapping(board::kBoardRegs10));
    EXPECT_EQ(Map(board::kBoardRegs10, 4), nullptr);
    // The GPIO block was not named as failing, so it still has to map.
    PVOID gpio = Map(board::kGpioBase, board::kGpioBytes);
    EXPECT_NE(gpio, nullptr);
    MmUnmapIoSpace(gpio, board::kGpioBytes);
    EXPECT_EQ(Map(board::kBoardRegs10, 8), nullptr);  // larger than the register
}

TEST_F(BoardTest, BoardRegistersKeepTheirValuesAndTraceReadModifyWrite) {
    sim::BoardDescription d;
    // These start values are what the drivers would find in the registers. They let the test
    // follow one read-modify-write on each register from a known state.
    d.regs_a0 = 0x8501;
    d.regs_10 = 0x1FF;
    sim::Board b(d);
    EXPECT_TRUE(b.AmplifierOn());
    auto* a0 = static_cast<volatile ULONG*>(Map(board::kBoardRegsA0, 32));
    auto* w10 = static_cast<volatile ULONG*>(Map(board::kBoardRegs10, 4));
    ASSERT_TRUE(a0 && w10);
    // 0x8501 & ~0x8501 leaves 0, which is the value the write entry in the trace must show.
    WRITE_REGISTER_ULONG(a0, READ_REGISTER_ULONG(a0) & ~0x8501u);
    // 0x1FF & 0xFE gives 0xFE, so bit 8 is cleared along with bit 0.
    WRITE_REGISTER_ULONG(w10, READ_REGISTER_ULONG(w10) & 0xFE);
    EXPECT_FALSE(b.AmplifierOn());
    EXPECT_EQ(b.Regs10().Word(0), 0xFEu);

    using ce::mmio::Access;
    // Exactly one read, then one write. The AmplifierOn() calls around them add no entry, so a
    // test can inspect the board without disturbing its trace.
    const std::vector<Access> a0_trace = {
        {Access::Kind::kRead, board::kBoardRegsA0, 0x8501, 4},
        {Access::Kind::kWrite, board::kBoardRegsA0, 0, 4},
    };
    EXPECT_EQ(b.Trace(board::kBoardRegsA0), a0_trace);
    EXPECT_EQ(b.Trace(board::kBoardRegs10).back(),
              (Access{Access::Kind::kWrite, board::kBoardRegs10, 0xFE, 4}));
    b.ClearTraces();
    EXPECT_TRUE(b.Trace(board::kBoardRegsA0).empty());
    // The cast drops volatile, which MmUnmapIoSpace's plain pointer parameter does not accept.
    MmUnmapIoSpace(const_cast<ULONG*>(a0), 32);
    MmUnmapIoSpace(const_cast<ULONG*>(w10), 4);
}

// ---- Lines and interrupts -------------------------------------------------------------

TEST_F(BoardTest, AcSenseAndPowerGoodReachGplr0AndTheBoardRaisesItsInterrupts) {
    sim::Board b;
    auto* gpio = static_cast<volatile ULONG*>(Map(board::kGpioBase, board::kGpioBytes));
    ASSERT_NE(gpio, nullptr);
    // A line's number is its bit position in the word read at the start of the block, so both
    // masks apply to a single read.
    constexpr ULONG kAcSense = 1u << board::kGpioAcSense;
    constexpr ULONG kPowerGood = 1u << board::kGpioPowerGood;
    // A default board starts on battery with power good: both bits are high. AC sense is active
    // low, so SetAcPresent(true) takes its bit to 0.
    EXPECT_EQ(READ_REGISTER_ULONG(gpio) & (kAcSense | kPowerGood), kAcSense | kPowerGood);
    b.SetAcPresent(true);
    EXPECT_EQ(READ_REGISTER_ULONG(gpio) & kAcSense, 0u);
    EXPECT_TRUE(b.AcPresent());

    // Both events are auto-reset, so each successful Signalled() check uses up one delivery.
    HANDLE power_fail = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE expansion = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(board::kIrqPowerFail, power_fail, nullptr, 0));
    ASSERT_TRUE(InterruptInitialize(board::kIrqExpansion, expansion, nullptr, 0));
    // Has two effects to check: the bound event is signalled and the power-good line drops. The
    // expansion event must stay quiet, which shows that each interrupt reaches only its own event.
    b.RaisePowerFail();
    EXPECT_TRUE(Signalled(power_fail));
    EXPECT_FALSE(Signalled(expansion));
    EXPECT_EQ(READ_REGISTER_ULONG(gpio) & kPowerGood, 0u);
    b.RaiseExpansion();
    EXPECT_TRUE(Signalled(expansion));

    // GPSR/GPCR writes show up as the board's observed outputs.
    WRITE_REGISTER_ULONG(gpio + 0x18 / 4, 0x04000000);   // GPSR0: GPIO 26
    // The pointer counts 4-byte words, so byte offset 0x118 is divided by 4. The value has bits 17
    // and 20 set, and this register's lines start at 96: 96 + 17 = 113 and 96 + 20 = 116.
    WRITE_REGISTER_ULONG(gpio + 0x118 / 4, 0x00120000);  // GPSR3: GPIO 113 and 116
    EXPECT_TRUE(b.GpioOutput(board::kGpio26));
    EXPECT_TRUE(b.GpioOutput(board::kGpioCodecReset));
    EXPECT_TRUE(b.GpioOutput(board::kGpio116));
    // This line was in neither write, so it must still read low; set registers change only the
    // lines whose bits are 1.
    EXPECT_FALSE(b.GpioOutput(board::kGpio46));
    MmUnmapIoSpace(const_cast<ULONG*>(gpio), board::kGpioBytes);
    CloseHandle(power_fail);
    CloseHandle(expansion);
}

TEST_F(BoardTest, APowerGlitchRaisesTheInterruptAndPowerGoodComesBack) {
    sim::Board b;
    HANDLE power_fail = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(board::kIrqPowerFail, power_fail, nullptr, 0));
    // The interrupt comes at once, while the line stays low for the 50 ms. The checks bracket the
    // end: low at 49 ms, high at 51 ms.
    b.RaisePowerGlitch(50ms);
    EXPECT_TRUE(Signalled(power_fail));
    clock.RunFor(49ms);
    EXPECT_FALSE(b.GpioLevel(board::kGpioPowerGood));
    clock.RunFor(2ms);
    EXPECT_TRUE(b.GpioLevel(board::kGpioPowerGood));
    CloseHandle(power_fail);
}

TEST_F(BoardTest, TheBoardUnbindsItsInterruptsWhenItGoes) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        // The inner scope destroys the board while its interrupt is still bound. Bindings, regions
        // and devices are kept in tables outside the board, so it has to take its own entries out.
        sim::Board b;
        ASSERT_TRUE(InterruptInitialize(board::kIrqPowerFail, event, nullptr, 0));
    }
    EXPECT_FALSE(ce::interrupts::IsBound(board::kIrqPowerFail));
    EXPECT_FALSE(ce::mmio::HasRegion(board::kGpioBase));
    EXPECT_FALSE(ce::devices::DeviceExists(u"PWB1:"));
    sim::Board again;  // a second board installs cleanly
    // The number is free again and the same event handle is accepted, so the first board's end
    // released the binding without closing the caller's event.
    EXPECT_TRUE(InterruptInitialize(board::kIrqPowerFail, event, nullptr, 0));
    CloseHandle(event);
}

// ---- Devices, the shell and the control panel ------------------------------------------

TEST_F(BoardTest, BacklightRecordsEachControlCodeWithItsInput) {
    {
        sim::Board b;
        HANDLE backlight = Open(u"BKL1:");
        ASSERT_NE(backlight, INVALID_HANDLE_VALUE);
        DWORD on = 1, off = 0;
        EXPECT_TRUE(DeviceIoControl(backlight, 6, &on, 4, nullptr, 0, nullptr, nullptr));
        EXPECT_TRUE(DeviceIoControl(backlight, 6, &off, 4, nullptr, 0, nullptr, nullptr));
        // A code the device refuses is recorded all the same, with value 0 and size 0 because no
        // input was given.
        EXPECT_FALSE(DeviceIoControl(backlight, 7, nullptr, 0, nullptr, 0, nullptr, nullptr));
        // Unreadable input fails but is logged with the size the caller claimed and value 0, which
        // gives the final {6, 0, 4}.
        EXPECT_FALSE(DeviceIoControl(backlight, 6, reinterpret_cast<void*>(16), 4, nullptr, 0,
                                     nullptr, nullptr));
        const std::vector<sim::BacklightCall> expected = {
            {6, 1, 4}, {6, 0, 4}, {7, 0, 0}, {6, 0, 4}};
        EXPECT_EQ(b.BacklightCalls(), expected);
        CloseHandle(backlight);
    }
    sim::BoardDescription d;
    d.backlight_present = false;
    sim::Board b(d);
    EXPECT_EQ(Open(u"BKL1:"), INVALID_HANDLE_VALUE);
}

TEST_F(BoardTest, PowerButtonSuspendsTheSystemOnControlCodeOne) {
    struct Case {
        bool suspends;
        int suspend_count;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        // SetUp runs once per test, not once per case, so the count from the first case has to be
        // cleared here.
        ce::power::Reset();
        sim::BoardDescription d;
        d.power_button_suspends = c.suspends;
        sim::Board b(d);
        HANDLE button = Open(u"PWB1:");
        ASSERT_NE(button, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(DeviceIoControl(button, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
        // Gives a suspend time to take place, and in the second case gives an unwanted one time to
        // show itself.
        clock.RunFor(5s);
        // The request is counted whether or not the board is set to suspend on it.
        EXPECT_EQ(b.PowerButtonRequests(), 1);
        EXPECT_EQ(ce::power::SuspendCount(), c.suspend_count);
        EXPECT_EQ(ce::power::SuspendKeyCount(), 0);  // not through the suspend key
        CloseHandle(button);
    }
}

TEST_F(BoardTest, PowerButtonCanBeAbsentOrComeUpLate) {
    {
        sim::BoardDescription d;
        d.power_button_present = false;
        sim::Board b(d);
        EXPECT_EQ(Open(u"PWB1:"), INVALID_HANDLE_VALUE);
    }
    sim::BoardDescription d;
    d.power_button_delay = 5000ms;
    sim::Board b(d);
    // The two runs bracket the 5000 ms delay: the device is missing at 4990 ms and present at 5010
    // ms.
    clock.RunFor(4990ms);
    EXPECT_EQ(Open(u"PWB1:"), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(b.PowerButtonPresent());
    clock.RunFor(20ms);
    HANDLE button = Open(u"PWB1:");
    EXPECT_NE(button, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(b.PowerButtonPresent());
    CloseHandle(button);

    // A device that has come up can also be taken away while the board lives; later opens then
    // fail as if it had never been there.
    EXPECT_TRUE(b.RemoveDevice(u"PWB1:"));
    EXPECT_EQ(Open(u"PWB1:"), INVALID_HANDLE_VALUE);
}

TEST_F(BoardTest, ABoardThatGoesBeforeItsLatePartsCameUpEndsTheirTimers) {
    sim::BoardDescription d;
    d.power_button_delay = 60s;
    d.shell_ready_after = 60s;
    const auto start = clock.Now();
    { sim::Board b(d); }
    // Destroying the board must cancel the 60 s timers, not wait for them, so almost no virtual
    // time may pass.
    EXPECT_LT(clock.Now() - start, 1s);
    // Runs past the moment both timers would have fired; one left behind would register the device
    // or create the event after its board had gone.
    clock.RunFor(61s);
    EXPECT_FALSE(ce::devices::DeviceExists(u"PWB1:"));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shell_Ready"), nullptr);
}

TEST_F(BoardTest, ShellReadyIsCreatedSignalledAtTheChosenTimeOrNever) {
    {
        sim::Board b;  // at once
        HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shell_Ready");
        ASSERT_NE(ready, nullptr);
        EXPECT_TRUE(Signalled(ready));
        EXPECT_TRUE(Signalled(ready));  // manual reset: stays signalled
        CloseHandle(ready);
    }
    {
        sim::BoardDescription d;
        d.shell_ready_after = 2000ms;
        sim::Board b(d);
        clock.RunFor(1990ms);
        // Before its time the event does not exist at all, so opening it gives null and not an
        // unsignalled handle. Code that wants to wait for the shell has to try the open again.
        EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shell_Ready"), nullptr);
        clock.RunFor(20ms);
        HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shell_Ready");
        ASSERT_NE(ready, nullptr);
        EXPECT_TRUE(Signalled(ready));
        CloseHandle(ready);
    }
    sim::BoardDescription d;
    // An empty optional means never, unlike a default description, which signals at once. Ten
    // virtual minutes stand in for never, and SignalShellReady() can still trigger it by hand.
    d.shell_ready_after.reset();
    sim::Board b(d);
    clock.RunFor(600s);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shell_Ready"), nullptr);
    EXPECT_FALSE(b.ShellReadySignalled());
    b.SignalShellReady();
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shell_Ready");
    ASSERT_NE(ready, nullptr);
    EXPECT_TRUE(Signalled(ready));
    CloseHandle(ready);
}

TEST_F(BoardTest, ControlPanelStandInRecordsItsCommandLine) {
    {
        sim::Board b;
        // CreateProcessW may modify its command line, so it needs a writable array rather than a
        // literal.
        char16_t command_line[] = u"cplmain,3,3";
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(u"ctlpnl.exe", command_line, nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, nullptr, &info));
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 1000), WAIT_OBJECT_0);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        // Only the command line is recorded, without the program name.
        EXPECT_EQ(b.ControlPanelLaunches(), std::vector<std::u16string>{u"cplmain,3,3"});
    }
    sim::BoardDescription d;
    d.control_panel_present = false;
    sim::Board b(d);
    char16_t command_line[] = u"cplmain,3,3";
    EXPECT_FALSE(CreateProcessW(u"ctlpnl.exe", command_line, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, nullptr, nullptr));
}

}  // namespace
