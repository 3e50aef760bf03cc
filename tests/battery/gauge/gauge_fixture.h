// CellWatch on the simulated board, with what the gauge's tests look at: exact PIC
// readings replayed one per gauge cycle, the gauge's registry values, its private control
// codes and its CSV log.
//
//   class CycleTest : public gauge_test::GaugeTest {};
//   TEST_F(CycleTest, Example) {
//       ReplayReadings({Reading{}.Volts(3800)});
//       ASSERT_TRUE(Boot());
//       RunFor(1s);
//       EXPECT_EQ(ReadStatus(true).BatteryVoltage, 3800u);
//   }
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ce/registry.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace gauge_test {

using namespace std::chrono_literals;

// One replayed PIC answer; the defaults are a fitted NiMH pack at 3800 mV, 62.0 degrees.
struct Reading {
    bool have_packet = true;
    WORD hi = 3115, lo = 3115, batt_temp = 1000, discharge = 0x8000, charge = 0x8000;
    WORD version = 0x0107, ambient = 581, status = 0x0020;
    bool ac = false;

    // hi = lo, for a pack voltage of 61 * 2w / 100 mV.
    Reading& Adc(WORD word) {
        hi = lo = word;
        return *this;
    }
};

class GaugeTest : public cellwatch_test::CellWatchTest {
  protected:
    // The microcontroller answers the n-th command with the n-th reading, then falls
    // silent; external power follows each reading. Holds for every later Boot.
    void ReplayReadings(const std::vector<Reading>& readings) {
        std::ostringstream out;
        out << "Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
               "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus\r\n";
        for (const Reading& r : readings)
            out << (r.have_packet ? 1 : 0) << ',' << r.hi << ',' << r.lo << ',' << r.batt_temp
                << ',' << r.discharge << ',' << r.charge << ",0x" << std::hex << r.version
                << std::dec << ',' << r.ambient << ",0x" << std::hex << r.status << std::dec << ','
                << (r.ac ? 1 : 0) << "\r\n";
        setup.trace_csv = out.str();
        setup.ac_present = !readings.empty() && readings.front().ac;
    }

    std::optional<DWORD> RegDword(LPCWSTR name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return std::nullopt;
        DWORD value = 0, type = 0, size = sizeof value;
        const LONG result =
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
        return value;
    }

    // A private control code; returns the last error it left (0 on success).
    DWORD Private(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned = nullptr) {
        DWORD error = 0;
        const BOOL ok = Ioctl(code, in, in_size, out, out_size, returned, &error);
        return ok ? 0 : error;
    }

    std::vector<BYTE> Commands() const { return pic->firmware()->Commands(); }

    std::string LogFolder() const { return DeviceRoot() + "/Battery Logs"; }
    // The files of the log folder by name, each with its text.
    std::vector<std::pair<std::string, std::string>> LogFiles() const {
        std::vector<std::pair<std::string, std::string>> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            files.emplace_back(entry.path().filename().string(), text.str());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

// The lines of a log file's text, without their CR LF.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

// The comma-separated fields of a log line.
inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
}

}  // namespace gauge_test
