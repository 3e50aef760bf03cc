// SonicBay's control codes through "WAV1:": the output rate (3, 4), codec registers (20,
// 21), the power-management codes, unknown codes and caller buffers that cannot be read or
// written, and the codec lock "ACLINK_CONTROL" held by someone else.
#include <sys/mman.h>

#include <cstring>
#include <memory>

#include "ce/devices.h"
#include "ce/power.h"
#include "ce/registry.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board_map.h"
#include "sim/board/plain_registers.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

using sim::audio::CodecFault;

class ControlTest : public SonicBayTest {
  protected:
    void SetUp() override { ASSERT_TRUE(Boot()); }
    DWORD RegistryRate() {
        HKEY key = nullptr;
        DWORD value = 0, size = sizeof value, type = 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SonicBay", 0, 0, &key) != 0)
            return 0;
        RegQueryValueExW(key, u"OutSamplingRate", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size);
        RegCloseKey(key);
        return value;
    }
    // A page that faults on any access.
    void* Unmapped() {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        pages_.push_back(page);
        return page;
    }
    void TearDown() override {
        for (void* p : pages_) munmap(p, 4096);
    }
    std::vector<void*> pages_;
};

constexpr DWORD kUnchanged = 0xA5A5A5A5;

// Code 3 writes the count first, whatever the buffers.
struct GetRateCase {
    DWORD out_size;
    bool with_out;
    BOOL ok;
};
constexpr GetRateCase kGetRateCases[] = {{4, true, TRUE}, {8, true, FALSE}, {3, true, FALSE},
                                         {4, false, FALSE}};

TEST_F(ControlTest, GetOutputRateTellsTheRateAndAlwaysCountsFourBytes) {
    for (const GetRateCase& c : kGetRateCases) {
        DWORD out[2] = {kUnchanged, kUnchanged}, returned = 0, error = 0;
        EXPECT_EQ(Ioctl(kGetRate, nullptr, 0, c.with_out ? out : nullptr, c.out_size, &returned,
                        &error),
                  c.ok);
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(out[0], c.ok ? 32000u : kUnchanged);
    }
}

struct SetRateCase {
    DWORD rate;
    DWORD in_size;
    BOOL ok;
};
constexpr SetRateCase kSetRateCases[] = {
    {44100, 4, TRUE},  {8000, 4, TRUE},   {96000, 4, FALSE}, {0xFFFFAC44, 4, FALSE},
    {44100, 2, FALSE}, {44100, 8, FALSE}, {22050, 4, TRUE},
};

TEST_F(ControlTest, SetOutputRateTakesTheNineRatesAndWritesTheRegistry) {
    DWORD expected = 32000;
    for (const SetRateCase& c : kSetRateCases) {
        SCOPED_TRACE(c.rate);
        DWORD in[2] = {c.rate, 0}, error = 0;
        EXPECT_EQ(Ioctl(kSetRate, in, c.in_size, nullptr, 0, nullptr, &error), c.ok);
        EXPECT_EQ(error, ERROR_SUCCESS);
        if (c.ok) expected = c.rate;
        EXPECT_EQ(OutputRate(), expected);
        EXPECT_EQ(RegistryRate(), expected);
    }
    // The codec gets the new rate only when output starts.
    ClearCodecWrites();
    DWORD_PTR s = Open(Pcm(1, 16, 22050));
    Queue(s, Samples16(std::vector<int16_t>(512, 100)));
    bool rate_written = false;
    for (const auto& w : CodecWrites()) rate_written |= w.reg == 0x2C && w.value == 22050;
    EXPECT_TRUE(rate_written);
}

TEST_F(ControlTest, SetOutputRateWorksWithoutTheDriversKey) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SonicBay");
    DWORD rate = 44100;
    EXPECT_TRUE(Ioctl(kSetRate, &rate, 4, nullptr, 0));
    EXPECT_EQ(OutputRate(), 44100u);
    EXPECT_EQ(RegistryRate(), 0u);
}

TEST_F(ControlTest, CodecRegistersAreReadAndWrittenThroughTheLink) {
    // Code 21: register in the upper half, value in the lower.
    DWORD word = 0x002C5622;
    ClearCodecWrites();
    EXPECT_TRUE(Ioctl(kCodecWrite, &word, 4, nullptr, 0));
    ASSERT_EQ(CodecWrites().size(), 1u);
    EXPECT_EQ(CodecWrites()[0].reg, 0x2Cu);
    EXPECT_EQ(CodecWrites()[0].value, 0x5622);

    // Code 20: the register is the first input byte; its slot is read twice.
    BYTE in[4] = {0x2C, 0x00, 0x00, 0x00};
    WORD value = 0;
    board->ClearTraces();
    EXPECT_TRUE(Ioctl(kCodecRead, in, 4, &value, 2));
    EXPECT_EQ(value, 22050);
    int slot_reads = 0;
    for (const auto& a : board->Trace(sim::board::kAc97Base))
        slot_reads += a.address == sim::board::kAc97Base + 0x200 + 2 * 0x2C &&
                      a.kind == ce::mmio::Access::Kind::kRead;
    EXPECT_EQ(slot_reads, 2);

    // Wrong buffers fail before any access.
    board->ClearTraces();
    EXPECT_FALSE(Ioctl(kCodecRead, in, 4, &value, 1));
    EXPECT_FALSE(Ioctl(kCodecRead, in, 0, &value, 2));
    EXPECT_FALSE(Ioctl(kCodecWrite, &word, 2, nullptr, 0));
    // A register whose slot lies outside the controller's window is not reached.
    DWORD outside = 0x04000000, error = 0;
    EXPECT_FALSE(Ioctl(kCodecWrite, &outside, 4, nullptr, 0, nullptr, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_TRUE(board->Trace(sim::board::kAc97Base).empty());
}

struct CodecFaultCase {
    const char* what;
    CodecFault fault;
    DWORD code;
};
const CodecFaultCase kCodecFaultCases[] = {
    {"semaphore never free", CodecFault::kSemaphoreStuck, kCodecWrite},
    {"write never done", CodecFault::kNoCommandDone, kCodecWrite},
    {"read timed out", CodecFault::kReadTimeout, kCodecRead},
    {"read of all ones", CodecFault::kReadAllOnes, kCodecRead},
};

TEST_F(ControlTest, CodecFaultsFailTheCodeWithoutALastError) {
    for (const CodecFaultCase& c : kCodecFaultCases) {
        SCOPED_TRACE(c.what);
        board->Ac97().SetFault(c.fault);
        DWORD in = c.code == kCodecWrite ? 0x00020000 : 0x26;
        WORD out = 0x1234;
        DWORD error = 1;
        EXPECT_FALSE(Ioctl(c.code, &in, 4, &out, 2, nullptr, &error));
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(out, 0x1234);
        board->Ac97().ClearFault(c.fault);
    }
}

TEST_F(ControlTest, PowerCodesAnswerAsTheTableSays) {
    POWER_CAPABILITIES caps[2];
    std::memset(caps, 0xEE, sizeof caps);
    DWORD returned = 0, error = 0;
    EXPECT_FALSE(Ioctl(IOCTL_POWER_CAPABILITIES, nullptr, 0, caps, 47, &returned, &error));
    EXPECT_EQ(error, ERROR_BAD_FORMAT);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(Ioctl(IOCTL_POWER_CAPABILITIES, nullptr, 0, caps, 64, &returned, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(returned, 48u);
    EXPECT_EQ(caps[0].DeviceDx, 0x1F);
    EXPECT_EQ(caps[0].WakeFromDx, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(caps[0].Power[i], 1u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(caps[0].Latency[i], 0u);
    EXPECT_EQ(caps[0].Flags, 0u);
    EXPECT_EQ(reinterpret_cast<BYTE*>(caps)[48], 0xEE);

    LONG state = 5;
    EXPECT_FALSE(Ioctl(IOCTL_POWER_SET, nullptr, 0, &state, 4, &returned, &error));
    EXPECT_EQ(error, ERROR_BAD_FORMAT);
    state = 3;
    EXPECT_TRUE(Ioctl(IOCTL_POWER_SET, nullptr, 0, &state, 4, &returned, &error));
    EXPECT_EQ(state, 3);
    EXPECT_EQ(returned, 4u);
    LONG got = -7;
    EXPECT_TRUE(Ioctl(IOCTL_POWER_GET, nullptr, 0, &got, 4, &returned, &error));
    EXPECT_EQ(got, 3);
    EXPECT_FALSE(Ioctl(IOCTL_POWER_GET, nullptr, 0, &got, 3, &returned, &error));
    EXPECT_EQ(error, ERROR_BAD_FORMAT);
    LONG query = 0;
    EXPECT_TRUE(Ioctl(IOCTL_POWER_QUERY, nullptr, 0, &query, 4, nullptr, &error));
    EXPECT_EQ(query, -1);
    // None of them touched the codec or the AC-link clock.
    EXPECT_TRUE(board->Ac97().CodecReady());
}

TEST_F(ControlTest, UnknownCodesFailWithoutALastError) {
    DWORD error = 1;
    DWORD buffer = 0;
    EXPECT_FALSE(Ioctl(5, &buffer, 4, &buffer, 4, nullptr, &error));
    EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST_F(ControlTest, UnreadableOrUnwritableCallerBuffersGiveEFail) {
    void* bad = Unmapped();
    DWORD good = 44100, error = 0;
    struct Case {
        const char* what;
        DWORD code;
        void* in;
        DWORD in_size;
        void* out;
        DWORD out_size;
        DWORD* returned;
    };
    const Case cases[] = {
        {"rate to a bad buffer", kGetRate, nullptr, 0, bad, 4, nullptr},
        {"rate count to a bad place", kGetRate, nullptr, 0, &good, 4, static_cast<DWORD*>(bad)},
        {"rate from a bad buffer", kSetRate, bad, 4, nullptr, 0, nullptr},
        {"register from a bad buffer", kCodecWrite, bad, 4, nullptr, 0, nullptr},
        {"register value to a bad buffer", kCodecRead, &good, 4, bad, 2, nullptr},
        {"wave message from a bad record", IOCTL_WAV_MESSAGE, bad, 32, &good, 4, nullptr},
        {"power state from a bad buffer", IOCTL_POWER_SET, nullptr, 0, bad, 4, nullptr},
        {"capabilities to a bad buffer", IOCTL_POWER_CAPABILITIES, nullptr, 0, bad, 48, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        good = 0x26;
        EXPECT_FALSE(Ioctl(c.code, c.in, c.in_size, c.out, c.out_size, c.returned, &error));
        EXPECT_EQ(error, static_cast<DWORD>(E_FAIL));
    }
    EXPECT_EQ(OutputRate(), 32000u);
}

TEST_F(ControlTest, CodecLockHeldElsewhereFailsCodecAccessAfterThreeSeconds) {
    {
        AcLinkHolder holder;
        ClearCodecWrites();
        DWORD word = 0x00020000;
        const Nanos start = clock.Now();
        EXPECT_FALSE(Ioctl(kCodecWrite, &word, 4, nullptr, 0));
        EXPECT_EQ(clock.Now() - start, 3000ms);
        EXPECT_TRUE(CodecWrites().empty());
    }
    DWORD word = 0x00020000;
    EXPECT_TRUE(Ioctl(kCodecWrite, &word, 4, nullptr, 0));
}

// A codec access that took "ACLINK_CONTROL" just before a suspend began gives it back
// when it ends inside the power callback, where the lock is otherwise not taken: the next
// access after the resume gets the lock at once instead of waiting 3000 ms for ever.
TEST_F(ControlTest, CodecLockTakenBeforeAPowerCallbackIsGivenBackInsideIt) {
    // Someone else holds the lock, so the writer below waits for it with the lock's state
    // already decided (no power callback yet).
    auto holder = std::make_unique<AcLinkHolder>();
    struct Writer {
        HANDLE device;
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } w{device};
    HANDLE writer = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* w = static_cast<Writer*>(p);
            DWORD word = 0x005A0001;
            DeviceIoControl(w->device, kCodecWrite, &word, 4, nullptr, 0, nullptr, nullptr);
            SetEvent(w->done);
            return 0;
        },
        &w, 0, nullptr);
    RunFor(1ms);  // the writer now waits for the lock

    // The power-down's last step turns the AC'97 clock off; at that moment the holder lets
    // go, and the power callback goes on only once the writer's access has ended.
    sim::audio::Ac97Controller* ac97 = &board->Ac97();
    sim::PlainRegisters* clocks = &board->ClockManager();
    clocks->SetWriteObserver([&, ac97, clocks](uint32_t offset) {
        if (offset != 0x04) return;
        ac97->ClockChanged();
        if (clocks->Word(0x04) & (1u << 2)) return;
        SetEvent(holder->release);
        WaitForSingleObject(w.done, INFINITE);
    });
    ce::power::Suspend();
    clocks->SetWriteObserver([ac97](uint32_t offset) {
        if (offset == 0x04) ac97->ClockChanged();
    });
    WaitForSingleObject(writer, INFINITE);
    holder.reset();

    DWORD word = 0x00020000;
    const Nanos start = clock.Now();
    EXPECT_TRUE(Ioctl(kCodecWrite, &word, 4, nullptr, 0));
    EXPECT_LT(clock.Now() - start, 1ms);
    for (HANDLE handle : {writer, w.done}) CloseHandle(handle);
}

}  // namespace
}  // namespace sonicbay_test
