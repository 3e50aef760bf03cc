// The DMA output engine: one 8192-byte uncached buffer in two halves, two PXA27x DMA
// descriptors that point at each other (developer's manual, "DMA Controller": descriptor
// words DDADR, DSADR, DTADR, DCMD), the channel reserved and driven through the board's
// Pellora_DMA library, and the thread that refills each half when the library signals its
// end through the event "DMA_CHANNEL_<n>".
#include <cstring>
#include <string>

#include "audio/hardware/codec.h"
#include "audio/hardware/driver.h"
#include "audio/hardware/registers.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "pellora_dma.h"

namespace sonicbay {

DWORD DmaChannel = 255;

namespace {

// The controller that DmaChannel was reserved on, and the channel's event. The DMA library
// has no call that frees a channel: a bring-up again on the same controller (WAV_Deinit,
// then WAV_Init, in one load) takes the channel and the event it had, instead of another
// channel each time until none is left.
HANDLE ChannelController = nullptr;
HANDLE ChannelEvent = nullptr;

constexpr DWORD kDescriptorBytes = 32;
constexpr DWORD kBufferBytes = 2 * kDmaHalfBytes;
constexpr DWORD kAc97PcmOutRequest = 12;   // DRCMR request of the AC'97 PCM-out FIFO
constexpr DWORD kPcdrPhysical = window::kAc97Base + ac97::kPCDR;

// DCMD: increment source, flow control by target, end interrupt, 32-byte bursts of
// 4-byte words, one half's length.
constexpr DWORD kDcmdIncSrcAddr = 1u << 31;
constexpr DWORD kDcmdFlowTrg = 1u << 28;
constexpr DWORD kDcmdEndIrqEn = 1u << 21;
constexpr DWORD kDcmdBurst32 = 3u << 16;
constexpr DWORD kDcmdWidth4 = 3u << 14;
constexpr DWORD kDcmdHalf = kDcmdIncSrcAddr | kDcmdFlowTrg | kDcmdEndIrqEn | kDcmdBurst32 |
                            kDcmdWidth4 | kDmaHalfBytes;
static_assert(kDcmdHalf == 0x9023D000);

BYTE* AllocateUncached(DWORD bytes, DWORD* physical) {
    DMA_ADAPTER_OBJECT adapter{};
    adapter.ObjectSize = sizeof adapter;
    adapter.InterfaceType = Internal;
    adapter.BusNumber = 0;
    PHYSICAL_ADDRESS address{};
    auto* memory = static_cast<BYTE*>(HalAllocateCommonBuffer(&adapter, bytes, &address, FALSE));
    if (memory) *physical = address.u.LowPart;
    return memory;
}

void WriteDescriptor(BYTE* at, DWORD next, DWORD source, DWORD target, DWORD command) {
    auto* words = reinterpret_cast<volatile DWORD*>(at);
    words[0] = next;
    words[1] = source;
    words[2] = target;
    words[3] = command;
}

// "DMA_CHANNEL_%d" with the channel number.
std::u16string ChannelEventName(DWORD channel) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + channel % 10));
        channel /= 10;
    } while (channel != 0);
    return u"DMA_CHANNEL_" + digits;
}

}  // namespace

void ForgetDmaChannel() {
    if (ChannelEvent) CloseHandle(ChannelEvent);
    ChannelEvent = nullptr;
    ChannelController = nullptr;
    DmaChannel = 255;
}

BOOL AudioHardware::DmaSetup() {
    dmaController = GdeDmacInit();
    if (!dmaController) return FALSE;
    if (dmaController != ChannelController) {
        // Another controller (another board): its channels are its own.
        ForgetDmaChannel();
        if (GdeDmacAllocChannel(&DmaChannel, 0) != PELLORA_DMA_OK) return FALSE;
        ChannelController = dmaController;
    }
    if (!ChannelEvent)
        ChannelEvent = CreateEventW(nullptr, FALSE, FALSE, ChannelEventName(DmaChannel).c_str());
    if (!ChannelEvent) return FALSE;
    dmaEvent = ChannelEvent;

    descVirt[0] = AllocateUncached(kDescriptorBytes, &descPhys[0]);
    descVirt[1] = AllocateUncached(kDescriptorBytes, &descPhys[1]);
    if (!descVirt[0] || !descVirt[1]) return FALSE;

    buffer = AllocateUncached(kBufferBytes, &bufferPhys);
    if (!buffer) return FALSE;
    halfVirt[0] = buffer;
    halfVirt[1] = buffer + kDmaHalfBytes;
    halfPhys[0] = bufferPhys;
    halfPhys[1] = bufferPhys + kDmaHalfBytes;

    WriteDescriptor(descVirt[0], descPhys[1], halfPhys[0], kPcdrPhysical, kDcmdHalf);
    WriteDescriptor(descVirt[1], descPhys[0], halfPhys[1], kPcdrPhysical, kDcmdHalf);
    return TRUE;
}

void AudioHardware::DmaStart() {
    // The rate goes to the codec on every start, so a rate set by control code 4 takes
    // effect here; without the codec lock it is written all the same.
    bool owned = false;
    LockAcLink(&owned);
    CodecSetRate(OutputRate.load() & 0xFFFF);
    UnlockAcLink(owned);
    if (dmaRunning.load() || !dmaController) return;

    dmaRunning = 1;
    halfBytes[0] = halfBytes[1] = 0;
    nextHalf = 0;
    DmaFillHalf(0);
    DmaFillHalf(1);
    if (halfBytes[0] == 0 && halfBytes[1] == 0) {
        dmaRunning = 0;
        return;
    }
    XllpDmacCfgChannelDescTransfer(dmaController, descPhys[0], DmaChannel, kAc97PcmOutRequest);
    // An end signalled by an earlier run must not count as the end of this run's half 0.
    ResetEvent(dmaEvent);
    WRITE_REGISTER_ULONG(Register(AcLinkRegs, ac97::kPOSR), ac97::kPosrFifoError);
    XllpDmacStartTransfer(dmaController, DmaChannel);
}

DWORD AudioHardware::DmaFillHalf(DWORD half) {
    BYTE* start = halfVirt[half];
    BYTE* end = start + kDmaHalfBytes;
    BYTE* last = device.MixAll(start, end);
    halfBytes[half] = static_cast<DWORD>(last - start);
    std::memset(last, 0, static_cast<size_t>(end - last));
    return halfBytes[half];
}

void AudioHardware::DmaStop() {
    if (!dmaRunning.load()) return;
    XllpDmacStopTransfer(dmaController, DmaChannel);
    dmaRunning = 0;
}

DWORD DmaThread(LPVOID parameter) {
    auto* hw = static_cast<AudioHardware*>(parameter);
    SetProcPermissions(0xFFFFFFFF);
    for (;;) {
        WaitForSingleObject(hw->dmaEvent, INFINITE);
        if (hw->stopping.load()) break;
        EnterCriticalSection(&hw->deviceLock);
        if (!hw->poweredDown.load() && hw->restartOnResume.exchange(0)) {
            hw->DmaStart();
        } else if (hw->dmaRunning.load()) {
            // A signal left over from a run that has stopped refills nothing: stream data
            // mixed into a half that never plays would be lost.
            hw->DmaFillHalf(hw->nextHalf);
            hw->nextHalf = 1 - hw->nextHalf;
            if (hw->halfBytes[0] == 0 && hw->halfBytes[1] == 0) hw->DmaStop();
        }
        LeaveCriticalSection(&hw->deviceLock);
    }
    return 0;
}

}  // namespace sonicbay
