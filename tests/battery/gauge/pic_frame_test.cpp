// The response frame of the PIC: what is accepted as a packet and what is dropped.
#include <gtest/gtest.h>

#include <vector>

#include "battery/gauge/pic_link.h"

namespace {

// Builds the 19-byte frame around a 16-byte packet: lead byte 0x01 at index 0, the packet at 1 to
// 16, the checksum at 17 and a closing byte at 18. The tests patch frames by these indexes.
std::vector<BYTE> Frame(std::vector<BYTE> packet) {
    std::vector<BYTE> frame{0x01};
    BYTE sum = 0;
    for (BYTE b : packet) {
        frame.push_back(b);
        // The sum covers the packet alone, not the lead byte, and wraps at 256: the bytes of
        // kPacket add up to 964, so its checksum is 0xC4.
        sum = static_cast<BYTE>(sum + b);
    }
    frame.push_back(sum);
    frame.push_back(0x00);
    return frame;
}

// Eight words, low byte first: 8C 0A is 0x0A8C, or 2700, and 45 02 is 0x0245, or 581.
const std::vector<BYTE> kPacket = {0x8C, 0x0A, 0x8C, 0x0A, 0xE8, 0x03, 0xC8, 0x00,
                                   0x64, 0x00, 0x07, 0x01, 0x45, 0x02, 0x30, 0x02};

TEST(PicFrame, DecodesLittleEndianWords) {
    const std::vector<BYTE> frame = Frame(kPacket);
    PicPacket p{};
    ASSERT_TRUE(ParsePicFrame(frame.data(), static_cast<DWORD>(frame.size()), p));
    EXPECT_EQ(p.HiVoltAdc, 2700);
    EXPECT_EQ(p.LoVoltAdc, 2700);
    EXPECT_EQ(p.BattTempAdc, 1000);
    EXPECT_EQ(p.DischargeCount, 200);
    EXPECT_EQ(p.ChargeCount, 100);
    EXPECT_EQ(p.Version, 0x0107);
    EXPECT_EQ(p.AmbientTempAdc, 581);
    EXPECT_EQ(p.Status, 0x0230);
}

TEST(PicFrame, RejectsWrongFramesAndLeavesThePacketAlone) {
    struct Case {
        const char* what;
        std::vector<BYTE> frame;
    };
    std::vector<BYTE> lead = Frame(kPacket);
    lead[0] = 0x02;
    std::vector<BYTE> checksum = Frame(kPacket);
    checksum[17] = static_cast<BYTE>(checksum[17] + 1);
    std::vector<BYTE> short_frame = Frame(kPacket);
    short_frame.pop_back();
    std::vector<BYTE> long_frame = Frame(kPacket);
    long_frame.push_back(0x01);  // the first 19 bytes would be a valid frame
    const Case kCases[] = {
        {"lead byte 0x02", lead},
        {"checksum off by one", checksum},
        {"18 bytes", short_frame},
        {"20 bytes", long_frame},
    };
    for (const Case& c : kCases) {
        PicPacket p{};
        // A value that kPacket does not hold (its Status is 0x0230), so a parser that fills the
        // packet before rejecting the frame is caught.
        p.Status = 0xBEEF;
        EXPECT_FALSE(ParsePicFrame(c.frame.data(), static_cast<DWORD>(c.frame.size()), p))
            << c.what;
        EXPECT_EQ(p.Status, 0xBEEF) << c.what;
    }
}

TEST(PicFrame, AcceptsAnyLastByteAndAnAllZeroPacket) {
    std::vector<BYTE> frame = Frame(kPacket);
    frame[18] = 0xA5;
    PicPacket p{};
    EXPECT_TRUE(ParsePicFrame(frame.data(), 19, p));
    const std::vector<BYTE> zeros = Frame(std::vector<BYTE>(16, 0));
    EXPECT_EQ(zeros[17], 0);
    EXPECT_TRUE(ParsePicFrame(zeros.data(), 19, p));
    // The first parse left 0x0230 here, so 0 shows that the second one really wrote the packet.
    EXPECT_EQ(p.Status, 0);
}

}  // namespace
