// The power-fail service in the booted driver: the board raises interrupt 34 with the
// power-good line (GPIO 14) low, and the tests read the outcome from the board models'
// register traces, the HAL's records, the power manager and the battery log.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ce/faults.h"
#include "ce/hal.h"
#include "ce/interrupts.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "ce/power.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "sim/pic/firmware.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

using ce::mmio::Access;
constexpr DWORD kIrq = 34;
constexpr uint64_t kC10 = kBoardRegsC0Physical + 0x10;
constexpr uint64_t kGPLR0 = kGpioPhysical + 0x000;
constexpr uint64_t kGPLR1 = kGpioPhysical + 0x004;
constexpr uint64_t kGPSR0 = kGpioPhysical + 0x018;
constexpr uint64_t kGPSR1 = kGpioPhysical + 0x01C;
constexpr uint64_t kGPCR1 = kGpioPhysical + 0x028;
constexpr uint64_t kGPSR3 = kGpioPhysical + 0x118;
constexpr DWORD kHalPowerFailMx = 0x01013FB8;
constexpr DWORD kHalPowerFailOther = 0x01013FC0;
constexpr DWORD kHalBoardRevision = 0x01013FDC;

class PowerFailTest : public CellWatchTest {
  protected:
    PowerFailTest() {
        AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"LogEnable\"=dword:00000001\n");
    }
    // The tick count start is set globally, so it is put back for the tests that run later.
    ~PowerFailTest() override { ce::clock::SetTickCountStart(0); }

    // Boots with the tick count at `tick_at_boot`, as a device that has just started.
    void BootUnit(DWORD tick_at_boot = 0) {
        // The virtual clock may have run already, so the elapsed time is taken off the start
        // value. With 7000 ms elapsed and a target of 0 the start is 0xFFFFE4A8, which wraps to 0
        // once the 7000 are added.
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now());
        ce::clock::SetTickCountStart(tick_at_boot - static_cast<DWORD>(now_ms.count()));
        ASSERT_TRUE(Boot());
        CreateDirectoryW(u"Battery Logs", nullptr);
        // GPIO 46 starts low here; a test that wants it high sets it after this call.
        board->Gpio().SetInput(46, false);
    }

    // Waits until the service has acknowledged `count` interrupts in all.
    bool AcknowledgedWithin(int count, ce::clock::Nanos limit) {
        return RunUntil([count] { return ce::interrupts::DoneCount(kIrq) >= count; }, limit);
    }

    // The accesses of the power-fail service, in order: the board registers and the GPIO
    // block, without the gauge's reads of the AC sense line.
    std::vector<Access> ServiceTrace() const {
        std::vector<Access> all;
        for (uint64_t region : {kBoardRegsA0Physical, kBoardRegs10Physical, kBoardRegsC0Physical,
                                kGpioPhysical})
            for (const Access& a : board->Trace(region))
                if (a.address != kGPLR0) all.push_back(a);
        // Traces are kept per region; the sequence number merges them back into the one order in
        // which the accesses happened.
        std::sort(all.begin(), all.end(),
                  [](const Access& a, const Access& b) { return a.sequence < b.sequence; });
        return all;
    }

    // Priorities of the driver's live threads, in the order they were started.
    static std::vector<int> CellWatchThreads() {
        std::vector<int> priorities;
        for (const ce::kernel::ThreadSummary& t : ce::kernel::LiveThreads())
            if (t.label.rfind("CellWatch.so", 0) == 0) priorities.push_back(t.priority);
        return priorities;
    }

    // Sum of the log's PFI IRQ and PFI Critical Suspend columns over every line so far.
    std::pair<int, int> LoggedPowerFailFlags() const {
        std::pair<int, int> sums{0, 0};
        for (const auto& file : std::filesystem::directory_iterator(DeviceRoot() + "/Battery Logs")) {
            std::ifstream in(file.path());
            std::string line;
            std::getline(in, line);  // header
            while (std::getline(in, line)) {
                std::vector<std::string> fields;
                std::stringstream cells(line);
                for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
                // The second column wanted has index 20, so a line with fewer than 21 fields is
                // skipped.
                if (fields.size() < 21) continue;
                sums.first += std::stoi(fields[19]);
                sums.second += std::stoi(fields[20]);
            }
        }
        return sums;
    }
};

// Builds an expected 32-bit access. The sequence number is not given; the place in the expected
// list stands for it.
Access Read(uint64_t address, uint32_t value) {
    return {Access::Kind::kRead, address, value, 4};
}
Access Write(uint64_t address, uint32_t value) {
    return {Access::Kind::kWrite, address, value, 4};
}

// The eleven DWORDs the HAL request must carry, as the 44 raw bytes that the board model records.
std::vector<uint8_t> ExpectedRecord() {
    const DWORD words[11] = {0, 0, 0, 0, 1, 2, 16, 1, 1, 0, 115};
    std::vector<uint8_t> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

TEST_F(PowerFailTest, PowerFailureMakesTheBoardSafeSuspendsAndRestoresInOrder) {
    setup.board = [](sim::BoardDescription& d) {
        d.regs_a0 = 0x8501;  // bits 15, 10, 8 and the amplifier bit 0
        d.regs_10 = 0x1FF;
        d.regs_c0 = 0x18;
        d.regs_c0_10 = 0;
    };
    BootUnit();
    RunFor(3s);
    // Drops the accesses made since boot, so that the trace begins with the service's first one
    // and the index 4 used below holds.
    board->ClearTraces();
    board->RaisePowerFail(2s);
    ASSERT_TRUE(AcknowledgedWithin(1, 10s));

    EXPECT_EQ(board->PowerButtonRequests(), 1);
    EXPECT_EQ(ce::power::SuspendKeyCount(), 0);
    EXPECT_EQ(ce::power::SuspendCount(), 1);
    const auto records = board->PowerFailRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, kHalPowerFailMx);
    EXPECT_EQ(records[0].bytes, ExpectedRecord());

    std::vector<Access> trace = ServiceTrace();
    ASSERT_GE(trace.size(), 5u);
    ASSERT_EQ(trace[4].address, kGPLR1);
    EXPECT_EQ(trace[4].value & (1u << 14), 0u);  // GPIO 46 was low
    trace[4].value = 0;
    // Before the suspend, A0 loses bits 15, 10, 8 and 0, W10 loses bits 8 and 0 (0x1FF to 0xFE),
    // and C0 drops bit 4 first and bit 3 last (0x18, 0x08, 0x00). Not everything returns after the
    // resume: the amplifier bit of A0 and bit 8 of W10 stay cleared.
    const std::vector<Access> expected = {
        Read(kBoardRegsA0Physical, 0x8501), Write(kBoardRegsA0Physical, 0x0000),
        Read(kBoardRegs10Physical, 0x1FF), Write(kBoardRegs10Physical, 0xFE),
        Read(kGPLR1, 0), Write(kGPSR1, 0x4000),
        Read(kBoardRegsC0Physical, 0x18), Write(kBoardRegsC0Physical, 0x08),
        Read(kC10, 0), Write(kC10, 0x01),
        Write(kGPSR0, 0x04000000), Write(kGPSR3, 0x00100000),
        Read(kBoardRegsC0Physical, 0x08), Write(kBoardRegsC0Physical, 0x00),
        // After the resume: A0 bits 15, 8 then 10, W10 bit 0, GPIO 46 low again.
        Read(kBoardRegsA0Physical, 0x0000), Write(kBoardRegsA0Physical, 0x8000),
        Read(kBoardRegsA0Physical, 0x8000), Write(kBoardRegsA0Physical, 0x8100),
        Read(kBoardRegsA0Physical, 0x8100), Write(kBoardRegsA0Physical, 0x8500),
        Read(kBoardRegs10Physical, 0xFE), Write(kBoardRegs10Physical, 0xFF),
        Write(kGPCR1, 0x4000)};
    EXPECT_EQ(trace, expected);
    EXPECT_FALSE(board->AmplifierOn());
    EXPECT_TRUE(board->GpioOutput(26));
    EXPECT_TRUE(board->GpioOutput(116));
    EXPECT_FALSE(board->GpioOutput(46));

    // The flags reach the log only with the gauge's next cycle, so time has to pass before the
    // files are read.
    RunFor(6s);  // a gauge cycle logs the events
    EXPECT_EQ(LoggedPowerFailFlags(), std::make_pair(1, 1));
}

// Main power fails during a suspend of the power key while the microcontroller answers
// late, so that a gauge cycle may hold GaugeLock as that suspend resumes: the status poll
// thread then sees the resume only after the service's own suspend has begun. That resume
// still is not the service's: the outputs stay safe while the service's suspend sleeps.
// (The key is pressed at many moments of the gauge's 5 s cycle.)
TEST_F(PowerFailTest, TheOutputsStaySafeThroughTheServicesSuspendWhenTheGaugeSeesTheKeysResumeLate) {
    BootUnit();
    RunFor(3s);
    sim::pic::Faults late;
    late.chunks = {1};
    late.chunk_pause = 900ms;
    pic->firmware()->SetFaults(late);
    struct Suspends {
        bool began_safe = false;
        int safe_ones_resumed = 0;
    } suspends;
    ce::power::SetTransitionListener([&](ce::power::Transition t) {
        if (t == ce::power::Transition::kSuspending)
            suspends.began_safe = board->GpioOutput(46);
        else if (suspends.began_safe)
            ++suspends.safe_ones_resumed;
    });
    for (DWORD phase_ms = 0; phase_ms < 5000; phase_ms += 125) {
        SCOPED_TRACE(testing::Message() << "the key pressed " << phase_ms << " ms into a 5 s step");
        // To that moment of the tick count's 5 s steps (the gauge's), past the repeat rule.
        RunFor(std::chrono::milliseconds((phase_ms + 5000 - GetTickCount() % 5000) % 5000 + 5000));
        suspends = {};
        ce::power::SetSuspendDuration(400ms);
        PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
        RunFor(2ms);
        board->RaisePowerFail(100ms);
        bool safe = false, put_back_asleep = false;
        for (int step = 0; step < 4000 && !put_back_asleep; ++step) {
            RunFor(1ms);
            const bool now_safe = board->GpioOutput(46);
            if (safe && !now_safe && ce::power::Asleep() && suspends.safe_ones_resumed == 0)
                put_back_asleep = true;
            safe = now_safe;
        }
        EXPECT_FALSE(put_back_asleep) << "the outputs were put back while the service's suspend slept";
        EXPECT_FALSE(board->GpioOutput(46)) << "and they were put back after it";
    }
    ce::power::SetTransitionListener(nullptr);
}

TEST_F(PowerFailTest, GpioFortySixHighBeforeStaysHighAndOtherBoardsUseTheirHalRequest) {
    setup.mx_board = false;
    BootUnit();
    // Overrides the low level that BootUnit set. The service must then leave the line high after
    // the resume, which means no access to GPCR1 at all.
    board->Gpio().SetInput(46, true);
    RunFor(3s);
    board->ClearTraces();
    board->RaisePowerFail(2s);
    ASSERT_TRUE(AcknowledgedWithin(1, 10s));
    const auto records = board->PowerFailRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, kHalPowerFailOther);
    for (const Access& a : ServiceTrace()) EXPECT_NE(a.address, kGPCR1);
    EXPECT_TRUE(board->GpioOutput(46));
}

TEST_F(PowerFailTest, InterruptsThatAreNotAPowerFailureOnlyRaiseTheLogFlag) {
    struct {
        const char* what;
        // Time from boot to the interrupt. BootUnit starts the tick count at 0, so 1500 ms falls
        // under the limit of 2000 and 3000 ms is past it.
        std::chrono::milliseconds at;
        bool glitch;  // power good again before the debounce ends
        bool after_handled;
    } const cases[] = {
        {"power good again after the debounce", 3000ms, true, false},
        {"at a tick count of 2000 or less", 1500ms, false, false},
        {"1500 ms after a handled one", 3000ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BootUnit();
        ce::power::Reset();
        int acknowledged = 0;
        const auto boot = clock.Now();
        RunFor(c.at);
        if (c.after_handled) {
            board->RaisePowerFail(500ms);
            ASSERT_TRUE(AcknowledgedWithin(++acknowledged, 10s));
            ASSERT_EQ(board->PowerFailRecords().size(), 1u);
            // The predicate is never true, so this only lets time pass. Handling the first failure
            // already took some, so the wait is the remainder up to boot + 3000 + 1500 ms, and the
            // second interrupt comes 1500 ms after the first was raised.
            RunUntil([] { return false; }, boot + c.at + 1500ms - clock.Now());
        }
        // Baselines are taken after any handled failure, so the checks below see only what the
        // second interrupt adds.
        const auto logged = LoggedPowerFailFlags();
        const size_t records = board->PowerFailRecords().size();
        const int suspends = ce::power::SuspendCount();
        if (c.glitch)
            board->RaisePowerGlitch(2ms);
        else
            board->RaisePowerFail(500ms);
        // An interrupt that is turned down must still be acknowledged, and quickly, since no
        // suspend is waited for.
        ASSERT_TRUE(AcknowledgedWithin(++acknowledged, 1s));
        EXPECT_EQ(board->PowerFailRecords().size(), records);
        EXPECT_EQ(ce::power::SuspendCount(), suspends);
        RunFor(6s);
        // The flags are per log line: a handled event in the same cycle would share it.
        if (!c.after_handled) {
            EXPECT_EQ(LoggedPowerFailFlags(), std::make_pair(logged.first + 1, logged.second));
        }
    }
}

// A 20 ms drop of the power-good line outlasts the default debounce of 8 ms, but not one
// of 50 ms set as PFIdebounce.
TEST_F(PowerFailTest, TheDebounceTimeComesFromTheRegistry) {
    // The default case goes first, before PFIdebounce is written. The value 0x32 is 50, so the
    // same 20 ms drop gives one HAL record and then none, while the interrupt is acknowledged both
    // times.
    struct {
        const char* what;
        const char* reg;
        size_t records;
    } const cases[] = {
        {"default debounce", "", 1},
        {"PFIdebounce 50 ms",
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"PFIdebounce\"=dword:00000032\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddReg(c.reg);
        BootUnit();
        RunFor(3s);
        board->RaisePowerGlitch(20ms);
        ASSERT_TRUE(AcknowledgedWithin(1, 10s));
        EXPECT_EQ(board->PowerFailRecords().size(), c.records);
    }
}

TEST_F(PowerFailTest, TheTickCountWrappingBetweenTwoFailuresStillLetsTheSecondThrough) {
    // The count starts 5000 ms short of its top, so the first failure comes about 2000 ms before
    // the wrap and the second about 3000 ms after it. The second count is the smaller number, yet
    // the unsigned difference is still about 5 s; that count is also past the 2000 ms limit after
    // a start.
    BootUnit(0xFFFFFFFFu - 5000);
    RunFor(3s);
    board->RaisePowerFail(500ms);
    ASSERT_TRUE(AcknowledgedWithin(1, 10s));
    RunFor(5s);  // the tick count wraps meanwhile
    // Makes sure the wrap really happened; before it the count would be close to 0xFFFFFFFF.
    ASSERT_LT(GetTickCount(), 0x80000000u);
    board->RaisePowerFail(500ms);
    ASSERT_TRUE(AcknowledgedWithin(2, 10s));
    EXPECT_EQ(board->PowerFailRecords().size(), 2u);
    EXPECT_EQ(ce::power::SuspendCount(), 2);
}

// A boot just before the tick count wraps, and three events across the wrap: each is
// judged by the time since the last handled one, not by a tick count the wrap bent.
TEST_F(PowerFailTest, TheRepeatRuleHoldsAcrossTheWrapOfTheTickCount) {
    BootUnit(0xFFFFFFFFu - 5000);
    const auto boot = clock.Now();
    auto raise_at = [&](std::chrono::milliseconds at) {
        RunFor(boot + at - clock.Now());
        board->RaisePowerFail(500ms);
    };
    struct Event {
        const char* what;
        std::chrono::milliseconds at;  // after boot
        size_t records;                // power-fail records after it
    };
    const Event events[] = {
        {"a failure before the wrap", 3000ms, 1},
        {"a failure 3 s later, after the wrap", 6000ms, 2},
        {"a repeat 1.5 s after it", 7500ms, 2},
        {"a failure 3 s after the repeat", 10500ms, 3},
    };
    int acknowledged = 0;
    for (const Event& e : events) {
        SCOPED_TRACE(e.what);
        raise_at(e.at);
        ASSERT_TRUE(AcknowledgedWithin(++acknowledged, 1400ms));
        EXPECT_EQ(board->PowerFailRecords().size(), e.records);
        EXPECT_EQ(ce::power::SuspendCount(), static_cast<int>(e.records));
    }
    EXPECT_LT(GetTickCount(), 0x80000000u);  // the wrap came between the first two
}

// When the service cannot make its event or bind interrupt 34 it ends at once, quietly: a
// power failure then changes nothing, and the rest of the driver runs on.
TEST_F(PowerFailTest, TheServiceEndsQuietlyWhenItsEventOrInterruptCannotBeHad) {
    enum class Cause { kInterruptTaken, kNoEvent };
    for (const Cause cause : {Cause::kInterruptTaken, Cause::kNoEvent}) {
        SCOPED_TRACE(cause == Cause::kInterruptTaken ? "interrupt 34 bound elsewhere"
                                                     : "no event for it");
        setup.mx_board = false;  // no expansion relay: the service is the first thread
        HANDLE taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (cause == Cause::kInterruptTaken) {
            ArmBeforeBoot([taken] { ASSERT_TRUE(InterruptInitialize(kIrq, taken, nullptr, 0)); });
        } else {
            // The event made next is the service's: the board-revision request comes just
            // before the service starts, and start-up waits at its first GPIO write (the AC
            // sense line) until the service has ended.
            ArmBeforeBoot([this] {
                ce::hal::RegisterHandler(kHalBoardRevision,
                                         [](void*, DWORD, void* out, DWORD size, DWORD* returned) {
                                             const DWORD revision = 0x28;  // not MX
                                             if (!out || size < sizeof revision) return FALSE;
                                             std::memcpy(out, &revision, sizeof revision);
                                             if (returned) *returned = sizeof revision;
                                             ce::faults::FailEventCreation(1);
                                             return TRUE;
                                         });
                board->Gpio().SetChangeObserver([this] {
                    board->Ac97().ResetLineChanged();
                    for (int ms = 0; ms < 1000 && !CellWatchThreads().empty(); ++ms) Sleep(1);
                });
            });
        }
        BootUnit();
        board->Gpio().SetChangeObserver([this] { board->Ac97().ResetLineChanged(); });
        ce::power::Reset();
        RunFor(3s);
        const std::vector<int> priorities = CellWatchThreads();
        EXPECT_EQ(std::count(priorities.begin(), priorities.end(), 25), 0) << "the service runs";
        EXPECT_EQ(ce::interrupts::IsBound(kIrq), cause == Cause::kInterruptTaken);
        board->RaisePowerFail(500ms);
        RunFor(3s);
        EXPECT_TRUE(board->PowerFailRecords().empty());
        EXPECT_EQ(ce::power::SuspendCount(), 0);
        EXPECT_EQ(board->PowerButtonRequests(), 0);
        EXPECT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
        Shutdown();
        if (cause == Cause::kInterruptTaken) InterruptDisable(kIrq);
        CloseHandle(taken);
    }
}

TEST_F(PowerFailTest, PowerButtonDriverMissingOrLate) {
    struct {
        const char* what;
        bool present;
        std::chrono::milliseconds delay;
        std::chrono::seconds raise_at;
        int button_requests;
        int suspend_keys;
    } const cases[] = {
        {"missing for the whole minute", false, 0ms, 61s, 0, 1},
        {"present after 10 s", true, 10000ms, 12s, 1, 0},
        // Sixty attempts, a second apart: the sixtieth finds a driver that came at 59.5 s,
        // and none is made after 60 s.
        {"present after 59.5 s", true, 59500ms, 62s, 1, 0},
        {"present after 60.5 s", true, 60500ms, 62s, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setup.board = [&c](sim::BoardDescription& d) {
            d.power_button_present = c.present;
            d.power_button_delay = c.delay;
        };
        BootUnit();
        ce::power::Reset();
        RunFor(c.raise_at);
        board->RaisePowerFail(2s);
        ASSERT_TRUE(AcknowledgedWithin(1, 10s));
        EXPECT_EQ(board->PowerButtonRequests(), c.button_requests);
        EXPECT_EQ(ce::power::SuspendKeyCount(), c.suspend_keys);
        EXPECT_EQ(ce::power::SuspendCount(), 1);
    }
}

TEST_F(PowerFailTest, ShutdownEndsTheServiceDuringTheOpenAttemptsAndTheSuspendWait) {
    // Without the driver the service is still trying to open it at 5 s, so this shutdown has to
    // interrupt those attempts.
    setup.board = [](sim::BoardDescription& d) { d.power_button_present = false; };
    BootUnit();
    RunFor(5s);
    auto before = clock.Now();
    Shutdown();
    EXPECT_LT(clock.Now() - before, 1s);

    // A suspend request that has no effect leaves the service polling, unacknowledged.
    setup.board = [](sim::BoardDescription& d) { d.power_button_suspends = false; };
    BootUnit();
    RunFor(3s);
    board->RaisePowerFail();
    RunFor(2s);
    // One request and no acknowledgement show that the service is inside its wait for the suspend
    // when the second shutdown comes. Both shutdowns must end within 1 s of virtual time.
    EXPECT_EQ(board->PowerButtonRequests(), 1);
    EXPECT_EQ(ce::interrupts::DoneCount(kIrq), 0);
    before = clock.Now();
    Shutdown();
    EXPECT_LT(clock.Now() - before, 1s);
}

}  // namespace
}  // namespace cellwatch_test
