// The microcontroller's firmware on its own: command framing, the response frame, the
// fault switches, the reset request, and the replay of a CSV battery log.
#include <gtest/gtest.h>

#include "frame_reader.h"
#include "sim/pic/firmware.h"

namespace {

using sim::pic::Faults;
using sim::pic::Firmware;
using sim::pic::Nanos;
using sim::pic::Transmission;
using std::chrono::milliseconds;

// Puts the pieces' bytes together in order and drops their start times, so an answer sent in
// chunks can be decoded as one frame. No pieces give an empty vector, which the tests read as
// silence.
std::vector<BYTE> Joined(const std::vector<Transmission>& pieces) {
    std::vector<BYTE> bytes;
    for (const Transmission& t : pieces) bytes.insert(bytes.end(), t.bytes.begin(), t.bytes.end());
    return bytes;
}

// The 20 ms latency is what the expected start times below are built on: a command at 100 ms is
// answered at 120 ms, one at time zero at 20 ms.
std::unique_ptr<Firmware> PackFirmware(sim::pic::PackConfig config = {}) {
    return std::make_unique<Firmware>(std::make_unique<sim::pic::PackSource>(config, Nanos(0)),
                                      milliseconds(20));
}

// Calls that leave out `at` all happen at time zero, so no time passes for the pack between them
// and successive answers can be compared byte for byte.
std::vector<Transmission> Send(Firmware& firmware, std::vector<BYTE> bytes, Nanos at = {}) {
    return firmware.Receive(bytes.data(), bytes.size(), at);
}

TEST(PicFrame, WordsAreLittleEndianAndTheChecksumSumsThePacketBytes) {
    const sim::pic::Packet packet{0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0xFFF0};
    const auto frame = sim::pic::EncodeFrame(packet);
    // The bytes 0x01 to 0x0E add up to 105, and 0xF0 and 0xFF bring the sum to 600, or 0x258. Only
    // the low byte 0x58 is kept. The lead byte 0x01 is not in the sum, and a 0x00 follows the
    // checksum.
    const std::array<BYTE, 19> expect = {0x01, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0A,
                                         0x09, 0x0C, 0x0B, 0x0E, 0x0D, 0xF0, 0xFF, 0x58, 0x00};
    EXPECT_EQ(frame, expect);
    // A default packet sums to 0, which would come out as 1 if the lead byte were counted.
    EXPECT_EQ(sim::pic::EncodeFrame(sim::pic::Packet{})[17], 0x00);
}

TEST(PicFirmware, AnswersEachCommandFrameAfterTheLatencyAndIgnoresOtherBytes) {
    struct Case {
        const char* shows;
        std::vector<BYTE> input;
        std::vector<BYTE> expect_commands;
    };
    // A command counts only when its byte comes twice in a row and 0xBA follows. The noise case
    // needs a search that moves on byte by byte: cut into threes from the start, 0x12 0x80 0x80
    // would swallow the frame.
    const Case cases[] = {
        {"a poll", {0x80, 0x80, 0xBA}, {0x80}},
        {"command bytes that differ", {0x80, 0x81, 0xBA}, {}},
        {"a wrong trailer", {0x80, 0x80, 0xBB}, {}},
        {"noise before a frame", {0x12, 0x80, 0x80, 0xBA}, {0x80}},
        {"two frames in one write", {0xE0, 0xE0, 0xBA, 0x05, 0x05, 0xBA}, {0xE0, 0x05}},
        {"bytes of a used frame do not start another", {0x80, 0x80, 0xBA, 0xBA}, {0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        auto firmware = PackFirmware();
        const auto pieces = Send(*firmware, c.input, milliseconds(100));
        EXPECT_EQ(firmware->Commands(), c.expect_commands);
        const std::vector<BYTE> bytes = Joined(pieces);
        // Each accepted command yields one full frame, so the case with two commands gives 38
        // bytes and the rejected ones give none. It must be an ASSERT because the slice below
        // relies on the size.
        ASSERT_EQ(bytes.size(), 19 * c.expect_commands.size());
        if (pieces.empty()) continue;
        EXPECT_EQ(pieces[0].start, milliseconds(120));
        // DecodeFrame takes exactly 19 bytes, so the first frame has to be cut out of the 38 in
        // the two-command case.
        EXPECT_TRUE(pic_test::DecodeFrame({bytes.begin(), bytes.begin() + 19}).has_value());
    }

    // A frame may come in several writes.
    auto firmware = PackFirmware();
    // Two bytes alone bring no answer, but the firmware must keep them between calls for the
    // single 0xBA to complete the frame.
    EXPECT_TRUE(Send(*firmware, {0x80, 0x80}).empty());
    EXPECT_EQ(Joined(Send(*firmware, {0xBA})).size(), 19u);
}

TEST(PicFirmware, FaultSwitchesGarbleTheAnswer) {
    struct Case {
        const char* shows;
        Faults faults;
        size_t expect_size;
        bool expect_valid_frame;  // of the first 19 bytes
    };
    const Case cases[] = {
        {"silent", {.silent = true}, 0, false},
        {"an extra byte", {.extra_bytes = 1}, 20, true},
        {"a missing byte", {.missing_bytes = 1}, 18, false},
        {"a wrong lead byte", {.wrong_lead = true}, 19, false},
        {"a wrong checksum", {.wrong_checksum = true}, 19, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        auto firmware = PackFirmware();
        // Taken from the same firmware at the same instant as the faulty answer, so the pack's
        // words are equal in both and a changed checksum can only come from the fault.
        const auto clean = Joined(Send(*firmware, {0x80, 0x80, 0xBA}));
        firmware->SetFaults(c.faults);
        const auto bytes = Joined(Send(*firmware, {0x80, 0x80, 0xBA}));
        ASSERT_EQ(bytes.size(), c.expect_size);
        // The silent and 18-byte answers are too short to cut a frame from. Each case builds its
        // own firmware, so a fault still set here does not reach the next one.
        if (bytes.size() < 19) continue;
        // With an extra byte the first 19 still decode, which shows that the surplus comes after
        // the frame and not inside it.
        const std::vector<BYTE> frame(bytes.begin(), bytes.begin() + 19);
        EXPECT_EQ(pic_test::DecodeFrame(frame).has_value(), c.expect_valid_frame);
        if (c.faults.wrong_lead) {
            EXPECT_EQ(frame[0], 0x02);
        }
        if (c.faults.wrong_checksum) {
            // The wrong checksum is the right one plus one; the cast makes 0xFF wrap to 0x00 as a
            // byte does.
            EXPECT_EQ(frame[17], static_cast<BYTE>(clean[17] + 1));  // the pack stood still
        }
        firmware->ClearFaults();
        EXPECT_TRUE(pic_test::DecodeFrame(Joined(Send(*firmware, {0x80, 0x80, 0xBA}))));
    }
}

TEST(PicFirmware, ChunkedAnswerLeavesInPiecesWithPausesBetween) {
    auto firmware = PackFirmware();
    // The chunk list need not cover the frame: after 7 and 7 bytes the remaining 5 of the 19 go
    // out as a last piece.
    firmware->SetFaults({.chunks = {7, 7}, .chunk_pause = milliseconds(100)});
    const auto pieces = Send(*firmware, {0x80, 0x80, 0xBA});
    ASSERT_EQ(pieces.size(), 3u);
    const Nanos character = Firmware::CharacterTime();
    EXPECT_EQ(pieces[0].bytes.size(), 7u);
    EXPECT_EQ(pieces[1].bytes.size(), 7u);
    EXPECT_EQ(pieces[2].bytes.size(), 5u);
    EXPECT_EQ(pieces[0].start, milliseconds(20));
    // The pause runs from the end of the previous piece, not from its start. With about 8.33 ms a
    // character, 7 bytes take 58.3 ms, so the second piece starts near 20 + 58.3 + 100 = 178.3 ms.
    EXPECT_EQ(pieces[1].start, pieces[0].start + 7 * character + milliseconds(100));
    EXPECT_EQ(pieces[2].start, pieces[1].start + 7 * character + milliseconds(100));
    EXPECT_TRUE(pic_test::DecodeFrame(Joined(pieces)));
}

TEST(PicFirmware, ResetRequestLastsUntilACommandCarriesBit6) {
    auto firmware = PackFirmware();
    auto status = [&](BYTE command) {
        const auto packet =
            pic_test::DecodeFrame(Joined(Send(*firmware, {command, command, 0xBA})));
        EXPECT_TRUE(packet.has_value());
        // The fallback keeps the lambda from reading an empty optional; the EXPECT above has
        // already marked the test as failed.
        return packet ? packet->Status : WORD{0};
    };
    EXPECT_EQ(status(0x80) & sim::pic::kStatusResetRequest, 0);
    ASSERT_TRUE(firmware->RequestReset());
    EXPECT_NE(status(0x80) & sim::pic::kStatusResetRequest, 0);
    // 0xA0 sets bits 7 and 5 but not bit 6, so the request stays. 0xC0 is 0x80 plus bit 6 (0x40),
    // and the answer to that very command already shows the request gone. The last poll checks
    // that it does not come back.
    EXPECT_NE(status(0xA0) & sim::pic::kStatusResetRequest, 0);
    EXPECT_EQ(status(0xC0) & sim::pic::kStatusResetRequest, 0);
    EXPECT_EQ(status(0x80) & sim::pic::kStatusResetRequest, 0);
}

constexpr const char* kHeader =
    "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
    "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,SPS BatteryFlag,"
    "SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,SPS BatteryTemperature,"
    "SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,PFI Critical Suspend,Low Batt,Very Low Batt\r\n";
// The middle row has Have Packet 0 but ACLineStatus 1, so the AC sense must change on a row that
// sends no frame. The third row repeats the 1, which must not be reported again.
constexpr const char* kRows =
    "12: 0: 5,1,2700,2700,1000,200,100,0x107,581,0x20,0,1,50,3294,0,620,3,1,0,0,0,0,0\r\n"
    "12: 0:10,0,0,0,0,0,0,0x0,0,0x0,1,255,255,0,0,0,255,0,0,0,0,0,0\r\n"
    "12: 0:15,1,2750,2750,990,201,103,0x107,581,0x230,1,8,51,3355,360,630,3,0,0,0,0,0,0\r\n";

TEST(PicReplay, ServesOneRowPerCommandAndTheAcSenseFollowsTheRows) {
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        std::string error;
        auto rows = sim::pic::ParseTrace(std::string(kHeader) + kRows, &error);
        ASSERT_TRUE(rows) << error;
        ASSERT_EQ(rows->size(), 3u);
        std::vector<bool> ac;
        auto replay = std::make_unique<sim::pic::ReplaySource>(
            std::move(*rows), loop, [&ac](bool present) { ac.push_back(present); });
        // The firmware takes ownership of the source, so this plain pointer is kept to ask it
        // about its end. It is valid only while `firmware` lives.
        sim::pic::ReplaySource* source = replay.get();
        Firmware firmware(std::move(replay));
        EXPECT_FALSE(firmware.RequestReset());  // a replay reports what was recorded
        auto poll = [&] { return Joined(Send(firmware, {0x80, 0x80, 0xBA})); };

        EXPECT_EQ(pic_test::DecodeFrame(poll()),
                  (sim::pic::Packet{2700, 2700, 1000, 200, 100, 0x107, 581, 0x20}));
        // The first row reports its AC state even though nothing came before it to differ from.
        EXPECT_EQ(ac, std::vector<bool>{false});
        EXPECT_TRUE(poll().empty());  // Have Packet 0: no answer
        EXPECT_EQ(ac, (std::vector<bool>{false, true}));
        EXPECT_EQ(pic_test::DecodeFrame(poll()),
                  (sim::pic::Packet{2750, 2750, 990, 201, 103, 0x107, 581, 0x230}));
        EXPECT_EQ(ac, (std::vector<bool>{false, true}));
        // The fourth poll runs past the three rows. When looping it serves the first row again,
        // and AC goes back to false; otherwise the source stays silent and counts as finished.
        const auto after_end = poll();
        if (loop) {
            EXPECT_EQ(pic_test::DecodeFrame(after_end)->HiVoltAdc, 2700);
            EXPECT_EQ(ac, (std::vector<bool>{false, true, false}));
        } else {
            EXPECT_TRUE(after_end.empty());
            EXPECT_TRUE(source->Finished());
        }
    }
}

TEST(PicReplay, MalformedLogsAreReportedWithTheirLine) {
    const std::string good_row =
        "12: 0: 5,1,2700,2700,1000,200,100,0x107,581,0x20,0,1,50,3294,0,620,3,1,0,0,0,0,0\r\n";
    struct Case {
        const char* shows;
        std::string text;
        const char* expect;
    };
    const Case cases[] = {
        {"an empty file", "", "line 1: no header"},
        {"a header without a packet column", "Time,Have Packet,SPS ACLineStatus\r\n",
         "line 1: no column \"PIC Hi Volt ADC\""},
        {"a short row", kHeader + good_row + "12: 0: 5,1,2700\r\n", "line 3: 3 fields"},
        {"a word that is no number",
         kHeader + std::string("1: 2: 3,1,2700,2700,1000,200,100,0x107,581,0xZZ,0,1,50,3294,0,"
                               "620,3,1,0,0,0,0,0\r\n"),
         "line 2: PIC Status: \"0xZZ\""},
        {"a word above 16 bits",
         kHeader + std::string("1: 2: 3,1,70000,2700,1000,200,100,0x107,581,0x20,0,1,50,3294,0,"
                               "620,3,1,0,0,0,0,0\r\n"),
         "line 2: PIC Hi Volt ADC"},
        {"Have Packet other than 0 or 1",
         kHeader + std::string("1: 2: 3,2,2700,2700,1000,200,100,0x107,581,0x20,0,1,50,3294,0,"
                               "620,3,1,0,0,0,0,0\r\n"),
         "line 2: Have Packet"},
        {"a time past the day",
         kHeader + std::string("24: 0: 0,1,2700,2700,1000,200,100,0x107,581,0x20,0,1,50,3294,0,"
                               "620,3,1,0,0,0,0,0\r\n"),
         "line 2: Time: \"24: 0: 0\" is not a time of day"},
        {"a time without seconds",
         kHeader + std::string("12:30,1,2700,2700,1000,200,100,0x107,581,0x20,0,1,50,3294,0,"
                               "620,3,1,0,0,0,0,0\r\n"),
         "line 2: Time: \"12:30\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        std::string error;
        EXPECT_FALSE(sim::pic::ParseTrace(c.text, &error));
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }

    std::string error;
    auto rows = sim::pic::ParseTrace(kHeader + std::string("\r\n") + good_row, &error);
    ASSERT_TRUE(rows) << error;
    EXPECT_EQ(rows->at(0).line, 3);
    EXPECT_EQ(rows->at(0).seconds_of_day, 12 * 3600 + 5);  // "12: 0: 5", as the log writes it
    EXPECT_FALSE(sim::pic::LoadTrace("/nonexistent/log.csv", &error));
    EXPECT_NE(error.find("/nonexistent/log.csv"), std::string::npos) << error;
}

}  // namespace
