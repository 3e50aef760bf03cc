// Plain registers: reads give back the last write; accesses outside the words read as 0
// and are dropped.
#include "sim/board/plain_registers.h"

namespace sim {

// Rounds the size up to whole words, so 10 bytes give three; they start at 0.
PlainRegisters::PlainRegisters(uint32_t size_bytes) : words_((size_bytes + 3) / 4, 0) {}

uint32_t PlainRegisters::Read32(uint32_t offset) {
    return Word(offset);
}

void PlainRegisters::Write32(uint32_t offset, uint32_t value) {
    SetWord(offset, value);
    // Copied under the lock and called after its release, so the observer may call Word or SetWord
    // without deadlocking on mutex_.
    std::function<void(uint32_t)> observer;
    {
        std::lock_guard guard(mutex_);
        observer = observer_;
    }
    if (observer) observer(offset);
}

void PlainRegisters::SetWriteObserver(std::function<void(uint32_t offset)> observer) {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
}

uint32_t PlainRegisters::Word(uint32_t offset) const {
    std::lock_guard guard(mutex_);
    // In a 64-byte block, 0x3C reaches word 15, while 0x3E and 0x40 read as 0.
    return offset % 4 == 0 && offset / 4 < words_.size() ? words_[offset / 4] : 0;
}

// Does not run the observer; only Write32 does.
void PlainRegisters::SetWord(uint32_t offset, uint32_t value) {
    std::lock_guard guard(mutex_);
    if (offset % 4 == 0 && offset / 4 < words_.size()) words_[offset / 4] = value;
}

}  // namespace sim
