// The gauge thread and cycle on the simulated board: when commands go to the PIC and what
// they carry, which answers the link accepts, the calibration request, the notifications
// on external power, and the suspend request of a critical battery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ce/comm.h"
#include "ce/devices.h"
#include "ce/power.h"
#include "ce/process.h"
#include "ce/serial.h"
#include "gauge_fixture.h"
#include "sim/board/board.h"

namespace gauge_test {
namespace {

class GaugeThreadTest : public GaugeTest {};

TEST_F(GaugeThreadTest, CommandsLeaveOnTheMultiplesOfThePollInterval) {
    ASSERT_TRUE(Boot());
    const DWORD boot_tick = GetTickCount();
    // The first command goes out at once, the next ones on the multiples of 5000 ms.
    std::vector<DWORD> ticks;
    for (size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(RunUntil([&] { return Commands().size() >= n; }, 10s));
        ticks.push_back(GetTickCount());
    }
    EXPECT_LT(ticks[0] - boot_tick, 50u);
    for (size_t i = 1; i < ticks.size(); ++i) {
        // Written on the multiple; seen here when time next moves, after the 5 ms pause.
        EXPECT_LE(ticks[i] % 5000, 5u) << i;
        EXPECT_EQ(ticks[i] / 5000, ticks[i - 1] / 5000 + 1) << i;
    }
    EXPECT_EQ(Commands(), (std::vector<BYTE>{0x80, 0x80, 0x80, 0x80}));
}

TEST_F(GaugeThreadTest, CycleRunsAboutSevenHundredFiftyFiveMillisecondsAfterItsCommand) {
    ASSERT_TRUE(Boot());
    RunFor(740ms);
    EXPECT_EQ(ReadStatus(true).BatteryChemistry, 0);  // not yet
    RunFor(60ms);
    EXPECT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
}

TEST_F(GaugeThreadTest, CommandByteCarriesVehicleModeAndTheResetAcknowledgement) {
    // Vehicle mode on and the saved charge at 95 %: the PIC is told once the percent is
    // known and above 90.
    AddReg(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"Vehicle\"=dword:1\n"
        "\"SoftReset\"=dword:1\n\"ChargeValid\"=dword:1\n\"Charge\"=dword:00173180\n");
    std::vector<Reading> readings(5);
    readings[2].status = 0x0060;  // the PIC asks the gauge to start over
    ReplayReadings(readings);
    ASSERT_TRUE(Boot());
    RunFor(21s);
    // 0: percent 0 before any cycle; 1: 95 %; 2: 95 %; 3: the reset is acknowledged, the
    // charge is half a pack; 4: nothing left to acknowledge.
    EXPECT_EQ(Commands(), (std::vector<BYTE>{0x80, 0xA0, 0xA0, 0xC0, 0x80}));
}

TEST_F(GaugeThreadTest, LinkAcceptsOnlyCompleteFrames) {
    struct Case {
        const char* what;
        sim::pic::Faults faults;
        bool accepted;
    };
    sim::pic::Faults pieces;
    pieces.chunks = {7, 7};  // 7, 7 and the last 5
    pieces.chunk_pause = 50ms;
    sim::pic::Faults slow_pieces = pieces;
    slow_pieces.chunk_pause = 400ms;  // the rest comes after the third extra read
    sim::pic::Faults short_frame;
    short_frame.missing_bytes = 1;
    sim::pic::Faults long_frame;
    long_frame.extra_bytes = 1;
    sim::pic::Faults lead;
    lead.wrong_lead = true;
    sim::pic::Faults checksum;
    checksum.wrong_checksum = true;
    sim::pic::Faults silent;
    silent.silent = true;
    const Case kCases[] = {
        {"whole frame", {}, true},
        {"pieces of 7, 7 and 5", pieces, true},
        {"last piece too late", slow_pieces, false},
        {"18 bytes", short_frame, false},
        {"20 bytes", long_frame, false},
        {"lead byte 0x02", lead, false},
        {"checksum off by one", checksum, false},
        {"no answer", silent, false},
    };
    // The answer starts about 685 ms after the command, so that its first piece is what the
    // cycle's first read finds and the others arrive between the extra reads.
    setup.pic_answer_delay = 640ms;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ArmBeforeBoot([this, &c] { pic->firmware()->SetFaults(c.faults); });
        ASSERT_TRUE(Boot());
        RunFor(2500ms);
        const SYSTEM_POWER_STATUS_EX2 s = ReadStatus(true);
        if (c.accepted) {
            EXPECT_EQ(s.BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
            EXPECT_NE(s.BatteryVoltage, 0u);
        } else {
            EXPECT_EQ(s.BatteryChemistry, BATTERY_CHEMISTRY_UNKNOWN);
            EXPECT_EQ(s.BatteryFlag, BATTERY_FLAG_UNKNOWN);
            EXPECT_EQ(s.BatteryLifePercent, BATTERY_PERCENTAGE_UNKNOWN);
            EXPECT_EQ(s.BatteryVoltage, 0u);
        }
        Shutdown();
    }
}

// "PIC1:" as a port that refuses its read time-outs until told otherwise, counting reads
// and keeping the line settings it was given.
class RefusingPort : public ce::devices::StreamDevice {
  public:
    std::atomic<bool> refuse{true};
    std::atomic<int> reads{0};
    std::atomic<DWORD> set_baud{0};  // 0 until a DCB was written
    DWORD Read(DWORD_PTR, void*, DWORD) override {
        ++reads;
        return 0;
    }
    DWORD Write(DWORD_PTR, const void*, DWORD count) override { return count; }
    BOOL IOControl(DWORD_PTR, DWORD code, BYTE* in, DWORD in_size, BYTE* out, DWORD out_size,
                   DWORD* returned) override {
        if (code == ce::serial::IOCTL_SERIAL_SET_TIMEOUTS) return refuse ? FALSE : TRUE;
        if (code == ce::serial::IOCTL_SERIAL_SET_DCB && in && in_size >= sizeof(DCB)) {
            DCB dcb{};
            std::memcpy(&dcb, in, sizeof dcb);
            set_baud = dcb.BaudRate;
        }
        if (code == ce::serial::IOCTL_SERIAL_GET_DCB && out && out_size >= sizeof(DCB)) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            dcb.BaudRate = CBR_9600;
            dcb.ByteSize = 8;
            std::memcpy(out, &dcb, sizeof dcb);
            if (returned) *returned = sizeof dcb;
        }
        return TRUE;
    }
};

// "PIC1:" as a port whose reads deliver the given pieces of one valid frame, one piece
// per read, recording when each read was made.
class PiecewisePort : public RefusingPort {
  public:
    explicit PiecewisePort(std::vector<size_t> pieces) : pieces_(std::move(pieces)) {
        refuse = false;
        frame_[0] = 0x01;
        frame_[1] = 0x8C;  // HiVoltAdc 2700
        frame_[2] = 0x0A;
        frame_[15] = 0x20;  // Status: BatteryValid
        for (int i = 1; i <= 16; ++i) frame_[17] = static_cast<BYTE>(frame_[17] + frame_[i]);
    }
    DWORD Read(DWORD_PTR, void* buffer, DWORD count) override {
        read_ticks.push_back(GetTickCount());
        if (next_ >= pieces_.size()) return 0;
        const size_t size = std::min<size_t>(pieces_[next_++], count);
        std::memcpy(buffer, frame_ + offset_, size);
        offset_ += size;
        return static_cast<DWORD>(size);
    }
    std::vector<DWORD> read_ticks;

  private:
    std::vector<size_t> pieces_;
    size_t next_ = 0;
    size_t offset_ = 0;
    BYTE frame_[19] = {};
};

TEST_F(GaugeThreadTest, FrameInPiecesIsReadWithAPauseForEachMissingByte) {
    auto port = std::make_shared<PiecewisePort>(std::vector<size_t>{7, 7, 5});
    ArmBeforeBoot([this, port] {
        pic.reset();
        ASSERT_TRUE(ce::devices::RegisterDevice(u"PIC1:", port));
    });
    ASSERT_TRUE(Boot());
    RunFor(1500ms);
    ASSERT_EQ(port->read_ticks.size(), 3u);
    EXPECT_EQ(port->read_ticks[1] - port->read_ticks[0], 108u);  // 9 ms for each of 12 bytes
    EXPECT_EQ(port->read_ticks[2] - port->read_ticks[1], 45u);   // and for each of 5
    EXPECT_EQ(ReadStatus(true).BatteryVoltage, 61u * 2700 / 100);
    Shutdown();
    ce::devices::UnregisterDevice(u"PIC1:");
}

TEST_F(GaugeThreadTest, PortWithoutReadTimeoutsIsNotReadUntilTheyApply) {
    auto port = std::make_shared<RefusingPort>();
    ArmBeforeBoot([this, port] {
        pic.reset();
        ASSERT_TRUE(ce::devices::RegisterDevice(u"PIC1:", port));
    });
    ASSERT_TRUE(Boot());
    RunFor(11s);
    EXPECT_EQ(port->reads, 0);
    EXPECT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_UNKNOWN);
    port->refuse = false;
    RunFor(5s);
    EXPECT_GT(port->reads, 0);
    // The line settings that start-up skipped are applied with the time-outs.
    EXPECT_EQ(port->set_baud, DWORD{CBR_1200});
    Shutdown();
    ce::devices::UnregisterDevice(u"PIC1:");
}

TEST_F(GaugeThreadTest, ControlPanelIsStartedOnceTheShellIsReady) {
    setup.shell_ready_at_boot = false;
    ASSERT_TRUE(Boot());
    RunFor(11s);
    EXPECT_TRUE(ce::process::Launches().empty());
    SignalShellReady();
    RunFor(11s);
    const std::vector<ce::process::Launch> launches = ce::process::Launches();
    ASSERT_EQ(launches.size(), 1u);  // asked once, then the gauge waits for the answer
    EXPECT_EQ(launches[0].application, u"ctlpnl.exe");
    EXPECT_EQ(launches[0].command_line, u"cplmain,3,3");
}

TEST_F(GaugeThreadTest, ChargeFormZeroRestoresTheSavedCharge) {
    AddReg(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"ChargeForm\"=dword:0\n"
        "\"Charge\"=dword:000c3500\n");  // 800000 units: 50 % of a 4000 mAh pack
    // The PIC's counters have run for a while: the restored charge is counted from them,
    // not from before them.
    Reading counted;
    counted.charge = 1200;
    counted.discharge = 40000;
    ReplayReadings({counted, counted});
    ASSERT_TRUE(Boot());
    RunFor(1s);
    EXPECT_TRUE(ce::process::Launches().empty());
    EXPECT_EQ(RegDword(u"ChargeValid"), 1u);
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 50);
}

TEST_F(GaugeThreadTest, ExternalPowerChangesReachTheBacklightAndThePowerManager) {
    HANDLE activity = nullptr;
    ASSERT_TRUE(Boot());
    activity = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PowerManager/ActivityTimer/UserActivity");
    ASSERT_NE(activity, nullptr);
    RunFor(6s);
    EXPECT_TRUE(board->BacklightCalls().empty());
    EXPECT_EQ(WaitForSingleObject(activity, 0), WAIT_TIMEOUT);

    SetAc(true);
    RunFor(5s);
    EXPECT_EQ(board->BacklightCalls(), (std::vector<sim::BacklightCall>{{6, 1, 4}}));
    EXPECT_EQ(WaitForSingleObject(activity, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReadStatus(true).ACLineStatus, AC_LINE_ONLINE);

    SetAc(false);
    RunFor(10s);
    EXPECT_EQ(board->BacklightCalls(),
              (std::vector<sim::BacklightCall>{{6, 1, 4}, {6, 0, 4}}));  // once per change
    EXPECT_EQ(ReadStatus(true).ACLineStatus, AC_LINE_OFFLINE);
    CloseHandle(activity);
}

TEST_F(GaugeThreadTest, CriticalBatteryOffExternalPowerAsksForASuspend) {
    ce::power::SetSuspendOnRequest(false);
    // 3050 mV: below the NiMH critical line of 3100 mV once four samples are in.
    std::vector<Reading> readings(10, Reading{}.Adc(2500));
    readings.push_back(Reading{}.Adc(2500));
    readings.back().ac = true;
    ReplayReadings(readings);
    ASSERT_TRUE(Boot());
    RunFor(31s);  // seven cycles: critical from the fourth, the first request in the sixth
    EXPECT_EQ(ReadStatus(true).BatteryFlag, BATTERY_FLAG_CRITICAL);
    EXPECT_EQ(ce::power::SuspendKeyCount(), 1);
    RunFor(15s);  // cycles 8 to 10: a request every second cycle
    EXPECT_EQ(ce::power::SuspendKeyCount(), 3);
    RunFor(5s);  // the eleventh, on external power: no longer critical
    EXPECT_EQ(ReadStatus(true).BatteryFlag, BATTERY_FLAG_LOW);
    EXPECT_EQ(ce::power::SuspendKeyCount(), 3);
    ce::power::SetSuspendOnRequest(true);
}

}  // namespace
}  // namespace gauge_test
