// The battery control codes of "BAT1:": their argument rules and error codes, what they
// copy, and guarded caller buffers (a bad address gives an error code, never a fault).
#include <cstring>
#include <vector>

#include "ce/faults.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

// An address that is never mapped: any access to it faults.
BYTE* const kBadAddress = reinterpret_cast<BYTE*>(uintptr_t{0x10});

class ControlTest : public CellWatchTest {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs against
        // a handheld that did not boot.
        ASSERT_TRUE(Boot());
        RunFor(6s);  // a gauge cycle and a status poll have run
    }
};

// One call and its outcome. The null flags replace only the pointer; the size is still passed, so
// "no input" with size 4 is a null pointer that claims four bytes.
struct ArgumentCase {
    const char* what;
    DWORD code;
    DWORD in_size;  // 0 with null_in: no input buffer
    bool null_in;
    DWORD out_size;
    bool null_out;
    bool null_count;
    bool ok;
};

// Short names that keep the rows of the table below on one line each.
constexpr DWORD kEx = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX;
constexpr DWORD kEx2 = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2;
constexpr DWORD kLife = IOCTL_BATTERY_GETLIFETIMEINFO;
constexpr DWORD kLevels = IOCTL_BATTERY_GETLEVELS;
constexpr DWORD kNotify = IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION;
constexpr DWORD kTime = IOCTL_BATTERY_POSTTIMECHANGE;

// Refused rows mostly change one argument of an accepted call. EX wants exactly 24 output bytes,
// while EX2 takes 56 or more: 40 fails, 200 passes. The count may be left out for the lifetime and
// time change codes but not for the others, and a time change needs its output buffer.
const ArgumentCase kArgumentCases[] = {
    {"EX: the exact sizes", kEx, 4, false, 24, false, false, true},
    {"EX: a 56-byte output", kEx, 4, false, 56, false, false, false},
    {"EX: an 8-byte input", kEx, 8, false, 24, false, false, false},
    {"EX: no input", kEx, 4, true, 24, false, false, false},
    {"EX: no count", kEx, 4, false, 24, false, true, false},
    {"EX2: 56 bytes", kEx2, 4, false, 56, false, false, true},
    {"EX2: a 40-byte output", kEx2, 4, false, 40, false, false, false},
    {"EX2: a 200-byte output", kEx2, 4, false, 200, false, false, true},
    {"EX2: no count", kEx2, 4, false, 56, false, true, false},
    {"EX2: no output", kEx2, 4, false, 56, true, false, false},
    {"lifetime: without a count", kLife, 0, true, 24, false, true, true},
    {"lifetime: a 25-byte output", kLife, 0, true, 25, false, false, false},
    {"lifetime: no output", kLife, 0, true, 24, true, false, false},
    {"levels", kLevels, 0, true, 4, false, false, true},
    {"levels: no count", kLevels, 0, true, 4, false, true, false},
    {"levels: 8-byte output", kLevels, 0, true, 8, false, false, false},
    {"notification: no count", kNotify, 0, true, 4, false, true, false},
    {"time change", kTime, 8, false, 4, false, true, true},
    {"time change: 4-byte input", kTime, 4, false, 4, false, true, false},
    {"time change: no direction", kTime, 8, false, 4, true, true, false},
};

TEST_F(ControlTest, ArgumentRules) {
    for (const ArgumentCase& c : kArgumentCases) {
        SCOPED_TRACE(c.what);
        // Zeroed buffers give every input a defined value, and they let the check below find any
        // byte written by a refused call.
        std::vector<BYTE> in(c.in_size, 0);
        std::vector<BYTE> out(c.out_size, 0);
        // Start values that no case expects, so a count or error that was not set cannot pass for
        // a result. The same goes for the last error of 1234.
        DWORD count = 0xAAAA;
        DWORD error = 0xFFFF;
        SetLastError(1234);
        const BOOL ok = Ioctl(c.code, c.null_in ? nullptr : in.data(), c.in_size,
                              c.null_out ? nullptr : out.data(), c.out_size,
                              c.null_count ? nullptr : &count, &error);
        EXPECT_EQ(ok, c.ok ? TRUE : FALSE);
        EXPECT_EQ(error, c.ok ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
        if (!c.ok) {
            EXPECT_EQ(out, std::vector<BYTE>(c.out_size, 0));  // nothing written
            // Without a count pointer the variable was not passed, so there is nothing to check.
            if (!c.null_count) {
                EXPECT_EQ(count, 0xAAAAu);
            }
        }
    }
}

TEST_F(ControlTest, ShortRecordIsTheHeadOfTheLongOne) {
    const SYSTEM_POWER_STATUS_EX2 full = ReadStatus(false);
    SYSTEM_POWER_STATUS_EX status{};
    // Refresh is off here as in ReadStatus above, and no time runs between the two reads, so both
    // should see the same snapshot.
    DWORD refresh = 0, count = 0;
    ASSERT_TRUE(Ioctl(kEx, &refresh, 4, &status, sizeof status, &count));
    EXPECT_EQ(count, 24u);
    // Compares only the 24 bytes of the short record, which must match the start of the 56-byte
    // one.
    EXPECT_EQ(std::memcmp(&status, &full, sizeof status), 0);
}

TEST_F(ControlTest, LongOutputGetsTheSnapshotSizeAndNoMore) {
    BYTE out[64];
    // The fill byte marks what the driver left alone: 56 of the 64 bytes are copied, and the last
    // 8 must still hold it.
    std::memset(out, 0xCD, sizeof out);
    DWORD refresh = 1, count = 0;
    ASSERT_TRUE(Ioctl(kEx2, &refresh, 4, out, sizeof out, &count));
    EXPECT_EQ(count, 56u);
    for (int i = 56; i < 64; ++i) EXPECT_EQ(out[i], 0xCD) << i;
}

TEST_F(ControlTest, LevelsAndChangeNotification) {
    struct {
        DWORD code;
        DWORD value;
    } const cases[] = {{kLevels, 3}, {kNotify, 0}};
    for (const auto& c : cases) {
        // Starts at 0xFFFF so that the answer 0 for change notification shows that a value was
        // really written.
        DWORD value = 0xFFFF, count = 0;
        ASSERT_TRUE(Ioctl(c.code, nullptr, 0, &value, 4, &count));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(count, 4u);
    }
}

TEST_F(ControlTest, BadCallerAddressesBecomeErrorCodes) {
    DWORD refresh = 1, count = 0, error = 0;
    BYTE out[56];
    // The error depends on which buffer faults. A status output gives ERROR_GEN_FAILURE; the
    // refresh flag, the count and the buffers of the other codes give ERROR_INVALID_PARAMETER, the
    // same as a broken argument rule.
    struct {
        const char* what;
        DWORD code;
        void* in;
        DWORD in_size;
        void* out;
        DWORD out_size;
        DWORD* count;
        DWORD error;
    } const cases[] = {
        {"EX2 refresh flag", kEx2, kBadAddress, 4, out, 56, &count, ERROR_INVALID_PARAMETER},
        {"EX2 output", kEx2, &refresh, 4, kBadAddress, 56, &count, ERROR_GEN_FAILURE},
        {"EX output", kEx, &refresh, 4, kBadAddress, 24, &count, ERROR_GEN_FAILURE},
        {"EX2 count", kEx2, &refresh, 4, out, 56, reinterpret_cast<DWORD*>(kBadAddress),
         ERROR_INVALID_PARAMETER},
        {"lifetime output", kLife, nullptr, 0, kBadAddress, 24, &count, ERROR_INVALID_PARAMETER},
        {"levels output", kLevels, nullptr, 0, kBadAddress, 4, &count, ERROR_INVALID_PARAMETER},
        {"time change input", kTime, kBadAddress, 8, out, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"time change direction", kTime, out, 8, kBadAddress, 4, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last row passes this buffer as its 8-byte input, so it has to hold defined bytes and
        // only the direction address is bad.
        std::memset(out, 0, sizeof out);
        EXPECT_FALSE(Ioctl(c.code, c.in, c.in_size, c.out, c.out_size, c.count, &error));
        EXPECT_EQ(error, c.error);
    }
    // The driver still answers, and a faulting snapshot copy released its lock.
    EXPECT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
}

TEST_F(ControlTest, OtherCodesGoToTheGauge) {
    DWORD error = 0xFFFF;
    // Succeeds with no input, output or count, although each accepted row of the table above has
    // an output buffer.
    EXPECT_TRUE(Ioctl(11, nullptr, 0, nullptr, 0, nullptr, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
}

// Has no SetUp that boots, unlike ControlTest: the tests must add their registry value before the
// boot that reads it.
class SnapshotSizeTest : public CellWatchTest {};

TEST_F(SnapshotSizeTest, PddBufferSizeOnlyGrowsTheSnapshot) {
    // The size copied is the larger of the registry number and the 56-byte record: 40 gives 56,
    // 100 gives 100, 300 gives 300. A string value counts as no number and also gives 56.
    struct {
        const char* value;
        DWORD copied;
    } const cases[] = {
        {"dword:00000028", 56},  // 40: smaller than the record
        {"\"100\"", 56},         // not a number value
        {"dword:00000064", 100},
        {"dword:0000012c", 300},  // larger than a read's buffer on its stack
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        AddReg(std::string("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"PddBufferSize\"=") +
               c.value + "\n");
        ASSERT_TRUE(Boot());
        RunFor(6s);
        // Larger than the biggest snapshot of 300, so a marked byte is left to check behind the
        // copy in each case.
        BYTE out[400];
        std::memset(out, 0xCD, sizeof out);
        DWORD refresh = 1, count = 0;
        ASSERT_TRUE(Ioctl(kEx2, &refresh, 4, out, sizeof out, &count));
        EXPECT_EQ(count, c.copied);
        // Bytes past the record are padding and must read as zero. At 56 the loop has nothing to
        // check.
        for (DWORD i = 56; i < c.copied; ++i) EXPECT_EQ(out[i], 0) << i;
        EXPECT_EQ(out[c.copied], 0xCD);
        Shutdown();
    }
}

// A snapshot larger than a read's stack buffer still reads when no memory is left for a
// copy buffer: the read copies straight from the published snapshot under its lock.
TEST_F(SnapshotSizeTest, ALargeSnapshotReadsWhenNoCopyBufferCanBeHad) {
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"PddBufferSize\"=dword:0000012c\n");
    ASSERT_TRUE(Boot());
    RunFor(6s);
    // Read before allocations are made to fail, as the reference for both rounds.
    const SYSTEM_POWER_STATUS_EX2 expected = ReadStatus(true);
    // Runs with and without a refresh, since both kinds of read have to manage without the copy
    // buffer.
    for (DWORD refresh : {0u, 1u}) {
        SCOPED_TRACE(refresh);
        BYTE out[400];
        std::memset(out, 0xCD, sizeof out);
        DWORD count = 0, error = 0xFFFF;
        // Armed right before the call and cleared right after it, so the failure cannot reach the
        // checks or the next round.
        ce::faults::FailAllocation(1);
        const BOOL ok = Ioctl(kEx2, &refresh, 4, out, sizeof out, &count, &error);
        ce::faults::ClearKernelFaults();
        EXPECT_TRUE(ok);
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(count, 300u);
        EXPECT_EQ(std::memcmp(out, &expected, sizeof expected), 0);
        // 300 - 56 leaves 244 padding bytes, all zero, and the byte after them must be untouched.
        EXPECT_EQ(std::vector<BYTE>(out + 56, out + 300), std::vector<BYTE>(244, 0));
        EXPECT_EQ(out[300], 0xCD);
    }
}

}  // namespace
}  // namespace cellwatch_test
