/*
 * Builds a memory registry and a hardware double for each test, sends wave messages through the
 * dispatcher and records the callbacks that come back. Open passes the static Callback to the
 * driver with the address of a handle location as instance value; Callback follows that address to
 * the stream, and g_test to the test whose record it extends. The helpers at the end turn the
 * recorded calls and the played output into plain lists to compare.
 */
#include "wave_fixture.h"

#include "ce/hive.h"
#include "ce/registry.h"

namespace sonicbay_test {
namespace {
WaveTest* g_test = nullptr;
// The wave handle the tests give every stream: a platform handle stands for it.
HWAVE const kWaveHandle = reinterpret_cast<HWAVE>(uintptr_t{0x5EED});
}  // namespace

void WaveTest::SetUp() {
    ce::registry::UseMemoryHive();
    // Has to come before the hardware double is built, since the device takes the value from the
    // registry. An unset over_gain writes nothing, which leaves the driver its default.
    if (over_gain) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sonicbay::kDriverKey, 0, nullptr, 0, 0,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const LONG value = *over_gain;
        RegSetValueExW(key, sonicbay::kOverGainValue, 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    hw = std::make_unique<HardwareDouble>(output_rate);
    g_test = this;
}

void WaveTest::TearDown() {
    // The device goes while g_test is still set, so a callback made during its destruction would
    // still find the test.
    hw.reset();
    g_test = nullptr;
}

void WaveTest::Restart() {
    // The device is destroyed before the buffers, because headers it may still have queued live in
    // them. on_call, over_gain and output_rate carry over to the next case.
    TearDown();
    buffers.clear();
    calls.clear();
    SetUp();
}

void WaveTest::Callback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                        DWORD_PTR) {
    WaveTest* test = g_test;
    Call call{wave, message, instance, param1, 0};
    // The stream is found by the instance value, which the tests set to the handle
    // location's address; its position is read while it is surely alive.
    if (auto* stream = reinterpret_cast<sonicbay::OutputStream*>(
            *reinterpret_cast<DWORD_PTR*>(instance))) {
        call.bytes_consumed = stream->bytesConsumed;
    }
    test->calls.push_back(call);
    // on_call may send messages that re-enter this function and grow the record, so it gets the
    // local copy; a reference into the vector could dangle. Recording first keeps nested calls in
    // order of arrival.
    if (test->on_call) test->on_call(call);
}

MMRESULT WaveTest::Send(UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
    MMDRV_MESSAGE_PARAMS record{0, message, user, param1, param2};
    DWORD result = kNoResult;
    EXPECT_TRUE(sonicbay::DispatchWaveMessage(&record, &result));
    return result;
}

DWORD_PTR WaveTest::Open(const WAVEFORMATEX& format, bool with_callback, MMRESULT* result) {
    // The handle location lives as long as the test, so callbacks can find the stream.
    static thread_local std::deque<DWORD_PTR> locations;
    // A deque keeps the addresses of its elements when it grows, so locations given to earlier
    // streams stay valid.
    DWORD_PTR& location = locations.emplace_back(0);
    WAVEOPENDESC descriptor{kWaveHandle, &format,
                            with_callback ? reinterpret_cast<DWORD_PTR>(&Callback) : 0,
                            reinterpret_cast<DWORD_PTR>(&location)};
    const MMRESULT r =
        Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location),
             reinterpret_cast<DWORD_PTR>(&descriptor), 0);
    if (result) *result = r;
    return r == MMSYSERR_NOERROR ? location : 0;
}

Buffer& WaveTest::AddBuffer(std::vector<uint8_t> data, DWORD flags, DWORD loops) {
    // Buffers sit in a deque for the same reason: the driver holds header addresses while later
    // buffers are added.
    Buffer& b = buffers.emplace_back();
    b.data = std::move(data);
    b.header.lpData = reinterpret_cast<LPSTR>(b.data.data());
    b.header.dwBufferLength = static_cast<DWORD>(b.data.size());
    b.header.dwFlags = flags;
    b.header.dwLoops = loops;
    return b;
}

MMRESULT WaveTest::Write(DWORD_PTR stream, Buffer& buffer) {
    return Send(WODM_WRITE, stream, reinterpret_cast<DWORD_PTR>(&buffer.header));
}

std::vector<int> WaveTest::DoneOrder() const {
    std::vector<int> order;
    for (const Call& c : calls) {
        if (c.message != MM_WOM_DONE) continue;
        // Headers are matched by address, so a buffer returned twice is listed twice.
        for (size_t i = 0; i < buffers.size(); ++i)
            if (reinterpret_cast<DWORD_PTR>(&buffers[i].header) == c.param1)
                order.push_back(static_cast<int>(i));
    }
    return order;
}

std::vector<int16_t> WaveTest::PlayedLeft() const {
    std::vector<int16_t> left;
    // The output is interleaved stereo, so the even indices are the left channel: L0, R0, L1, R1
    // gives L0, L1.
    for (size_t i = 0; i < hw->Played().size(); i += 2) left.push_back(hw->Played()[i]);
    return left;
}

}  // namespace sonicbay_test
