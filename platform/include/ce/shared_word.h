// A 32-bit word that a driver's threads share without a lock, read and written whole
// through the platform's interlocked calls, as the device's code does. Each access is a
// scheduling point under virtual time, so a schedule can run another thread between a
// thread's read of the word and its change of it.
//
//   ce::SharedWord<LONG> AmpOn{0};
//   if (AmpOn.load() == 1) return;
//   AmpOn = 1;                         // InterlockedExchange
//   const LONG open = (OpenStreamCount -= 1);
#pragma once

#include <type_traits>

#include "ce/kernel.h"
#include "ce/types.h"

namespace ce {

template <class T>
class SharedWord {
    static_assert(sizeof(T) == sizeof(LONG) && std::is_integral_v<T>,
                  "a shared word is a 32-bit integer");

  public:
    constexpr SharedWord(T value = 0) : word_(static_cast<LONG>(value)) {}
    SharedWord(const SharedWord&) = delete;
    SharedWord& operator=(const SharedWord&) = delete;

    // A read by an interlocked compare-exchange that changes nothing.
    T load() const { return static_cast<T>(InterlockedCompareExchange(&word_, 0, 0)); }
    void store(T value) { InterlockedExchange(&word_, static_cast<LONG>(value)); }
    T exchange(T value) { return static_cast<T>(InterlockedExchange(&word_, static_cast<LONG>(value))); }
    SharedWord& operator=(T value) {
        store(value);
        return *this;
    }
    // The value after the change, as the compound assignments of an integer give.
    T operator+=(T delta) {
        const DWORD before = static_cast<DWORD>(
            InterlockedExchangeAdd(&word_, static_cast<LONG>(delta)));
        return static_cast<T>(before + static_cast<DWORD>(delta));
    }
    T operator-=(T delta) {
        const DWORD before = static_cast<DWORD>(InterlockedExchangeAdd(
            &word_, static_cast<LONG>(0u - static_cast<DWORD>(delta))));
        return static_cast<T>(before - static_cast<DWORD>(delta));
    }
    operator T() const { return load(); }

  private:
    mutable volatile LONG word_;
};

}  // namespace ce
