// Pellora_DMA: the DMA controller programmed through its registers, mapped with
// MmMapIoSpace like any driver maps them, and its interrupt served by the library's own
// thread through the platform's interrupt calls.
//
// The library keeps one controller record per process. When the board it was made on goes
// (its DMA controller's registers are removed), the record is retired: its thread is ended
// and the record is kept, since a driver may still hold its handle (calls on it then
// fail); the next GdeDmacInit makes a fresh one. A record whose registers no longer answer
// (they read all ones) is retired by the next GdeDmacInit as well. So a new board starts
// with a library that knows nothing of the old one, as a device does after a reboot.
#include "pellora_dma.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ce/caller.h"
#include "ce/clock.h"
#include "ce/interrupts.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "sim/board/board_map.h"
#include "sim/board/pxa27x_dma_registers.h"

namespace {

namespace dma = sim::pxa27x::dma;

constexpr int kInterruptThreadPriority = 100;
constexpr int kStopPolls = 1000;  // DCSR reads while waiting for the stop state
constexpr ULONG kNothingAnswers = 0xFFFFFFFF;

struct Controller {
    volatile ULONG* regs = nullptr;
    HANDLE interrupt_event = nullptr;
    HANDLE thread = nullptr;
    std::atomic<bool> retired{false};
    std::array<std::atomic<HANDLE>, dma::kChannels> channel_events{};
    uint32_t allocated = 0;  // one bit a channel; guarded by Lock()

    ULONG Read(uint32_t offset) const { return READ_REGISTER_ULONG(regs + offset / 4); }
    void Write(uint32_t offset, ULONG value) const { WRITE_REGISTER_ULONG(regs + offset / 4, value); }
};

// The library's lock, a critical section as on the device: a driver's thread may give up
// its turn inside the library's calls.
class LibraryLock {
  public:
    LibraryLock() { InitializeCriticalSection(&section_); }
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }

  private:
    CRITICAL_SECTION section_;
};
LibraryLock& Lock() {
    static auto* lock = new LibraryLock;
    return *lock;
}
Controller* g_current = nullptr;
std::vector<Controller*>& Retired() {
    static auto* retired = new std::vector<Controller*>;
    return *retired;
}

DWORD InterruptThread(LPVOID parameter) {
    auto* c = static_cast<Controller*>(parameter);
    ce::clock::SetThreadName("Pellora_DMA interrupt");
    SetProcPermissions(0xFFFFFFFF);
    for (;;) {
        WaitForSingleObject(c->interrupt_event, INFINITE);
        if (c->retired) return 0;
        const ULONG dint = c->Read(dma::kDINT);
        for (unsigned n = 0; n < dma::kChannels; ++n) {
            if (!(dint & (1u << n))) continue;
            const ULONG dcsr = c->Read(dma::DcsrOffset(n));
            // Acknowledge the bits that are set; MASKRUN leaves the channel running.
            c->Write(dma::DcsrOffset(n), (dcsr & (dma::kDcsrControl | dma::kDcsrClearOnWrite)) |
                                             dma::kDcsrMaskRun);
            if (dcsr & dma::kDcsrEndInt)
                if (HANDLE done = c->channel_events[n].load()) SetEvent(done);
        }
        InterruptDone(sim::board::kIrqDma);
    }
}

// Ends a record's thread; its handles stay with it. Lock() is held.
void Retire(Controller* c) {
    c->retired = true;
    SetEvent(c->interrupt_event);
    Retired().push_back(c);
}

bool Answers(const Controller& c) {
    return c.Read(dma::DcsrOffset(0)) != kNothingAnswers;
}

Controller* Make() {
    auto* c = new Controller;
    PHYSICAL_ADDRESS physical{};
    physical.QuadPart = static_cast<LONGLONG>(sim::board::kDmaBase);
    c->regs = static_cast<volatile ULONG*>(MmMapIoSpace(physical, sim::board::kDmaBytes, FALSE));
    if (c->regs) c->interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (c->interrupt_event &&
        InterruptInitialize(sim::board::kIrqDma, c->interrupt_event, nullptr, 0)) {
        c->thread = CreateThread(nullptr, 0, InterruptThread, c, 0, nullptr);
        if (c->thread) {
            CeSetThreadPriority(c->thread, kInterruptThreadPriority);
            ce::mmio::WhenRemoved(sim::board::kDmaBase, [c] {
                std::lock_guard guard(Lock());
                if (g_current != c) return;
                Retire(c);
                g_current = nullptr;
            });
            return c;
        }
        InterruptDisable(sim::board::kIrqDma);
    }
    if (c->interrupt_event) CloseHandle(c->interrupt_event);
    if (c->regs) MmUnmapIoSpace(const_cast<ULONG*>(c->regs), sim::board::kDmaBytes);
    delete c;
    return nullptr;
}

// The live record a handle names, or null; Lock() is held.
Controller* Valid(HANDLE dmac) {
    return dmac && dmac == static_cast<HANDLE>(g_current) && !g_current->retired ? g_current
                                                                                 : nullptr;
}

bool Allocated(const Controller& c, DWORD channel) {
    return channel < dma::kChannels && (c.allocated & (1u << channel));
}

// Clears RUN and waits for the channel's stop state.
bool StopChannel(const Controller& c, DWORD channel) {
    c.Write(dma::DcsrOffset(channel), 0);
    for (int i = 0; i < kStopPolls; ++i)
        if (c.Read(dma::DcsrOffset(channel)) & dma::kDcsrStopState) return true;
    return false;
}

std::u16string EventName(DWORD channel) {
    std::u16string name = u"DMA_CHANNEL_";
    for (char digit : std::to_string(channel)) name += static_cast<char16_t>(digit);
    return name;
}

}  // namespace

CE_EXPORT HANDLE GdeDmacInit() {
    std::lock_guard guard(Lock());
    if (g_current && Answers(*g_current)) return g_current;
    if (g_current) {
        Retire(g_current);
        g_current = nullptr;
    }
    g_current = Make();
    return g_current;
}

CE_EXPORT DWORD GdeDmacAllocChannel(DWORD* channel, DWORD priority) {
    if (!channel || !ce::IsWritable(channel, sizeof *channel) || priority >= PELLORA_DMA_PRIORITIES)
        return PELLORA_DMA_INVALID_ARGUMENT;
    std::lock_guard guard(Lock());
    Controller* c = g_current && !g_current->retired ? g_current : nullptr;
    if (!c) return PELLORA_DMA_NOT_INITIALISED;
    // Priority p owns channels 4p to 4p + 3 and 16 + 4p to 16 + 4p + 3.
    for (DWORD p = priority; p < PELLORA_DMA_PRIORITIES; ++p) {
        for (DWORD n : {4 * p, 4 * p + 1, 4 * p + 2, 4 * p + 3, 16 + 4 * p, 17 + 4 * p,
                        18 + 4 * p, 19 + 4 * p}) {
            if (c->allocated & (1u << n)) continue;
            HANDLE done = CreateEventW(nullptr, FALSE, FALSE, EventName(n).c_str());
            if (!done) return PELLORA_DMA_NO_RESOURCES;
            c->allocated |= 1u << n;
            c->channel_events[n] = done;
            ce::CopyToCaller(channel, &n, sizeof n);
            return PELLORA_DMA_OK;
        }
    }
    return PELLORA_DMA_NO_CHANNEL;
}

CE_EXPORT DWORD XllpDmacCfgChannelDescTransfer(HANDLE dmac, DWORD first_descriptor,
                                               DWORD channel, DWORD request) {
    std::lock_guard guard(Lock());
    const Controller* c = Valid(dmac);
    if (!c) return PELLORA_DMA_INVALID_HANDLE;
    if (!Allocated(*c, channel) || request >= dma::kRequests || first_descriptor == 0 ||
        first_descriptor % dma::kDescriptorAlign != 0)
        return PELLORA_DMA_INVALID_ARGUMENT;
    if (!StopChannel(*c, channel)) return PELLORA_DMA_TIMEOUT;
    c->Write(dma::DrcmrOffset(request), dma::kDrcmrMapValid | channel);
    c->Write(dma::DcsrOffset(channel), dma::kDcsrClearOnWrite);
    c->Write(dma::DdadrOffset(channel), first_descriptor);
    return PELLORA_DMA_OK;
}

CE_EXPORT DWORD XllpDmacStartTransfer(HANDLE dmac, DWORD channel) {
    std::lock_guard guard(Lock());
    const Controller* c = Valid(dmac);
    if (!c) return PELLORA_DMA_INVALID_HANDLE;
    if (!Allocated(*c, channel)) return PELLORA_DMA_INVALID_ARGUMENT;
    c->Write(dma::DcsrOffset(channel), dma::kDcsrRun);
    return PELLORA_DMA_OK;
}

CE_EXPORT DWORD XllpDmacStopTransfer(HANDLE dmac, DWORD channel) {
    std::lock_guard guard(Lock());
    const Controller* c = Valid(dmac);
    if (!c) return PELLORA_DMA_INVALID_HANDLE;
    if (!Allocated(*c, channel)) return PELLORA_DMA_INVALID_ARGUMENT;
    return StopChannel(*c, channel) ? PELLORA_DMA_OK : PELLORA_DMA_TIMEOUT;
}
