// The PXA27x GPIO block. Set and clear registers act only on the lines whose bits are 1;
// the level register shows outputs from the latch and inputs from the board; an edge on a
// line whose edge detection is enabled latches its GEDR bit until software writes 1 to it.
#include "sim/board/pxa27x_gpio.h"

#include "ce/trace.h"

namespace sim::pxa27x {

namespace {

// Registers are 32 bits wide, and Decode maps any offset that is not a multiple of this to no
// register.
constexpr uint32_t kRegisterBytes = 4;

uint32_t LinesOf(unsigned bank) {
    return bank == 3 ? gpio::kBank3Lines : 0xFFFFFFFFu;
}

uint32_t Bit(unsigned line) {
    return 1u << (line % 32);
}

}  // namespace

Gpio::Gpio() {
    input_.fill(0xFFFFFFFFu);
    for (unsigned bank = 0; bank < gpio::kBanks; ++bank) input_[bank] &= LinesOf(bank);
    // Where the timeline's waveform starts: every line an input, pulled high.
    for (unsigned bank = 0; bank < gpio::kBanks; ++bank) TraceLevels(bank);
}

// Takes no lock itself: the constructor calls it before the object is shared, Change with the lock
// held.
void Gpio::TraceLevels(unsigned bank) const {
    static constexpr const char* kBankSignals[gpio::kBanks] = {"gpio0", "gpio1", "gpio2", "gpio3"};
    ce::trace::Signal(kBankSignals[bank], LevelOf(bank));
}

// Turns a byte offset into a register kind and an index. For example, 0x01C lies 4 bytes past
// GPSR0, giving kSet for bank 1.
Gpio::Decoded Gpio::Decode(uint32_t offset) {
    if (offset % kRegisterBytes != 0) return {Kind::kNone, 0};
    struct Bank012 {
        uint32_t first;
        Kind kind;
    };
    static constexpr Bank012 kLow[] = {
        {gpio::kGPLR0, Kind::kLevel},  {gpio::kGPDR0, Kind::kDirection},
        {gpio::kGPSR0, Kind::kSet},    {gpio::kGPCR0, Kind::kClear},
        {gpio::kGRER0, Kind::kRising}, {gpio::kGFER0, Kind::kFalling},
        {gpio::kGEDR0, Kind::kEdge},
    };
    for (const Bank012& r : kLow)
        if (offset >= r.first && offset < r.first + 3 * kRegisterBytes)
            return {r.kind, (offset - r.first) / kRegisterBytes};
    // Here the index is the register number, 0 to 7, and not a bank: 0x070 gives (0x070 - 0x054) /
    // 4 = 7.
    if (offset >= gpio::kGAFR0_L && offset <= gpio::kGAFR3_U)
        return {Kind::kAlt, (offset - gpio::kGAFR0_L) / kRegisterBytes};
    switch (offset) {
        case gpio::kGPLR3:
            return {Kind::kLevel, 3};
        case gpio::kGPDR3:
            return {Kind::kDirection, 3};
        case gpio::kGPSR3:
            return {Kind::kSet, 3};
        case gpio::kGPCR3:
            return {Kind::kClear, 3};
        case gpio::kGRER3:
            return {Kind::kRising, 3};
        case gpio::kGFER3:
            return {Kind::kFalling, 3};
        case gpio::kGEDR3:
            return {Kind::kEdge, 3};
        default:
            return {Kind::kNone, 0};
    }
}

// Picks each bit from the latch or the board's input by direction. After construction the caller
// holds the lock.
uint32_t Gpio::LevelOf(unsigned bank) const {
    return (latch_[bank] & direction_[bank]) | (input_[bank] & ~direction_[bank]);
}

template <class F>
void Gpio::Change(unsigned bank, F change) {
    // Comparing levels around the change catches edges from any cause. Turning a high input into
    // an output whose latch is 0, for instance, is a falling edge.
    const uint32_t before = LevelOf(bank);
    change();
    const uint32_t after = LevelOf(bank);
    if (after != before) TraceLevels(bank);
    // ORed in, so an edge already latched survives later changes, and only edges enabled at this
    // moment count.
    edge_[bank] |= ((~before & after) & rising_[bank]) | ((before & ~after) & falling_[bank]);
}

uint32_t Gpio::Read32(uint32_t offset) {
    std::lock_guard guard(mutex_);
    const Decoded r = Decode(offset);
    switch (r.kind) {
        case Kind::kLevel:
            return LevelOf(r.index);
        case Kind::kDirection:
            return direction_[r.index];
        case Kind::kRising:
            return rising_[r.index];
        case Kind::kFalling:
            return falling_[r.index];
        case Kind::kEdge:
            return edge_[r.index];
        case Kind::kAlt:
            return alternate_[r.index];
        // Set and clear registers are write-only; reserved offsets read as 0.
        case Kind::kSet:
        case Kind::kClear:
        case Kind::kNone:
            return 0;
    }
    return 0;
}

void Gpio::Write32(uint32_t offset, uint32_t value) {
    std::function<void()> observer;
    {
        std::lock_guard guard(mutex_);
        WriteLocked(offset, value);
        // Copied under the lock and called after its release, so the observer may call back into
        // this block. It runs after every write, even one that changed nothing.
        observer = observer_;
    }
    if (observer) observer();
}

void Gpio::SetChangeObserver(std::function<void()> observer) {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
}

// The caller holds the lock.
void Gpio::WriteLocked(uint32_t offset, uint32_t value) {
    const Decoded r = Decode(offset);
    const unsigned bank = r.index;
    switch (r.kind) {
        case Kind::kSet:
            // The latch also takes the bit for a line that is still an input; the level follows
            // only once the direction makes it an output.
            Change(bank, [&] { latch_[bank] |= value & LinesOf(bank); });
            break;
        case Kind::kClear:
            Change(bank, [&] { latch_[bank] &= ~value; });
            break;
        case Kind::kDirection:
            Change(bank, [&] { direction_[bank] = value & LinesOf(bank); });
            break;
        case Kind::kRising:
            rising_[bank] = value & LinesOf(bank);
            break;
        case Kind::kFalling:
            falling_[bank] = value & LinesOf(bank);
            break;
        case Kind::kEdge:
            // Writing 1 clears: with 0x5 latched, writing 0x4 leaves 0x1.
            edge_[bank] &= ~value;
            break;
        case Kind::kAlt:
            alternate_[r.index] = value;
            break;
        case Kind::kLevel:  // read only
        case Kind::kNone:
            break;
    }
}

// On an output line the input is stored but the level stays, so no edge arises until the line
// becomes an input. The change observer is not called.
void Gpio::SetInput(unsigned line, bool high) {
    if (line >= gpio::kLines) return;
    std::lock_guard guard(mutex_);
    const unsigned bank = line / 32;
    Change(bank, [&] {
        if (high)
            input_[bank] |= Bit(line);
        else
            input_[bank] &= ~Bit(line);
    });
}

bool Gpio::Level(unsigned line) const {
    if (line >= gpio::kLines) return false;
    std::lock_guard guard(mutex_);
    return (LevelOf(line / 32) & Bit(line)) != 0;
}

bool Gpio::Output(unsigned line) const {
    if (line >= gpio::kLines) return false;
    std::lock_guard guard(mutex_);
    return (latch_[line / 32] & Bit(line)) != 0;
}

bool Gpio::IsOutput(unsigned line) const {
    if (line >= gpio::kLines) return false;
    std::lock_guard guard(mutex_);
    return (direction_[line / 32] & Bit(line)) != 0;
}

bool Gpio::EdgeDetected(unsigned line) const {
    if (line >= gpio::kLines) return false;
    std::lock_guard guard(mutex_);
    return (edge_[line / 32] & Bit(line)) != 0;
}

unsigned Gpio::AlternateFunction(unsigned line) const {
    if (line >= gpio::kLines) return 0;
    std::lock_guard guard(mutex_);
    return (alternate_[line / 16] >> (2 * (line % 16))) & 3u;
}

}  // namespace sim::pxa27x
