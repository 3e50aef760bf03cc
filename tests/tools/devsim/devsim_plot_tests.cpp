// devsim plot on the logs a run records: a day on battery and on the charger with its
// events drawn as SVG and PNG, two days joined, and damaged logs refused with their line
// while the picture already at the output stays as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/devsim/devsim_process.h"

namespace {

namespace fs = std::filesystem;

// Returns the bytes unchanged, so CRLF line ends and the PNG signature can be compared exactly. A
// file that cannot be opened gives an empty string, which the checks on the contents then report.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The three words go in as the prefix, so sh is what starts; the devsim path that Run appends
// after them only becomes $0 of the script, and devsim itself does not run.
bool HaveGnuplot() {
    return devsim_test::Run({}, "", {"sh", "-c", "command -v gnuplot >/dev/null && exit 0; exit 1"})
               .status == 0;
}

// The recording is made once and shared by the tests, which read day_ and must leave it unchanged.
// Each test writes its pictures and altered logs under names of its own in base_.
class DevsimPlotTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new devsim_test::Scratch("devsim_plot");
        base_ = scratch_->Path();
        // The path is empty when mkdtemp failed; going on would put the root in the current
        // directory.
        ASSERT_FALSE(base_.empty());
        // Half an hour on battery, then an hour on the charger, with a power failure.
        const devsim_test::Result r = devsim_test::Run(
            {"--root", (base_ / "root").string(), "run", "--virtual", "--log", "--charge-form", "0"},
            "wait 30m\nac on\nwait 10m\npowerfail\nwait 50m\n");
        ASSERT_EQ(r.status, 0) << r.err;
        // With more than one log in the folder, the last entry visited would win, and directory
        // order is unspecified.
        for (const auto& entry : fs::directory_iterator(base_ / "root" / "Battery Logs"))
            day_ = entry.path();
        ASSERT_FALSE(day_.empty());
    }
    static void TearDownTestSuite() { delete scratch_; }

    // Runs before each test, after the suite's recording, so the recording is made even where the
    // drawing is skipped.
    void SetUp() override {
        if (!HaveGnuplot()) GTEST_SKIP() << "gnuplot is not installed";
    }

    devsim_test::Result Plot(std::vector<std::string> args) {
        args.insert(args.begin(), "plot");
        return devsim_test::Run(args);
    }

    // Static because googletest builds a new fixture object for each test, while the recording has
    // to outlive them all.
    static devsim_test::Scratch* scratch_;
    static fs::path base_;
    static fs::path day_;
};

devsim_test::Scratch* DevsimPlotTest::scratch_ = nullptr;
fs::path DevsimPlotTest::base_;
fs::path DevsimPlotTest::day_;

TEST_F(DevsimPlotTest, ARecordedDayIsDrawnWithItsChargerPeriodAndEvents) {
    const fs::path svg = base_ / "day.svg";
    const devsim_test::Result r = Plot({day_.string(), "--out", svg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The closing message is expected on standard error even when the plot succeeds.
    EXPECT_NE(r.err.find("drawn in"), std::string::npos) << r.err;
    const std::string picture = ReadFile(svg);
    ASSERT_NE(picture.find("<svg"), std::string::npos);
    // The four panels, the shading's legend and the events the run raised.
    for (const char* label : {"charge (%)", "voltage (mV)", "current (mA)", "temperature",
                              "on external power", "reboot", "suspend", "power-fail interrupt"})
        EXPECT_NE(picture.find(label), std::string::npos) << label;
    EXPECT_NE(picture.find(day_.filename().string()), std::string::npos) << "the title";

    const fs::path png = base_ / "day.png";
    ASSERT_EQ(Plot({day_.string(), "--out", png.string()}).status, 0);
    EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
}

TEST_F(DevsimPlotTest, DaysAreJoinedInTimeOrderWhateverTheOrderGiven) {
    // The same day again as the next day's log, given first.
    std::string name = day_.filename().string();
    // For "X_2008_03_07.csv", 16 characters long, date is 2 and the two day digits start at 10:
    // "07" becomes "08".
    const size_t date = name.size() - 14;  // "YYYY_MM_DD.csv"
    const int day = std::stoi(name.substr(date + 8, 2));
    const std::string next_day = (day < 9 ? "0" : "") + std::to_string(day + 1);
    // From the 28th on, adding one could give a date that the month does not have.
    if (day >= 28) GTEST_SKIP() << "the recorded day is at the end of a month";
    name.replace(date + 8, 2, next_day);
    const fs::path next = base_ / name;
    // Only the name changes. The rows carry a time without a date, so the name alone makes this
    // the later day.
    fs::copy_file(day_, next, fs::copy_options::overwrite_existing);
    const fs::path svg = base_ / "two.svg";
    const devsim_test::Result r = Plot({next.string(), day_.string(), "--out", svg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string picture = ReadFile(svg);
    // One title from the first day to the second, and a time axis that names the days.
    EXPECT_NE(picture.find(day_.filename().string() + " to " + name), std::string::npos);
    EXPECT_NE(picture.find("local date and time"), std::string::npos);
    // Looks for a backslash followed by the letter n, which would show in the picture if a label's
    // line break were drawn as text.
    EXPECT_EQ(picture.find("\\n"), std::string::npos) << "a date and a time on two lines";
}

TEST_F(DevsimPlotTest, ADamagedLogIsRefusedWithItsLineAndThePictureStays) {
    const std::string good = ReadFile(day_);
    std::vector<std::string> lines;
    std::istringstream in(good);
    // getline drops the "\n" but keeps the "\r", so adding "\n" restores the line's CRLF. Index 0
    // is the header, and index i is line i + 1 in devsim's messages.
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    ASSERT_GT(lines.size(), 10u);
    // The replacement stands for the whole line and must bring its own line end.
    auto with_line = [&](size_t index, const std::string& replacement) {
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) text += i == index ? replacement : lines[i];
        return text;
    };
    std::string bad_voltage = lines[4];
    {
        // Field 14 is SPS BatteryVoltage.
        std::vector<std::string> fields;
        std::istringstream row(bad_voltage);
        for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
        // Only this field changes: the last one still holds the line end, so the joined row keeps
        // its 23 fields and its CRLF.
        fields[13] = "12x";
        bad_voltage.clear();
        for (size_t i = 0; i < fields.size(); ++i) bad_voltage += (i ? "," : "") + fields[i];
    }
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"a value that is no number", with_line(4, bad_voltage),
         "line 5: SPS BatteryVoltage: \"12x\" is not a valid value"},
        {"a line cut short", with_line(7, "12: 0: 5,1,3\r\n"),
         "line 8: 3 fields where the header has 23"},
        {"a time that is no time", with_line(2, "25:61: 0" + lines[2].substr(lines[2].find(','))),
         "line 3: Time: "},
        {"another kind of file", "name,size\r\nx,1\r\n",
         "line 1: no column \"Time\" in the header"},
        {"an empty file", "", "line 1: no header line"},
        {"a header only", lines[0], "no battery reading to plot"},
    };
    const fs::path out = base_ / "kept.svg";
    // This text is no SVG, so a run that truncated or replaced the output before refusing the log
    // would be noticed.
    WriteFile(out, "the picture from before");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = base_ / "damaged_2008_03_07.csv";
        WriteFile(log, c.text);
        const devsim_test::Result r = Plot({log.string(), "--out", out.string()});
        // Status 1 is devsim's own refusal; a failed start would give 127 and a signal at least
        // 128.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out), "the picture from before");
    }
    // A log that cannot be opened is named in the message and also leaves status 1.
    const devsim_test::Result missing = Plot({(base_ / "none.csv").string(), "--out", out.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.csv: cannot open the file"), std::string::npos) << missing.err;
}

}  // namespace
