// The serial device through the calls a driver makes: ReadFile's time-out rules with bytes
// arriving in pieces, line settings and their checks, purge and the receive buffer, the
// character timing of the in-process line, and the registry's choice of backend. All
// timing runs on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "ce/clock.h"
#include "ce/comm.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/serial.h"

namespace {

using ce::clock::Nanos;
using std::chrono::milliseconds;

// The tests that open a port share this one name, so each must free it before the next
// registration; the fixture does that in Close(), the others by hand.
constexpr char16_t kPort[] = u"TST1:";

// A far end that answers every write with scripted pieces of numbered bytes (0, 1, 2...),
// each piece starting at its offset after the write's last byte reached it.
class ScriptedPeer : public ce::serial::LinePeer {
  public:
    // An offset counts from the arrival of the last written byte, not from the previous piece, so
    // offsets of 40 and 140 ms put the pieces 100 ms apart.
    struct Piece {
        Nanos offset;
        size_t count;
    };
    // With an empty script the peer records what it receives and sends nothing back.
    explicit ScriptedPeer(std::vector<Piece> script = {}) : script_(std::move(script)) {}

    // The whole script is queued at once, stamped with future times derived from last_at. The
    // mutex is held across Send and is not recursive, so Send must not call back into this peer on
    // the same thread.
    void OnReceive(ce::serial::Line& line, const BYTE* data, size_t size, Nanos last_at) override {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.insert(received_.end(), data, data + size);
        received_at_ = last_at;
        for (const Piece& piece : script_) {
            std::vector<BYTE> bytes(piece.count);
            // The numbering runs on across pieces and writes, so a byte's value tells which ones
            // were lost before it. With two pieces of five, the second starts at 5.
            for (BYTE& b : bytes) b = next_++;
            line.Send(bytes.data(), bytes.size(), last_at + piece.offset);
        }
    }
    std::vector<BYTE> Received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    Nanos ReceivedAt() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_at_;
    }

  private:
    // Guards the recorded bytes, their time and the running number, which the line's callback
    // changes while a test may read them; the getters return copies for the same reason.
    std::mutex mutex_;
    std::vector<Piece> script_;
    std::vector<BYTE> received_;
    Nanos received_at_{};
    BYTE next_ = 0;
};

// Ten bits a character at this rate is about 87 microseconds, so a piece of five takes roughly
// 0.43 ms and hardly shows in tests that count milliseconds.
ce::serial::LineFormat Fast() {
    return {CBR_115200, 8, NOPARITY, ONESTOPBIT};
}

class SerialTest : public ::testing::Test {
  protected:
    // Registers the port before opening it, then gives the handle the same format as the peer,
    // because bytes sent at a different format are lost. The DCB is read first so that the fields
    // not set here keep their values.
    void Open(std::shared_ptr<ScriptedPeer> peer, const ce::serial::LineFormat& format) {
        peer_ = std::move(peer);
        ASSERT_TRUE(ce::serial::RegisterLinePort(kPort, peer_, format));
        port_ =
            CreateFileW(kPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = format.baud_rate;
        dcb.ByteSize = format.byte_size;
        dcb.Parity = format.parity;
        dcb.StopBits = format.stop_bits;
        ASSERT_TRUE(SetCommState(port_, &dcb));
    }
    // May run more than once: the table test calls it after each row and TearDown calls it again.
    // Resetting port_ prevents a second CloseHandle, and the result of UnregisterPort is ignored
    // because a test may already have removed the name.
    void Close() {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        port_ = INVALID_HANDLE_VALUE;
        ce::serial::UnregisterPort(kPort);
    }
    void TearDown() override { Close(); }

    // The initialisers used by callers follow the COMMTIMEOUTS order: read interval, read
    // multiplier, read constant, write multiplier, write constant.
    void SetTimeouts(COMMTIMEOUTS timeouts) { ASSERT_TRUE(SetCommTimeouts(port_, &timeouts)); }
    // Sends a single byte to set off the peer's script. The peer never looks at its value. The
    // write has to succeed even where the byte is lost on the way, as with a wrong format or an
    // unregistered port.
    void Trigger() {
        const BYTE go = 0x55;
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(port_, &go, 1, &written, nullptr));
        ASSERT_EQ(written, 1u);
    }
    // A time-out is not a failure here: ReadFile must return TRUE with fewer bytes, and the buffer
    // is cut to the number that came. An empty result thus means a successful read of nothing.
    std::vector<BYTE> Read(DWORD count) {
        std::vector<BYTE> buffer(count);
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(port_, buffer.data(), count, &got, nullptr));
        buffer.resize(got);
        return buffer;
    }
    static double Ms(Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

    // Being a member, the virtual clock is in place before the test body opens the port and
    // outlives TearDown, which closes it.
    ce::clock::VirtualTimeScope clock_;
    // Shared with the registered line, so a test can still ask the peer what it received.
    std::shared_ptr<ScriptedPeer> peer_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

struct ReadCase {
    const char* shows;
    COMMTIMEOUTS timeouts;
    int read_at_ms;  // after the trigger
    DWORD count;
    DWORD expect_bytes;
    // Measured from the start of the read, not from the trigger: a read begun at 50 ms that ends
    // with the piece at 140 ms has taken 90.
    double expect_elapsed_ms;
};

// Pieces of 5 bytes at 40, 140 and 340 ms; at 115200 baud a piece takes under half a ms.
constexpr ReadCase kReadCases[] = {
    {"all zero waits for the full count", {0, 0, 0, 0, 0}, 50, 10, 10, 90},
    {"interval MAXDWORD alone returns what is buffered", {MAXDWORD, 0, 0, 0, 0}, 50, 10, 5, 0},
    {"interval MAXDWORD alone returns nothing at once", {MAXDWORD, 0, 0, 0, 0}, 0, 10, 0, 0},
    {"MAXDWORD, MAXDWORD, constant: buffered bytes at once",
     {MAXDWORD, MAXDWORD, 250, 0, 0},
     50,
     100,
     5,
     0},
    {"MAXDWORD, MAXDWORD, constant: waits for the first byte",
     {MAXDWORD, MAXDWORD, 250, 0, 0},
     0,
     100,
     1,
     40},
    {"MAXDWORD, MAXDWORD, constant: nothing within the constant",
     {MAXDWORD, MAXDWORD, 30, 0, 0},
     0,
     100,
     0,
     30},
    {"total constant ends the read with what came", {0, 0, 150, 0, 0}, 50, 15, 10, 150},
    {"multiplier counts per byte asked for", {0, 10, 20, 0, 0}, 50, 15, 10, 170},
    {"interval starts at the read for buffered bytes", {20, 0, 0, 0, 0}, 50, 15, 5, 20},
    {"interval waits without limit for the first byte", {20, 0, 0, 0, 0}, 0, 15, 5, 60},
    {"interval longer than a gap bridges it", {150, 0, 0, 0, 0}, 50, 15, 10, 240},
    {"full count before the total time-out", {0, 0, 1000, 0, 0}, 50, 10, 10, 90},
};

// Each row reads once at a set time after the trigger. For the 150 ms interval, the read starts at
// 50 with five bytes buffered, the piece at 140 restarts the interval, and it runs out at 290,
// before the piece at 340: ten bytes after 240 ms. With multiplier 10 and constant 20, fifteen
// bytes allow 15 * 10 + 20 = 170 ms, which ends at 220 with the same ten bytes.
TEST_F(SerialTest, ReadTimeoutRulesWithBytesArrivingInPieces) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.shows);
        // A new port and peer for each row keep unread pieces of the previous row out and start
        // the numbering at 0 again.
        Open(std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Piece>{
                 {milliseconds(40), 5}, {milliseconds(140), 5}, {milliseconds(340), 5}}),
             Fast());
        SetTimeouts(c.timeouts);
        const Nanos start = clock_.Now();
        Trigger();
        clock_.RunFor(milliseconds(c.read_at_ms));
        const Nanos read_start = clock_.Now();
        const std::vector<BYTE> got = Read(c.count);
        // The 1 ms tolerance absorbs the time the trigger byte and a piece spend on the line,
        // about half a millisecond together.
        EXPECT_NEAR(Ms(clock_.Now() - read_start), c.expect_elapsed_ms, 1.0);
        ASSERT_EQ(got.size(), c.expect_bytes);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
        EXPECT_LT(start, read_start + milliseconds(1));
        // The name must be free before the next row registers it again.
        Close();
    }
}

TEST_F(SerialTest, LineDeliversOneCharacterTimeApartAtTheLinesRate) {
    // 1200 baud 8N1: ten bits, 8.33 ms a byte, in both directions.
    Open(std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Piece>{{Nanos(0), 4}}),
         {CBR_1200, 8, NOPARITY, ONESTOPBIT});
    // With no time-outs, each one-byte read returns when its byte arrives, so the clock after the
    // read is the arrival time.
    SetTimeouts({0, 0, 0, 0, 0});
    const Nanos start = clock_.Now();
    const BYTE frame[3] = {0x80, 0x80, 0xBA};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port_, frame, 3, &written, nullptr));
    // Three bytes of 8.33 ms make 25 ms. The time is asked for right after WriteFile, so the peer
    // must have been called by the time the write returns.
    EXPECT_NEAR(Ms(peer_->ReceivedAt() - start), 25.0, 0.01);
    std::vector<double> arrivals;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Read(1).size(), 1u);
        arrivals.push_back(Ms(clock_.Now() - start));
    }
    // The reply starts when the last written byte is in, and its first byte needs a full character
    // time as well: 33.33 ms for the first, 58.33 ms for the fourth.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(arrivals[i], 25.0 + 8.3333 * (i + 1), 0.01);
    EXPECT_EQ(peer_->Received(), std::vector<BYTE>(frame, frame + 3));
}

TEST_F(SerialTest, BytesAtAnotherFormatThanThePeersAreLost) {
    Open(std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Piece>{{Nanos(0), 4}}),
         {CBR_1200, 8, NOPARITY, ONESTOPBIT});
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.BaudRate = CBR_9600;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    // The read waits up to 500 ms for a first byte, so an empty result cannot come from reading
    // too early.
    SetTimeouts({MAXDWORD, MAXDWORD, 500, 0, 0});
    Trigger();
    EXPECT_TRUE(peer_->Received().empty());
    EXPECT_TRUE(Read(10).empty());
}

TEST_F(SerialTest, LineSettingsRoundTripAndInvalidOnesAreRefused) {
    Open(std::make_shared<ScriptedPeer>(), Fast());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.fBinary, 1u);
    dcb.BaudRate = CBR_1200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 1;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(port_, &back));
    // Compares the structures byte for byte, so a field that SetCommState altered or dropped would
    // show even if no line here names it.
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);

    struct Bad {
        const char* shows;
        DWORD baud;
        BYTE byte_size;
        BYTE parity;
        BYTE stop_bits;
    };
    // Each row differs from the accepted settings in one field, so the refusal can only be due to
    // that field. Parity 5 and stop bits 3 are the first values past the defined ones.
    const Bad bad[] = {
        {"baud rate 0", 0, 8, NOPARITY, ONESTOPBIT},
        {"4 data bits", 1200, 4, NOPARITY, ONESTOPBIT},
        {"9 data bits", 1200, 9, NOPARITY, ONESTOPBIT},
        {"unknown parity", 1200, 8, 5, ONESTOPBIT},
        {"unknown stop bits", 1200, 8, NOPARITY, 3},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.shows);
        DCB wrong = dcb;
        wrong.BaudRate = b.baud;
        wrong.ByteSize = b.byte_size;
        wrong.Parity = b.parity;
        wrong.StopBits = b.stop_bits;
        // Cleared so that the error code checked below must come from this call.
        SetLastError(0);
        EXPECT_FALSE(SetCommState(port_, &wrong));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // A refused call must change nothing: the port still reports the last accepted settings.
        ASSERT_TRUE(GetCommState(port_, &back));
        EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
    }

    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 250, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &timeouts));
    COMMTIMEOUTS timeouts_back{};
    ASSERT_TRUE(GetCommTimeouts(port_, &timeouts_back));
    EXPECT_EQ(std::memcmp(&timeouts_back, &timeouts, sizeof timeouts), 0);

    SetLastError(0);
    EXPECT_FALSE(GetCommState(port_, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetCommTimeouts(port_, nullptr));
    // The four PURGE_ flags occupy the bits 0x1 to 0x8, so 0x10 is an unknown flag.
    EXPECT_FALSE(PurgeComm(port_, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Uses a valid handle of another kind, so the calls must check what the handle refers to and not
// just whether it exists. No port is opened, and TearDown copes with that.
TEST_F(SerialTest, CommCallsFailOnAHandleThatIsNoSerialPort) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DCB dcb{};
    EXPECT_FALSE(GetCommState(event, &dcb));
    EXPECT_FALSE(SetCommState(event, &dcb));
    CloseHandle(event);
}

TEST_F(SerialTest, PurgeDropsBufferedBytesAndAbortsAWaitingRead) {
    Open(std::make_shared<ScriptedPeer>(
             std::vector<ScriptedPeer::Piece>{{Nanos(0), 5}, {milliseconds(1000), 5}}),
         Fast());
    SetTimeouts({MAXDWORD, 0, 0, 0, 0});
    Trigger();
    // Enough for the first piece to reach the buffer, while the second is still almost a second
    // away.
    clock_.RunFor(milliseconds(10));
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR));
    EXPECT_TRUE(Read(10).empty());

    // A read waiting for the full count ends when another thread aborts it.
    SetTimeouts({0, 0, 0, 0, 0});
    // CreateThread takes a plain function pointer, so Run is static and gets the port through its
    // parameter. The object lives on this stack frame, which is why the thread is waited for
    // before the test ends.
    struct Abort {
        HANDLE port;
        static DWORD Run(LPVOID param) {
            Sleep(100);
            PurgeComm(static_cast<Abort*>(param)->port, PURGE_RXABORT);
            return 0;
        }
    } abort{port_};
    HANDLE thread = CreateThread(nullptr, 0, &Abort::Run, &abort, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const Nanos start = clock_.Now();
    // An aborted read counts as a success with no bytes. It ends after 100 virtual milliseconds,
    // the length of the other thread's Sleep, since it has no time-out of its own.
    EXPECT_TRUE(Read(10).empty());
    EXPECT_NEAR(Ms(clock_.Now() - start), 100.0, 0.01);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // The bytes on the line still arrive after the purge.
    clock_.RunFor(milliseconds(1000));
    SetTimeouts({MAXDWORD, 0, 0, 0, 0});
    const std::vector<BYTE> later = Read(10);
    ASSERT_EQ(later.size(), 5u);
    // The purge threw away bytes 0 to 4, so the second piece starts at 5. Purging clears what has
    // arrived, not what is still on its way.
    EXPECT_EQ(later[0], 5);
}

TEST_F(SerialTest, BytesThatFindTheReceiveBufferFullAreLost) {
    Open(std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Piece>{{Nanos(0), 10}}), Fast());
    // With room for four, bytes 0 to 3 stay and 4 to 9 are dropped: a full buffer loses the
    // newcomers and does not overwrite the oldest.
    ASSERT_TRUE(SetupComm(port_, 4, 4));
    SetTimeouts({MAXDWORD, 0, 0, 0, 0});
    Trigger();
    clock_.RunFor(milliseconds(10));
    const std::vector<BYTE> got = Read(10);
    EXPECT_EQ(got, (std::vector<BYTE>{0, 1, 2, 3}));
}

// The port is unregistered while its handle stays open. The handle remains usable: the write
// reports success though the peer gets nothing, and the read runs out its 100 ms and returns
// empty.
TEST_F(SerialTest, AnUnregisteredPortReadsNothingAndWritesGoNowhere) {
    Open(std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Piece>{{Nanos(0), 3}}), Fast());
    ASSERT_TRUE(ce::serial::UnregisterPort(kPort));
    EXPECT_FALSE(ce::devices::DeviceExists(kPort));
    SetTimeouts({MAXDWORD, MAXDWORD, 100, 0, 0});
    Trigger();
    EXPECT_TRUE(peer_->Received().empty());
    EXPECT_TRUE(Read(3).empty());
    // The name is free again.
    EXPECT_TRUE(ce::serial::RegisterLinePort(kPort, std::make_shared<ScriptedPeer>(), Fast()));
}

// Works without the fixture because the port must stay open while one virtual clock ends and
// another begins.
TEST(SerialLine, KeepsWorkingWhenTheClockRestarts) {
    auto peer = std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Piece>{{Nanos(0), 2}});
    ASSERT_TRUE(ce::serial::RegisterLinePort(kPort, peer, Fast()));
    HANDLE port =
        CreateFileW(kPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = CBR_115200;
    ASSERT_TRUE(SetCommState(port, &dcb));
    // The total limit of one second turns a reply that never comes into a wrong count instead of
    // an endless wait.
    COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    for (int scope = 0; scope < 2; ++scope) {
        SCOPED_TRACE(scope);
        ce::clock::VirtualTimeScope clock;  // starts again at zero
        // Puts the first exchange two hours in. In the second scope any time the line remembers
        // from the first lies far in the future, and the reply must not wait for it.
        if (scope == 0) clock.RunFor(std::chrono::hours(2));
        const BYTE go = 0x55;
        DWORD count = 0;
        ASSERT_TRUE(WriteFile(port, &go, 1, &count, nullptr));
        BYTE reply[2] = {};
        ASSERT_TRUE(ReadFile(port, reply, 2, &count, nullptr));
        EXPECT_EQ(count, 2u);
    }
    CloseHandle(port);
    ce::serial::UnregisterPort(kPort);
}

// One start bit, the data bits, a parity bit if used, and the stop bits: 1 + 7 + 1 + 2 = 11 bits
// at 1200 baud is 9,166,666.67 ns. The result is cut to whole nanoseconds, not rounded.
TEST(SerialFormat, CharacterTimeCountsStartParityAndStopBits) {
    struct Case {
        ce::serial::LineFormat format;
        int64_t expect_ns;
    };
    const Case cases[] = {
        {{CBR_1200, 8, NOPARITY, ONESTOPBIT}, 8'333'333},     // 10 bits
        {{CBR_1200, 7, EVENPARITY, TWOSTOPBITS}, 9'166'666},  // 11 bits
        {{CBR_9600, 5, NOPARITY, ONE5STOPBITS}, 781'250},     // 7.5 bits
    };
    for (const Case& c : cases) EXPECT_EQ(ce::serial::CharacterTime(c.format).count(), c.expect_ns);
}

TEST(SerialRegistry, TheRegistryChoosesTheBackend) {
    ce::registry::UseMemoryHive();
    struct Case {
        const char16_t* backend;  // null: no key at all
        const char16_t* port;
        bool ok;
        // Checked only for rows that succeed; a failing row is judged by its error text.
        ce::serial::PortChoice::Backend expect;
        const char* expect_path;
    };
    using B = ce::serial::PortChoice::Backend;
    const Case cases[] = {
        {nullptr, nullptr, true, B::kLine, ""},
        {u"line", nullptr, true, B::kLine, ""},
        {u"tty", u"/dev/ttyUSB0", true, B::kTty, "/dev/ttyUSB0"},
        {u"TTY", u"/dev/pts/3", true, B::kTty, "/dev/pts/3"},
        {u"tty", nullptr, false, B::kLine, ""},
        {u"modem", nullptr, false, B::kLine, ""},
    };
    for (const Case& c : cases) {
        // Removes the values of the previous row. Without this, the row with "tty" and no port
        // would find "/dev/pts/3" left over and succeed. The result is ignored since there may be
        // no key to delete.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Platform\\Serial\\PIC1");
        if (c.backend) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Platform\\Serial\\PIC1", 0, nullptr, 0,
                                      0, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            auto set = [&](const char16_t* name, const char16_t* text) {
                const std::u16string value(text);
                // The size is in bytes and includes the terminating null: "tty" is stored as (3 +
                // 1) * 2 = 8 bytes.
                RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
            };
            set(u"Backend", c.backend);
            if (c.port) set(u"Port", c.port);
            RegCloseKey(key);
        }
        ce::serial::PortChoice choice;
        std::string error;
        // The port is named with its colon, while the registry key has none.
        const bool ok = ce::serial::ReadPortChoice(u"PIC1:", &choice, &error);
        EXPECT_EQ(ok, c.ok) << error;
        if (!ok) {
            // The message must name the key, so that whoever reads it knows where to correct the
            // setting.
            EXPECT_NE(error.find("Platform\\Serial\\PIC1"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(choice.backend, c.expect);
        EXPECT_EQ(choice.tty_path, c.expect_path);
    }

    // A backend given as a number is a mistake, not the default.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Platform\\Serial\\PIC1", 0, nullptr, 0, 0,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    // The last row left "modem" under this key as a string; setting the value again replaces both
    // its type and its data.
    RegSetValueExW(key, u"Backend", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
    ce::serial::PortChoice choice;
    std::string error;
    EXPECT_FALSE(ce::serial::ReadPortChoice(u"PIC1:", &choice, &error));
    EXPECT_NE(error.find("are strings"), std::string::npos) << error;
}

}  // namespace
