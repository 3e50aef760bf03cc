// The microcontroller attached as "PIC1:" on the in-process line, through the calls the
// battery driver makes, under virtual time: frame exchange and byte timing at 1200 baud,
// a chunked answer, the pack following the clock and external power, a replayed log, and
// attaching and detaching.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ce/clock.h"
#include "ce/comm.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "frame_reader.h"
#include "sim/pic/attach.h"

namespace {

using sim::pic::Nanos;
using std::chrono::hours;
using std::chrono::milliseconds;

double Ms(Nanos t) {
    // A floating-point duration keeps the fraction: 8,333,333 ns becomes 8.333333, where a cast to
    // whole milliseconds would give 8 and miss the 0.01 tolerances.
    return std::chrono::duration<double, std::milli>(t).count();
}

class PicLineTest : public ::testing::Test {
  protected:
    void SetUp() override { ce::registry::UseMemoryHive(); }
    // The handle is closed while the model behind it still exists, then the model is detached.
    // Both happen before the members are destroyed, so virtual time is still in force.
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        pic_.reset();
    }

    // Attaches and opens the port as the battery driver does.
    void AttachAndOpen(sim::pic::PicConfig config = {}) {
        std::string error;
        pic_ = sim::pic::Attach(config, &error);
        // A failed ASSERT leaves only this helper and not the calling test. These macros need a
        // function that returns void, which is why the error is not returned to the caller.
        ASSERT_NE(pic_, nullptr) << error;
        ASSERT_EQ(pic_->backend(), sim::pic::Backend::kLine);
        port_ = CreateFileW(u"PIC1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(pic_test::SetPicLine(port_, nullptr));
        // With MAXDWORD in the first two fields a read returns at once with whatever is buffered.
        // If nothing is, it waits up to 250 ms for a first byte.
        SetTimeouts({MAXDWORD, MAXDWORD, 250, 0, 0});
    }
    void SetTimeouts(COMMTIMEOUTS timeouts) { ASSERT_TRUE(SetCommTimeouts(port_, &timeouts)); }
    void Command(BYTE command) {
        const BYTE frame[3] = {command, command, 0xBA};
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(port_, frame, 3, &written, nullptr));
        ASSERT_EQ(written, 3u);
    }
    std::vector<BYTE> Read(DWORD count = 100) {
        std::vector<BYTE> buffer(count);
        DWORD got = 0;
        // A read that times out still succeeds and gives zero bytes, so silence shows up as an
        // empty vector and not as a failure. EXPECT is used because ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(ReadFile(port_, buffer.data(), count, &got, nullptr));
        buffer.resize(got);
        return buffer;
    }
    // A poll as the gauge makes it: command, 750 ms, one read of what is buffered.
    std::optional<sim::pic::Packet> Poll(BYTE command = 0x80) {
        Command(command);
        // The whole exchange takes about 203 ms (25 out, 20 latency, 158.3 back), so an unbroken
        // frame is fully buffered by the time of the read.
        Sleep(750);
        return pic_test::DecodeFrame(Read());
    }

    // Declared first so that it is built before the attachment and destroyed after it.
    ce::clock::VirtualTimeScope clock_;
    std::unique_ptr<sim::pic::Attachment> pic_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(PicLineTest, FrameExchangeAtTwelveHundredBaudOnTheVirtualClock) {
    AttachAndOpen();
    // Waiting for all 19 bytes: 3 command bytes out (25 ms), 20 ms latency, 19 bytes back
    // at 8.33 ms each.
    SetTimeouts({0, 0, 0, 0, 0});
    Nanos start = clock_.Now();
    Command(0x80);
    // With all timeouts zero the read blocks until its one byte has arrived, so the clock
    // afterwards gives that byte's arrival time.
    std::vector<BYTE> first = Read(1);
    EXPECT_NEAR(Ms(clock_.Now() - start), 25 + 20 + 8.3333, 0.01);
    for (int i = 1; i < 19; ++i) {
        const Nanos before = clock_.Now();
        std::vector<BYTE> next = Read(1);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_NEAR(Ms(clock_.Now() - before), 8.3333, 0.01);
        first.push_back(next[0]);
    }
    EXPECT_NEAR(Ms(clock_.Now() - start), 25 + 20 + 19 * 8.3333, 0.01);
    const auto packet = pic_test::DecodeFrame(first);
    ASSERT_TRUE(packet);
    EXPECT_NE(packet->Status & sim::pic::kStatusBatteryValid, 0);
    EXPECT_NEAR(pic_test::PackMillivolts(*packet), 3690, 20);  // 80 percent under load

    // The gauge's way: after 750 ms the whole frame is buffered and comes at once.
    SetTimeouts({MAXDWORD, MAXDWORD, 250, 0, 0});
    Command(0x80);
    Sleep(750);
    start = clock_.Now();
    EXPECT_EQ(Read().size(), 19u);
    // The clock must not move at all: the read finds all 19 bytes waiting and returns without
    // using its 250 ms, though it asked for 100.
    EXPECT_EQ(clock_.Now(), start);
    EXPECT_EQ(pic_->firmware()->Commands(), (std::vector<BYTE>{0x80, 0x80}));
}

TEST_F(PicLineTest, ChunkedAnswerArrivesInPiecesWithThePausesBetween) {
    AttachAndOpen();
    pic_->firmware()->SetFaults({.chunks = {7, 7}, .chunk_pause = milliseconds(100)});
    SetTimeouts({0, 0, 0, 0, 0});
    Command(0x80);
    // The first byte is read and dropped, so gaps[0] is the time between bytes 1 and 2 and gaps[6]
    // the time before byte 8.
    Read(1);
    std::vector<double> gaps;
    for (int i = 1; i < 19; ++i) {
        const Nanos before = clock_.Now();
        ASSERT_EQ(Read(1).size(), 1u);
        gaps.push_back(Ms(clock_.Now() - before));
    }
    for (size_t i = 0; i < gaps.size(); ++i) {
        const bool after_piece = i == 6 || i == 13;  // before bytes 8 and 15
        // A pause adds to the next byte's own time on the line: 100 + 8.3333 ms.
        EXPECT_NEAR(gaps[i], after_piece ? 108.3333 : 8.3333, 0.01) << i;
    }
    // A silent microcontroller: the read gives up after its 250 ms.
    pic_->firmware()->SetFaults({.silent = true});
    SetTimeouts({MAXDWORD, MAXDWORD, 250, 0, 0});
    EXPECT_FALSE(Poll());
    const Nanos start = clock_.Now();
    EXPECT_TRUE(Read().empty());
    EXPECT_NEAR(Ms(clock_.Now() - start), 250, 0.01);
}

TEST_F(PicLineTest, PackFollowsThePlatformClockAndExternalPower) {
    std::vector<bool> ac;
    AttachAndOpen({.pack = {.capacity_mah = 4000, .state_of_charge = 0.6, .load_ma = 250},
                   .on_ac_change = [&ac](bool present) { ac.push_back(present); }});
    const auto before = Poll();
    ASSERT_TRUE(before);
    Sleep(3600 * 1000);
    const auto after = Poll();
    ASSERT_TRUE(after);
    // 1000 counts for 250 mAh means four counts per mAh. The tolerance of 1 covers the 750 ms the
    // first poll itself adds to the hour.
    EXPECT_NEAR(after->DischargeCount - before->DischargeCount, 1000, 1);  // 250 mAh in an hour
    EXPECT_LT(pic_test::PackMillivolts(*after), pic_test::PackMillivolts(*before));

    pic_->SetExternalPower(true);
    EXPECT_EQ(ac, std::vector<bool>{true});
    const auto charging = Poll();
    ASSERT_TRUE(charging);
    EXPECT_EQ(charging->Status & sim::pic::kStatusChargePhase, 2);
    // The pack started 40 percent short of 4000 mAh, or 1600 mAh, and lost 250 more in the hour.
    // Six hours must be enough to put back those 1850 mAh, after which the discharge count reads
    // 0.
    Sleep(6 * 3600 * 1000);
    const auto full = Poll();
    ASSERT_TRUE(full);
    EXPECT_NE(full->Status & sim::pic::kStatusFullCharge, 0);
    EXPECT_EQ(full->DischargeCount, 0);
}

TEST_F(PicLineTest, ReplaysACsvLogOverTheLine) {
    const std::filesystem::path path =
        std::filesystem::path(testing::TempDir()) / "pic_replay_log.csv";
    {
        // Binary mode keeps the \r\n endings as written. The enclosing block closes the stream, so
        // the log is complete on disk before Attach opens it.
        std::ofstream out(path, std::ios::binary);
        out << "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,"
               "PIC Discharge Cnt,PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,"
               "SPS ACLineStatus\r\n"
               " 9:30: 0,1,2700,2700,1000,200,100,0x107,581,0x20,0\r\n"
               " 9:30: 5,0,0,0,0,0,0,0x0,0,0x0,1\r\n"
               " 9:30:10,1,2750,2750,990,201,103,0x10C,581,0x221,1\r\n";
    }
    std::vector<bool> ac;
    AttachAndOpen({.trace_path = path.string(),
                   .on_ac_change = [&ac](bool present) { ac.push_back(present); }});
    EXPECT_EQ(Poll(), (sim::pic::Packet{2700, 2700, 1000, 200, 100, 0x107, 581, 0x20}));
    // The row without a packet is used up by this poll and answers nothing, yet its ACLineStatus
    // of 1 is what adds the `true` checked below.
    EXPECT_FALSE(Poll());
    EXPECT_EQ(Poll(), (sim::pic::Packet{2750, 2750, 990, 201, 103, 0x10C, 581, 0x221}));
    EXPECT_EQ(ac, (std::vector<bool>{false, true}));
    EXPECT_FALSE(Poll());  // the log has ended

    std::filesystem::remove(path);
    std::string error;
    // PIC1: is still attached, so another name is used; otherwise the name clash could be reported
    // in place of the deleted log.
    EXPECT_EQ(sim::pic::Attach({.device_name = u"PIC2:", .trace_path = path.string()}, &error),
              nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(PicLineTest, AttachRegistersTheDeviceAndDetachRemovesIt) {
    AttachAndOpen();
    // A second model cannot take the name, and failing leaves the first one in place.
    std::string error;
    // The device name is left at its default, the same one the fixture's attachment holds.
    EXPECT_EQ(sim::pic::Attach({.backend = sim::pic::Backend::kLine}, &error), nullptr);
    EXPECT_NE(error.find("taken"), std::string::npos) << error;
    EXPECT_TRUE(Poll());

    pic_.reset();
    EXPECT_FALSE(ce::devices::DeviceExists(u"PIC1:"));
    // Command and Read still check that their calls succeed, so on the orphaned handle the write
    // is accepted and the read comes back empty.
    EXPECT_FALSE(Poll());  // the open handle now reaches nothing
    CloseHandle(port_);
    // AttachAndOpen overwrites port_ without closing it, and TearDown closes whatever is not
    // INVALID_HANDLE_VALUE, so the old handle is closed and cleared here first.
    port_ = INVALID_HANDLE_VALUE;
    AttachAndOpen();
    EXPECT_TRUE(Poll());
}

TEST_F(PicLineTest, TheRegistryCanPutTheDeviceOnAHostTty) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Platform\\Serial\\PIC1", 0, nullptr, 0, 0,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto set = [&](const char16_t* name, std::u16string value) {
        // The size of a REG_SZ value is in bytes and includes the terminating zero: "tty" is (3 +
        // 1) * 2 = 8.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    };
    set(u"Backend", u"tty");
    set(u"Port", u"/nonexistent/ttyUSB9");
    RegCloseKey(key);
    std::string error;
    // The config is left empty so that the registry decides. The error names the tty path, which
    // shows that both values were read, and the failed attach must leave no PIC1: behind.
    EXPECT_EQ(sim::pic::Attach({}, &error), nullptr);
    EXPECT_NE(error.find("cannot open \"/nonexistent/ttyUSB9\""), std::string::npos) << error;
    EXPECT_FALSE(ce::devices::DeviceExists(u"PIC1:"));
}

}  // namespace
