// One frame exchange with the microcontroller model over a real pty, the way a driver
// talks to a real chip on a host serial port: the port's DCB becomes termios settings at
// 1200 baud, 8N1. This runs on the real-time clock with generous time-outs and checks
// content only, never elapsed time.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ce/comm.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "frame_reader.h"
#include "sim/pic/attach.h"
#include "sim/pic/pty_server.h"

namespace {

TEST(PicPty, FrameExchangeOverARealPtyAt1200Baud) {
    std::string error;
    auto server = sim::pic::PtyServer::Start(sim::pic::MakeFirmware({}, &error), &error);
    ASSERT_NE(server, nullptr) << error;
    auto pic = sim::pic::Attach(
        {.backend = sim::pic::Backend::kTty, .tty_path = server->SlavePath()}, &error);
    ASSERT_NE(pic, nullptr) << error;
    EXPECT_EQ(pic->firmware(), nullptr);

    HANDLE port =
        CreateFileW(u"PIC1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(pic_test::SetPicLine(port, &dcb));

    // A rate the host tty has no speed for is refused and changes nothing.
    DCB odd = dcb;
    odd.BaudRate = 1234;
    SetLastError(0);
    EXPECT_FALSE(SetCommState(port, &odd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The tty itself runs at 1200 baud, 8N1, raw.
    const int tty = open(server->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(tty, &tio), 0);
    close(tty);
    EXPECT_EQ(cfgetospeed(&tio), B1200);
    EXPECT_EQ(cfgetispeed(&tio), B1200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);

    // Wait up to ten seconds for the whole frame; the exchange takes about 0.2 s.
    COMMTIMEOUTS timeouts{0, 0, 10000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    const BYTE command[3] = {0x80, 0x80, 0xBA};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, command, 3, &written, nullptr));
    std::vector<BYTE> frame(19);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, frame.data(), 19, &got, nullptr));
    ASSERT_EQ(got, 19u);
    const auto packet = pic_test::DecodeFrame(frame);
    ASSERT_TRUE(packet);
    EXPECT_NE(packet->Status & sim::pic::kStatusBatteryValid, 0);
    EXPECT_EQ(packet->Version, 0x0107);
    EXPECT_EQ(server->firmware().Commands(), std::vector<BYTE>{0x80});

    CloseHandle(port);
    pic.reset();
    server.reset();
}

}  // namespace
