// The simulated handheld behind SonicBayTest.
#include "tests/audio/hardware/sonicbay_fixture.h"

#include <dlfcn.h>

#include "ce/devices.h"
#include "ce/faults.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/power.h"
#include "ce/regfile.h"
#include "ce/registry.h"
#include "sim/audio/pxa27x_ac97.h"

namespace sonicbay_test {
namespace {
SonicBayTest* g_test = nullptr;
HWAVE const kWaveHandle = reinterpret_cast<HWAVE>(uintptr_t{0x5EED});
}  // namespace

WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate) {
    const WORD align = static_cast<WORD>(channels * bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

std::vector<uint8_t> Bytes16(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
    }
    return bytes;
}

SonicBayTest::SonicBayTest() {
    ce::registry::UseMemoryHive();
    std::string error;
    if (!ce::registry::ImportRegFile(SONICBAY_PLATFORM_REG, &error))
        ADD_FAILURE() << "default registry: " << error;
    // The audio driver's tests boot SonicBay alone.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery");
    ce::power::Reset();
    g_test = this;
}

SonicBayTest::~SonicBayTest() {
    Shutdown();
    board.reset();
    ce::faults::ClearKernelFaults();
    ce::power::Reset();
    g_test = nullptr;
}

void SonicBayTest::AddReg(std::string_view reg_text) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    text += reg_text;
    std::string error;
    if (!ce::registry::ImportRegText(text, "test.reg", &error)) ADD_FAILURE() << error;
}

bool SonicBayTest::Boot(std::function<void(sim::BoardDescription&)> board_setup) {
    Shutdown();
    board.reset();
    sim::BoardDescription description;
    if (board_setup) board_setup(description);
    board = std::make_unique<sim::Board>(description);
    if (before_boot_) {
        before_boot_();
        before_boot_ = nullptr;
    }
    booted_ = true;
    bool up = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
        if (driver.device_name == u"WAV1:") up = true;
    if (!up) return false;
    wav = CreateFileW(u"WAV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const std::string path = ce::devices::FindDriverLibrary(u"SonicBay.dll");
    library_ = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return wav != INVALID_HANDLE_VALUE;
}

void SonicBayTest::Shutdown() {
    if (wav != INVALID_HANDLE_VALUE) {
        CloseHandle(wav);
        wav = INVALID_HANDLE_VALUE;
    }
    if (library_) {
        dlclose(library_);
        library_ = nullptr;
    }
    if (booted_) {
        ce::devices::Shutdown();
        booted_ = false;
    }
}

BOOL SonicBayTest::Ioctl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                         DWORD* returned, DWORD* error) {
    SetLastError(0xDEAD);
    const BOOL ok = DeviceIoControl(wav, code, in, in_size, out, out_size, returned, nullptr);
    if (error) *error = GetLastError();
    return ok;
}

DWORD SonicBayTest::OutputRate() {
    DWORD rate = 0;
    EXPECT_TRUE(Ioctl(kGetRate, nullptr, 0, &rate, sizeof rate));
    return rate;
}

MMRESULT SonicBayTest::Send(UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
    MMDRV_MESSAGE_PARAMS record{0, message, user, param1, param2};
    DWORD result = 0xDEADBEEF;
    EXPECT_TRUE(Ioctl(IOCTL_WAV_MESSAGE, &record, sizeof record, &result, sizeof result));
    return result;
}

DWORD_PTR SonicBayTest::Open(const WAVEFORMATEX& format, MMRESULT* result) {
    DWORD_PTR& location = locations_.emplace_back(0);
    WAVEOPENDESC descriptor{kWaveHandle, &format, reinterpret_cast<DWORD_PTR>(&Callback),
                            reinterpret_cast<DWORD_PTR>(&location)};
    const MMRESULT r = Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&location),
                            reinterpret_cast<DWORD_PTR>(&descriptor), CALLBACK_FUNCTION);
    if (result) *result = r;
    return r == MMSYSERR_NOERROR ? location : 0;
}

Buffer& SonicBayTest::AddBuffer(std::vector<uint8_t> data) {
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

std::vector<ce::mmio::Access> SonicBayTest::AccessesSince(uint64_t from, uint64_t region) {
    std::vector<ce::mmio::Access> out;
    for (const ce::mmio::Access& a : board->Trace(region))
        if (a.sequence >= from) out.push_back(a);
    return out;
}

void* SonicBayTest::Entry(const char* name) {
    return library_ ? dlsym(library_, name) : nullptr;
}

}  // namespace sonicbay_test
