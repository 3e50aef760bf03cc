/*
 * Drives the simulated PXA27x audio path for the tests. The constructor builds the board and maps
 * five register windows; the helpers then work through those pointers, and the delays spin on the
 * OS timer, so time in them is virtual. BringUpCodec resets the codec and programs it over the
 * AC-link, after which PlayFrames or a caller's own ring feeds PCDR by DMA. DMA state (dmac,
 * channel, channel_event) is shared and opened once: PlayFrames calls OpenDma only while dmac is
 * null. PlatformThread stands apart and runs a test's lambda on a thread that its destructor
 * joins.
 */
#include "tests/sim/audio/audio_fixture.h"

#include <cstring>
#include <string>

#include "pellora_dma.h"
#include "sim/board/board_map.h"
#include "sim/board/plain_registers.h"
#include "sim/board/pxa27x_dma_registers.h"
#include "sim/board/pxa27x_gpio.h"
#include "sim/board/pxa27x_timer.h"

namespace audio_test {

namespace ac97 = sim::pxa27x::ac97;
namespace gpio = sim::pxa27x::gpio;

namespace {
// Each bank holds 32 pins, so pin 113 is bit 113 - 3 * 32 = 17.
constexpr uint32_t kGpio113 = 1u << 17;  // bank 3
constexpr uint32_t kSlotBase = ac97::kPrimaryAudioSlots;
}  // namespace

// The thread gets a pointer to body_, not a copy, so body_ must be filled before CreateThread runs
// and the object may be neither copied nor moved.
PlatformThread::PlatformThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            (*static_cast<std::function<void()>*>(p))();
            return 0;
        },
        &body_, 0, nullptr);
    // gtest does not allow ASSERT in a constructor; on failure the null handle makes the
    // destructor return early.
    EXPECT_NE(thread_, nullptr);
}

PlatformThread::~PlatformThread() {
    if (!thread_) return;
    // The join keeps body_, and whatever the lambda captured from an enclosing scope declared
    // earlier, alive until the thread has finished with them.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
}

// The clock member is declared before board, so virtual time is in force when the board is built,
// and the board exists before Map asks for its windows.
AudioBoardTest::AudioBoardTest() : board(std::make_unique<sim::Board>()) {
    ac97_ = Map(sim::board::kAc97Base, sim::board::kAc97Bytes);
    gpio_ = Map(sim::board::kGpioBase, sim::board::kGpioBytes);
    timer_ = Map(sim::board::kOsTimerBase, sim::board::kOsTimerBytes);
    clocks_ = Map(sim::board::kClockManagerBase, sim::board::kClockManagerBytes);
    board_reg_ = Map(sim::board::kBoardRegsA0, sim::board::kBoardRegsA0Bytes);
}

AudioBoardTest::~AudioBoardTest() {
    if (channel_event) CloseHandle(channel_event);
    board.reset();
}

volatile ULONG* AudioBoardTest::Map(uint64_t physical, ULONG bytes) {
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(physical);
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(pa, bytes, FALSE));
    EXPECT_NE(window, nullptr) << std::hex << physical;
    return window;
}

ULONG AudioBoardTest::Ac97(uint32_t offset) {
    // Offsets are in bytes while the window is indexed in 32-bit words, hence the division by 4.
    return READ_REGISTER_ULONG(ac97_ + offset / 4);
}

void AudioBoardTest::SetAc97(uint32_t offset, ULONG value) {
    WRITE_REGISTER_ULONG(ac97_ + offset / 4, value);
}

// Bits are cleared first and set second, so a bit named in both masks ends up set.
void AudioBoardTest::SetAc97Bits(uint32_t offset, ULONG set, ULONG clear) {
    SetAc97(offset, (Ac97(offset) & ~clear) | set);
}

void AudioBoardTest::SetClock(bool on) {
    volatile ULONG* cken = clocks_ + sim::pxa27x::clocks::kCKEN / 4;
    const ULONG value = READ_REGISTER_ULONG(cken);
    WRITE_REGISTER_ULONG(cken, on ? value | sim::pxa27x::clocks::kCkenAc97
                                  : value & ~sim::pxa27x::clocks::kCkenAc97);
}

void AudioBoardTest::SetAmplifier(bool on) {
    const ULONG value = READ_REGISTER_ULONG(board_reg_);
    WRITE_REGISTER_ULONG(board_reg_, on ? value | 1u : value & ~1u);
}

void AudioBoardTest::SetResetLine(bool high) {
    // GPSR and GPCR act only on the pins written as 1, so no read of the old value is needed and
    // the bank's other pins keep their level.
    WRITE_REGISTER_ULONG(gpio_ + (high ? gpio::kGPSR3 : gpio::kGPCR3) / 4, kGpio113);
}

void AudioBoardTest::DelayMicro(unsigned n) {
    volatile ULONG* oscr = timer_ + sim::pxa27x::ostimer::kOSCR0 / 4;
    const ULONG start = READ_REGISTER_ULONG(oscr);
    // The unsigned difference stays right when OSCR0 wraps: from 0xFFFFFFFE to 1 it gives 3, which
    // ends a wait of one.
    while (READ_REGISTER_ULONG(oscr) - start < 3u * n) {
    }
}

void AudioBoardTest::DelayMilli(unsigned n) {
    volatile ULONG* oscr = timer_ + sim::pxa27x::ostimer::kOSCR0 / 4;
    const ULONG start = READ_REGISTER_ULONG(oscr);
    while (READ_REGISTER_ULONG(oscr) - start < 3250u * n) {
    }
}

bool AudioBoardTest::TakeAccess() {
    for (int attempt = 0; attempt < 301; ++attempt) {
        if (!(Ac97(ac97::kCAR) & ac97::kCarAccessInProgress)) return true;
        DelayMicro(1);
    }
    return false;
}

// `spins` is written only on success; a caller that gets 2 finds it unchanged.
DWORD AudioBoardTest::CodecWrite(uint32_t reg, uint16_t value, int* spins) {
    if (!TakeAccess()) return 2;
    // Writing the bit as 1 clears it. It has to go before the access, or a flag left by an earlier
    // command would end the wait at once.
    SetAc97(ac97::kGSR, ac97::kGsrCommandDone);
    // Codec registers have even numbers and take one 32-bit word each, so register 0x26 lies at
    // byte 0x4C, word 0x13 of the slot area.
    SetAc97(kSlotBase + 2 * reg, value);
    for (int i = 1; i <= 1001; ++i) {
        DelayMicro(1);
        if (Ac97(ac97::kGSR) & ac97::kGsrCommandDone) {
            if (spins) *spins = i;
            return 0;
        }
    }
    // Gives the access back after a timeout, so that the next TakeAccess does not find it still in
    // progress.
    SetAc97(ac97::kCAR, 0);
    return 2;
}

// Two reads are needed: the first only starts the AC-link cycle, and the second fetches what that
// cycle brought. The second read starts a cycle of its own, so its end is awaited too before
// returning. After a timeout *value holds the first read's result and must not be used.
DWORD AudioBoardTest::CodecRead(uint32_t reg, uint16_t* value) {
    if (!TakeAccess()) return 2;
    auto wait_status = [&] {
        for (int i = 0; i < 100001; ++i) {
            DelayMicro(1);
            if (Ac97(ac97::kGSR) & ac97::kGsrStatusDone) return true;
        }
        return false;
    };
    SetAc97(ac97::kGSR, ac97::kGsrStatusDone | ac97::kGsrReadTimedOut);
    *value = static_cast<uint16_t>(Ac97(kSlotBase + 2 * reg));
    if (!wait_status() || (Ac97(ac97::kGSR) & ac97::kGsrReadTimedOut)) {
        SetAc97(ac97::kCAR, 0);
        return 2;
    }
    SetAc97(ac97::kGSR, ac97::kGsrStatusDone | ac97::kGsrReadTimedOut);
    *value = static_cast<uint16_t>(Ac97(kSlotBase + 2 * reg));
    wait_status();
    // 0xFFFF is taken as no answer, so a register that really holds 0xFFFF is reported as a
    // failure as well.
    return *value == 0xFFFF ? 2 : 0;
}

bool AudioBoardTest::ResetCodec(int* ready_spins) {
    volatile ULONG* g = gpio_;
    // GPIO 113 a plain output, high: the codec's reset line.
    WRITE_REGISTER_ULONG(g + gpio::kGPSR3 / 4, kGpio113);
    // Bit 17 is the second pin of the bank's upper half; with two function bits a pin its field is
    // bits 2 and 3, mask 0xC. Zero selects plain GPIO.
    WRITE_REGISTER_ULONG(g + gpio::kGAFR3_U / 4, READ_REGISTER_ULONG(g + gpio::kGAFR3_U / 4) & ~0xCu);
    // The output level was set high beforehand, so turning the pin into an output does not pulse
    // the reset line low.
    WRITE_REGISTER_ULONG(g + gpio::kGPDR3 / 4, READ_REGISTER_ULONG(g + gpio::kGPDR3 / 4) | kGpio113);
    SetClock(true);

    SetAc97(ac97::kGCR, Ac97(ac97::kGCR) & 0xFFF3FCCF);
    // The cold reset bit is active low: clearing it starts the reset and setting it ends it. The
    // codec's own line is held low for the same 300 ticks.
    SetAc97Bits(ac97::kGCR, 0, ac97::kGcrColdReset);
    WRITE_REGISTER_ULONG(g + gpio::kGPCR3 / 4, kGpio113);
    DelayMicro(100);
    SetAc97Bits(ac97::kGCR, ac97::kGcrColdReset, 0);
    WRITE_REGISTER_ULONG(g + gpio::kGPSR3 / 4, kGpio113);
    DelayMilli(5);
    SetAc97Bits(ac97::kGCR, ac97::kGcrWarmReset, 0);
    DelayMilli(1);
    for (int i = 1; i <= 501; ++i) {
        DelayMicro(1);
        if (Ac97(ac97::kGSR) & ac97::kGsrPrimaryReady) {
            if (ready_spins) *ready_spins = i;
            return true;
        }
    }
    return false;
}

bool AudioBoardTest::BringUpCodec(uint32_t rate_hz) {
    if (!ResetCodec()) return false;
    // Order matters for the rate: bit 0 of 0x2A enables variable rate and must be set before 0x2C
    // is written, since without it the codec stays at 48000 Hz. The 16-bit register limits rate_hz
    // to 65535.
    const std::pair<uint32_t, uint16_t> writes[] = {
        {0x26, 0x0000}, {0x2A, 0x0001}, {0x2C, static_cast<uint16_t>(rate_hz)},
        {0x3E, 0xFE7F}, {0x02, 0x0000},
    };
    for (const auto& [reg, value] : writes)
        if (CodecWrite(reg, value) != 0) return false;
    // Switched on last, so a failed codec write returns with the amplifier bit as it was.
    SetAmplifier(true);
    return true;
}

BYTE* AudioBoardTest::CommonBuffer(DWORD bytes, DWORD* physical) {
    DMA_ADAPTER_OBJECT adapter{sizeof(DMA_ADAPTER_OBJECT), Internal, 0};
    PHYSICAL_ADDRESS pa{};
    auto* memory = static_cast<BYTE*>(HalAllocateCommonBuffer(&adapter, bytes, &pa, FALSE));
    EXPECT_NE(memory, nullptr);
    *physical = pa.u.LowPart;
    return memory;
}

// The words lie in the order the DMA controller loads them: next descriptor, source, target,
// command.
void AudioBoardTest::WriteDescriptor(BYTE* at, DWORD next, DWORD source, DWORD target,
                                     DWORD command) {
    const DWORD words[4] = {next, source, target, command};
    std::memcpy(at, words, sizeof words);
}

// Descriptor 0 plays bytes 0 to 4095 and names descriptor 1 as next; descriptor 1 plays 4096 to
// 8191 and names descriptor 0. Neither has a stop bit, so the ring runs until the channel is
// stopped. The caller fills the halves.
Ring AudioBoardTest::MakeRing() {
    Ring ring;
    for (int i = 0; i < 2; ++i) ring.descriptor[i] = CommonBuffer(32, &ring.descriptor_physical[i]);
    ring.buffer = CommonBuffer(2 * kHalfBytes, &ring.buffer_physical);
    for (int i = 0; i < 2; ++i)
        WriteDescriptor(ring.descriptor[i], ring.descriptor_physical[1 - i],
                        ring.buffer_physical + i * kHalfBytes, kPcdrPhysical, kDcmdRing);
    return ring;
}

void AudioBoardTest::OpenDma() {
    dmac = GdeDmacInit();
    ASSERT_NE(dmac, nullptr);
    ASSERT_EQ(GdeDmacAllocChannel(&channel, 0), PELLORA_DMA_OK);
    std::u16string name = u"DMA_CHANNEL_";
    for (char c : std::to_string(channel)) name += static_cast<char16_t>(c);
    // The event is found by name, for example DMA_CHANNEL_0 for channel 0. It is auto-reset, so
    // one signal satisfies one wait and a later PlayFrames has to wait for its own.
    channel_event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(channel_event, nullptr);
}

void AudioBoardTest::PlayFrames(const std::vector<uint32_t>& frames) {
    if (!dmac) OpenDma();
    DWORD buffer_physical = 0, descriptor_physical = 0;
    const DWORD bytes = static_cast<DWORD>(4 * frames.size());
    BYTE* buffer = CommonBuffer(bytes, &buffer_physical);
    BYTE* descriptor = CommonBuffer(32, &descriptor_physical);
    std::memcpy(buffer, frames.data(), bytes);
    // The byte count is OR-ed into the command word unmasked, so it must fit the 13-bit length
    // field: 2000 frames make 8000 bytes, and 2047 frames are the most that fit. The end interrupt
    // kept from kDcmdRing is what signals the event.
    WriteDescriptor(descriptor, sim::pxa27x::dma::kDdadrStop, buffer_physical, kPcdrPhysical,
                    (kDcmdRing & ~sim::pxa27x::dma::kDcmdLength) | bytes);
    ASSERT_EQ(XllpDmacCfgChannelDescTransfer(dmac, descriptor_physical, channel, 12), PELLORA_DMA_OK);
    // Clears a FIFO error latched earlier, before the new transfer starts.
    SetAc97(ac97::kPOSR, ac97::kPosrFifoError);
    ASSERT_EQ(XllpDmacStartTransfer(dmac, channel), PELLORA_DMA_OK);
    ASSERT_EQ(WaitForSingleObject(channel_event, 10000), WAIT_OBJECT_0);
}

}  // namespace audio_test
