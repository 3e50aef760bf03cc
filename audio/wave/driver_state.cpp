// The driver-wide state that the hardware half and the stream half share (declared in
// audio/hardware/audio_hardware.h). It lives in the stream half's library, which both the
// driver and the stream half's tests (over their stand-in hardware half) link.
#include <atomic>

#include "audio/hardware/audio_hardware.h"

namespace sonicbay {

AudioHardware* Hardware = nullptr;
std::atomic<DWORD> OutputRate{0};
std::atomic<DWORD> RateReciprocal{0};
std::atomic<LONG> AmpOn{0};
std::atomic<LONG> VolumeMuted{0};
std::atomic<LONG> PreparedHeaderCount{0};
std::atomic<LONG> OpenStreamCount{0};

}  // namespace sonicbay
