// The simulated handheld behind SonicBayTest.
#include "tests/audio/hardware/sonicbay_fixture.h"

#include "sim/audio/pxa27x_ac97.h"

namespace sonicbay_test {
namespace {
// The driver calls back through a plain function pointer with no fixture argument, so Callback
// finds the running test here. One fixture may exist at a time.
SonicBayTest* g_test = nullptr;
HWAVE const kWaveHandle = reinterpret_cast<HWAVE>(uintptr_t{0x5EED});
}  // namespace

AcLinkHolder::AcLinkHolder()
    : held(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* h = static_cast<AcLinkHolder*>(p);
            HANDLE mutex = CreateMutexW(nullptr, FALSE, u"ACLINK_CONTROL");
            WaitForSingleObject(mutex, INFINITE);
            SetEvent(h->held);
            WaitForSingleObject(h->release, INFINITE);
            ReleaseMutex(mutex);
            CloseHandle(mutex);
            return 0;
        },
        this, 0, nullptr);
    WaitForSingleObject(held, INFINITE);
}

AcLinkHolder::~AcLinkHolder() {
    SetEvent(release);
    WaitForSingleObject(thread, INFINITE);
    for (HANDLE handle : {thread, held, release}) CloseHandle(handle);
}

SonicBayTest::SonicBayTest(const ce::clock::Schedule& schedule)
    : DriverTest({u"WAV1:", u"SonicBay.dll", {u"Drivers\\BuiltIn\\Battery"}}, schedule) {
    g_test = this;
}

SonicBayTest::~SonicBayTest() {
    // The driver unloads while the board it drives still exists. g_test is cleared last, so a
    // callback made during the unload still finds the fixture.
    Shutdown();
    board.reset();
    g_test = nullptr;
}

bool SonicBayTest::Boot(std::function<void(sim::BoardDescription&)> board_setup) {
    Shutdown();
    // A second Boot destroys the old board before building the next; assigning the new one
    // directly would have both alive at once.
    board.reset();
    sim::BoardDescription description;
    if (board_setup) board_setup(description);
    board = std::make_unique<sim::Board>(description);
    return BootDriver();
}

DWORD SonicBayTest::OutputRate() {
    DWORD rate = 0;
    EXPECT_TRUE(Ioctl(kGetRate, nullptr, 0, &rate, sizeof rate));
    return rate;
}

MMRESULT SonicBayTest::Send(UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
    MMDRV_MESSAGE_PARAMS record{0, message, user, param1, param2};
    // Starts nonzero so that a message whose result was never filled in does not read as
    // MMSYSERR_NOERROR, which is 0.
    DWORD result = 0xDEADBEEF;
    EXPECT_TRUE(Ioctl(IOCTL_WAV_MESSAGE, &record, sizeof record, &result, sizeof result));
    return result;
}

DWORD_PTR SonicBayTest::Open(const WAVEFORMATEX& format, MMRESULT* result) {
    // The driver gets this element's address both as the place for the stream handle and as the
    // callback instance. A deque keeps it valid when later opens append.
    DWORD_PTR& location = locations_.emplace_back(0);
    WAVEOPENDESC descriptor{kWaveHandle, &format, reinterpret_cast<DWORD_PTR>(&Callback),
                            reinterpret_cast<DWORD_PTR>(&location)};
    const MMRESULT r = Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location),
                            reinterpret_cast<DWORD_PTR>(&descriptor), CALLBACK_FUNCTION);
    if (result) *result = r;
    return r == MMSYSERR_NOERROR ? location : 0;
}

Buffer& SonicBayTest::AddBuffer(std::vector<uint8_t> data) {
    // The header's address goes to the driver, so buffers must not move as more are added. The
    // data is moved in before lpData is taken and must not be resized afterwards.
    Buffer& b = buffers.emplace_back();
    b.data = std::move(data);
    b.header.lpData = reinterpret_cast<LPSTR>(b.data.data());
    b.header.dwBufferLength = static_cast<DWORD>(b.data.size());
    return b;
}

MMRESULT SonicBayTest::Prepare(DWORD_PTR stream, Buffer& buffer) {
    const MMRESULT r = Send(WODM_PREPARE, stream, reinterpret_cast<DWORD_PTR>(&buffer.header),
                            sizeof buffer.header);
    // The platform marks the header prepared itself when the driver leaves it to it.
    if (r == MMSYSERR_NOTSUPPORTED || r == MMSYSERR_NOERROR) buffer.header.dwFlags |= WHDR_PREPARED;
    // The caller sees the driver's own answer, even when MMSYSERR_NOTSUPPORTED still marked the
    // header.
    return r;
}

MMRESULT SonicBayTest::Write(DWORD_PTR stream, Buffer& buffer) {
    return Send(WODM_WRITE, stream, reinterpret_cast<DWORD_PTR>(&buffer.header),
                sizeof buffer.header);
}

Buffer& SonicBayTest::Queue(DWORD_PTR stream, std::vector<uint8_t> data) {
    Buffer& b = AddBuffer(std::move(data));
    Prepare(stream, b);
    EXPECT_EQ(Write(stream, b), MMSYSERR_NOERROR);
    return b;
}

int SonicBayTest::DoneCount() const {
    int n = 0;
    // Counts across all streams, and Boot does not clear the list.
    for (const Call& c : calls) n += c.message == MM_WOM_DONE;
    return n;
}

void SonicBayTest::Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR) {
    SonicBayTest* test = g_test;
    test->calls.push_back({message, instance, param1, ce::clock::Now()});
    if (test->on_call) test->on_call(test->calls.back());
}

std::vector<sim::audio::Ac97Codec::Write> SonicBayTest::CodecWrites() {
    return board->Ac97().CodecWrites();
}

void SonicBayTest::ClearCodecWrites() {
    board->Ac97().ClearCodecWrites();
}

// The bound is inclusive: with sequences 7, 8 and 9, a `from` of 8 returns 8 and 9.
std::vector<ce::mmio::Access> SonicBayTest::AccessesSince(uint64_t from, uint64_t region) {
    std::vector<ce::mmio::Access> out;
    for (const ce::mmio::Access& a : board->Trace(region))
        if (a.sequence >= from) out.push_back(a);
    return out;
}

}  // namespace sonicbay_test
