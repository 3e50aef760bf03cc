// Board detection and the register windows: the HAL's board-revision word tells an MX
// board (which has the shared page) from the older one, and the windows give the gauge and
// the power-fail service their 32-bit register accesses.
#include "battery/board/board.h"

#include <atomic>

#include "battery/gauge/gauge.h"
#include "ce/hal.h"
#include "ce/mmio.h"

// Reads the board revision, maps the physical register blocks into the global pointers below, and
// gives bounded or null-checked access through them. DetectBoard has to run before
// MapRegisterWindows, because the stored MxBoard flag decides whether the shared page is mapped
// and whether its absence is a failure. While a window is unmapped its pointer is null, and the
// access functions then read 0 or drop the write.
volatile ULONG* GpioRegisters = nullptr;
volatile ULONG* BoardRegsC0 = nullptr;
volatile ULONG* BoardRegsA0 = nullptr;
volatile ULONG* BoardRegs10 = nullptr;
volatile BYTE* SharedPage = nullptr;

namespace {

void* MapUncached(LONGLONG physical, ULONG bytes) {
    PHYSICAL_ADDRESS address{};
    address.QuadPart = physical;
    return MmMapIoSpace(address, bytes, FALSE);
}

// Takes the pointer by reference and nulls it after the release, so a repeated call finds null and
// does nothing.
template <class T>
void Unmap(T*& window, ULONG bytes) {
    if (!window) return;
    MmUnmapIoSpace(const_cast<void*>(static_cast<volatile void*>(window)), bytes);
    window = nullptr;
}

// The pointer steps in 32-bit words, so the byte offset is divided by four: 0x10C becomes index
// 67.
volatile ULONG* GpioRegister(ULONG offset) {
    return GpioRegisters + offset / sizeof(ULONG);
}

}  // namespace

// The field is shifted down before the compare: 0x30 gives 6 and is MX, 0x2F gives 5 and is not.
bool IsMxRevision(DWORD revision_word) {
    return ((revision_word >> board::kRevisionShift) & board::kRevisionMask) >=
           board::kFirstMxRevision;
}

void DetectBoard() {
    Gauge.MxBoard.store(0);
    DWORD revision = 0;
    if (KernelIoControl(board::kHalBoardRevision, nullptr, 0, &revision, sizeof revision,
                        nullptr) &&
        IsMxRevision(revision))
        Gauge.MxBoard.store(1);
}

BOOL MapRegisterWindows() {
    // Every mapping is attempted, so that a failure names no more than the missing window.
    GpioRegisters =
        static_cast<volatile ULONG*>(MapUncached(board::kGpioPhysical, board::kGpioBytes));
    BoardRegsC0 = static_cast<volatile ULONG*>(
        MapUncached(board::kBoardRegsC0Physical, board::kBoardRegsC0Bytes));
    BoardRegsA0 = static_cast<volatile ULONG*>(
        MapUncached(board::kBoardRegsA0Physical, board::kBoardRegsA0Bytes));
    BoardRegs10 = static_cast<volatile ULONG*>(
        MapUncached(board::kBoardRegs10Physical, board::kBoardRegs10Bytes));
    const bool mx = Gauge.MxBoard.load() != 0;
    if (mx)
        SharedPage = static_cast<volatile BYTE*>(
            MapUncached(board::kSharedPagePhysical, board::kSharedPageBytes));

    if (!GpioRegisters || !BoardRegsC0 || !BoardRegsA0 || !BoardRegs10 || (mx && !SharedPage)) {
        // Some windows may be null here; Unmap skips those and releases the rest.
        UnmapRegisterWindows();
        return FALSE;
    }
    return TRUE;
}

void UnmapRegisterWindows() {
    Unmap(GpioRegisters, board::kGpioBytes);
    Unmap(BoardRegsC0, board::kBoardRegsC0Bytes);
    Unmap(BoardRegsA0, board::kBoardRegsA0Bytes);
    Unmap(BoardRegs10, board::kBoardRegs10Bytes);
    Unmap(SharedPage, board::kSharedPageBytes);
}

void ConfigureAcSenseInput() {
    // Clears only the direction bit of this line and writes the other 31 back as read.
    WriteGpioRegister(pxa27x::gpio::kGPDR0,
                      ReadGpioRegister(pxa27x::gpio::kGPDR0) & ~pxa27x::gpio::kAcSenseLine);
}

ULONG ReadGpioRegister(ULONG offset) {
    return GpioRegisters ? READ_REGISTER_ULONG(GpioRegister(offset)) : 0;
}

void WriteGpioRegister(ULONG offset, ULONG value) {
    if (GpioRegisters) WRITE_REGISTER_ULONG(GpioRegister(offset), value);
}

bool AcSensePresent() {
    if (!GpioRegisters) return false;  // no window, no reading: not claimed as present
    // The line is active low, so a clear bit means present.
    return (ReadGpioRegister(pxa27x::gpio::kGPLR0) & pxa27x::gpio::kAcSenseLine) == 0;
}

void WriteSharedPageByte(ULONG offset, BYTE value) {
    if (SharedPage && offset < board::kSharedPageBytes) SharedPage[offset] = value;
}
