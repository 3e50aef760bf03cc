// The CSV log that the gauge cycle writes: where the file goes, its header, its lines and
// the events they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ce/hal.h"
#include "ce/power.h"
#include "gauge_fixture.h"

namespace gauge_test {
namespace {

constexpr DWORD kHalDeviceId = 0x01010054;
constexpr const char* kHeaderLine =
    "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,PIC Charge "
    "Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,SPS BatteryFlag,SPS "
    "BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,SPS BatteryTemperature,SPS "
    "BatteryChemistry,Reboot,Suspend,PFI IRQ,PFI Critical Suspend,Low Batt,Very Low Batt";

class BatteryLogTest : public GaugeTest {
  protected:
    BatteryLogTest() {
        AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"LogEnable\"=dword:1\n");
    }
    // The local date as the log's file name shows it.
    static std::string Date() {
        SYSTEMTIME t{};
        GetLocalTime(&t);
        char text[32];
        std::snprintf(text, sizeof text, "%d_%02d_%02d", t.wYear, t.wMonth, t.wDay);
        return text;
    }
    // Sets the local clock to the given time of today.
    static bool SetClockTo(WORD hour, WORD minute, WORD second) {
        SYSTEMTIME t{};
        GetLocalTime(&t);
        t.wHour = hour;
        t.wMinute = minute;
        t.wSecond = second;
        return SetLocalTime(&t);
    }
    // Answers the device-id request with `id` in bytes 8 to 15.
    static void DeviceIdIs(const std::string& id) {
        ce::hal::RegisterHandler(
            kHalDeviceId, [id](void*, DWORD, void* out, DWORD out_size, DWORD* returned) {
                BYTE answer[16] = {};
                std::memcpy(answer + 8, id.data(), std::min<size_t>(id.size(), 8));
                if (!out || out_size < sizeof answer) return FALSE;
                std::memcpy(out, answer, sizeof answer);
                if (returned) *returned = sizeof answer;
                return TRUE;
            });
    }
};

TEST_F(BatteryLogTest, FirstCycleMakesTheFolderAndTheNextOneStartsTheFile) {
    std::vector<Reading> readings(3);
    readings[1].have_packet = false;
    readings[2].version = 0x0107;
    readings[2].status = 0x0220;  // full charge of a NiMH pack: flag HIGH, 100 %
    ReplayReadings(readings);
    ASSERT_TRUE(Boot());
    RunFor(1s);
    EXPECT_TRUE(LogFiles().empty());  // no folder yet: this cycle only creates it
    EXPECT_TRUE(std::filesystem::is_directory(LogFolder()));

    RunFor(10s);
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, "PMX01234_" + Date() + ".csv");
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size() + 2, 342u);
    EXPECT_EQ(lines[0].rfind("Time,Have Packet,", 0), 0u);
    // The reading without a packet: zeros and the unknown record. Reboot is still pending:
    // the first line written carries it.
    EXPECT_EQ(lines[1].substr(8), ",0,0,0,0,0,0,0x0,0,0x0,0,255,255,0,0,0,255,1,0,0,0,0,0");
    const std::vector<std::string> full = Fields(lines[2]);
    ASSERT_EQ(full.size(), 23u);
    EXPECT_EQ(full[1], "1");
    EXPECT_EQ(full[7], "0x107");
    EXPECT_EQ(full[9], "0x220");
    EXPECT_EQ(full[11], "1");    // BatteryFlag
    EXPECT_EQ(full[12], "100");  // BatteryLifePercent
    EXPECT_EQ(full[13], "3800");
    EXPECT_EQ(full[16], "3");
    EXPECT_EQ(full[17], "0");  // Reboot went with the first line
    EXPECT_EQ(files[0].second.substr(files[0].second.size() - 2), "\r\n");
}

// A board without "PIC1:": the port never opens, every cycle runs without readings and
// logs them, and the commands that go to the PIC are dropped.
TEST_F(BatteryLogTest, WithoutAPicPortEveryCycleLogsNoPacket) {
    CreateDirectoryW(u"Battery Logs", nullptr);
    ArmBeforeBoot([this] { pic.reset(); });
    ASSERT_TRUE(Boot());
    RunFor(16s);
    const SYSTEM_POWER_STATUS_EX2 status = ReadStatus(true);
    EXPECT_EQ(status.BatteryFlag, BATTERY_FLAG_UNKNOWN);
    EXPECT_EQ(status.BatteryChemistry, BATTERY_CHEMISTRY_UNKNOWN);
    EXPECT_EQ(Private(9, nullptr, 0, nullptr, 0), 0u);  // command 5 goes nowhere
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_EQ(lines.size(), 5u);  // the header and the cycles at 0.755, 5, 10 and 15 s
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(8, 42), ",0,0,0,0,0,0,0x0,0,0x0,0,255,255,0,0,0,255")
            << lines[i];
    Shutdown();
}

TEST_F(BatteryLogTest, OneLinePerCycleWithTheTimeSpacePadded) {
    CreateDirectoryW(u"Battery Logs", nullptr);
    ASSERT_TRUE(SetClockTo(7, 5, 0));
    ASSERT_TRUE(Boot());
    RunFor(11s);
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].substr(0, 9), " 7: 5: 0,");
    EXPECT_EQ(lines[2].substr(0, 9), " 7: 5: 5,");
    EXPECT_EQ(lines[3].substr(0, 9), " 7: 5:10,");
    EXPECT_EQ(Fields(lines[1])[17], "1");
    EXPECT_EQ(Fields(lines[2])[17], "0");
}

// A run that was killed while it appended a line leaves that line without its CR LF; the
// next run ends it before appending, so its own lines read whole.
TEST_F(BatteryLogTest, ALineCutShortIsEndedBeforeTheNextLine) {
    CreateDirectoryW(u"Battery Logs", nullptr);
    ASSERT_TRUE(SetClockTo(9, 0, 0));
    const std::string path = LogFolder() + "/PMX01234_" + Date() + ".csv";
    const std::string broken = " 8:59:55,1,2700,2700,10";
    std::ofstream(path, std::ios::binary) << kHeaderLine << "\r\n" << broken;
    ASSERT_TRUE(Boot());
    RunFor(2s);
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], broken);
    EXPECT_EQ(lines[2].substr(0, 9), " 9: 0: 0,");
    EXPECT_EQ(Fields(lines[2]).size(), 23u);
}

TEST_F(BatteryLogTest, NewDayStartsANewFile) {
    CreateDirectoryW(u"Battery Logs", nullptr);
    ASSERT_TRUE(SetClockTo(23, 59, 50));
    const std::string today = Date();
    ASSERT_TRUE(Boot());
    RunFor(6s);
    const std::string yesterday = today;
    RunFor(10s);
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::string& first =
        files[0].first == "PMX01234_" + yesterday + ".csv" ? files[0].second : files[1].second;
    const std::string& second = &first == &files[0].second ? files[1].second : files[0].second;
    EXPECT_EQ(Lines(first).size(), 3u);   // header and the lines of 23:59:50 and :55
    EXPECT_EQ(Lines(second).size(), 3u);  // its own header, 00:00:00 and :05
    EXPECT_EQ(Lines(second)[1].substr(0, 9), " 0: 0: 0,");
}

TEST_F(BatteryLogTest, DeviceIdCannotLeadOutOfTheLogFolder) {
    struct Case {
        const char* id;
        bool fails;
        std::string name;
    };
    const Case kCases[] = {
        {"..\\..\\x", false, "______x_"},
        {"a/b:c", false, "a_b_c_"},
        {"", true, "_"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.id);
        std::filesystem::remove_all(LogFolder());
        CreateDirectoryW(u"Battery Logs", nullptr);
        ArmBeforeBoot([&c] {
            if (c.fails)
                ce::hal::RegisterHandler(kHalDeviceId,
                                         [](void*, DWORD, void*, DWORD, DWORD*) { return FALSE; });
            else
                DeviceIdIs(c.id);
        });
        ASSERT_TRUE(Boot());
        RunFor(1s);
        const auto files = LogFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].first, c.name + Date() + ".csv");
        // Nothing was written outside the folder.
        size_t outside = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(DeviceRoot()))
            outside += entry.is_regular_file() && entry.path().extension() == ".csv" &&
                       entry.path().parent_path() != LogFolder() &&
                       entry.path().filename() != "replay.csv";  // the fixture's own
        EXPECT_EQ(outside, 0u);
        Shutdown();
    }
}

TEST_F(BatteryLogTest, ResumeIsLoggedOnceInTheNextLine) {
    CreateDirectoryW(u"Battery Logs", nullptr);
    ASSERT_TRUE(Boot());
    RunFor(6s);
    ce::power::SetSuspendDuration(1s);
    ce::power::Suspend();
    RunFor(10s);
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_GE(lines.size(), 5u);
    int suspends = 0;
    for (size_t i = 1; i < lines.size(); ++i) suspends += Fields(lines[i])[18] == "1";
    EXPECT_EQ(suspends, 1);
    EXPECT_EQ(Fields(lines[1])[18], "0");
    EXPECT_EQ(Fields(lines[2])[18], "0");
}

}  // namespace
}  // namespace gauge_test
